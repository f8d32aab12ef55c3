// Sync engines on real hosts: each host is a network namespace with its own avahi-daemon
// (scripts/netns-harness). Onboarded, two engines find and verify each other through real DNS-SD
// and the pinned peer API, pair, and quit leaving no listener behind; a third host that
// advertises a paired device's id with a certificate of its own takes no pairing away; a text
// copied on one paired host reaches the other's clipboard; a device link that one approves for
// the other's ticket makes the other advertise its account fingerprint. Needs root; skipped
// otherwise.

#include "support/test_host_process.h"

#include "core/services/account_identity_service.h"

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

// The dashboard snapshot event lists `deviceId` among its discovered peers (with that value of
// `field`, when one is given).
bool dashboardLists(const Json &event, const QString &deviceId, const QString &fingerprint = {},
    const char *field = "certFingerprint")
{
    if (event.value("event", "") != "snapshot" || event.value("stream", "") != "dashboard")
        return false;
    for (const Json &peer : event.at("snapshot").at("discoveredPeers")) {
        if (text(peer, "deviceId") == deviceId
            && (fingerprint.isEmpty() || text(peer, field) == fingerprint))
            return true;
    }
    return false;
}

// A pairing snapshot event whose paired devices leave out `deviceId`.
bool pairingLacks(const Json &event, const QString &deviceId)
{
    if (event.value("event", "") != "snapshot" || event.value("stream", "") != "pairing")
        return false;
    for (const Json &peer : event.at("snapshot").at("peers")) {
        if (peer.is_string() && fromStdString(peer.get<std::string>()) == deviceId)
            return false;
    }
    return true;
}

} // namespace

class TestE2eEngine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void onboardedEnginesSeeEachOtherAndQuitCleanly();
    void advertisedIdWithAnotherCertificateKeepsThePairing();
    void copiedTextArrivesOnThePairedHost();
    void approvedLinkAdvertisesTheAccount();

private:
    TestHostProcess &launch(int host);
    // Creates, initialises and onboards the host's engine; its device id and fingerprint.
    std::pair<QString, QString> onboard(TestHostProcess &host, const char *name);
    // Both hosts list each other, then host `one` asks and host `two` approves.
    void discoverAndPair(
        TestHostProcess &one, const QString &oneId, TestHostProcess &two, const QString &twoId);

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
    for (int host = 1; host <= 3; ++host)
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
    // Each test's hosts start with empty folders.
    auto process = std::make_unique<TestHostProcess>(_world, host,
        _dataRoot.filePath(QStringLiteral("%1/host%2")
                               .arg(QString::fromLatin1(QTest::currentTestFunction()))
                               .arg(host)));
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

std::pair<QString, QString> TestE2eEngine::onboard(TestHostProcess &host, const char *name)
{
    const auto created = host.request(Json {{"cmd", "engineCreate"}}, 60000);
    if (!created || !created->value("ok", false))
        return {};
    const auto initialized = host.request(Json {{"cmd", "engineInitialize"}});
    const auto onboarded
        = host.request(Json {{"cmd", "engineOnboard"}, {"deviceName", name}}, 60000);
    if (!initialized || !initialized->value("ok", false) || !onboarded
        || !onboarded->value("ok", false))
        return {};
    return {text(*created, "deviceId"), text(*created, "certFingerprint")};
}

void TestE2eEngine::discoverAndPair(
    TestHostProcess &one, const QString &oneId, TestHostProcess &two, const QString &twoId)
{
    QVERIFY2(one.waitForEvent(
                 [&](const Json &event) { return dashboardLists(event, twoId); }, kSeeTimeoutMs)
            >= 0,
        "host 1 did not list host 2");
    QVERIFY2(two.waitForEvent(
                 [&](const Json &event) { return dashboardLists(event, oneId); }, kSeeTimeoutMs)
            >= 0,
        "host 2 did not list host 1");
    const auto requested
        = one.request(Json {{"cmd", "engineRequestPairing"}, {"deviceId", toStdString(twoId)}});
    QVERIFY2(requested && requested->value("ok", false), "host 1 could not ask for pairing");
    const auto accepted
        = two.request(Json {{"cmd", "engineAcceptPairing"}, {"deviceId", toStdString(oneId)}});
    QVERIFY2(accepted && accepted->value("paired", false), "host 2 did not pair");
}

void TestE2eEngine::advertisedIdWithAnotherCertificateKeepsThePairing()
{
    TestHostProcess &one = launch(1);
    TestHostProcess &two = launch(2);
    const auto [oneId, oneFingerprint] = onboard(one, "Alpha");
    const auto [twoId, twoFingerprint] = onboard(two, "Bravo");
    QVERIFY2(!oneId.isEmpty() && !twoId.isEmpty(), "an engine did not start");
    discoverAndPair(one, oneId, two, twoId);
    if (QTest::currentTestFailed())
        return;

    // Host 1 goes away; host 3 advertises host 1's id with its own certificate and answers
    // the identity route as host 1.
    const auto quit = one.request(Json {{"cmd", "engineQuit"}}, 30000);
    QVERIFY(quit && quit->value("ok", false));
    one.stop();
    TestHostProcess &three = launch(3);
    const auto spoofing = three.request(Json {{"cmd", "startDiscovery"},
        {"deviceId", toStdString(oneId)}, {"displayName", "Alpha"}, {"platform", "Linux"}});
    QVERIFY2(spoofing && spoofing->value("ok", false), "host 3 did not advertise");
    // Host 3 proves its own certificate, not host 1's pin: host 2 refuses to see host 1 there.
    const qsizetype spoofRefused = two.waitForEvent(
        [&](const Json &event) {
            return event.value("event", "") == "diagnostic"
                && event.value("kind", "") == "discovery_peer_verification_mismatch";
        },
        kSeeTimeoutMs);
    QVERIFY2(spoofRefused >= 0, "host 2 did not refuse host 3 under host 1's id");

    // Pings of host 2 (every 8 s) meet host 1's stored endpoint offline: the pairing stays,
    // and host 3 is never listed as host 1.
    QVERIFY(two.waitForEvent(
                [&](const Json &event) {
                    return pairingLacks(event, oneId)
                        || (dashboardLists(event, oneId)
                            && !dashboardLists(event, oneId, oneFingerprint));
                },
                25000, spoofRefused)
        < 0);
    const auto peers = two.request(Json {{"cmd", "enginePeers"}});
    QVERIFY(peers && peers->value("ok", false));
    QCOMPARE(peers->at("peers").size(), std::size_t(1));
    QCOMPARE(text(peers->at("peers").at(0), "deviceId"), oneId);
    QCOMPARE(text(peers->at("peers").at(0), "certFingerprint"), oneFingerprint);
}

// A text copied on one host reaches the other's clipboard over the paired link.
void TestE2eEngine::copiedTextArrivesOnThePairedHost()
{
    TestHostProcess &one = launch(1);
    TestHostProcess &two = launch(2);
    const QString oneId = onboard(one, "Alpha").first;
    const QString twoId = onboard(two, "Bravo").first;
    QVERIFY2(!oneId.isEmpty() && !twoId.isEmpty(), "an engine did not start");
    discoverAndPair(one, oneId, two, twoId);
    if (QTest::currentTestFailed())
        return;

    const auto copied = one.request(Json {{"cmd", "engineCopy"}, {"text", "from host one"}});
    QVERIFY(copied && copied->value("ok", false));
    QVERIFY2(two.waitForEvent(
                 [](const Json &event) {
                     return event.value("event", "") == "clipboardWritten"
                         && event.value("text", "") == "from host one";
                 },
                 kSeeTimeoutMs)
            >= 0,
        "host 2's clipboard did not get the text");
}

PAXLUME_E2E_MAIN(TestE2eEngine)
void TestE2eEngine::approvedLinkAdvertisesTheAccount()
{
    TestHostProcess &one = launch(1);
    TestHostProcess &two = launch(2);
    const auto [oneId, oneFingerprint] = onboard(one, "Alpha");
    const auto [twoId, twoFingerprint] = onboard(two, "Bravo");
    QVERIFY2(!oneId.isEmpty() && !twoId.isEmpty(), "an engine did not start");
    QVERIFY2(two.waitForEvent(
                 [&](const Json &event) { return dashboardLists(event, oneId); }, kSeeTimeoutMs)
            >= 0,
        "host 2 did not list host 1");

    // Host 1 offers a ticket; host 2, as a signed-in phone, approves it over the pinned API.
    const auto offered = one.request(Json {{"cmd", "engineCreateLinkTicket"}});
    QVERIFY2(offered && offered->value("ok", false),
        offered ? jsonToCompactText(*offered).constData() : "no reply to engineCreateLinkTicket");
    QCOMPARE(text(offered->at("ticket"), "host"), HarnessWorld::defaultAddress(1));
    const auto approved
        = two.request(Json {{"cmd", "engineApproveLink"}, {"ticket", offered->at("ticket")},
                          {"accountEmail", " Foo@Example.COM "}, {"accountUserId", "user-9"}},
            30000);
    QVERIFY2(approved && approved->value("ok", false),
        approved ? jsonToCompactText(*approved).constData() : "no reply to engineApproveLink");
    QCOMPARE(approved->value("status", 0), 200);

    // Host 1 restarts its networking and advertises the account; host 2 sees it.
    const QString fingerprint = AccountIdentityService::fingerprintForEmail("foo@example.com");
    QVERIFY2(two.waitForEvent(
                 [&](const Json &event) {
                     return dashboardLists(event, oneId, fingerprint, "accountFingerprint");
                 },
                 kSeeTimeoutMs)
            >= 0,
        "host 2 did not see host 1's account fingerprint");
}

#include "tst_e2e_engine.moc"
