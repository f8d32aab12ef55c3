// The direct-transfer server on loopback, byte for byte: registration over the real channel,
// every refusal, the success head and body, and the limits that hold for bad clients.

#include "channels/channel_errors.h"
#include "direct_transfer_test_support.h"
#include "host/channel_registry.h"
#include "host/direct_transfer/direct_transfer_server.h"
#include "support/async_test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace paxlume;
using namespace paxlume::host;
using namespace paxlume::test;

namespace {

// The one device id that registrations name by default and that get() sends, so a test has to pass
// another value on purpose to get a mismatch; the raw requests in refusals_data() spell the same
// "device-b" out.
const QString kDevice = QStringLiteral("device-b");

// Builds the complete answer expected for a refusal, so tests compare head and body in one
// QCOMPARE and a changed header order, charset or extra header fails them.
QByteArray errorAnswer(const QByteArray &statusLine, const QByteArray &body)
{
    // Content-Length is counted from the body: "Transfer not found." gives 19. The success head
    // carries no such header, so the two kinds of answer can't share this builder.
    return "HTTP/1.1 " + statusLine + "\r\nContent-Type: text/plain; charset=utf-8\r\n"
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n"
        + body;
}

// Despite the name the bytes are the same on each run, so a failure can be repeated.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Byte 0 is 0 and byte 1 is 7919 & 0xff = 239. The product alone would repeat every 256 bytes;
    // i / 4093 shifts the pattern by one after each 4093 bytes, so pieces sent twice, dropped or
    // swapped are likely to change the hash.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7919 + i / 4093) & 0xff);
    return bytes;
}

} // namespace

// Each test builds its own Fixture, so no route, port or connection carries over from one test to
// the next. Routes are registered from the library end of a channel link and reach the server
// through the registry; the answer's token then goes into a raw HTTP request over TCP to the port
// the server listens on. Both ends run in the test's thread, which is why the tests wait by
// spinning the event loop and never by blocking.
class TestDirectTransferServer : public QObject {
    Q_OBJECT

    struct Fixture {
        // A head deadline long enough for any request a test sends at once.
        explicit Fixture(std::chrono::milliseconds headDeadline = std::chrono::seconds(10))
            : registry(link.host())
            , server(
                  DirectTransferServerOptions {.headDeadline = headDeadline, .maxConnections = 4})
        {
            // The server's methods join the registry's table for the file-ingress channel, and
            // create() follows once they are in. Until a registration succeeds nothing listens and
            // port() is 0.
            server.addMethods(registry.methods(channel::kFileIngress));
            registry.create();
        }

        // Holds the six arguments a registration can't do without. fileSizeBytes, mimeType and
        // checksumSha256 are optional and left out; tests that need them insert them into the
        // returned map.
        QVariantMap registration(const QString &transferId, const QString &sourcePath,
            const QString &fileName = QStringLiteral("a.txt"))
        {
            return {
                {QStringLiteral("transferId"), transferId},
                {QStringLiteral("sourcePath"), sourcePath},
                {QStringLiteral("fileName"), fileName},
                {QStringLiteral("targetDeviceId"), kDevice},
                {QStringLiteral("certificatePem"), QStringLiteral("cert")},
                {QStringLiteral("privateKeyPem"), QStringLiteral("key")},
            };
        }

        // Makes the full trip over the channel and gives the answer map with "port", "secure" and
        // "token". For tests that expect success; those that expect a refusal observe the call
        // themselves.
        QVariantMap registerRoute(const QVariantMap &arguments)
        {
            return awaitResult(library().invokeMethod(channel::kFileIngress,
                                   QStringLiteral("registerDirectTransfer"), arguments))
                .toMap();
        }

        // Registers `transferId` for a file with `content`; gives the token.
        QString serve(const QString &transferId, const QByteArray &content,
            const QString &fileName = QStringLiteral("a.txt"))
        {
            // The file is named after the id, so serving the same id again overwrites the earlier
            // content.
            const QString path = dir.filePath(transferId + QStringLiteral(".bin"));
            QFile file(path);
            // qFatal() because QVERIFY expands to a bare return, which a function returning
            // QString can't contain. The file is closed, and its buffer flushed, when serve()
            // returns, so the content is on disk before the caller can ask for it.
            if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
                qFatal("cannot write the served file");
            return registerRoute(registration(transferId, path, fileName))
                .value(QStringLiteral("token"))
                .toString();
        }

        // A complete request with its closing blank line. The id goes in raw, without
        // percent-encoding, as the server takes it raw too.
        static QByteArray get(
            const QString &transferId, const QString &token, const QString &device = kDevice)
        {
            return "GET /native-transfer/" + transferId.toUtf8()
                + " HTTP/1.1\r\nHost: x\r\nx-paxlume-transfer-token: " + token.toUtf8()
                + "\r\nx-paxlume-device-id: " + device.toUtf8() + "\r\n\r\n";
        }

        Messenger library() const { return link.library(); }
        quint16 port() const { return server.port(); }

        // Declaration order matters: the registry is built from link.host(), so link has to come
        // before it, and destruction runs backwards, which takes the server down first and removes
        // the folder last.
        QTemporaryDir dir;
        ChannelLink link;
        ChannelRegistry registry;
        DirectTransferServer server;
    };

private Q_SLOTS:
    void registrationAnswersPortAndAFreshUpperCaseToken();
    void registrationChecksItsArguments_data();
    void registrationChecksItsArguments();
    void unregisterAnswersAtOnceAndDropsTheRoute();
    void refusals_data();
    void refusals();
    void successHeadByteForByte_data();
    void successHeadByteForByte();
    void headerNamesMatchInAnyCaseAndTheLaterDuplicateWins();
    void reRegistrationIssuesANewToken();
    void aLargeBodyArrivesIntactWhileBytesFollowTheHead();
    void memoryStaysBoundedForAFlowControlledReaderAndAFloodAfterTheHead();
    void aHeadWithoutBlankLineIsCutAtTheLimit();
    void aSilentClientIsClosedAtTheDeadline();
    void connectionsBeyondTheCapAreClosed();
};

void TestDirectTransferServer::registrationAnswersPortAndAFreshUpperCaseToken()
{
    Fixture fixture;
    // Neither "x" nor "y" exists in the folder: registration doesn't look at the file, only a
    // later request does.
    const QVariantMap first = fixture.registerRoute(
        fixture.registration(QStringLiteral("t1"), fixture.dir.filePath(QStringLiteral("x"))));
    const QVariantMap second = fixture.registerRoute(
        fixture.registration(QStringLiteral("t2"), fixture.dir.filePath(QStringLiteral("y"))));
    // The type is checked apart from the value, because toLongLong() would also accept a port sent
    // as text or as a double.
    QCOMPARE(first.value(QStringLiteral("port")).userType(), QMetaType::LongLong);
    QCOMPARE(first.value(QStringLiteral("port")).toLongLong(), qint64(fixture.port()));
    QVERIFY(fixture.port() > 0);
    // Both routes share one listening port; the second registration must not open another.
    QCOMPARE(second.value(QStringLiteral("port")), first.value(QStringLiteral("port")));
    QCOMPARE(first.value(QStringLiteral("secure")), QVariant(false));
    // The form of a version 4 UUID in capitals: the third group starts with 4, the fourth with 8,
    // 9, A or B. Capitals matter, since the server compares tokens with regard to case.
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"));
    QVERIFY(uuid.match(first.value(QStringLiteral("token")).toString()).hasMatch());
    QVERIFY(first.value(QStringLiteral("token")) != second.value(QStringLiteral("token")));
}

// Each row changes a single argument of an otherwise complete registration. An invalid value means
// the key is removed, and an empty code means the call must succeed.
void TestDirectTransferServer::registrationChecksItsArguments_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QVariant>("details");

    const QString missing = QStringLiteral("Missing direct transfer arguments");
    const QString required
        = QStringLiteral("transferId, sourcePath, and targetDeviceId are required.");
    const QString failed = QStringLiteral("Unable to register direct transfer.");
    // Leaving out any one of the six gives the same error, without details that would tell which
    // one was missing.
    for (const char *key : {"transferId", "sourcePath", "fileName", "targetDeviceId",
             "certificatePem", "privateKeyPem"}) {
        QTest::addRow("no %s", key)
            << QString::fromLatin1(key) << QVariant() << "bad_args" << missing << QVariant();
    }
    // A value of the wrong type counts as missing; the number 4 is not turned into the id "4".
    QTest::newRow("transfer id a number")
        << "transferId" << QVariant(qint64(4)) << "bad_args" << missing << QVariant();
    // Present but empty is a different failure from absent: another code, and the rule itself in
    // the details.
    QTest::newRow("empty transfer id") << "transferId" << QVariant(QString())
                                       << "direct_transfer_failed" << failed << QVariant(required);
    QTest::newRow("empty device") << "targetDeviceId" << QVariant(QString())
                                  << "direct_transfer_failed" << failed << QVariant(required);
    // An absent file name is refused in the loop above, an empty one is accepted.
    QTest::newRow("empty file name is fine")
        << "fileName" << QVariant(QString()) << QString() << QString() << QVariant();
    // Only acceptance is checked here; that the fraction is dropped shows in the success head,
    // where 7.9 becomes 7.
    QTest::newRow("size as a double is cut")
        << "fileSizeBytes" << QVariant(12.9) << QString() << QString() << QVariant();
}

void TestDirectTransferServer::registrationChecksItsArguments()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(QVariant, details);

    Fixture fixture;
    QVariantMap arguments
        = fixture.registration(QStringLiteral("t1"), fixture.dir.filePath(QStringLiteral("x")));
    if (value.isValid())
        arguments.insert(key, value);
    else
        arguments.remove(key);
    // observe() keeps the outcome, so that a refusal can be taken apart below instead of ending
    // the wait.
    const auto outcome = observe(fixture.library().invokeMethod(
        channel::kFileIngress, QStringLiteral("registerDirectTransfer"), arguments));
    QVERIFY(waitDone(outcome));
    if (code.isEmpty()) {
        QVERIFY2(outcome->succeeded(), qPrintable(outcome->failureText()));
        return;
    }
    const auto error = failureAs<PlatformException>(*outcome);
    QVERIFY(error);
    QCOMPARE(error->code(), code);
    QCOMPARE(error->message(), message);
    QCOMPARE(error->details(), details);
    // A refused first registration must not start the server, so there is still no port.
    QCOMPARE(fixture.port(), quint16(0));
}

void TestDirectTransferServer::unregisterAnswersAtOnceAndDropsTheRoute()
{
    Fixture fixture;
    const QString token = fixture.serve(QStringLiteral("t1"), "abc");
    // Null, an empty map and a map with the id all get the same null answer, so a caller can't
    // tell from it whether a route was dropped. Only the last call names t1.
    for (const QVariant &arguments : {QVariant(), QVariant(QVariantMap {}),
             QVariant(QVariantMap {{QStringLiteral("transferId"), QStringLiteral("t1")}})}) {
        QCOMPARE(awaitResult(fixture.library().invokeMethod(
                     channel::kFileIngress, QStringLiteral("unregisterDirectTransfer"), arguments)),
            QVariant());
    }
    // The token was right until the route went. The answer is 404 and not a closed port, because
    // the server goes on listening after its last route is gone.
    QCOMPARE(exchange(fixture.port(), Fixture::get(QStringLiteral("t1"), token)),
        errorAnswer("404 Not Found", "Transfer not found."));
}

// Each row gives a raw request and the exact answer. Apart from the detail under test the rows
// mostly carry correct credentials, so the refusal can have only one cause. Together they also pin
// the order of the checks: method, then path and id, then token and device, then the file.
void TestDirectTransferServer::refusals_data()
{
    QTest::addColumn<QByteArray>("request"); // "$TOKEN" stands for the route's token
    QTest::addColumn<QByteArray>("answer");

    const QByteArray forbidden = errorAnswer("403 Forbidden", "Unauthorized transfer request.");
    const QByteArray notFound = errorAnswer("404 Not Found", "Transfer not found.");
    const QByteArray notAllowed = errorAnswer("405 Method Not Allowed", "Method not allowed.");
    const QByteArray good = "x-paxlume-transfer-token: $TOKEN\r\nx-paxlume-device-id: device-b\r\n";

    QTest::newRow("HEAD") << "HEAD /native-transfer/t1 HTTP/1.1\r\n" + good + "\r\n" << notAllowed;
    // Methods are compared with regard to case, unlike header names.
    QTest::newRow("lower-case get") << "get /native-transfer/t1 HTTP/1.1\r\n" + good + "\r\n"
                                    << notAllowed;
    // The method is right but no path follows. That counts as a bad method, not as a missing
    // request line, which needs an empty first line as in the next row.
    QTest::newRow("one word") << QByteArray("GET\r\n\r\n") << notAllowed;
    QTest::newRow("no request line")
        << QByteArray("\r\n\r\n") << errorAnswer("400 Bad Request", "Missing request line.");
    QTest::newRow("bad UTF-8") << QByteArray("GET /native-transfer/t\xff HTTP/1.1\r\n\r\n")
                               << errorAnswer("400 Bad Request", "Invalid request.");
    QTest::newRow("other path") << "GET /file/download/t1 HTTP/1.1\r\n" + good + "\r\n" << notFound;
    // The id is everything after the prefix, so the server looks up "t1?x=1" and finds no such
    // route.
    QTest::newRow("a query stays in the id") << "GET /native-transfer/t1?x=1 HTTP/1.1\r\n" + good
            + "\r\n" << notFound;
    // %74%31 would decode to "t1"; a 404 proves that nothing decodes it.
    QTest::newRow("percent-encoded id is taken raw") << "GET /native-transfer/%74%31 HTTP/1.1\r\n"
            + good + "\r\n" << notFound;
    QTest::newRow("unknown id") << "GET /native-transfer/t9 HTTP/1.1\r\n" + good + "\r\n"
                                << notFound;
    QTest::newRow("right token, no device id") << QByteArray(
        "GET /native-transfer/t1 HTTP/1.1\r\nx-paxlume-transfer-token: $TOKEN\r\n\r\n")
                                               << forbidden;
    QTest::newRow("right token, other device")
        << QByteArray("GET /native-transfer/t1 HTTP/1.1\r\nx-paxlume-transfer-token: "
                      "$TOKEN\r\nx-paxlume-device-id: device-c\r\n\r\n")
        << forbidden;
    // Well formed but not the issued token, so it is the comparison that refuses it and not a
    // check of the format.
    QTest::newRow("wrong token") << QByteArray(
        "GET /native-transfer/t1 HTTP/1.1\r\nx-paxlume-transfer-token: "
        "00000000-0000-4000-8000-000000000000\r\nx-paxlume-device-id: device-b\r\n\r\n")
                                 << forbidden;
    QTest::newRow("token in lower case")
        << QByteArray("GET /native-transfer/t1 HTTP/1.1\r\nx-paxlume-transfer-token: "
                      "$token\r\nx-paxlume-device-id: device-b\r\n\r\n")
        << forbidden;
    // The route is known and the credentials match, so the 404 has its own text, different from
    // that of an unknown id.
    QTest::newRow("deleted file") << "GET /native-transfer/gone HTTP/1.1\r\n" + good
            + "\r\n" << errorAnswer("404 Not Found", "Transfer file is no longer available.");
    QTest::newRow("folder as source") << "GET /native-transfer/folder HTTP/1.1\r\n" + good
            + "\r\n" << errorAnswer("500 Internal Server Error", "Unable to open transfer file.");
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and no one
    // does here. An answer at all shows that the server doesn't hang on it.
    QTest::newRow("FIFO as source") << "GET /native-transfer/fifo HTTP/1.1\r\n" + good
            + "\r\n" << errorAnswer("500 Internal Server Error", "Unable to open transfer file.");
}

void TestDirectTransferServer::refusals()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);

    Fixture fixture;
    QHash<QString, QString> tokens {
        {QStringLiteral("t1"), fixture.serve(QStringLiteral("t1"), "abc")}};
    const QString folder = fixture.dir.filePath(QStringLiteral("folder"));
    const QString fifo = fixture.dir.filePath(QStringLiteral("fifo"));
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // These three register without complaint, since the source is looked at only when it is
    // requested. "gone.bin" is simply never created.
    for (const auto &[id, path] :
        {std::pair {QStringLiteral("gone"), fixture.dir.filePath(QStringLiteral("gone.bin"))},
            std::pair {QStringLiteral("folder"), folder},
            std::pair {QStringLiteral("fifo"), fifo}}) {
        tokens.insert(id,
            fixture.registerRoute(fixture.registration(id, path))
                .value(QStringLiteral("token"))
                .toString());
    }
    // "$TOKEN" is the token of the route the request line names (t1's for any other).
    const QString named
        = QString::fromUtf8(request.split(' ').value(1)).section(QLatin1Char('/'), 2);
    // section('/', 2) drops the empty part before the first slash and the prefix:
    // "/native-transfer/fifo" gives "fifo". "/file/download/t1" gives "download/t1", which has no
    // token, so t1's is used, as it is for a request line without a path.
    const QString token = tokens.value(named, tokens.value(QStringLiteral("t1")));
    QByteArray sent = request;
    sent.replace("$TOKEN", token.toUtf8());
    // The lower-case placeholder inserts the same token in small letters. replace() regards case,
    // so the line above leaves "$token" alone.
    sent.replace("$token", token.toLower().toUtf8());
    QCOMPARE(exchange(fixture.port(), sent), answer);
}

// "extra" holds the optional arguments. The expected heads show that size and checksum are passed
// on as registered and not measured from the file.
void TestDirectTransferServer::successHeadByteForByte_data()
{
    QTest::addColumn<QVariantMap>("extra");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("head");

    // Not the real digest of "abc": the head must repeat the registered text unchecked.
    const QByteArray sum = QByteArray(64, 'a');
    QTest::newRow("name with a space") << QVariantMap {{QStringLiteral("fileSizeBytes"), qint64(3)},
        {QStringLiteral("mimeType"), QStringLiteral("text/plain")},
        {QStringLiteral("checksumSha256"), QString::fromLatin1(sum)}}
                                       << QStringLiteral("my file.txt") << QByteArray("abc")
                                       << "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                          "Connection: close\r\nx-paxlume-protocol: 2\r\n"
                                          "x-paxlume-file-name: my%20file.txt\r\n"
                                          "x-paxlume-file-size: 3\r\nx-paxlume-file-sha256: "
            + sum + "\r\n\r\n";
    // Three bytes are served, yet the size header says 0, the value for a size that was not
    // registered. A missing MIME type becomes application/octet-stream, and the slash in the name
    // is not escaped.
    QTest::newRow("slash kept, nothing else registered")
        << QVariantMap {} << QStringLiteral("a/b") << QByteArray("abc")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      "Connection: close\r\nx-paxlume-protocol: 2\r\nx-paxlume-file-name: a/b\r\n"
                      "x-paxlume-file-size: 0\r\nx-paxlume-file-sha256: \r\n\r\n");
    // An empty MIME type was registered, so it stays empty and the default is not used. The name
    // is percent-encoded as UTF-8, where é is the two bytes C3 A9.
    QTest::newRow("empty file, empty MIME type")
        << QVariantMap {{QStringLiteral("mimeType"), QString()}} << QStringLiteral("é.txt")
        << QByteArray()
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: \r\nConnection: close\r\n"
                      "x-paxlume-protocol: 2\r\nx-paxlume-file-name: %C3%A9.txt\r\n"
                      "x-paxlume-file-size: 0\r\nx-paxlume-file-sha256: \r\n\r\n");
    // A line break taken over as it is would start a new header. In the MIME type and checksum CR
    // and LF are removed, so "ab\ncd" becomes "abcd"; in the name they are encoded as %0D and %0A.
    // The size 7.9 is cut to 7.
    QTest::newRow("line breaks never reach the head")
        << QVariantMap {{QStringLiteral("mimeType"), QStringLiteral("text/plain\r\nX-Evil: 1")},
               {QStringLiteral("checksumSha256"), QStringLiteral("ab\ncd")},
               {QStringLiteral("fileSizeBytes"), 7.9}}
        << QStringLiteral("x\r\ny") << QByteArray("x")
        << QByteArray(
               "HTTP/1.1 200 OK\r\nContent-Type: text/plainX-Evil: 1\r\nConnection: close\r\n"
               "x-paxlume-protocol: 2\r\nx-paxlume-file-name: x%0D%0Ay\r\n"
               "x-paxlume-file-size: 7\r\nx-paxlume-file-sha256: abcd\r\n\r\n");
}

void TestDirectTransferServer::successHeadByteForByte()
{
    QFETCH(QVariantMap, extra);
    QFETCH(QString, fileName);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, head);

    Fixture fixture;
    const QString path = fixture.dir.filePath(QStringLiteral("served"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closed before the request, so the content has left QFile's buffer by the time the server
    // reads it.
    file.close();
    QVariantMap arguments = fixture.registration(QStringLiteral("t1"), path, fileName);
    // Adds the row's optional arguments; a key that registration() had already set would be
    // replaced.
    arguments.insert(extra);
    const QString token
        = fixture.registerRoute(arguments).value(QStringLiteral("token")).toString();
    // The success head has no Content-Length, so the client knows the end of the body only by the
    // close. Comparing the whole exchange also catches stray bytes after the content.
    QCOMPARE(exchange(fixture.port(), Fixture::get(QStringLiteral("t1"), token)), head + content);
}

void TestDirectTransferServer::headerNamesMatchInAnyCaseAndTheLaterDuplicateWins()
{
    Fixture fixture;
    const QString token = fixture.serve(QStringLiteral("t1"), "abc");
    const QByteArray wrong = "00000000-0000-4000-8000-000000000000";
    // One request with many liberties: extra spaces and HTTP/1.0 in the request line, an indented
    // header name, a tab before the colon, spaces around the value, a line without a colon and a
    // value directly after its colon. The wrong token comes first, so success needs the later one
    // to count.
    const QByteArray capitalised = "GET  /native-transfer/t1   HTTP/1.0\r\n"
                                   "X-Paxlume-Transfer-Token: "
        + wrong + "\r\n  X-PAXLUME-TRANSFER-TOKEN \t:  " + token.toUtf8()
        + "  \r\nno colon here\r\nX-Paxlume-Device-Id:device-b\r\n\r\n";
    QVERIFY(exchange(fixture.port(), capitalised).endsWith("\r\n\r\nabc"));
    // The reverse order, right token first, must fail. Otherwise a server that accepts any
    // matching duplicate would pass the request above.
    const QByteArray laterWrong
        = "GET /native-transfer/t1 HTTP/1.1\r\nx-paxlume-transfer-token: " + token.toUtf8()
        + "\r\nx-paxlume-device-id: device-b\r\nx-paxlume-transfer-token: " + wrong + "\r\n\r\n";
    QCOMPARE(exchange(fixture.port(), laterWrong),
        errorAnswer("403 Forbidden", "Unauthorized transfer request."));
}

void TestDirectTransferServer::reRegistrationIssuesANewToken()
{
    Fixture fixture;
    // The second call overwrites t1.bin and replaces the route, so "new" is the only content left
    // to serve.
    const QString first = fixture.serve(QStringLiteral("t1"), "old");
    const QString second = fixture.serve(QStringLiteral("t1"), "new");
    QVERIFY(first != second);
    // 403 and not 404: the id still has a route, only the token is out of date.
    QCOMPARE(exchange(fixture.port(), Fixture::get(QStringLiteral("t1"), first)),
        errorAnswer("403 Forbidden", "Unauthorized transfer request."));
    QVERIFY(exchange(fixture.port(), Fixture::get(QStringLiteral("t1"), second))
                .endsWith("\r\n\r\nnew"));
}

void TestDirectTransferServer::aLargeBodyArrivesIntactWhileBytesFollowTheHead()
{
    Fixture fixture;
    // 5,242,897 bytes. The odd size is no multiple of any even piece size, so the last piece is a
    // short one.
    const QByteArray content = randomBytes(5 * 1024 * 1024 + 17);
    const QString token = fixture.serve(QStringLiteral("t1"), content);
    RawClient client(fixture.port());
    // The head, then a megabyte the server must never read (it would keep all of it).
    client.socket.write(Fixture::get(QStringLiteral("t1"), token) + QByteArray(1 << 20, 'z'));
    QVERIFY(client.waitClosed(30'000));
    const qsizetype bodyAt = client.received.indexOf("\r\n\r\n") + 4;
    // indexOf() gives -1 when there is no blank line, which makes bodyAt 3; a blank line at the
    // very start would make it 4. Only more than 4 means that a head was received.
    QVERIFY(bodyAt > 4);
    // The length comes first because it says more than a failed hash when bytes are missing.
    QCOMPARE(client.received.size() - bodyAt, content.size());
    QCOMPARE(QCryptographicHash::hash(client.received.mid(bodyAt), QCryptographicHash::Sha256),
        QCryptographicHash::hash(content, QCryptographicHash::Sha256));
    // The client can see the close before the server has let go of its side, so this waits instead
    // of checking once.
    QTRY_COMPARE(fixture.server.openConnections(), 0);
}

void TestDirectTransferServer::memoryStaysBoundedForAFlowControlledReaderAndAFloodAfterTheHead()
{
    Fixture fixture;
    constexpr qint64 kFileBytes = 64 * 1024 * 1024;
    const QString path = fixture.dir.filePath(QStringLiteral("large.bin"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.resize(kFileBytes)); // sparse: no time spent writing it
    file.close();
    const QString token = fixture.registerRoute(fixture.registration(QStringLiteral("t1"), path))
                              .value(QStringLiteral("token"))
                              .toString();

    // The reader takes 64 KiB at a time, so the server's sends are held back by the kernel; and
    // it keeps sending 100 MiB after its head, which the server must never take in.
    QTcpSocket reader;
    // With a full buffer the socket stops reading, and TCP flow control then slows the server.
    reader.setReadBufferSize(64 * 1024);
    qint64 received = 0;
    qint64 largestQueued = 0;
    qint64 largestUnread = 0;
    bool closed = false;
    // Connected before connectToHost(), so no data arrives unseen. Each time the reader gets data,
    // the server's own sockets, found as its children, are sampled for bytes queued to send and
    // bytes taken in but not read. The largest values are kept, so a brief peak at a sample counts
    // too.
    QObject::connect(&reader, &QTcpSocket::readyRead, [&] {
        received += reader.read(64 * 1024).size();
        for (const QTcpSocket *served : fixture.server.findChildren<QTcpSocket *>()) {
            largestQueued = std::max(largestQueued, served->bytesToWrite());
            largestUnread = std::max(largestUnread, served->bytesAvailable());
        }
    });
    QObject::connect(&reader, &QTcpSocket::disconnected, [&] { closed = true; });
    reader.connectToHost(QHostAddress::LocalHost, fixture.port());
    // Written while still connecting: QTcpSocket holds the data and sends it once the connection
    // is up.
    reader.write(Fixture::get(QStringLiteral("t1"), token) + QByteArray(100 * 1024 * 1024, 'z'));
    QVERIFY(QTest::qWaitFor([&] { return closed; }, 120'000));
    // What was still in the reader's buffer at the close would otherwise be missing from the
    // count.
    received += reader.readAll().size();

    // The whole file after its head (registered without a size, so "0").
    const qint64 headBytes = directTransferSuccessHead({QStringLiteral("a.txt"), 0, {}, {}}).size();
    // Checks the count only, head plus 67,108,864 bytes; the content of a large body is checked in
    // the test before this one.
    QCOMPARE(received, headBytes + kFileBytes);
    // At most one piece may wait in the socket. A server that queued the file without waiting for
    // the reader would show many megabytes here.
    QVERIFY2(largestQueued <= DirectTransferServer::kBodyPieceBytes,
        qPrintable(QString::number(largestQueued)));
    // The same bound for input: the flood has to stay in the kernel's buffers and with the sender.
    QVERIFY2(largestUnread <= DirectTransferServer::kReadPieceBytes,
        qPrintable(QString::number(largestUnread)));
}

void TestDirectTransferServer::aHeadWithoutBlankLineIsCutAtTheLimit()
{
    Fixture fixture;
    fixture.serve(QStringLiteral("t1"), "abc");
    RawClient client(fixture.port());
    QByteArray endless = "GET /native-transfer/t1 HTTP/1.1\r\n";
    // Goes at least 4096 bytes past the limit, made of valid header lines so that only the length
    // can be the cause.
    while (endless.size() < DirectTransferServer::kMaxHeadBytes + 4096)
        endless += "x-filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    client.socket.write(endless);
    // Well before the head deadline: the limit closed it.
    QVERIFY(client.waitClosed(5'000));
    // Closed without any answer, whereas a head that is complete but malformed gets a 400.
    QCOMPARE(client.received, QByteArray());
}

void TestDirectTransferServer::aSilentClientIsClosedAtTheDeadline()
{
    // Short, so that the test ends soon; the deadline runs per connection and doesn't touch
    // registration.
    Fixture fixture(std::chrono::milliseconds(300));
    fixture.serve(QStringLiteral("t1"), "abc");
    RawClient silent(fixture.port());
    RawClient partial(fixture.port());
    // A request line without the closing blank line. Having sent something must not exempt a
    // client from the deadline.
    partial.socket.write("GET /native-transfer/t1 HTTP/1.1\r\n");
    QVERIFY(silent.waitClosed());
    QVERIFY(partial.waitClosed());
    // Joined, so that one comparison shows neither client got a byte.
    QCOMPARE(silent.received + partial.received, QByteArray());
    QTRY_COMPARE(fixture.server.openConnections(), 0);
}

void TestDirectTransferServer::connectionsBeyondTheCapAreClosed()
{
    Fixture fixture;
    const QString token = fixture.serve(QStringLiteral("t1"), "abc");
    std::vector<std::unique_ptr<RawClient>> held;
    // Fills all four places allowed by the fixture. These clients send nothing, and the ten-second
    // head deadline leaves them connected while the test runs.
    for (int i = 0; i < 4; ++i)
        held.push_back(std::make_unique<RawClient>(fixture.port()));
    // Has to come before the fifth connection, which might otherwise be accepted ahead of one of
    // the held ones and get served.
    QTRY_COMPARE(fixture.server.openConnections(), 4);
    RawClient extra(fixture.port());
    extra.socket.write(Fixture::get(QStringLiteral("t1"), token));
    QVERIFY(extra.waitClosed());
    // The request is valid and its token right, so only the cap explains an empty answer.
    QCOMPARE(extra.received, QByteArray());
    // Once the held ones are gone, the server answers again.
    held.clear();
    // The places are free only once the server has noticed the disconnects; asking earlier could
    // meet the cap again.
    QTRY_COMPARE(fixture.server.openConnections(), 0);
    QVERIFY(exchange(fixture.port(), Fixture::get(QStringLiteral("t1"), token)).endsWith("abc"));
}

// Needs an event loop but no display. The .moc include below is required because the Q_OBJECT
// class is defined in this source file.
QTEST_GUILESS_MAIN(TestDirectTransferServer)
#include "tst_direct_transfer_server.moc"
