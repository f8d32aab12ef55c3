// Two sync engines in one process pair, unpair and refuse bad pairing input over real TLS on
// this machine's loopback addresses, each with its own SQLite file, preferences file, in-memory
// secure store and manual scheduler, finding each other on one in-memory DNS-SD bus.

#include "support/async_test_support.h"
#include "support/engine_side.h"
#include "support/raw_https_client.h"
#include "support/recording_diagnostics.h"
#include "support/stub_tls_server.h"
#include "support/sync_engine_test_access.h"

#include "contract/peer_protocol.h"
#include "core/services/control/control_frame.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_engine_service.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

using Access = SyncEngineTestAccess;

// The text A's lastError() must hold after unpairing a device that cannot be reached. It is
// compared whole, so a change of one character in the service's wording fails the offline test.
constexpr auto kRemovedLocally = "Device removed locally. The other device will remove this "
                                 "pairing automatically when it reconnects.";

using Side = EngineSide;

// Compact form puts no spaces or line breaks between the tokens of the request body.
QByteArray jsonBody(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

// The fixture holds one fresh pair of engines per test. Helpers above the slots drive both engines
// together, because an answer on one side usually needs work on the other side first.
class TestSyncEnginePairing : public QObject {
    Q_OBJECT

private:
    // Both sides get this same bus, which is how they see each other. Tests can also take a
    // backend from it to advertise devices that have no engine behind them.
    std::shared_ptr<FakeDnsSdBus> _bus;
    // Two levels of access are in use on these pointers: `_a->` reaches the side itself (bed,
    // address, deviceId(), peerToken()), while `(*_a)->` goes through the side to its sync engine
    // service.
    std::unique_ptr<Side> _a;
    std::unique_ptr<Side> _b;
    // Made before the two sides and released after them, so whatever they report while starting up
    // or shutting down still falls within its life.
    std::unique_ptr<RecordingDiagnosticsScope> _diagnostics;

    // The list is built when the driver asks for it, not when the fixture is constructed, where
    // both pointers are still null. That lets one driver follow the new sides which init() makes
    // for each test.
    EngineDriver _driver {[this] { return std::vector<EngineSide *> {_a.get(), _b.get()}; }};

    // Callers must check the result, since a condition that does not come true is reported through
    // it. Waits for the control link mostly pass a step of 100, because the link comes up after a
    // delay; the others leave the step at 0.
    bool settle(const std::function<bool()> &done, qint64 stepMs = 0, int timeoutMs = 15'000)
    {
        return _driver.settle(done, stepMs, timeoutMs);
    }
    // Takes the task over and hands back its result, so a test can check a coroutine's outcome in
    // one expression. Both engines are driven meanwhile, which a request from one to the other
    // depends on.
    template <typename T>
    T run(QCoro::Task<T> task, qint64 stepMs = 0)
    {
        return _driver.run(std::move(task), stepMs);
    }
    void startEngine(Side &side) { _driver.start(side); }
    void stopEngine(Side &side) { _driver.stop(side); }

    // Returns a copy, so the result stays valid when the engine's list changes later. An unknown
    // id gives nullopt, which reads as false in the wait conditions.
    std::optional<DiscoveredPeer> discovered(Side &side, const QString &deviceId)
    {
        for (const DiscoveredPeer &peer : side->discoveredPeers()) {
            if (peer.deviceId == deviceId)
                return peer;
        }
        return std::nullopt;
    }

    // Both directions have to hold. Tests dereference discovered() without a further check
    // afterwards, and that is valid only once the peer is listed.
    bool discoverEachOther()
    {
        return settle(
            [&] { return discovered(*_a, _b->deviceId()) && discovered(*_b, _a->deviceId()); });
    }

    // A requests, B accepts.
    void pair()
    {
        // The checks in this helper return from pair() alone. After a failure the calling test is
        // marked as failed but carries on with its next line.
        QVERIFY(discoverEachOther());
        const auto session = run((*_a)->requestPairing(*discovered(*_a, _b->deviceId())));
        QVERIFY(session);
        // The size is checked before first() is called, which must not be used on an empty list.
        QCOMPARE((*_b)->incomingPairingSessions().size(), 1);
        QVERIFY(run((*_b)->acceptIncomingSession((*_b)->incomingPairingSessions().first())));
        // No wait is needed here: accepting includes delivering the approval to A, so both lists
        // are filled when the call ends.
        QCOMPARE((*_a)->peers().size(), 1);
        QCOMPARE((*_b)->peers().size(), 1);
    }

    // The whole list is compared, so an empty list and a list with a second device both count as
    // not connected.
    bool connectedTo(Side &side, const QString &deviceId)
    {
        return side->syncSnapshot().connectedDeviceIds == QStringList {deviceId};
    }

    // QVERIFY expands to a plain `return;` and cannot be used in a function that returns a value.
    // Failures therefore go to qFatal, which ends the whole test program and not just this test.
    RawHttpsClient &post(RawHttpsClient &client, const QByteArray &path, const QJsonObject &body)
    {
        if (!client.connectEncrypted())
            qFatal("no TLS connection");
        // The header name and version come from the protocol's own constants, so these handwritten
        // requests keep in step with what the engines expect when the version changes.
        client.write(rawRequest("POST", path,
            {{QByteArray(peer_protocol::kProtocolHeader),
                 QByteArray(peer_protocol::kProtocolVersion)},
                {"content-type", "application/json"}},
            jsonBody(body)));
        if (!client.waitForResponse())
            qFatal("no answer");
        return client;
    }

private Q_SLOTS:
    // Qt Test calls init() and cleanup() around every test function, and around every row of a
    // test that has a _data function, so no pairing carries over from one row to the next.
    void init();
    void cleanup();

    void pairThenUnpairOnline_data();
    void pairThenUnpairOnline();
    void pairUnpairAndPairAgain();
    void approvalFallsBackToDiscoveryRoute();
    void helloWithAnotherCertificateChangesNothing();
    void advertisementsThatDoNotVerifyAreNotListed();
    void offlineUnpairNoticeSurvivesRestartAndIsDelivered();
    void unpairAnsweredUnauthorizedCountsAsDelivered();
    void doubleAcceptSendsOneToken();
    void renewalKeepsIdAndCodeAndShowsAgain();
    void expiryClearsBothSides();
    void remoteRejectAndCancel_data();
    void remoteRejectAndCancel();
    void stoppedPeerGivesLocalTexts();
    void collisionKeepsOneSession();
    void badPairRequests_data();
    void badPairRequests();
    void forgedAcceptIsRefused_data();
    void forgedAcceptIsRefused();
    void unknownRejectOrCancelIsIgnored();
};

// The order matters: the diagnostics scope and the bus must exist before the sides are built and
// started.
void TestSyncEnginePairing::init()
{
    _diagnostics = std::make_unique<RecordingDiagnosticsScope>();
    _bus = std::make_shared<FakeDnsSdBus>();
    _a = std::make_unique<Side>(0, QStringLiteral("Alpha"), QStringLiteral("127.0.0.2"), _bus);
    _b = std::make_unique<Side>(1, QStringLiteral("Bravo"), QStringLiteral("127.0.0.3"), _bus);
    startEngine(*_a);
    startEngine(*_b);
}

// Both engines are stopped while both sides still exist, and only then are the sides destroyed. A
// test that fails halfway also ends up here, perhaps with one engine already stopped.
void TestSyncEnginePairing::cleanup()
{
    if (_a)
        stopEngine(*_a);
    if (_b)
        stopEngine(*_b);
    // Everything of both sides goes at once: shut-down ended every peer call in flight.
    _a.reset();
    _b.reset();
    _diagnostics.reset();
}

// Pairing is not symmetric, since one side asks and the other approves, so unpairing is tried from
// each end.
void TestSyncEnginePairing::pairThenUnpairOnline_data()
{
    QTest::addColumn<bool>("requesterUnpairs");
    QTest::newRow("the requester unpairs") << true;
    QTest::newRow("the responder unpairs") << false;
}

// Follows one pairing through its whole life: request, notification, approval, token storage,
// control link, then unpairing while both devices are reachable.
void TestSyncEnginePairing::pairThenUnpairOnline()
{
    QFETCH(bool, requesterUnpairs);
    QVERIFY(discoverEachOther());
    const auto session = run((*_a)->requestPairing(*discovered(*_a, _b->deviceId())));
    QVERIFY(session);
    QCOMPARE(session->code.size(), 6);
    QCOMPARE((*_a)->outgoingPairingSessions().size(), 1);

    // One notification on B, for that session.
    const QString shown = QStringLiteral("showPairingRequestNotification ") + session->sessionId;
    // The wait ends at the first notification, and the count after it then makes sure that it was
    // not shown twice.
    QVERIFY(settle([&] { return _b->bed.host->calls.contains(shown); }));
    QCOMPARE(_b->bed.host->calls.count(shown), 1);
    // Both sides must hold the same session id and code, as the user compares the code on the two
    // screens. The peer in B's session is A, the device that asked.
    const PairingSession incoming = (*_b)->incomingPairingSessions().first();
    QCOMPARE(incoming.sessionId, session->sessionId);
    QCOMPARE(incoming.code, session->code);
    QCOMPARE(incoming.peer.deviceId, _a->deviceId());

    QVERIFY(run((*_b)->acceptIncomingSession(incoming)));
    QVERIFY(!(*_b)->lastError());
    QCOMPARE((*_a)->peers().size(), 1);
    QCOMPARE((*_b)->peers().size(), 1);
    QVERIFY((*_a)->outgoingPairingSessions().isEmpty());
    QVERIFY((*_b)->incomingPairingSessions().isEmpty());
    // The same new token on both sides, in the secure stores only.
    QVERIFY(settle([&] {
        return !_a->peerToken(_b->deviceId()).isEmpty() && !_b->peerToken(_a->deviceId()).isEmpty();
    }));
    // The token is read from A's secure store and then compared with B's store and with the peer A
    // holds in memory, so all three places must agree.
    const QString token = _a->peerToken(_b->deviceId());
    QCOMPARE(token.size(), 32);
    QCOMPARE(_b->peerToken(_a->deviceId()), token);
    QCOMPARE((*_a)->peers().first().token, token);
    // The files are searched as raw bytes without parsing them, so a token written in plain text
    // is found whatever key or column it sits in.
    for (Side *side : {_a.get(), _b.get()}) {
        QFile preferences(side->bed.preferencesPath());
        QVERIFY(preferences.open(QIODevice::ReadOnly));
        QVERIFY(!preferences.readAll().contains(token.toUtf8()));
        QFile database(side->bed.databasePath());
        QVERIFY(database.open(QIODevice::ReadOnly));
        QVERIFY(!database.readAll().contains(token.toUtf8()));
    }
    // The notification goes; the control link comes up and both see each other connected.
    QVERIFY(settle([&] {
        return _b->bed.host->calls.contains(
            QStringLiteral("cancelPairingRequestNotification ") + session->sessionId);
    }));
    // The two ends learn of the link separately, so both snapshots are waited for.
    QVERIFY(settle(
        [&] { return connectedTo(*_a, _b->deviceId()) && connectedTo(*_b, _a->deviceId()); }, 100));
    QVERIFY(_diagnostics->find(QStringLiteral("device_pairing_requested")));
    QVERIFY(_diagnostics->find(QStringLiteral("device_pairing_completed")));

    // The rest of the test is written once in terms of from and to. With requesterUnpairs true,
    // from is A and to is B; with false they are swapped.
    Side &from = requesterUnpairs ? *_a : *_b;
    Side &to = requesterUnpairs ? *_b : *_a;
    run(from->unpair(to.deviceId()));
    QVERIFY(!from->lastError());
    // The unpairing side has dropped the peer by the time the call returns. The other side acts on
    // a notice, so its list is waited for.
    QVERIFY(from->peers().isEmpty());
    QVERIFY(settle([&] { return to->peers().isEmpty(); }));
    QVERIFY(settle([&] {
        return from.peerToken(to.deviceId()).isEmpty() && to.peerToken(from.deviceId()).isEmpty();
    }));
    // The notice was delivered at once, so none may stay stored for a later attempt, unlike in the
    // offline test.
    QVERIFY(from->storage().readPendingRemoteUnpairs().isEmpty());
    QVERIFY(settle([&] {
        return from->syncSnapshot().connectedDeviceIds.isEmpty()
            && to->syncSnapshot().connectedDeviceIds.isEmpty();
    }));
}

// Checks that a finished unpairing leaves nothing behind, neither an old token nor a stored notice
// nor a failed dial, that gets in the way of a second pairing of the same two devices.
void TestSyncEnginePairing::pairUnpairAndPairAgain()
{
    pair();
    QVERIFY(settle(
        [&] { return connectedTo(*_a, _b->deviceId()) && connectedTo(*_b, _a->deviceId()); }, 100));
    // Copied now, because the peer entry it comes from is removed by the unpairing below.
    const QString firstToken = (*_a)->peers().first().token;
    // The device that dials the link unpairs: its notice goes over the link, and its retry
    // dial is refused by the other side, which has forgotten the pairing by then.
    Side &dialer = _a->deviceId() < _b->deviceId() ? *_a : *_b;
    // dialer is a reference, so its address is compared with A's to find out which of the two
    // sides is left over.
    Side &other = &dialer == _a.get() ? *_b : *_a;
    run(dialer->unpair(other.deviceId()));
    QVERIFY(!dialer->lastError());
    QVERIFY(settle([&] { return other->peers().isEmpty(); }));

    // Both sides start over: a new request, a new session and a new token.
    pair();
    QVERIFY(!(*_a)->lastError());
    const QString secondToken = (*_a)->peers().first().token;
    QCOMPARE(secondToken.size(), 32);
    // A repeated token would mean that the old pairing had been revived and not replaced.
    QVERIFY(secondToken != firstToken);
    QCOMPARE((*_b)->peers().first().token, secondToken);
    QVERIFY(settle([&] {
        return _a->peerToken(_b->deviceId()) == secondToken
            && _b->peerToken(_a->deviceId()) == secondToken;
    }));
    // The link comes up with the refresh 400 ms after the pairing, whatever failed before it.
    _a->bed.scheduler.advanceMs(400);
    // Each side has its own manual scheduler, so advancing A's clock does nothing for B's refresh.
    _b->bed.scheduler.advanceMs(400);
    QVERIFY(settle(
        [&] { return connectedTo(*_a, _b->deviceId()) && connectedTo(*_b, _a->deviceId()); }));
    // A notice left over from the first unpairing would still name the device that has just been
    // paired again.
    QVERIFY((*_a)->storage().readPendingRemoteUnpairs().isEmpty());
    QVERIFY((*_b)->storage().readPendingRemoteUnpairs().isEmpty());
}

void TestSyncEnginePairing::approvalFallsBackToDiscoveryRoute()
{
    QVERIFY(discoverEachOther());
    // The request that opened B's pending pairing came from another address and names a port
    // where nothing listens (A's own request then only renews it): the request route of the
    // approval fails, and the address where B discovered A's certificate serves.
    const quint16 deadPort = freeLoopbackPort();
    RawHttpsClient client(
        _b->bed.apiPort, QStringLiteral("127.0.0.1"), QHostAddress(QStringLiteral("127.0.0.9")));
    // The identity is A's real one, so B opens the session for A's device id and certificate. Only
    // the way back to the requester, its address and port, is wrong.
    post(client, "/pair/request",
        {{QStringLiteral("requester"), identityJson((*_a)->identity())},
            {QStringLiteral("requesterPort"), int(deadPort)}});
    QCOMPARE(client.status(), 200);
    const auto session = run((*_a)->requestPairing(*discovered(*_a, _b->deviceId())));
    QVERIFY(session);
    // The equal session id shows that A's own request joined the session opened by the raw client
    // and did not start a second one.
    const PairingSession incoming = (*_b)->incomingPairingSessions().first();
    QCOMPARE(incoming.sessionId, session->sessionId);

    QVERIFY(run((*_b)->acceptIncomingSession(incoming)));
    QCOMPARE((*_a)->peers().size(), 1);
    const PairedPeer stored = (*_b)->peers().first();
    QCOMPARE(stored.host, _a->address);
    QCOMPARE(stored.port, qint64(_a->bed.apiPort));
    const RecordedDiagnostic *fallback
        = _diagnostics->find(QStringLiteral("device_pairing_route_fallback_used"));
    // The diagnostic names both routes: the one used as the target and the one that failed as the
    // original requester.
    QVERIFY(fallback);
    QCOMPARE(fallback->context.value(QStringLiteral("target_source")).toString(),
        QStringLiteral("discovery_route"));
    QCOMPARE(fallback->context.value(QStringLiteral("target_host")).toString(), _a->address);
    QCOMPARE(fallback->context.value(QStringLiteral("original_requester_host")).toString(),
        QStringLiteral("127.0.0.9"));
    QCOMPARE(fallback->context.value(QStringLiteral("original_requester_port")).toLongLong(),
        qint64(deadPort));
}

void TestSyncEnginePairing::helloWithAnotherCertificateChangesNothing()
{
    pair();
    // The token reaches B's secure store some time after pair() returns, so its full length of 32
    // characters is waited for.
    QVERIFY(settle([&] { return _b->peerToken(_a->deviceId()).size() == 32; }));
    // No link of A's is registered on B (the links come up only after a delay), so nothing
    // settles the impostor's link away as a duplicate.
    run((*_b)->controlChannel()->disconnectPeer(_a->deviceId()));
    // A copy of the entry as it stood before the impostor calls, to compare with afterwards.
    const PairedPeer before = (*_b)->peers().first();

    // Someone who holds A's pair token but not A's certificate dials B from elsewhere.
    DeviceIdentity claimed = (*_a)->identity();
    // "ff" repeated 32 times gives 64 hex digits, as long as a SHA-256 fingerprint but not A's.
    // The changed display name would show up in B's entry if the claimed identity were taken over.
    claimed.certFingerprint = QStringLiteral("ff").repeated(32);
    claimed.displayName = QStringLiteral("Impostor");
    // The control link listens one port above the API port. The sum is an int, so it is converted
    // back to the port type.
    RawHttpsClient client(quint16(_b->bed.apiPort + 1), QStringLiteral("127.0.0.1"),
        QHostAddress(QStringLiteral("127.0.0.9")));
    QVERIFY(client.connectEncrypted());
    // The device id and the token are the right ones, so B can tell this caller from A by its
    // certificate alone.
    client.write(encodeControlRequest(QStringLiteral("h-1"), QStringLiteral("hello"),
        helloPayload(ControlHello {_a->deviceId(), before.token, claimed})));
    // B has to answer the hello by closing the connection.
    QVERIFY(client.waitForClosed());

    QVERIFY(settle([] { return true; }));
    // The real A may move the stored endpoint meanwhile (its link, discovery); the impostor's
    // address and claims never get in.
    const QString impostorHost = QStringLiteral("127.0.0.9");
    const PairedPeer after = (*_b)->peers().first();
    QVERIFY(after.host != impostorHost);
    QCOMPARE(after.identity.certFingerprint, before.identity.certFingerprint);
    QCOMPARE(after.identity.displayName, before.identity.displayName);
    // The stored list is read as well, because the impostor's address could otherwise reach the
    // database without showing in memory.
    QVERIFY(run((*_b)->storage().readPeers()).first().host != impostorHost);
}

void TestSyncEnginePairing::advertisementsThatDoNotVerifyAreNotListed()
{
    QVERIFY(discoverEachOther());
    // Two more advertisements from B's address: one under another device id, one with a
    // certificate that B's server does not present.
    const auto elsewhere = _bus->backend(_b->address);
    const QString bFingerprint = (*_b)->identity().certFingerprint;
    // The port and fingerprint are B's real ones, so the certificate check passes. The device that
    // answers then gives B's id and not "ghost-device", which is the mismatch case.
    auto ghost = elsewhere->createAdvertiser(makePeerService(QStringLiteral("ghost-device"),
        QString(), _b->address, QStringLiteral("Ghost"), _b->bed.apiPort, bFingerprint));
    // The fingerprint is made up, so the check already fails at the certificate. This gives the
    // failed case and not the mismatch.
    auto stale = elsewhere->createAdvertiser(
        makePeerService(QStringLiteral("stale-device"), QString(), _b->address,
            QStringLiteral("Stale"), _b->bed.apiPort, QStringLiteral("ab").repeated(32)));
    run(ghost->start());
    run(stale->start());

    // Both verdicts are waited for first. Before that, the two devices would be missing from the
    // list simply because they had not been checked yet.
    QVERIFY(settle([&] {
        return _diagnostics->find(QStringLiteral("discovery_peer_verification_mismatch"))
            && _diagnostics->find(QStringLiteral("discovery_peer_verification_failed"));
    }));
    const RecordedDiagnostic *mismatch
        = _diagnostics->find(QStringLiteral("discovery_peer_verification_mismatch"));
    QCOMPARE(mismatch->level, QStringLiteral("warning"));
    QCOMPARE(mismatch->context.value(QStringLiteral("expected_device_id")).toString(),
        QStringLiteral("ghost-device"));
    QCOMPARE(
        mismatch->context.value(QStringLiteral("actual_device_id")).toString(), _b->deviceId());
    QCOMPARE(mismatch->context.value(QStringLiteral("peer_host")).toString(), _b->address);
    const RecordedDiagnostic *failed
        = _diagnostics->find(QStringLiteral("discovery_peer_verification_failed"));
    QCOMPARE(failed->level, QStringLiteral("info"));
    QCOMPARE(failed->context.value(QStringLiteral("peer_device_id")).toString(),
        QStringLiteral("stale-device"));
    // The reason must be given, but its wording is left open.
    QVERIFY(!failed->context.value(QStringLiteral("failure_reason")).toString().isEmpty());
    QVERIFY(!discovered(*_a, QStringLiteral("ghost-device")));
    QVERIFY(!discovered(*_a, QStringLiteral("stale-device")));
    // B's genuine entry survives, although both refused advertisements point at its host and port.
    QVERIFY(discovered(*_a, _b->deviceId()));
    run(ghost->stop());
    run(stale->stop());
}

void TestSyncEnginePairing::offlineUnpairNoticeSurvivesRestartAndIsDelivered()
{
    pair();
    // Kept in a variable because the id is needed while B's engine is stopped.
    const QString bId = _b->deviceId();
    stopEngine(*_b);
    // A must have dropped B from its discovered devices before it unpairs, so that this really is
    // the offline case.
    QVERIFY(settle([&] { return !discovered(*_a, bId); }));

    run((*_a)->unpair(bId));
    // The pairing is gone locally in spite of the message: lastError() here tells the user about
    // the delay on the other device, while the peer list is already empty.
    QCOMPARE((*_a)->lastError(), std::optional(QString::fromLatin1(kRemovedLocally)));
    QVERIFY((*_a)->peers().isEmpty());

    // The notice is stored, read back after a restart, and delivered once B is back.
    stopEngine(*_a);
    startEngine(*_a);
    // The same side is started again on the same database, so the one entry found here was read
    // back from the file.
    QCOMPARE((*_a)->storage().readPendingRemoteUnpairs().size(), 1);
    QCOMPARE((*_a)->storage().readPendingRemoteUnpairs().first().deviceId, bId);
    // B gives the pairing up through the notice, or first through its own start-up ping, whose
    // pair token A refuses; the notice is dropped either way.
    startEngine(*_b);
    QVERIFY(settle([&] { return (*_b)->peers().isEmpty(); }));
    QVERIFY(settle([&] { return (*_a)->storage().readPendingRemoteUnpairs().isEmpty(); }));
}

void TestSyncEnginePairing::unpairAnsweredUnauthorizedCountsAsDelivered()
{
    pair();
    // B forgot the pairing already: it refuses A's control hello and answers A's notice 401.
    Access::peers(**_b).clear();
    run((*_a)->unpair(_b->deviceId()));
    // A 401 means that the other device no longer knows the pairing, which is what the notice was
    // for. So there is neither an error text nor a stored notice, unlike with an unreachable
    // device.
    QVERIFY(!(*_a)->lastError());
    QVERIFY((*_a)->peers().isEmpty());
    QVERIFY((*_a)->storage().readPendingRemoteUnpairs().isEmpty());
}

void TestSyncEnginePairing::doubleAcceptSendsOneToken()
{
    QVERIFY(discoverEachOther());
    QVERIFY(run((*_a)->requestPairing(*discovered(*_a, _b->deviceId()))));
    const PairingSession incoming = (*_b)->incomingPairingSessions().first();
    // The screen and the notification at once.
    auto fromScreen = observe((*_b)->acceptIncomingSession(incoming));
    // Built the way a tapped notification button reports itself: an action name, with the session
    // id as its parameter.
    ServiceAction action;
    action.action = QStringLiteral("ACCEPT_PAIRING");
    action.params.insert(QStringLiteral("sessionId"), incoming.sessionId);
    // Started without waiting for the first accept, so both are in progress together. settle()
    // then drives them until the two are done.
    auto fromNotification = observe(Access::onNotificationAction(**_b, action));
    QVERIFY(settle([&] { return fromScreen->done && fromNotification->done; }));
    QVERIFY(*fromScreen->value);
    QCOMPARE((*_b)->peers().size(), 1);
    QCOMPARE((*_a)->peers().size(), 1);
    // If each accept had made its own token, the two sides could end up holding different ones.
    QCOMPARE((*_a)->peers().first().token, (*_b)->peers().first().token);
}

void TestSyncEnginePairing::renewalKeepsIdAndCodeAndShowsAgain()
{
    QVERIFY(discoverEachOther());
    // Copied once and used for both requests, so the second differs from the first in nothing but
    // the time.
    const DiscoveredPeer target = *discovered(*_a, _b->deviceId());
    const auto first = run((*_a)->requestPairing(target));
    QVERIFY(first);
    const QString shown = QStringLiteral("showPairingRequestNotification ") + first->sessionId;
    QVERIFY(settle([&] { return _b->bed.host->calls.count(shown) == 1; }));

    // A forgets its request (as after a restart) and asks again 30 s later.
    _b->bed.scheduler.advanceMs(30'000);
    // With its session still registered, A would not be asking like a device that has forgotten
    // the request. B's session is left alone, since B is the one to recognise the repeat.
    Access::pairingCoordinator(**_a).clearSessions();
    const auto second = run((*_a)->requestPairing(target));
    QVERIFY(second);
    QCOMPARE(second->sessionId, first->sessionId);
    QCOMPARE(second->code, first->code);
    // Only B's clock was moved, so the expiry is counted on B's side. A session lives 120 s: first
    // asked at t it ends at t + 120 s, renewed at t + 30 s it ends at t + 150 s.
    QCOMPARE(second->expiresAtMs, first->expiresAtMs + 30'000);
    QCOMPARE((*_b)->incomingPairingSessions().size(), 1);
    // The same session id is shown a second time, so the count for this exact call goes from 1 to
    // 2.
    QVERIFY(settle([&] { return _b->bed.host->calls.count(shown) == 2; }));
}

// Each side expires its own session by its own clock, without a message from the other, so both
// schedulers have to be advanced.
void TestSyncEnginePairing::expiryClearsBothSides()
{
    QVERIFY(discoverEachOther());
    const auto session = run((*_a)->requestPairing(*discovered(*_a, _b->deviceId())));
    QVERIFY(session);
    // Still live in its expiry millisecond.
    _a->bed.scheduler.advanceMs(120'000);
    _b->bed.scheduler.advanceMs(120'000);
    QCOMPARE((*_a)->outgoingPairingSessions().size(), 1);
    QCOMPARE((*_b)->incomingPairingSessions().size(), 1);
    // At 120,000 ms both sessions were still listed; one millisecond later, at 120,001 ms, they
    // must be gone.
    _a->bed.scheduler.advanceMs(1);
    _b->bed.scheduler.advanceMs(1);
    QVERIFY((*_a)->outgoingPairingSessions().isEmpty());
    QVERIFY((*_b)->incomingPairingSessions().isEmpty());
    QVERIFY(settle([&] {
        return _b->bed.host->calls.contains(
            QStringLiteral("cancelPairingRequestNotification ") + session->sessionId);
    }));
}

// The text is what the device at the receiving end shows. The one that rejected or cancelled shows
// no error.
void TestSyncEnginePairing::remoteRejectAndCancel_data()
{
    QTest::addColumn<bool>("reject");
    QTest::addColumn<QString>("text");
    QTest::newRow("rejected") << true
                              << QStringLiteral("Pair request was declined on the other device.");
    QTest::newRow("cancelled") << false
                               << QStringLiteral("Pair request was cancelled before approval.");
}

void TestSyncEnginePairing::remoteRejectAndCancel()
{
    QFETCH(bool, reject);
    QFETCH(QString, text);
    QVERIFY(discoverEachOther());
    const auto session = run((*_a)->requestPairing(*discovered(*_a, _b->deviceId())));
    QVERIFY(session);
    if (reject) {
        // The rejection is delivered within this call, so A's text can be read straight afterwards
        // without a wait.
        run((*_b)->rejectIncomingSession((*_b)->incomingPairingSessions().first()));
        QVERIFY(!(*_b)->lastError());
        QCOMPARE((*_a)->lastError(), std::optional(text));
    } else {
        run((*_a)->cancelOutgoingSession(*session));
        QVERIFY(!(*_a)->lastError());
        QCOMPARE((*_b)->lastError(), std::optional(text));
    }
    QVERIFY((*_a)->outgoingPairingSessions().isEmpty());
    QVERIFY((*_b)->incomingPairingSessions().isEmpty());
}

void TestSyncEnginePairing::stoppedPeerGivesLocalTexts()
{
    QVERIFY(discoverEachOther());
    const auto session = run((*_a)->requestPairing(*discovered(*_a, _b->deviceId())));
    QVERIFY(session);
    // Taken before A's server stops, as the rejection below needs the session B received.
    const PairingSession incoming = (*_b)->incomingPairingSessions().first();
    // A's server goes away: B cannot deliver its answer.
    (*_a)->httpServer()->stop();
    // B drops the request even though its answer cannot be delivered, and the text says that the
    // requester does not know.
    run((*_b)->rejectIncomingSession(incoming));
    QCOMPARE((*_b)->lastError(),
        std::optional(QStringLiteral(
            "Pair request dismissed locally, but the requester did not receive the rejection.")));
    (*_b)->httpServer()->stop();
    // B's rejection did not arrive, so A still has its outgoing session to cancel. With B's server
    // stopped as well, this notice fails in the same way.
    run((*_a)->cancelOutgoingSession(*session));
    QCOMPARE((*_a)->lastError(),
        std::optional(QStringLiteral("Pair request cancelled locally, but the other device did "
                                     "not receive the cancellation.")));
}

// When two devices ask each other at the same time, the device ids decide: the request of the one
// that sorts first wins. Both orders of arrival are played through.
void TestSyncEnginePairing::collisionKeepsOneSession()
{
    QVERIFY(discoverEachOther());
    // Ids are compared here as the engines do it, so the test holds whichever of the two ids
    // happens to sort first.
    Side &first = _a->deviceId() < _b->deviceId() ? *_a : *_b;
    Side &later = &first == _a.get() ? *_b : *_a;
    // Each side's request in flight while the other one's arrives: staged as a live outgoing
    // session that the other side has not seen.
    const auto stageOutgoing = [](Side &from, const DiscoveredPeer &to) {
        // The session is registered straight with the coordinator and nothing is sent. The expiry
        // is 120 s after the side's own current time, so it counts as live when the other request
        // arrives.
        PairingSession session;
        session.sessionId = QStringLiteral("staged");
        session.code = QStringLiteral("123456");
        session.createdAtMs = from.bed.scheduler.clock().nowMs();
        session.expiresAtMs = session.createdAtMs + 120'000;
        session.peer = identityOfDiscoveredPeer(to);
        Access::pairingCoordinator(*from).registerOutgoingSession(to, session);
    };

    // The later-sorting device drops its own request and shows the other one's.
    stageOutgoing(later, *discovered(later, first.deviceId()));
    QVERIFY(run(first->requestPairing(*discovered(first, later.deviceId()))));
    // The staged request is gone from the later device and the incoming one has taken its place.
    QVERIFY(later->outgoingPairingSessions().isEmpty());
    QCOMPARE(later->incomingPairingSessions().size(), 1);

    // The first-sorting device refuses the other one's request.
    Access::pairingCoordinator(*first).clearSessions();
    Access::pairingCoordinator(*later).clearSessions();
    stageOutgoing(first, *discovered(first, later.deviceId()));
    QVERIFY(!run(later->requestPairing(*discovered(later, first.deviceId()))));
    // The text joins a local prefix with the reason sent back by the other device, so the two
    // parts are checked separately.
    QVERIFY(later->lastError()->startsWith(QStringLiteral("Pair request failed: ")));
    QVERIFY(later->lastError()->contains(
        QStringLiteral("Pair request already exists in the opposite direction.")));
    // Counted over both devices and both directions: the staged session on first is the 1, and the
    // refused request left nothing on either side.
    QCOMPARE(first->outgoingPairingSessions().size() + first->incomingPairingSessions().size()
            + later->outgoingPairingSessions().size() + later->incomingPairingSessions().size(),
        1);
}

void TestSyncEnginePairing::badPairRequests_data()
{
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QString>("fingerprint");
    QTest::newRow("blank id") << QStringLiteral("  ") << QStringLiteral("ab12");
    QTest::newRow("blank fingerprint") << QStringLiteral("stranger") << QString();
    // Qt Test calls the data function before init(), when B does not exist yet and its id cannot
    // be read. A null string stands in for it and is replaced in the test.
    QTest::newRow("our own id") << QString() << QStringLiteral("ab12");
}

void TestSyncEnginePairing::badPairRequests()
{
    QFETCH(QString, deviceId);
    QFETCH(QString, fingerprint);
    // Tests for null and not for empty or blank, so the "blank id" row keeps its two spaces.
    if (deviceId.isNull())
        deviceId = _b->deviceId();
    RawHttpsClient client(_b->bed.apiPort);
    // The name, platform and port are filled in, so each row is refused for the one field it is
    // about.
    post(client, "/pair/request",
        {{QStringLiteral("requester"),
             identityJson({deviceId, QStringLiteral("Stranger"), QStringLiteral("Linux"),
                 fingerprint, std::nullopt})},
            {QStringLiteral("requesterPort"), 1234}});
    QCOMPARE(client.status(), 400);
    QVERIFY(settle([] { return true; }));
    QVERIFY((*_b)->incomingPairingSessions().isEmpty());
    // A refused request must not reach the user either, so no notification call of this kind may
    // be recorded for any session id.
    for (const QString &call : std::as_const(_b->bed.host->calls))
        QVERIFY(!call.startsWith(QStringLiteral("showPairingRequestNotification")));
}

// Each row spoils one part of an otherwise fitting approval, so neither check can hide behind the
// other.
void TestSyncEnginePairing::forgedAcceptIsRefused_data()
{
    QTest::addColumn<bool>("wrongCode");
    QTest::newRow("wrong code") << true;
    QTest::newRow("another certificate") << false;
}

void TestSyncEnginePairing::forgedAcceptIsRefused()
{
    QFETCH(bool, wrongCode);
    QVERIFY(discoverEachOther());
    const auto session = run((*_a)->requestPairing(*discovered(*_a, _b->deviceId())));
    QVERIFY(session);
    DeviceIdentity responder = (*_b)->identity();
    if (!wrongCode)
        responder.certFingerprint = QStringLiteral("ff").repeated(32);
    QString code = session->code;
    // The real code might be "000000" by chance. In that case "000001" is sent; for a code such as
    // "482913" it is "000000". Either way the code is six digits long and wrong.
    if (wrongCode)
        code = code == QStringLiteral("000000") ? QStringLiteral("000001")
                                                : QStringLiteral("000000");
    RawHttpsClient client(_a->bed.apiPort);
    // The session id is the real one and the token has the usual 32 characters, so the refusal
    // cannot come from those fields.
    post(client, "/pair/accept",
        {{QStringLiteral("responder"), identityJson(responder)},
            {QStringLiteral("responderPort"), int(_b->bed.apiPort)},
            {QStringLiteral("sessionId"), session->sessionId}, {QStringLiteral("code"), code},
            {QStringLiteral("responderToken"), QStringLiteral("x").repeated(32)}});
    QCOMPARE(client.status(), 400);
    QVERIFY(client.body().contains("Invalid pairing approval (session mismatch)"));
    QVERIFY((*_a)->peers().isEmpty());
    // The forged approval does not use up A's request: it stays open for the real answer from B.
    QCOMPARE((*_a)->outgoingPairingSessions().size(), 1);
}

void TestSyncEnginePairing::unknownRejectOrCancelIsIgnored()
{
    // An unknown session id is answered as a success on both paths, as the session may have
    // expired or been closed already.
    for (const QByteArray &path : {QByteArray("/pair/reject"), QByteArray("/pair/cancel")}) {
        RawHttpsClient client(_a->bed.apiPort);
        post(client, path, {{QStringLiteral("sessionId"), QStringLiteral("no-such-session")}});
        QCOMPARE(client.status(), 200);
        // The body is matched as text, so this relies on the answer being compact JSON with no
        // space after the colon.
        QVERIFY(client.body().contains("\"ok\":true"));
    }
    QVERIFY(settle([] { return true; }));
    // The user is not told about it, and it is not recorded as a failed pairing.
    QVERIFY(!(*_a)->lastError());
    QVERIFY(!_diagnostics->find(QStringLiteral("device_pairing_failed")));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestSyncEnginePairing)
#include "tst_sync_engine_pairing.moc"
