// Two test hosts as paired devices, each in its own network namespace (scripts/netns-harness):
// the peer API checks tokens against the pairing, and the control channel links the two and
// carries a clipboard push. Needs root; skipped otherwise.

#include "support/test_host_process.h"

#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// Upper limit in milliseconds for each wait on an event. The waits run one after another, so a
// test with three of them can take up to 90 s before it fails.
constexpr int kEventTimeoutMs = 30000;

// One side of the pair as the test knows it. Id, name and host number are fixed in the fixture;
// certFingerprint and port hold real values only after launch() has read them from the host's
// reply, so a device must be launched before it is described to its peer.
struct Device {
    QString deviceId;
    QString displayName;
    QString certFingerprint; // known once the host started
    // Number of the harness host: it picks both the host to launch and the address that the peer
    // is given.
    int host = 0;
    int port = 0;
};

// A missing key or a value that is not a string gives an empty string, not an exception, so a
// malformed reply shows up as a failed comparison in the test.
QString text(const Json &value, const char *key)
{
    const auto found = value.find(key);
    return found != value.end() && found->is_string() ? fromStdString(found->get<std::string>())
                                                      : QString();
}

// `peer` as `self` keeps it: its identity, address and API port, and the pair token.
Json pairedPeerJson(const Device &peer, const QString &token)
{
    // Fingerprint and port come from the peer's own startPeer reply, the address from its host
    // number. A peer not launched yet would be written with an empty fingerprint and port 0.
    return Json {{"identity",
                     {{"deviceId", toStdString(peer.deviceId)},
                         {"displayName", toStdString(peer.displayName)}, {"platform", "Linux"},
                         {"certFingerprint", toStdString(peer.certFingerprint)},
                         {"accountFingerprint", nullptr}}},
        {"host", toStdString(HarnessWorld::defaultAddress(peer.host))}, {"port", peer.port},
        {"token", toStdString(token)}, {"pairedAtMs", 1}, {"updatedAtMs", 1},
        {"customName", nullptr}};
}

// Sends a list with a single peer. Sent again to the same host with another token, the later
// pairing is the one that counts, which the token test relies on.
Json pairCommand(const Device &peer, const QString &token)
{
    return Json {{"cmd", "setPairedPeers"}, {"peers", Json::array({pairedPeerJson(peer, token)})}};
}

} // namespace

class TestE2ePeer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void peerApiChecksTokensAgainstThePairing();
    void controlChannelLinksPairedHostsAndCarriesAPush();

private:
    TestHostProcess &launch(Device &device);
    // Sends the command and fails the test unless the reply is ok; gives the reply.
    Json expectOk(TestHostProcess &host, Json command);

    HarnessWorld _world;
    TestHostGroup _group;
    // The ids are chosen so that Alpha sorts before Bravo, which decides who dials. Both objects
    // outlive a single test function; each launch() overwrites the fingerprint and port left by
    // the one before.
    Device _alpha {
        QStringLiteral("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"), QStringLiteral("Alpha"), {}, 1, 0};
    Device _bravo {
        QStringLiteral("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb"), QStringLiteral("Bravo"), {}, 2, 0};
};

void TestE2ePeer::initTestCase()
{
    QString missing;
    const auto world = HarnessWorld::fromEnvironment(&missing);
    // QVERIFY2 returns from the function on failure, so the dereference below only happens when
    // there is a world.
    QVERIFY2(world, qPrintable(missing));
    _world = *world;
}

void TestE2ePeer::init()
{
    QVERIFY(_group.reset(_world, 2));
}

void TestE2ePeer::cleanup()
{
    // Runs after failed test functions too, and tells the group which outcome it was.
    _group.clear(QTest::currentTestFailed());
}

// QVERIFY cannot be used here because it returns without a value. qFail only records the failure:
// the calling test goes on, with an empty object when there was no reply, so callers read fields
// with defaults.
Json TestE2ePeer::expectOk(TestHostProcess &host, Json command)
{
    const auto reply = host.request(std::move(command));
    if (!reply) {
        QTest::qFail("no reply", __FILE__, __LINE__);
        return Json::object();
    }
    if (!reply->value("ok", false))
        QTest::qFail(jsonToCompactText(*reply).constData(), __FILE__, __LINE__);
    return *reply;
}

// Starts the process, then the peer inside it, and stores what only the running host knows, its
// fingerprint and port, in `device`. The reference stays with the group, which owns the process.
TestHostProcess &TestE2ePeer::launch(Device &device)
{
    // The hosts learn of each other through setPairedPeers, so no service discovery is needed.
    TestHostProcess &host = _group.launch(device.host, {QStringLiteral("--no-avahi")});
    const Json reply = expectOk(host,
        Json {{"cmd", "startPeer"}, {"deviceId", toStdString(device.deviceId)},
            {"displayName", toStdString(device.displayName)}});
    device.certFingerprint = text(reply, "certFingerprint");
    device.port = reply.value("port", 0);
    return host;
}

void TestE2ePeer::peerApiChecksTokensAgainstThePairing()
{
    TestHostProcess &one = launch(_alpha);
    TestHostProcess &two = launch(_bravo);
    QCOMPARE(_bravo.port, 49876);
    // Bravo's side stays as it is for the whole test; only the token that alpha presents changes,
    // so the two probe results differ by the token alone.
    expectOk(two, pairCommand(_alpha, QStringLiteral("pair-token")));

    // A token that bravo's pairing does not hold: 401, as a device answers.
    expectOk(one, pairCommand(_bravo, QStringLiteral("wrong-token")));
    Json reply
        = expectOk(one, Json {{"cmd", "probeHealth"}, {"deviceId", toStdString(_bravo.deviceId)}});
    QCOMPARE(text(reply, "result"), QStringLiteral("unauthorized"));

    expectOk(one, pairCommand(_bravo, QStringLiteral("pair-token")));
    reply
        = expectOk(one, Json {{"cmd", "probeHealth"}, {"deviceId", toStdString(_bravo.deviceId)}});
    QCOMPARE(text(reply, "result"), QStringLiteral("ok"));
    QCOMPARE(text(reply, "deviceId"), _bravo.deviceId);
    // The default is the wrong answer on purpose: a reply without "paused" fails here.
    QCOMPARE(reply.value("paused", true), false);
}

void TestE2ePeer::controlChannelLinksPairedHostsAndCarriesAPush()
{
    TestHostProcess &one = launch(_alpha);
    TestHostProcess &two = launch(_bravo);
    expectOk(one, pairCommand(_bravo, QStringLiteral("pair-token")));
    expectOk(two, pairCommand(_alpha, QStringLiteral("pair-token")));
    // Bravo's channel must be listening before alpha starts, since alpha dials as soon as its own
    // channel is up.
    QCOMPARE(expectOk(two, Json {{"cmd", "startControlChannel"}}).value("port", 0), 49877);
    // Alpha's id sorts first: starting its channel dials bravo.
    expectOk(one, Json {{"cmd", "startControlChannel"}});

    // Compares the whole id list, so the event must name this one device and no other. The id is
    // copied into the returned lambda, which therefore does not depend on `peer` living on.
    const auto linkedTo = [](const Device &peer) {
        return [id = toStdString(peer.deviceId)](const Json &event) {
            return event.value("event", "") == "controlConnected"
                && event.at("deviceIds") == Json::array({id});
        };
    };
    // Both ends must report the link before the push, otherwise bravo might send while it has no
    // connection to alpha.
    QVERIFY(one.waitForEvent(linkedTo(_bravo), kEventTimeoutMs) >= 0);
    QVERIFY(two.waitForEvent(linkedTo(_alpha), kEventTimeoutMs) >= 0);

    // The side that was dialed sends, so the push travels against the direction in which the link
    // was opened.
    const Json reply = expectOk(two,
        Json {{"cmd", "sendClipboard"}, {"deviceId", toStdString(_alpha.deviceId)},
            {"text", "copied on bravo"}});
    QCOMPARE(reply.value("delivered", false), true);
    // Gives the index of the event in events(), or a negative number when the wait fails; it has
    // to be checked before it is used with at() below.
    const qsizetype pushed = one.waitForEvent(
        [](const Json &event) { return event.value("event", "") == "clipboard"; }, kEventTimeoutMs);
    QVERIFY(pushed >= 0);
    QCOMPARE(text(one.events().at(pushed), "from"), _bravo.deviceId);
    QCOMPARE(text(one.events().at(pushed), "text"), QStringLiteral("copied on bravo"));
}

PAXLUME_E2E_MAIN(TestE2ePeer)
#include "tst_e2e_peer.moc"
