// The account link page's flows over fake repositories: when the page closes itself (a pending
// ticket giving way to a linked account; a sign-in for a page opened with a notice), the notice
// after the first frame, the unlink flow with its toast, and the back button.

#include "features/auth/fake_account_repository.h"
#include "features/pairing/fake_pairing_repository.h"

#include "core/async/later.h"
#include "features/auth/presentation/auth_page_controller.h"
#include "features/auth/presentation/auth_texts.h"

#include <QSignalSpy>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// The two flags are independent, so a snapshot can be signed out with a ticket, signed in without
// one, or neither. The email is filled in only for a signed-in account.
AccountSnapshot account(bool signedIn, bool withTicket)
{
    AccountSnapshot snapshot;
    snapshot.isLoggedIn = signedIn;
    if (signedIn)
        snapshot.accountEmail = QStringLiteral("ada@example.org");
    if (withTicket)
        snapshot.accountLinkTicket = FakeAccountRepository::sampleTicket();
    return snapshot;
}

// The controller gets plain pointers to the two notifiers, so they are declared before it: members
// are destroyed in reverse order and the controller goes first. The toast lambda holds `this`, so
// a Fixture has to stay where it was built.
struct Fixture {
    std::shared_ptr<FakeAccountRepository> accounts = std::make_shared<FakeAccountRepository>();
    std::shared_ptr<FakePairingRepository> pairings = std::make_shared<FakePairingRepository>();
    ManualScheduler scheduler;
    std::unique_ptr<AccountNotifier> account;
    std::unique_ptr<PairingNotifier> pairing;
    std::unique_ptr<AuthPageController> controller;
    QStringList toasts;
    std::unique_ptr<QSignalSpy> closes;

    explicit Fixture(AccountSnapshot initial, QString notice = {})
    {
        // The starting snapshot goes in before the notifier is built on the repository, so that
        // the notifier starts from `initial` and a later publish() is a real change from it.
        accounts->current = std::move(initial);
        account = std::make_unique<AccountNotifier>(accounts);
        pairing = std::make_unique<PairingNotifier>(pairings,
            std::make_shared<RequestPairing>(pairings),
            std::make_shared<ManagePairingSession>(pairings), scheduler);
        controller = std::make_unique<AuthPageController>();
        // The presenter is in place before the notice and the account are set, so a toast shown
        // too early, during this wiring, would be recorded too.
        controller->setSuccessPresenter([this](const QString &text) { toasts.append(text); });
        controller->setNotice(notice);
        controller->setAccount(account.get());
        controller->setPairing(pairing.get());
        closes
            = std::make_unique<QSignalSpy>(controller.get(), &AuthPageController::closeRequested);
    }

    void publish(AccountSnapshot snapshot)
    {
        accounts->publish(std::move(snapshot));
        // Runs what the publish posted, so that callers can compare right after this call without
        // waiting.
        runPostedWork();
    }

    // -1: not closed.
    int closedWith() const
    {
        // Reads the first closeRequested: 1 for true, 0 for false. Further closes do not change
        // the answer, so a test for a second close has to count the spy's entries.
        if (closes->isEmpty())
            return -1;
        return closes->first().first().toBool() ? 1 : 0;
    }
};

} // namespace

class TestAuthPageController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void thePageClosesItselfOnALink_data()
    {
        QTest::addColumn<bool>("ticketBefore");
        QTest::addColumn<bool>("signedInBefore");
        QTest::addColumn<bool>("ticketAfter");
        QTest::addColumn<bool>("signedInAfter");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<int>("closed");
        QTest::addColumn<QStringList>("toasts");
        const QString notice = QStringLiteral("Your email has been verified. Please sign in.");
        const QStringList linked {QString::fromUtf8(auth_texts::kLinked)};
        // Traced: account(false, true) is replaced by account(true, false). The ticket gave way to
        // a sign-in, so the page closes with true, which closedWith() returns as 1, and the linked
        // toast appears once.
        QTest::newRow("a phone approved the ticket")
            << true << false << false << true << QString() << 1 << linked;
        // The ticket goes away here too, but nobody is signed in afterwards, so a vanished ticket
        // alone must not count as a link.
        QTest::newRow("the ticket expired")
            << true << false << false << false << QString() << -1 << QStringList();
        QTest::newRow("a new ticket")
            << true << false << true << false << QString() << -1 << QStringList();
        QTest::newRow("signed in without ticket or notice")
            << false << false << false << true << QString() << -1 << QStringList();
        // The notice is reason enough to close on the sign-in, but the linked toast belongs to the
        // ticket case, so no toast is expected.
        QTest::newRow("signed in, opened with a notice")
            << false << false << false << true << notice << 1 << QStringList();
        // Both reasons to close hold at once and still give a single toast. The notice text is not
        // in the list because this test does not call firstFrameShown().
        QTest::newRow("approved, opened with a notice")
            << true << false << false << true << notice << 1 << linked;
        // Signed in before and after, so the publish brings no new sign-in to react to. Closing
        // from this starting point is left to firstFrameShown(), tested below.
        QTest::newRow("still signed in, opened with a notice")
            << false << true << false << true << notice << -1 << QStringList();
    }

    void thePageClosesItselfOnALink()
    {
        QFETCH(bool, ticketBefore);
        QFETCH(bool, signedInBefore);
        QFETCH(bool, ticketAfter);
        QFETCH(bool, signedInAfter);
        QFETCH(QString, notice);
        QFETCH(int, closed);
        QFETCH(QStringList, toasts);
        Fixture fixture(account(signedInBefore, ticketBefore), notice);
        fixture.publish(account(signedInAfter, ticketAfter));
        QCOMPARE(fixture.closedWith(), closed);
        QCOMPARE(fixture.toasts, toasts);
        // Later changes never close it a second time.
        fixture.publish(account(false, true));
        fixture.publish(account(true, false));
        // The two publishes above replay the change from ticket to account. A row that stayed open
        // until then, such as the expired ticket, may close here for the first time, so the check
        // is for at most one close and not for `closed`.
        QVERIFY(fixture.closes->count() <= 1);
    }

    void theNoticeAfterTheFirstFrame_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<int>("closed");
        QTest::addColumn<QStringList>("toasts");
        const QString notice = QStringLiteral("Your email has been verified. Please sign in.");
        QTest::newRow("already signed in") << true << notice << 1 << QStringList();
        // Somebody still has to sign in, so the page stays open and the notice itself becomes the
        // toast; the signed-in row above closes without showing it.
        QTest::newRow("not signed in") << false << notice << -1 << QStringList {notice};
        QTest::newRow("no notice") << true << QString() << -1 << QStringList();
    }

    void theNoticeAfterTheFirstFrame()
    {
        QFETCH(bool, signedIn);
        QFETCH(QString, notice);
        QFETCH(int, closed);
        QFETCH(QStringList, toasts);
        Fixture fixture(account(signedIn, false), notice);
        // A notice given during setup must not show yet: it waits for firstFrameShown().
        QCOMPARE(fixture.toasts, QStringList());
        fixture.controller->firstFrameShown();
        QCOMPARE(fixture.closedWith(), closed);
        QCOMPARE(fixture.toasts, toasts);
    }

    void unlinkingSignsOutRefreshesDiscoveryAndSaysSo()
    {
        Fixture fixture(account(true, false));
        fixture.controller->unlink();
        // The toast is the one step waited for. The sign-out and the refresh are compared right
        // after it, so both have to be done by the time it shows.
        QTRY_COMPARE(fixture.toasts, QStringList {QString::fromUtf8(auth_texts::kUnlinked)});
        QCOMPARE(fixture.accounts->calls, QStringList {QStringLiteral("signOut")});
        QCOMPARE(fixture.pairings->refreshCalls, 1);
        // The page stays open and shows the signed-out form.
        QCOMPARE(fixture.closedWith(), -1);
        QVERIFY(!fixture.account->isSignedIn());
    }

    void aFailedUnlinkShowsNoToast()
    {
        Fixture fixture(account(true, false));
        fixture.accounts->failCalls = true;
        // The spy exists before unlink() starts. wait() reports only signals that arrive while it
        // runs, so the failure has to come on a later loop turn.
        QSignalSpy failures(fixture.controller.get(), &PageController::actionFailed);
        fixture.controller->unlink();
        QVERIFY(failures.wait(5000));
        QCOMPARE(fixture.toasts, QStringList());
        QCOMPARE(fixture.pairings->refreshCalls, 0);
        QVERIFY(!fixture.account->isBusy());
    }

    void anUnlinkEndingAfterThePageWentShowsNothing()
    {
        Fixture fixture(account(true, false));
        // Keeps the sign-out pending until release(), which leaves room to destroy the page in the
        // middle of the call.
        fixture.accounts->holdCalls = true;
        fixture.controller->unlink();
        QVERIFY(fixture.account->isBusy());
        // Only the controller goes; the notifier belongs to the fixture and still finishes the
        // call, which is why its busy state can be awaited below.
        fixture.controller.reset();
        fixture.accounts->release();
        QTRY_VERIFY(!fixture.account->isBusy());
        // Gives a late continuation the chance to run, so that the checks for no toast and no
        // refresh mean something.
        runPostedWork();
        QCOMPARE(fixture.toasts, QStringList());
        QCOMPARE(fixture.pairings->refreshCalls, 0);
    }

    void creatingAndCancellingTheTicket()
    {
        Fixture fixture(account(false, false));
        fixture.accounts->nextTicket = FakeAccountRepository::sampleTicket();
        fixture.controller->createTicket();
        QVERIFY(fixture.account->isBusy());
        // The ticket and the end of the busy state are awaited separately, so that cancelTicket()
        // starts after the create call has finished.
        QTRY_VERIFY(fixture.account->hasTicket());
        QTRY_VERIFY(!fixture.account->isBusy());
        fixture.controller->cancelTicket();
        QTRY_VERIFY(!fixture.account->hasTicket());
        QCOMPARE(fixture.accounts->calls,
            QStringList({"createAccountLinkTicket", "cancelAccountLinkTicket"}));
        // Cancelling removes the ticket without a sign-in, as in the expired row above, so the
        // page stays open.
        QCOMPARE(fixture.closedWith(), -1);
    }

    void backClosesWithFalse()
    {
        Fixture fixture(account(false, false));
        fixture.controller->back();
        // 0 stands for closeRequested(false), which tells a page left by the user from one closed
        // by a link or a sign-in (1).
        QCOMPARE(fixture.closedWith(), 0);
        QCOMPARE(fixture.controller->mode(), AuthMode::signIn);
    }
};

QTEST_MAIN(TestAuthPageController)
#include "tst_auth_page_controller.moc"
