// The account link page in a window over fake repositories: the ticket-less form, "Preparing QR
// code..." while a ticket is made, the QR code of the ticket (never wider than the column), the
// ticket dropping back to "Show QR code" with the page open, the signed-in card, and the back
// button closing with false. Saves previews with and without a ticket and signed in. The tickets
// carry a made-up secret.

#include "features/auth/fake_account_repository.h"
#include "features/pairing/fake_pairing_repository.h"

#include "core/async/later.h"
#include "features/auth/presentation/account_notifier.h"
#include "features/auth/presentation/auth_texts.h"
#include "features/pairing/presentation/pairing_notifier.h"
#include "support/page_test_harness.h"

#include <QSignalSpy>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;
using namespace paxlume::auth_texts;

namespace {

QString text(const char *value)
{
    return QString::fromUtf8(value);
}

// Everything the page needs, with fakes underneath. Members are destroyed in reverse order, so the
// harness with its page goes first, then the notifiers the page points to, then the scheduler and
// the repositories. Keep the harness last when adding members.
struct Fixture {
    std::shared_ptr<FakeAccountRepository> accounts = std::make_shared<FakeAccountRepository>();
    std::shared_ptr<FakePairingRepository> pairings = std::make_shared<FakePairingRepository>();
    ManualScheduler scheduler;
    std::unique_ptr<AccountNotifier> account;
    std::unique_ptr<PairingNotifier> pairing;
    PageHarness harness;

    explicit Fixture(AccountSnapshot initial = {}, QSize size = {450, 700})
        : harness(size)
    {
        // Must come before the notifier is made, which takes its first state from here.
        accounts->current = std::move(initial);
        account = std::make_unique<AccountNotifier>(accounts);
        // The notifier and both use cases share one fake, so refreshCalls counts calls from
        // whichever of them makes them.
        pairing = std::make_unique<PairingNotifier>(pairings,
            std::make_shared<RequestPairing>(pairings),
            std::make_shared<ManagePairingSession>(pairings), scheduler);
    }

    bool load(const QString &notice = {})
    {
        // The page gets plain pointers; the notifiers remain owned by the fixture. An empty notice
        // leaves the notice box hidden.
        return harness.load(QStringLiteral("features/auth/presentation/AuthPage.qml"),
            {{"account", QVariant::fromValue(account.get())},
                {"pairing", QVariant::fromValue(pairing.get())}, {"notice", notice}});
    }

    // Gives null both for an item that does not exist and for one that is hidden, so `!shown(...)`
    // accepts either. A test that negates it should also find something that is there.
    QQuickItem *shown(const char *objectName) const
    {
        QQuickItem *item = harness.find(QString::fromUtf8(objectName));
        return item && item->isVisible() ? item : nullptr;
    }
    // Unlike shown(), this reads hidden items too, and a missing item gives an empty string.
    QString textOf(const char *objectName) const
    {
        QQuickItem *item = harness.find(QString::fromUtf8(objectName));
        return item ? item->property("text").toString() : QString();
    }
};

// A snapshot that is not signed in but has a ticket waiting for approval.
AccountSnapshot withTicket()
{
    AccountSnapshot snapshot;
    snapshot.accountLinkTicket = FakeAccountRepository::sampleTicket();
    return snapshot;
}

} // namespace

class TestAuthPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void withoutATicketItOffersOne()
    {
        Fixture fixture;
        QVERIFY(fixture.load());
        QCOMPARE(fixture.textOf("heading"), text(kLinkTitle));
        QQuickItem *show = fixture.shown("showQrButton");
        QVERIFY(show);
        QCOMPARE(show->property("text").toString(), text(kShowQrCode));
        QVERIFY(show->isEnabled());
        QVERIFY(!fixture.shown("qrBox"));
        QVERIFY(!fixture.shown("accountCard"));
        QVERIFY(!fixture.shown("noticeBox"));
        PAXLUME_VERIFY_PAGE(fixture.harness, "auth-page");
    }

    void whileTheTicketIsPreparedTheButtonWaits()
    {
        Fixture fixture;
        // Without the hold the ticket could arrive before the text and state of the waiting button
        // are checked.
        fixture.accounts->holdCalls = true;
        fixture.accounts->nextTicket = FakeAccountRepository::sampleTicket();
        QVERIFY(fixture.load());
        QQuickItem *show = fixture.shown("showQrButton");
        fixture.harness.click(show);
        // Read right after the click without waiting: the action marks the notifier busy in the
        // same turn, and the button follows through its bindings.
        QCOMPARE(show->property("text").toString(), text(kPreparingQrCode));
        QVERIFY(!show->isEnabled());

        fixture.accounts->release();
        QTRY_VERIFY(fixture.shown("qrBox"));
        QVERIFY(!fixture.shown("showQrButton"));
        QQuickItem *code = fixture.harness.find("qrCode");
        // Compares what the code encodes, not its pixels. A fresh sample ticket has the same fixed
        // values and so the same payload.
        QCOMPARE(code->property("payload").toString(),
            QString::fromUtf8(FakeAccountRepository::sampleTicket().qrPayload()));
        QVERIFY(code->property("valid").toBool());
        QCOMPARE(PageHarness::accessibleName(code), text(kQrCodeName));
        // The fake publishes the ticket before its call returns, so the code can be on screen
        // while the action is still ending; the refresh button is enabled only after that.
        QTRY_VERIFY(fixture.harness.find("refreshQrButton")->isEnabled());
    }

    void theTicketShowsItsQrCodeUnclipped()
    {
        Fixture fixture(withTicket(), {450, 1000});
        QVERIFY(fixture.load());
        QQuickItem *box = fixture.shown("qrBox");
        QVERIFY(box);
        QQuickItem *panel = fixture.harness.find("linkPanel");
        // The column is narrower than 400 here: the box takes its width and stays square.
        QVERIFY(box->width() <= panel->width());
        // Guards against shrinking in one direction only, which would distort the code.
        QCOMPARE(box->width(), box->height());
        // The text has a %1 placeholder for the device name, filled from the sample ticket.
        QCOMPARE(fixture.textOf("waitingText"),
            text(kWaitingForApproval).replace(QStringLiteral("%1"), QStringLiteral("Desk")));
        PAXLUME_VERIFY_PAGE(fixture.harness, "auth-page-ticket");
    }

    void aWideColumnGetsTheFullBox()
    {
        // Wide enough that the column no longer limits the box, which then stops at its full size
        // of 400.
        Fixture fixture(withTicket(), {700, 1100});
        QVERIFY(fixture.load());
        QQuickItem *box = fixture.shown("qrBox");
        QVERIFY(box);
        QCOMPARE(box->width(), 400.0);
        QCOMPARE(box->height(), 400.0);
        QQuickItem *code = fixture.harness.find("qrCode");
        // The code is 28 smaller than the box, which leaves a margin around it.
        QCOMPARE(code->width(), 372.0);
    }

    void aDroppedTicketBringsBackTheButtonAndThePageStays()
    {
        Fixture fixture(withTicket());
        QVERIFY(fixture.load());
        // The signal is declared by the page in QML and has no C++ member pointer, so the spy
        // needs the string form. The root exists only after load().
        QSignalSpy closes(fixture.harness.root(), SIGNAL(closeRequested(bool)));
        // Makes sure the ticket was on screen first, otherwise the return of the button below
        // would prove nothing.
        QVERIFY(fixture.shown("qrBox"));
        fixture.accounts->publish(AccountSnapshot {}); // expired: the engine dropped it
        QTRY_VERIFY(fixture.shown("showQrButton"));
        QVERIFY(!fixture.shown("qrBox"));
        QCOMPARE(fixture.textOf("showQrButton"), text(kShowQrCode));
        // Losing the ticket without being signed in must not count as an answer: the page stays
        // open for another try.
        QCOMPARE(closes.count(), 0);
    }

    void aPhoneApprovalClosesThePage()
    {
        Fixture fixture(withTicket());
        QVERIFY(fixture.load());
        QSignalSpy closes(fixture.harness.root(), SIGNAL(closeRequested(bool)));
        // This snapshot has no ticket either. What sets it apart from the dropped ticket in the
        // test before is isLoggedIn, and that alone has to close the page.
        AccountSnapshot linked;
        linked.isLoggedIn = true;
        linked.accountEmail = QStringLiteral("ada@example.org");
        fixture.accounts->publish(linked);
        QTRY_COMPARE(closes.count(), 1);
        // True tells the opener that an account was linked; the back button sends false.
        QCOMPARE(closes.first().first().toBool(), true);
    }

    void signedInItOffersToUnlink()
    {
        AccountSnapshot linked;
        linked.isLoggedIn = true;
        linked.accountEmail = QStringLiteral("ada@example.org");
        Fixture fixture(linked);
        // Signed in from the start, so the page shows the account card in place of the link panel.
        // The notice is independent of that state.
        QVERIFY(fixture.load(QStringLiteral("Your email has been verified. Please sign in.")));
        QCOMPARE(fixture.textOf("heading"), text(kLinkedTitle));
        QCOMPARE(fixture.textOf("accountEmail"), QStringLiteral("ada@example.org"));
        QVERIFY(fixture.shown("noticeBox"));
        QVERIFY(!fixture.shown("linkPanel"));
        PAXLUME_VERIFY_PAGE(fixture.harness, "auth-page-linked");

        // Set only now, so that the unlink action stops halfway and the disabled buttons can be
        // seen.
        fixture.accounts->holdCalls = true;
        QQuickItem *unlink = fixture.shown("unlinkButton");
        fixture.harness.click(unlink);
        QVERIFY(!unlink->isEnabled());
        // Every button waits while an action runs, the back button too.
        QVERIFY(!fixture.harness.find("backButton")->isEnabled());
        fixture.accounts->release();
        // The fake's sign-out ends by publishing an empty snapshot, which brings the page back to
        // its form without a ticket.
        QTRY_VERIFY(fixture.shown("showQrButton"));
        // Unlinking also reloads the pairings, once. This happens after the click has returned,
        // hence the wait.
        QTRY_COMPARE(fixture.pairings->refreshCalls, 1);
    }

    void theBackButtonClosesWithFalse()
    {
        Fixture fixture;
        QVERIFY(fixture.load());
        QSignalSpy closes(fixture.harness.root(), SIGNAL(closeRequested(bool)));
        QQuickItem *back = fixture.harness.find("backButton");
        QCOMPARE(PageHarness::accessibleName(back), text(kBack));
        fixture.harness.click(back);
        // The page only asks to be closed; the count of one shows that a single click gives a
        // single request.
        QCOMPARE(closes.count(), 1);
        QCOMPARE(closes.first().first().toBool(), false);
    }
};

// The page needs a GUI application for its window and items, so the guiless variant would not do.
QTEST_MAIN(TestAuthPage)
#include "tst_auth_page.moc"
