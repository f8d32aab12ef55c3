#pragma once

// The presence of the paired devices and the "Pause sync" state.
//
// SyncPresenceSchedule holds the two timers and their single-flight guards: the maintenance
// cycle and the presence refresh. It knows nothing of the engine: it is handed the work to run,
// and the rules live here: an armed earlier maintenance deadline is never postponed, a running
// cycle gets at most one rerun (its requester does not wait), and the latest presence request
// replaces the armed one (a requester during a refresh waits for its end, reruns included).
//
// SyncPresenceCoordinator owns the pause state and the flows around it (a desktop owns its state
// and mirrors it to the Android peers; other devices follow their desktops), pings the peers and
// runs the maintenance cycle through its schedule. It sees the engine through
// SyncPresenceContext.

#include "core/async/alive_guard.h"
#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "core/domain/entities/sync_entities.h"
#include "core/services/diagnostics/diagnostics_recorder.h"
#include "core/services/sync_engine_platform.h"
#include "core/services/sync_network.h"
#include "core/services/sync_peer_links.h"
#include "core/services/sync_peer_presence_service.h"
#include "core/services/sync_peer_requests.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace paxlume {

class SyncPresenceSchedule {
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
    explicit SyncPresenceSchedule(Scheduler &scheduler);
    SyncPresenceSchedule(const SyncPresenceSchedule &) = delete;
    SyncPresenceSchedule &operator=(const SyncPresenceSchedule &) = delete;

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

// What the presence coordinator sees of the engine: its state of the moment, the links, the
// stored pause flag and the maintenance steps of the others.
class SyncPresenceContext {
public:
    virtual ~SyncPresenceContext() = default;

    // The runtime services run (started, not stopping) / are being stopped.
    virtual bool isRunning() const = 0;
    virtual bool isStopping() const = 0;
    virtual bool isAppInForeground() const = 0;
    virtual DeviceIdentity localIdentity() const = 0;
    virtual QList<PairedPeer> peers() const = 0;

    // The links. Whether the peer API's client runs now; a probe without it finds the peer
    // offline, a health read without it fails.
    virtual bool hasPeerClient() const = 0;
    virtual QCoro::Task<PeerHealthProbeResult> probeHealth(PairedPeer peer) = 0;
    virtual QCoro::Task<PeerHealthStatus> fetchHealth(PairedPeer peer) = 0;
    virtual QCoro::Task<PeerSendOutcome> send(PairedPeer peer, PeerMessage message) = 0;

    // One ping: the control links brought up to the peers first (never fails), then the devices
    // discovery holds and the control-connected ones, stamped seen after the probes, and what
    // the probes found, merged into the peers by the engine.
    virtual QCoro::Task<void> refreshControlLinks() = 0;
    virtual QList<DiscoveredPeer> discoveredPeers() const = 0;
    virtual QStringList controlConnectedDeviceIds() const = 0;
    virtual void markDiscoveredPeersSeen() = 0;
    virtual QCoro::Task<void> applyPingSnapshot(PeerPingSnapshot snapshot) = 0;

    virtual QCoro::Task<void> savePaused(bool paused) = 0;
    virtual void emitChange() = 0;
    virtual void setError(QString text) = 0;
    virtual std::shared_ptr<DiagnosticsRecorder> diagnostics() const = 0;

    // The maintenance steps of the others, in the cycle's order around this coordinator's own,
    // and when the next clipboard delivery is due (none: no due delivery can go out now).
    virtual QCoro::Task<void> flushClipboardOutbox() = 0;
    virtual QCoro::Task<void> pruneSeenEvents() = 0;
    virtual QCoro::Task<void> refreshPendingClipboardEvent() = 0;
    virtual std::optional<qint64> nextClipboardAttemptAtMs() = 0;
};

class SyncPresenceCoordinator final : public SyncPauseRequestHandler {
public:
    static constexpr auto kUnknownPauseSender = "Unknown paired device for pause request.";
    static constexpr auto kPauseNeedsDesktop
        = "Pause sync is only available when paired to a desktop device.";
    static constexpr auto kPauseNotTaken = "Unable to update pause sync on paired desktop devices.";
    static constexpr auto kPauseOnlyFromDesktop
        = "Pause sync state can only be mirrored from a paired desktop device.";

    // `scheduler` must outlive the coordinator; `paused` is the stored state.
    SyncPresenceCoordinator(Scheduler &scheduler, SyncEngineTimings timings, bool paused,
        std::unique_ptr<SyncPresenceContext> context);
    SyncPresenceCoordinator(const SyncPresenceCoordinator &) = delete;
    SyncPresenceCoordinator &operator=(const SyncPresenceCoordinator &) = delete;

    // --- Pause ---
    bool isPaused() const override { return _paused; }
    // The paused test of sending (clipboard and transfers): the pause state on a desktop, never
    // on other devices.
    bool isLocalOutboundPaused() const;
    // See SyncEngineService::setPaused.
    QCoro::Task<bool> setPaused(bool paused);
    // A desktop takes the request of any paired device (and mirrors it); another device takes
    // only its desktops' state. Fails with an HttpException otherwise.
    QCoro::Task<bool> onPauseSyncRequest(bool paused, QString senderDeviceId) override;
    // Another device takes the state of its paired desktops (a maintenance step).
    QCoro::Task<void> refreshRemoteDesktopPauseState();

    // --- Presence ---
    // Probes the peers that are not control-connected, stamps the discovered devices seen and
    // hands what it found to the engine.
    QCoro::Task<void> pingPeers();
    // A ping through the presence refresh's single flight, `delayMs` from now (none: the
    // engine's presence delay).
    void schedulePresenceRefresh(std::optional<qint64> delayMs = std::nullopt);
    // The next maintenance cycle `delayMs` from now (none: the foreground or background delay,
    // shortened to the next due clipboard delivery); only while running.
    void refreshMaintenanceSchedule(std::optional<qint64> delayMs = std::nullopt);
    // One cycle: ping, clipboard outbox, desktop pause state, seen events, pending event. A
    // failure is recorded; the next cycle is armed after it.
    QCoro::Task<void> runMaintenanceCycle();

    // Stops the timers for good (shut-down).
    QCoro::Task<void> dispose();
    // Back to the first-run state: the timers stopped and dropped (a fresh schedule is made at
    // the next use), not paused.
    QCoro::Task<void> reset();

private:
    friend class SyncEngineTestAccess;

    SyncPresenceSchedule &_schedule();
    bool _ownsPauseState() const;
    QCoro::Task<void> _storePaused(bool paused, bool emitChange);
    QCoro::Task<void> _applyOwnedPause(bool paused);
    QCoro::Task<bool> _setPausedOnDesktops(bool paused);
    QCoro::Task<void> _pushPauseMirrorToAndroidPeers(bool paused);

    Scheduler &_scheduler;
    const SyncEngineTimings _timings;
    const std::unique_ptr<SyncPresenceContext> _context;
    bool _paused = false;
    // Made at first use.
    std::unique_ptr<SyncPresenceSchedule> _scheduleInstance;
    AliveGuard _aliveGuard; // declared last: tokens die first
};

} // namespace paxlume
