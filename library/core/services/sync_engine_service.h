#pragma once

// SyncEngineService: the façade of every sync operation the screens, the tray and the app call,
// and the owner of what is no coordinator's: the life cycle, this device's identity and
// settings, the paired devices and their links (discovery, reachability, unpairing), the last
// error. Each matter's state lives with its coordinator, which runs its flows and answers the
// peers' requests of its matter itself (sync_peer_requests.h):
//   SyncClipboardCoordinator  the clipboard history, the outbox of copied texts, monitoring
//   SyncTransferCoordinator   the transfer store (drafts and records), the running downloads
//   SyncPairingCoordinator    the pairing sessions and their notifications
//   SyncAccountCoordinator    the account and the device-link ticket
//   SyncPresenceCoordinator   the pause state and its mirror, ping, the maintenance schedule
// Each sees the engine through one small context that an adapter of the engine implements; none
// holds a reference to the engine. Every message to a peer goes through SyncPeerLinks.
//
// A change goes in one order: the owner changes its state in memory, persists it (through the
// engine's serial write queue, or by awaiting the store), then the engine emits one
// payload-free change notification. The engine is created from storage, starts its runtime
// services (identity networking, host listeners, the maintenance schedule) once the device is
// onboarded, restarts its networking as one unit on a serial chain, and shuts down in the
// reverse order.
//
// One event loop, no threads: ordering comes from serial queues (storage writes, networking
// restarts), single-flight guards with one rerun (maintenance, presence refresh, the two
// follow-ups of every change) and the `_run.stopping` / `_run.started` flags that every
// coroutine tests after each wait. The engine is destroyed only after shutdown() completed.

#include "core/async/alive_guard.h"
#include "core/async/broadcast_stream.h"
#include "core/async/scheduler.h"
#include "core/async/serial_queue.h"
#include "core/async/shared_future.h"
#include "core/domain/entities/discovered_peer.h"
#include "core/domain/entities/sync_models.h"
#include "core/domain/entities/sync_settings.h"
#include "core/services/storage_service.h"
#include "core/services/sync_clipboard_coordinator.h"
#include "core/services/sync_engine_platform.h"
#include "core/services/sync_pairing_coordinator.h"
#include "core/services/sync_peer_requests.h"
#include "core/services/sync_transfer_coordinator.h"
#include "core/services/transfer/transfer_download_handle.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace paxlume {

class DiscoveryService;
class SyncAccountCoordinator;
class SyncControlChannelService;
class SyncHttpClient;
class SyncHttpServer;
class SyncPeerLinks;
class SyncPresenceCoordinator;
struct PeerPingSnapshot;
class CoalescingRunner;

class SyncEngineService {
    struct PassKey { };

public:
    static constexpr auto kNetworkStartFailedPrefix
        = "Failed to start local sync network. Tray and dashboard remain available. Details: ";
    static constexpr auto kDiscoveryUnavailablePrefix
        = "Nearby discovery is unavailable right now.";
    static constexpr auto kDiscoveryUnavailableDetails
        = " Paired transfers can still work on the same network. Details: ";
    // The failure of a transfer that was under way when the last run ended.
    static constexpr auto kInterruptedTransferText
        = SyncTransferCoordinator::kInterruptedTransferText;

    // Opens storage over the platform's stores, ensures the device identity, reads every stored
    // setting and list, and builds the engine. Fails with the first failure of the stores (a
    // damaged preferences file, an undecodable stored list) and changes nothing on disk then.
    static QCoro::Task<std::unique_ptr<SyncEngineService>> create(SyncEnginePlatform platform);

    ~SyncEngineService();
    SyncEngineService(const SyncEngineService &) = delete;
    SyncEngineService &operator=(const SyncEngineService &) = delete;

    // --- Life cycle ---
    // Starts the runtime services when onboarded, else publishes once.
    QCoro::Task<void> initialize();
    QCoro::Task<void> completeOnboarding(QString deviceName);
    // Once; later calls return at once. Waits for a networking restart in flight.
    QCoro::Task<void> shutdown();
    // Back to the first-run state without ending the application.
    QCoro::Task<void> debugClearAllData();

    // --- Settings ---
    // Stores one setting (a text trimmed, none when blank), then publishes.
    QCoro::Task<void> setSetting(SyncSetting<bool> setting, bool value);
    QCoro::Task<void> setSetting(
        SyncSetting<std::optional<QString>> setting, std::optional<QString> value);
    QCoro::Task<void> setIncomingDownloadDirectory(std::optional<QString> directory);
    QCoro::Task<void> setStartAtLogin(bool enabled);
    QCoro::Task<void> setAutoApproveDownloadsEnabled(bool enabled);
    QCoro::Task<void> renameLocalDevice(QString name);
    QCoro::Task<void> refreshDiscovery();

    // --- Peers and pairing ---
    // Removes the pairing here and tells the other device; when it cannot be told, the notice
    // is queued (and stored) until it can, and the last error says so.
    QCoro::Task<void> unpair(QString deviceId);
    // Asks a discovered device to pair; none when refused or failed (the reason is then in the
    // last error).
    QCoro::Task<std::optional<PairingSession>> requestPairing(DiscoveredPeer peer);
    // Approves a pending incoming request; true once both sides hold the new pair token.
    QCoro::Task<bool> acceptIncomingSession(PairingSession session);
    QCoro::Task<void> rejectIncomingSession(PairingSession session);
    QCoro::Task<void> cancelOutgoingSession(PairingSession session);

    // --- Pause ---
    // The user's "Pause sync". A desktop owns the state: it is stored, sent to the paired
    // Android devices and the result is true (the call fails only when storing fails). Another
    // device follows its desktops: the state changes only once every paired desktop took it;
    // otherwise false, with the reason in the last error.
    QCoro::Task<bool> setPaused(bool paused);
    // --- Staging files ---
    // Drafts of the files at `paths` and of every regular file below folders among them, in
    // order; one batch id for two or more. Empty (and the last error says why) when nothing
    // could be staged. Fails when a folder cannot be listed, adding no draft.
    QCoro::Task<QList<StagedLocalShare>> stageLocalPaths(QStringList paths);
    // Removes a draft with its managed files (never the user's own file), then publishes.
    QCoro::Task<void> removeStagedFile(QString draftId);
    // Stages the host's queued shares; the last draft staged, or none.
    QCoro::Task<std::optional<StagedLocalShare>> consumePendingLocalShare();
    // Offers the drafts, one after another, to a paired device.
    QCoro::Task<void> sendStagedFiles(QStringList draftIds, QString targetDeviceId);

    // --- File transfers ---
    // Offers a draft to a paired device; what went wrong goes to the record and the last error.
    QCoro::Task<void> sendStagedFile(QString draftId, QString targetDeviceId);
    // Downloads, verifies and saves an offered file; completes at the end.
    QCoro::Task<void> acceptIncomingFile(QString transferId);
    QCoro::Task<void> rejectIncomingFile(QString transferId);
    // Stops a running download and tells the sender.
    QCoro::Task<void> cancelIncomingFile(QString transferId);

    // Clears the last error (after a screen showed it); publishes only when there was one.
    void clearError();

    // --- Account ---
    // Ends the account here, and at the backend when it holds a session; a failure to tell the
    // backend is passed on after the account was cleared here.
    QCoro::Task<void> signOut();
    // A device-link ticket that a signed-in phone can scan; none when refused (the reason is
    // then in the last error).
    QCoro::Task<std::optional<AccountLinkTicket>> createAccountLinkTicket();
    QCoro::Task<void> cancelAccountLinkTicket();
    // --- Clipboard ---
    // A text sent by hand to the peers connected now; a failure becomes the last error.
    QCoro::Task<void> sendClipboardText(QString text);
    // A text sent by hand to one connected peer; a failure becomes the last error.
    QCoro::Task<void> sendClipboardTextToPeer(QString text, QString deviceId);
    // The entry's text sent again as a new event, even while paused.
    QCoro::Task<void> sendHistoryEntry(HistoryEntry entry);
    // The entry's text put back on this device's clipboard; nothing is sent.
    QCoro::Task<void> copyHistoryEntry(HistoryEntry entry);
    // Empties the clipboard history and takes every transfer record out with it.
    QCoro::Task<void> clearHistory();

    // --- Reads ---
    Stream<Unit> changes() const { return _changes.stream(); }
    StorageService &storage() const { return *_storage; }
    const DeviceIdentity &identity() const { return _identity; }
    bool isOnboarded() const { return _run.onboarded; }
    bool isPaused() const;
    const SyncSettings &settings() const { return _settings; }
    bool startAtLogin() const { return _settings.startAtLogin; }
    bool autoApproveDownloadsEnabled() const { return _settings.autoApproveDownloadsEnabled; }
    const std::optional<QString> &incomingDownloadDirectory() const
    {
        return _settings.incomingDownloadDirectory;
    }
    const std::optional<QString> &lastError() const { return _status.lastError; }
    std::optional<qint64> lastSyncAtMs() const { return _status.lastSyncAtMs; }
    QList<PairedPeer> peers() const { return _peers; }
    QList<HistoryEntry> history() const { return _clipboardCoordinator->history(); }
    // The devices discovery holds, each seen now: DNS-SD reports a service that stays
    // announced only once and drops it when it goes, and the pings that stamp them run only
    // every two minutes while the window is behind others, longer than a device counts as
    // nearby.
    QList<DiscoveredPeer> discoveredPeers() const;
    QList<PairingSession> incomingPairingSessions() const;
    QList<PairingSession> outgoingPairingSessions() const;
    SyncStateSnapshot syncSnapshot() const;
    FileTransferSnapshot transferSnapshot() const;
    QList<StagedLocalShare> transferDrafts() const;
    QList<FileTransferRecord> transfers() const;
    AccountSnapshot accountSnapshot() const;
    std::optional<AccountLinkTicket> accountLinkTicket() const;

    bool isRuntimeStarted() const { return _run.started; }
    bool isStopping() const { return _run.stopping; }
    bool isAppInForeground() const { return _run.inForeground; }
    // The running identity networking; none while stopped or being restarted.
    SyncHttpServer *httpServer() const;
    SyncHttpClient *httpClient() const;
    DiscoveryService *discoveryService() const { return _discoveryService.get(); }
    // None before the first networking start.
    SyncControlChannelService *controlChannel() const;
    const SyncEnginePlatform &platform() const { return _platform; }

    // What create() read from storage.
    struct StoredState;
    // Built by create().
    SyncEngineService(PassKey, SyncEnginePlatform platform, std::unique_ptr<StorageService> storage,
        DeviceIdentityBundle bundle, std::unique_ptr<StoredState> stored);

private:
    friend class SyncEngineTestAccess;
    // What the coordinators see of the engine.
    class AccountContext;
    class ClipboardContext;
    class PairingContext;
    class TransferContext;
    class PresenceContext;
    // What the peer transports call (sync_engine_peer_requests.h).
    class PeerRequests;

    // --- Change notification, last error, write queue ---
    void _emit();
    void _setError(QString text);
    void _clearError();
    template <typename Job>
    auto _enqueuePersistenceTask(Job job)
    {
        return _persistenceChain.run(std::move(job));
    }
    QCoro::Task<void> _drainPersistenceQueue();
    // Each queues one write of a copy taken now; the task is that write's outcome.
    QCoro::Task<void> _persistPeers();
    QCoro::Task<void> _persistConnectedDeviceIds();
    QCoro::Task<void> _persistPendingRemoteUnpairs();
    // One write: the device's stored pairing removed, then the peer list and connected set.
    QCoro::Task<void> _persistPeerRemoval(QString deviceId);

    // --- Life cycle ---
    QCoro::Task<void> _startRuntimeServices();
    QCoro::Task<void> _startRuntimeServicesAfterNetwork(AliveGuard::Token alive);
    bool _stillStarting(const AliveGuard::Token &alive) const;
    void _attachLifecycleObserver();
    void _detachLifecycleObserver();
    void _onLifecycleStateChanged(AppLifecycleState state);
    void _cancelPlatformListeners();

    // --- Maintenance, presence and pause (the presence coordinator's) ---
    std::unique_ptr<SyncPresenceCoordinator> _makePresenceCoordinator(bool paused);
    // What a ping found, merged into the peers and the reachable devices.
    QCoro::Task<void> _applyPingSnapshot(PeerPingSnapshot snapshot);
    void _markDiscoveredPeersSeen();
    void _keepLatestSeenTimes(QList<DiscoveredPeer> &peers) const;

    // --- Identity networking ---
    SyncControlChannelService &_controlChannel();
    QCoro::Task<void> _restartIdentityNetworking();
    QCoro::Task<void> _runIdentityNetworkingRestart();
    QCoro::Task<void> _startDiscoveryService();
    QCoro::Task<void> _stopDiscoveryService();
    QCoro::Task<void> _closeIdentityNetworking(bool disposeControlChannel);
    // The candidate with the identity it answered on GET /identity and the fingerprint that
    // connection's certificate presented; none when the answer names another device, states
    // another certificate, or, for a paired device id, the certificate is not the stored pin.
    QCoro::Task<std::optional<DiscoveredPeer>> _verifyDiscoveredPeer(DiscoveredPeer candidate);
    static QCoro::Task<std::optional<DiscoveredPeer>> _verifyWhileAlive(
        AliveGuard::Token alive, SyncEngineService *engine, DiscoveredPeer candidate);
    void _onDiscoveredPeersChanged(QList<DiscoveredPeer> peers);
    void _refreshControlConnections(qint64 delayMs = 0);
    QCoro::Task<void> _onNetworkChanged();
    QCoro::Task<void> _retryPendingRemoteUnpairs(QStringList deviceIds);
    std::optional<PairedPeer> _findPeer(const QString &deviceId) const;
    std::optional<DiscoveredPeer> _discoveredPeerById(const QString &deviceId) const;
    // The discovered peer with that id when its host presented exactly this certificate.
    std::optional<DiscoveredPeer> _discoveredPeerHolding(
        const QString &deviceId, const QString &certFingerprint) const;
    void _refreshPeerHostsFromDiscovery();
    void _recomputeConnectedDeviceIds();
    QCoro::Task<void> _removeConnectedDeviceId(QString deviceId);
    // The removal shared by both directions of an unpair, up to the stored removal.
    QCoro::Task<void> _forgetPeer(QString deviceId, bool dropQueuedNotice);
    QCoro::Task<bool> _deliverRemoteUnpair(PendingRemoteUnpair notice);
    QCoro::Task<void> _queuePendingRemoteUnpair(PairedPeer peer);
    void _upsertPendingRemoteUnpair(PendingRemoteUnpair notice);
    void _removePendingRemoteUnpair(const QString &deviceId);
    void _recordFailure(const std::exception_ptr &failure, QString kind, QString message,
        QString level, QVariantMap context);

    QCoro::Task<void> _onNotificationAction(ServiceAction action);

    // --- Pairing ---
    std::unique_ptr<SyncPairingCoordinator> _makePairingCoordinator();

    // --- Clipboard ---
    std::unique_ptr<SyncClipboardCoordinator> _makeClipboardCoordinator(
        QList<HistoryEntry> history, std::optional<ClipboardSyncEvent> pendingEvent);
    // --- File transfers ---
    std::unique_ptr<SyncTransferCoordinator> _makeTransferCoordinator(
        QList<StagedLocalShare> drafts, QList<FileTransferRecord> transfers,
        QList<FileTransferRecord> interruptedIncoming);

    // --- Account (the coordinator's engine functions) ---
    std::unique_ptr<SyncAccountCoordinator> _makeAccountCoordinator();
    // True when the identity's account fingerprint changed (in memory only).
    bool _applyIdentityAccountFingerprint(std::optional<QString> fingerprint);
    QCoro::Task<void> _setIdentityAccountFingerprint(
        std::optional<QString> fingerprint, bool restartNetworking);
    QCoro::Task<void> _restartNetworkingWhileRunning();
    QCoro::Task<void> _markPeerAccount(QString deviceId, QString fingerprint);

    // --- Helpers ---
    template <typename T>
    QCoro::Task<void> _changeSetting(SyncSetting<T> setting, T value);
    std::shared_ptr<DiagnosticsRecorder> _diagnostics() const;
    void _recordEvent(QString kind, QString message, QString level, QVariantMap context = {});
    qint64 _nowMs() const { return _platform.clock().nowMs(); }
    bool _isRunning() const { return _run.started && !_run.stopping; }

    // Where the engine stands in its life: onboarded, started, stopping, in front.
    struct RunState {
        bool onboarded = false;
        bool started = false;
        bool stopping = false;
        bool lifecycleObserverAttached = false;
        bool inForeground = true;
    };
    // Which paired devices can be reached now: over a live control link, by a ping, and the two
    // together (what the screens show); and the armed refresh of the control links.
    struct Connectivity {
        QStringList controlConnected;
        QStringList reachable;
        QStringList connected;
        TimerHandle delayedRefresh;
    };
    // What the screens show besides the lists: the last error and the last sync.
    struct Status {
        std::optional<QString> lastError;
        std::optional<qint64> lastSyncAtMs;
    };
    // This device's certificate and key, presented by its listeners.
    struct TlsCredentials {
        QString certificatePem;
        QString privateKeyPem;
    };
    // The platform's streams the engine follows while it runs.
    struct Listeners {
        Subscription discovery;
        Subscription lifecycle;
        Subscription notificationAction;
        Subscription fileIngress;
        Subscription network;
    };

    SyncEnginePlatform _platform;
    std::unique_ptr<StorageService> _storage;

    DeviceIdentity _identity;
    TlsCredentials _tls;
    RunState _run;
    SyncSettings _settings;
    Status _status;

    QList<PairedPeer> _peers;
    QList<PendingRemoteUnpair> _pendingRemoteUnpairs;
    QList<DiscoveredPeer> _discoveredPeers;
    Connectivity _connectivity;

    std::unique_ptr<SyncClipboardCoordinator> _clipboardCoordinator;
    std::unique_ptr<SyncAccountCoordinator> _accountCoordinator;
    std::unique_ptr<SyncPairingCoordinator> _pairingCoordinator;
    std::unique_ptr<SyncPresenceCoordinator> _presenceCoordinator;
    std::unique_ptr<SyncTransferCoordinator> _transferCoordinator;

    // Outlives the links, whose transports call it.
    std::unique_ptr<PeerRequests> _peerRequests;
    std::unique_ptr<SyncPeerLinks> _links;
    std::unique_ptr<DiscoveryService> _discoveryService;
    Listeners _listeners;

    SerialQueue _persistenceChain;
    SerialQueue _networkRestartChain;

    Broadcaster<Unit> _changes;
    AliveGuard _aliveGuard; // declared last: tokens die first
};

} // namespace paxlume
