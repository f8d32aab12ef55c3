// The peer API server over real TLS on loopback, driven byte by byte by a bare TLS client.

#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "core/services/sync_network.h"
#include "core/services/transfer/sha256_worker.h"
#include "support/async_test_support.h"
#include "support/engine_test_bed.h"
#include "support/raw_https_client.h"
#include "support/recording_engine.h"
#include "support/socket_flood.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// Sent together with kPeerId by authenticated(). The rows of gates_data that expect 401 send
// "wrong" in its place, leave it out, or pair it with an empty device id.
const QByteArray kGoodToken = "token-of-peer-a";
const QString kPeerId = QStringLiteral("peer-a");

// The fingerprint comes from test certificate 0, the same one startServer() hands to the server,
// so the announced identity and the TLS certificate agree. The literal values reappear in the JSON
// that gates_data() and healthAndIdentityAnswers() expect, so a change here has to be made there
// too. The closing nullopt is what shows up as "accountFingerprint":null.
DeviceIdentity ownIdentity()
{
    return DeviceIdentity {QStringLiteral("own-device"), QStringLiteral("Desk"),
        QStringLiteral("Linux"), testIdentity(0).identity.certFingerprint, std::nullopt};
}

// Enough for /identity and the pairing routes used here, which answer without a token. Routes
// behind the token check need authenticated().
http::Fields protocolOnly()
{
    return {{"x-paxlume-protocol", "2"}};
}

http::Fields authenticated()
{
    return {{"x-paxlume-protocol", "2"}, {"x-paxlume-device-id", kPeerId.toUtf8()},
        {"x-paxlume-token", kGoodToken}};
}

// The bytes of chunk `index` of a generated file: cheap, deterministic, not all alike.
QByteArray patternChunk(qint64 index, qint64 size)
{
    // The letter depends on the chunk index alone: chunk 0 is all 'a', chunk 25 all 'z', and chunk
    // 26 starts over with 'a'.
    return QByteArray(size, char('a' + index % 26));
}

// Held through a shared_ptr by both the generator and the test, so the totals can still be read
// after the server has dropped the stream.
struct StreamCounters {
    qint64 chunksPulled = 0;
    qint64 bytesPulled = 0;
};

// Produces its chunks on demand, so the counters show how far the server has really pulled. The
// last chunk is cut to what remains: 100,000 bytes in chunks of 30,000 give 30,000 three times and
// then 10,000. A negative failAfterChunks means the stream does not fail. Parameters are taken by
// value because the coroutine outlives the call that creates it.
QCoro::AsyncGenerator<QByteArray> patternStream(qint64 totalBytes, qint64 chunkSize,
    std::shared_ptr<StreamCounters> counters, qint64 failAfterChunks)
{
    qint64 index = 0;
    for (qint64 offset = 0; offset < totalBytes; offset += chunkSize, ++index) {
        // With failAfterChunks at 5, chunks 0 to 4 are delivered and the sixth pull throws, as a
        // file that becomes unreadable midway would.
        if (failAfterChunks >= 0 && index == failAfterChunks)
            throw SyncSocketException(QStringLiteral("Reading the file to send failed."));
        QByteArray chunk = patternChunk(index, std::min(chunkSize, totalBytes - offset));
        // Counted before the yield, so a chunk is included as soon as it is handed over, whether
        // or not it later reaches the socket.
        counters->chunksPulled += 1;
        counters->bytesPulled += chunk.size();
        co_yield chunk;
    }
}

// The whole content patternStream() yields for the same arguments. The chunk size must match the
// stream's, because the letter changes at each chunk boundary.
QByteArray patternContent(qint64 totalBytes, qint64 chunkSize)
{
    QByteArray content;
    qint64 index = 0;
    for (qint64 offset = 0; offset < totalBytes; offset += chunkSize, ++index)
        content.append(patternChunk(index, std::min(chunkSize, totalBytes - offset)));
    return content;
}

// What the download callbacks of one served file saw.
struct ServeLog {
    // Running totals of bytes sent, one entry per onProgress call, so the last entry of a full
    // download equals the file size.
    QList<qint64> progress;
    QStringList digests;
    // A list and not a flag, so that a completion reported twice would show up as a second entry.
    QList<bool> completions;
};

// The co_return makes this a coroutine, which gives onDigest the task it has to return. The log is
// passed by value so the coroutine frame keeps it alive on its own.
QCoro::Task<void> recordDigest(std::shared_ptr<ServeLog> log, QString digest)
{
    log->digests << digest;
    co_return;
}

QCoro::Task<void> recordCompletion(std::shared_ptr<ServeLog> log, bool completed)
{
    log->completions << completed;
    co_return;
}

// Builds a served file whose callbacks write into the log. The bytes come from the stream alone;
// the path is a made-up name whose presence or absence decides how the body is framed: with one
// the answer carries a content-length, with nullopt it is chunked.
ServedTransferFile servedFile(std::shared_ptr<ServeLog> log,
    QCoro::AsyncGenerator<QByteArray> stream, QString fileName, qint64 size,
    std::optional<QString> path)
{
    ServedTransferFile file;
    file.path = std::move(path);
    file.stream = std::move(stream);
    file.fileName = std::move(fileName);
    file.fileSizeBytes = size;
    // A fixed text that is not the hash of the stream. It lets a test tell the checksum header,
    // which repeats this value, from the digest the server computes over the bytes it sends.
    file.checksumSha256 = QStringLiteral("abc123");
    // The callbacks capture the shared_ptr by value, so the server may call them after the test
    // has let go of its own references.
    file.onProgress = [log](qint64 sent, qint64) { log->progress << sent; };
    file.onDigest = [log](QString digest) { return recordDigest(log, digest); };
    file.onComplete = [log](bool completed) { return recordCompletion(log, completed); };
    return file;
}

// A task whose file is available at once. co_return moves the parameter out, which matters because
// the generator inside the file cannot be copied.
QCoro::Task<ServedTransferFile> readyFile(ServedTransferFile file)
{
    co_return file;
}

// Keeps the file in the coroutine frame until the gate completes, so a test can decide what
// happens to the connection between the request and the file becoming ready.
QCoro::Task<ServedTransferFile> fileAfter(SharedFuture<void> gate, ServedTransferFile file)
{
    co_await gate;
    co_return file;
}

// The co_return is there to make the function a coroutine: what raise() throws is then held in the
// task and surfaces when the server awaits it, not at the call itself.
QCoro::Task<ServedTransferFile> failingFile(std::shared_ptr<const SyncException> failure)
{
    failure->raise();
    co_return ServedTransferFile {};
}

// The prefix must be a JSON object with at least one member and its closing brace left off, since
// a comma is appended to it. For {"paused":true the head is 22 bytes and the tail 2, so a total of
// 524,288 takes 524,264 filler bytes. totalSize must not be smaller than head and tail together.
QByteArray padJson(QByteArray prefix, qint64 totalSize)
{
    // {"paused":true,"pad":"xxxx"} grown to exactly totalSize bytes.
    const QByteArray head = prefix + ",\"pad\":\"";
    const QByteArray tail = "\"}";
    return head + QByteArray(totalSize - head.size() - tail.size(), 'x') + tail;
}

// The second number in statm is the count of resident pages, turned into bytes with a page size of
// 4 KiB. Returns 0 when there is no reading. Client and server run in the same process, so the
// figure covers both.
qint64 residentMemoryBytes()
{
    QFile status(QStringLiteral("/proc/self/statm"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> parts = status.readAll().split(' ');
    return parts.size() > 1 ? parts[1].toLongLong() * 4096 : 0;
}

} // namespace

// Each test gets a fresh server and fresh logs from init(). A test scripts the engine through
// _calls (serveFile, failure) before it sends anything, talks to the server over loopback, and
// then checks both the raw answer and what the engine recorded in _calls and _serveLog. Tests that
// need other limits replace the server with startServer() or build one of their own.
class TestSyncHttpServer : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<IsolatedEnvironment> _environment;
    // Declared ahead of the server that is constructed with it, so it is destroyed after the
    // server.
    QtScheduler _scheduler;
    // Shared with the recording engine. Token checks are counted in validateTokenCalls and do not
    // appear in names, which is why an authenticated request can leave just one name there.
    std::shared_ptr<EngineCalls> _calls;
    // Declared before the server, which calls it.
    std::unique_ptr<RecordingEngine> _engine;
    std::unique_ptr<SyncHttpServer> _server;
    // Also held by the callbacks of served files, which may run late.
    std::shared_ptr<ServeLog> _serveLog;

    // Port 0 lets the system pick a free port, so tests can run side by side; clients ask
    // serverPort() for it. Called again inside a test, it replaces the server that init() started.
    // A failing check here leaves this helper but not the calling test function, which goes on
    // with its next statement.
    void startServer(SyncHttpServerLimits limits = {})
    {
        // The new server is constructed before the assignment destroys the old one. That works
        // because neither asks for a fixed port.
        _server = std::make_unique<SyncHttpServer>(
            ownIdentity(), _engine->handlers(), _scheduler, 0, limits);
        const auto outcome = observe(
            _server->start(testIdentity(0).certificatePem, testIdentity(0).privateKeyPem));
        QVERIFY(waitDone(outcome));
        QVERIFY(outcome->succeeded());
        QVERIFY(_server->isRunning());
        QVERIFY(_server->serverPort() != 0);
    }

    // One request on a connection of its own. The client is returned even when the handshake
    // failed or no answer came, so the caller has to check it through hasResponse() or status().
    // The connection lives as long as the returned client.
    std::unique_ptr<RawHttpsClient> exchange(const QByteArray &request)
    {
        auto client = std::make_unique<RawHttpsClient>(_server->serverPort());
        if (!client->connectEncrypted())
            return client;
        client->write(request);
        client->waitForResponse();
        return client;
    }

private Q_SLOTS:
    // Qt Test runs this before each test function and before each data row, so recorded calls do
    // not carry over from one row to the next. The engine has to exist before startServer(), which
    // takes its handlers.
    void init()
    {
        _environment = std::make_unique<IsolatedEnvironment>();
        _calls = std::make_shared<EngineCalls>();
        _engine = std::make_unique<RecordingEngine>(_calls);
        _serveLog = std::make_shared<ServeLog>();
        startServer();
    }

    // The server goes first, while the engine it calls and the environment still exist. The engine
    // is left for the next init() to replace, at which point no server refers to it any more.
    void cleanup()
    {
        _server.reset();
        _environment.reset();
    }

    // The rows fix the order of the checks a request passes. tokenChecks shows whether a refusal
    // came before or after the token was looked at, and callback names the engine function a
    // request is expected to reach, empty for none.
    void gates_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // Also selects the content type gates() expects: answers with the protocol header are
        // JSON, those without it are plain text.
        QTest::addColumn<bool>("protocolHeader");
        QTest::addColumn<QString>("callback");
        QTest::addColumn<int>("tokenChecks");

        const QByteArray mismatch = R"({"error":"protocol_mismatch","expected":2})";
        const QByteArray denied = R"({"error":"unauthorized"})";
        // Device id and token are valid here, yet the answer is 426 with no token check: the
        // protocol comes before the credentials.
        QTest::newRow("health without protocol header")
            << rawRequest("GET", "/health",
                   {{"x-paxlume-device-id", kPeerId.toUtf8()}, {"x-paxlume-token", kGoodToken}})
            << 426 << mismatch << true << QString() << 0;
        // "02" would equal 2 as a number. The refusal shows that the header has to read exactly
        // "2".
        QTest::newRow("health with protocol 02") << rawRequest("GET", "/health",
            {{"x-paxlume-protocol", "02"}, {"x-paxlume-device-id", kPeerId.toUtf8()},
                {"x-paxlume-token", kGoodToken}}) << 426
                                                 << mismatch << true << QString() << 0;
        QTest::newRow("health with protocol 3")
            << rawRequest("GET", "/health", {{"x-paxlume-protocol", "3"}}) << 426 << mismatch
            << true << QString() << 0;
        QTest::newRow("identity without protocol header")
            << rawRequest("GET", "/identity", {}) << 426 << mismatch << true << QString() << 0;
        QTest::newRow("pair request with protocol 3, body unread")
            << rawRequest("POST", "/pair/request", {{"x-paxlume-protocol", "3"}}, "{}") << 426
            << mismatch << true << QString() << 0;
        QTest::newRow("health with wrong token") << rawRequest("GET", "/health",
            {{"x-paxlume-protocol", "2"}, {"x-paxlume-device-id", kPeerId.toUtf8()},
                {"x-paxlume-token", "wrong"}}) << 401
                                                 << denied << true << QString() << 1;
        // The token itself is good, but an empty device id is refused without asking the engine,
        // hence 401 with zero token checks. A missing token, in the next row, is handled the same
        // way.
        QTest::newRow("health with empty device id") << rawRequest("GET", "/health",
            {{"x-paxlume-protocol", "2"}, {"x-paxlume-device-id", ""},
                {"x-paxlume-token", kGoodToken}}) << 401
                                                     << denied << true << QString() << 0;
        QTest::newRow("clipboard push without token") << rawRequest("POST", "/clipboard/push",
            {{"x-paxlume-protocol", "2"}, {"x-paxlume-device-id", kPeerId.toUtf8()}}, "{}")
                                                      << 401 << denied << true << QString() << 0;
        QTest::newRow("unknown route") << rawRequest("GET", "/unknown", protocolOnly()) << 404
                                       << QByteArray("Route not found") << false << QString() << 0;
        QTest::newRow("wrong method on a known path")
            << rawRequest("GET", "/pair/request", protocolOnly()) << 404
            << QByteArray("Route not found") << false << QString() << 0;
        // Valid credentials and still no token check: method and path have to match a route before
        // the token is examined.
        QTest::newRow("POST on a GET route")
            << rawRequest("POST", "/health", authenticated(), "{}") << 404
            << QByteArray("Route not found") << false << QString() << 0;
        QTest::newRow("download without a transfer id")
            << rawRequest("GET", "/file/download/", authenticated()) << 404
            << QByteArray("Route not found") << false << QString() << 0;
        // An empty body is read as {}, so the peer's members come back as empty strings. The
        // expected text is split around the fingerprint because that part depends on the test
        // certificate. Pairing needs no token, hence zero checks.
        QTest::newRow("pair request with an empty body")
            << rawRequest("POST", "/pair/request", protocolOnly(), "") << 200
            << QByteArray(
                   R"({"session":{"sessionId":"s-1","code":"123456","createdAtMs":0,"expiresAtMs":0,"peer":{"deviceId":"","displayName":"","platform":"","certFingerprint":"","accountFingerprint":null}},"responder":{"deviceId":"own-device","displayName":"Desk","platform":"Linux","certFingerprint":")"
                   + testIdentity(0).identity.certFingerprint.toLatin1()
                   + R"(","accountFingerprint":null}})")
            << true << QStringLiteral("onPairRequest") << 0;
        // Unlike the other pairing routes in this table, unpairing sits behind the token check.
        QTest::newRow("unpair with an empty object")
            << rawRequest("POST", "/pair/unpair", authenticated(), "{}") << 200
            << QByteArray(R"({"ok":true})") << true << QStringLiteral("onPairUnpair") << 1;
        QTest::newRow("pair reject")
            << rawRequest("POST", "/pair/reject", protocolOnly(), R"({"sessionId":"s-1"})") << 200
            << QByteArray(R"({"ok":true})") << true << QStringLiteral("onPairReject") << 0;
    }

    void gates()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, protocolHeader);
        QFETCH(QString, callback);
        QFETCH(int, tokenChecks);

        const auto client = exchange(request);
        QVERIFY(client->hasResponse());
        QCOMPARE(client->status(), status);
        QCOMPARE(client->body(), body);
        QCOMPARE(client->field("x-paxlume-protocol").has_value(), protocolHeader);
        if (protocolHeader)
            QCOMPARE(client->field("content-type"), QByteArray("application/json"));
        else
            QCOMPARE(client->field("content-type"), QByteArray("text/plain; charset=utf-8"));
        QCOMPARE(client->field("content-length"), QByteArray::number(body.size()));
        // For a refused request the list must be empty: the refusal happened before any recorded
        // engine callback.
        QCOMPARE(_calls->names, callback.isEmpty() ? QStringList() : QStringList {callback});
        QCOMPARE(_calls->validateTokenCalls, tokenChecks);
        // A refusal ends the connection, so the header has to announce the close and the close has
        // to follow. Rows answered with 200 are not held to this.
        if (status == 426 || status == 401 || status == 404) {
            QCOMPARE(client->field("connection"), QByteArray("close"));
            QVERIFY(client->waitForClosed());
        }
    }

    void healthAndIdentityAnswers()
    {
        auto client = exchange(rawRequest("GET", "/health", authenticated()));
        QCOMPARE(client->status(), 200);
        const Json health = parseJsonText(client->body());
        // The full prefix is 100 characters long and is cut to 90, which ends at "paused":f. That
        // is enough to tell false from true and stops short of the changing timestamp. Comparing
        // text also fixes the order of the members.
        QCOMPARE(QByteArray::fromStdString(health.dump().substr(0, 90)),
            QByteArray(
                R"({"ok":true,"deviceId":"own-device","platform":"Linux","accountFingerprint":null,"paused":false,"ts":)")
                .left(90));
        QVERIFY(health.at("ts").is_number_integer());
        QCOMPARE(_calls->names, QStringList {QStringLiteral("isPaused")});

        client = exchange(rawRequest("GET", "/identity", protocolOnly()));
        QCOMPARE(client->status(), 200);
        const Json identity = parseJsonText(client->body());
        QCOMPARE(
            QByteArray::fromStdString(identity.at("identity").at("deviceId").get<std::string>()),
            QByteArray("own-device"));
        QVERIFY(identity.at("ok").get<bool>());
    }

    // The host the engine receives is the address the connection came from, as the body names
    // none. The port is responderPort from the body, not the client's own socket port.
    void pairingPassesTheRemoteHostAndPort()
    {
        const auto client = exchange(rawRequest("POST", "/pair/accept", protocolOnly(),
            R"({"responder":{"deviceId":"peer-b","displayName":"Phone"},"responderPort":49876,"sessionId":"s","code":"123456","responderToken":"t"})"));
        QCOMPARE(client->status(), 200);
        QCOMPARE(_calls->identity.deviceId, QStringLiteral("peer-b"));
        QCOMPARE(_calls->remoteHost, QStringLiteral("127.0.0.1"));
        QCOMPARE(_calls->port, 49876);
        QCOMPARE(parseJsonText(client->body()).at("requester").at("deviceId").get<std::string>(),
            std::string("own-device"));
    }

    // The same engine exception gives two kinds of answer: pair accept reports its text as JSON
    // with 400, while clipboard push hides it behind a bare 500.
    void callbackFailures_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        // The raw string needs its own delimiter because the expected text contains )" after
        // "mismatch", which would end a plain R"( literal early.
        QTest::newRow("pair accept refused: 400 with the text form")
            << rawRequest("POST", "/pair/accept", protocolOnly(), "{}") << 400
            << QByteArray(
                   R"json({"error":"HttpException: Invalid pairing approval (session mismatch)"})json");
        QTest::newRow("clipboard push refused: framework 500")
            << rawRequest("POST", "/clipboard/push", authenticated(), R"({"event":{}})") << 500
            << QByteArray("Internal Server Error");
    }

    void callbackFailures()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        // Set before the request is sent, since the engine reads it while the request is being
        // handled.
        _calls->failure = std::make_shared<HttpException>(
            QStringLiteral("Invalid pairing approval (session mismatch)"));
        const auto client = exchange(request);
        QCOMPARE(client->status(), status);
        QCOMPARE(client->body(), body);
    }

    // "400 route" and "500 route" name how a route answers an oversized body, bad UTF-8 or invalid
    // JSON: /sync/pause explains the problem in a 400, /clipboard/push gives the framework's 500.
    // The limit is inclusive, so 524,288 bytes pass and 524,289 fail.
    void bodies_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");

        const QByteArray tooLarge
            = R"({"error":"HttpException: Request body exceeds maximum size."})";
        const QByteArray internal = "Internal Server Error";
        const QByteArray ok = R"({"ok":true,"paused":true})";
        const QByteArray limit = padJson(R"({"paused":true)", 524'288);
        const QByteArray over = padJson(R"({"paused":true)", 524'289);
        // 0xC3 opens a two-byte UTF-8 sequence, but a quote follows instead of a continuation
        // byte. The text is otherwise well-formed JSON, so the encoding is the one thing to
        // refuse.
        const QByteArray badUtf8 = QByteArray(R"({"paused":true,"x":")") + char(0xC3) + "\"}";

        QTest::newRow("400 route: exactly 524,288 bytes")
            << QByteArray("/sync/pause") << limit << false << 200 << ok;
        // Chunk sizes and line ends make this request longer than 524,288 bytes on the wire. It
        // passes because the limit applies to the decoded body.
        QTest::newRow("400 route: exactly 524,288 bytes, chunked")
            << QByteArray("/sync/pause") << limit << true << 200 << ok;
        QTest::newRow("400 route: 524,289 bytes")
            << QByteArray("/sync/pause") << over << false << 400 << tooLarge;
        // No length is announced here, so the excess shows up while the chunks are being read.
        QTest::newRow("400 route: 524,289 bytes, chunked")
            << QByteArray("/sync/pause") << over << true << 400 << tooLarge;
        QTest::newRow("400 route: bad UTF-8")
            << QByteArray("/sync/pause") << badUtf8 << false << 400
            << QByteArray(R"({"error":"FormatException: Request body is not valid UTF-8."})");
        QTest::newRow("400 route: invalid JSON")
            << QByteArray("/sync/pause") << QByteArray("{\"paused\":") << false << 400
            << QByteArray(R"({"error":"FormatException: Request body is not valid JSON."})");
        // Well-formed JSON of the wrong shape is a 500 even on this route; the 400 is kept for
        // bodies that cannot be read as JSON at all. The wrong member type in the next row is
        // treated alike.
        QTest::newRow("400 route: JSON that is not an object")
            << QByteArray("/sync/pause") << QByteArray("[1]") << false << 500 << internal;
        QTest::newRow("400 route: a member of the wrong kind")
            << QByteArray("/sync/pause") << QByteArray(R"({"paused":"yes"})") << false << 500
            << internal;
        QTest::newRow("400 route: empty body reads as {}")
            << QByteArray("/sync/pause") << QByteArray("") << false << 200
            << QByteArray(R"({"ok":true,"paused":false})");

        // The inner object is closed and the outer one left open, as padJson() requires.
        const QByteArray event = R"({"event":{"eventId":"e","text":"hi"})";
        QTest::newRow("500 route: exactly 524,288 bytes")
            << QByteArray("/clipboard/push") << padJson(event, 524'288) << false << 200
            << QByteArray(R"({"ok":true})");
        QTest::newRow("500 route: 524,289 bytes")
            << QByteArray("/clipboard/push") << padJson(event, 524'289) << false << 500 << internal;
        QTest::newRow("500 route: 524,289 bytes, chunked")
            << QByteArray("/clipboard/push") << padJson(event, 524'289) << true << 500 << internal;
        QTest::newRow("500 route: bad UTF-8")
            << QByteArray("/clipboard/push") << badUtf8 << false << 500 << internal;
        QTest::newRow("500 route: invalid JSON")
            << QByteArray("/clipboard/push") << QByteArray("{") << false << 500 << internal;
        QTest::newRow("500 route: [1]")
            << QByteArray("/clipboard/push") << QByteArray("[1]") << false << 500 << internal;
        QTest::newRow("500 route: event given as text")
            << QByteArray("/clipboard/push") << QByteArray(R"({"event":"hi"})") << false << 500
            << internal;
    }

    void bodies()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        QFETCH(bool, chunked);
        QFETCH(int, status);
        QFETCH(QByteArray, answer);

        QByteArray request;
        if (chunked) {
            http::Fields fields = authenticated();
            // The head is assembled by hand for the chunked form, so host and transfer-encoding
            // have to be added to the authenticated fields here.
            fields.prepend(http::Field {"host", "127.0.0.1"});
            fields.append(http::Field {"transfer-encoding", "chunked"});
            request = http::serializeRequestHead("POST", path, fields);
            // A body of 524,288 bytes becomes 53 frames: 52 of 10,000 bytes and one of 4,288.
            for (qsizetype offset = 0; offset < body.size(); offset += 10'000)
                request += http::chunkFrame(QByteArrayView(body).sliced(offset).first(
                    std::min<qsizetype>(10'000, body.size() - offset)));
            // The zero-length chunk marks the end of the body; without it the server would go on
            // waiting for more.
            request += http::lastChunk();
        } else {
            request = rawRequest("POST", path, authenticated(), body);
        }
        const auto client = exchange(request);
        QVERIFY(client->hasResponse());
        QCOMPARE(client->status(), status);
        QCOMPARE(client->body(), answer);
        // In these rows the bare 500 is the one answer that lacks the protocol header.
        QCOMPARE(client->field("x-paxlume-protocol").has_value(), status != 500);
        // A body that is refused must not reach the engine, not even in part.
        const bool called = !_calls->names.isEmpty();
        QCOMPARE(called, status == 200);
    }

    void fileStatusMembers_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("phase");
        QTest::addColumn<qint64>("bytes");

        // 10.7 is cut to 10, not rounded to 11. A missing phase reads as failed, whereas the
        // unknown phase name in the last row is an error.
        QTest::newRow("fraction cut, phase missing reads failed")
            << QByteArray(R"({"transferId":"t","bytesTransferred":10.7})") << 200
            << int(TransferPhase::failed) << qint64(10);
        QTest::newRow("named phase, whole number")
            << QByteArray(R"({"transferId":"t","phase":"downloading","bytesTransferred":4096})")
            << 200 << int(TransferPhase::downloading) << qint64(4096);
        // The two -1 values are placeholders; fileStatusMembers() returns before comparing them
        // when the status is not 200.
        QTest::newRow("unknown phase: framework 500")
            << QByteArray(R"({"transferId":"t","phase":"nope"})") << 500 << -1 << qint64(-1);
    }

    void fileStatusMembers()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(int, phase);
        QFETCH(qint64, bytes);

        const auto client = exchange(rawRequest("POST", "/file/status", authenticated(), body));
        QCOMPARE(client->status(), status);
        if (status != 200) {
            QVERIFY(_calls->names.isEmpty());
            return;
        }
        QCOMPARE(_calls->transferId, QStringLiteral("t"));
        QCOMPARE(int(*_calls->phase), phase);
        QCOMPARE(_calls->bytesTransferred, std::optional<qint64>(bytes));
        // Members absent from the body stay unset instead of turning into zero or an empty text.
        QCOMPARE(_calls->totalBytes, std::nullopt);
        QCOMPARE(_calls->message, std::nullopt);
        // The sender comes from the device id header, since the body does not name one.
        QCOMPARE(_calls->sender, kPeerId);
    }

    void authenticationComesBeforeTheBody()
    {
        // A host without a valid token announces 100 MB and keeps sending: it gets 401 at once,
        // the connection closes, and nothing like the body is taken in.
        RawHttpsClient client(_server->serverPort());
        QVERIFY(client.connectEncrypted());
        const qint64 announced = 100'000'000;
        http::Fields fields = {{"host", "127.0.0.1"}, {"x-paxlume-protocol", "2"},
            {"x-paxlume-device-id", kPeerId.toUtf8()}, {"x-paxlume-token", "wrong"},
            {"content-length", QByteArray::number(announced)}};
        client.write(http::serializeRequestHead("POST", "/clipboard/push", fields));

        const qint64 memoryBefore = residentMemoryBytes();
        const QByteArray piece(256 * 1024, 'x');
        qint64 written = 0;
        (void)QTest::qWaitFor(
            [&] {
                // Tops up the client's queue only while less than 1 MiB is waiting, so written
                // stays close to what the connection has really taken. It also keeps the client's
                // own buffer small, which counts because the memory reading covers both ends.
                while (!client.isClosed() && written < announced
                    && client.socket().bytesToWrite() < 1024 * 1024) {
                    client.write(piece);
                    written += piece.size();
                }
                return client.isClosed();
            },
            20'000);
        QVERIFY(client.isClosed());
        QVERIFY(client.hasResponse());
        QCOMPARE(client.status(), 401);
        QCOMPARE(client.body(), QByteArray(R"({"error":"unauthorized"})"));
        QCOMPARE(client.field("connection"), QByteArray("close"));
        QVERIFY(_calls->names.isEmpty());
        // Had the server read the body to its end, all 100,000,000 bytes would have been written.
        // Staying below 50,000,000 shows that it stopped taking them in.
        QVERIFY2(written < announced / 2, qPrintable(QString::number(written)));
#ifndef __SANITIZE_ADDRESS__ // AddressSanitizer keeps freed memory in quarantine
        QVERIFY2(residentMemoryBytes() - memoryBefore < 32 * 1024 * 1024,
            qPrintable(QString::number(residentMemoryBytes() - memoryBefore)));
#else
        Q_UNUSED(memoryBefore);
#endif
    }

    void announcedOversizeIsRefusedBeforeReading()
    {
        RawHttpsClient client(_server->serverPort());
        QVERIFY(client.connectEncrypted());
        http::Fields fields = authenticated();
        fields.prepend(http::Field {"host", "127.0.0.1"});
        fields.append(http::Field {"content-length", "100000000"});
        // Just the head is sent, with valid credentials and not a single body byte, so the 400 can
        // rest on nothing but the announced length.
        client.write(http::serializeRequestHead("POST", "/sync/pause", fields));
        QVERIFY(client.waitForResponse());
        QCOMPARE(client.status(), 400);
        QCOMPARE(client.body(),
            QByteArray(R"({"error":"HttpException: Request body exceeds maximum size."})"));
        QVERIFY(client.waitForClosed());
        QVERIFY(_calls->names.isEmpty());
    }

    void keepAliveServesSeveralRequests()
    {
        RawHttpsClient client(_server->serverPort());
        QVERIFY(client.connectEncrypted());
        // Two requests in one write: the second waits until the first is answered.
        client.write(rawRequest("GET", "/identity", protocolOnly())
            + rawRequest("POST", "/pair/cancel", protocolOnly(), "{}"));
        QVERIFY(client.waitForResponse());
        QCOMPARE(client.status(), 200);
        // Moves the client on to the second answer on the same connection; without it the first
        // one would be looked at again.
        client.expectNextResponse();
        QVERIFY(client.waitForResponse());
        QCOMPARE(client.status(), 200);
        QCOMPARE(client.body(), QByteArray(R"({"ok":true})"));
        // /identity records no callback, so the list holds the second request alone.
        QCOMPARE(_calls->names, QStringList {QStringLiteral("onPairCancel")});
        QVERIFY(!client.isClosed());
    }

    // Framings whose body length two parsers could read differently get 400 and a close; none of
    // them may leave bytes that are read as a second request.
    void ambiguousFramingIsRefused_data()
    {
        QTest::addColumn<QByteArray>("head");

        // Valid up to this point, credentials included, so the framing added by each row is what
        // gets refused. The blank line that ends the head is added by ambiguousFramingIsRefused().
        const QByteArray start = "POST /sync/pause HTTP/1.1\r\nhost: x\r\nx-paxlume-protocol: 2\r\n"
                                 "x-paxlume-device-id: "
            + kPeerId.toUtf8() + "\r\nx-paxlume-token: " + kGoodToken + "\r\n";
        QTest::newRow("xchunked with a length")
            << start + "transfer-encoding: xchunked\r\ncontent-length: 2\r\n";
        QTest::newRow("identity with a length")
            << start + "transfer-encoding: identity\r\ncontent-length: 2\r\n";
        QTest::newRow("chunked, identity with a length")
            << start + "transfer-encoding: chunked, identity\r\ncontent-length: 2\r\n";
        // chunked is not the last coding here and there is no length either, so nothing says where
        // the body ends.
        QTest::newRow("chunked, identity alone")
            << start + "transfer-encoding: chunked, identity\r\n";
        QTest::newRow("gzip, chunked") << start + "transfer-encoding: gzip, chunked\r\n";
        QTest::newRow("chunked in two fields")
            << start + "transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n";
        QTest::newRow("empty coding with a length")
            << start + "transfer-encoding: \r\ncontent-length: 2\r\n";
        QTest::newRow("chunked with a length")
            << start + "transfer-encoding: chunked\r\ncontent-length: 2\r\n";
        QTest::newRow("two lengths") << start + "content-length: 2\r\ncontent-length: 3\r\n";
        // The number is larger than a 64-bit integer can hold, so it must be refused and not
        // wrapped or cut to some smaller length.
        QTest::newRow("overflowing length")
            << start + "content-length: 99999999999999999999999\r\n";
        QTest::newRow("bare line feeds")
            << QByteArray(start).replace("\r\n", "\n") + "content-length: 2\n";
        // HTTP/1.0 has no chunked coding, so an older reader would take the chunk framing as body
        // bytes.
        QTest::newRow("chunked in HTTP/1.0")
            << QByteArray(start).replace("HTTP/1.1", "HTTP/1.0") + "transfer-encoding: chunked\r\n";
    }

    void ambiguousFramingIsRefused()
    {
        QFETCH(QByteArray, head);
        RawHttpsClient client(_server->serverPort());
        QVERIFY(client.connectEncrypted());
        // What a length-framing reading takes as the body, then what would be a second request.
        client.write(head + "\r\n{}" + rawRequest("GET", "/health", authenticated()));
        QVERIFY(client.waitForResponse());
        QCOMPARE(client.status(), 400);
        QCOMPARE(client.field("connection"), QByteArray("close"));
        QVERIFY(client.waitForClosed());
        // A /health request that got through would have recorded isPaused, so the empty list shows
        // that the trailing bytes were not served as a request.
        QCOMPARE(_calls->names, QStringList());
        // The close came with nothing after the one answer.
        client.expectNextResponse();
        QVERIFY(!client.waitForResponse());
    }

    // The counterpart to the refused framings: a single chunked coding is accepted, and its name
    // is matched without regard to case, as the capital C shows.
    void chunkedBodyIsRead()
    {
        RawHttpsClient client(_server->serverPort());
        QVERIFY(client.connectEncrypted());
        client.write("POST /sync/pause HTTP/1.1\r\nhost: x\r\nx-paxlume-protocol: 2\r\n"
                     "x-paxlume-device-id: "
            + kPeerId.toUtf8() + "\r\nx-paxlume-token: " + kGoodToken
            + "\r\ntransfer-encoding: Chunked\r\n\r\n" + http::chunkFrame(R"({"paused":true})")
            + http::lastChunk());
        QVERIFY(client.waitForResponse());
        QCOMPARE(client.status(), 200);
        QCOMPARE(client.body(), QByteArray(R"({"ok":true,"paused":true})"));
    }

    void oversizedHeadIsRefused()
    {
        http::Fields fields = protocolOnly();
        // The request is otherwise one /identity accepts, so the 20,480 filler bytes are what
        // makes the head too large.
        fields.append(http::Field {"x-filler", QByteArray(20 * 1024, 'f')});
        const auto client = exchange(rawRequest("GET", "/identity", fields));
        QCOMPARE(client->status(), 431);
        QVERIFY(client->waitForClosed());
    }

    void downloadHeadersAndStream()
    {
        // 3,145,745 bytes in 64 KiB chunks make 48 full chunks and a last one of 17 bytes, so the
        // short final chunk is covered too.
        const qint64 size = 3 * 1024 * 1024 + 17;
        auto counters = std::make_shared<StreamCounters>();
        // Runs when the request arrives, so each call builds its own stream. The counters are
        // captured by value and stay valid for as long as the engine keeps the function.
        _calls->serveFile = [this, counters, size](QString) {
            return readyFile(servedFile(_serveLog, patternStream(size, 64 * 1024, counters, -1),
                QStringLiteral("résumé 1.pdf"), size, QStringLiteral("/staged/file")));
        };
        const auto client = exchange(rawRequest("GET", "/file/download/t-1", authenticated()));
        QVERIFY(client->hasResponse());
        QCOMPARE(client->status(), 200);

        QList<QByteArray> names;
        for (const http::Field &field : client->fields())
            names << field.name;
        // Compares the complete list, so an extra field or a changed order fails the test as well.
        QCOMPARE(names,
            (QList<QByteArray> {"content-type", "x-paxlume-protocol", "x-paxlume-file-name",
                "x-paxlume-file-size", "x-paxlume-file-sha256", "content-length"}));
        QCOMPARE(client->field("content-type"), QByteArray("application/octet-stream"));
        // The name travels as percent-encoded UTF-8, because header values are not a place for raw
        // non-ASCII text: é becomes %C3%A9 and the space %20.
        QCOMPARE(client->field("x-paxlume-file-name"), QByteArray("r%C3%A9sum%C3%A9%201.pdf"));
        QCOMPARE(client->field("x-paxlume-file-size"), QByteArray::number(size));
        QCOMPARE(client->field("x-paxlume-file-sha256"), QByteArray("abc123"));
        QCOMPARE(client->field("content-length"), QByteArray::number(size));

        const QByteArray expected = patternContent(size, 64 * 1024);
        QCOMPARE(client->body().size(), expected.size());
        QVERIFY(client->body() == expected);
        // The client can hold the whole body before the server has run its completion callback, so
        // this one is waited for. The digest is then read without waiting, which requires it to be
        // recorded no later than the completion.
        QTRY_COMPARE(_serveLog->completions, QList<bool> {true});
        QCOMPARE(_serveLog->digests,
            QStringList {QString::fromLatin1(
                QCryptographicHash::hash(expected, QCryptographicHash::Sha256).toHex())});
        QCOMPARE(_serveLog->progress.last(), size);
        // One progress call per chunk pulled, 49 in this case.
        QCOMPARE(_serveLog->progress.size(), counters->chunksPulled);
        QCOMPARE(_calls->transferId, QStringLiteral("t-1"));
        QCOMPARE(_calls->sender, kPeerId);
    }

    // Without a path the size is not used for framing: the body goes out chunked although
    // fileSizeBytes is set. The digest is still reported once.
    void downloadWithoutPathIsChunked()
    {
        auto counters = std::make_shared<StreamCounters>();
        _calls->serveFile = [this, counters](QString) {
            ServedTransferFile file
                = servedFile(_serveLog, patternStream(100'000, 30'000, counters, -1),
                    QStringLiteral("a.txt"), 100'000, std::nullopt);
            file.contentType = QStringLiteral("text/plain");
            return readyFile(std::move(file));
        };
        const auto client = exchange(rawRequest("GET", "/file/download/t-2", authenticated()));
        QCOMPARE(client->status(), 200);
        QCOMPARE(client->field("content-length"), std::nullopt);
        QCOMPARE(client->field("transfer-encoding"), QByteArray("chunked"));
        QCOMPARE(client->field("content-type"), QByteArray("text/plain"));
        QVERIFY(client->body() == patternContent(100'000, 30'000));
        QTRY_COMPARE(_serveLog->completions, QList<bool> {true});
        QCOMPARE(_serveLog->digests.size(), 1);
    }

    void downloadFailures_data()
    {
        QTest::addColumn<std::shared_ptr<const SyncException>>("failure");
        QTest::addColumn<QByteArray>("body");

        QTest::newRow("protocol failure")
            << std::shared_ptr<const SyncException>(
                   std::make_shared<HttpException>(QStringLiteral("Transfer not found.")))
            << QByteArray(R"({"error":"HttpException: Transfer not found."})");
        // An HttpException is reported with its type name in front, a cancellation as its bare
        // message, so that text reaches the peer unprefixed.
        QTest::newRow("cancellation: its message alone")
            << std::shared_ptr<const SyncException>(std::make_shared<TransferCancelledException>(
                   QStringLiteral("Transfer cancelled because the device was unpaired.")))
            << QByteArray(R"({"error":"Transfer cancelled because the device was unpaired."})");
    }

    void downloadFailures()
    {
        QFETCH(std::shared_ptr<const SyncException>, failure);
        QFETCH(QByteArray, body);
        _calls->serveFile = [failure](QString) { return failingFile(failure); };
        const auto client = exchange(rawRequest("GET", "/file/download/t-3", authenticated()));
        // Still a JSON answer with the protocol header, unlike the framework's plain 500, because
        // the failure came before any of the file was sent.
        QCOMPARE(client->status(), 500);
        QCOMPARE(client->body(), body);
        QVERIFY(client->field("x-paxlume-protocol").has_value());
    }

    void receiverLeavingHalfwayCompletesOnceWithoutDigest()
    {
        // 1,024 chunks of 64 KiB, far more than the 2 MiB the client waits for, so that the
        // transfer is still under way when the client leaves.
        const qint64 size = 64 * 1024 * 1024;
        auto counters = std::make_shared<StreamCounters>();
        _calls->serveFile = [this, counters, size](QString) {
            return readyFile(servedFile(_serveLog, patternStream(size, 64 * 1024, counters, -1),
                QStringLiteral("big.bin"), size, QStringLiteral("/staged/big")));
        };
        auto client = std::make_unique<RawHttpsClient>(_server->serverPort());
        QVERIFY(client->connectEncrypted());
        client->write(rawRequest("GET", "/file/download/t-4", authenticated()));
        QTRY_VERIFY_WITH_TIMEOUT(client->bytesReceived() > 2 * 1024 * 1024, 20'000);
        QCOMPARE(Sha256Worker::runningThreads(), 1); // the stream's hashing
        client.reset(); // aborts the connection halfway

        QTRY_COMPARE_WITH_TIMEOUT(_serveLog->completions, QList<bool> {false}, 20'000);
        // The worker was stopped and joined when the connection closed, before the completion.
        QCOMPARE(Sha256Worker::runningThreads(), 0);
        // Gives a second completion the chance to arrive before the list is compared again.
        QCoreApplication::processEvents();
        QCOMPARE(_serveLog->completions, QList<bool> {false});
        QVERIFY(_serveLog->digests.isEmpty());
        QVERIFY(counters->bytesPulled < size);
    }

    // The engine hands over a file for a connection that is already gone. It must still hear of
    // the outcome, once and as not completed, and the stream must stay untouched.
    void receiverLeavingBeforeTheFileIsReady()
    {
        Completer<void> ready;
        auto counters = std::make_shared<StreamCounters>();
        _calls->serveFile = [this, counters, gate = ready.future()](QString) {
            return fileAfter(gate,
                servedFile(_serveLog, patternStream(1000, 100, counters, -1),
                    QStringLiteral("late.bin"), 1000, QStringLiteral("/staged/late")));
        };
        auto client = std::make_unique<RawHttpsClient>(_server->serverPort());
        QVERIFY(client->connectEncrypted());
        client->write(rawRequest("GET", "/file/download/t-7", authenticated()));
        // The request has to reach the engine first; leaving earlier would test a request that was
        // not yet handled.
        QTRY_COMPARE(_calls->names, QStringList {QStringLiteral("onFileDownload")});
        client.reset();
        // The server must have noticed the disconnect before the gate opens, otherwise the
        // download could start.
        QTRY_COMPARE(_server->openConnectionCount(), 0);

        ready.complete();
        QTRY_COMPARE(_serveLog->completions, QList<bool> {false});
        QVERIFY(_serveLog->digests.isEmpty());
        QCOMPARE(counters->chunksPulled, 0);
    }

    // The 200 head with its length of 1,000,000 may already be out when the sixth pull fails after
    // 50,000 bytes, so the status can no longer change. Closing the connection short of the
    // announced length is what tells the receiver.
    void streamReadFailureDropsTheConnection()
    {
        auto counters = std::make_shared<StreamCounters>();
        _calls->serveFile = [this, counters](QString) {
            return readyFile(servedFile(_serveLog, patternStream(1'000'000, 10'000, counters, 5),
                QStringLiteral("f.bin"), 1'000'000, QStringLiteral("/staged/f")));
        };
        RawHttpsClient client(_server->serverPort());
        QVERIFY(client.connectEncrypted());
        client.write(rawRequest("GET", "/file/download/t-5", authenticated()));
        QVERIFY(client.waitForClosed());
        QVERIFY(!client.hasResponse()); // no complete answer: the body was cut short
        QTRY_COMPARE(_serveLog->completions, QList<bool> {false});
        QVERIFY(_serveLog->digests.isEmpty());
    }

    void slowReaderKeepsTheServerBounded()
    {
        // The server may run ahead of the reader only by what the socket buffers hold; without
        // back-pressure it would pull the whole stream at once.
        const qint64 size = 96 * 1024 * 1024;
        // Half the file: leaves room for generous socket buffers, yet a server that pulled the
        // whole stream at once would exceed it.
        const qint64 bound = 48 * 1024 * 1024;
        auto counters = std::make_shared<StreamCounters>();
        _calls->serveFile = [this, counters, size](QString) {
            return readyFile(servedFile(_serveLog, patternStream(size, 64 * 1024, counters, -1),
                QStringLiteral("slow.bin"), size, QStringLiteral("/staged/slow")));
        };
        RawHttpsClient client(_server->serverPort());
        QVERIFY(client.connectEncrypted());
        // The client counts the body without storing it, so the test does not hold 96 MiB;
        // bodyBytes() still gives the total.
        client.discardBody(true);
        // Paused before the request goes out, so that reading happens in the pacer's steps from
        // the beginning.
        client.pauseReading(true);
        client.write(rawRequest("GET", "/file/download/t-6", authenticated()));

        qint64 worstLead = 0;
        QTimer pacer;
        pacer.setTimerType(Qt::PreciseTimer);
        // Each tick first measures how far the server is ahead, which is before the client catches
        // up, and then opens reading for a moment. The lambda uses locals by reference; they are
        // declared before the timer and so outlive it.
        QObject::connect(&pacer, &QTimer::timeout, [&] {
            worstLead = std::max(worstLead, counters->bytesPulled - client.bytesReceived());
            client.pauseReading(false);
            client.pauseReading(true);
        });
        pacer.start(1);
        QVERIFY(client.waitForResponse(120'000));
        pacer.stop();
        QCOMPARE(client.bodyBytes(), size);
        qDebug() << "most the server ran ahead of the reader:" << worstLead;
        QVERIFY2(worstLead < bound, qPrintable(QString::number(worstLead)));
        QTRY_COMPARE(_serveLog->completions, QList<bool> {true});
    }

    void lifecycle()
    {
        const quint16 port = _server->serverPort();
        // A second start changes nothing.
        auto again = observe(
            _server->start(testIdentity(0).certificatePem, testIdentity(0).privateKeyPem));
        QVERIFY(waitDone(again));
        QVERIFY(again->succeeded());
        QCOMPARE(_server->serverPort(), port);
        QCOMPARE(_server->serverAddress(), QHostAddress(QHostAddress::Any));

        // An idle connection with a finished handshake, there to show that stop() closes what is
        // open and not just the listener. The second stop() must be accepted without effect.
        RawHttpsClient open(port);
        QVERIFY(open.connectEncrypted());
        QTRY_COMPARE(_server->openConnectionCount(), 1);
        _server->stop();
        QVERIFY(!_server->isRunning());
        QVERIFY(open.waitForClosed());
        _server->stop();
        QVERIFY(!_server->isRunning());
    }

    // Needs a server of its own, because start() on the running one from init() would change
    // nothing and succeed. The engine is declared first so that it outlives the server using it.
    void unusablePemsFailStart()
    {
        RecordingEngine engine(_calls);
        SyncHttpServer server(ownIdentity(), engine.handlers(), _scheduler, 0);
        auto outcome = observe(server.start(QStringLiteral("not a pem"), QStringLiteral("no key")));
        QVERIFY(waitDone(outcome));
        QVERIFY(outcome->failed());
        QVERIFY(!server.isRunning());
    }

    void portInUseFailsAfterBothSeries()
    {
        // Keeps the port for the whole test, so none of the server's attempts to bind can succeed.
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::Any, 0));
        SyncHttpServerLimits limits;
        // Shortens the pause between attempts so that the test does not sit through the default
        // delays.
        limits.bindRetryDelayMs = 5;
        RecordingEngine engine(_calls);
        SyncHttpServer server(
            ownIdentity(), engine.handlers(), _scheduler, holder.serverPort(), limits);
        auto outcome
            = observe(server.start(testIdentity(0).certificatePem, testIdentity(0).privateKeyPem));
        QVERIFY(waitDone(outcome));
        QVERIFY(outcome->failed());
        QVERIFY(outcome->failureText().contains(QStringLiteral("SocketException")));
        QVERIFY(!server.isRunning());
    }

    void fallsBackToIpv4WhenIpv6IsTaken()
    {
        // IPv6 only, on a port free on both stacks and claimed against parallel tests: an
        // ephemeral port that is free for IPv6 may be another connection's on IPv4.
        QTcpServer holder;
        // With the IPv6 side taken, listening on both stacks at once fails while IPv4 alone still
        // works. The address checked at the end is therefore AnyIPv4, where lifecycle() sees Any.
        if (!holder.listen(QHostAddress::AnyIPv6, freePortPair()))
            QSKIP("no IPv6 on this host");
        SyncHttpServerLimits limits;
        limits.bindRetryDelayMs = 5;
        RecordingEngine engine(_calls);
        SyncHttpServer server(
            ownIdentity(), engine.handlers(), _scheduler, holder.serverPort(), limits);
        auto outcome
            = observe(server.start(testIdentity(0).certificatePem, testIdentity(0).privateKeyPem));
        QVERIFY(waitDone(outcome));
        QVERIFY(outcome->succeeded());
        QCOMPARE(server.serverAddress(), QHostAddress(QHostAddress::AnyIPv4));
    }

    void connectionCaps()
    {
        SyncHttpServerLimits limits;
        limits.maxConnectionsPerAddress = 2;
        startServer(limits);

        RawHttpsClient first(_server->serverPort());
        RawHttpsClient second(_server->serverPort());
        QVERIFY(first.connectEncrypted());
        QVERIFY(second.connectEncrypted());
        // All three clients come from the same address, so the third exceeds the cap of 2 and is
        // closed before its handshake finishes.
        RawHttpsClient third(_server->serverPort());
        QVERIFY(!third.connectEncrypted());
        QVERIFY(third.isClosed());
    }

    // Hosts that hold connections open without ever authenticating cannot lock a paired device
    // out: a newcomer from a quiet address displaces the oldest unauthenticated connection of the
    // busiest address, and an authenticated keep-alive connection is never displaced.
    void floodLeavesRoomForAnotherAddress()
    {
        SyncHttpServerLimits limits;
        limits.maxConnections = 16;
        limits.maxConnectionsPerAddress = 8;
        startServer(limits);

        // Each group of clients uses its own loopback source address, because the server counts
        // connections per address. The answered /health request below is what makes this
        // connection an authenticated one.
        RawHttpsClient paired(_server->serverPort(), QStringLiteral("127.0.0.1"), loopbackHost(2));
        QVERIFY(paired.connectEncrypted());
        paired.write(rawRequest("GET", "/health", authenticated()));
        QVERIFY(paired.waitForResponse());
        QCOMPARE(paired.status(), 200);

        // Silent TCP sockets from four addresses, then finished handshakes that never send a
        // request from a fifth: twice what the caps hold, 15 places beside the paired connection.
        SocketFlood flood;
        flood.open(_server->serverPort(), 11, 4, 7);
        // 16 places less the paired connection leave 15, so all but 15 of the silent sockets have
        // to be closed.
        QVERIFY(flood.waitForClosed(flood.size() - 15));
        std::vector<std::unique_ptr<RawHttpsClient>> idle;
        for (int i = 0; i < 3; ++i) {
            idle.push_back(std::make_unique<RawHttpsClient>(
                _server->serverPort(), QStringLiteral("127.0.0.1"), loopbackHost(15)));
            QVERIFY(idle.back()->connectEncrypted());
        }
        // Each of the three finished handshakes pushed out one more silent socket, leaving 12.
        // With the 3 idle clients and the paired one that makes the 16 checked next.
        QVERIFY(flood.waitForClosed(flood.size() - 12));
        QCOMPARE(_server->openConnectionCount(), 16);

        RawHttpsClient newcomer(
            _server->serverPort(), QStringLiteral("127.0.0.1"), loopbackHost(3));
        QVERIFY(newcomer.connectEncrypted());
        newcomer.write(rawRequest("GET", "/health", authenticated()));
        QVERIFY(newcomer.waitForResponse());
        QCOMPARE(newcomer.status(), 200);

        QVERIFY(!paired.isClosed());
        // The second answer arrives on the same connection, which proves that it still works and
        // not merely that no close was seen.
        paired.expectNextResponse();
        paired.write(rawRequest("GET", "/health", authenticated()));
        QVERIFY(paired.waitForResponse());
        QCOMPARE(paired.status(), 200);
    }

    // When every place is held by authenticated connections, the newcomer is the one refused.
    void authenticatedConnectionsAreNeverDisplaced()
    {
        SyncHttpServerLimits limits;
        limits.maxConnections = 2;
        startServer(limits);

        std::vector<std::unique_ptr<RawHttpsClient>> paired;
        // Two different addresses with one authenticated connection each fill both places, so
        // there is no unauthenticated connection to give up.
        for (int host : {2, 3}) {
            paired.push_back(std::make_unique<RawHttpsClient>(
                _server->serverPort(), QStringLiteral("127.0.0.1"), loopbackHost(host)));
            QVERIFY(paired.back()->connectEncrypted());
            paired.back()->write(rawRequest("GET", "/health", authenticated()));
            QVERIFY(paired.back()->waitForResponse());
        }
        RawHttpsClient stranger(
            _server->serverPort(), QStringLiteral("127.0.0.1"), loopbackHost(11));
        QVERIFY(!stranger.connectEncrypted());
        for (const auto &client : paired)
            QVERIFY(!client->isClosed());
    }

    // Until a request passed the token check, a connection waits for its next head only briefly;
    // an authenticated one keeps the long keep-alive wait.
    void unauthenticatedConnectionsGetTheShortIdleDeadline()
    {
        SyncHttpServerLimits limits;
        limits.unauthenticatedIdleTimeoutMs = 200;
        // Ten minutes, far beyond the length of the test, so the paired connection staying open
        // does not depend on timing.
        limits.idleTimeoutMs = 600'000;
        startServer(limits);

        RawHttpsClient paired(_server->serverPort());
        QVERIFY(paired.connectEncrypted());
        paired.write(rawRequest("GET", "/health", authenticated()));
        QVERIFY(paired.waitForResponse());
        RawHttpsClient silent(_server->serverPort());
        QVERIFY(silent.connectEncrypted());
        // A 200 from an open route is not enough: /identity passes no token check, so this
        // connection keeps the short deadline and is closed like the silent one.
        RawHttpsClient openRoute(_server->serverPort());
        QVERIFY(openRoute.connectEncrypted());
        openRoute.write(rawRequest("GET", "/identity", protocolOnly()));
        QVERIFY(openRoute.waitForResponse());
        QCOMPARE(openRoute.status(), 200);

        QVERIFY(silent.waitForClosed());
        QVERIFY(openRoute.waitForClosed());
        QVERIFY(!paired.isClosed());
        QCOMPARE(_server->openConnectionCount(), 1);
    }

    void handshakeDeadline()
    {
        SyncHttpServerLimits limits;
        limits.handshakeTimeoutMs = 200;
        startServer(limits);

        // A host that opens TCP and never starts TLS is dropped after the handshake deadline.
        QTcpSocket silent;
        // A plain TCP socket, since RawHttpsClient would begin the TLS handshake. The TCP
        // connection itself succeeds; what runs out is the 200 ms allowed for the handshake.
        silent.connectToHost(QHostAddress::LocalHost, _server->serverPort());
        QVERIFY(silent.waitForConnected(5000));
        QTRY_VERIFY_WITH_TIMEOUT(silent.state() == QAbstractSocket::UnconnectedState, 10'000);
        QTRY_COMPARE(_server->openConnectionCount(), 0);
    }
};

// Runs the tests under a QCoreApplication: the sockets and timers need an event loop, but no
// display.
QTEST_GUILESS_MAIN(TestSyncHttpServer)
#include "tst_sync_http_server.moc"
