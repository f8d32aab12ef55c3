#pragma once

// The connection state, and clipboard text sent by hand.
// The implementation forwards to the sync runtime and its engine: results and failures are theirs.

#include "core/async/broadcast_stream.h"
#include "core/domain/entities/sync_models.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace paxlume {

class SyncRepository {
public:
    virtual ~SyncRepository() = default;

    virtual Stream<SyncStateSnapshot> watchSyncState() const = 0;
    virtual SyncStateSnapshot currentSyncState() const = 0;
    virtual QCoro::Task<void> sendClipboardText(QString text, bool isSensitive, bool isManual) = 0;
};

} // namespace paxlume
