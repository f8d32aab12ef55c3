// The pairing section's logic over a fake repository and a manual scheduler: the state built from
// a snapshot (who is nearby, the empty texts, sessions keyed by device), the countdown, the labels
// of rows and buttons, the processing marks around the four session actions, the tick on whole
// seconds, devices dropping out once they stop advertising, and one toast per new error.

#include "features/pairing/fake_pairing_repository.h"

#include "core/async/later.h"
#include "core/presentation/controllers/page_controller.h"
#include "features/pairing/presentation/pairing_formatters.h"
#include "features/pairing/presentation/pairing_labels.h"
#include "features/pairing/presentation/pairing_notifier.h"
#include "features/pairing/presentation/pairing_texts.h"

#include <QTest>

using namespace paxlume;
using namespace paxlume::test;
using namespace paxlume::pairing_texts;

// Checks the pairing logic at two levels. The table tests build a PairingState directly from a
// snapshot, a set of marked device ids and a clock, then compare the labels and rows made from it.
// The others run a PairingNotifier inside Fixture, where time moves only through the manual
// scheduler and calls can be held at the fake's gate, so a test can look at the state between the
// start and the end of an action. Snapshots and actions are registered as metatypes because they
// travel through test data columns.
Q_DECLARE_METATYPE(paxlume::PairingSnapshot)
using NotifierAction = std::function<QCoro::Task<void>(PairingNotifier &, const PairingSnapshot &)>;
Q_DECLARE_METATYPE(NotifierAction)

namespace {

// Stands in for the present in milliseconds. It is a whole second, so ticks started here fall on
// kNow + 1,000, kNow + 2,000 and so on.
constexpr qint64 kNow = 1'700'000'000'000;

QString text(const char *value)
{
    return QString::fromUtf8(value);
}

// Keeps the order of the state, so comparing the result checks the order of the rows as well as
// their ids.
QStringList visibleIds(const PairingState &state)
{
    QStringList ids;
    for (const auto &peer : state.visiblePeers)
        ids.append(peer.deviceId);
    return ids;
}

// Drops the result so that actions returning a session or a bool fit the one NotifierAction type.
// An exception still passes through the co_await, so the caller sees a failed action as failed.
template <typename T>
QCoro::Task<void> discard(QCoro::Task<T> task)
{
    co_await task;
}

// The notifier is declared last and so destroyed first, while the scheduler and the repository it
// was given still exist.
struct Fixture {
    ManualScheduler scheduler;
    std::shared_ptr<FakePairingRepository> repository = std::make_shared<FakePairingRepository>();
    std::unique_ptr<PairingNotifier> notifier;

    explicit Fixture(qint64 nowMs = kNow, PairingSnapshot initial = {})
    {
        // The clock and the current snapshot are set before the notifier is built, because it
        // takes its first state from them without waiting for a publish.
        scheduler.manualClock().setNowMs(nowMs);
        repository->current = std::move(initial);
        notifier = std::make_unique<PairingNotifier>(repository,
            std::make_shared<RequestPairing>(repository),
            std::make_shared<ManagePairingSession>(repository), scheduler);
    }

    qint64 now() const { return scheduler.clock().nowMs(); }
    void publish(PairingSnapshot snapshot)
    {
        repository->publish(std::move(snapshot));
        // Delivery to the notifier is posted work. Running it here means that the new state can be
        // read as soon as publish() returns.
        runPostedWork();
    }
};

} // namespace

class TestPairingNotifier : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theStateShowsFreshUnpairedPeers_data()
    {
        QTest::addColumn<PairingSnapshot>("snapshot");
        QTest::addColumn<QStringList>("visible");
        QTest::addColumn<int>("hidden");
        QTest::addColumn<QString>("emptyText");

        // The %1 is filled with the words for the number of trusted devices, such as "2 trusted
        // devices are".
        const QString trustedNearby
            = text(kNoNewNearbyDevices) + QStringLiteral("%1") + text(kAlreadyNearby);

        QTest::newRow("no peers") << PairingSnapshot {} << QStringList {} << 0
                                  << text(kNoNearbyDevices);
        {
            PairingSnapshot snapshot;
            // Both paired devices are hidden whatever their last sighting, and "c" is hidden for
            // being 46 seconds old. That makes three hidden, but the text speaks of the two
            // trusted ones.
            snapshot.peers = {pairedPeer("a", "A"), pairedPeer("b", "B")};
            snapshot.discoveredPeers = {discoveredPeer("a", "A", kNow), discoveredPeer("b", "B", 0),
                discoveredPeer("c", "C", kNow - 46'000)};
            // The stale unpaired device is hidden but not counted as trusted.
            QTest::newRow("two paired, one stale")
                << snapshot << QStringList {} << 3
                << trustedNearby.arg(QStringLiteral("2 trusted devices are"));
        }
        {
            PairingSnapshot snapshot;
            snapshot.peers = {pairedPeer("a", "A")};
            snapshot.discoveredPeers = {discoveredPeer("a", "A", kNow)};
            QTest::newRow("one paired")
                << snapshot << QStringList {} << 1 << trustedNearby.arg(text(kOneTrustedDeviceIs));
        }
        {
            PairingSnapshot snapshot;
            // One device is hidden, yet none is trusted, so the text is the same as with no
            // devices at all.
            snapshot.discoveredPeers = {discoveredPeer("c", "C", kNow - 46'000)};
            QTest::newRow("only a stale one")
                << snapshot << QStringList {} << 1 << text(kNoNearbyDevices);
        }
        {
            PairingSnapshot snapshot;
            snapshot.peers = {pairedPeer("p", "P")};
            // The limit is inclusive: 45,000 ms old is still shown and 45,001 is not. A sighting
            // time of 0 or below has no age to check, so those devices stay visible. Hidden are
            // "gone" and the paired "p", and with rows on show the empty text is blank.
            snapshot.discoveredPeers = {discoveredPeer("edge", "Edge", kNow - 45'000),
                discoveredPeer("untimed", "Untimed", 0), discoveredPeer("negative", "Negative", -5),
                discoveredPeer("gone", "Gone", kNow - 45'001), discoveredPeer("p", "P", 0)};
            QTest::newRow("45,000 ms, untimed and paired")
                << snapshot << QStringList {"edge", "untimed", "negative"} << 2 << QString();
        }
    }

    void theStateShowsFreshUnpairedPeers()
    {
        QFETCH(PairingSnapshot, snapshot);
        QFETCH(QStringList, visible);
        QFETCH(int, hidden);
        QFETCH(QString, emptyText);
        const ManualClock clock(kNow);
        // nowMs far in the future: freshness reads the clock, not nowMs.
        const auto state = PairingState::fromSnapshot(snapshot, kNow + 600'000, {}, clock);
        QCOMPARE(visibleIds(state), visible);
        QCOMPARE(state.hiddenPeerCount, hidden);
        QCOMPARE(pairingNearbyEmptyText(state), emptyText);
        QCOMPARE(state.nowMs, kNow + 600'000);
    }

    void theLaterSessionOfADeviceWins()
    {
        PairingSnapshot snapshot;
        // "s2" comes later in the list but expires 30 seconds before "s1", so a win for "s2" shows
        // that the position decides, not the expiry.
        snapshot.incomingSessions = {pairingSession("s1", "a", "A", kNow + 90'000),
            pairingSession("s2", "a", "A", kNow + 60'000), pairingSession("s3", "b", "B", kNow)};
        snapshot.outgoingSessions = {pairingSession("o1", "a", "A", kNow)};
        snapshot.lastError = QStringLiteral("boom");
        const auto state = PairingState::fromSnapshot(snapshot, kNow, {"b"}, ManualClock(kNow));
        QCOMPARE(state.incomingFor("a")->sessionId, QStringLiteral("s2"));
        QCOMPARE(state.incomingFor("b")->sessionId, QStringLiteral("s3"));
        QCOMPARE(state.outgoingFor("a")->sessionId, QStringLiteral("o1"));
        // "b" has an incoming session only; the two directions are looked up separately.
        QVERIFY(!state.outgoingFor("b"));
        // Only the lookup by device keeps one session. The list still holds all three, including
        // the "s1" that lost.
        QCOMPARE(state.incomingSessions.size(), 3);
        QVERIFY(state.hasOutgoingSessions());
        QVERIFY(state.isProcessing("b"));
        QCOMPARE(state.lastError, std::optional<QString>(QStringLiteral("boom")));
    }

    void theCountdown_data()
    {
        QTest::addColumn<qint64>("remainingMs");
        QTest::addColumn<QString>("text");
        QTest::newRow("2:00") << qint64(120'000) << "2:00";
        // Whole seconds are rounded down: 119,999 ms is 119 seconds, which reads 1:59.
        QTest::newRow("a millisecond less") << qint64(119'999) << "1:59";
        QTest::newRow("one minute one") << qint64(61'000) << "1:01";
        QTest::newRow("ten minutes") << qint64(600'000) << "10:00";
        QTest::newRow("999 ms") << qint64(999) << "0:00";
        QTest::newRow("at expiry") << qint64(0) << "0:00";
        // Past expiry the countdown stays at zero and doesn't turn negative.
        QTest::newRow("expired") << qint64(-1) << "0:00";
        QTest::newRow("long expired") << qint64(-3'600'000) << "0:00";
    }

    void theCountdown()
    {
        QFETCH(qint64, remainingMs);
        QFETCH(QString, text);
        const auto session = pairingSession("s", "a", "A", kNow + remainingMs);
        QCOMPARE(formatPairingSessionRemaining(session, kNow), text);
    }

    void aPeerRowShowsTheFirstThatApplies_data()
    {
        QTest::addColumn<bool>("incoming");
        QTest::addColumn<bool>("outgoing");
        QTest::addColumn<bool>("processing");
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("enabled");
        const int incoming = int(PairingPeerAction::incomingRequest);
        const int outgoing = int(PairingPeerAction::outgoingRequest);
        const int pair = int(PairingPeerAction::pair);
        // An incoming request comes before an outgoing one, so the user is shown the one that
        // waits for an answer here.
        QTest::newRow("both directions")
            << true << true << false << incoming << text(kIncomingRequest) << true;
        // The processing mark changes neither the text nor the button of an incoming request.
        QTest::newRow("incoming, processing")
            << true << false << true << incoming << text(kIncomingRequest) << true;
        QTest::newRow("outgoing") << false << true << false << outgoing << text(kAwaitingApproval)
                                  << true;
        QTest::newRow("outgoing, processing")
            << false << true << true << outgoing << text(kConnecting) << true;
        QTest::newRow("none") << false << false << false << pair << text(kPairDevice) << true;
        // The only disabled case: with no session yet, a running request must not be sent a second
        // time.
        QTest::newRow("none, processing")
            << false << false << true << pair << text(kSendingRequest) << false;
    }

    void aPeerRowShowsTheFirstThatApplies()
    {
        QFETCH(bool, incoming);
        QFETCH(bool, outgoing);
        QFETCH(bool, processing);
        QFETCH(int, action);
        QFETCH(QString, label);
        QFETCH(bool, enabled);
        PairingSnapshot snapshot;
        // A sighting time of 0 never goes stale, so the device is sure to be in visiblePeers,
        // whose first entry is read below.
        snapshot.discoveredPeers = {discoveredPeer("a", "A", 0)};
        if (incoming)
            snapshot.incomingSessions = {pairingSession("in", "a", "A", kNow + 1'000)};
        if (outgoing)
            snapshot.outgoingSessions = {pairingSession("out", "a", "A", kNow + 1'000)};
        QSet<QString> marks;
        if (processing)
            marks.insert("a");
        const auto state = PairingState::fromSnapshot(snapshot, kNow, marks, ManualClock(kNow));
        const auto row = pairingPeerRowLabel(state, state.visiblePeers.first());
        QCOMPARE(int(row.action), action);
        QCOMPARE(row.text, label);
        QCOMPARE(row.enabled, enabled);
        const QVariantMap map = pairingPeerRow(state, state.visiblePeers.first());
        QCOMPARE(map.value("key").toString(), QStringLiteral("a"));
        // The details are built from the platform, the host and the port that discoveredPeer()
        // fills in.
        QCOMPARE(map.value("details").toString(), QStringLiteral("Android · 192.0.2.20:49876"));
    }

    void sessionButtons_data()
    {
        QTest::addColumn<qint64>("expiresInMs");
        QTest::addColumn<bool>("processing");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("approve");
        QTest::addColumn<QString>("cancel");
        QTest::newRow("live") << qint64(5'000) << false << true << text(kApprove) << text(kCancel);
        // Expiry is exclusive: with 0 ms left the session can still be approved or cancelled, and
        // one millisecond later it can't.
        QTest::newRow("at expiry: still live")
            << qint64(0) << false << true << text(kApprove) << text(kCancel);
        QTest::newRow("a millisecond past expiry")
            << qint64(-1) << false << false << text(kExpired) << text(kExpired);
        QTest::newRow("processing")
            << qint64(5'000) << true << false << text(kApproving) << text(kCancelling);
        // Expiry wins over the processing mark in the text, so the button reads as expired and not
        // as approving.
        QTest::newRow("processing and expired")
            << qint64(-1) << true << false << text(kExpired) << text(kExpired);
    }

    void sessionButtons()
    {
        QFETCH(qint64, expiresInMs);
        QFETCH(bool, processing);
        QFETCH(bool, enabled);
        QFETCH(QString, approve);
        QFETCH(QString, cancel);
        const auto session = pairingSession("s", "a", "A", kNow + expiresInMs);
        PairingSnapshot snapshot;
        snapshot.incomingSessions = {session};
        // The same session is used in both directions, so one table row covers the incoming and
        // the outgoing buttons.
        snapshot.outgoingSessions = {session};
        QSet<QString> marks;
        if (processing)
            marks.insert("a");
        const auto state = PairingState::fromSnapshot(snapshot, kNow, marks, ManualClock(kNow));
        const auto incoming = pairingIncomingButtons(state, session);
        QCOMPARE(incoming.enabled, enabled);
        QCOMPARE(incoming.text, approve);
        const auto outgoing = pairingOutgoingButton(state, session);
        QCOMPARE(outgoing.enabled, enabled);
        QCOMPARE(outgoing.text, cancel);
        const QVariantMap row = pairingIncomingRow(state, session);
        QCOMPARE(row.value("codeText").toString(), QStringLiteral("Code 123456"));
        // Only the start is compared, since the rest of the text depends on the time left in the
        // table row.
        QVERIFY(
            row.value("details").toString().startsWith(QStringLiteral("Android · expires in ")));
        QCOMPARE(pairingOutgoingRow(state, session).value("waitingText").toString(),
            QStringLiteral("Waiting for A to approve this request."));
    }

    void eachActionIsMarkedUntilItEnds_data()
    {
        QTest::addColumn<NotifierAction>("action");
        QTest::addColumn<bool>("fails");
        // Every action takes the first entry of its own list in the snapshot, and the test below
        // gives all those entries the device "a".
        const std::pair<const char *, NotifierAction> actions[] = {
            {"request",
                [](PairingNotifier &notifier, const PairingSnapshot &snapshot) {
                    return discard(notifier.requestPairing(snapshot.discoveredPeers.first()));
                }},
            {"accept",
                [](PairingNotifier &notifier, const PairingSnapshot &snapshot) {
                    return discard(
                        notifier.acceptIncomingSession(snapshot.incomingSessions.first()));
                }},
            {"reject",
                [](PairingNotifier &notifier, const PairingSnapshot &snapshot) {
                    return notifier.rejectIncomingSession(snapshot.incomingSessions.first());
                }},
            {"cancel",
                [](PairingNotifier &notifier, const PairingSnapshot &snapshot) {
                    return notifier.cancelOutgoingSession(snapshot.outgoingSessions.first());
                }},
        };
        // Four actions with two outcomes each make eight rows.
        for (const auto &[name, action] : actions) {
            QTest::addRow("%s succeeds", name) << action << false;
            QTest::addRow("%s fails", name) << action << true;
        }
    }

    void eachActionIsMarkedUntilItEnds()
    {
        QFETCH(NotifierAction, action);
        QFETCH(bool, fails);
        PairingSnapshot snapshot;
        snapshot.discoveredPeers = {discoveredPeer("a", "A", 0)};
        snapshot.incomingSessions = {pairingSession("in", "a", "A", kNow + 60'000)};
        snapshot.outgoingSessions = {pairingSession("out", "a", "A", kNow + 60'000)};
        Fixture fixture(kNow, snapshot);
        // Without the hold, the posted work run by the publish below could finish the call, and
        // the mark would be gone before it is checked.
        fixture.repository->holdCalls = true;
        if (fails)
            fixture.repository->failingDeviceIds.insert("a");

        const auto outcome = observe(action(*fixture.notifier, snapshot));
        // No loop turn has passed since the action began, so the mark must be set within the call
        // itself. Set any later, it would leave a moment in which the button could be pressed
        // again.
        QVERIFY(fixture.notifier->state().isProcessing("a"));
        // A snapshot that arrives meanwhile keeps the mark.
        fixture.publish(snapshot);
        QVERIFY(fixture.notifier->state().isProcessing("a"));

        fixture.repository->release();
        QVERIFY(waitDone(outcome));
        // A failure also reaches the caller and isn't swallowed when the mark is cleared.
        QCOMPARE(outcome->failed(), fails);
        if (fails)
            QCOMPARE(outcome->failureText(), QStringLiteral("Pair request failed: unreachable"));
        // The mark goes after a failure too; if it stayed, the device could not be paired again.
        QVERIFY(!fixture.notifier->state().isProcessing("a"));
        // The snapshot published in the middle must not have started the action again.
        QCOMPARE(fixture.repository->calls.size(), 1);
    }

    void twoDevicesAreProcessedAtOnce()
    {
        PairingSnapshot snapshot;
        snapshot.discoveredPeers = {discoveredPeer("a", "A", 0), discoveredPeer("b", "B", 0)};
        Fixture fixture(kNow, snapshot);
        fixture.repository->holdCalls = true;
        // One call fails and the other succeeds, so the test also shows that a failure doesn't
        // spill over to the other device.
        fixture.repository->failingDeviceIds.insert("b");
        const auto first = observe(fixture.notifier->requestPairing(snapshot.discoveredPeers[0]));
        const auto second = observe(fixture.notifier->requestPairing(snapshot.discoveredPeers[1]));
        // The marks form a set, so the second request adds "b" and leaves "a" in place.
        QCOMPARE(fixture.notifier->state().processingPeerIds, QSet<QString>({"a", "b"}));
        const auto rowA
            = pairingPeerRowLabel(fixture.notifier->state(), snapshot.discoveredPeers[0]);
        QCOMPARE(rowA.text, text(kSendingRequest));
        // Both calls wait at the same gate, so one release lets them both go on.
        fixture.repository->release();
        QVERIFY(waitDone(first));
        QVERIFY(waitDone(second));
        QVERIFY(first->succeeded());
        QVERIFY(second->failed());
        QVERIFY(fixture.notifier->state().processingPeerIds.isEmpty());
    }

    void withoutSessionOrPageNoTimerExists()
    {
        PairingSnapshot snapshot;
        snapshot.discoveredPeers = {discoveredPeer("a", "A", 0)};
        // A device nearby is not a reason to tick: without a session or a page there is no
        // countdown to redraw.
        Fixture fixture(10'250, snapshot);
        QVERIFY(!fixture.notifier->isTicking());
        QCOMPARE(fixture.scheduler.pendingTimerCount(), 0);
        fixture.publish(snapshot);
        QCOMPARE(fixture.scheduler.pendingTimerCount(), 0);
    }

    void aSessionTicksOnTheNextWholeSecond()
    {
        Fixture fixture(10'250);
        PairingSnapshot snapshot;
        snapshot.incomingSessions = {pairingSession("in", "a", "A", 12'500)};
        fixture.publish(snapshot);
        QVERIFY(fixture.notifier->isTicking());
        // The tick is aligned to the clock and not to the publish: from 10,250 the next whole
        // second is 11,000, which is 750 ms away.
        QCOMPARE(fixture.scheduler.nextDueMs(), std::optional<qint64>(11'000));
        // Starting the tick doesn't round the time in the state, which stays at the moment of the
        // publish.
        QCOMPARE(fixture.notifier->state().nowMs, 10'250);

        fixture.scheduler.advanceMs(750);
        QCOMPARE(fixture.notifier->state().nowMs, 11'000);
        QCOMPARE(fixture.scheduler.nextDueMs(), std::optional<qint64>(12'000));
        // A copy, because the state it comes from is replaced as time goes on and the session is
        // needed again below.
        const PairingSession session = fixture.notifier->state().incomingSessions.first();
        // 12,500 - 11,000 leaves 1,500 ms, which rounds down to one second.
        QCOMPARE(formatPairingSessionRemaining(session, fixture.notifier->state().nowMs),
            QStringLiteral("0:01"));

        // Past expiry the session stays listed, expired, until the engine drops it.
        fixture.scheduler.advanceMs(2'000);
        // The clock now stands at 13,000, 500 ms past the expiry at 12,500.
        QVERIFY(fixture.notifier->state().isExpired(session));
        QVERIFY(fixture.notifier->isTicking());
        // No page is shown, so the session was the only reason to tick, and the timer ends with
        // it.
        fixture.publish(PairingSnapshot {});
        QVERIFY(!fixture.notifier->isTicking());
    }

    void atAWholeSecondTheTickIsAFullSecondAway()
    {
        Fixture fixture(20'000);
        fixture.notifier->pageAppeared();
        // On a whole second the wait is 1,000 ms and not 0, which would fire again at the same
        // time.
        QCOMPARE(fixture.scheduler.nextDueMs(), std::optional<qint64>(21'000));
        fixture.notifier->pageDisappeared();
        QVERIFY(!fixture.notifier->isTicking());
    }

    // Pairing, another section, pairing again within one cross-fade: the new page comes before
    // the old one goes, and the tick runs on until the last page has gone.
    void theTickRunsWhileAnyPageIsShown()
    {
        Fixture fixture(20'000);
        fixture.notifier->pageAppeared();
        fixture.notifier->pageAppeared();
        // Two pages came and one went, so one is left. A plain shown flag would be false here and
        // would stop the tick under the visible page.
        fixture.notifier->pageDisappeared();
        QVERIFY(fixture.notifier->pageShown());
        QVERIFY(fixture.notifier->isTicking());
        // The tick must set itself up again after it fires, as long as a page is shown.
        fixture.scheduler.advanceMs(1'000);
        QVERIFY(fixture.notifier->isTicking());
        fixture.notifier->pageDisappeared();
        QVERIFY(!fixture.notifier->pageShown());
        QVERIFY(!fixture.notifier->isTicking());
    }

    void aDeviceStaysListedWhileItAdvertises_data()
    {
        QTest::addColumn<bool>("advertising");
        QTest::newRow("still advertising") << true;
        QTest::newRow("stopped advertising") << false;
    }

    void aDeviceStaysListedWhileItAdvertises()
    {
        QFETCH(bool, advertising);
        PairingSnapshot snapshot;
        snapshot.discoveredPeers = {discoveredPeer("a", "A", kNow)};
        Fixture fixture(kNow, snapshot);
        // There is no session here, so the shown page is what keeps the tick running, and it is
        // the tick that lets a device drop out.
        fixture.notifier->pageAppeared();
        for (int second = 1; second <= 60; ++second) {
            // The engine moves the sighting on without publishing a snapshot.
            if (advertising)
                fixture.repository->current.discoveredPeers[0].lastSeenAtMs = fixture.now();
            // The sighting was moved on only in the repository's current snapshot, so the tick has
            // to read that again. Working from the last published snapshot, it would drop a device
            // that still advertises.
            fixture.scheduler.advanceMs(1'000);
            const bool listed = !fixture.notifier->state().visiblePeers.isEmpty();
            // The silent device was last seen at kNow. At second 45 it is 45,000 ms old and still
            // listed; at second 46 it is gone.
            const bool expected = advertising || second <= 45;
            QVERIFY2(listed == expected, qPrintable(QStringLiteral("second %1").arg(second)));
        }
    }

    void anErrorIsToastedOncePerNewText()
    {
        Fixture fixture;
        // The engine leaves its text in place here, so the same text can come twice in a row.
        fixture.repository->clearPublishes = false;
        QStringList toasts;
        PageController page;
        page.setErrorPresenter([&](const QString &message) { toasts.append(message); });
        // Every state change offers the error to the page, so it is the page controller that must
        // tell a new text from a repeated one.
        connect(fixture.notifier.get(), &PairingNotifier::stateChanged, this, [&] {
            page.showLastError(
                fixture.notifier->state().lastError, [&] { fixture.notifier->clearError(); });
        });
        // " A " is toasted as "A", and the "A" after it is the same text once trimmed, so it is
        // skipped. The missing error ends the repetition, the blank one counts as none, and the
        // last "A" is therefore new: two toasts in all.
        const std::optional<QString> errors[] = {QStringLiteral(" A "), QStringLiteral("A"),
            std::nullopt, QStringLiteral("   "), QStringLiteral("A")};
        for (const auto &error : errors) {
            PairingSnapshot snapshot;
            snapshot.lastError = error;
            fixture.publish(snapshot);
        }
        QCOMPARE(toasts, QStringList({"A", "A"}));
        // The error is cleared once per toast, not once per snapshot that carries it.
        QCOMPARE(fixture.repository->clearErrorCalls, 2);
    }

    void disposeStopsTheTickAndTheListener()
    {
        PairingSnapshot snapshot;
        snapshot.incomingSessions = {pairingSession("in", "a", "A", kNow + 60'000)};
        // The session is in the first snapshot, so the tick runs from construction without a
        // publish.
        Fixture fixture(kNow + 500, snapshot);
        QVERIFY(fixture.notifier->isTicking());
        fixture.notifier->dispose();
        // A second dispose() must do no harm.
        fixture.notifier->dispose();
        QVERIFY(!fixture.notifier->isTicking());
        fixture.publish(PairingSnapshot {});
        // The empty snapshot would have removed the session, so its presence shows that the
        // notifier no longer listens.
        QCOMPARE(fixture.notifier->state().incomingSessions.size(), 1);
    }
};

// Nothing here opens a window, so an application without a GUI is enough to run the event loop.
QTEST_GUILESS_MAIN(TestPairingNotifier)
#include "tst_pairing_notifier.moc"
