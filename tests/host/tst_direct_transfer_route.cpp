// The plain direct route end to end: the library's download of an offered file
// (SyncHttpClient::downloadFile, its native route through FileIngressPlatformBridge and
// FileIngressNativeDownloader) over a real channel link to the host's download client, which
// fetches from the host's direct-transfer server on loopback.

#include "core/async/scheduler.h"
#include "core/services/crypto_utils.h"
#include "core/services/file_ingress_native_downloader.h"
#include "core/services/platform_channels.h"
#include "core/services/sync_network.h"
#include "host/channel_registry.h"
#include "host/direct_transfer/direct_transfer_download_client.h"
#include "host/direct_transfer/direct_transfer_server.h"
#include "support/async_test_support.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace paxlume;
using namespace paxlume::host;
using namespace paxlume::test;

namespace {

// Answers each lookup with the IPv4 loopback address whatever name is asked for, so the test does
// not depend on the machine's name resolution.
class LoopbackResolver final : public HostResolver {
public:
    QCoro::Task<QList<QHostAddress>> lookup(QString) override
    {
        co_return QList<QHostAddress> {QHostAddress(QHostAddress::LocalHost)};
    }
};

} // namespace

class TestDirectTransferRoute : public QObject {
    Q_OBJECT

    // The receiving device's host (download client) and the sending device's host (server)
    // share one registry here; the library talks to it over the link as it does in the program.
    struct Rig {
        // Registers both ends on one channel, as two hosts would each do on their own. Identity 0
        // is the receiver: the HTTP client gets it here and offer() registers the transfer for its
        // device id, so the two must stay the same.
        Rig()
            : registry(link.host())
            , client([this](const QVariantMap &event) {
                registry.send(channel::kFileIngressReceiveEvents, event);
            })
            , http(testIdentity(0).identity, scheduler, std::make_shared<LoopbackResolver>())
        {
            client.addMethods(registry.methods(channel::kFileIngress));
            server.addMethods(registry.methods(channel::kFileIngress));
            registry.create();
        }

        // The order of these members matters, since they are initialised from top to bottom: the
        // bridge needs the link, the native downloader needs the bridge, and the HTTP client is
        // given the scheduler. The environment comes first and so is destroyed last, after the
        // objects that work with files in it.
        IsolatedEnvironment environment;
        ChannelLink link;
        ChannelRegistry registry;
        DirectTransferDownloadClient client;
        DirectTransferServer server;
        FileIngressPlatformBridge bridge {link.library()};
        std::shared_ptr<NativeTransferDownloader> native
            = std::make_shared<FileIngressNativeDownloader>(bridge);
        ManualScheduler scheduler;
        SyncHttpClient http;
        QByteArray content;
        QString checksum;

        // The returned request keeps a reference to progress, so the caller's list has to outlive
        // the download.
        TransferDownloadRequest offer(qsizetype size, QList<QPair<qint64, qint64>> &progress);
    };

private Q_SLOTS:
    void anOfferedFileArrivesIntactThroughTheNativeRoute();
    void moreThanTheOfferedSizeIsCancelledAndLeavesNothing();
};

// A file of `size` bytes registered by the sender, and the receiver's request for it.
TransferDownloadRequest TestDirectTransferRoute::Rig::offer(
    qsizetype size, QList<QPair<qint64, qint64>> &progress)
{
    content = QByteArray(size, Qt::Uninitialized);
    // The second term moves the pattern on by one every 977 bytes, so it does not simply repeat
    // every 253. At i = 977 the product alone would give 222, and with the term the byte is 223.
    // Displaced blocks therefore show up in the checksum.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char((i * 131 + i / 977) % 253);
    const QString source = environment.path(QStringLiteral("outgoing/photo.jpg"));
    QDir().mkpath(QFileInfo(source).absolutePath());
    QFile file(source);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write the offered file");
    // Closed before registering, so that the whole content is on disk when the server reads it.
    file.close();
    checksum = CryptoUtils::sha256Hex(content);

    // Registers through the channel and not by calling the server object, so the argument and
    // result maps are tested on the way as well.
    const QVariantMap route = awaitResult(
        link.library().invokeMethod(channel::kFileIngress, QStringLiteral("registerDirectTransfer"),
            QVariantMap {
                {QStringLiteral("transferId"), QStringLiteral("t1")},
                {QStringLiteral("sourcePath"), source},
                {QStringLiteral("fileName"), QStringLiteral("photo.jpg")},
                {QStringLiteral("fileSizeBytes"), qint64(content.size())},
                {QStringLiteral("targetDeviceId"), testIdentity(0).identity.deviceId},
                {QStringLiteral("certificatePem"), QString()},
                {QStringLiteral("privateKeyPem"), QString()},
                {QStringLiteral("checksumSha256"), checksum},
            }))
                                  .toMap();

    TransferDownloadRequest request;
    request.destinationPath = environment.path(QStringLiteral("incoming/t1.part"));
    // Port, security flag and token are taken from the registration's answer, as the receiver
    // would learn them from the offer.
    request.directDownloadPort = route.value(QStringLiteral("port")).toLongLong();
    request.directDownloadSecure = route.value(QStringLiteral("secure")).toBool();
    request.directDownloadToken = route.value(QStringLiteral("token")).toString();
    request.onProgress = [&progress](qint64 received, qint64 total) {
        progress.append({received, total});
    };
    // Identity 1 plays the sender, the counterpart to the receiver's identity 0.
    request.peer.identity = testIdentity(1).identity;
    request.peer.host = QStringLiteral("127.0.0.1");
    // No peer API listens there: only the direct route can deliver.
    request.peer.port = 1;
    request.peer.token = QStringLiteral("pair-token");
    request.transferId = QStringLiteral("t1");
    // Checksum and size are what the receiver was promised. A test can change them after offer()
    // returns to make the promise differ from what the server sends.
    request.offeredChecksumSha256 = checksum;
    request.offeredFileSizeBytes = content.size();
    request.nativeDownloader = native;
    return request;
}

// 4194403 bytes travel the whole way, from the library through the channel to the host's client
// and back from its server.
void TestDirectTransferRoute::anOfferedFileArrivesIntactThroughTheNativeRoute()
{
    Rig rig;
    QList<QPair<qint64, qint64>> progress;
    TransferDownloadRequest request = rig.offer(4 * 1024 * 1024 + 99, progress);

    const auto outcome = observe(rig.http.downloadFile(std::move(request)));
    QVERIFY(waitDone(outcome, 30'000));
    QVERIFY2(outcome->succeeded(), qPrintable(outcome->failureText()));
    QCOMPARE(outcome->value->path, rig.environment.path(QStringLiteral("incoming/t1.part")));
    QCOMPARE(outcome->value->fileSizeBytes, qint64(rig.content.size()));
    QCOMPARE(outcome->value->checksumSha256, rig.checksum);
    QFile received(outcome->value->path);
    QVERIFY(received.open(QIODevice::ReadOnly));
    // Hashes the file on disk afresh, so a checksum that was merely passed along cannot hide
    // damaged content.
    QCOMPARE(CryptoUtils::sha256Hex(received.readAll()), rig.checksum);
    QVERIFY(!progress.isEmpty());
    // The last report must cover the full size, so the end of the transfer may not go unreported.
    QCOMPARE(progress.last().first, qint64(rig.content.size()));
}

// The server holds 8388608 bytes but the receiver was promised 1048576. The download has to be
// stopped on the way, since the surplus shows only as the bytes come in.
void TestDirectTransferRoute::moreThanTheOfferedSizeIsCancelledAndLeavesNothing()
{
    Rig rig;
    QList<QPair<qint64, qint64>> progress;
    TransferDownloadRequest request = rig.offer(8 * 1024 * 1024, progress);
    // The offer said less than the sender now sends.
    request.offeredFileSizeBytes = 1024 * 1024;

    const auto outcome = observe(rig.http.downloadFile(std::move(request)));
    QVERIFY(waitDone(outcome, 30'000));
    QVERIFY(outcome->failed());
    // The library's failure can arrive before the host has wound down its own download, so both
    // the running count and the folder are polled and not checked once.
    QTRY_COMPARE(rig.client.runningDownloads(), 0);
    const QDir incoming(rig.environment.path(QStringLiteral("incoming")));
    // Hidden files are listed too, so a partial file under a hidden name would also be found. A
    // folder that does not exist gives an empty list and passes.
    QTRY_COMPARE(incoming.entryList(QDir::Files | QDir::Hidden), QStringList());
    // Progress beyond the promised size must not reach the caller, not even in the report that
    // triggers the stop. An empty list passes, as no report is required before the failure.
    for (const auto &[received, total] : std::as_const(progress))
        QVERIFY(received <= 1024 * 1024);
}

QTEST_GUILESS_MAIN(TestDirectTransferRoute)
#include "tst_direct_transfer_route.moc"
