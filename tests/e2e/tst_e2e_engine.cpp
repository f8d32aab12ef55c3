// Two sync engines on two real hosts: each host is a network namespace with its own
// avahi-daemon (scripts/netns-harness). Onboarded, they find and verify each other through real
// DNS-SD and the pinned peer API, and quit leaving no listener behind. Needs root; skipped
// otherwise.

#include "support/test_host_process.h"

#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>

using namespace paxlume;
using namespace paxlume::test;

namespace {

constexpr int kSeeTimeoutMs = 60000;

QString text(const Json &value, const char *key)
{
    const auto found = value.find(key);
    return found != value.end() && found->is_string() ? fromStdString(found->get<std::string>())
                                                      : QString();
}

// The dashboard snapshot event lists `deviceId` among its discovered peers.
bool dashboardLists(const Json &event, const QString &deviceId)
{
    if (event.value("event", "") != "snapshot" || event.value("stream", "") != "dashboard")
        return false;
    for (const Json &peer : event.at("snapshot").at("discoveredPeers")) {
        if (text(peer, "deviceId") == deviceId)
            return true;
    }
    return false;
}

} // namespace

class TestE2eEngine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void onboardedEnginesSeeEachOtherAndQuitCleanly();

private:
    TestHostProcess &launch(int host);

    HarnessWorld _world;
    QTemporaryDir _dataRoot;
    std::vector<std::unique_ptr<TestHostProcess>> _hosts;
};

void TestE2eEngine::initTestCase()
{
    QString missing;
    const auto world = HarnessWorld::fromEnvironment(&missing);
    QVERIFY2(world, qPrintable(missing));
    _world = *world;
    QVERIFY(_dataRoot.isValid());
    for (int host = 1; host <= 2; ++host)
        QVERIFY(
            _world.setAddress(host, HarnessWorld::defaultAddress(host) + QStringLiteral("/24")));
}

void TestE2eEngine::cleanup()
{
    if (QTest::currentTestFailed()) {
        for (const auto &host : _hosts) {
            std::fprintf(stderr, "--- host %d events:\n", host->host());
            for (const Json &event : host->events())
                std::fprintf(stderr, "%s\n", jsonToCompactText(event).constData());
            std::fprintf(
                stderr, "--- host %d stderr:\n%s\n", host->host(), qPrintable(host->stderrText()));
        }
    }
    _hosts.clear();
}

TestHostProcess &TestE2eEngine::launch(int host)
{
    auto process = std::make_unique<TestHostProcess>(
        _world, host, _dataRoot.filePath(QStringLiteral("host%1").arg(host)));
    QString error;
    if (!process->start(&error))
        qWarning("%s", qPrintable(error));
    _hosts.push_back(std::move(process));
    return *_hosts.back();
}

void TestE2eEngine::onboardedEnginesSeeEachOtherAndQuitCleanly()
{
    TestHostProcess &one = launch(1);
    TestHostProcess &two = launch(2);
    QStringList deviceIds;
    for (TestHostProcess *host : {&one, &two}) {
        const auto created = host->request(Json {{"cmd", "engineCreate"}}, 60000);
        QVERIFY2(created && created->value("ok", false),
            created ? jsonToCompactText(*created).constData() : "no reply to engineCreate");
        deviceIds.append(text(*created, "deviceId"));
        const auto initialized = host->request(Json {{"cmd", "engineInitialize"}});
        QVERIFY(initialized && initialized->value("ok", false));
    }
    const auto onboardOne
        = one.request(Json {{"cmd", "engineOnboard"}, {"deviceName", "Alpha"}}, 60000);
    QVERIFY2(onboardOne && onboardOne->value("ok", false), "host 1 was not onboarded");
    const auto onboardTwo
        = two.request(Json {{"cmd", "engineOnboard"}, {"deviceName", "Bravo"}}, 60000);
    QVERIFY2(onboardTwo && onboardTwo->value("ok", false), "host 2 was not onboarded");

    QVERIFY2(
        one.waitForEvent([&](const Json &event) { return dashboardLists(event, deviceIds.at(1)); },
            kSeeTimeoutMs)
            >= 0,
        "host 1 did not list host 2");
    QVERIFY2(
        two.waitForEvent([&](const Json &event) { return dashboardLists(event, deviceIds.at(0)); },
            kSeeTimeoutMs)
            >= 0,
        "host 2 did not list host 1");

    for (TestHostProcess *host : {&one, &two}) {
        const auto quit = host->request(Json {{"cmd", "engineQuit"}}, 30000);
        QVERIFY2(quit && quit->value("ok", false), "no reply to engineQuit");
        QVERIFY(quit->value("apiPortFree", false));
        QVERIFY(quit->value("controlPortFree", false));
        host->stop();
    }
}

QTEST_GUILESS_MAIN(TestE2eEngine)
#include "tst_e2e_engine.moc"
