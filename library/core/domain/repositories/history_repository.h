#pragma once

// The clipboard history.
// The implementation forwards to the sync runtime and its engine: results and failures are theirs.

#include "core/async/broadcast_stream.h"
#include "core/domain/entities/sync_models.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace paxlume {

class HistoryRepository {
public:
    virtual ~HistoryRepository() = default;

    virtual Stream<QList<HistoryEntry>> watchHistory() const = 0;
    virtual QList<HistoryEntry> currentHistory() const = 0;
    virtual QCoro::Task<void> sendHistoryEntry(HistoryEntry entry) = 0;
    virtual QCoro::Task<void> copyHistoryEntry(HistoryEntry entry) = 0;
    virtual QCoro::Task<void> clearHistory() = 0;
};

} // namespace paxlume
