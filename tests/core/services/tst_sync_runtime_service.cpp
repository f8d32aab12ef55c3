// The runtime's eight snapshot streams over a real engine: which streams publish after which
// change, single-flight initialisation and one shared disposal.

#include "support/async_test_support.h"
#include "support/engine_test_bed.h"
#include "support/sync_engine_test_access.h"

#include "core/services/sync_runtime_service.h"

#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

using Access = SyncEngineTestAccess;

// The order matters twice: watchAll picks names by index, and the disposal test compares the ended
// streams with this whole list. Moving an entry means moving its index in watchAll too.
const QStringList kStreamOrder {QStringLiteral("dashboard"), QStringLiteral("onboarding"),
    QStringLiteral("settings"), QStringLiteral("account"), QStringLiteral("history"),
    QStringLiteral("pairing"), QStringLiteral("syncState"), QStringLiteral("transfers")};

// Which streams published (in delivery order), and which ended.
struct StreamLog {
    QStringList published;
    QStringList done;
    // Declared last, so these handles are destroyed before the two lists the handlers append to.
    // The handlers hold a raw this, so a log that is listening must not be copied or moved.
    std::vector<Subscription> subscriptions;

    template <typename T>
    void watch(const Stream<T> &stream, const QString &name)
    {
        // The event's value is ignored and just the name is kept, so one template serves all
        // snapshot types. A stream that publishes twice appears twice in the list, which is how
        // the tests notice a surplus publish.
        StreamHandlers<T> handlers;
        handlers.onEvent = [this, name](const T &) { published.append(name); };
        handlers.onDone = [this, name] { done.append(name); };
        subscriptions.push_back(stream.listen(std::move(handlers)));
    }

    void watchAll(const SyncRuntimeService &runtime)
    {
        watch(runtime.watchDashboard(), kStreamOrder[0]);
        watch(runtime.watchOnboarding(), kStreamOrder[1]);
        watch(runtime.watchSettings(), kStreamOrder[2]);
        watch(runtime.watchAccount(), kStreamOrder[3]);
        watch(runtime.watchHistory(), kStreamOrder[4]);
        watch(runtime.watchPairing(), kStreamOrder[5]);
        watch(runtime.watchSyncState(), kStreamOrder[6]);
        watch(runtime.watchTransfers(), kStreamOrder[7]);
    }
};

// The id doubles as the display name, so the rename row really changes a value. Host and token get
// start values that another row replaces.
PairedPeer makePeer(const QString &deviceId)
{
    PairedPeer peer;
    peer.identity.deviceId = deviceId;
    peer.identity.displayName = deviceId;
    peer.identity.platform = QStringLiteral("Linux");
    peer.identity.certFingerprint = QStringLiteral("ab12");
    peer.host = QStringLiteral("192.168.1.20");
    peer.port = 49876;
    peer.token = QStringLiteral("token");
    return peer;
}

// The last seen time starts at 1 and the host ends in 30; two rows change one of these each and
// expect different results.
DiscoveredPeer makeDiscovered(const QString &deviceId)
{
    DiscoveredPeer peer;
    peer.deviceId = deviceId;
    peer.displayName = deviceId;
    peer.host = QStringLiteral("192.168.1.30");
    peer.port = 49876;
    peer.certFingerprint = QStringLiteral("cd34");
    peer.platform = QStringLiteral("Linux");
    peer.lastSeenAtMs = 1;
    return peer;
}

StagedLocalShare makeDraft()
{
    StagedLocalShare draft;
    draft.draftId = QStringLiteral("draft-1");
    draft.sourcePath = QStringLiteral("/home/a.txt");
    draft.fileName = QStringLiteral("a.txt");
    draft.checksumSha256 = QStringLiteral("aa");
    return draft;
}

FileTransferRecord makeTransfer()
{
    FileTransferRecord record;
    record.transferId = QStringLiteral("transfer-1");
    record.fileName = QStringLiteral("a.txt");
    record.fileSizeBytes = 100;
    record.phase = TransferPhase::sending;
    return record;
}

// The expiry is counted from the time passed in, so callers hand over the test bed's clock reading
// rather than the system time, and the ticket starts with its full lifetime.
AccountLinkTicket makeTicket(qint64 nowMs)
{
    AccountLinkTicket ticket;
    ticket.sessionId = QStringLiteral("session");
    ticket.secret = QStringLiteral("secret");
    ticket.host = QStringLiteral("192.168.1.10");
    ticket.port = 49876;
    ticket.createdAtMs = nowMs;
    ticket.expiresAtMs = nowMs + AccountLinkTicket::kLifetimeMs;
    return ticket;
}

using Mutation = std::function<void(SyncEngineService &, qint64 nowMs)>;

} // namespace

// Lets QFETCH and addColumn carry a std::function inside a QVariant. The macro specialises a Qt
// template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Mutation)

class TestSyncRuntimeService : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<EngineTestBed> _bed;
    // Built on the platform of _bed and declared after it, so it is destroyed first. It stays null
    // until a test creates a runtime, and cleanup checks for that.
    std::unique_ptr<SyncRuntimeService> _runtime;

    // Drives the asynchronous create to its end, throws its failure if there was one, and moves
    // the result into the fixture. The returned reference holds until cleanup resets _runtime.
    SyncRuntimeService &createRuntime()
    {
        auto outcome = observe(SyncRuntimeService::create(_bed->platform()));
        // qFatal instead of QVERIFY, because QVERIFY leaves with a bare return, which a function
        // returning a reference cannot do.
        if (!_bed->settle(outcome))
            qFatal("create did not finish");
        outcome->rethrow();
        _runtime = std::move(*outcome->value);
        return *_runtime;
    }

    // Lets every posted delivery run.
    void flush()
    {
        // The condition is true from the start, so this waits for no particular event. A failed
        // QVERIFY here leaves just this helper, and the test goes on.
        QVERIFY(_bed->settle([] { return true; }));
    }

private Q_SLOTS:
    void init();
    void cleanup();

    // Qt Test pairs this with the next slot through the _data suffix and runs that slot once for
    // each row.
    void mutationsPublishExactly_data();
    void mutationsPublishExactly();
    void twoEmitsInOneStepPublishOnce();
    void lateListenerGetsNothingButCurrentValues();
    void concurrentInitializeRunsEngineOnce();
    void disposeTwiceSharesOneDisposal();
};

void TestSyncRuntimeService::init()
{
    _bed = std::make_unique<EngineTestBed>();
    // Seeded before any engine is created, since the late listener test expects this name in the
    // first dashboard value.
    _bed->seedIdentity(QStringLiteral("Desk"));
}

void TestSyncRuntimeService::cleanup()
{
    if (_runtime) {
        // This also runs after the disposal test, where the runtime is already disposed, so a
        // further dispose must still finish.
        auto outcome = observe(_runtime->dispose());
        QVERIFY(_bed->settle(outcome));
    }
    _runtime.reset();
    _bed.reset();
}

// A state is staged before the runtime is built (its first values), then one mutation and one
// change notification: the streams that publish, in the runtime's order.
void TestSyncRuntimeService::mutationsPublishExactly_data()
{
    // The column names must match the QFETCH variables. The second column holds the complete
    // expected list, so a missing, extra, repeated or misplaced stream fails the row.
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("published");

    // The baseline: a notification without a change publishes nothing. It also shows that the
    // staged state counts as already known.
    QTest::newRow("nothing") << Mutation([](SyncEngineService &, qint64) {}) << QStringList {};
    // Both fields differ afterwards, yet no stream may publish, so a paired peer's address and
    // token must not count as a snapshot change.
    QTest::newRow("paired peer host") << Mutation([](SyncEngineService &engine, qint64) {
        Access::peers(engine)[0].host = QStringLiteral("192.168.1.99");
        Access::peers(engine)[0].token = QStringLiteral("other");
    }) << QStringList {};
    QTest::newRow("paired peer name") << Mutation([](SyncEngineService &engine, qint64) {
        Access::peers(engine)[0].identity.displayName = QStringLiteral("Renamed");
    })
                                      << QStringList {QStringLiteral("dashboard"),
                                             QStringLiteral("settings"), QStringLiteral("pairing")};
    // Moves the time from 1 to 5001. Seeing the same device again must not wake the streams.
    QTest::newRow("discovered lastSeenAtMs") << Mutation([](SyncEngineService &engine, qint64) {
        QList<DiscoveredPeer> seen = engine.discoveredPeers();
        seen[0].lastSeenAtMs += 5'000;
        Access::discoveredPeers(engine) = seen;
    }) << QStringList {};
    // Unlike a paired peer's host, the host of a discovered device does count, for two of the
    // streams.
    QTest::newRow("discovered host") << Mutation([](SyncEngineService &engine, qint64) {
        QList<DiscoveredPeer> seen = engine.discoveredPeers();
        seen[0].host = QStringLiteral("192.168.1.31");
        Access::discoveredPeers(engine) = seen;
    }) << QStringList {QStringLiteral("dashboard"), QStringLiteral("pairing")};
    QTest::newRow("draft checksum") << Mutation([](SyncEngineService &engine, qint64) {
        Access::drafts(engine)[0].checksumSha256 = QStringLiteral("bb");
    }) << QStringList {};
    // Progress goes to 50 of 100 bytes. The transfers stream alone may react, so frequent progress
    // does not republish the dashboard.
    QTest::newRow("transfer bytesTransferred") << Mutation([](SyncEngineService &engine, qint64) {
        Access::transfers(engine)[0].bytesTransferred = 50;
    }) << QStringList {QStringLiteral("transfers")};
    // The port alone changes and the account stream stays silent; the next row removes the whole
    // ticket and the stream publishes.
    QTest::newRow("ticket port") << Mutation([](SyncEngineService &engine, qint64) {
        Access::accountLinkTicket(engine)->port = 50000;
    }) << QStringList {};
    QTest::newRow("ticket gone") << Mutation([](SyncEngineService &engine, qint64) {
        Access::accountLinkTicket(engine).reset();
    }) << QStringList {QStringLiteral("account")};
    // The same two ids in reverse order still count as a change, so the comparison depends on
    // order and does not treat the ids as a set.
    QTest::newRow("connected ids reordered") << Mutation([](SyncEngineService &engine, qint64) {
        Access::connectedDeviceIds(engine)
            = QStringList {QStringLiteral("peer-b"), QStringLiteral("peer-a")};
    }) << QStringList {QStringLiteral("syncState")};
    // setError notifies by itself, as the test of two emits relies on, so with the emitChange that
    // follows this row has two notifications and still expects each name once.
    QTest::newRow("lastError") << Mutation([](SyncEngineService &engine, qint64) {
        Access::setError(engine, QStringLiteral("Something failed."));
    })
                               << QStringList {QStringLiteral("dashboard"),
                                      QStringLiteral("settings"), QStringLiteral("pairing")};
}

void TestSyncRuntimeService::mutationsPublishExactly()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, published);

    // Staged before the runtime exists: a peer, a discovered device, a draft, a transfer, a
    // ticket and two connected ids.
    {
        // The engine is built directly, not through createRuntime, because its state must be
        // filled before the runtime takes its first values. Filled later, the staged items would
        // themselves count as changes and each row would publish more.
        auto outcome = observe(SyncEngineService::create(_bed->platform()));
        QVERIFY(_bed->settle(outcome));
        outcome->rethrow();
        auto engine = std::move(*outcome->value);
        const qint64 now = _bed->scheduler.clock().nowMs();
        Access::peers(*engine) = {makePeer(QStringLiteral("peer-a"))};
        Access::discoveredPeers(*engine) = {makeDiscovered(QStringLiteral("peer-c"))};
        Access::drafts(*engine) = {makeDraft()};
        Access::transfers(*engine) = {makeTransfer()};
        Access::accountLinkTicket(*engine) = makeTicket(now);
        Access::connectedDeviceIds(*engine)
            = QStringList {QStringLiteral("peer-a"), QStringLiteral("peer-b")};
        // Ownership passes to the runtime here, so from now on the engine is reached through
        // _runtime->engine().
        _runtime = Access::wrapInRuntime(std::move(engine));
    }
    StreamLog log;
    log.watchAll(*_runtime);
    // The order is fixed: change the state, announce it, then let the posted deliveries run.
    // Without the flush the log would be read too early.
    mutation(_runtime->engine(), _bed->scheduler.clock().nowMs());
    Access::emitChange(_runtime->engine());
    flush();
    QCOMPARE(log.published, published);
}

void TestSyncRuntimeService::twoEmitsInOneStepPublishOnce()
{
    SyncRuntimeService &runtime = createRuntime();
    StreamLog log;
    log.watchAll(runtime);
    // No flush between the two calls, so both fall into one step: three names are expected, not
    // six, and the value read afterwards is the second text.
    Access::setError(runtime.engine(), QStringLiteral("First."));
    Access::setError(runtime.engine(), QStringLiteral("Second."));
    flush();
    QCOMPARE(log.published,
        (QStringList {
            QStringLiteral("dashboard"), QStringLiteral("settings"), QStringLiteral("pairing")}));
    QCOMPARE(
        runtime.currentDashboard().lastError, std::optional<QString>(QStringLiteral("Second.")));
    // An emit without a change publishes nothing.
    Access::emitChange(runtime.engine());
    flush();
    // The log is not cleared, so 3 is still the count from the first round.
    QCOMPARE(log.published.size(), 3);
}

void TestSyncRuntimeService::lateListenerGetsNothingButCurrentValues()
{
    SyncRuntimeService &runtime = createRuntime();
    // Delivers whatever creation left queued before the log listens, so it cannot be mistaken for
    // a replay to a late listener.
    flush();
    StreamLog log;
    log.watchAll(runtime);
    // Gives a replay the chance to arrive. Without this flush the empty check would prove nothing.
    flush();
    QVERIFY(log.published.isEmpty());
    const DashboardSnapshot dashboard = runtime.currentDashboard();
    QCOMPARE(dashboard.identity.displayName, QStringLiteral("Desk"));
    QVERIFY(!dashboard.isOnboarded);
    QVERIFY(dashboard.startAtLogin);
    QVERIFY(!runtime.currentOnboarding().isOnboarded);
    QCOMPARE(runtime.currentSyncState().connectedPeers(), 0);
}

void TestSyncRuntimeService::concurrentInitializeRunsEngineOnce()
{
    SyncRuntimeService &runtime = createRuntime();
    int engineChanges = 0;
    const Subscription counting
        = runtime.engine().changes().listen([&engineChanges](const Unit &) { ++engineChanges; });
    // Not onboarded: each engine initialisation emits once.
    const auto first = observe(runtime.initialize());
    // Started before the first call is waited for, so the two overlap. Both futures must still
    // finish and succeed.
    const auto second = observe(runtime.initialize());
    QVERIFY(_bed->settle([&] { return first->done && second->done; }));
    QVERIFY(first->succeeded());
    QVERIFY(second->succeeded());
    flush();
    // One change for two overlapping calls: the second joined the running initialisation instead
    // of starting its own.
    QCOMPARE(engineChanges, 1);
    // Once finished, a later call initialises again.
    const auto third = observe(runtime.initialize());
    QVERIFY(_bed->settle(third));
    flush();
    QCOMPARE(engineChanges, 2);
}

void TestSyncRuntimeService::disposeTwiceSharesOneDisposal()
{
    SyncRuntimeService &runtime = createRuntime();
    {
        // Onboarding is completed first so that the last check can find isOnboarded still true
        // after disposal.
        auto outcome = observe(runtime.engine().completeOnboarding(QStringLiteral("Desk")));
        QVERIFY(_bed->settle(outcome));
        QVERIFY(outcome->succeeded());
    }
    StreamLog log;
    log.watchAll(runtime);
    const auto first = observe(runtime.dispose());
    const auto second = observe(runtime.dispose());
    QVERIFY(_bed->settle([&] { return first->done && second->done; }));
    QVERIFY(first->succeeded());
    QVERIFY(second->succeeded());
    QVERIFY(runtime.engine().isStopping());
    // Checked as soon as both futures are done and before the flush, so the port must be free by
    // the time dispose reports success.
    QVERIFY(!isPortBound(_bed->apiPort));
    flush();
    // Comparing the whole list shows that each stream ends exactly once and in order; a second
    // disposal that ended them again would repeat the names.
    QCOMPARE(log.done, kStreamOrder);
    // After disposal initialize does nothing and the getters still answer.
    const auto later = observe(runtime.initialize());
    QVERIFY(_bed->settle(later));
    QVERIFY(later->succeeded());
    QVERIFY(runtime.currentOnboarding().isOnboarded);
}

// Runs the tests under a QCoreApplication, which supplies an event loop without needing a display.
QTEST_GUILESS_MAIN(TestSyncRuntimeService)
#include "tst_sync_runtime_service.moc"
