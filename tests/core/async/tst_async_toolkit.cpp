/*
 * Fixes the timing and ownership rules of the asynchronous building blocks: when posted work runs,
 * who is resumed and in which order, and what happens to waiters when an owner is destroyed. Small
 * coroutines write into a shared log or are watched through observe(), while the test moves things
 * on by hand, with runPostedWork() for the thread's queue and ManualScheduler for time. Checks
 * made before such a step show that nothing ran inside the call itself, and checks after it show
 * the order. Only the few tests about event loops, threads and the Qt timer wait in real time.
 */
#include "core/async/alive_guard.h"
#include "core/async/broadcast_stream.h"
#include "core/async/coalescing_runner.h"
#include "core/async/generation.h"
#include "core/async/later.h"
#include "core/async/scheduler.h"
#include "core/async/serial_queue.h"
#include "core/async/shared_future.h"
#include "core/async/spawn.h"
#include "core/async/stream_relay.h"
#include "core/async/timeout.h"
#include "core/async/when_all.h"
#include "support/async_test_support.h"

#include <QEventLoop>
#include <QStringList>
#include <QTest>
#include <QThread>

#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace paxlume;
using paxlume::test::observe;

namespace {

using Log = std::shared_ptr<QStringList>;

// Shared ownership, because coroutines and callbacks that write to the log can outlive the
// statement that started them.
Log newLog()
{
    return std::make_shared<QStringList>();
}

// Logs either outcome, as "a=5" for a value and "a!lost" for a failure, and so never fails itself.
// Callers drop the returned task, which goes on running; the parameters are values so that the
// coroutine has its own copies by then.
QCoro::Task<void> awaitAndLog(SharedFuture<int> future, QString name, Log log)
{
    try {
        const int value = co_await future;
        log->append(QStringLiteral("%1=%2").arg(name).arg(value));
    } catch (const std::exception &error) {
        log->append(QStringLiteral("%1!%2").arg(name, QString::fromUtf8(error.what())));
    }
}

// A job whose end the test decides: logs its start, waits for `release`, logs its end.
QCoro::Task<int> gatedJob(QString name, SharedFuture<int> release, Log log)
{
    // QCoro tasks start when they are called, so this line marks the moment the job was really
    // started and not the moment it was handed in.
    log->append(name + QStringLiteral(" start"));
    // If the gate is failed instead of completed, the exception leaves from here and " end" is
    // never logged.
    const int value = co_await release;
    log->append(name + QStringLiteral(" end"));
    co_return value;
}

QCoro::Task<int> failingJob(QString message)
{
    throw std::runtime_error(message.toStdString());
    // Never reached, but it makes this function a coroutine. Without it the exception would be
    // thrown at the call instead of being stored in the task.
    co_return 0;
}

// Never suspends, so the task is already finished when the caller gets it.
QCoro::Task<int> valueJob(int value)
{
    co_return value;
}

// Adapts a job to the Task<void> that a coalescing pass returns. The value is thrown away, while a
// failure still passes through the co_await.
QCoro::Task<void> discardInt(QCoro::Task<int> task)
{
    co_await task;
}

QCoro::Task<int> valueAfter(Scheduler *scheduler, qint64 delayMs, int value)
{
    // If the scheduler is destroyed during the wait, the delay fails and the exception leaves from
    // here, so the pointer is not used again.
    co_await delay(*scheduler, delayMs);
    co_return value;
}

QCoro::Task<int> failureAfter(Scheduler *scheduler, qint64 delayMs, QString message)
{
    // This await is what makes the function a coroutine, so the failure comes through the task
    // once the delay is over and not at the call.
    co_await delay(*scheduler, delayMs);
    throw std::runtime_error(message.toStdString());
}

// Stream listeners that write what they get into a log.
StreamHandlers<int> logging(QString name, Log log)
{
    return {
        [name, log](
            const int &value) { log->append(QStringLiteral("%1:%2").arg(name).arg(value)); },
        [name, log](std::exception_ptr error) {
            log->append(QStringLiteral("%1:error %2").arg(name, describeFailure(error)));
        },
        [name, log] { log->append(name + QStringLiteral(":done")); },
    };
}

} // namespace

class TestAsyncToolkit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup()
    {
        // The queue belongs to the thread, so work left behind would otherwise run inside the next
        // test.
        runPostedWork();
        // The spawn test installs a reporter that refers to a local list. It is removed here so
        // that no later test reports into a list that is gone.
        setSpawnFailureReporter({});
    }

    // -- postLater ------------------------------------------------------------------------------

    void postedWorkRunsLaterInOrderAndSurvivesThrowingWork()
    {
        auto log = newLog();
        postLater([log] {
            log->append(QStringLiteral("a"));
            // Posted while the queue is being run, so it goes behind "b", which was already
            // waiting. One runPostedWork() also takes in work added on the way, which gives a, b,
            // c.
            postLater([log] { log->append(QStringLiteral("c")); });
        });
        // The exception is caught around this one piece of work and turned into a warning; "b",
        // posted after it, still runs.
        postLater([] { throw std::runtime_error("boom"); });
        QTest::ignoreMessage(QtWarningMsg, "Paxlume posted work failed: boom");
        postLater([log] { log->append(QStringLiteral("b")); });
        QVERIFY(log->isEmpty());
        runPostedWork();
        QCOMPARE(*log, (QStringList {"a", "b", "c"}));
    }

    void postedWorkRunsOnTheEventLoop()
    {
        bool ran = false;
        postLater([&ran] { ran = true; });
        QVERIFY(!ran);
        // There is no runPostedWork() here: the ordinary event loop has to pick the work up by
        // itself.
        QTRY_VERIFY_WITH_TIMEOUT(ran, 5000);
    }

    // Each thread has its own queue: an engine on a thread of its own is resumed there.
    void postedWorkRunsOnThePostingThread()
    {
        QThread *ranOn = nullptr;
        const std::unique_ptr<QThread> worker(QThread::create([&ranOn] {
            QEventLoop loop;
            // Posted before exec(), so it waits in this thread's queue until the loop starts, and
            // then ends the loop. Were it run on another thread, the worker would not finish in
            // time.
            postLater([&ranOn, &loop] {
                ranOn = QThread::currentThread();
                loop.quit();
            });
            loop.exec();
        }));
        worker->start();
        // The worker has ended once this returns, so `ranOn` can be read without a lock.
        QVERIFY(worker->wait(5000));
        QCOMPARE(ranOn, worker.get());
    }

    void workHandedBackRunsOnTheThreadThatAsked()
    {
        // Taken on the test's thread before the worker starts: a handle stands for the loop of the
        // thread that asked for it.
        const LoopHandle here = LoopHandle::current();
        QThread *ranOn = nullptr;
        bool posted = false;
        std::optional<LoopHandle> ended;
        std::thread worker([&] {
            posted = here.post([&ranOn] { ranOn = QThread::currentThread(); });
            // Kept beyond the life of the thread it was taken on, to try a handle whose loop is
            // gone.
            ended = LoopHandle::current();
        });
        worker.join();
        // The work was accepted for this thread but has not run yet, since this thread has not
        // turned its loop since; the retry below does that.
        QVERIFY(posted);
        QTRY_COMPARE_WITH_TIMEOUT(ranOn, QThread::currentThread(), 5000);
        // The worker's loop ended with it: work for it is dropped, not run anywhere else.
        bool ran = false;
        QVERIFY(!ended->post([&ran] { ran = true; }));
        // Gives work that was wrongly passed to this thread a chance to run before the check.
        QCoreApplication::processEvents();
        QVERIFY(!ran);
    }

    // -- SharedFuture / Completer ---------------------------------------------------------------

    void awaitersResumeOnLaterTurnInFifoOrder()
    {
        Completer<int> completer;
        auto log = newLog();
        awaitAndLog(completer.future(), QStringLiteral("first"), log);
        awaitAndLog(completer.future(), QStringLiteral("second"), log);
        awaitAndLog(completer.future(), QStringLiteral("third"), log);
        // Returns true because this call is the one that settled the future.
        QVERIFY(completer.complete(7));
        QVERIFY(log->isEmpty()); // never resumed inside complete()
        runPostedWork();
        QCOMPARE(*log, (QStringList {"first=7", "second=7", "third=7"}));
    }

    void failureReachesEveryAwaiter()
    {
        Completer<int> completer;
        auto log = newLog();
        awaitAndLog(completer.future(), QStringLiteral("a"), log);
        awaitAndLog(completer.future(), QStringLiteral("b"), log);
        // Both awaiters get the same stored exception, so a failure is not used up by the first
        // one that sees it.
        completer.fail(std::make_exception_ptr(std::runtime_error("lost")));
        runPostedWork();
        QCOMPARE(*log, (QStringList {"a!lost", "b!lost"}));
        QVERIFY(completer.future().hasFailed());
    }

    void awaitingSettledFutureStillResumesLater()
    {
        auto log = newLog();
        // A future that is already settled does not let the coroutine run straight on. Code after
        // the await therefore runs on a later turn whether or not the value was there.
        awaitAndLog(SharedFuture<int>::completed(3), QStringLiteral("late"), log);
        QVERIFY(log->isEmpty());
        runPostedWork();
        QCOMPARE(*log, QStringList {"late=3"});
    }

    void firstSettlementWins()
    {
        Completer<int> completer;
        QVERIFY(completer.complete(1));
        // Later settlements are turned down with false and leave the first value alone; they do
        // not throw. The same goes for a failure after a value.
        QVERIFY(!completer.complete(2));
        QVERIFY(!completer.fail(std::make_exception_ptr(std::runtime_error("late"))));
        auto log = newLog();
        awaitAndLog(completer.future(), QStringLiteral("x"), log);
        runPostedWork();
        QCOMPARE(*log, QStringList {"x=1"});
    }

    void droppedCompleterBreaksThePromise()
    {
        auto log = newLog();
        SharedFuture<int> future;
        {
            Completer<int> completer;
            future = completer.future();
            // The copy goes at the same brace as the original, which leaves nobody who could
            // settle the future. The promise breaks then, and the waiting coroutine resumes with
            // an error.
            auto copy = completer;
            awaitAndLog(future, QStringLiteral("w"), log);
        }
        runPostedWork();
        QCOMPARE(log->size(), 1);
        // Only the mark of a failure is checked, so the wording of the error is free to change.
        QVERIFY(log->first().startsWith(QStringLiteral("w!")));
        QVERIFY(future.hasFailed());
    }

    void sharedTaskServesManyAwaiters()
    {
        Completer<int> release;
        auto jobLog = newLog();
        // share() lets two awaiters use one task. The job log below shows a single start and end,
        // so the second awaiter does not run the job again.
        auto future = share(gatedJob(QStringLiteral("job"), release.future(), jobLog));
        auto log = newLog();
        awaitAndLog(future, QStringLiteral("a"), log);
        awaitAndLog(future, QStringLiteral("b"), log);
        release.complete(5);
        runPostedWork();
        QCOMPARE(*jobLog, (QStringList {"job start", "job end"}));
        QCOMPARE(*log, (QStringList {"a=5", "b=5"}));
    }

    // -- SerialQueue ----------------------------------------------------------------------------

    void serialJobsRunOneAfterAnotherInOrder()
    {
        SerialQueue queue;
        auto log = newLog();
        Completer<int> releaseFirst;
        Completer<int> releaseSecond;
        // The lambda is a plain function that copies its captures into the job's parameters.
        // Written as a coroutine itself, it would read its captures after the await, when the
        // lambda may be gone.
        auto first = observe(queue.run([f = releaseFirst.future(), log] {
            return gatedJob(QStringLiteral("first"), f, log);
        }));
        auto second = observe(queue.run([f = releaseSecond.future(), log] {
            return gatedJob(QStringLiteral("second"), f, log);
        }));
        QVERIFY(log->isEmpty()); // a job never starts inside run()
        runPostedWork();
        QCOMPARE(*log, QStringList {"first start"});
        // The gate of the second job is opened while the first still waits. The job has not
        // started, so this must change nothing: the queue goes by order, not by readiness.
        releaseSecond.complete(2);
        runPostedWork();
        QCOMPARE(*log, QStringList {"first start"});
        QVERIFY(!queue.isIdle());
        releaseFirst.complete(1);
        runPostedWork();
        QCOMPARE(*log, (QStringList {"first start", "first end", "second start", "second end"}));
        QCOMPARE(*first->value, 1);
        QCOMPARE(*second->value, 2);
        QVERIFY(queue.isIdle());
    }

    void serialFailureReachesOnlyItsCaller()
    {
        SerialQueue queue;
        // The first job fails, and the next one still runs and gives 9: an exception goes to the
        // task of its own caller and does not stop the queue.
        auto failed = observe(queue.run([] { return failingJob(QStringLiteral("disk full")); }));
        auto next = observe(queue.run([] { return valueJob(9); }));
        runPostedWork();
        QVERIFY(failed->failed());
        QCOMPARE(failed->failureText(), QStringLiteral("disk full"));
        QVERIFY(next->succeeded());
        QCOMPARE(*next->value, 9);
    }

    void drainWaitsForEarlierJobsAndNeverFails()
    {
        SerialQueue queue;
        Completer<int> release;
        auto log = newLog();
        auto job = observe(queue.run(
            [f = release.future(), log] { return gatedJob(QStringLiteral("job"), f, log); }));
        auto failing = observe(queue.run([] { return failingJob(QStringLiteral("bad")); }));
        // Asked for after both jobs, so it waits for both. The first is held at its gate, which
        // keeps the drain open.
        auto drained = observe(queue.drain());
        runPostedWork();
        QVERIFY(!drained->done);
        // Failing the gate makes the first job fail as well. With both jobs failed, the drain
        // still succeeds: it reports that the work is over, not how it went.
        release.fail(std::make_exception_ptr(std::runtime_error("aborted")));
        runPostedWork();
        QVERIFY(job->failed());
        QVERIFY(failing->failed());
        QVERIFY(drained->succeeded());
        QVERIFY(queue.isIdle());
    }

    // -- CoalescingRunner -----------------------------------------------------------------------

    // Requests while a pass runs give one more pass; every requester learns of the pass that
    // served it; nothing runs inside request().
    void coalescingRunnerGivesOneRerun()
    {
        auto log = newLog();
        auto passes = std::make_shared<int>(0);
        // Holds the gate of the pass now running. It is shared and optional because each pass puts
        // in a fresh completer, which the test takes out again to end that pass.
        auto gate = std::make_shared<std::optional<Completer<int>>>();
        CoalescingRunner runner([log, passes, gate] {
            const int pass = ++*passes;
            // The gate has to exist before the job asks for its future on the next line.
            gate->emplace();
            return discardInt(gatedJob(QStringLiteral("pass%1").arg(pass), (*gate)->future(), log));
        });
        const auto first = observe(toTask(runner.request()));
        QVERIFY(log->isEmpty());
        runPostedWork();
        QCOMPARE(*log, QStringList {"pass1 start"});
        QVERIFY(runner.isRunning());
        // These five ask while pass 1 is running. That pass began before they asked, so it cannot
        // serve them, and all five wait for the one that follows.
        std::vector<std::shared_ptr<paxlume::test::Outcome<void>>> waiting;
        for (int request = 0; request < 5; ++request)
            waiting.push_back(observe(toTask(runner.request())));
        // The completer is taken out first, which leaves the gate empty for the completer that the
        // next pass puts in.
        std::exchange(*gate, std::nullopt)->complete(1);
        runPostedWork();
        QVERIFY(first->succeeded());
        for (const auto &outcome : waiting)
            QVERIFY(!outcome->done);
        QCOMPARE(*log, (QStringList {"pass1 start", "pass1 end", "pass2 start"}));
        std::exchange(*gate, std::nullopt)->complete(2);
        runPostedWork();
        for (const auto &outcome : waiting)
            QVERIFY(outcome->succeeded());
        // Six requests gave two passes: one for the first request and one for the five that came
        // during it.
        QCOMPARE(*passes, 2);
        QVERIFY(!runner.isRunning());
    }

    void coalescingRunnerFailureReachesThatPassOnly()
    {
        auto passes = std::make_shared<int>(0);
        CoalescingRunner runner([passes] {
            // Only the first pass fails. Its requester gets the error, and the runner stays
            // usable: the next request starts pass 2, which succeeds.
            return ++*passes == 1 ? discardInt(failingJob(QStringLiteral("broken")))
                                  : discardInt(valueJob(2));
        });
        const auto failed = observe(toTask(runner.request()));
        runPostedWork();
        QCOMPARE(failed->failureText(), QStringLiteral("broken"));
        const auto next = observe(toTask(runner.request()));
        runPostedWork();
        QVERIFY(next->succeeded());
        QCOMPARE(*passes, 2);
    }

    // -- Broadcast streams ----------------------------------------------------------------------

    void eventsReachListenersPresentWhenAddedLaterAndInOrder()
    {
        Broadcaster<int> broadcaster;
        auto log = newLog();
        auto a = broadcaster.stream().listen(logging(QStringLiteral("a"), log));
        // Who receives an event is settled when it is added, not when it is delivered. At this
        // point only `a` listens, so `b` misses it although it joins before the delivery.
        broadcaster.add(1);
        auto b = broadcaster.stream().listen(logging(QStringLiteral("b"), log)); // no replay of 1
        broadcaster.add(2);
        QVERIFY(log->isEmpty());
        runPostedWork();
        QCOMPARE(*log, (QStringList {"a:1", "a:2", "b:2"}));
    }

    void cancelledListenerGetsNothingMore()
    {
        Broadcaster<int> broadcaster;
        auto log = newLog();
        auto a = broadcaster.stream().listen(logging(QStringLiteral("a"), log));
        {
            // Destroying a subscription cancels it, so it has to be kept for as long as events are
            // wanted.
            auto b = broadcaster.stream().listen(logging(QStringLiteral("b"), log));
            broadcaster.add(1); // on its way to b when b goes out of scope
        }
        // The event 1 is still in the queue for `a`. Cancelling drops that one too, and not just
        // the events added later.
        a.cancel();
        QVERIFY(!a.isActive());
        broadcaster.add(2);
        runPostedWork();
        QVERIFY(log->isEmpty());
    }

    void closeDeliversDoneAfterPendingEvents()
    {
        Broadcaster<int> broadcaster;
        auto log = newLog();
        auto a = broadcaster.stream().listen(logging(QStringLiteral("a"), log));
        broadcaster.add(1);
        // Closing goes through the same queue as events, so the 1 added before it is delivered
        // ahead of the end.
        broadcaster.close();
        broadcaster.add(2); // ignored once closed
        // A listener that comes after the close gets no old events, only the end, so it is not
        // left waiting for a stream that is over.
        auto late = broadcaster.stream().listen(logging(QStringLiteral("late"), log));
        runPostedWork();
        QCOMPARE(*log, (QStringList {"a:1", "a:done", "late:done"}));
        QVERIFY(!a.isActive());
        QVERIFY(broadcaster.isClosed());
    }

    void errorsGoToErrorHandlersOnly()
    {
        Broadcaster<int> broadcaster;
        auto log = newLog();
        auto a = broadcaster.stream().listen(logging(QStringLiteral("a"), log));
        // Listens with a value handler alone. The error passes it by without a sound, and its
        // subscription goes on to receive the 3.
        auto b
            = broadcaster.stream().listen([log](const int &v) { log->append(QString::number(v)); });
        broadcaster.addError(std::make_exception_ptr(std::runtime_error("bad")));
        broadcaster.add(3);
        runPostedWork();
        QCOMPARE(*log, (QStringList {"a:error bad", "a:3", "3"}));
    }

    void hooksRunForFirstListenerAndLastOneLeaving()
    {
        auto log = newLog();
        // Unlike events, the hooks run inside listen() and cancel(), which is why the log can be
        // compared below without running the queue.
        Broadcaster<int> broadcaster({[log] { log->append(QStringLiteral("first")); },
            [log] { log->append(QStringLiteral("last")); }});
        auto a = broadcaster.stream().listen([](const int &) {});
        auto b = broadcaster.stream().listen([](const int &) {});
        QCOMPARE(*log, QStringList {"first"});
        a.cancel();
        QCOMPARE(*log, QStringList {"first"});
        b = Subscription(); // moving over a subscription cancels it
        QCOMPARE(*log, (QStringList {"first", "last"}));
        // The hooks work in rounds: a listener arriving after the last one left counts as the
        // first again.
        auto c = broadcaster.stream().listen([](const int &) {});
        QCOMPARE(*log, (QStringList {"first", "last", "first"}));
        QVERIFY(broadcaster.hasListeners());
    }

    void streamOutlivesItsBroadcasterQuietly()
    {
        auto log = newLog();
        // Declared outside the inner block so that the stream and its subscription outlive the
        // broadcaster.
        Stream<int> stream;
        Subscription subscription;
        {
            Broadcaster<int> broadcaster({{}, [log] { log->append(QStringLiteral("last")); }});
            stream = broadcaster.stream();
            subscription = stream.listen([](const int &) {});
        }
        subscription.cancel(); // the hook's owner is gone: no hook
        // Listening to a stream without a broadcaster is allowed and simply brings nothing.
        auto again = stream.listen([log](const int &) { log->append(QStringLiteral("event")); });
        runPostedWork();
        QVERIFY(log->isEmpty());
    }

    void relayListensToItsSourceOnlyWhileListenedTo()
    {
        auto log = newLog();
        Broadcaster<int> source({[log] { log->append(QStringLiteral("attach")); },
            [log] { log->append(QStringLiteral("detach")); }});
        // The handler decides what to pass on and may add nothing for a value: 1 is odd and
        // dropped, 2 comes out as the text "2".
        StreamRelay<int, QString> relay(source.stream(),
            {[](const int &value, Broadcaster<QString> &out) {
                 if (value % 2 == 0)
                     out.add(QString::number(value));
             },
                {}});
        // Making the relay does not attach it to the source; its first listener does.
        QVERIFY(log->isEmpty());
        auto a = relay.stream().listen(
            [log](const QString &text) { log->append(QStringLiteral("a:") + text); });
        auto b = relay.stream().listen(
            [log](const QString &text) { log->append(QStringLiteral("b:") + text); });
        source.add(1);
        source.add(2);
        source.addError(std::make_exception_ptr(std::runtime_error("dropped")));
        runPostedWork();
        a.cancel();
        b.cancel();
        // Two listeners give one attach and one detach, so the relay keeps a single subscription
        // to its source however many listen to it.
        QCOMPARE(*log, (QStringList {"attach", "a:2", "b:2", "detach"}));
    }

    // -- Schedulers -----------------------------------------------------------------------------

    void manualTimersFireInDueOrderAtTheirDueTime()
    {
        ManualScheduler scheduler;
        const qint64 start = scheduler.clock().nowMs();
        auto log = newLog();
        // Logs a name with the time passed since the start, read from the scheduler's clock while
        // the callback runs.
        auto note = [&scheduler, log, start](QString name) {
            return [&scheduler, log, start, name] {
                log->append(
                    QStringLiteral("%1@%2").arg(name).arg(scheduler.clock().nowMs() - start));
            };
        };
        // Started out of order on purpose: the due times decide who fires first, and the order of
        // the calls only settles the tie at 200.
        auto late = scheduler.schedule(300, note(QStringLiteral("late")));
        auto early = scheduler.schedule(100, note(QStringLiteral("early")));
        auto tieA = scheduler.schedule(200, note(QStringLiteral("tieA")));
        auto tieB = scheduler.schedule(200, note(QStringLiteral("tieB")));
        auto cancelled = scheduler.schedule(150, note(QStringLiteral("cancelled")));
        cancelled.cancel();
        QCOMPARE(scheduler.nextDueMs(), start + 100);
        // A jump of 250 ms is walked through timer by timer. The clock stands at each due time
        // while its callback runs, so the log says early@100 and not early@250.
        scheduler.advanceMs(250);
        QCOMPARE(*log, (QStringList {"early@100", "tieA@200", "tieB@200"}));
        // After the last timer in range the clock still moves on to the full 250, so the 50 ms
        // added below reach 300 exactly.
        QCOMPARE(scheduler.clock().nowMs() - start, 250);
        QVERIFY(late.isPending());
        QVERIFY(!early.isPending());
        scheduler.advanceMs(50);
        QCOMPARE(log->last(), QStringLiteral("late@300"));
        QCOMPARE(scheduler.pendingTimerCount(), 0);
    }

    void destroyedHandleStopsItsTimer()
    {
        ManualScheduler scheduler;
        bool fired = false;
        {
            // The handle owns the timer: when it goes out of scope, the timer is cancelled.
            auto handle = scheduler.schedule(10, [&fired] { fired = true; });
        }
        scheduler.advanceMs(1000);
        QVERIFY(!fired);
    }

    void timersStartedOnTheWayFireWithinTheWindow()
    {
        ManualScheduler scheduler;
        auto log = newLog();
        // Lives outside the callback because a handle local to it would be destroyed when the
        // callback returns, taking the new timer along.
        TimerHandle second;
        auto first = scheduler.schedule(100, [&] {
            log->append(QStringLiteral("first"));
            // Counted from 100, the time at which the first timer fires, and not from the end of
            // the 150 ms step. It is due at 200, which the next step of 50 reaches; counted from
            // 150 it would be due at 250.
            second = scheduler.schedule(100, [log] { log->append(QStringLiteral("second")); });
        });
        scheduler.advanceMs(150);
        QCOMPARE(*log, QStringList {"first"});
        scheduler.advanceMs(50);
        QCOMPARE(*log, (QStringList {"first", "second"}));
    }

    void longDelayTakesNoRealTime()
    {
        ManualClock clock(5'000);
        // The scheduler moves the clock it is given, so code that shares this clock sees the same
        // time.
        ManualScheduler scheduler(clock);
        auto result = observe(valueAfter(&scheduler, 120'000, 42));
        // One millisecond short of the delay. The next step both fires the timer and resumes the
        // coroutine, with no runPostedWork() in between.
        scheduler.advanceMs(119'999);
        QVERIFY(!result->done);
        scheduler.advanceMs(1);
        QVERIFY(result->succeeded());
        QCOMPARE(*result->value, 42);
        QCOMPARE(clock.nowMs(), 125'000);
    }

    void destroyedSchedulerBreaksPendingDelays()
    {
        auto scheduler = std::make_unique<ManualScheduler>();
        auto result = observe(valueAfter(scheduler.get(), 1000, 1));
        // The pending delay is settled as a broken promise, so the coroutine ends with an error
        // instead of staying suspended. It resumes on a later turn, hence the run below.
        scheduler.reset();
        runPostedWork();
        QVERIFY(result->failed());
        QVERIFY_THROWS_EXCEPTION(BrokenPromiseError, result->rethrow());
    }

    void qtSchedulerFiresAndCancels()
    {
        QtScheduler scheduler;
        bool cancelledFired = false;
        // Due at 1 ms, ahead of the 5 ms delay awaited below, so a cancel without effect would
        // normally have shown by the time that delay is over.
        auto cancelled = scheduler.schedule(1, [&cancelledFired] { cancelledFired = true; });
        cancelled.cancel();
        auto result = observe(valueAfter(&scheduler, 5, 8));
        QVERIFY(paxlume::test::waitDone(result));
        QCOMPARE(*result->value, 8);
        QVERIFY(!cancelledFired);
    }

    // -- whenAll --------------------------------------------------------------------------------

    void whenAllKeepsTheOrderOfTheTasks()
    {
        ManualScheduler scheduler;
        std::vector<QCoro::Task<int>> tasks;
        // The tasks end in the order 3, 2, 1, and the result still lists their values by position.
        // At 200 ms only this first one is missing.
        tasks.push_back(valueAfter(&scheduler, 300, 1));
        tasks.push_back(valueAfter(&scheduler, 100, 2));
        tasks.push_back(valueJob(3));
        auto all = observe(whenAll(std::move(tasks)));
        scheduler.advanceMs(200);
        QVERIFY(!all->done);
        scheduler.advanceMs(100);
        QVERIFY(all->succeeded());
        QCOMPARE(*all->value, (std::vector<int> {1, 2, 3}));
    }

    void whenAllWaitsForAllThenGivesTheFirstFailure()
    {
        ManualScheduler scheduler;
        std::vector<QCoro::Task<int>> tasks;
        tasks.push_back(valueAfter(&scheduler, 100, 1));
        // This failure comes at 300 ms and the one below it at 50 ms. The first failure is the
        // first by position in the list and not in time, so "second" is reported.
        tasks.push_back(failureAfter(&scheduler, 300, QStringLiteral("second")));
        tasks.push_back(failureAfter(&scheduler, 50, QStringLiteral("third")));
        tasks.push_back(valueAfter(&scheduler, 500, 4));
        auto all = observe(whenAll(std::move(tasks)));
        // Both failures are in by now, but the last task ends at 500 ms: a failure does not cut
        // short the wait for the others.
        scheduler.advanceMs(400);
        QVERIFY(!all->done);
        scheduler.advanceMs(100);
        QVERIFY(all->failed());
        QCOMPARE(all->failureText(), QStringLiteral("second"));
    }

    // -- spawn ----------------------------------------------------------------------------------

    void spawnReportsEveryFailureWithItsLabel()
    {
        ManualScheduler scheduler;
        QStringList reports;
        setSpawnFailureReporter([&reports](const QString &label, std::exception_ptr failure) {
            reports.append(label + QStringLiteral(": ") + describeFailure(failure));
        });
        // This task has already failed when spawn() gets it, while the next one fails 10 ms later.
        // Both have to be reported, each once and with its own label; the successful task leaves
        // no entry.
        spawn(failingJob(QStringLiteral("at once")), QStringLiteral("sync failure"));
        spawn(
            failureAfter(&scheduler, 10, QStringLiteral("later")), QStringLiteral("async failure"));
        spawn(valueAfter(&scheduler, 10, 1), QStringLiteral("success"));
        scheduler.advanceMs(10);
        QCOMPARE(reports, (QStringList {"sync failure: at once", "async failure: later"}));
    }

    // -- withTimeout ----------------------------------------------------------------------------

    void timeoutPassesTheOutcomeThroughWhenInTime_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("value") << false;
        QTest::newRow("failure") << true;
    }

    void timeoutPassesTheOutcomeThroughWhenInTime()
    {
        QFETCH(bool, fails);
        ManualScheduler scheduler;
        auto inner = fails ? failureAfter(&scheduler, 100, QStringLiteral("refused"))
                           : valueAfter(&scheduler, 100, 6);
        // The limit of 200 ms leaves the inner task, which ends at 100 ms, time to finish. Its
        // value or its own exception comes out unchanged, not wrapped in a time-out error.
        auto result = observe(withTimeout(std::move(inner), 200, scheduler));
        scheduler.advanceMs(100);
        QVERIFY(result->done);
        QCOMPARE(result->failed(), fails);
        if (fails)
            QCOMPARE(result->failureText(), QStringLiteral("refused"));
        else
            QCOMPARE(*result->value, 6);
        QCOMPARE(scheduler.pendingTimerCount(), 0); // the time-out timer went with the call
    }

    void timeoutFailsWhenTheTaskIsTooSlow()
    {
        ManualScheduler scheduler;
        auto result = observe(withTimeout(valueAfter(&scheduler, 5000, 1), 200, scheduler));
        // The limit is exact: still open at 199 ms, failed at 200.
        scheduler.advanceMs(199);
        QVERIFY(!result->done);
        scheduler.advanceMs(1);
        QVERIFY(result->failed());
        QVERIFY_THROWS_EXCEPTION(TimeoutError, result->rethrow());
        // The slow task is not stopped by the time-out and ends during this step. Its value must
        // not replace the failure already given.
        scheduler.advanceMs(5000); // the late value is discarded
        QVERIFY(result->failed());
    }

    // -- AliveGuard -----------------------------------------------------------------------------

    void aliveTokenSeesDisposalAndDestruction()
    {
        auto guard = std::make_unique<AliveGuard>();
        // The token does not keep the guard alive; it only tells whether the owner is still in
        // use, and it may be asked after the guard is gone.
        auto token = guard->token();
        QVERIFY(token);
        // The first way to go stale: the owner is disposed while the object still exists. The
        // second, plain destruction, is tried on another guard below.
        guard->markDisposed();
        QVERIFY(!token);
        QVERIFY(guard->isDisposed());
        auto other = std::make_unique<AliveGuard>();
        auto otherToken = other->token();
        other.reset();
        QVERIFY(!otherToken.isAlive());
    }

    // -- Generation -----------------------------------------------------------------------------

    void generationStampsGoStaleOnAdvanceAndDestruction()
    {
        auto generation = std::make_unique<Generation>();
        const auto first = generation->stamp();
        QVERIFY(first);
        // Advancing makes every stamp taken before it stale, while stamps taken afterwards are
        // current. Work that holds a stamp across a wait can tell by it that newer work has taken
        // over.
        generation->advance();
        QVERIFY(!first);
        const auto second = generation->stamp();
        QVERIFY(second.isCurrent());
        // Destroying the generation counts as an advance: the newest stamp goes stale too, and can
        // still be asked.
        generation.reset();
        QVERIFY(!second);
    }
};

// Makes a core application, whose event loop the posted-work and Qt timer tests turn; no display
// is needed.
QTEST_GUILESS_MAIN(TestAsyncToolkit)
#include "tst_async_toolkit.moc"
