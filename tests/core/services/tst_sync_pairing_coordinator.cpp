// The pairing flows of one device against a faked engine: a peer's accept saves the peer only
// for the session and code it was given, approvals and requests that cannot go out leave the
// reason in the last error, and the host's notifications follow the pending requests.

#include "core/async/scheduler.h"
#include "core/services/sync_exceptions.h"
#include "core/services/sync_pairing_coordinator.h"
#include "support/async_test_support.h"
#include "support/fake_engine_host.h"
#include "support/fake_pairing_context.h"

#include <QTest>

using namespace paxlume;
using paxlume::test::awaitResult;

namespace {

constexpr qint64 kNowMs = 1'700'000'000'000;

DeviceIdentity identity(const QString &deviceId, const QString &fingerprint)
{
    return DeviceIdentity {
        deviceId, deviceId + QStringLiteral(" laptop"), QStringLiteral("Linux"), fingerprint, {}};
}

DiscoveredPeer discoveredPeer(const DeviceIdentity &identity, const QString &host, qint64 port)
{
    DiscoveredPeer peer;
    peer.deviceId = identity.deviceId;
    peer.displayName = identity.displayName;
    peer.platform = identity.platform;
    peer.certFingerprint = identity.certFingerprint;
    peer.host = host;
    peer.port = port;
    return peer;
}

// A coordinator of the device "local" at kNowMs over a fake engine and a fake host.
struct Bed {
    Bed()
    {
        scheduler.manualClock().setNowMs(kNowMs);
        context.host = &host;
    }

    // A request this device sent to `peer`, as its answer registers it.
    PairingSession outgoingTo(const DiscoveredPeer &peer)
    {
        PairingSession session;
        session.sessionId = QStringLiteral("out-1");
        session.code = QStringLiteral("123456");
        session.createdAtMs = kNowMs;
        session.expiresAtMs = kNowMs + SyncPairingCoordinator::kSessionLifetimeMs;
        session.peer = identityOfDiscoveredPeer(peer);
        coordinator.registerOutgoingSession(peer, session);
        return session;
    }

    ManualScheduler scheduler;
    test::FakeEngineHost host;
    std::unique_ptr<test::FakePairingContext> ownedContext
        = std::make_unique<test::FakePairingContext>(
            identity(QStringLiteral("local"), QStringLiteral("cc33")));
    test::FakePairingContext &context = *ownedContext;
    SyncPairingCoordinator coordinator {std::move(ownedContext), scheduler};
};

const DeviceIdentity kPhone = identity(QStringLiteral("phone"), QStringLiteral("aa11"));

} // namespace

class TestSyncPairingCoordinator : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The peer's accept saves it with its token, at the address discovery lists for it when
    // that host holds the pinned certificate, else where the accept came from.
    void acceptFromPeerSavesThePeer_data()
    {
        QTest::addColumn<bool>("discovered");
        QTest::addColumn<QString>("host");
        QTest::addColumn<qint64>("port");
        QTest::newRow("discovered") << true << QStringLiteral("10.0.0.7") << qint64(49000);
        QTest::newRow("from the accept") << false << QStringLiteral("10.0.0.9") << qint64(41000);
    }
    void acceptFromPeerSavesThePeer()
    {
        QFETCH(bool, discovered);
        QFETCH(QString, host);
        QFETCH(qint64, port);
        Bed bed;
        const DiscoveredPeer target = discoveredPeer(kPhone, QStringLiteral("10.0.0.7"), 49000);
        const PairingSession session = bed.outgoingTo(target);
        if (discovered)
            bed.context.discovered = {target};
        bed.context.lastError = QStringLiteral("old");

        awaitResult(bed.coordinator.onPairAccept(kPhone, QStringLiteral("10.0.0.9"), 41000,
            session.sessionId, session.code, QStringLiteral("peer-token")));

        QCOMPARE(bed.context.peers.size(), 1);
        const PairedPeer &peer = bed.context.peers.first();
        QCOMPARE(peer.identity.deviceId, kPhone.deviceId);
        QCOMPARE(peer.token, QStringLiteral("peer-token"));
        QCOMPARE(peer.host, host);
        QCOMPARE(peer.port, port);
        QVERIFY(bed.coordinator.outgoingSessions().isEmpty());
        QVERIFY(!bed.context.lastError);
        QCOMPARE(
            bed.context.recordedKinds, QStringList {QStringLiteral("device_pairing_completed")});
    }

    // An accept that does not match the pending request in every part is refused and changes
    // nothing.
    void mismatchedAcceptIsRefused_data()
    {
        QTest::addColumn<QString>("sessionId");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("fingerprint");
        QTest::addColumn<QString>("token");
        QTest::addColumn<qint64>("laterMs");
        const QString id = QStringLiteral("out-1");
        const QString code = QStringLiteral("123456");
        const QString pin = kPhone.certFingerprint;
        const QString token = QStringLiteral("peer-token");
        QTest::newRow("wrong code") << id << QStringLiteral("654321") << pin << token << qint64(0);
        QTest::newRow("other session")
            << QStringLiteral("out-2") << code << pin << token << qint64(0);
        QTest::newRow("other certificate")
            << id << code << QStringLiteral("ee55") << token << qint64(0);
        QTest::newRow("no token") << id << code << pin << QString() << qint64(0);
        QTest::newRow("expired") << id << code << pin << token
                                 << SyncPairingCoordinator::kSessionLifetimeMs + 1;
    }
    void mismatchedAcceptIsRefused()
    {
        QFETCH(QString, sessionId);
        QFETCH(QString, code);
        QFETCH(QString, fingerprint);
        QFETCH(QString, token);
        QFETCH(qint64, laterMs);
        Bed bed;
        bed.outgoingTo(discoveredPeer(kPhone, QStringLiteral("10.0.0.7"), 49000));
        // The clock alone moves: the expired session is still held, as between its expiry and
        // the timer that removes it.
        bed.scheduler.manualClock().setNowMs(kNowMs + laterMs);
        DeviceIdentity responder = kPhone;
        responder.certFingerprint = fingerprint;

        const auto outcome = test::observe(bed.coordinator.onPairAccept(
            responder, QStringLiteral("10.0.0.9"), 41000, sessionId, code, token));
        QVERIFY(test::waitDone(outcome));
        const auto refused = test::failureAs<HttpException>(*outcome);
        QVERIFY(refused);
        QCOMPARE(refused->message(),
            QString::fromLatin1(SyncPairingCoordinator::kSessionMismatchMessage));
        QVERIFY(bed.context.peers.isEmpty());
        QCOMPARE(bed.coordinator.outgoingSessions().size(), 1);
    }

    // Approving what is no longer pending sends nothing and says so.
    void approvingAGoneRequest_data()
    {
        QTest::addColumn<QString>("sessionId");
        QTest::addColumn<qint64>("laterMs");
        QTest::newRow("other session") << QStringLiteral("stale") << qint64(0);
        QTest::newRow("expired") << QString() << SyncPairingCoordinator::kSessionLifetimeMs + 1;
    }
    void approvingAGoneRequest()
    {
        QFETCH(QString, sessionId);
        QFETCH(qint64, laterMs);
        Bed bed;
        PairingSession session
            = bed.coordinator.handleIncomingPairRequest(kPhone, QStringLiteral("10.0.0.9"), 41000);
        if (!sessionId.isEmpty())
            session.sessionId = sessionId;
        bed.scheduler.manualClock().setNowMs(kNowMs + laterMs);

        QVERIFY(!awaitResult(bed.coordinator.acceptIncomingSession(session)));
        QCOMPARE(bed.context.lastError,
            QString::fromLatin1(SyncPairingCoordinator::kRequestUnavailableMessage));
        QVERIFY(bed.context.peers.isEmpty());
    }

    // An approval that fails keeps the request and ends the approval: the user can try again.
    void failedApprovalCanBeRetried()
    {
        Bed bed;
        const PairingSession session
            = bed.coordinator.handleIncomingPairRequest(kPhone, QStringLiteral("10.0.0.9"), 41000);
        const QString expected
            = QStringLiteral("Unable to approve phone laptop: "
                             "SocketException: Local sync network is not running.");
        for (int attempt = 0; attempt < 2; ++attempt) {
            bed.context.lastError.reset();
            QVERIFY(!awaitResult(bed.coordinator.acceptIncomingSession(session)));
            QCOMPARE(bed.context.lastError, expected);
        }
        QCOMPARE(bed.coordinator.incomingSessions().size(), 1);
        QVERIFY(bed.context.peers.isEmpty());
        QCOMPARE(bed.context.recordedKinds.count(QStringLiteral("device_pairing_failed")), 2);
    }

    // What keeps a request from going out, in the last error.
    void requestPairingRefusals_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("error");
        QTest::newRow("paired") << QStringLiteral("paired")
                                << QStringLiteral("phone laptop is already trusted.");
        QTest::newRow("asked by it") << QStringLiteral("incoming")
                                     << QStringLiteral("Respond to the incoming request from "
                                                       "phone laptop instead.");
        QTest::newRow("no network")
            << QString()
            << QStringLiteral(
                   "Pair request failed: SocketException: Local sync network is not running.");
    }
    void requestPairingRefusals()
    {
        QFETCH(QString, situation);
        QFETCH(QString, error);
        Bed bed;
        if (situation == QLatin1String("paired")) {
            PairedPeer paired;
            paired.identity = kPhone;
            bed.context.peers = {paired};
        } else if (situation == QLatin1String("incoming")) {
            bed.coordinator.handleIncomingPairRequest(kPhone, QStringLiteral("10.0.0.9"), 41000);
        }
        const auto answer = awaitResult(bed.coordinator.requestPairing(
            discoveredPeer(kPhone, QStringLiteral("10.0.0.7"), 49000)));
        QVERIFY(!answer);
        QCOMPARE(bed.context.lastError, error);
        QVERIFY(bed.coordinator.outgoingSessions().isEmpty());
    }

    // One notification per live request, shown again only when what it shows changed, taken
    // back when the request goes; none while the engine does not run.
    void notificationsFollowRequests()
    {
        Bed bed;
        bed.context.running = false;
        const PairingSession session
            = bed.coordinator.handleIncomingPairRequest(kPhone, QStringLiteral("10.0.0.9"), 41000);
        const QString shown = QStringLiteral("showPairingRequestNotification ") + session.sessionId;
        awaitResult(bed.coordinator.syncNotifications());
        QVERIFY(bed.host.calls.isEmpty());

        bed.context.running = true;
        awaitResult(bed.coordinator.syncNotifications());
        awaitResult(bed.coordinator.syncNotifications());
        QCOMPARE(bed.host.calls, QStringList {shown});

        // A renewal moves the expiry: shown anew, under the same session.
        bed.scheduler.manualClock().setNowMs(kNowMs + 1000);
        bed.coordinator.handleIncomingPairRequest(kPhone, QStringLiteral("10.0.0.9"), 41000);
        awaitResult(bed.coordinator.syncNotifications());
        QCOMPARE(bed.host.calls, (QStringList {shown, shown}));

        bed.coordinator.removeIncomingSession(kPhone.deviceId);
        awaitResult(bed.coordinator.syncNotifications());
        awaitResult(bed.coordinator.syncNotifications());
        QCOMPARE(bed.host.calls,
            (QStringList {shown, shown,
                QStringLiteral("cancelPairingRequestNotification ") + session.sessionId}));
    }

    // A notification's button for a request that is gone takes the notification back.
    void notificationOfAGoneRequest()
    {
        Bed bed;
        awaitResult(bed.coordinator.acceptIncomingFromNotification(QStringLiteral("gone")));
        QCOMPARE(
            bed.host.calls, QStringList {QStringLiteral("cancelPairingRequestNotification gone")});
        QCOMPARE(bed.context.lastError,
            QString::fromLatin1(SyncPairingCoordinator::kRequestUnavailableMessage));
    }
};

QTEST_GUILESS_MAIN(TestSyncPairingCoordinator)
#include "tst_sync_pairing_coordinator.moc"
