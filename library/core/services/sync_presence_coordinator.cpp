#include "core/services/sync_presence_coordinator.h"

#include "core/async/spawn.h"

namespace paxlume {

SyncPresenceCoordinator::SyncPresenceCoordinator(Scheduler &scheduler)
    : _scheduler(scheduler)
{
}

void SyncPresenceCoordinator::scheduleMaintenance(qint64 delayMs, Work cycle)
{
    if (_disposed)
        return;
    const qint64 dueAtMs = _scheduler.clock().nowMs() + std::max<qint64>(delayMs, 0);
    if (_maintenanceDueAtMs && *_maintenanceDueAtMs <= dueAtMs)
        return;
    _maintenanceTimer.cancel();
    _maintenanceDueAtMs = dueAtMs;
    _maintenanceTimer = _scheduler.schedule(delayMs, [this, cycle = std::move(cycle)] {
        _maintenanceDueAtMs.reset();
        if (!_disposed)
            spawn(cycle(), QStringLiteral("maintenance cycle"));
    });
}

QCoro::Task<bool> SyncPresenceCoordinator::runMaintenanceCycle(MaintenanceSteps steps)
{
    if (_disposed || steps.isStopping())
        co_return false;
    if (_maintenanceRunning) {
        _maintenanceRerunRequested = true;
        co_return false;
    }
    const auto alive = _aliveGuard.token();
    _maintenanceRunning = true;
    const Work *const order[] = {&steps.pingPeers, &steps.flushOutbox,
        &steps.refreshRemotePauseState, &steps.pruneSeenEvents, &steps.refreshPendingEvent};
    try {
        bool another = true;
        while (another) {
            _maintenanceRerunRequested = false;
            for (const Work *step : order) {
                if (_disposed || steps.isStopping())
                    break;
                co_await (*step)();
                if (!alive)
                    co_return true;
            }
            another = _maintenanceRerunRequested && !_disposed && !steps.isStopping();
        }
    } catch (...) {
        if (alive)
            _maintenanceRunning = false;
        throw;
    }
    _maintenanceRunning = false;
    co_return true;
}

void SyncPresenceCoordinator::schedulePairingPresenceRefresh(qint64 delayMs, Work task)
{
    if (_disposed)
        return;
    _presenceRefreshTimer = _scheduler.schedule(delayMs, [this, task = std::move(task)] {
        if (!_disposed)
            spawn(runPairingPresenceRefresh(task), QStringLiteral("presence refresh"));
    });
}

QCoro::Task<void> SyncPresenceCoordinator::runPairingPresenceRefresh(Work task)
{
    if (_disposed)
        co_return;
    if (_presenceRefreshRunning && _presenceRefreshDone) {
        _presenceRefreshRerunRequested = true;
        const SharedFuture<void> done = _presenceRefreshDone->future();
        co_await done;
        co_return;
    }
    const auto alive = _aliveGuard.token();
    _presenceRefreshRunning = true;
    _presenceRefreshDone.emplace();
    const auto finish = [this] {
        _presenceRefreshRunning = false;
        if (auto done = std::exchange(_presenceRefreshDone, std::nullopt))
            done->complete();
    };
    try {
        do {
            _presenceRefreshRerunRequested = false;
            if (_disposed)
                break;
            co_await task();
            if (!alive)
                co_return;
        } while (_presenceRefreshRerunRequested && !_disposed);
    } catch (...) {
        if (alive)
            finish();
        throw;
    }
    finish();
}

QCoro::Task<void> SyncPresenceCoordinator::dispose()
{
    if (_disposed)
        co_return;
    _disposed = true;
    _maintenanceTimer.cancel();
    _maintenanceDueAtMs.reset();
    _maintenanceRerunRequested = false;
    _presenceRefreshTimer.cancel();
    _presenceRefreshRerunRequested = false;
    if (_presenceRefreshDone)
        _presenceRefreshDone->complete();
}

} // namespace paxlume
