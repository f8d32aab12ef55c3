// Two sync engines on two real hosts pair: each host is a network namespace with its own
// avahi-daemon (scripts/netns-harness). Onboarded, they find each other through real DNS-SD,
// pair over the pinned peer API, hold one control link (dialed by the device whose id sorts
// first), unpair over that link and pair again the other way round. Needs root; skipped
// otherwise.

#include "support/test_host_process.h"

#include <QTest>

#include <algorithm>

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

// The device ids that a snapshot event of `stream` lists under `key` (entries are ids or
// objects with a "deviceId"); none for any other event.
std::optional<QStringList> listedIds(const Json &event, const char *stream, const char *key)
{
    if (event.value("event", "") != "snapshot" || event.value("stream", "") != stream)
        return std::nullopt;
    QStringList ids;
    for (const Json &entry : event.at("snapshot").at(key))
        ids.append(
            entry.is_string() ? fromStdString(entry.get<std::string>()) : text(entry, "deviceId"));
    return ids;
}

// Waits for a snapshot event of `stream` whose `key` lists `deviceId` (or, with `exactly`,
// lists exactly `deviceIds`).
bool waitForListing(TestHostProcess &host, const char *stream, const char *key,
    const QStringList &deviceIds, bool exactly, qsizetype from = 0)
{
    const auto matches = [&](const Json &event) {
        const auto ids = listedIds(event, stream, key);
        if (!ids)
            return false;
        if (exactly)
            return *ids == deviceIds;
        return std::all_of(deviceIds.begin(), deviceIds.end(),
            [&](const QString &id) { return ids->contains(id); });
    };
    return host.waitForEvent(matches, kSeeTimeoutMs, from) >= 0;
}

} // namespace

class TestE2ePairing : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void enginesPairHoldOneControlLinkAndPairAgain();

private:
    // Both hosts' engines created, onboarded as "Alpha" and "Bravo" and listing each other;
    // their device ids in host order.
    QStringList startEnginesThatSeeEachOther(TestHostProcess &one, TestHostProcess &two);
    // `requester` asks, `responder` approves; both then list each other as paired and connected.
    void pair(TestHostProcess &requester, const QString &requesterId, TestHostProcess &responder,
        const QString &responderId);
    void quit(TestHostProcess &host);

    HarnessWorld _world;
    TestHostGroup _group;
};

void TestE2ePairing::initTestCase()
{
    QString missing;
    const auto world = HarnessWorld::fromEnvironment(&missing);
    QVERIFY2(world, qPrintable(missing));
    _world = *world;
}

void TestE2ePairing::init()
{
    QVERIFY(_group.reset(_world, 2));
}

void TestE2ePairing::cleanup()
{
    _group.clear(QTest::currentTestFailed());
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
    if (!waitForListing(one, "dashboard", "discoveredPeers", {deviceIds.at(1)}, false)
        || !waitForListing(two, "dashboard", "discoveredPeers", {deviceIds.at(0)}, false)) {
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
    QVERIFY(waitForListing(
        responder, "pairing", "incomingSessions", {requesterId}, false, responderFrom));
    const auto accepted = responder.request(
        Json {{"cmd", "engineAcceptPairing"}, {"deviceId", toStdString(requesterId)}}, 30000);
    QVERIFY2(accepted && accepted->value("ok", false) && accepted->value("paired", false),
        accepted ? jsonToCompactText(*accepted).constData() : "no reply to the approval");

    QVERIFY2(waitForListing(requester, "dashboard", "peers", {responderId}, true, requesterFrom),
        "the requester did not store the pairing");
    // The settled sets: after simultaneous dials they can flap briefly.
    QVERIFY2(waitForListing(
                 requester, "syncState", "connectedDeviceIds", {responderId}, true, requesterFrom),
        "the requester is not connected to the responder");
    QVERIFY2(waitForListing(
                 responder, "syncState", "connectedDeviceIds", {requesterId}, true, responderFrom),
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
    TestHostProcess &one = _group.launch(1);
    TestHostProcess &two = _group.launch(2);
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
    QVERIFY(waitForListing(one, "dashboard", "peers", {}, true, oneFrom));

    // And they pair again, the other way round.
    pair(two, deviceIds.at(1), one, deviceIds.at(0));
    if (QTest::currentTestFailed())
        return;
    quit(one);
    quit(two);
}

QTEST_GUILESS_MAIN(TestE2ePairing)
#include "tst_e2e_pairing.moc"
