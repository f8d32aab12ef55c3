// The maintenance and presence-refresh scheduler on a manual scheduler: deadlines, single flight
// with one rerun, replacement of the presence timer, stopping and disposal.

#include "support/async_test_support.h"

#include "core/async/later.h"
#include "core/async/scheduler.h"
#include "core/services/sync_presence_coordinator.h"

#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// A step that waits until the test releases it, counting its runs.
struct GatedStep {
    int runs = 0;
    std::optional<Completer<void>> gate;

    SyncPresenceCoordinator::Work work()
    {
        return [this] { return run(this); };
    }
    static QCoro::Task<void> run(GatedStep *self)
    {
        ++self->runs;
        self->gate.emplace();
        const SharedFuture<void> wait = self->gate->future();
        co_await wait;
    }
    void release()
    {
        if (gate)
            std::exchange(gate, std::nullopt)->complete();
        runPostedWork();
    }
};

struct CountingStep {
    int runs = 0;
    QStringList *order = nullptr;
    QString name;

    SyncPresenceCoordinator::Work work()
    {
        return [this] { return run(this); };
    }
    static QCoro::Task<void> run(CountingStep *self)
    {
        ++self->runs;
        if (self->order)
            self->order->append(self->name);
        co_return;
    }
};

QCoro::Task<void> failingStep()
{
    throw std::runtime_error("step failed");
    co_return;
}

} // namespace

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
};

// Arm a first deadline, then ask again: the armed time that results.
void TestSyncPresenceCoordinator::maintenanceDeadlines_data()
{
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("second");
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
    SyncPresenceCoordinator coordinator(scheduler);
    const qint64 start = scheduler.clock().nowMs();
    int fired = 0;
    const auto cycle = [&fired]() -> QCoro::Task<void> {
        ++fired;
        return []() -> QCoro::Task<void> { co_return; }();
    };
    coordinator.scheduleMaintenance(first, cycle);
    coordinator.scheduleMaintenance(second, cycle);
    QCOMPARE(coordinator.maintenanceDueAtMs(), start + armed);
    QCOMPARE(scheduler.pendingTimerCount(), 1);
    scheduler.advanceMs(armed);
    QCOMPARE(fired, 1);
    QVERIFY(!coordinator.maintenanceDueAtMs());
}

void TestSyncPresenceCoordinator::maintenanceFiresCycleOnce()
{
    ManualScheduler scheduler;
    SyncPresenceCoordinator coordinator(scheduler);
    int fired = 0;
    const auto cycle = [&fired]() -> QCoro::Task<void> {
        ++fired;
        return []() -> QCoro::Task<void> { co_return; }();
    };
    coordinator.scheduleMaintenance(0, cycle);
    coordinator.scheduleMaintenance(0, cycle);
    coordinator.scheduleMaintenance(8'000, cycle);
    scheduler.advanceMs(120'000);
    QCOMPARE(fired, 1);
    QCOMPARE(scheduler.pendingTimerCount(), 0);
}

void TestSyncPresenceCoordinator::cycleRunsStepsInOrder()
{
    ManualScheduler scheduler;
    SyncPresenceCoordinator coordinator(scheduler);
    QStringList order;
    CountingStep ping {0, &order, QStringLiteral("ping")};
    CountingStep flush {0, &order, QStringLiteral("flush")};
    CountingStep pause {0, &order, QStringLiteral("pause")};
    CountingStep prune {0, &order, QStringLiteral("prune")};
    CountingStep pending {0, &order, QStringLiteral("pending")};
    SyncPresenceCoordinator::MaintenanceSteps steps {[] { return false; }, ping.work(),
        flush.work(), pause.work(), prune.work(), pending.work()};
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
    SyncPresenceCoordinator coordinator(scheduler);
    GatedStep ping;
    CountingStep other;
    SyncPresenceCoordinator::MaintenanceSteps steps {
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
    ping.release();
    QCOMPARE(ping.runs, 2);
    QVERIFY(!first->done);
    ping.release();
    QVERIFY(first->succeeded());
    QCOMPARE(first->value, std::optional<bool>(true));
    QCOMPARE(ping.runs, 2);
    QCOMPARE(other.runs, 8);
}

void TestSyncPresenceCoordinator::failingStepEndsCycleAndReachesCaller()
{
    ManualScheduler scheduler;
    SyncPresenceCoordinator coordinator(scheduler);
    CountingStep before;
    CountingStep after;
    SyncPresenceCoordinator::MaintenanceSteps steps {
        [] { return false; }, before.work(), failingStep, after.work(), after.work(), after.work()};
    const auto outcome = observe(coordinator.runMaintenanceCycle(steps));
    QVERIFY(waitDone(outcome));
    QCOMPARE(outcome->failureText(), QStringLiteral("step failed"));
    QCOMPARE(before.runs, 1);
    QCOMPARE(after.runs, 0);
    QVERIFY(!coordinator.isMaintenanceRunning());
    // The next cycle runs again.
    const auto next = observe(coordinator.runMaintenanceCycle(steps));
    QVERIFY(waitDone(next));
    QCOMPARE(before.runs, 2);
}

void TestSyncPresenceCoordinator::stoppingEndsCycleAtNextCheck()
{
    ManualScheduler scheduler;
    SyncPresenceCoordinator coordinator(scheduler);
    bool stopping = false;
    GatedStep ping;
    CountingStep other;
    SyncPresenceCoordinator::MaintenanceSteps steps {[&stopping] { return stopping; }, ping.work(),
        other.work(), other.work(), other.work(), other.work()};
    const auto outcome = observe(coordinator.runMaintenanceCycle(steps));
    runPostedWork();
    // A rerun request too: stopping wins over it.
    const auto again = observe(coordinator.runMaintenanceCycle(steps));
    stopping = true;
    ping.release();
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
    SyncPresenceCoordinator coordinator(scheduler);
    CountingStep refresh;
    coordinator.schedulePairingPresenceRefresh(0, refresh.work());
    coordinator.schedulePairingPresenceRefresh(350, refresh.work());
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
    SyncPresenceCoordinator coordinator(scheduler);
    GatedStep refresh;
    const auto running = observe(coordinator.runPairingPresenceRefresh(refresh.work()));
    runPostedWork();
    const auto waiting = observe(coordinator.runPairingPresenceRefresh(refresh.work()));
    const auto waitingToo = observe(coordinator.runPairingPresenceRefresh(refresh.work()));
    runPostedWork();
    QVERIFY(!waiting->done);
    refresh.release();
    // The rerun runs; the waiting callers still wait for it.
    QCOMPARE(refresh.runs, 2);
    QVERIFY(!waiting->done);
    QVERIFY(!running->done);
    refresh.release();
    QVERIFY(running->succeeded());
    QVERIFY(waiting->succeeded());
    QVERIFY(waitingToo->succeeded());
    QCOMPARE(refresh.runs, 2);
}

void TestSyncPresenceCoordinator::nothingAfterDispose()
{
    ManualScheduler scheduler;
    SyncPresenceCoordinator coordinator(scheduler);
    int cycles = 0;
    const auto cycle = [&cycles]() -> QCoro::Task<void> {
        ++cycles;
        return []() -> QCoro::Task<void> { co_return; }();
    };
    CountingStep refresh;
    GatedStep running;
    const auto inFlight = observe(coordinator.runPairingPresenceRefresh(running.work()));
    runPostedWork();
    const auto waiter = observe(coordinator.runPairingPresenceRefresh(running.work()));
    coordinator.scheduleMaintenance(8'000, cycle);
    coordinator.schedulePairingPresenceRefresh(350, refresh.work());

    awaitResult(coordinator.dispose());
    awaitResult(coordinator.dispose());
    QVERIFY(waitDone(waiter));
    QVERIFY(waiter->succeeded());
    QCOMPARE(scheduler.pendingTimerCount(), 0);
    QVERIFY(!coordinator.maintenanceDueAtMs());

    coordinator.scheduleMaintenance(0, cycle);
    coordinator.schedulePairingPresenceRefresh(0, refresh.work());
    scheduler.advanceMs(200'000);
    QCOMPARE(cycles, 0);
    QCOMPARE(refresh.runs, 0);
    CountingStep step;
    SyncPresenceCoordinator::MaintenanceSteps steps {
        [] { return false; }, step.work(), step.work(), step.work(), step.work(), step.work()};
    QVERIFY(observe(coordinator.runMaintenanceCycle(steps))->succeeded());
    QVERIFY(observe(coordinator.runPairingPresenceRefresh(step.work()))->succeeded());
    QCOMPARE(step.runs, 0);
    // The refresh that ran stops at its next check: no rerun.
    running.release();
    QVERIFY(inFlight->succeeded());
    QCOMPARE(running.runs, 1);
}

QTEST_GUILESS_MAIN(TestSyncPresenceCoordinator)
#include "tst_sync_presence_coordinator.moc"
