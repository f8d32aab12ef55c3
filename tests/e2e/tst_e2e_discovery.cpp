// Discovery between real hosts: each host is a network namespace with its own avahi-daemon,
// joined to the others by a bridge (scripts/netns-harness). Needs root; skipped otherwise.

#include "core/services/dns_sd/dns_sd_backend.h"
#include "support/test_host_process.h"

#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// Upper limit for a single wait, not for a whole test: the first match ends a wait, and a test
// with several waits can use this limit for each of them.
constexpr int kSeeTimeoutMs = 30000;

// What a test host is told to advertise, kept so that the test can compare it with what other
// hosts report. The order of the fields matters, because identity() fills them by position.
struct Identity {
    QString deviceId;
    QString displayName;
    // identity() puts 64 repeated digits here as a filler, and startDiscovery() replaces them with
    // the real value from the host's reply. Compare against it only after that.
    QString certFingerprint; // the host makes its certificate; known once it started
    QString platform = QStringLiteral("Linux");
    QString accountFingerprint;
};

// Builds a predictable identity from one hex digit: 'a' gives the id
// aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa, which has the shape of a version 4 UUID. The same digit
// gives the same id again, so hosts within one test need different digits.
Identity identity(char digit, const QString &displayName, const QString &accountFingerprint = {})
{
    const QString hex(1, QLatin1Char(digit));
    return {hex.repeated(8) + QLatin1Char('-') + hex.repeated(4) + QStringLiteral("-4")
            + hex.repeated(3) + QStringLiteral("-8") + hex.repeated(3) + QLatin1Char('-')
            + hex.repeated(12),
        displayName, hex.repeated(64), QStringLiteral("Linux"), accountFingerprint};
}

// Leaves out certFingerprint, since the host reports that itself. An identity without an account
// still sends the accountFingerprint key, with an empty string. Tests that need an unusual start
// add fields to this result or send it themselves.
Json startCommand(const Identity &id)
{
    return Json {{"cmd", "startDiscovery"}, {"deviceId", toStdString(id.deviceId)},
        {"displayName", toStdString(id.displayName)}, {"platform", toStdString(id.platform)},
        {"accountFingerprint", toStdString(id.accountFingerprint)}};
}

// A missing key, a null and a value of another type all give a null QString, so a comparison with
// an expected text fails as a normal test failure instead of throwing.
QString text(const Json &value, const char *key)
{
    const auto found = value.find(key);
    return found != value.end() && found->is_string() ? fromStdString(found->get<std::string>())
                                                      : QString();
}

// The result points into the event passed in and lasts no longer than that event. at() throws when
// there is no "peers" key, so pass only peers events or the reply to currentPeers.
const Json *peerIn(const Json &peersEvent, const QString &deviceId)
{
    for (const Json &peer : peersEvent.at("peers")) {
        if (text(peer, "deviceId") == deviceId)
            return &peer;
    }
    return nullptr;
}

bool isPeers(const Json &event)
{
    return event.value("event", "") == "peers";
}

// The TXT record arrives as an array of [key, value] pairs, and the first pair with the key wins.
// The marker for a missing key keeps that case apart from a key that is present with an empty
// value.
QString txtValue(const Json &service, const char *key)
{
    for (const Json &entry : service.at("txt")) {
        if (entry.at(0).get<std::string>() == key)
            return fromStdString(entry.at(1).get<std::string>());
    }
    return QStringLiteral("<absent>");
}

// Keeps the order and any duplicates of the record, so comparing the result with a list checks the
// exact sequence of keys.
QStringList txtKeys(const Json &service)
{
    QStringList keys;
    for (const Json &entry : service.at("txt"))
        keys.append(fromStdString(entry.at(0).get<std::string>()));
    return keys;
}

} // namespace

class TestE2eDiscovery : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void hostsSeeEachOtherVerifiedWithEveryTxtField();
    void longDisplayNameIsCutToFitDns();
    void hostsWithTheSameNameAreBothListed();
    void hostThatStopsAdvertisingIsLost();
    void addressChangeReadvertisesTheNewIpv4();
    void hostAnsweringAnotherIdIsNotListed();
    void startFailsWithoutAvahiDaemon();

private:
    TestHostProcess &launch(int host, QStringList options = {});
    void startDiscovery(TestHostProcess &host, Identity &id);
    // Index of the first peers event from `from` on that satisfies `matches`; fails the test
    // (returns -1) when none comes in time.
    qsizetype waitForPeers(TestHostProcess &host, const std::function<bool(const Json &)> &matches,
        qsizetype from = 0);

    // Set once in initTestCase() and used by every later init(); the address change test also
    // moves a host through it.
    HarnessWorld _world;
    TestHostGroup _group;
};

// When this fails, Qt Test runs none of the test functions, so they can rely on _world being
// filled. The text in "missing" becomes the failure message.
void TestE2eDiscovery::initTestCase()
{
    QString missing;
    const auto world = HarnessWorld::fromEnvironment(&missing);
    QVERIFY2(world, qPrintable(missing));
    _world = *world;
}

// Qt Test calls this before each test function and skips that function when it fails. The 3
// matches the highest host number that the tests launch.
void TestE2eDiscovery::init()
{
    QVERIFY(_group.reset(_world, 3));
}

// Runs after failed tests too. The result has to be read here, while it still belongs to the test
// that has just ended, and it is passed on to the group.
void TestE2eDiscovery::cleanup()
{
    _group.clear(QTest::currentTestFailed());
}

// Tests hold the returned reference while they launch further hosts, so the group must leave
// processes it has already launched where they are.
TestHostProcess &TestE2eDiscovery::launch(int host, QStringList options)
{
    return _group.launch(host, std::move(options));
}

// Takes the identity by reference because it is also an output: the fingerprint of the certificate
// the host made is written back into it. A reply without "ok" counts as a failure, and its full
// text becomes the message.
void TestE2eDiscovery::startDiscovery(TestHostProcess &host, Identity &id)
{
    const auto reply = host.request(startCommand(id));
    QVERIFY2(reply, "no reply to startDiscovery");
    QVERIFY2(reply->value("ok", false), jsonToCompactText(*reply).constData());
    id.certFingerprint = text(*reply, "certFingerprint");
    // Also catches a reply without a fingerprint, for which text() returns an empty string.
    QCOMPARE(id.certFingerprint.size(), 64);
}

// The peers check comes first and short-circuits, so "matches" may call peerIn(), which would
// throw on an event of another kind. The index returned counts all events of the host, not just
// peers events, and can be used with events().
qsizetype TestE2eDiscovery::waitForPeers(
    TestHostProcess &host, const std::function<bool(const Json &)> &matches, qsizetype from)
{
    return host.waitForEvent(
        [&](const Json &event) { return isPeers(event) && matches(event); }, kSeeTimeoutMs, from);
}

void TestE2eDiscovery::hostsSeeEachOtherVerifiedWithEveryTxtField()
{
    Identity alpha = identity('a', QStringLiteral("Alpha"));
    // Only this host has an account, so the test covers both cases: a fingerprint that travels
    // and, for the other host, none.
    Identity bravo = identity('b', QStringLiteral("Bravo"), QStringLiteral("c").repeated(64));
    TestHostProcess &one = launch(1);
    TestHostProcess &two = launch(2);
    // Sent before discovery starts, so that the first service events are reported as well. The
    // tests that wait for "service" events all send this command first.
    QVERIFY(one.request(Json {{"cmd", "watchServices"}}));
    startDiscovery(one, alpha);
    startDiscovery(two, bravo);

    const qsizetype seenByOne
        = waitForPeers(one, [&](const Json &e) { return peerIn(e, bravo.deviceId); });
    QVERIFY(seenByOne >= 0);
    // The pointer cannot be null here, because the wait has just matched the same lookup on this
    // event.
    const Json &b = *peerIn(one.events().at(seenByOne), bravo.deviceId);
    QCOMPARE(text(b, "displayName"), bravo.displayName);
    QCOMPARE(text(b, "host"), HarnessWorld::defaultAddress(2));
    QCOMPARE(b.at("port").get<int>(), 49876);
    QCOMPARE(text(b, "certFingerprint"), bravo.certFingerprint);
    QCOMPARE(text(b, "platform"), bravo.platform);
    QCOMPARE(text(b, "accountFingerprint"), bravo.accountFingerprint);

    const qsizetype seenByTwo
        = waitForPeers(two, [&](const Json &e) { return peerIn(e, alpha.deviceId); });
    QVERIFY(seenByTwo >= 0);
    const Json &a = *peerIn(two.events().at(seenByTwo), alpha.deviceId);
    QCOMPARE(text(a, "host"), HarnessWorld::defaultAddress(1));
    // Alpha was started with an empty account fingerprint, and the peer entry must show that as an
    // explicit null. at() throws if the key is left out altogether.
    QVERIFY(a.at("accountFingerprint").is_null());

    // The verification was a real GET /identity to the peer's address.
    QVERIFY(one.waitForEvent(
                [&](const Json &e) {
                    return e.value("event", "") == "verification"
                        && text(e, "deviceId") == bravo.deviceId && e.value("verified", false);
                },
                kSeeTimeoutMs)
        >= 0);

    // The service as it travels: instance name, port and TXT keys in order. Avahi resolves it
    // once per protocol; the IPv6 instance may answer first with a link-local address, so wait
    // for the IPv4 one.
    const qsizetype resolved = one.waitForEvent(
        [&](const Json &e) {
            // Both kinds are accepted, because the event that carries the IPv4 address need not be
            // the first one for this service.
            return e.value("event", "") == "service"
                && (e.value("kind", "") == "resolved" || e.value("kind", "") == "updated")
                && text(e.at("service"), "name") == QStringLiteral("Paxlume-Bravo")
                && text(e.at("service"), "host") == HarnessWorld::defaultAddress(2);
        },
        kSeeTimeoutMs);
    QVERIFY(resolved >= 0);
    const Json &service = one.events().at(resolved).at("service");
    QCOMPARE(text(service, "type"), QStringLiteral("_paxlume._tcp"));
    QCOMPARE(service.at("port").get<int>(), 49876);
    QCOMPARE(text(service, "host"), HarnessWorld::defaultAddress(2));
    // The comparison is ordered, so a missing, extra or moved key fails it.
    QCOMPARE(txtKeys(service), (QStringList {"did", "name", "fp", "pf", "ip4", "afp"}));
    QCOMPARE(txtValue(service, "did"), bravo.deviceId);
    QCOMPARE(txtValue(service, "name"), bravo.displayName);
    QCOMPARE(txtValue(service, "fp"), bravo.certFingerprint);
    QCOMPARE(txtValue(service, "pf"), bravo.platform);
    QCOMPARE(txtValue(service, "ip4"), HarnessWorld::defaultAddress(2));
    QCOMPARE(txtValue(service, "afp"), bravo.accountFingerprint);
}

// Checks three forms of one long name: complete in the peer list, cut to a DNS label as the
// instance name, and cut to one TXT string. Each ten-character group takes 2 + 8 * 3 + 1 = 27
// bytes, so the limits fall between characters only if the cut looks for a boundary.
void TestE2eDiscovery::longDisplayNameIsCutToFitDns()
{
    // 100 characters, 270 bytes in UTF-8: too long for a DNS label (63 bytes) and for one TXT
    // string (255 bytes).
    const QString longName = QStringLiteral("Ü€€€€€€€€ ").repeated(10);
    QCOMPARE(longName.size(), 100);
    Identity alpha = identity('a', QStringLiteral("Alpha"));
    Identity bravo = identity('b', longName);
    TestHostProcess &one = launch(1);
    TestHostProcess &two = launch(2);
    QVERIFY(one.request(Json {{"cmd", "watchServices"}}));
    startDiscovery(one, alpha);
    startDiscovery(two, bravo);

    // Listed under the name its identity answers with, in full.
    const qsizetype seen
        = waitForPeers(one, [&](const Json &e) { return peerIn(e, bravo.deviceId); });
    QVERIFY(seen >= 0);
    QCOMPARE(text(*peerIn(one.events().at(seen), bravo.deviceId), "displayName"), longName);

    const qsizetype resolved = one.waitForEvent(
        [&](const Json &e) {
            // Matches on the device id, since the instance name is itself what is being checked.
            return e.value("event", "") == "service" && e.value("kind", "") == "resolved"
                && txtValue(e.at("service"), "did") == bravo.deviceId;
        },
        kSeeTimeoutMs);
    QVERIFY(resolved >= 0);
    const Json &service = one.events().at(resolved).at("service");
    const QByteArray instance = text(service, "name").toUtf8();
    // Characters here take at most 3 bytes, so a cut at a character boundary wastes at most 2 of
    // the 63. The prefix takes 8 bytes and two groups take 54, which makes 62; the next "Ü" would
    // make 64.
    QVERIFY2(instance.size() <= 63 && instance.size() >= 61, instance.constData());
    QVERIFY((QStringLiteral("Paxlume-") + longName).toUtf8().startsWith(instance));
    // "name=" and the value within 255 bytes, cut between characters.
    QCOMPARE(txtValue(service, "name"), QString::fromUtf8(truncateUtf8(longName, 250)));
    // "name=" uses 5 of the 255 bytes and leaves 250. Nine groups take 243 bytes, "Ü" and one "€"
    // bring that to 248, and another "€" would reach 251. That leaves 90 + 2 = 92 characters.
    QCOMPARE(txtValue(service, "name").size(), 92);
}

void TestE2eDiscovery::hostsWithTheSameNameAreBothListed()
{
    Identity observer = identity('a', QStringLiteral("Observer"));
    Identity twin1 = identity('b', QStringLiteral("Twin"));
    Identity twin2 = identity('c', QStringLiteral("Twin"));
    TestHostProcess &one = launch(1);
    TestHostProcess &two = launch(2);
    TestHostProcess &three = launch(3);
    QVERIFY(one.request(Json {{"cmd", "watchServices"}}));
    startDiscovery(one, observer);
    startDiscovery(two, twin1);
    startDiscovery(three, twin2);

    // Both twins must be in the same event. Two separate events would also match a list in which
    // one twin replaces the other because they share a name.
    const qsizetype both = waitForPeers(
        one, [&](const Json &e) { return peerIn(e, twin1.deviceId) && peerIn(e, twin2.deviceId); });
    QVERIFY(both >= 0);
    const Json &peers = one.events().at(both);
    QCOMPARE(text(*peerIn(peers, twin1.deviceId), "displayName"), QStringLiteral("Twin"));
    QCOMPARE(text(*peerIn(peers, twin2.deviceId), "displayName"), QStringLiteral("Twin"));

    // Both were on the network, and one of them took Avahi's alternative instance name
    // ("Paxlume-Twin #2"). While the collision settles, Avahi may briefly report one name with
    // the other device's records, so look at every name each device was seen under.
    const auto namesSeen = [&] {
        // Scans the whole event log again on each call and collects names from both twins into one
        // set, so it doesn't matter which twin got the alternative name.
        QSet<QString> names;
        QSet<QString> devices;
        for (const Json &e : one.events()) {
            const std::string kind = e.value("kind", "");
            if (e.value("event", "") != "service" || (kind != "resolved" && kind != "updated"))
                continue;
            // A service without an id gives "<absent>", which equals neither twin, so it is passed
            // over.
            const QString did = txtValue(e.at("service"), "did");
            if (did == twin1.deviceId || did == twin2.deviceId) {
                devices.insert(did);
                names.insert(text(e.at("service"), "name"));
            }
        }
        // Until both devices have been seen the result is empty, so names reported for one device
        // alone cannot satisfy the check below.
        return devices.size() == 2 ? names : QSet<QString> {};
    };
    // The condition is evaluated again and again while the event loop runs, which lets new events
    // arrive between attempts.
    QTRY_VERIFY_WITH_TIMEOUT(namesSeen().contains(QStringLiteral("Paxlume-Twin"))
            && namesSeen().contains(QStringLiteral("Paxlume-Twin #2")),
        kSeeTimeoutMs);
}

void TestE2eDiscovery::hostThatStopsAdvertisingIsLost()
{
    Identity alpha = identity('a', QStringLiteral("Alpha"));
    Identity bravo = identity('b', QStringLiteral("Bravo"));
    TestHostProcess &one = launch(1);
    TestHostProcess &two = launch(2);
    startDiscovery(one, alpha);
    startDiscovery(two, bravo);
    const qsizetype seen
        = waitForPeers(one, [&](const Json &e) { return peerIn(e, bravo.deviceId); });
    QVERIFY(seen >= 0);

    // Host 2's process keeps running and only its discovery stops, so the loss that host 1 reports
    // doesn't come from the process ending.
    const auto stopped = two.request(Json {{"cmd", "stopDiscovery"}});
    QVERIFY(stopped && stopped->value("ok", false));
    // The search starts after the event that listed Bravo. A peers event from before Bravo was
    // found lacks it too and would match at once.
    QVERIFY(waitForPeers(
                one, [&](const Json &e) { return !peerIn(e, bravo.deviceId); }, seen + 1)
        >= 0);
    // The reply has the same "peers" array as an event, so peerIn() works on it. This checks the
    // state now, not just one past event.
    const auto current = one.request(Json {{"cmd", "currentPeers"}});
    QVERIFY(current);
    QVERIFY(!peerIn(*current, bravo.deviceId));
}

void TestE2eDiscovery::addressChangeReadvertisesTheNewIpv4()
{
    Identity alpha = identity('a', QStringLiteral("Alpha"));
    Identity bravo = identity('b', QStringLiteral("Bravo"));
    TestHostProcess &one = launch(1);
    TestHostProcess &two = launch(2);
    QVERIFY(one.request(Json {{"cmd", "watchServices"}}));
    startDiscovery(one, alpha);
    startDiscovery(two, bravo);
    const qsizetype seen
        = waitForPeers(one, [&](const Json &e) { return peerIn(e, bravo.deviceId); });
    QVERIFY(seen >= 0);
    QCOMPARE(text(*peerIn(one.events().at(seen), bravo.deviceId), "host"),
        HarnessWorld::defaultAddress(2));

    // Kept without the prefix length, because the TXT value and the peer's host are compared with
    // the bare address; only setAddress() gets the suffix.
    const QString moved = QStringLiteral("10.77.0.22");
    // The address has to change before the host is told about it, or the host could read the old
    // one again.
    QVERIFY(_world.setAddress(2, moved + QStringLiteral("/24")));
    QVERIFY(two.request(Json {{"cmd", "networkChanged"}}));

    QVERIFY(one.waitForEvent(
                [&](const Json &e) {
                    return e.value("event", "") == "service"
                        && (e.value("kind", "") == "resolved" || e.value("kind", "") == "updated")
                        && txtValue(e.at("service"), "did") == bravo.deviceId
                        && txtValue(e.at("service"), "ip4") == moved;
                },
                kSeeTimeoutMs)
        >= 0);
    // The TXT record alone isn't enough: the peer entry must move to the new address as well.
    QVERIFY(waitForPeers(
                one,
                [&](const Json &e) {
                    const Json *b = peerIn(e, bravo.deviceId);
                    // An event in between may leave Bravo out for a moment, so a missing peer
                    // means keep waiting.
                    return b && text(*b, "host") == moved;
                },
                seen + 1)
        >= 0);
}

// Host 2 advertises one id but answers the identity request with another. The honest third host is
// the control: once it is listed, host 1 is known to list peers, so the absence of host 2 means
// something.
void TestE2eDiscovery::hostAnsweringAnotherIdIsNotListed()
{
    Identity alpha = identity('a', QStringLiteral("Alpha"));
    Identity impostor = identity('b', QStringLiteral("Impostor"));
    Identity honest = identity('c', QStringLiteral("Honest"));
    TestHostProcess &one = launch(1);
    TestHostProcess &two = launch(2);
    TestHostProcess &three = launch(3);
    startDiscovery(one, alpha);
    // Built by hand instead of through startDiscovery(), which has no way to add the extra field.
    Json lying = startCommand(impostor);
    lying["answerDeviceId"] = toStdString(identity('d', {}).deviceId);
    const auto reply = two.request(lying);
    QVERIFY(reply && reply->value("ok", false));
    startDiscovery(three, honest);

    QVERIFY(one.waitForEvent(
                [&](const Json &e) {
                    // The default is true, so an event without a "verified" field isn't taken for
                    // a refusal.
                    return e.value("event", "") == "verification"
                        && text(e, "deviceId") == impostor.deviceId && !e.value("verified", true)
                        && text(e, "detail") == QStringLiteral("identity mismatch");
                },
                kSeeTimeoutMs)
        >= 0);
    QVERIFY(waitForPeers(one, [&](const Json &e) { return peerIn(e, honest.deviceId); }) >= 0);

    const auto current = one.request(Json {{"cmd", "currentPeers"}});
    QVERIFY(current);
    QVERIFY(!peerIn(*current, impostor.deviceId));
    // Goes through the whole log as well, because the current list wouldn't show a peer that was
    // listed briefly and then removed.
    for (const Json &event : one.events()) {
        if (isPeers(event))
            QVERIFY(!peerIn(event, impostor.deviceId));
    }
}

void TestE2eDiscovery::startFailsWithoutAvahiDaemon()
{
    TestHostProcess &one = launch(1, {QStringLiteral("--no-avahi")});
    // Sends the command directly, since startDiscovery() would fail the test on the very refusal
    // expected here.
    const auto reply = one.request(startCommand(identity('a', QStringLiteral("Alpha"))));
    QVERIFY(reply);
    // Defaults to true, so the reply must state the failure; one without "ok" doesn't pass.
    QVERIFY(!reply->value("ok", true));
    QCOMPARE(
        text(*reply, "error"), QStringLiteral("The Avahi daemon (avahi-daemon) is not running."));
}

PAXLUME_E2E_MAIN(TestE2eDiscovery)

#include "tst_e2e_discovery.moc"
