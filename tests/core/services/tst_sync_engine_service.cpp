// The sync engine over real parts: a SQLite file and a preferences file in a temporary folder,
// an in-memory secure store, real TLS servers on this machine's free ports, a fake DNS-SD backend,
// a fake host and a manual scheduler.

#include "support/async_test_support.h"
#include "support/engine_test_bed.h"
#include "support/recording_diagnostics.h"
#include "support/stub_tls_server.h"
#include "support/sync_engine_test_access.h"
#include "support/test_certificates.h"

#include "core/services/discovery_service.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_engine_service.h"

#include <QFile>

#include <QTcpServer>
#include <QTest>
#include <sqlite3.h>

using namespace paxlume;
using namespace paxlume::test;

namespace {

using Access = SyncEngineTestAccess;

// Counts the change notifications published from its construction on. The count is declared before
// the subscription, so it is set to 0 before the listener can run. The listener holds this
// object's address, so a counter must stay where it was built and cannot be copied or moved.
struct ChangeCounter {
    int count = 0;
    Subscription subscription;
    explicit ChangeCounter(const SyncEngineService &engine)
        : subscription(engine.changes().listen([this](const Unit &) { ++count; }))
    {
    }
};

// A file that cannot be opened gives an empty array, the same result as an empty file, so two
// equal results mean "unchanged" only where the file is known to exist.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Peers built here differ in id and token alone; the id doubles as display name. The fixed host
// and port are filler for storage tests, with no server behind them.
PairedPeer makePeer(const QString &deviceId, const QString &token)
{
    PairedPeer peer;
    peer.identity.deviceId = deviceId;
    peer.identity.displayName = deviceId;
    peer.identity.platform = QStringLiteral("Linux");
    peer.identity.certFingerprint = QStringLiteral("ab12");
    peer.host = QStringLiteral("127.0.0.1");
    peer.port = 49876;
    peer.token = token;
    peer.pairedAtMs = 1;
    peer.updatedAtMs = 1;
    return peer;
}

// The unreachable co_return is what makes this a coroutine: the exception is then kept in the
// returned task and surfaces when that task is awaited. The text is taken by value so that it
// lives in the coroutine's own frame.
QCoro::Task<void> failWith(QString text)
{
    throw std::runtime_error(text.toStdString());
    co_return;
}

// The counter is incremented through a pointer, so the caller's int must outlive the task. It
// tells a test whether and how often the queued work really ran.
QCoro::Task<void> succeed(int *runs)
{
    ++*runs;
    co_return;
}

} // namespace

// Qt Test calls init before and cleanup after every test function and every data row, so each case
// has its own files, ports, host and clock. Tests reach private engine state through Access and
// drive asynchronous work by settling the bed.
class TestSyncEngineService : public QObject {
    Q_OBJECT

private:
    // Declared before the engine so that it is destroyed after it: the engine works on the
    // platform this bed provides.
    std::unique_ptr<EngineTestBed> _bed;
    std::unique_ptr<SyncEngineService> _engine;

    // Drives creation to its end and hands ownership to _engine. The returned reference is good
    // until _engine is reset or this is called again. A failed creation is rethrown here, so a
    // test that expects one calls SyncEngineService::create itself.
    SyncEngineService &createEngine()
    {
        auto outcome = observe(SyncEngineService::create(_bed->platform()));
        // QVERIFY leaves a function with a bare return, which one returning a reference cannot do,
        // hence the abort.
        if (!_bed->settle(outcome))
            qFatal("create did not finish");
        outcome->rethrow();
        _engine = std::move(*outcome->value);
        return *_engine;
    }

    // Runs a task to its end and fails the test if it hangs or throws. A failure here returns from
    // this helper alone, so the calling test goes on to its next line. Give a nonzero stepMs when
    // the task waits on the manual clock, as the bind retries do; a task that is expected to fail
    // is observed directly instead.
    template <typename T>
    void run(QCoro::Task<T> task, qint64 stepMs = 0)
    {
        auto outcome = observe(std::move(task));
        QVERIFY2(_bed->settle(outcome, stepMs), "the task did not finish");
        if (outcome->failed())
            QFAIL(qPrintable(outcome->failureText()));
    }

    void onboard(const QString &name = QStringLiteral("Desk"))
    {
        run(_engine->completeOnboarding(name));
    }

private Q_SLOTS:
    void init();
    void cleanup();

    void notOnboardedInitializeEmitsOnceAndBindsNothing();
    void firstOnboardingStartsEverythingAndRecordsEvent();
    void repeatedOnboardingRestartsWithoutEvent();
    void occupiedPortKeepsEngineRunningWithError();
    void laterStartUpFailureStopsRunningAndReachesCaller();
    void renameWithSameOrBlankNameDoesNothing();
    void renameWhileRunningRestartsNetworking();
    void discoveryFailureTextClearedByNextStart();
    void settingsStoreThenPublish();

    void writeQueueFailureDoesNotStopLaterWrites();
    void writeQueueStoresListAsQueued();

    void maintenanceDelay_data();
    void maintenanceDelay();
    void failingMaintenanceRecordsAndReArms();
    void lifecycleSwitchesSchedule();

    void notificationActions_data();
    void notificationActions();

    void shutdownTwice();
    void shutdownEndsPeerCallsInFlight();
    void renameInFlightAtShutdownLeavesNoListener();
    void shutdownDuringRestartLeavesNoListener();
    void resetThenReonboardRunsMaintenance();

    void damagedPreferencesFailCreate();
    void damagedStoredRowsAreDroppedAtCreate();
};

void TestSyncEngineService::init()
{
    _bed = std::make_unique<EngineTestBed>();
    // The stored identity has a blank name and must be in place before an engine is created. The
    // first onboarding test relies on this when it finds an empty display name.
    _bed->seedIdentity(QString());
}

void TestSyncEngineService::cleanup()
{
    // A test may have left no engine, or one that is already stopping. The null check also
    // protects run, which needs the bed, after a test that has released both itself.
    if (_engine && !_engine->isStopping())
        run(_engine->shutdown());
    // The engine has to go before the bed whose scheduler, host and stores it uses.
    _engine.reset();
    _bed.reset();
}

void TestSyncEngineService::notOnboardedInitializeEmitsOnceAndBindsNothing()
{
    SyncEngineService &engine = createEngine();
    ChangeCounter changes(engine);
    run(engine.initialize());
    // There is no particular state to wait for; the turn is given so that a surplus notification
    // could still arrive before the exact count is checked.
    QVERIFY(_bed->settle([] { return true; }));
    QCOMPARE(changes.count, 1);
    QVERIFY(!engine.isRuntimeStarted());
    QVERIFY(!engine.httpServer());
    QVERIFY(!isPortBound(_bed->apiPort));
    // The control channel listens one port above the peer API, so both have to be checked for a
    // stray listener.
    QVERIFY(!isPortBound(quint16(_bed->apiPort + 1)));
    QVERIFY(!_bed->host->calls.contains(QStringLiteral("requestPermission")));
}

void TestSyncEngineService::firstOnboardingStartsEverythingAndRecordsEvent()
{
    RecordingDiagnosticsScope diagnostics;
    SyncEngineService &engine = createEngine();
    QCOMPARE(engine.identity().displayName, QString());
    ChangeCounter changes(engine);
    // Two blanks trim to nothing, and a blank name does not block onboarding: the device ends up
    // being called "Linux".
    run(engine.completeOnboarding(QStringLiteral("  ")));

    QCOMPARE(engine.identity().displayName, QStringLiteral("Linux"));
    QVERIFY(engine.isOnboarded());
    QVERIFY(engine.isRuntimeStarted());
    QVERIFY(engine.httpServer() && engine.httpServer()->isRunning());
    QCOMPARE(engine.httpServer()->serverPort(), _bed->apiPort);
    QVERIFY(engine.controlChannel() && engine.controlChannel()->isStarted());
    QCOMPARE(engine.controlChannel()->serverPort(), quint16(_bed->apiPort + 1));
    QVERIFY(engine.httpClient());
    QVERIFY(engine.discoveryService());
    QVERIFY(!engine.lastError());
    // One start gives one advertisement, and it carries the peer API's port, not the control
    // channel's.
    QCOMPARE(_bed->dnsSd->advertised.size(), 1);
    QCOMPARE(_bed->dnsSd->advertised.first().port, int(_bed->apiPort));
    // The notification permission is asked for during start-up, which is why its absence proves in
    // the test above that nothing was started.
    QVERIFY(_bed->host->calls.contains(QStringLiteral("requestPermission")));
    QVERIFY(_bed->settle([&] { return changes.count > 0; }));
    const auto *event = diagnostics.find(QStringLiteral("onboarding_completed"));
    QVERIFY(event);
    QCOMPARE(event->message, QStringLiteral("Onboarding completed."));
    QCOMPARE(event->level, QStringLiteral("info"));
    // Stored: a new engine over the same files starts onboarded under that name.
    QVERIFY(engine.storage().readOnboarded());
    // The first maintenance cycle ran and the next one is armed 8 s later.
    QCOMPARE(
        Access::presence(engine)->maintenanceDueAtMs(), _bed->scheduler.clock().nowMs() + 8'000);
}

void TestSyncEngineService::repeatedOnboardingRestartsWithoutEvent()
{
    SyncEngineService &engine = createEngine();
    onboard(QStringLiteral("Desk"));
    // Opened after the first onboarding, so the event of that one is not in it and any match below
    // would come from the second call.
    RecordingDiagnosticsScope diagnostics;
    // Kept for comparing addresses only. The restart replaces the server, so this pointer must not
    // be dereferenced after it.
    const SyncHttpServer *first = engine.httpServer();
    ChangeCounter changes(engine);
    // Onboarding again trims the name to "Studio" and restarts the networking, even though the
    // engine is already running.
    run(engine.completeOnboarding(QStringLiteral(" Studio ")));
    QCOMPARE(engine.identity().displayName, QStringLiteral("Studio"));
    QVERIFY(engine.httpServer() && engine.httpServer() != first);
    QVERIFY(engine.httpServer()->isRunning());
    QVERIFY(!diagnostics.find(QStringLiteral("onboarding_completed")));
    // The new name is what discovery advertises now.
    QCOMPARE(_bed->dnsSd->advertised.last().name, QStringLiteral("Paxlume-Studio"));
    QVERIFY(_bed->settle([&] { return changes.count > 0; }));
}

void TestSyncEngineService::occupiedPortKeepsEngineRunningWithError()
{
    // Takes the API port on every IPv4 address before the engine starts and holds it until the
    // test returns, so no retry of the bind can succeed.
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::Any, _bed->apiPort));
    SyncEngineService &engine = createEngine();
    // Binding retries while the address is in use: let manual time pass.
    run(engine.completeOnboarding(QStringLiteral("Desk")), 50);
    // A failed network start does not fail onboarding: the task succeeds, the runtime counts as
    // started, the server and client stay null, and the reason is found in lastError.
    QVERIFY(engine.isRuntimeStarted());
    QVERIFY(!engine.httpServer());
    QVERIFY(!engine.httpClient());
    QVERIFY(engine.lastError());
    QVERIFY2(engine.lastError()->startsWith(QStringLiteral(
                 "Failed to start local sync network. Tray and dashboard remain available. "
                 "Details: ")),
        qPrintable(*engine.lastError()));
    // The details are the bind failure's text form.
    QVERIFY2(engine.lastError()->contains(
                 QStringLiteral("Failed to bind the peer API on port %1: ").arg(_bed->apiPort)),
        qPrintable(*engine.lastError()));
    // Nothing of the failed start stays bound.
    QVERIFY(!isPortBound(quint16(_bed->apiPort + 1)));
    // Start-up went on past the failed networking to its later steps.
    QVERIFY(_bed->host->calls.contains(QStringLiteral("requestPermission")));
}

// A step after the networking fails: the engine is back to created, the observer is detached,
// the failure reaches the caller, and the onboarding stored before stays stored.
void TestSyncEngineService::laterStartUpFailureStopsRunningAndReachesCaller()
{
    RecordingDiagnosticsScope diagnostics;
    // Set before onboarding, because the clipboard stream is opened during start-up.
    _bed->host->failClipboardStream = true;
    SyncEngineService &engine = createEngine();
    ChangeCounter changes(engine);
    // Observed rather than passed to run, which would turn the expected failure into a test
    // failure.
    const auto outcome = observe(engine.completeOnboarding(QStringLiteral("Desk")));
    QVERIFY(_bed->settle(outcome));
    QVERIFY(outcome->failed());
    QCOMPARE(outcome->failureText(), QStringLiteral("clipboard channel broken"));
    QVERIFY(!engine.isRuntimeStarted());
    // The two states part here: onboarding was stored before the failing step and is not rolled
    // back, while the runtime is no longer started.
    QVERIFY(engine.isOnboarded());
    QVERIFY(engine.storage().readOnboarded());
    QVERIFY(!diagnostics.find(QStringLiteral("onboarding_completed")));
    // Detached: lifecycle reports change only the flag.
    _bed->host->reportState(AppLifecycleState::hidden);
    QVERIFY(_bed->settle([] { return true; }));
    // The engine still takes itself to be in the foreground after the hidden report, which shows
    // that no observer was left to receive it.
    QVERIFY(engine.isAppInForeground());
    QCOMPARE(changes.count, 0);

    // A later start-up may try again.
    _bed->host->failClipboardStream = false;
    // Plain initialize is enough now. Since onboarding is stored it starts the runtime, whereas
    // for a device not yet onboarded it would bind nothing.
    run(engine.initialize());
    QVERIFY(engine.isRuntimeStarted());
}

void TestSyncEngineService::renameWithSameOrBlankNameDoesNothing()
{
    SyncEngineService &engine = createEngine();
    onboard(QStringLiteral("Desk"));
    // Lets work left over from onboarding finish first, so that a late write or notification is
    // not blamed on the renames.
    QVERIFY(_bed->settle([] { return true; }));
    const QByteArray before = fileBytes(_bed->preferencesPath());
    const SyncHttpServer *server = engine.httpServer();
    ChangeCounter changes(engine);
    run(engine.renameLocalDevice(QStringLiteral("Desk")));
    // The comparison is made on the trimmed text, so " Desk  " is the current name and not a
    // change.
    run(engine.renameLocalDevice(QStringLiteral(" Desk  ")));
    run(engine.renameLocalDevice(QStringLiteral("   ")));
    QVERIFY(_bed->settle([] { return true; }));
    QCOMPARE(changes.count, 0);
    QCOMPARE(fileBytes(_bed->preferencesPath()), before);
    // The same server object is still in place, so the networking was not restarted.
    QCOMPARE(engine.httpServer(), server);
}

void TestSyncEngineService::renameWhileRunningRestartsNetworking()
{
    SyncEngineService &engine = createEngine();
    onboard(QStringLiteral("Desk"));
    ChangeCounter changes(engine);
    run(engine.renameLocalDevice(QStringLiteral(" Laptop ")));
    QCOMPARE(engine.identity().displayName, QStringLiteral("Laptop"));
    QCOMPARE(_bed->dnsSd->advertised.last().name, QStringLiteral("Paxlume-Laptop"));
    QVERIFY(engine.httpServer() && engine.httpServer()->isRunning());
    QVERIFY(_bed->settle([&] { return changes.count > 0; }));
    // Read back from storage, because the name in memory would be right even if the rename had not
    // been saved.
    auto stored = awaitResult(engine.storage().readIdentity());
    QVERIFY(stored);
    QCOMPARE(stored->displayName, QStringLiteral("Laptop"));
}

void TestSyncEngineService::discoveryFailureTextClearedByNextStart()
{
    // Has to be set before onboarding, which is when the advertiser is started.
    _bed->dnsSd->failAdvertising = true;
    SyncEngineService &engine = createEngine();
    onboard();
    QVERIFY(engine.lastError());
    QVERIFY2(engine.lastError()->startsWith(QStringLiteral(
                 "Nearby discovery is unavailable right now. Paired transfers can still work on "
                 "the same network. Details: ")),
        qPrintable(*engine.lastError()));
    // A failed advertiser leaves no half-started discovery service behind; unlike a failed bind,
    // it does not take the server down with it.
    QVERIFY(!engine.discoveryService());
    // The rest of the networking runs.
    QVERIFY(engine.httpServer() && engine.httpServer()->isRunning());

    _bed->dnsSd->failAdvertising = false;
    // Refreshing discovery starts it anew, and the success removes the earlier error text without
    // a call to clearError.
    run(engine.refreshDiscovery());
    QVERIFY(engine.discoveryService());
    QVERIFY(!engine.lastError());
}

void TestSyncEngineService::settingsStoreThenPublish()
{
    // The engine is deliberately not onboarded: settings can be changed and stored without a
    // running runtime.
    SyncEngineService &engine = createEngine();
    ChangeCounter changes(engine);
    run(engine.setIncomingDownloadDirectory(QStringLiteral("  /tmp/in  ")));
    QCOMPARE(engine.incomingDownloadDirectory(), std::optional<QString>(QStringLiteral("/tmp/in")));
    QCOMPARE(engine.storage().readSettings().incomingDownloadDirectory,
        std::optional<QString>(QStringLiteral("/tmp/in")));
    // A blank path means "no directory chosen": the value becomes empty in memory and in storage
    // rather than an empty string.
    run(engine.setIncomingDownloadDirectory(QStringLiteral("   ")));
    QVERIFY(!engine.incomingDownloadDirectory());
    QVERIFY(!engine.storage().readSettings().incomingDownloadDirectory);
    run(engine.setStartAtLogin(false));
    QVERIFY(!engine.storage().readSettings().startAtLogin);
    run(engine.setAutoApproveDownloadsEnabled(true));
    QVERIFY(engine.storage().readSettings().autoApproveDownloadsEnabled);
    // Four setter calls so far, two for the directory and one for each switch, with one
    // notification each.
    QVERIFY(_bed->settle([&] { return changes.count == 4; }));
    // Clearing the error publishes only when there was one.
    engine.clearError();
    // The first clearError found nothing to clear and added nothing. Setting the same text twice
    // publishes twice, and the clearing after it once, which takes the count from 4 to 7.
    Access::setError(engine, QStringLiteral("Something failed."));
    Access::setError(engine, QStringLiteral("Something failed."));
    engine.clearError();
    QVERIFY(_bed->settle([&] { return changes.count == 7; }));
}

void TestSyncEngineService::writeQueueFailureDoesNotStopLaterWrites()
{
    SyncEngineService &engine = createEngine();
    int runs = 0;
    // The queue is given a function that makes the task, not a task already running, so that it
    // can decide when the write begins.
    const auto failed = observe(Access::enqueuePersistenceTask(
        engine, [] { return failWith(QStringLiteral("disk full")); }));
    const auto succeeded
        = observe(Access::enqueuePersistenceTask(engine, [&runs] { return succeed(&runs); }));
    // Draining succeeds although the first write failed: a write's error goes to whoever queued
    // that write and does not spread to the drain or to the next write.
    const auto drained = observe(Access::drainPersistenceQueue(engine));
    QVERIFY(_bed->settle(drained));
    QVERIFY(drained->succeeded());
    QVERIFY(failed->failed());
    QCOMPARE(failed->failureText(), QStringLiteral("disk full"));
    QVERIFY(succeeded->succeeded());
    QCOMPARE(runs, 1);
}

void TestSyncEngineService::writeQueueStoresListAsQueued()
{
    SyncEngineService &engine = createEngine();
    // Assigned directly to the engine's list, so that persistPeers below is the one thing that
    // writes it.
    Access::peers(engine) = {makePeer(QStringLiteral("peer-a"), QStringLiteral("token-a"))};
    const auto queued = observe(Access::persistPeers(engine));
    // Changed after queueing: the queued write keeps its copy.
    Access::peers(engine).append(makePeer(QStringLiteral("peer-b"), QStringLiteral("token-b")));
    QVERIFY(_bed->settle(queued));
    QVERIFY(queued->succeeded());
    const auto stored = awaitResult(engine.storage().readPeers());
    // One row, not two: had the write read the list when it ran, peer-b would be stored as well.
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().identity.deviceId, QStringLiteral("peer-a"));
    QCOMPARE(stored.first().token, QStringLiteral("token-a"));
}

// The delay armed by a maintenance refresh without a delay of its own, with one clipboard
// delivery failed until `retryInMs` (none: no delivery), for a peer connected or not.
void TestSyncEngineService::maintenanceDelay_data()
{
    // The armed delay is the smaller of the normal interval (8 s in the foreground, 120 s in the
    // background) and the time left until the retry, not below 0. Retries for peers that are not
    // connected are left out.
    QTest::addColumn<bool>("foreground");
    QTest::addColumn<std::optional<qint64>>("retryInMs");
    QTest::addColumn<bool>("peerConnected");
    QTest::addColumn<qint64>("expected");

    // Test data is matched to its column by exact type, so "no retry" must be a typed empty
    // optional and the numbers must be qint64; a bare nullopt or int literal would not fit.
    const std::optional<qint64> none;
    QTest::newRow("foreground 8 s") << true << none << true << qint64(8'000);
    QTest::newRow("background 120 s") << false << none << true << qint64(120'000);
    QTest::newRow("due retry of a connected peer cuts 8 s to 3 s")
        << true << std::optional<qint64>(3'000) << true << qint64(3'000);
    // A retry due 5 s ago would give -5000; the delay is held at 0 instead.
    QTest::newRow("overdue retry: now")
        << true << std::optional<qint64>(-5'000) << true << qint64(0);
    // The smaller of 8 000 and 60 000 is 8 000: a retry can bring the cycle forward but not put it
    // off.
    QTest::newRow("later retry does not lengthen")
        << true << std::optional<qint64>(60'000) << true << qint64(8'000);
    // The same overdue retry as two rows above, yet the delay stays at 8 s, because the peer it is
    // meant for is not connected.
    QTest::newRow("retry of an offline peer does not count")
        << true << std::optional<qint64>(-5'000) << false << qint64(8'000);
    QTest::newRow("background cut to the retry")
        << false << std::optional<qint64>(3'000) << true << qint64(3'000);
}

void TestSyncEngineService::maintenanceDelay()
{
    QFETCH(bool, foreground);
    QFETCH(std::optional<qint64>, retryInMs);
    QFETCH(bool, peerConnected);
    QFETCH(qint64, expected);
    // Set before the engine is created, so that it starts out in the background.
    if (!foreground)
        _bed->host->state = AppLifecycleState::hidden;
    SyncEngineService &engine = createEngine();
    onboard();
    // The manual clock stands still unless a test moves it, so the due time at the end can be
    // compared exactly with this value.
    const qint64 now = _bed->scheduler.clock().nowMs();
    if (retryInMs) {
        ClipboardSyncEvent event;
        event.eventId = QStringLiteral("event-1");
        event.sourceDeviceId = engine.identity().deviceId;
        event.createdAtMs = now;
        event.text = QStringLiteral("text");
        awaitResult(
            engine.storage().queueClipboardEvent(event, QStringList {QStringLiteral("peer-a")}));
        // The retry time is absolute. With retryInMs at -5 000 it lies five seconds before now,
        // which makes the delivery overdue.
        awaitResult(engine.storage().markClipboardDeliveryFailed(1, event.eventId,
            QStringLiteral("offline"), now + *retryInMs, now, QStringLiteral("peer-a")));
    }
    // The delivery belongs to peer-a. In the offline case another peer is connected instead of
    // none, so the row shows that the match is made by device and not by whether anyone is there.
    Access::connectedDeviceIds(engine) = peerConnected ? QStringList {QStringLiteral("peer-a")}
                                                       : QStringList {QStringLiteral("peer-b")};
    // A fresh scheduler, so that the refresh decides alone (an armed earlier cycle would stay).
    Access::replacePresence(engine);
    Access::refreshMaintenanceSchedule(engine);
    QCOMPARE(Access::presence(engine)->maintenanceDueAtMs(), now + expected);
}

void TestSyncEngineService::failingMaintenanceRecordsAndReArms()
{
    SyncEngineService &engine = createEngine();
    onboard();
    RecordingDiagnosticsScope diagnostics;
    // A closed database fails the cycle's pruning step.
    run(engine.storage().dispose());
    // The cycle deals with its own failure: run would fail the test if the error came out of the
    // task. Cleanup later shuts the engine down over this closed storage, which must succeed too.
    run(Access::runMaintenanceCycle(engine));
    const auto *record = diagnostics.find(QStringLiteral("maintenance_cycle_failed"));
    QVERIFY(record);
    QCOMPARE(record->message, QStringLiteral("Maintenance cycle failed."));
    QCOMPARE(record->level, QStringLiteral("error"));
    // The record carries the error itself beside the fixed message, so the cause is not lost.
    QVERIFY(record->error);
    QCOMPARE(
        Access::presence(engine)->maintenanceDueAtMs(), _bed->scheduler.clock().nowMs() + 8'000);
}

void TestSyncEngineService::lifecycleSwitchesSchedule()
{
    SyncEngineService &engine = createEngine();
    // While not running only the flag follows (nothing is attached before start-up).
    _bed->host->reportState(AppLifecycleState::hidden);
    QVERIFY(_bed->settle([] { return true; }));
    // The maintenance scheduler does not exist before start-up, so there is nothing for a
    // lifecycle report to re-arm.
    QVERIFY(!Access::presence(engine));
    _bed->host->reportState(AppLifecycleState::resumed);
    onboard();
    // Fetched after onboarding, which creates it. The pointer stays usable here because the test
    // does not reset or shut down the engine until cleanup.
    auto *presence = Access::presence(engine);
    const qint64 start = _bed->scheduler.clock().nowMs();
    QCOMPARE(presence->maintenanceDueAtMs(), start + 8'000);
    _bed->host->reportState(AppLifecycleState::hidden);
    QVERIFY(_bed->settle([&] { return !engine.isAppInForeground(); }));
    // Going to the background never postpones the armed cycle.
    QCOMPARE(presence->maintenanceDueAtMs(), start + 8'000);
    _bed->host->reportState(AppLifecycleState::resumed);
    QVERIFY(_bed->settle([&] { return engine.isAppInForeground(); }));
    // Back in the foreground: a cycle at once (it ran, and the next is armed 8 s later) and a
    // presence refresh.
    QVERIFY(_bed->settle(
        [&] { return presence->maintenanceDueAtMs() == _bed->scheduler.clock().nowMs() + 8'000; }));
}

void TestSyncEngineService::notificationActions_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QVariantMap>("params");

    QTest::newRow("accept pairing without session id")
        << QStringLiteral("ACCEPT_PAIRING") << QVariantMap {};
    // The transfer id is a number where a string is expected; such an action is ignored rather
    // than converted to "42".
    QTest::newRow("accept transfer with a number")
        << QStringLiteral("ACCEPT_TRANSFER") << QVariantMap {{QStringLiteral("transferId"), 42}};
    QTest::newRow("unknown") << QStringLiteral("unknown") << QVariantMap {};
    // The parameters are well formed, so it is the spelling of the action that makes it unknown:
    // action names are case-sensitive.
    QTest::newRow("lower case") << QStringLiteral("accept_pairing")
                                << QVariantMap {{QStringLiteral("sessionId"), QStringLiteral("s")}};
}

void TestSyncEngineService::notificationActions()
{
    QFETCH(QString, action);
    QFETCH(QVariantMap, params);
    SyncEngineService &engine = createEngine();
    onboard();
    ChangeCounter changes(engine);
    // Forgets the calls that onboarding made, so that the empty list at the end speaks for the
    // action alone.
    _bed->host->calls.clear();
    // The action is delivered twice, through the host's stream as in normal running and by a
    // direct call. The direct call shows that handling it does not throw, which a stream listener
    // could hide.
    _bed->host->actionEvents.add(ServiceAction {action, params});
    run(Access::onNotificationAction(engine, ServiceAction {action, params}));
    QVERIFY(_bed->settle([] { return true; }));
    QCOMPARE(changes.count, 0);
    QVERIFY(!engine.lastError());
    QCOMPARE(_bed->host->calls, QStringList {});
}

void TestSyncEngineService::shutdownTwice()
{
    SyncEngineService &engine = createEngine();
    onboard();
    ChangeCounter changes(engine);
    const auto first = observe(engine.shutdown());
    const auto second = observe(engine.shutdown());
    // Checked before the bed is settled: a second shutdown returns at once and does not wait for
    // the first. Whoever needs the engine to be fully stopped has to await the first call.
    QVERIFY(second->succeeded());
    QVERIFY(_bed->settle(first));
    QVERIFY(first->succeeded());
    QVERIFY(!engine.isRuntimeStarted());
    QVERIFY(!isPortBound(_bed->apiPort));
    QVERIFY(!isPortBound(quint16(_bed->apiPort + 1)));
    QVERIFY(_bed->host->calls.contains(QStringLiteral("stopMonitoring")));
    QCOMPARE(_bed->dnsSd->liveAdvertisers, 0);
    // After shut-down nothing is published.
    Access::emitChange(engine);
    QVERIFY(_bed->settle([] { return true; }));
    QCOMPARE(changes.count, 0);
    // No timer may be left on the scheduler, since the bed that owns it can be destroyed right
    // after shutdown.
    QCOMPARE(_bed->scheduler.pendingTimerCount(), 0);
}

void TestSyncEngineService::shutdownEndsPeerCallsInFlight()
{
    // A device that takes a pair request and answers it only later.
    const DeviceIdentityBundle peerTls = testIdentity(2);
    StubTlsServer peer(peerTls);
    // The stub completes TLS and reads the request but holds back its answer, which keeps the
    // pairing call open for as long as the test needs.
    peer.setBehaviour(StubTlsServer::Behaviour::stallAfterTls);
    QVERIFY(peer.listenOn(QHostAddress::LocalHost));
    SyncEngineService &engine = createEngine();
    onboard();
    DiscoveredPeer target;
    target.deviceId = QStringLiteral("slow-device");
    target.displayName = QStringLiteral("Slow");
    target.host = QStringLiteral("127.0.0.1");
    target.port = peer.serverPort();
    // The stub's real fingerprint, so that the certificate check passes and the request gets as
    // far as the stalled answer.
    target.certFingerprint = peerTls.identity.certFingerprint;
    target.platform = QStringLiteral("Linux");
    const auto request = observe(engine.requestPairing(target));
    // Shutdown must not begin before the request has arrived; otherwise the test would end a call
    // that had not yet left.
    QVERIFY(_bed->settle([&] { return peer.requests().size() == 1; }));
    QVERIFY(!request->done);

    run(engine.shutdown());
    // The call ended with the shut-down ...
    QVERIFY(request->done);
    // The interrupted call ends with an empty result, as a request without a session, and not with
    // an exception.
    QVERIFY(!*request->value);
    // ... so the platform with its scheduler may go at once: the attempt's connection is gone,
    // and no answer can reach a timer on the scheduler any more.
    _engine.reset();
    _bed.reset();
    // The bed and its settle are gone by now, so this waits in real time for the stub to see its
    // connection closed.
    QVERIFY(QTest::qWaitFor([&] { return peer.openConnectionCount() == 0; }, 10'000));
}

void TestSyncEngineService::renameInFlightAtShutdownLeavesNoListener()
{
    SyncEngineService &engine = createEngine();
    onboard();
    // Both tasks are started with no settling between them, so shutdown comes in while the rename
    // is restarting the networking.
    const auto rename = observe(engine.renameLocalDevice(QStringLiteral("Other")));
    const auto shutdown = observe(engine.shutdown());
    QVERIFY(_bed->settle([&] { return rename->done && shutdown->done; }));
    // Success is required of the shutdown alone. The rename just has to finish; how it ends is
    // left open.
    QVERIFY(shutdown->succeeded());
    QVERIFY(!engine.httpServer());
    QVERIFY(!isPortBound(_bed->apiPort));
    QVERIFY(!isPortBound(quint16(_bed->apiPort + 1)));
    QCOMPARE(_bed->dnsSd->liveAdvertisers, 0);
}

// Shut-down arrives while a restart has bound its new listeners and waits for discovery.
void TestSyncEngineService::shutdownDuringRestartLeavesNoListener()
{
    SyncEngineService &engine = createEngine();
    onboard();
    Completer<void> advertising;
    // Set after onboarding, so that the first start runs through and the restart is the one held
    // at its advertising step.
    _bed->dnsSd->advertisingHold = advertising.future();
    const auto restart = observe(Access::restartIdentityNetworking(engine));
    QVERIFY(_bed->settle([&] { return engine.httpServer() != nullptr; }));
    QVERIFY(isPortBound(_bed->apiPort));
    // Pins down the moment under test: the new listener is bound while the restart is still
    // unfinished.
    QVERIFY(!restart->done);
    const auto shutdown = observe(engine.shutdown());
    QVERIFY(_bed->settle([] { return true; }));
    // Shutdown waits for the restart instead of overtaking it; finishing now would leave the
    // restart free to keep its new listeners. This has to be checked before the hold is released.
    QVERIFY(!shutdown->done);
    advertising.complete();
    QVERIFY(_bed->settle([&] { return restart->done && shutdown->done; }));
    QVERIFY(restart->succeeded());
    QVERIFY(shutdown->succeeded());
    // The restart succeeded and had bound its ports, so it is the shutdown, running after it, that
    // closed them again.
    QVERIFY(!engine.httpServer());
    QVERIFY(!isPortBound(_bed->apiPort));
    QVERIFY(!isPortBound(quint16(_bed->apiPort + 1)));
    QCOMPARE(_bed->dnsSd->liveAdvertisers, 0);
}

void TestSyncEngineService::resetThenReonboardRunsMaintenance()
{
    SyncEngineService &engine = createEngine();
    onboard();
    ChangeCounter changes(engine);
    run(engine.debugClearAllData());
    QVERIFY(!engine.isOnboarded());
    QVERIFY(!engine.isRuntimeStarted());
    // The name is blank again, as it was before the first onboarding.
    QCOMPARE(engine.identity().displayName, QString());
    QVERIFY(!engine.storage().readOnboarded());
    QVERIFY(!engine.httpServer());
    QVERIFY(!isPortBound(_bed->apiPort));
    QVERIFY(!Access::presence(engine));
    QVERIFY(_bed->settle([&] { return changes.count > 0; }));

    onboard(QStringLiteral("Again"));
    QVERIFY(engine.isRuntimeStarted());
    QVERIFY(engine.httpServer() && engine.httpServer()->isRunning());
    // Fetched anew, since the reset removed the previous scheduler and a pointer to it would
    // dangle.
    auto *presence = Access::presence(engine);
    QVERIFY(presence);
    const qint64 due = _bed->scheduler.clock().nowMs() + 8'000;
    QCOMPARE(presence->maintenanceDueAtMs(), due);
    // The armed cycle runs and arms the next one.
    _bed->scheduler.advanceMs(8'000);
    // The clock now stands exactly at the due time, so the cycle fires and the next one is armed 8
    // s after it, 16 s after onboarding.
    QVERIFY(_bed->settle([&] { return presence->maintenanceDueAtMs() == due + 8'000; }));
}

void TestSyncEngineService::damagedPreferencesFailCreate()
{
    {
        // The inner scope closes the file, so that the damaged text is on disk before it is read
        // back below.
        QFile file(_bed->preferencesPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The JSON stops in the middle of the word true, so the file as a whole cannot be parsed.
        file.write("{\"onboarded\": tru");
    }
    const QByteArray before = fileBytes(_bed->preferencesPath());
    auto outcome = observe(SyncEngineService::create(_bed->platform()));
    QVERIFY(_bed->settle(outcome));
    QVERIFY(outcome->failed());
    QVERIFY(failureAs<PreferencesError>(*outcome));
    // The damaged file is left as it was: creation fails rather than replacing it with defaults,
    // so its contents can still be recovered.
    QCOMPARE(fileBytes(_bed->preferencesPath()), before);
}

// A row that no longer decodes (here the oldest waiting clipboard event and a history entry)
// is dropped with a warning, and the engine starts with everything else.
void TestSyncEngineService::damagedStoredRowsAreDroppedAtCreate()
{
    RecordingDiagnosticsScope diagnostics;
    SyncEngineService &engine = createEngine();
    HistoryEntry entry;
    entry.eventId = QStringLiteral("event-1");
    entry.text = QStringLiteral("hello");
    HistoryEntry kept = entry;
    kept.eventId = QStringLiteral("event-2");
    kept.text = QStringLiteral("kept");
    run(engine.storage().saveHistory({kept, entry}));
    ClipboardSyncEvent waiting;
    waiting.eventId = QStringLiteral("waiting");
    // Later than the 10 given to the broken event below, which is therefore first in line. The
    // start has to get past it to reach this one.
    waiting.createdAtMs = 20;
    waiting.text = QStringLiteral("still queued");
    run(engine.storage().queueClipboardEvent(waiting, {QStringLiteral("peer")}));
    // The engine is stopped and destroyed before the database is opened directly, so its own
    // connection is not in use during the edit.
    run(engine.shutdown());
    _engine.reset();
    {
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(_bed->databasePath()).constData(), &db), SQLITE_OK);
        // The two rows are damaged differently: the history entry is cut-off JSON, while the event
        // is valid JSON with a string where isManual needs a boolean. The result is kept and
        // compared after the close, because a failing QCOMPARE would return with the database
        // still open.
        const int result = sqlite3_exec(db,
            "UPDATE history_entries SET data = '{\"eventId\": 5' WHERE event_id = 'event-1';"
            "INSERT INTO clipboard_outbox_events (event_id, created_at_ms, data) "
            "VALUES ('broken', 10, '{\"isManual\": \"yes\"}');"
            "INSERT INTO clipboard_outbox_deliveries (event_id, peer_device_id, status, "
            "updated_at_ms) VALUES ('broken', 'peer', 'pending', 10);",
            nullptr, nullptr, nullptr);
        sqlite3_close(db);
        QCOMPARE(result, SQLITE_OK);
    }
    SyncEngineService &restarted = createEngine();
    QCOMPARE(restarted.history().size(), 1);
    QCOMPARE(restarted.history().first().eventId, QStringLiteral("event-2"));
    QCOMPARE(restarted.syncSnapshot().pendingEvent.value_or(ClipboardSyncEvent {}).eventId,
        QStringLiteral("waiting"));
    QVERIFY(_bed->settle(
        [&] { return diagnostics.count(QStringLiteral("stored_record_dropped")) == 2; }));
    QStringList dropped;
    for (const RecordedDiagnostic &record : diagnostics.records()) {
        if (record.kind == QLatin1String("stored_record_dropped"))
            dropped.append(record.context.value(QStringLiteral("place")).toString() + u' '
                + record.context.value(QStringLiteral("record_id")).toString());
    }
    // Sorted so that the test does not depend on which table is read first.
    dropped.sort();
    QCOMPARE(dropped,
        (QStringList {QStringLiteral("clipboard_outbox_events broken"),
            QStringLiteral("history_entries event-1")}));
}

// Runs the tests with an event loop but without a graphical application, so no display is needed.
QTEST_GUILESS_MAIN(TestSyncEngineService)
#include "tst_sync_engine_service.moc"
