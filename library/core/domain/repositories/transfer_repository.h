#pragma once

// Staged files and file transfers.
// The implementation forwards to the sync runtime and its engine: results and failures are theirs.

#include "core/async/broadcast_stream.h"
#include "core/domain/entities/sync_models.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace paxlume {

class TransferRepository {
public:
    virtual ~TransferRepository() = default;

    virtual Stream<FileTransferSnapshot> watchTransfers() const = 0;
    virtual FileTransferSnapshot currentTransfers() const = 0;
};

} // namespace paxlume
