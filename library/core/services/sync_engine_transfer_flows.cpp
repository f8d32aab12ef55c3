// SyncEngineService: file transfers. The transfer coordinator does the work; the engine gives
// it its functions, serves the peer requests through it and tells senders how a transfer goes.

#include "core/services/sync_engine_service.h"

#include "core/async/spawn.h"
#include "core/logging.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_network.h"
#include "core/services/sync_transfer_coordinator.h"
#include "core/services/sync_transfer_store.h"

#include <QFileInfo>

namespace paxlume {

SyncTransferCoordinator &SyncEngineService::_transferCoordinator()
{
    if (_transferCoordinatorInstance)
        return *_transferCoordinatorInstance;
    SyncTransferCollaborators c;
    c.localIdentity = [this] { return _identity; };
    c.outboundPaused = [this] { return _paused; };
    c.httpClient = [this] { return _httpClient.get(); };
    c.findPeer = [this](const QString &deviceId) { return _findPeer(deviceId); };
    c.findDraft = [this](const QString &draftId) { return _findDraft(draftId); };
    c.findTransfer = [this](const QString &transferId) { return _findTransfer(transferId); };
    c.transfers = [this] { return transfers(); };
    c.upsertTransfer = [this](const FileTransferRecord &record) { _upsertTransfer(record); };
    c.persistTransfers = [this] { return _persistTransfers(); };
    c.emitChange = [this] { _emit(); };
    c.deleteIfExists = [this](QString path) { return _deleteIfExists(std::move(path)); };
    c.removeDraft = [this](QString draftId) { return _removeDraft(std::move(draftId)); };
    c.canOfferDraft = [this](StagedLocalShare draft) { return _canOfferDraft(std::move(draft)); };
    c.offerFileToPeer = [this](PairedPeer peer, FileTransferOffer offer) {
        return _offerFileToPeer(std::move(peer), std::move(offer));
    };
    c.prepareOutgoing = [this](FileTransferRecord record) {
        return _ensureOutgoingTransferPrepared(std::move(record));
    };
    c.validateDownload = [this](DownloadedTransferFile file, FileTransferRecord record) {
        return _validateDownloadedFile(std::move(file), std::move(record));
    };
    c.saveIncomingFile = [this](QString sourcePath, QString fileName,
                             std::optional<QString> mimeType, std::optional<QString> relativePath) {
        return _saveIncomingFile(std::move(sourcePath), std::move(fileName), std::move(mimeType),
            std::move(relativePath));
    };
    c.incomingTempPath = [this](const FileTransferRecord &record) {
        _ensureIncomingTempDirectory();
        return _incomingTempPath(record);
    };
    c.setError = [this](QString text) { _setError(std::move(text)); };
    c.markSynced = [this](qint64 nowMs) { _lastSyncAtMs = nowMs; };
    c.autoApproveEnabled = [this] { return _autoApproveDownloadsEnabled; };
    c.notifySender
        = [this](FileTransferRecord record, TransferPhase phase, std::optional<QString> message,
              std::optional<qint64> bytes, std::optional<qint64> total) {
              return _notifySenderTransferStatus(
                  std::move(record), phase, std::move(message), bytes, total);
          };
    c.recordProgress
        = [this](const FileTransferRecord &record, qint64 bytes, qint64 total, qint64 nowMs) {
              return _recordTransferProgress(record, bytes, total, nowMs);
          };
    c.registerDirectRoute = [this](QString transferId, StagedLocalShare draft, QString target) {
        return _registerDirectDownloadIfNeeded(
            std::move(transferId), std::move(draft), std::move(target));
    };
    c.unregisterDirectRoute = [this](FileTransferRecord record) {
        return _unregisterDirectDownloadIfNeeded(std::move(record));
    };
    c.getActiveDownload
        = [this](const QString &transferId) -> std::optional<ActiveIncomingTransferDownload> {
        const auto it = _activeIncomingDownloads.constFind(transferId);
        if (it == _activeIncomingDownloads.cend())
            return std::nullopt;
        return *it;
    };
    c.hasActiveDownload = [this](const QString &transferId) {
        return _activeIncomingDownloads.contains(transferId);
    };
    c.putActiveDownload = [this](const QString &transferId, ActiveIncomingTransferDownload entry) {
        _activeIncomingDownloads.insert(transferId, std::move(entry));
    };
    c.removeActiveDownload
        = [this](const QString &transferId) -> std::optional<ActiveIncomingTransferDownload> {
        const auto it = _activeIncomingDownloads.find(transferId);
        if (it == _activeIncomingDownloads.end())
            return std::nullopt;
        ActiveIncomingTransferDownload entry = std::move(*it);
        _activeIncomingDownloads.erase(it);
        return entry;
    };
    c.nowMs = [this] { return _nowMs(); };
    c.notifications = [this] { return _platform.host.notifications; };
    c.nativeDownloader = [this] {
        return _platform.host.fileIngress ? _platform.host.fileIngress->nativeDownloader()
                                          : nullptr;
    };
    c.recordEvent = [this](QString kind, QString message, QString level, QVariantMap context) {
        _recordEvent(std::move(kind), std::move(message), std::move(level), std::move(context));
    };
    _transferCoordinatorInstance = std::make_unique<SyncTransferCoordinator>(std::move(c));
    return *_transferCoordinatorInstance;
}

// ---- Commands --------------------------------------------------------------------------------

QCoro::Task<void> SyncEngineService::sendStagedFiles(QStringList draftIds, QString targetDeviceId)
{
    const auto alive = _aliveGuard.token();
    QStringList ids;
    for (const QString &draftId : std::as_const(draftIds)) {
        const QString id = draftId.trimmed();
        if (!id.isEmpty() && !ids.contains(id))
            ids.append(id);
    }
    for (const QString &id : std::as_const(ids)) {
        co_await sendStagedFile(id, targetDeviceId);
        if (!alive)
            co_return;
    }
}

QCoro::Task<void> SyncEngineService::sendStagedFile(QString draftId, QString targetDeviceId)
{
    if (!_findDraft(draftId)) {
        _setError(QString::fromUtf8(SyncTransferCoordinator::kDraftMissingText));
        co_return;
    }
    co_await _transferCoordinator().sendStagedFile(std::move(draftId), std::move(targetDeviceId));
}

QCoro::Task<void> SyncEngineService::acceptIncomingFile(QString transferId)
{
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
// drafts stay, and so do their staged copies.
void SyncEngineService::_takeOutTransferHistory()
{
    for (const FileTransferRecord &record : _transferStore->transfers()) {
        const bool finished = record.phase == TransferPhase::saved
            || record.phase == TransferPhase::rejected || record.phase == TransferPhase::failed;
        if (record.direction == TransferDirection::incoming && !finished)
            spawn(cancelIncomingFile(record.transferId),
                QStringLiteral("cancelling a transfer for a cleared history"));
    }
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
    return _transferCoordinator().onFileOffer(std::move(offer), std::move(senderDeviceId));
}

QCoro::Task<void> SyncEngineService::_onFileTransferStatus(QString transferId, TransferPhase phase,
    QString senderDeviceId, std::optional<QString> message, std::optional<qint64> bytesTransferred,
    std::optional<qint64> totalBytes)
{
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
    if (!draft.stagedPath.isEmpty() && QFileInfo(draft.stagedPath).isFile())
        co_return true;
    co_return !draft.sourcePath.isEmpty() && QFileInfo(draft.sourcePath).isFile();
}

QCoro::Task<bool> SyncEngineService::_offerFileToPeer(PairedPeer peer, FileTransferOffer offer)
{
    const auto alive = _aliveGuard.token();
    if (co_await _controlChannel().sendFileOffer(offer, peer))
        co_return true;
    if (!alive || !_httpClient)
        co_return false;
    try {
        co_await _httpClient->offerFile(std::move(offer), std::move(peer));
        co_return true;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> SyncEngineService::_notifySenderTransferStatus(FileTransferRecord record,
    TransferPhase phase, std::optional<QString> message, std::optional<qint64> bytesTransferred,
    std::optional<qint64> totalBytes)
{
    const auto alive = _aliveGuard.token();
    const auto peer = _findPeer(record.sourceDeviceId);
    if (!peer)
        co_return;
    try {
        if (co_await _controlChannel().sendFileStatus(
                *peer, record.transferId, phase, message, bytesTransferred, totalBytes))
            co_return;
        if (!alive || !_httpClient)
            co_return;
        co_await _httpClient->updateFileTransferStatus(
            *peer, record.transferId, phase, message, bytesTransferred, totalBytes);
    } catch (...) {
        // Best effort: the transfer goes on.
    }
}

QCoro::Task<std::optional<TransferDirectDownloadRegistration>>
SyncEngineService::_registerDirectDownloadIfNeeded(QString, StagedLocalShare, QString)
{
    co_return std::nullopt;
}

QCoro::Task<void> SyncEngineService::_revokeTransfersForPeer(QString deviceId)
{
    QList<FileTransferRecord> current = transfers();
    co_await _transferCoordinator().revokeTransfersForPeer(std::move(deviceId), std::move(current));
}

} // namespace paxlume
