#pragma once

// The engine's two timers and their single-flight guards: the maintenance cycle and the presence
// refresh. It knows nothing of the engine: the engine hands it the work to run, and the rules
// live here: an armed earlier maintenance deadline is never postponed, a running cycle gets at
// most one rerun (its requester does not wait), and the latest presence request replaces the
// armed one (a requester during a refresh waits for its end, reruns included).

#include "core/async/alive_guard.h"
#include "core/async/scheduler.h"
#include "core/async/shared_future.h"

#include <QCoroTask>

#include <functional>
#include <optional>

namespace paxlume {

class SyncPresenceCoordinator {
public:
    using Work = std::function<QCoro::Task<void>()>;

    // The five steps of one maintenance cycle, run in this order while `isStopping` answers
    // false just before each.
    struct MaintenanceSteps {
        std::function<bool()> isStopping;
        Work pingPeers;
        Work flushOutbox;
        Work refreshRemotePauseState;
        Work pruneSeenEvents;
        Work refreshPendingEvent;
    };

    // `scheduler` must outlive the coordinator.
    explicit SyncPresenceCoordinator(Scheduler &scheduler);
    SyncPresenceCoordinator(const SyncPresenceCoordinator &) = delete;
    SyncPresenceCoordinator &operator=(const SyncPresenceCoordinator &) = delete;

    // Arms the maintenance timer `delayMs` from now unless one is armed for no later; when it
    // fires, `cycle` starts without being awaited (its failure goes to the spawn reporter).
    void scheduleMaintenance(qint64 delayMs, Work cycle);
    // One cycle over the steps; a call during a cycle asks for one more pass and returns at once.
    // A failed step ends the cycle and reaches the caller. Gives whether this call ran the cycle
    // (false: skipped, because disposed, stopping, or another cycle runs).
    QCoro::Task<bool> runMaintenanceCycle(MaintenanceSteps steps);

    // Replaces the armed presence timer by one `delayMs` from now running `task`.
    void schedulePairingPresenceRefresh(qint64 delayMs, Work task);
    // Runs `task` unless a refresh runs; then asks for one rerun and waits for the running
    // refresh to end, its reruns included.
    QCoro::Task<void> runPairingPresenceRefresh(Work task);

    // Stops both timers and ignores every later request; a running cycle or refresh stops at its
    // next check, and callers waiting for a refresh go on. Safe to call twice.
    QCoro::Task<void> dispose();

    bool isDisposed() const { return _disposed; }
    std::optional<qint64> maintenanceDueAtMs() const { return _maintenanceDueAtMs; }
    bool isMaintenanceRunning() const { return _maintenanceRunning; }
    bool isPresenceRefreshArmed() const { return _presenceRefreshTimer.isPending(); }

private:
    Scheduler &_scheduler;

    TimerHandle _maintenanceTimer;
    std::optional<qint64> _maintenanceDueAtMs;
    bool _maintenanceRunning = false;
    bool _maintenanceRerunRequested = false;

    TimerHandle _presenceRefreshTimer;
    bool _presenceRefreshRunning = false;
    bool _presenceRefreshRerunRequested = false;
    std::optional<Completer<void>> _presenceRefreshDone;

    bool _disposed = false;
    AliveGuard _aliveGuard; // declared last: tokens die first
};

} // namespace paxlume
