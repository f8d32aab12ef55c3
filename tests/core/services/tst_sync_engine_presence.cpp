// Presence and "Pause sync" between real sync engines in one process: each has its own SQLite
// file, preferences file, in-memory secure store and manual scheduler, they talk over real TLS
// on loopback addresses 127.0.0.2 and up, and find each other on one in-memory DNS-SD bus.

#include "support/async_test_support.h"
#include "support/engine_side.h"
#include "support/engine_test_bed.h"
#include "support/raw_https_client.h"
#include "support/recording_diagnostics.h"
#include "support/stub_tls_server.h"
#include "support/sync_engine_test_access.h"
#include "support/test_certificates.h"

#include "contract/peer_protocol.h"
#include "core/services/discovery_service.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_engine_service.h"
#include "core/services/sync_network.h"
#include "core/services/sync_pairing_coordinator.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

using Access = SyncEngineTestAccess;

constexpr qint64 kNearbyWindowMs = 45'000;

QByteArray jsonBody(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// What a host of the network claims in order to take a device's place.
enum class Impersonation {
    // A paired device's id with the host's own certificate, stating no fingerprint at all.
    pairedIdBlankFingerprint,
    // The same, stating its own fingerprint honestly.
    pairedIdOwnFingerprint,
    // The same, claiming the paired device's fingerprint, which its certificate cannot prove.
    pairedIdVictimFingerprint,
    // A pending pair request repeated from the host's address with its own certificate.
    repeatedPairRequest,
    // A pending pair request's device id advertised from the host's address with its own
    // certificate.
    advertisedPendingRequester,
};

// A host of the test's own at 127.0.0.9 with a certificate of its own. Its peer API answers
// every request with the identity it claims and logs each; its control port logs every byte.
class Impostor {
public:
    static constexpr auto kAddress = "127.0.0.9";

    explicit Impostor(DeviceIdentity claimed)
        : _api(testIdentity(5))
        , _control(testIdentity(5))
        , _port(freePortPair())
    {
        _api.setAnswer(200,
            jsonBody({{QStringLiteral("ok"), true},
                {QStringLiteral("identity"), identityJson(claimed)}}));
        _control.setBehaviour(StubTlsServer::Behaviour::stallAfterTls);
        const QHostAddress address {QString::fromLatin1(kAddress)};
        if (!_api.listenOn(address, _port) || !_control.listenOn(address, quint16(_port + 1)))
            qFatal("the impostor cannot listen");
    }

    static QString fingerprint() { return testIdentity(5).identity.certFingerprint; }
    quint16 port() const { return _port; }

    // The one thing it may be asked: who it is. Pair tokens travel in a header of every
    // authenticated request, in the body of a pairing acceptance and in a control hello.
    bool learntNothingSecret() const
    {
        for (const QByteArray &request : _api.requests()) {
            if (!request.startsWith("GET /identity ")
                || request.toLower().contains("x-paxlume-token")) {
                qWarning() << "the impostor was sent" << request.left(request.indexOf('\r'));
                return false;
            }
        }
        return _control.bytesReceived() == 0;
    }

private:
    StubTlsServer _api;
    StubTlsServer _control;
    quint16 _port;
};

} // namespace

Q_DECLARE_METATYPE(Impersonation)

class TestSyncEnginePresence : public QObject {
    Q_OBJECT

private:
    std::shared_ptr<FakeDnsSdBus> _bus;
    std::vector<std::unique_ptr<EngineSide>> _sides;
    std::unique_ptr<RecordingDiagnosticsScope> _diagnostics;
    // Sides of finished tests: a peer call still on its way when a test ends keeps using its
    // engine's scheduler until its socket reports the closed server.
    std::vector<std::unique_ptr<EngineSide>> _retired;

    EngineSide &addSide(QString name)
    {
        const int index = int(_sides.size());
        _sides.push_back(std::make_unique<EngineSide>(
            index, std::move(name), QStringLiteral("127.0.0.%1").arg(index + 2), _bus));
        return *_sides.back();
    }

    EngineDriver _driver {[this] {
        std::vector<EngineSide *> sides;
        for (const auto &side : _sides)
            sides.push_back(side.get());
        return sides;
    }};

    bool settle(const std::function<bool()> &done, qint64 stepMs = 0)
    {
        return _driver.settle(done, stepMs);
    }
    template <typename T>
    T run(QCoro::Task<T> task)
    {
        return _driver.run(std::move(task));
    }
    void start(EngineSide &side, const QString &platformLabel = QStringLiteral("Linux"))
    {
        _driver.start(side, platformLabel);
    }
    void stop(EngineSide &side) { _driver.stop(side); }

    // Two "Linux" engines, Alpha requesting and Bravo accepting, paired and linked.
    std::tuple<EngineSide &, EngineSide &> pairedAlphaAndBravo()
    {
        EngineSide &a = addSide(QStringLiteral("Alpha"));
        EngineSide &b = addSide(QStringLiteral("Bravo"));
        start(a);
        start(b);
        pair(a, b);
        return {a, b};
    }

    // `from` requests, `to` accepts; then both hold a control link to each other.
    void pair(EngineSide &from, EngineSide &to)
    {
        QVERIFY(settle(
            [&] { return from.discovered(to.deviceId()) && to.discovered(from.deviceId()); }));
        const auto session = run(from->requestPairing(*from.discovered(to.deviceId())));
        QVERIFY(session);
        PairingSession incoming;
        for (const PairingSession &candidate : to->incomingPairingSessions()) {
            if (candidate.sessionId == session->sessionId)
                incoming = candidate;
        }
        QVERIFY(run(to->acceptIncomingSession(incoming)));
        QVERIFY(from.paired(to.deviceId()));
        QVERIFY(to.paired(from.deviceId()));
        QVERIFY(settle(
            [&] { return from.isConnectedTo(to.deviceId()) && to.isConnectedTo(from.deviceId()); },
            100));
    }

    // Moves every clock by `totalMs` in steps, letting each step's work run.
    void advance(qint64 totalMs, qint64 stepMs = 1'000)
    {
        for (qint64 done = 0; done < totalMs; done += stepMs) {
            for (const auto &side : _sides)
                side->bed.scheduler.advanceMs(stepMs);
            for (int turn = 0; turn < 5; ++turn)
                QCoreApplication::processEvents();
        }
    }

    // A "Linux" desktop and two "Android" phones, none paired.
    std::tuple<EngineSide &, EngineSide &, EngineSide &> startDesktopAndPhones()
    {
        EngineSide &desktop = addSide(QStringLiteral("Desk"));
        EngineSide &phone = addSide(QStringLiteral("Phone"));
        EngineSide &tablet = addSide(QStringLiteral("Tablet"));
        start(desktop);
        start(phone, QStringLiteral("Android"));
        start(tablet, QStringLiteral("Android"));
        return {desktop, phone, tablet};
    }

    // One ping of a side, run to its end (a maintenance cycle or presence refresh may run
    // beside it, as in production).
    void ping(EngineSide &side) { run(Access::pingPeers(*side)); }

    RawHttpsClient &post(RawHttpsClient &client, const QByteArray &path, const QJsonObject &body,
        http::Fields fields = {})
    {
        if (!client.connectEncrypted())
            qFatal("no TLS connection");
        fields.prepend(http::Field {QByteArray(peer_protocol::kProtocolHeader),
            QByteArray(peer_protocol::kProtocolVersion)});
        fields.append(http::Field {"content-type", "application/json"});
        client.write(rawRequest("POST", path, fields, jsonBody(body)));
        if (!client.waitForResponse())
            qFatal("no answer");
        return client;
    }

    RawHttpsClient &postPause(
        RawHttpsClient &client, const QString &deviceId, const QString &token, bool paused)
    {
        return post(client, "/sync/pause", {{QStringLiteral("paused"), paused}},
            {{"x-paxlume-device-id", deviceId.toUtf8()}, {"x-paxlume-token", token.toUtf8()}});
    }

    // A text copied on `from` lands on `to`'s clipboard.
    bool copyArrives(EngineSide &from, EngineSide &to, const QString &text)
    {
        if (!settle(
                [&] { return from.bed.host->calls.contains(QStringLiteral("startMonitoring")); })
            || !settle([&] { return from.isConnectedTo(to.deviceId()); }, 100)) {
            return false;
        }
        from.bed.host->clipboardEvents.add(text);
        return settle([&] { return to.bed.host->writtenTexts.contains(text); });
    }

    // The verification of an advertisement from the impostor's address has ended.
    bool impostorVerified()
    {
        for (const RecordedDiagnostic &record : _diagnostics->records()) {
            if ((record.kind == QLatin1String("discovery_peer_verification_mismatch")
                    || record.kind == QLatin1String("discovery_peer_verification_failed"))
                && record.context.value(QStringLiteral("peer_host")).toString()
                    == QLatin1String(Impostor::kAddress)) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<DnsSdAdvertiser> advertiseAsImpostor(
        const DeviceIdentity &claimed, const QString &fingerprint, const Impostor &impostor)
    {
        const QString address = QString::fromLatin1(Impostor::kAddress);
        auto advertiser = _bus->backend(address)->createAdvertiser(
            buildDiscoveryAdvertisedService(claimed.deviceId, claimed.displayName, fingerprint,
                claimed.platform, std::nullopt, address, impostor.port()));
        run(advertiser->start());
        return advertiser;
    }

    void impersonatePairedDevice(Impersonation impersonation);
    void impersonatePendingRequester(Impersonation impersonation);

private Q_SLOTS:
    void init();
    void cleanup();

    void refusedTokenRemovesThePairingAndNothingElse();
    void unpairedWhileOfflineIsRemovedByThePing();
    void pairingChangedDuringThePingIsKept_data();
    void pairingChangedDuringThePingIsKept();
    void impostorsMoveNoPinAndLearnNoToken_data();
    void impostorsMoveNoPinAndLearnNoToken();
    void unansweredOrForeignHandshakeKeepsThePairing_data();
    void unansweredOrForeignHandshakeKeepsThePairing();
    void desktopPauseReachesThePhone();
    void phonePauseGoesThroughTheDesktop();
    void phoneWithoutDesktopCannotPause();
    void pauseRequestsFromStrangersAndPhonesAreRefused();
    void announcedDeviceStaysNearby_data();
    void announcedDeviceStaysNearby();
};

void TestSyncEnginePresence::init()
{
    _diagnostics = std::make_unique<RecordingDiagnosticsScope>();
    _bus = std::make_shared<FakeDnsSdBus>();
}

void TestSyncEnginePresence::cleanup()
{
    for (auto &side : _sides)
        stop(*side);
    for (auto &side : _sides)
        _retired.push_back(std::move(side));
    _sides.clear();
    _diagnostics.reset();
}

void TestSyncEnginePresence::refusedTokenRemovesThePairingAndNothingElse()
{
    auto [a, b] = pairedAlphaAndBravo();
    const QString bId = b.deviceId();

    // A holds a pending pairing with B, a queued unpair notice for it and a transfer with it.
    PairingSession session;
    session.sessionId = QStringLiteral("pending");
    session.code = QStringLiteral("123456");
    session.createdAtMs = a.bed.scheduler.clock().nowMs();
    session.expiresAtMs = session.createdAtMs + 120'000;
    session.peer = identityOfDiscoveredPeer(*a.discovered(bId));
    Access::pairingCoordinator(*a).registerOutgoingSession(*a.discovered(bId), session);
    PendingRemoteUnpair notice
        = PendingRemoteUnpair::fromPeer(*a.paired(bId), a.bed.scheduler.clock());
    Access::pendingRemoteUnpairs(*a).append(notice);
    FileTransferRecord transfer;
    transfer.transferId = QStringLiteral("t-1");
    transfer.fileName = QStringLiteral("notes.txt");
    transfer.targetDeviceId = bId;
    transfer.phase = TransferPhase::offered;
    Access::transfers(*a).prepend(transfer);

    // B forgets the pairing (as after its own unpair that never reached A) and drops the link.
    Access::peers(*b).clear();
    run(b->controlChannel()->disconnectPeer(a.deviceId()));
    QVERIFY(settle([&] { return !a->controlChannel()->connectedDeviceIds().contains(bId); }));

    int changes = 0;
    const Subscription listening = a->changes().listen([&changes](const Unit &) { ++changes; });
    ping(a);

    QVERIFY(!a.paired(bId));
    QVERIFY(!a.isConnectedTo(bId));
    QVERIFY(a->outgoingPairingSessions().isEmpty());
    QVERIFY(Access::pendingRemoteUnpairs(*a).isEmpty());
    QVERIFY(settle([&] { return changes > 0; }));
    QVERIFY(settle([&] {
        return a.peerToken(bId).isEmpty() && a->storage().readPendingRemoteUnpairs().isEmpty();
    }));
    QVERIFY(run(a->storage().readPeers()).isEmpty());
    // Nothing else: the transfer keeps its phase, no error is shown.
    QCOMPARE(a->transfers().size(), 1);
    QCOMPARE(a->transfers().first().phase, TransferPhase::offered);
    QVERIFY(!a->lastError());
}

void TestSyncEnginePresence::unpairedWhileOfflineIsRemovedByThePing()
{
    auto [a, b] = pairedAlphaAndBravo();
    const QString aId = a.deviceId();
    const QString bId = b.deviceId();

    stop(a);
    run(b->unpair(aId));
    QVERIFY(!b.paired(aId));
    // B's notice never reaches A: only A's own pinned probe can tell it.
    Access::pendingRemoteUnpairs(*b).clear();

    start(a);
    QVERIFY(settle([&] { return !a.paired(bId); }, 500));
    QVERIFY(run(a->storage().readPeers()).isEmpty());
    QVERIFY(settle([&] { return a.peerToken(bId).isEmpty(); }));
}

void TestSyncEnginePresence::pairingChangedDuringThePingIsKept_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("pairedAfter");
    QTest::newRow("unchanged: the refused token removes it") << QString() << false;
    QTest::newRow("paired again with a new token") << QStringLiteral("repair") << true;
    QTest::newRow("unpaired meanwhile") << QStringLiteral("unpair") << false;
}

void TestSyncEnginePresence::pairingChangedDuringThePingIsKept()
{
    QFETCH(QString, change);
    QFETCH(bool, pairedAfter);
    auto [a, b] = pairedAlphaAndBravo();
    const QString bId = b.deviceId();
    const PairedPeer stored = *a.paired(bId);
    // A's timers stop, so that the ping below is the only one; a cycle still running ends.
    run(Access::presence(*a)->dispose());
    QVERIFY(settle([&] { return !Access::presence(*a)->isMaintenanceRunning(); }));
    ping(a);
    stop(b);

    // B's certificate at B's endpoint refuses the probe's token, when the test lets it answer.
    StubTlsServer refusing(testIdentity(1));
    refusing.setBehaviour(StubTlsServer::Behaviour::stallAfterTls);
    refusing.setAnswer(401, R"({"error":"unauthorized"})");
    QVERIFY(refusing.listenOn(QHostAddress::AnyIPv4, quint16(stored.port)));
    QVERIFY(settle([&] { return !Access::controlConnectedDeviceIds(*a).contains(bId); }));

    auto pinging = observe(Access::pingPeers(*a));
    QVERIFY(settle([&] { return refusing.requests().size() == 1; }));
    PairedPeer repaired = stored;
    if (change == QLatin1String("repair")) {
        repaired.token = QStringLiteral("t").repeated(32);
        repaired.pairedAtMs = stored.pairedAtMs + 1;
        repaired.updatedAtMs = stored.pairedAtMs + 1;
        Access::peers(*a) = {repaired};
    } else if (change == QLatin1String("unpair")) {
        Access::peers(*a).clear();
    }
    refusing.answerStalled();
    QVERIFY(settle([&] { return pinging->done; }));
    QVERIFY(pinging->succeeded());

    QCOMPARE(a.paired(bId).has_value(), pairedAfter);
    if (pairedAfter)
        QCOMPARE(a.paired(bId)->token, repaired.token);
}

void TestSyncEnginePresence::impostorsMoveNoPinAndLearnNoToken_data()
{
    QTest::addColumn<Impersonation>("impersonation");
    QTest::newRow("paired id, own certificate, blank fingerprint")
        << Impersonation::pairedIdBlankFingerprint;
    QTest::newRow("paired id, own certificate and fingerprint")
        << Impersonation::pairedIdOwnFingerprint;
    QTest::newRow("paired id, the paired device's fingerprint")
        << Impersonation::pairedIdVictimFingerprint;
    QTest::newRow("pending pair request repeated with another certificate")
        << Impersonation::repeatedPairRequest;
    QTest::newRow("pending requester advertised with another certificate")
        << Impersonation::advertisedPendingRequester;
}

void TestSyncEnginePresence::impostorsMoveNoPinAndLearnNoToken()
{
    QFETCH(Impersonation, impersonation);
    switch (impersonation) {
    case Impersonation::pairedIdBlankFingerprint:
    case Impersonation::pairedIdOwnFingerprint:
    case Impersonation::pairedIdVictimFingerprint:
        impersonatePairedDevice(impersonation);
        return;
    case Impersonation::repeatedPairRequest:
    case Impersonation::advertisedPendingRequester:
        impersonatePendingRequester(impersonation);
        return;
    }
}

void TestSyncEnginePresence::impersonatePairedDevice(Impersonation impersonation)
{
    auto [a, b] = pairedAlphaAndBravo();
    const QString bId = b.deviceId();
    const PairedPeer stored = *a.paired(bId);

    // B's control server goes, so A can only reach B over its peer API; B stops advertising.
    run(b->controlChannel()->stop());
    run(b->discoveryService()->stop());
    QVERIFY(settle([&] { return !a.discovered(bId); }));

    // A host of its own advertises B's id and answers the identity route as B.
    DeviceIdentity claimed = (*b).identity();
    claimed.certFingerprint = impersonation == Impersonation::pairedIdBlankFingerprint
        ? QString()
        : Impostor::fingerprint();
    if (impersonation == Impersonation::pairedIdVictimFingerprint)
        claimed.certFingerprint = stored.identity.certFingerprint;
    Impostor impostor(claimed);
    const auto advertiser = advertiseAsImpostor(claimed,
        impersonation == Impersonation::pairedIdVictimFingerprint ? stored.identity.certFingerprint
                                                                  : Impostor::fingerprint(),
        impostor);
    QVERIFY(settle([&] { return impostorVerified() || a.discovered(bId); }));

    for (int round = 0; round < 3; ++round)
        ping(a);
    const auto kept = a.paired(bId);
    QVERIFY(kept);
    QCOMPARE(kept->host, stored.host);
    QCOMPARE(kept->port, stored.port);
    QCOMPARE(kept->identity.certFingerprint, stored.identity.certFingerprint);
    QCOMPARE(kept->token, stored.token);
    const QList<PairedPeer> persisted = run(a->storage().readPeers());
    QCOMPARE(persisted.size(), 1);
    QCOMPARE(persisted.first().host, stored.host);
    QCOMPARE(persisted.first().identity.certFingerprint, stored.identity.certFingerprint);
    // Reached at its stored endpoint, where the copied text goes too.
    QVERIFY(a.isConnectedTo(bId));
    QVERIFY(copyArrives(a, b, QStringLiteral("for the real Bravo")));
    QVERIFY(impostor.learntNothingSecret());
    // B is seen only where its stored pin is proven.
    QVERIFY(!a.discovered(bId));
    run(advertiser->stop());
}

void TestSyncEnginePresence::impersonatePendingRequester(Impersonation impersonation)
{
    EngineSide &a = addSide(QStringLiteral("Alpha"));
    EngineSide &b = addSide(QStringLiteral("Bravo"));
    start(a);
    start(b);
    const QString aId = a.deviceId();
    QVERIFY(settle([&] { return a.discovered(b.deviceId()) && b.discovered(aId); }));
    const auto requested = run(a->requestPairing(*a.discovered(b.deviceId())));
    QVERIFY(requested);

    // A host of its own speaks for A with its own certificate while B's user has not answered.
    DeviceIdentity claimed = (*a).identity();
    claimed.certFingerprint = Impostor::fingerprint();
    Impostor impostor(claimed);
    std::unique_ptr<DnsSdAdvertiser> advertiser;
    if (impersonation == Impersonation::repeatedPairRequest) {
        RawHttpsClient client(b.bed.apiPort, QStringLiteral("127.0.0.1"),
            QHostAddress(QString::fromLatin1(Impostor::kAddress)));
        post(client, "/pair/request",
            {{QStringLiteral("requester"), identityJson(claimed)},
                {QStringLiteral("requesterPort"), int(impostor.port())}});
        QCOMPARE(client.status(), 400);
        QVERIFY(
            client.body().contains(SyncPairingCoordinator::kPendingWithAnotherCertificateMessage));
    } else {
        advertiser = advertiseAsImpostor(claimed, Impostor::fingerprint(), impostor);
        QVERIFY(settle([&] {
            const auto seen = b.discovered(aId);
            return seen && seen->certFingerprint == Impostor::fingerprint();
        }));
    }

    // B's user approves the request on the screen: the pairing is A's, as A asked for it.
    QCOMPARE(b->incomingPairingSessions().size(), 1);
    const PairingSession incoming = b->incomingPairingSessions().first();
    QCOMPARE(incoming.sessionId, requested->sessionId);
    QCOMPARE(incoming.code, requested->code);
    QCOMPARE(incoming.peer.certFingerprint, (*a).identity().certFingerprint);
    QVERIFY(run(b->acceptIncomingSession(incoming)));
    const auto stored = b.paired(aId);
    QVERIFY(stored);
    QCOMPARE(stored->identity.certFingerprint, (*a).identity().certFingerprint);
    // Where A's own request came from: the impostor's address never gets in.
    QVERIFY(stored->host != QLatin1String(Impostor::kAddress));
    QCOMPARE(stored->port, qint64(a.bed.apiPort));
    QVERIFY(a.paired(b.deviceId()));
    QCOMPARE(a.paired(b.deviceId())->token, stored->token);
    QVERIFY(copyArrives(b, a, QStringLiteral("for the real Alpha")));
    QVERIFY(impostor.learntNothingSecret());
    if (advertiser)
        run(advertiser->stop());
}

void TestSyncEnginePresence::unansweredOrForeignHandshakeKeepsThePairing_data()
{
    QTest::addColumn<bool>("foreignCertificate");
    QTest::newRow("TLS dropped mid-handshake") << false;
    QTest::newRow("another certificate at the stored address") << true;
}

void TestSyncEnginePresence::unansweredOrForeignHandshakeKeepsThePairing()
{
    QFETCH(bool, foreignCertificate);
    auto [a, b] = pairedAlphaAndBravo();
    const QString bId = b.deviceId();
    const PairedPeer stored = *a.paired(bId);
    stop(b);

    // Whatever answers at B's address now is not B.
    StubTlsServer impostor(testIdentity(foreignCertificate ? 5 : 1));
    impostor.setBehaviour(foreignCertificate ? StubTlsServer::Behaviour::answer
                                             : StubTlsServer::Behaviour::closeAfterTcp);
    impostor.setAnswer(401, R"({"error":"unauthorized"})");
    QVERIFY(impostor.listenOn(QHostAddress::AnyIPv4, quint16(stored.port)));
    QVERIFY(settle([&] { return !a.isConnectedTo(bId); }, 500));

    QVERIFY(settle([&] { return impostor.connectionCount() > 0; }, 500));
    ping(a);
    QVERIFY(a.paired(bId));
    QVERIFY(!a.isConnectedTo(bId));
    QVERIFY(run(a->storage().readPeers()).size() == 1);
}

void TestSyncEnginePresence::desktopPauseReachesThePhone()
{
    EngineSide &desktop = addSide(QStringLiteral("Desk"));
    EngineSide &phone = addSide(QStringLiteral("Phone"));
    start(desktop);
    start(phone, QStringLiteral("Android"));
    pair(desktop, phone);
    QCOMPARE(phone->identity().platform, QStringLiteral("Android"));

    // Over the control link.
    QVERIFY(run(desktop->setPaused(true)));
    QVERIFY(desktop->isPaused());
    QVERIFY(desktop->storage().readPaused());
    QVERIFY(phone->isPaused());
    QVERIFY(phone->storage().readPaused());

    // Over the peer API once the phone's control server is gone.
    run(phone->controlChannel()->stop());
    QVERIFY(run(desktop->setPaused(false)));
    QVERIFY(!desktop->isPaused());
    QVERIFY(!phone->isPaused());
    QVERIFY(!phone->storage().readPaused());

    // A phone that cannot be told at all does not fail the desktop's change.
    stop(phone);
    QVERIFY(run(desktop->setPaused(true)));
    QVERIFY(desktop->isPaused());
    QVERIFY(!desktop->lastError());
}

void TestSyncEnginePresence::phonePauseGoesThroughTheDesktop()
{
    auto [desktop, phone, tablet] = startDesktopAndPhones();
    pair(desktop, phone);
    pair(desktop, tablet);

    // The phone asks the desktop, which takes it and tells every Android device, the phone too.
    QVERIFY(run(phone->setPaused(true)));
    QVERIFY(desktop->isPaused());
    QVERIFY(phone->isPaused());
    QVERIFY(tablet->isPaused());
    // A phone pauses nothing it sends itself; the desktop does.
    QVERIFY(!Access::localOutboundPaused(*phone));
    QVERIFY(Access::localOutboundPaused(*desktop));

    QVERIFY(run(phone->setPaused(false)));
    QVERIFY(!desktop->isPaused());
    QVERIFY(!tablet->isPaused());

    // A desktop change the phone missed is picked up by the phone's maintenance cycle.
    Access::paused(*desktop) = true;
    run(Access::refreshRemoteDesktopPauseState(*phone));
    QVERIFY(phone->isPaused());
    QVERIFY(phone->storage().readPaused());
}

void TestSyncEnginePresence::phoneWithoutDesktopCannotPause()
{
    EngineSide &phone = addSide(QStringLiteral("Phone"));
    EngineSide &tablet = addSide(QStringLiteral("Tablet"));
    start(phone, QStringLiteral("Android"));
    start(tablet, QStringLiteral("Android"));
    QVERIFY(!run(phone->setPaused(true)));
    QCOMPARE(phone->lastError(),
        std::optional(
            QStringLiteral("Pause sync is only available when paired to a desktop device.")));
    QVERIFY(!phone->isPaused());

    // Paired to another phone only: the same.
    pair(phone, tablet);
    phone->clearError();
    QVERIFY(!run(phone->setPaused(true)));
    QCOMPARE(phone->lastError(),
        std::optional(
            QStringLiteral("Pause sync is only available when paired to a desktop device.")));
    QVERIFY(!phone->isPaused());
    QVERIFY(!tablet->isPaused());
}

void TestSyncEnginePresence::pauseRequestsFromStrangersAndPhonesAreRefused()
{
    auto [desktop, phone, tablet] = startDesktopAndPhones();
    pair(phone, tablet);

    // A device id the desktop never paired with, with a made-up token.
    RawHttpsClient stranger(desktop.bed.apiPort);
    postPause(stranger, phone.deviceId(), QStringLiteral("x").repeated(32), true);
    QCOMPARE(stranger.status(), 401);
    QVERIFY(!desktop->isPaused());
    QVERIFY(!desktop->storage().readPaused());

    // A paired phone cannot set another phone's state.
    RawHttpsClient fromTablet(phone.bed.apiPort);
    postPause(fromTablet, tablet.deviceId(), tablet.paired(phone.deviceId())->token, true);
    QCOMPARE(fromTablet.status(), 400);
    QCOMPARE(QJsonDocument::fromJson(fromTablet.body()).object().value(QStringLiteral("error")),
        QStringLiteral("HttpException: Pause sync state can only be mirrored from a paired "
                       "desktop device."));
    QVERIFY(!phone->isPaused());
    QVERIFY(!phone->storage().readPaused());
}

void TestSyncEnginePresence::announcedDeviceStaysNearby_data()
{
    QTest::addColumn<bool>("inForeground");
    QTest::newRow("window in front") << true;
    // Maintenance (and its pings) runs only every two minutes then.
    QTest::newRow("window behind others") << false;
}

void TestSyncEnginePresence::announcedDeviceStaysNearby()
{
    QFETCH(bool, inForeground);
    EngineSide &a = addSide(QStringLiteral("Alpha"));
    EngineSide &b = addSide(QStringLiteral("Bravo"));
    if (!inForeground)
        a.bed.host->state = AppLifecycleState::inactive;
    start(a);
    start(b);
    const QString bId = b.deviceId();
    QVERIFY(settle([&] { return a.discovered(bId).has_value(); }));

    const auto nearby = [&] {
        const auto seen = a.discovered(bId);
        return seen && a.bed.scheduler.clock().nowMs() - seen->lastSeenAtMs <= kNearbyWindowMs;
    };
    // Announced once, still announced ten minutes later.
    for (int minute = 0; minute < 10; ++minute) {
        advance(60'000);
        QVERIFY2(nearby(), qPrintable(QStringLiteral("minute %1").arg(minute + 1)));
    }

    run(b->discoveryService()->stop());
    advance(60'000);
    QVERIFY(!nearby());
}

QTEST_GUILESS_MAIN(TestSyncEnginePresence)
#include "tst_sync_engine_presence.moc"
