// The pinned peer API client over real TLS on loopback, against the real server and against
// stub peers that answer oddly or stall. Several stubs share one port on 127.0.0.1, .2 and .3,
// so one host can expand into several candidates.

#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "core/services/sync_network.h"
#include "support/async_test_support.h"
#include "support/recording_engine.h"
#include "support/stub_tls_server.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

#include <QHash>
#include <QTest>

#include <memory>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// Real timers, shortened: every step bound of the client is multiplied by `factor`.
class ScaledScheduler final : public Scheduler {
public:
    // The factor is applied to delays and not to the clock, so with 0.25 a timer asked for 1,800
    // ms fires after 450 ms while code that reads clock() still sees unscaled milliseconds. The
    // clock must outlive this scheduler if the inner scheduler keeps a reference to it.
    explicit ScaledScheduler(double factor, const Clock &clock = Clock::system())
        : _inner(clock)
        , _factor(factor)
    {
    }
    const Clock &clock() const override { return _inner.clock(); }
    TimerHandle schedule(qint64 delayMs, std::function<void()> callback) override
    {
        // The product is cut to whole milliseconds: 1,800 at 0.25 gives 450, and a delay below 4
        // ms becomes 0.
        return _inner.schedule(qint64(double(delayMs) * _factor), std::move(callback));
    }

private:
    QtScheduler _inner;
    double _factor;
};

// Answers from a table, on a later loop turn like a real lookup, and counts the lookups.
class FakeResolver final : public HostResolver {
public:
    // A host without an entry is answered with an empty list, because QHash::value() falls back to
    // a default-constructed value.
    QHash<QString, QList<QHostAddress>> answers;
    // Counted when a lookup starts, so hosts listed in `unanswered` count too. Tests read this to
    // tell a cached host list from a fresh resolution.
    QHash<QString, int> lookups;

    // Lookups of these hosts never answer.
    QStringList unanswered;

    // The host is taken by value because the coroutine suspends, and a reference could dangle by
    // the time it resumes.
    QCoro::Task<QList<QHostAddress>> lookup(QString host) override
    {
        ++lookups[host];
        // Copies of a completer share one result: completing the copy kept in `_held` resumes the
        // coroutine that awaits the future of this one.
        Completer<QList<QHostAddress>> found;
        if (unanswered.contains(host))
            _held.append(found);
        else
            found.complete(answers.value(host));
        co_return co_await found.future();
    }

    // Answers the lookups held so far (with nothing), so that none is left suspended.
    void answerHeld()
    {
        // The list is emptied before anything is completed, so a lookup that starts while these
        // are being answered goes into a fresh list and not into the one being walked. A second
        // call finds nothing to do.
        for (const auto &found : std::exchange(_held, {}))
            found.complete({});
    }

private:
    QList<Completer<QList<QHostAddress>>> _held;
};

QHostAddress loopback(int last)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

// Uses the second test identity. The servers use the first, so the client's own fingerprint
// differs from serverPin() and doubles as a wrong pin in the tests below.
DeviceIdentity clientIdentity()
{
    return DeviceIdentity {QStringLiteral("client-device"), QStringLiteral("Laptop"),
        QStringLiteral("Linux"), testIdentity(1).identity.certFingerprint, std::nullopt};
}

// The device id is fixed to the one the real server test gives its server, and the default token
// is the one its engine accepts. Host, port and fingerprint vary per test.
PairedPeer peerAt(const QString &host, quint16 port, const QString &fingerprint,
    const QString &token = QStringLiteral("pair-token"))
{
    PairedPeer peer;
    peer.identity.deviceId = QStringLiteral("server-device");
    peer.identity.certFingerprint = fingerprint;
    peer.host = host;
    peer.port = port;
    peer.token = token;
    return peer;
}

// The stubs and the real server both present the certificate of test identity 0, so this one pin
// matches either of them.
QString serverPin()
{
    return testIdentity(0).identity.certFingerprint;
}

// The failure's text form, or "" when the task did not fail with a SyncException.
template <typename T>
QString failureTextForm(const Outcome<T> &outcome)
{
    // The stored failure is rethrown so that it can be caught by type. A finished success and a
    // failure of another type both end in the empty string, so a test that expects "" has to check
    // failed() as well.
    try {
        outcome.rethrow();
    } catch (const SyncException &failure) {
        return failure.textForm();
    } catch (...) {
    }
    return {};
}

template <typename T>
std::shared_ptr<Outcome<T>> run(QCoro::Task<T> task, int timeoutMs = 20'000)
{
    // Spins the event loop until the task ends or the limit passes. On a time-out the unfinished
    // outcome is returned with a warning instead of failing here, so callers must still check
    // done, succeeded() or the failure text.
    auto outcome = observe(std::move(task));
    if (!waitDone(outcome, timeoutMs))
        qWarning("the call did not finish in time");
    return outcome;
}

} // namespace

// Qt Test calls init() and cleanup() around each test function and each data row, so cached hosts,
// lookup counts and connection counts start from zero each time.
class TestSyncHttpClient : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<IsolatedEnvironment> _environment;
    // Step bounds a quarter of the real ones: 450 ms instead of 1,800 ms.
    ScaledScheduler _scheduler {0.25};
    // Shared with the client and with clients that tests create themselves. cleanup() uses the
    // reference count to see that they have all let go.
    std::shared_ptr<FakeResolver> _resolver;
    std::unique_ptr<SyncHttpClient> _client;

    // Stubs on 127.0.0.1, .2 and .3, all on one port.
    std::vector<std::unique_ptr<StubTlsServer>> _stubs;
    // Chosen anew for each test by startStubs(). One port serves the three addresses because a
    // peer has a single port, however many hosts it resolves to.
    quint16 _stubPort = 0;

    StubTlsServer &stub(int last) { return *_stubs.at(std::size_t(last - 1)); }

    void startStubs()
    {
        // A port that is free on one address may be taken on another. If, say, the second listen
        // fails, one stub is left, the size is below 3, and the next round drops it and starts
        // over with a new port, up to 20 times.
        for (int attempt = 0; attempt < 20 && _stubs.size() < 3; ++attempt) {
            _stubs.clear();
            _stubPort = freeLoopbackPort();
            for (int last = 1; last <= 3; ++last) {
                auto server = std::make_unique<StubTlsServer>(testIdentity(0));
                if (!server->listenOn(loopback(last), _stubPort))
                    break;
                _stubs.push_back(std::move(server));
            }
        }
        // This check ends init(), and Qt Test skips a test function whose init() failed, so stub()
        // is not used with fewer than three servers.
        QCOMPARE(_stubs.size(), std::size_t(3));
    }

    // A literal host whose lookup gives more addresses: candidates in exactly this order.
    void candidatesOf(const QString &host, QList<int> more)
    {
        // Replaces any earlier answer for the host. A host the client has already cached keeps its
        // old candidates until clearHostCache() is called, and an empty list leaves the literal
        // host as the sole candidate.
        QList<QHostAddress> addresses;
        for (int last : more)
            addresses << loopback(last);
        _resolver->answers.insert(host, addresses);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Make both identities before any timing matters.
        testIdentity(0);
        testIdentity(1);
    }

    // The client gets the scaled scheduler by reference. That scheduler is a member of the
    // fixture, so it outlives each client created here.
    void init()
    {
        _environment = std::make_unique<IsolatedEnvironment>();
        _resolver = std::make_shared<FakeResolver>();
        _client = std::make_unique<SyncHttpClient>(clientIdentity(), _scheduler, _resolver);
        startStubs();
    }

    void cleanup()
    {
        // The client goes first, while the stubs it may be connected to and the resolver its
        // lookups wait on still exist.
        _client.reset();
        // Lookups left waiting end once answered; then nothing holds the resolver any more.
        _resolver->answerHeld();
        // Answered lookups resume on later loop turns, so the loop has to run before the count can
        // drop. A count of 1 means that just the fixture's own pointer is left and no suspended
        // lookup will reach into the next test.
        QVERIFY(QTest::qWaitFor([&] { return _resolver.use_count() == 1; }, 5'000));
        _stubs.clear();
        _environment.reset();
    }

    void closeEndsCallsInFlight()
    {
        // One call waits for an answer that does not come, one for a name lookup that does not.
        stub(1).setBehaviour(StubTlsServer::Behaviour::stallAfterTls);
        // Set before the call starts, since the resolver decides at the start of a lookup whether
        // to hold it.
        _resolver->unanswered.append(QStringLiteral("quiet.example"));
        // observe() starts the call without waiting for it, unlike run(), so both calls can be in
        // flight together.
        const auto answering = observe(
            _client->fetchHealth(peerAt(QStringLiteral("127.0.0.1"), _stubPort, serverPin())));
        const auto resolving = observe(
            _client->fetchHealth(peerAt(QStringLiteral("quiet.example"), _stubPort, serverPin())));
        // Once the stub has the request, the first call is past TLS and waiting for its answer.
        // Closing earlier would interrupt a different step.
        QTRY_COMPARE(stub(1).requests().size(), 1);
        QVERIFY(_client->hasCallsInFlight());

        const auto closed = observe(_client->close());
        QVERIFY(waitDone(closed, 5'000));
        QVERIFY(closed->succeeded());
        QVERIFY(!_client->hasCallsInFlight());
        const QString closedText = QStringLiteral("The peer client was closed.");
        // The ending alone is compared because the text form starts with the exception's type
        // name. A call that ended some other way gives an empty text and fails the check.
        for (const auto &call : {answering, resolving}) {
            QVERIFY(call->done);
            QVERIFY2(
                failureTextForm(*call).endsWith(closedText), qPrintable(failureTextForm(*call)));
        }
        // The attempt's connection is gone, and later calls fail at once without one.
        QTRY_COMPARE(stub(1).openConnectionCount(), 0);
        const auto later
            = run(_client->unpairPeer(peerAt(QStringLiteral("127.0.0.1"), _stubPort, serverPin())));
        QVERIFY(failureTextForm(*later).endsWith(closedText));
        // connectionCount() adds up connections ever made, while openConnectionCount() gives those
        // still open. A total that stays at 1 shows that the late call did not connect.
        QCOMPARE(stub(1).connectionCount(), 1);
        // Closing a client that is already closed must finish too, not hang.
        QVERIFY(waitDone(observe(_client->close())));
    }

    // The rows show that the pin is compared exactly: an empty pin does not mean that anything is
    // accepted, and the right fingerprint in upper case is refused.
    void pinning_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<bool>("connects");

        QTest::newRow("right pin") << serverPin() << true;
        QTest::newRow("another certificate's pin")
            << testIdentity(1).identity.certFingerprint << false;
        QTest::newRow("empty pin") << QString() << false;
        QTest::newRow("upper-case pin") << serverPin().toUpper() << false;
    }

    void pinning()
    {
        QFETCH(QString, pin);
        QFETCH(bool, connects);
        // The same good answer is set for the refused rows as well, so the pin is the one thing
        // that can make them fail.
        stub(1).setAnswer(200, R"({"ok":true,"deviceId":"server-device","paused":true})");

        const auto outcome
            = run(_client->fetchHealth(peerAt(QStringLiteral("127.0.0.1"), _stubPort, pin)));
        QVERIFY(outcome->done);
        if (connects) {
            QVERIFY(outcome->succeeded());
            QCOMPARE(outcome->value->deviceId, QStringLiteral("server-device"));
            QVERIFY(outcome->value->paused);
            QCOMPARE(stub(1).requests().size(), 1);
            return;
        }
        QCOMPARE(failureTextForm(*outcome),
            QStringLiteral("HttpException: Secure connection handshake failed. The peer may "
                           "be offline, restarting, or unable to complete TLS right now."));
        // The connection was made, but not one byte of the request (nor its token) was sent.
        QCOMPARE(stub(1).connectionCount(), 1);
        // The stub notices the disconnect on a later loop turn, hence the retrying compare.
        // Checking the byte count after it means that nothing more can arrive on that connection.
        QTRY_COMPARE(stub(1).openConnectionCount(), 0);
        QCOMPARE(stub(1).bytesReceived(), 0);
    }

    void requestHeaders()
    {
        stub(1).setAnswer(200, R"({"ok":true})");
        const auto outcome = run(_client->pushClipboard(
            ClipboardSyncEvent {QStringLiteral("e-1"), QStringLiteral("client-device"), 5,
                QStringLiteral("hello"), QString(), false, false},
            peerAt(QStringLiteral("127.0.0.1"), _stubPort, serverPin())));
        QVERIFY(outcome->succeeded());
        // value(0) gives an empty array when no request arrived, so the next check fails cleanly
        // instead of indexing out of range.
        const QByteArray request = stub(1).requests().value(0);
        QVERIFY(request.startsWith("POST /clipboard/push HTTP/1.1\r\n"));
        // Names are matched in lower case, as the client writes them. The appended line end makes
        // the match cover the whole value: a device id of "client-device-2" would not pass.
        for (const QByteArray &line :
            {QByteArray("x-paxlume-protocol: 2"), QByteArray("x-paxlume-device-id: client-device"),
                QByteArray("x-paxlume-token: pair-token"),
                QByteArray("content-type: application/json; charset=utf-8"),
                QByteArray("accept-encoding: identity")})
            QVERIFY2(request.contains(line + "\r\n"), line.constData());
        // The body is compared byte for byte, so member order counts, createdAtMs must be a bare
        // number, and an empty textHash must be sent as "" and not left out.
        QVERIFY(request.endsWith(
            R"({"event":{"eventId":"e-1","sourceDeviceId":"client-device","createdAtMs":5,"text":"hello","textHash":"","isSensitive":false,"isManual":false}})"));
    }

    void errorTexts_data()
    {
        // Chooses the call: pushClipboard() when true, fetchHealth() when false. The expected text
        // names the matching method and path.
        QTest::addColumn<bool>("post");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");

        // With a JSON body, a text member named "error" becomes the reason. Failing that, the body
        // itself is quoted, and an empty body gives "Unknown error".
        QTest::newRow("GET 401") << false << 401 << QByteArray(R"({"error":"unauthorized"})")
                                 << QStringLiteral(
                                        "HttpException: GET /health failed (401): unauthorized");
        QTest::newRow("POST 401")
            << true << 401 << QByteArray(R"({"error":"unauthorized"})")
            << QStringLiteral("HttpException: POST /clipboard/push failed (401): unauthorized");
        QTest::newRow("POST 426")
            << true << 426 << QByteArray(R"({"error":"protocol_mismatch","expected":2})")
            << QStringLiteral(
                   "HttpException: POST /clipboard/push failed (426): protocol_mismatch");
        QTest::newRow("500 with an empty body")
            << true << 500 << QByteArray()
            << QStringLiteral("HttpException: POST /clipboard/push failed (500): Unknown error");
        QTest::newRow("500 plain text")
            << true << 500 << QByteArray("Internal Server Error")
            << QStringLiteral(
                   "HttpException: POST /clipboard/push failed (500): Internal Server Error");
        // The number 7 is not taken as a reason, so the whole body is quoted.
        QTest::newRow("error member that is not text")
            << false << 400 << QByteArray(R"({"error":7})")
            << QStringLiteral(R"(HttpException: GET /health failed (400): {"error":7})");
        QTest::newRow("GET answer that is not JSON")
            << false << 200 << QByteArray("ok")
            << QStringLiteral("FormatException: The answer is not valid JSON.");
        // The opening is 8 bytes and the end 2, so the body is 1,048,586 bytes, 10 more than 1
        // MiB. It is valid JSON with status 200, so size is the sole reason to refuse it.
        QTest::newRow("answer beyond 1 MiB")
            << false << 200 << QByteArray(R"({"pad":")") + QByteArray(1024 * 1024, 'x') + "\"}"
            << QStringLiteral("HttpException: Response body exceeds maximum size.");
    }

    void errorTexts()
    {
        QFETCH(bool, post);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        stub(1).setAnswer(status, body);
        const PairedPeer peer = peerAt(QStringLiteral("127.0.0.1"), _stubPort, serverPin());
        if (post) {
            // A default event is enough because the answer decides the outcome. A POST that was
            // answered with an error status reports that HttpException directly and not the route
            // summary used for transport failures.
            const auto outcome = run(_client->pushClipboard(ClipboardSyncEvent {}, peer));
            QCOMPARE(failureTextForm(*outcome), text);
        } else {
            const auto outcome = run(_client->fetchHealth(peer));
            QCOMPARE(failureTextForm(*outcome), text);
        }
    }

    // Both halves share one client and its cache: the second call relies on the candidate order
    // the first one leaves behind.
    void emptyAndNonObjectAnswers()
    {
        const PairedPeer peer = peerAt(QStringLiteral("127.0.0.1"), _stubPort, serverPin());
        candidatesOf(QStringLiteral("127.0.0.1"), {2});

        // An empty 2xx answer gives an empty map and leaves the candidate order as it was.
        stub(1).setAnswer(500, QByteArray());
        stub(2).setAnswer(200, QByteArray());
        const auto empty = run(_client->fetchHealth(peer));
        QVERIFY(empty->succeeded());
        // An empty map yields default values, an empty device id included, so callers must not
        // take a successful health call as proof of who answered.
        QCOMPARE(empty->value->deviceId, QString());
        QCOMPARE(empty->value->paused, false);
        QCOMPARE(empty->value->accountFingerprint, std::nullopt);
        QCOMPARE(_client->cachedHosts(QStringLiteral("127.0.0.1"))->hosts,
            (QStringList {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")}));

        // Valid JSON that is not an object is a defect: not a SyncException, and the call ends
        // without trying the next candidate.
        stub(1).setAnswer(200, "[1]");
        const auto list = run(_client->setRemotePause(peer, true));
        // failed() is checked first because an empty failure text also describes a success.
        QVERIFY(list->failed());
        QVERIFY(failureTextForm(*list).isEmpty());
        QVERIFY(failureAs<JsonTypeError>(*list).has_value());
        // The single connection comes from the first call. Had the second call moved on, the count
        // would be 2.
        QCOMPARE(stub(2).connectionCount(), 1);
    }

    void noCandidate()
    {
        // An empty host yields no candidates at all, so neither a lookup nor a connection is
        // tried.
        const PairedPeer peer = peerAt(QString(), 49876, serverPin());
        const auto get = run(_client->fetchHealth(peer));
        QCOMPARE(failureTextForm(*get), QStringLiteral("HttpException: GET /health failed"));

        const auto post = run(_client->pushClipboard(ClipboardSyncEvent {}, peer));
        // The host is empty, which is why the text has nothing before the colon in ":49876".
        QCOMPARE(failureTextForm(*post),
            QStringLiteral("POST /clipboard/push failed for :49876 after 0 candidate "
                           "route(s). Last route: none. Last error: unknown."));
        const auto transport = failureAs<SyncTransportException>(*post);
        QVERIFY(transport.has_value());
        // With no attempt made there is no last route and no cause. Code that reads cause() must
        // expect null.
        QCOMPARE(transport->lastCandidate(), std::nullopt);
        QVERIFY(transport->cause() == nullptr);
        QVERIFY(_resolver->lookups.isEmpty());
    }

    void linkLocalOnlyHost()
    {
        // The answer is stored under the bare address, while the peer's host below carries
        // brackets and a zone.
        _resolver->answers.insert(
            QStringLiteral("fe80::1"), {QHostAddress(QStringLiteral("fe80::1"))});
        const auto outcome = run(
            _client->fetchHealth(peerAt(QStringLiteral("[fe80::1%eth0]"), _stubPort, serverPin())));
        // An address was found but dropped, so the failure explains that instead of the bare "GET
        // /health failed" of a host without candidates.
        QCOMPARE(failureTextForm(*outcome),
            QStringLiteral("SocketException: No routable address found for peer (link-local "
                           "IPv6 only). Ensure both devices are on same Wi-Fi and IPv4/mDNS A "
                           "record is available."));
        QCOMPARE(stub(1).connectionCount(), 0);
    }

    void candidateOrderFromLookup()
    {
        // A name: IPv4 first, then global IPv6, link-local IPv6 dropped, the name itself last.
        _resolver->answers.insert(QStringLiteral("localhost"),
            {QHostAddress(QStringLiteral("fe80::2")), QHostAddress(QStringLiteral("2001:db8::5")),
                loopback(1)});
        stub(1).setAnswer(200, R"({"ok":true})");
        // The spaces and the trailing dot are removed before the lookup and the cache: both the
        // prepared answer and the cached entry are filed under "localhost". As the first candidate
        // answers, moving it to the front leaves the sorted order visible.
        const auto outcome = run(
            _client->fetchHealth(peerAt(QStringLiteral(" localhost. "), _stubPort, serverPin())));
        QVERIFY(outcome->succeeded());
        QCOMPARE(_client->cachedHosts(QStringLiteral("localhost"))->hosts,
            (QStringList {QStringLiteral("127.0.0.1"), QStringLiteral("2001:db8::5"),
                QStringLiteral("localhost")}));

        // A literal is its own first candidate and is not added twice.
        _resolver->answers.insert(QStringLiteral("127.0.0.1"), {loopback(1)});
        QVERIFY(
            run(_client->fetchHealth(peerAt(QStringLiteral("127.0.0.1"), _stubPort, serverPin())))
                ->succeeded());
        QCOMPARE(_client->cachedHosts(QStringLiteral("127.0.0.1"))->hosts,
            QStringList {QStringLiteral("127.0.0.1")});
    }

    void cacheLifetime()
    {
        // The clock is moved by hand, while timers still run in real time at a quarter of their
        // length. Declaring clock, scheduler and client in this order destroys the client first
        // and the clock last.
        ManualClock clock;
        ScaledScheduler scheduler(0.25, clock);
        // A client of its own, as the fixture's uses the system clock. It is gone when the test
        // returns, which releases the shared resolver before cleanup() waits for that.
        SyncHttpClient client(clientIdentity(), scheduler, _resolver);
        const PairedPeer peer = peerAt(QStringLiteral("127.0.0.1"), _stubPort, serverPin());

        QVERIFY(run(client.fetchHealth(peer))->succeeded());
        QCOMPARE(_resolver->lookups.value(QStringLiteral("127.0.0.1")), 1);
        // 29,999 ms after the last answer: still cached (and the answer restarts the 30 s).
        clock.advanceMs(29'999);
        QVERIFY(run(client.fetchHealth(peer))->succeeded());
        QCOMPARE(_resolver->lookups.value(QStringLiteral("127.0.0.1")), 1);
        // 30,000 ms after it: resolved again.
        clock.advanceMs(30'000);
        // The manual clock is now 59,999 ms past the first answer and 30,000 ms past the second.
        // The limit itself already counts as expired.
        QVERIFY(run(client.fetchHealth(peer))->succeeded());
        QCOMPARE(_resolver->lookups.value(QStringLiteral("127.0.0.1")), 2);

        // The brackets are stripped here too, so this names the same entry as the bare address.
        client.clearHostCache(QStringLiteral("[127.0.0.1]"));
        QCOMPARE(client.cachedHosts(QStringLiteral("127.0.0.1")), std::nullopt);
    }

    void cacheKeepsSixtyFourHosts()
    {
        ManualClock clock;
        ScaledScheduler scheduler(0.25, clock);
        SyncHttpClient client(clientIdentity(), scheduler, _resolver);
        // 65 loopback hosts on a port where nothing listens: each call resolves, stores its
        // entry and fails at once.
        const quint16 closedPort = freeLoopbackPort();
        for (int last = 1; last <= 65; ++last) {
            // The outcome is ignored since a failure is expected. Waiting for it matters, because
            // the entry must be stored before the clock moves. The resolver knows none of these
            // hosts, so each has itself as its one candidate.
            run(client.fetchHealth(
                peerAt(QStringLiteral("127.0.1.%1").arg(last), closedPort, serverPin())));
            clock.advanceMs(1);
        }
        QCOMPARE(client.cachedHosts(QStringLiteral("127.0.1.1")), std::nullopt);
        // Storing the 65th host removes exactly one entry: the second oldest is still there.
        QVERIFY(client.cachedHosts(QStringLiteral("127.0.1.2")).has_value());
        QVERIFY(client.cachedHosts(QStringLiteral("127.0.1.65")).has_value());
        client.clearHostCache();
        QCOMPARE(client.cachedHosts(QStringLiteral("127.0.1.65")), std::nullopt);
    }

    void answeringCandidateGoesFirst()
    {
        candidatesOf(QStringLiteral("127.0.0.1"), {2, 3});
        stub(1).setAnswer(500, "Internal Server Error");
        stub(2).setAnswer(200, R"({"ok":true})");
        const PairedPeer peer = peerAt(QStringLiteral("127.0.0.1"), _stubPort, serverPin());

        QVERIFY(run(_client->fetchHealth(peer))->succeeded());
        QCOMPARE(stub(1).connectionCount(), 1);
        QCOMPARE(stub(2).connectionCount(), 1);
        QCOMPARE(stub(3).connectionCount(), 0);
        // The candidate that answered moves to the front and the others keep their relative order:
        // 1, 2, 3 becomes 2, 1, 3.
        QCOMPARE(_client->cachedHosts(QStringLiteral("127.0.0.1"))->hosts,
            (QStringList {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.1"),
                QStringLiteral("127.0.0.3")}));

        QVERIFY(run(_client->fetchHealth(peer))->succeeded());
        QCOMPARE(stub(1).connectionCount(), 1);
        QCOMPARE(stub(2).connectionCount(), 2);
        QCOMPARE(_resolver->lookups.value(QStringLiteral("127.0.0.1")), 1);
    }

    void stallsMoveOnAfterTheStepBound_data()
    {
        QTest::addColumn<int>("behaviour");
        // The start of the time-out text, which tells the steps apart: each row stalls the peer at
        // a different point and must run into a different bound.
        QTest::addColumn<QString>("step");

        QTest::newRow("after TCP") << int(StubTlsServer::Behaviour::stallAfterTcp)
                                   << QStringLiteral("Opening the connection to 127.0.0.1");
        QTest::newRow("after TLS") << int(StubTlsServer::Behaviour::stallAfterTls)
                                   << QStringLiteral("Waiting for the answer from 127.0.0.1");
        QTest::newRow("mid-body") << int(StubTlsServer::Behaviour::stallMidBody)
                                  << QStringLiteral("Reading the answer from 127.0.0.1");
    }

    void stallsMoveOnAfterTheStepBound()
    {
        QFETCH(int, behaviour);
        QFETCH(QString, step);
        candidatesOf(QStringLiteral("127.0.0.1"), {2});
        stub(1).setBehaviour(StubTlsServer::Behaviour(behaviour));
        stub(2).setAnswer(200, R"({"ok":true,"deviceId":"second"})");
        const PairedPeer peer = peerAt(QStringLiteral("127.0.0.1"), _stubPort, serverPin());

        const auto health = run(_client->fetchHealth(peer));
        QVERIFY(health->succeeded());
        // The id appears in the second stub's answer alone, so it proves which candidate served
        // the call.
        QCOMPARE(health->value->deviceId, QStringLiteral("second"));
        QCOMPARE(stub(1).connectionCount(), 1);
        // The stalled attempt's connection was closed when its step ran out.
        QTRY_COMPARE(stub(1).openConnectionCount(), 0);

        // Alone, the stalled candidate fails with its step's time-out.
        _client->clearHostCache();
        candidatesOf(QStringLiteral("127.0.0.1"), {});
        const auto alone = run(_client->fetchHealth(peer));
        // The text reports the unscaled bound of 1,800 ms, although the scaled timer really fires
        // after 450 ms.
        QVERIFY2(failureTextForm(*alone).startsWith(
                     QStringLiteral("TimeoutException after 1800 ms: ") + step),
            qPrintable(failureTextForm(*alone)));
    }

    void postWrapsTransportFailures()
    {
        // The last candidate decides: a 401 from the first, a time-out from the second.
        candidatesOf(QStringLiteral("127.0.0.1"), {2});
        // The 401 does not end the call, and the later time-out replaces it as the reported error.
        // Both hosts are still listed in candidates().
        stub(1).setAnswer(401, R"({"error":"unauthorized"})");
        stub(2).setBehaviour(StubTlsServer::Behaviour::stallAfterTls);
        const auto outcome = run(_client->pushClipboard(
            ClipboardSyncEvent {}, peerAt(QStringLiteral("127.0.0.1"), _stubPort, serverPin())));
        const auto transport = failureAs<SyncTransportException>(*outcome);
        QVERIFY(transport.has_value());
        QCOMPARE(transport->candidates(),
            (QStringList {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")}));
        QCOMPARE(transport->lastCandidate(), QStringLiteral("127.0.0.2"));
        // The original failure stays available with its own type, so a caller can tell a time-out
        // from other causes without parsing text.
        QVERIFY(dynamic_cast<const SyncTimeoutException *>(transport->cause()) != nullptr);
        // A single arg() call fills in the port at all three places, since it replaces each
        // occurrence of the same marker.
        QCOMPARE(transport->textForm(),
            QStringLiteral("POST /clipboard/push failed for 127.0.0.1:%1 after 2 candidate "
                           "route(s). Last route: 127.0.0.2:%1. Last error: TimeoutException "
                           "after 1800 ms: Waiting for the answer from 127.0.0.2:%1 timed out.")
                .arg(_stubPort));

        // A refused connection is a transport failure too; a GET reports it as it is.
        const quint16 closedPort = freeLoopbackPort();
        _client->clearHostCache();
        candidatesOf(QStringLiteral("127.0.0.1"), {});
        const auto refused = run(
            _client->fetchHealth(peerAt(QStringLiteral("127.0.0.1"), closedPort, serverPin())));
        QVERIFY(failureTextForm(*refused).startsWith(QStringLiteral("SocketException: ")));
    }

    void probeHealth_data()
    {
        QTest::addColumn<int>("behaviour");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<bool>("listening");
        // -1 stands for a health status; other rows hold the expected failure as a number.
        QTest::addColumn<int>("expected");

        const int answer = int(StubTlsServer::Behaviour::answer);
        QTest::newRow("healthy") << answer << 200 << serverPin() << true << -1;
        QTest::newRow("401") << answer << 401 << serverPin() << true
                             << int(PeerHealthProbeFailure::unauthorized);
        // Compare with the row that closes before the handshake: both fail to set up TLS, but a
        // peer that shows a different certificate is reported as a mismatch and one that shows
        // none as offline.
        QTest::newRow("another certificate")
            << answer << 200 << testIdentity(1).identity.certFingerprint << true
            << int(PeerHealthProbeFailure::identityMismatch);
        QTest::newRow("connection refused")
            << answer << 200 << serverPin() << false << int(PeerHealthProbeFailure::offline);
        QTest::newRow("closed before the handshake")
            << int(StubTlsServer::Behaviour::closeAfterTcp) << 200 << serverPin() << true
            << int(PeerHealthProbeFailure::offline);
        QTest::newRow("stalled after TLS")
            << int(StubTlsServer::Behaviour::stallAfterTls) << 200 << serverPin() << true
            << int(PeerHealthProbeFailure::offline);
        // The peer did answer, yet a server error is reported as offline. Among the error statuses
        // here, 401 has a result of its own.
        QTest::newRow("500") << answer << 500 << serverPin() << true
                             << int(PeerHealthProbeFailure::offline);
    }

    void probeHealth()
    {
        QFETCH(int, behaviour);
        QFETCH(int, status);
        QFETCH(QString, pin);
        QFETCH(bool, listening);
        QFETCH(int, expected);

        stub(1).setBehaviour(StubTlsServer::Behaviour(behaviour));
        stub(1).setAnswer(status,
            status == 401 ? QByteArray(R"({"error":"unauthorized"})")
                          : QByteArray(R"({"ok":true,"deviceId":"d"})"));
        // A port without a listener gives a refused connection, while the stub keeps running
        // unused.
        const quint16 port = listening ? _stubPort : freeLoopbackPort();
        const auto outcome
            = run(_client->probeHealth(peerAt(QStringLiteral("127.0.0.1"), port, pin)));
        // The probe does not throw for an unreachable or refusing peer: the task succeeds in each
        // row, and the failure is one of the two alternatives of its value.
        QVERIFY(outcome->succeeded());
        if (expected < 0) {
            QVERIFY(std::holds_alternative<PeerHealthStatus>(*outcome->value));
            return;
        }
        QVERIFY(std::holds_alternative<PeerHealthProbeFailure>(*outcome->value));
        QCOMPARE(int(std::get<PeerHealthProbeFailure>(*outcome->value)), expected);
    }

    void everyRouteAgainstTheRealServer()
    {
        // The engine writes the arguments of its calls into this shared record. Later calls
        // overwrite earlier values, so each check has to follow its own call directly.
        auto received = std::make_shared<EngineCalls>();
        // These match clientIdentity() and the default token of peerAt(). A different value would
        // turn the authenticated calls below into 401 answers.
        received->acceptedDeviceId = QStringLiteral("client-device");
        received->acceptedToken = QStringLiteral("pair-token");
        received->isPaused = true;
        received->session.sessionId = QStringLiteral("s-9");
        DeviceIdentity serverIdentity = testIdentity(0).identity;
        serverIdentity.deviceId = QStringLiteral("server-device");
        serverIdentity.accountFingerprint = QStringLiteral("acct");
        // The server keeps unscaled timers, so the shortened bounds apply to the client alone. It
        // is declared before the server and therefore outlives it.
        QtScheduler serverScheduler;
        RecordingEngine engine(received);
        SyncHttpServer server(serverIdentity, engine.handlers(), serverScheduler, 0);
        const auto started
            = run(server.start(testIdentity(0).certificatePem, testIdentity(0).privateKeyPem));
        QVERIFY(started->succeeded());
        // The server was given port 0, which lets the system choose, so the real port can be read
        // only after the start has succeeded.
        const quint16 port = server.serverPort();
        const QString host = QStringLiteral("127.0.0.1");
        const PairedPeer peer = peerAt(host, port, serverPin());

        const auto health = run(_client->fetchHealth(peer));
        QVERIFY(health->succeeded());
        QCOMPARE(health->value->deviceId, QStringLiteral("server-device"));
        QCOMPARE(health->value->platform, QStringLiteral("Linux"));
        QCOMPARE(health->value->accountFingerprint, QStringLiteral("acct"));
        QVERIFY(health->value->paused);

        const auto wrongToken
            = run(_client->fetchHealth(peerAt(host, port, serverPin(), QStringLiteral("bad"))));
        QCOMPARE(failureTextForm(*wrongToken),
            QStringLiteral("HttpException: GET /health failed (401): unauthorized"));

        // Takes a pin, host and port instead of a paired peer, so it works before any token
        // exists. The TLS pin is still checked.
        const auto identity = run(_client->fetchDiscoveredIdentity(serverPin(), host, port));
        QVERIFY(identity->succeeded());
        QCOMPARE(identity->value->identity.deviceId, QStringLiteral("server-device"));
        QCOMPARE(identity->value->presentedFingerprint, serverPin());

        const auto pairing = run(
            _client->requestPairing(serverPin(), QStringLiteral("server-device"), host, port));
        QVERIFY(pairing->succeeded());
        QCOMPARE(pairing->value->sessionId, QStringLiteral("s-9"));
        QCOMPARE(received->identity.deviceId, QStringLiteral("client-device"));
        // This is the port the client reports for itself, not the one the server is listening on.
        QCOMPARE(received->port, 49876);

        // The pin is right here, so the connection succeeds. The call fails because the server's
        // device id is not the one asked for.
        const auto mismatch
            = run(_client->requestPairing(serverPin(), QStringLiteral("someone-else"), host, port));
        QCOMPARE(failureTextForm(*mismatch),
            QStringLiteral("HttpException: Pairing target mismatch. Expected someone-else, "
                           "got server-device."));

        QVERIFY(run(_client->acceptPairing(QStringLiteral("123456"), serverPin(),
                        QStringLiteral("server-device"), host, port, QStringLiteral("tok"),
                        QStringLiteral("s-1")))
                    ->succeeded());
        QCOMPARE(received->sessionId, QStringLiteral("s-1"));
        QCOMPARE(received->code, QStringLiteral("123456"));
        QCOMPARE(received->responderToken, QStringLiteral("tok"));
        QCOMPARE(received->port, 49876);
        const auto source = run(_client->acceptPairing(QStringLiteral("1"), serverPin(),
            QStringLiteral("other"), host, port, QStringLiteral("t"), QStringLiteral("s")));
        QCOMPARE(failureTextForm(*source),
            QStringLiteral("HttpException: Pairing source mismatch. Expected other, got "
                           "server-device."));
        // An empty expected device id switches the comparison off: the server is still
        // "server-device", and the call succeeds where "other" failed.
        QVERIFY(run(_client->acceptPairing(QStringLiteral("1"), serverPin(), QString(), host, port,
                        QStringLiteral("t"), QStringLiteral("s")))
                    ->succeeded());

        QVERIFY(run(_client->rejectPairing(serverPin(), host, port, QStringLiteral("s-2")))
                    ->succeeded());
        // Each call uses a session id of its own, so a value left over from the call before cannot
        // pass the check.
        QCOMPARE(received->sessionId, QStringLiteral("s-2"));
        QVERIFY(run(_client->cancelPairing(serverPin(), host, port, QStringLiteral("s-3")))
                    ->succeeded());
        QCOMPARE(received->sessionId, QStringLiteral("s-3"));

        QVERIFY(run(_client->pushClipboard(
                        ClipboardSyncEvent {QStringLiteral("e"), QStringLiteral("client-device"), 1,
                            QStringLiteral("héllo"), QString(), false, true},
                        peer))
                    ->succeeded());
        // The accented letter takes two bytes in UTF-8, so a wrong encoding on either side would
        // change the text.
        QCOMPARE(received->event.text, QStringLiteral("héllo"));
        QCOMPARE(received->sender, QStringLiteral("client-device"));

        FileTransferOffer offer;
        offer.transferId = QStringLiteral("t-7");
        QVERIFY(run(_client->offerFile(offer, peer))->succeeded());
        QCOMPARE(received->transferId, QStringLiteral("t-7"));

        QVERIFY(run(_client->updateFileTransferStatus(peer, QStringLiteral("t-8"),
                        TransferPhase::downloading, QStringLiteral("half"), 50, 100))
                    ->succeeded());
        QCOMPARE(received->transferId, QStringLiteral("t-8"));
        QCOMPARE(received->phase, TransferPhase::downloading);
        QCOMPARE(received->message, QStringLiteral("half"));
        QCOMPARE(received->bytesTransferred, 50);
        QCOMPARE(received->totalBytes, 100);
        QVERIFY(run(
            _client->updateFileTransferStatus(peer, QStringLiteral("t-9"), TransferPhase::saved))
                    ->succeeded());
        // Arguments left out arrive as absent values, not as empty text or 0. They also replace
        // the "half" and 50 recorded by the call before.
        QCOMPARE(received->message, std::nullopt);
        QCOMPARE(received->bytesTransferred, std::nullopt);

        const auto paused = run(_client->setRemotePause(peer, true));
        QVERIFY(paused->succeeded());
        // The value is the pause state the call returns, checked apart from the success of the
        // call itself.
        QVERIFY(*paused->value);

        QVERIFY(run(_client->unpairPeer(peer))->succeeded());
        QCOMPARE(received->names.last(), QStringLiteral("onPairUnpair"));
        QCOMPARE(received->sender, QStringLiteral("client-device"));
    }
};

// Runs the tests under a QCoreApplication, which gives sockets and timers their event loop without
// needing a display.
QTEST_GUILESS_MAIN(TestSyncHttpClient)
#include "tst_sync_http_client.moc"
