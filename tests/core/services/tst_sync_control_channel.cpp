// Two control channel services in one process, linked over TLS on loopback with ports picked by
// the system; a raw TLS client stands in for a misbehaving peer. Time runs on a ManualScheduler.

#include "core/async/scheduler.h"
#include "core/services/control/control_failure.h"
#include "core/services/control/control_frame.h"
#include "core/services/crypto_utils.h"
#include "core/services/http/tls_pinning.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_exceptions.h"
#include "support/async_test_support.h"
#include "support/socket_flood.h"
#include "support/test_certificates.h"

#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using namespace paxlume;
using paxlume::test::observe;

namespace {

// Declared ahead because the coroutines below take a Device pointer while Device's own overrides
// call them; their bodies follow the struct, where its members are known.
struct Device;

// The arguments come by value so that the coroutine keeps its own copies if it is suspended. The
// Device is held by pointer and has to outlive the task.
QCoro::Task<void> recordClipboard(Device *device, ClipboardSyncEvent event, QString sender);
QCoro::Task<void> recordOffer(Device *device, FileTransferOffer offer, QString sender);
QCoro::Task<void> recordStatus(Device *device, QString transferId, TransferPhase phase,
    QString sender, std::optional<QString> message, std::optional<qint64> bytes,
    std::optional<qint64> total);
QCoro::Task<bool> applyPause(Device *device, bool paused, QString sender);
QCoro::Task<void> recordUnpair(Device *device, QString sender);

// The arguments of one onFileTransferStatus call. The optionals are kept as they came, so a test
// can tell an absent byte count from a count of zero.
struct FileStatusSeen {
    QString transferId;
    TransferPhase phase;
    QString sender;
    std::optional<QString> message;
    std::optional<qint64> bytes;
    std::optional<qint64> total;
};

// One device: its identity and certificate, what its engine would do, and its service.
struct Device final : SyncPeerLinkHandler,
                      SyncClipboardPushHandler,
                      SyncTransferRequestHandler,
                      SyncPauseRequestHandler {
    // What the service gives out through localIdentity(). A test may change the fingerprint in
    // here to make a false claim without touching the certificate that is served.
    DeviceIdentity identity;
    // The certificate and key handed to the service at start. Its fingerprint is copied into
    // `identity` by makeDevice.
    DeviceIdentityBundle tls;
    // The one peer this device knows: validateToken refuses other ids and trustedCertFingerprint
    // answers them with an empty string.
    QString acceptedPeerId;
    // The token the peer has to present in its hello. While it is empty, validateToken refuses
    // whatever comes, an empty token included.
    QString acceptedToken;
    // The certificate fingerprint stored for the accepted peer.
    QString trustedFingerprint;
    bool paused = false;
    // Like the engine's unpair handler: forget the pairing and drop the link while answering.
    bool dropLinkOnUnpair = false;
    // When set, each request but hello is recorded and then refused with this message.
    QString refusal;

    // Mutable because validateToken is const. It counts refused checks too, so tests read it as
    // the number of hellos that got as far as the token.
    mutable int helloChecks = 0;
    // Each reported set in order of arrival. {b}, {}, {b} tells a link that dropped and came back
    // from one that stayed up, which the current set alone cannot show.
    QList<QStringList> connectedReports;
    QList<QPair<QString, QString>> endpoints;
    QStringList identitiesSeen;
    // Each event is stored beside the sender named by the service, which can differ from the
    // source device the event itself claims.
    QList<QPair<ClipboardSyncEvent, QString>> clipboards;
    QList<QPair<FileTransferOffer, QString>> offers;
    QList<FileStatusSeen> statuses;
    QStringList pauseRequestsFrom;
    QStringList unpairedBy;

    // Declared last and so destroyed first: a report made while the service shuts down still finds
    // the lists above alive.
    std::unique_ptr<SyncControlChannelService> service;

    // Builds the record another device would hold of this one. The service must be started,
    // because the port is read from it: if it listens on 50001, the record says 50000 and the
    // dialer adds the one back. The token comes from the caller so that a test can pass one this
    // device refuses.
    PairedPeer asPeerWithToken(const QString &token) const
    {
        PairedPeer peer;
        peer.identity = identity;
        peer.host = QStringLiteral("127.0.0.1");
        // The service dials the API port plus one.
        peer.port = qint64(service->serverPort()) - 1;
        peer.token = token;
        return peer;
    }

    // One Device plays all four roles. The service receives plain pointers to it, so the Device
    // must stay at its address for as long as the service lives; that is why makeDevice puts it on
    // the heap before it calls this.
    SyncPeerRequestHandlers handlers()
    {
        return {.links = this, .clipboard = this, .transfers = this, .pause = this};
    }

    // Accepts when the id is the known peer, a token is stored and both tokens match. The check
    // for a stored token matters after recordUnpair has cleared it: without that check an empty
    // token would equal the empty stored one.
    bool validateToken(const QString &deviceId, const QString &token) const override
    {
        // Counted before the comparison, so that a refused hello leaves a trace as well.
        ++helloChecks;
        return deviceId == acceptedPeerId && !acceptedToken.isEmpty()
            && CryptoUtils::constantTimeEquals(token, acceptedToken);
    }
    DeviceIdentity localIdentity() const override { return identity; }
    // An empty result means that no fingerprint is stored for that id.
    QString trustedCertFingerprint(const QString &deviceId) const override
    {
        return deviceId == acceptedPeerId ? trustedFingerprint : QString();
    }
    // Not a coroutine itself: it passes on the task of the free coroutine, which owns the moved
    // sender. The other request overrides that record something work the same way.
    QCoro::Task<void> onPairUnpair(QString sender) override
    {
        return recordUnpair(this, std::move(sender));
    }
    void onConnectedDeviceIdsChanged(QStringList ids) override { connectedReports.append(ids); }
    void onPeerEndpointObserved(QString deviceId, QString host) override
    {
        endpoints.append({deviceId, host});
    }
    void onPeerIdentityObserved(DeviceIdentity seen) override
    {
        identitiesSeen.append(seen.deviceId);
    }

    QCoro::Task<void> onClipboardPush(ClipboardSyncEvent event, QString sender) override
    {
        return recordClipboard(this, std::move(event), std::move(sender));
    }

    QCoro::Task<void> onFileOffer(FileTransferOffer offer, QString sender) override
    {
        return recordOffer(this, std::move(offer), std::move(sender));
    }
    QCoro::Task<void> onFileTransferStatus(QString transferId, TransferPhase phase, QString sender,
        std::optional<QString> message, std::optional<qint64> bytes,
        std::optional<qint64> total) override
    {
        return recordStatus(this, std::move(transferId), phase, std::move(sender),
            std::move(message), bytes, total);
    }
    QCoro::Task<ServedTransferFile> onFileDownload(QString, QString) override
    {
        throw std::bad_function_call();
    }

    bool isPaused() const override { return paused; }
    QCoro::Task<bool> onPauseSyncRequest(bool requested, QString sender) override
    {
        return applyPause(this, requested, std::move(sender));
    }
};

// Called inside the recording coroutines after they have stored the request, so a refused request
// still counts as handled. The exception ends up in the coroutine's task and reaches whoever
// awaits it; a refusal of "Not now." arrives at the sending side as "HttpException: Not now.".
void refuseIfAsked(const Device *device)
{
    if (!device->refusal.isEmpty())
        throw HttpException(device->refusal);
}

QCoro::Task<void> recordClipboard(Device *device, ClipboardSyncEvent event, QString sender)
{
    device->clipboards.append({event, sender});
    refuseIfAsked(device);
    // This keyword makes the function a coroutine. Without one, the exception from refuseIfAsked
    // would leave the call directly instead of travelling in the task.
    co_return;
}

QCoro::Task<void> recordOffer(Device *device, FileTransferOffer offer, QString sender)
{
    device->offers.append({offer, sender});
    refuseIfAsked(device);
    co_return;
}

QCoro::Task<void> recordStatus(Device *device, QString transferId, TransferPhase phase,
    QString sender, std::optional<QString> message, std::optional<qint64> bytes,
    std::optional<qint64> total)
{
    device->statuses.append({transferId, phase, sender, message, bytes, total});
    refuseIfAsked(device);
    co_return;
}

// The result is the state after the change, which the asking side receives as the answer to its
// request. A refusal throws before the assignment, so `paused` keeps its old value.
QCoro::Task<bool> applyPause(Device *device, bool paused, QString sender)
{
    device->pauseRequestsFrom.append(sender);
    refuseIfAsked(device);
    device->paused = paused;
    co_return device->paused;
}

// Records the sender first, then either refuses, just returns, or plays an engine that drops the
// link before its answer can go out.
QCoro::Task<void> recordUnpair(Device *device, QString sender)
{
    device->unpairedBy.append(sender);
    refuseIfAsked(device);
    if (device->dropLinkOnUnpair) {
        // Cleared before the link goes, so that a sender who dials again at once is already
        // refused at its hello.
        device->acceptedToken.clear();
        // Awaited inside the handler: the link is gone by the time the handler finishes, and the
        // request it was serving gets no answer over it.
        co_await device->service->disconnectPeer(sender);
    }
}

// A complete event whose hash is computed from its text, so the two agree. `source` is just what
// the event claims; the receiver takes the sender from the link.
ClipboardSyncEvent clipboardEvent(const QString &source)
{
    ClipboardSyncEvent event;
    event.eventId = CryptoUtils::eventId();
    event.sourceDeviceId = source;
    event.createdAtMs = 1'700'000'000'000;
    event.text = QStringLiteral("copied text");
    event.textHash = CryptoUtils::hashText(event.text);
    return event;
}

// One request of `action` from `service` to `peer`; what the send gives is dropped.
QCoro::Task<void> sendAction(SyncControlChannelService *service, QString action, PairedPeer peer)
{
    // An exception from one of these awaits is not caught here. It passes into this coroutine's
    // task, where refusalIsThePeersAnswer looks for it.
    if (action == QLatin1String("clipboard_push")) {
        const ClipboardSyncEvent event = clipboardEvent(QStringLiteral("a-device"));
        const bool sent = co_await service->sendClipboard(event, peer);
        Q_UNUSED(sent);
    } else if (action == QLatin1String("file_offer")) {
        FileTransferOffer offer;
        offer.transferId = QStringLiteral("t-1");
        offer.sourceDeviceId = QStringLiteral("a-device");
        const bool sent = co_await service->sendFileOffer(offer, peer);
        Q_UNUSED(sent);
    } else if (action == QLatin1String("file_status")) {
        const bool sent = co_await service->sendFileStatus(peer, QStringLiteral("t-1"),
            TransferPhase::saved, std::nullopt, std::nullopt, std::nullopt);
        Q_UNUSED(sent);
    } else if (action == QLatin1String("pause_sync")) {
        const std::optional<bool> paused = co_await service->setRemotePause(true, peer);
        Q_UNUSED(paused);
    } else {
        // Reached by any name not matched above; the rows of refusalIsThePeersAnswer_data get here
        // with "unpair".
        const bool sent = co_await service->unpairPeer(peer);
        Q_UNUSED(sent);
    }
}

// Removes all line ends from the tail, so "ab\r\n" becomes "ab". Received lines and expected lines
// both go through it, which keeps the terminator out of the comparison.
QByteArray chomp(QByteArray line)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line;
}

// A TLS client under the test's control, for peers that break the rules.
class RawPeer {
public:
    // Just starts the connection; call waitEncrypted before relying on it. A given `from` is bound
    // before connecting, as the source address is fixed by then, with port 0 so that the system
    // picks a free one.
    explicit RawPeer(quint16 port, const QHostAddress &from = {})
    {
        _socket.setSslConfiguration(pinnedClientConfiguration());
        if (!from.isNull())
            _socket.bind(from, 0);
        _socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    }
    // Waits by running the event loop instead of blocking on the socket: the service under test
    // lives on the same thread and could not do its half of the handshake otherwise.
    bool waitEncrypted()
    {
        return QTest::qWaitFor([&] { return _socket.isEncrypted(); }, 10'000);
    }
    // Sends the bytes as they are, so the caller supplies a complete frame with its line end.
    void write(const QByteArray &line) { _socket.write(line); }
    // The caller picks the request id, and the answer is expected to carry the same one.
    void request(const char *id, const char *action, const Json &payload = Json::object())
    {
        write(encodeControlRequest(QString::fromLatin1(id), QString::fromLatin1(action), payload));
    }
    // Takes one line and leaves later ones buffered for the next call. After ten real seconds it
    // returns a marker instead of failing here, so a comparison in the test shows that nothing
    // came.
    QByteArray readLine()
    {
        if (!QTest::qWaitFor([&] { return _socket.canReadLine(); }, 10'000))
            return QByteArray("<no line>");
        return chomp(_socket.readLine());
    }
    // Runs the event loop until the socket is down, and returns at once if it already is.
    bool waitClosed()
    {
        return QTest::qWaitFor(
            [&] { return _socket.state() == QAbstractSocket::UnconnectedState; }, 10'000);
    }
    // Reads the local state without running the event loop, so a close by the service shows up
    // here once the loop has delivered it.
    bool isOpen() const { return _socket.state() == QAbstractSocket::ConnectedState; }

private:
    QSslSocket _socket;
};

// Uses the project's own encoder, so the tests fix the id and the error text and leave the layout
// of the frame to the code that owns it.
QByteArray failureLine(const char *id, const char *error)
{
    return chomp(encodeControlFailure(QString::fromLatin1(id), QString::fromLatin1(error)));
}

} // namespace

// Each test begins with two started services and no link between them. Two kinds of time are in
// play: deadlines, heartbeats and back-offs move when a test calls advanceMs, while sockets are
// real and need the event loop. Hence the pattern of first waiting for a socket event, then
// advancing the clock, then checking.
class TestSyncControlChannel : public QObject {
    Q_OBJECT

private:
    // Points into _ownedScheduler. makeDevice hands it to the services, so init sets it before it
    // creates a device.
    ManualScheduler *_scheduler = nullptr;
    // Declared before the devices and so destroyed after them, because their services are built on
    // it.
    std::unique_ptr<ManualScheduler> _ownedScheduler;
    std::unique_ptr<Device> _a;
    std::unique_ptr<Device> _b;

    // Devices "a-device" and "b-device": a's id sorts first, so a dials b.
    std::unique_ptr<Device> makeDevice(const char *id, int tlsIndex, const char *peerId)
    {
        auto device = std::make_unique<Device>();
        // Each device needs its own index: the pinning tests rely on a and b having different
        // certificates.
        device->tls = test::testIdentity(tlsIndex);
        device->identity = DeviceIdentity {QString::fromLatin1(id), QStringLiteral("Desk"),
            QStringLiteral("Linux"), device->tls.identity.certFingerprint, std::nullopt};
        device->acceptedPeerId = QString::fromLatin1(peerId);
        // The token this device accepts, not the one it sends: a accepts "token-for-a-device", and
        // b has to present that when it dials a.
        device->acceptedToken = QStringLiteral("token-for-") + QString::fromLatin1(id);
        // Port 0 lets the system pick, so parallel runs do not collide. The handlers point at the
        // Device on the heap, an address that stays the same when the unique_ptr is returned.
        device->service
            = std::make_unique<SyncControlChannelService>(device->handlers(), *_scheduler, 0);
        return device;
    }

    // Waits for the start to finish and then asks for a real port, because the peer records are
    // built from that port.
    static bool start(Device &device)
    {
        auto started
            = observe(device.service->start(device.tls.certificatePem, device.tls.privateKeyPem));
        return test::waitDone(started) && started->succeeded() && device.service->serverPort() != 0;
    }

    // a's record of b, with the token that b accepts, and the other way round.
    // a's record of b, carrying the token that b accepts from a, and the other way round.
    PairedPeer peerB() const { return _b->asPeerWithToken(QStringLiteral("token-for-b-device")); }
    PairedPeer peerA() const { return _a->asPeerWithToken(QStringLiteral("token-for-a-device")); }

    // The raw peer introduces itself to a as b would; true when a accepts.
    bool helloAsB(RawPeer &peer) const
    {
        // These values match what a stores for b: id, token and certificate fingerprint. The next
        // line from a has to be the answer; a request frame in its place, such as a heartbeat,
        // would make std::get throw.
        peer.request("h-1", "hello",
            helloPayload(ControlHello {
                QStringLiteral("b-device"), QStringLiteral("token-for-a-device"), _b->identity}));
        return std::get<ControlResponseFrame>(parseControlFrame(peer.readLine())).ok;
    }

    // a dials because its id sorts first. Both sides are polled, since dialer and acceptor learn
    // at different moments that the hello went through.
    bool linkUp()
    {
        observe(_a->service->refreshConnections({peerB()}));
        return QTest::qWaitFor(
            [&] {
                return _a->service->connectedDeviceIds() == QStringList {"b-device"}
                && _b->service->connectedDeviceIds() == QStringList {"a-device"};
            },
            10'000);
    }

private Q_SLOTS:
    // The order matters: the scheduler goes first because the services are built on it, and the
    // fingerprints are crossed over once both devices exist.
    void init()
    {
        _ownedScheduler = std::make_unique<ManualScheduler>();
        _scheduler = _ownedScheduler.get();
        _a = makeDevice("a-device", 0, "b-device");
        _b = makeDevice("b-device", 1, "a-device");
        _a->trustedFingerprint = _b->identity.certFingerprint;
        _b->trustedFingerprint = _a->identity.certFingerprint;
        QVERIFY(start(*_a));
        QVERIFY(start(*_b));
    }

    // The devices go before the scheduler their services run on.
    void cleanup()
    {
        _a.reset();
        _b.reset();
        _ownedScheduler.reset();
    }

    void onlyTheSmallerIdDials()
    {
        // b's id sorts second: its refresh dials nobody.
        observe(_b->service->refreshConnections({peerA()}));
        // Checked before the event loop runs again. A dial shows in isDialing as soon as the
        // refresh call returns, as the back-off test relies on, so there is nothing to wait for.
        QVERIFY(!_b->service->isDialing(QStringLiteral("a-device")));
        QCOMPARE(_b->service->openLinkCount(), 0);

        QVERIFY(linkUp());
        // Exactly one report on each side: the set did not flicker while the link came up.
        QCOMPARE(_a->connectedReports, (QList<QStringList> {{"b-device"}}));
        QCOMPARE(_b->connectedReports, (QList<QStringList> {{"a-device"}}));
        QCOMPARE(_a->endpoints, (QList<QPair<QString, QString>> {{"b-device", "127.0.0.1"}}));
        QCOMPARE(_b->endpoints, (QList<QPair<QString, QString>> {{"a-device", "127.0.0.1"}}));
        QCOMPARE(_a->identitiesSeen, QStringList {"b-device"});
        QCOMPARE(_a->service->openLinkCount(), 1);
        QCOMPARE(_b->service->openLinkCount(), 1);
        // A single token check on b means that one dial was enough.
        QCOMPARE(_b->helloChecks, 1);
    }

    void aSendDialsEvenFromTheSideThatDoesNotInitiate()
    {
        // There is no link yet and b's refresh would not make one, so the send has to dial, say
        // hello and deliver the event by itself.
        auto sent = observe(_b->service->sendClipboard(clipboardEvent("b-device"), peerA()));
        QVERIFY(test::waitDone(sent));
        QVERIFY(*sent->value);
        QCOMPARE(_a->clipboards.size(), 1);
        QCOMPARE(_a->clipboards[0].second, QStringLiteral("b-device"));
        QCOMPARE(_b->service->connectedDeviceIds(), QStringList {"a-device"});
    }

    void everyActionReachesThePeer()
    {
        QVERIFY(linkUp());

        // The sender is the device that authenticated the link, whatever the event claims.
        auto clipboard
            = observe(_a->service->sendClipboard(clipboardEvent("someone-else"), peerB()));
        QVERIFY(test::waitDone(clipboard));
        QVERIFY(*clipboard->value);
        QCOMPARE(_b->clipboards.size(), 1);
        QCOMPARE(_b->clipboards[0].first.text, QStringLiteral("copied text"));
        QCOMPARE(_b->clipboards[0].first.sourceDeviceId, QStringLiteral("someone-else"));
        QCOMPARE(_b->clipboards[0].second, QStringLiteral("a-device"));

        FileTransferOffer offer;
        offer.transferId = QStringLiteral("t-1");
        offer.sourceDeviceId = QStringLiteral("a-device");
        offer.fileName = QStringLiteral("report.pdf");
        offer.fileSizeBytes = 1234;
        auto offered = observe(_a->service->sendFileOffer(offer, peerB()));
        QVERIFY(test::waitDone(offered));
        QVERIFY(*offered->value);
        QCOMPARE(_b->offers.size(), 1);
        QCOMPARE(_b->offers[0].first.fileName, QStringLiteral("report.pdf"));
        QCOMPARE(_b->offers[0].first.fileSizeBytes, 1234);
        QCOMPARE(_b->offers[0].second, QStringLiteral("a-device"));

        // Goes from b to a over the link that a dialed: requests travel in both directions whoever
        // opened it.
        auto status = observe(_b->service->sendFileStatus(
            peerA(), QStringLiteral("t-1"), TransferPhase::downloading, std::nullopt, 10, 1234));
        QVERIFY(test::waitDone(status));
        QVERIFY(*status->value);
        QCOMPARE(_a->statuses.size(), 1);
        QCOMPARE(_a->statuses[0].transferId, QStringLiteral("t-1"));
        QCOMPARE(_a->statuses[0].phase, TransferPhase::downloading);
        QCOMPARE(_a->statuses[0].sender, QStringLiteral("b-device"));
        QVERIFY(!_a->statuses[0].message);
        // The fallback of -1 differs from the expected number, so an absent count fails the
        // comparison.
        QCOMPARE(_a->statuses[0].bytes.value_or(-1), 10);
        QCOMPARE(_a->statuses[0].total.value_or(-1), 1234);

        auto pause = observe(_a->service->setRemotePause(true, peerB()));
        QVERIFY(test::waitDone(pause));
        // There are two layers here: the observed task has a value, and that value is itself an
        // optional holding the pause state b answered with.
        QVERIFY(pause->value->has_value());
        QVERIFY(pause->value->value());
        QVERIFY(_b->paused);
        QCOMPARE(_b->pauseRequestsFrom, QStringList {"a-device"});

        // Everything went over the one link.
        QCOMPARE(_a->service->openLinkCount(), 1);
        // Still the hello from linkUp: none of the four requests opened a link of its own.
        QCOMPARE(_b->helloChecks, 1);
    }

    void simultaneousDialsSettleOnTheLinkTheInitiatorDialed()
    {
        // Both dials start before the event loop runs, so neither side knows of the other's link
        // and the two cross.
        observe(_a->service->refreshConnections({peerB()}));
        auto pause = observe(_b->service->setRemotePause(true, peerA()));
        QVERIFY(test::waitDone(pause));
        QVERIFY(QTest::qWaitFor(
            [&] {
                // The link counts are part of the condition because the id lists can already be
                // right while the spare link is still closing.
                return _a->service->openLinkCount() == 1 && _b->service->openLinkCount() == 1
                    && _a->service->connectedDeviceIds() == QStringList {"b-device"}
                && _b->service->connectedDeviceIds() == QStringList {"a-device"};
            },
            10'000));
        // Just the last report is compared, as the change from one link to the other may bring
        // further reports in between.
        QCOMPARE(_a->connectedReports.last(), QStringList {"b-device"});
        QCOMPARE(_b->connectedReports.last(), QStringList {"a-device"});

        // The link that stayed is usable from both sides.
        auto fromA = observe(_a->service->sendClipboard(clipboardEvent("a-device"), peerB()));
        auto fromB = observe(_b->service->sendClipboard(clipboardEvent("b-device"), peerA()));
        QVERIFY(test::waitDone(fromA));
        QVERIFY(test::waitDone(fromB));
        QVERIFY(*fromA->value);
        QVERIFY(*fromB->value);
        QCOMPARE(_a->service->openLinkCount(), 1);
        QCOMPARE(_b->service->openLinkCount(), 1);
    }

    void hello_data()
    {
        QTest::addColumn<QByteArray>("deviceId");
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<QByteArray>("identityId");
        // Empty: b's own.
        QTest::addColumn<QByteArray>("fingerprint");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("accepted") << QByteArray("b-device") << QByteArray("token-for-a-device")
                                  << QByteArray("b-device") << QByteArray() << true;
        QTest::newRow("empty token") << QByteArray("b-device") << QByteArray()
                                     << QByteArray("b-device") << QByteArray() << false;
        // The token for the opposite direction: b accepts it, a does not.
        QTest::newRow("wrong token") << QByteArray("b-device") << QByteArray("token-for-b-device")
                                     << QByteArray("b-device") << QByteArray() << false;
        // Id and token would pass by themselves; the identity sent along names a different device
        // than the hello does.
        QTest::newRow("identity of another device")
            << QByteArray("b-device") << QByteArray("token-for-a-device") << QByteArray("c-device")
            << QByteArray() << false;
        // The id is empty in both places, so the two agree and the refusal cannot come from a
        // mismatch between them.
        QTest::newRow("empty device id") << QByteArray() << QByteArray("token-for-a-device")
                                         << QByteArray() << QByteArray() << false;
        // The right token with another certificate: a token alone never re-pins a device.
        QTest::newRow("another certificate")
            << QByteArray("b-device") << QByteArray("token-for-a-device") << QByteArray("b-device")
            << QByteArray("ff").repeated(32) << false;
    }

    void hello()
    {
        QFETCH(QByteArray, deviceId);
        QFETCH(QByteArray, token);
        QFETCH(QByteArray, identityId);
        QFETCH(QByteArray, fingerprint);
        QFETCH(bool, accepted);

        RawPeer peer(_a->service->serverPort());
        QVERIFY(peer.waitEncrypted());
        DeviceIdentity identity = _b->identity;
        identity.deviceId = QString::fromUtf8(identityId);
        if (!fingerprint.isEmpty())
            identity.certFingerprint = QString::fromLatin1(fingerprint);
        peer.request("h-1", "hello",
            helloPayload(
                ControlHello {QString::fromUtf8(deviceId), QString::fromUtf8(token), identity}));
        const QByteArray answer = peer.readLine();
        if (!accepted) {
            QCOMPARE(answer, failureLine("h-1", "HttpException: Unauthorized control connection."));
            // Unlike a request sent before the hello, a failed hello costs the peer its link.
            // Waiting for the close first means that reports made while closing would show in the
            // checks below.
            QVERIFY(peer.waitClosed());
            QVERIFY(_a->connectedReports.isEmpty());
            QVERIFY(_a->endpoints.isEmpty());
            QVERIFY(_a->identitiesSeen.isEmpty());
            return;
        }
        const auto frame = std::get<ControlResponseFrame>(parseControlFrame(answer));
        QVERIFY(frame.ok);
        QStringList keys;
        for (const auto &[key, value] : frame.payload.items())
            keys.append(QString::fromStdString(key));
        // Compared as a list, so an extra key, a missing key or another order fails.
        QCOMPARE(keys, (QStringList {"identity", "paused", "ts"}));
        QCOMPARE(DeviceIdentity::fromJson(frame.payload.at("identity")).deviceId,
            QStringLiteral("a-device"));
        // An exact match is possible because the clock stands still unless the test advances it.
        QCOMPARE(frame.payload.at("ts").get<qint64>(), _scheduler->clock().nowMs());
        QCOMPARE(_a->service->connectedDeviceIds(), QStringList {"b-device"});

        // After the hello an unknown action is answered with its name and the link goes on; the
        // ping that follows proves it.
        peer.request("u-1", "fly");
        QCOMPARE(peer.readLine(), failureLine("u-1", "HttpException: Unknown control action: fly"));
        peer.request("p-1", "ping");
        const auto pong = std::get<ControlResponseFrame>(parseControlFrame(peer.readLine()));
        QVERIFY(pong.ok);
        // Compared as text, which also fixes the order of the keys: "ts" before "paused".
        QCOMPARE(jsonToCompactText(pong.payload),
            QByteArray("{\"ts\":") + QByteArray::number(_scheduler->clock().nowMs())
                + ",\"paused\":false}");
        QVERIFY(peer.isOpen());
    }

    void requestsBeforeHelloAreRefusedWithTheLinkLeftOpen_data()
    {
        QTest::addColumn<QByteArray>("action");
        QTest::newRow("ping") << QByteArray("ping");
        QTest::newRow("clipboard_push") << QByteArray("clipboard_push");
        QTest::newRow("unknown action") << QByteArray("fly");
    }

    void requestsBeforeHelloAreRefusedWithTheLinkLeftOpen()
    {
        QFETCH(QByteArray, action);
        RawPeer peer(_a->service->serverPort());
        QVERIFY(peer.waitEncrypted());
        // The payload is empty and one row names an action that does not exist, yet all rows
        // expect the same answer: the authorization check comes before the action and its payload
        // are looked at.
        peer.request("r-1", action.constData());
        QCOMPARE(
            peer.readLine(), failureLine("r-1", "HttpException: Unauthorized control connection."));
        QVERIFY(_a->clipboards.isEmpty());
        // Still open: a hello now goes through.
        QVERIFY(helloAsB(peer));
    }

    void dialedDeviceAnsweringAsAnotherIsRefused()
    {
        // a's record says "b-other" lives where b answers, with b's certificate.
        PairedPeer wrong = peerB();
        // Just the id is changed. Port, pin and token still fit b, so TLS and b's own check pass,
        // and it is a that refuses once the answer names "b-device" instead of "b-other".
        wrong.identity.deviceId = QStringLiteral("b-other");
        _b->acceptedPeerId = QStringLiteral("a-device");
        auto sent = observe(_a->service->sendClipboard(clipboardEvent("a-device"), wrong));
        QVERIFY(test::waitDone(sent));
        // The send ends with false and no exception; ControlRefusedException is for a peer that
        // answered the request with a failure.
        QVERIFY(!*sent->value);
        QVERIFY(_a->service->connectedDeviceIds().isEmpty());
        // Closing takes turns of the event loop on both sides, so the counts are polled.
        QTRY_COMPARE(_a->service->openLinkCount(), 0);
        QTRY_COMPARE(_b->service->openLinkCount(), 0);
        QVERIFY(_b->clipboards.isEmpty());
    }

    void dialedDeviceClaimingAnotherCertificateIsRefused()
    {
        // b answers the hello with an identity that names a certificate other than the one a
        // stores for it (and pinned the dial to): the link goes, nothing is reported.
        const PairedPeer b = peerB();
        // Changes just the claim in the hello answer. The service keeps serving the certificate it
        // was started with.
        _b->identity.certFingerprint = QStringLiteral("ff").repeated(32);
        auto sent = observe(_a->service->sendClipboard(clipboardEvent("a-device"), b));
        QVERIFY(test::waitDone(sent));
        QVERIFY(!*sent->value);
        QVERIFY(_a->connectedReports.isEmpty());
        QVERIFY(_a->endpoints.isEmpty());
        QVERIFY(_a->identitiesSeen.isEmpty());
        QTRY_COMPARE(_a->service->openLinkCount(), 0);
        QVERIFY(_b->clipboards.isEmpty());
    }

    void pinnedCertificateIsChecked()
    {
        PairedPeer wrongPin = peerB();
        // A real fingerprint, but a's own, so b's certificate cannot match it.
        wrongPin.identity.certFingerprint = _a->tls.identity.certFingerprint;
        auto mismatched = observe(_a->service->sendClipboard(clipboardEvent("a-device"), wrongPin));
        QVERIFY(test::waitDone(mismatched));
        QVERIFY(!*mismatched->value);

        PairedPeer noPin = peerB();
        // A record without a pin does not mean that any certificate will do: the dial fails as
        // with a wrong pin.
        noPin.identity.certFingerprint.clear();
        auto unpinned = observe(_a->service->sendClipboard(clipboardEvent("a-device"), noPin));
        QVERIFY(test::waitDone(unpinned));
        QVERIFY(!*unpinned->value);

        // No hello, and so no token, went out.
        QCOMPARE(_b->helloChecks, 0);
    }

    void failedDialBacksOffRefreshButNotSends()
    {
        const QString b = QStringLiteral("b-device");
        // a's record keeps the old token, so each dial gets through TLS and fails at the hello.
        // That makes helloChecks a count of the dials.
        _b->acceptedToken = QStringLiteral("another token");
        // True when the refresh started a dial and that dial has ended. isDialing is read before
        // the event loop runs, so false straight away means the back-off held the dial back.
        const auto refreshDials = [&] {
            observe(_a->service->refreshConnections({peerB()}));
            const bool dialing = _a->service->isDialing(b);
            return dialing && QTest::qWaitFor([&] { return !_a->service->isDialing(b); }, 10'000);
        };

        QVERIFY(refreshDials());
        QCOMPARE(_b->helloChecks, 1);
        QVERIFY(!refreshDials());
        // In the foreground the back-off after this failure is 5 s: refused at 4,999 ms, dialed at
        // 5,000 ms.
        _scheduler->advanceMs(4'999);
        QVERIFY(!refreshDials());
        _scheduler->advanceMs(1);
        QVERIFY(refreshDials());
        QCOMPARE(_b->helloChecks, 2);

        // In the background a failure backs off for 20 s; a send dials at once all the same.
        _a->service->setAppInForeground(false);
        // The dial made just before has failed and its back-off is running, yet the send goes
        // through to b. Its own failure then starts the background back-off that the next steps
        // measure.
        auto sent = observe(_a->service->sendClipboard(clipboardEvent("a-device"), peerB()));
        QVERIFY(test::waitDone(sent));
        QVERIFY(!*sent->value);
        QCOMPARE(_b->helloChecks, 3);
        // The same edge in the background: refused at 19,999 ms, dialed at 20,000 ms.
        _scheduler->advanceMs(19'999);
        QVERIFY(!refreshDials());
        _scheduler->advanceMs(1);
        QVERIFY(refreshDials());
        QCOMPARE(_b->helloChecks, 4);

        // A network change clears every back-off.
        QVERIFY(!refreshDials());
        observe(_a->service->handleNetworkChanged({peerB()}));
        QVERIFY(_a->service->isDialing(b));
        QTRY_VERIFY(!_a->service->isDialing(b));
        QCOMPARE(_b->helloChecks, 5);

        // The back-off holds for the token that failed: paired anew, b is dialed at once.
        QVERIFY(!refreshDials());
        _b->acceptedToken = QStringLiteral("token of the new pairing");
        observe(_a->service->refreshConnections(
            {_b->asPeerWithToken(QStringLiteral("token of the new pairing"))}));
        QVERIFY(_a->service->isDialing(b));
        QTRY_COMPARE(_a->service->connectedDeviceIds(), QStringList {b});
        QCOMPARE(_b->helloChecks, 6);
    }

    void unpairDropsTheLinkOnBothSides()
    {
        QVERIFY(linkUp());
        auto unpaired = observe(_a->service->unpairPeer(peerB()));
        QVERIFY(test::waitDone(unpaired));
        QVERIFY(*unpaired->value);
        QCOMPARE(_b->unpairedBy, QStringList {"a-device"});
        // a has dropped the link by the time unpairPeer completes. b learns of it through its
        // socket, so its side is polled.
        QVERIFY(_a->service->connectedDeviceIds().isEmpty());
        QTRY_VERIFY(_b->service->connectedDeviceIds().isEmpty());
        QTRY_COMPARE(_a->service->openLinkCount(), 0);
        QTRY_COMPARE(_b->service->openLinkCount(), 0);
        QCOMPARE(_b->connectedReports.last(), QStringList());
    }

    void unpairThatThePeerAnswersByDroppingTheLinkFails()
    {
        QVERIFY(linkUp());
        _b->dropLinkOnUnpair = true;
        auto unpaired = observe(_a->service->unpairPeer(peerB()));
        QVERIFY(test::waitDone(unpaired));
        // No answer came, and the retry was refused at its hello.
        QVERIFY(!*unpaired->value);
        // The handler ran once although a said hello twice: the first hello is from linkUp, the
        // second from the retry, which was refused and so never delivered its request.
        QCOMPARE(_b->unpairedBy, QStringList {"a-device"});
        QCOMPARE(_b->helloChecks, 2);
        QVERIFY(_a->service->connectedDeviceIds().isEmpty());
        QVERIFY(_b->service->connectedDeviceIds().isEmpty());
    }

    void refusalIsThePeersAnswer_data()
    {
        QTest::addColumn<QString>("action");
        for (const char *action :
            {"clipboard_push", "file_offer", "file_status", "pause_sync", "unpair"})
            QTest::newRow(action) << QString::fromLatin1(action);
    }

    // A failure answer ends the send with the peer's text; the link stays, and nothing is sent
    // again, also by the actions that try once more after a link that brought no answer.
    void refusalIsThePeersAnswer()
    {
        QFETCH(QString, action);
        QVERIFY(linkUp());
        // Set after the link is up; the hello does not go through refuseIfAsked and would not be
        // affected anyway.
        _b->refusal = QStringLiteral("Not now.");
        auto sent = observe(sendAction(_a->service.get(), action, peerB()));
        QVERIFY(test::waitDone(sent));
        // Asks for this exact type; if the send ended in another way, the next line prints what it
        // gave instead.
        const auto refusal = test::failureAs<ControlRefusedException>(*sent);
        QVERIFY2(refusal, qPrintable(sent->failureText()));
        QCOMPARE(refusal->message(), QStringLiteral("HttpException: Not now."));

        // A row's action fills one of the five lists, so the sum counts deliveries whatever the
        // action. Two would mean that the request was sent again after the refusal.
        const qsizetype handled = _b->clipboards.size() + _b->offers.size() + _b->statuses.size()
            + _b->pauseRequestsFrom.size() + _b->unpairedBy.size();
        QCOMPARE(handled, 1);
        QCOMPARE(_b->helloChecks, 1);
        QCOMPARE(_a->service->connectedDeviceIds(), QStringList {"b-device"});
        QCOMPARE(_b->service->connectedDeviceIds(), QStringList {"a-device"});
        QCOMPARE(_a->connectedReports, (QList<QStringList> {{"b-device"}}));
        QCOMPARE(_a->service->openLinkCount(), 1);

        // The same link carries the next request.
        _b->refusal.clear();
        auto next = observe(_a->service->sendClipboard(clipboardEvent("a-device"), peerB()));
        QVERIFY(test::waitDone(next));
        QVERIFY(*next->value);
        QCOMPARE(_b->helloChecks, 1);
    }

    void unauthenticatedLinkClosesAtFourSecondsWhateverItSends()
    {
        RawPeer peer(_a->service->serverPort());
        QVERIFY(peer.waitEncrypted());
        // The service must have taken the link before the clock moves, or its deadline would start
        // later than the test assumes.
        QTRY_COMPARE(_a->service->openLinkCount(), 1);
        for (int second = 1; second <= 3; ++second) {
            _scheduler->advanceMs(1'000);
            peer.request("p", "ping");
            QCOMPARE(peer.readLine(),
                failureLine("p", "HttpException: Unauthorized control connection."));
        }
        // Three steps of 1,000 ms plus 999 make 3,999 ms, and the link is still up. One more
        // millisecond reaches the limit, so the refused pings in between did not extend it.
        _scheduler->advanceMs(999);
        QVERIFY(peer.isOpen());
        QCOMPARE(_a->service->openLinkCount(), 1);
        _scheduler->advanceMs(1);
        // No waiting here: the deadline drops the link from a's count while the clock is being
        // advanced. The peer's socket needs the event loop to notice.
        QCOMPARE(_a->service->openLinkCount(), 0);
        QVERIFY(peer.waitClosed());
    }

    void silentAuthenticatedLinkClosesAfterTheHeartbeatTimeout()
    {
        RawPeer peer(_a->service->serverPort());
        QVERIFY(peer.waitEncrypted());
        QVERIFY(helloAsB(peer));

        // The hello was the last thing the peer sent. The first heartbeat goes out 3,000 ms later
        // and stays unanswered for the rest of the test.
        _scheduler->advanceMs(3'000);
        const auto ping = std::get<ControlRequestFrame>(parseControlFrame(peer.readLine()));
        QCOMPARE(ping.action, QStringLiteral("ping"));
        // Silent for exactly the time-out: pinged (the ping in flight is not repeated), not closed.
        _scheduler->advanceMs(3'000);
        QCOMPARE(_a->service->connectedDeviceIds(), QStringList {"b-device"});
        // At 9,000 ms the silence is longer than the time-out, whereas at 6,000 ms it was just
        // equal to it, so this heartbeat closes the link.
        _scheduler->advanceMs(3'000);
        QVERIFY(_a->service->connectedDeviceIds().isEmpty());
        QVERIFY(peer.waitClosed());
        QCOMPARE(_a->connectedReports, (QList<QStringList> {{"b-device"}, {}}));
    }

    void answeredHeartbeatsKeepTheLinkAlive()
    {
        RawPeer peer(_a->service->serverPort());
        QVERIFY(peer.waitEncrypted());
        QVERIFY(helloAsB(peer));
        // Five rounds make 15,000 ms, well past the 9,000 ms at which a silent link is closed.
        for (int tick = 0; tick < 5; ++tick) {
            _scheduler->advanceMs(3'000);
            const auto ping = std::get<ControlRequestFrame>(parseControlFrame(peer.readLine()));
            QCOMPARE(ping.action, QStringLiteral("ping"));
            // The answer carries the id of the ping so that the service can match the two; an
            // empty payload is enough.
            peer.write(encodeControlSuccess(ping.requestId, Json::object()));
            // The link handles lines in order: once our own ping is answered, so is theirs.
            peer.request("mine", "ping");
            QVERIFY(std::get<ControlResponseFrame>(parseControlFrame(peer.readLine())).ok);
        }
        QCOMPARE(_a->service->connectedDeviceIds(), QStringList {"b-device"});
        QVERIFY(peer.isOpen());
    }

    void dialToAServerThatNeverAnswersGivesUpAfterTheConnectTimeout()
    {
        // Accepts TCP (the kernel does) but never speaks TLS.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        PairedPeer peer = peerB();
        // One less than the real port, because the dialer adds one.
        peer.port = qint64(silent.serverPort()) - 1;
        auto sent = observe(_a->service->sendClipboard(clipboardEvent("a-device"), peer));
        // The dial has to be under way before the clock moves, since its time-out counts from
        // there.
        QTRY_VERIFY(silent.hasPendingConnections());
        // One millisecond short of the limit the send is still pending; the step after it reaches
        // the limit, and the send ends with false.
        _scheduler->advanceMs(SyncControlChannelService::kDialConnectTimeoutMs - 1);
        QVERIFY(!sent->done);
        _scheduler->advanceMs(1);
        QVERIFY(test::waitDone(sent));
        QVERIFY(!*sent->value);
    }

    void acceptedSocketMustFinishItsHandshakeInTime()
    {
        // The services may hold timers of their own, so the test looks for one more than before
        // instead of a fixed number.
        const int timersBefore = _scheduler->pendingTimerCount();
        QTcpSocket plain;
        plain.connectToHost(QHostAddress::LocalHost, _a->service->serverPort());
        // The server has taken the connection once its handshake deadline is armed.
        QTRY_COMPARE(_scheduler->pendingTimerCount(), timersBefore + 1);
        _scheduler->advanceMs(SyncControlChannelService::kAcceptHandshakeTimeoutMs - 1);
        QCOMPARE(plain.state(), QAbstractSocket::ConnectedState);
        _scheduler->advanceMs(1);
        QVERIFY(QTest::qWaitFor(
            [&] { return plain.state() == QAbstractSocket::UnconnectedState; }, 10'000));
    }

    // One address holds at most its share of the places for links that have not said hello: its
    // newest socket displaces its own oldest, and links from other addresses still come up.
    void oneAddressCannotHoldEveryPlace()
    {
        using Service = SyncControlChannelService;
        test::SocketFlood flood;
        // One address opens as many sockets as there are places in all, so those beyond its own
        // share must be closed. With, say, 8 places and a share of 4, four of the eight go.
        flood.open(_a->service->serverPort(), 11, 1, Service::kMaxUnauthenticatedInbound);
        QVERIFY(flood.waitForClosed(
            Service::kMaxUnauthenticatedInbound - Service::kMaxUnauthenticatedInboundPerAddress));

        RawPeer other(_a->service->serverPort(), test::loopbackHost(3));
        QVERIFY(other.waitEncrypted());
        QVERIFY(helloAsB(other));
        // Unchanged: the other address found a free place and no further flood socket had to give
        // way.
        QCOMPARE(flood.closedCount(),
            Service::kMaxUnauthenticatedInbound - Service::kMaxUnauthenticatedInboundPerAddress);
    }

    // Strangers from several addresses fill every place: a newcomer from a quiet address
    // displaces the oldest stranger of the busiest address, and an authenticated link survives.
    void floodFromSeveralAddressesLeavesRoomForAnotherAddress()
    {
        using Service = SyncControlChannelService;
        // b dials a: the link a keeps is an inbound one, the kind the flood competes with.
        QVERIFY(test::awaitResult(_b->service->sendClipboard(clipboardEvent("b-device"), peerA())));
        QCOMPARE(_a->service->connectedDeviceIds(), QStringList {"b-device"});

        // The number of addresses times the share has to exceed the total, or the places would not
        // fill up. With a share of 4 and 8 places, 20 sockets arrive and 12 are closed.
        const int addresses = 5;
        const int perAddress = Service::kMaxUnauthenticatedInboundPerAddress;
        test::SocketFlood flood;
        flood.open(_a->service->serverPort(), 11, addresses, perAddress);
        QVERIFY(flood.waitForClosed(addresses * perAddress - Service::kMaxUnauthenticatedInbound));

        RawPeer newcomer(_a->service->serverPort(), test::loopbackHost(3));
        QVERIFY(newcomer.waitEncrypted());
        // A refused ping is proof enough that the service took the newcomer and serves it, and it
        // leaves the newcomer unauthenticated like the flood.
        newcomer.request("h-1", "ping");
        QCOMPARE(newcomer.readLine(),
            failureLine("h-1", "HttpException: Unauthorized control connection."));

        QCOMPARE(_a->service->connectedDeviceIds(), QStringList {"b-device"});
        QVERIFY(test::awaitResult(_b->service->sendClipboard(clipboardEvent("b-device"), peerA())));
        // One event from before the flood and one after it, the second sent once the flood had
        // filled the places.
        QCOMPARE(_a->clipboards.size(), 2);
    }

    void stopReportsTheEmptySetAndDisposeRunsOnce()
    {
        auto disposed = observe(_a->service->dispose());
        QVERIFY(test::waitDone(disposed));
        auto again = observe(_a->service->dispose());
        QVERIFY(test::waitDone(again));
        // One empty report although no link ever existed, and none from the second dispose.
        QCOMPARE(_a->connectedReports, (QList<QStringList> {{}}));
        QVERIFY(!_a->service->isStarted());
        // After dispose a start still completes, but the service stays stopped. This differs from
        // stop, after which start works again.
        auto restarted = observe(_a->service->start(_a->tls.certificatePem, _a->tls.privateKeyPem));
        QVERIFY(test::waitDone(restarted));
        QVERIFY(!_a->service->isStarted());
    }

    void stopDropsEveryLinkAndStartServesAgain()
    {
        QVERIFY(linkUp());
        auto stopped = observe(_a->service->stop());
        QVERIFY(test::waitDone(stopped));
        QCOMPARE(_a->connectedReports.last(), QStringList());
        QTRY_VERIFY(_b->service->connectedDeviceIds().isEmpty());
        // a may come back on another port. That does not matter to linkUp, where a dials b and b's
        // port is unchanged.
        QVERIFY(start(*_a));
        QVERIFY(linkUp());
    }

    void networkChangeDropsAndRedials()
    {
        QVERIFY(linkUp());
        observe(_a->service->handleNetworkChanged({peerB()}));
        // The three reports are link up, link dropped and link up again; waiting for the third
        // makes the comparison below complete.
        QTRY_COMPARE(_a->connectedReports.size(), 3);
        QCOMPARE(_a->connectedReports, (QList<QStringList> {{"b-device"}, {}, {"b-device"}}));
        QTRY_COMPARE(_b->service->connectedDeviceIds(), QStringList {"a-device"});
        // One hello for each of the two links, so the redial was not doubled.
        QCOMPARE(_b->helloChecks, 2);
    }

    void refreshDropsLinksOfPeersNoLongerPaired()
    {
        QVERIFY(linkUp());
        // An empty list says that no peer is paired. a drops its link within the call, while b
        // sees the socket close later.
        observe(_a->service->refreshConnections({}));
        QVERIFY(_a->service->connectedDeviceIds().isEmpty());
        QTRY_VERIFY(_b->service->connectedDeviceIds().isEmpty());
    }
};

// Runs the tests under a QCoreApplication, which gives the sockets an event loop without needing a
// display. The include after it brings in the meta-object code for the Q_OBJECT class, which is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSyncControlChannel)
#include "tst_sync_control_channel.moc"
