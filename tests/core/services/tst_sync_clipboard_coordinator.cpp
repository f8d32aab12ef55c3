// The clipboard coordinator alone: a hand-written engine context, a real storage service over a
// SQLite file in a temporary folder, the fake host's clipboard and a manual scheduler. Sending,
// receiving, the history and the switch of the host's clipboard monitoring.

#include "support/async_test_support.h"
#include "support/fake_engine_host.h"
#include "support/fake_secure_store.h"

#include "core/async/later.h"
#include "core/async/scheduler.h"
#include "core/services/crypto_utils.h"
#include "core/services/storage_service.h"
#include "core/services/sync_clipboard_coordinator.h"
#include "core/services/sync_exceptions.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

using namespace paxlume;
using namespace paxlume::test;

namespace {

using Coordinator = SyncClipboardCoordinator;

constexpr auto kLocalId = "local-device";
constexpr auto kPeerId = "peer-1";

QString peerId()
{
    return QString::fromLatin1(kPeerId);
}

// Keeps the order of the entries, so comparing two results checks the order of the history as well
// as its content.
QStringList historyTexts(const QList<HistoryEntry> &history)
{
    QStringList texts;
    for (const HistoryEntry &entry : history)
        texts.append(entry.text);
    return texts;
}

// The device's own name and the custom name differ on purpose, so a test can tell which of them
// became the label of a history entry.
PairedPeer makePeer()
{
    PairedPeer peer;
    peer.identity.deviceId = peerId();
    peer.identity.displayName = QStringLiteral("Peer One");
    peer.customName = QStringLiteral("Custom name");
    return peer;
}

// Builds an event as a peer would send it, with a hash that matches its text. Each call takes a
// new event id, so two events with the same text are still two events to the check for ids already
// seen.
ClipboardSyncEvent makeEvent(
    const QString &source, qint64 createdAtMs, const QString &text, bool isSensitive = false)
{
    ClipboardSyncEvent event;
    event.eventId = CryptoUtils::eventId();
    event.sourceDeviceId = source;
    event.createdAtMs = createdAtMs;
    event.text = text;
    event.textHash = CryptoUtils::hashText(text);
    event.isSensitive = isSensitive;
    return event;
}

// The engine as the coordinator sees it: one paired peer, its state set by the test, and the
// pushes it was asked for.
struct FakeEngine {
    QList<PairedPeer> peers {makePeer()};
    // Kept apart from the paired peers and empty at first: by default the one peer is paired but
    // absent, and a text for it has to wait.
    QStringList connected;
    bool running = true;
    bool paused = false;
    bool deliver = true;
    // Every push that was attempted is recorded, whatever result is then reported for it.
    QList<ClipboardSyncEvent> pushed;
    int changes = 0;
    // Empty until the coordinator reports a sync, so having a value at all is the sign that one
    // was counted.
    std::optional<qint64> lastSyncAtMs;
};

// Holds only a reference to the Bed's engine. The Bed keeps that engine across reopen(), so each
// new coordinator meets the same peers and adds to the same records.
class FakeContext final : public SyncClipboardContext {
public:
    explicit FakeContext(FakeEngine &engine)
        : _engine(engine)
    {
    }

    DeviceIdentity localIdentity() const override
    {
        DeviceIdentity identity;
        identity.deviceId = QString::fromLatin1(kLocalId);
        identity.displayName = QStringLiteral("Local");
        return identity;
    }
    QList<PairedPeer> pairedPeers() const override { return _engine.peers; }
    // An id that is not paired gives no value, which is what makes a send to a "stranger" fail.
    std::optional<PairedPeer> findPeer(const QString &deviceId) const override
    {
        for (const PairedPeer &peer : _engine.peers) {
            if (peer.identity.deviceId == deviceId)
                return peer;
        }
        return std::nullopt;
    }
    bool isRunning() const override { return _engine.running; }
    bool isOutboundPaused() const override { return _engine.paused; }
    bool isPeerConnected(const QString &deviceId) const override
    {
        return _engine.connected.contains(deviceId);
    }
    // Hands over to a static coroutine with a pointer to the engine instead of being a coroutine
    // itself. A push still under way then depends on the engine, which the Bed owns, and not on
    // this context object, which goes away with its coordinator.
    QCoro::Task<ClipboardPushResult> pushClipboardToPeer(
        PairedPeer, ClipboardSyncEvent event) override
    {
        return push(&_engine, std::move(event));
    }
    std::shared_ptr<DiagnosticsRecorder> diagnostics() const override { return nullptr; }
    void emitChange() override { ++_engine.changes; }
    void refreshMaintenanceSchedule() override { }
    void setLastSyncAtMs(qint64 atMs) override { _engine.lastSyncAtMs = atMs; }

private:
    static QCoro::Task<ClipboardPushResult> push(FakeEngine *engine, ClipboardSyncEvent event)
    {
        // Answers on a later turn, as a network would, so the caller really is suspended. A test
        // has to call settle() before it looks at the pushed events. The event is taken by value
        // because it must survive this wait.
        co_await laterTurn();
        engine->pushed.append(event);
        ClipboardPushResult result;
        result.delivered = engine->deliver;
        co_return result;
    }

    FakeEngine &_engine;
};

// A coordinator over a storage service in its own folder. `reopen()` makes a new one over the
// same files, with the history as stored, as the next start of the engine does.
struct Bed {
    Bed() { reopen(); }
    ~Bed() { close(); }

    // Does nothing when there is no storage, so the first reopen() from the constructor can call
    // it too. The coordinator goes first because it was built on the storage; the storage is then
    // disposed of, and only after that released.
    void close()
    {
        if (!storage)
            return;
        coordinator.reset();
        awaitResult(storage->dispose());
        storage.reset();
    }
    // The two files, the manual clock, the host and the engine carry over. The secure store does
    // not: it starts empty each time.
    void reopen()
    {
        close();
        storage = awaitResult(
            StorageService::create(std::make_shared<PreferencesStore>(PreferencesStore::loadFile(
                                       dir.filePath("preferences.json"))),
                RuntimeDatabase::openFile(dir.filePath("runtime.db")),
                std::make_unique<FakeSecureStore>(std::make_shared<FakeSecureState>()),
                &scheduler.clock()));
        // The history is read from the storage and passed in, so what the new coordinator shows
        // after a reopen is what had really been saved.
        coordinator
            = std::make_unique<Coordinator>(*storage, *host, awaitResult(storage->readHistory()),
                std::nullopt, scheduler, std::make_unique<FakeContext>(engine));
    }
    // Lets the spawned work (pushes, flushes, monitor reports) run to its end.
    void settle()
    {
        // A finished step can post the next one, so one round is not enough. The number of rounds
        // is fixed because many tests expect nothing to happen and have no event to wait for. The
        // manual clock stands still meanwhile.
        for (int round = 0; round < 50; ++round) {
            QCoreApplication::processEvents();
            runPostedWork();
        }
    }
    // Reads from the storage and not from the coordinator, so a change made only in memory shows
    // up as a difference.
    QStringList storedHistoryTexts() { return historyTexts(awaitResult(storage->readHistory())); }
    // Asks for what is due at the largest possible time, so deliveries set for later are listed as
    // well.
    QList<PendingClipboardDelivery> outbox()
    {
        return storage->readDueClipboardDeliveries(std::numeric_limits<qint64>::max());
    }
    qint64 nowMs() const { return scheduler.clock().nowMs(); }

    // Belongs to one Bed, so tests share no files. The destructor closes the storage in its body,
    // before the members and with them this folder are destroyed.
    QTemporaryDir dir;
    ManualScheduler scheduler;
    std::shared_ptr<FakeEngineHost> host = std::make_shared<FakeEngineHost>();
    FakeEngine engine;
    std::unique_ptr<StorageService> storage;
    std::unique_ptr<Coordinator> coordinator;
};

// The message of a task's failure, empty when it did not fail.
QString failureOf(QCoro::Task<void> task)
{
    // The first matching handler is used, so HttpException stands before the general one and gives
    // its own message. Tests can then compare the result directly with the coordinator's message
    // constants.
    try {
        awaitResult(std::move(task));
    } catch (const HttpException &error) {
        return error.message();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

} // namespace

// There is no init() or cleanup(): each test makes its own Bed, whose destructor also closes the
// storage when a failed check returns early.
class TestSyncClipboardCoordinator : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aCopiedTextGoesToTheConnectedPeer();
    void aTextForAnAbsentPeerWaitsUntilItConnects();
    void historyKeepsOneEntryPerTextAndTheLatestFifty();
    void clearHistoryEmptiesTheStoreToo();
    void receiving_data();
    void receiving();
    void monitoringFollowsTheEngine();
};

// Follows a copied text from the host's report to the peer, the history and the store, and then
// tries the cases in which nothing may be sent.
void TestSyncClipboardCoordinator::aCopiedTextGoesToTheConnectedPeer()
{
    Bed bed;
    bed.engine.connected = {peerId()};
    // From here on, texts added to the host's clipboard events reach the coordinator. The other
    // tests skip this and call its handler directly.
    bed.coordinator->listen();
    bed.host->clipboardEvents.add(QStringLiteral("hello"));
    bed.settle();
    QCOMPARE(bed.engine.pushed.size(), 1);
    QCOMPARE(bed.engine.pushed.first().text, QStringLiteral("hello"));
    QCOMPARE(bed.engine.pushed.first().sourceDeviceId, QString::fromLatin1(kLocalId));
    QVERIFY(!bed.engine.pushed.first().isManual);
    QVERIFY(bed.engine.lastSyncAtMs);
    // With the peer connected and the push delivered, nothing may stay behind in the outbox, or
    // the text would be sent again later.
    QVERIFY(bed.outbox().isEmpty());
    const HistoryEntry entry = bed.coordinator->history().first();
    QCOMPARE(entry.direction, ClipboardDirection::local);
    QCOMPARE(entry.sourceLabel, QStringLiteral("Local"));
    QCOMPARE(bed.storedHistoryTexts(), QStringList {QStringLiteral("hello")});

    // Once stopped, reports are not sent; blank texts and too large ones never are.
    bed.coordinator->stopListening();
    bed.host->clipboardEvents.add(QStringLiteral("after"));
    bed.settle();
    QCOMPARE(bed.engine.pushed.size(), 1);
    // Handed over directly, because the coordinator no longer listens to the host at this point.
    awaitResult(bed.coordinator->handleClipboardChanged(QStringLiteral(" \n")));
    // An ASCII letter takes one byte in UTF-8, so this text is exactly one byte over the limit.
    QCOMPARE(failureOf(bed.coordinator->sendClipboardText(
                 QString(Coordinator::kMaxTextBytes + 1, QLatin1Char('a')), true)),
        QString::fromLatin1(Coordinator::kTextTooLargeMessage));
    QCOMPARE(failureOf(bed.coordinator->sendClipboardTextToPeer(
                 QStringLiteral("x"), QStringLiteral("stranger"))),
        QString::fromLatin1(Coordinator::kPeerNotPairedMessage));
    bed.settle();
    // Both counts still stand at one from "hello", so neither the unheard report nor the refused
    // texts left a push or a history entry behind.
    QCOMPARE(bed.engine.pushed.size(), 1);
    QCOMPARE(bed.coordinator->history().size(), 1);
}

void TestSyncClipboardCoordinator::aTextForAnAbsentPeerWaitsUntilItConnects()
{
    Bed bed;
    // The peer is paired but not connected, so the text is stored in the outbox instead of being
    // pushed.
    awaitResult(bed.coordinator->handleClipboardChanged(QStringLiteral("later")));
    bed.settle();
    QVERIFY(bed.engine.pushed.isEmpty());
    QCOMPARE(bed.outbox().size(), 1);
    // The empty event as a fallback turns a missing pending event into a failed comparison instead
    // of an access to an empty optional.
    QCOMPARE(bed.coordinator->pendingEvent().value_or(ClipboardSyncEvent {}).text,
        QStringLiteral("later"));

    // Not while the engine is stopping.
    bed.engine.connected = {peerId()};
    bed.engine.running = false;
    // Returns before the waiting texts have been sent, so settle() has to follow. Here it also
    // gives a wrong push the chance to show itself.
    bed.coordinator->onDevicesConnected();
    bed.settle();
    QVERIFY(bed.engine.pushed.isEmpty());

    bed.engine.running = true;
    bed.coordinator->onDevicesConnected();
    bed.settle();
    QCOMPARE(bed.engine.pushed.size(), 1);
    // A delivery has to clear both the stored outbox and the pending event in memory; if either
    // stayed, the text would still look unsent.
    QVERIFY(bed.outbox().isEmpty());
    QVERIFY(!bed.coordinator->pendingEvent());
}

// One entry per text (by its hash), at the place of its latest copy in either direction, the
// newest fifty, as stored; a restart reads them back and goes on with the same rules.
void TestSyncClipboardCoordinator::historyKeepsOneEntryPerTextAndTheLatestFifty()
{
    Bed bed;
    // One text more than the history holds. With the newest first, "text 51" leads, "text 2" comes
    // last, and "text 1" has dropped out.
    for (int index = 1; index <= 51; ++index)
        awaitResult(bed.coordinator->handleClipboardChanged(QStringLiteral("text %1").arg(index)));
    QCOMPARE(bed.coordinator->history().size(), Coordinator::kMaxHistoryEntries);
    QCOMPARE(bed.coordinator->history().first().text, QStringLiteral("text 51"));
    QCOMPARE(bed.coordinator->history().last().text, QStringLiteral("text 2"));
    QCOMPARE(bed.storedHistoryTexts(), historyTexts(bed.coordinator->history()));

    bed.reopen();
    QCOMPARE(historyTexts(bed.coordinator->history()).size(), 50);
    // "text 10" is among the fifty that were kept, so it moves to the front and pushes nothing
    // out.
    awaitResult(bed.coordinator->handleClipboardChanged(QStringLiteral("text 10")));
    // The manual clock has not moved since the copy above. The extra millisecond makes the
    // received text the later of the two, which is why "text 20" is expected ahead of "text 10".
    awaitResult(bed.coordinator->onClipboardPush(
        makeEvent(peerId(), bed.nowMs() + 1, QStringLiteral("text 20")), peerId()));
    const QStringList texts = historyTexts(bed.coordinator->history());
    QCOMPARE(texts.size(), 50);
    QCOMPARE(texts.mid(0, 3),
        (QStringList {
            QStringLiteral("text 20"), QStringLiteral("text 10"), QStringLiteral("text 51")}));
    QCOMPARE(texts.count(QStringLiteral("text 10")), 1);
    QCOMPARE(texts.count(QStringLiteral("text 20")), 1);
    const HistoryEntry received = bed.coordinator->history().first();
    // "text 20" was first copied here and then received, so its one entry has to take over the
    // direction and the label of the latest copy.
    QCOMPARE(received.direction, ClipboardDirection::remote);
    // The peer's own name, not the custom one.
    QCOMPARE(received.sourceLabel, QStringLiteral("Peer One"));
    QCOMPARE(bed.storedHistoryTexts(), texts);
}

// Checks the memory and the store separately, since clearing only the first would bring the old
// texts back at the next start.
void TestSyncClipboardCoordinator::clearHistoryEmptiesTheStoreToo()
{
    Bed bed;
    awaitResult(bed.coordinator->handleClipboardChanged(QStringLiteral("one")));
    awaitResult(bed.coordinator->handleClipboardChanged(QStringLiteral("two")));
    QCOMPARE(bed.storedHistoryTexts().size(), 2);
    awaitResult(bed.coordinator->clearHistory());
    QVERIFY(bed.coordinator->history().isEmpty());
    QVERIFY(bed.storedHistoryTexts().isEmpty());
    // A text copied again after the clear is a new entry.
    awaitResult(bed.coordinator->handleClipboardChanged(QStringLiteral("one")));
    QCOMPARE(bed.storedHistoryTexts(), QStringList {QStringLiteral("one")});
}

// Describes one push per row and what it may leave behind: a write to the host's clipboard, a
// history entry and a remembered event id. The three are separate columns because they do not
// always go together; a sensitive text is written and remembered but kept out of the history.
void TestSyncClipboardCoordinator::receiving_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("isSensitive");
    QTest::addColumn<int>("failingWrites");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("written");
    QTest::addColumn<bool>("inHistory");
    QTest::addColumn<bool>("seen");

    const QString peer = peerId();
    const QString none;
    QTest::newRow("applied") << peer << 5 << false << 0 << none << true << true << true;
    // Together with the "over the limit" row this fixes the boundary: a text of exactly the limit
    // is accepted, and one more byte is refused.
    QTest::newRow("exactly the limit")
        << peer << int(Coordinator::kMaxTextBytes) << false << 0 << none << true << true << true;
    QTest::newRow("sensitive stays out of the history")
        << peer << 5 << true << 0 << none << true << false << true;
    QTest::newRow("another source than the sender")
        << QStringLiteral("someone-else") << 5 << false << 0
        << QString::fromLatin1(Coordinator::kForeignSourceMessage) << false << false << false;
    QTest::newRow("over the limit")
        << peer << int(Coordinator::kMaxTextBytes) + 1 << false << 0
        << QString::fromLatin1(Coordinator::kPayloadTooLargeMessage) << false << false << false;
    // The event id is left unseen when the host refuses the write, so a text that did not reach
    // the clipboard does not count as received.
    QTest::newRow("clipboard refused: not remembered")
        << peer << 5 << false << 1 << QString::fromLatin1(Coordinator::kClipboardWriteFailedMessage)
        << false << false << false;
}

void TestSyncClipboardCoordinator::receiving()
{
    QFETCH(QString, source);
    QFETCH(int, size);
    QFETCH(bool, isSensitive);
    QFETCH(int, failingWrites);
    QFETCH(QString, error);
    QFETCH(bool, written);
    QFETCH(bool, inHistory);
    QFETCH(bool, seen);
    Bed bed;
    bed.host->failingWrites = failingWrites;
    // The source inside the event comes from the row, while the sender given to onClipboardPush is
    // the paired peer each time. The row with "someone-else" is refused because the two differ.
    const ClipboardSyncEvent event
        = makeEvent(source, bed.nowMs(), QString(size, QLatin1Char('r')), isSensitive);
    QCOMPARE(failureOf(bed.coordinator->onClipboardPush(event, peerId())), error);
    QCOMPARE(bed.host->writtenTexts.size(), written ? 1 : 0);
    // The sensitive mark has to be passed on to the host along with the text.
    if (written)
        QCOMPARE(bed.host->writtenSensitive.first(), isSensitive);
    QCOMPARE(bed.coordinator->history().size(), inHistory ? 1 : 0);
    QCOMPARE(bed.storedHistoryTexts().size(), inHistory ? 1 : 0);
    QCOMPARE(awaitResult(bed.storage->hasSeenEventId(event.eventId, bed.nowMs())), seen);
    // The time of the last sync is set in the same rows in which the event counts as seen, so a
    // refused push does not look like a sync.
    QCOMPARE(bed.engine.lastSyncAtMs.has_value(), seen);
    // The monitor's next report of a text written here is held back; the text of a push that
    // was not written is the user's own copy, and goes.
    if (size <= Coordinator::kMaxTextBytes) {
        awaitResult(bed.coordinator->handleClipboardChanged(event.text));
        QCOMPARE(bed.outbox().size(), written ? 0 : 1);
    }
}

// Monitoring should be on only while the engine runs and has a paired peer. The test changes one
// of the two at a time and calls syncMonitoring() after each change, because the fake engine
// reports nothing by itself.
void TestSyncClipboardCoordinator::monitoringFollowsTheEngine()
{
    Bed bed;
    FakeEngineHost &host = *bed.host;
    // Counts the calls the host recorded under one name, which shows repeated switches that the on
    // or off state alone would hide.
    const auto count
        = [&host](const char *call) { return host.calls.count(QString::fromLatin1(call)); };
    awaitResult(bed.coordinator->syncMonitoring());
    QVERIFY(bed.coordinator->isMonitoring());
    QCOMPARE(count("startMonitoring"), 1);
    // Already on: nothing switches.
    awaitResult(bed.coordinator->syncMonitoring());
    QCOMPARE(count("startMonitoring"), 1);

    // The last peer gone: off. A failed switch keeps the state, and the next call tries again.
    bed.engine.peers.clear();
    host.failingMonitoringSwitches = 1;
    QVERIFY(!failureOf(bed.coordinator->syncMonitoring()).isEmpty());
    QVERIFY(bed.coordinator->isMonitoring());
    awaitResult(bed.coordinator->syncMonitoring());
    QVERIFY(!bed.coordinator->isMonitoring());
    // Two calls for one change of state: the attempt that failed and the one that worked.
    QCOMPARE(count("stopMonitoring"), 2);

    // A peer again, but the engine stopping: stays off.
    bed.engine.peers = {makePeer()};
    bed.engine.running = false;
    awaitResult(bed.coordinator->syncMonitoring());
    QVERIFY(!bed.coordinator->isMonitoring());
    bed.engine.running = true;
    awaitResult(bed.coordinator->syncMonitoring());
    QVERIFY(bed.coordinator->isMonitoring());
    // Switches off although a peer is paired and the engine runs, so this call does not depend on
    // the conditions syncMonitoring() looks at.
    awaitResult(bed.coordinator->stopMonitoring());
    QVERIFY(!bed.coordinator->isMonitoring());
    // One start at the beginning and one after the engine ran again; the calls made while it was
    // already on or not allowed added none.
    QCOMPARE(count("startMonitoring"), 2);
}

QTEST_GUILESS_MAIN(TestSyncClipboardCoordinator)
#include "tst_sync_clipboard_coordinator.moc"
