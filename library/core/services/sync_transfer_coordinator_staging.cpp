// SyncTransferCoordinator: staging what the user or the file manager hands over as drafts,
// finding the file to serve for a download, and looking after the folders the transfers own
// (the drafts folder and the folder of partial downloads): expiry and pruning at start.
//
// Names and paths that come from peers, the user or the file manager pass through
// transfer_names before they touch the disk; nothing is deleted outside the managed folders.

#include "core/services/sync_transfer_coordinator.h"

#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/logging.h"
#include "core/services/crypto_utils.h"
#include "core/services/sync_exceptions.h"
#include "core/services/transfer/file_jobs.h"
#include "core/services/transfer/transfer_names.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

namespace paxlume {

namespace {

// Drafts and unfinished transfers older than this are removed when the services start.
constexpr qint64 kTransferExpiryMs = 86'400'000;

// Being noreturn lets callers go straight on after a check: _prepareOutgoing reads *draft right
// after failFile on the missing-draft path, with no return between.
[[noreturn]] void failFile(const QString &message)
{
    throw FileOperationException(message);
}

// Whether a regular file is at `path`, a link to one included.
bool isFile(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// Takes what follows the last slash: "/a/b.txt" gives "b.txt", and text without a slash comes back
// whole. It expects forward slashes.
QString lastPathSegment(const QString &path)
{
    return path.section(QLatin1Char('/'), -1);
}

} // namespace

// ---- Life cycle ------------------------------------------------------------------------------

void SyncTransferCoordinator::cancelActiveDownloads()
{
    // The map is emptied before the first cancel, so code that a cancel sets off finds no active
    // download and cannot change the container this loop is walking.
    const auto downloads = std::exchange(_activeDownloads, {});
    for (const auto &download : downloads)
        download.handle->cancel();
}

// Works in memory only: the store drops its lists and notes a full rewrite, so the tables are
// emptied by the next persist, not here. Staged files stay on disk.
void SyncTransferCoordinator::clear()
{
    _store.clear();
}

void SyncTransferCoordinator::takeOutHistory()
{
    // This pass must come before clearHistory, which takes the records out of the store. Outgoing
    // and finished records need no word to a peer and are skipped; an incoming offer not yet
    // accepted is declined, while one already past that point is cancelled.
    for (const FileTransferRecord &record : _store.transfers()) {
        if (record.direction != TransferDirection::incoming || isTerminalPhase(record.phase))
            continue;
        if (record.phase == TransferPhase::waitingForAccept)
            spawn(declineRemovedOffer(record),
                QStringLiteral("declining an offer for a cleared history"));
        else
            spawn(cancelIncomingFile(record.transferId),
                QStringLiteral("cancelling a transfer for a cleared history"));
    }
    // clearHistory hands back the records it removed, whatever their direction or phase, so their
    // files can still be found. Deletion goes through _deleteTransferFile because a draft, which a
    // cleared history leaves in place, may still hold the same file.
    for (const FileTransferRecord &record : _store.clearHistory())
        spawn(_deleteTransferFile(record.stagedPath),
            QStringLiteral("deleting a cleared transfer's file"));
}

// ---- Staging ---------------------------------------------------------------------------------

QCoro::Task<QList<StagedLocalShare>> SyncTransferCoordinator::stageLocalPaths(QStringList paths)
{
    // The coordinator can be destroyed while this coroutine is suspended. The token lives in the
    // coroutine's own frame, so it can be asked after each wait, before a member is touched again.
    const auto alive = _aliveGuard.token();
    const QList<ExternalShareSource> sources = co_await _expandLocalShareSources(std::move(paths));
    if (!alive)
        co_return {};
    // Blank or missing paths and empty folders end up here. A folder that cannot be listed does
    // not: its exception leaves through the co_await above.
    if (sources.isEmpty()) {
        _context->setError(QStringLiteral("No files were found to prepare for sending."));
        co_return {};
    }
    // The count is of files after expansion, not of the paths picked: one folder with three files
    // gets a batch id, a folder with a single file gets none.
    std::optional<QString> batchId;
    if (sources.size() >= 2)
        batchId = CryptoUtils::eventId();
    // A folder can hold many thousands of files: each needs a look at the disk and an id, so
    // they are made on a worker, in the order the store takes them, and handed back whole.
    auto made = std::make_shared<QList<StagedLocalShare>>();
    auto prepared = std::make_shared<SyncTransferStore::PreparedDrafts>();
    // The worker's function captures values and shared pointers but not the coordinator, so it can
    // finish even if the coordinator is gone by then. The time is read once, here, which gives the
    // drafts of one call the same creation time.
    std::function<void()> makeDrafts = [sources, batchId, nowMs = _nowMs(), made, prepared] {
        for (const ExternalShareSource &source : sources) {
            DraftOptions options;
            options.batchId = batchId;
            options.relativePath = source.relativePath;
            // A file that vanished since the expansion yields no draft and is left out; the others
            // are still staged.
            if (auto draft = _draftFromPath(source.fileName, LocalShareIngress::manual,
                    source.sourcePath, std::move(options), nowMs))
                made->append(std::move(*draft));
        }
        *prepared = SyncTransferStore::prepareDrafts(*made);
    };
    co_await file_jobs::runOnWorker(std::move(makeDrafts));
    if (!alive)
        co_return {};
    QList<StagedLocalShare> drafts = std::move(*made);
    if (drafts.isEmpty()) {
        _context->setError(QStringLiteral("Unable to prepare the selected files for sending."));
        co_return {};
    }
    // The store puts the batch in front of its list in reverse: files a, b, c become c, b, a,
    // newest first, while the list returned to the caller stays a, b, c. They must be in the store
    // before the persist, which writes what the store holds.
    _store.addPreparedDrafts(std::move(*prepared));
    co_await _persistDrafts();
    if (alive)
        _context->emitChange();
    // Returned even when the coordinator has gone: the list is local to this coroutine and its
    // drafts were already handed to the store.
    co_return drafts;
}

QCoro::Task<void> SyncTransferCoordinator::removeStagedFile(QString draftId)
{
    const auto alive = _aliveGuard.token();
    co_await _removeDraft(std::move(draftId));
    if (alive)
        _context->emitChange();
}

QCoro::Task<std::optional<StagedLocalShare>> SyncTransferCoordinator::consumePendingLocalShare()
{
    const auto alive = _aliveGuard.token();
    QList<NativeShareManifest> manifests = co_await _platform.fileIngress->consumePendingShares();
    if (!alive)
        co_return std::nullopt;
    const QList<StagedLocalShare> drafts
        = co_await _stageNativeShareManifests(std::move(manifests), LocalShareIngress::nativeShare);
    if (drafts.isEmpty())
        co_return std::nullopt;
    // The draft of the last usable manifest, which is also the one the store placed at the front
    // of its list. The others are staged too and stay in the store.
    co_return drafts.last();
}

// Uses no member state, so it can run on a worker (stageLocalPaths) as well as on the
// coordinator's own thread (_stageNativeShareManifests). It only builds the draft; adding it to
// the store is the caller's part.
std::optional<StagedLocalShare> SyncTransferCoordinator::_draftFromPath(QString fileName,
    LocalShareIngress ingress, QString sourcePath, DraftOptions options, qint64 nowMs)
{
    const QFileInfo source(sourcePath);
    // A folder fails this test as well as a missing file, so folders have to be expanded before
    // they get here.
    if (sourcePath.isEmpty() || !source.isFile())
        return std::nullopt;
    StagedLocalShare draft;
    draft.draftId = CryptoUtils::eventId();
    draft.sourcePath = sourcePath;
    draft.fileName = fileName;
    // A size given by the caller wins over the one on disk. If the two differ,
    // _prepareDraftForTransfer later refuses to send the source.
    draft.fileSizeBytes = options.fileSizeBytes.value_or(source.size());
    draft.createdAtMs = options.createdAtMs.value_or(nowMs);
    draft.ingress = ingress;
    draft.contentKind = options.contentKind.value_or(TransferContentKind::file);
    draft.mimeType = std::move(options.mimeType);
    draft.batchId = std::move(options.batchId);
    draft.relativePath = normalizeRelativeTransferPath(options.relativePath, fileName);
    return draft;
}

QCoro::Task<void> SyncTransferCoordinator::_addStagedDrafts(QList<StagedLocalShare> drafts)
{
    const auto alive = _aliveGuard.token();
    // Added first, persisted second: the store notes the new ids when they are added, and the
    // write picks up only noted changes.
    _store.addDrafts(std::move(drafts));
    co_await _persistDrafts();
    if (alive)
        _context->emitChange();
}

QCoro::Task<QList<ExternalShareSource>> SyncTransferCoordinator::_expandLocalShareSources(
    QStringList paths)
{
    // A folder can hold many thousands of files: the disk is asked on a worker, and the list
    // comes back whole.
    auto sources = std::make_shared<QList<ExternalShareSource>>();
    std::function<void()> expand = [paths = std::move(paths), sources] {
        QStringList unique;
        QSet<QString> seen;
        for (const QString &raw : paths) {
            const QString path = raw.trimmed();
            // Duplicates are found by trimmed text and the first one keeps its place: "/a", " /a
            // ", "/b" becomes "/a", "/b".
            if (path.isEmpty() || seen.contains(path))
                continue;
            seen.insert(path);
            unique.append(path);
        }
        for (const QString &path : std::as_const(unique)) {
            const QFileInfo entry(path);
            // A path that is neither a regular file nor a folder, such as one that no longer
            // exists, is passed over without an error.
            if (entry.isFile()) {
                const QString name = entry.fileName();
                sources->append(ExternalShareSource {path, name, name});
            } else if (entry.isDir()) {
                // The folder's own name leads each relative path, so the receiver can rebuild the
                // tree. With the folder name "Photos", a listed file "trip/a.jpg" gets the
                // relative path "Photos/trip/a.jpg" and the file name "a.jpg".
                const QString folderName = safeFolderName(path);
                // Fails the whole expansion when the folder (or one below it) cannot be listed.
                const QList<file_jobs::ListedFile> files = file_jobs::listRegularFilesNow(path);
                sources->reserve(sources->size() + files.size());
                for (const file_jobs::ListedFile &file : files) {
                    sources->append(ExternalShareSource {file.path, lastPathSegment(file.path),
                        folderName + QLatin1Char('/') + file.relativePath});
                }
            }
        }
    };
    co_await file_jobs::runOnWorker(std::move(expand));
    co_return std::move(*sources);
}

QCoro::Task<QList<StagedLocalShare>> SyncTransferCoordinator::_stageNativeShareManifests(
    QList<NativeShareManifest> manifests, LocalShareIngress ingress)
{
    QList<NativeShareManifest> kept;
    QSet<QString> keys;
    QSet<QString> batchIds;
    for (NativeShareManifest &manifest : manifests) {
        const QString sourcePath = manifest.sourcePath.trimmed();
        const QString fileName = manifest.fileName.trimmed();
        if (sourcePath.isEmpty() || fileName.isEmpty())
            continue;
        // Path and name together make a duplicate: the same file shared under two names is kept
        // twice, the same pair only once.
        const QString key = sourcePath + QStringLiteral("::") + fileName;
        if (keys.contains(key))
            continue;
        keys.insert(key);
        const QString batchId = manifest.batchId.value_or(QString()).trimmed();
        // Batch ids are gathered from kept manifests only, so a skipped one has no say in the
        // choice of batch below.
        if (!batchId.isEmpty())
            batchIds.insert(batchId);
        kept.append(std::move(manifest));
    }
    if (kept.isEmpty())
        co_return {};

    // One distinct id among the manifests is used for all of them, those without an id included:
    // "", "b1", "b1" gives b1 for three files. With no id, or with several such as "b1" and "b2",
    // two or more files get a fresh common id. A single file without an id stays outside any
    // batch.
    std::optional<QString> batchId;
    if (batchIds.size() == 1)
        batchId = *batchIds.cbegin();
    else if (kept.size() >= 2)
        batchId = CryptoUtils::eventId();

    QList<StagedLocalShare> drafts;
    for (const NativeShareManifest &manifest : std::as_const(kept)) {
        DraftOptions options;
        options.batchId = batchId;
        options.contentKind = manifest.contentKind;
        // Zero or less counts as not given. The option then stays empty and _draftFromPath falls
        // back to the current time, and likewise to the size on disk for the check below.
        if (manifest.createdAtMs > 0)
            options.createdAtMs = manifest.createdAtMs;
        if (manifest.fileSizeBytes > 0)
            options.fileSizeBytes = manifest.fileSizeBytes;
        options.mimeType = manifest.mimeType;
        options.relativePath = manifest.relativePath.value_or(manifest.fileName);
        if (auto draft = _draftFromPath(
                manifest.fileName, ingress, manifest.sourcePath, std::move(options), _nowMs()))
            drafts.append(std::move(*draft));
    }
    // A copy goes to the store so that the list can still be returned. No member is used after
    // this wait, which is why no token is needed here.
    if (!drafts.isEmpty())
        co_await _addStagedDrafts(drafts);
    co_return drafts;
}

QCoro::Task<void> SyncTransferCoordinator::consumePendingNativeFileIngress()
{
    const auto alive = _aliveGuard.token();
    // Shares that already name a target device are staged and sent first; then the ones without a
    // target are staged. The draft returned by the second call can be dropped, as it is already in
    // the store.
    co_await _consumePendingShareDispatches();
    if (!alive)
        co_return;
    co_await consumePendingLocalShare();
}

QList<ShareDispatchGroup> SyncTransferCoordinator::groupShareDispatches(
    const QList<NativeShareDispatchManifest> &manifests)
{
    QList<ShareDispatchGroup> groups;
    QHash<QString, qsizetype> indexByKey;
    for (const NativeShareDispatchManifest &manifest : manifests) {
        const QString target = manifest.targetDeviceId.trimmed();
        if (target.isEmpty())
            continue;
        const QString batchId = manifest.batchId.value_or(QString()).trimmed();
        // Manifests for one device with the same batch id share a group. Without a batch id the
        // source path takes its place, so for one device "/a" and "/b" form two groups, each with
        // a batch choice of its own when staged.
        const QString key
            = target + QStringLiteral("::") + (batchId.isEmpty() ? manifest.sourcePath : batchId);
        qsizetype index = indexByKey.value(key, -1);
        // Groups keep the order in which their keys were first met. The hash holds positions
        // rather than pointers, since an append may move the list's elements, while positions stay
        // right because nothing is removed.
        if (index < 0) {
            index = groups.size();
            indexByKey.insert(key, index);
            groups.append(ShareDispatchGroup {target, {}});
        }
        // The manifest without its target, which the group holds.
        groups[index].manifests.append(static_cast<const NativeShareManifest &>(manifest));
    }
    return groups;
}

QCoro::Task<void> SyncTransferCoordinator::_consumePendingShareDispatches()
{
    const auto alive = _aliveGuard.token();
    const QList<NativeShareDispatchManifest> manifests
        = co_await _platform.fileIngress->consumePendingShareDispatches();
    if (!alive)
        co_return;
    const QList<ShareDispatchGroup> groups = groupShareDispatches(manifests);
    for (const ShareDispatchGroup &group : groups) {
        const QList<StagedLocalShare> drafts
            = co_await _stageNativeShareManifests(group.manifests, LocalShareIngress::manual);
        if (!alive)
            co_return;
        // A group that yields no draft reports its error and the loop goes on, so the remaining
        // groups are still sent. first() has an element to return, because a group is created only
        // when a manifest is about to be put in it.
        if (drafts.isEmpty()) {
            _context->setError(QStringLiteral("Unable to prepare %1 for sending.")
                                   .arg(group.manifests.first().fileName));
            continue;
        }
        QStringList draftIds;
        for (const StagedLocalShare &draft : drafts)
            draftIds.append(draft.draftId);
        co_await sendStagedFiles(draftIds, group.targetDeviceId);
        if (!alive)
            co_return;
    }
}

QCoro::Task<PreparedOutgoingTransfer> SyncTransferCoordinator::_prepareOutgoing(
    FileTransferRecord record)
{
    const auto alive = _aliveGuard.token();
    // The record's own staged copy is the first choice; only without one is the draft looked up,
    // which leads to the original file or to the draft's staged copy.
    QString servedPath;
    bool isStagedCopy = false;
    QString draftChecksum;
    const QString recordStagedPath = record.stagedPath.value_or(QString());
    if (isFile(recordStagedPath)) {
        servedPath = recordStagedPath;
        isStagedCopy = true;
    } else {
        const auto draft
            = record.localDraftId ? _store.findDraft(*record.localDraftId) : std::nullopt;
        if (!draft)
            failFile(QStringLiteral("Transfer file is no longer available."));
        const PreparedDraftResult prepared = co_await _prepareDraftForTransfer(*draft);
        // There is no transfer to hand back once the coordinator is gone, so the coroutine ends
        // with an exception instead of an empty value.
        if (!alive)
            throw BrokenPromiseError();
        servedPath = prepared.path;
        isStagedCopy = prepared.isStagedCopy;
        draftChecksum = prepared.draft.checksumSha256;
    }

    // The file must still have the size that was offered: a record of 1000 bytes with a file of
    // 1200 fails here. A record with size 0 has promised nothing and takes over the file's length.
    const qint64 length = QFileInfo(servedPath).size();
    if (record.fileSizeBytes > 0 && record.fileSizeBytes != length)
        failFile(QStringLiteral("Source file changed after it was offered."));
    const qint64 size = record.fileSizeBytes > 0 ? record.fileSizeBytes : length;
    const QString checksum
        = !record.checksumSha256.isEmpty() ? record.checksumSha256 : draftChecksum;
    // Set only for a copy in the drafts folder. An original file must not be recorded as staged,
    // because staged paths are what gets deleted when a transfer is cleared, dropped or expires.
    const std::optional<QString> stagedPath
        = isStagedCopy ? std::optional<QString>(servedPath) : std::nullopt;

    // With nothing new to record, a repeated download request costs no database write and no
    // change signal.
    if (stagedPath == record.stagedPath && checksum == record.checksumSha256
        && size == record.fileSizeBytes)
        co_return PreparedOutgoingTransfer {record, servedPath};

    FileTransferRecord::Changes changes;
    changes.stagedPath = stagedPath;
    changes.checksumSha256 = checksum;
    changes.fileSizeBytes = size;
    changes.updatedAtMs = _nowMs();
    const FileTransferRecord updated = record.copyWith(changes);
    _upsertTransfer(updated);
    co_await _persistTransfers();
    if (!alive)
        throw BrokenPromiseError();
    _context->emitChange();
    co_return PreparedOutgoingTransfer {updated, servedPath};
}

QCoro::Task<PreparedDraftResult> SyncTransferCoordinator::_prepareDraftForTransfer(
    StagedLocalShare draft)
{
    const auto alive = _aliveGuard.token();
    const QFileInfo source(draft.sourcePath);
    // The original file is preferred to a copy. The draft then takes an empty staged path, and the
    // false in the result tells _prepareOutgoing not to record the original as staged.
    if (isFile(draft.sourcePath)) {
        const qint64 length = source.size();
        if (draft.fileSizeBytes > 0 && draft.fileSizeBytes != length)
            failFile(QStringLiteral("Source file changed after it was offered."));
        StagedLocalShare updated = draft.copyWith(draft.checksumSha256,
            draft.fileSizeBytes > 0 ? draft.fileSizeBytes : length, QString());
        // A draft that stays as it was is not written again (a run of small files would pay a
        // database commit per file for nothing).
        if (updated != draft) {
            _store.upsertDraft(updated);
            co_await _persistDrafts();
        }
        co_return PreparedDraftResult {updated, draft.sourcePath, false};
    }

    // From here on the source was not found as a regular file, so a copy staged earlier is what
    // can still be served.
    QString stagedPath;
    if (isFile(draft.stagedPath)) {
        stagedPath = draft.stagedPath;
    } else {
        if (!isFile(draft.sourcePath))
            failFile(QStringLiteral("Selected file is no longer available."));
        const QString folder = _folders.ensureDraftsFolder();
        stagedPath = folder + QLatin1Char('/') + draft.draftId + QLatin1Char('-')
            + safeFileName(draft.fileName);
        // A leftover of an earlier copy that never reached the draft.
        co_await _folders.deleteIfExists(stagedPath);
        co_await file_jobs::copyToNewFile(draft.sourcePath, stagedPath);
        if (!alive)
            throw BrokenPromiseError();
    }
    // A known size is kept and only an unknown one is read from the copy. _prepareOutgoing still
    // compares the record's size with the file it serves.
    const qint64 size
        = draft.fileSizeBytes >= 1 ? draft.fileSizeBytes : QFileInfo(stagedPath).size();
    StagedLocalShare updated = draft.copyWith(draft.checksumSha256, size, stagedPath);
    if (updated != draft) {
        _store.upsertDraft(updated);
        co_await _persistDrafts();
    }
    co_return PreparedDraftResult {updated, stagedPath, true};
}

QCoro::Task<void> SyncTransferCoordinator::_unregisterDirectRoute(FileTransferRecord record)
{
    // Without both a port and a non-empty token the record has no direct route, and the platform
    // is not asked.
    if (!record.directDownloadPort || record.directDownloadToken.value_or(QString()).isEmpty())
        co_return;
    // The failure is logged, not passed on: cleanupExpiredTransfers calls this for one record
    // after another, and an exception would stop it before the remaining files were deleted and
    // the store was persisted.
    std::exception_ptr failure;
    try {
        co_await _platform.fileIngress->unregisterDirectTransfer(record.transferId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        qCDebug(lcTransfers).noquote()
            << QStringLiteral("Paxlume: failed to unregister native transfer %1: %2")
                   .arg(record.transferId, describeFailure(failure));
    }
}

QList<FileTransferRecord> SyncTransferCoordinator::failInterruptedTransfers(
    QList<FileTransferRecord> &transfers, qint64 nowMs)
{
    QList<FileTransferRecord> interruptedIncoming;
    for (FileTransferRecord &record : transfers) {
        // These phases need a running process behind them. An offer still waiting for an answer is
        // not among them and keeps its phase, as do finished records.
        const bool running = record.phase == TransferPhase::preparing
            || record.phase == TransferPhase::downloading || record.phase == TransferPhase::sending
            || record.phase == TransferPhase::verifying || record.phase == TransferPhase::saving;
        if (!running)
            continue;
        FileTransferRecord::Changes changes;
        changes.phase = TransferPhase::failed;
        changes.failureMessage = QString::fromLatin1(kInterruptedTransferText);
        changes.updatedAtMs = nowMs;
        changes.etaMs = std::nullopt;
        if (record.direction == TransferDirection::incoming) {
            // The partial download is no longer referenced, so the start-up pruning removes it.
            changes.stagedPath = std::nullopt;
            changes.bytesTransferred = 0;
        }
        record = record.copyWith(changes);
        // Appended after the change, so the returned copies already carry the failed phase. Only
        // incoming ones are returned, since those have a sender to be told.
        if (record.direction == TransferDirection::incoming)
            interruptedIncoming.append(record);
    }
    return interruptedIncoming;
}

void SyncTransferCoordinator::notifySendersOfInterruptedTransfers()
{
    const std::optional<QString> message = QString::fromLatin1(kInterruptedTransferText);
    // Taking the list out leaves it empty, so a second call does not report the same interruptions
    // again.
    for (const FileTransferRecord &record : std::exchange(_interruptedIncoming, {})) {
        spawn(_notifySender(record, TransferPhase::failed, message, std::nullopt, std::nullopt),
            QStringLiteral("reporting an interrupted transfer"));
    }
}

QCoro::Task<void> SyncTransferCoordinator::_deleteTransferFile(std::optional<QString> path)
{
    if (path) {
        // A draft and a transfer can name the same staged copy, since _prepareOutgoing puts the
        // draft's copy into the record. While a draft in the store holds the path, the file stays;
        // it goes with the draft.
        for (const StagedLocalShare &draft : _store.drafts()) {
            if (_folders.managedDraftPaths(draft).contains(*path))
                co_return;
        }
    }
    co_await _folders.deleteIfExists(std::move(path));
}

QCoro::Task<void> SyncTransferCoordinator::_deleteOwnedDraftFiles(StagedLocalShare draft)
{
    const auto alive = _aliveGuard.token();
    // The paths are collected before the first wait, from this coroutine's own copy of the draft,
    // so it does not matter that the store has already dropped it.
    const QStringList paths = _folders.managedDraftPaths(draft);
    for (const QString &path : paths) {
        if (!alive)
            co_return;
        co_await _folders.deleteIfExists(path);
    }
}

QCoro::Task<void> SyncTransferCoordinator::cleanupExpiredTransfers()
{
    const auto alive = _aliveGuard.token();
    const qsizetype before = _store.drafts().size() + _store.transfers().size();
    // The cutoff is exclusive: with the clock at 100,000,000 it is 13,600,000, so a draft made at
    // 13,599,999 goes and one made at 13,600,000 stays. Drafts expire by age alone, transfers only
    // while unfinished. The store takes them off its lists first, then calls these functions for
    // their files and routes, and persists last.
    co_await _store.cleanupExpiredTransfers(
        _nowMs() - kTransferExpiryMs,
        [this](StagedLocalShare draft) { return _deleteOwnedDraftFiles(std::move(draft)); },
        [this](std::optional<QString> path) { return _folders.deleteIfExists(std::move(path)); },
        [this](FileTransferRecord record) { return _unregisterDirectRoute(std::move(record)); });
    if (!alive)
        co_return;
    if (_store.drafts().size() + _store.transfers().size() != before)
        _context->emitChange();
}

QCoro::Task<void> SyncTransferCoordinator::pruneManagedStorage()
{
    QSet<QString> keep;
    // Paths outside the managed folders are left out of the set. cleanPath gives different
    // spellings of one path, such as "x/./y" and "x/y", the same entry.
    const auto keepPath = [this, &keep](const QString &path) {
        if (_folders.isManaged(path))
            keep.insert(QDir::cleanPath(path));
    };
    for (const StagedLocalShare &draft : _store.drafts()) {
        for (const QString &path : _folders.managedDraftPaths(draft))
            keepPath(path);
    }
    // A finished transfer does not protect its staged file; it survives only if a draft or an
    // active download names it too.
    for (const FileTransferRecord &record : _store.transfers()) {
        if (!isTerminalPhase(record.phase) && record.stagedPath)
            keepPath(*record.stagedPath);
    }
    // A running download's partial file is kept through its own entry, whatever its record says.
    for (const ActiveIncomingTransferDownload &download : std::as_const(_activeDownloads))
        keepPath(download.tempPath);

    // The set is complete before the first wait, so it reflects the drafts, transfers and
    // downloads of a single moment.
    co_await _folders.prune(std::move(keep));
}

} // namespace paxlume
