// Two sync engines on two real hosts pair: each host is a network namespace with its own
// avahi-daemon (scripts/netns-harness). Onboarded, they find each other through real DNS-SD,
// pair over the pinned peer API, hold one control link (dialed by the device whose id sorts
// first), unpair over that link and pair again the other way round. Needs root; skipped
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

// A snapshot event of `stream` whose `key` lists exactly `deviceIds`.
bool snapshotLists(
    const Json &event, const char *stream, const char *key, const QStringList &deviceIds)
{
    if (event.value("event", "") != "snapshot" || event.value("stream", "") != stream)
        return false;
    QStringList listed;
    for (const Json &id : event.at("snapshot").at(key))
        listed.append(fromStdString(id.get<std::string>()));
    return listed == deviceIds;
}

} // namespace

class TestE2ePairing : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void enginesPairHoldOneControlLinkAndPairAgain();

private:
    TestHostProcess &launch(int host);
    // Both hosts' engines created, onboarded as "Alpha" and "Bravo" and listing each other;
    // their device ids in host order.
    QStringList startEnginesThatSeeEachOther(TestHostProcess &one, TestHostProcess &two);
    // `requester` asks, `responder` approves; both then list each other as paired and connected.
    void pair(TestHostProcess &requester, const QString &requesterId, TestHostProcess &responder,
        const QString &responderId);
    void quit(TestHostProcess &host);

    HarnessWorld _world;
    QTemporaryDir _dataRoot;
    std::vector<std::unique_ptr<TestHostProcess>> _hosts;
};

void TestE2ePairing::initTestCase()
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

void TestE2ePairing::cleanup()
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

TestHostProcess &TestE2ePairing::launch(int host)
{
    // A fresh device per test function.
    auto process = std::make_unique<TestHostProcess>(_world, host,
        _dataRoot.filePath(QStringLiteral("%1-host%2")
                               .arg(QLatin1String(QTest::currentTestFunction()))
                               .arg(host)));
    QString error;
    if (!process->start(&error))
        qWarning("%s", qPrintable(error));
    _hosts.push_back(std::move(process));
    return *_hosts.back();
}

QStringList TestE2ePairing::startEnginesThatSeeEachOther(TestHostProcess &one, TestHostProcess &two)
{
    QStringList deviceIds;
    for (TestHostProcess *host : {&one, &two}) {
        const auto created = host->request(Json {{"cmd", "engineCreate"}}, 60000);
        if (!created || !created->value("ok", false)) {
            QTest::qFail(
                created ? jsonToCompactText(*created).constData() : "no reply to engineCreate",
                __FILE__, __LINE__);
            return {};
        }
        deviceIds.append(text(*created, "deviceId"));
        const auto initialized = host->request(Json {{"cmd", "engineInitialize"}});
        if (!initialized || !initialized->value("ok", false)) {
            QTest::qFail("engineInitialize failed", __FILE__, __LINE__);
            return {};
        }
    }
    const auto onboardOne
        = one.request(Json {{"cmd", "engineOnboard"}, {"deviceName", "Alpha"}}, 60000);
    const auto onboardTwo
        = two.request(Json {{"cmd", "engineOnboard"}, {"deviceName", "Bravo"}}, 60000);
    if (!onboardOne || !onboardOne->value("ok", false) || !onboardTwo
        || !onboardTwo->value("ok", false)) {
        QTest::qFail("an engine was not onboarded", __FILE__, __LINE__);
        return {};
    }
    if (one.waitForEvent([&](const Json &event) { return dashboardLists(event, deviceIds.at(1)); },
            kSeeTimeoutMs)
            < 0
        || two.waitForEvent(
               [&](const Json &event) { return dashboardLists(event, deviceIds.at(0)); },
               kSeeTimeoutMs)
            < 0) {
        QTest::qFail("the hosts did not list each other", __FILE__, __LINE__);
        return {};
    }
    return deviceIds;
}

void TestE2ePairing::pair(TestHostProcess &requester, const QString &requesterId,
    TestHostProcess &responder, const QString &responderId)
{
    const qsizetype requesterFrom = requester.events().size();
    const qsizetype responderFrom = responder.events().size();
    const auto requested = requester.request(
        Json {{"cmd", "engineRequestPairing"}, {"deviceId", toStdString(responderId)}}, 30000);
    QVERIFY2(requested && requested->value("ok", false),
        requested ? jsonToCompactText(*requested).constData() : "no reply to the request");
    QVERIFY2(!text(*requested, "sessionId").isEmpty(), jsonToCompactText(*requested).constData());
    // The responder lists the request before it answers it.
    QVERIFY(responder.waitForEvent(
                [&](const Json &event) {
                    if (event.value("event", "") != "snapshot"
                        || event.value("stream", "") != "pairing")
                        return false;
                    for (const Json &session : event.at("snapshot").at("incomingSessions")) {
                        if (text(session, "deviceId") == requesterId)
                            return true;
                    }
                    return false;
                },
                kSeeTimeoutMs, responderFrom)
        >= 0);
    const auto accepted = responder.request(
        Json {{"cmd", "engineAcceptPairing"}, {"deviceId", toStdString(requesterId)}}, 30000);
    QVERIFY2(accepted && accepted->value("ok", false) && accepted->value("paired", false),
        accepted ? jsonToCompactText(*accepted).constData() : "no reply to the approval");

    QVERIFY2(requester.waitForEvent(
                 [&](const Json &event) {
                     return snapshotLists(event, "dashboard", "peers", {responderId});
                 },
                 kSeeTimeoutMs, requesterFrom)
            >= 0,
        "the requester did not store the pairing");
    const auto connectedTo = [](const QString &deviceId) {
        return [deviceId](const Json &event) {
            return snapshotLists(event, "syncState", "connectedDeviceIds", QStringList {deviceId});
        };
    };
    QVERIFY2(requester.waitForEvent(connectedTo(responderId), kSeeTimeoutMs, requesterFrom) >= 0,
        "the requester is not connected to the responder");
    QVERIFY2(responder.waitForEvent(connectedTo(requesterId), kSeeTimeoutMs, responderFrom) >= 0,
        "the responder is not connected to the requester");
}

void TestE2ePairing::quit(TestHostProcess &host)
{
    const auto quit = host.request(Json {{"cmd", "engineQuit"}}, 30000);
    QVERIFY2(quit && quit->value("ok", false), "no reply to engineQuit");
    QVERIFY(quit->value("apiPortFree", false));
    QVERIFY(quit->value("controlPortFree", false));
    host.stop();
}

void TestE2ePairing::enginesPairHoldOneControlLinkAndPairAgain()
{
    TestHostProcess &one = launch(1);
    TestHostProcess &two = launch(2);
    const QStringList deviceIds = startEnginesThatSeeEachOther(one, two);
    QCOMPARE(deviceIds.size(), 2);
    pair(one, deviceIds.at(0), two, deviceIds.at(1));
    if (QTest::currentTestFailed())
        return;

    // One link between them, which the device with the smaller id dialed (simultaneous dials
    // settle on that one).
    const auto linksOf = [](TestHostProcess &host) {
        const auto links = host.request(Json {{"cmd", "engineControlLinks"}});
        return links && links->value("ok", false) ? *links : Json::object();
    };
    QVERIFY(QTest::qWaitFor(
        [&] {
            return linksOf(one).value("openLinks", -1) == 1
                && linksOf(two).value("openLinks", -1) == 1;
        },
        30000));
    const bool oneDials = deviceIds.at(0) < deviceIds.at(1);
    QCOMPARE(linksOf(one).at("dialed").value(toStdString(deviceIds.at(1)), !oneDials), oneDials);
    QCOMPARE(linksOf(two).at("dialed").value(toStdString(deviceIds.at(0)), oneDials), !oneDials);

    // The responder unpairs; the requester hears of it over the link and forgets the pairing.
    const qsizetype oneFrom = one.events().size();
    const auto unpaired = two.request(
        Json {{"cmd", "engineUnpair"}, {"deviceId", toStdString(deviceIds.at(0))}}, 30000);
    QVERIFY(unpaired && unpaired->value("ok", false));
    QVERIFY2(text(*unpaired, "lastError").isEmpty(), jsonToCompactText(*unpaired).constData());
    QVERIFY(one.waitForEvent(
                [&](const Json &event) {
                    return snapshotLists(event, "dashboard", "peers", QStringList());
                },
                kSeeTimeoutMs, oneFrom)
        >= 0);

    // And they pair again, the other way round.
    pair(two, deviceIds.at(1), one, deviceIds.at(0));
    if (QTest::currentTestFailed())
        return;
    quit(one);
    quit(two);
}

QTEST_GUILESS_MAIN(TestE2ePairing)
#include "tst_e2e_pairing.moc"
