#include "core/services/sync_transfer_store.h"

namespace paxlume {

SyncTransferStore::SyncTransferStore(
    QList<StagedLocalShare> drafts, QList<FileTransferRecord> transfers, StorageService &storage)
    : _drafts(std::move(drafts))
    , _transfers(std::move(transfers))
    , _storage(storage)
{
}

void SyncTransferStore::clear()
{
    _drafts.clear();
    _transfers.clear();
}

} // namespace paxlume
