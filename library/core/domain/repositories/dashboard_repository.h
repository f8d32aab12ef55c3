#pragma once

// The dashboard: device, peers, flags and the last error.
// The implementation forwards to the sync runtime and its engine: results and failures are theirs.

#include "core/async/broadcast_stream.h"
#include "core/domain/entities/sync_models.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace paxlume {

class DashboardRepository {
public:
    virtual ~DashboardRepository() = default;

    virtual Stream<DashboardSnapshot> watchDashboard() const = 0;
    virtual DashboardSnapshot currentDashboard() const = 0;
    virtual void clearError() = 0;
};

} // namespace paxlume
