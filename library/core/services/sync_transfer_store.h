#pragma once

// The staged drafts and the transfer records, in the order the screens show them: new entries
// in front of the lists read at start-up (drafts newest first, transfers most recently updated
// first). The only place where they live while the engine runs.
//
// Synchronous operations never wait, so a record read and replaced in one step cannot change in
// between. Nothing here persists on its own except removeDraft, persist and the expiry: callers
// persist when a phase or a durable field changes, never per progress report.
//
// The store notes which entries changed or left since the lists were last written, and a write
// touches only their rows (the first write after construction or a clear replaces the tables
// whole), so the cost of persisting does not grow with the length of the lists. A write that
// finds nothing changed touches no storage: of several persists queued one after another, the
// first writes what all of them changed.

#include "core/async/alive_guard.h"
#include "core/async/shared_future.h"
#include "core/domain/entities/sync_models.h"

#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace paxlume {

class StorageService;

class SyncTransferStore {
public:
    // The transfer list after an insertion holds at most this many records.
    static constexpr qsizetype kMaxTransfers = 100;
    // No time to finish is given before a transfer ran this long ...
    static constexpr qint64 kEtaMinElapsedMs = 1'500;
    // ... or before this many bytes arrived: early samples swing too much to be shown.
    static constexpr qint64 kEtaMinBytes = 262'144;
    // Weight of a new speed sample against the smoothed speed so far.
    static constexpr double kSpeedSampleWeight = 0.2;
    // Drafts written in one transaction at most, when many changed at once: about 2 ms of the
    // loop each (encoding and inserting a draft takes a few microseconds).
    static constexpr qsizetype kRowsPerSlice = 500;

    // Deletes the managed files of a draft.
    using DeleteDraftFiles = std::function<QCoro::Task<void>(StagedLocalShare)>;
    // Deletes a file when it exists (an absent or empty path does nothing).
    using DeleteIfExists = std::function<QCoro::Task<void>(std::optional<QString>)>;
    // Removes the direct-download registration of a transfer; never fails.
    using UnregisterDirectDownload = std::function<QCoro::Task<void>(FileTransferRecord)>;

    // `storage` must outlive the store.
    SyncTransferStore(QList<StagedLocalShare> drafts, QList<FileTransferRecord> transfers,
        StorageService &storage);

    const QList<StagedLocalShare> &drafts() const { return _drafts; }
    const QList<FileTransferRecord> &transfers() const { return _transfers; }
    FileTransferSnapshot snapshot() const { return FileTransferSnapshot {_drafts, _transfers}; }

    // --- Drafts ---
    // In front, without looking for an equal id.
    void addDraft(StagedLocalShare draft);
    // The same for each draft in turn (the last one ends in front), at a fraction of the cost.
    void addDrafts(QList<StagedLocalShare> drafts);
    // New drafts made ready for addPreparedDrafts, on any thread: many thousands of them (a
    // large folder) took the loop several milliseconds to order and note.
    struct PreparedDrafts {
        QList<StagedLocalShare> frontFirst;
        QSet<QString> ids;
    };
    static PreparedDrafts prepareDrafts(const QList<StagedLocalShare> &drafts);
    void addPreparedDrafts(PreparedDrafts drafts);
    // Replaces the draft with the same id in place, else adds it in front.
    void upsertDraft(StagedLocalShare draft);
    std::optional<StagedLocalShare> findDraft(const QString &draftId) const;
    // When found: removes it, awaits deleting its files, then saves the remaining drafts (with
    // any transfer changes noted meanwhile, in the same transaction).
    QCoro::Task<void> removeDraft(QString draftId, DeleteDraftFiles deleteDraftFiles);

    // --- Transfers ---
    // Replaces the record with the same id in place; a new one goes in front. When the list
    // then holds more than kMaxTransfers, finished records (saved, rejected, failed) are dropped
    // from the end, and deleting their staged files is started without being awaited. Records
    // still under way are never dropped, so the list can exceed the bound while more than
    // kMaxTransfers of them run.
    void upsertTransfer(FileTransferRecord record, const DeleteIfExists &deleteIfExists);
    std::optional<FileTransferRecord> findTransfer(const QString &transferId) const;
    // The record with the progress of `bytesTransferred` of `totalBytes` at `nowMs`: smoothed
    // speed and time to finish. The store is not changed; the caller upserts the result.
    static FileTransferRecord recordProgress(
        const FileTransferRecord &record, qint64 bytesTransferred, qint64 nowMs, qint64 totalBytes);

    // Saves the drafts and the transfers as they are when it runs, in one transaction. On a
    // failure the changes stay noted for the next write.
    QCoro::Task<void> persist();
    // The same for the drafts alone.
    QCoro::Task<void> persistDrafts();

    // Forgets every draft and transfer in memory, persisting nothing (clear-all-data).
    void clear();
    // Empties the transfer list and gives what it held; drafts stay. Persists nothing.
    QList<FileTransferRecord> clearHistory();

    // Removes drafts created before `cutoffMs` and unfinished transfers created before it, with
    // their files and direct-download registrations, then persists. Finished transfers never
    // expire.
    QCoro::Task<void> cleanupExpiredTransfers(qint64 cutoffMs, DeleteDraftFiles deleteDraftFiles,
        DeleteIfExists deleteIfExists, UnregisterDirectDownload unregisterDirectDownload);

private:
    friend class SyncEngineTestAccess;

    // What changed in one list since it was last written. The two sets never share an id.
    struct PendingChanges {
        bool replaceAll = false;
        QSet<QString> changedIds;
        QSet<QString> removedIds;

        bool isEmpty() const { return !replaceAll && changedIds.isEmpty() && removedIds.isEmpty(); }
        void changed(const QString &id);
        void removed(const QString &id);
        void rewriteAll();
        // Notes again what a failed write took, without undoing what changed since.
        void restore(const PendingChanges &taken);
    };

    QCoro::Task<void> _write(bool drafts, bool transfers);
    // A removed id whose list still holds an entry under it (drafts may share ids) is written
    // from that entry instead of being deleted.
    void _draftRemoved(const QString &draftId);

    QList<StagedLocalShare> _drafts;
    QList<FileTransferRecord> _transfers;
    PendingChanges _draftChanges;
    PendingChanges _transferChanges;
    // Set while a write goes in slices; later writes wait for it.
    std::optional<SharedFuture<void>> _slicedWrite;
    StorageService &_storage;
    AliveGuard _aliveGuard; // declared last: tokens die first
};

} // namespace paxlume
