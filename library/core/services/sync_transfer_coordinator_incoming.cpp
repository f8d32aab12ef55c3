// SyncTransferCoordinator: the receiving side.

#include "core/services/sync_transfer_coordinator.h"

#include "core/async/spawn.h"
#include "core/logging.h"
#include "core/services/host/host_interfaces.h"
#include "core/services/sync_exceptions.h"
#include "core/services/sync_network.h"
#include "core/services/transfer/received_files.h"
#include "core/services/transfer/transfer_names.h"

#include <QDir>
#include <QRegularExpression>

namespace paxlume {

namespace {

// The components of a relative path split at runs of slashes and backslashes, empty ones left
// out.
QStringList relativeComponents(const QString &path)
{
    // A run of separators counts as one and the empty part before a leading one is dropped, so
    // "/album//a.jpg" gives "album" and "a.jpg". The pattern is static so that it is built once,
    // not on each call.
    static const QRegularExpression separators(QStringLiteral("[/\\\\]+"));
    return path.trimmed().split(separators, Qt::SkipEmptyParts);
}

// The record of a running accept was removed (the history was cleared): the accept stops, and
// the record stays removed.
class TransferRecordRemoved : public std::runtime_error {
public:
    // Thrown by _verifyDownload and _startSaving when a lookup after a wait finds no record. It is
    // not a cancellation, so _failAccept looks the record up again, finds none and tells the
    // sender that this side gave up.
    TransferRecordRemoved()
        : std::runtime_error("The transfer's record was removed.")
    {
    }
};

// An exception_ptr shows its type only when rethrown, hence the local try block. `failure` must
// not be null, because rethrowing a null pointer is undefined. Any other exception is swallowed
// here and answered with false.
bool isCancellation(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const TransferCancelledException &) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

// All records of a batch share one id, so showing or cancelling a notification concerns the batch
// as a whole. A batch id " b7 " gives "batch:b7", and a blank one falls back to the transfer id.
// _resolveNotificationTarget parses this format, so both must change together.
QString SyncTransferCoordinator::notificationIdFor(const FileTransferRecord &record)
{
    const QString batchId = record.batchId.value_or(QString()).trimmed();
    return batchId.isEmpty() ? record.transferId : QStringLiteral("batch:") + batchId;
}

// Collects the distinct first components: "album/a.jpg" and "album/sub/b.jpg" give "album", while
// "a.jpg" and "b.jpg" give "2 files". Records without a relative path add no name but still count
// in the number. Callers recognise the fallback by its " files" ending, so that wording is part of
// the contract.
QString SyncTransferCoordinator::batchDisplayName(const QList<FileTransferRecord> &records)
{
    QStringList names;
    for (const FileTransferRecord &record : records) {
        const QStringList components = relativeComponents(record.relativePath.value_or(QString()));
        if (!components.isEmpty() && !names.contains(components.first()))
            names.append(components.first());
    }
    if (names.size() == 1)
        return names.first();
    return QStringLiteral("%1 files").arg(records.size());
}

// ---- Offers ----------------------------------------------------------------------------------

QCoro::Task<void> SyncTransferCoordinator::onFileOffer(
    FileTransferOffer offer, QString senderDeviceId)
{
    // The coordinator may be destroyed while a coroutine waits. The token is a local that outlives
    // it, so it is tested after a wait before members are touched again.
    const auto alive = _aliveGuard.token();
    const DeviceIdentity local = _context->localIdentity();
    // An offer naming this device as its source is dropped without an error. The test comes before
    // the sender comparison, so such an offer never reaches that exception.
    if (offer.sourceDeviceId == local.deviceId)
        co_return;
    if (offer.sourceDeviceId != senderDeviceId)
        throw HttpException(QStringLiteral("File offer source does not match the sender."));
    // The id names the partial download and the download route.
    if (!isValidTransferId(offer.transferId) || offer.fileSizeBytes < 0)
        throw HttpException(QStringLiteral("Invalid file offer."));
    // A repeated offer may replace only its own waiting or finished record.
    if (const auto existing = _store.findTransfer(offer.transferId)) {
        // The phase alone does not decide: as long as a download is registered under this id, an
        // accept is still using its temporary file, and a new record must not take the id over.
        const bool replaceable = existing->direction == TransferDirection::incoming
            && existing->sourceDeviceId == senderDeviceId
            && !_activeDownloads.contains(offer.transferId)
            && (existing->phase == TransferPhase::waitingForAccept
                || isTerminalPhase(existing->phase));
        if (!replaceable)
            throw HttpException(QStringLiteral("Transfer already exists."));
    }
    // Built from the offer alone, so a saved path, staged path or failure text of a replaced
    // record is not carried over.
    FileTransferRecord record;
    record.transferId = offer.transferId;
    record.fileName = offer.fileName;
    record.fileSizeBytes = offer.fileSizeBytes;
    record.checksumSha256 = offer.checksumSha256;
    record.sourceDeviceId = offer.sourceDeviceId;
    record.sourceLabel = offer.sourceLabel;
    record.contentKind = offer.contentKind;
    record.mimeType = offer.mimeType;
    record.batchId = offer.batchId;
    record.relativePath = offer.relativePath;
    record.directDownloadPort = offer.directDownloadPort;
    record.directDownloadToken = offer.directDownloadToken;
    record.directDownloadSecure = offer.directDownloadSecure;
    record.createdAtMs = offer.createdAtMs;
    // The target fields come from the local identity, not from anything the offer says.
    record.targetDeviceId = local.deviceId;
    record.targetLabel = local.displayName;
    record.direction = TransferDirection::incoming;
    record.phase = TransferPhase::waitingForAccept;
    record.updatedAtMs = _nowMs();
    record.bytesTransferred = 0;
    _upsertTransfer(record);
    co_await _persistTransfers();
    if (!alive)
        co_return;
    _context->emitChange();
    if (_context->autoApproveEnabled())
        _autoApproveIncomingTransfer(record);
    else
        _showIncomingNotification(record);
}

void SyncTransferCoordinator::_autoApproveIncomingTransfer(const FileTransferRecord &record)
{
    // A repeated offer keeps its place in the queue instead of being queued twice, while the name
    // used in error messages is refreshed to the latest one.
    if (!_autoApproveQueue.contains(record.transferId))
        _autoApproveQueue.append(record.transferId);
    _autoApproveNames.insert(record.transferId, record.fileName);
    _pumpAutoApprove();
}

// Starts queued auto-approvals while fewer than kMaxAutoApprovedDownloads run.
void SyncTransferCoordinator::_pumpAutoApprove()
{
    while (_autoApproveRunning < kMaxAutoApprovedDownloads && !_autoApproveQueue.isEmpty()) {
        const QString transferId = _autoApproveQueue.takeFirst();
        // The name is taken out together with its id, even when the transfer is then skipped, so
        // the map holds no names for ids that have left the queue.
        const QString name = _autoApproveNames.take(transferId);
        // Meanwhile the offer may have been accepted, rejected, revoked or cleared: what no
        // longer waits is skipped without a word.
        const auto record = _store.findTransfer(transferId);
        if (!record || record->direction != TransferDirection::incoming
            || record->phase != TransferPhase::waitingForAccept
            || _activeDownloads.contains(transferId))
            continue;
        // A QCoro task runs at once up to its first suspension, so the slot is counted before the
        // call. An accept that ends without waiting frees its slot and calls _pumpAutoApprove
        // again from inside this loop.
        ++_autoApproveRunning;
        _autoApprovePeak = std::max(_autoApprovePeak, _autoApproveRunning);
        spawn(_runAutoApprove(_aliveGuard.token(), this, transferId, name),
            QStringLiteral("auto-approving a transfer"));
    }
}

QCoro::Task<void> SyncTransferCoordinator::_runAutoApprove(
    AliveGuard::Token alive, SyncTransferCoordinator *self, QString transferId, QString name)
{
    // The exception is stored so that success and failure both pass through the decrement below;
    // otherwise a failed accept would hold its slot for good. acceptIncomingFile handles a failing
    // download itself, so what arrives here is what escapes it, such as an exception raised before
    // its try block.
    std::exception_ptr failure;
    try {
        co_await self->acceptIncomingFile(transferId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    // The slot is freed before pumping, or the pump would still see the limit reached and leave
    // the queue standing.
    --self->_autoApproveRunning;
    if (failure)
        self->_context->setError(
            QStringLiteral("Unable to auto-approve %1: %2").arg(name, describeFailure(failure)));
    self->_pumpAutoApprove();
}

void SyncTransferCoordinator::_showIncomingNotification(const FileTransferRecord &record)
{
    const auto notifications = _platform.notifications;
    if (!notifications)
        return;
    _spawnNotification(notifications->showTransferNotification(_incomingNotificationLabel(record),
                           record.sourceLabel, notificationIdFor(record)),
        QStringLiteral("showing a transfer notification"));
}

// The label follows the batch as its offers arrive: the first file of a folder shows as "a.jpg",
// and the second turns it into "Folder: album". Loose files become "2 files", without the prefix.
QString SyncTransferCoordinator::_incomingNotificationLabel(const FileTransferRecord &record) const
{
    const QString batchId = record.batchId.value_or(QString()).trimmed();
    if (batchId.isEmpty())
        return record.fileName;
    const QList<FileTransferRecord> batch = _recordsForBatch(batchId);
    if (batch.size() <= 1)
        return record.fileName;
    const QString name = batchDisplayName(batch);
    return name.endsWith(QLatin1String(" files")) ? name : QStringLiteral("Folder: ") + name;
}

// Neither phase nor direction is filtered, so failed and rejected members are included; a caller
// that cares has to test for itself.
QList<FileTransferRecord> SyncTransferCoordinator::_recordsForBatch(const QString &batchId) const
{
    QList<FileTransferRecord> records;
    for (const FileTransferRecord &record : _store.transfers()) {
        if (record.batchId && *record.batchId == batchId)
            records.append(record);
    }
    return records;
}

// ---- Accepting -------------------------------------------------------------------------------

QCoro::Task<void> SyncTransferCoordinator::acceptIncomingFile(QString transferId)
{
    // The accept runs in stages: register, _download, _verifyDownload, _startSaving,
    // _saveDownload. A stage stops the accept by throwing, and _failAccept then decides what
    // happens to the file, the record and the sender. The refusals before registration report
    // their reason without throwing.
    const auto alive = _aliveGuard.token();
    // Decided before the first wait, so that a second accept is refused.
    const auto offered = _store.findTransfer(transferId);
    if (!offered || offered->direction != TransferDirection::incoming) {
        _context->setError(QString::fromUtf8(kIncomingMissingText));
        co_return;
    }
    if (offered->phase != TransferPhase::waitingForAccept
        || _activeDownloads.contains(transferId)) {
        _context->setError(QString::fromUtf8(kBeingProcessedText));
        co_return;
    }
    // Pairing may have ended since the offer came in. The record is then failed and persisted, so
    // that it does not go on waiting for an accept that cannot succeed.
    const auto peer = _context->findPeer(offered->sourceDeviceId);
    if (!peer) {
        _upsertTransfer(_failedRecord(*offered, QString::fromUtf8(kSourceUnpairedText)));
        co_await _persistTransfers();
        if (alive)
            _context->emitChange();
        co_return;
    }

    _folders.ensureIncomingFolder();
    const QString tempPath = _folders.incomingTempPath(*offered);
    // The staged path goes into the record as well as into the registration: cancelIncomingFile
    // and revokeTransfersForPeer fall back on it to find the partial file when no download is
    // registered.
    const FileTransferRecord prepared
        = offered->copyWith(_preparingChanges(_nowMs())).copyWith(_downloadStartChanges(tempPath));
    _upsertTransfer(prepared);
    _recordIncomingEvent(prepared, QStringLiteral("file_transfer_started"), std::nullopt);
    // The download is registered before the first wait: cancel and revoke find it from now on.
    const auto handleState = std::make_shared<TransferDownloadHandle>();
    const TransferDownloadHandle handle = *handleState;
    _activeDownloads.insert(transferId, ActiveIncomingTransferDownload {handleState, tempPath});
    // This entry is also the switch for progress: _onDownloadProgress ignores calls for a transfer
    // without one.
    _downloadTimes.insert(transferId, DownloadTimes {});

    // A catch handler may not contain co_await, so the exception is carried out of it and
    // _failAccept is awaited afterwards.
    std::exception_ptr failure;
    try {
        co_await _publish(handle);
        // Networking stopped or is being restarted: the record fails like any other accept
        // rather than staying "preparing", which no later accept could take up again.
        if (!_context->httpClient())
            throw HttpException(QString::fromUtf8(kNotReadyText));
        const DownloadedTransferFile downloaded
            = co_await _download(*offered, *peer, tempPath, handle);
        co_await _verifyDownload(transferId, downloaded, handle);
        // The returned record is kept for _saveDownload, which falls back on it when the stored
        // one is removed while the file is being saved.
        const FileTransferRecord saving = co_await _startSaving(transferId, handle);
        co_await _saveDownload(*offered, downloaded, saving);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Covers the stages that stopped because the coordinator is gone: nothing of it may be used
    // any more, not even for cleaning up.
    if (!alive)
        co_return;
    co_await _failAccept(failure, prepared, tempPath, handle);
}

FileTransferRecord::Changes SyncTransferCoordinator::_downloadStartChanges(QString tempPath)
{
    FileTransferRecord::Changes changes;
    changes.stagedPath = std::move(tempPath);
    changes.bytesTransferred = 0;
    return changes;
}

// The sender hears that the download starts, then the file comes into `tempPath`. Fails when
// the download fails or is cancelled.
QCoro::Task<DownloadedTransferFile> SyncTransferCoordinator::_download(
    FileTransferRecord offered, PairedPeer peer, QString tempPath, TransferDownloadHandle handle)
{
    const auto alive = _aliveGuard.token();
    const QString transferId = offered.transferId;
    const std::optional<QString> noMessage;
    const std::optional<qint64> noBytes;
    // The sender is told before the first byte is requested. This wait can outlast the coordinator
    // or be overtaken by a cancel, hence the two checks after it.
    co_await _notifySender(offered, TransferPhase::preparing, noMessage, noBytes, noBytes);
    _requireAlive(alive);
    handle.throwIfCancelled();
    // Fetched again although acceptIncomingFile has tested it, because networking may have stopped
    // during the wait above.
    SyncHttpClient *const client = _context->httpClient();
    if (!client)
        throw HttpException(QString::fromUtf8(kNotReadyText));
    TransferDownloadRequest request;
    request.destinationPath = tempPath;
    request.directDownloadPort = offered.directDownloadPort;
    request.directDownloadSecure = offered.directDownloadSecure;
    request.directDownloadToken = offered.directDownloadToken;
    request.handle = handle;
    // The callback holds its own copy of the token and tests it before using `this`, so a call
    // arriving after the coordinator's destruction does nothing.
    request.onProgress = [this, alive, transferId](qint64 received, qint64 total) {
        if (alive)
            _onDownloadProgress(transferId, received, total);
    };
    request.peer = std::move(peer);
    request.transferId = transferId;
    request.offeredChecksumSha256 = offered.checksumSha256;
    request.offeredFileSizeBytes = offered.fileSizeBytes;
    // Null when the platform offers no file ingress.
    request.nativeDownloader
        = _platform.fileIngress ? _platform.fileIngress->nativeDownloader() : nullptr;
    DownloadedTransferFile downloaded = co_await client->downloadFile(std::move(request));
    _requireAlive(alive);
    // A cancel may arrive just as the download completes. Without this check the finished file
    // would go on to verification although the canceller has already taken charge of the record.
    handle.throwIfCancelled();
    // With the entry gone, a late progress call is ignored. Otherwise it could set the record from
    // "verifying" back to "downloading".
    _downloadTimes.remove(transferId);
    co_return downloaded;
}

// The download stays registered until the file is saved, so that a revocation meanwhile still
// ends the accept.
QCoro::Task<void> SyncTransferCoordinator::_verifyDownload(
    QString transferId, DownloadedTransferFile downloaded, TransferDownloadHandle handle)
{
    const auto alive = _aliveGuard.token();
    // Read again rather than taken from the accept's start, since progress has updated the record
    // in the meantime and may have changed its phase and byte count.
    const auto base = _store.findTransfer(transferId);
    if (!base)
        throw TransferRecordRemoved();
    FileTransferRecord::Changes verifying;
    verifying.phase = TransferPhase::verifying;
    // A checksum from the offer stays in force for the validation below. Only when the offer had
    // none does the record take the one that came with the download.
    verifying.checksumSha256
        = base->checksumSha256.isEmpty() ? downloaded.checksumSha256 : base->checksumSha256;
    verifying.updatedAtMs = _nowMs();
    verifying.verifyStartedAtMs = _nowMs();
    verifying.etaMs = std::nullopt;
    const FileTransferRecord verifyingRecord = base->copyWith(verifying);
    co_await _advance(verifyingRecord, handle);
    // No result is examined, so a failed check has to arrive as an exception to keep the file from
    // being saved.
    co_await received_files::validate(downloaded, verifyingRecord);
    _requireAlive(alive);
    handle.throwIfCancelled();
}

QCoro::Task<FileTransferRecord> SyncTransferCoordinator::_startSaving(
    QString transferId, TransferDownloadHandle handle)
{
    FileTransferRecord::Changes saving;
    saving.phase = TransferPhase::saving;
    saving.updatedAtMs = _nowMs();
    saving.saveStartedAtMs = _nowMs();
    saving.etaMs = std::nullopt;
    // Looked up after the validation's wait, so that a history cleared meanwhile stops the accept
    // here, before anything reaches the download folder.
    const auto verified = _store.findTransfer(transferId);
    if (!verified)
        throw TransferRecordRemoved();
    const FileTransferRecord savingRecord = verified->copyWith(saving);
    co_await _advance(savingRecord, handle);
    co_return savingRecord;
}

// The file goes to the download folder, the record to "saved", and the sender is told.
QCoro::Task<void> SyncTransferCoordinator::_saveDownload(
    FileTransferRecord offered, DownloadedTransferFile downloaded, FileTransferRecord saving)
{
    const auto alive = _aliveGuard.token();
    const QString transferId = offered.transferId;
    const SavedIncomingFile saved
        = co_await received_files::save(_context->incomingDownloadDirectory(),
            _folders.downloadsFolder(), downloaded.path, offered.fileName, offered.relativePath);
    _requireAlive(alive);
    // Unregistered only once the save has returned. Should a later step throw, _failAccept finds
    // no entry and uses the path it was given.
    _takeActiveDownload(transferId);
    co_await _folders.deleteIfExists(downloaded.path);
    _requireAlive(alive);

    FileTransferRecord::Changes done;
    done.phase = TransferPhase::saved;
    // The name comes from the save and may differ from the offered one, so it is stored along with
    // the path.
    done.fileName = saved.fileName;
    done.savedPath = saved.savedPath;
    done.updatedAtMs = _nowMs();
    done.failureMessage = std::nullopt;
    done.bytesTransferred = downloaded.fileSizeBytes;
    done.stagedPath = std::nullopt;
    done.etaMs = 0;
    // Looked up after the last wait before the record is written. The fallback to `saving` only
    // builds a complete record for the sender; it is not stored.
    const auto stillListed = _store.findTransfer(transferId);
    const FileTransferRecord savedRecord = stillListed.value_or(saving).copyWith(done);
    const std::optional<QString> noMessage;
    const std::optional<qint64> noBytes;
    if (!stillListed) {
        // The file is saved; only its record was removed meanwhile, and stays removed.
        co_await _notifySender(savedRecord, TransferPhase::saved, noMessage, noBytes, noBytes);
        if (alive)
            _context->emitChange();
        co_return;
    }
    _upsertTransfer(savedRecord);
    _recordIncomingEvent(savedRecord, QStringLiteral("file_transfer_completed"), std::nullopt);
    // Persisted before the sender is told, so the sender does not hear "saved" for a state that
    // has not been written here yet.
    co_await _persistTransfers();
    _requireAlive(alive);
    co_await _notifySender(savedRecord, TransferPhase::saved, noMessage, noBytes, noBytes);
    _requireAlive(alive);
    _context->markSynced(_nowMs());
    _context->emitChange();
    // Spawned rather than awaited: an exception from the notification would otherwise reach
    // acceptIncomingFile's catch block and turn a saved transfer into a failed one.
    spawn(_showSavedNotificationIfNeeded(savedRecord),
        QStringLiteral("showing a saved-file notification"));
}

QCoro::Task<void> SyncTransferCoordinator::_failAccept(std::exception_ptr failure,
    FileTransferRecord before, QString tempPath, TransferDownloadHandle handle)
{
    const auto alive = _aliveGuard.token();
    const QString transferId = before.transferId;
    // Done first, so that a progress call during the waits below cannot write to a record that is
    // about to fail.
    _downloadTimes.remove(transferId);
    // A cancelled download only loses its file: the canceller wrote the record.
    const auto entry = _takeActiveDownload(transferId);
    // The entry is missing when a canceller or _saveDownload has already taken it; the argument
    // then supplies the path.
    const QString path = entry ? entry->tempPath : tempPath;
    // A cancelled download may surface as some other error, such as a broken connection, so the
    // handles are asked as well as the exception. Missing that case would overwrite the
    // canceller's record with a failure text and report an error to the user.
    if (isCancellation(failure) || handle.isCancelled()
        || (entry && entry->handle->isCancelled())) {
        co_await _folders.deleteIfExists(path);
        co_return;
    }
    // A file that failed its checks is never kept as if it had arrived.
    co_await _folders.deleteIfExists(path);
    if (!alive)
        co_return;
    // The failure is applied to the record as it stands now, not to `before`, which dates from the
    // start of the accept and serves only when nothing newer exists.
    const auto current = _store.findTransfer(transferId);
    const std::optional<qint64> noBytes;
    if (!current) {
        // The record was removed while the accept ran: it stays removed, and the sender learns
        // that this side gave up.
        const std::optional<QString> cancelled = QString::fromUtf8(kCancelledByReceiverText);
        co_await _notifySender(before, TransferPhase::failed, cancelled, noBytes, noBytes);
        co_return;
    }
    const QString error = describeFailure(failure);
    const FileTransferRecord failed = _failedDownloadRecord(*current, error);
    _upsertTransfer(failed);
    _recordIncomingEvent(failed, QStringLiteral("file_transfer_failed"), error);
    co_await _persistTransfers();
    if (!alive)
        co_return;
    const std::optional<QString> message = error;
    co_await _notifySender(failed, TransferPhase::failed, message, noBytes, noBytes);
    if (!alive)
        co_return;
    _context->setError(QStringLiteral("Unable to receive %1: %2").arg(before.fileName, error));
}

// A failed incoming transfer keeps neither its partial file nor its progress.
FileTransferRecord SyncTransferCoordinator::_failedDownloadRecord(
    const FileTransferRecord &record, QString message) const
{
    // Applied on top of _failedRecord, so these three values win over whatever it set.
    FileTransferRecord::Changes changes;
    changes.bytesTransferred = 0;
    changes.stagedPath = std::nullopt;
    changes.etaMs = std::nullopt;
    return _failedRecord(record, std::move(message)).copyWith(changes);
}

void SyncTransferCoordinator::_onDownloadProgress(
    const QString &transferId, qint64 received, qint64 total)
{
    // No entry means the download has ended or was never started here.
    const auto times = _downloadTimes.find(transferId);
    if (times == _downloadTimes.end())
        return;
    const auto record = _store.findTransfer(transferId);
    if (!record || isTerminalPhase(record->phase))
        return;
    const qint64 now = _nowMs();
    FileTransferRecord taken = *record;
    // The first progress call is what moves the record from "preparing" to "downloading". Progress
    // is only put into the store and not persisted, which keeps this frequent path cheap.
    if (taken.phase != TransferPhase::downloading) {
        FileTransferRecord::Changes changes;
        changes.phase = TransferPhase::downloading;
        changes.updatedAtMs = now;
        taken = taken.copyWith(changes);
    }
    const FileTransferRecord result = _recordProgress(taken, received, total, now);
    // The last step passes both intervals, so the full count is shown and sent however soon it
    // follows the previous one. For an empty file 0 >= 0 holds, so it counts as finished at once.
    const bool finished = result.bytesTransferred >= total;
    // A call within the interval is dropped before the store is touched. It leaves lastShownMs
    // alone, so the time keeps adding up until a later call, carrying the newer byte count, gets
    // through.
    if (!finished && result.updatedAtMs - times->lastShownMs < kShownProgressIntervalMs)
        return;
    times->lastShownMs = result.updatedAtMs;
    _upsertTransfer(result);
    _context->emitChange();
    // Only updates that were shown get this far, so the sender is told at most as often as the
    // screen changes.
    if (!finished && now - times->lastReportedMs < kSenderProgressIntervalMs)
        return;
    times->lastReportedMs = now;
    // The download callback cannot wait, so the report runs on its own. The phase is "sending"
    // because it describes the transfer from the sender's side; the local record says
    // "downloading".
    spawn(
        _notifySender(result, TransferPhase::sending, std::nullopt, result.bytesTransferred, total),
        QStringLiteral("reporting transfer progress"));
}

// ---- Rejecting, cancelling, revoking ---------------------------------------------------------

QCoro::Task<void> SyncTransferCoordinator::rejectIncomingFile(QString transferId)
{
    const auto alive = _aliveGuard.token();
    const auto record = _store.findTransfer(transferId);
    // An unknown id is ignored silently, unlike in acceptIncomingFile, which sets an error.
    if (!record)
        co_return;
    FileTransferRecord::Changes changes;
    changes.phase = TransferPhase::rejected;
    changes.updatedAtMs = _nowMs();
    changes.failureMessage = std::nullopt;
    const FileTransferRecord rejected = record->copyWith(changes);
    _upsertTransfer(rejected);
    co_await _persistTransfers();
    if (!alive)
        co_return;
    co_await _tellSenderRejected(rejected);
    if (!alive)
        co_return;
    _context->emitChange();
    _removeIncomingNotification(rejected);
}

// The history was cleared while the offer waited: the record is already gone, and the sender
// hears what a rejection tells it, so that its transfer ends instead of waiting for an answer
// that never comes.
QCoro::Task<void> SyncTransferCoordinator::declineRemovedOffer(FileTransferRecord record)
{
    // Not a coroutine: the removal starts within this call, and the returned task is the message
    // to the sender. The record comes as a parameter because the store no longer has it.
    _removeIncomingNotification(record);
    return _tellSenderRejected(record);
}

// Shared by rejectIncomingFile and declineRemovedOffer, so that the sender cannot tell a rejected
// offer from one whose record was cleared.
QCoro::Task<void> SyncTransferCoordinator::_tellSenderRejected(const FileTransferRecord &record)
{
    return _notifySender(record, TransferPhase::rejected, std::nullopt, std::nullopt, std::nullopt);
}

// A batch shares one notification id, so rejecting or cancelling a single member takes down the
// notification of the whole batch.
void SyncTransferCoordinator::_removeIncomingNotification(const FileTransferRecord &record)
{
    if (const auto notifications = _platform.notifications)
        _spawnNotification(notifications->cancelNotification(notificationIdFor(record)),
            QStringLiteral("removing a transfer notification"));
}

QCoro::Task<void> SyncTransferCoordinator::cancelIncomingFile(QString transferId)
{
    const auto alive = _aliveGuard.token();
    const auto record = _store.findTransfer(transferId);
    // Only these two phases can be cancelled. A waiting offer is ended by rejectIncomingFile, and
    // once verifying or saving has begun this call does nothing.
    if (!record
        || (record->phase != TransferPhase::preparing
            && record->phase != TransferPhase::downloading))
        co_return;
    const auto entry = _activeDownload(transferId);
    if (entry) {
        // Cancelled before the file is deleted, because a download still running could go on
        // writing to it. The entry stays registered during both waits, so another accept is
        // refused while the file is being removed.
        co_await entry->handle->cancel();
        if (!alive)
            co_return;
    }
    const QString partialPath = entry ? entry->tempPath : record->stagedPath.value_or(QString());
    co_await _folders.deleteIfExists(partialPath);
    if (!alive)
        co_return;
    // The stopped accept may have taken the entry already in _failAccept, so its absence is normal
    // here.
    _takeActiveDownload(transferId);
    // A record removed meanwhile (the history was cleared) stays removed; the sender is told all
    // the same.
    const auto current = _store.findTransfer(transferId);
    // The local record says that it was cancelled here, while the sender gets its own wording
    // further down, that the receiver cancelled.
    const FileTransferRecord failed
        = _failedDownloadRecord(current.value_or(*record), QString::fromUtf8(kCancelledHereText));
    if (current) {
        _upsertTransfer(failed);
        co_await _persistTransfers();
        if (!alive)
            co_return;
    }
    const std::optional<QString> message = QString::fromUtf8(kCancelledByReceiverText);
    const std::optional<qint64> noBytes;
    co_await _notifySender(failed, TransferPhase::failed, message, noBytes, noBytes);
    if (!alive)
        co_return;
    _context->emitChange();
    _removeIncomingNotification(failed);
}

QCoro::Task<void> SyncTransferCoordinator::revokeTransfersForPeer(QString deviceId)
{
    const auto alive = _aliveGuard.token();
    // Collected first, because the loop below waits and writes to the store, which must not happen
    // while its list is being walked.
    QList<FileTransferRecord> selected;
    for (const FileTransferRecord &record : _store.transfers()) {
        if (isTerminalPhase(record.phase))
            continue;
        // The peer is the target of an outgoing transfer and the source of an incoming one, so the
        // direction decides which id is compared.
        if ((record.direction == TransferDirection::outgoing && record.targetDeviceId == deviceId)
            || (record.direction == TransferDirection::incoming
                && record.sourceDeviceId == deviceId))
            selected.append(record);
    }
    if (selected.isEmpty())
        co_return;
    // One timestamp serves all the records and the sync mark, so they carry the same moment.
    const qint64 now = _nowMs();
    for (const FileTransferRecord &record : std::as_const(selected)) {
        FileTransferRecord::Changes changes;
        changes.phase = TransferPhase::failed;
        changes.updatedAtMs = now;
        changes.etaMs = std::nullopt;
        if (record.direction == TransferDirection::incoming) {
            // The same order as in cancelIncomingFile: stop the writer, delete its file, then
            // unregister.
            const auto entry = _activeDownload(record.transferId);
            if (entry) {
                co_await entry->handle->cancel();
                if (!alive)
                    co_return;
            }
            const QString partialPath
                = entry ? entry->tempPath : record.stagedPath.value_or(QString());
            co_await _folders.deleteIfExists(partialPath);
            if (!alive)
                co_return;
            _takeActiveDownload(record.transferId);
            changes.failureMessage = QString::fromUtf8(kSourceRevokedText);
            changes.stagedPath = std::nullopt;
        } else {
            // Removing the session stops new lookups from finding it; the flag reaches code that
            // still holds a pointer to it.
            if (const SessionPtr session = _removeOutgoingTransferSession(record.transferId))
                session->revoked = true;
            co_await _unregisterDirectRoute(record);
            if (!alive)
                co_return;
            co_await _consumeDraftIfUnused(record);
            if (!alive)
                co_return;
            changes.failureMessage = QString::fromUtf8(kTargetRevokedText);
        }
        // Looked up again after the waits above. The changes go onto the current record, and one
        // that was removed meanwhile is not brought back.
        if (const auto current = _store.findTransfer(record.transferId))
            _upsertTransfer(current->copyWith(changes));
    }
    // Written once after the loop rather than for each record.
    co_await _persistTransfers();
    if (!alive)
        co_return;
    _context->markSynced(now);
    _context->emitChange();
}

// ---- Notification targets and the saved notification ------------------------------------------

QStringList SyncTransferCoordinator::_resolveNotificationTarget(const QString &target) const
{
    // Reads what notificationIdFor produces: a "batch:" id stands for the waiting incoming members
    // of that batch, anything else for a single transfer. An empty result means that nothing is
    // left to answer.
    const QString trimmed = target.trimmed();
    if (trimmed.isEmpty())
        return {};
    QStringList ids;
    if (trimmed.startsWith(QLatin1String("batch:"))) {
        // Six is the length of "batch:", so "batch:b7" leaves "b7". The bare prefix names no batch
        // and gives no ids.
        const QString batchId = trimmed.mid(6).trimmed();
        if (batchId.isEmpty())
            return {};
        // Members already accepted, rejected or finished are left out, so a late answer to the
        // notification affects only those still waiting.
        for (const FileTransferRecord &record : _store.transfers()) {
            if (record.direction == TransferDirection::incoming
                && record.phase == TransferPhase::waitingForAccept && record.batchId
                && *record.batchId == batchId)
                ids.append(record.transferId);
        }
    } else {
        const auto record = _store.findTransfer(trimmed);
        if (record && record->direction == TransferDirection::incoming
            && record->phase == TransferPhase::waitingForAccept)
            ids.append(trimmed);
    }
    // Removes repeats while keeping the store's order, which is the order the callers work
    // through.
    QStringList unique;
    for (const QString &id : std::as_const(ids)) {
        const QString clean = id.trimmed();
        if (!clean.isEmpty() && !unique.contains(clean))
            unique.append(clean);
    }
    return unique;
}

QCoro::Task<void> SyncTransferCoordinator::acceptIncomingNotificationTarget(QString target)
{
    const auto alive = _aliveGuard.token();
    const QStringList ids = _resolveNotificationTarget(target);
    if (ids.isEmpty()) {
        _context->setError(QString::fromUtf8(kIncomingMissingText));
        co_return;
    }
    // Each accept is awaited, so the files arrive one after another. A failed one is reported by
    // acceptIncomingFile and does not stop the rest. The ids were fixed at the start, and one that
    // stopped waiting in the meantime is refused there.
    for (const QString &id : ids) {
        co_await acceptIncomingFile(id);
        if (!alive)
            co_return;
    }
}

QCoro::Task<void> SyncTransferCoordinator::rejectIncomingNotificationTarget(QString target)
{
    const auto alive = _aliveGuard.token();
    const QStringList ids = _resolveNotificationTarget(target);
    // Nothing is reported when no offer is waiting any more, since a rejection then has nothing
    // left to do.
    for (const QString &id : ids) {
        co_await rejectIncomingFile(id);
        if (!alive)
            co_return;
    }
}

QCoro::Task<void> SyncTransferCoordinator::_showSavedNotificationIfNeeded(FileTransferRecord record)
{
    const auto alive = _aliveGuard.token();
    const auto notifications = _platform.notifications;
    if (!notifications)
        co_return;
    // A failed removal of the incoming notification leaves the success notification unshown.
    const QString notificationId = notificationIdFor(record);
    co_await notifications->cancelNotification(notificationId);
    if (!alive)
        co_return;
    const QString batchId = record.batchId.value_or(QString()).trimmed();
    if (batchId.isEmpty()) {
        const QString savedPath = record.savedPath.value_or(QString());
        co_await notifications->showSuccessNotification(
            record.fileName, savedPath, record.mimeType);
        co_return;
    }
    const QList<FileTransferRecord> batch = _recordsForBatch(batchId);
    // Every saved member of a batch gets here, but the batch is announced once.
    if (batch.isEmpty() || _announcedBatches.contains(batchId))
        co_return;
    // The announcement falls to the member that is saved last. A member in any other phase, failed
    // and rejected included, holds it back.
    for (const FileTransferRecord &member : batch) {
        if (member.phase != TransferPhase::saved)
            co_return;
    }
    // Marked before the notification is awaited, and with no wait since the check above. Otherwise
    // another member's run could pass the check in between and announce the batch a second time.
    _announcedBatches.insert(batchId);
    const QString name = batchDisplayName(batch);
    const bool loose = name.endsWith(QLatin1String(" files"));
    const QString label = loose ? name : QStringLiteral("Folder: ") + name;
    const QString path = _batchSavedPath(record, name);
    const std::optional<QString> noMimeType;
    co_await notifications->showSuccessNotification(label, path, noMimeType);
}

QString SyncTransferCoordinator::_batchSavedPath(
    const FileTransferRecord &record, const QString &displayName) const
{
    // Any member with a saved path will do, as the members share a top folder. The record passed
    // in is used when none has one.
    FileTransferRecord first = record;
    for (const FileTransferRecord &member :
        _recordsForBatch(record.batchId.value_or(QString()).trimmed())) {
        if (!member.savedPath.value_or(QString()).isEmpty()) {
            first = member;
            break;
        }
    }
    const QString savedPath = first.savedPath.value_or(QString());
    const QString relativePath = first.relativePath.value_or(QString()).trimmed();
    // Loose files have no common folder, so the path of one file stands for the batch.
    if (relativePath.isEmpty() || displayName.endsWith(QLatin1String(" files")))
        return savedPath;
    // The file was saved under the normalised relative path, so its components are the ones
    // to take off: the peer's raw path may hold "..", "." or backslashes. Dropping all but the
    // first gives the batch's top folder inside the download folder.
    QStringList saved = QDir::cleanPath(savedPath).split(QLatin1Char('/'));
    const QStringList relative
        = normalizeRelativeTransferPath(relativePath, first.fileName).split(QLatin1Char('/'));
    // With fewer components than the relative path, the saved path cannot end in it, and the size
    // computed below could fall to zero or less.
    if (saved.size() < relative.size())
        return savedPath;
    // For "/dl/album/sub/b.jpg" and "album/sub/b.jpg" the parts number 5, counting the empty one
    // before the leading slash, and 3. Keeping 5 - 3 + 1 = 3 of them leaves "/dl/album".
    saved.resize(saved.size() - relative.size() + 1);
    return saved.join(QLatin1Char('/'));
}

void SyncTransferCoordinator::_recordIncomingEvent(
    const FileTransferRecord &record, const QString &kind, std::optional<QString> failure)
{
    QVariantMap context;
    context.insert(QStringLiteral("transfer_type"), enumNameText(record.contentKind));
    context.insert(QStringLiteral("file_size_bytes"), record.fileSizeBytes);
    context.insert(QStringLiteral("direction"), QStringLiteral("incoming"));
    QString message = QStringLiteral("File transfer started.");
    QString level = QStringLiteral("info");
    // Only the start event carries the batch id; the others carry a duration instead. Among those,
    // the presence of `failure` and not `kind` chooses between the failed and completed wording,
    // so callers must keep the two in step.
    if (kind == QLatin1String("file_transfer_started")) {
        context.insert(QStringLiteral("batch_id"), record.batchId.value_or(QString()));
    } else {
        // Measured from the start of preparing. Without that time it counts from the offer's
        // creation time, which was set by the sender and so includes the wait for an answer.
        context.insert(QStringLiteral("duration_ms"),
            _nowMs() - record.prepareStartedAtMs.value_or(record.createdAtMs));
        if (failure) {
            context.insert(QStringLiteral("failure_reason"), *failure);
            message = QStringLiteral("File transfer failed.");
            level = QStringLiteral("warning");
        } else {
            message = QStringLiteral("File transfer completed.");
        }
    }
    _context->recordEvent(kind, message, level, context);
}

} // namespace paxlume
