// The engine's files: staging what the user or the file manager hands over as drafts, finding the
// file to serve for a download, verifying and saving received files under names of their own,
// and looking after the folders the engine owns (the drafts folder and the folder of partial
// downloads). The drafts and transfers themselves live in the transfer store.
//
// Names and paths that come from peers, the user or the file manager pass through
// transfer_names before they touch the disk; nothing is deleted outside the managed folders, and
// a received file never replaces an existing one.

#include "core/services/sync_engine_service.h"

#include "core/async/spawn.h"
#include "core/logging.h"
#include "core/services/crypto_utils.h"
#include "core/services/sync_transfer_store.h"
#include "core/services/transfer/file_jobs.h"
#include "core/services/transfer/transfer_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace paxlume {

namespace {

// Drafts and unfinished transfers older than this are removed when the services start.
constexpr qint64 kTransferExpiryMs = 86'400'000;
// Candidate names of a received file: the name itself, then "(1)" ... "(999)".
constexpr int kUniqueNameAttempts = 1'000;

const QString kDownloadsSubfolder = QStringLiteral("Paxlume");
const QString kDraftsSubfolder = QStringLiteral("transfers/drafts");

[[noreturn]] void failFile(const QString &message)
{
    throw FileOperationException(message);
}

// Creates `folder` with its parents; with `ownerOnly`, the folder is readable by its owner alone
// (also when it existed before with a looser mode).
void makeFolder(const QString &folder, bool ownerOnly)
{
    if (folder.isEmpty())
        failFile(QStringLiteral("Unable to create a folder without a path."));
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder))
        failFile(QStringLiteral("Unable to create the folder %1.").arg(folder));
    if (ownerOnly)
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Whether a regular file is at `path`, a link to one included.
bool isFile(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

QString lastPathSegment(const QString &path)
{
    return path.section(QLatin1Char('/'), -1);
}

} // namespace

// ---- Commands --------------------------------------------------------------------------------

QCoro::Task<QList<StagedLocalShare>> SyncEngineService::stageLocalPaths(QStringList paths)
{
    const auto alive = _aliveGuard.token();
    const QList<ExternalShareSource> sources = co_await _expandLocalShareSources(std::move(paths));
    if (!alive)
        co_return {};
    if (sources.isEmpty()) {
        _setError(QStringLiteral("No files were found to prepare for sending."));
        co_return {};
    }
    std::optional<QString> batchId;
    if (sources.size() >= 2)
        batchId = CryptoUtils::eventId();
    // A folder can hold many thousands of files: each needs a look at the disk and an id, so
    // they are made on a worker, in the order the store takes them, and handed back whole.
    auto made = std::make_shared<QList<StagedLocalShare>>();
    auto prepared = std::make_shared<SyncTransferStore::PreparedDrafts>();
    std::function<void()> makeDrafts = [sources, batchId, nowMs = _nowMs(), made, prepared] {
        for (const ExternalShareSource &source : sources) {
            DraftOptions options;
            options.batchId = batchId;
            options.relativePath = source.relativePath;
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
        _setError(QStringLiteral("Unable to prepare the selected files for sending."));
        co_return {};
    }
    _transferStore->addPreparedDrafts(std::move(*prepared));
    co_await _persistDrafts();
    if (alive)
        _emit();
    co_return drafts;
}

QCoro::Task<std::optional<StagedLocalShare>> SyncEngineService::pickAndStageLocalFile()
{
    const auto alive = _aliveGuard.token();
    const QString failurePrefix = QStringLiteral("Unable to open the file picker: ");
    QList<PickedFile> picked;
    try {
        picked = co_await _platform.host.filePicker->pickFiles(false);
    } catch (...) {
        if (alive)
            _setError(failurePrefix + describeFailure(std::current_exception()));
        co_return std::nullopt;
    }
    if (!alive || picked.isEmpty())
        co_return std::nullopt;
    const PickedFile file = picked.first();
    if (!file.path.isEmpty()) {
        auto draft = _draftFromPath(
            lastPathSegment(file.path), LocalShareIngress::manual, file.path, {}, _nowMs());
        if (!draft)
            co_return std::nullopt;
        const QList<StagedLocalShare> staged {*draft};
        co_await _addStagedDrafts(staged);
        co_return draft;
    }
    QByteArray bytes;
    try {
        if (!file.readBytes)
            throw FileOperationException(QStringLiteral("The picked file cannot be read."));
        bytes = co_await file.readBytes();
    } catch (...) {
        if (alive)
            _setError(failurePrefix + describeFailure(std::current_exception()));
        co_return std::nullopt;
    }
    if (!alive)
        co_return std::nullopt;
    StagedLocalShare draft = co_await _stageFileFromBytes(std::move(bytes), file.name);
    co_return draft;
}

QCoro::Task<QList<StagedLocalShare>> SyncEngineService::pickAndStageLocalFiles()
{
    const auto alive = _aliveGuard.token();
    std::optional<StagedLocalShare> draft;
    try {
        draft = co_await pickAndStageLocalFile();
    } catch (...) {
        if (alive)
            _setError(QStringLiteral("Unable to open file picker: ")
                + describeFailure(std::current_exception()));
        co_return {};
    }
    if (!draft)
        co_return {};
    co_return QList<StagedLocalShare> {*draft};
}

QCoro::Task<void> SyncEngineService::removeStagedFile(QString draftId)
{
    const auto alive = _aliveGuard.token();
    co_await _removeDraft(std::move(draftId));
    if (alive)
        _emit();
}

QCoro::Task<std::optional<StagedLocalShare>> SyncEngineService::consumePendingLocalShare()
{
    const auto alive = _aliveGuard.token();
    QList<NativeShareManifest> manifests
        = co_await _platform.host.fileIngress->consumePendingShares();
    if (!alive)
        co_return std::nullopt;
    const QList<StagedLocalShare> drafts
        = co_await _stageNativeShareManifests(std::move(manifests), LocalShareIngress::nativeShare);
    if (drafts.isEmpty())
        co_return std::nullopt;
    co_return drafts.last();
}

// ---- Transfer store forwarders ---------------------------------------------------------------

std::optional<FileTransferRecord> SyncEngineService::_findTransfer(const QString &transferId) const
{
    return _transferStore->findTransfer(transferId);
}

void SyncEngineService::_upsertTransfer(FileTransferRecord record)
{
    _transferStore->upsertTransfer(std::move(record),
        [this](std::optional<QString> path) { return _deleteTransferFile(std::move(path)); });
}

QCoro::Task<void> SyncEngineService::_persistTransfers()
{
    // The store writes the lists as they are when the job runs, so a later job never writes
    // an older state than an earlier one.
    return _enqueuePersistenceTask([store = _transferStore.get()] { return store->persist(); });
}

FileTransferRecord SyncEngineService::_recordTransferProgress(const FileTransferRecord &record,
    qint64 bytesTransferred, qint64 totalBytes, qint64 nowMs) const
{
    return SyncTransferStore::recordProgress(record, bytesTransferred, nowMs, totalBytes);
}

std::optional<StagedLocalShare> SyncEngineService::_findDraft(const QString &draftId) const
{
    return _transferStore->findDraft(draftId);
}

void SyncEngineService::_upsertDraft(StagedLocalShare draft)
{
    _transferStore->upsertDraft(std::move(draft));
}

QCoro::Task<void> SyncEngineService::_removeDraft(QString draftId)
{
    return _transferStore->removeDraft(std::move(draftId),
        [this](StagedLocalShare draft) { return _deleteOwnedDraftFiles(std::move(draft)); });
}

QCoro::Task<void> SyncEngineService::_persistDrafts()
{
    return _enqueuePersistenceTask(
        [store = _transferStore.get()] { return store->persistDrafts(); });
}

// ---- Staging ---------------------------------------------------------------------------------

std::optional<StagedLocalShare> SyncEngineService::_draftFromPath(QString fileName,
    LocalShareIngress ingress, QString sourcePath, DraftOptions options, qint64 nowMs)
{
    const QFileInfo source(sourcePath);
    if (sourcePath.isEmpty() || !source.isFile())
        return std::nullopt;
    StagedLocalShare draft;
    draft.draftId = CryptoUtils::eventId();
    draft.sourcePath = sourcePath;
    draft.fileName = fileName;
    draft.fileSizeBytes = options.fileSizeBytes.value_or(source.size());
    draft.createdAtMs = options.createdAtMs.value_or(nowMs);
    draft.ingress = ingress;
    draft.contentKind = options.contentKind.value_or(TransferContentKind::file);
    draft.mimeType = std::move(options.mimeType);
    draft.batchId = std::move(options.batchId);
    draft.relativePath = normalizeRelativeTransferPath(options.relativePath, fileName);
    return draft;
}

QCoro::Task<void> SyncEngineService::_addStagedDrafts(QList<StagedLocalShare> drafts)
{
    const auto alive = _aliveGuard.token();
    _transferStore->addDrafts(std::move(drafts));
    co_await _persistDrafts();
    if (alive)
        _emit();
}

QCoro::Task<StagedLocalShare> SyncEngineService::_stageFileFromBytes(QByteArray bytes, QString name)
{
    const auto alive = _aliveGuard.token();
    const QString folder = _outgoingDraftDirectory();
    makeFolder(folder, true);
    StagedLocalShare draft;
    draft.draftId = CryptoUtils::eventId();
    const QString path
        = folder + QLatin1Char('/') + draft.draftId + QLatin1Char('-') + safeFileName(name);
    draft.fileSizeBytes = bytes.size();
    draft.checksumSha256 = co_await file_jobs::writeNewFile(path, std::move(bytes));
    if (!alive)
        throw BrokenPromiseError();
    draft.sourcePath = path;
    draft.stagedPath = path;
    draft.fileName = name;
    draft.createdAtMs = _nowMs();
    draft.ingress = LocalShareIngress::manual;
    draft.contentKind = TransferContentKind::file;
    draft.relativePath = name;
    const QList<StagedLocalShare> staged {draft};
    co_await _addStagedDrafts(staged);
    co_return draft;
}

QCoro::Task<QList<ExternalShareSource>> SyncEngineService::_expandLocalShareSources(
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
            if (path.isEmpty() || seen.contains(path))
                continue;
            seen.insert(path);
            unique.append(path);
        }
        for (const QString &path : std::as_const(unique)) {
            const QFileInfo entry(path);
            if (entry.isFile()) {
                const QString name = entry.fileName();
                sources->append(ExternalShareSource {path, name, name});
            } else if (entry.isDir()) {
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

QCoro::Task<QList<StagedLocalShare>> SyncEngineService::_stageNativeShareManifests(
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
        const QString key = sourcePath + QStringLiteral("::") + fileName;
        if (keys.contains(key))
            continue;
        keys.insert(key);
        const QString batchId = manifest.batchId.value_or(QString()).trimmed();
        if (!batchId.isEmpty())
            batchIds.insert(batchId);
        kept.append(std::move(manifest));
    }
    if (kept.isEmpty())
        co_return {};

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
    if (!drafts.isEmpty())
        co_await _addStagedDrafts(drafts);
    co_return drafts;
}

QCoro::Task<void> SyncEngineService::_consumePendingNativeFileIngress()
{
    const auto alive = _aliveGuard.token();
    co_await _consumePendingShareDispatches();
    if (!alive)
        co_return;
    co_await consumePendingLocalShare();
}

QList<ShareDispatchGroup> SyncEngineService::_groupShareDispatches(
    const QList<NativeShareDispatchManifest> &manifests)
{
    QList<ShareDispatchGroup> groups;
    QHash<QString, qsizetype> indexByKey;
    for (const NativeShareDispatchManifest &manifest : manifests) {
        const QString target = manifest.targetDeviceId.trimmed();
        if (target.isEmpty())
            continue;
        const QString batchId = manifest.batchId.value_or(QString()).trimmed();
        const QString key
            = target + QStringLiteral("::") + (batchId.isEmpty() ? manifest.sourcePath : batchId);
        qsizetype index = indexByKey.value(key, -1);
        if (index < 0) {
            index = groups.size();
            indexByKey.insert(key, index);
            groups.append(ShareDispatchGroup {target, {}});
        }
        NativeShareManifest share;
        share.sourcePath = manifest.sourcePath;
        share.fileName = manifest.fileName;
        share.fileSizeBytes = manifest.fileSizeBytes;
        share.createdAtMs = manifest.createdAtMs;
        share.contentKind = manifest.contentKind;
        share.mimeType = manifest.mimeType;
        share.batchId = manifest.batchId;
        share.relativePath = manifest.relativePath;
        groups[index].manifests.append(std::move(share));
    }
    return groups;
}

QCoro::Task<void> SyncEngineService::_consumePendingShareDispatches()
{
    const auto alive = _aliveGuard.token();
    const QList<NativeShareDispatchManifest> manifests
        = co_await _platform.host.fileIngress->consumePendingShareDispatches();
    if (!alive)
        co_return;
    const QList<ShareDispatchGroup> groups = _groupShareDispatches(manifests);
    for (const ShareDispatchGroup &group : groups) {
        const QList<StagedLocalShare> drafts
            = co_await _stageNativeShareManifests(group.manifests, LocalShareIngress::manual);
        if (!alive)
            co_return;
        if (drafts.isEmpty()) {
            _setError(QStringLiteral("Unable to prepare %1 for sending.")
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

// ---- Preparing a download --------------------------------------------------------------------

QCoro::Task<PreparedOutgoingTransfer> SyncEngineService::_ensureOutgoingTransferPrepared(
    FileTransferRecord record)
{
    const auto alive = _aliveGuard.token();
    QString servedPath;
    bool isStagedCopy = false;
    QString draftChecksum;
    const QString recordStagedPath = record.stagedPath.value_or(QString());
    if (isFile(recordStagedPath)) {
        servedPath = recordStagedPath;
        isStagedCopy = true;
    } else {
        const auto draft = record.localDraftId ? _findDraft(*record.localDraftId) : std::nullopt;
        if (!draft)
            failFile(QStringLiteral("Transfer file is no longer available."));
        const PreparedDraftResult prepared = co_await _prepareDraftForTransfer(*draft);
        if (!alive)
            throw BrokenPromiseError();
        servedPath = prepared.path;
        isStagedCopy = prepared.isStagedCopy;
        draftChecksum = prepared.draft.checksumSha256;
    }

    const qint64 length = QFileInfo(servedPath).size();
    if (record.fileSizeBytes > 0 && record.fileSizeBytes != length)
        failFile(QStringLiteral("Source file changed after it was offered."));
    const qint64 size = record.fileSizeBytes > 0 ? record.fileSizeBytes : length;
    const QString checksum
        = !record.checksumSha256.isEmpty() ? record.checksumSha256 : draftChecksum;
    const std::optional<QString> stagedPath
        = isStagedCopy ? std::optional<QString>(servedPath) : std::nullopt;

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
    _emit();
    co_return PreparedOutgoingTransfer {updated, servedPath};
}

QCoro::Task<PreparedDraftResult> SyncEngineService::_prepareDraftForTransfer(StagedLocalShare draft)
{
    const auto alive = _aliveGuard.token();
    const QFileInfo source(draft.sourcePath);
    if (isFile(draft.sourcePath)) {
        const qint64 length = source.size();
        if (draft.fileSizeBytes > 0 && draft.fileSizeBytes != length)
            failFile(QStringLiteral("Source file changed after it was offered."));
        StagedLocalShare updated = draft.copyWith(draft.checksumSha256,
            draft.fileSizeBytes > 0 ? draft.fileSizeBytes : length, QString());
        // A draft that stays as it was is not written again (a run of small files would pay a
        // database commit per file for nothing).
        if (updated != draft) {
            _upsertDraft(updated);
            co_await _persistDrafts();
        }
        co_return PreparedDraftResult {updated, draft.sourcePath, false};
    }

    QString stagedPath;
    if (isFile(draft.stagedPath)) {
        stagedPath = draft.stagedPath;
    } else {
        if (!isFile(draft.sourcePath))
            failFile(QStringLiteral("Selected file is no longer available."));
        const QString folder = _outgoingDraftDirectory();
        makeFolder(folder, true);
        stagedPath = folder + QLatin1Char('/') + draft.draftId + QLatin1Char('-')
            + safeFileName(draft.fileName);
        // A leftover of an earlier copy that never reached the draft.
        co_await _deleteIfExists(stagedPath);
        co_await file_jobs::copyToNewFile(draft.sourcePath, stagedPath);
        if (!alive)
            throw BrokenPromiseError();
    }
    const qint64 size
        = draft.fileSizeBytes >= 1 ? draft.fileSizeBytes : QFileInfo(stagedPath).size();
    StagedLocalShare updated = draft.copyWith(draft.checksumSha256, size, stagedPath);
    if (updated != draft) {
        _upsertDraft(updated);
        co_await _persistDrafts();
    }
    co_return PreparedDraftResult {updated, stagedPath, true};
}

QCoro::Task<void> SyncEngineService::_unregisterDirectDownloadIfNeeded(FileTransferRecord record)
{
    if (!record.directDownloadPort || record.directDownloadToken.value_or(QString()).isEmpty())
        co_return;
    std::exception_ptr failure;
    try {
        co_await _platform.host.fileIngress->unregisterDirectTransfer(record.transferId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        qCDebug(lcTransfers).noquote()
            << QStringLiteral("Paxlume: failed to unregister native transfer %1: %2")
                   .arg(record.transferId, describeFailure(failure));
    }
}

// ---- Managed storage -------------------------------------------------------------------------

QString SyncEngineService::_outgoingDraftDirectory() const
{
    const QString base = _platform.folders.applicationSupport;
    return base.isEmpty() ? QString() : base + QLatin1Char('/') + kDraftsSubfolder;
}

QString SyncEngineService::_incomingTempDirectory() const
{
    return _platform.folders.incoming;
}

QString SyncEngineService::_ensureIncomingTempDirectory() const
{
    const QString folder = _incomingTempDirectory();
    makeFolder(folder, true);
    return folder;
}

QString SyncEngineService::_incomingTempPath(const FileTransferRecord &record) const
{
    return _incomingTempDirectory() + QLatin1Char('/')
        + safeFileName(record.transferId + QLatin1Char('-') + safeFileName(record.fileName));
}

bool SyncEngineService::_isManagedPath(const QString &path) const
{
    return !path.isEmpty()
        && (isPathWithin(path, _outgoingDraftDirectory())
            || isPathWithin(path, _incomingTempDirectory()));
}

QStringList SyncEngineService::_managedDraftPaths(const StagedLocalShare &draft) const
{
    QStringList paths;
    for (const QString &path : {draft.sourcePath, draft.stagedPath}) {
        if (_isManagedPath(path) && !paths.contains(path))
            paths.append(path);
    }
    return paths;
}

QCoro::Task<void> SyncEngineService::_deleteIfExists(std::optional<QString> path)
{
    if (!path || path->isEmpty())
        co_return;
    // Only files of our own: a path from a record never reaches a file of the user.
    if (!_isManagedPath(*path))
        co_return;
    if (!QFileInfo(*path).isFile())
        co_return;
    // On the worker: freeing a large file takes long on some file systems. Nothing of the
    // engine is touched after the wait.
    const QString doomed = *path;
    const int error = co_await file_jobs::removeFile(doomed);
    if (error == 0 || error == ENOENT || error == ENOTDIR)
        co_return;
    qCDebug(lcTransfers).noquote()
        << QStringLiteral("Paxlume: failed to delete \"%1\": %2")
               .arg(doomed, QString::fromLocal8Bit(std::strerror(error)));
}

QList<FileTransferRecord> SyncEngineService::_failInterruptedTransfers(
    QList<FileTransferRecord> &transfers, qint64 nowMs)
{
    QList<FileTransferRecord> interruptedIncoming;
    for (FileTransferRecord &record : transfers) {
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
        if (record.direction == TransferDirection::incoming)
            interruptedIncoming.append(record);
    }
    return interruptedIncoming;
}

void SyncEngineService::_notifySendersOfInterruptedTransfers()
{
    const std::optional<QString> message = QString::fromLatin1(kInterruptedTransferText);
    for (const FileTransferRecord &record : std::exchange(_interruptedIncomingTransfers, {})) {
        spawn(_notifySenderTransferStatus(
                  record, TransferPhase::failed, message, std::nullopt, std::nullopt),
            QStringLiteral("reporting an interrupted transfer"));
    }
}

// An outgoing record's staged file is its draft's copy: while a listed draft holds it, the draft
// stays sendable and the file stays.
QCoro::Task<void> SyncEngineService::_deleteTransferFile(std::optional<QString> path)
{
    if (path) {
        for (const StagedLocalShare &draft : _transferStore->drafts()) {
            if (_managedDraftPaths(draft).contains(*path))
                co_return;
        }
    }
    co_await _deleteIfExists(std::move(path));
}

QCoro::Task<void> SyncEngineService::_deleteOwnedDraftFiles(StagedLocalShare draft)
{
    const auto alive = _aliveGuard.token();
    const QStringList paths = _managedDraftPaths(draft);
    for (const QString &path : paths) {
        if (!alive)
            co_return;
        co_await _deleteIfExists(path);
    }
}

QCoro::Task<void> SyncEngineService::_cleanupExpiredTransfers()
{
    const auto alive = _aliveGuard.token();
    const qsizetype before = _transferStore->drafts().size() + _transferStore->transfers().size();
    co_await _transferStore->cleanupExpiredTransfers(
        _nowMs() - kTransferExpiryMs,
        [this](StagedLocalShare draft) { return _deleteOwnedDraftFiles(std::move(draft)); },
        [this](std::optional<QString> path) { return _deleteIfExists(std::move(path)); },
        [this](FileTransferRecord record) {
            return _unregisterDirectDownloadIfNeeded(std::move(record));
        });
    if (!alive)
        co_return;
    if (_transferStore->drafts().size() + _transferStore->transfers().size() != before)
        _emit();
}

QCoro::Task<void> SyncEngineService::_pruneManagedTransferStorage()
{
    QSet<QString> keep;
    const auto keepPath = [this, &keep](const QString &path) {
        if (_isManagedPath(path))
            keep.insert(QDir::cleanPath(path));
    };
    for (const StagedLocalShare &draft : _transferStore->drafts()) {
        for (const QString &path : _managedDraftPaths(draft))
            keepPath(path);
    }
    for (const FileTransferRecord &record : _transferStore->transfers()) {
        if (!isTerminalPhase(record.phase) && record.stagedPath)
            keepPath(*record.stagedPath);
    }
    for (const ActiveIncomingTransferDownload &download : std::as_const(_activeIncomingDownloads))
        keepPath(download.tempPath);

    namespace fs = std::filesystem;
    const QStringList roots {_outgoingDraftDirectory(), _incomingTempDirectory()};
    for (const QString &root : roots) {
        if (root.isEmpty())
            continue;
        const fs::path folder(QFile::encodeName(root).toStdString());
        std::error_code error;
        const bool exists = fs::is_directory(folder, error);
        if (error && error != std::errc::no_such_file_or_directory)
            failFile(QStringLiteral("Unable to check %1: %2")
                         .arg(root, QString::fromLocal8Bit(error.message().c_str())));
        if (!exists)
            continue;
        QStringList doomed;
        fs::directory_iterator entries(folder, error);
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            std::error_code statusError;
            // Following links: a link to a file counts as a file (and only the link goes).
            if (!fs::is_regular_file(entries->status(statusError)) || statusError)
                continue;
            const QString path = QDir::cleanPath(
                root + QLatin1Char('/') + QFile::decodeName(entries->path().filename().c_str()));
            if (!keep.contains(path))
                doomed.append(path);
        }
        if (error)
            failFile(QStringLiteral("Unable to list %1: %2")
                         .arg(root, QString::fromLocal8Bit(error.message().c_str())));
        // A failure to delete is left for the next pruning.
        for (const QString &path : std::as_const(doomed))
            co_await file_jobs::removeFile(path);
    }
}

// ---- Received files --------------------------------------------------------------------------

QCoro::Task<void> SyncEngineService::_validateDownloadedFile(
    DownloadedTransferFile file, FileTransferRecord record)
{
    // The declared size is checked against the record and against what was really written.
    if (file.fileSizeBytes != record.fileSizeBytes
        || QFileInfo(file.path).size() != file.fileSizeBytes)
        failFile(QStringLiteral("Downloaded file size mismatch."));
    const QString expected
        = !record.checksumSha256.isEmpty() ? record.checksumSha256 : file.checksumSha256;
    if (expected.isEmpty())
        co_return;
    // The digest of the bytes as they were written, when the download computed it.
    QString actual;
    if (file.receivedSha256)
        actual = *file.receivedSha256;
    else
        actual = co_await file_jobs::hashFile(file.path);
    if (actual != expected)
        failFile(QStringLiteral("Downloaded file checksum mismatch."));
}

QCoro::Task<SavedIncomingFile> SyncEngineService::_saveIncomingFile(QString sourcePath,
    QString fileName, std::optional<QString> mimeType, std::optional<QString> relativePath)
{
    Q_UNUSED(mimeType); // passed along, not used for saving
    const QString chosen = _settings.incomingDownloadDirectory.value_or(QString()).trimmed();
    const QString folder = chosen.isEmpty() ? _defaultIncomingDownloadDirectoryPath() : chosen;
    makeFolder(folder, false);
    // Safe components only: no "..", no absolute part; the folder itself is never rewritten.
    const QString relative = normalizeRelativeTransferPath(relativePath, fileName);
    const qsizetype lastSlash = relative.lastIndexOf(QLatin1Char('/'));
    const QString destinationFolder
        = lastSlash < 0 ? folder : folder + QLatin1Char('/') + relative.left(lastSlash);
    SavedIncomingFile saved = co_await _moveOrCopyFileToUniquePath(
        destinationFolder, relative.mid(lastSlash + 1), std::move(sourcePath));
    co_return saved;
}

QCoro::Task<SavedIncomingFile> SyncEngineService::_moveOrCopyFileToUniquePath(
    QString folder, QString name, QString sourcePath)
{
    makeFolder(folder, false);
    const QString base = safeFileName(name);
    for (int number = 0; number < kUniqueNameAttempts; ++number) {
        const QString candidate = number == 0 ? base : formatDuplicateSaveFileName(base, number);
        const QString destination = folder + QLatin1Char('/') + candidate;
        // Anything there is taken: a file, a folder, a dangling link.
        if (file_jobs::entryExists(destination))
            continue;
        std::exception_ptr failure;
        try {
            const QString savedPath = co_await _moveOrCopyFile(sourcePath, destination);
            co_return SavedIncomingFile {savedPath, lastPathSegment(savedPath)};
        } catch (...) {
            failure = std::current_exception();
        }
        // Taken between the check and the move: the next name.
        if (!_isPathAlreadyExistsError(failure))
            std::rethrow_exception(failure);
    }
    failFile(QStringLiteral("Unable to resolve a unique save destination."));
}

QCoro::Task<QString> SyncEngineService::_moveOrCopyFile(QString sourcePath, QString destination)
{
    try {
        file_jobs::renameNoReplace(sourcePath, destination);
        co_return destination;
    } catch (const FileOperationException &failure) {
        if (failure.osError() == EEXIST)
            throw;
    }
    // Another file system (or one that cannot rename): copy, then let the source go.
    co_await file_jobs::moveByCopy(sourcePath, destination);
    co_return destination;
}

bool SyncEngineService::_isPathAlreadyExistsError(const std::exception_ptr &failure)
{
    constexpr int kPosixExists = 17; // EEXIST
    constexpr int kWindowsExists = 183; // ERROR_ALREADY_EXISTS
    QString message;
    try {
        std::rethrow_exception(failure);
    } catch (const FileOperationException &error) {
        if (error.osError() == kPosixExists || error.osError() == kWindowsExists)
            return true;
        message = error.message();
    } catch (const std::exception &error) {
        message = QString::fromUtf8(error.what());
    } catch (...) {
        return false;
    }
    message = message.toLower();
    return message.contains(QLatin1String("file exists"))
        || message.contains(QLatin1String("already exists"));
}

QString SyncEngineService::_defaultIncomingDownloadDirectoryPath() const
{
    const QString downloads = _platform.folders.downloads.trimmed();
    if (downloads.isEmpty())
        failFile(QStringLiteral("Unable to locate the Downloads directory."));
    return downloads + QLatin1Char('/') + kDownloadsSubfolder;
}

} // namespace paxlume
