/*
 * Reads the history from the runtime service and passes sending, copying and clearing to its
 * engine, without keeping entries here.
 */
#pragma once

#include "core/domain/repositories/history_repository.h"
#include "core/services/sync_runtime_service.h"

#include <memory>

namespace paxlume {
class HistoryRepositoryImpl final : public HistoryRepository {
public:
    explicit HistoryRepositoryImpl(SyncRuntimeService &runtime)
        : _runtime(runtime)
    {
    }

    Stream<QList<HistoryEntry>> watchHistory() const override { return _runtime.watchHistory(); }
    QList<HistoryEntry> currentHistory() const override { return _runtime.currentHistory(); }
    QCoro::Task<void> sendHistoryEntry(HistoryEntry entry) override
    {
        // The entry arrives by value and is moved on, so the returned task does not depend on the
        // caller's own object through this layer.
        return _runtime.engine().sendHistoryEntry(std::move(entry));
    }
    QCoro::Task<void> copyHistoryEntry(HistoryEntry entry) override
    {
        return _runtime.engine().copyHistoryEntry(std::move(entry));
    }
    QCoro::Task<void> clearHistory() override { return _runtime.engine().clearHistory(); }

private:
    SyncRuntimeService &_runtime;
};

} // namespace paxlume
