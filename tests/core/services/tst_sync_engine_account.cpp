// The engine's account: the device-link ticket and its approval through the real peer API route
// (TLS on loopback), and how the engine follows the backend's account state. One engine over a
// real SQLite file and preferences file, an in-memory secure store and a manual scheduler.

#include "support/async_test_support.h"
#include "support/engine_test_bed.h"
#include "support/fake_account_backend.h"
#include "support/raw_https_client.h"
#include "support/sync_engine_test_access.h"

#include "contract/peer_protocol.h"
#include "core/services/account_identity_service.h"
#include "core/services/sync_engine_service.h"
#include "core/services/sync_network.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

using Access = SyncEngineTestAccess;

// The engine's refusal messages, compared byte for byte with the response body by way of
// refusal(). Rewording one in the engine fails the tests here.
constexpr auto kExpired = "This device-link QR code has expired.";
constexpr auto kInvalidSession = "Invalid device-link session.";
constexpr auto kToSelf = "This device cannot link to itself.";
constexpr auto kInvalidAccount = "The scanned device did not provide valid account data.";

// The default requester in approve(). approvalMarksThePairedRequester also stores it as a paired
// peer, so the approval there comes from a device the engine already knows.
DeviceIdentity phoneIdentity()
{
    DeviceIdentity identity;
    identity.deviceId = QStringLiteral("phone-1");
    identity.displayName = QStringLiteral("Phone");
    identity.platform = QStringLiteral("Android");
    identity.certFingerprint = QString(64, u'a');
    return identity;
}

} // namespace

// Each test gets a new bed and backend from init(), sets the backend state or flags it needs, and
// then calls createEngine(). Tickets are requested directly on the engine, while approvals go in
// as HTTPS requests. Results are read back from the engine, its storage, the secure store and the
// change counter. The clock moves only when a test advances the scheduler, which makes exact time
// limits testable.
class TestSyncEngineAccount : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<EngineTestBed> _bed;
    std::shared_ptr<FakeBackend> _backend;
    std::unique_ptr<SyncEngineService> _engine;
    // Beds of finished tests, kept until the test object itself is destroyed, so that work still
    // queued after cleanup() doesn't outlive the bed it came from.
    std::vector<std::unique_ptr<EngineTestBed>> _retired;
    Subscription _changeListener;
    // Notifications since init(). Starting the engine may add to it, so tests compare it with a
    // value taken after a drain() and not with a fixed number.
    int _changes = 0;
    // Read only while createEngine() builds the platform, so it has to be set before that call.
    bool _withInterfaces = true;

    // Drives a task to its end from ordinary synchronous test code and returns its value. A task
    // that throws rethrows here, so a test that expects a failure uses observe() directly. A task
    // that never finishes ends the whole program, because QVERIFY can't return from a function
    // that yields a value.
    template <typename T>
    T run(QCoro::Task<T> task, qint64 stepMs = 0)
    {
        auto outcome = observe(std::move(task));
        if (!_bed->settle(outcome, stepMs))
            qFatal("the task did not finish");
        outcome->rethrow();
        // A void task has no value to move out, so this branch must not even compile for it.
        if constexpr (!std::is_void_v<T>)
            return std::move(*outcome->value);
    }

    // Builds an engine on the current bed and, unless start is false, brings it to a running
    // state. With start false the engine exists but can't issue tickets yet, which ticketRefusals
    // uses.
    void createEngine(bool start = true)
    {
        SyncEnginePlatform platform = _bed->platform();
        platform.backend = _backend;
        if (!_withInterfaces)
            platform.listInterfaces = [] { return QList<NetworkInterfaceAddresses> {}; };
        _engine = run(SyncEngineService::create(std::move(platform)));
        _changeListener = _engine->changes().listen([this](const Unit &) { ++_changes; });
        // An engine that already counts as onboarded is only initialized; otherwise onboarding is
        // completed under the same name init() seeds.
        if (start && _engine->isOnboarded())
            run(_engine->initialize());
        else if (start)
            run(_engine->completeOnboarding(QStringLiteral("Desk")));
    }

    // Lets posted work run (spawned account steps, change notifications).
    void drain() { QTest::qWait(30); }

    // Status and body of one HTTPS exchange. A status of 0 means none was filled in.
    struct Answer {
        int status = 0;
        QByteArray body;
    };

    // Sends an approval as the phone would and blocks until the answer is in. A nullopt user id or
    // hash leaves its key out of the JSON altogether, whereas a blank string is sent as it is; the
    // two cases test different input.
    Answer approve(const QString &sessionId, const QString &secret, const QString &email,
        std::optional<QString> userId, std::optional<QString> credentialHash,
        DeviceIdentity requester = phoneIdentity())
    {
        QJsonObject body {{QStringLiteral("requester"),
                              QJsonObject {{QStringLiteral("deviceId"), requester.deviceId},
                                  {QStringLiteral("displayName"), requester.displayName},
                                  {QStringLiteral("platform"), requester.platform},
                                  {QStringLiteral("certFingerprint"), requester.certFingerprint}}},
            {QStringLiteral("sessionId"), sessionId}, {QStringLiteral("secret"), secret},
            {QStringLiteral("accountEmail"), email}};
        if (userId)
            body.insert(QStringLiteral("accountUserId"), *userId);
        if (credentialHash)
            body.insert(QStringLiteral("credentialHash"), *credentialHash);
        RawHttpsClient client(_bed->apiPort);
        if (!client.connectEncrypted())
            qFatal("no TLS connection");
        client.write(rawRequest("POST", QByteArray(peer_protocol::kAccountLinkApprovePath),
            {{QByteArray(peer_protocol::kProtocolHeader),
                 QByteArray(peer_protocol::kProtocolVersion)},
                {"content-type", "application/json"}},
            QJsonDocument(body).toJson(QJsonDocument::Compact)));
        if (!client.waitForResponse())
            qFatal("no answer");
        return Answer {client.status(), client.body()};
    }

    // Builds the whole error body, for example {"error":"HttpException: Invalid device-link
    // session."}. The text goes in without JSON escaping, so it must contain no quotes or
    // backslashes.
    static QByteArray refusal(const char *text)
    {
        return QByteArray(R"({"error":"HttpException: )") + text + "\"}";
    }

    // Issues a ticket that has to succeed. Tests that expect a refusal call the engine themselves
    // and check for an empty result.
    AccountLinkTicket ticket()
    {
        const auto created = run(_engine->createAccountLinkTicket());
        if (!created)
            qFatal("no ticket");
        return *created;
    }

private Q_SLOTS:
    void init();
    void cleanup();

    void ticketPayloadAndExpiry();
    void ticketRefusals();
    void ticketDroppedOnCancelAndNetworkChange();
    void approvalRefusals_data();
    void approvalRefusals();
    void approvalWithUserIdStoresTheAccount();
    void approvalWithHashOnly();
    void approvalMarksThePairedRequester();
    void backendStates();
    void signOutClearsBackendAccount();
};

// Runs before each test and each data row. No engine is created here, so that a test can first
// change the backend, the interfaces or the start mode.
void TestSyncEngineAccount::init()
{
    _bed = std::make_unique<EngineTestBed>();
    _bed->seedIdentity(QStringLiteral("Desk"));
    _backend = std::make_shared<FakeBackend>();
    _changes = 0;
    _withInterfaces = true;
}

void TestSyncEngineAccount::cleanup()
{
    // The listener captures this test object and is cancelled first, so the shutdown below is not
    // counted as changes.
    _changeListener.cancel();
    // The engine may be null, since ticketRefusals resets it midway and a test can fail before
    // creating one. One that is already stopping isn't shut down twice.
    if (_engine && !_engine->isStopping())
        run(_engine->shutdown());
    _engine.reset();
    // A delayed step of the engine (the restart after an approval) ends on its timer.
    _bed->scheduler.advanceMs(1'000);
    QTest::qWait(10);
    _retired.push_back(std::move(_bed));
}

void TestSyncEngineAccount::ticketPayloadAndExpiry()
{
    createEngine();
    // Taken just before the ticket is issued. The manual clock stands still in between, so it
    // equals the ticket's own creation time exactly.
    const qint64 createdAt = _bed->scheduler.clock().nowMs();
    const AccountLinkTicket issued = ticket();
    const DeviceIdentity &self = _engine->identity();
    QCOMPARE(issued.host, QStringLiteral("192.168.77.10"));
    QCOMPARE(issued.port, qint64(_bed->apiPort));
    QCOMPARE(issued.secret.size(), 32);
    QCOMPARE(issued.expiresAtMs, createdAt + 90'000);
    // Compared as raw bytes, so key order, the absence of spaces and numbers without quotes are
    // all part of the expected format.
    const QByteArray expected = R"({"kind":"account_link","version":1,"sessionId":")"
        + issued.sessionId.toUtf8() + R"(","secret":")" + issued.secret.toUtf8()
        + R"(","host":"192.168.77.10","port":)" + QByteArray::number(_bed->apiPort)
        + R"(,"deviceId":")" + self.deviceId.toUtf8() + R"(","displayName":"Desk","platform":")"
        + self.platform.toUtf8() + R"(","certFingerprint":")" + self.certFingerprint.toUtf8()
        + R"(","createdAtMs":)" + QByteArray::number(createdAt) + R"(,"expiresAtMs":)"
        + QByteArray::number(createdAt + 90'000) + "}";
    QCOMPARE(issued.qrPayload(), expected);
    QCOMPARE(_engine->accountSnapshot().accountLinkTicket->sessionId, issued.sessionId);

    // Delivers the notifications caused by starting and issuing, so that the counter below sees
    // the expiry alone.
    drain();
    const int before = _changes;
    // One millisecond short of the 90,000 ms lifetime the ticket must still be there, with no
    // notification. The single millisecond added next reaches the limit exactly and must drop it.
    _bed->scheduler.advanceMs(89'999);
    drain();
    QVERIFY(_engine->accountSnapshot().accountLinkTicket);
    QCOMPARE(_changes, before);
    _bed->scheduler.advanceMs(1);
    drain();
    QVERIFY(!_engine->accountSnapshot().accountLinkTicket);
    // Checks the engine's own state as well as the snapshot, so a ticket merely hidden from the
    // snapshot would fail.
    QVERIFY(!Access::accountLinkTicket(*_engine));
    QCOMPARE(_changes, before + 1);

    // After expiry the phone's approval is refused.
    const Answer answer = approve(issued.sessionId, issued.secret, QStringLiteral("a@b.com"),
        QStringLiteral("user-1"), std::nullopt);
    QCOMPARE(answer.status, 400);
    QCOMPARE(answer.body, refusal(kExpired));
}

// Takes three situations in turn, each of which must yield no ticket and its own message in
// lastError().
void TestSyncEngineAccount::ticketRefusals()
{
    // Before setup.
    createEngine(false);
    QVERIFY(!run(_engine->createAccountLinkTicket()));
    QCOMPARE(_engine->lastError(),
        QStringLiteral("Device linking is available after this device finishes setup."));
    run(_engine->completeOnboarding(QStringLiteral("Desk")));

    // Network objects down.
    _engine->httpServer()->stop();
    QVERIFY(!run(_engine->createAccountLinkTicket()));
    QCOMPARE(_engine->lastError(),
        QStringLiteral("Device linking is temporarily unavailable because the local sync network "
                       "is offline. Restart the app and try again."));
    // The first engine has to be shut down and released before createEngine() puts a second one on
    // the same bed.
    run(_engine->shutdown());
    _engine.reset();

    // No private IPv4 address.
    _withInterfaces = false;
    createEngine();
    QVERIFY(!run(_engine->createAccountLinkTicket()));
    QCOMPARE(_engine->lastError(),
        QStringLiteral("Connect this device to Wi-Fi so your phone can reach it for device "
                       "linking."));
}

// A ticket can end in three ways besides expiry or use: a newer one replaces it, it is cancelled,
// or the network changes.
void TestSyncEngineAccount::ticketDroppedOnCancelAndNetworkChange()
{
    createEngine();
    const AccountLinkTicket first = ticket();
    const AccountLinkTicket second = ticket();
    QVERIFY(first.sessionId != second.sessionId);
    // Only the newest ticket counts.
    Answer answer = approve(first.sessionId, first.secret, QStringLiteral("a@b.com"),
        QStringLiteral("user-1"), std::nullopt);
    QCOMPARE(answer.status, 400);
    QCOMPARE(answer.body, refusal(kInvalidSession));

    run(_engine->cancelAccountLinkTicket());
    QVERIFY(!_engine->accountLinkTicket());

    ticket();
    drain();
    // Counted after the drain, so the notification for issuing the ticket can't pass for the one
    // the network event must cause.
    const int before = _changes;
    _bed->host->network->events.add(Unit {});
    // The event is handled asynchronously, so the test waits for the ticket to go instead of
    // checking at once.
    QVERIFY(_bed->settle([&] { return !_engine->accountLinkTicket(); }));
    drain();
    QVERIFY(_changes > before);
}

// A null string and a blank one differ here. A null secret stands for the ticket's, and a null
// user id or hash leaves the field out, while "  " is really sent. Apart from its one fault, each
// row is a valid request, so the expected message can only come from that fault.
void TestSyncEngineAccount::approvalRefusals_data()
{
    QTest::addColumn<QString>("secret"); // null: the ticket's
    QTest::addColumn<bool>("fromSelf");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("userId");
    QTest::addColumn<QString>("hash");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("wrong secret") << QStringLiteral("x") << false << QStringLiteral("a@b.com")
                                  << QStringLiteral("u") << QString() << refusal(kInvalidSession);
    QTest::newRow("self") << QString() << true << QStringLiteral("a@b.com") << QStringLiteral("u")
                          << QString() << refusal(kToSelf);
    QTest::newRow("no @") << QString() << false << QStringLiteral("nobody") << QStringLiteral("u")
                          << QString() << refusal(kInvalidAccount);
    QTest::newRow("blank e-mail") << QString() << false << QStringLiteral("  ")
                                  << QStringLiteral("u") << QString() << refusal(kInvalidAccount);
    // The blank user id is sent but must count as missing, which leaves the request with nothing
    // to identify the account.
    QTest::newRow("neither user id nor hash")
        << QString() << false << QStringLiteral("a@b.com") << QStringLiteral("  ") << QString()
        << refusal(kInvalidAccount);
}

void TestSyncEngineAccount::approvalRefusals()
{
    QFETCH(QString, secret);
    QFETCH(bool, fromSelf);
    QFETCH(QString, email);
    QFETCH(QString, userId);
    QFETCH(QString, hash);
    QFETCH(QByteArray, expected);
    createEngine();
    const AccountLinkTicket issued = ticket();
    DeviceIdentity requester = phoneIdentity();
    // Only the device id is taken from the engine; name and fingerprint stay the phone's, so the
    // id alone must trigger the refusal.
    if (fromSelf)
        requester.deviceId = _engine->identity().deviceId;
    const Answer answer = approve(issued.sessionId, secret.isNull() ? issued.secret : secret, email,
        userId.isNull() ? std::nullopt : std::optional(userId),
        hash.isNull() ? std::nullopt : std::optional(hash), requester);
    QCOMPARE(answer.status, 400);
    QCOMPARE(answer.body, expected);
    // Nothing changed.
    QVERIFY(!_engine->accountSnapshot().isLoggedIn);
    QVERIFY(!_engine->identity().accountFingerprint);
    QVERIFY(!_engine->storage().readAccountEmail());
    // A refused attempt doesn't use up the ticket, so the phone can try again with the same code.
    QVERIFY(_engine->accountLinkTicket());
}

void TestSyncEngineAccount::approvalWithUserIdStoresTheAccount()
{
    createEngine();
    // A hash left from an earlier account. The approval brings none, so the old one must be
    // removed and not kept beside the new user id.
    _bed->secrets->items.insert(
        QStringLiteral("secure_account_credential_hash"), QStringLiteral("old"));
    const AccountLinkTicket issued = ticket();
    const Answer answer = approve(issued.sessionId, issued.secret, QStringLiteral(" Foo@Bar.COM "),
        QStringLiteral(" user-42 "), std::nullopt);
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.body, QByteArray(R"({"ok":true})"));

    const QString fingerprint = AccountIdentityService::fingerprintForEmail("foo@bar.com");
    QCOMPARE(_engine->storage().readAccountEmail(), QStringLiteral("foo@bar.com"));
    QCOMPARE(_engine->storage().readAccountUserId(), QStringLiteral("user-42"));
    QVERIFY(!_engine->storage().readAccountCredentialHash());
    QVERIFY(!_bed->secrets->items.contains(QStringLiteral("secure_account_credential_hash")));
    QCOMPARE(_engine->identity().accountFingerprint, fingerprint);
    const AccountSnapshot snapshot = _engine->accountSnapshot();
    QVERIFY(snapshot.isLoggedIn);
    QCOMPARE(snapshot.accountEmail, QStringLiteral("foo@bar.com"));
    QCOMPARE(snapshot.accountFingerprint, fingerprint);
    // Unlike a refusal, a successful approval consumes the ticket.
    QVERIFY(!snapshot.accountLinkTicket);

    // 150 ms later the networking restarts and serves the identity with the fingerprint.
    _bed->scheduler.advanceMs(150);
    // The pointer is tested as well, since there may be no server object while the networking is
    // being restarted.
    QVERIFY(
        _bed->settle([&] { return _engine->httpServer() && _engine->httpServer()->isRunning(); }));
    QVERIFY(!_engine->lastError());
}

void TestSyncEngineAccount::approvalWithHashOnly()
{
    createEngine();
    const AccountLinkTicket issued = ticket();
    const Answer answer = approve(issued.sessionId, issued.secret, QStringLiteral("a@b.com"),
        std::nullopt, QStringLiteral(" hash-1 "));
    QCOMPARE(answer.status, 200);
    const QString fingerprint = AccountIdentityService::fingerprintForEmail("a@b.com");
    // With no user id in the request, the fingerprint of the e-mail takes its place.
    QCOMPARE(_engine->storage().readAccountUserId(), fingerprint);
    QCOMPARE(_engine->storage().readAccountCredentialHash(), QStringLiteral("hash-1"));
    QCOMPARE(_engine->identity().accountFingerprint, fingerprint);
}

void TestSyncEngineAccount::approvalMarksThePairedRequester()
{
    createEngine();
    PairedPeer peer;
    peer.identity = phoneIdentity();
    peer.host = QStringLiteral("127.0.0.9");
    peer.port = 49876;
    peer.token = QStringLiteral("token");
    // Goes straight into the engine's list in memory without being saved, so the peer found in
    // storage at the end was written because of the approval.
    Access::peers(*_engine).append(peer);
    const AccountLinkTicket issued = ticket();
    drain();
    const int before = _changes;
    QCOMPARE(approve(issued.sessionId, issued.secret, QStringLiteral("a@b.com"),
                 QStringLiteral("user-1"), std::nullopt)
                 .status,
        200);
    const QString fingerprint = AccountIdentityService::fingerprintForEmail("a@b.com");
    QCOMPARE(_engine->peers().first().identity.accountFingerprint, fingerprint);
    // Exact equality works because the manual clock hasn't moved since the approval.
    QCOMPARE(_engine->peers().first().updatedAtMs, _bed->scheduler.clock().nowMs());
    drain();
    QVERIFY(_changes > before);
    // The peers were stored with the fingerprint.
    run(Access::drainPersistenceQueue(*_engine));
    const auto stored = run(_engine->storage().readPeers());
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().identity.accountFingerprint, fingerprint);
}

void TestSyncEngineAccount::backendStates()
{
    // Set before the engine exists, so this is the account it finds on starting.
    _backend->state = FakeBackend::signedIn(QStringLiteral("user-1"), QStringLiteral(" A@B.com "));
    createEngine();
    drain();
    // The backend's address is trimmed but keeps its capitals, while the fingerprint matches the
    // lower-case form. An approval, by contrast, stores the address in lower case.
    QCOMPARE(_engine->accountSnapshot().accountEmail, QStringLiteral("A@B.com"));
    QCOMPARE(_engine->identity().accountFingerprint,
        AccountIdentityService::fingerprintForEmail("a@b.com"));

    // An account held by user id and e-mail (as a device link leaves it) survives a backend
    // that has no session.
    const int before = _changes;
    _backend->publish(BackendAccountState::signedOut(true));
    drain();
    QVERIFY(_engine->accountSnapshot().isLoggedIn);
    QCOMPARE(_changes, before);

    // One with a credential hash does not.
    const AccountLinkTicket issued = ticket();
    QCOMPARE(approve(issued.sessionId, issued.secret, QStringLiteral("c@d.com"), std::nullopt,
                 QStringLiteral("hash"))
                 .status,
        200);
    _backend->publish(BackendAccountState::signedOut(true));
    QVERIFY(_bed->settle([&] { return !_engine->accountSnapshot().isLoggedIn; }));
    // Pending writes have to finish before storage is read, or the old account could still be
    // found there.
    run(Access::drainPersistenceQueue(*_engine));
    drain();
    QVERIFY(!_engine->storage().readAccountEmail());
    QVERIFY(!_engine->storage().readAccountCredentialHash());
    QVERIFY(!_engine->identity().accountFingerprint);
}

void TestSyncEngineAccount::signOutClearsBackendAccount()
{
    // The account comes from the backend here, so signing out has to involve the backend too.
    _backend->state = FakeBackend::signedIn(QStringLiteral("user-1"), QStringLiteral("a@b.com"));
    _backend->failSignOut = true;
    createEngine();
    drain();
    QVERIFY(_engine->accountSnapshot().isLoggedIn);
    // Issued only so that signing out has an open ticket to drop.
    ticket();

    // The backend fails to sign out: the account goes here all the same, then the failure.
    auto outcome = observe(_engine->signOut());
    QVERIFY(_bed->settle(outcome));
    // The failure is observed and not rethrown, which lets the test go on to check what was
    // cleared locally.
    QVERIFY(outcome->failed());
    QCOMPARE(_backend->signOutCalls, 1);
    drain();
    QVERIFY(!_engine->accountSnapshot().isLoggedIn);
    QVERIFY(!_engine->accountLinkTicket());
    QVERIFY(!_engine->storage().readAccountUserId());
    QVERIFY(!_engine->identity().accountFingerprint);

    // Signed out at the backend already: the local branch alone, no backend call.
    run(_engine->signOut());
    // failSignOut is still set, so a second backend call would have thrown from run() as well as
    // raised the count.
    QCOMPARE(_backend->signOutCalls, 1);
}

// Needs no GUI, but does need the application object and event loop that this macro provides for
// timers, sockets and qWait().
QTEST_GUILESS_MAIN(TestSyncEngineAccount)
#include "tst_sync_engine_account.moc"
