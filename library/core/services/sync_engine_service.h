#pragma once

// SyncEngineService: the single owner of all sync state. Everything the screens, the tray and
// the peers see of sync is read from its fields, and every change goes through it in one order:
// change the fields in memory, persist (through the serial write queue, or by awaiting the store
// directly), then emit one payload-free change notification.
//
// It is created from storage, starts its runtime services (identity networking, host listeners,
// the maintenance schedule) once the device is onboarded, restarts its networking as one unit on
// a serial chain, and shuts down in the reverse order. The clipboard, transfer and account
// coordinators see it through one context each, which a small adapter of the engine implements;
// the other collaborators and the network objects get its functions as callbacks. None holds a
// reference to the engine. Every message to a peer goes through SyncPeerLinks, which owns the
// links.
//
// One event loop, no threads: ordering comes from serial queues (storage writes, networking
// restarts), single-flight guards with one rerun (maintenance, presence refresh, the two
// follow-ups of every change) and the `_isStopping` / `_runtimeStarted` flags that every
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
#include "core/services/sync_peer_handlers.h"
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
class SyncTransferStore;
class CoalescingRunner;

// A draft made ready for a download: the draft as updated, the file to serve, and whether that
// file is a managed staged copy rather than the user's own file.
struct PreparedDraftResult {
    StagedLocalShare draft;
    QString path;
    bool isStagedCopy = false;
};

// The files the file manager sent to one device in one go: staged and sent together.
struct ShareDispatchGroup {
    QString targetDeviceId; // trimmed
    QList<NativeShareManifest> manifests;
};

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
        = "Transfer was interrupted because Paxlume stopped.";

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
    // A draft of one file the user picks; none when cancelled or failed (last error).
    QCoro::Task<std::optional<StagedLocalShare>> pickAndStageLocalFile();
    // The picked draft as a list of zero or one.
    QCoro::Task<QList<StagedLocalShare>> pickAndStageLocalFiles();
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
    bool isOnboarded() const { return _isOnboarded; }
    bool isPaused() const { return _paused; }
    const SyncSettings &settings() const { return _settings; }
    bool startAtLogin() const { return _settings.startAtLogin; }
    bool autoApproveDownloadsEnabled() const { return _settings.autoApproveDownloadsEnabled; }
    const std::optional<QString> &incomingDownloadDirectory() const
    {
        return _settings.incomingDownloadDirectory;
    }
    const std::optional<QString> &lastError() const { return _lastError; }
    std::optional<qint64> lastSyncAtMs() const { return _lastSyncAtMs; }
    QList<PairedPeer> peers() const { return _peers; }
    QList<HistoryEntry> history() const { return _history; }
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

    bool isRuntimeStarted() const { return _runtimeStarted; }
    bool isStopping() const { return _isStopping; }
    bool isAppInForeground() const { return _appInForeground; }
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
    class TransferContext;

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
    // The history as it is when the write runs.
    QCoro::Task<void> _persistHistory();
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
    QCoro::Task<void> _cancelActiveIncomingDownloads();

    // --- Maintenance and presence ---
    SyncPresenceCoordinator &_presence();
    void _refreshMaintenanceSchedule(std::optional<qint64> delayMs = std::nullopt);
    std::optional<qint64> _nextDueClipboardAttemptAtMs();
    QCoro::Task<void> _runMaintenanceCycle();
    void _schedulePairingPresenceRefresh(std::optional<qint64> delayMs = std::nullopt);
    QCoro::Task<void> _runPairingPresenceRefresh();
    QCoro::Task<void> _pingPeers();
    void _markDiscoveredPeersSeen();
    void _keepLatestSeenTimes(QList<DiscoveredPeer> &peers) const;

    // --- Pause ---
    bool _ownsPauseState() const;
    // The paused test of sending (clipboard and transfers): the pause state on a desktop, never
    // on other devices.
    bool _localOutboundPaused() const;
    QCoro::Task<void> _storePaused(bool paused, bool emitChange);
    QCoro::Task<void> _applyOwnedPause(bool paused);
    QCoro::Task<bool> _setPausedOnDesktops(bool paused);
    QCoro::Task<void> _pushPauseMirrorToAndroidPeers(bool paused);
    QCoro::Task<void> _refreshRemoteDesktopPauseState();

    // --- Identity networking ---
    SyncControlChannelService &_controlChannel();
    SyncPeerHandlers _peerHandlers();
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
    bool _validateToken(const QString &deviceId, const QString &token) const;
    void _onControlConnectedDeviceIdsChanged(QStringList deviceIds);
    void _onControlPeerEndpointObserved(QString deviceId, QString host);
    void _onControlPeerIdentityObserved(DeviceIdentity identity);
    QCoro::Task<void> _onPairUnpair(QString deviceId);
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
    static QVariantMap _syncTransportContext(const std::exception_ptr &failure);
    void _recordFailure(const std::exception_ptr &failure, QString kind, QString message,
        QString level, QVariantMap context);

    // --- Handlers of other matters (pairing, clipboard, transfers, pause) ---
    QCoro::Task<PairingSession> _onPairRequest(
        DeviceIdentity requester, QString remoteHost, qint64 requesterPort);
    QCoro::Task<void> _onPairAccept(DeviceIdentity responder, QString remoteHost,
        qint64 responderPort, QString sessionId, QString code, QString responderToken);
    QCoro::Task<void> _onPairReject(QString sessionId);
    QCoro::Task<void> _onPairCancel(QString sessionId);
    QCoro::Task<void> _savePeer(PairedPeer peer);
    QCoro::Task<bool> _approveIncomingSession(PairingSession session, PendingIncomingPairing entry);
    QCoro::Task<void> _onClipboardPush(ClipboardSyncEvent event, QString senderDeviceId);
    QCoro::Task<void> _onFileOffer(FileTransferOffer offer, QString senderDeviceId);
    QCoro::Task<void> _onFileTransferStatus(QString transferId, TransferPhase phase,
        QString senderDeviceId, std::optional<QString> message,
        std::optional<qint64> bytesTransferred, std::optional<qint64> totalBytes);
    QCoro::Task<ServedTransferFile> _onFileDownload(QString transferId, QString requesterDeviceId);
    QCoro::Task<bool> _onPauseSyncRequest(bool paused, QString senderDeviceId);
    void _schedulePairingRequestNotificationSync();
    QCoro::Task<void> _syncPairingRequestNotifications();
    QCoro::Task<void> _acceptIncomingPairingFromNotification(QString sessionId);
    QCoro::Task<void> _rejectIncomingPairingFromNotification(QString sessionId);
    QCoro::Task<void> _syncClipboardMonitoring();
    // In memory only: ends unfinished incoming transfers and takes every record out.
    void _takeOutTransferHistory();
    QCoro::Task<void> _consumePendingNativeFileIngress();
    QCoro::Task<void> acceptIncomingNotificationTarget(QString target);
    QCoro::Task<void> rejectIncomingNotificationTarget(QString target);
    QCoro::Task<void> _onNotificationAction(ServiceAction action);

    // --- Clipboard ---
    std::unique_ptr<SyncClipboardCoordinator> _makeClipboardCoordinator(
        std::optional<ClipboardSyncEvent> pendingEvent);
    QCoro::Task<void> _onClipboardChanged(QString text);
    QCoro::Task<ClipboardPushResult> _pushClipboardToPeer(
        PairedPeer peer, ClipboardSyncEvent event);
    void _addHistory(HistoryEntry entry);
    QString _labelForDevice(const QString &deviceId) const;
    bool _shouldMonitorClipboard() const;
    QCoro::Task<void> _applyClipboardMonitoring();
    // Called when devices joined the connected set: their waiting texts go out now.
    void _onDevicesConnected();
    // --- Transfer store forwarders ---
    std::optional<FileTransferRecord> _findTransfer(const QString &transferId) const;
    // In place, or in front; deletes the staged files of records dropped by the bound.
    void _upsertTransfer(FileTransferRecord record);
    QCoro::Task<void> _persistTransfers();
    FileTransferRecord _recordTransferProgress(const FileTransferRecord &record,
        qint64 bytesTransferred, qint64 totalBytes, qint64 nowMs) const;
    std::optional<StagedLocalShare> _findDraft(const QString &draftId) const;
    void _upsertDraft(StagedLocalShare draft);
    // Removes the draft, deletes its managed files and saves the drafts.
    QCoro::Task<void> _removeDraft(QString draftId);
    // Queues one write of the drafts as they are now.
    QCoro::Task<void> _persistDrafts();

    // --- Staging ---
    // What a draft of the file at `sourcePath` gets besides its path, name and ingress; what is
    // left out comes from the file (size), the clock (time) or the defaults.
    struct DraftOptions {
        std::optional<QString> batchId;
        std::optional<TransferContentKind> contentKind;
        std::optional<qint64> createdAtMs;
        std::optional<qint64> fileSizeBytes;
        std::optional<QString> mimeType;
        std::optional<QString> relativePath;
    };
    // A new draft of the file at `sourcePath`; none when no file is there. Stores nothing.
    // Reads the file's metadata only: safe on a worker thread.
    static std::optional<StagedLocalShare> _draftFromPath(QString fileName,
        LocalShareIngress ingress, QString sourcePath, DraftOptions options, qint64 nowMs);
    // Puts the drafts in front, one after the other, then saves once and publishes once.
    QCoro::Task<void> _addStagedDrafts(QList<StagedLocalShare> drafts);
    QCoro::Task<StagedLocalShare> _stageFileFromBytes(QByteArray bytes, QString name);
    QCoro::Task<QList<ExternalShareSource>> _expandLocalShareSources(QStringList paths);
    QCoro::Task<QList<StagedLocalShare>> _stageNativeShareManifests(
        QList<NativeShareManifest> manifests, LocalShareIngress ingress);
    // Dispatches by target and batch (or source path when without a batch), in the order of
    // their first manifest; blank targets are left out.
    static QList<ShareDispatchGroup> _groupShareDispatches(
        const QList<NativeShareDispatchManifest> &manifests);
    QCoro::Task<void> _consumePendingShareDispatches();
    // Finds the file to serve for a download of an outgoing transfer, stores what changed.
    QCoro::Task<PreparedOutgoingTransfer> _ensureOutgoingTransferPrepared(
        FileTransferRecord record);
    QCoro::Task<PreparedDraftResult> _prepareDraftForTransfer(StagedLocalShare draft);
    QCoro::Task<void> _unregisterDirectDownloadIfNeeded(FileTransferRecord record);

    // --- Managed storage ---
    // "<application support>/transfers/drafts": staged copies.
    QString _outgoingDraftDirectory() const;
    // The per-user folder of partial downloads (not created here).
    QString _incomingTempDirectory() const;
    // Creates the incoming folder, owner-only, and gives its path.
    QString _ensureIncomingTempDirectory() const;
    // "<incoming folder>/<transferId>-<safe file name>", one safe name as a whole: a transfer id
    // from a peer cannot lead out of the folder either.
    QString _incomingTempPath(const FileTransferRecord &record) const;
    bool _isManagedPath(const QString &path) const;
    QStringList _managedDraftPaths(const StagedLocalShare &draft) const;
    // Deletes the file when one exists there; a missing file is no failure, other failures go
    // to the debug log.
    // Records left in a running phase by a run that ended without finishing them (a crash, a
    // kill, a quit during a download) fail: nothing runs them any more, and their partial files
    // are pruned at start. Gives the incoming ones, whose senders are told once the network runs.
    static QList<FileTransferRecord> _failInterruptedTransfers(
        QList<FileTransferRecord> &transfers, qint64 nowMs);
    void _notifySendersOfInterruptedTransfers();
    QCoro::Task<void> _deleteIfExists(std::optional<QString> path);
    // _deleteIfExists, unless a listed draft holds the file.
    QCoro::Task<void> _deleteTransferFile(std::optional<QString> path);
    QCoro::Task<void> _deleteOwnedDraftFiles(StagedLocalShare draft);
    QCoro::Task<void> _cleanupExpiredTransfers();
    QCoro::Task<void> _pruneManagedTransferStorage();

    // --- Received files ---
    // Fails with a FileOperationException when size or checksum differ.
    QCoro::Task<void> _validateDownloadedFile(
        DownloadedTransferFile file, FileTransferRecord record);
    QCoro::Task<SavedIncomingFile> _saveIncomingFile(QString sourcePath, QString fileName,
        std::optional<QString> mimeType, std::optional<QString> relativePath);
    static QCoro::Task<SavedIncomingFile> _moveOrCopyFileToUniquePath(
        QString folder, QString name, QString sourcePath);
    static QCoro::Task<QString> _moveOrCopyFile(QString sourcePath, QString destination);
    static bool _isPathAlreadyExistsError(const std::exception_ptr &failure);
    QString _defaultIncomingDownloadDirectoryPath() const;

    // --- File transfers (the coordinator's engine functions) ---
    SyncTransferCoordinator &_transferCoordinator();
    QCoro::Task<bool> _canOfferDraft(StagedLocalShare draft);
    // True when the peer took the offer over the control channel or the peer API.
    QCoro::Task<bool> _offerFileToPeer(PairedPeer peer, FileTransferOffer offer);
    // Best effort: a report to the record's source device; never fails.
    QCoro::Task<void> _notifySenderTransferStatus(FileTransferRecord record, TransferPhase phase,
        std::optional<QString> message, std::optional<qint64> bytesTransferred,
        std::optional<qint64> totalBytes);
    // This device never offers a native direct route: always none.
    QCoro::Task<std::optional<TransferDirectDownloadRegistration>> _registerDirectDownloadIfNeeded(
        QString transferId, StagedLocalShare draft, QString targetDeviceId);
    QCoro::Task<void> _revokeTransfersForPeer(QString deviceId);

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
    bool _isRunning() const { return _runtimeStarted && !_isStopping; }

    SyncEnginePlatform _platform;
    Scheduler &_scheduler;
    std::unique_ptr<StorageService> _storage;

    DeviceIdentity _identity;
    QString _certificatePem;
    QString _privateKeyPem;
    bool _isOnboarded = false;
    bool _paused = false;
    SyncSettings _settings;
    TimerHandle _delayedControlRefresh;

    QList<PairedPeer> _peers;
    QList<HistoryEntry> _history;
    QHash<QString, QString> _historyTextHashes;
    QList<PendingRemoteUnpair> _pendingRemoteUnpairs;
    QList<FileTransferRecord> _interruptedIncomingTransfers;
    QList<DiscoveredPeer> _discoveredPeers;
    QStringList _controlConnectedDeviceIds;
    QStringList _reachableDeviceIds;
    QStringList _connectedDeviceIds;
    std::optional<QString> _lastError;
    std::optional<qint64> _lastSyncAtMs;

    std::unique_ptr<SyncClipboardCoordinator> _clipboardCoordinator;
    std::unique_ptr<SyncAccountCoordinator> _accountCoordinator;
    std::unique_ptr<SyncPairingCoordinator> _pairingCoordinator;
    std::unique_ptr<SyncTransferStore> _transferStore;
    std::unique_ptr<SyncPresenceCoordinator> _presenceCoordinator;
    // Made on first use.
    std::unique_ptr<SyncTransferCoordinator> _transferCoordinatorInstance;

    std::unique_ptr<SyncPeerLinks> _links;
    std::unique_ptr<DiscoveryService> _discoveryService;
    Subscription _discoveryListener;

    Subscription _lifecycleListener;
    Subscription _clipboardListener;
    Subscription _notificationActionListener;
    Subscription _fileIngressListener;
    Subscription _networkListener;

    // Running downloads by transfer id (cancelled by shutdown and the reset; pruning keeps
    // their files).
    QHash<QString, ActiveIncomingTransferDownload> _activeIncomingDownloads;
    QHash<QString, QString> _pairingNotificationSignatures;

    SerialQueue _persistenceChain;
    SerialQueue _networkRestartChain;
    // The two follow-ups of every change: one pass at a time, at most one more after it.
    std::unique_ptr<CoalescingRunner> _clipboardMonitoringRunner;
    std::unique_ptr<CoalescingRunner> _pairingNotificationRunner;
    bool _clipboardMonitoringActive = false;

    bool _runtimeStarted = false;
    bool _isStopping = false;
    bool _lifecycleObserverAttached = false;
    bool _appInForeground = true;

    Broadcaster<Unit> _changes;
    AliveGuard _aliveGuard; // declared last: tokens die first
};

} // namespace paxlume
