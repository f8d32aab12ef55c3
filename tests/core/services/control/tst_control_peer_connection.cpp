// The control link: line framing, frames, request/answer matching, time-outs and closing, over
// real TLS socket pairs on loopback. The far end is a raw socket driven by the test.

#include "core/async/scheduler.h"
#include "core/services/control/control_failure.h"
#include "core/services/control/control_frame.h"
#include "core/services/control/control_line_reader.h"
#include "core/services/control/control_peer_connection.h"
#include "core/services/http/tls_pinning.h"
#include "core/services/sync_exceptions.h"
#include "support/async_test_support.h"
#include "support/test_certificates.h"

#include <QSignalSpy>
#include <QSslServer>
#include <QSslSocket>
#include <QTest>

#include <memory>

using namespace paxlume;
using paxlume::test::observe;

namespace {

using Link = std::shared_ptr<ControlPeerConnection>;
using Handler = std::function<QCoro::Task<Json>(Link, QString, Json)>;

// The handlers take their arguments by value, so that these live in the coroutine frame; a
// reference to a caller's temporary could dangle after a suspension.
QCoro::Task<Json> answerOk(Link, QString, Json)
{
    co_return Json {{"ok", true}};
}

QCoro::Task<Json> refuse(Link, QString, Json)
{
    // The co_return after the throw is never reached, but it makes this function a coroutine. The
    // exception is therefore stored in the task and appears where the task is awaited, instead of
    // escaping from the call itself.
    throw HttpException(QStringLiteral("Unauthorized control connection."));
    co_return Json::object();
}

// Sends a request back on the same link before answering: the read loop must keep going.
QCoro::Task<Json> askBack(Link link, QString, Json)
{
    // This finishes only when the peer has answered "inner". A read loop that waited for the
    // handler would never read that answer, and both sides would hang until the time-out.
    const Json inner = co_await link->request(QStringLiteral("inner"), Json::object());
    co_return Json {{"inner", inner}};
}

// Closes the link while handling, as the engine's unpair handler does.
QCoro::Task<Json> closeWhileHandling(Link link, QString, Json)
{
    // The close comes before the result, so the link gets an answer it can no longer send.
    link->close();
    co_return Json {{"ok", true}};
}

// Plays the part of the link's owner: it keeps what the link reports and passes requests to a
// `handler` that each test can replace before the peer writes.
class RecordingOwner final : public ControlConnectionOwner {
public:
    void onConnectionMessage(ControlPeerConnection &) override { ++messages; }
    QCoro::Task<Json> handleRequest(Link link, QString action, Json payload) override
    {
        // Recorded before the handler runs, so refused requests are listed too, and before
        // `action` is moved from on the next line.
        actions.append(action);
        return handler(std::move(link), std::move(action), std::move(payload));
    }
    QCoro::Task<void> disconnectDevice(QString deviceId) override
    {
        // Only notes the id. It does not close the link, so whatever closes a link in these tests
        // is the link itself, its handler or the test.
        disconnected.append(deviceId);
        co_return;
    }
    void onConnectionClosed(ControlPeerConnection &) override { ++closed; }

    Handler handler = answerOk;
    int messages = 0;
    int closed = 0;
    QStringList actions;
    QStringList disconnected;
};

// The result is a complete line with its line break and an empty payload; tests that need another
// line ending strip it with chomp() first.
QByteArray request(const char *id, const char *action)
{
    return encodeControlRequest(
        QString::fromLatin1(id), QString::fromLatin1(action), Json::object());
}

// Strips every trailing CR and LF, so "x\r\n" becomes "x". Breaks inside the line are left alone.
QByteArray chomp(QByteArray line)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line;
}

// A response line written by hand, to leave keys out.
QByteArray rawResponse(const QString &requestId, const QByteArray &members)
{
    // `members` must bring its own leading comma, as in `,"ok":true`. The id is inserted without
    // JSON escaping, which suits the ids the link generates.
    return "{\"type\":\"response\",\"requestId\":\"" + requestId.toUtf8() + "\"" + members + "}\n";
}

template <class T>
QString failureOf(const std::shared_ptr<test::Outcome<T>> &outcome)
{
    // An empty text means no failure so far, which is also the case while the request is still
    // running; tests wait for `done` first.
    return outcome->failure ? describeControlFailure(outcome->failure) : QString();
}

// Only the id differs between the tests; the other fields are fixed filler.
DeviceIdentity identity(const char *id)
{
    return DeviceIdentity {QString::fromLatin1(id), QStringLiteral("Desk"), QStringLiteral("Linux"),
        QStringLiteral("fp"), std::nullopt};
}

} // namespace

class TestControlPeerConnection : public QObject {
    Q_OBJECT

private:
    // One TLS connection on loopback: `link` wraps one end, the test drives `peer`, the other.
    struct Fixture {
        // Members are destroyed in reverse order. The link was given pointers or references to the
        // owner and the scheduler, so it is declared after both and lets go of them first.
        std::unique_ptr<QSslServer> server;
        QSslSocket *peer = nullptr;
        RecordingOwner owner;
        ManualScheduler scheduler;
        Link link;

        ~Fixture()
        {
            // The link is null when connect() gave up early. Otherwise the owner is detached
            // before closing, so that a close during teardown does not call back into it.
            if (link) {
                link->detachOwner();
                link->close();
            }
            // The test's end has no parent object, whichever side it is, so it must be deleted by
            // hand.
            delete peer;
        }
    };

    // `outbound`: the link is the dialing end; else the accepting end.
    std::unique_ptr<Fixture> connect(bool outbound, std::optional<QString> expected = std::nullopt)
    {
        auto fixture = std::make_unique<Fixture>();
        fixture->server = std::make_unique<QSslServer>();
        const auto &tls = test::testIdentity(0);
        fixture->server->setSslConfiguration(
            *serverTlsConfiguration(tls.certificatePem, tls.privateKeyPem));
        // Port 0 lets the system pick a free port, so that test programs running side by side do
        // not collide.
        if (!fixture->server->listen(QHostAddress::LocalHost, 0))
            return nullptr;
        auto *client = new QSslSocket;
        client->setSslConfiguration(pinnedClientConfiguration());
        client->connectToHostEncrypted(QStringLiteral("127.0.0.1"), fixture->server->serverPort());
        // Both ends live in this thread, so the handshake advances only while the event loop runs.
        // Each side completes at its own moment, hence the two waits: the server must have a
        // connection to hand out and the client must be encrypted.
        if (!QTest::qWaitFor([&] { return fixture->server->hasPendingConnections(); }, 10'000)
            || !QTest::qWaitFor([&] { return client->isEncrypted(); }, 10'000)) {
            delete client;
            return nullptr;
        }
        auto *accepted = qobject_cast<QSslSocket *>(fixture->server->nextPendingConnection());
        // A pending connection is a child of the server. Without clearing the parent, the server
        // would also delete a socket that now belongs to the link or to the fixture.
        accepted->setParent(nullptr);
        // The two ends swap roles with `outbound`: the link gets one socket and the test keeps the
        // other as `peer`.
        QSslSocket *linkSocket = outbound ? client : accepted;
        fixture->peer = outbound ? accepted : client;
        fixture->link = std::make_shared<ControlPeerConnection>(
            outbound, &fixture->owner, linkSocket, fixture->scheduler, std::move(expected));
        fixture->link->start();
        return fixture;
    }

    static QByteArray readLine(QSslSocket *socket)
    {
        // Waiting also runs the event loop, which the link needs in order to write. After ten
        // seconds the marker text is returned, so a missing answer shows up as a readable mismatch
        // instead of a hang.
        if (!QTest::qWaitFor([&] { return socket->canReadLine(); }, 10'000))
            return QByteArray("<no line>");
        return chomp(socket->readLine());
    }

    static bool waitForEnd(QSslSocket *socket)
    {
        // Observed from the test's side, so it proves that the close really reached the far end.
        return QTest::qWaitFor(
            [&] { return socket->state() == QAbstractSocket::UnconnectedState; }, 10'000);
    }

    static QString requestIdOf(const QByteArray &line)
    {
        // std::get throws if the line is a response, so this also checks that the link sent a
        // request.
        return std::get<ControlRequestFrame>(parseControlFrame(line)).requestId;
    }

private Q_SLOTS:
    // ---- the line reader alone: exact read boundaries ------------------------------------------

    void lineReader_data()
    {
        QTest::addColumn<QList<QByteArray>>("reads");
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::addColumn<int>("failure"); // 0 none, 1 malformed UTF-8, 2 line too long

        using L = QList<QByteArray>;
        // In each row `reads` holds the pieces as they arrive and `lines` what must come out.
        // Lines completed before a failure are still expected.
        QTest::newRow("LF") << L {"a\nb\n"} << L {"a", "b"} << 0;
        QTest::newRow("CR LF") << L {"a\r\nb\r\n"} << L {"a", "b"} << 0;
        QTest::newRow("lone CR") << L {"a\rb\r"} << L {"a", "b"} << 0;
        // A CR ends the line at once, without waiting for more bytes. The LF that opens the next
        // read belongs to the same break and must be swallowed, or an empty line would appear
        // between "a" and "b".
        QTest::newRow("CR | LF across two reads") << L {"a\r", "\nb\n"} << L {"a", "b"} << 0;
        // Only an LF is swallowed after a CR. A second CR is a break of its own and ends an empty
        // line.
        QTest::newRow("CR | CR across two reads is an empty line")
            << L {"a\r", "\rb\n"} << L {"a", "", "b"} << 0;
        // An empty read must not make the reader forget that a CR came last.
        QTest::newRow("CR | empty read | LF") << L {"a\r", "", "\nb\n"} << L {"a", "b"} << 0;
        QTest::newRow("empty line") << L {"a\n\nb\n"} << L {"a", "", "b"} << 0;
        QTest::newRow("unterminated last line") << L {"a\nb"} << L {"a", "b"} << 0;
        QTest::newRow("only line breaks at the end") << L {"a\n"} << L {"a"} << 0;
        QTest::newRow("line split across reads") << L {"ab", "c", "d\n"} << L {"abcd"} << 0;
        // The first read ends one byte into a two-byte sequence, the second two bytes into a
        // three-byte one. The decoding state has to survive from read to read.
        QTest::newRow("sequence split across reads")
            << L {"\xC3", "\xA9\xE2\x82", "\xAC\n"} << L {"\xC3\xA9\xE2\x82\xAC"} << 0;
        QTest::newRow("four-byte sequence")
            << L {"\xF0\x9F\x98\x80\n"} << L {"\xF0\x9F\x98\x80"} << 0;
        QTest::newRow("invalid byte") << L {"a\n\xFF\n"} << L {"a"} << 1;
        // A lead byte followed by continuation bytes is not enough. This row and the next three
        // have that shape, yet encode a character in too many bytes, a surrogate half or a value
        // beyond the Unicode range, all of which UTF-8 forbids.
        QTest::newRow("overlong slash") << L {"\xC0\xAF\n"} << L {} << 1;
        QTest::newRow("overlong three-byte") << L {"\xE0\x80\xAF\n"} << L {} << 1;
        QTest::newRow("UTF-16 surrogate") << L {"\xED\xA0\x80\n"} << L {} << 1;
        QTest::newRow("above U+10FFFF") << L {"\xF4\x90\x80\x80\n"} << L {} << 1;
        // The LF arrives where a continuation byte is due, so it is an error and not the end of a
        // line.
        QTest::newRow("line break inside a sequence") << L {"\xC3\n"} << L {} << 1;
        // Here the failure is found only by finish(), since more bytes could still have completed
        // the sequence.
        QTest::newRow("stream ends inside a sequence") << L {"a\n\xE2\x82"} << L {"a"} << 1;
        // The reader under test takes 8 bytes per line, and the break is not counted: 8 bytes pass
        // here, 9 fail in the next row.
        QTest::newRow("line at the limit") << L {"12345678\n"} << L {"12345678"} << 0;
        QTest::newRow("line over the limit") << L {"123456789\n"} << L {} << 2;
        // 5 + 4 = 9 bytes: the length adds up over reads and does not start again with each one.
        QTest::newRow("limit passed across reads") << L {"12345", "6789\n"} << L {} << 2;
        QTest::newRow("unterminated line at the limit") << L {"12345678"} << L {"12345678"} << 0;
    }

    void lineReader()
    {
        QFETCH(QList<QByteArray>, reads);
        QFETCH(QList<QByteArray>, lines);
        QFETCH(int, failure);

        ControlLineReader reader(8);
        QList<QByteArray> seen;
        int failed = 0;
        for (const QByteArray &read : reads) {
            QByteArrayView rest(read);
            // next() stops after each line and tells how much it used, so one read may need
            // several rounds. With needMore the reader has kept the rest itself, and the loop goes
            // on to the next read. After a failure no further bytes are offered.
            while (failed == 0) {
                const auto step = reader.next(rest);
                if (step.status == ControlLineReader::Status::line) {
                    seen.append(reader.takeLine());
                    rest = rest.sliced(step.consumed);
                    if (rest.isEmpty())
                        break;
                } else if (step.status == ControlLineReader::Status::needMore) {
                    break;
                } else {
                    failed = step.status == ControlLineReader::Status::malformedUtf8 ? 1 : 2;
                }
            }
        }
        // The end of the stream completes a line that had no break. After "a\n" nothing is left
        // over, and finish() yields no extra empty line.
        if (failed == 0) {
            auto last = reader.finish();
            if (last.status == ControlLineReader::Status::line)
                seen.append(last.line);
            else if (last.status == ControlLineReader::Status::malformedUtf8)
                failed = 1;
        }
        QCOMPARE(seen, lines);
        QCOMPARE(failed, failure);
        // A failed reader cannot be used again, because it no longer knows where the next line
        // would begin.
        if (failed != 0)
            QVERIFY(reader.isSpent());
    }

    // ---- frames ------------------------------------------------------------------------------

    void frameTexts()
    {
        QCOMPARE(
            encodeControlRequest(QStringLiteral("r-1"), QStringLiteral("ping"), Json::object()),
            QByteArray(R"({"type":"request","requestId":"r-1","action":"ping","payload":{}})"
                       "\n"));
        // The comparison is byte for byte, so key order counts: "ts" stays ahead of "paused", in
        // the order given and not sorted by name.
        QCOMPARE(encodeControlSuccess(QStringLiteral("r-1"), Json {{"ts", 5}, {"paused", false}}),
            QByteArray(
                R"({"type":"response","requestId":"r-1","ok":true,"payload":{"ts":5,"paused":false}})"
                "\n"));
        QCOMPARE(encodeControlFailure(QStringLiteral("r-1"), QStringLiteral("HttpException: No.")),
            QByteArray(
                R"({"type":"response","requestId":"r-1","ok":false,"error":"HttpException: No."})"
                "\n"));
        // A line break inside a text is escaped, so a frame is always one line.
        QVERIFY(!chomp(encodeControlFailure(QStringLiteral("x"), QStringLiteral("a\nb\rc")))
                     .contains('\n'));
    }

    void frameDefaults()
    {
        const auto response = std::get<ControlResponseFrame>(
            parseControlFrame(R"({"type":"response","requestId":"r","ok":true,"payload":null})"));
        QVERIFY(response.ok);
        // A null payload is read as an empty object, so handlers and callers need not tell the two
        // apart.
        QCOMPARE(jsonToCompactText(response.payload), QByteArray("{}"));
        const auto failure
            = std::get<ControlResponseFrame>(parseControlFrame(R"({"type":"response"})"));
        // A response without "ok" counts as a failure. The missing id becomes empty text, and the
        // missing error gets a general message that can be shown as it is.
        QVERIFY(!failure.ok);
        QCOMPARE(failure.requestId, QString());
        QCOMPARE(failure.error, QStringLiteral("Control request failed."));
        const auto requestFrame
            = std::get<ControlRequestFrame>(parseControlFrame(R"({"type":"request"})"));
        QCOMPARE(requestFrame.action, QString());
        QCOMPARE(jsonToCompactText(requestFrame.payload), QByteArray("{}"));
    }

    // ---- the link: framing end to end --------------------------------------------------------

    void framing_data()
    {
        // Each row starts on a fresh accepting link that is not authenticated. `warning` is the
        // complete expected log line, and an empty one means that none is expected.
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<bool>("endStream");
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<int>("frames"); // lines the link received

        using L = QList<QByteArray>;
        const QString prefix = QStringLiteral("Paxlume control channel line handling failed: ");
        QTest::newRow("two requests") << L {request("1", "a") + request("2", "b")} << false
                                      << QStringList {"a", "b"} << false << QString() << 2;
        // The link must keep the reader's memory of the CR between reads; a stray empty line would
        // be parsed as JSON and close the link.
        QTest::newRow("CR | LF split across two writes")
            << L {chomp(request("1", "a")) + "\r", "\n" + request("2", "b")} << false
            << QStringList {"a", "b"} << false << QString() << 2;
        QTest::newRow("lone CR") << L {chomp(request("1", "a")) + "\r" + chomp(request("2", "b"))
            + "\r"} << false << QStringList {"a", "b"}
                                 << false << QString() << 2;
        // The stream ends without a line break. The request is still handled, and the link then
        // closes as an ordinary end, without a warning.
        QTest::newRow("unterminated last line at the end of the stream")
            << L {chomp(request("1", "a"))} << true << QStringList {"a"} << true << QString() << 1;
        // The reader passes an empty line on, so two lines are counted. It is not valid JSON,
        // however, and one bad line closes the link.
        QTest::newRow("empty line") << L {request("1", "a") + "\n"} << false << QStringList {"a"}
                                    << true << prefix + "JsonTypeError: Invalid JSON text" << 2;
        QTest::newRow("not JSON") << L {"hello\n"} << false << QStringList {} << true
                                  << prefix + "JsonTypeError: Invalid JSON text" << 1;
        QTest::newRow("array") << L {"[1]\n"} << false << QStringList {} << true
                               << prefix + "HttpException: Invalid control message." << 1;
        QTest::newRow("unknown type")
            << L {"{\"type\":\"x\"}\n"} << false << QStringList {} << true
            << prefix + "HttpException: Unsupported control message." << 1;
        QTest::newRow("no type") << L {"{}\n"} << false << QStringList {} << true
                                 << prefix + "HttpException: Unsupported control message." << 1;
        // Fields are not converted: the number 5 is refused as an id instead of becoming the text
        // "5". The request never reaches the owner.
        QTest::newRow("request id of the wrong kind")
            << L {"{\"type\":\"request\",\"requestId\":5,\"action\":\"a\"}\n"} << false
            << QStringList {} << true << prefix + "JsonTypeError: Field 'requestId' must be text"
            << 1;
        QTest::newRow("payload of the wrong kind")
            << L {"{\"type\":\"request\",\"requestId\":\"1\",\"action\":\"a\",\"payload\":[]}\n"}
            << false << QStringList {} << true
            << prefix + "JsonTypeError: Field 'payload' must be an object" << 1;
        // The failure is in the reader, before a line exists. That is why only the good line is
        // counted and no line-handling warning is logged.
        QTest::newRow("bad UTF-8 after a good line") << L {request("1", "a"), "\xFF\n"} << false
                                                     << QStringList {"a"} << true << QString() << 1;
        // One byte over the limit and no line break at all: the link must give up at once and not
        // go on buffering in the hope of a break.
        QTest::newRow("over-long line before hello")
            << L {QByteArray(ControlPeerConnection::kUnauthenticatedLineLimit + 1, 'x')} << false
            << QStringList {} << true << QString() << 0;
    }

    void framing()
    {
        QFETCH(QList<QByteArray>, writes);
        QFETCH(bool, endStream);
        QFETCH(QStringList, actions);
        QFETCH(bool, closes);
        QFETCH(QString, warning);
        QFETCH(int, frames);

        auto fixture = connect(false);
        QVERIFY(fixture);
        // Has to be registered before the bytes go out. It also makes the test fail if the warning
        // never comes.
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
        for (const QByteArray &bytes : writes) {
            fixture->peer->write(bytes);
            // Each entry is pushed out before the next is written, so that pieces meant to arrive
            // apart are not joined in the send buffer.
            QVERIFY(QTest::qWaitFor([&] { return fixture->peer->encryptedBytesToWrite() == 0; }));
            QTest::qWait(0);
        }
        if (endStream)
            fixture->peer->disconnectFromHost();

        // Rows that expect no action pass this line at once; for them the wait for the close below
        // is the real check.
        QTRY_COMPARE(fixture->owner.actions, actions);
        if (closes) {
            QTRY_VERIFY(fixture->link->isClosed());
            // Exactly one report, whatever the reason for closing.
            QCOMPARE(fixture->owner.closed, 1);
            QVERIFY(waitForEnd(fixture->peer));
        } else {
            // Each request was answered, in order, and the link is still open.
            for (int i = 0; i < actions.size(); ++i) {
                const QByteArray answer = readLine(fixture->peer);
                // The rows number their requests "1", "2" and so on, so the answer at index i
                // carries the id i + 1.
                QCOMPARE(answer,
                    chomp(encodeControlSuccess(QString::number(i + 1), Json {{"ok", true}})));
            }
            QVERIFY(!fixture->link->isClosed());
        }
        // Lines are counted as they arrive, including those that turn out to be invalid.
        QCOMPARE(fixture->owner.messages, frames);
    }

    void authenticatedLinkTakesLongLines()
    {
        auto fixture = connect(false);
        QVERIFY(fixture);
        // Until this call the link is held to kUnauthenticatedLineLimit. Marking it first is what
        // lets a line of more than 200,000 bytes through.
        fixture->link->markAuthenticated(identity("peer"));
        Json payload = Json::object();
        payload["text"] = std::string(200'000, 'x');
        fixture->peer->write(
            encodeControlRequest(QStringLiteral("1"), QStringLiteral("big"), payload));
        QTRY_COMPARE(fixture->owner.actions, QStringList {"big"});
        QCOMPARE(readLine(fixture->peer),
            chomp(encodeControlSuccess(QStringLiteral("1"), Json {{"ok", true}})));
        QVERIFY(!fixture->link->isClosed());
    }

    // ---- requests ----------------------------------------------------------------------------

    void requestFrameAndEmptyPayload()
    {
        auto fixture = connect(true);
        QVERIFY(fixture);
        // observe() runs the request without blocking, so the test can go on to play the peer and
        // answer it.
        auto outcome = observe(fixture->link->request(QStringLiteral("ping"), Json::object()));
        const QByteArray sent = readLine(fixture->peer);
        const QString id = requestIdOf(sent);
        // 36 characters is the length of a UUID written with hyphens and without braces.
        QCOMPARE(id.size(), 36);
        QCOMPARE(sent, chomp(encodeControlRequest(id, QStringLiteral("ping"), Json::object())));
        // The answer has no payload member; the caller still gets an empty object.
        fixture->peer->write(rawResponse(id, ",\"ok\":true"));
        QTRY_VERIFY(outcome->done);
        QCOMPARE(failureOf(outcome), QString());
        QCOMPARE(jsonToCompactText(*outcome->value), QByteArray("{}"));
    }

    void requestFailureAnswers_data()
    {
        QTest::addColumn<QByteArray>("errorMember");
        QTest::addColumn<QString>("description");
        QTest::newRow("no error text")
            << QByteArray() << QStringLiteral("HttpException: Control request failed.");
        // The peer's text already starts with an exception name. It is taken whole as the message,
        // and describing the failure adds the name once more, hence the doubled prefix.
        QTest::newRow("the peer's text is kept unchanged")
            << QByteArray(R"(,"error":"HttpException: Nope.")")
            << QStringLiteral("HttpException: HttpException: Nope.");
    }

    void requestFailureAnswers()
    {
        QFETCH(QByteArray, errorMember);
        QFETCH(QString, description);
        auto fixture = connect(true);
        QVERIFY(fixture);
        auto outcome = observe(fixture->link->request(QStringLiteral("x"), Json::object()));
        const QString id = requestIdOf(readLine(fixture->peer));
        fixture->peer->write(rawResponse(id, ",\"ok\":false" + errorMember));
        QTRY_VERIFY(outcome->done);
        QCOMPARE(failureOf(outcome), description);
        // A refusal concerns this one request only; the link stays usable.
        QVERIFY(!fixture->link->isClosed());
    }

    void unmatchedAndRepeatedAnswersAreIgnored()
    {
        auto fixture = connect(true);
        QVERIFY(fixture);
        auto outcome = observe(fixture->link->request(QStringLiteral("x"), Json::object()));
        const QString id = requestIdOf(readLine(fixture->peer));
        const QByteArray answer = chomp(encodeControlSuccess(id, Json {{"n", 1}})) + "\n";
        // Three answers in one write: one with an id nobody asked for, the right one, and the
        // right one again. By the third, the request is no longer waiting.
        fixture->peer->write(chomp(encodeControlSuccess(QStringLiteral("nobody"), Json::object()))
            + "\n" + answer + answer);
        QTRY_VERIFY(outcome->done);
        QCOMPARE(jsonToCompactText(*outcome->value), QByteArray(R"({"n":1})"));
        // All three count as received lines, so the ignored ones were read and dropped without
        // ending the link.
        QTRY_COMPARE(fixture->owner.messages, 3);
        QVERIFY(!fixture->link->isClosed());
    }

    void timeoutClosesTheLinkAndFailsTheOthers()
    {
        auto fixture = connect(true);
        QVERIFY(fixture);
        // A frame larger than the socket buffers waits for the peer to read it; time passing
        // before it is out does not count.
        const Json large {{"blob", std::string(std::size_t(32) << 20, 'x')}};
        // The payload is 32 MiB, and no time limit is given, so the default applies.
        auto first = observe(fixture->link->request(QStringLiteral("first"), large));
        // The frame is still on its way out, so the ten seconds do not count towards the limit.
        fixture->scheduler.advanceMs(10'000);
        QVERIFY(!first->done);
        // Draining the line on the peer's side lets the last bytes leave, and only now does the
        // first request's time start to run.
        readLine(fixture->peer);
        auto second
            = observe(fixture->link->request(QStringLiteral("second"), Json::object(), 7'000));
        readLine(fixture->peer);
        // 4,999 + 1 = 5,000 ms, the default limit. The second request has 7,000 ms and cannot have
        // expired itself; it fails because the time-out of the first closes the whole link.
        fixture->scheduler.advanceMs(4'999);
        QVERIFY(!first->done);
        fixture->scheduler.advanceMs(1);
        QTRY_VERIFY(first->done);
        QTRY_VERIFY(second->done);
        QCOMPARE(
            failureOf(first), QStringLiteral("HttpException: Control request timed out: first"));
        QCOMPARE(failureOf(second), QStringLiteral("HttpException: Control channel closed."));
        QVERIFY(fixture->link->isClosed());
        QVERIFY(waitForEnd(fixture->peer));
    }

    void requestAfterCloseWritesNothing()
    {
        auto fixture = connect(true);
        QVERIFY(fixture);
        fixture->link->close();
        fixture->link->close();
        // Closing twice is allowed, and the owner hears of it once.
        QCOMPARE(fixture->owner.closed, 1);
        auto outcome = observe(fixture->link->request(QStringLiteral("x"), Json::object()));
        QTRY_VERIFY(outcome->done);
        // The failure arrives through the task like any other. The wording differs from "Control
        // channel closed.", which requests get that were waiting when the link closed.
        QCOMPARE(failureOf(outcome), QStringLiteral("HttpException: Control channel is closed."));
        QVERIFY(waitForEnd(fixture->peer));
        QCOMPARE(fixture->peer->bytesAvailable(), 0);
    }

    void handlerSendsARequestBackBeforeAnswering()
    {
        auto fixture = connect(false);
        QVERIFY(fixture);
        fixture->owner.handler = askBack;
        fixture->peer->write(request("outer-1", "outer"));
        // The first line out is the link's own request and not the answer to "outer-1", which has
        // to wait for it.
        const QByteArray inner = readLine(fixture->peer);
        const QString innerId = requestIdOf(inner);
        QCOMPARE(std::get<ControlRequestFrame>(parseControlFrame(inner)).action,
            QStringLiteral("inner"));
        fixture->peer->write(encodeControlSuccess(innerId, Json {{"v", 1}}));
        // The peer's {"v":1} has passed through the handler and comes back wrapped under "inner",
        // with the id of the outer request.
        QCOMPARE(readLine(fixture->peer),
            chomp(encodeControlSuccess(
                QStringLiteral("outer-1"), Json {{"inner", Json {{"v", 1}}}})));
    }

    void refusedRequestIsAnswered_data()
    {
        QTest::addColumn<QByteArray>("action");
        QTest::addColumn<bool>("closes");
        // Only the action decides: the same refusal ends the link after "hello" and leaves it open
        // after "ping".
        QTest::newRow("hello: answered, then closed") << QByteArray("hello") << true;
        QTest::newRow("any other: answered, left open") << QByteArray("ping") << false;
    }

    void refusedRequestIsAnswered()
    {
        QFETCH(QByteArray, action);
        QFETCH(bool, closes);
        auto fixture = connect(false);
        QVERIFY(fixture);
        fixture->owner.handler = refuse;
        fixture->peer->write(request("r-1", action.constData()));
        // The exception thrown by the handler becomes an error answer with its type name in front.
        // Reading it first shows that the answer gets out even when the link closes next.
        QCOMPARE(readLine(fixture->peer),
            QByteArray(
                R"({"type":"response","requestId":"r-1","ok":false,"error":"HttpException: Unauthorized control connection."})"));
        if (closes)
            QVERIFY(waitForEnd(fixture->peer));
        QCOMPARE(fixture->link->isClosed(), closes);
    }

    void unpairIsAnsweredBeforeTheDeviceIsDropped()
    {
        auto fixture = connect(false);
        QVERIFY(fixture);
        // The id given here is the one that must reach disconnectDevice() below.
        fixture->link->markAuthenticated(identity("peer-1"));
        fixture->peer->write(request("u-1", "unpair"));
        QCOMPARE(readLine(fixture->peer),
            chomp(encodeControlSuccess(QStringLiteral("u-1"), Json {{"ok", true}})));
        // The owner's handler only says ok; it is the link that asks for the device to be dropped
        // once "unpair" has succeeded.
        QTRY_COMPARE(fixture->owner.disconnected, QStringList {"peer-1"});
    }

    void linkClosedByItsHandlerWritesNoAnswer()
    {
        auto fixture = connect(false);
        QVERIFY(fixture);
        fixture->link->markAuthenticated(identity("peer-1"));
        fixture->owner.handler = closeWhileHandling;
        fixture->peer->write(request("u-1", "unpair"));
        QVERIFY(waitForEnd(fixture->peer));
        // The stream has ended and nothing is left to read, so no answer was written before the
        // close.
        QCOMPARE(fixture->peer->bytesAvailable(), 0);
        // A handler that closed the link has already dealt with the device, so the link must not
        // ask for it to be dropped again.
        QVERIFY(fixture->owner.disconnected.isEmpty());
    }

    void atMostOnePingInFlight()
    {
        auto fixture = connect(true, QStringLiteral("peer-1"));
        QVERIFY(fixture);
        // Before authentication a heartbeat does nothing, so the flag stays unset.
        fixture->link->sendHeartbeat(6'000);
        QVERIFY(!fixture->link->heartbeatInFlight());
        fixture->link->markAuthenticated(identity("peer-1"));
        fixture->link->sendHeartbeat(6'000);
        // Ignored, because the first ping has no answer yet.
        fixture->link->sendHeartbeat(6'000);
        QVERIFY(fixture->link->heartbeatInFlight());
        const QByteArray ping = readLine(fixture->peer);
        QCOMPARE(
            std::get<ControlRequestFrame>(parseControlFrame(ping)).action, QStringLiteral("ping"));
        // Writes leave in order: the answer to a probe sent now comes before any later ping, so
        // a second ping, had the second call sent one, would be the next line.
        fixture->peer->write(request("probe", "probe"));
        QCOMPARE(readLine(fixture->peer),
            chomp(encodeControlSuccess(QStringLiteral("probe"), Json {{"ok", true}})));
        // Answering the ping clears the flag, and the next heartbeat is sent again; without that
        // the link would ping once and then fall silent.
        fixture->peer->write(encodeControlSuccess(requestIdOf(ping), Json::object()));
        QTRY_VERIFY(!fixture->link->heartbeatInFlight());
        fixture->link->sendHeartbeat(6'000);
        QCOMPARE(std::get<ControlRequestFrame>(parseControlFrame(readLine(fixture->peer))).action,
            QStringLiteral("ping"));
    }

    void peerMismatchLeavesTheLinkUnauthenticated()
    {
        auto fixture = connect(true, QStringLiteral("expected-id"));
        QVERIFY(fixture);
        try {
            // The link expects another id, so this throws straight from the call. QFAIL is reached
            // only if it does not.
            fixture->link->markAuthenticated(identity("other-id"));
            QFAIL("no failure");
        } catch (const HttpException &failure) {
            QCOMPARE(failure.message(),
                QStringLiteral("Socket peer mismatch. Expected expected-id, got other-id."));
        }
        QVERIFY(!fixture->link->isAuthenticated());
        // The id the peer claimed is kept even though it was refused. Having a peerDeviceId() is
        // therefore no sign of authentication; isAuthenticated() is.
        QCOMPARE(fixture->link->peerDeviceId(), std::optional<QString>(QStringLiteral("other-id")));
    }

    void authenticationDeadline()
    {
        auto fixture = connect(false);
        QVERIFY(fixture);
        fixture->link->armAuthenticationDeadline(4'000);
        // Open at 3,999 ms and closed at 4,000. The close happens inside advanceMs(), so no
        // waiting is needed.
        fixture->scheduler.advanceMs(3'999);
        QVERIFY(!fixture->link->isClosed());
        fixture->scheduler.advanceMs(1);
        QVERIFY(fixture->link->isClosed());

        auto authenticated = connect(false);
        QVERIFY(authenticated);
        authenticated->link->armAuthenticationDeadline(4'000);
        authenticated->link->markAuthenticated(identity("peer-1"));
        // Well past the 4,000 ms deadline: authenticating in time has to disarm it, or a working
        // link would be cut.
        authenticated->scheduler.advanceMs(10'000);
        QVERIFY(!authenticated->link->isClosed());
    }
};

// Sockets and timers need an event loop but no window system, so a core application is enough.
QTEST_GUILESS_MAIN(TestControlPeerConnection)
#include "tst_control_peer_connection.moc"
