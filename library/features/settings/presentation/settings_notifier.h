#pragma once

// The state behind the settings section, which the pairing section (paired devices, unpair) and
// the dashboard's history heading (clear history) share: SettingsState, taken field for field from
// each settings snapshot the engine publishes, and SettingsNotifier, which holds it and forwards
// the section's commands. Every value shown is the published one: a switch moves only when the
// engine publishes new settings.

#include "core/async/broadcast_stream.h"
#include "core/domain/entities/sync_models.h"
#include "core/domain/entities/sync_settings.h"
#include "core/domain/usecases/use_cases.h"
#include "core/presentation/models/keyed_list_model.h"

#include <QCoroTask>
#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace paxlume {

class AppProviders;

struct SettingsState {
    DeviceIdentity identity;
    bool paused = false;
    SyncSettings settings;
    QList<PairedPeer> peers; // in the snapshot's order

    // Field for field; the snapshot's last error is not taken over.
    static SettingsState fromSnapshot(const SettingsSnapshot &snapshot);
    // Some paired peer is a desktop (by its platform label).
    bool hasPairedDesktop() const;
};

// "<platform> · <host>:<port>": a paired device's second line.
QString pairedDeviceLine(const PairedPeer &peer);

class SettingsNotifier : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the provider scope.")
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY stateChanged)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY stateChanged)
    Q_PROPERTY(bool paused READ paused NOTIFY stateChanged)
    Q_PROPERTY(bool startAtLogin READ startAtLogin NOTIFY stateChanged)
    // Every switch of the settings by its preference key (sync_settings.h).
    Q_PROPERTY(QVariantMap flags READ flags NOTIFY stateChanged)
    Q_PROPERTY(int pairedPeerCount READ pairedPeerCount NOTIFY stateChanged)
    // One row per paired peer, keyed by deviceId: deviceId, displayName, platform, host, port,
    // line ("<platform> · <host>:<port>"), isDesktop.
    Q_PROPERTY(paxlume::KeyedListModel *pairedPeers READ pairedPeers CONSTANT)

public:
    struct Dependencies {
        std::shared_ptr<SettingsRepository> repository;
        std::shared_ptr<SetPaused> setPaused;
        std::shared_ptr<SetStartAtLogin> setStartAtLogin;
        std::shared_ptr<UnpairPeer> unpairPeer;
        // The host's login item (StartupService::configureLaunchAtStartup): true when it took
        // the change; false also when the channel is missing.
        std::function<QCoro::Task<bool>(bool enabled)> configureLaunchAtStartup;
    };

    explicit SettingsNotifier(Dependencies dependencies, QObject *parent = nullptr);
    ~SettingsNotifier() override;

    const SettingsState &state() const { return _state; }

    // None when the engine accepted the change; otherwise its last error when not blank.
    QCoro::Task<std::optional<QString>> updatePause(bool paused);
    // The host's login item first: refused (or no channel) gives settings_texts::
    // kStartAtLoginFailed and stores nothing; accepted stores the setting and gives none.
    QCoro::Task<std::optional<QString>> updateStartAtLogin(bool enabled);
    // Stores a setting that needs nothing else (start at login goes through the login item).
    template <typename T>
    QCoro::Task<void> setSetting(SyncSetting<T> setting, std::type_identity_t<T> value)
    {
        return _deps.repository->setSetting(setting, std::move(value));
    }
    QCoro::Task<void> renameLocalDevice(QString name);
    QCoro::Task<void> unpair(QString deviceId);
    QCoro::Task<void> clearHistory();
    QCoro::Task<void> debugClearAllData();
    // Stops following the settings.
    void dispose();

    QString deviceId() const { return _state.identity.deviceId; }
    QString deviceName() const { return _state.identity.displayName; }
    bool paused() const { return _state.paused; }
    bool startAtLogin() const { return _state.settings.startAtLogin; }
    QVariantMap flags() const;
    int pairedPeerCount() const { return int(_state.peers.size()); }
    KeyedListModel *pairedPeers() { return &_pairedPeers; }

Q_SIGNALS:
    void stateChanged();

private:
    void _publish(SettingsState state);

    Dependencies _deps;
    SettingsState _state;
    KeyedListModel _pairedPeers;
    Subscription _listener;
};

// The application's settings notifier: made on first read over the scope's settings repository,
// its use cases and the host's login item, then the same one until the scope goes.
SettingsNotifier &settingsNotifierProvider(AppProviders &providers);

} // namespace paxlume
