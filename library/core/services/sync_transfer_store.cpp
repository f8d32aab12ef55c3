#include "core/services/sync_transfer_store.h"

#include "core/async/later.h"
#include "core/async/spawn.h"
#include "core/services/storage_service.h"
#include "core/services/transfer/file_jobs.h"

#include <algorithm>
#include <cmath>

namespace paxlume {

namespace {

// About 285,000 years: far beyond anything shown, far below what a qint64 holds.
constexpr double kMaxEtaMs = 9e15;

const QString &idOf(const StagedLocalShare &draft)
{
    return draft.draftId;
}

const QString &idOf(const FileTransferRecord &record)
{
    return record.transferId;
}

// The first entry under each changed id, in list order.
template <class R>
QList<R> changedEntries(const QList<R> &list, QSet<QString> wanted)
{
    QList<R> entries;
    for (const R &entry : list) {
        if (wanted.isEmpty())
            break;
        if (wanted.remove(idOf(entry)))
            entries.append(entry);
    }
    return entries;
}

// A list newest first cut into slices of at most `size`, the slice of the oldest entries first,
// each in list order: writing them in turn stores the list as one write would.
template <class R>
QList<QList<R>> oldestSliceFirst(const QList<R> &list, qsizetype size)
{
    QList<QList<R>> slices;
    for (qsizetype end = list.size(); end > 0; end -= size) {
        const qsizetype begin = std::max<qsizetype>(0, end - size);
        slices.append(list.mid(begin, end - begin));
    }
    if (slices.isEmpty())
        slices.append(QList<R>());
    return slices;
}

} // namespace

// ---- Change notes ----------------------------------------------------------------------------

void SyncTransferStore::PendingChanges::changed(const QString &id)
{
    if (replaceAll)
        return;
    removedIds.remove(id);
    changedIds.insert(id);
}

void SyncTransferStore::PendingChanges::removed(const QString &id)
{
    if (replaceAll)
        return;
    changedIds.remove(id);
    removedIds.insert(id);
}

void SyncTransferStore::PendingChanges::rewriteAll()
{
    replaceAll = true;
    changedIds.clear();
    removedIds.clear();
}

void SyncTransferStore::PendingChanges::restore(const PendingChanges &taken)
{
    if (taken.replaceAll) {
        rewriteAll();
        return;
    }
    // A note made since the write began is the newer one.
    for (const QString &id : taken.changedIds) {
        if (!removedIds.contains(id))
            changed(id);
    }
    for (const QString &id : taken.removedIds) {
        if (!changedIds.contains(id))
            removed(id);
    }
}

SyncTransferStore::SyncTransferStore(
    QList<StagedLocalShare> drafts, QList<FileTransferRecord> transfers, StorageService &storage)
    : _drafts(std::move(drafts))
    , _transfers(std::move(transfers))
    , _storage(storage)
{
    // The tables may hold other rows than the lists given: the first write replaces them.
    _draftChanges.rewriteAll();
    _transferChanges.rewriteAll();
}

// ---- Drafts ----------------------------------------------------------------------------------

void SyncTransferStore::addDraft(StagedLocalShare draft)
{
    _draftChanges.changed(draft.draftId);
    _drafts.prepend(std::move(draft));
}

void SyncTransferStore::addDrafts(QList<StagedLocalShare> drafts)
{
    addPreparedDrafts(prepareDrafts(drafts));
}

SyncTransferStore::PreparedDrafts SyncTransferStore::prepareDrafts(
    const QList<StagedLocalShare> &drafts)
{
    PreparedDrafts prepared;
    prepared.frontFirst.reserve(drafts.size());
    prepared.ids.reserve(drafts.size());
    for (auto draft = drafts.crbegin(); draft != drafts.crend(); ++draft) {
        prepared.frontFirst.append(*draft);
        prepared.ids.insert(draft->draftId);
    }
    return prepared;
}

void SyncTransferStore::addPreparedDrafts(PreparedDrafts drafts)
{
    if (!_draftChanges.replaceAll) {
        if (!_draftChanges.removedIds.isEmpty()) {
            for (const QString &id : std::as_const(drafts.ids))
                _draftChanges.removedIds.remove(id);
        }
        if (_draftChanges.changedIds.isEmpty())
            _draftChanges.changedIds = std::move(drafts.ids);
        else
            _draftChanges.changedIds.unite(drafts.ids);
    }
    if (_drafts.isEmpty()) {
        _drafts = std::move(drafts.frontFirst);
        return;
    }
    drafts.frontFirst.append(std::move(_drafts));
    _drafts = std::move(drafts.frontFirst);
}

void SyncTransferStore::upsertDraft(StagedLocalShare draft)
{
    _draftChanges.changed(draft.draftId);
    for (StagedLocalShare &existing : _drafts) {
        if (existing.draftId == draft.draftId) {
            existing = std::move(draft);
            return;
        }
    }
    _drafts.prepend(std::move(draft));
}

void SyncTransferStore::_draftRemoved(const QString &draftId)
{
    if (findDraft(draftId))
        _draftChanges.changed(draftId);
    else
        _draftChanges.removed(draftId);
}

std::optional<StagedLocalShare> SyncTransferStore::findDraft(const QString &draftId) const
{
    for (const StagedLocalShare &draft : _drafts) {
        if (draft.draftId == draftId)
            return draft;
    }
    return std::nullopt;
}

QCoro::Task<void> SyncTransferStore::removeDraft(QString draftId, DeleteDraftFiles deleteDraftFiles)
{
    const auto found = std::find_if(_drafts.cbegin(), _drafts.cend(),
        [&draftId](const StagedLocalShare &draft) { return draft.draftId == draftId; });
    if (found == _drafts.cend())
        co_return;
    const auto alive = _aliveGuard.token();
    const StagedLocalShare removed = *found;
    _drafts.erase(found);
    _draftRemoved(draftId);
    co_await deleteDraftFiles(removed);
    if (!alive)
        co_return;
    // A transfer that just ended usually consumes its draft: its record goes in the same
    // commit, and the transfer's own persist that follows finds nothing left to write.
    co_await persist();
}

// ---- Transfers -------------------------------------------------------------------------------

void SyncTransferStore::upsertTransfer(
    FileTransferRecord record, const DeleteIfExists &deleteIfExists)
{
    _transferChanges.changed(record.transferId);
    for (FileTransferRecord &existing : _transfers) {
        if (existing.transferId == record.transferId) {
            existing = std::move(record);
            return;
        }
    }
    _transfers.prepend(std::move(record));
    // Oldest first: from the end, finished records only, so that a bound reached by a large
    // folder never drops a transfer that is still running (nor the record just added).
    for (qsizetype index = _transfers.size() - 1; index >= 1 && _transfers.size() > kMaxTransfers;
         --index) {
        if (!isTerminalPhase(_transfers.at(index).phase))
            continue;
        const FileTransferRecord dropped = _transfers.takeAt(index);
        _transferChanges.removed(dropped.transferId);
        spawn(deleteIfExists(dropped.stagedPath),
            QStringLiteral("deleting the staged file of a dropped transfer"));
    }
}

std::optional<FileTransferRecord> SyncTransferStore::findTransfer(const QString &transferId) const
{
    for (const FileTransferRecord &record : _transfers) {
        if (record.transferId == transferId)
            return record;
    }
    return std::nullopt;
}

FileTransferRecord SyncTransferStore::recordProgress(
    const FileTransferRecord &record, qint64 bytesTransferred, qint64 nowMs, qint64 totalBytes)
{
    const qint64 total = std::max<qint64>(totalBytes, 0);
    const qint64 transferred = std::clamp<qint64>(bytesTransferred, 0, total);
    const qint64 startedAtMs = record.progressStartedAtMs.value_or(nowMs);

    std::optional<double> speed = record.smoothedBytesPerSec;
    if (record.lastProgressAtMs && *record.lastProgressAtMs < nowMs
        && transferred > record.bytesTransferred) {
        const double sample = double(transferred - record.bytesTransferred) * 1000.0
            / double(nowMs - *record.lastProgressAtMs);
        speed = speed ? kSpeedSampleWeight * sample + (1.0 - kSpeedSampleWeight) * *speed : sample;
    }

    std::optional<qint64> etaMs;
    const bool usableSpeed = speed && std::isfinite(*speed) && *speed > 0;
    if (nowMs - startedAtMs >= kEtaMinElapsedMs && transferred >= kEtaMinBytes && usableSpeed) {
        const qint64 remaining = std::clamp<qint64>(total - transferred, 0, total);
        // std::llround rounds halves away from zero; a crawl is capped instead of overflowing.
        const double exactMs = std::min(double(remaining) / *speed * 1000.0, kMaxEtaMs);
        etaMs = remaining == 0 ? 0 : qint64(std::llround(exactMs));
    }

    FileTransferRecord::Changes changes;
    changes.bytesTransferred = transferred;
    changes.updatedAtMs = nowMs;
    changes.lastProgressAtMs = nowMs;
    changes.progressStartedAtMs = startedAtMs;
    changes.smoothedBytesPerSec = speed;
    changes.etaMs = etaMs;
    changes.fileSizeBytes = totalBytes >= 1 ? totalBytes : record.fileSizeBytes;
    return record.copyWith(changes);
}

QCoro::Task<void> SyncTransferStore::persist()
{
    return _write(true, true);
}

QCoro::Task<void> SyncTransferStore::persistDrafts()
{
    return _write(true, false);
}

QCoro::Task<void> SyncTransferStore::_write(bool drafts, bool transfers)
{
    const auto alive = _aliveGuard.token();
    // A write that goes in slices runs alone: one taken after it writes what changed meanwhile,
    // and must land after it.
    while (_slicedWrite) {
        SharedFuture<void> running = *_slicedWrite;
        co_await running;
        if (!alive)
            co_return;
    }
    const PendingChanges draftsTaken
        = drafts ? std::exchange(_draftChanges, {}) : PendingChanges {};
    const PendingChanges transfersTaken
        = transfers ? std::exchange(_transferChanges, {}) : PendingChanges {};
    if (draftsTaken.isEmpty() && transfersTaken.isEmpty())
        co_return;

    // Many drafts (a large folder staged) go in slices, oldest first as a whole write would
    // insert them, each in a transaction of its own, with the loop's other work between them.
    // The first slice carries every other change (and, for a whole rewrite, empties the table).
    // A crash in between keeps the slices written: each row is a whole draft. Picking out the
    // changed drafts of a long list runs on a worker, over a copy of the list as it is now.
    const bool manyDrafts = draftsTaken.replaceAll ? _drafts.size() > kRowsPerSlice
                                                   : draftsTaken.changedIds.size() > kRowsPerSlice;
    std::optional<Completer<void>> slicing;
    if (manyDrafts) {
        slicing.emplace();
        _slicedWrite = slicing->future();
    }
    StorageService::ListChanges<StagedLocalShare> draftChanges;
    draftChanges.replaceAll = draftsTaken.replaceAll;
    QList<QList<StagedLocalShare>> laterSlices;
    if (manyDrafts) {
        auto slices = std::make_shared<QList<QList<StagedLocalShare>>>();
        std::function<void()> pick = [list = _drafts, taken = draftsTaken, slices] {
            *slices = oldestSliceFirst(
                taken.replaceAll ? list : changedEntries(list, taken.changedIds), kRowsPerSlice);
        };
        co_await file_jobs::runOnWorker(std::move(pick));
        if (!alive) {
            slicing->complete();
            co_return;
        }
        draftChanges.upserted = slices->takeFirst();
        laterSlices = std::move(*slices);
    } else {
        draftChanges.upserted
            = draftsTaken.replaceAll ? _drafts : changedEntries(_drafts, draftsTaken.changedIds);
    }
    draftChanges.removedIds = draftsTaken.removedIds.values();
    StorageService::ListChanges<FileTransferRecord> transferChanges;
    transferChanges.replaceAll = transfersTaken.replaceAll;
    transferChanges.upserted = transfersTaken.replaceAll
        ? _transfers
        : changedEntries(_transfers, transfersTaken.changedIds);
    transferChanges.removedIds = transfersTaken.removedIds.values();

    std::exception_ptr failure;
    try {
        co_await _storage.saveTransferChanges(std::move(draftChanges), std::move(transferChanges));
        while (!laterSlices.isEmpty()) {
            co_await yieldToLoop();
            StorageService::ListChanges<StagedLocalShare> slice;
            slice.upserted = laterSlices.takeFirst();
            co_await _storage.saveTransferChanges(std::move(slice), {});
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (slicing) {
        if (alive)
            _slicedWrite.reset();
        slicing->complete();
    }
    if (failure) {
        // Rows already written are written again: harmless, and simpler than sorting them out.
        if (alive) {
            _draftChanges.restore(draftsTaken);
            _transferChanges.restore(transfersTaken);
        }
        std::rethrow_exception(failure);
    }
}

void SyncTransferStore::clear()
{
    _drafts.clear();
    _transfers.clear();
    _draftChanges.rewriteAll();
    _transferChanges.rewriteAll();
}

QList<FileTransferRecord> SyncTransferStore::clearHistory()
{
    _transferChanges.rewriteAll();
    return std::exchange(_transfers, {});
}

QCoro::Task<void> SyncTransferStore::cleanupExpiredTransfers(qint64 cutoffMs,
    DeleteDraftFiles deleteDraftFiles, DeleteIfExists deleteIfExists,
    UnregisterDirectDownload unregisterDirectDownload)
{
    QList<StagedLocalShare> expiredDrafts;
    QList<StagedLocalShare> keptDrafts;
    for (StagedLocalShare &draft : _drafts)
        (draft.createdAtMs < cutoffMs ? expiredDrafts : keptDrafts).append(std::move(draft));
    _drafts = std::move(keptDrafts);
    for (const StagedLocalShare &draft : std::as_const(expiredDrafts))
        _draftRemoved(draft.draftId);

    QList<FileTransferRecord> expiredTransfers;
    QList<FileTransferRecord> keptTransfers;
    for (FileTransferRecord &record : _transfers) {
        const bool expired = !isTerminalPhase(record.phase) && record.createdAtMs < cutoffMs;
        (expired ? expiredTransfers : keptTransfers).append(std::move(record));
    }
    _transfers = std::move(keptTransfers);
    for (const FileTransferRecord &record : std::as_const(expiredTransfers))
        _transferChanges.removed(record.transferId);

    // The functions belong to the store's owner, which goes with the store.
    const auto alive = _aliveGuard.token();
    for (const StagedLocalShare &draft : std::as_const(expiredDrafts)) {
        if (!alive)
            co_return;
        co_await deleteDraftFiles(draft);
    }
    for (const FileTransferRecord &record : std::as_const(expiredTransfers)) {
        if (!alive)
            co_return;
        co_await deleteIfExists(record.stagedPath);
        if (!alive)
            co_return;
        co_await unregisterDirectDownload(record);
    }
    if (!alive)
        co_return;
    co_await persist();
}

} // namespace paxlume
