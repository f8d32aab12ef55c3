// The pairing page in a window over fake repositories and a manual scheduler: the cards as the
// state gives them, the labels of an expired request, a device with requests both ways, a row's
// entrance that runs once while the state is published every second, "Pair device" by keyboard,
// and the unpair dialog (only its "Unpair" unpairs). Saves previews of the page.

#include "features/pairing/fake_pairing_repository.h"
#include "features/settings/fake_settings_repository.h"

#include "core/async/later.h"
#include "core/presentation/navigation/screen_navigator.h"
#include "core/presentation/widgets/app_notification.h"
#include "features/pairing/presentation/pairing_notifier.h"
#include "features/pairing/presentation/pairing_texts.h"
#include "features/settings/presentation/settings_notifier.h"
#include "support/page_test_harness.h"
#include "support/quick_item_search.h"

#include <QQmlEngine>
#include <QScopeGuard>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;
using namespace paxlume::pairing_texts;

namespace {

// Runs the pairing page over real notifiers whose repositories are fakes, and checks what a user
// would see or set off. A test fills a PairingSnapshot, a Fixture puts it in the fakes and builds
// the notifiers on them, and load() opens the page; items are then found by objectName, and the
// calls recorded by the fakes show what the page asked for. Time comes from the fixture's manual
// clock, which starts at kNow, so an expiry written as an offset from kNow gives a fixed label.
constexpr qint64 kNow = 1'700'000'000'000; // a whole second

// The page's texts are UTF-8 char constants, while QCOMPARE wants the same type on both sides.
QString text(const char *value)
{
    return QString::fromUtf8(value);
}

// The member order matters on destruction, which runs from the last member to the first: the
// harness with its page goes before the notifiers bound to it, and the notifiers go before the
// scheduler they run on.
struct Fixture {
    ManualScheduler scheduler;
    std::shared_ptr<FakePairingRepository> pairings = std::make_shared<FakePairingRepository>();
    std::shared_ptr<FakeSettingsRepository> settingsRepository
        = std::make_shared<FakeSettingsRepository>();
    std::unique_ptr<PairingNotifier> pairing;
    std::unique_ptr<SettingsNotifier> settings;
    PageHarness harness;

    // `paired` is the one source of paired devices: it goes into both repositories, so the pairing
    // state and the settings state agree on who is trusted.
    explicit Fixture(
        PairingSnapshot snapshot, QList<PairedPeer> paired = {}, QSize size = {450, 700})
        : harness(size)
    {
        // The clock is set before the notifier exists, so its first state already counts from
        // kNow.
        scheduler.manualClock().setNowMs(kNow);
        pairings->current = std::move(snapshot);
        // Overwrites whatever peers the snapshot brought along; a test has to pass them as
        // `paired`.
        pairings->current.peers = paired;
        settingsRepository->current.peers = paired;
        settingsRepository->current.identity.displayName = QStringLiteral("Desk");
        // The notifier and both use cases share one fake, so a call made through either use case
        // ends up in the same `calls` list.
        pairing = std::make_unique<PairingNotifier>(pairings,
            std::make_shared<RequestPairing>(pairings),
            std::make_shared<ManagePairingSession>(pairings), scheduler);
        SettingsNotifier::Dependencies dependencies = settingsDependencies(settingsRepository);
        dependencies.configureLaunchAtStartup = [](bool) -> QCoro::Task<bool> { co_return true; };
        settings = std::make_unique<SettingsNotifier>(std::move(dependencies));
    }

    // The page gets plain pointers to the notifiers; the fixture keeps owning them and must
    // outlive the page.
    bool load()
    {
        return harness.load(QStringLiteral("features/pairing/presentation/PairingPage.qml"),
            {{"pairing", QVariant::fromValue(pairing.get())},
                {"settings", QVariant::fromValue(settings.get())}});
    }

    // A missing item gives an empty string, so a comparison with a real text fails with a message
    // instead of crashing on null.
    QString textOf(const QString &objectName) const
    {
        QQuickItem *item = harness.find(objectName);
        return item ? item->property("text").toString() : QString();
    }
};

// Three nearby devices in three situations: the phone has no request, the tablet has an incoming
// one and the desk an outgoing one. The expiries lie 95 s and 61 s ahead, so both labels need
// minutes and padded seconds.
PairingSnapshot everyCard()
{
    PairingSnapshot snapshot;
    DiscoveredPeer desk = discoveredPeer("desk", "Studio", kNow);
    desk.platform = QStringLiteral("Linux");
    snapshot.discoveredPeers = {discoveredPeer("phone", "Pixel 8", kNow - 2'000),
        discoveredPeer("tablet", "Galaxy Tab", 0), desk};
    snapshot.incomingSessions = {pairingSession("in-1", "tablet", "Galaxy Tab", kNow + 95'000)};
    snapshot.outgoingSessions = {pairingSession("out-1", "desk", "Studio", kNow + 61'000)};
    return snapshot;
}

} // namespace

class TestPairingPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyCardShows()
    {
        // Tall enough for every card in the preview.
        Fixture fixture(everyCard(), {fixturePeer("laptop", "ThinkPad", "Linux")}, {450, 1250});
        // The fixture has one paired laptop besides the snapshot, which is what brings up the
        // trusted card.
        QVERIFY(fixture.load());
        QVERIFY(fixture.harness.find("approvalCard"));
        QVERIFY(fixture.harness.find("outgoingPanel"));
        QVERIFY(fixture.harness.find("trustedCard"));
        QVERIFY(!fixture.harness.find("nearbyEmptyText"));
        // Of the three rows just the phone's has no open request, so one button is expected.
        QCOMPARE(fixture.harness.findAll("pairButton").size(), 1);
        // 95 000 ms are 95 s, that is 1 minute and 35 seconds.
        QCOMPARE(fixture.textOf("incomingDetails"), QStringLiteral("Android · expires in 1:35"));
        // 61 s shows that the seconds are padded: 1:01, not 1:1.
        QCOMPARE(fixture.textOf("outgoingExpires"), QStringLiteral("Expires in 1:01"));
        QCOMPARE(fixture.textOf("cancelOutgoingButton"), text(kCancel));
        // Decline and approve share the line equally.
        QQuickItem *decline = fixture.harness.find("declineButton");
        QQuickItem *approve = fixture.harness.find("approveButton");
        // The tolerance of one pixel allows for rounding when the line is split. The next check is
        // needed too, since two collapsed buttons would also be equal.
        QVERIFY(qAbs(decline->width() - approve->width()) < 1);
        QVERIFY(decline->width() > 150);
        // Waits until the rows have finished their entrance, so the preview below is not taken
        // halfway through it.
        for (const char *row : {"peerRow_phone", "peerRow_tablet", "peerRow_desk"})
            QTRY_COMPARE(fixture.harness.find(row)->property("progress").toReal(), 1.0);
        // A nearby desktop is drawn as one before it is trusted.
        const auto iconOf = [&](const char *row) {
            // Searches inside the given row, because the objectName peerIcon is repeated from row
            // to row and a search of the whole page could return another row's icon.
            QQuickItem *icon = findItem(fixture.harness.find(row), QStringLiteral("peerIcon"));
            return icon ? icon->property("name").toString() : QString();
        };
        // everyCard() sets this peer's platform to Linux, and the desktop icon is the one named
        // "laptop".
        QCOMPARE(iconOf("peerRow_desk"), QStringLiteral("laptop"));
        QCOMPARE(iconOf("peerRow_phone"), QStringLiteral("phone"));
        PAXLUME_VERIFY_PAGE(fixture.harness, "pairing-page");
    }

    // With neither devices nor requests, the text for an empty list stands alone and none of the
    // three cards is created.
    void anEmptyPageShowsTheFirstText()
    {
        Fixture fixture({});
        QVERIFY(fixture.load());
        QCOMPARE(fixture.textOf("nearbyEmptyText"), text(kNoNearbyDevices));
        QVERIFY(!fixture.harness.find("approvalCard"));
        QVERIFY(!fixture.harness.find("outgoingPanel"));
        QVERIFY(!fixture.harness.find("trustedCard"));
        PAXLUME_VERIFY_PAGE(fixture.harness, "pairing-page-empty");
    }

    // The request expires at kNow + 999, so it is still open when the page loads and 1 ms past its
    // end after one tick of a second.
    void aMillisecondPastExpiryBothButtonsAreOff()
    {
        PairingSnapshot snapshot;
        snapshot.incomingSessions = {pairingSession("in-1", "tablet", "Galaxy Tab", kNow + 999)};
        Fixture fixture(snapshot);
        QVERIFY(fixture.load());
        // The same two pointers are used before and after the tick, so the test also relies on the
        // card being updated in place and not rebuilt.
        QQuickItem *approve = fixture.harness.find("approveButton");
        QQuickItem *decline = fixture.harness.find("declineButton");
        QVERIFY(approve && decline);
        QVERIFY(approve->isEnabled());
        QCOMPARE(approve->property("text").toString(), text(kApprove));

        fixture.scheduler.advanceMs(1'000); // the tick at expiry + 1 ms
        QCOMPARE(fixture.pairing->state().nowMs, kNow + 1'000);
        QVERIFY(!approve->isEnabled());
        QVERIFY(!decline->isEnabled());
        QCOMPARE(approve->property("text").toString(), text(kExpired));
        // The remaining time is now -1 ms; the label stops at 0:00 and does not go negative.
        QCOMPARE(fixture.textOf("incomingDetails"), QStringLiteral("Android · expires in 0:00"));
    }

    // Both sessions name the tablet and expire together, so neither the device nor the time can
    // decide which one the row shows; the direction does.
    void aDeviceWithRequestsBothWaysShowsTheIncomingOne()
    {
        PairingSnapshot snapshot;
        snapshot.discoveredPeers = {discoveredPeer("tablet", "Galaxy Tab", 0)};
        snapshot.incomingSessions = {pairingSession("in-1", "tablet", "Galaxy Tab", kNow + 60'000)};
        snapshot.outgoingSessions
            = {pairingSession("out-1", "tablet", "Galaxy Tab", kNow + 60'000)};
        Fixture fixture(snapshot);
        QVERIFY(fixture.load());
        QQuickItem *row = fixture.harness.find("peerRow_tablet");
        QVERIFY(row);
        QCOMPARE(
            fixture.harness.find("peerChip")->property("label").toString(), text(kIncomingRequest));
        // A device with an open request offers no second one.
        QVERIFY(!fixture.harness.find("pairButton"));
    }

    void aRowEntersOnceThoughTheStateRepublishesEverySecond()
    {
        PairingSnapshot snapshot;
        snapshot.discoveredPeers = {discoveredPeer("phone", "Pixel 8", 0)};
        // This request belongs to a device that is not in the nearby list, so the phone's row
        // stays a plain one. Its 60 s outlast the five ticks below.
        snapshot.outgoingSessions = {pairingSession("out-1", "desk", "Studio", kNow + 60'000)};
        Fixture fixture(snapshot);
        QVERIFY(fixture.load());
        QQuickItem *row = fixture.harness.find("peerRow_phone");
        QVERIFY(row);
        // Each round moves the clock by a second, publishes an unchanged snapshot and lets the
        // posted delivery run, so the page takes in both kinds of update five times.
        for (int tick = 0; tick < 5; ++tick) {
            fixture.scheduler.advanceMs(1'000);
            fixture.pairings->publish(fixture.pairings->current);
            runPostedWork();
        }
        // The same pointer means the row was kept. Without this check the count below could be 1
        // on a freshly built row as well.
        QCOMPARE(fixture.harness.find("peerRow_phone"), row);
        QCOMPARE(row->property("entrancesRun").toInt(), 1);
        QTRY_COMPARE(row->property("progress").toReal(), 1.0);
    }

    void pairDeviceWorksByTabAndEnter()
    {
        PairingSnapshot snapshot;
        snapshot.discoveredPeers = {discoveredPeer("phone", "Pixel 8", 0)};
        Fixture fixture(snapshot);
        // Keeps the request unanswered until release(); otherwise the sending state could be over
        // before it is checked.
        fixture.pairings->holdCalls = true;
        QVERIFY(fixture.load());
        QQuickItem *button = fixture.harness.find("pairButton");
        QVERIFY(button);
        // The key goes to the item with focus, so the button must be reached by Tab first.
        QVERIFY(fixture.harness.tabTo(button));
        fixture.harness.key(Qt::Key_Return);
        // The request is recorded as soon as the key is handled, while its answer is still held.
        QCOMPARE(fixture.pairings->calls, QStringList {QStringLiteral("request phone")});
        QCOMPARE(button->property("text").toString(), text(kSendingRequest));
        // Being off while the request is under way keeps a second press from sending another.
        QVERIFY(!button->isEnabled());
        fixture.pairings->release();
        // The answer comes back through the event loop, so the button is waited for and not
        // checked at once.
        QTRY_VERIFY(button->isEnabled());
        QCOMPARE(button->property("text").toString(), text(kPairDevice));
    }

    void theRefreshButtonRefreshesDiscovery()
    {
        Fixture fixture({});
        QVERIFY(fixture.load());
        QQuickItem *refresh = fixture.harness.find("refreshButton");
        QVERIFY(refresh);
        // The name is read as a screen reader would get it, not from a visible text.
        QCOMPARE(PageHarness::accessibleName(refresh), text(kRefresh));
        fixture.harness.click(refresh);
        QTRY_COMPARE(fixture.pairings->refreshCalls, 1);
    }

    // `closeBy` is either "escape", which stands for the key, or the objectName of the dialog
    // button to click. `calls` is what the settings repository should have recorded afterwards.
    void theUnpairDialogUnpairsOnlyWhenConfirmed_data()
    {
        QTest::addColumn<QString>("closeBy");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("Escape") << "escape" << QStringList();
        QTest::newRow("Cancel") << "cancelButton" << QStringList();
        QTest::newRow("Unpair") << "confirmButton" << QStringList {"unpair:laptop"};
    }

    void theUnpairDialogUnpairsOnlyWhenConfirmed()
    {
        QFETCH(QString, closeBy);
        QFETCH(QStringList, calls);
        Fixture fixture({}, {fixturePeer("laptop", "ThinkPad", "Linux")});
        // The navigator is tied to this window's view and attached to the engine before the page
        // loads, so it is in place when the page opens its dialog.
        QuickScreenNavigator navigator(fixture.harness.view());
        ScreenNavigator::attach(fixture.harness.engine(), &navigator);
        QVERIFY(fixture.load());
        fixture.harness.click(fixture.harness.find("unpairButton"));
        QTRY_VERIFY(fixture.harness.find("confirmButton"));
        QQuickItem *confirm = fixture.harness.find("confirmButton");
        QCOMPARE(confirm->property("text").toString(), text(kUnpair));
        if (closeBy == QStringLiteral("escape"))
            fixture.harness.key(Qt::Key_Escape);
        else
            fixture.harness.click(fixture.harness.find(closeBy));
        QTRY_VERIFY(!fixture.harness.find("confirmButton"));
        // Gives an unwanted unpair the chance to be recorded. For Escape and Cancel the expected
        // list is empty, so the comparison below would otherwise pass before a late call arrived.
        runPostedWork();
        QTRY_COMPARE(fixture.settingsRepository->calls, calls);
        // The navigator is a local and is destroyed before the fixture's engine, so the engine
        // must let go of its pointer first.
        ScreenNavigator::attach(fixture.harness.engine(), nullptr);
    }

    // The dialog stays over the window when the page goes (another section was chosen): its
    // "Unpair" still unpairs.
    void aConfirmedUnpairHoldsAfterThePageWent()
    {
        Fixture fixture({}, {fixturePeer("laptop", "ThinkPad", "Linux")});
        QuickScreenNavigator navigator(fixture.harness.view());
        ScreenNavigator::attach(fixture.harness.engine(), &navigator);
        // Declared after the navigator and the fixture, so it runs before either is destroyed,
        // also when a failed check returns early.
        const auto detach
            = qScopeGuard([&] { ScreenNavigator::attach(fixture.harness.engine(), nullptr); });
        QVERIFY(fixture.load());
        fixture.harness.click(fixture.harness.find("unpairButton"));
        QTRY_VERIFY(fixture.harness.find("confirmButton"));
        // Deleting the root item stands for the section change. The page's own "Unpair" button
        // must be gone while the dialog's stays clickable, so the confirmation cannot depend on
        // the page.
        delete fixture.harness.root();
        QVERIFY(!fixture.harness.find("unpairButton"));
        fixture.harness.click(fixture.harness.find("confirmButton"));
        QTRY_COMPARE(fixture.settingsRepository->calls, QStringList {"unpair:laptop"});
    }

    void anErrorPresentWhenThePageOpensIsClearedOnce()
    {
        PairingSnapshot snapshot;
        // The spaces around the text are there on purpose: the toast below is expected without
        // them.
        snapshot.lastError = QStringLiteral(" Pair request failed: unreachable ");
        Fixture fixture(snapshot);
        // The toast model is one instance for the whole process, so toasts left by earlier tests
        // are dismissed before counting.
        auto &toasts = AppNotificationModel::instance();
        for (const auto &item : toasts.items())
            toasts.dismiss(item.id);
        // Toasts are kept only while an overlay can show them.
        struct AcceptingHost final : ToastOverlayHosting {
            bool insertOverlay() override { return true; }
            void removeOverlay() override { }
        } host;
        toasts.attachOverlayHost(&host);
        // The host is a local, so the model must drop its pointer before the host goes out of
        // scope; the guard does that on an early return too.
        const auto detach = qScopeGuard([&] { toasts.detachOverlayHost(&host); });
        QVERIFY(fixture.load());
        QTRY_COMPARE(fixture.pairings->clearErrorCalls, 1);
        // Waiting for 1 would also pass just before a second clear; running the posted work and
        // comparing again rules that out.
        runPostedWork();
        QCOMPARE(fixture.pairings->clearErrorCalls, 1);
        // The clear has come back into the notifier's state, so the error is not there to be shown
        // again.
        QVERIFY(!fixture.pairing->state().lastError);
        QCOMPARE(toasts.items().size(), 1);
        QCOMPARE(
            toasts.items().first().message, QStringLiteral("Pair request failed: unreachable"));
        QCOMPARE(toasts.items().first().tone, AppNotificationTone::error);
    }
};

// The class with Q_OBJECT is declared in this source file, so its .moc file has to be included
// after it.
QTEST_MAIN(TestPairingPage)
#include "tst_pairing_page.moc"
