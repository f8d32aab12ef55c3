#include "core/services/diagnostics/package_mixpanel_client.h"
#include "support/fake_http_server.h"

#include <QTest>

#include <QCoroTask>

using namespace paxlume;
using paxlume::test::FakeHttpServer;
using paxlume::test::FakeResponse;

namespace {

const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");

MixpanelOptions optionsFor(const FakeHttpServer &server, const QString &token = kToken)
{
    MixpanelOptions options;
    options.token = token;
    options.apiBase = server.baseUrl();
    // Long enough that only the test's own flushes send, unless a test shortens it.
    options.flushInterval = std::chrono::hours(1);
    return options;
}

void waitFor(QCoro::Task<void> task)
{
    QCoro::waitFor(std::move(task));
}

QString str(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>())
                             : QString::fromUtf8(jsonToCompactText(value));
}

Json bodyOf(const FakeHttpServer &server, qsizetype index)
{
    return parseJsonText(server.requests().at(index).body);
}

} // namespace

class TestPackageMixpanelClient : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void trackSendsOneBatchWithSuperProperties();
    void largeQueuesGoOutInBatchesOfFifty();
    void identifyAndResetChangeTheIdentity();
    void nothingIsSentWithoutAToken();
    void rateLimitKeepsTheBatchUntilTheWaitIsOver();
    void failedBatchesAreKeptOrDropped_data();
    void failedBatchesAreKeptOrDropped();
    void theQueueKeepsTheNewestEvents();
    void periodicFlushSendsWithoutBeingAsked();
};

void TestPackageMixpanelClient::trackSendsOneBatchWithSuperProperties()
{
    FakeHttpServer server;
    ManualClock clock(1'700'000'123'456);
    PackageMixpanelClient client(optionsFor(server), clock);

    waitFor(client.registerSuperPropertiesOnce(Json {{"install_id", "install-1"}}));
    waitFor(client.registerSuperPropertiesOnce(Json {{"install_id", "install-2"}}));
    waitFor(client.registerSuperProperties(Json {{"platform", "linux"}, {"app_version", "1.0"}}));
    waitFor(client.track(QStringLiteral("app_opened"), Json {{"level", "info"}}));
    waitFor(client.track(QStringLiteral("tray_initialization_failed"),
        Json {{"platform", "wayland"}, {"handled", true}}));
    QCOMPARE(server.requests().size(), 0);
    waitFor(client.flush());

    QCOMPARE(server.requests().size(), 1);
    const auto &request = server.requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QStringLiteral("/track"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    const Json batch = bodyOf(server, 0);
    QVERIFY(batch.is_array());
    QCOMPARE(batch.size(), 2u);

    const Json &first = batch.at(0);
    QCOMPARE(str(first.at("event")), "app_opened");
    const Json &properties = first.at("properties");
    QCOMPARE(str(properties.at("token")), kToken);
    QCOMPARE(properties.at("time").get<qint64>(), clock.nowMs());
    QCOMPARE(str(properties.at("distinct_id")), client.distinctId());
    QVERIFY(!str(properties.at("$insert_id")).isEmpty());
    QCOMPARE(str(properties.at("install_id")), "install-1");
    QCOMPARE(str(properties.at("platform")), "linux");
    QCOMPARE(str(properties.at("level")), "info");

    const Json &second = batch.at(1).at("properties");
    QCOMPARE(str(batch.at(1).at("event")), "tray_initialization_failed");
    QCOMPARE(str(second.at("platform")), "wayland");
    QCOMPARE(second.at("handled").get<bool>(), true);
    QVERIFY(second.at("$insert_id") != properties.at("$insert_id"));
    QCOMPARE(client.queuedEventCount(), 0);
}

void TestPackageMixpanelClient::largeQueuesGoOutInBatchesOfFifty()
{
    FakeHttpServer server;
    PackageMixpanelClient client(optionsFor(server));
    for (int i = 0; i < 120; ++i)
        waitFor(client.track(QStringLiteral("event_%1").arg(i), Json::object()));
    waitFor(client.flush());

    QCOMPARE(server.requests().size(), 3);
    QCOMPARE(bodyOf(server, 0).size(), 50u);
    QCOMPARE(bodyOf(server, 1).size(), 50u);
    QCOMPARE(bodyOf(server, 2).size(), 20u);
    QCOMPARE(str(bodyOf(server, 0).at(0).at("event")), "event_0");
    QCOMPARE(str(bodyOf(server, 2).back().at("event")), "event_119");
}

void TestPackageMixpanelClient::identifyAndResetChangeTheIdentity()
{
    FakeHttpServer server;
    PackageMixpanelClient client(optionsFor(server));
    const QString anonymousId = client.distinctId();
    waitFor(client.registerSuperProperties(Json {{"environment", "production"}}));

    waitFor(client.track(QStringLiteral("before_sign_in"), Json::object()));
    waitFor(client.identify(QStringLiteral("user-42")));
    waitFor(client.registerSuperProperties(Json {{"user_id", "user-42"}}));
    waitFor(client.track(QStringLiteral("signed_in"), Json::object()));
    waitFor(client.getPeople().set(QStringLiteral("$email"), "ada@example.com"));
    waitFor(client.reset());
    waitFor(client.track(QStringLiteral("signed_out"), Json::object()));
    waitFor(client.flush());

    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(server.requests().at(0).path, QStringLiteral("/track"));
    const Json events = bodyOf(server, 0);
    QCOMPARE(events.size(), 3u);

    const Json &before = events.at(0).at("properties");
    QCOMPARE(str(before.at("distinct_id")), anonymousId);
    QVERIFY(!before.contains("$user_id"));

    const Json &signedIn = events.at(1).at("properties");
    QCOMPARE(str(signedIn.at("distinct_id")), "user-42");
    QCOMPARE(str(signedIn.at("$user_id")), "user-42");
    QCOMPARE(str(signedIn.at("$device_id")), anonymousId);
    QCOMPARE(str(signedIn.at("user_id")), "user-42");

    const Json &signedOut = events.at(2).at("properties");
    QVERIFY(str(signedOut.at("distinct_id")) != anonymousId);
    QVERIFY(str(signedOut.at("distinct_id")) != "user-42");
    QVERIFY(!signedOut.contains("$user_id"));
    QVERIFY(!signedOut.contains("user_id"));
    QVERIFY(!signedOut.contains("environment"));

    QCOMPARE(server.requests().at(1).path, QStringLiteral("/engage"));
    const Json updates = bodyOf(server, 1);
    QCOMPARE(updates.size(), 1u);
    QCOMPARE(str(updates.at(0).at("$token")), kToken);
    QCOMPARE(str(updates.at(0).at("$distinct_id")), "user-42");
    QCOMPARE(str(updates.at(0).at("$set").at("$email")), "ada@example.com");
}

void TestPackageMixpanelClient::nothingIsSentWithoutAToken()
{
    FakeHttpServer server;
    PackageMixpanelClient client(optionsFor(server, QStringLiteral("   ")));
    waitFor(client.track(QStringLiteral("app_opened"), Json::object()));
    waitFor(client.getPeople().set(QStringLiteral("$email"), "ada@example.com"));
    waitFor(client.flush());
    QCOMPARE(client.queuedEventCount(), 0);
    QCOMPARE(server.requests().size(), 0);
}

void TestPackageMixpanelClient::rateLimitKeepsTheBatchUntilTheWaitIsOver()
{
    FakeHttpServer server;
    server.enqueueResponse(FakeResponse {429, {{"Retry-After", "30"}}, {}});
    ManualClock clock;
    PackageMixpanelClient client(optionsFor(server), clock);
    waitFor(client.track(QStringLiteral("clipboard_sync_failed"), Json::object()));

    waitFor(client.flush());
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(client.queuedEventCount(), 1);

    clock.advanceMs(29'000);
    waitFor(client.flush());
    QCOMPARE(server.requests().size(), 1);

    clock.advanceMs(2'000);
    waitFor(client.flush());
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(server.requests().at(1).body, server.requests().at(0).body);
    QCOMPARE(client.queuedEventCount(), 0);
}

void TestPackageMixpanelClient::failedBatchesAreKeptOrDropped_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("kept");

    QTest::newRow("accepted") << 200 << QByteArray("1") << false;
    QTest::newRow("accepted, verbose")
        << 200 << QByteArray("{\"status\":1,\"error\":null}") << false;
    QTest::newRow("refused as invalid") << 200 << QByteArray("0") << false;
    QTest::newRow("refused, verbose")
        << 200 << QByteArray("{\"status\":0,\"error\":\"x\"}") << false;
    QTest::newRow("bad request") << 400 << QByteArray() << false;
    QTest::newRow("server error") << 503 << QByteArray() << true;
    QTest::newRow("request time-out") << 408 << QByteArray() << true;
}

void TestPackageMixpanelClient::failedBatchesAreKeptOrDropped()
{
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(bool, kept);

    FakeHttpServer server;
    server.enqueueResponse(FakeResponse {status, {}, answer});
    PackageMixpanelClient client(optionsFor(server));
    waitFor(client.track(QStringLiteral("file_transfer_failed"), Json::object()));
    waitFor(client.flush());
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(client.queuedEventCount(), kept ? 1 : 0);
}

void TestPackageMixpanelClient::theQueueKeepsTheNewestEvents()
{
    FakeHttpServer server;
    PackageMixpanelClient client(optionsFor(server));
    for (int i = 0; i < 600; ++i)
        waitFor(client.track(QStringLiteral("event_%1").arg(i), Json::object()));
    QCOMPARE(client.queuedEventCount(), 500);
    waitFor(client.flush());
    QCOMPARE(server.requests().size(), 10);
    QCOMPARE(str(bodyOf(server, 0).at(0).at("event")), "event_100");
}

void TestPackageMixpanelClient::periodicFlushSendsWithoutBeingAsked()
{
    FakeHttpServer server;
    MixpanelOptions options = optionsFor(server);
    options.flushInterval = std::chrono::milliseconds(10);
    PackageMixpanelClient client(options);
    waitFor(client.track(QStringLiteral("app_opened"), Json::object()));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10'000);
}

QTEST_GUILESS_MAIN(TestPackageMixpanelClient)
#include "tst_package_mixpanel_client.moc"
