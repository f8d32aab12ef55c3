// SyncEngineService: file transfers. The transfer coordinator does the work; the engine gives
// it its functions, serves the peer requests through it and tells senders how a transfer goes.

#include "core/services/sync_engine_service.h"

#include "core/async/spawn.h"
#include "core/logging.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_peer_links.h"
#include "core/services/sync_presence_coordinator.h"
#include "core/services/sync_transfer_coordinator.h"
#include "core/services/sync_transfer_store.h"

#include <QFileInfo>

namespace paxlume {

// The engine as the transfer coordinator sees it.
class SyncEngineService::TransferContext final : public SyncTransferContext {
public:
    // The context borrows the engine and does not own it. The coordinator that receives it is
    // itself held by the engine, so the reference must not be handed to anything that may outlive
    // the engine.
    explicit TransferContext(SyncEngineService &engine)
        : _engine(engine)
    {
    }

    DeviceIdentity localIdentity() const override { return _engine._identity; }
    // Asked at each call instead of stored, so a pause set while a transfer waits is seen by the
    // next check. The presence coordinator is dereferenced untested and has to exist before
    // transfers are used.
    bool outboundPaused() const override { return _engine._presenceCoordinator->isPaused(); }
    bool autoApproveEnabled() const override
    {
        return _engine._settings.autoApproveDownloadsEnabled;
    }

    std::optional<PairedPeer> findPeer(const QString &deviceId) const override
    {
        return _engine._findPeer(deviceId);
    }
    // Fetched from the links each time because a networking restart can replace the client.
    // Callers test for null and ask again after a wait instead of keeping the pointer.
    SyncHttpClient *httpClient() const override { return _engine._links->client(); }
    // Has three results: true when delivered, false when the peer was not reached, and an
    // exception when the peer refused. Callers must keep the last two apart.
    QCoro::Task<bool> offerFileToPeer(PairedPeer peer, FileTransferOffer offer) override
    {
        return _engine._offerFileToPeer(std::move(peer), std::move(offer));
    }
    QCoro::Task<void> notifySender(FileTransferRecord record, TransferPhase phase,
        std::optional<QString> message, std::optional<qint64> bytesTransferred,
        std::optional<qint64> totalBytes) override
    {
        return _engine._notifySenderTransferStatus(
            std::move(record), phase, std::move(message), bytesTransferred, totalBytes);
    }

    std::optional<StagedLocalShare> findDraft(const QString &draftId) const override
    {
        return _engine._findDraft(draftId);
    }
    QCoro::Task<bool> canOfferDraft(StagedLocalShare draft) override
    {
        return _engine._canOfferDraft(std::move(draft));
    }
    QCoro::Task<void> removeDraft(QString draftId) override
    {
        return _engine._removeDraft(std::move(draftId));
    }
    std::optional<FileTransferRecord> findTransfer(const QString &transferId) const override
    {
        return _engine._findTransfer(transferId);
    }
    QList<FileTransferRecord> transfers() const override { return _engine.transfers(); }
    void upsertTransfer(const FileTransferRecord &record) override
    {
        _engine._upsertTransfer(record);
    }
    QCoro::Task<void> persistTransfers() override { return _engine._persistTransfers(); }
    FileTransferRecord recordProgress(const FileTransferRecord &record, qint64 bytesTransferred,
        qint64 totalBytes, qint64 nowMs) override
    {
        return _engine._recordTransferProgress(record, bytesTransferred, totalBytes, nowMs);
    }
    // Hands out the engine's own map, not a copy, so what the coordinator inserts or removes here
    // is the engine's state at once. References and iterators into a QHash do not survive an
    // insertion, so look the entry up again after a wait.
    QHash<QString, ActiveIncomingTransferDownload> &activeIncomingDownloads() override
    {
        return _engine._activeIncomingDownloads;
    }
    void emitChange() override { _engine._emit(); }
    void setError(QString text) override { _engine._setError(std::move(text)); }
    // Changes the time in memory only. Screens learn of it with the next emitChange(), so call
    // this first.
    void markSynced(qint64 nowMs) override { _engine._lastSyncAtMs = nowMs; }

    QCoro::Task<PreparedOutgoingTransfer> prepareOutgoing(FileTransferRecord record) override
    {
        return _engine._ensureOutgoingTransferPrepared(std::move(record));
    }
    QCoro::Task<void> validateDownload(
        DownloadedTransferFile file, FileTransferRecord record) override
    {
        return _engine._validateDownloadedFile(std::move(file), std::move(record));
    }
    QCoro::Task<SavedIncomingFile> saveIncomingFile(QString sourcePath, QString fileName,
        std::optional<QString> mimeType, std::optional<QString> relativePath) override
    {
        return _engine._saveIncomingFile(std::move(sourcePath), std::move(fileName),
            std::move(mimeType), std::move(relativePath));
    }
    QString incomingTempPath(const FileTransferRecord &record) override
    {
        // The directory step comes before the path is handed out, because the caller is going to
        // write a file there.
        _engine._ensureIncomingTempDirectory();
        return _engine._incomingTempPath(record);
    }
    QCoro::Task<void> deleteIfExists(QString path) override
    {
        return _engine._deleteIfExists(std::move(path));
    }
    QCoro::Task<std::optional<TransferDirectDownloadRegistration>> registerDirectRoute(
        QString transferId, StagedLocalShare draft, QString targetDeviceId) override
    {
        return _engine._registerDirectDownloadIfNeeded(
            std::move(transferId), std::move(draft), std::move(targetDeviceId));
    }
    QCoro::Task<void> unregisterDirectRoute(FileTransferRecord record) override
    {
        return _engine._unregisterDirectDownloadIfNeeded(std::move(record));
    }

    std::shared_ptr<HostNotifications> notifications() const override
    {
        return _engine._platform.host.notifications;
    }
    std::shared_ptr<NativeTransferDownloader> nativeDownloader() const override
    {
        // A platform without file ingress has no native downloader either; null is then a normal
        // answer that the caller has to handle.
        const auto &ingress = _engine._platform.host.fileIngress;
        return ingress ? ingress->nativeDownloader() : nullptr;
    }
    void recordEvent(QString kind, QString message, QString level, QVariantMap context) override
    {
        _engine._recordEvent(
            std::move(kind), std::move(message), std::move(level), std::move(context));
    }

private:
    SyncEngineService &_engine;
};

SyncTransferCoordinator &SyncEngineService::_transferCoordinator()
{
    // Built at first use and kept, so all callers share one coordinator and its state. The test
    // needs no lock because everything runs on one event loop.
    if (!_transferCoordinatorInstance) {
        _transferCoordinatorInstance = std::make_unique<SyncTransferCoordinator>(
            _platform.clock(), std::make_unique<TransferContext>(*this));
    }
    return *_transferCoordinatorInstance;
}

// ---- Commands --------------------------------------------------------------------------------

QCoro::Task<void> SyncEngineService::sendStagedFiles(QStringList draftIds, QString targetDeviceId)
{
    // Taken before the first wait, while the engine certainly exists. The token lives in the
    // coroutine frame and can be tested even after the engine is gone.
    const auto alive = _aliveGuard.token();
    QStringList ids;
    for (const QString &draftId : std::as_const(draftIds)) {
        // Ids are trimmed, blanks dropped and repeats skipped, keeping the first position: " a",
        // "b", "", "a" becomes "a", "b". Without this a draft listed twice would be offered twice.
        const QString id = draftId.trimmed();
        if (!id.isEmpty() && !ids.contains(id))
            ids.append(id);
    }
    for (const QString &id : std::as_const(ids)) {
        co_await sendStagedFile(id, targetDeviceId);
        // The engine may have been destroyed during the wait, and the next round would call a
        // member on it. The remaining drafts are then left unsent.
        if (!alive)
            co_return;
    }
}

QCoro::Task<void> SyncEngineService::sendStagedFile(QString draftId, QString targetDeviceId)
{
    // A missing draft ends as the last error and a normal completion, not an exception. In
    // sendStagedFiles a draft removed while an earlier one was being sent therefore does not keep
    // the later ones from being offered.
    if (!_findDraft(draftId)) {
        _setError(QString::fromUtf8(SyncTransferCoordinator::kDraftMissingText));
        co_return;
    }
    co_await _transferCoordinator().sendStagedFile(std::move(draftId), std::move(targetDeviceId));
}

QCoro::Task<void> SyncEngineService::acceptIncomingFile(QString transferId)
{
    // Returns the coordinator's task directly instead of awaiting it, so no engine member is
    // touched after a wait and no alive token is needed here.
    return _transferCoordinator().acceptIncomingFile(std::move(transferId));
}

QCoro::Task<void> SyncEngineService::rejectIncomingFile(QString transferId)
{
    return _transferCoordinator().rejectIncomingFile(std::move(transferId));
}

QCoro::Task<void> SyncEngineService::cancelIncomingFile(QString transferId)
{
    return _transferCoordinator().cancelIncomingFile(std::move(transferId));
}

// Clearing the history ends every unfinished incoming transfer and takes all records out;
// drafts stay, and so do their staged copies. A waiting offer is declined as a rejection would
// decline it, a running one cancelled; neither is awaited, so an unreachable sender does not
// hold the clear up.
void SyncEngineService::_takeOutTransferHistory()
{
    for (const FileTransferRecord &record : _transferStore->transfers()) {
        // Outgoing and finished records need no message from here; they simply leave with
        // clearHistory() below.
        if (record.direction != TransferDirection::incoming || isTerminalPhase(record.phase))
            continue;
        if (record.phase == TransferPhase::waitingForAccept)
            spawn(_transferCoordinator().declineRemovedOffer(record),
                QStringLiteral("declining an offer for a cleared history"));
        else
            spawn(cancelIncomingFile(record.transferId),
                QStringLiteral("cancelling a transfer for a cleared history"));
    }
    // Must stay after the loop above, which still needs the stored records. The call returns what
    // it took out, and that list is the only remaining source of the file paths to delete.
    for (const FileTransferRecord &record : _transferStore->clearHistory())
        spawn(_deleteTransferFile(record.stagedPath),
            QStringLiteral("deleting a cleared transfer's file"));
}

QCoro::Task<void> SyncEngineService::acceptIncomingNotificationTarget(QString target)
{
    return _transferCoordinator().acceptIncomingNotificationTarget(std::move(target));
}

QCoro::Task<void> SyncEngineService::rejectIncomingNotificationTarget(QString target)
{
    return _transferCoordinator().rejectIncomingNotificationTarget(std::move(target));
}

// ---- Peer requests ---------------------------------------------------------------------------

QCoro::Task<void> SyncEngineService::_onFileOffer(FileTransferOffer offer, QString senderDeviceId)
{
    // The sender's id travels beside the offer, so the coordinator need not rely on what the offer
    // says about its origin.
    return _transferCoordinator().onFileOffer(std::move(offer), std::move(senderDeviceId));
}

QCoro::Task<void> SyncEngineService::_onFileTransferStatus(QString transferId, TransferPhase phase,
    QString senderDeviceId, std::optional<QString> message, std::optional<qint64> bytesTransferred,
    std::optional<qint64> totalBytes)
{
    // The byte counts stay optional all the way: none means that the peer stated no count, which
    // is different from 0 bytes.
    return _transferCoordinator().onFileTransferStatus(std::move(transferId), phase,
        std::move(senderDeviceId), std::move(message), bytesTransferred, totalBytes);
}

QCoro::Task<ServedTransferFile> SyncEngineService::_onFileDownload(
    QString transferId, QString requesterDeviceId)
{
    return _transferCoordinator().onFileDownload(
        std::move(transferId), std::move(requesterDeviceId));
}

// ---- The coordinator's engine functions ------------------------------------------------------

QCoro::Task<bool> SyncEngineService::_canOfferDraft(StagedLocalShare draft)
{
    // Either file is enough. With the staged copy deleted but the user's source file still there,
    // the answer is true; with both paths empty or naming folders, it is false. This tells only
    // the state at this moment, and the file can still vanish before it is read.
    if (!draft.stagedPath.isEmpty() && QFileInfo(draft.stagedPath).isFile())
        co_return true;
    co_return !draft.sourcePath.isEmpty() && QFileInfo(draft.sourcePath).isFile();
}

QCoro::Task<bool> SyncEngineService::_offerFileToPeer(PairedPeer peer, FileTransferOffer offer)
{
    PeerMessage message = peer_message::FileOffer {std::move(offer)};
    const PeerSendOutcome outcome = co_await _links->send(std::move(peer), std::move(message));
    // The peer's refusal names its reason; the offer fails with it.
    if (outcome.refused)
        std::rethrow_exception(outcome.error);
    co_return outcome.delivered;
}

// Best effort: the transfer goes on whatever the sender hears.
QCoro::Task<void> SyncEngineService::_notifySenderTransferStatus(FileTransferRecord record,
    TransferPhase phase, std::optional<QString> message, std::optional<qint64> bytesTransferred,
    std::optional<qint64> totalBytes)
{
    // The receiver looks up the device the file came from. If it was unpaired in the meantime
    // there is nobody to tell, and the call completes quietly.
    const auto peer = _findPeer(record.sourceDeviceId);
    if (!peer)
        co_return;
    PeerMessage status = peer_message::FileStatus {
        record.transferId, phase, std::move(message), bytesTransferred, totalBytes};
    // The outcome is dropped on purpose: neither a refusal nor a failed delivery reaches the last
    // error or the record.
    co_await _links->send(*peer, std::move(status));
}

QCoro::Task<std::optional<TransferDirectDownloadRegistration>>
SyncEngineService::_registerDirectDownloadIfNeeded(QString, StagedLocalShare, QString)
{
    co_return std::nullopt;
}

QCoro::Task<void> SyncEngineService::_revokeTransfersForPeer(QString deviceId)
{
    // A snapshot taken before the wait, so the coordinator can change stored records while it
    // walks this list. Transfers added later are not in it.
    QList<FileTransferRecord> current = transfers();
    co_await _transferCoordinator().revokeTransfersForPeer(std::move(deviceId), std::move(current));
}

} // namespace paxlume
