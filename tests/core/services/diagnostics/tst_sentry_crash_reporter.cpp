#include "core/async/spawn.h"
#include "core/build_settings.h"
#include "core/services/diagnostics/sentry_crash_reporter.h"
#include "core/services/diagnostics/stack_trace.h"
#include "support/fake_http_server.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimeZone>

#include <QCoroTask>
#include <QCoroTimer>

#include <stdexcept>

using namespace paxlume;
using paxlume::test::FakeHttpServer;
using paxlume::test::FakeResponse;
using paxlume::test::RecordedRequest;

namespace {

const QString kPublicKey = QStringLiteral("0123456789abcdef0123456789abcdef");

QString dsnFor(const FakeHttpServer &server)
{
    return QStringLiteral("http://%1@127.0.0.1:%2/42").arg(kPublicKey).arg(server.port());
}

SentryOptions optionsFor(const QString &dsn)
{
    SentryOptions options;
    options.dsn = dsn;
    options.release = QStringLiteral("paxlume@1.2.3");
    options.clientVersion = QStringLiteral("1.2.3");
    return options;
}

struct Envelope {
    Json header;
    Json itemHeader;
    QByteArray payloadText;
    Json event;
};

Envelope parseEnvelope(const QByteArray &body)
{
    const QList<QByteArray> lines = body.split('\n');
    Envelope envelope;
    if (lines.size() < 3)
        return envelope;
    envelope.header = parseJsonObjectText(lines.at(0));
    envelope.itemHeader = parseJsonObjectText(lines.at(1));
    envelope.payloadText = lines.at(2);
    envelope.event = parseJsonObjectText(lines.at(2));
    return envelope;
}

QString str(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>())
                             : QString::fromUtf8(jsonToCompactText(value));
}

void waitFor(QCoro::Task<void> task)
{
    QCoro::waitFor(std::move(task));
}

[[noreturn]] void failDeepInside()
{
    throwWithStackTrace(std::runtime_error("Peer answered with an unexpected status."));
}

} // namespace

class TestSentryCrashReporter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void dsnParsing_data();
    void dsnParsing();
    void messageEnvelopeCarriesScopeAndAuth();
    void exceptionEnvelopeCarriesTypeAndStack();
    void breadcrumbsKeepTheLatestHundred();
    void rateLimitsHoldReportsBack_data();
    void rateLimitsHoldReportsBack();
    void unreachableServiceDropsReports();
    void destroyedWithAReportInFlight();
    void emptyDsnSendsNothing();
    void redirectToAnotherHostIsNotFollowed();
    void toolkitCriticalMessagesAreReported();
    void failuresOfUnawaitedWorkAreReported();
    void buildSettingsLeaveCrashReportingOffByDefault();
};

void TestSentryCrashReporter::dsnParsing_data()
{
    QTest::addColumn<QString>("dsn");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("envelopeUrl");
    QTest::addColumn<QString>("publicKey");

    QTest::newRow("hosted") << QStringLiteral("https://abc123@o1.ingest.example.io/4507") << true
                            << QStringLiteral("https://o1.ingest.example.io/api/4507/envelope/")
                            << QStringLiteral("abc123");
    QTest::newRow("port and path prefix")
        << QStringLiteral("https://key:secret@reports.example.org:9000/sentry/12/") << true
        << QStringLiteral("https://reports.example.org:9000/sentry/api/12/envelope/")
        << QStringLiteral("key");
    QTest::newRow("surrounding spaces")
        << QStringLiteral("  http://k@127.0.0.1:8080/3  ") << true
        << QStringLiteral("http://127.0.0.1:8080/api/3/envelope/") << QStringLiteral("k");
    QTest::newRow("empty") << QString() << false << QString() << QString();
    QTest::newRow("no key") << QStringLiteral("https://o1.ingest.example.io/4507") << false
                            << QString() << QString();
    QTest::newRow("no project") << QStringLiteral("https://abc@o1.ingest.example.io/") << false
                                << QString() << QString();
    QTest::newRow("project not numeric")
        << QStringLiteral("https://abc@o1.ingest.example.io/x1") << false << QString() << QString();
    QTest::newRow("other scheme") << QStringLiteral("ftp://abc@o1.ingest.example.io/1") << false
                                  << QString() << QString();
    QTest::newRow("query") << QStringLiteral("https://abc@o1.ingest.example.io/1?x=1") << false
                           << QString() << QString();
}

void TestSentryCrashReporter::dsnParsing()
{
    QFETCH(QString, dsn);
    QFETCH(bool, valid);
    QFETCH(QString, envelopeUrl);
    QFETCH(QString, publicKey);

    const auto parsed = SentryDsn::parse(dsn);
    QCOMPARE(parsed.has_value(), valid);
    if (parsed) {
        QCOMPARE(parsed->envelopeUrl.toString(), envelopeUrl);
        QCOMPARE(parsed->publicKey, publicKey);
    }
}

void TestSentryCrashReporter::messageEnvelopeCarriesScopeAndAuth()
{
    FakeHttpServer server;
    ManualClock clock;
    SentryCrashReporter reporter(optionsFor(dsnFor(server)), clock);
    QVERIFY(reporter.isEnabled());

    reporter.setTag(QStringLiteral("device_id"), QStringLiteral("device-1"));
    reporter.setUser(CrashUser {QStringLiteral("user-7"), QStringLiteral("ada@example.com")});
    reporter.addBreadcrumb(CrashBreadcrumb {QStringLiteral("App opened."),
        QStringLiteral("diagnostics.app_opened"), Json {{"count", 1}},
        QDateTime::fromMSecsSinceEpoch(clock.nowMs(), QTimeZone::utc()), CrashLevel::info});
    CrashScope scope;
    scope.tags.insert(QStringLiteral("kind"), QStringLiteral("clipboard_sync_failed"));
    scope.contexts["failure_reason"] = Json {{"value", "timeout"}};
    waitFor(reporter.captureMessage(
        QStringLiteral("Clipboard sync failed."), CrashLevel::warning, scope));
    waitFor(reporter.flush());

    QCOMPARE(server.requests().size(), 1);
    const RecordedRequest &request = server.requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QStringLiteral("/api/42/envelope/"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/x-sentry-envelope"));
    const QByteArray auth = request.header("X-Sentry-Auth");
    QVERIFY(auth.startsWith("Sentry sentry_version=7,"));
    QVERIFY(auth.contains("sentry_key=" + kPublicKey.toUtf8()));
    QVERIFY(auth.contains("sentry_client=paxlume.qt/1.2.3"));

    const Envelope envelope = parseEnvelope(request.body);
    const QString eventId
        = QString::fromStdString(envelope.event.at("event_id").get<std::string>());
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(eventId).hasMatch());
    QVERIFY(envelope.header.at("event_id") == envelope.event.at("event_id"));
    QCOMPARE(str(envelope.itemHeader.at("type")), "event");
    QCOMPARE(envelope.itemHeader.at("length").get<qint64>(), envelope.payloadText.size());

    const Json &event = envelope.event;
    QCOMPARE(str(event.at("level")), "warning");
    QCOMPARE(str(event.at("environment")), "production");
    QCOMPARE(str(event.at("release")), "paxlume@1.2.3");
    QCOMPARE(str(event.at("message").at("formatted")), "Clipboard sync failed.");
    QCOMPARE(str(event.at("tags").at("kind")), "clipboard_sync_failed");
    QCOMPARE(str(event.at("tags").at("device_id")), "device-1");
    QCOMPARE(str(event.at("contexts").at("failure_reason").at("value")), "timeout");
    QCOMPARE(str(event.at("contexts").at("os").at("name")), "Linux");
    QCOMPARE(str(event.at("user").at("id")), "user-7");
    QCOMPARE(str(event.at("user").at("email")), "ada@example.com");
    QCOMPARE(event.at("breadcrumbs").at("values").size(), 1u);
    QCOMPARE(
        str(event.at("breadcrumbs").at("values").at(0).at("category")), "diagnostics.app_opened");
    QCOMPARE(event.at("breadcrumbs").at("values").at(0).at("data").at("count").get<int>(), 1);
    QVERIFY(!event.contains("exception"));
}

void TestSentryCrashReporter::exceptionEnvelopeCarriesTypeAndStack()
{
    FakeHttpServer server;
    SentryCrashReporter reporter(optionsFor(dsnFor(server)));

    ErrorDescription description;
    try {
        failDeepInside();
    } catch (const std::runtime_error &) {
        description = describeError(std::current_exception());
    }
    QCOMPARE(description.typeName, QStringLiteral("std::runtime_error"));
    QVERIFY(!description.stackTrace.isEmpty());

    CrashScope scope;
    scope.level = CrashLevel::fatal;
    scope.tags.insert(QStringLiteral("handled"), QStringLiteral("true"));
    waitFor(reporter.captureException(
        CrashException {description.typeName, description.message, description.stackTrace}, scope));
    waitFor(reporter.flush());

    QCOMPARE(server.requests().size(), 1);
    const Json event = parseEnvelope(server.requests().first().body).event;
    QCOMPARE(str(event.at("level")), "fatal");
    QCOMPARE(str(event.at("tags").at("handled")), "true");
    const Json &exception = event.at("exception").at("values").at(0);
    QCOMPARE(str(exception.at("type")), "std::runtime_error");
    QCOMPARE(str(exception.at("value")), "Peer answered with an unexpected status.");
    const Json &frames = exception.at("stacktrace").at("frames");
    QCOMPARE(qsizetype(frames.size()), description.stackTrace.size());
    for (const auto &frame : frames) {
        QVERIFY(QString::fromStdString(frame.at("instruction_addr").get<std::string>())
                    .startsWith(QStringLiteral("0x")));
    }
    QVERIFY(!event.contains("message"));
}

void TestSentryCrashReporter::breadcrumbsKeepTheLatestHundred()
{
    FakeHttpServer server;
    SentryCrashReporter reporter(optionsFor(dsnFor(server)));
    for (int i = 0; i < 150; ++i) {
        reporter.addBreadcrumb(
            CrashBreadcrumb {QStringLiteral("step %1").arg(i), QStringLiteral("diagnostics.step"),
                Json::object(), QDateTime::currentDateTimeUtc(), CrashLevel::debug});
    }
    waitFor(reporter.captureMessage(
        QStringLiteral("Maintenance cycle failed."), CrashLevel::error, {}));
    waitFor(reporter.flush());

    QCOMPARE(server.requests().size(), 1);
    const Json values
        = parseEnvelope(server.requests().first().body).event.at("breadcrumbs").at("values");
    QCOMPARE(values.size(), 100u);
    QCOMPARE(str(values.front().at("message")), "step 50");
    QCOMPARE(str(values.back().at("message")), "step 149");
    QCOMPARE(str(values.back().at("level")), "debug");
}

void TestSentryCrashReporter::rateLimitsHoldReportsBack_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("headerName");
    QTest::addColumn<QByteArray>("headerValue");
    QTest::addColumn<qint64>("blockedMs");

    QTest::newRow("429 with Retry-After")
        << 429 << QByteArray("Retry-After") << QByteArray("120") << qint64(120'000);
    QTest::newRow("429 without Retry-After")
        << 429 << QByteArray() << QByteArray() << qint64(60'000);
    QTest::newRow("rate limit for every category")
        << 200 << QByteArray("X-Sentry-Rate-Limits") << QByteArray("30::organization")
        << qint64(30'000);
    QTest::newRow("rate limit for errors")
        << 429 << QByteArray("X-Sentry-Rate-Limits") << QByteArray("45:error;transaction:key")
        << qint64(45'000);
    QTest::newRow("rate limit for other categories")
        << 200 << QByteArray("X-Sentry-Rate-Limits") << QByteArray("300:transaction:key")
        << qint64(0);
}

void TestSentryCrashReporter::rateLimitsHoldReportsBack()
{
    QFETCH(int, status);
    QFETCH(QByteArray, headerName);
    QFETCH(QByteArray, headerValue);
    QFETCH(qint64, blockedMs);

    FakeHttpServer server;
    FakeResponse limited {status, {}, {}};
    if (!headerName.isEmpty())
        limited.headers.append({headerName, headerValue});
    server.enqueueResponse(limited);
    ManualClock clock;
    SentryCrashReporter reporter(optionsFor(dsnFor(server)), clock);

    const auto report = [&] {
        waitFor(reporter.captureMessage(
            QStringLiteral("Control channel refresh failed."), CrashLevel::error, {}));
        // Nothing in flight afterwards: a report that was sent has reached the server.
        waitFor(reporter.flush());
    };
    report();
    QCOMPARE(server.requests().size(), 1);

    if (blockedMs > 0) {
        clock.advanceMs(blockedMs - 1'000);
        report();
        QCOMPARE(server.requests().size(), 1);
        clock.advanceMs(2'000);
    }
    report();
    QCOMPARE(server.requests().size(), 2);
}

void TestSentryCrashReporter::unreachableServiceDropsReports()
{
    const quint16 port = test::unusedLoopbackPort();
    SentryCrashReporter reporter(
        optionsFor(QStringLiteral("http://%1@127.0.0.1:%2/42").arg(kPublicKey).arg(port)));
    QSignalSpy idle(&reporter, &SentryCrashReporter::idle);
    waitFor(reporter.captureMessage(
        QStringLiteral("Discovery restart after network change failed."), CrashLevel::error, {}));
    QVERIFY(idle.wait(10'000));

    // The next report is not held back by the failed one.
    FakeHttpServer server;
    SentryCrashReporter second(optionsFor(dsnFor(server)));
    waitFor(
        second.captureMessage(QStringLiteral("Maintenance cycle failed."), CrashLevel::error, {}));
    waitFor(second.flush());
    QCOMPARE(server.requests().size(), 1);
}

void TestSentryCrashReporter::destroyedWithAReportInFlight()
{
    // A service that takes the connection and never answers: the report is still in flight
    // when the reporter goes away. Its coroutine must end then (AddressSanitizer reports the
    // suspended frame as a leak otherwise).
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QByteArray received;
    QTcpSocket *connection = nullptr;
    connect(&silent, &QTcpServer::newConnection, this, [&] {
        connection = silent.nextPendingConnection();
        connect(
            connection, &QTcpSocket::readyRead, this, [&] { received += connection->readAll(); });
    });
    {
        SentryCrashReporter reporter(optionsFor(
            QStringLiteral("http://%1@127.0.0.1:%2/42").arg(kPublicKey).arg(silent.serverPort())));
        QSignalSpy idle(&reporter, &SentryCrashReporter::idle);
        waitFor(reporter.captureMessage(
            QStringLiteral("Maintenance cycle failed."), CrashLevel::error, {}));
        QTRY_VERIFY_WITH_TIMEOUT(received.contains("Maintenance cycle failed."), 10'000);
        QCOMPARE(idle.size(), 0);
    }
    QVERIFY(connection);
}

void TestSentryCrashReporter::emptyDsnSendsNothing()
{
    SentryCrashReporter reporter(optionsFor(QString()));
    QVERIFY(!reporter.isEnabled());
    QSignalSpy idle(&reporter, &SentryCrashReporter::idle);
    waitFor(reporter.captureMessage(QStringLiteral("App opened."), CrashLevel::warning, {}));
    waitFor(reporter.captureException(CrashException {QStringLiteral("std::runtime_error"),
                                          QStringLiteral("x"), StackTrace::capture()},
        {}));
    waitFor(reporter.flush());
    QCOMPARE(idle.size(), 0);
}

void TestSentryCrashReporter::redirectToAnotherHostIsNotFollowed()
{
    FakeHttpServer elsewhere;
    FakeHttpServer server;
    QUrl target = elsewhere.baseUrl();
    target.setPath(QStringLiteral("/api/42/envelope/"));
    server.enqueueResponse(FakeResponse {307, {{"Location", target.toEncoded()}}, {}});

    SentryCrashReporter reporter(optionsFor(dsnFor(server)));
    waitFor(reporter.captureMessage(
        QStringLiteral("Tray service failed to initialize."), CrashLevel::error, {}));
    waitFor(reporter.flush());
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(elsewhere.requests().size(), 0);
}

void TestSentryCrashReporter::toolkitCriticalMessagesAreReported()
{
    FakeHttpServer server;
    SentryCrashReporter reporter(optionsFor(dsnFor(server)));
    reporter.reportToolkitErrors();

    QTest::ignoreMessage(QtCriticalMsg, "QQmlComponent: Component is not ready");
    qCritical("QQmlComponent: Component is not ready");
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10'000);
    const Json event = parseEnvelope(server.requests().first().body).event;
    QCOMPARE(str(event.at("level")), "error");
    QCOMPARE(str(event.at("message").at("formatted")), "QQmlComponent: Component is not ready");
    QCOMPARE(str(event.at("tags").at("qt_category")), "default");
}

QCoro::Task<void> failAfterALoopTurn()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    throwWithStackTrace(std::length_error("Request body exceeds the limit."));
}

void TestSentryCrashReporter::failuresOfUnawaitedWorkAreReported()
{
    FakeHttpServer server;
    SentryCrashReporter reporter(optionsFor(dsnFor(server)));
    reporter.reportToolkitErrors();

    spawn(failAfterALoopTurn(), QStringLiteral("outbox flush"));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10'000);
    const Json event = parseEnvelope(server.requests().first().body).event;
    QCOMPARE(str(event.at("tags").at("task")), "outbox flush");
    const Json &exception = event.at("exception").at("values").at(0);
    QCOMPARE(str(exception.at("type")), "std::length_error");
    QCOMPARE(str(exception.at("value")), "Request body exceeds the limit.");
    QVERIFY(!exception.at("stacktrace").at("frames").empty());
}

void TestSentryCrashReporter::buildSettingsLeaveCrashReportingOffByDefault()
{
    if (!build_settings::sentryDsn().isEmpty())
        QSKIP("This build was configured with a crash-report DSN.");
    const SentryOptions options = SentryOptions::fromBuildSettings();
    QCOMPARE(options.environment, QStringLiteral("production"));
    SentryCrashReporter reporter(options);
    QVERIFY(!reporter.isEnabled());
}

QTEST_GUILESS_MAIN(TestSentryCrashReporter)
#include "tst_sentry_crash_reporter.moc"
