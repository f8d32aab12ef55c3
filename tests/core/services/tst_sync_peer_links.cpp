// Which link a message to a paired device takes, from a real engine: its control channel first
// and, when no answer comes over it, the device's HTTPS peer API; a failure answer over the
// control channel is the device's answer. The device is a control channel service on loopback
// whose handlers record each request and then answer it, refuse it or drop the link, beside a
// stub TLS server in the place of its peer API that records what reaches it.

#include "support/async_test_support.h"
#include "support/engine_test_bed.h"
#include "support/stub_tls_server.h"
#include "support/sync_engine_test_access.h"
#include "support/test_certificates.h"

#include "core/async/scheduler.h"
#include "core/services/crypto_utils.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_engine_service.h"
#include "core/services/sync_exceptions.h"
#include "core/services/sync_peer_links.h"

#include <QFile>
#include <QTest>

#include <limits>

using namespace paxlume;
using namespace paxlume::test;

namespace {

using Access = SyncEngineTestAccess;

// Sorts after every UUID, so that the engine is the side that dials.
constexpr auto kPeerId = "zz-peer";
constexpr auto kPeerToken = "zz-peer-token-0123456789abcdefghij";
constexpr auto kRefusal = "Transfer already exists.";

enum class Answer {
    success,
    refusal, // a failure answer with kRefusal
    dropLink, // the link is closed while the request is handled: no answer comes
};

struct Peer;
QCoro::Task<void> handle(Peer *peer, QString action, QString sender);

// The paired device: its control channel on the port after its peer API's, and the stub in
// the place of that API. The engine is the one device it accepts; only clipboard pushes and
// offers are served.
struct Peer final : SyncPeerLinkHandler,
                    SyncClipboardPushHandler,
                    SyncTransferRequestHandler,
                    SyncPauseRequestHandler {
    explicit Peer(const QString &engineDeviceId)
        : engineDeviceId(engineDeviceId)
        , tls(testIdentity(5))
        , https(tls)
    {
        identity = tls.identity;
        identity.deviceId = QString::fromLatin1(kPeerId);
        identity.displayName = QStringLiteral("Peer");
        const SyncPeerRequestHandlers handlers {
            .links = this, .clipboard = this, .transfers = this, .pause = this};
        control = std::make_unique<SyncControlChannelService>(
            handlers, scheduler, quint16(apiPort + 1));
        if (!https.listenOn(QHostAddress::LocalHost, apiPort))
            qFatal("the stub peer API cannot listen");
    }

    bool validateToken(const QString &deviceId, const QString &token) const override
    {
        ++helloChecks;
        return deviceId == engineDeviceId && token == QLatin1String(kPeerToken);
    }
    DeviceIdentity localIdentity() const override { return identity; }
    QString trustedCertFingerprint(const QString &) const override { return {}; }
    QCoro::Task<void> onPairUnpair(QString) override { throw std::bad_function_call(); }
    void onConnectedDeviceIdsChanged(QStringList) override { }
    void onPeerEndpointObserved(QString, QString) override { }
    void onPeerIdentityObserved(DeviceIdentity) override { }

    QCoro::Task<void> onClipboardPush(ClipboardSyncEvent, QString sender) override
    {
        return handle(this, QStringLiteral("clipboard_push"), std::move(sender));
    }
    QCoro::Task<void> onFileOffer(FileTransferOffer, QString sender) override
    {
        return handle(this, QStringLiteral("file_offer"), std::move(sender));
    }
    QCoro::Task<void> onFileTransferStatus(QString, TransferPhase, QString, std::optional<QString>,
        std::optional<qint64>, std::optional<qint64>) override
    {
        throw std::bad_function_call();
    }
    QCoro::Task<ServedTransferFile> onFileDownload(QString, QString) override
    {
        throw std::bad_function_call();
    }

    bool isPaused() const override { return false; }
    QCoro::Task<bool> onPauseSyncRequest(bool, QString) override { throw std::bad_function_call(); }

    bool startControl()
    {
        auto started = observe(control->start(tls.certificatePem, tls.privateKeyPem));
        return waitDone(started) && started->succeeded();
    }

    // The engine's record of this device.
    PairedPeer paired() const
    {
        PairedPeer peer;
        peer.identity = identity;
        peer.host = QStringLiteral("127.0.0.1");
        peer.port = apiPort;
        peer.token = QString::fromLatin1(kPeerToken);
        return peer;
    }

    // The messages that reached the stub peer API, by request line (a presence probe of the
    // engine may reach it too).
    QList<QByteArray> httpsMessages() const
    {
        QList<QByteArray> lines;
        for (const QByteArray &request : https.requests()) {
            if (request.startsWith("POST "))
                lines.append(request.left(request.indexOf("\r\n")));
        }
        return lines;
    }

    const QString engineDeviceId;
    quint16 apiPort = freePortPair();
    ManualScheduler scheduler;
    DeviceIdentityBundle tls;
    DeviceIdentity identity;
    StubTlsServer https;
    std::unique_ptr<SyncControlChannelService> control;
    Answer answer = Answer::success;
    mutable int helloChecks = 0;
    // The action of each request that reached a handler.
    QStringList requests;
};

QCoro::Task<void> handle(Peer *peer, QString action, QString sender)
{
    peer->requests.append(action);
    if (peer->answer == Answer::refusal)
        throw HttpException(QString::fromLatin1(kRefusal));
    if (peer->answer == Answer::dropLink)
        co_await peer->control->disconnectPeer(sender);
}

ClipboardSyncEvent clipboardEvent(const QString &source, qint64 createdAtMs)
{
    ClipboardSyncEvent event;
    event.eventId = CryptoUtils::eventId();
    event.sourceDeviceId = source;
    event.createdAtMs = createdAtMs;
    event.text = QStringLiteral("copied text");
    event.textHash = CryptoUtils::hashText(event.text);
    return event;
}

} // namespace

Q_DECLARE_METATYPE(Answer)

class TestSyncPeerLinks : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<EngineTestBed> _bed;
    std::unique_ptr<SyncEngineService> _engine;
    std::unique_ptr<Peer> _peer;

    template <typename T>
    T run(QCoro::Task<T> task)
    {
        auto outcome = observe(std::move(task));
        if (!_bed->settle(outcome))
            qFatal("the task did not finish");
        outcome->rethrow();
        if constexpr (!std::is_void_v<T>)
            return std::move(*outcome->value);
    }

    SyncControlChannelService &channel() { return Access::peerLinks(*_engine).controlChannel(); }

    // The engine's control link to the peer is up, as both sides see it.
    bool linkUp()
    {
        return channel().connectedDeviceIds() == QStringList {kPeerId}
        && _peer->control->connectedDeviceIds() == QStringList {_engine->identity().deviceId};
    }

    // The engine dials the peer; true once the link is up.
    bool connect()
    {
        run(channel().refreshConnections(_engine->peers()));
        return _bed->settle([&] { return linkUp(); });
    }

    // The link that carried the refused request still serves: no second hello, no drop.
    void verifyTheLinkStayed()
    {
        QVERIFY(linkUp());
        QCOMPARE(_peer->helloChecks, 1);
        QCOMPARE(channel().openLinkCount(), 1);
        QVERIFY(_engine->syncSnapshot().connectedDeviceIds.contains(QString::fromLatin1(kPeerId)));
    }

private Q_SLOTS:
    void init()
    {
        _bed = std::make_unique<EngineTestBed>();
        _bed->seedIdentity(QStringLiteral("Sender"), 0);
        _engine = run(SyncEngineService::create(_bed->platform()));
        run(_engine->completeOnboarding(QStringLiteral("Sender")));
        _peer = std::make_unique<Peer>(_engine->identity().deviceId);
        Access::peers(*_engine).append(_peer->paired());
    }

    void cleanup()
    {
        run(_engine->shutdown());
        _engine.reset();
        _peer.reset();
        _bed.reset();
    }

    void sendPicksTheLink_data()
    {
        QTest::addColumn<bool>("offer");
        QTest::addColumn<bool>("controlServes");
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<bool>("delivered");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<int>("controlRequests");
        QTest::addColumn<int>("httpsRequests");

        QTest::newRow("control answers")
            << false << true << Answer::success << true << false << 1 << 0;
        QTest::newRow("control refuses a text")
            << false << true << Answer::refusal << false << true << 1 << 0;
        QTest::newRow("control refuses an offer")
            << true << true << Answer::refusal << false << true << 1 << 0;
        // No answer: a text is not sent again over the control channel, an offer once more on a
        // fresh dial; then the peer API.
        QTest::newRow("control brings no answer to a text")
            << false << true << Answer::dropLink << true << false << 1 << 1;
        QTest::newRow("control brings no answer to an offer")
            << true << true << Answer::dropLink << true << false << 2 << 1;
        QTest::newRow("no control link")
            << false << false << Answer::success << true << false << 0 << 1;
    }

    void sendPicksTheLink()
    {
        QFETCH(bool, offer);
        QFETCH(bool, controlServes);
        QFETCH(Answer, answer);
        QFETCH(bool, delivered);
        QFETCH(bool, refused);
        QFETCH(int, controlRequests);
        QFETCH(int, httpsRequests);
        if (controlServes) {
            QVERIFY(_peer->startControl());
            QVERIFY(connect());
        }
        _peer->answer = answer;

        PeerMessage message = peer_message::ClipboardPush {
            clipboardEvent(_engine->identity().deviceId, _bed->scheduler.clock().nowMs())};
        if (offer) {
            FileTransferOffer sent;
            sent.transferId = CryptoUtils::eventId();
            sent.sourceDeviceId = _engine->identity().deviceId;
            sent.fileName = QStringLiteral("report.pdf");
            message = peer_message::FileOffer {sent};
        }
        const PeerSendOutcome outcome
            = run(Access::peerLinks(*_engine).send(_peer->paired(), message));

        QCOMPARE(outcome.delivered, delivered);
        QCOMPARE(outcome.refused, refused);
        QCOMPARE(_peer->requests.size(), controlRequests);
        QCOMPARE(_peer->httpsMessages().size(), httpsRequests);
        if (httpsRequests > 0) {
            QCOMPARE(_peer->httpsMessages().first(),
                offer ? QByteArray("POST /file/offer HTTP/1.1")
                      : QByteArray("POST /clipboard/push HTTP/1.1"));
        }
        if (refused) {
            // The failure that the peer API's client raises for a refusal: a protocol failure
            // that carries the peer's text.
            QVERIFY(outcome.error);
            std::optional<QString> text;
            bool plain = false;
            try {
                std::rethrow_exception(outcome.error);
            } catch (const HttpException &failure) {
                text = failure.message();
                plain = typeid(failure) == typeid(HttpException);
            } catch (...) {
            }
            QVERIFY(plain);
            QCOMPARE(text.value_or(QString()),
                QStringLiteral("HttpException: ") + QString::fromLatin1(kRefusal));
            verifyTheLinkStayed();
        } else if (answer == Answer::dropLink) {
            QVERIFY(channel().connectedDeviceIds().isEmpty());
        }
    }

    // A refused text stays in the outbox as a failed delivery, as a refusal over the peer API
    // leaves it: not acknowledged, not counted as synced, due again later.
    void refusedTextIsNotSynced()
    {
        QVERIFY(_peer->startControl());
        QVERIFY(connect());
        _peer->answer = Answer::refusal;
        const ClipboardSyncEvent event
            = clipboardEvent(_engine->identity().deviceId, _bed->scheduler.clock().nowMs());
        run(_engine->storage().queueClipboardEvent(event, {QString::fromLatin1(kPeerId)}));
        run(Access::clipboardCoordinator(*_engine).flushOutbox());
        const auto deliveries = [&] {
            return _engine->storage().readDueClipboardDeliveries(
                std::numeric_limits<qint64>::max());
        };
        QVERIFY(_bed->settle(
            [&] { return !deliveries().isEmpty() && deliveries().first().attemptCount == 1; }));
        QCOMPARE(deliveries().first().lastError, std::optional(QStringLiteral("HttpException")));
        QVERIFY(!_engine->lastSyncAtMs());
        QCOMPARE(_peer->requests, QStringList {"clipboard_push"});
        QVERIFY(_peer->httpsMessages().isEmpty());
        verifyTheLinkStayed();
    }

    // A refused offer fails with the peer's text; nothing else was sent for it.
    void refusedOfferFailsWithThePeersText()
    {
        QVERIFY(_peer->startControl());
        QVERIFY(connect());
        _peer->answer = Answer::refusal;
        const QString source = _bed->path(QStringLiteral("report.txt"));
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("report");
        file.close();
        const QList<StagedLocalShare> drafts = run(_engine->stageLocalPaths({source}));
        QCOMPARE(drafts.size(), 1);
        run(_engine->sendStagedFiles({drafts.first().draftId}, QString::fromLatin1(kPeerId)));

        const QList<FileTransferRecord> records = _engine->transfers();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().phase, TransferPhase::failed);
        const QString failure = records.first().failureMessage.value_or(QString());
        QVERIFY2(failure.contains(QLatin1String(kRefusal)), qPrintable(failure));
        QVERIFY(_engine->lastError().value_or(QString()).contains(QLatin1String(kRefusal)));
        QCOMPARE(_peer->requests, QStringList {"file_offer"});
        QVERIFY(_peer->httpsMessages().isEmpty());
        verifyTheLinkStayed();
    }
};

QTEST_GUILESS_MAIN(TestSyncPeerLinks)
#include "tst_sync_peer_links.moc"
