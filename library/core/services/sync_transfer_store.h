#pragma once

// The staged drafts and the transfer records, in the order the screens show them: new entries
// in front of the lists read at start-up (drafts newest first, transfers most recently updated
// first).

#include "core/domain/entities/sync_models.h"

#include <QList>

namespace paxlume {

class StorageService;

class SyncTransferStore {
public:
    static constexpr qsizetype kMaxTransfers = 100;

    // `storage` must outlive the store.
    SyncTransferStore(QList<StagedLocalShare> drafts, QList<FileTransferRecord> transfers,
        StorageService &storage);

    const QList<StagedLocalShare> &drafts() const { return _drafts; }
    const QList<FileTransferRecord> &transfers() const { return _transfers; }
    FileTransferSnapshot snapshot() const { return FileTransferSnapshot {_drafts, _transfers}; }

    // Forgets every draft and transfer in memory.
    void clear();

private:
    friend class SyncEngineTestAccess;

    QList<StagedLocalShare> _drafts;
    QList<FileTransferRecord> _transfers;
    StorageService &_storage;
};

} // namespace paxlume
