/*
 * Keeps a sync engine's periodic upkeep going and its pause flag in step with the paired devices.
 * A timer of the schedule starts the coordinator's cycle, which hands its steps back to the
 * schedule's single flight and arms the next timer once they end; the presence timer reaches the
 * same ping through a flight of its own. Either object can be destroyed while one of its
 * coroutines is suspended, so a method that needs members after an await takes an alive token
 * before it and checks the token first. Engine state is read again after a wait for the same
 * reason.
 */
#include "core/services/sync_presence_coordinator.h"

#include "core/logging.h"

#include "core/async/spawn.h"
#include "core/async/when_all.h"
#include "core/services/diagnostics/stack_trace.h"
#include "core/services/platform_profile.h"
#include "core/services/sync_exceptions.h"

#include <algorithm>
#include <vector>

namespace paxlume {

SyncPresenceSchedule::SyncPresenceSchedule(Scheduler &scheduler)
    : _scheduler(scheduler)
{
}

// The earlier deadline wins. With the clock at 1000 and a timer due at 5000, a delay of 6000 (due
// 7000) is dropped together with its `cycle`, while a delay of 2000 (due 3000) replaces the timer.
void SyncPresenceSchedule::scheduleMaintenance(qint64 delayMs, Work cycle)
{
    if (_disposed)
        return;
    const qint64 dueAtMs = _scheduler.clock().nowMs() + std::max<qint64>(delayMs, 0);
    if (_maintenanceDueAtMs && *_maintenanceDueAtMs <= dueAtMs)
        return;
    _maintenanceTimer.cancel();
    _maintenanceDueAtMs = dueAtMs;
    _maintenanceTimer = _scheduler.schedule(delayMs, [this, cycle = std::move(cycle)] {
        // Cleared before the cycle starts: a deadline that has passed is earlier than every new
        // one, so leaving it set would make scheduleMaintenance turn down each later request and
        // end the upkeep.
        _maintenanceDueAtMs.reset();
        if (!_disposed)
            spawn(cycle(), QStringLiteral("maintenance cycle"));
    });
}

QCoro::Task<bool> SyncPresenceSchedule::runMaintenanceCycle(MaintenanceSteps steps)
{
    if (_disposed || steps.isStopping())
        co_return false;
    // However many calls arrive during a pass, they set one flag and so share one more pass. That
    // pass uses the running call's steps; the steps given here are dropped.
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
            // Cleared before the first step, so that a request made during this pass, even by one
            // of its own steps, still leads to another.
            _maintenanceRerunRequested = false;
            for (const Work *step : order) {
                if (_disposed || steps.isStopping())
                    break;
                // A step may end with this schedule destroyed, as when the coordinator is reset
                // meanwhile. Only the local token may be read then, and the result is still true
                // because this call did run the cycle.
                co_await (*step)();
                if (!alive)
                    co_return true;
            }
            // Leaving the step loop early does not leave this one: the disposed and stopping tests
            // are repeated here so that a pending rerun cannot start another pass.
            another = _maintenanceRerunRequested && !_disposed && !steps.isStopping();
        }
    } catch (...) {
        // Without this a failed step would leave the flag set, and every later cycle would be
        // skipped as a rerun request.
        if (alive)
            _maintenanceRunning = false;
        throw;
    }
    _maintenanceRunning = false;
    co_return true;
}

void SyncPresenceSchedule::schedulePairingPresenceRefresh(qint64 delayMs, Work task)
{
    if (_disposed)
        return;
    _presenceRefreshTimer = _scheduler.schedule(delayMs, [this, task = std::move(task)] {
        if (!_disposed)
            spawn(runPairingPresenceRefresh(task), QStringLiteral("presence refresh"));
    });
}

// Callers that join a running refresh get only its end: their own `task` is dropped, and a failure
// reaches just the caller that runs the loop, since the completer carries no error.
QCoro::Task<void> SyncPresenceSchedule::runPairingPresenceRefresh(Work task)
{
    if (_disposed)
        co_return;
    if (_presenceRefreshRunning && _presenceRefreshDone) {
        _presenceRefreshRerunRequested = true;
        // The future is held locally because the end of the refresh empties the member while this
        // caller still waits.
        const SharedFuture<void> done = _presenceRefreshDone->future();
        co_await done;
        co_return;
    }
    const auto alive = _aliveGuard.token();
    _presenceRefreshRunning = true;
    _presenceRefreshDone.emplace();
    // The state is reset and the completer taken out of the member before the waiters are
    // released, so a waiter that asks for a new refresh straight away finds none running and
    // starts its own.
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

// Nothing is awaited here, so a step or task already under way may still be going when this
// returns; it meets the disposed flag after its current await.
QCoro::Task<void> SyncPresenceSchedule::dispose()
{
    if (_disposed)
        co_return;
    _disposed = true;
    _maintenanceTimer.cancel();
    _maintenanceDueAtMs.reset();
    _maintenanceRerunRequested = false;
    _presenceRefreshTimer.cancel();
    _presenceRefreshRerunRequested = false;
    // Releases the waiters now instead of after the running task, which may be in the middle of
    // slow network probes.
    if (_presenceRefreshDone)
        _presenceRefreshDone->complete();
}

// ---- SyncPresenceCoordinator -----------------------------------------------------------------

SyncPresenceCoordinator::SyncPresenceCoordinator(Scheduler &scheduler, SyncEngineTimings timings,
    bool paused, std::unique_ptr<SyncPresenceContext> context)
    : _scheduler(scheduler)
    , _timings(timings)
    , _context(std::move(context))
    , _paused(paused)
{
}

SyncPresenceSchedule &SyncPresenceCoordinator::_schedule()
{
    if (!_scheduleInstance)
        _scheduleInstance = std::make_unique<SyncPresenceSchedule>(_scheduler);
    return *_scheduleInstance;
}

// The disposed schedule is kept, so later requests reach it and are ignored. Dropping it, as
// reset() does, would let _schedule() make a working one again.
QCoro::Task<void> SyncPresenceCoordinator::dispose()
{
    if (_scheduleInstance)
        co_await _scheduleInstance->dispose();
}

QCoro::Task<void> SyncPresenceCoordinator::reset()
{
    const auto alive = _aliveGuard.token();
    // Moved out of the member before the await, so a request that comes in meanwhile gets a fresh
    // schedule instead of the one being disposed. The old one is destroyed at the end of this
    // block, which ends its tokens for a cycle still suspended in it.
    if (auto schedule = std::move(_scheduleInstance)) {
        co_await schedule->dispose();
        if (!alive)
            co_return;
    }
    // Changes only the flag in memory: nothing is saved or published here.
    _paused = false;
}

// ---- Presence --------------------------------------------------------------------------------

QCoro::Task<void> SyncPresenceCoordinator::pingPeers()
{
    const auto alive = _aliveGuard.token();
    if (!_context->isRunning() || !_context->hasPeerClient())
        co_return;
    // Must come before the ping: the control-connected ids are read after it, and those peers
    // count as reachable without a probe.
    co_await _context->refreshControlLinks();
    if (!alive || !_context->isRunning())
        co_return;

    // Each probe uses the client of its moment; a restart in between makes the device
    // unreachable for this ping, never revoked.
    SyncPeerPresenceService::HealthProbe probe
        = [this, alive](PairedPeer peer) -> QCoro::Task<PeerHealthProbeResult> {
        // The probe can be called after the coordinator is gone, so the token is tested before
        // `_context` is touched. The outer lambda is a plain function that returns a task, so its
        // captures are needed only during the call.
        if (!alive) {
            return []() -> QCoro::Task<PeerHealthProbeResult> {
                co_return PeerHealthProbeFailure::offline;
            }();
        }
        return _context->probeHealth(std::move(peer));
    };
    const PeerPingSnapshot snapshot
        = co_await SyncPeerPresenceService::pingPeers(std::move(probe), _context->discoveredPeers(),
            _context->peers(), _context->controlConnectedDeviceIds(), &_scheduler.clock());
    // Verdicts reached while the engine was stopping are thrown away, as probes cut off by the
    // stop say nothing about the peers.
    if (!alive || !_context->isRunning())
        co_return;
    _context->markDiscoveredPeersSeen();
    co_await _context->applyPingSnapshot(snapshot);
}

void SyncPresenceCoordinator::schedulePresenceRefresh(std::optional<qint64> delayMs)
{
    // Only a stop refuses the request here. Whether the engine runs and has a client is tested by
    // pingPeers when the timer fires.
    if (_context->isStopping())
        return;
    // The schedule runs it through its single flight.
    _schedule().schedulePairingPresenceRefresh(
        delayMs.value_or(_timings.presenceRefreshDelayMs), [this] { return pingPeers(); });
}

void SyncPresenceCoordinator::refreshMaintenanceSchedule(std::optional<qint64> delayMs)
{
    if (!_context->isRunning())
        return;
    qint64 delay = 0;
    if (delayMs) {
        delay = *delayMs;
    } else {
        delay = _context->isAppInForeground() ? _timings.foregroundMaintenanceDelayMs
                                              : _timings.backgroundMaintenanceDelayMs;
        // The clipboard can only shorten the wait. With a delay of 60000, a delivery due in 2000
        // gives 2000, one overdue by 500 gives 0, and one due in 90000 leaves 60000. A delay
        // passed by the caller skips this.
        if (const auto nextAttemptAtMs = _context->nextClipboardAttemptAtMs()) {
            delay = std::min(
                delay, std::max<qint64>(*nextAttemptAtMs - _scheduler.clock().nowMs(), 0));
        }
    }
    _schedule().scheduleMaintenance(delay, [this] { return runMaintenanceCycle(); });
}

QCoro::Task<void> SyncPresenceCoordinator::runMaintenanceCycle()
{
    const auto alive = _aliveGuard.token();
    SyncPresenceSchedule::MaintenanceSteps steps;
    steps.isStopping = [this] { return _context->isStopping(); };
    steps.pingPeers = [this] { return pingPeers(); };
    steps.flushOutbox = [this] { return _context->flushClipboardOutbox(); };
    steps.refreshRemotePauseState = [this] { return refreshRemoteDesktopPauseState(); };
    steps.pruneSeenEvents = [this] { return _context->pruneSeenEvents(); };
    steps.refreshPendingEvent = [this] { return _context->refreshPendingClipboardEvent(); };
    std::exception_ptr failure;
    bool ran = true;
    try {
        ran = co_await _schedule().runMaintenanceCycle(std::move(steps));
    } catch (...) {
        // Kept for later so that success and failure share the alive test and the re-arming below;
        // one failed cycle must not end the chain.
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    // A request that found a cycle running got a rerun of it; that cycle re-arms the timer when
    // it ends. Re-arming here too would, with a retry already due, fire the timer again on the
    // next loop turn and again find the cycle running: a busy loop for as long as it runs.
    if (!failure && !ran && _scheduleInstance && _scheduleInstance->isMaintenanceRunning())
        co_return;
    if (failure) {
        if (const auto diagnostics = _context->diagnostics()) {
            ErrorOptions options;
            // Spawned, not awaited, so that writing the record does not hold up the next cycle.
            spawn(diagnostics->recordError(failure, QStringLiteral("maintenance_cycle_failed"),
                      QStringLiteral("Maintenance cycle failed."), options),
                QStringLiteral("recording a diagnostics error"));
        }
        qCDebug(lcEngine).noquote()
            << QStringLiteral("Paxlume maintenance cycle failed: ") + failureWithStack(failure);
    }
    // Also reached when the cycle was skipped because of a stop; the running test inside then arms
    // nothing.
    refreshMaintenanceSchedule();
}

// ---- Pause -----------------------------------------------------------------------------------

bool SyncPresenceCoordinator::_ownsPauseState() const
{
    return PlatformProfile::isDesktopPlatformLabel(_context->localIdentity().platform);
}

bool SyncPresenceCoordinator::isLocalOutboundPaused() const
{
    return SyncPeerPresenceService::isLocalOutboundPaused(_context->localIdentity(), _paused);
}

// The flag changes before it is saved, so isPaused() gives the new state during the write. If the
// save throws, the flag keeps the new value and no change is published.
QCoro::Task<void> SyncPresenceCoordinator::_storePaused(bool paused, bool emitChange)
{
    const auto alive = _aliveGuard.token();
    _paused = paused;
    co_await _context->savePaused(paused);
    if (alive && emitChange)
        _context->emitChange();
}

// A desktop's own state: stored, sent to the Android peers, then published (also when it did
// not change, so that every asker sees the answer).
QCoro::Task<void> SyncPresenceCoordinator::_applyOwnedPause(bool paused)
{
    const auto alive = _aliveGuard.token();
    _paused = paused;
    co_await _context->savePaused(paused);
    if (!alive)
        co_return;
    // The phones are told only after the state is stored, and the change is published only after
    // their sends have ended, so a slow phone delays it.
    co_await _pushPauseMirrorToAndroidPeers(paused);
    if (alive)
        _context->emitChange();
}

QCoro::Task<bool> SyncPresenceCoordinator::setPaused(bool paused)
{
    const auto alive = _aliveGuard.token();
    if (_ownsPauseState()) {
        co_await _applyOwnedPause(paused);
        co_return true;
    }

    // Needed before asking: with no desktop the answers would be an empty list, which counts as
    // full agreement.
    if (SyncPeerPresenceService::pairedDesktopPeers(_context->peers()).isEmpty()) {
        _context->setError(QString::fromLatin1(kPauseNeedsDesktop));
        co_return false;
    }
    const bool taken = co_await _setPausedOnDesktops(paused);
    if (!alive)
        co_return false;
    if (taken) {
        co_await _storePaused(paused, true);
        co_return true;
    }
    // The desktops may now disagree. If a pause was asked for and desktop A took it while B was
    // unreachable, the refresh below can read A as paused and store true here, although this call
    // returns false.
    _context->setError(QString::fromLatin1(kPauseNotTaken));
    co_await refreshRemoteDesktopPauseState();
    co_return false;
}

// Every paired desktop asked at once; true when each of them answered the wanted state (a
// desktop that cannot be reached counts as keeping its state).
QCoro::Task<bool> SyncPresenceCoordinator::_setPausedOnDesktops(bool paused)
{
    const PeerMessage message = peer_message::SetPause {paused};
    std::vector<QCoro::Task<PeerSendOutcome>> asks;
    for (const PairedPeer &desktop : SyncPeerPresenceService::pairedDesktopPeers(_context->peers()))
        asks.push_back(_context->send(desktop, message));
    const std::vector<PeerSendOutcome> answers = co_await whenAll(std::move(asks));
    co_return std::all_of(answers.begin(), answers.end(),
        [paused](const PeerSendOutcome &answer) { return answer.paused == paused; });
}

// A phone that cannot be told learns the state from its next health read or control hello.
QCoro::Task<void> SyncPresenceCoordinator::_pushPauseMirrorToAndroidPeers(bool paused)
{
    if (!_ownsPauseState())
        co_return;
    const PeerMessage message = peer_message::SetPause {paused};
    std::vector<QCoro::Task<PeerSendOutcome>> sends;
    for (const PairedPeer &phone : SyncPeerPresenceService::pairedAndroidPeers(_context->peers()))
        sends.push_back(_context->send(phone, message));
    co_await whenAll(std::move(sends));
}

QCoro::Task<bool> SyncPresenceCoordinator::onPauseSyncRequest(bool paused, QString senderDeviceId)
{
    const auto alive = _aliveGuard.token();
    // A copy, because peers() returns a temporary list that is gone after the loop.
    std::optional<PairedPeer> sender;
    for (const PairedPeer &peer : _context->peers()) {
        if (peer.identity.deviceId == senderDeviceId) {
            sender = peer;
            break;
        }
    }
    if (_ownsPauseState()) {
        if (!sender)
            throw HttpException(QString::fromLatin1(kUnknownPauseSender));
        // The mirror goes to all paired Android peers, the sender included when it is one.
        co_await _applyOwnedPause(paused);
        // Another request may have changed the flag during the await, so the state of now is
        // answered, not the one asked for.
        co_return alive ? _paused : paused;
    }

    if (!sender || !PlatformProfile::isDesktopPlatformLabel(sender->identity.platform))
        throw HttpException(QString::fromLatin1(kPauseOnlyFromDesktop));
    // The comparison is made before the call overwrites the flag: a repeated state is saved again
    // but not published.
    co_await _storePaused(paused, _paused != paused);
    co_return alive ? _paused : paused;
}

QCoro::Task<void> SyncPresenceCoordinator::refreshRemoteDesktopPauseState()
{
    const auto alive = _aliveGuard.token();
    if (_ownsPauseState() || !_context->isRunning() || !_context->hasPeerClient())
        co_return;
    SyncPeerPresenceService::HealthFetch fetch
        = [this, alive](PairedPeer peer) -> QCoro::Task<PeerHealthStatus> {
        if (!alive)
            throw HttpException(QStringLiteral("Device is shutting down."));
        return _context->fetchHealth(std::move(peer));
    };
    const std::optional<bool> remote
        = co_await SyncPeerPresenceService::fetchRemoteDesktopPauseState(
            std::move(fetch), _context->peers());
    // Without a paired desktop the answer is false: a device left with no desktop to follow is
    // not kept paused.
    if (!alive || !_context->isRunning() || !remote || *remote == _paused)
        co_return;
    // Reached only on a real difference, so a cycle that learns nothing new writes nothing. When
    // no desktop answered, the last known state stays, paused or not.
    co_await _storePaused(*remote, true);
}

} // namespace paxlume
