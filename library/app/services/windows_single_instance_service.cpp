/*
 * Hands out one process-wide instance whose first dispose drops the pending activations and whose
 * later calls share the same completed result.
 */
#include "app/services/windows_single_instance_service.h"

namespace paxlume {

WindowsSingleInstanceService &WindowsSingleInstanceService::instance()
{
    static WindowsSingleInstanceService service;
    return service;
}

QCoro::Task<void> WindowsSingleInstanceService::dispose()
{
    if (!_disposing) {
        _pendingActivations.clear();
        _disposing = SharedFuture<void>::completed();
    }
    return toTask(*_disposing);
}

} // namespace paxlume
