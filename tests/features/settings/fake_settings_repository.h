#pragma once

// A settings repository for screen tests: holds a snapshot, publishes changes as the engine
// would (on a later loop turn), answers every command on a later turn and records it.

#include "support/async_test_support.h"

#include "core/domain/repositories/settings_repository.h"
#include "core/domain/usecases/use_cases.h"
#include "features/settings/presentation/settings_notifier.h"

#include <QHash>
#include <QStringList>

namespace paxlume::test {

class FakeSettingsRepository final : public SettingsRepository {
public:
    // Every switch off.
    SettingsSnapshot current = [] {
        SettingsSnapshot snapshot;
        snapshot.settings.startAtLogin = false;
        return snapshot;
    }();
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
    // Start at login is stored and published; the other settings are only recorded.
    QCoro::Task<void> setSetting(SyncSetting<bool> setting, bool value) override
    {
        calls << QStringLiteral("%1:%2").arg(callName(setting.key)).arg(value);
        co_await laterTurn();
        if (qstrcmp(setting.key, sync_settings::kStartAtLogin.key) != 0)
            co_return;
        SettingsSnapshot next = current;
        next.settings.*setting.member = value;
        publish(next);
    }
    QCoro::Task<void> setSetting(
        SyncSetting<std::optional<QString>> setting, std::optional<QString> value) override
    {
        calls << QStringLiteral("%1:%2").arg(
            callName(setting.key), value.value_or(QStringLiteral("none")));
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

private:
    // The name a setting's change is recorded under.
    static QString callName(const char *key)
    {
        static const QHash<QString, QString> names {
            {QString::fromLatin1(sync_settings::kStartAtLogin.key),
                QStringLiteral("setStartAtLogin")},
            {QString::fromLatin1(sync_settings::kAutoApproveDownloads.key),
                QStringLiteral("setAutoApprove")},
            {QString::fromLatin1(sync_settings::kIncomingDownloadDirectory.key),
                QStringLiteral("setFolder")},
        };
        return names.value(QString::fromLatin1(key), QString::fromLatin1(key));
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
