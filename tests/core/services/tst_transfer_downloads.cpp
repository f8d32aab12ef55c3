// Downloads of offered files: the routes, the bodies, cancellation and the failure texts, against
// fake senders with real TLS on loopback addresses (two addresses of one device behind the
// resolver seam), the real peer API server, and the native route through the real file-ingress
// bridge over a scripted host. Time-outs run on a manual scheduler.

#include "channels/channel_errors.h"
#include "core/async/scheduler.h"
#include "core/services/crypto_utils.h"
#include "core/services/file_ingress_native_downloader.h"
#include "core/services/http/idle_connection_pool.h"
#include "core/services/platform_channels.h"
#include "core/services/sync_network.h"
#include "core/services/transfer/sha256_worker.h"
#include "core/services/transfer/transfer_download_handle.h"
#include "core/services/transfer/transfer_file_sink.h"
#include "support/async_test_support.h"
#include "support/fake_file_sender.h"
#include "support/fake_host.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

using namespace paxlume;
using paxlume::test::failureAs;
using paxlume::test::FakeFileSender;
using paxlume::test::FakeHost;
using paxlume::test::observe;
using paxlume::test::testIdentity;
using paxlume::test::waitDone;

using Progress = QList<QPair<qint64, qint64>>;
using Framing = FakeFileSender::Framing;
using Ending = FakeFileSender::Ending;

// The data-driven tests carry these enums through `addColumn` and `QFETCH`, which store values by
// meta type. The macro specialises a Qt template, so it must stay at global scope, ahead of the
// tests that use it as a column type.
Q_DECLARE_METATYPE(FakeFileSender::Framing)
Q_DECLARE_METATYPE(FakeFileSender::Ending)

namespace {

// Method calls to the host go over this channel; the progress of a running host download comes
// back over the events channel below.
const QString kFileIngress = QStringLiteral("paxlume/file_ingress");
const QString kReceiveEvents = QStringLiteral("paxlume/file_ingress_receive_events");
const QString kTransferId = QStringLiteral("t1");
// The two tokens differ so that a test can tell which of them a route sent: the direct routes
// carry this one, the peer API the pair token.
const QString kDirectToken = QStringLiteral("direct-token-0123456789abcdefghij");
const QString kPairToken = QStringLiteral("pair-token-0123456789abcdefghijkl");
// Well-formed as a SHA-256, which the plain direct route requires, but not the digest of the
// bodies served here. The API downloads that succeed while offering it show that the client does
// not fail on a mismatch between the offer and the file.
const QString kChecksum = QString(64, QLatin1Char('a'));
const QString kCancelled = QStringLiteral("Transfer cancelled.");

// A repeatable pattern in which lost, doubled or swapped blocks show. It repeats every 251 bytes,
// a prime, so it does not line up with power-of-two buffers. With salt 0 the bytes run 0, 31, 62,
// and at index 9 it is 279 % 251 = 28; a different salt shifts the whole sequence, so old and new
// content can be told apart.
QByteArray content(qsizetype size, char salt = 0)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + salt) % 251);
    return bytes;
}

// An unreadable or absent file gives the same empty array as an empty one, so tests about a
// deleted file ask `QFile::exists` instead.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds the maps that the host's answers and events are made of; a repeated key keeps its last
// value.
QVariantMap vmap(std::initializer_list<std::pair<QString, QVariant>> entries)
{
    QVariantMap map;
    for (const auto &[key, value] : entries)
        map.insert(key, value);
    return map;
}

// An absent field gives an empty optional rather than an empty value, so a test can assert that a
// header was not sent at all.
std::optional<QByteArray> field(const FakeFileSender::Request &request, QByteArrayView name)
{
    return http::findField(request.fields, name);
}

// Gives the same addresses whatever name is looked up, without touching the system resolver. This
// is how one peer comes to have two candidate addresses, one, or none.
class FixedResolver final : public HostResolver {
public:
    explicit FixedResolver(QList<QHostAddress> addresses)
        : _addresses(std::move(addresses))
    {
    }
    QCoro::Task<QList<QHostAddress>> lookup(QString) override { co_return _addresses; }

private:
    QList<QHostAddress> _addresses;
};

QList<QHostAddress> loopbackPair()
{
    return {QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("127.0.0.2"))};
}

// A receiving device (identity 0) and a sending one (identity 1): the sender's peer API and its
// direct route each on 127.0.0.1 and 127.0.0.2 with one port, and the receiver's host with its
// native download client.
struct Rig {
    test::IsolatedEnvironment environment;
    // Time stands still until a test advances it. The client is handed this scheduler by
    // reference, so it must be declared before the client and outlive it.
    ManualScheduler scheduler;
    SyncHttpClient client;
    FakeFileSender api1 {testIdentity(1)};
    FakeFileSender api2 {testIdentity(1)};
    FakeFileSender direct1 {testIdentity(1)};
    FakeFileSender direct2 {testIdentity(1)};
    // Host, bridge and native client build on one another in this order; the bridge takes the
    // host's library and the client takes the bridge, so reordering these members would use one
    // before it is constructed.
    FakeHost host;
    FileIngressPlatformBridge fileIngress {host.library()};
    std::shared_ptr<NativeTransferDownloader> native
        = std::make_shared<FileIngressNativeDownloader>(fileIngress);
    // Requests get a copy of this handle, and cancelling the rig's own copy ends the download, so
    // copies share one state. A cancelled handle stays cancelled, which is why a further download
    // needs a new one.
    TransferDownloadHandle handle;
    // Reports of successive attempts pile up here and are not cleared between candidates, so
    // `last()` belongs to the attempt that ran last.
    Progress progress;
    // Whether the file never held more than the bytes reported as received (it holds fewer while
    // they wait in the sink's buffer).
    bool fileFollowsProgress = true;
    PairedPeer peer;

    // The fake senders listen on both addresses whatever list is passed; the list decides which of
    // them the client can find. A test that counts connections or waits for one time-out passes a
    // single address.
    explicit Rig(QList<QHostAddress> addresses = loopbackPair())
        : client(testIdentity(0).identity, scheduler, std::make_shared<FixedResolver>(addresses))
    {
        // Each pair shares one port because the request names a single port for all candidate
        // addresses. Without free ports no test could mean anything, so the run is aborted.
        if (!test::listenOnLoopbackPair(api1, api2)
            || !test::listenOnLoopbackPair(direct1, direct2))
            qFatal("No free loopback port pair");
        // The pinned identity is the senders' own, so the certificate check passes unless a test
        // swaps the fingerprint. The host is also one of the resolver's addresses, yet tests count
        // one attempt for it, not two.
        peer.identity = testIdentity(1).identity;
        peer.host = QStringLiteral("127.0.0.1");
        peer.port = api1.serverPort();
        peer.token = kPairToken;
        // The stream must exist before a scripted host answer emits progress on it.
        host.provideEvents(kReceiveEvents);
    }

    // Two folders deep, and neither folder is made here, so a successful download also shows that
    // the missing folders were created.
    QString destination() const
    {
        return environment.path(QStringLiteral("incoming/deep/t1.part"));
    }

    // Counts requests that were read after the TLS handshake. A connection refused during the
    // handshake adds nothing here but does count as a connection.
    int apiRequests() const { return int(api1.requests().size() + api2.requests().size()); }
    // Counts connections rather than requests: zero then proves that the route was not even
    // dialled.
    int directConnections() const { return direct1.connectionCount() + direct2.connectionCount(); }

    void answerApi(const FakeFileSender::Answer &answer)
    {
        api1.setAnswer(answer);
        api2.setAnswer(answer);
    }
    void answerDirect(const FakeFileSender::Answer &answer)
    {
        direct1.setAnswer(answer);
        direct2.setAnswer(answer);
    }

    // An offer without a direct route.
    TransferDownloadRequest request()
    {
        TransferDownloadRequest request;
        request.destinationPath = destination();
        request.handle = handle;
        // The callback captures the rig, so the rig must outlive the download. It compares the
        // size on disk with the bytes reported at that moment: a second attempt reporting 10,000
        // bytes while 50,000 old ones still lay in the file would clear the flag.
        request.onProgress = [this](qint64 received, qint64 total) {
            progress.append({received, total});
            if (QFileInfo(destination()).size() > received)
                fileFollowsProgress = false;
        };
        request.peer = peer;
        request.transferId = kTransferId;
        request.offeredChecksumSha256 = kChecksum;
        request.nativeDownloader = native;
        return request;
    }

    TransferDownloadRequest directRequest(bool secure)
    {
        // The local variable already hides the method of the same name inside its own initialiser,
        // so `this->` is needed to call it.
        TransferDownloadRequest request = this->request();
        // Both direct senders listen on this port, so it serves either candidate address.
        request.directDownloadPort = direct1.serverPort();
        request.directDownloadToken = kDirectToken;
        request.directDownloadSecure = secure;
        return request;
    }

    // `observe` starts the task and hands back a shared outcome that is filled in as the event
    // loop runs, so a test can cancel or advance the clock before it waits.
    auto download(TransferDownloadRequest request)
    {
        return observe(client.downloadFile(std::move(request)));
    }
};

// A sender's successful answer. The size header goes out with Content-Length framing alone; with
// the other framings the receiver learns no size from either place, unless a test adds the header
// itself.
FakeFileSender::Answer fileAnswer(const QByteArray &body, Framing framing = Framing::contentLength)
{
    FakeFileSender::Answer answer;
    answer.fields = {{"content-type", "application/octet-stream"}, {"x-paxlume-protocol", "2"},
        {"x-paxlume-file-name", "a.bin"}};
    if (framing == Framing::contentLength)
        answer.fields.append(http::Field {"x-paxlume-file-size", QByteArray::number(body.size())});
    answer.fields.append(
        http::Field {"x-paxlume-file-sha256", CryptoUtils::sha256Hex(body).toLatin1()});
    answer.body = body;
    answer.framing = framing;
    return answer;
}

// The body is sent exactly as given, under a JSON content type even when it is not JSON, so the
// failure tests decide what the receiver has to parse.
FakeFileSender::Answer errorAnswer(int status, const QByteArray &body)
{
    FakeFileSender::Answer answer;
    answer.status = status;
    answer.fields = {{"content-type", "application/json"}};
    answer.body = body;
    return answer;
}

// Turns an outcome into the text that tests compare. Failures of the sync layer give their text
// form, which for HTTP failures starts with the type name, as in `HttpException: GET ...`; others
// fall back to the outcome's own text. A success gives "no failure", so a comparison with an
// expected failure then fails readably.
template <typename T>
QString failureText(const std::shared_ptr<test::Outcome<T>> &outcome)
{
    try {
        outcome->rethrow();
    } catch (const SyncException &failure) {
        return failure.textForm();
    } catch (...) {
        return outcome->failureText();
    }
    return QStringLiteral("no failure");
}

// The yardstick: `openssl dgst -sha256` of the file, lower-case hexadecimal; "" when it fails.
QString opensslSha256(const QString &path)
{
    QProcess openssl;
    // With `-r` the output is the digest, a space, then the file's name, so the first word is the
    // digest. If the program cannot be started, the wait fails and the result is empty.
    openssl.start(QStringLiteral("openssl"),
        {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r"), path});
    if (!openssl.waitForFinished(60'000) || openssl.exitCode() != 0)
        return {};
    return QString::fromLatin1(openssl.readAllStandardOutput().split(' ').value(0));
}

// `observe` takes a task, so this wraps the shared future in one. Passing the future by value
// keeps it alive in the coroutine's frame until the digest is there.
QCoro::Task<QString> digestOf(SharedFuture<QString> digest)
{
    co_return co_await digest;
}

// What the real peer API server reported for one served file.
struct ServedDigest {
    // Lists rather than single values, so a digest or a completion reported twice fails the
    // comparison.
    QStringList digests;
    QList<bool> completions;
};

// The log is a by-value parameter, so the coroutine's frame holds its own reference and does not
// depend on the callback that started it.
QCoro::Task<void> recordServedDigest(std::shared_ptr<ServedDigest> log, QString digest)
{
    log->digests << digest;
    co_return;
}

QCoro::Task<void> recordServedCompletion(std::shared_ptr<ServedDigest> log, bool completed)
{
    log->completions << completed;
    co_return;
}

// The file the real peer API server serves, reporting its digest and completion to `log`.
QCoro::Task<ServedTransferFile> serveFile(
    QString sourcePath, qint64 size, std::shared_ptr<ServedDigest> log)
{
    ServedTransferFile file;
    file.path = sourcePath;
    file.stream = readFileChunks(sourcePath);
    file.fileName = QStringLiteral("a.bin");
    file.fileSizeBytes = size;
    // These callbacks are plain lambdas that call a coroutine, not coroutines themselves. A
    // coroutine lambda would reach its captures through the closure and dangle if the closure went
    // first; here everything needed is copied into the called coroutine.
    file.onDigest = [log](QString digest) { return recordServedDigest(log, digest); };
    file.onComplete = [log](bool completed) { return recordServedCompletion(log, completed); };
    co_return file;
}

// The real peer API server (identity 1) serving one local file on its download route.
class RealSender final : SyncPeerLinkHandler, SyncTransferRequestHandler, SyncPauseRequestHandler {
public:
    // Writes the file, starts the server and waits until it listens, so the caller can read the
    // port straight after construction. Any failure aborts the run, since the constructor has no
    // test to fail.
    RealSender(QString sourcePath, QByteArray body)
        : _sourcePath(sourcePath)
        , _size(body.size())
    {
        QDir().mkpath(QFileInfo(sourcePath).path());
        QFile source(sourcePath);
        if (!source.open(QIODevice::WriteOnly) || source.write(body) != body.size())
            qFatal("Cannot write the file to serve");
        // `QFile` buffers its writes, so the file has to be closed before the server, or
        // `openssl`, reads it by path.
        source.close();
        // Port 0 lets the system choose a free port, which tests then copy into `rig.peer.port`.
        // The server takes the scheduler by reference and this object as its handler.
        server = std::make_unique<SyncHttpServer>(testIdentity(1).identity,
            SyncPeerRequestHandlers {.links = this, .transfers = this, .pause = this}, scheduler,
            0);
        auto started
            = observe(server->start(testIdentity(1).certificatePem, testIdentity(1).privateKeyPem));
        if (!waitDone(started) || !started->succeeded())
            qFatal("The peer API server did not start");
    }

private:
    const QString _sourcePath;
    const qint64 _size;

public:
    // Declared ahead of the server, so it is built first and destroyed last while the server
    // refers to it. This is real time, unlike the rig's manual scheduler.
    QtScheduler scheduler;
    // Shared with the callbacks of each served file, so a late report still has somewhere to go.
    std::shared_ptr<ServedDigest> served = std::make_shared<ServedDigest>();
    std::unique_ptr<SyncHttpServer> server;

private:
    // Accepts the receiver's device id with the pair token and nothing else, so a download
    // succeeds only if both headers arrive intact.
    bool validateToken(const QString &deviceId, const QString &token) const override
    {
        return deviceId == testIdentity(0).identity.deviceId && token == kPairToken;
    }
    // Handlers that a download has no business calling throw, so that reaching one shows up as a
    // failure instead of passing on an invented answer.
    DeviceIdentity localIdentity() const override { throw std::bad_function_call(); }
    QString trustedCertFingerprint(const QString &) const override { return {}; }
    QCoro::Task<void> onPairUnpair(QString) override { throw std::bad_function_call(); }
    // Notifications are ignored rather than refused: if the server sends one while serving, it
    // must not break the download.
    void onConnectedDeviceIdsChanged(QStringList) override { }
    void onPeerEndpointObserved(QString, QString) override { }
    void onPeerIdentityObserved(DeviceIdentity) override { }

    QCoro::Task<void> onFileOffer(FileTransferOffer, QString) override
    {
        throw std::bad_function_call();
    }
    QCoro::Task<void> onFileTransferStatus(QString, TransferPhase, QString, std::optional<QString>,
        std::optional<qint64>, std::optional<qint64>) override
    {
        throw std::bad_function_call();
    }
    // The transfer and device ids are not looked at; any download gets the one file. Each call
    // opens a new stream, while the log stays the same.
    QCoro::Task<ServedTransferFile> onFileDownload(QString, QString) override
    {
        return serveFile(_sourcePath, _size, served);
    }

    bool isPaused() const override { return false; }
    QCoro::Task<bool> onPauseSyncRequest(bool, QString) override { throw std::bad_function_call(); }
};

} // namespace

// Each slot builds its own rig or isolated environment, so the tests share no files or servers.
// The count of hashing threads is the exception: it is process-wide, and tests that compare it
// with 0 or 1 rely on earlier ones having stopped their workers.
class TransferDownloadsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // -- Routes ---------------------------------------------------------------------------------

    void withoutDirectPortOrTokenTheApiRouteServes_data()
    {
        QTest::addColumn<std::optional<qint64>>("port");
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<bool>("secure");
        const std::optional<QString> token = kDirectToken;
        // The data function has no rig yet, so port 1 is a placeholder that the test replaces with
        // the real direct port.
        QTest::newRow("port 0") << std::optional<qint64>(0) << token << true;
        QTest::newRow("no port") << std::optional<qint64>() << token << true;
        QTest::newRow("empty token")
            << std::optional<qint64>(1) << std::optional<QString>(QString()) << true;
        QTest::newRow("no token") << std::optional<qint64>(1) << std::optional<QString>() << true;
        QTest::newRow("plain, port 0") << std::optional<qint64>(0) << token << false;
        QTest::newRow("plain, empty token")
            << std::optional<qint64>(1) << std::optional<QString>(QString()) << false;
    }

    void withoutDirectPortOrTokenTheApiRouteServes()
    {
        QFETCH(std::optional<qint64>, port);
        QFETCH(std::optional<QString>, token);
        QFETCH(bool, secure);
        Rig rig;
        const QByteArray body = content(3000);
        rig.answerApi(fileAnswer(body));
        TransferDownloadRequest request = rig.request();
        // With a live direct sender behind the port, a client that wrongly tried the route would
        // connect, and the zero connection count would catch it.
        if (port && *port == 1)
            port = rig.direct1.serverPort();
        request.directDownloadPort = port;
        request.directDownloadToken = token;
        request.directDownloadSecure = secure;
        auto outcome = rig.download(request);
        QVERIFY(waitDone(outcome));
        // A failed download is thrown here with its own cause, before the checks below read a
        // value that would not exist.
        outcome->rethrow();

        QCOMPARE(rig.directConnections(), 0);
        QVERIFY(rig.host.calls(kFileIngress).isEmpty());
        QCOMPARE(rig.api1.requests().size(), 1);
        const auto &sent = rig.api1.requests().first();
        QCOMPARE(sent.method, QByteArray("GET"));
        QCOMPARE(sent.target, QByteArray("/file/download/t1"));
        QCOMPARE(field(sent, "x-paxlume-device-id"), testIdentity(0).identity.deviceId.toUtf8());
        QCOMPARE(field(sent, "x-paxlume-token"), kPairToken.toUtf8());
        QCOMPARE(field(sent, "x-paxlume-protocol"), QByteArray("2"));
        // Asks for the bytes unencoded, so that sizes and digests refer to the file itself.
        QCOMPARE(field(sent, "accept-encoding"), QByteArray("identity"));
        QCOMPARE(readAll(rig.destination()), body);
        QCOMPARE(outcome->value->path, rig.destination());
        QCOMPARE(outcome->value->fileSizeBytes, 3000);
        // This checksum comes from the sender's header, not from the offer, which named
        // `kChecksum`.
        QCOMPARE(outcome->value->checksumSha256, CryptoUtils::sha256Hex(body));
    }

    // The direct sender answers both the download and its checksum. The API senders are left
    // without a scripted answer, and the count below shows that they are not asked.
    void secureDirectRouteServesFirst()
    {
        Rig rig;
        const QByteArray body = content(5000, 7);
        rig.answerDirect(fileAnswer(body));
        auto outcome = rig.download(rig.directRequest(true));
        QVERIFY(waitDone(outcome));
        outcome->rethrow();

        QCOMPARE(rig.apiRequests(), 0);
        QCOMPARE(rig.direct1.requests().size(), 1);
        const auto &sent = rig.direct1.requests().first();
        QCOMPARE(sent.target, QByteArray("/native-transfer/t1"));
        QCOMPARE(field(sent, "x-paxlume-device-id"), testIdentity(0).identity.deviceId.toUtf8());
        QCOMPARE(field(sent, "x-paxlume-transfer-token"), kDirectToken.toUtf8());
        QVERIFY(!field(sent, "x-paxlume-token")); // the pair token stays with the peer API
        QCOMPARE(field(sent, "accept-encoding"), QByteArray("identity"));
        QCOMPARE(readAll(rig.destination()), body);
        QCOMPARE(outcome->value->checksumSha256, CryptoUtils::sha256Hex(body));
    }

    // A refusal on one address moves on to the other direct address, and after both to the API:
    // one request each on `direct1`, `direct2` and `api1`.
    void secureDirectRouteAnswering404FallsBackToTheApi()
    {
        Rig rig;
        rig.answerDirect(errorAnswer(404, R"({"error":"Route not found"})"));
        const QByteArray body = content(2048, 3);
        rig.answerApi(fileAnswer(body));
        auto outcome = rig.download(rig.directRequest(true));
        QVERIFY(waitDone(outcome));
        outcome->rethrow();

        QCOMPARE(rig.direct1.requests().size(), 1);
        QCOMPARE(rig.direct2.requests().size(), 1);
        QCOMPARE(rig.api1.requests().size(), 1);
        QCOMPARE(readAll(rig.destination()), body);
        QCOMPARE(outcome->value->checksumSha256, CryptoUtils::sha256Hex(body));
    }

    void directDownloadCancelledMidBodyMakesNoApiRequest()
    {
        Rig rig;
        FakeFileSender::Answer answer = fileAnswer(content(100'000));
        // The head announces 100,000 bytes, but 40,000 are sent and the connection then stays
        // open, so the download is caught in the middle of its body.
        answer.sendBytes = 40'000;
        answer.ending = Ending::stall;
        rig.answerDirect(answer);
        // The API would answer at once; a cancellation mistaken for an ordinary failure would
        // therefore fall back and succeed.
        rig.answerApi(fileAnswer(content(10)));
        auto outcome = rig.download(rig.directRequest(true));
        // Waits until all that was sent has been received; cancelling earlier could hit the
        // handshake or the head instead of the body.
        QTRY_VERIFY(!rig.progress.isEmpty() && rig.progress.last().first == 40'000);

        auto cancel = observe(rig.handle.cancel());
        QVERIFY(waitDone(outcome));
        QVERIFY(waitDone(cancel));
        QCOMPARE(failureText(outcome), kCancelled);
        QVERIFY(failureAs<TransferCancelledException>(*outcome));
        QCOMPARE(rig.apiRequests(), 0);
        QCOMPARE(rig.direct2.connectionCount(), 0);
        QVERIFY(!QFile::exists(rig.destination()));
        // The sender notices the close through its own event loop, hence the retrying comparison.
        QTRY_COMPARE(rig.direct1.openConnectionCount(), 0);
    }

    void plainDirectRouteGoesThroughTheHost()
    {
        Rig rig;
        // Filled by the host's answer, which captures it by reference, and examined after the
        // download has ended.
        QVariantMap arguments;
        rig.host.answer(
            kFileIngress, QStringLiteral("downloadDirectTransfer"), [&](const QVariant &received) {
                arguments = received.toMap();
                // The event is emitted before the answer returns, while the download is still
                // running, and repeats the request id so that it can be matched to that download.
                rig.host.emitEvent(kReceiveEvents,
                    vmap({{"requestId", arguments.value("requestId")},
                        {"stage", QStringLiteral("progress")}, {"bytesReceived", qint64(512)},
                        {"totalBytes", qint64(2048)}}));
                // No file exists at this path. The result must name the host's path rather than
                // the requested destination, and it is passed on without the file being opened.
                return QVariant(vmap({{"tempPath", QStringLiteral("/tmp/host/t1.part")},
                    {"fileName", QStringLiteral("a.bin")}, {"fileSizeBytes", qint64(2048)},
                    {"checksumSha256", kChecksum}}));
            });
        auto outcome = rig.download(rig.directRequest(false));
        QVERIFY(waitDone(outcome));
        outcome->rethrow();

        QCOMPARE(outcome->value->path, QStringLiteral("/tmp/host/t1.part"));
        QCOMPARE(outcome->value->fileSizeBytes, 2048);
        QCOMPARE(outcome->value->checksumSha256, kChecksum);
        QCOMPARE(rig.progress, (Progress {{512, 2048}}));
        QCOMPARE(rig.apiRequests(), 0);
        QCOMPARE(rig.directConnections(), 0); // the library itself never dials the plain route

        QCOMPARE(arguments.value("scheme").toString(), QStringLiteral("http"));
        QCOMPARE(arguments.value("host").toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(arguments.value("port").toLongLong(), qint64(rig.direct1.serverPort()));
        QCOMPARE(arguments.value("path").toString(), QStringLiteral("/native-transfer/t1"));
        QCOMPARE(arguments.value("destinationPath").toString(), rig.destination());
        // The plain route has no certificate to pin, so no fingerprint is passed on.
        QVERIFY(arguments.value("expectedFingerprint").isNull());
        const QVariantMap headers = arguments.value("headers").toMap();
        QCOMPARE(
            headers.value("x-paxlume-device-id").toString(), testIdentity(0).identity.deviceId);
        QCOMPARE(headers.value("x-paxlume-transfer-token").toString(), kDirectToken);
        // Exactly the device id and the transfer token: the pair token must not go out over an
        // unencrypted route.
        QCOMPARE(headers.size(), 2);
        // The id has the form transfer, address and port, random UUID, joined by `@`. The pattern
        // demands a version 4 UUID: a 4 at the head of the third group and 8, 9, a or b at the
        // head of the fourth.
        const QRegularExpression requestId(
            QStringLiteral("^t1@127\\.0\\.0\\.1:%1@[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-"
                           "9a-f]{3}-[0-9a-f]{12}$")
                .arg(rig.direct1.serverPort()));
        QVERIFY2(requestId.match(arguments.value("requestId").toString()).hasMatch(),
            qPrintable(arguments.value("requestId").toString()));
    }

    void plainDirectRouteTakesANewRequestIdPerCandidate()
    {
        Rig rig;
        QStringList requestIds;
        // The first call fails and the second succeeds, so the test sees one id for each candidate
        // address. The successful answer holds just a path; the size and checksum may be left out.
        rig.host.answerLater(kFileIngress, QStringLiteral("downloadDirectTransfer"),
            [&](MethodCall call, MethodReply reply) {
                requestIds << call.arguments.toMap().value("requestId").toString();
                if (requestIds.size() == 1)
                    reply.error(
                        QStringLiteral("download_failed"), QStringLiteral("GET failed (404)"));
                else
                    reply.success(vmap({{"tempPath", QStringLiteral("/tmp/host/t1.part")}}));
            });
        auto outcome = rig.download(rig.directRequest(false));
        QVERIFY(waitDone(outcome));
        outcome->rethrow();
        QCOMPARE(requestIds.size(), 2);
        QVERIFY(requestIds[0].startsWith(QStringLiteral("t1@127.0.0.1:")));
        QVERIFY(requestIds[1].startsWith(QStringLiteral("t1@127.0.0.2:")));
        // `section('@', 2)` is the part after the second `@`, the UUID. Comparing whole ids would
        // prove nothing, since the addresses already differ.
        QVERIFY(requestIds[0].section(QLatin1Char('@'), 2)
            != requestIds[1].section(QLatin1Char('@'), 2));
        QCOMPARE(rig.apiRequests(), 0);
    }

    // The handle is not cancelled here; the host alone reports it. That one error code ends the
    // whole download: no second address, no API route, although the API would answer.
    void nativeTransferCancelledIsACancellation()
    {
        Rig rig;
        rig.host.answerError(kFileIngress, QStringLiteral("downloadDirectTransfer"),
            QStringLiteral("transfer_cancelled"), QStringLiteral("Cancelled."));
        rig.answerApi(fileAnswer(content(10)));
        auto outcome = rig.download(rig.directRequest(false));
        QVERIFY(waitDone(outcome));
        QCOMPARE(failureText(outcome), kCancelled);
        QVERIFY(failureAs<TransferCancelledException>(*outcome));
        QCOMPARE(rig.host.calls(kFileIngress, QStringLiteral("downloadDirectTransfer")).size(), 1);
        QCOMPARE(rig.apiRequests(), 0);
    }

    // Each row is a way for the host to give no usable file. In the "missing" row the test scripts
    // no answer for the method at all.
    void otherNativeFailuresFallBackToTheApi_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("host error with a message") << "message";
        QTest::newRow("host error without a message") << "bare";
        QTest::newRow("no result") << "null";
        QTest::newRow("no native client") << "missing";
        QTest::newRow("answer of the wrong kind") << "list";
    }

    void otherNativeFailuresFallBackToTheApi()
    {
        QFETCH(QString, failure);
        Rig rig;
        if (failure == QLatin1String("message"))
            rig.host.answerError(kFileIngress, QStringLiteral("downloadDirectTransfer"),
                QStringLiteral("download_failed"), QStringLiteral("GET failed (404)"));
        else if (failure == QLatin1String("bare"))
            rig.host.answerError(kFileIngress, QStringLiteral("downloadDirectTransfer"),
                QStringLiteral("download_failed"), QString());
        else if (failure == QLatin1String("null"))
            rig.host.answerValue(
                kFileIngress, QStringLiteral("downloadDirectTransfer"), QVariant());
        else if (failure == QLatin1String("list"))
            rig.host.answerValue(
                kFileIngress, QStringLiteral("downloadDirectTransfer"), QVariantList {1});
        const QByteArray body = content(4096, 9);
        rig.answerApi(fileAnswer(body));
        auto outcome = rig.download(rig.directRequest(false));
        QVERIFY(waitDone(outcome));
        outcome->rethrow();
        // One call for each candidate address before the API takes over. With no answer scripted,
        // the host records no call.
        QCOMPARE(rig.host.calls(kFileIngress, QStringLiteral("downloadDirectTransfer")).size(),
            failure == QLatin1String("missing") ? 0 : 2);
        QCOMPARE(rig.api1.requests().size(), 1);
        QCOMPARE(readAll(rig.destination()), body);
    }

    void plainDirectRouteNeedsTheOfferedChecksum_data()
    {
        QTest::addColumn<QString>("checksum");
        QTest::newRow("none") << QString();
        QTest::newRow("not a SHA-256") << QStringLiteral("abc");
    }

    // A checksum that is absent or malformed rules the plain route out before the host is asked,
    // and the API serves instead.
    void plainDirectRouteNeedsTheOfferedChecksum()
    {
        QFETCH(QString, checksum);
        Rig rig;
        // The host would succeed if asked, and the result would then name its path, so the check
        // of the destination path below also catches a wrong route.
        rig.host.answerValue(kFileIngress, QStringLiteral("downloadDirectTransfer"),
            vmap({{"tempPath", QStringLiteral("/tmp/host/t1.part")}}));
        const QByteArray body = content(100);
        rig.answerApi(fileAnswer(body));
        TransferDownloadRequest request = rig.directRequest(false);
        request.offeredChecksumSha256 = checksum;
        auto outcome = rig.download(request);
        QVERIFY(waitDone(outcome));
        outcome->rethrow();
        QVERIFY(rig.host.calls(kFileIngress).isEmpty());
        QCOMPARE(rig.api1.requests().size(), 1);
        QCOMPARE(outcome->value->path, rig.destination());
    }

    void cancellingANativeDownloadEndsItAtOnce()
    {
        Rig rig;
        std::optional<MethodReply> download;
        QString requestId;
        rig.host.answerLater(kFileIngress, QStringLiteral("downloadDirectTransfer"),
            [&](MethodCall call, MethodReply reply) {
                requestId = call.arguments.toMap().value("requestId").toString();
                // Keeping the reply leaves the host's download open for the rest of the test.
                download.emplace(std::move(reply));
            });
        QStringList cancelled;
        rig.host.answer(kFileIngress, QStringLiteral("cancelDirectTransferDownload"),
            [&](const QVariant &arguments) {
                cancelled << arguments.toMap().value("requestId").toString();
                return QVariant();
            });
        rig.answerApi(fileAnswer(content(10)));
        auto outcome = rig.download(rig.directRequest(false));
        // The cancel must come once the host holds the download; before that there would be no
        // request id to cancel.
        QTRY_VERIFY(download.has_value());

        // The host never answers the download: the cancel alone ends it.
        auto cancel = observe(rig.handle.cancel());
        QVERIFY(waitDone(outcome));
        QVERIFY(waitDone(cancel));
        QCOMPARE(failureText(outcome), kCancelled);
        // The host is told once, with the id of the download it was given.
        QCOMPARE(cancelled, QStringList {requestId});
        QCOMPARE(rig.host.calls(kFileIngress, QStringLiteral("downloadDirectTransfer")).size(), 1);
        QCOMPARE(rig.apiRequests(), 0);
    }

    // A sender that keeps its connection open serves the next downloads over it, until the
    // connection has lain idle for its lifetime; a kept connection that the sender closes when
    // the request arrives costs nothing but a fresh connection.
    void downloadsReuseTheSendersConnection()
    {
        // One address, so that the connection count is not blurred by a second candidate.
        Rig rig(QList<QHostAddress> {QHostAddress(QStringLiteral("127.0.0.1"))});
        const QByteArray body = content(50'000, 3);
        FakeFileSender::Answer answer = fileAnswer(body);
        answer.keepAlive = true;
        rig.answerApi(answer);
        const auto downloaded = [&rig, &body] {
            TransferDownloadRequest request = rig.request();
            // Several downloads run on one rig, so each gets its own handle instead of the rig's
            // shared one.
            request.handle = TransferDownloadHandle();
            auto outcome = rig.download(std::move(request));
            return waitDone(outcome) && !outcome->failed() && readAll(rig.destination()) == body;
        };

        // Two downloads, two requests, one connection: the second travels over the connection kept
        // from the first.
        QVERIFY(downloaded());
        QVERIFY(downloaded());
        QCOMPARE(rig.api1.connectionCount(), 1);
        QCOMPARE(rig.api1.requests().size(), 2);

        // Advancing by exactly the idle lifetime is enough to close the kept connection, and the
        // next download has to open the second one.
        rig.scheduler.advanceMs(IdleConnectionPool::kIdleLifetimeMs);
        QTRY_COMPARE(rig.api1.openConnectionCount(), 0);
        QVERIFY(downloaded());
        QCOMPARE(rig.api1.connectionCount(), 2);

        // Now the sender closes the kept second connection on the arrival of a request. The client
        // opens a third and asks again, and the download succeeds without the caller seeing the
        // close. The request count goes 2, 3, then 5, because the attempt that was cut off counts
        // as well.
        answer.closeUsedConnections = true;
        rig.answerApi(answer);
        QVERIFY(downloaded());
        QCOMPARE(rig.api1.connectionCount(), 3);
        QCOMPARE(rig.api1.requests().size(), 5); // the one met with a close, then again
    }

    void apiRouteWithTheRealPeerApiServer()
    {
        Rig rig(QList<QHostAddress> {QHostAddress(QStringLiteral("127.0.0.1"))});
        const QByteArray body = content(700'000, 5);
        RealSender sender(rig.environment.path(QStringLiteral("outgoing/a.bin")), body);
        // Redirects the rig from its fake senders to the real server, which has the same identity
        // and so passes the certificate check.
        rig.peer.port = sender.server->serverPort();

        auto outcome = rig.download(rig.request());
        QVERIFY(waitDone(outcome, 20'000));
        outcome->rethrow();
        QCOMPARE(readAll(rig.destination()), body);
        QCOMPARE(outcome->value->fileSizeBytes, body.size());
        QCOMPARE(rig.progress.last(), (QPair<qint64, qint64>(body.size(), body.size())));
        // More than one report shows that the file was streamed, not delivered in a single piece
        // at the end.
        QVERIFY(rig.progress.size() > 1);
        QVERIFY(rig.fileFollowsProgress);
    }

    // The digest the server reports while it streams and the one the receiver computes while it
    // writes, against `openssl dgst -sha256` of the file, around the chunk and buffer size.
    void streamingDigestsMatchOpenssl_data()
    {
        QTest::addColumn<qsizetype>("size");
        // The sizes sit on and just past the sink's write buffer, where a missed or doubled flush
        // would change the digest; the empty file checks a digest over no data.
        const qsizetype chunk = TransferFileSink::kWriteBufferBytes;
        QTest::newRow("empty") << qsizetype(0);
        QTest::newRow("one byte") << qsizetype(1);
        QTest::newRow("one chunk") << chunk;
        QTest::newRow("one chunk and a byte") << chunk + 1;
        QTest::newRow("10 MiB") << qsizetype(10 * 1024 * 1024);
    }

    void streamingDigestsMatchOpenssl()
    {
        QFETCH(qsizetype, size);
        Rig rig(QList<QHostAddress> {QHostAddress(QStringLiteral("127.0.0.1"))});
        const QString sourcePath = rig.environment.path(QStringLiteral("outgoing/a.bin"));
        const QByteArray body = content(size, 9);
        RealSender sender(sourcePath, body);
        rig.peer.port = sender.server->serverPort();
        const QString expected = opensslSha256(sourcePath);
        // Stops here if `openssl` is missing or failed. Its empty result would otherwise show up
        // later as a confusing digest mismatch.
        QCOMPARE(expected.size(), 64);

        auto outcome = rig.download(rig.request());
        QVERIFY(waitDone(outcome, 60'000));
        outcome->rethrow();
        // `receivedSha256` is computed from the bytes that arrived, whereas `checksumSha256`
        // repeats what the sender claimed.
        QCOMPARE(outcome->value->receivedSha256, std::optional<QString>(expected));
        QCOMPARE(opensslSha256(rig.destination()), expected);
        // The server may finish its side after the receiver has the last byte, so the completion
        // is waited for first, and the digests are compared after it.
        QTRY_COMPARE(sender.served->completions, QList<bool> {true});
        QCOMPARE(sender.served->digests, QStringList {expected});
        QTRY_COMPARE(Sha256Worker::runningThreads(), 0);
    }

    void fullDiskFailsTheDownloadAndLeavesNoFile()
    {
        Rig rig;
        // Three times the limit set below, so each attempt runs into it partway through the file.
        rig.answerApi(fileAnswer(content(3 * 1024 * 1024, 2)));
        // A file-size limit stands in for a full disk: a write beyond it fails with EFBIG
        // instead of killing the process.
        rlimit saved {};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        // Lowering just the soft limit lets the process raise it again afterwards; a lowered hard
        // limit could not be undone without privileges.
        limited.rlim_cur = 1024 * 1024;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        auto outcome = rig.download(rig.request());
        // The result is kept and the limit and signal handler restored before any check. A failing
        // `QVERIFY` returns at once and would leave the limit in force for the tests that follow.
        const bool done = waitDone(outcome, 20'000);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);

        QVERIFY(done);
        QVERIFY2(failureText(outcome).startsWith(QStringLiteral("Cannot write the received file")),
            qPrintable(failureText(outcome)));
        // Other code relies on the type as well as the text to tell a local file failure from a
        // network one, so both are checked.
        QVERIFY(failureAs<TransferFileException>(*outcome));
        QVERIFY(!QFile::exists(rig.destination()));
        QCOMPARE(rig.apiRequests(), 2); // each candidate tried, each file deleted
        QCOMPARE(Sha256Worker::runningThreads(), 0);
    }

    // -- Bodies ---------------------------------------------------------------------------------

    void bodyWithoutAnySizeReportsWhatArrived_data()
    {
        QTest::addColumn<Framing>("framing");
        QTest::newRow("chunked") << Framing::chunked;
        QTest::newRow("ends with the connection") << Framing::untilClose;
    }

    // With no size from the size header or from Content-Length, each report gives the bytes so far
    // as the total too, for example 70,000 of 70,000, and the result's size is what arrived.
    void bodyWithoutAnySizeReportsWhatArrived()
    {
        QFETCH(Framing, framing);
        Rig rig;
        const QByteArray body = content(200'000, 1);
        rig.answerApi(fileAnswer(body, framing));
        auto outcome = rig.download(rig.request());
        QVERIFY(waitDone(outcome));
        outcome->rethrow();
        QCOMPARE(readAll(rig.destination()), body);
        QCOMPARE(outcome->value->fileSizeBytes, body.size());
        QVERIFY(!rig.progress.isEmpty());
        for (const auto &[received, total] : rig.progress)
            QCOMPARE(total, received);
        QCOMPARE(rig.progress.last().first, body.size());
    }

    // The size header wins over what the body holds. The framing is complete at 900 bytes, so the
    // download succeeds and still reports the announced 1000; comparing the size on disk is left
    // to the caller.
    void declaredSizeIsReportedEvenWhenLessArrives()
    {
        Rig rig;
        FakeFileSender::Answer answer = fileAnswer(content(900));
        // The correct header is removed first, since appending alone would leave two fields of the
        // same name.
        answer.fields.removeIf(
            [](const http::Field &f) { return f.name == "x-paxlume-file-size"; });
        answer.fields.append(http::Field {"x-paxlume-file-size", "1000"});
        rig.answerApi(answer);
        auto outcome = rig.download(rig.request());
        QVERIFY(waitDone(outcome));
        outcome->rethrow();
        QCOMPARE(outcome->value->fileSizeBytes, 1000);
        QCOMPARE(QFileInfo(rig.destination()).size(), 900);
        QCOMPARE(rig.progress.last(), (QPair<qint64, qint64>(900, 1000)));
    }

    void contentLengthServesWhenNoFileSizeIsDeclared()
    {
        Rig rig;
        FakeFileSender::Answer answer = fileAnswer(content(1500));
        answer.fields.removeIf(
            [](const http::Field &f) { return f.name == "x-paxlume-file-size"; });
        // A size header that is not a number counts as absent, so the total comes from
        // Content-Length, here 1500.
        answer.fields.append(http::Field {"x-paxlume-file-size", "unknown"});
        rig.answerApi(answer);
        auto outcome = rig.download(rig.request());
        QVERIFY(waitDone(outcome));
        outcome->rethrow();
        QCOMPARE(outcome->value->fileSizeBytes, 1500);
        for (const auto &[received, total] : rig.progress)
            QCOMPARE(total, 1500);
    }

    void moreBytesThanDeclaredStopTheDownload()
    {
        Rig rig;
        // Chunked framing carries no length of its own, so the false size header is the sole
        // announcement, and 300,000 bytes run past its 100,000.
        FakeFileSender::Answer answer = fileAnswer(content(300'000), Framing::chunked);
        answer.fields.append(http::Field {"x-paxlume-file-size", "100000"});
        rig.answerApi(answer);
        auto outcome = rig.download(rig.request());
        QVERIFY(waitDone(outcome));
        QVERIFY(outcome->failed());
        QCOMPARE(failureText(outcome),
            QStringLiteral("HttpException: The sender sent more bytes than it announced."));
        QVERIFY(!QFile::exists(rig.destination()));
        // The chunk that would cross the limit is refused before it is counted, so no report
        // exceeds the announced size.
        for (const auto &[received, total] : rig.progress)
            QVERIFY(received <= 100'000);
        QCOMPARE(rig.api2.requests().size(), 1); // the second candidate was tried too
    }

    void interruptedBodyRestartsFromTheFirstByteOnTheNextCandidate_data()
    {
        QTest::addColumn<Ending>("ending");
        QTest::newRow("closed") << Ending::cut;
        QTest::newRow("reset") << Ending::reset;
    }

    void interruptedBodyRestartsFromTheFirstByteOnTheNextCandidate()
    {
        QFETCH(Ending, ending);
        Rig rig;
        const QByteArray body = content(100'000, 4);
        FakeFileSender::Answer half = fileAnswer(body);
        half.sendBytes = 50'000;
        half.ending = ending;
        // Half a file on the first address, the whole of it on the second.
        rig.api1.setAnswer(half);
        rig.api2.setAnswer(fileAnswer(body));
        auto outcome = rig.download(rig.request());
        QVERIFY(waitDone(outcome));
        outcome->rethrow();
        QCOMPARE(readAll(rig.destination()), body);
        // The first candidate's bytes were reported, then the second candidate's file began
        // empty: the file never held more than the running attempt received.
        if (ending == Ending::cut)
            QVERIFY(rig.progress.contains(QPair<qint64, qint64>(50'000, 100'000)));
        QVERIFY(rig.fileFollowsProgress);
        QCOMPARE(rig.progress.last().first, body.size());
        // There is no resuming: the second request asks for the whole file again.
        QVERIFY(!field(rig.api2.requests().first(), "range"));
        // The second candidate answered: it comes first next time.
        QCOMPARE(rig.client.cachedHosts(rig.peer.host)->hosts,
            (QStringList {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.1")}));
    }

    void everyCandidateFailingLeavesNoFile()
    {
        Rig rig;
        FakeFileSender::Answer half = fileAnswer(content(100'000));
        half.sendBytes = 50'000;
        half.ending = Ending::cut;
        rig.answerApi(half);
        // With the folder already in place, the file's absence at the end cannot be put down to a
        // folder that was never made.
        QDir().mkpath(QFileInfo(rig.destination()).path());
        auto outcome = rig.download(rig.request());
        QVERIFY(waitDone(outcome));
        // The failure keeps its socket type after the last candidate, and is not turned into an
        // HTTP failure.
        QVERIFY(failureAs<SyncSocketException>(*outcome));
        QVERIFY(!QFile::exists(rig.destination()));
        QCOMPARE(rig.apiRequests(), 2);
    }

    void destinationFoldersAreCreatedAndOldContentReplaced()
    {
        Rig rig;
        QDir().mkpath(QFileInfo(rig.destination()).path());
        {
            QFile old(rig.destination());
            QVERIFY(old.open(QIODevice::WriteOnly));
            // Far longer than the new body of 100 bytes, so a file that was overwritten without
            // being truncated would keep a tail. The enclosing block closes the file before the
            // download begins.
            old.write(content(10'000, 2));
        }
        const QByteArray body = content(100, 8);
        rig.answerApi(fileAnswer(body));
        auto outcome = rig.download(rig.request());
        QVERIFY(waitDone(outcome));
        outcome->rethrow();
        QCOMPARE(readAll(rig.destination()), body);

        // A second rig has its own environment, in which the destination's folders do not exist
        // yet.
        Rig fresh;
        fresh.answerApi(fileAnswer(body));
        QVERIFY(!QFileInfo::exists(QFileInfo(fresh.destination()).path()));
        auto second = fresh.download(fresh.request());
        QVERIFY(waitDone(second));
        second->rethrow();
        QCOMPARE(readAll(fresh.destination()), body);
    }

    // A sender that gives no checksum does not fail the download; the caller gets an empty string
    // and has to handle it.
    void missingChecksumHeaderGivesEmptyChecksum()
    {
        Rig rig;
        FakeFileSender::Answer answer = fileAnswer(content(10));
        answer.fields.removeIf(
            [](const http::Field &f) { return f.name == "x-paxlume-file-sha256"; });
        rig.answerApi(answer);
        auto outcome = rig.download(rig.request());
        QVERIFY(waitDone(outcome));
        outcome->rethrow();
        QCOMPARE(outcome->value->checksumSha256, QString());
    }

    void peerFileNameNeverChoosesTheDestination()
    {
        Rig rig;
        FakeFileSender::Answer answer = fileAnswer(content(10));
        answer.fields.removeIf(
            [](const http::Field &f) { return f.name == "x-paxlume-file-name"; });
        // Decoded, the name is `../../evil.txt`. The file must still land at the path the request
        // gave, and nothing else may appear beside it.
        answer.fields.append(http::Field {"x-paxlume-file-name", "..%2F..%2Fevil.txt"});
        rig.answerApi(answer);
        auto outcome = rig.download(rig.request());
        QVERIFY(waitDone(outcome));
        outcome->rethrow();
        QCOMPARE(outcome->value->path, rig.destination());
        QCOMPARE(QDir(QFileInfo(rig.destination()).path()).entryList(QDir::Files),
            QStringList {QStringLiteral("t1.part")});
    }

    void transferIdTravelsAsOnePathSegment()
    {
        Rig rig;
        rig.answerApi(errorAnswer(404, R"({"error":"Route not found"})"));
        TransferDownloadRequest request = rig.request();
        // Slash, space and question mark would split or end the path, and `..` could be resolved
        // as the parent folder, so the dots are encoded too: `../x y?z` becomes
        // `%2E%2E%2Fx%20y%3Fz`. The failure text repeats the encoded form.
        request.transferId = QStringLiteral("../x y?z");
        auto outcome = rig.download(request);
        QVERIFY(waitDone(outcome));
        QCOMPARE(
            rig.api1.requests().first().target, QByteArray("/file/download/%2E%2E%2Fx%20y%3Fz"));
        QCOMPARE(failureText(outcome),
            QStringLiteral("HttpException: GET /file/download/%2E%2E%2Fx%20y%3Fz failed (404): "
                           "Route not found"));
    }

    // -- Cancellation ---------------------------------------------------------------------------

    void cancelledBeforeTheRequest_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::newRow("api route") << false;
        QTest::newRow("plain direct route") << true;
    }

    void cancelledBeforeTheRequest()
    {
        QFETCH(bool, direct);
        Rig rig;
        // Both routes are ready to succeed, so a request that slipped through would end in a
        // result instead of the cancellation.
        rig.answerApi(fileAnswer(content(10)));
        rig.host.answerValue(kFileIngress, QStringLiteral("downloadDirectTransfer"),
            vmap({{"tempPath", QStringLiteral("/tmp/host/t1.part")}}));
        // The handle is cancelled before any download is attached to it. The download must notice
        // this itself, before it dials or calls the host.
        auto cancel = observe(rig.handle.cancel());
        QVERIFY(waitDone(cancel));
        auto outcome = rig.download(direct ? rig.directRequest(false) : rig.request());
        QVERIFY(waitDone(outcome));
        QCOMPARE(failureText(outcome), kCancelled);
        QCOMPARE(rig.api1.connectionCount() + rig.api2.connectionCount(), 0);
        QVERIFY(rig.host.calls(kFileIngress, QStringLiteral("downloadDirectTransfer")).isEmpty());
        QVERIFY(!QFile::exists(rig.destination()));
        QVERIFY(!rig.handle.isAttached());
    }

    void cancelledWhileWaiting_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("secureDirect");
        QTest::newRow("for the handshake") << false << false;
        QTest::newRow("for the head") << true << false;
        QTest::newRow("for the head of the direct route") << true << true;
    }

    void cancelledWhileWaiting()
    {
        QFETCH(bool, tls);
        QFETCH(bool, secureDirect);
        Rig rig;
        FakeFileSender::Answer silent = fileAnswer(content(10));
        // Without TLS the sender accepts the connection but says nothing, which holds the client
        // in the handshake. With TLS it reads the request and withholds the head.
        silent.startTls = tls;
        silent.sendHead = false;
        rig.answerApi(silent);
        rig.answerDirect(silent);
        auto outcome = rig.download(secureDirect ? rig.directRequest(true) : rig.request());
        FakeFileSender &first = secureDirect ? rig.direct1 : rig.api1;
        // In the handshake case no request can arrive, so the connection itself is the sign that
        // the client is waiting.
        if (tls)
            QTRY_COMPARE(first.requests().size(), 1);
        else
            QTRY_COMPARE(first.connectionCount(), 1);

        auto cancel = observe(rig.handle.cancel());
        QVERIFY(waitDone(outcome)); // no time passes on the scheduler
        QVERIFY(waitDone(cancel));
        QCOMPARE(failureText(outcome), kCancelled);
        // A cancelled wait must not count as a failed candidate, or the next address would be
        // tried.
        QCOMPARE(rig.api2.connectionCount() + rig.direct2.connectionCount(), 0);
        if (secureDirect)
            QCOMPARE(rig.apiRequests(), 0);
        QVERIFY(!QFile::exists(rig.destination()));
        QTRY_COMPARE(first.openConnectionCount(), 0);
    }

    void cancelledWhileTheBodyStreams()
    {
        Rig rig;
        FakeFileSender::Answer answer = fileAnswer(content(100'000));
        answer.sendBytes = 30'000;
        answer.ending = Ending::stall;
        rig.answerApi(answer);
        auto outcome = rig.download(rig.request());
        // At this point the file exists and its worker runs, so the cancel has a connection, a
        // sink and a hashing thread to end.
        QTRY_VERIFY(!rig.progress.isEmpty() && rig.progress.last().first == 30'000);
        QVERIFY(QFile::exists(rig.destination()));
        QCOMPARE(Sha256Worker::runningThreads(), 1); // the received file's hashing

        // The task runs up to its first suspension inside `observe`. No event loop turn lies
        // between this line and the next check, so the worker must be gone by the time the call
        // returns.
        auto cancel = observe(rig.handle.cancel());
        // The worker is stopped and joined within cancel(), not when the download unwinds.
        QCOMPARE(Sha256Worker::runningThreads(), 0);
        QVERIFY(waitDone(outcome));
        QVERIFY(waitDone(cancel));
        QCOMPARE(failureText(outcome), kCancelled);
        QVERIFY(!QFile::exists(rig.destination()));
        QCOMPARE(rig.api1.requests().size(), 1);
        QCOMPARE(rig.api2.connectionCount(), 0);
        // The finished download lets go of the handle, so the handle no longer refers to its
        // connection or sink.
        QVERIFY(!rig.handle.isAttached());
        QTRY_COMPARE(rig.api1.openConnectionCount(), 0);

        // A second cancel does nothing.
        auto again = observe(rig.handle.cancel());
        QVERIFY(waitDone(again));
        QVERIFY(again->succeeded());
    }

    // -- Failure texts and time bounds ----------------------------------------------------------

    void failureTexts_data()
    {
        // The text is the request line and status, followed by a detail when one can be drawn from
        // the body: a non-empty JSON `error` string, or else trimmed plain text. JSON without such
        // a string, invalid UTF-8 and a body of 200,000 bytes give no detail, and the text ends
        // after the status.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        const QString path = QStringLiteral("HttpException: GET /file/download/t1 failed ");
        QTest::newRow("401") << 401 << QByteArray(R"({"error":"unauthorized"})")
                             << path + "(401): unauthorized";
        QTest::newRow("failing sender")
            << 500 << QByteArray(R"({"error":"HttpException: Transfer not found."})")
            << path + "(500): HttpException: Transfer not found.";
        QTest::newRow("plain body, trimmed") << 500 << QByteArray("  Internal Server Error\n")
                                             << path + "(500): Internal Server Error";
        QTest::newRow("empty body") << 500 << QByteArray() << path + "(500)";
        QTest::newRow("json without error")
            << 404 << QByteArray(R"({"other":1})") << path + "(404)";
        QTest::newRow("empty error") << 500 << QByteArray(R"({"error":""})") << path + "(500)";
        QTest::newRow("error not text") << 500 << QByteArray(R"({"error":5})") << path + "(500)";
        QTest::newRow("json list") << 500 << QByteArray("[1,2]") << path + "(500)";
        QTest::newRow("not utf-8") << 500 << QByteArray("\xff\xfe oops") << path + "(500)";
        QTest::newRow("oversized body") << 500 << QByteArray(200'000, 'x') << path + "(500)";
    }

    void failureTexts()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        Rig rig;
        rig.answerApi(errorAnswer(status, body));
        auto outcome = rig.download(rig.request());
        QVERIFY(waitDone(outcome));
        QCOMPARE(failureText(outcome), text);
        // An HTTP error on the first address does not end the download; the second is asked too
        // before the failure is reported.
        QCOMPARE(rig.apiRequests(), 2);
        QVERIFY(!QFile::exists(rig.destination()));
    }

    // With no resolved address and no host in the request there is nothing to dial. No attempt has
    // left an error behind, so the text has no status.
    void noCandidateGivesTheBareText()
    {
        Rig rig(QList<QHostAddress> {});
        TransferDownloadRequest request = rig.request();
        request.peer.host = QString();
        auto outcome = rig.download(request);
        QVERIFY(waitDone(outcome));
        QCOMPARE(
            failureText(outcome), QStringLiteral("HttpException: GET /file/download/t1 failed"));
    }

    void anotherCertificateIsRefusedBeforeAnyRequest()
    {
        Rig rig;
        rig.answerApi(fileAnswer(content(10)));
        TransferDownloadRequest request = rig.request();
        // The senders still present identity 1 while the request now expects identity 2, a
        // mismatch on both addresses.
        request.peer.identity.certFingerprint = testIdentity(2).identity.certFingerprint;
        auto outcome = rig.download(request);
        QVERIFY(waitDone(outcome));
        QVERIFY(failureAs<TlsHandshakeException>(*outcome));
        QCOMPARE(rig.api1.connectionCount(), 1);
        QCOMPARE(rig.api2.connectionCount(), 1);
        // Both addresses were connected to, yet neither saw a request: the fingerprint is checked
        // before the pair token is sent.
        QCOMPARE(rig.apiRequests(), 0);
        QVERIFY(!QFile::exists(rig.destination()));
    }

    // One row stalls while the connection is being opened, the other after the request; both end
    // with the same text after the same time.
    void senderThatNeverAnswersTimesOut_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("opening") << false;
        QTest::newRow("head") << true;
    }

    void senderThatNeverAnswersTimesOut()
    {
        QFETCH(bool, tls);
        // A single candidate, so that the first time-out is also the end of the download.
        Rig rig(QList<QHostAddress> {QHostAddress(QStringLiteral("127.0.0.1"))});
        FakeFileSender::Answer silent = fileAnswer(content(10));
        silent.startTls = tls;
        silent.sendHead = false;
        rig.answerApi(silent);
        auto outcome = rig.download(rig.request());
        if (tls)
            QTRY_COMPARE(rig.api1.requests().size(), 1);
        else
            QTRY_COMPARE(rig.api1.connectionCount(), 1);

        // The bound is 300,000 ms. One millisecond short of it the download is still waiting, and
        // the next one ends it, which pins the limit exactly.
        rig.scheduler.advanceMs(299'999);
        QVERIFY(!outcome->done);
        rig.scheduler.advanceMs(1);
        QVERIFY(waitDone(outcome));
        QCOMPARE(failureText(outcome),
            QStringLiteral(
                "HttpException: Timed out waiting for the sender to prepare the file stream."));
        QTRY_COMPARE(rig.api1.openConnectionCount(), 0);
    }

    void bodyHasNoTimeBound()
    {
        Rig rig(QList<QHostAddress> {QHostAddress(QStringLiteral("127.0.0.1"))});
        FakeFileSender::Answer answer = fileAnswer(content(10'000));
        answer.sendBytes = 1000;
        answer.ending = Ending::stall;
        rig.answerApi(answer);
        auto outcome = rig.download(rig.request());
        // The clock may move once the body has begun; earlier, the bound on the head would still
        // apply and end the download.
        QTRY_VERIFY(!rig.progress.isEmpty());
        rig.scheduler.advanceMs(24 * 3600 * 1000);
        QVERIFY(!outcome->done);
        // Nothing else would end this download, so the test cancels it before leaving.
        auto cancel = observe(rig.handle.cancel());
        QVERIFY(waitDone(outcome));
        QCOMPARE(failureText(outcome), kCancelled);
    }

    // -- Handle and file sink -------------------------------------------------------------------

    void attachingToACancelledHandleStopsEverythingAtOnce()
    {
        test::IsolatedEnvironment environment;
        // One object plays both the connection and the body listener and counts the calls, so a
        // missing or repeated stop shows as a number other than 1.
        struct Part final : TransferDownloadHandle::Connection,
                            TransferDownloadHandle::BodyListener {
            int closed = 0;
            int stopped = 0;
            void closeForcibly() override { ++closed; }
            void stop() override { ++stopped; }
        };
        TransferDownloadHandle handle;
        int nativeCancels = 0;
        // The native cancel has to be set before `cancel()` runs. Its counter then shows that the
        // first cancel calls it and the later one does not.
        handle.setNativeCancel([&nativeCancels]() -> QCoro::Task<void> {
            ++nativeCancels;
            co_return;
        });
        auto cancel = observe(handle.cancel());
        QVERIFY(waitDone(cancel));
        QCOMPARE(nativeCancels, 1);
        QVERIFY(handle.isCancelled());

        auto part = std::make_shared<Part>();
        auto sink = TransferFileSink::open(environment.path(QStringLiteral("f")), -1, {});
        // A connection can be established while the cancel is already done. Attaching it must then
        // close the connection, stop the listener and close the sink within this call, because no
        // further cancel will come to do it.
        handle.attach(part, sink, part);
        QCOMPARE(part->closed, 1);
        QCOMPARE(part->stopped, 1);
        QVERIFY(!sink->isOpen());

        auto again = observe(handle.cancel());
        QVERIFY(waitDone(again));
        QCOMPARE(nativeCancels, 1);
    }

    // The sink takes a chunk whole or not at all. After 6 of 10 bytes, 5 more would make 11, so
    // that chunk is refused: nothing of it is written or reported. The sink stays usable, and 4
    // more bytes fill it to exactly 10.
    void sinkRefusesTheChunkBeyondTheDeclaredSize()
    {
        test::IsolatedEnvironment environment;
        Progress progress;
        auto sink = TransferFileSink::open(
            environment.path(QStringLiteral("a/b/f")), 10, [&progress](qint64 r, qint64 t) {
                progress.append({r, t});
            });
        sink->write("123456");
        QVERIFY_THROWS_EXCEPTION(HttpException, sink->write("12345"));
        sink->write("1234");
        sink->close();
        QCOMPARE(readAll(environment.path(QStringLiteral("a/b/f"))), QByteArray("1234561234"));
        QCOMPARE(progress, (Progress {{6, 10}, {10, 10}}));
        // Discarding works after the close too, and removes the finished file.
        sink->discard();
        QVERIFY(!QFile::exists(environment.path(QStringLiteral("a/b/f"))));
    }

    void hashingWorkerStopsAtOnce()
    {
        // The count covers the whole process, so the test compares with the value at its start
        // instead of with 0.
        const int before = Sha256Worker::runningThreads();
        auto worker = std::make_unique<Sha256Worker>(2);
        QCOMPARE(Sha256Worker::runningThreads(), before + 1);
        // Eight 1 MiB blocks give the worker enough to do that the stop is likely to meet
        // unfinished work. Each has a different salt.
        for (int i = 0; i < 8; ++i)
            worker->add(content(1024 * 1024, char(i)));
        bool roomCalled = false;
        // Whoever waits for room must be woken by a stop as well, or it would wait for ever. The
        // call arrives through the event loop, hence the retrying check below.
        worker->whenRoom([&roomCalled] { roomCalled = true; });
        auto digest = observe(digestOf(worker->finish()));

        // The thread has ended by the time this returns. The digest that was asked for fails with
        // its own exception type, so a stop cannot be mistaken for a digest of partial data.
        worker->stop();
        QCOMPARE(Sha256Worker::runningThreads(), before);
        QVERIFY(!worker->hasRoom());
        QVERIFY(waitDone(digest));
        QVERIFY(failureAs<Sha256WorkerStopped>(*digest));
        QTRY_VERIFY(roomCalled);
        worker->stop(); // a second stop does nothing
        // Destroying a worker that has already stopped must neither join its thread again nor
        // count it down twice.
        worker.reset();
        QCOMPARE(Sha256Worker::runningThreads(), before);
    }

    void sinkDigestIsWhatWasWritten()
    {
        test::IsolatedEnvironment environment;
        const QString path = environment.path(QStringLiteral("f"));
        // Three full buffers and 5 bytes over, so the end of the file is a partial buffer that the
        // close has to flush.
        const QByteArray body = content(3 * TransferFileSink::kWriteBufferBytes + 5, 7);
        auto sink = TransferFileSink::open(path, -1, {});
        // Pieces that straddle the buffer's edges, as TLS reads do.
        for (qsizetype offset = 0; offset < body.size(); offset += 100'003)
            sink->write(QByteArrayView(body).sliced(
                offset, std::min<qsizetype>(100'003, body.size() - offset)));
        // Closing first puts the buffered tail on disk; without it, `openssl` would read a shorter
        // file than the one hashed.
        sink->close();
        auto digest = observe(digestOf(sink->digest()));
        QVERIFY(waitDone(digest));
        QCOMPARE(*digest->value, opensslSha256(path));
        QCOMPARE(readAll(path), body);
    }

    // A plain file stands where a folder is needed, so neither the folder nor the file can be
    // created. The failure comes from `open` itself, so the caller has no half-made sink to clean
    // up.
    void sinkFailsWhereNoFileCanBeMade()
    {
        test::IsolatedEnvironment environment;
        QFile blocker(environment.path(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY_THROWS_EXCEPTION(TransferFileException,
            TransferFileSink::open(environment.path(QStringLiteral("blocker/f")), -1, {}));
    }
};

// Runs with a core application: the event loop that sockets, coroutines and retrying checks depend
// on, but no display.
QTEST_GUILESS_MAIN(TransferDownloadsTest)
#include "tst_transfer_downloads.moc"
