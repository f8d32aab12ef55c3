#pragma once

// The library's side of the single-instance mechanism. On Linux the host owns it (a user-only
// local socket that hands "send files" requests and deep links to the running host), so this side
// keeps only its list of activation requests, which nothing fills here, and a disposal that the
// quit sequence and the root view's disposal share.

#include "core/async/shared_future.h"

#include <QCoroTask>
#include <QStringList>

#include <memory>
#include <optional>

namespace paxlume {

class WindowsSingleInstanceService {
public:
    // The process-wide service.
    static WindowsSingleInstanceService &instance();

    const QStringList &pendingActivations() const { return _pendingActivations; }

    // Clears the list once; every call gets the same future.
    QCoro::Task<void> dispose();

private:
    QStringList _pendingActivations;
    std::optional<SharedFuture<void>> _disposing;
};

} // namespace paxlume
