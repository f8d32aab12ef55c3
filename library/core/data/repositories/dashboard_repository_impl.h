/*
 * Passes dashboard reads to the runtime service and error clearing to its engine; nothing is
 * cached here.
 */
#pragma once

#include "core/domain/repositories/dashboard_repository.h"
#include "core/services/sync_runtime_service.h"

#include <memory>

namespace paxlume {
class DashboardRepositoryImpl final : public DashboardRepository {
public:
    explicit DashboardRepositoryImpl(SyncRuntimeService &runtime)
        : _runtime(runtime)
    {
    }

    Stream<DashboardSnapshot> watchDashboard() const override { return _runtime.watchDashboard(); }
    DashboardSnapshot currentDashboard() const override { return _runtime.currentDashboard(); }
    // The same engine call as PairingRepositoryImpl::clearError(), so clearing from either place
    // has the same effect.
    void clearError() override { return _runtime.engine().clearError(); }

private:
    SyncRuntimeService &_runtime;
};

} // namespace paxlume
