// The account notifier over a fake repository: each action marks the state busy with its action
// and clears both at its end, on success and on failure alike (the failure goes on); snapshots
// replace only the snapshot, also in the middle of an action.

#include "features/auth/fake_account_repository.h"

#include "features/auth/presentation/account_notifier.h"

#include "core/async/later.h"

#include <QSignalSpy>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

using ActionCall = std::function<QCoro::Task<void>(AccountNotifier &)>;
Q_DECLARE_METATYPE(ActionCall)
Q_DECLARE_METATYPE(paxlume::AccountAction)

namespace {

// Drops the ticket so that creating has the same Task<void> type as the other two actions and fits
// ActionCall.
QCoro::Task<void> runCreate(AccountNotifier *notifier)
{
    co_await notifier->createAccountLinkTicket();
}

// Turns an enum value from the data table into the call to make. There is no default branch, so a
// compiler that checks enum switches can point out a newly added action.
ActionCall actionCall(AccountAction action)
{
    switch (action) {
    case AccountAction::signOut:
        return [](AccountNotifier &notifier) { return notifier.signOut(); };
    case AccountAction::createAccountLinkTicket:
        return [](AccountNotifier &notifier) { return runCreate(&notifier); };
    case AccountAction::cancelAccountLinkTicket:
        return [](AccountNotifier &notifier) { return notifier.cancelAccountLinkTicket(); };
    // These two have no call here and give an empty function; invoking it would throw
    // std::bad_function_call, so the data table must not list them.
    case AccountAction::signIn:
    case AccountAction::createAccount:
        break;
    }
    return {};
}

AccountSnapshot signedIn(QString email)
{
    AccountSnapshot snapshot;
    snapshot.isLoggedIn = true;
    snapshot.accountEmail = std::move(email);
    return snapshot;
}

} // namespace

class TestAccountNotifier : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void startsFromTheCurrentSnapshot()
    {
        auto repository = std::make_shared<FakeAccountRepository>();
        // Set before the notifier is built and never published: the notifier has to read it on
        // construction, and the checks below run without a turn of the event loop.
        repository->current = signedIn(QStringLiteral("ada@example.org"));
        AccountNotifier notifier(repository);
        QVERIFY(notifier.state().isSignedIn());
        QVERIFY(!notifier.isBusy());
        QVERIFY(!notifier.state().activeAction);
        QVERIFY(!notifier.state().actionError);
        QCOMPARE(notifier.accountEmail(), QStringLiteral("ada@example.org"));
    }

    // Three actions with two outcomes each give six rows, named for example "sign out fails".
    void anActionIsBusyWhileItRunsAndEndsCleared_data()
    {
        QTest::addColumn<AccountAction>("action");
        QTest::addColumn<bool>("fails");
        const std::pair<const char *, AccountAction> actions[] = {
            {"sign out", AccountAction::signOut},
            {"create ticket", AccountAction::createAccountLinkTicket},
            {"cancel ticket", AccountAction::cancelAccountLinkTicket},
        };
        for (const auto &[name, action] : actions) {
            QTest::addRow("%s succeeds", name) << action << false;
            QTest::addRow("%s fails", name) << action << true;
        }
    }

    void anActionIsBusyWhileItRunsAndEndsCleared()
    {
        QFETCH(AccountAction, action);
        QFETCH(bool, fails);
        auto repository = std::make_shared<FakeAccountRepository>();
        // The fake looks at failCalls only after the gate opens, so a failing action also passes
        // through the busy state first.
        repository->holdCalls = true;
        repository->failCalls = fails;
        AccountNotifier notifier(repository);

        // The task runs up to its first suspension before this returns, so the busy state can be
        // checked at once, without waiting.
        const auto outcome = observe(actionCall(action)(notifier));
        QVERIFY(notifier.isBusy());
        QCOMPARE(notifier.state().activeAction, std::optional<AccountAction>(action));
        QCOMPARE(notifier.activeActionName(), accountActionName(action));
        QVERIFY(!notifier.state().actionError);

        repository->release();
        QVERIFY(waitDone(outcome));
        // The error must reach the caller, with its text unchanged.
        QCOMPARE(outcome->failed(), fails);
        if (fails)
            QCOMPARE(outcome->failureText(), QStringLiteral("Account backend unavailable."));
        QVERIFY(!notifier.isBusy());
        QVERIFY(!notifier.state().activeAction);
        // Stays empty after a failure as well: the exception goes to the caller and is not kept in
        // the state.
        QVERIFY(!notifier.state().actionError);
        // The fake logs its calls under the same names that accountActionName gives, so this
        // proves one single call to the right method.
        QCOMPARE(repository->calls, QStringList {accountActionName(action)});
    }

    void creatingGivesTheTicketOrNone_data()
    {
        QTest::addColumn<bool>("withTicket");
        QTest::newRow("a ticket") << true;
        QTest::newRow("none (the engine keeps the reason)") << false;
    }

    void creatingGivesTheTicketOrNone()
    {
        QFETCH(bool, withTicket);
        auto repository = std::make_shared<FakeAccountRepository>();
        // Left unset, the fake answers with no ticket and publishes nothing, which is a normal
        // result and not a failure.
        if (withTicket)
            repository->nextTicket = FakeAccountRepository::sampleTicket();
        AccountNotifier notifier(repository);
        const auto ticket = awaitResult(notifier.createAccountLinkTicket());
        QCOMPARE(ticket.has_value(), withTicket);
        if (withTicket) {
            QCOMPARE(ticket->sessionId, QStringLiteral("session-1"));
            // The published snapshot with the ticket arrives on a later turn.
            QTRY_VERIFY(notifier.hasTicket());
            QCOMPARE(notifier.ticketDisplayName(), QStringLiteral("Desk"));
            // sampleTicket() uses fixed values, timestamps included, so a second one gives the
            // same payload.
            QCOMPARE(notifier.ticketPayload(),
                QString::fromUtf8(FakeAccountRepository::sampleTicket().qrPayload()));
        }
        QVERIFY(!notifier.isBusy());
    }

    void aSnapshotReplacesOnlyTheSnapshot()
    {
        auto repository = std::make_shared<FakeAccountRepository>();
        // Keeps the cancel action suspended at the gate while a snapshot comes in.
        repository->holdCalls = true;
        AccountNotifier notifier(repository);
        QSignalSpy changes(&notifier, &AccountNotifier::stateChanged);
        const auto outcome = observe(notifier.cancelAccountLinkTicket());

        repository->publish(signedIn(QStringLiteral("ada@example.org")));
        // Snapshots are delivered on a later turn, so this has to wait, while the busy state above
        // it was set directly.
        QTRY_VERIFY(notifier.isSignedIn());
        QVERIFY(notifier.isBusy());
        QCOMPARE(notifier.state().activeAction,
            std::optional<AccountAction>(AccountAction::cancelAccountLinkTicket));
        QCOMPARE(notifier.accountEmail(), QStringLiteral("ada@example.org"));
        // Exact count: one change when cancel started and one for the snapshot. It is taken before
        // release(), because the end of the action changes the state again.
        QCOMPARE(changes.count(), 2); // the action's start, the snapshot

        repository->release();
        QVERIFY(waitDone(outcome));
        QVERIFY(!notifier.isBusy());
    }

    void afterDisposeNoSnapshotArrives()
    {
        auto repository = std::make_shared<FakeAccountRepository>();
        AccountNotifier notifier(repository);
        notifier.dispose();
        // A second dispose must do no harm.
        notifier.dispose();
        repository->publish(signedIn(QStringLiteral("ada@example.org")));
        // Lets queued deliveries run first; without this the check would pass merely because the
        // snapshot had not had its turn yet.
        runPostedWork();
        QVERIFY(!notifier.isSignedIn());
    }

    void anActionOutlivingItsNotifierTouchesNothing()
    {
        auto repository = std::make_shared<FakeAccountRepository>();
        repository->holdCalls = true;
        // Held by pointer so that it can be destroyed in the middle of an action.
        auto notifier = std::make_unique<AccountNotifier>(repository);
        const auto outcome = observe(notifier->signOut());
        // The sign-out is still suspended at the gate here. When released it resumes with its
        // notifier gone, while the test's own pointer keeps the repository alive; the task must
        // still finish without an error.
        notifier.reset();
        repository->release();
        QVERIFY(waitDone(outcome));
        QVERIFY(outcome->succeeded());
    }
};

// Nothing here needs a window, so a core application without a display is enough.
QTEST_GUILESS_MAIN(TestAccountNotifier)
#include "tst_account_notifier.moc"
