// SyncTransferCoordinator: the frame and the sending side.

#include "core/services/sync_transfer_coordinator.h"

#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/logging.h"
#include "core/services/crypto_utils.h"
#include "core/services/sync_exceptions.h"
#include "core/services/sync_network.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace paxlume {

namespace {

// The served file's size turned out other than the size it was offered with.
constexpr auto kServedFileChangedText = "Source file changed after it was offered.";

QString text(const char *literal)
{
    return QString::fromUtf8(literal);
}

QString failureText(const std::exception_ptr &failure)
{
    return describeFailure(failure);
}

} // namespace

// Members are initialized in declaration order, so _platform has to be declared before _folders,
// which reads the moved-in value. The platform parameter itself is moved from by then.
SyncTransferCoordinator::SyncTransferCoordinator(const Clock &clock, StorageService &storage,
    QList<StagedLocalShare> drafts, QList<FileTransferRecord> transfers,
    QList<FileTransferRecord> interruptedIncoming, SyncTransferPlatform platform,
    std::unique_ptr<SyncTransferContext> context)
    : _clock(clock)
    , _context(std::move(context))
    , _platform(std::move(platform))
    , _folders(_platform.folders)
    , _store(std::move(drafts), std::move(transfers), storage)
    , _interruptedIncoming(std::move(interruptedIncoming))
{
}

// For use after a co_await, before the next access to a member. It throws instead of returning, so
// that a coroutine which owes its caller a result ends with a failure.
void SyncTransferCoordinator::_requireAlive(const AliveGuard::Token &alive)
{
    if (!alive)
        throw HttpException(QStringLiteral("Device is shutting down."));
}

qint64 SyncTransferCoordinator::_nowMs() const
{
    return _clock.nowMs();
}

// Returns a copy, so the caller holds no reference into a table that may change while it waits.
std::optional<ActiveIncomingTransferDownload> SyncTransferCoordinator::_activeDownload(
    const QString &transferId) const
{
    const auto it = _activeDownloads.constFind(transferId);
    if (it == _activeDownloads.cend())
        return std::nullopt;
    return *it;
}

std::optional<ActiveIncomingTransferDownload> SyncTransferCoordinator::_takeActiveDownload(
    const QString &transferId)
{
    const auto it = _activeDownloads.find(transferId);
    if (it == _activeDownloads.end())
        return std::nullopt;
    // Moved out before the erase, which destroys the stored entry. A second take of the same id
    // finds nothing and returns nullopt.
    ActiveIncomingTransferDownload entry = std::move(*it);
    _activeDownloads.erase(it);
    return entry;
}

// The sessions are shared with the streams reading them, so a stream can still see the revoked
// flag after the coordinator and its table are gone.
SyncTransferCoordinator::~SyncTransferCoordinator()
{
    // A stream still being served ends at its next chunk.
    for (const SessionPtr &session : std::as_const(_outgoingSessions))
        session->revoked = true;
}

// Refuses an empty id, 65 letters, or an id with a slash or a dot such as "a/b". onFileDownload
// asks this before it looks up an id that came in with a request. The pattern is built once, on
// the first call.
bool SyncTransferCoordinator::isValidTransferId(const QString &transferId)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9-]{1,64}$"));
    return pattern.match(transferId).hasMatch();
}

// The task is handed to spawn and not awaited, so the caller goes on without waiting for the peer.
void SyncTransferCoordinator::_spawnNotification(QCoro::Task<void> task, QString label)
{
    spawn(std::move(task), std::move(label));
}

// ---- Store steps -----------------------------------------------------------------------------

void SyncTransferCoordinator::_upsertTransfer(FileTransferRecord record)
{
    // Changes the list in memory only; callers that need it on disk follow with
    // _persistTransfers(). The store gets the file deletion as a callback, so that the work on
    // files stays in the coordinator.
    _store.upsertTransfer(std::move(record),
        [this](std::optional<QString> path) { return _deleteTransferFile(std::move(path)); });
}

QCoro::Task<void> SyncTransferCoordinator::_persistTransfers()
{
    // The store writes the lists as they are when the job runs, so a later job never writes
    // an older state than an earlier one.
    return _context->queueWrite([store = &_store] { return store->persist(); });
}

QCoro::Task<void> SyncTransferCoordinator::_persistDrafts()
{
    // The job keeps a plain pointer to _store, so it may run only while the coordinator exists.
    return _context->queueWrite([store = &_store] { return store->persistDrafts(); });
}

FileTransferRecord SyncTransferCoordinator::_recordProgress(
    const FileTransferRecord &record, qint64 bytesTransferred, qint64 totalBytes, qint64 nowMs)
{
    // The store takes the time before the total, while this method takes the total before the
    // time. Both are plain numbers, so a mix-up would compile.
    return SyncTransferStore::recordProgress(record, bytesTransferred, nowMs, totalBytes);
}

QCoro::Task<void> SyncTransferCoordinator::_removeDraft(QString draftId)
{
    // The store drops the draft from its list, and the callback deletes the files the draft owns.
    return _store.removeDraft(std::move(draftId),
        [this](StagedLocalShare draft) { return _deleteOwnedDraftFiles(std::move(draft)); });
}

// Best effort: the transfer goes on whatever the sender hears.
QCoro::Task<void> SyncTransferCoordinator::_notifySender(FileTransferRecord record,
    TransferPhase phase, std::optional<QString> message, std::optional<qint64> bytesTransferred,
    std::optional<qint64> totalBytes)
{
    // A sender that is no longer among the known peers has nobody to notify, so the report is
    // dropped quietly.
    const auto peer = _context->findPeer(record.sourceDeviceId);
    if (!peer)
        co_return;
    PeerMessage status = peer_message::FileStatus {
        record.transferId, phase, std::move(message), bytesTransferred, totalBytes};
    // The outcome is not looked at: a refused or undelivered status has no effect on the record.
    co_await _context->sendToPeer(*peer, std::move(status));
}

// ---- Sending ---------------------------------------------------------------------------------

QCoro::Task<void> SyncTransferCoordinator::sendStagedFiles(
    QStringList draftIds, QString targetDeviceId)
{
    const auto alive = _aliveGuard.token();
    QStringList ids;
    // Trims the ids, drops blank ones and keeps the first of each, in order: " a", "a", "", "b"
    // becomes a, b. Without this, a draft named twice would be offered twice.
    for (const QString &draftId : std::as_const(draftIds)) {
        const QString id = draftId.trimmed();
        if (!id.isEmpty() && !ids.contains(id))
            ids.append(id);
    }
    for (const QString &id : std::as_const(ids)) {
        // The files go one after another. sendStagedFile turns missing preconditions and failed
        // offers into an error on the context, so the next file still gets its turn.
        co_await sendStagedFile(id, targetDeviceId);
        if (!alive)
            co_return;
    }
}

// Checks everything that can be known beforehand first; these failures only set an error and leave
// no record behind. From the stored record on, a failed offer goes through _failSend instead.
QCoro::Task<void> SyncTransferCoordinator::sendStagedFile(QString draftId, QString targetDeviceId)
{
    const auto alive = _aliveGuard.token();
    const auto draft = _store.findDraft(draftId);
    if (!draft) {
        _context->setError(text(kDraftMissingText));
        co_return;
    }
    const auto peer = _context->findPeer(targetDeviceId);
    if (!peer) {
        _context->setError(text(kPeerMissingText));
        co_return;
    }
    if (_context->outboundPaused()) {
        _context->setError(text(kPausedText));
        co_return;
    }
    const auto isFile
        = [](const QString &path) { return !path.isEmpty() && QFileInfo(path).isFile(); };
    // One of the two files is enough: the source can still be sent when the staged copy is gone,
    // and the other way round.
    if (!isFile(draft->stagedPath) && !isFile(draft->sourcePath)) {
        _context->setError(text(kFileMissingText));
        co_return;
    }
    if (!_context->httpClient()) {
        _context->setError(text(kNotReadyText));
        co_return;
    }

    const qint64 createdAtMs = _nowMs();
    const QString transferId = CryptoUtils::eventId();
    const FileTransferRecord record = _newOutgoingRecord(transferId, *draft, *peer, createdAtMs);
    // The record has to be in the store before the offer leaves, because the receiver may request
    // the file or report a status before the offer's answer is back, and both handlers look the
    // transfer up there.
    _upsertTransfer(record);
    _recordOutgoingEvent(record, QStringLiteral("file_transfer_started"), std::nullopt);
    co_await _persistTransfers();
    if (!alive)
        co_return;
    _context->emitChange();

    std::exception_ptr failure;
    // C++ does not allow co_await inside a catch block, so the exception is kept and _failSend is
    // awaited after it.
    try {
        co_await _deliverOffer(record, *peer);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    co_await _failSend(record, failure);
}

FileTransferRecord SyncTransferCoordinator::_newOutgoingRecord(const QString &transferId,
    const StagedLocalShare &draft, const PairedPeer &peer, qint64 createdAtMs) const
{
    const DeviceIdentity local = _context->localIdentity();
    FileTransferRecord record;
    record.transferId = transferId;
    record.fileName = draft.fileName;
    record.fileSizeBytes = draft.fileSizeBytes;
    // The checksum as known at staging; _onServedDigest replaces it if the digest of the served
    // file turns out different.
    record.checksumSha256 = draft.checksumSha256;
    record.contentKind = draft.contentKind;
    record.mimeType = draft.mimeType;
    record.batchId = draft.batchId;
    record.relativePath = draft.relativePath;
    record.sourceDeviceId = local.deviceId;
    record.sourceLabel = local.displayName;
    record.targetDeviceId = peer.identity.deviceId;
    record.targetLabel = peer.identity.displayName;
    record.direction = TransferDirection::outgoing;
    record.phase = TransferPhase::offered;
    record.createdAtMs = createdAtMs;
    // Starts equal to createdAtMs, since _recordStatusEvent later reports the difference of the
    // two as the duration.
    record.updatedAtMs = createdAtMs;
    // The link by which _consumeDraftIfUnused finds the other transfers made from the same draft.
    record.localDraftId = draft.draftId;
    // The staged copy only when it is there now.
    if (!draft.stagedPath.isEmpty() && QFileInfo(draft.stagedPath).isFile())
        record.stagedPath = draft.stagedPath;
    record.bytesTransferred = 0;
    // This desktop never registers a native direct route of its own.
    record.directDownloadSecure = true;
    return record;
}

// Fails when the offer did not arrive.
QCoro::Task<void> SyncTransferCoordinator::_deliverOffer(FileTransferRecord record, PairedPeer peer)
{
    const auto alive = _aliveGuard.token();
    const FileTransferOffer offer = record.toOffer();
    PeerMessage message = peer_message::FileOffer {offer};
    const PeerSendOutcome outcome
        = co_await _context->sendToPeer(std::move(peer), std::move(message));
    // Checked before the outcome, because every later step touches the store or the context.
    _requireAlive(alive);
    // The peer's refusal names its reason; the offer fails with it.
    if (outcome.refused)
        std::rethrow_exception(outcome.error);
    if (!outcome.delivered)
        throw HttpException(text(kOfferUndeliveredText));
    // The receiver may have reported already (an auto-approved download starts before the
    // offer's answer arrives): its phase stands.
    // A record removed meanwhile (the history was cleared) stays removed.
    const auto current = _store.findTransfer(record.transferId);
    // Uses the record read just now and not the parameter, which dates from before the wait. If
    // the receiver has already moved it to preparing, for instance, it is not set back to
    // waitingForAccept.
    if (current && current->phase == TransferPhase::offered) {
        FileTransferRecord::Changes changes;
        changes.phase = TransferPhase::waitingForAccept;
        changes.updatedAtMs = _nowMs();
        _upsertTransfer(current->copyWith(changes));
    }
    _context->markSynced(_nowMs());
    co_await _publish(std::nullopt);
}

QCoro::Task<void> SyncTransferCoordinator::_failSend(
    FileTransferRecord record, std::exception_ptr failure)
{
    const auto alive = _aliveGuard.token();
    // The route is withdrawn first, whether or not the record is still in the store.
    co_await _unregisterDirectRoute(record);
    if (!alive)
        co_return;
    const QString error = failureText(failure);
    const FileTransferRecord failed = _failedRecord(record, error);
    // A record removed meanwhile (the history was cleared) stays removed.
    if (_store.findTransfer(record.transferId)) {
        _upsertTransfer(failed);
        _recordOutgoingEvent(failed, QStringLiteral("file_transfer_failed"), error);
        co_await _persistTransfers();
        if (!alive)
            co_return;
    }
    // The error is set even when the record is gone, so the failure still shows. The two-argument
    // arg() fills both places in one pass; with chained calls, a file name containing %2 would be
    // taken for a placeholder.
    _context->setError(QStringLiteral("Unable to send %1: %2").arg(record.fileName, error));
}

// ---- Record steps ----------------------------------------------------------------------------

QCoro::Task<void> SyncTransferCoordinator::_publish(std::optional<TransferDownloadHandle> handle)
{
    const auto alive = _aliveGuard.token();
    // Writing comes before announcing, so those who react to the change find it already persisted.
    // In between, a shutdown or a cancelled handle throws and the change is not announced from
    // here.
    co_await _persistTransfers();
    _requireAlive(alive);
    if (handle)
        handle->throwIfCancelled();
    _context->emitChange();
}

QCoro::Task<void> SyncTransferCoordinator::_advance(
    FileTransferRecord record, std::optional<TransferDownloadHandle> handle)
{
    // The new state is in the store before the first wait, and it stays there even if _publish
    // then throws.
    _upsertTransfer(record);
    co_await _publish(std::move(handle));
}

// Builds a changed copy and stores nothing; the caller decides whether the record still belongs in
// the store.
FileTransferRecord SyncTransferCoordinator::_failedRecord(
    const FileTransferRecord &record, QString message) const
{
    FileTransferRecord::Changes changes;
    changes.phase = TransferPhase::failed;
    changes.failureMessage = std::move(message);
    changes.updatedAtMs = _nowMs();
    return record.copyWith(changes);
}

// One time serves as both updatedAtMs and prepareStartedAtMs. The byte count is not set here;
// _startSending puts it to 0 once the file is ready.
FileTransferRecord::Changes SyncTransferCoordinator::_preparingChanges(qint64 nowMs)
{
    FileTransferRecord::Changes preparing;
    preparing.phase = TransferPhase::preparing;
    preparing.updatedAtMs = nowMs;
    preparing.prepareStartedAtMs = nowMs;
    preparing.failureMessage = std::nullopt;
    preparing.progressStartedAtMs = std::nullopt;
    preparing.lastProgressAtMs = std::nullopt;
    preparing.smoothedBytesPerSec = std::nullopt;
    preparing.etaMs = std::nullopt;
    preparing.verifyStartedAtMs = std::nullopt;
    preparing.saveStartedAtMs = std::nullopt;
    return preparing;
}

SyncTransferCoordinator::SessionPtr SyncTransferCoordinator::_registerOutgoingTransferSession(
    const QString &transferId)
{
    auto session = std::make_shared<OutgoingSession>();
    // insert() replaces an earlier session of the same transfer without revoking it. The older
    // download is recognized later because its session pointer no longer matches the one in the
    // table.
    _outgoingSessions.insert(transferId, session);
    return session;
}

SyncTransferCoordinator::SessionPtr SyncTransferCoordinator::_removeOutgoingTransferSession(
    const QString &transferId)
{
    // Removes without revoking. For an unknown id take() returns a null pointer.
    return _outgoingSessions.take(transferId);
}

QCoro::Task<ServedTransferFile> SyncTransferCoordinator::onFileDownload(
    QString transferId, QString requesterDeviceId)
{
    const auto alive = _aliveGuard.token();
    // A saved or rejected transfer is not served again.
    const auto found
        = isValidTransferId(transferId) ? _store.findTransfer(transferId) : std::nullopt;
    // An unknown id, an incoming transfer and a finished one all get the same answer. A failed
    // transfer is not among them, so the receiver can ask for it again.
    if (!found || found->direction != TransferDirection::outgoing
        || found->phase == TransferPhase::saved || found->phase == TransferPhase::rejected)
        throw HttpException(text(kNotFoundText));
    // Only the device the file was offered to may fetch it. The check comes before a session is
    // registered or the record changes, so a refused request leaves both as they were.
    if (found->targetDeviceId != requesterDeviceId)
        throw HttpException(text(kTargetMismatchText));
    const SessionPtr session = _registerOutgoingTransferSession(transferId);
    const FileTransferRecord prepared = found->copyWith(_preparingChanges(_nowMs()));
    co_await _advance(prepared, std::nullopt);

    std::exception_ptr failure;
    try {
        const PreparedOutgoingTransfer ready = co_await _prepareOutgoing(prepared);
        _requireAlive(alive);
        // Preparing may take a while, so the record is read again: meanwhile it may have been
        // removed or have ended, or the session may have been revoked.
        const auto current = _store.findTransfer(transferId);
        if (session->revoked || !current || isTerminalPhase(current->phase))
            throw TransferCancelledException(text(kRevokedStreamText));
        const FileTransferRecord record = co_await _startSending(ready.record);
        // Zero puts the last shown update far in the past, so that the first progress report
        // passes the interval check in _onServedProgress.
        session->lastShownProgressAtMs = 0;
        // _startSending waits for a write, so a revocation may have arrived since the check above.
        if (session->revoked)
            throw TransferCancelledException(text(kRevokedStreamText));
        // Checked right before the stream is handed out, so that a vanished file fails the request
        // and not a download already under way.
        if (ready.path.isEmpty() || !QFileInfo(ready.path).isFile())
            throw HttpException(text(kServedFileMissingText));
        // On success the session stays in the table; _onServedComplete removes it when the
        // download ends.
        co_return _servedFile(record, ready.path, session);
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer download of the same transfer keeps its session.
    if (alive && _outgoingSessions.value(transferId) == session)
        _removeOutgoingTransferSession(transferId);
    std::rethrow_exception(failure);
}

QCoro::Task<FileTransferRecord> SyncTransferCoordinator::_startSending(FileTransferRecord ready)
{
    const qint64 startedAtMs = _nowMs();
    FileTransferRecord::Changes sending;
    sending.phase = TransferPhase::sending;
    sending.updatedAtMs = startedAtMs;
    sending.failureMessage = std::nullopt;
    // Each download starts from the first byte, so the count of an earlier attempt must not carry
    // over.
    sending.bytesTransferred = 0;
    sending.progressStartedAtMs = startedAtMs;
    sending.lastProgressAtMs = std::nullopt;
    sending.smoothedBytesPerSec = std::nullopt;
    sending.etaMs = std::nullopt;
    const FileTransferRecord record = ready.copyWith(sending);
    co_await _advance(record, std::nullopt);
    co_return record;
}

ServedTransferFile SyncTransferCoordinator::_servedFile(
    const FileTransferRecord &record, const QString &path, const SessionPtr &session)
{
    const auto alive = _aliveGuard.token();
    const QString transferId = record.transferId;
    ServedTransferFile file;
    file.path = path;
    // The size from the record is the size the receiver was offered, and the stream holds the file
    // to it.
    file.stream = _revocableOutgoingStream(session, path, record.fileSizeBytes);
    file.fileName = record.fileName;
    file.fileSizeBytes = record.fileSizeBytes;
    file.checksumSha256 = record.checksumSha256;
    file.contentType = record.mimeType;
    // The server may call these after the engine stopped it.
    file.onProgress = [this, alive, session, transferId](qint64 sent, qint64 total) {
        if (alive)
            _onServedProgress(session, transferId, sent, total);
    };
    // The captured values are passed on as arguments because a coroutine keeps its by-value
    // parameters in its own frame. Used from the lambda's captures, they would be gone if the
    // callback object were destroyed while the coroutine waits.
    file.onDigest = [this, alive, session, transferId](QString digest) {
        return _onServedDigest(alive, this, session, transferId, std::move(digest));
    };
    file.onComplete = [this, alive, session, transferId](bool completed) {
        return _onServedComplete(alive, this, session, transferId, completed);
    };
    return file;
}

// The file's chunks while the session is not revoked. A file that ends short of, or runs past,
// the size it was offered with fails the stream, so that the receiver never gets it whole.
QCoro::AsyncGenerator<QByteArray> SyncTransferCoordinator::_revocableOutgoingStream(
    SessionPtr session, QString path, qint64 declaredSize)
{
    auto source = readFileChunks(path);
    qint64 total = 0;
    auto chunk = co_await source.begin();
    while (chunk != source.end()) {
        // Asked before each chunk goes out, since the session can be revoked while the reader is
        // busy with the previous one.
        if (session->revoked)
            throw TransferCancelledException(text(kRevokedStreamText));
        total += (*chunk).size();
        // Tested before the chunk is yielded: with 100 bytes declared and chunks of 64, the first
        // goes out, the second brings the total to 128 and the stream fails without passing it on.
        if (total > declaredSize)
            throw SyncSocketException(text(kServedFileChangedText));
        co_yield *chunk;
        co_await ++chunk;
    }
    // The session may have been revoked while the last chunk was out; without this check such a
    // stream would end like a complete one.
    if (session->revoked)
        throw TransferCancelledException(text(kRevokedStreamText));
    // Catches the short file, such as 60 bytes read where 100 were declared. An empty file
    // declared with 0 passes, as the loop never runs.
    if (total != declaredSize)
        throw SyncSocketException(text(kServedFileChangedText));
}

void SyncTransferCoordinator::_onServedProgress(
    const SessionPtr &session, const QString &transferId, qint64 sent, qint64 total)
{
    // A replaced session may still report progress; its numbers would overwrite those of the newer
    // download.
    if (session->revoked || _outgoingSessions.value(transferId) != session)
        return;
    const auto record = _store.findTransfer(transferId);
    if (!record || record->phase == TransferPhase::failed)
        return;
    FileTransferRecord::Changes changes;
    changes.phase = TransferPhase::sending;
    const qint64 now = _nowMs();
    const FileTransferRecord updated = _recordProgress(record->copyWith(changes), sent, total, now);
    // Holds back reports that follow the last shown one too closely, except the one that reaches
    // the total. A skipped report is not stored either, so the next one is computed from the last
    // shown record.
    if (updated.bytesTransferred < total
        && updated.updatedAtMs - session->lastShownProgressAtMs < kShownProgressIntervalMs)
        return;
    session->lastShownProgressAtMs = updated.updatedAtMs;
    // Kept in memory without a write, since progress comes too often to persist each step.
    _upsertTransfer(updated);
    _context->emitChange();
}

QCoro::Task<void> SyncTransferCoordinator::_onServedDigest(AliveGuard::Token alive,
    SyncTransferCoordinator *self, SessionPtr session, QString transferId, QString digest)
{
    // The token is tested first, because self may no longer be valid once it is false.
    if (!alive || digest.isEmpty() || session->revoked)
        co_return;
    const auto record = self->_store.findTransfer(transferId);
    // A digest equal to the stored checksum needs no write, and a failed record keeps its state.
    if (!record || record->phase == TransferPhase::failed || record->checksumSha256 == digest)
        co_return;
    FileTransferRecord::Changes changes;
    changes.checksumSha256 = digest;
    changes.updatedAtMs = self->_nowMs();
    self->_upsertTransfer(record->copyWith(changes));
    co_await self->_persistTransfers();
    if (alive)
        self->_context->emitChange();
}

QCoro::Task<void> SyncTransferCoordinator::_onServedComplete(AliveGuard::Token alive,
    SyncTransferCoordinator *self, SessionPtr session, QString transferId, bool completed)
{
    if (!alive)
        co_return;
    // A newer download of the same transfer owns the record now.
    if (self->_outgoingSessions.value(transferId) != session)
        co_return;
    // Removed after an aborted download as well, since this session serves nothing more.
    self->_removeOutgoingTransferSession(transferId);
    const auto record = self->_store.findTransfer(transferId);
    if (!record || record->phase == TransferPhase::failed)
        co_return;
    const qint64 now = self->_nowMs();
    FileTransferRecord::Changes changes;
    // A complete download is set to the full size with no time left, while an aborted one keeps
    // its count, say 4000 of 10000 bytes. The phase is left alone in both cases: having sent the
    // bytes does not mean the receiver saved them, which it reports through onFileTransferStatus.
    if (completed) {
        changes.bytesTransferred = record->fileSizeBytes;
        changes.etaMs = 0;
    }
    changes.updatedAtMs = now;
    changes.lastProgressAtMs = now;
    self->_upsertTransfer(record->copyWith(changes));
    co_await self->_persistTransfers();
    if (alive)
        self->_context->emitChange();
}

QCoro::Task<void> SyncTransferCoordinator::onFileTransferStatus(QString transferId,
    TransferPhase phase, QString senderDeviceId, std::optional<QString> message,
    std::optional<qint64> bytesTransferred, std::optional<qint64> totalBytes)
{
    const auto alive = _aliveGuard.token();
    const auto record = _store.findTransfer(transferId);
    if (!record)
        co_return;
    // The other end of the transfer: the target of an outgoing one, the source of an incoming one.
    // Nobody else may change the record, and a refused report leaves it untouched.
    const QString counterpart = record->direction == TransferDirection::outgoing
        ? record->targetDeviceId
        : record->sourceDeviceId;
    if (senderDeviceId != counterpart)
        throw HttpException(QStringLiteral("Transfer status refused."));
    const qint64 now = _nowMs();
    FileTransferRecord::Changes changes;
    changes.phase = phase;
    changes.failureMessage = message;
    changes.updatedAtMs = now;
    if (phase == TransferPhase::preparing) {
        changes.prepareStartedAtMs = now;
        changes.bytesTransferred = 0;
        changes.progressStartedAtMs = std::nullopt;
        changes.lastProgressAtMs = std::nullopt;
        changes.smoothedBytesPerSec = std::nullopt;
        changes.etaMs = std::nullopt;
    }
    FileTransferRecord result = record->copyWith(changes);
    // Progress needs both numbers and a total above 0; otherwise the record keeps the reported
    // phase. A report of 500 of 2000 bytes is stored as sending with its progress worked out from
    // these numbers.
    if (bytesTransferred && totalBytes && *totalBytes > 0) {
        FileTransferRecord::Changes sending;
        sending.phase = TransferPhase::sending;
        result = _recordProgress(result.copyWith(sending), *bytesTransferred, *totalBytes, now);
    }
    // Stored before the first wait below, so that other calls running meanwhile already see the
    // new phase.
    _upsertTransfer(result);
    // An ended transfer needs its staged copy, its draft and its direct route no longer. Each step
    // waits, so the token is tested after each before a member is used again.
    if (isTerminalPhase(result.phase)) {
        _recordStatusEvent(result);
        const QString stagedPath = result.stagedPath.value_or(QString());
        co_await _folders.deleteIfExists(stagedPath);
        if (!alive)
            co_return;
        co_await _consumeDraftIfUnused(result);
        if (!alive)
            co_return;
        co_await _unregisterDirectRoute(result);
        if (!alive)
            co_return;
    }
    co_await _persistTransfers();
    if (!alive)
        co_return;
    if (isTerminalPhase(phase))
        _context->markSynced(_nowMs());
    _context->emitChange();
}

// A draft sent to several devices stays until the last of its transfers has ended.
QCoro::Task<void> SyncTransferCoordinator::_consumeDraftIfUnused(FileTransferRecord record)
{
    const QString draftId = record.localDraftId.value_or(QString());
    // Besides having no draft to remove, an empty id would match every other record without a
    // draft in the loop below.
    if (draftId.isEmpty())
        co_return;
    for (const FileTransferRecord &other : _store.transfers()) {
        // The record that has just ended is skipped by its id. Incoming transfers do not count,
        // because only sending reads the draft's files.
        if (other.transferId != record.transferId && other.direction == TransferDirection::outgoing
            && other.localDraftId.value_or(QString()) == draftId && !isTerminalPhase(other.phase))
            co_return;
    }
    co_await _removeDraft(draftId);
}

// The presence of failure decides the message, the level and the failure_reason entry. The kind is
// passed through unchecked, so the caller has to choose one that fits.
void SyncTransferCoordinator::_recordOutgoingEvent(
    const FileTransferRecord &record, const QString &kind, std::optional<QString> failure)
{
    QVariantMap context;
    context.insert(QStringLiteral("transfer_type"), enumNameText(record.contentKind));
    context.insert(QStringLiteral("file_size_bytes"), record.fileSizeBytes);
    context.insert(QStringLiteral("direction"), QStringLiteral("outgoing"));
    context.insert(QStringLiteral("batch_id"), record.batchId.value_or(QString()));
    const bool failed = failure.has_value();
    if (failed)
        context.insert(QStringLiteral("failure_reason"), *failure);
    _context->recordEvent(kind,
        failed ? QStringLiteral("File transfer failed.") : QStringLiteral("File transfer started."),
        failed ? QStringLiteral("warning") : QStringLiteral("info"), context);
}

void SyncTransferCoordinator::_recordStatusEvent(const FileTransferRecord &record)
{
    // Every phase other than saved is reported as a failure, so a rejected transfer also appears
    // as file_transfer_failed.
    const bool saved = record.phase == TransferPhase::saved;
    QVariantMap context;
    // From creation to the latest update: 1000 and 4500 give 3500. The time spent waiting for the
    // receiver to accept is included.
    context.insert(QStringLiteral("duration_ms"), record.updatedAtMs - record.createdAtMs);
    // Falls back to the name of the phase when there is no message, so the entry is filled for a
    // saved transfer too.
    context.insert(QStringLiteral("failure_reason"),
        record.failureMessage.value_or(enumNameText(record.phase)));
    context.insert(QStringLiteral("file_size_bytes"), record.fileSizeBytes);
    context.insert(QStringLiteral("transfer_type"), enumNameText(record.contentKind));
    context.insert(QStringLiteral("direction"), enumNameText(record.direction));
    _context->recordEvent(
        saved ? QStringLiteral("file_transfer_completed") : QStringLiteral("file_transfer_failed"),
        saved ? QStringLiteral("File transfer completed.")
              : QStringLiteral("File transfer failed."),
        saved ? QStringLiteral("info") : QStringLiteral("warning"), context);
}

} // namespace paxlume
