// Two sync engines on two real hosts pair: each host is a network namespace with its own
// avahi-daemon (scripts/netns-harness). Onboarded, they find each other through real DNS-SD,
// pair over the pinned peer API, hold one control link (dialed by the device whose id sorts
// first), unpair over that link and pair again the other way round. Needs root; skipped
// otherwise.

#include "support/engine_hosts.h"

#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

class TestE2ePairing : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void enginesPairHoldOneControlLinkAndPairAgain();

private:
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
    pairEngines(one, deviceIds.at(0), two, deviceIds.at(1));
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
    QVERIFY2(jsonText(*unpaired, "lastError").isEmpty(), jsonToCompactText(*unpaired).constData());
    QVERIFY(waitForListing(one, "dashboard", "peers", {}, true, oneFrom));

    // And they pair again, the other way round.
    pairEngines(two, deviceIds.at(1), one, deviceIds.at(0));
    if (QTest::currentTestFailed())
        return;
    quit(one);
    quit(two);
}

PAXLUME_E2E_MAIN(TestE2ePairing)
#include "tst_e2e_pairing.moc"
