#include "core/services/sync_transfer_store.h"

#include "core/async/spawn.h"
#include "core/services/storage_service.h"

#include <algorithm>
#include <cmath>

namespace paxlume {

namespace {

// About 285,000 years: far beyond anything shown, far below what a qint64 holds.
constexpr double kMaxEtaMs = 9e15;

} // namespace

SyncTransferStore::SyncTransferStore(
    QList<StagedLocalShare> drafts, QList<FileTransferRecord> transfers, StorageService &storage)
    : _drafts(std::move(drafts))
    , _transfers(std::move(transfers))
    , _storage(storage)
{
}

// ---- Drafts ----------------------------------------------------------------------------------

void SyncTransferStore::addDraft(StagedLocalShare draft)
{
    _drafts.prepend(std::move(draft));
}

void SyncTransferStore::upsertDraft(StagedLocalShare draft)
{
    for (StagedLocalShare &existing : _drafts) {
        if (existing.draftId == draft.draftId) {
            existing = std::move(draft);
            return;
        }
    }
    _drafts.prepend(std::move(draft));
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
    co_await deleteDraftFiles(removed);
    if (!alive)
        co_return;
    co_await _storage.saveTransferDrafts(_drafts);
}

// ---- Transfers -------------------------------------------------------------------------------

void SyncTransferStore::upsertTransfer(
    FileTransferRecord record, const DeleteIfExists &deleteIfExists)
{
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
    co_await _storage.saveTransferDrafts(_drafts);
    co_await _storage.saveTransfers(_transfers);
}

void SyncTransferStore::clear()
{
    _drafts.clear();
    _transfers.clear();
}

QList<FileTransferRecord> SyncTransferStore::clearHistory()
{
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

    QList<FileTransferRecord> expiredTransfers;
    QList<FileTransferRecord> keptTransfers;
    for (FileTransferRecord &record : _transfers) {
        const bool expired = !isTerminalPhase(record.phase) && record.createdAtMs < cutoffMs;
        (expired ? expiredTransfers : keptTransfers).append(std::move(record));
    }
    _transfers = std::move(keptTransfers);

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
