// Clipboard sync. Two sync engines in one process carry copied texts to each other through the
// outbox over real TLS on loopback addresses, retrying while the peer is away; one engine alone
// shows the rules of sending, receiving and the history, over its real SQLite file and a fake
// host whose clipboard writes are recorded (and can fail).

#include "support/async_test_support.h"
#include "support/engine_pair.h"
#include "support/engine_test_bed.h"
#include "support/raw_https_client.h"
#include "support/raw_sqlite_connection.h"
#include "support/recording_diagnostics.h"
#include "support/sync_engine_test_access.h"

#include "contract/peer_protocol.h"
#include "core/services/crypto_utils.h"
#include "core/services/runtime_database.h"
#include "core/services/sync_clipboard_coordinator.h"
#include "core/services/sync_engine_service.h"
#include "core/services/sync_exceptions.h"
#include "core/services/sync_network.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <limits>

using namespace paxlume;
using namespace paxlume::test;

namespace {

using Access = SyncEngineTestAccess;
using Coordinator = SyncClipboardCoordinator;

// Passed as the current time to a due query, the largest possible value makes any stored
// next-attempt time count as reached, so deliveries in back-off are listed too.
constexpr qint64 kFarFutureMs = std::numeric_limits<qint64>::max();
// The id has to be the same in two places: Solo stores it as its paired peer, and the requests
// over the wire carry it in their device id header.
constexpr auto kPeerId = "peer-1";
// Solo gives this token to its paired peer and the raw requests send it back. If the two differed,
// those requests would no longer be judged by their bodies alone.
constexpr auto kPeerToken = "peer-1-token-0123456789abcdefghij";

QString peerId()
{
    return QString::fromLatin1(kPeerId);
}

// Every delivery not yet acknowledged, whatever its next attempt.
QList<PendingClipboardDelivery> outbox(SyncEngineService &engine)
{
    return engine.storage().readDueClipboardDeliveries(kFarFutureMs);
}

QStringList historyTexts(const QList<HistoryEntry> &history)
{
    QStringList texts;
    for (const HistoryEntry &entry : history)
        texts.append(entry.text);
    return texts;
}

// Without an id the event gets a fresh one, so two calls with the same text make two distinct
// events. Passing an id makes it possible to replay an event or to reuse a seen id. The hash is
// taken from the text here, so the two agree unless a caller changes one afterwards.
ClipboardSyncEvent makeEvent(const QString &source, qint64 createdAtMs, const QString &text,
    QString eventId = {}, bool isSensitive = false)
{
    ClipboardSyncEvent event;
    event.eventId = eventId.isEmpty() ? CryptoUtils::eventId() : eventId;
    event.sourceDeviceId = source;
    event.createdAtMs = createdAtMs;
    event.text = text;
    event.textHash = CryptoUtils::hashText(text);
    event.isSensitive = isSensitive;
    return event;
}

// One engine alone, onboarded, with one paired peer that is not running anywhere (its address
// refuses connections).
struct Solo {
    // The identity is seeded before the engine is created from the bed's platform, and onboarding
    // comes before the peer. The peer is put straight into the engine's list with no pairing
    // exchange and no change signal, so a test that relies on the engine noticing it has to call
    // Access::emitChange itself.
    Solo()
    {
        bed.seedIdentity(QStringLiteral("Solo"), 2);
        engine = run(SyncEngineService::create(bed.platform()));
        run(engine->completeOnboarding(QStringLiteral("Solo")));
        PairedPeer peer;
        peer.identity.deviceId = peerId();
        peer.identity.displayName = QStringLiteral("Peer One");
        peer.identity.platform = QStringLiteral("Linux");
        peer.identity.certFingerprint = QStringLiteral("ab").repeated(32);
        // Differs from the display name on purpose: a test of the history can then tell which of
        // the two names became the source label.
        peer.customName = QStringLiteral("Custom name");
        peer.host = QStringLiteral("127.0.0.9");
        peer.port = 1;
        peer.token = QString::fromLatin1(kPeerToken);
        Access::peers(*engine).append(peer);
    }
    // The shutdown is a task too and needs the bed to drive it, so it runs here, before the
    // members are destroyed. The check covers a Solo whose engine is not set.
    ~Solo()
    {
        if (engine)
            run(engine->shutdown());
    }

    // Drives the bed until the task ends, then hands over its result. An exception thrown in the
    // task is rethrown here, in the caller's own stack, so a plain run() also asserts that the
    // task did not fail.
    template <typename T>
    T run(QCoro::Task<T> task)
    {
        auto outcome = observe(std::move(task));
        // A task that stays unfinished aborts the whole test program. Going on would mean reading
        // a result that does not exist.
        if (!bed.settle(outcome))
            qFatal("the task did not finish");
        outcome->rethrow();
        // A task of void has no value to move out, so this branch is compiled for the other types
        // alone.
        if constexpr (!std::is_void_v<T>)
            return std::move(*outcome->value);
    }
    // The failure text of a task that must fail.
    QString failure(QCoro::Task<void> task)
    {
        // An empty result means that the task succeeded, so callers compare with an empty string
        // to assert success. Exceptions not derived from std::exception pass through.
        try {
            run(std::move(task));
        } catch (const std::exception &error) {
            return QString::fromUtf8(error.what());
        }
        return {};
    }
    // Changes just the engine's own record of who is reachable. The peer still runs nowhere, so a
    // send to a "connected" peer is attempted and fails.
    void setConnected(bool connected)
    {
        Access::setReachableDeviceIds(*engine, connected ? QStringList {peerId()} : QStringList {});
    }
    Coordinator &coordinator() { return Access::clipboardCoordinator(*engine); }
    QString deviceId() const { return engine->identity().deviceId; }
    // After the queued writes: the history as stored.
    QStringList storedHistoryTexts()
    {
        // History writes are queued behind the engine's back, so without this drain the read could
        // return the rows as they were before the latest change.
        run(Access::drainPersistenceQueue(*engine));
        return historyTexts(run(engine->storage().readHistory()));
    }

    // The order of these two members matters: the engine is built on the bed's platform, and
    // members are destroyed in reverse order, so the engine goes first while the bed still exists.
    EngineTestBed bed;
    std::unique_ptr<SyncEngineService> engine;
};

// A step of a receive scenario: a push from `sender` of an event from `source`.
struct Push {
    // The sender is the device that delivers the push, the source is the device the event claims
    // to come from. They are kept apart so that a scenario can make them disagree.
    QString sender;
    QString source;
    qint64 createdAtMs = 1'000;
    QString text;
    QString eventId; // empty: a new one
    bool isSensitive = false;
    // How many of the host's next clipboard writes are to fail, set anew for each step.
    int failingWrites = 0;
    QString error; // a part of the expected failure, empty for none
};
using Pushes = QList<Push>;

// Stands for the engine's own device id, which is not known while the data rows are built.
// receiving() replaces it once the engine exists.
constexpr auto kSelf = "<self>";

Push push(QString source, qint64 createdAtMs, QString text, QString eventId = {})
{
    Push step;
    // The sender must be copied before the source is moved from on the next line; the other way
    // round it would come out empty.
    step.sender = source;
    step.source = std::move(source);
    step.createdAtMs = createdAtMs;
    step.text = std::move(text);
    step.eventId = std::move(eventId);
    return step;
}

// Turns a step into one that must be refused with a message containing `error`. With failingWrites
// above zero the refusal comes from the host's clipboard and not from the event itself.
Push failing(Push step, QString error, int failingWrites = 0)
{
    step.error = std::move(error);
    step.failingWrites = failingWrites;
    return step;
}

QByteArray jsonBody(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

// Test columns of these types need them known to Qt's meta-type system. The macro specialises a Qt
// template, so it has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Pushes)
Q_DECLARE_METATYPE(std::exception_ptr)

class TestSyncEngineClipboard : public QObject {
    Q_OBJECT

private:
    // Replaced around each test function and data row, so the counts that tests check start from
    // zero and do not include records of an earlier row.
    std::unique_ptr<RecordingDiagnosticsScope> _diagnostics;
    // Engines of finished tests: a peer call still on its way when a test ends keeps using its
    // engine's scheduler until its socket reports the closed server.
    std::vector<std::unique_ptr<EnginePair>> _retired;

    // Two engines started, paired and connected (fatal otherwise), kept until the end.
    EnginePair &pairedEngines()
    {
        // The vector holds pointers, so the reference returned from here stays valid when later
        // tests add pairs and the vector reallocates.
        EnginePair &pair = *_retired.emplace_back(std::make_unique<EnginePair>());
        pair.driver.start(*pair.a);
        pair.driver.start(*pair.b);
        if (!pair.pair())
            qFatal("the engines did not pair");
        return pair;
    }

private Q_SLOTS:
    // Qt Test calls init() before and cleanup() after each test function, and for each row of
    // those that have a _data function.
    void init() { _diagnostics = std::make_unique<RecordingDiagnosticsScope>(); }
    void cleanup() { _diagnostics.reset(); }

    void copiedTextsReachThePeer();
    void offlinePeerGetsTheTextOnReturn();
    void waitingTextsArriveInTheirOrder();
    void aCopyDoesNotOvertakeWaitingTexts();
    void aBurstCostsOneCommitPerText();

    void receiving_data();
    void receiving();
    void sending_data();
    void sending();
    void ownWriteIsNotSentBack();
    void undecodableEventLeavesTheOutbox();
    void heldBackTextsAreBoundedWithoutEchoes();
    void monitoringFollowsThePeers();
    void retryDelay_data();
    void retryDelay();
    void failureDiagnosticsAreThrottled();
    void failureReasons_data();
    void failureReasons();
    void historyKeepsTheLatestFiftyTexts();
    void historyEntryCopyAndClear();
    void badPushesOverTheWire_data();
    void badPushesOverTheWire();
};

// ---- Two engines -----------------------------------------------------------------------------

void TestSyncEngineClipboard::copiedTextsReachThePeer()
{
    EnginePair &pair = pairedEngines();
    QVERIFY(pair.a->isConnectedTo(pair.b->deviceId()));
    EngineSide &a = *pair.a;
    EngineSide &b = *pair.b;
    // Monitoring follows the pairing.
    QVERIFY(pair.settle([&] {
        return a.bed.host->calls.contains(QStringLiteral("startMonitoring"))
            && b.bed.host->calls.contains(QStringLiteral("startMonitoring"));
    }));

    // Stands for the user copying a text on A: the fake host reports it to the engine as a
    // clipboard change.
    a.bed.host->clipboardEvents.add(QStringLiteral("one"));
    QVERIFY(pair.settle([&] { return b.bed.host->writtenTexts.contains(QStringLiteral("one")); }));
    // A later copy (two copies in one millisecond would tie, and the second lose).
    a.bed.scheduler.advanceMs(10);
    a.bed.host->clipboardEvents.add(QStringLiteral("two"));
    QVERIFY(pair.settle([&] { return b.bed.host->writtenTexts.endsWith(QStringLiteral("two")); }));
    // Waited for separately, because B writes the text before A has handled the acknowledgement.
    // Until then the delivery is still in A's outbox.
    QVERIFY(pair.settle([&] { return outbox(*a).isEmpty() && !a->syncSnapshot().pendingEvent; }));
    QVERIFY(a->lastSyncAtMs());
    QVERIFY(b->lastSyncAtMs());
    // History runs newest first, the reverse of the order in which the texts were written.
    QCOMPARE(historyTexts(b->history()), (QStringList {"two", "one"}));
    QCOMPARE(b->history().first().sourceLabel, QStringLiteral("Alpha"));
    QCOMPARE(b->history().first().direction, ClipboardDirection::remote);
    QCOMPARE(historyTexts(a->history()), (QStringList {"two", "one"}));
    QCOMPARE(a->history().first().direction, ClipboardDirection::local);
    QVERIFY(_diagnostics->find(QStringLiteral("clipboard_sync_success")));

    // "one" again, late: seen already, so dropped, and yet acknowledged.
    const HistoryEntry one = a->history().last();
    const ClipboardSyncEvent late = makeEvent(a.deviceId(), one.createdAtMs, one.text, one.eventId);
    const QStringList writtenBefore = b.bed.host->writtenTexts;
    // Goes through the HTTP client directly, past the outbox, so nothing retries or filters the
    // event on A's side. That run() returns without throwing is the proof of the acknowledgement:
    // B drops the event quietly instead of refusing it, so a sender would not keep retrying it.
    pair.run(a->httpClient()->pushClipboard(late, a->peers().first()));
    QCOMPARE(b.bed.host->writtenTexts, writtenBefore);
    QCOMPARE(historyTexts(b->history()), (QStringList {"two", "one"}));
}

void TestSyncEngineClipboard::offlinePeerGetsTheTextOnReturn()
{
    EnginePair &pair = pairedEngines();
    QVERIFY(pair.a->isConnectedTo(pair.b->deviceId()));
    EngineSide &a = *pair.a;
    EngineSide &b = *pair.b;
    const QString bId = b.deviceId();

    // B stops (A sees its link close); then, as a ping that found B reachable just before would
    // leave it, A still counts B as connected.
    pair.driver.stop(b);
    // The closing link has to be seen before the reachable state is forced below, otherwise the
    // late close could undo it and the copy would not be attempted at all.
    QVERIFY(pair.settle([&] { return !a.isConnectedTo(bId); }));
    Access::setReachableDeviceIds(*a, {bId});
    QVERIFY(a.isConnectedTo(bId));

    const QString text = QStringLiteral("copied while away");
    a.bed.host->clipboardEvents.add(text);
    // Minus one tells an empty outbox from a delivery that was stored but not yet tried, which
    // counts 0. Waiting for exactly 1 therefore waits for the first failure to be recorded.
    const auto attempts = [&] {
        const auto deliveries = outbox(*a);
        return deliveries.isEmpty() ? qint64(-1) : deliveries.first().attemptCount;
    };
    QVERIFY(pair.settle([&] { return attempts() == 1; }));
    QCOMPARE(outbox(*a).first().lastError, std::optional(QStringLiteral("SyncTransportException")));
    const qint64 failedAtMs = a.bed.scheduler.clock().nowMs();
    // The first failure is followed by the shortest delay, the n = 0 row of retryDelay_data. The
    // time is counted from the failure, so a clock at T gives T + 2,000.
    QCOMPARE(a->storage().readNextClipboardAttemptAtMs({bId}), failedAtMs + 2'000);
    // The stored attempt count does not prove that the diagnostic has been recorded as well, so it
    // gets its own wait.
    QVERIFY(pair.settle([&] { return _diagnostics->count("clipboard_sync_failed") == 1; }));
    const RecordedDiagnostic *failure = _diagnostics->find(QStringLiteral("clipboard_sync_failed"));
    QCOMPARE(failure->context.value(QStringLiteral("failure_reason")).toString(),
        QStringLiteral("SyncTransportException"));
    QCOMPARE(failure->context.value(QStringLiteral("next_attempt_delay_ms")).toLongLong(), 2'000);
    // Only the text's length ever reaches diagnostics.
    for (const RecordedDiagnostic &record : _diagnostics->records()) {
        for (const QVariant &value : record.context)
            QVERIFY(!value.toString().contains(text));
    }

    // Not before its time. Then the maintenance cycle's ping finds B gone: no further
    // attempts, however long.
    a.bed.scheduler.advanceMs(1'999);
    QVERIFY(pair.settle([] { return true; }));
    // The clock stands one millisecond short of the 2,000 ms delay, so a second attempt here would
    // mean that the stored time was ignored.
    QCOMPARE(attempts(), 1);
    QVERIFY(pair.settle([&] { return !a.isConnectedTo(bId); }, 1));
    // Ten minutes leave ample room for retries: the delays from 2 s to 256 s add up to 510 s. An
    // unchanged count therefore shows that a peer known to be away is not tried at all, rather
    // than being tried less often.
    for (int minute = 0; minute < 10; ++minute) {
        a.bed.scheduler.advanceMs(60'000);
        pair.run(Access::runMaintenanceCycle(*a));
    }
    QCOMPARE(attempts(), 1);
    QCOMPARE(_diagnostics->count("clipboard_sync_failed"), 1);

    // B comes back: the link up makes B connected, and that flush delivers the text.
    pair.driver.start(b);
    // No new copy is made on A and the outbox is not flushed by hand, so the text can reach B only
    // through what the returning link sets off.
    QVERIFY(pair.settle([&] { return b.bed.host->writtenTexts.contains(text); }, 100));
    QVERIFY(pair.settle([&] { return outbox(*a).isEmpty(); }));
}

// Texts that waited go out in one flush, all pushes at once: the peer still gets them oldest
// first (a newer one applied first would make it drop the older ones).
void TestSyncEngineClipboard::waitingTextsArriveInTheirOrder()
{
    EnginePair &pair = pairedEngines();
    EngineSide &a = *pair.a;
    EngineSide &b = *pair.b;
    QVERIFY(a.isConnectedTo(b.deviceId()));
    const QStringList texts {
        QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")};
    const qint64 nowMs = a.bed.scheduler.clock().nowMs();
    // The events are stored directly, without telling the coordinator, so no flush can start
    // before all three are waiting. Their times rise by 10 ms: T, T + 10, T + 20. Were the third
    // applied first, B would take the other two as older and drop them.
    for (qsizetype index = 0; index < texts.size(); ++index) {
        const ClipboardSyncEvent event
            = makeEvent(a.deviceId(), nowMs + 10 * index, texts.at(index));
        pair.run(a->storage().queueClipboardEvent(event, {b.deviceId()}));
    }
    pair.run(Access::clipboardCoordinator(*a).flushOutbox());
    QVERIFY(pair.settle([&] { return outbox(*a).isEmpty(); }));
    // Comparing the whole list checks the order and also that no text was lost or written twice.
    QCOMPARE(b.bed.host->writtenTexts, texts);
}

// A copy goes out as it is stored only to peers that nothing older waits for; a peer that
// still has a text waiting gets the copy after it.
void TestSyncEngineClipboard::aCopyDoesNotOvertakeWaitingTexts()
{
    EnginePair &pair = pairedEngines();
    EngineSide &a = *pair.a;
    EngineSide &b = *pair.b;
    QVERIFY(a.isConnectedTo(b.deviceId()));
    const ClipboardSyncEvent waiting
        = makeEvent(a.deviceId(), a.bed.scheduler.clock().nowMs(), QStringLiteral("waiting"));
    // Stored behind the coordinator's back, so it is still waiting when the copy below arrives. A
    // copy on the usual path would start its own delivery.
    pair.run(a->storage().queueClipboardEvent(waiting, {b.deviceId()}));
    // The copy needs a later time than the waiting text. With equal times from one source, B would
    // drop whichever came second.
    a.bed.scheduler.advanceMs(10);
    a.bed.host->clipboardEvents.add(QStringLiteral("copied"));
    QVERIFY(pair.settle([&] { return outbox(*a).isEmpty(); }));
    QCOMPARE(b.bed.host->writtenTexts, (QStringList {"waiting", "copied"}));
}

// Each copied text is one commit (its seen id, history and deliveries); the flushes' delivery
// marks ride on those commits, and what is left is committed once, a moment after they ended.
void TestSyncEngineClipboard::aBurstCostsOneCommitPerText()
{
    EnginePair &pair = pairedEngines();
    EngineSide &a = *pair.a;
    EngineSide &b = *pair.b;
    QVERIFY(a.isConnectedTo(b.deviceId()));
    // Writes left over from starting and pairing are finished first, so that the difference taken
    // below counts the burst's commits alone.
    pair.run(Access::drainPersistenceQueue(*a));
    const qint64 commitsBefore = a->storage().databaseCommitCount();
    QStringList texts;
    for (int index = 0; index < 6; ++index) {
        texts.append(QStringLiteral("burst %1").arg(index));
        a.bed.host->clipboardEvents.add(texts.last());
        // Gives the texts distinct times, 10 ms apart. Texts of the same millisecond would tie at
        // B, and the later ones would be dropped.
        a.bed.scheduler.advanceMs(10);
        // One loop turn: the next texts arrive while earlier ones are on their way.
        QCoreApplication::processEvents();
    }
    QVERIFY(pair.settle([&] { return b.bed.host->writtenTexts.endsWith(texts.last()); }));
    // An empty outbox is not enough, because the flush may still be running. The delay for the
    // leftover marks is counted from the end of the flushes, so advancing the clock too early
    // could miss that commit.
    QVERIFY(pair.settle(
        [&] { return outbox(*a).isEmpty() && !Access::clipboardCoordinator(*a).isFlushing(); }));
    a.bed.scheduler.advanceMs(SyncClipboardCoordinator::kHeldMarksCommitDelayMs);
    pair.run(Access::drainPersistenceQueue(*a));
    const qint64 commits = a->storage().databaseCommitCount() - commitsBefore;
    // Six texts allow seven commits: one for each text and one for the marks left at the end. Were
    // each delivery mark committed by itself, six texts with one peer would come to twelve.
    QVERIFY2(commits <= texts.size() + 1, qPrintable(QString::number(commits)));
    // Each peer's texts arrive one after another, in order.
    QCOMPARE(b.bed.host->writtenTexts, texts);
    // Nothing is left held: another connection sees the outbox empty.
    RawConnection raw(a.bed.databasePath());
    // A separate connection sees committed data only, so a delivery mark that the engine still
    // held would show here as a remaining row.
    QCOMPARE(raw.count("SELECT COUNT(*) FROM clipboard_outbox_deliveries"), 0);
}

// ---- Receiving -------------------------------------------------------------------------------

void TestSyncEngineClipboard::receiving_data()
{
    QTest::addColumn<Pushes>("pushes");
    QTest::addColumn<bool>("paused");
    QTest::addColumn<QStringList>("written");

    const QString limit(Coordinator::kMaxTextBytes, QLatin1Char('a'));
    // The last one-byte character is replaced by a two-byte one: 262,143 + 2 = 262,145 bytes,
    // while the length in characters stays at 262,144. The row would pass wrongly if the limit
    // counted characters.
    const QString oneByteOver = limit.chopped(1) + QStringLiteral("\u00e9");
    const QString tooLarge = QString::fromLatin1(Coordinator::kPayloadTooLargeMessage);

    // The event names "other" as its source but is delivered by "peer". A device may push its own
    // events only, so this one is refused.
    Push forged = push(QStringLiteral("other"), 1'000, QStringLiteral("forged"));
    forged.sender = QStringLiteral("peer");
    QTest::newRow("a source other than the sender")
        << Pushes {failing(forged, QStringLiteral("does not come from"))} << false
        << QStringList {};
    // An event that comes back to its origin is dropped without an error, and neither the
    // clipboard nor the history changes.
    QTest::newRow("this device's own event")
        << Pushes {push(QString::fromLatin1(kSelf), 1'000, QStringLiteral("own"))} << false
        << QStringList {};
    QTest::newRow("exactly 262,144 bytes")
        << Pushes {push(QStringLiteral("peer"), 1'000, limit)} << false << QStringList {limit};
    QTest::newRow("262,145 bytes")
        << Pushes {failing(push(QStringLiteral("peer"), 1'000, oneByteOver), tooLarge)} << false
        << QStringList {};
    // The second event is newer and would win on time, so its known id is the one reason left for
    // dropping it.
    QTest::newRow("a seen id with a new text") << Pushes {
        push(QStringLiteral("peer"), 1'000, QStringLiteral("first"), QStringLiteral("id-1")),
        push(QStringLiteral("peer"), 2'000, QStringLiteral("second"),
            QStringLiteral("id-1"))} << false << QStringList {QStringLiteral("first")};
    // With equal times the source ids are compared and the greater one wins, whatever the order of
    // arrival. Both devices thus settle on the same text: here "zzz" replaces "aaa", and in the
    // next row "aaa" arriving second changes nothing.
    QTest::newRow("a tie goes to the greater source")
        << Pushes {push(QStringLiteral("aaa"), 1'000, QStringLiteral("low")),
               push(QStringLiteral("zzz"), 1'000, QStringLiteral("high"))}
        << false << QStringList {QStringLiteral("low"), QStringLiteral("high")};
    QTest::newRow("a tie with the lesser source is dropped")
        << Pushes {push(QStringLiteral("zzz"), 1'000, QStringLiteral("high")),
               push(QStringLiteral("aaa"), 1'000, QStringLiteral("low"))}
        << false << QStringList {QStringLiteral("high")};
    // Neither time nor source is greater, so the first arrival stays. A sender therefore has to
    // give its texts distinct times.
    QTest::newRow("the same source at the same time is dropped")
        << Pushes {push(QStringLiteral("zzz"), 1'000, QStringLiteral("one")),
               push(QStringLiteral("zzz"), 1'000, QStringLiteral("two"))}
        << false << QStringList {QStringLiteral("one")};
    QTest::newRow("an older event is dropped")
        << Pushes {push(QStringLiteral("peer"), 2'000, QStringLiteral("new")),
               push(QStringLiteral("peer"), 1'000, QStringLiteral("old"))}
        << false << QStringList {QStringLiteral("new")};
    // Pausing holds back what this device sends, as the rows of sending_data show, but not what it
    // receives.
    QTest::newRow("applied while paused")
        << Pushes {push(QStringLiteral("peer"), 1'000, QStringLiteral("paused"))} << true
        << QStringList {QStringLiteral("paused")};
    // Both steps carry the same id and time. If the failed first push had left its id or its time
    // behind, the retry would be dropped as seen or as a tie, and the text would be lost.
    QTest::newRow("a failed write, then the retry applies") << Pushes {
        failing(push(QStringLiteral("peer"), 1'000, QStringLiteral("w"), QStringLiteral("id-w")),
            QString::fromLatin1(Coordinator::kClipboardWriteFailedMessage), 1),
        push(QStringLiteral("peer"), 1'000, QStringLiteral("w"),
            QStringLiteral("id-w"))} << false << QStringList {QStringLiteral("w")};
}

// The pushes are handed to the engine below its HTTP layer, so senders such as "aaa" and "zzz"
// need not be paired. What is tested is the decision about the event alone.
void TestSyncEngineClipboard::receiving()
{
    QFETCH(Pushes, pushes);
    QFETCH(bool, paused);
    QFETCH(QStringList, written);
    Solo solo;
    Access::paused(*solo.engine) = paused;
    // Taken by value because the step may be changed below.
    for (Push step : pushes) {
        if (step.source == QLatin1String(kSelf))
            step.source = step.sender = solo.deviceId();
        const ClipboardSyncEvent event
            = makeEvent(step.source, step.createdAtMs, step.text, step.eventId);
        // Assigned for every step, so that a failure left unused by one step cannot reach the
        // next.
        solo.bed.host->failingWrites = step.failingWrites;
        const QString error
            = solo.failure(Access::onClipboardPush(*solo.engine, event, step.sender));
        if (step.error.isEmpty()) {
            QCOMPARE(error, QString());
        } else {
            QVERIFY2(error.contains(step.error), qPrintable(error));
            // Nothing of a refused push is remembered.
            QVERIFY(!solo.run(solo.engine->storage().hasSeenEventId(event.eventId, 0)));
        }
    }
    QCOMPARE(solo.bed.host->writtenTexts, written);
    // Writes are recorded oldest first and history is kept newest first, so the expected list is
    // reversed.
    QStringList newestFirst(written.crbegin(), written.crend());
    QCOMPARE(historyTexts(solo.engine->history()), newestFirst);
    QCOMPARE(solo.storedHistoryTexts(), newestFirst);
    // The time of the last sync is set by an applied text. Dropped and refused events leave it
    // unset.
    QCOMPARE(solo.engine->lastSyncAtMs().has_value(), !written.isEmpty());
    // A refusal is reported to the sender by the exception and is not shown as this device's own
    // error.
    QVERIFY(!solo.engine->lastError());
}

void TestSyncEngineClipboard::sending_data()
{
    QTest::addColumn<QString>("action"); // auto, manual, history, peer, sensitive
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("paused");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("queued");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("history");

    const QString limit(Coordinator::kMaxTextBytes, QLatin1Char('a'));
    // The engine keeps a failed send as text with the exception's type in front, so the expected
    // value is the whole string and not just the message.
    const QString tooLarge = QStringLiteral("HttpException: ")
        + QString::fromLatin1(Coordinator::kTextTooLargeMessage);
    const QString auto_ = QStringLiteral("auto");
    const QString manual = QStringLiteral("manual");
    const QString none;

    // Blank texts are ignored rather than refused: nothing is queued, no error is kept and no
    // history entry appears.
    QTest::newRow("blank copy") << auto_ << QStringLiteral(" \t\n ") << false << true << 0 << none
                                << 0;
    QTest::newRow("blank manual send")
        << manual << QStringLiteral("  ") << false << true << 0 << none << 0;
    QTest::newRow("blank history entry")
        << QStringLiteral("history") << QStringLiteral("\n") << false << true << 0 << none << 0;
    // Blanks decide only whether there is anything to send. The text itself goes out untrimmed.
    QTest::newRow("surrounding blanks kept")
        << auto_ << QStringLiteral("  padded \n") << false << true << 1 << none << 1;
    QTest::newRow("exactly 262,144 bytes") << manual << limit << false << true << 1 << none << 1;
    QTest::newRow("262,145 bytes") << manual << limit.chopped(1) + QStringLiteral("\u00e9") << false
                                   << true << 0 << tooLarge << 0;
    // Each of these characters takes three bytes in UTF-8, so the text has 300,000 bytes although
    // its 100,000 characters are well below 262,144.
    QTest::newRow("100,000 three-byte characters")
        << manual << QString(100'000, QChar(0x20AC)) << false << true << 0 << tooLarge << 0;
    QTest::newRow("paused copy") << auto_ << QStringLiteral("x") << true << true << 0 << none << 0;
    QTest::newRow("paused manual send")
        << manual << QStringLiteral("x") << true << true << 0 << none << 0;
    // The pause does not apply to an entry the user picks from the history. The entry is made up
    // by the test and sending it adds nothing, so the expected history stays empty.
    QTest::newRow("paused history entry still goes")
        << QStringLiteral("history") << QStringLiteral("x") << true << true << 1 << none << 0;
    // A manual send is meant for peers connected now: without one nothing is queued, though the
    // text still enters the history. The next row differs, since a plain copy is stored for the
    // disconnected peer and waits.
    QTest::newRow("manual send without a connected peer")
        << manual << QStringLiteral("x") << false << false << 0 << none << 1;
    QTest::newRow("copy for a disconnected peer waits")
        << auto_ << QStringLiteral("x") << false << false << 1 << none << 1;
    QTest::newRow("to one connected device")
        << QStringLiteral("peer") << QStringLiteral("x") << false << true << 1 << none << 1;
    // The action "unpaired" matches none of the named branches in sending() and so takes the last
    // one, which addresses a device id that no peer has.
    QTest::newRow("to one device no longer paired")
        << QStringLiteral("unpaired") << QStringLiteral("x") << false << true << 0
        << QStringLiteral("HttpException: Selected device is no longer paired.") << 0;
}

void TestSyncEngineClipboard::sending()
{
    QFETCH(QString, action);
    QFETCH(QString, text);
    QFETCH(bool, paused);
    QFETCH(bool, connected);
    QFETCH(int, queued);
    QFETCH(QString, error);
    QFETCH(int, history);
    Solo solo;
    Access::paused(*solo.engine) = paused;
    solo.setConnected(connected);
    SyncEngineService &engine = *solo.engine;
    if (action == QLatin1String("auto"))
        solo.run(solo.coordinator().handleClipboardChanged(text));
    else if (action == QLatin1String("manual"))
        solo.run(engine.sendClipboardText(text));
    else if (action == QLatin1String("history"))
        solo.run(engine.sendHistoryEntry(HistoryEntry {QStringLiteral("old-event"), text,
            solo.deviceId(), QStringLiteral("Solo"), 1, ClipboardDirection::local}));
    else if (action == QLatin1String("peer"))
        solo.run(engine.sendClipboardTextToPeer(text, peerId()));
    else
        solo.run(engine.sendClipboardTextToPeer(text, QStringLiteral("gone")));

    // Failed sends do not throw to the caller, they end in lastError. An absent error is compared
    // as an empty string, which is what the rows give for success.
    QCOMPARE(engine.lastError().value_or(QString()), error);
    const auto deliveries = outbox(engine);
    QCOMPARE(deliveries.size(), queued);
    if (queued > 0) {
        QCOMPARE(deliveries.first().peerDeviceId, peerId());
        // Reads back the JSON that is actually stored for the peer, so the checks below cover what
        // would be sent and not just what is held in memory.
        const auto event
            = ClipboardSyncEvent::fromJson(parseJsonObjectText(deliveries.first().data.toUtf8()));
        QCOMPARE(event.text, text);
        QCOMPARE(event.sourceDeviceId, solo.deviceId());
        QCOMPARE(event.textHash, CryptoUtils::hashText(text));
        // Everything the user sends explicitly is marked manual, the history entry included. A
        // plain clipboard change is not.
        QCOMPARE(event.isManual, action != QLatin1String("auto"));
        QVERIFY(!event.isSensitive);
        QCOMPARE(engine.syncSnapshot().pendingEvent->eventId, event.eventId);
        // Seen here already: it is never applied if it comes back.
        QVERIFY(solo.run(engine.storage().hasSeenEventId(event.eventId, 0)));
    }
    // The delivery to the connected (but absent) peer is tried and fails; the waiting one is
    // left alone.
    if (queued > 0 && !connected) {
        QVERIFY(solo.bed.settle([] { return true; }));
        QCOMPARE(outbox(engine).first().attemptCount, 0);
    }
    // Checked against the engine's list and not the stored one, so no drain is needed.
    QCOMPARE(engine.history().size(), history);
    if (history > 0)
        QCOMPARE(engine.history().first().text, text);
}

void TestSyncEngineClipboard::ownWriteIsNotSentBack()
{
    Solo solo;
    // A received text is written here; the monitor's next report of it is not sent, the one
    // after that is (the host never reports the application's own writes, so that report is
    // the user copying the same text again).
    solo.run(Access::onClipboardPush(*solo.engine,
        makeEvent(peerId(), solo.bed.scheduler.clock().nowMs(), QStringLiteral("echo")), peerId()));
    QCOMPARE(solo.bed.host->writtenTexts, QStringList {QStringLiteral("echo")});
    // The hold on a received text is used up by the first report that matches it. That is why the
    // identical call two lines below queues a delivery.
    solo.run(solo.coordinator().handleClipboardChanged(QStringLiteral("echo")));
    QVERIFY(outbox(*solo.engine).isEmpty());
    solo.run(solo.coordinator().handleClipboardChanged(QStringLiteral("echo")));
    QCOMPARE(outbox(*solo.engine).size(), 1);

    // A sensitive text is written marked, and stays out of every history.
    solo.run(Access::onClipboardPush(*solo.engine,
        makeEvent(
            peerId(), solo.bed.scheduler.clock().nowMs() + 1, QStringLiteral("hunter2"), {}, true),
        peerId()));
    // The event is dated one millisecond after the clock. With the time of "echo" and the same
    // source it would tie, be dropped, and never reach the clipboard.
    QCOMPARE(solo.bed.host->writtenTexts.last(), QStringLiteral("hunter2"));
    QCOMPARE(solo.bed.host->writtenSensitive.last(), true);
    QVERIFY(!historyTexts(solo.engine->history()).contains(QStringLiteral("hunter2")));
    QVERIFY(!solo.storedHistoryTexts().contains(QStringLiteral("hunter2")));
    // Searching the raw bytes of the file covers all tables at once, not just the history. The
    // stored history was read just before, which also drained the queued writes.
    QFile database(solo.bed.databasePath());
    QVERIFY(database.open(QIODevice::ReadOnly));
    QVERIFY(!database.readAll().contains("hunter2"));
}

// An event that no longer decodes (as a damaged file would hold it) leaves the outbox at the
// first read, reported once, and stops neither sends nor the flush of the events behind it.
void TestSyncEngineClipboard::undecodableEventLeavesTheOutbox()
{
    Solo solo;
    {
        // Written by a second connection.
        auto database = RuntimeDatabase::openFile(solo.bed.databasePath());
        // The row's own id is fine, but its JSON holds a number where the event id must be a
        // string, so decoding fails while the record can still be named. Its time of 1 makes it
        // older than the text sent below, which puts it in front.
        database->queueClipboardEvent(
            JsonRuntimeRow {QStringLiteral("broken"), QStringLiteral(R"({"eventId":5})"), 1, {}},
            {peerId()});
    }
    solo.setConnected(true);
    solo.run(solo.engine->sendClipboardText(QStringLiteral("after the damage")));
    QVERIFY(!solo.engine->lastError());
    // The snapshot passes over the damaged record and shows the first event that can be decoded.
    QCOMPARE(solo.engine->syncSnapshot().pendingEvent.value_or(ClipboardSyncEvent {}).text,
        QStringLiteral("after the damage"));
    // The new text's delivery stays, because its peer is absent and cannot acknowledge it. One
    // remaining delivery under another id therefore means that just the damaged one was removed.
    QVERIFY(solo.bed.settle([&] {
        const auto deliveries = outbox(*solo.engine);
        return deliveries.size() == 1 && deliveries.first().eventId != QLatin1String("broken");
    }));
    // The outbox is read several times in this test, yet the record is reported once: the first
    // read removes it, so later ones do not meet it.
    QCOMPARE(_diagnostics->count(QStringLiteral("stored_record_dropped")), 1);
    const RecordedDiagnostic *dropped = _diagnostics->find(QStringLiteral("stored_record_dropped"));
    QCOMPARE(dropped->level, QStringLiteral("warning"));
    QCOMPARE(
        dropped->context.value(QStringLiteral("record_id")).toString(), QStringLiteral("broken"));
    QVERIFY(!_diagnostics->find(QStringLiteral("clipboard_sync_failed")));
    QVERIFY(solo.bed.host->writtenTexts.isEmpty());
}

// Every received text holds back the monitor's next report of it. Beyond the bound the texts
// written longest ago are forgotten, but never one written within the echo window.
void TestSyncEngineClipboard::heldBackTextsAreBoundedWithoutEchoes()
{
    Solo solo;
    const Coordinator &coordinator = solo.coordinator();
    // Ids and texts come from the index, so all are distinct and none is dropped as seen. The time
    // comes from the clock, which is why the loops advance it before each call: a second text in
    // the same millisecond from this peer would be ignored and would hold nothing back.
    const auto receive = [&](int index) {
        ClipboardSyncEvent event;
        event.eventId = QStringLiteral("received-%1").arg(index);
        event.sourceDeviceId = peerId();
        event.createdAtMs = solo.bed.scheduler.clock().nowMs();
        event.text = QStringLiteral("text %1").arg(index);
        solo.run(Access::onClipboardPush(*solo.engine, event, peerId()));
    };
    // Twenty more than the bound, so the count can exceed it only if the echo window is respected.
    const int burst = int(Coordinator::kMaxSuppressedTexts) + 20;
    // A burst within the window: nothing is forgotten.
    for (int index = 0; index < burst; ++index) {
        solo.bed.scheduler.advanceMs(1);
        receive(index);
    }
    // The burst takes one millisecond per text, so this holds as long as the echo window is longer
    // than the burst.
    QCOMPARE(coordinator.suppressedTextCount(), burst);
    // Later texts push the oldest out once they are older than the window.
    solo.bed.scheduler.advanceMs(Coordinator::kEchoWindowMs);
    // By now the whole burst has left the window, so each text received here can push older ones
    // out until the bound is met again.
    for (int index = burst; index < burst + 40; ++index) {
        solo.bed.scheduler.advanceMs(1);
        receive(index);
    }
    // The bound plus 60 texts have come in, so the 60 written longest ago, "text 0" to "text 59",
    // are forgotten.
    QCOMPARE(coordinator.suppressedTextCount(), Coordinator::kMaxSuppressedTexts);
    // The newest text's report is still held back; the oldest one's is sent.
    const qsizetype queued = outbox(*solo.engine).size();
    // This is the last text received, with index burst + 39. Its report is taken for the engine's
    // own write, so the outbox does not grow.
    solo.run(solo.coordinator().handleClipboardChanged(QStringLiteral("text %1").arg(burst + 39)));
    QCOMPARE(outbox(*solo.engine).size(), queued);
    // Nothing is remembered of this text any more, so its report counts as a copy made by the user
    // and is queued.
    solo.run(solo.coordinator().handleClipboardChanged(QStringLiteral("text 0")));
    QCOMPARE(outbox(*solo.engine).size(), queued + 1);
}

void TestSyncEngineClipboard::monitoringFollowsThePeers()
{
    Solo solo;
    SyncEngineService &engine = *solo.engine;
    FakeEngineHost &host = *solo.bed.host;
    const auto count
        = [&host](const char *call) { return host.calls.count(QString::fromLatin1(call)); };
    // Without a peer: off.
    const PairedPeer peer = Access::peers(engine).first();
    // Editing the list directly tells the engine nothing. The change signal that follows makes it
    // compare the peers with the state of monitoring.
    Access::peers(engine).clear();
    Access::emitChange(engine);
    QVERIFY(solo.bed.settle([&] { return !Access::clipboardMonitoringActive(engine); }));
    // Starts and stops are counted against a baseline, because creating the engine may have
    // switched monitoring already.
    const qsizetype stops = count("stopMonitoring");
    Access::peers(engine).append(peer);
    // With one: the first switch fails, and the next change tries again.
    const qsizetype starts = count("startMonitoring");
    // Set before the change is signalled, so that the switch this change causes is the one that
    // fails. The fake host records the call even so, which lets the wait below see the failed
    // attempt.
    host.failingMonitoringSwitches = 1;
    Access::emitChange(engine);
    QVERIFY(solo.bed.settle([&] { return count("startMonitoring") == starts + 1; }));
    // A failed switch must not be remembered as done. If it were, this change would find
    // monitoring apparently on and would not try again.
    Access::emitChange(engine);
    QVERIFY(solo.bed.settle([&] { return count("startMonitoring") == starts + 2; }));
    // On now: a change switches nothing, and the last peer going switches it off.
    Access::emitChange(engine);
    Access::peers(engine).clear();
    Access::emitChange(engine);
    QVERIFY(solo.bed.settle([&] { return count("stopMonitoring") > stops; }));
    // The change signalled while monitoring was on caused no further start, so the count is still
    // the failed attempt plus the successful one.
    QCOMPARE(count("startMonitoring"), starts + 2);
}

void TestSyncEngineClipboard::retryDelay_data()
{
    QTest::addColumn<qint64>("failedAttempts");
    QTest::addColumn<qint64>("delayMs");
    // The delay is 2,000 ms doubled once for each failure before this one: n = 3 gives 16,000.
    // From n = 8, where doubling would give 512,000, it is capped at 300,000 ms, or five minutes.
    const qint64 expected[]
        = {2'000, 4'000, 8'000, 16'000, 32'000, 64'000, 128'000, 256'000, 300'000, 300'000};
    for (qint64 n = 0; n < 10; ++n)
        QTest::addRow("n = %lld", n) << n << expected[n];
}

void TestSyncEngineClipboard::retryDelay()
{
    QFETCH(qint64, failedAttempts);
    QFETCH(qint64, delayMs);
    QCOMPARE(Coordinator::retryDelayMs(failedAttempts), delayMs);
}

void TestSyncEngineClipboard::failureDiagnosticsAreThrottled()
{
    const QString reason = QStringLiteral("socket_unreachable");
    QList<qint64> recorded;
    std::optional<QString> lastError;
    // `attempts` is the number of failures before the current one, so the failure being judged is
    // number attempts + 1, and that is the number collected.
    for (qint64 attempts = 0; attempts < 100; ++attempts) {
        if (Coordinator::shouldRecordFailure(attempts, lastError, reason))
            recorded.append(attempts + 1);
        lastError = reason;
    }
    // With an unchanged reason the records thin out: the early failures, then the fifth and tenth,
    // then each multiple of 25.
    QCOMPARE(recorded, (QList<qint64> {1, 2, 3, 5, 10, 25, 50, 75, 100}));
    // The 41st failure would be skipped under the same reason, but a reason that differs from the
    // last one is recorded at once.
    QVERIFY(Coordinator::shouldRecordFailure(40, reason, QStringLiteral("transport_timeout")));
}

void TestSyncEngineClipboard::failureReasons_data()
{
    QTest::addColumn<std::exception_ptr>("failure");
    QTest::addColumn<QString>("reason");
    // The exception is taken by its own type, since make_exception_ptr copies the static type. A
    // parameter of a base class would slice it, and the type could not be told apart later.
    const auto row = [](const char *name, auto failure, const char *reason) {
        QTest::newRow(name) << std::make_exception_ptr(failure) << QString::fromLatin1(reason);
    };
    // The cause inside the transport exception. By itself it would give "socket_unreachable", so
    // the row that wraps it shows that the outer type decides and the cause is not looked into.
    const auto socketFailure
        = std::make_shared<SyncSocketException>(QStringLiteral("Connection refused"));
    row("timeout", SyncTimeoutException(QStringLiteral("No answer"), 3'000), "transport_timeout");
    row("socket", SyncSocketException(QStringLiteral("Connection refused")), "socket_unreachable");
    row("handshake",
        TlsHandshakeException(QString(TlsHandshakeException::kHandshakeFailedText), false),
        "tls_handshake_failed");
    row("401", HttpException(QStringLiteral("HTTP 401: {\"error\":\"unauthorized\"}")),
        "unauthorized_peer");
    row("426", HttpException(QStringLiteral("HTTP 426 Upgrade Required")), "protocol_mismatch");
    row("push failed", HttpException(QStringLiteral("push_failed")), "push_failed");
    // A message without a reason of its own falls back to the exception's type name, as does the
    // decoding error in the last row.
    row("no client", HttpException(QStringLiteral("sync_client_unavailable")), "HttpException");
    row("every candidate failed",
        SyncTransportException(QStringLiteral("POST"), QStringLiteral("/clipboard/push"),
            QStringLiteral("127.0.0.9"), 1, {QStringLiteral("127.0.0.9")},
            QStringLiteral("127.0.0.9"), socketFailure),
        "SyncTransportException");
    row("a bad record", JsonTypeError("eventId: expected a string"), "JsonTypeError");
}

void TestSyncEngineClipboard::failureReasons()
{
    QFETCH(std::exception_ptr, failure);
    QFETCH(QString, reason);
    QCOMPARE(Coordinator::failureReason(failure), reason);
}

void TestSyncEngineClipboard::historyKeepsTheLatestFiftyTexts()
{
    Solo solo;
    // One text more than the history holds, so "text 1" is the one that falls out.
    for (int index = 1; index <= 51; ++index)
        solo.run(solo.coordinator().handleClipboardChanged(QStringLiteral("text %1").arg(index)));
    QCOMPARE(solo.engine->history().size(), 50);
    QCOMPARE(solo.engine->history().first().text, QStringLiteral("text 51"));
    QCOMPARE(solo.engine->history().last().text, QStringLiteral("text 2"));
    QCOMPARE(solo.storedHistoryTexts(), historyTexts(solo.engine->history()));
    // The limit applies to the history alone. The text that fell out of it still waits for its
    // delivery.
    QCOMPARE(outbox(*solo.engine).size(), 51);

    // A repeat moves the text to the front, once, and is a new event; a received copy of a
    // text replaces the local one.
    solo.run(solo.coordinator().handleClipboardChanged(QStringLiteral("text 10")));
    QCOMPARE(solo.engine->history().size(), 50);
    QCOMPARE(solo.engine->history().first().text, QStringLiteral("text 10"));
    QCOMPARE(historyTexts(solo.engine->history()).count(QStringLiteral("text 10")), 1);
    // The repeat is queued as event number 52, although the history did not grow.
    QCOMPARE(outbox(*solo.engine).size(), 52);
    solo.run(Access::onClipboardPush(*solo.engine,
        makeEvent(peerId(), solo.bed.scheduler.clock().nowMs() + 1, QStringLiteral("text 20")),
        peerId()));
    const HistoryEntry received = solo.engine->history().first();
    QCOMPARE(received.text, QStringLiteral("text 20"));
    QCOMPARE(received.direction, ClipboardDirection::remote);
    // The peer's own name, not the custom one.
    QCOMPARE(received.sourceLabel, QStringLiteral("Peer One"));
    // Texts are unique in the history whichever side they came from: the received "text 20" took
    // the place of the local one instead of standing beside it.
    QCOMPARE(historyTexts(solo.engine->history()).count(QStringLiteral("text 20")), 1);
    QCOMPARE(solo.storedHistoryTexts(), historyTexts(solo.engine->history()));
}

void TestSyncEngineClipboard::historyEntryCopyAndClear()
{
    Solo solo;
    solo.run(solo.coordinator().handleClipboardChanged(QStringLiteral("keep")));
    const HistoryEntry entry = solo.engine->history().first();
    solo.run(solo.engine->copyHistoryEntry(entry));
    QCOMPARE(solo.bed.host->writtenTexts, QStringList {QStringLiteral("keep")});
    // Copying an entry writes it to the clipboard without adding or duplicating anything in the
    // history.
    QCOMPARE(solo.engine->history().size(), 1);
    // The copy's own report is held back; nothing more is queued.
    solo.run(solo.coordinator().handleClipboardChanged(QStringLiteral("keep")));
    QCOMPARE(outbox(*solo.engine).size(), 1);

    // A copy that the clipboard refused holds nothing back.
    solo.bed.host->failingWrites = 1;
    // If the refused copy left its hold in place, the user's next real copy of the same text would
    // be swallowed. The delivery count rising from 1 to 2 shows that it is not.
    QVERIFY(!solo.failure(solo.engine->copyHistoryEntry(entry)).isEmpty());
    solo.run(solo.coordinator().handleClipboardChanged(QStringLiteral("keep")));
    QCOMPARE(outbox(*solo.engine).size(), 2);

    solo.run(solo.engine->clearHistory());
    QVERIFY(solo.engine->history().isEmpty());
    // Clearing has to reach the database as well, otherwise the entries would be back after the
    // next start.
    QVERIFY(solo.storedHistoryTexts().isEmpty());
}

// ---- Bad input over the wire -----------------------------------------------------------------

void TestSyncEngineClipboard::badPushesOverTheWire_data()
{
    QTest::addColumn<QJsonObject>("event");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("applied");

    // Builds a complete, valid event. Each of the bad rows then spoils one thing in it, so its
    // refusal has a single cause.
    const auto event = [](const QString &source, const QString &text) {
        return QJsonObject {{QStringLiteral("eventId"), QStringLiteral("wire-event")},
            {QStringLiteral("sourceDeviceId"), source}, {QStringLiteral("createdAtMs"), 1'000},
            {QStringLiteral("text"), text},
            {QStringLiteral("textHash"), CryptoUtils::hashText(text)},
            {QStringLiteral("isSensitive"), false}, {QStringLiteral("isManual"), false}};
    };
    QTest::newRow("a valid push") << event(peerId(), QStringLiteral("hello")) << 200 << true;
    QTest::newRow("another source")
        << event(QStringLiteral("someone-else"), QStringLiteral("hello")) << 500 << false;
    QTest::newRow("over the size limit")
        << event(peerId(), QString(Coordinator::kMaxTextBytes + 1, QLatin1Char('a'))) << 500
        << false;
    // Text stands where a number is expected, so this push already fails at decoding, before any
    // rule about its source, size or time applies.
    QJsonObject wrongKind = event(peerId(), QStringLiteral("hello"));
    wrongKind.insert(QStringLiteral("createdAtMs"), QStringLiteral("soon"));
    QTest::newRow("a field of the wrong kind") << wrongKind << 500 << false;
}

void TestSyncEngineClipboard::badPushesOverTheWire()
{
    QFETCH(QJsonObject, event);
    QFETCH(int, status);
    QFETCH(bool, applied);
    Solo solo;
    // Connects to the engine's own API port, so TLS, routing, the header checks and decoding all
    // take part, unlike in receiving(), which starts behind them.
    RawHttpsClient client(solo.bed.apiPort);
    QVERIFY(client.connectEncrypted());
    // The headers name the peer that Solo has paired and carry its token, so the request is
    // accepted as coming from it and the event in the body alone decides the outcome.
    client.write(rawRequest("POST", peer_protocol::kClipboardPushPath,
        {{QByteArray(peer_protocol::kProtocolHeader), QByteArray(peer_protocol::kProtocolVersion)},
            {QByteArray(peer_protocol::kDeviceIdHeader), QByteArray(kPeerId)},
            {QByteArray(peer_protocol::kTokenHeader), QByteArray(kPeerToken)},
            {"content-type", "application/json"}},
        jsonBody(QJsonObject {{QStringLiteral("event"), event}})));
    QVERIFY(client.waitForResponse());
    QCOMPARE(client.status(), status);
    // The sender gets the same general text for each kind of refusal. The actual reason does not
    // leave the device.
    if (status == 500)
        QCOMPARE(client.body(), QByteArray("Internal Server Error"));
    QVERIFY(solo.bed.settle([] { return true; }));
    QCOMPARE(solo.bed.host->writtenTexts.isEmpty(), !applied);
    // A refused event's id must not be kept, or a corrected push under the same id would be
    // dropped as already seen.
    QCOMPARE(
        solo.run(solo.engine->storage().hasSeenEventId(QStringLiteral("wire-event"), 0)), applied);
    QCOMPARE(solo.engine->history().isEmpty(), !applied);
}

// Runs on a QCoreApplication without a GUI, which is enough because the clipboard is the fake
// host's. The test class is declared in this source file, so its moc output has to be included
// below.
QTEST_GUILESS_MAIN(TestSyncEngineClipboard)
#include "tst_sync_engine_clipboard.moc"
