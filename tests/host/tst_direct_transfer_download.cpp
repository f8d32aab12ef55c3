// The native download client against scripted servers and the host's own direct-transfer server
// on loopback, called over a real channel link: results, stage events, refusals, time-outs and
// cancellation.

#include "channels/channel_errors.h"
#include "direct_transfer_test_support.h"
#include "host/channel_registry.h"
#include "host/direct_transfer/direct_transfer_download_client.h"
#include "host/direct_transfer/direct_transfer_server.h"
#include "support/async_test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace paxlume;
using namespace paxlume::host;
using namespace paxlume::test;

namespace {

// Builds a complete 200 response as raw bytes. Each entry in extraHeaders must end in CR LF,
// because it is joined straight to the next header line and the blank line that ends the head
// follows directly after. With withLength false no length is sent, so Connection: close and the
// end of the connection are what mark the end of the body.
QByteArray okAnswer(
    const QByteArray &body, const QByteArray &extraHeaders = {}, bool withLength = true)
{
    QByteArray answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n" + extraHeaders;
    if (withLength)
        answer += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return answer + "\r\n" + body;
}

// Gives a marker text for a file that cannot be opened, so a comparison can tell an absent file
// from an empty one: a missing file reads as "<missing>", a file of zero bytes as an empty string.
QString readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromUtf8(file.readAll());
}

} // namespace

// Each slot builds its own fixture, so no file, event or running download carries over from one
// test to the next. A slot ending in _data supplies the rows for the slot of the same name, which
// Qt Test then runs once per row.
class TestDirectTransferDownload : public QObject {
    Q_OBJECT

    struct Fixture {
        // Puts client and server on the same channel registry, then starts listening for events
        // unless told not to. The client's callback uses the registry, which is why registry is
        // initialised before client.
        explicit Fixture(DirectTransferDownloadOptions options = {}, bool listen = true)
            : registry(link.host())
            , client(
                  [this](const QVariantMap &event) {
                      registry.send(channel::kFileIngressReceiveEvents, event);
                  },
                  options)
        {
            client.addMethods(registry.methods(channel::kFileIngress));
            server.addMethods(registry.methods(channel::kFileIngress));
            registry.create();
            // Waits until the host side has a sink for the event channel. Events sent while nobody
            // listens are dropped, so a download started earlier could lose its first stages and
            // make the tests on event order fail at random.
            if (listen) {
                subscription
                    = link.library()
                          .eventStream(channel::kFileIngressReceiveEvents)
                          .listen([this](const QVariant &event) { events.append(event.toMap()); });
                // The QVERIFY macros only return from the function they stand in, so in a
                // constructor they would let the test run on with a half-built fixture. qFatal
                // ends the run instead.
                if (!QTest::qWaitFor([this] {
                        return registry.sink(channel::kFileIngressReceiveEvents).has_value();
                    }))
                    qFatal("the library never listened");
            }
        }

        // A full, valid argument set that tests change one key at a time. The path ends in t1, the
        // transfer id that the test against the real server registers. The token here is a filler
        // for scripted servers, which do not look at it; the real server's token has to be put in
        // by the test.
        QVariantMap arguments(quint16 port, const QString &requestId = QStringLiteral("r1"),
            const QString &host = QStringLiteral("127.0.0.1"))
        {
            return {
                {QStringLiteral("requestId"), requestId},
                {QStringLiteral("scheme"), QStringLiteral("http")},
                {QStringLiteral("host"), host},
                {QStringLiteral("port"), qint64(port)},
                {QStringLiteral("path"), QStringLiteral("/native-transfer/t1")},
                {QStringLiteral("destinationPath"), destination()},
                {QStringLiteral("headers"),
                    QVariantMap {
                        {QStringLiteral("x-paxlume-device-id"), QStringLiteral("device-b")},
                        {QStringLiteral("x-paxlume-transfer-token"), QStringLiteral("secret")}}},
                {QStringLiteral("expectedFingerprint"), QVariant()},
            };
        }

        // The folders in and in/sub are not created by the fixture, so a download that succeeds
        // here also shows that the client makes missing parent folders.
        QString destination() const { return dir.filePath(QStringLiteral("in/sub/dest.bin")); }

        // Returns without waiting, so a test can hold two downloads at once or look at the peer
        // while one is still pending.
        std::shared_ptr<Outcome<QVariant>> download(const QVariantMap &arguments)
        {
            return observe(link.library().invokeMethod(
                channel::kFileIngress, QStringLiteral("downloadDirectTransfer"), arguments));
        }

        QVariant cancel(const QString &requestId)
        {
            return awaitResult(link.library().invokeMethod(channel::kFileIngress,
                QStringLiteral("cancelDirectTransferDownload"),
                QVariantMap {{QStringLiteral("requestId"), requestId}}));
        }

        // Stage names in order of arrival. Events reach the library side through the channel,
        // possibly after the call's own answer, so tests poll this with the QTRY macros once the
        // outcome is done.
        QStringList stages() const
        {
            QStringList names;
            for (const auto &event : events)
                names.append(event.value(QStringLiteral("stage")).toString());
            return names;
        }

        // Gives the first event of that stage, or an empty map if there is none, whose values then
        // read as invalid variants. A test that downloads twice has to clear events in between, or
        // it would read the earlier download's event.
        QVariantMap event(const QString &stage) const
        {
            for (const auto &event : events) {
                if (event.value(QStringLiteral("stage")) == stage)
                    return event;
            }
            return {};
        }

        // The names in the destination's folder that are not the destination itself.
        QStringList leftovers() const
        {
            return QDir(QFileInfo(destination()).absolutePath())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                .filter(QStringLiteral(".part"));
        }

        // Members are destroyed from the bottom up: the subscription goes before the events its
        // callback appends to, the client before the registry its callback sends through, and the
        // temporary folder last, after everything that may still hold a file in it.
        QTemporaryDir dir;
        ChannelLink link;
        ChannelRegistry registry;
        DirectTransferDownloadClient client;
        DirectTransferServer server;
        QList<QVariantMap> events;
        Subscription subscription;
    };

    // Waits up to 15 seconds. A call still pending gives an exception with the code "<not done>",
    // so the test fails on a readable comparison of codes and not on a bare timeout. Callers check
    // that the optional holds something before reading it.
    static std::optional<PlatformException> failure(
        const std::shared_ptr<Outcome<QVariant>> &outcome)
    {
        if (!waitDone(outcome, 15'000))
            return PlatformException(QStringLiteral("<not done>"), {});
        return failureAs<PlatformException>(*outcome);
    }

private Q_SLOTS:
    void fromTheHostsOwnServer();
    void anEmptyBody();
    void progressWithoutALength();
    void refusedAnswersLeaveTheDestination_data();
    void refusedAnswersLeaveTheDestination();
    void theSendersName_data();
    void theSendersName();
    void headersAreSetAndEncodingIsIdentity();
    void badArguments_data();
    void badArguments();
    void aSecondDownloadCancelsTheFirst();
    void cancelOfNothingAnswersAtOnce();
    void stallsTimeOut_data();
    void stallsTimeOut();
    void anIpv6LiteralHost();
    void aFolderAtTheDestinationIsNeverReplaced();
    void withoutAListenerEventsAreDropped();
};

void TestDirectTransferDownload::fromTheHostsOwnServer()
{
    Fixture fixture;
    const QString source = fixture.dir.filePath(QStringLiteral("source.bin"));
    // 3145733 bytes, five more than a whole number of mebibytes, so the last piece is short. The
    // pattern repeats every 251 bytes, which does not divide the usual block sizes: a 65536 byte
    // shift moves it by 25, so a lost, repeated or swapped block changes the content.
    QByteArray content(3 * 1024 * 1024 + 5, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i % 251);
    QFile file(source);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closing flushes the buffered bytes, so the server finds the full size on disk.
    file.close();
    // The checksum is 64 times the letter c, not the hash of the content. It is expected back
    // unchanged below, which shows that the client passes on the value the sender declared and
    // does not put its own in its place.
    const auto registration = fixture.server.registerTransfer(QStringLiteral("t1"),
        {source, QStringLiteral("my file.txt"), content.size(), QStringLiteral("device-b"),
            QStringLiteral("text/plain"), QString(64, QLatin1Char('c')), {}});
    // std::get throws if the registration came back as the other alternative, so a refused
    // registration ends the test here.
    const QVariantMap route = std::get<QVariantMap>(registration);

    // The device id equals the one the transfer was registered for, and the token is the one the
    // server issued for it; both replace the filler headers.
    QVariantMap arguments = fixture.arguments(fixture.server.port());
    arguments.insert(QStringLiteral("headers"),
        QVariantMap {{QStringLiteral("x-paxlume-device-id"), QStringLiteral("device-b")},
            {QStringLiteral("x-paxlume-transfer-token"), route.value(QStringLiteral("token"))}});
    const auto outcome = fixture.download(arguments);
    QVERIFY(waitDone(outcome, 30'000));
    QVERIFY2(outcome->succeeded(), qPrintable(outcome->failureText()));
    const QVariantMap result = outcome->value->toMap();
    // Although the key is called tempPath, it holds the requested destination itself.
    QCOMPARE(result.value(QStringLiteral("tempPath")).toString(), fixture.destination());
    QCOMPARE(result.value(QStringLiteral("fileName")).toString(), QStringLiteral("my file.txt"));
    QCOMPARE(result.value(QStringLiteral("fileSizeBytes")), QVariant(qint64(content.size())));
    QCOMPARE(
        result.value(QStringLiteral("checksumSha256")).toString(), QString(64, QLatin1Char('c')));
    QCOMPARE(result.value(QStringLiteral("mimeType")).toString(), QStringLiteral("text/plain"));
    QFile received(fixture.destination());
    QVERIFY(received.open(QIODevice::ReadOnly));
    QVERIFY(received.readAll() == content);
    QCOMPARE(fixture.leftovers(), QStringList());

    // first_byte, progress..., headers, complete; every progress without a total (no length).
    QTRY_VERIFY(fixture.stages().contains(QStringLiteral("complete")));
    const QStringList stages = fixture.stages();
    // Of all stages three are not progress: first_byte, headers and complete. With 10 events there
    // must therefore be 7 progress events, which leaves no room for a repeated or unknown stage.
    QCOMPARE(stages.first(), QStringLiteral("first_byte"));
    QCOMPARE(stages.at(1), QStringLiteral("progress"));
    QCOMPARE(stages.mid(stages.size() - 2),
        QStringList({QStringLiteral("headers"), QStringLiteral("complete")}));
    QCOMPARE(stages.count(QStringLiteral("progress")), stages.size() - 3);
    qint64 last = 0;
    for (const auto &event : std::as_const(fixture.events)) {
        QCOMPARE(event.value(QStringLiteral("requestId")).toString(), QStringLiteral("r1"));
        if (event.value(QStringLiteral("stage")) != QLatin1String("progress"))
            continue;
        // A total of 0 stands for an unknown size.
        QCOMPARE(event.value(QStringLiteral("totalBytes")), QVariant(qint64(0)));
        // Strictly greater, starting from 0, so an event that reports no new bytes fails the test.
        // The last count must equal the whole size, so the final piece has to be reported too.
        QVERIFY(event.value(QStringLiteral("bytesReceived")).toLongLong() > last);
        last = event.value(QStringLiteral("bytesReceived")).toLongLong();
    }
    QCOMPARE(last, qint64(content.size()));
    const QVariantMap headers = fixture.event(QStringLiteral("headers"));
    QCOMPARE(headers.value(QStringLiteral("statusCode")), QVariant(qint64(200)));
    QCOMPARE(headers.value(QStringLiteral("route")).toString(),
        QStringLiteral("http://127.0.0.1:%1/native-transfer/t1").arg(fixture.server.port()));
    const QVariantMap complete = fixture.event(QStringLiteral("complete"));
    QCOMPARE(complete.value(QStringLiteral("bytesReceived")), QVariant(qint64(content.size())));
    // The rate depends on the machine, so only its form is checked: text with a decimal point.
    QVERIFY(complete.value(QStringLiteral("avgMBps")).toString().contains(QLatin1Char('.')));
    QCOMPARE(fixture.client.runningDownloads(), 0);
}

// With no body there is neither a first_byte nor a progress event, only headers and complete. The
// average rate must still be a proper number, "0.00", although no bytes were received.
void TestDirectTransferDownload::anEmptyBody()
{
    Fixture fixture;
    ScriptedServer peer([](const QByteArray &) { return okAnswer({}); });
    const auto outcome = fixture.download(fixture.arguments(peer.port()));
    QVERIFY(waitDone(outcome));
    QVERIFY2(outcome->succeeded(), qPrintable(outcome->failureText()));
    const QVariantMap result = outcome->value->toMap();
    QCOMPARE(result.value(QStringLiteral("fileSizeBytes")), QVariant(qint64(0)));
    // Without a name from the sender, the last component of the destination path is used.
    QCOMPARE(result.value(QStringLiteral("fileName")).toString(), QStringLiteral("dest.bin"));
    // The two absent headers are reported differently: a missing checksum as an empty string, a
    // missing content type as a null value. The library side sees that difference.
    QCOMPARE(result.value(QStringLiteral("checksumSha256")), QVariant(QString()));
    QCOMPARE(result.value(QStringLiteral("mimeType")), QVariant());
    // An empty result proves that the file was created, since readAll gives "<missing>" otherwise.
    QCOMPARE(readAll(fixture.destination()), QString());
    QTRY_COMPARE(
        fixture.stages(), QStringList({QStringLiteral("headers"), QStringLiteral("complete")}));
    QCOMPARE(fixture.event(QStringLiteral("complete")).value(QStringLiteral("avgMBps")),
        QVariant(QStringLiteral("0.00")));
    QCOMPARE(fixture.event(QStringLiteral("complete")).value(QStringLiteral("bytesReceived")),
        QVariant(qint64(0)));
}

void TestDirectTransferDownload::progressWithoutALength()
{
    Fixture fixture;
    ScriptedServer withLength([](const QByteArray &) { return okAnswer("hello"); });
    ScriptedServer without([](const QByteArray &) { return okAnswer("hello", {}, false); });
    // Both rounds use the same request id and destination, so the second must also replace the
    // file that the first one left. A known length of 5 is reported as total 5, an absent one as
    // 0.
    for (const auto &[server, total] :
        {std::pair {&withLength, qint64(5)}, std::pair {&without, qint64(0)}}) {
        // The first round's complete event has been waited for by now, so nothing of it can arrive
        // after the clearing and be taken for the second round's.
        fixture.events.clear();
        // This only says that the call has finished; the complete stage awaited next is what shows
        // that it succeeded.
        QVERIFY(waitDone(fixture.download(fixture.arguments(server->port()))));
        QTRY_VERIFY(fixture.stages().contains(QStringLiteral("complete")));
        QCOMPARE(fixture.event(QStringLiteral("progress")).value(QStringLiteral("totalBytes")),
            QVariant(total));
        QCOMPARE(fixture.event(QStringLiteral("progress")).value(QStringLiteral("bytesReceived")),
            QVariant(qint64(5)));
    }
}

// The rows cover a short error body, a redirect and an error body of 100000 bytes. Each must give
// the same form of message, with the status code and nothing from the body.
void TestDirectTransferDownload::refusedAnswersLeaveTheDestination_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("message");

    QTest::newRow("404") << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\n\r\n"
                                       "Transfer not found.")
                         << "GET failed (404)";
    // The port of the second server is known only at run time, so the row holds $OTHER and the
    // test fills it in.
    QTest::newRow("302 never followed") << QByteArray(
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:$OTHER/steal\r\n"
        "Content-Length: 0\r\n\r\n") << "GET failed (302)";
    QTest::newRow("500 with a long body")
        << "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100000\r\n\r\n"
            + QByteArray(100'000, 'e')
        << "GET failed (500)";
}

void TestDirectTransferDownload::refusedAnswersLeaveTheDestination()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, message);

    Fixture fixture;
    ScriptedServer other([](const QByteArray &) { return okAnswer("stolen"); });
    // Only the redirect row contains the marker; the others pass through unchanged. The redirect
    // thus points to a server that really listens and would deliver "stolen" if it were followed.
    answer.replace("$OTHER", QByteArray::number(other.port()));
    ScriptedServer peer([answer](const QByteArray &) { return answer; });
    // A file already at the destination must survive a refusal with its content, so the client may
    // not truncate or remove it before the answer is known to be good.
    QVERIFY(QDir().mkpath(QFileInfo(fixture.destination()).absolutePath()));
    QFile existing(fixture.destination());
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("kept");
    existing.close();

    const auto error = failure(fixture.download(fixture.arguments(peer.port())));
    QVERIFY(error);
    QCOMPARE(error->code(), QStringLiteral("file_ingress_failed"));
    QCOMPARE(error->message(), message);
    QCOMPARE(readAll(fixture.destination()), QStringLiteral("kept"));
    QCOMPARE(fixture.leftovers(), QStringList());
    // A refused body counts as no download: neither first_byte nor progress is sent for it, even
    // in the row with the long body.
    QTRY_COMPARE(
        fixture.stages(), QStringList({QStringLiteral("headers"), QStringLiteral("error")}));
    // Takes the code out of the message: in "GET failed (404)" the digits start at index 12, so
    // mid(12, 3) gives "404".
    QCOMPARE(
        fixture.event(QStringLiteral("headers")).value(QStringLiteral("statusCode")).toLongLong(),
        message.mid(12, 3).toLongLong());
    QCOMPARE(
        fixture.event(QStringLiteral("error")).value(QStringLiteral("error")), QVariant(message));
    // The redirect target was never contacted.
    QCOMPARE(other.requests.size(), 0);
}

// The sender's name is percent-decoded and then cut to its last component. A name that cannot be
// used does not fail the download; the name falls back to that of the destination, dest.bin.
void TestDirectTransferDownload::theSendersName_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QVariant>("mimeType");

    QTest::newRow("decoded") << QByteArray("x-paxlume-file-name: a%20b.txt\r\n") << "a b.txt"
                             << QVariant();
    // Decodes to "../../x", of which only "x" remains. The cut has to come after the decoding,
    // because the encoded form has no slash to cut at.
    QTest::newRow("only the last component")
        << QByteArray("x-paxlume-file-name: ..%2F..%2Fx\r\n") << "x" << QVariant();
    QTest::newRow("undecodable") << QByteArray("x-paxlume-file-name: %zz\r\n") << "dest.bin"
                                 << QVariant();
    // %FF is valid percent-encoding, but the byte 0xFF cannot occur in UTF-8, so the decoded text
    // is rejected.
    QTest::newRow("not UTF-8") << QByteArray("x-paxlume-file-name: %FF.txt\r\n") << "dest.bin"
                               << QVariant();
    QTest::newRow("empty") << QByteArray("x-paxlume-file-name: \r\n") << "dest.bin" << QVariant();
    QTest::newRow("dot dot") << QByteArray("x-paxlume-file-name: ..\r\n") << "dest.bin"
                             << QVariant();
    QTest::newRow("NUL") << QByteArray("x-paxlume-file-name: a%00b\r\n") << "dest.bin"
                         << QVariant();
    // The header name is written in other letter case here and must still be found. The type is
    // cut at the semicolon, which leaves text/plain.
    QTest::newRow("MIME type without parameters")
        << QByteArray("X-Paxlume-File-Name: n.txt\r\nContent-Type: text/plain; charset=utf-8\r\n")
        << "n.txt" << QVariant(QStringLiteral("text/plain"));
}

void TestDirectTransferDownload::theSendersName()
{
    QFETCH(QByteArray, headers);
    QFETCH(QString, fileName);
    QFETCH(QVariant, mimeType);

    Fixture fixture;
    ScriptedServer peer([headers](const QByteArray &) { return okAnswer("data", headers); });
    const auto outcome = fixture.download(fixture.arguments(peer.port()));
    QVERIFY(waitDone(outcome));
    QVERIFY2(outcome->succeeded(), qPrintable(outcome->failureText()));
    QCOMPARE(outcome->value->toMap().value(QStringLiteral("fileName")).toString(), fileName);
    QCOMPARE(outcome->value->toMap().value(QStringLiteral("mimeType")), mimeType);
    // The file lies where the caller asked, whatever the sender named it.
    QCOMPARE(readAll(fixture.destination()), QStringLiteral("data"));
}

// The caller asks for gzip and must be overruled, so that the bytes on the wire are the bytes of
// the file; its other headers go out as given.
void TestDirectTransferDownload::headersAreSetAndEncodingIsIdentity()
{
    Fixture fixture;
    ScriptedServer peer([](const QByteArray &) { return okAnswer("gz"); });
    QVariantMap arguments = fixture.arguments(peer.port());
    arguments.insert(QStringLiteral("headers"),
        QVariantMap {{QStringLiteral("accept-encoding"), QStringLiteral("gzip")},
            {QStringLiteral("x-paxlume-transfer-token"), QStringLiteral("T")}});
    QVERIFY(waitDone(fixture.download(arguments)));
    QCOMPARE(peer.requests.size(), 1);
    // Lower-casing makes the checks independent of how header names are written. It changes values
    // too, which is why the token sent as "T" is looked for as "t".
    const QByteArray head = peer.requests.first().toLower();
    QVERIFY(head.startsWith("get /native-transfer/t1 http/1.1\r\n"));
    QVERIFY(head.contains("\r\naccept-encoding: identity"));
    QVERIFY(!head.contains("gzip"));
    QVERIFY(head.contains("\r\nx-paxlume-transfer-token: t"));
    QVERIFY(!head.contains("cookie"));
}

// An absent header map, one with a value that is not text, and an absent scheme give the "missing"
// message. An absent port gives the "invalid" one, like a value of the right type that cannot be
// used.
void TestDirectTransferDownload::badArguments_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("message");

    const QString invalid = QStringLiteral("Invalid direct transfer download arguments.");
    const QString missing = QStringLiteral("Missing direct transfer download arguments.");
    QTest::newRow("no headers") << "headers" << QVariant() << missing;
    QTest::newRow("headers not all text")
        << "headers" << QVariant(QVariantMap {{QStringLiteral("a"), qint64(1)}}) << missing;
    QTest::newRow("no scheme") << "scheme" << QVariant() << missing;
    QTest::newRow("no port") << "port" << QVariant() << invalid;
    QTest::newRow("port -1") << "port" << QVariant(qint64(-1)) << invalid;
    // Cut down to 16 bits, 70000 would become 4464, a usable port, so the range has to be checked
    // before the value is narrowed.
    QTest::newRow("port beyond 65535") << "port" << QVariant(qint64(70000)) << invalid;
    QTest::newRow("empty host") << "host" << QVariant(QString()) << invalid;
    QTest::newRow("host with a space") << "host" << QVariant(QStringLiteral("a b")) << invalid;
    QTest::newRow("empty request id") << "requestId" << QVariant(QString()) << invalid;
    QTest::newRow("empty destination") << "destinationPath" << QVariant(QString()) << invalid;
    // Written out as it stands, this value would end its line and add a second header to the
    // request.
    QTest::newRow("header with CR LF")
        << "headers"
        << QVariant(QVariantMap {{QStringLiteral("x-a"), QStringLiteral("1\r\nHost: evil")}})
        << invalid;
    QTest::newRow("header name with LF")
        << "headers" << QVariant(QVariantMap {{QStringLiteral("x\na"), QStringLiteral("1")}})
        << invalid;
    QTest::newRow("file scheme") << "scheme" << QVariant(QStringLiteral("file")) << invalid;
}

void TestDirectTransferDownload::badArguments()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QString, message);

    Fixture fixture;
    ScriptedServer peer([](const QByteArray &) { return okAnswer("x"); });
    QVariantMap arguments = fixture.arguments(peer.port());
    // An invalid variant in a row means that the key is absent from the map, which is not the same
    // as being present with an empty value.
    if (value.isValid())
        arguments.insert(key, value);
    else
        arguments.remove(key);
    const auto error = failure(fixture.download(arguments));
    QVERIFY(error);
    QCOMPARE(error->code(), QStringLiteral("bad_args"));
    QCOMPARE(error->message(), message);
    // Refusal comes before any connection is made, any download is counted or any event is sent,
    // so the caller learns of it from the error alone.
    QCOMPARE(peer.requests.size(), 0);
    QCOMPARE(fixture.client.runningDownloads(), 0);
    QVERIFY(fixture.events.isEmpty());
}

// Both downloads carry the request id r1. The newer one takes over: the older fails as cancelled
// while the newer keeps running and can still be cancelled by that id.
void TestDirectTransferDownload::aSecondDownloadCancelsTheFirst()
{
    Fixture fixture;
    // Holds every request open without an answer.
    ScriptedServer peer([](const QByteArray &) { return QByteArray(); });
    const auto first = fixture.download(fixture.arguments(peer.port()));
    // The first request must have reached the peer before the second call, so that a download
    // really in flight is cancelled.
    QTRY_COMPARE(peer.requests.size(), 1);
    const auto second = fixture.download(fixture.arguments(peer.port()));
    const auto firstError = failure(first);
    QVERIFY(firstError);
    QCOMPARE(firstError->code(), QStringLiteral("transfer_cancelled"));
    QTRY_COMPARE(peer.requests.size(), 2);
    // The count is 1 and not 0: when the first download winds down it must not remove the entry
    // that now belongs to the second under the same id.
    QCOMPARE(fixture.client.runningDownloads(), 1);
    // Cancelling answers with null; the cancelled download reports the outcome through its own
    // call.
    QCOMPARE(fixture.cancel(QStringLiteral("r1")), QVariant());
    const auto secondError = failure(second);
    QVERIFY(secondError);
    QCOMPARE(secondError->code(), QStringLiteral("transfer_cancelled"));
    QCOMPARE(fixture.client.runningDownloads(), 0);
    QCOMPARE(fixture.leftovers(), QStringList());
    QVERIFY(!QFileInfo::exists(fixture.destination()));
    // A cancellation sends no event.
    QVERIFY(!fixture.stages().contains(QStringLiteral("error")));
}

// Cancelling is harmless for an unknown id, an empty id and a call with no arguments at all. Each
// answers null and not an error, so a caller need not know whether the download has already ended.
void TestDirectTransferDownload::cancelOfNothingAnswersAtOnce()
{
    Fixture fixture;
    QCOMPARE(fixture.cancel(QStringLiteral("nothing")), QVariant());
    QCOMPARE(fixture.cancel(QString()), QVariant());
    QCOMPARE(awaitResult(fixture.link.library().invokeMethod(
                 channel::kFileIngress, QStringLiteral("cancelDirectTransferDownload"))),
        QVariant());
}

// In each row one limit is 200 ms and the other a minute. The helper failure() waits 15 seconds at
// most, so the error can only come from the short limit.
void TestDirectTransferDownload::stallsTimeOut_data()
{
    QTest::addColumn<int>("idleMs");
    QTest::addColumn<int>("totalMs");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("no data at all") << 200 << 60'000 << QByteArray();
    // Announces 10 bytes but sends 3, so the download has started and has data to clean up when it
    // stalls.
    QTest::newRow("stalled after the head")
        << 200 << 60'000 << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    QTest::newRow("over the whole bound") << 60'000 << 200 << QByteArray();
}

void TestDirectTransferDownload::stallsTimeOut()
{
    QFETCH(int, idleMs);
    QFETCH(int, totalMs);
    QFETCH(QByteArray, answer);

    // The idle limit comes first in the options, then the limit for the whole download.
    Fixture fixture({std::chrono::milliseconds(idleMs), std::chrono::milliseconds(totalMs)});
    // A null answer holds the connection silently; a partial one is written and then held.
    ScriptedServer peer([answer](const QByteArray &) { return QByteArray(); });
    // Writes the partial answer as soon as a connection arrives, without waiting for the request.
    // The zero timer puts the write off to a later turn of the event loop, after the handlers of
    // this signal have run and the socket can be in the peer's list.
    QObject::connect(&peer.server, &QTcpServer::newConnection, [&peer, answer] {
        if (!answer.isEmpty())
            QTimer::singleShot(0, [&peer, answer] {
                for (QTcpSocket *socket : peer.sockets)
                    socket->write(answer);
            });
    });
    const auto error = failure(fixture.download(fixture.arguments(peer.port())));
    QVERIFY(error);
    QCOMPARE(error->code(), QStringLiteral("file_ingress_failed"));
    QCOMPARE(error->message(), QStringLiteral("The request timed out."));
    QTRY_COMPARE(fixture.stages().last(), QStringLiteral("error"));
    QCOMPARE(fixture.leftovers(), QStringList());
}

// The address is given bare, as ::1, and must appear in brackets in the URL. Without them its
// colons could not be told from the one before the port.
void TestDirectTransferDownload::anIpv6LiteralHost()
{
    Fixture fixture;
    ScriptedServer peer(
        [](const QByteArray &) { return okAnswer("six"); }, QHostAddress::LocalHostIPv6);
    const auto outcome = fixture.download(
        fixture.arguments(peer.port(), QStringLiteral("r6"), QStringLiteral("::1")));
    QVERIFY(waitDone(outcome));
    QVERIFY2(outcome->succeeded(), qPrintable(outcome->failureText()));
    QCOMPARE(readAll(fixture.destination()), QStringLiteral("six"));
    QTRY_VERIFY(!fixture.events.isEmpty());
    QCOMPARE(fixture.events.first().value(QStringLiteral("route")).toString(),
        QStringLiteral("http://[::1]:%1/native-transfer/t1").arg(peer.port()));
}

void TestDirectTransferDownload::aFolderAtTheDestinationIsNeverReplaced()
{
    Fixture fixture;
    ScriptedServer peer([](const QByteArray &) { return okAnswer("x"); });
    // The inner folder makes the destination a folder with content, and its survival shows that
    // nothing was removed to make way for the file. The failure must clean up the partial file as
    // well.
    QVERIFY(QDir().mkpath(fixture.destination() + QStringLiteral("/inside")));
    const auto error = failure(fixture.download(fixture.arguments(peer.port())));
    QVERIFY(error);
    QCOMPARE(error->code(), QStringLiteral("file_ingress_failed"));
    QVERIFY(QFileInfo(fixture.destination() + QStringLiteral("/inside")).isDir());
    QCOMPARE(fixture.leftovers(), QStringList());
}

// Without a listener the download must still succeed, and its events must be dropped and not kept
// for later.
void TestDirectTransferDownload::withoutAListenerEventsAreDropped()
{
    Fixture fixture({}, false);
    ScriptedServer peer([](const QByteArray &) { return okAnswer("quiet"); });
    const auto outcome = fixture.download(fixture.arguments(peer.port()));
    QVERIFY(waitDone(outcome));
    QVERIFY2(outcome->succeeded(), qPrintable(outcome->failureText()));
    // A listener that arrives later gets nothing of the finished download.
    fixture.subscription
        = fixture.link.library()
              .eventStream(channel::kFileIngressReceiveEvents)
              .listen([&fixture](const QVariant &event) { fixture.events.append(event.toMap()); });
    // Once the sink exists, one more pass over the event loop gives any held-back event the chance
    // to arrive before the list is checked for being empty.
    QTRY_VERIFY(fixture.registry.sink(channel::kFileIngressReceiveEvents).has_value());
    QCoreApplication::processEvents();
    QVERIFY(fixture.events.isEmpty());
}

// Runs the tests under a QCoreApplication, which gives sockets and timers their event loop without
// needing a display.
QTEST_GUILESS_MAIN(TestDirectTransferDownload)
#include "tst_direct_transfer_download.moc"
