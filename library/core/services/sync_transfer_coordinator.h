#pragma once

// SyncTransferCoordinator: every file transfer of the engine, both directions.
//
// Sending: a staged draft becomes an outgoing record and an offer delivered to one paired
// device; when that device downloads it, the file is served as a stream that unpairing can
// revoke, and the receiver's reports move the record to its final phase.
// Receiving: an offer from a paired device becomes an incoming record waiting for approval;
// an accepted transfer is downloaded into the incoming folder, verified by size and SHA-256 and
// saved under a unique name, while progress and the outcome are reported back to the sender.
//
// The coordinator holds no reference to the engine: it sees it through one SyncTransferContext. It
// runs on the engine's event loop; each coroutine takes an alive token first and checks it after
// every wait.

#include "core/async/alive_guard.h"
#include "core/domain/entities/sync_entities.h"
#include "core/services/served_transfer_file.h"
#include "core/services/sync_engine_platform.h"
#include "core/services/sync_peer_links.h"
#include "core/services/sync_peer_requests.h"
#include "core/services/sync_transfer_store.h"
#include "core/services/transfer/transfer_download_handle.h"
#include "core/services/transfer/transfer_folders.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace paxlume {

class Clock;
class SyncHttpClient;
class StorageService;

// A download of an incoming transfer that is running: its handle and the file it writes.
struct ActiveIncomingTransferDownload {
    std::shared_ptr<TransferDownloadHandle> handle;
    QString tempPath;
};

// An outgoing record ready to be served, and the file to stream (never empty).
struct PreparedOutgoingTransfer {
    FileTransferRecord record;
    QString path;
};

// A draft made ready for a download: the draft as updated, the file to serve, and whether that
// file is a managed staged copy rather than the user's own file.
struct PreparedDraftResult {
    StagedLocalShare draft;
    QString path;
    bool isStagedCopy = false;
};

// What the coordinator needs of the engine.
class SyncTransferContext {
public:
    virtual ~SyncTransferContext() = default;

    // This device and its settings.
    virtual DeviceIdentity localIdentity() const = 0;
    // The paused test of sending.
    virtual bool outboundPaused() const = 0;
    virtual bool autoApproveEnabled() const = 0;
    // The folder the user chose for received files; blank for the default.
    virtual QString incomingDownloadDirectory() const = 0;

    // Peers and the links to them.
    virtual std::optional<PairedPeer> findPeer(const QString &deviceId) const = 0;
    // None before the networking has started.
    virtual SyncHttpClient *httpClient() const = 0;
    // A file offer or a status report, through the links.
    virtual QCoro::Task<PeerSendOutcome> sendToPeer(PairedPeer peer, PeerMessage message) = 0;

    // The engine's state: the write queue all stored lists share (a write's outcome), the
    // change notification, the last error, the time of the last sync.
    virtual QCoro::Task<void> queueWrite(std::function<QCoro::Task<void>()> write) = 0;
    virtual void emitChange() = 0;
    virtual void setError(QString text) = 0;
    virtual void markSynced(qint64 nowMs) = 0;
    // A diagnostics event (kind, sentence, level, context); dropped without diagnostics.
    virtual void recordEvent(QString kind, QString message, QString level, QVariantMap context) = 0;
};

// What the coordinator uses of the platform, none of it owned by the engine alone.
struct SyncTransferPlatform {
    std::shared_ptr<HostNotifications> notifications;
    // Pending shares of the file manager and its native downloader.
    std::shared_ptr<HostFileIngress> fileIngress;
    SyncEngineFolders folders;
};

// The files the file manager sent to one device in one go: staged and sent together.
struct ShareDispatchGroup {
    QString targetDeviceId; // trimmed
    QList<NativeShareManifest> manifests;
};

class SyncTransferCoordinator final : public SyncTransferRequestHandler {
public:
    static constexpr qint64 kShownProgressIntervalMs = 120;
    static constexpr qint64 kSenderProgressIntervalMs = 1'000;
    // Downloads that auto-approve runs at the same time; the others wait for a free slot.
    static constexpr int kMaxAutoApprovedDownloads = 4;

    static constexpr auto kDraftMissingText = "Selected file draft is no longer available.";
    static constexpr auto kPeerMissingText = "Selected device is no longer paired.";
    static constexpr auto kPausedText = "Pause sync is enabled on this device.";
    static constexpr auto kFileMissingText = "Selected file is no longer available.";
    static constexpr auto kNotReadyText = "Transfer service is not ready yet.";
    static constexpr auto kOfferUndeliveredText = "Unable to deliver file offer.";
    static constexpr auto kNotFoundText = "Transfer not found.";
    static constexpr auto kTargetMismatchText = "Transfer target mismatch.";
    static constexpr auto kRevokedStreamText
        = "Transfer cancelled because the device was unpaired.";
    static constexpr auto kServedFileMissingText = "Transfer file is no longer available.";
    static constexpr auto kIncomingMissingText = "Incoming file was not found.";
    static constexpr auto kBeingProcessedText = "That transfer is already being processed.";
    static constexpr auto kSourceUnpairedText = "Source device is no longer paired.";
    static constexpr auto kCancelledHereText = "Transfer cancelled on this device.";
    static constexpr auto kCancelledByReceiverText = "Transfer cancelled by receiver.";
    static constexpr auto kSourceRevokedText
        = "Transfer cancelled because the source device was unpaired.";
    static constexpr auto kTargetRevokedText
        = "Transfer cancelled because the target device was unpaired.";
    // The failure of a transfer that was under way when the last run ended.
    static constexpr auto kInterruptedTransferText
        = "Transfer was interrupted because Paxlume stopped.";

    // Takes over the stored drafts and transfers; `interruptedIncoming` are the incoming
    // records failed at start (failInterruptedTransfers), whose senders are told once the
    // services run. `clock` and `storage` must outlive the coordinator.
    SyncTransferCoordinator(const Clock &clock, StorageService &storage,
        QList<StagedLocalShare> drafts, QList<FileTransferRecord> transfers,
        QList<FileTransferRecord> interruptedIncoming, SyncTransferPlatform platform,
        std::unique_ptr<SyncTransferContext> context);
    ~SyncTransferCoordinator() override;
    SyncTransferCoordinator(const SyncTransferCoordinator &) = delete;
    SyncTransferCoordinator &operator=(const SyncTransferCoordinator &) = delete;

    // Whether a peer's transfer id may name a file and a route: 1 to 64 letters, digits and
    // hyphens (peers send UUIDs).
    static bool isValidTransferId(const QString &transferId);

    // Records left in a running phase by a run that ended without finishing them (a crash, a
    // kill, a quit during a download) fail: nothing runs them any more, and their partial files
    // are pruned at start. Gives the incoming ones, whose senders are told once the network runs.
    static QList<FileTransferRecord> failInterruptedTransfers(
        QList<FileTransferRecord> &transfers, qint64 nowMs);

    // --- State ---
    FileTransferSnapshot snapshot() const { return _store.snapshot(); }
    const QList<StagedLocalShare> &drafts() const { return _store.drafts(); }
    const QList<FileTransferRecord> &transfers() const { return _store.transfers(); }

    // --- Life cycle ---
    // When the services start: tells the senders of interrupted transfers (once), removes what
    // expired and prunes the managed folders.
    void notifySendersOfInterruptedTransfers();
    // Cancels every running download (shutdown and the reset).
    void cancelActiveDownloads();
    // Forgets every draft and transfer in memory, persisting nothing (clear-all-data).
    void clear();
    // In memory only: ends unfinished incoming transfers and takes every record out.
    void takeOutHistory();
    // Queues one write of the drafts and records as they are when it runs.
    QCoro::Task<void> persist() { return _persistTransfers(); }
    QCoro::Task<void> cleanupExpiredTransfers();
    QCoro::Task<void> pruneManagedStorage();

    // --- Staging files ---
    // Drafts of the files at `paths` and of every regular file below folders among them, in
    // order; one batch id for two or more. Empty (and the last error says why) when nothing
    // could be staged. Fails when a folder cannot be listed, adding no draft.
    QCoro::Task<QList<StagedLocalShare>> stageLocalPaths(QStringList paths);
    // Removes a draft with its managed files (never the user's own file), then publishes.
    QCoro::Task<void> removeStagedFile(QString draftId);
    // Stages the host's queued shares; the last draft staged, or none.
    QCoro::Task<std::optional<StagedLocalShare>> consumePendingLocalShare();
    // The file manager's dispatches to devices, then its queued shares.
    QCoro::Task<void> consumePendingNativeFileIngress();
    // Dispatches by target and batch (or source path when without a batch), in the order of
    // their first manifest; blank targets are left out.
    static QList<ShareDispatchGroup> groupShareDispatches(
        const QList<NativeShareDispatchManifest> &manifests);

    // --- Sending ---
    // Offers the drafts, one after another, to a paired device.
    QCoro::Task<void> sendStagedFiles(QStringList draftIds, QString targetDeviceId);
    QCoro::Task<void> sendStagedFile(QString draftId, QString targetDeviceId);
    // The download route: the file for the requesting device, or a SyncException whose text
    // the route answers.
    QCoro::Task<ServedTransferFile> onFileDownload(
        QString transferId, QString requesterDeviceId) override;
    // A report from the transfer's counterpart; a report from any other device fails.
    QCoro::Task<void> onFileTransferStatus(QString transferId, TransferPhase phase,
        QString senderDeviceId, std::optional<QString> message,
        std::optional<qint64> bytesTransferred, std::optional<qint64> totalBytes) override;

    // --- Receiving ---
    // Records an offer of the authenticated sender; completes before any download starts.
    QCoro::Task<void> onFileOffer(FileTransferOffer offer, QString senderDeviceId) override;
    QCoro::Task<void> acceptIncomingFile(QString transferId);
    QCoro::Task<void> rejectIncomingFile(QString transferId);
    QCoro::Task<void> cancelIncomingFile(QString transferId);
    // Tells the source of a waiting offer whose record was taken out (the history was cleared)
    // that it was rejected, and removes the offer's notification.
    QCoro::Task<void> declineRemovedOffer(FileTransferRecord record);
    // Fails the device's unfinished transfers; the device is not told.
    QCoro::Task<void> revokeTransfersForPeer(QString deviceId);
    QCoro::Task<void> acceptIncomingNotificationTarget(QString target);
    QCoro::Task<void> rejectIncomingNotificationTarget(QString target);

    // "batch:<batchId>" for a record of a batch, else its transfer id.
    static QString notificationIdFor(const FileTransferRecord &record);
    // The folder name shared by every record's relative path, else "<n> files".
    static QString batchDisplayName(const QList<FileTransferRecord> &records);

    // The outgoing sessions being served (tests and diagnostics).
    int outgoingSessionCount() const { return int(_outgoingSessions.size()); }
    // Auto-approved downloads running now, and the most that ran at once.
    int autoApprovedRunning() const { return _autoApproveRunning; }
    int autoApprovedPeak() const { return _autoApprovePeak; }

private:
    friend class SyncEngineTestAccess;

    struct OutgoingSession {
        bool revoked = false;
        // The last progress shown to the screens.
        qint64 lastShownProgressAtMs = 0;
    };
    using SessionPtr = std::shared_ptr<OutgoingSession>;

    // Record steps: each stores the records, then publishes them. They fail with "Device is
    // shutting down." when the coordinator went away meanwhile and, given a download's handle,
    // when that download was cancelled (nothing is published then).
    QCoro::Task<void> _publish(std::optional<TransferDownloadHandle> handle);
    QCoro::Task<void> _advance(
        FileTransferRecord record, std::optional<TransferDownloadHandle> handle);
    // The record failed now with `message`.
    FileTransferRecord _failedRecord(const FileTransferRecord &record, QString message) const;
    // Into "preparing": timed from now, the failure and every measure of an earlier run cleared.
    static FileTransferRecord::Changes _preparingChanges(qint64 nowMs);
    static void _requireAlive(const AliveGuard::Token &alive);

    // Store steps
    // In place, or in front; deletes the staged files of records dropped by the bound.
    void _upsertTransfer(FileTransferRecord record);
    // Queues one write of the lists as they are when it runs.
    QCoro::Task<void> _persistTransfers();
    QCoro::Task<void> _persistDrafts();
    static FileTransferRecord _recordProgress(
        const FileTransferRecord &record, qint64 bytesTransferred, qint64 totalBytes, qint64 nowMs);
    // Removes the draft, deletes its managed files and saves the drafts.
    QCoro::Task<void> _removeDraft(QString draftId);
    // Best effort: a report to the record's source device; never fails.
    QCoro::Task<void> _notifySender(FileTransferRecord record, TransferPhase phase,
        std::optional<QString> message, std::optional<qint64> bytesTransferred,
        std::optional<qint64> totalBytes);

    // Staging and managed storage (sync_transfer_coordinator_staging.cpp)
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
    QCoro::Task<QList<ExternalShareSource>> _expandLocalShareSources(QStringList paths);
    QCoro::Task<QList<StagedLocalShare>> _stageNativeShareManifests(
        QList<NativeShareManifest> manifests, LocalShareIngress ingress);
    QCoro::Task<void> _consumePendingShareDispatches();
    // Finds the file to serve for a download of an outgoing transfer, stores what changed.
    QCoro::Task<PreparedOutgoingTransfer> _prepareOutgoing(FileTransferRecord record);
    QCoro::Task<PreparedDraftResult> _prepareDraftForTransfer(StagedLocalShare draft);
    // Never fails.
    QCoro::Task<void> _unregisterDirectRoute(FileTransferRecord record);
    // Deletes the file unless a listed draft holds it.
    QCoro::Task<void> _deleteTransferFile(std::optional<QString> path);
    QCoro::Task<void> _deleteOwnedDraftFiles(StagedLocalShare draft);

    // Sending
    FileTransferRecord _newOutgoingRecord(const QString &transferId, const StagedLocalShare &draft,
        const PairedPeer &peer, qint64 createdAtMs) const;
    QCoro::Task<void> _deliverOffer(FileTransferRecord record, PairedPeer peer);
    QCoro::Task<void> _failSend(FileTransferRecord record, std::exception_ptr failure);
    QCoro::Task<FileTransferRecord> _startSending(FileTransferRecord ready);
    std::shared_ptr<OutgoingSession> _registerOutgoingTransferSession(const QString &transferId);
    std::shared_ptr<OutgoingSession> _removeOutgoingTransferSession(const QString &transferId);
    static QCoro::AsyncGenerator<QByteArray> _revocableOutgoingStream(
        SessionPtr session, QString path, qint64 declaredSize);
    ServedTransferFile _servedFile(
        const FileTransferRecord &record, const QString &path, const SessionPtr &session);
    static QCoro::Task<void> _onServedDigest(AliveGuard::Token alive, SyncTransferCoordinator *self,
        SessionPtr session, QString transferId, QString digest);
    static QCoro::Task<void> _onServedComplete(AliveGuard::Token alive,
        SyncTransferCoordinator *self, SessionPtr session, QString transferId, bool completed);
    void _onServedProgress(
        const SessionPtr &session, const QString &transferId, qint64 sent, qint64 total);
    QCoro::Task<void> _consumeDraftIfUnused(FileTransferRecord record);
    void _recordOutgoingEvent(
        const FileTransferRecord &record, const QString &kind, std::optional<QString> failure);
    void _recordStatusEvent(const FileTransferRecord &record);

    // Receiving
    static FileTransferRecord::Changes _downloadStartChanges(QString tempPath);
    QCoro::Task<DownloadedTransferFile> _download(FileTransferRecord offered, PairedPeer peer,
        QString tempPath, TransferDownloadHandle handle);
    QCoro::Task<void> _verifyDownload(
        QString transferId, DownloadedTransferFile downloaded, TransferDownloadHandle handle);
    QCoro::Task<FileTransferRecord> _startSaving(QString transferId, TransferDownloadHandle handle);
    QCoro::Task<void> _saveDownload(
        FileTransferRecord offered, DownloadedTransferFile downloaded, FileTransferRecord saving);
    FileTransferRecord _failedDownloadRecord(
        const FileTransferRecord &record, QString message) const;
    QCoro::Task<void> _failAccept(std::exception_ptr failure, FileTransferRecord before,
        QString tempPath, TransferDownloadHandle handle);
    void _onDownloadProgress(const QString &transferId, qint64 received, qint64 total);
    void _autoApproveIncomingTransfer(const FileTransferRecord &record);
    void _pumpAutoApprove();
    static QCoro::Task<void> _runAutoApprove(
        AliveGuard::Token alive, SyncTransferCoordinator *self, QString transferId, QString name);
    void _showIncomingNotification(const FileTransferRecord &record);
    QString _incomingNotificationLabel(const FileTransferRecord &record) const;
    QList<FileTransferRecord> _recordsForBatch(const QString &batchId) const;
    QCoro::Task<void> _showSavedNotificationIfNeeded(FileTransferRecord record);
    QString _batchSavedPath(const FileTransferRecord &record, const QString &displayName) const;
    QStringList _resolveNotificationTarget(const QString &target) const;
    void _recordIncomingEvent(
        const FileTransferRecord &record, const QString &kind, std::optional<QString> failure);
    void _spawnNotification(QCoro::Task<void> task, QString label);
    QCoro::Task<void> _tellSenderRejected(const FileTransferRecord &record);
    void _removeIncomingNotification(const FileTransferRecord &record);

    std::optional<ActiveIncomingTransferDownload> _activeDownload(const QString &transferId) const;
    std::optional<ActiveIncomingTransferDownload> _takeActiveDownload(const QString &transferId);
    qint64 _nowMs() const;

    const Clock &_clock;
    const std::unique_ptr<SyncTransferContext> _context;
    const SyncTransferPlatform _platform;
    const TransferFolders _folders;
    SyncTransferStore _store;
    // Running downloads by transfer id, from just before a download starts until it ends
    // (cancelled by shutdown and the reset; pruning keeps their files).
    QHash<QString, ActiveIncomingTransferDownload> _activeDownloads;
    // Told to their senders once the services run.
    QList<FileTransferRecord> _interruptedIncoming;
    QHash<QString, SessionPtr> _outgoingSessions;
    QSet<QString> _announcedBatches;
    // Per accept: the last progress shown and the last report sent to the sender.
    struct DownloadTimes {
        qint64 lastShownMs = 0;
        qint64 lastReportedMs = 0;
    };
    QHash<QString, DownloadTimes> _downloadTimes;
    QStringList _autoApproveQueue;
    QHash<QString, QString> _autoApproveNames;
    int _autoApproveRunning = 0;
    int _autoApprovePeak = 0;
    AliveGuard _aliveGuard; // declared last: tokens die first
};

} // namespace paxlume
