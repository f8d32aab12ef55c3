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
#include "core/services/transfer/transfer_download_handle.h"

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
class HostNotifications;
class NativeTransferDownloader;
class SyncHttpClient;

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

// A native direct-download route registered for an outgoing transfer. This desktop never
// registers one; it only downloads through such routes offered by peers.
struct TransferDirectDownloadRegistration {
    qint64 port = 0;
    QString token;
};

// What the coordinator needs of the engine.
class SyncTransferContext {
public:
    virtual ~SyncTransferContext() = default;

    // This device and its settings.
    virtual DeviceIdentity localIdentity() const = 0;
    virtual bool outboundPaused() const = 0;
    virtual bool autoApproveEnabled() const = 0;

    // Peers and the links to them.
    virtual std::optional<PairedPeer> findPeer(const QString &deviceId) const = 0;
    // None before the networking has started.
    virtual SyncHttpClient *httpClient() const = 0;
    // True when delivered; fails with the peer's refusal over the control channel.
    virtual QCoro::Task<bool> offerFileToPeer(PairedPeer peer, FileTransferOffer offer) = 0;
    // Best effort; never fails.
    virtual QCoro::Task<void> notifySender(FileTransferRecord record, TransferPhase phase,
        std::optional<QString> message, std::optional<qint64> bytesTransferred,
        std::optional<qint64> totalBytes)
        = 0;

    // Drafts, records and the engine's state.
    virtual std::optional<StagedLocalShare> findDraft(const QString &draftId) const = 0;
    virtual QCoro::Task<bool> canOfferDraft(StagedLocalShare draft) = 0;
    virtual QCoro::Task<void> removeDraft(QString draftId) = 0;
    virtual std::optional<FileTransferRecord> findTransfer(const QString &transferId) const = 0;
    virtual QList<FileTransferRecord> transfers() const = 0;
    // In memory only.
    virtual void upsertTransfer(const FileTransferRecord &record) = 0;
    virtual QCoro::Task<void> persistTransfers() = 0;
    virtual FileTransferRecord recordProgress(
        const FileTransferRecord &record, qint64 bytesTransferred, qint64 totalBytes, qint64 nowMs)
        = 0;
    // Running downloads by transfer id, from just before a download starts until it ends.
    virtual QHash<QString, ActiveIncomingTransferDownload> &activeIncomingDownloads() = 0;
    virtual void emitChange() = 0;
    virtual void setError(QString text) = 0;
    virtual void markSynced(qint64 nowMs) = 0;

    // Files.
    virtual QCoro::Task<PreparedOutgoingTransfer> prepareOutgoing(FileTransferRecord record) = 0;
    virtual QCoro::Task<void> validateDownload(
        DownloadedTransferFile file, FileTransferRecord record)
        = 0;
    virtual QCoro::Task<SavedIncomingFile> saveIncomingFile(QString sourcePath, QString fileName,
        std::optional<QString> mimeType, std::optional<QString> relativePath)
        = 0;
    // The partial download of an incoming transfer: "<incoming folder>/<transferId>-<safe name>",
    // the folder made when missing.
    virtual QString incomingTempPath(const FileTransferRecord &record) = 0;
    // Deletes the file when the path is non-empty and a file exists there; never fails.
    virtual QCoro::Task<void> deleteIfExists(QString path) = 0;
    virtual QCoro::Task<std::optional<TransferDirectDownloadRegistration>> registerDirectRoute(
        QString transferId, StagedLocalShare draft, QString targetDeviceId)
        = 0;
    // Never fails.
    virtual QCoro::Task<void> unregisterDirectRoute(FileTransferRecord record) = 0;

    // The host.
    virtual std::shared_ptr<HostNotifications> notifications() const = 0;
    virtual std::shared_ptr<NativeTransferDownloader> nativeDownloader() const = 0;
    // A diagnostics event (kind, sentence, level, context); dropped without diagnostics.
    virtual void recordEvent(QString kind, QString message, QString level, QVariantMap context) = 0;
};

class SyncTransferCoordinator {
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

    // `clock` must outlive the coordinator.
    SyncTransferCoordinator(const Clock &clock, std::unique_ptr<SyncTransferContext> context);
    ~SyncTransferCoordinator();
    SyncTransferCoordinator(const SyncTransferCoordinator &) = delete;
    SyncTransferCoordinator &operator=(const SyncTransferCoordinator &) = delete;

    // Whether a peer's transfer id may name a file and a route: 1 to 64 letters, digits and
    // hyphens (peers send UUIDs).
    static bool isValidTransferId(const QString &transferId);

    // --- Sending ---
    QCoro::Task<void> sendStagedFile(QString draftId, QString targetDeviceId);
    // The download route: the file for the requesting device, or a SyncException whose text
    // the route answers.
    QCoro::Task<ServedTransferFile> onFileDownload(QString transferId, QString requesterDeviceId);
    // A report from the transfer's counterpart; a report from any other device fails.
    QCoro::Task<void> onFileTransferStatus(QString transferId, TransferPhase phase,
        QString senderDeviceId, std::optional<QString> message,
        std::optional<qint64> bytesTransferred, std::optional<qint64> totalBytes);

    // --- Receiving ---
    // Records an offer of the authenticated sender; completes before any download starts.
    QCoro::Task<void> onFileOffer(FileTransferOffer offer, QString senderDeviceId);
    QCoro::Task<void> acceptIncomingFile(QString transferId);
    QCoro::Task<void> rejectIncomingFile(QString transferId);
    QCoro::Task<void> cancelIncomingFile(QString transferId);
    // Tells the source of a waiting offer whose record was taken out (the history was cleared)
    // that it was rejected, and removes the offer's notification.
    QCoro::Task<void> declineRemovedOffer(FileTransferRecord record);
    // Fails the device's unfinished transfers in `transfers`; the device is not told.
    QCoro::Task<void> revokeTransfersForPeer(QString deviceId, QList<FileTransferRecord> transfers);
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

    // Sending
    FileTransferRecord _newOutgoingRecord(const QString &transferId, const StagedLocalShare &draft,
        const PairedPeer &peer, qint64 createdAtMs,
        const std::optional<TransferDirectDownloadRegistration> &registration) const;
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
