#pragma once

// A settings repository for screen tests: holds a snapshot, publishes changes as the engine
// would (on a later loop turn), answers every command on a later turn and records it.

#include "support/async_test_support.h"

#include "core/domain/repositories/settings_repository.h"
#include "core/domain/usecases/use_cases.h"
#include "features/settings/presentation/settings_notifier.h"

#include <QStringList>

namespace paxlume::test {

class FakeSettingsRepository final : public SettingsRepository {
public:
    SettingsSnapshot current;
    Broadcaster<SettingsSnapshot> updates;
    QStringList calls;
    // setPaused's answer; when accepted, the paused flag is stored and published.
    bool acceptPause = true;

    Stream<SettingsSnapshot> watchSettings() const override { return updates.stream(); }
    SettingsSnapshot currentSettings() const override { return current; }

    void publish(SettingsSnapshot snapshot)
    {
        current = std::move(snapshot);
        updates.add(current);
    }

    QCoro::Task<bool> setPaused(bool paused) override
    {
        calls << QStringLiteral("setPaused:%1").arg(paused);
        co_await laterTurn();
        if (!acceptPause)
            co_return false;
        SettingsSnapshot next = current;
        next.paused = paused;
        publish(next);
        co_return true;
    }
    QCoro::Task<void> setStartAtLogin(bool enabled) override
    {
        calls << QStringLiteral("setStartAtLogin:%1").arg(enabled);
        co_await laterTurn();
        SettingsSnapshot next = current;
        next.startAtLogin = enabled;
        publish(next);
    }
    QCoro::Task<void> setAutoApproveDownloadsEnabled(bool enabled) override
    {
        calls << QStringLiteral("setAutoApprove:%1").arg(enabled);
        co_await laterTurn();
    }
    QCoro::Task<void> setIncomingDownloadDirectory(std::optional<QString> directory) override
    {
        calls << QStringLiteral("setFolder:%1").arg(directory.value_or(QStringLiteral("none")));
        co_await laterTurn();
    }
    QCoro::Task<void> renameLocalDevice(QString name) override
    {
        calls << QStringLiteral("rename:%1").arg(name);
        co_await laterTurn();
    }
    QCoro::Task<void> unpair(QString deviceId) override
    {
        calls << QStringLiteral("unpair:%1").arg(deviceId);
        co_await laterTurn();
    }
    QCoro::Task<void> clearHistory() override
    {
        calls << QStringLiteral("clearHistory");
        co_await laterTurn();
    }
    QCoro::Task<void> debugClearAllData() override
    {
        calls << QStringLiteral("clearAllData");
        co_await laterTurn();
    }
};

// A paired peer of the fixtures (no real token).
inline PairedPeer fixturePeer(const QString &id, const QString &name, const QString &platform,
    const QString &host = QStringLiteral("192.168.1.20"), qint64 port = 49876)
{
    PairedPeer peer;
    peer.identity.deviceId = id;
    peer.identity.displayName = name;
    peer.identity.platform = platform;
    peer.identity.certFingerprint = QStringLiteral("fixture-fingerprint-") + id;
    peer.host = host;
    peer.port = port;
    peer.token = QStringLiteral("fixture-token");
    return peer;
}

// A settings notifier's dependencies over `repository`, with the real use cases; the launch at
// login is left to the caller (the notifier's default when it sets none).
inline SettingsNotifier::Dependencies settingsDependencies(
    const std::shared_ptr<FakeSettingsRepository> &repository)
{
    SettingsNotifier::Dependencies dependencies;
    dependencies.repository = repository;
    dependencies.setPaused = std::make_shared<SetPaused>(repository);
    dependencies.setStartAtLogin = std::make_shared<SetStartAtLogin>(repository);
    dependencies.unpairPeer = std::make_shared<UnpairPeer>(repository);
    return dependencies;
}

} // namespace paxlume::test
