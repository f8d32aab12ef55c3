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
// The coordinator holds no reference to the engine: it gets the engine's functions in one
// struct at construction. It runs on the engine's event loop; each coroutine takes an alive
// token first and checks it after every wait.

#include "core/async/alive_guard.h"
#include "core/domain/entities/sync_entities.h"
#include "core/services/sync_peer_handlers.h"
#include "core/services/transfer/transfer_download_handle.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace paxlume {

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

// The engine's functions that the coordinator works with.
struct SyncTransferCollaborators {
    std::function<DeviceIdentity()> localIdentity;
    std::function<bool()> outboundPaused;
    // None before the networking has started.
    std::function<SyncHttpClient *()> httpClient;
    std::function<std::optional<PairedPeer>(const QString &deviceId)> findPeer;
    std::function<std::optional<StagedLocalShare>(const QString &draftId)> findDraft;
    std::function<std::optional<FileTransferRecord>(const QString &transferId)> findTransfer;
    std::function<QList<FileTransferRecord>()> transfers;
    // In memory only.
    std::function<void(const FileTransferRecord &record)> upsertTransfer;
    std::function<QCoro::Task<void>()> persistTransfers;
    std::function<void()> emitChange;
    // Deletes the file when the path is non-empty and a file exists there; never fails.
    std::function<QCoro::Task<void>(QString path)> deleteIfExists;
    std::function<QCoro::Task<void>(QString draftId)> removeDraft;
    std::function<QCoro::Task<bool>(StagedLocalShare draft)> canOfferDraft;
    // True when delivered.
    std::function<QCoro::Task<bool>(PairedPeer peer, FileTransferOffer offer)> offerFileToPeer;
    std::function<QCoro::Task<PreparedOutgoingTransfer>(FileTransferRecord record)> prepareOutgoing;
    std::function<QCoro::Task<void>(DownloadedTransferFile file, FileTransferRecord record)>
        validateDownload;
    std::function<QCoro::Task<SavedIncomingFile>(QString sourcePath, QString fileName,
        std::optional<QString> mimeType, std::optional<QString> relativePath)>
        saveIncomingFile;
    // The partial download of an incoming transfer: "<incoming folder>/<transferId>-<safe name>",
    // the folder made when missing.
    std::function<QString(const FileTransferRecord &record)> incomingTempPath;
    std::function<void(QString text)> setError;
    std::function<void(qint64 nowMs)> markSynced;
    std::function<bool()> autoApproveEnabled;
    // Best effort; never fails.
    std::function<QCoro::Task<void>(FileTransferRecord record, TransferPhase phase,
        std::optional<QString> message, std::optional<qint64> bytesTransferred,
        std::optional<qint64> totalBytes)>
        notifySender;
    std::function<FileTransferRecord(
        const FileTransferRecord &record, qint64 bytesTransferred, qint64 totalBytes, qint64 nowMs)>
        recordProgress;
    std::function<QCoro::Task<std::optional<TransferDirectDownloadRegistration>>(
        QString transferId, StagedLocalShare draft, QString targetDeviceId)>
        registerDirectRoute;
    // Never fails.
    std::function<QCoro::Task<void>(FileTransferRecord record)> unregisterDirectRoute;
    std::function<std::optional<ActiveIncomingTransferDownload>(const QString &transferId)>
        getActiveDownload;
    std::function<bool(const QString &transferId)> hasActiveDownload;
    std::function<void(const QString &transferId, ActiveIncomingTransferDownload download)>
        putActiveDownload;
    std::function<std::optional<ActiveIncomingTransferDownload>(const QString &transferId)>
        removeActiveDownload;

    std::function<qint64()> nowMs;
    std::function<std::shared_ptr<HostNotifications>()> notifications;
    std::function<std::shared_ptr<NativeTransferDownloader>()> nativeDownloader;
    // A diagnostics event (kind, sentence, level, context); dropped without diagnostics.
    std::function<void(QString kind, QString message, QString level, QVariantMap context)>
        recordEvent;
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

    explicit SyncTransferCoordinator(SyncTransferCollaborators collaborators);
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

    // Sending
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

    SyncTransferCollaborators _c;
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
