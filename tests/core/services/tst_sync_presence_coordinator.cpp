// The maintenance and presence-refresh scheduler on a manual scheduler: deadlines, single flight
// with one rerun, replacement of the presence timer, stopping and disposal. Then the coordinator
// over a fake engine: the pause state owned by a desktop or following the desktops, its mirror to
// the Android peers, and the ping.

#include "support/async_test_support.h"

#include "core/async/later.h"
#include "core/async/scheduler.h"
#include "core/services/sync_exceptions.h"
#include "core/services/sync_presence_coordinator.h"

#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// A step that waits until the test releases it, counting its runs.
struct GatedStep {
    // Raised on entry, before the wait, so a run that is still parked at the gate is already
    // counted.
    int runs = 0;
    // Engaged only while a run is parked. Each run makes its own, so a gate that was released once
    // never lets a later run through.
    std::optional<Completer<void>> gate;

    SyncPresenceSchedule::Work work()
    {
        // The lambda is a plain function that passes the pointer to a static coroutine, where the
        // parameter is copied into the coroutine frame. The Work object may go away while the run
        // is suspended, but the step itself must outlive the run.
        return [this] { return run(this); };
    }
    static QCoro::Task<void> run(GatedStep *self)
    {
        ++self->runs;
        self->gate.emplace();
        // Taken before suspending and kept in the coroutine frame, so the wait does not depend on
        // the optional, which release() empties.
        const SharedFuture<void> wait = self->gate->future();
        co_await wait;
    }
    void release()
    {
        // The exchange empties the member before complete() is called. If the waiting run resumes
        // at once and a rerun enters run(), the gate that rerun creates is left in place. Without
        // a parked run this does nothing.
        if (gate)
            std::exchange(gate, std::nullopt)->complete();
        // Lets the resumed coroutines move on, so that a test can check counts straight after
        // release().
        runPostedWork();
    }
};

struct CountingStep {
    int runs = 0;
    // Optional log shared by several steps to show their relative order; when null, the step only
    // counts.
    QStringList *order = nullptr;
    QString name;

    SyncPresenceSchedule::Work work()
    {
        return [this] { return run(this); };
    }
    static QCoro::Task<void> run(CountingStep *self)
    {
        ++self->runs;
        if (self->order)
            self->order->append(self->name);
        // Makes this function a coroutine. It never suspends, so the step is finished when the
        // call returns.
        co_return;
    }
};

QCoro::Task<void> failingStep()
{
    // Thrown inside a coroutine, so the exception is kept in the task and reaches whoever awaits
    // it, not whoever calls the function. The unreachable co_return below is what makes this a
    // coroutine.
    throw std::runtime_error("step failed");
    co_return;
}

// The fake engine looks only at the id and the platform. Host, port and token just fill the
// record, for example "token-phone" for the id "phone".
PairedPeer pairedPeer(const QString &deviceId, const QString &platform)
{
    PairedPeer peer;
    peer.identity.deviceId = deviceId;
    peer.identity.platform = platform;
    peer.host = QStringLiteral("127.0.0.1");
    peer.port = 1;
    peer.token = QStringLiteral("token-") + deviceId;
    return peer;
}

// The engine as the coordinator sees it. A peer takes a SetPause unless unreachable; a desktop
// answers a health read with the state it took.
class FakePresenceContext final : public SyncPresenceContext {
public:
    // isRunning() and isStopping() are both derived from this flag and are always opposites, so
    // clearing it in the middle of a call plays an engine that begins to stop.
    bool running = true;
    bool clientRuns = true;
    DeviceIdentity identity;
    QList<PairedPeer> pairedPeers;
    // Ids of the peers that cannot be reached. For these send() returns an outcome not marked
    // delivered, while fetchHealth() throws, so the coordinator meets both forms of failure.
    QSet<QString> unreachable;
    // Written by a delivered send() and read back by fetchHealth(), which lets a desktop report
    // the pause it took earlier. An id with no entry reads as false.
    QHash<QString, bool> peerPaused;
    QList<DiscoveredPeer> discovered;
    // What the coordinator did, in order: "refresh", "probe <id>", "seen", "apply",
    // "send <id> <paused>", "save <paused>", "emit", "error <text>".
    QStringList calls;
    // Called by each probe.
    std::function<void()> onProbe;

    bool isRunning() const override { return running; }
    bool isStopping() const override { return !running; }
    bool isAppInForeground() const override { return true; }
    DeviceIdentity localIdentity() const override { return identity; }
    QList<PairedPeer> peers() const override { return pairedPeers; }

    bool hasPeerClient() const override { return clientRuns; }
    QCoro::Task<PeerHealthProbeResult> probeHealth(PairedPeer peer) override
    {
        calls.append(QStringLiteral("probe ") + peer.identity.deviceId);
        if (onProbe)
            onProbe();
        // Each probe ends as offline, which is enough here: the ping tests check the order of the
        // calls, not the health results.
        co_return PeerHealthProbeFailure::offline;
    }
    QCoro::Task<PeerHealthStatus> fetchHealth(PairedPeer peer) override
    {
        // A health read leaves no entry in calls, so the expected lists show only its effects,
        // such as a following "save 1".
        if (unreachable.contains(peer.identity.deviceId))
            throw HttpException(QStringLiteral("offline"));
        PeerHealthStatus status;
        status.deviceId = peer.identity.deviceId;
        status.platform = peer.identity.platform;
        status.paused = peerPaused.value(peer.identity.deviceId);
        co_return status;
    }
    QCoro::Task<PeerSendOutcome> send(PairedPeer peer, PeerMessage message) override
    {
        // std::get throws when the message holds another alternative, so a coordinator that sent
        // anything but a SetPause would fail the test here.
        const bool paused = std::get<peer_message::SetPause>(message).paused;
        const QString deviceId = peer.identity.deviceId;
        // Recorded before the reachability check, so an attempt on an unreachable peer is listed
        // too. The bool is formatted as a number: true for "phone" gives "send phone 1".
        calls.append(QStringLiteral("send %1 %2").arg(deviceId).arg(paused));
        PeerSendOutcome outcome;
        if (!unreachable.contains(deviceId)) {
            peerPaused.insert(deviceId, paused);
            outcome.delivered = true;
            outcome.paused = paused;
        }
        co_return outcome;
    }

    QCoro::Task<void> refreshControlLinks() override
    {
        calls.append(QStringLiteral("refresh"));
        co_return;
    }
    QList<DiscoveredPeer> discoveredPeers() const override { return discovered; }
    QStringList controlConnectedDeviceIds() const override { return {}; }
    void markDiscoveredPeersSeen() override { calls.append(QStringLiteral("seen")); }
    QCoro::Task<void> applyPingSnapshot(PeerPingSnapshot snapshot) override
    {
        Q_UNUSED(snapshot);
        calls.append(QStringLiteral("apply"));
        co_return;
    }

    QCoro::Task<void> savePaused(bool paused) override
    {
        calls.append(QStringLiteral("save %1").arg(paused));
        co_return;
    }
    void emitChange() override { calls.append(QStringLiteral("emit")); }
    void setError(QString text) override { calls.append(QStringLiteral("error ") + text); }
    std::shared_ptr<DiagnosticsRecorder> diagnostics() const override { return nullptr; }

    // The clipboard steps finish at once and leave no trace in calls, so they cannot disturb the
    // expected lists.
    QCoro::Task<void> flushClipboardOutbox() override { co_return; }
    QCoro::Task<void> pruneSeenEvents() override { co_return; }
    QCoro::Task<void> refreshPendingClipboardEvent() override { co_return; }
    std::optional<qint64> nextClipboardAttemptAtMs() override { return std::nullopt; }
};

// A coordinator over a fake engine on `platform` with these peers.
struct PresenceBed {
    // Declared before the coordinator, which is constructed with it. Members are destroyed in
    // reverse order, so the scheduler is still there while the coordinator is torn down.
    ManualScheduler scheduler;
    // Not owned: the coordinator receives the fake through a unique_ptr, and this pointer is good
    // only as long as the coordinator keeps it.
    FakePresenceContext *context = nullptr;
    std::unique_ptr<SyncPresenceCoordinator> coordinator;

    PresenceBed(const QString &platform, QList<PairedPeer> peers, bool paused = false)
    {
        auto fake = std::make_unique<FakePresenceContext>();
        // Must be taken before the move below, which leaves the local unique_ptr null. Identity
        // and peers are also filled in first, so they are in place when the constructor runs.
        context = fake.get();
        context->identity.deviceId = QStringLiteral("self");
        context->identity.platform = platform;
        context->pairedPeers = std::move(peers);
        coordinator = std::make_unique<SyncPresenceCoordinator>(
            scheduler, SyncEngineTimings {}, paused, std::move(fake));
    }
};

// Builds the entry that setError() records, so the expected lists can use the coordinator's own
// text constants.
QString error(const char *text)
{
    return QStringLiteral("error ") + QString::fromLatin1(text);
}

} // namespace

// Qt Test calls a slot once per row of the slot with the same name and the suffix _data, or once
// if there is none. Each test builds its own scheduler and schedule or bed, so no state passes
// from one to the next.
class TestSyncPresenceCoordinator : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void maintenanceDeadlines_data();
    void maintenanceDeadlines();
    void maintenanceFiresCycleOnce();
    void cycleRunsStepsInOrder();
    void requestsDuringCycleGiveOneRerun();
    void failingStepEndsCycleAndReachesCaller();
    void stoppingEndsCycleAtNextCheck();
    void presenceRefreshLatestRequestWins();
    void presenceCallerWaitsForRunningRefreshAndRerun();
    void nothingAfterDispose();

    void desktopOwnsPauseAndMirrorsItToAndroid();
    void desktopRefusesUnknownSender();
    void followerPausesThroughItsDesktops_data();
    void followerPausesThroughItsDesktops();
    void followerTakesOnlyItsDesktopsState();
    void pingStampsDiscoveredPeersAfterTheProbes_data();
    void pingStampsDiscoveredPeersAfterTheProbes();
};

// Arm a first deadline, then ask again: the armed time that results.
void TestSyncPresenceCoordinator::maintenanceDeadlines_data()
{
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("second");
    // Relative to the start time. Every row follows min(first, max(0, second)): 3000 and 120000
    // give 3000, while 8000 and -5 give 0.
    QTest::addColumn<qint64>("armed");

    QTest::newRow("120 s never postpones 3 s") << qint64(3'000) << qint64(120'000) << qint64(3'000);
    QTest::newRow("0 s replaces 8 s") << qint64(8'000) << qint64(0) << qint64(0);
    QTest::newRow("3 s replaces 8 s") << qint64(8'000) << qint64(3'000) << qint64(3'000);
    QTest::newRow("equal keeps") << qint64(8'000) << qint64(8'000) << qint64(8'000);
    QTest::newRow("negative is now") << qint64(8'000) << qint64(-5) << qint64(0);
}

void TestSyncPresenceCoordinator::maintenanceDeadlines()
{
    QFETCH(qint64, first);
    QFETCH(qint64, second);
    QFETCH(qint64, armed);
    ManualScheduler scheduler;
    SyncPresenceSchedule coordinator(scheduler);
    // The due time is an absolute clock value, so the offset in each row is added to this reading.
    const qint64 start = scheduler.clock().nowMs();
    int fired = 0;
    // Counts in a plain lambda and returns a task from an inner lambda without captures. The
    // captured reference is used before any coroutine starts, so no coroutine frame depends on the
    // closure staying alive.
    const auto cycle = [&fired]() -> QCoro::Task<void> {
        ++fired;
        return []() -> QCoro::Task<void> { co_return; }();
    };
    coordinator.scheduleMaintenance(first, cycle);
    coordinator.scheduleMaintenance(second, cycle);
    QCOMPARE(coordinator.maintenanceDueAtMs(), start + armed);
    // A replaced deadline must take its timer with it; a leftover timer would show as 2 here and
    // could fire the cycle again.
    QCOMPARE(scheduler.pendingTimerCount(), 1);
    // For the rows with 0 this advances by nothing, and the timer that is already due must still
    // fire.
    scheduler.advanceMs(armed);
    QCOMPARE(fired, 1);
    // Firing clears the deadline. If it stayed set, a later request could be measured against a
    // time that has passed.
    QVERIFY(!coordinator.maintenanceDueAtMs());
}

void TestSyncPresenceCoordinator::maintenanceFiresCycleOnce()
{
    ManualScheduler scheduler;
    SyncPresenceSchedule coordinator(scheduler);
    int fired = 0;
    const auto cycle = [&fired]() -> QCoro::Task<void> {
        ++fired;
        return []() -> QCoro::Task<void> { co_return; }();
    };
    coordinator.scheduleMaintenance(0, cycle);
    coordinator.scheduleMaintenance(0, cycle);
    // Later than the deadline at 0 that is already armed, so it must be dropped. Advancing to 120
    // s passes the 8 s mark, where a surviving timer would raise the count to 2.
    coordinator.scheduleMaintenance(8'000, cycle);
    scheduler.advanceMs(120'000);
    QCOMPARE(fired, 1);
    // The schedule does not re-arm by itself after firing; this cycle asks for nothing further, so
    // no timer remains.
    QCOMPARE(scheduler.pendingTimerCount(), 0);
}

void TestSyncPresenceCoordinator::cycleRunsStepsInOrder()
{
    ManualScheduler scheduler;
    SyncPresenceSchedule coordinator(scheduler);
    QStringList order;
    CountingStep ping {0, &order, QStringLiteral("ping")};
    CountingStep flush {0, &order, QStringLiteral("flush")};
    CountingStep pause {0, &order, QStringLiteral("pause")};
    CountingStep prune {0, &order, QStringLiteral("prune")};
    CountingStep pending {0, &order, QStringLiteral("pending")};
    // The fields are filled by position: the stop check first, then the five steps in the order in
    // which they must run.
    SyncPresenceSchedule::MaintenanceSteps steps {[] { return false; }, ping.work(), flush.work(),
        pause.work(), prune.work(), pending.work()};
    // True means that this call ran the cycle itself, as opposed to the false that a call gets
    // while another cycle is running.
    QVERIFY(awaitResult(coordinator.runMaintenanceCycle(steps)));
    QCOMPARE(order,
        (QStringList {QStringLiteral("ping"), QStringLiteral("flush"), QStringLiteral("pause"),
            QStringLiteral("prune"), QStringLiteral("pending")}));
    QVERIFY(!coordinator.isMaintenanceRunning());
}

// Five requests while a cycle runs: each returns at once, and exactly one more pass follows.
void TestSyncPresenceCoordinator::requestsDuringCycleGiveOneRerun()
{
    ManualScheduler scheduler;
    SyncPresenceSchedule coordinator(scheduler);
    // The gated step comes first and holds the cycle open. One counter stands for the other four
    // steps, so each full pass adds 4 to it.
    GatedStep ping;
    CountingStep other;
    SyncPresenceSchedule::MaintenanceSteps steps {
        [] { return false; }, ping.work(), other.work(), other.work(), other.work(), other.work()};
    const auto first = observe(coordinator.runMaintenanceCycle(steps));
    runPostedWork();
    QCOMPARE(ping.runs, 1);
    for (int request = 0; request < 5; ++request) {
        const auto again = observe(coordinator.runMaintenanceCycle(steps));
        QVERIFY(again->succeeded());
        // Skipped: the caller knows that the running cycle will re-arm.
        QCOMPARE(again->value, std::optional<bool>(false));
    }
    // Lets the first pass finish its other four steps. The rerun then starts and parks in ping
    // again, which is why ping has run twice while the first call is still not done.
    ping.release();
    QCOMPARE(ping.runs, 2);
    QVERIFY(!first->done);
    ping.release();
    QVERIFY(first->succeeded());
    QCOMPARE(first->value, std::optional<bool>(true));
    QCOMPARE(ping.runs, 2);
    // Two passes of four steps each. A rerun for each of the five requests would have given 24.
    QCOMPARE(other.runs, 8);
}

void TestSyncPresenceCoordinator::failingStepEndsCycleAndReachesCaller()
{
    ManualScheduler scheduler;
    SyncPresenceSchedule coordinator(scheduler);
    CountingStep before;
    CountingStep after;
    // The failure sits in the second place: one step runs before it, and the three steps behind it
    // must be skipped.
    SyncPresenceSchedule::MaintenanceSteps steps {
        [] { return false; }, before.work(), failingStep, after.work(), after.work(), after.work()};
    const auto outcome = observe(coordinator.runMaintenanceCycle(steps));
    QVERIFY(waitDone(outcome));
    QCOMPARE(outcome->failureText(), QStringLiteral("step failed"));
    QCOMPARE(before.runs, 1);
    QCOMPARE(after.runs, 0);
    // The running mark has to be cleared on the failure path too; otherwise each later call would
    // be skipped in favour of a cycle that no longer exists.
    QVERIFY(!coordinator.isMaintenanceRunning());
    // The next cycle runs again.
    const auto next = observe(coordinator.runMaintenanceCycle(steps));
    QVERIFY(waitDone(next));
    // The second cycle fails at the same step, but the first step ran again, which proves that the
    // cycle did start.
    QCOMPARE(before.runs, 2);
}

void TestSyncPresenceCoordinator::stoppingEndsCycleAtNextCheck()
{
    ManualScheduler scheduler;
    SyncPresenceSchedule coordinator(scheduler);
    // Captured by reference in the stop check, so the running cycle sees the change made below.
    bool stopping = false;
    GatedStep ping;
    CountingStep other;
    SyncPresenceSchedule::MaintenanceSteps steps {[&stopping] { return stopping; }, ping.work(),
        other.work(), other.work(), other.work(), other.work()};
    const auto outcome = observe(coordinator.runMaintenanceCycle(steps));
    runPostedWork();
    // A rerun request too: stopping wins over it.
    const auto again = observe(coordinator.runMaintenanceCycle(steps));
    // Set while ping is parked, so the running step may finish and the check after it ends the
    // cycle.
    stopping = true;
    ping.release();
    // Being stopped counts as a normal end for the caller, not as a failure.
    QVERIFY(outcome->succeeded());
    QCOMPARE(other.runs, 0);
    QCOMPARE(ping.runs, 1);
    // A stopping engine starts no cycle at all.
    const auto later = observe(coordinator.runMaintenanceCycle(steps));
    QVERIFY(later->succeeded());
    QCOMPARE(ping.runs, 1);
}

// Armed for 0 s, then asked again with 350 ms: it fires at 350 ms, once.
void TestSyncPresenceCoordinator::presenceRefreshLatestRequestWins()
{
    ManualScheduler scheduler;
    SyncPresenceSchedule coordinator(scheduler);
    CountingStep refresh;
    coordinator.schedulePairingPresenceRefresh(0, refresh.work());
    // Unlike maintenance, where the earlier deadline stays, a presence request replaces the timer
    // even when it asks for a later time.
    coordinator.schedulePairingPresenceRefresh(350, refresh.work());
    // One millisecond short of the new deadline, and well past the first one at 0, so a timer that
    // was not cancelled would show here.
    scheduler.advanceMs(349);
    QCOMPARE(refresh.runs, 0);
    scheduler.advanceMs(1);
    QCOMPARE(refresh.runs, 1);
    scheduler.advanceMs(10'000);
    QCOMPARE(refresh.runs, 1);
}

void TestSyncPresenceCoordinator::presenceCallerWaitsForRunningRefreshAndRerun()
{
    ManualScheduler scheduler;
    SyncPresenceSchedule coordinator(scheduler);
    GatedStep refresh;
    const auto running = observe(coordinator.runPairingPresenceRefresh(refresh.work()));
    runPostedWork();
    const auto waiting = observe(coordinator.runPairingPresenceRefresh(refresh.work()));
    const auto waitingToo = observe(coordinator.runPairingPresenceRefresh(refresh.work()));
    runPostedWork();
    // A presence caller is held until fresh work is done, whereas a maintenance caller is sent
    // away at once with false.
    QVERIFY(!waiting->done);
    refresh.release();
    // The rerun runs; the waiting callers still wait for it.
    QCOMPARE(refresh.runs, 2);
    QVERIFY(!waiting->done);
    QVERIFY(!running->done);
    // This single release finishes the rerun and with it all three callers: the two waiting calls
    // shared one rerun, so the count stays at 2 and does not reach 3.
    refresh.release();
    QVERIFY(running->succeeded());
    QVERIFY(waiting->succeeded());
    QVERIFY(waitingToo->succeeded());
    QCOMPARE(refresh.runs, 2);
}

void TestSyncPresenceCoordinator::nothingAfterDispose()
{
    ManualScheduler scheduler;
    SyncPresenceSchedule coordinator(scheduler);
    int cycles = 0;
    const auto cycle = [&cycles]() -> QCoro::Task<void> {
        ++cycles;
        return []() -> QCoro::Task<void> { co_return; }();
    };
    CountingStep refresh;
    GatedStep running;
    // Sets up everything that dispose() has to deal with: a refresh parked at its gate, a caller
    // waiting for a rerun, and one armed timer of each kind.
    const auto inFlight = observe(coordinator.runPairingPresenceRefresh(running.work()));
    runPostedWork();
    const auto waiter = observe(coordinator.runPairingPresenceRefresh(running.work()));
    coordinator.scheduleMaintenance(8'000, cycle);
    coordinator.schedulePairingPresenceRefresh(350, refresh.work());

    // The refresh is still parked here and is released only at the end, so dispose() does not wait
    // for a running step. The second call shows that it may be repeated.
    awaitResult(coordinator.dispose());
    awaitResult(coordinator.dispose());
    QVERIFY(waitDone(waiter));
    // The waiting caller is let go as a success, although the rerun it asked for never happens.
    // Left pending, it would hang for good.
    QVERIFY(waiter->succeeded());
    QCOMPARE(scheduler.pendingTimerCount(), 0);
    QVERIFY(!coordinator.maintenanceDueAtMs());

    coordinator.scheduleMaintenance(0, cycle);
    coordinator.schedulePairingPresenceRefresh(0, refresh.work());
    scheduler.advanceMs(200'000);
    QCOMPARE(cycles, 0);
    QCOMPARE(refresh.runs, 0);
    CountingStep step;
    SyncPresenceSchedule::MaintenanceSteps steps {
        [] { return false; }, step.work(), step.work(), step.work(), step.work(), step.work()};
    // Checked without running posted work first: after dispose() both calls must complete straight
    // away and leave the steps untouched.
    QVERIFY(observe(coordinator.runMaintenanceCycle(steps))->succeeded());
    QVERIFY(observe(coordinator.runPairingPresenceRefresh(step.work()))->succeeded());
    QCOMPARE(step.runs, 0);
    // The refresh that ran stops at its next check: no rerun.
    running.release();
    QVERIFY(inFlight->succeeded());
    QCOMPARE(running.runs, 1);
}

// The desktop stores and publishes its own state and tells exactly its Android peers; a phone
// that cannot be told does not fail the change. A paired device's request is taken the same way.
void TestSyncPresenceCoordinator::desktopOwnsPauseAndMirrorsItToAndroid()
{
    // The platforms are mixed on purpose: the mac and the pad are paired as well and must not
    // appear among the sends.
    PresenceBed bed(QStringLiteral("Linux"),
        {pairedPeer(QStringLiteral("phone"), QStringLiteral("Android")),
            pairedPeer(QStringLiteral("mac"), QStringLiteral("macOS")),
            pairedPeer(QStringLiteral("tablet"), QStringLiteral("Android")),
            pairedPeer(QStringLiteral("pad"), QStringLiteral("iOS"))});
    bed.context->unreachable = {QStringLiteral("tablet")};

    QVERIFY(awaitResult(bed.coordinator->setPaused(true)));
    QVERIFY(bed.coordinator->isPaused());
    QVERIFY(bed.coordinator->isLocalOutboundPaused());
    // The state is saved before any peer is told, the sends follow the order of the pairing list,
    // and the change is published last. The tablet is tried although it cannot be reached.
    QCOMPARE(bed.context->calls,
        (QStringList {QStringLiteral("save 1"), QStringLiteral("send phone 1"),
            QStringLiteral("send tablet 1"), QStringLiteral("emit")}));

    bed.context->calls.clear();
    // The returned value is the resulting pause state, so false here means resumed and not
    // refused. The phone that asked is also sent the new state, like the other Android peer.
    QCOMPARE(
        awaitResult(bed.coordinator->onPauseSyncRequest(false, QStringLiteral("phone"))), false);
    QVERIFY(!bed.coordinator->isPaused());
    QCOMPARE(bed.context->calls,
        (QStringList {QStringLiteral("save 0"), QStringLiteral("send phone 0"),
            QStringLiteral("send tablet 0"), QStringLiteral("emit")}));
}

void TestSyncPresenceCoordinator::desktopRefusesUnknownSender()
{
    PresenceBed bed(QStringLiteral("Windows"),
        {pairedPeer(QStringLiteral("phone"), QStringLiteral("Android"))});
    const auto outcome = observe(bed.coordinator->onPauseSyncRequest(true, QStringLiteral("x")));
    QVERIFY(waitDone(outcome));
    const auto failure = failureAs<HttpException>(*outcome);
    QVERIFY(failure);
    QCOMPARE(failure->message(), QString::fromLatin1(SyncPresenceCoordinator::kUnknownPauseSender));
    QVERIFY(!bed.coordinator->isPaused());
    // The refusal comes before any side effect: nothing is saved, sent or published.
    QVERIFY(bed.context->calls.isEmpty());
}

// A phone asks every paired desktop at once; the state changes here only when each took it.
// Otherwise the reason goes to the last error and the phone reads its desktops' state.
void TestSyncPresenceCoordinator::followerPausesThroughItsDesktops_data()
{
    QTest::addColumn<QStringList>("peers");
    QTest::addColumn<QStringList>("unreachable");
    QTest::addColumn<bool>("result");
    // Kept apart from the result because the two can differ. With deskB unreachable, deskA has
    // already taken the pause, so setPaused() returns false; the health read of deskA then says
    // paused, and the phone saves and publishes true.
    QTest::addColumn<bool>("pausedAfter");
    QTest::addColumn<QStringList>("calls");

    const QString deskA = QStringLiteral("deskA");
    const QString deskB = QStringLiteral("deskB");
    const QString tablet = QStringLiteral("tablet");
    QTest::newRow("no desktop") << QStringList {tablet} << QStringList() << false << false
                                << QStringList {error(SyncPresenceCoordinator::kPauseNeedsDesktop)};
    // The tablet stands between the desktops to show that it is passed over. The save comes only
    // after both sends.
    QTest::newRow("every desktop takes it")
        << QStringList {deskA, tablet, deskB} << QStringList() << true << true
        << QStringList {QStringLiteral("send deskA 1"), QStringLiteral("send deskB 1"),
               QStringLiteral("save 1"), QStringLiteral("emit")};
    // The desktop that took it is paused now, and the phone follows it.
    QTest::newRow("one desktop unreachable")
        << QStringList {deskA, deskB} << QStringList {deskB} << false << true
        << QStringList {QStringLiteral("send deskA 1"), QStringLiteral("send deskB 1"),
               error(SyncPresenceCoordinator::kPauseNotTaken), QStringLiteral("save 1"),
               QStringLiteral("emit")};
    // The health read fails as well, so there is no desktop state to follow: the phone stays as it
    // was and neither saves nor publishes.
    QTest::newRow("no desktop reachable")
        << QStringList {deskA} << QStringList {deskA} << false << false
        << QStringList {
               QStringLiteral("send deskA 1"), error(SyncPresenceCoordinator::kPauseNotTaken)};
}

void TestSyncPresenceCoordinator::followerPausesThroughItsDesktops()
{
    QFETCH(QStringList, peers);
    QFETCH(QStringList, unreachable);
    QFETCH(bool, result);
    QFETCH(bool, pausedAfter);
    QFETCH(QStringList, calls);
    const QHash<QString, QString> platforms {{QStringLiteral("deskA"), QStringLiteral("Linux")},
        {QStringLiteral("deskB"), QStringLiteral("Windows")},
        {QStringLiteral("tablet"), QStringLiteral("Android")}};
    QList<PairedPeer> paired;
    for (const QString &deviceId : peers)
        paired.append(pairedPeer(deviceId, platforms.value(deviceId)));
    PresenceBed bed(QStringLiteral("Android"), paired);
    // Set after construction but before the first call. The bed's pointer leads to the same fake
    // that the coordinator owns, so the change is seen.
    bed.context->unreachable = QSet<QString>(unreachable.begin(), unreachable.end());
    QCOMPARE(awaitResult(bed.coordinator->setPaused(true)), result);
    QCOMPARE(bed.coordinator->isPaused(), pausedAfter);
    QCOMPARE(bed.context->calls, calls);
    // A phone pauses nothing it sends itself.
    QVERIFY(!bed.coordinator->isLocalOutboundPaused());
}

// A phone takes a request from a paired desktop only, and publishes only a change.
void TestSyncPresenceCoordinator::followerTakesOnlyItsDesktopsState()
{
    PresenceBed bed(QStringLiteral("Android"),
        {pairedPeer(QStringLiteral("desk"), QStringLiteral("Linux")),
            pairedPeer(QStringLiteral("tablet"), QStringLiteral("Android"))});
    QVERIFY(awaitResult(bed.coordinator->onPauseSyncRequest(true, QStringLiteral("desk"))));
    // The repeated request is saved again but not published, hence a second "save 1" with no
    // "emit" after it.
    QVERIFY(awaitResult(bed.coordinator->onPauseSyncRequest(true, QStringLiteral("desk"))));
    QCOMPARE(bed.context->calls,
        (QStringList {QStringLiteral("save 1"), QStringLiteral("emit"), QStringLiteral("save 1")}));

    bed.context->calls.clear();
    // One sender is paired but is no desktop, the other is not paired at all; both get the same
    // refusal.
    for (const QString &sender : {QStringLiteral("tablet"), QStringLiteral("unknown")}) {
        const auto outcome = observe(bed.coordinator->onPauseSyncRequest(false, sender));
        QVERIFY(waitDone(outcome));
        const auto failure = failureAs<HttpException>(*outcome);
        QVERIFY(failure);
        QCOMPARE(failure->message(),
            QString::fromLatin1(SyncPresenceCoordinator::kPauseOnlyFromDesktop));
    }
    // The refused requests asked for false while the state was true, so one that slipped through
    // would be visible here.
    QVERIFY(bed.coordinator->isPaused());
    QVERIFY(bed.context->calls.isEmpty());
}

// The discovered devices are stamped seen after the probes, before the engine takes the result;
// a ping without a client does nothing, and one that finds the engine stopping after its probes
// leaves both alone.
void TestSyncPresenceCoordinator::pingStampsDiscoveredPeersAfterTheProbes_data()
{
    QTest::addColumn<bool>("clientRuns");
    QTest::addColumn<bool>("stopDuringProbes");
    QTest::addColumn<QStringList>("calls");

    const QString refresh = QStringLiteral("refresh");
    const QString probeDesk = QStringLiteral("probe desk");
    const QString probePhone = QStringLiteral("probe phone");
    // Both probes report offline, and the ping still stamps the discovered peers and hands its
    // result over.
    QTest::newRow("running") << true << false
                             << QStringList {refresh, probeDesk, probePhone, QStringLiteral("seen"),
                                    QStringLiteral("apply")};
    // The client is checked before anything else, so not even the control links are refreshed.
    QTest::newRow("no client") << false << false << QStringList();
    // The flag drops during the first probe, yet the phone is probed too: the stop takes effect
    // only once the probes are over.
    QTest::newRow("stopped during the probes")
        << true << true << QStringList {refresh, probeDesk, probePhone};
}

void TestSyncPresenceCoordinator::pingStampsDiscoveredPeersAfterTheProbes()
{
    QFETCH(bool, clientRuns);
    QFETCH(bool, stopDuringProbes);
    QFETCH(QStringList, calls);
    PresenceBed bed(QStringLiteral("Linux"),
        {pairedPeer(QStringLiteral("desk"), QStringLiteral("Windows")),
            pairedPeer(QStringLiteral("phone"), QStringLiteral("Android"))});
    bed.context->clientRuns = clientRuns;
    // The callback keeps a copy of the raw pointer and is stored in that same fake, so it cannot
    // outlive what it points to.
    if (stopDuringProbes)
        bed.context->onProbe = [context = bed.context] { context->running = false; };
    awaitResult(bed.coordinator->pingPeers());
    QCOMPARE(bed.context->calls, calls);
}

// Runs the tests with a core application and its event loop but no GUI. The class with Q_OBJECT is
// defined in this source file, so the generated moc code has to be included after it.
QTEST_GUILESS_MAIN(TestSyncPresenceCoordinator)
#include "tst_sync_presence_coordinator.moc"
