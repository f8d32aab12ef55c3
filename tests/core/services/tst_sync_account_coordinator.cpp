// The account coordinator alone: a small fake engine context, a fake backend and a manual
// scheduler, over a real preferences file, a real SQLite file and an in-memory secure store.

#include "support/async_test_support.h"
#include "support/fake_account_backend.h"
#include "support/fake_secure_store.h"
#include "support/sync_engine_test_access.h"

#include "core/services/account_identity_service.h"
#include "core/services/storage_service.h"
#include "core/services/stores/preferences_store.h"
#include "core/services/sync_account_coordinator.h"
#include "core/services/sync_exceptions.h"

#include <QTemporaryDir>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

constexpr auto kEmail = "user@example.com";

// The engine as the coordinator sees it, with what the coordinator asked of it.
class FakeAccountContext final : public SyncAccountContext {
public:
    // Lives behind a shared pointer because the coordinator owns the context object, while the
    // test still has to script the engine and read what was recorded. The defaults describe an
    // engine that can offer a ticket: running, with a port and a host. A refusal test takes away
    // just one of these.
    struct State {
        DeviceIdentity identity;
        bool running = true;
        bool stopping = false;
        std::optional<quint16> port = quint16(4040);
        std::optional<QString> host = QStringLiteral("192.168.1.20");
        std::optional<QString> lastError;
        // Counts each emitChange(). Tests compare exact totals, so a superfluous publication fails
        // them just as a missing one does.
        int changes = 0;
        int networkRestarts = 0;
        // "<fingerprint or none> restart|keep", one per call.
        QStringList fingerprintUpdates;
        // "<device id> <fingerprint>".
        QStringList markedPeers;
    };

    explicit FakeAccountContext(std::shared_ptr<State> state)
        : _state(std::move(state))
    {
    }

    DeviceIdentity localIdentity() const override { return _state->identity; }
    bool isRunning() const override { return _state->running; }
    bool isStopping() const override { return _state->stopping; }
    std::optional<quint16> linkPort() const override { return _state->port; }
    std::optional<QString> linkHost() const override { return _state->host; }
    // Records the call and then behaves like the engine: the new fingerprint becomes part of the
    // identity, so a later localIdentity() returns it.
    QCoro::Task<void> setIdentityAccountFingerprint(
        std::optional<QString> fingerprint, bool restartNetworking) override
    {
        // The log entry is built before the fingerprint is moved away below. The other way round,
        // the optional would still hold a value, but a moved-from string, and the entry would lose
        // its fingerprint.
        _state->fingerprintUpdates.append(fingerprint.value_or(QStringLiteral("none"))
            + (restartNetworking ? QStringLiteral(" restart") : QStringLiteral(" keep")));
        _state->identity.accountFingerprint = std::move(fingerprint);
        co_return;
    }
    // Counted apart from the "restart" flag in fingerprintUpdates, so a test can tell a restart
    // that comes with an identity change from one asked for later on its own.
    QCoro::Task<void> restartNetworking() override
    {
        ++_state->networkRestarts;
        co_return;
    }
    QCoro::Task<void> markPeerAccount(QString deviceId, QString fingerprint) override
    {
        _state->markedPeers.append(deviceId + u' ' + fingerprint);
        co_return;
    }
    // The coordinator has to work without a recorder in these tests.
    std::shared_ptr<DiagnosticsRecorder> diagnostics() const override { return nullptr; }
    void emitChange() override { ++_state->changes; }
    void setError(std::optional<QString> text) override { _state->lastError = std::move(text); }

private:
    std::shared_ptr<State> _state;
};

DeviceIdentity phone()
{
    DeviceIdentity identity;
    identity.deviceId = QStringLiteral("phone-1");
    identity.displayName = QStringLiteral("Phone");
    identity.platform = QStringLiteral("Android");
    return identity;
}

// Takes the expected value from the production function. The tests therefore check which e-mail
// was fingerprinted and where the result went, not how the fingerprint is computed.
QString fingerprint(const QString &email = QString::fromLatin1(kEmail))
{
    return AccountIdentityService::fingerprintForEmail(email);
}

// The refusal text of a failed task, or "" when it did not fail with an HttpException.
template <typename T>
QString refusal(const std::shared_ptr<Outcome<T>> &outcome)
{
    // A failure of another exception type also ends up as an empty string, so comparing with a
    // refusal text checks the type of the exception along with its wording.
    const auto failure = failureAs<HttpException>(*outcome);
    return failure ? failure->message() : QString();
}

} // namespace

// Qt Test uses one object for the whole run and calls init() and cleanup() around each test
// function and each data row. The stores, the backend, the engine state and the coordinator are
// made anew each time; the folder and the scheduler are not. The coordinator is declared last, so
// it is also destroyed first, before the storage it was built on.
class TestSyncAccountCoordinator : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    // Shared by the whole run, so time moved on in one test stays moved on in the next. Tests
    // should compare time differences, not absolute times.
    ManualScheduler _scheduler;
    // Held outside the FakeSecureStore, which the storage service owns, so that a test can still
    // make a chosen write fail after the storage has been opened.
    std::shared_ptr<FakeSecureState> _secrets;
    std::unique_ptr<StorageService> _storage;
    std::shared_ptr<FakeBackend> _backend;
    std::shared_ptr<FakeAccountContext::State> _context;
    std::unique_ptr<SyncAccountCoordinator> _account;

    // Opens the storage on fixed paths in the shared folder; cleanup() has to remove the same two
    // file names. Its clock is the manual scheduler's, so stored times follow the same time as the
    // coordinator's timers.
    std::unique_ptr<StorageService> openStorage()
    {
        return awaitResult(
            StorageService::create(std::make_shared<PreferencesStore>(PreferencesStore::loadFile(
                                       _dir.filePath("preferences.json"))),
                RuntimeDatabase::openFile(_dir.filePath("runtime.db")),
                std::make_unique<FakeSecureStore>(_secrets), &_scheduler.clock()));
    }

    // May be called again within a test: the new coordinator replaces the old one but shares the
    // storage, the backend and the recorded engine state. This is how a test lets a coordinator
    // start on data that was stored beforehand.
    void makeCoordinator()
    {
        _account = std::make_unique<SyncAccountCoordinator>(
            *_storage, _backend, _scheduler, std::make_unique<FakeAccountContext>(_context));
    }

    // Runs posted work (spawned steps, fakes answering on a later turn).
    static void drain() { QTest::qWait(20); }

    // Returns a copy, which stays usable after the coordinator has dropped its own ticket; the "no
    // ticket" refusal depends on that.
    AccountLinkTicket ticket()
    {
        const auto created = awaitResult(_account->createLinkTicket());
        // QVERIFY returns without a value and so cannot be used in a function that returns one.
        // Aborting the run also avoids dereferencing an empty optional below.
        if (!created)
            qFatal("no ticket");
        return *created;
    }

    // Plays the phone's answer to a scanned ticket and waits for it. A refusal is kept in the
    // outcome instead of being thrown, so the caller can check for success or for a particular
    // error. The default requester has another device id than the desk, so it does not count as
    // linking to itself.
    std::shared_ptr<Outcome<void>> approve(const AccountLinkTicket &offered,
        std::optional<QString> userId, std::optional<QString> credentialHash,
        DeviceIdentity requester = phone(), QString email = QString::fromLatin1(kEmail))
    {
        auto outcome
            = observe(_account->onAccountLinkApprove(std::move(requester), offered.sessionId,
                offered.secret, std::move(email), std::move(userId), std::move(credentialHash)));
        waitDone(outcome);
        return outcome;
    }

private Q_SLOTS:
    void init();
    void cleanup();

    void restoreGivesAnEmailOnlyAccountItsUserId();
    void ticketRefusals_data();
    void ticketRefusals();
    void ticketCarriesTheIdentityAndExpires();
    void approvalRefusals_data();
    void approvalRefusals();
    void approvalTakesTheAccount_data();
    void approvalTakesTheAccount();
    void approvalThatCannotBeStoredFails();
    void backendAccountIsFollowedButNotOverALinkedOne();
    void signOutClearsEvenWhenTheBackendFails();
};

// The local device is "desk-1" with no account yet. The certificate fingerprint is just 64 equal
// characters, easy to recognise again in a ticket.
void TestSyncAccountCoordinator::init()
{
    QVERIFY(_dir.isValid());
    _secrets = std::make_shared<FakeSecureState>();
    _storage = openStorage();
    _backend = std::make_shared<FakeBackend>();
    _context = std::make_shared<FakeAccountContext::State>();
    _context->identity.deviceId = QStringLiteral("desk-1");
    _context->identity.displayName = QStringLiteral("Desk");
    _context->identity.platform = QStringLiteral("Linux");
    _context->identity.certFingerprint = QString(64, u'b');
    // Comes last because the coordinator is handed the storage, the backend and the engine state
    // set above. Replacing _context after this point would leave the coordinator working on the
    // old state.
    makeCoordinator();
}

void TestSyncAccountCoordinator::cleanup()
{
    // Writes still on their way finish before the stores go.
    drain();
    // The coordinator was built on a reference to the storage, so it has to go before the storage
    // is disposed of.
    _account.reset();
    awaitResult(_storage->dispose());
    _storage.reset();
    // The folder outlives the single test, so an account left in these files would greet the next
    // test as already stored. They are removed only after the storage has been disposed of.
    QFile::remove(_dir.filePath("runtime.db"));
    QFile::remove(_dir.filePath("preferences.json"));
}

// An account stored with only an e-mail gets the e-mail's fingerprint as its user id on restore.
// The fingerprint ignores the padding and the letter case, while the address shown to the user
// loses only its padding.
void TestSyncAccountCoordinator::restoreGivesAnEmailOnlyAccountItsUserId()
{
    awaitResult(_storage->saveAccountEmail(QStringLiteral(" User@Example.com ")));
    // A second coordinator, made after the e-mail was saved, stands for the next start of the
    // program.
    makeCoordinator();
    awaitResult(_account->restore());

    QCOMPARE(_storage->readAccountUserId(), fingerprint());
    QCOMPARE(_account->accountFingerprint(), fingerprint());
    // The whole list is compared, so restoring has to set the fingerprint exactly once and ask for
    // the restart along with it.
    QCOMPARE(_context->fingerprintUpdates, QStringList {fingerprint() + " restart"});
    const AccountSnapshot snapshot = _account->snapshot();
    QVERIFY(snapshot.isLoggedIn);
    QCOMPARE(snapshot.accountEmail, QStringLiteral("User@Example.com"));
}

// Each row takes away one precondition and keeps the other two, so the expected text belongs to
// that one cause. An empty host column stands for an engine without a host address.
void TestSyncAccountCoordinator::ticketRefusals_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("withPort");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("error");
    QTest::newRow("not set up") << false << true << "192.168.1.20"
                                << "Device linking is available after this device finishes setup.";
    QTest::newRow("network offline")
        << true << false << "192.168.1.20"
        << "Device linking is temporarily unavailable because the local sync network is "
           "offline. Restart the app and try again.";
    QTest::newRow("no private address")
        << true << true << ""
        << "Connect this device to Wi-Fi so your phone can reach it for device linking.";
}

void TestSyncAccountCoordinator::ticketRefusals()
{
    QFETCH(bool, running);
    QFETCH(bool, withPort);
    QFETCH(QString, host);
    QFETCH(QString, error);
    _context->running = running;
    if (!withPort)
        _context->port.reset();
    _context->host = host.isEmpty() ? std::nullopt : std::optional<QString>(host);

    QVERIFY(!awaitResult(_account->createLinkTicket()));
    QCOMPARE(_context->lastError, error);
    QVERIFY(!_account->linkTicket());
    // A refusal is reported through the error text alone; without a ticket there is no changed
    // state to publish.
    QCOMPARE(_context->changes, 0);
}

void TestSyncAccountCoordinator::ticketCarriesTheIdentityAndExpires()
{
    // Set beforehand so that the check for an empty error further down proves that a successful
    // ticket clears an old failure.
    _context->lastError = QStringLiteral("an earlier failure");
    const AccountLinkTicket offered = ticket();
    QCOMPARE(offered.host, QStringLiteral("192.168.1.20"));
    QCOMPARE(offered.port, 4040);
    QCOMPARE(offered.deviceId, QStringLiteral("desk-1"));
    QCOMPARE(offered.displayName, QStringLiteral("Desk"));
    QCOMPARE(offered.certFingerprint, QString(64, u'b'));
    QCOMPARE(offered.expiresAtMs - offered.createdAtMs, AccountLinkTicket::kLifetimeMs);
    QVERIFY(!offered.sessionId.isEmpty() && !offered.secret.isEmpty());
    QVERIFY(!_context->lastError);
    QCOMPARE(_account->snapshot().accountLinkTicket->sessionId, offered.sessionId);
    QCOMPARE(_context->changes, 1);

    // Tests both sides of the limit: one millisecond before the end of its lifetime the ticket is
    // still offered, and exactly at the end it is gone. Its expiry is the second published change,
    // after its creation.
    _scheduler.advanceMs(AccountLinkTicket::kLifetimeMs - 1);
    QVERIFY(_account->linkTicket());
    _scheduler.advanceMs(1);
    QVERIFY(!_account->linkTicket());
    QCOMPARE(_context->changes, 2);

    // Dropping no ticket publishes nothing.
    _account->dropLinkTicket();
    QCOMPARE(_context->changes, 2);
}

// The first column names the one thing that the test spoils in an otherwise valid approval. A
// wrong session and a wrong secret share one message, so the answer does not tell the phone which
// of them was wrong.
void TestSyncAccountCoordinator::approvalRefusals_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("error");
    QTest::newRow("no ticket") << "noTicket"
                               << "This device-link QR code has expired.";
    QTest::newRow("wrong session") << "session"
                                   << "Invalid device-link session.";
    QTest::newRow("wrong secret") << "secret"
                                  << "Invalid device-link session.";
    QTest::newRow("itself") << "self"
                            << "This device cannot link to itself.";
    QTest::newRow("no e-mail") << "email"
                               << "The scanned device did not provide valid account data.";
    QTest::newRow("neither user id nor hash")
        << "noAccount"
        << "The scanned device did not provide valid account data.";
}

void TestSyncAccountCoordinator::approvalRefusals()
{
    QFETCH(QString, change);
    QFETCH(QString, error);
    // Made for every row, including "noTicket", which drops it afterwards. The approval then still
    // carries a session and secret that were valid a moment ago.
    AccountLinkTicket offered = ticket();
    if (change == "noTicket")
        _account->dropLinkTicket();
    if (change == "session")
        offered.sessionId += u'x';
    if (change == "secret")
        offered.secret += u'x';
    DeviceIdentity requester = phone();
    if (change == "self")
        requester.deviceId = QStringLiteral("desk-1");
    const QString email
        = change == "email" ? QStringLiteral("no-at-sign") : QString::fromLatin1(kEmail);
    // Two blanks instead of no value: a user id of only white space has to count as missing. As no
    // hash is passed either, nothing is left to identify the account.
    const std::optional<QString> userId = change == "noAccount"
        ? std::optional<QString>(QStringLiteral("  "))
        : QStringLiteral("u-1");

    const auto outcome = approve(offered, userId, std::nullopt, requester, email);
    QCOMPARE(refusal(outcome), error);
    // A refused approval must leave no trace, neither in the storage nor on the peer.
    QVERIFY(!_storage->readAccountEmail());
    QVERIFY(_context->markedPeers.isEmpty());
}

void TestSyncAccountCoordinator::approvalTakesTheAccount_data()
{
    QTest::addColumn<QString>("userId");
    QTest::addColumn<QString>("credentialHash");
    QTest::addColumn<QString>("storedUserId");
    QTest::addColumn<QString>("storedHash");
    QTest::addColumn<bool>("outlivesSignedOutBackend");
    // A user id wins over a hash; a hash alone makes the e-mail's fingerprint the user id. Only
    // an account without a hash outlives a backend that has no session.
    QTest::newRow("user id") << " u-1 "
                             << "hash-1"
                             << "u-1"
                             << "" << true;
    QTest::newRow("hash only") << ""
                               << " hash-1 " << fingerprint() << "hash-1" << false;
}

// Follows one approval from the answer to the delayed restart, then lets a backend without a
// session appear. In the first row " u-1 " is stored as "u-1" and the hash is dropped; in the
// second the blank user id gives way to the fingerprint, and " hash-1 " is stored as "hash-1".
void TestSyncAccountCoordinator::approvalTakesTheAccount()
{
    QFETCH(QString, userId);
    QFETCH(QString, credentialHash);
    QFETCH(QString, storedUserId);
    QFETCH(QString, storedHash);
    QFETCH(bool, outlivesSignedOutBackend);
    const AccountLinkTicket offered = ticket();
    const auto outcome
        = approve(offered, userId, credentialHash, phone(), QStringLiteral(" User@Example.COM "));
    QVERIFY2(outcome->succeeded(), qPrintable(outcome->failureText()));

    QCOMPARE(_storage->readAccountUserId(), storedUserId);
    QCOMPARE(_storage->readAccountEmail(), QString::fromLatin1(kEmail));
    // A missing hash is read as an empty string here, which is how the data rows write "no hash
    // stored".
    QCOMPARE(_storage->readAccountCredentialHash().value_or(QString()), storedHash);
    // The approval uses the ticket up, so the same code cannot be approved twice.
    QVERIFY(!_account->linkTicket());
    // The identity is marked without a restart; the phone carries the account; the networking
    // restarts once the answer had time to go out.
    QCOMPARE(_context->fingerprintUpdates, QStringList {fingerprint() + " keep"});
    QCOMPARE(_context->markedPeers, QStringList {"phone-1 " + fingerprint()});
    // drain() waits in real time and does not move the manual clock. The count of zero thus shows
    // that the restart waits for its delay and not merely for another turn of the event loop.
    drain();
    QCOMPARE(_context->networkRestarts, 0);
    _scheduler.advanceMs(SyncAccountCoordinator::kRestartAfterLinkApprovalMs);
    drain();
    QCOMPARE(_context->networkRestarts, 1);

    _backend->state = BackendAccountState::signedOut(true);
    _account->followBackend();
    drain();
    QCOMPARE(_account->snapshot().isLoggedIn, outlivesSignedOutBackend);
    // The storage has to agree with the snapshot, or the next start would bring back an account
    // that has just been dropped.
    QCOMPARE(_storage->readAccountEmail().has_value(), outlivesSignedOutBackend);
}

void TestSyncAccountCoordinator::approvalThatCannotBeStoredFails()
{
    // The approval below has a hash and no user id, the kind of account whose hash goes to the
    // secure store, so this failing key is sure to be met.
    _secrets->failingWriteKey = StorageService::SecureKeys::kAccountCredentialHash;
    const auto outcome = approve(ticket(), std::nullopt, QStringLiteral("hash-1"));
    QCOMPARE(refusal(outcome),
        QStringLiteral("Secure store: writing an item failed: refused by the test"));
    QVERIFY(_context->markedPeers.isEmpty());
    // Moves past the restart delay to show that the failed approval left no restart scheduled.
    _scheduler.advanceMs(SyncAccountCoordinator::kRestartAfterLinkApprovalMs);
    drain();
    QCOMPARE(_context->networkRestarts, 0);
}

// followBackend() is called once, for the state that is already there; the later states arrive
// through publish() alone.
void TestSyncAccountCoordinator::backendAccountIsFollowedButNotOverALinkedOne()
{
    _backend->state = FakeBackend::signedIn(QStringLiteral("u-1"), QStringLiteral(" a@b.c "));
    _account->followBackend();
    drain();
    QCOMPARE(_storage->readAccountUserId(), QStringLiteral("u-1"));
    QCOMPARE(_account->snapshot().accountEmail, QStringLiteral("a@b.c"));
    QCOMPARE(_context->fingerprintUpdates, QStringList {fingerprint("a@b.c") + " restart"});
    QCOMPARE(_context->changes, 1);

    // The same state again publishes nothing, nor does a backend without a session: the account
    // it left has the fields of a device link, which outlives it.
    _backend->publish(_backend->state);
    _backend->publish(BackendAccountState::signedOut(true));
    drain();
    QVERIFY(_account->snapshot().isLoggedIn);
    QCOMPARE(_context->changes, 1);

    // Another account: stored, but not published while the engine stops.
    _context->stopping = true;
    _backend->publish(FakeBackend::signedIn(QStringLiteral("u-2"), QStringLiteral("x@y.z")));
    drain();
    QCOMPARE(_storage->readAccountUserId(), QStringLiteral("u-2"));
    QCOMPARE(_context->changes, 1);
}

void TestSyncAccountCoordinator::signOutClearsEvenWhenTheBackendFails()
{
    _backend->state = FakeBackend::signedIn(QStringLiteral("u-1"), QString::fromLatin1(kEmail));
    _account->followBackend();
    drain();
    // Offers a ticket only so that the check further down can show that signing out withdraws it.
    ticket();
    _backend->failSignOut = true;

    const auto outcome = observe(_account->signOut());
    QVERIFY(waitDone(outcome));
    // The backend's failure still reaches the caller, although the local account is cleared all
    // the same.
    QVERIFY(outcome->failureText().contains(QStringLiteral("cannot be reached")));
    QCOMPARE(_backend->signOutCalls, 1);
    QVERIFY(!_account->linkTicket());
    QVERIFY(!_storage->readAccountUserId());
    QVERIFY(!_storage->readAccountEmail());
    QVERIFY(!_account->accountFingerprint());
    // Only the last entry counts, since signing in has already added one of its own.
    QCOMPARE(_context->fingerprintUpdates.last(), QStringLiteral("none restart"));
}

// Runs the tests under a QCoreApplication, which gives them an event loop without needing a
// display. The moc include after it is needed because the Q_OBJECT class is defined in a source
// file.
QTEST_GUILESS_MAIN(TestSyncAccountCoordinator)
#include "tst_sync_account_coordinator.moc"
