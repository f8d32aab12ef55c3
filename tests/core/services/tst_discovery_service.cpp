/*
 * Runs DiscoveryService against a fake DNS-SD backend, a scripted identity check and a clock and
 * scheduler moved by hand, so that no test needs a real network or long waits. A test builds a
 * Fixture, sets what the verifier confirms, injects service events into the backend and then reads
 * the published peer lists, the backend's log and the recorded diagnostics. Events are handled
 * asynchronously, so tests wait for a count to be reached before they compare. To show that an
 * event had no effect, a second event with a visible effect is sent after it. The helpers for TXT
 * entries, candidate hosts and peer updates are called directly with table rows.
 */
#include "core/services/discovery_service.h"
#include "core/services/network_host_utils.h"
#include "support/async_test_support.h"
#include "support/fake_dns_sd_backend.h"
#include "support/recording_diagnostics.h"
#include "support/test_support.h"

#include <QSet>
#include <QTest>

#include <QCoroSignal>
#include <QCoroTimer>

// QTest stores table columns in QVariant, so each type used in addColumn and QFETCH must be known
// to the meta-type system.
Q_DECLARE_METATYPE(paxlume::DnsSdService)
Q_DECLARE_METATYPE(QList<paxlume::DnsSdTxtEntry>)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<paxlume::DiscoveredPeer>)
Q_DECLARE_METATYPE(std::optional<paxlume::DiscoveredPeerUpdate>)

using namespace paxlume;
using namespace paxlume::test;
using namespace std::chrono_literals;

namespace {

// The service under test runs as kOwnId, and kOwnIpv4 is the address it is given at first. A
// service that announces either one back is the device seeing itself, which several tests expect
// to be ignored.
const QString kOwnId = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kPeerId = QStringLiteral("22222222-2222-4222-8222-222222222222");
const QString kOtherId = QStringLiteral("33333333-3333-4333-8333-333333333333");
const QString kOwnIpv4 = QStringLiteral("10.0.0.5");

// Answers like the engine's pinned GET /identity would: confirmed hosts give the candidate
// back (optionally with the identity's own display name), other hosts give none.
class ScriptedVerifier : public QObject {
    Q_OBJECT

public:
    // Empty at first, so every verification fails until a test adds a host. It is read after the
    // wait in verify(), which means a change made while an answer is held still decides that
    // answer.
    QSet<QString> confirmedHosts;
    QString answeredDisplayName;
    // Read once, when a call begins. A call that is already waiting goes on waiting for
    // released(), even if a test sets this back to false by hand.
    bool holdAnswers = false;
    // A call is added here before the wait, while answered goes up after it. With calls at 2 and
    // answered at 1, one verification is still in flight.
    QList<DiscoveredPeer> calls;
    int answered = 0;

    // Keeps the order of the calls and repeated hosts, so comparing the result checks both which
    // hosts were tried and in what order.
    QStringList calledHosts() const
    {
        QStringList hosts;
        for (const auto &call : calls)
            hosts.append(call.host);
        return hosts;
    }

    // Clears the flag before the signal, so that a call made as a result of the release is not
    // held again. All waiting calls resume, not just the first one.
    void releaseAnswers()
    {
        holdAnswers = false;
        Q_EMIT released();
    }

    // The candidate is taken by value because the coroutine outlives the caller's statement: its
    // frame must own the data that is read after the wait.
    QCoro::Task<std::optional<DiscoveredPeer>> verify(DiscoveredPeer candidate)
    {
        calls.append(candidate);
        // Both branches suspend, so the service never gets an answer within the call itself and
        // has to cope with events that arrive in between.
        if (holdAnswers)
            co_await qCoro(this, &ScriptedVerifier::released);
        else
            co_await QCoro::sleepFor(0ms);
        // Counted before the result is returned. A test that waits for this number knows that the
        // call has resumed, whatever the answer is.
        ++answered;
        if (!confirmedHosts.contains(candidate.host))
            co_return std::nullopt;
        if (!answeredDisplayName.isEmpty())
            candidate = candidate.copyWith({.displayName = answeredDisplayName});
        co_return candidate;
    }

Q_SIGNALS:
    void released();
};

// Members are destroyed from the last to the first. The service holds raw pointers to the backend,
// clock and scheduler, and its callbacks use the verifier and the counters, so all of these must
// stay declared above it.
struct Fixture {
    IsolatedEnvironment environment;
    RecordingDiagnosticsScope diagnostics;
    ManualClock clock;
    ManualScheduler scheduler {clock};
    std::shared_ptr<FakeDnsSdBackend> backend = std::make_shared<FakeDnsSdBackend>();
    Broadcaster<Unit> network;
    // Sent and seen are compared after each event, so both must count failures as well as changes.
    // Otherwise the wait in the emit helpers would time out.
    int networkEventsSent = 0;
    int networkEventsSeen = 0;
    Subscription networkWatch;
    ScriptedVerifier verifier;
    // Read through the preferredIpv4 callback each time the service asks. Assigning a new value is
    // how a test gives the device another address, and an empty string stands for having none.
    QString ipv4 = kOwnIpv4;
    // Counts each question for the address. Tests use it to prove that a check ran or did not run,
    // even when it led to no restart.
    int ipv4Reads = 0;
    // One entry per published list, oldest first. The number of entries shows whether anything was
    // published, and the last entry is the newest list.
    QList<QList<DiscoveredPeer>> publications;
    bool streamClosed = false;
    std::unique_ptr<DiscoveryService> service;
    Subscription peersListener;

    // Subscribes to the peer stream before anything is started, so no publication is missed. The
    // service is not started here, which lets a test change the address or make the backend fail
    // first.
    explicit Fixture(std::optional<QString> accountFingerprint = std::nullopt)
    {
        DiscoveryService::Dependencies dependencies;
        // Only a plain pointer is handed over; the fixture's shared_ptr keeps the backend alive.
        dependencies.backend = backend.get();
        dependencies.preferredIpv4 = [this]() -> std::optional<QString> {
            ++ipv4Reads;
            if (ipv4.isEmpty())
                return std::nullopt;
            // Counted above even when there is no address, so ipv4Reads counts questions and not
            // addresses found.
            return ipv4;
        };
        dependencies.networkChanges = network.stream();
        dependencies.clock = &clock;
        dependencies.scheduler = &scheduler;
        service = std::make_unique<DiscoveryService>(
            kOwnId, QStringLiteral("My Laptop"), QStringLiteral("feedface"),
            QStringLiteral("Linux"), std::move(accountFingerprint),
            [this](DiscoveredPeer candidate) { return verifier.verify(std::move(candidate)); },
            dependencies);
        peersListener = service->peersStream().listen(StreamHandlers<QList<DiscoveredPeer>> {
            [this](const QList<DiscoveredPeer> &peers) { publications.append(peers); },
            {},
            [this] { streamClosed = true; },
        });
        // Delivered in the same loop turn as to the service: once seen here, the service has
        // queued its check.
        networkWatch = network.stream().listen(StreamHandlers<Unit> {
            [this](const Unit &) { ++networkEventsSeen; },
            [this](std::exception_ptr) { ++networkEventsSeen; },
            {},
        });
    }

    // Blocks until the start has finished and throws if it failed, so events injected afterwards
    // reach a service that is already browsing.
    void start() { awaitResult(service->start()); }

    // Returns once the fixture's own listener has seen the event. The service's check may still be
    // waiting in its queue, so a test has to wait separately for what the check does.
    void emitNetworkChange()
    {
        network.add(Unit {});
        ++networkEventsSent;
        QTRY_COMPARE_WITH_TIMEOUT(networkEventsSeen, networkEventsSent, 5000);
    }

    void emitNetworkFailure(const char *message)
    {
        // Sent as an error on the stream and not as a value. The listener's second handler counts
        // it, so the same wait works for both kinds of event.
        network.addError(std::make_exception_ptr(std::runtime_error(message)));
        ++networkEventsSent;
        QTRY_COMPARE_WITH_TIMEOUT(networkEventsSeen, networkEventsSent, 5000);
    }

    // Lists a verified peer and waits for its publication.
    void listPeer(const DnsSdService &peerService)
    {
        // Only the host is confirmed, not the ip4 entry, and the set is never cleared here. Hosts
        // confirmed for earlier peers stay valid unless the test resets them.
        verifier.confirmedHosts.insert(peerService.host);
        // Waits for growth instead of a fixed number, so the helper works at any point of a test.
        // Any publication ends the wait, so a test should not have another one pending when it
        // calls this.
        const auto before = publications.size();
        backend->inject(DnsSdEventKind::resolved, peerService);
        QTRY_VERIFY_WITH_TIMEOUT(publications.size() > before, 5000);
    }

    // Gives null when nothing of that kind was recorded, which tests use to show that no such
    // event was written.
    const RecordedDiagnostic *diagnostic(const QString &kind) { return diagnostics.find(kind); }
};

// Keeps the list's order, so comparing the result checks the sorting as well as the members.
QStringList ids(const QList<DiscoveredPeer> &peers)
{
    QStringList result;
    for (const auto &peer : peers)
        result.append(peer.deviceId);
    return result;
}

QStringList names(const QList<DiscoveredPeer> &peers)
{
    QStringList result;
    for (const auto &peer : peers)
        result.append(peer.displayName);
    return result;
}

// The name, port, fingerprint and platform must stay equal to what makePeerService fills in by
// default. The rows for an unchanged peer depend on it: a difference would count as a change and
// ask for verification. The last-seen time of 1000 differs from the 5000 used as "now", so a
// missing update of it shows.
DiscoveredPeer listedPeer(const QString &host, const QString &name = QStringLiteral("Peer"))
{
    DiscoveredPeer peer;
    peer.deviceId = kPeerId;
    peer.displayName = name;
    peer.host = host;
    peer.port = 49876;
    peer.certFingerprint = QStringLiteral("ab12");
    peer.platform = QStringLiteral("Linux");
    peer.lastSeenAtMs = 1000;
    return peer;
}

// Every field in one line, so that a table row shows what differs.
QString describe(const std::optional<DiscoveredPeerUpdate> &update)
{
    // No update means the service is to be skipped altogether. This differs from an update without
    // candidate hosts, which still refreshes the last-seen time.
    if (!update)
        return QStringLiteral("ignored");
    const DiscoveredPeer &peer = update->peer;
    // All values go into one arg() call, which replaces the markers in a single pass. A display
    // name that itself contains "%3" is therefore left as it is.
    QString text = QStringLiteral("%1 '%2' %3:%4 fp=%5 pf=%6 afp=%7 seen=%8")
                       .arg(peer.deviceId, peer.displayName, peer.host, QString::number(peer.port),
                           peer.certFingerprint, peer.platform,
                           peer.accountFingerprint.value_or(QStringLiteral("none")),
                           QString::number(peer.lastSeenAtMs));
    if (!update->candidateHosts.isEmpty())
        text += QStringLiteral(" verify at ") + update->candidateHosts.join(QLatin1Char(','));
    return text;
}

} // namespace

// QTest runs every private slot as a test, except that a slot ending in _data fills the table for
// the slot of the same name, which then runs once per row. Each test builds its own Fixture, so no
// state passes from one to the next.
class TestDiscoveryService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void advertisesIdentityInTxt_data();
    void advertisesIdentityInTxt();
    void txtEntriesStayWithin511Bytes();
    void txtFromTheNetwork_data();
    void txtFromTheNetwork();
    void candidateHosts_data();
    void candidateHosts();
    void ignoredServices_data();
    void ignoredServices();
    void peerUpdateFromService_data();
    void peerUpdateFromService();
    void foundServiceIsResolved();
    void newVerifiedPeerIsListedFromTxt();
    void verifiedIdentityReplacesAdvertisedValues();
    void unchangedPeerOnlyRefreshesLastSeen();
    void changedPeerUnverifiedKeepsOldData();
    void peerThatMovedIsVerifiedAgain();
    void knownPeerCandidatesStartWithPreviousHost();
    void newPeerUnverifiedIsNotListed_data();
    void newPeerUnverifiedIsNotListed();
    void fallbackHostVerificationIsRecorded();
    void failedVerificationIsTriedAgain();
    void verificationRetriesBackOffAndEnd();
    void verificationRetriesEndWithTheService_data();
    void verificationRetriesEndWithTheService();
    void lostEvents();
    void peersAreSortedByDisplayName();
    void refreshPublishesEmptyListFirst();
    void operationsRunInCallOrder();
    void startFailureReachesCallerAndChainGoesOn();
    void lateVerificationAfterStopIsDropped();
    void peerLostWhileVerifyingIsNotRestored();
    void disposeClosesTheStream();
    void networkChangeWindow();
    void networkChangeRestartFailureIsRecorded();
    void networkChangeStreamFailureIsRecorded();
};

void TestDiscoveryService::advertisesIdentityInTxt_data()
{
    QTest::addColumn<QString>("preferredIpv4");
    QTest::addColumn<std::optional<QString>>("accountFingerprint");
    QTest::addColumn<QString>("expectedIp4");
    QTest::addColumn<QString>("expectedAfp");

    QTest::newRow("address and account")
        << QStringLiteral("192.168.1.20") << std::optional<QString>(QStringLiteral("acc1"))
        << QStringLiteral("192.168.1.20") << QStringLiteral("acc1");
    // Without an address or account the expected values are empty strings, not missing entries:
    // both keys are still advertised.
    QTest::newRow("neither") << QString() << std::optional<QString>() << QString() << QString();
}

void TestDiscoveryService::advertisesIdentityInTxt()
{
    QFETCH(QString, preferredIpv4);
    QFETCH(std::optional<QString>, accountFingerprint);
    QFETCH(QString, expectedIp4);
    QFETCH(QString, expectedAfp);

    Fixture f(accountFingerprint);
    // Must be set before the start, because the address is read at that moment and not when the
    // service is constructed.
    f.ipv4 = preferredIpv4;
    f.start();

    QCOMPARE(f.backend->advertised.size(), 1);
    const DnsSdService &service = f.backend->advertised.first();
    QCOMPARE(service.name, QStringLiteral("Paxlume-My Laptop"));
    QCOMPARE(service.type, QStringLiteral("_paxlume._tcp"));
    QCOMPARE(service.port, 49876);
    // Compared by position, so the order of the keys is part of what is checked. The ip4 and afp
    // entries appear even when their values are empty.
    const QList<DnsSdTxtEntry> expected {
        {QStringLiteral("did"), kOwnId},
        {QStringLiteral("name"), QStringLiteral("My Laptop")},
        {QStringLiteral("fp"), QStringLiteral("feedface")},
        {QStringLiteral("pf"), QStringLiteral("Linux")},
        {QStringLiteral("ip4"), expectedIp4},
        {QStringLiteral("afp"), expectedAfp},
    };
    QCOMPARE(service.txt, expected);
    QCOMPARE(f.service->advertisedIpv4(), expectedIp4);
    // Advertising comes before browsing. The log entry carries the ip4 value, so later tests can
    // see from the log alone which address each start used.
    QCOMPARE(f.backend->log,
        (QStringList {QStringLiteral("advertise:") + expectedIp4, QStringLiteral("browse")}));
}

void TestDiscoveryService::txtEntriesStayWithin511Bytes()
{
    // 300 two-byte characters: "name=" + 600 bytes is too long; the value is cut from its end
    // without splitting a character.
    const QString longName(300, QChar(0x00E9));
    // Calls the builder directly because the fixture's device name is fixed and short.
    const DnsSdService service = buildDiscoveryAdvertisedService(
        kOwnId, longName, QStringLiteral("fp"), QStringLiteral("Linux"), std::nullopt, {}, 49876);
    const QString value = service.txtValue(u"name").value();
    // The key and "=" take 5 bytes, which leaves 506 for the value. At two bytes each that is 253
    // characters, so here the limit is met exactly.
    QCOMPARE(QByteArray("name=").size() + value.toUtf8().size(), 511);
    QCOMPARE(value, QString(253, QChar(0x00E9)));
    // Only the TXT value is cut. The instance name keeps all 300 characters after its prefix.
    QCOMPARE(service.name, QStringLiteral("Paxlume-") + longName);

    // "a€b" takes 1 + 3 + 1 bytes. A limit of 3 would end inside the euro sign, so only "a" is
    // left; a limit of 4 just fits both characters.
    QCOMPARE(truncateUtf8(QStringLiteral("a\u20ACb"), 3), QByteArray("a"));
    QCOMPARE(truncateUtf8(QStringLiteral("a\u20ACb"), 4), QStringLiteral("a\u20AC").toUtf8());
    // The first character needs four bytes, so nothing fits into three and the result is empty
    // instead of a broken sequence.
    QCOMPARE(truncateUtf8(QString::fromUcs4(U"\U0001F600x"), 3), QByteArray());
}

// Covers reading, where each string is limited to 255 bytes. In the "too long" row "nm=" takes 3
// of them; the 252 left hold 126 characters of two bytes each.
void TestDiscoveryService::txtFromTheNetwork_data()
{
    QTest::addColumn<QList<QByteArray>>("strings");
    QTest::addColumn<QList<DnsSdTxtEntry>>("expected");

    using Entries = QList<DnsSdTxtEntry>;
    QTest::newRow("pairs") << QList<QByteArray> {"did=abc", "ip4=10.0.0.7"}
                           << Entries {{"did", "abc"}, {"ip4", "10.0.0.7"}};
    // A string without "=" is a key with an empty value and is kept. A string with nothing before
    // "=" has no key and is dropped, as is an empty string.
    QTest::newRow("key alone") << QList<QByteArray> {"flag"} << Entries {{"flag", ""}};
    QTest::newRow("no key") << QList<QByteArray> {"=x", ""} << Entries {};
    // Only the first "=" separates key and value, so a device name may contain the sign.
    QTest::newRow("first = splits") << QList<QByteArray> {"name=a=b"} << Entries {{"name", "a=b"}};
    // 2 + 1 + 300 bytes: cut to 255 without splitting a two-byte character.
    QTest::newRow("too long") << QList<QByteArray> {"nm=" + QString(150, QChar(0x00E9)).toUtf8()}
                              << Entries {{"nm", QString(126, QChar(0x00E9))}};
    // A byte that is not valid UTF-8 becomes the replacement character. The entry is kept, so one
    // bad byte does not cost the whole name.
    QTest::newRow("broken UTF-8") << QList<QByteArray> {"name=a\xff"}
                                  << Entries {{"name", QStringLiteral("a\uFFFD")}};
}

void TestDiscoveryService::txtFromTheNetwork()
{
    QFETCH(QList<QByteArray>, strings);
    QFETCH(QList<DnsSdTxtEntry>, expected);
    QCOMPARE(parseDnsSdTxtStrings(strings), expected);
}

// The order of the expected list is the order in which the hosts are tried: where the peer was
// last listed, then the advertised host, then the ip4 entry.
void TestDiscoveryService::candidateHosts_data()
{
    QTest::addColumn<QString>("advertised");
    QTest::addColumn<QString>("ipv4");
    QTest::addColumn<std::optional<QString>>("previous");
    QTest::addColumn<QStringList>("expected");

    using Opt = std::optional<QString>;
    QTest::newRow("previous, advertised, ip4")
        << "10.0.0.8"
        << "10.0.0.9" << Opt("10.0.0.7") << QStringList {"10.0.0.7", "10.0.0.8", "10.0.0.9"};
    // All three sources name the same host, one of them with spaces around it. Trimming comes
    // before the comparison, so the host is tried once and not three times.
    QTest::newRow("duplicates once") << "10.0.0.7"
                                     << " 10.0.0.7 " << Opt("10.0.0.7") << QStringList {"10.0.0.7"};
    QTest::newRow("sanitised before comparing") << "[::ffff:10.0.0.7]"
                                                << "10.0.0.7" << Opt() << QStringList {"10.0.0.7"};
    // A link-local address with a scope, an empty string and a name with a space all drop out. An
    // empty result is a valid answer, not an error.
    QTest::newRow("unusable left out") << "fe80::1%eth0"
                                       << "" << Opt("my host") << QStringList {};
    // The final dot of a fully qualified name is removed, so the expected host is "peer.local".
    QTest::newRow("host name and ip4")
        << "peer.local."
        << "10.0.0.9" << Opt() << QStringList {"peer.local", "10.0.0.9"};
    QTest::newRow("no previous") << "10.0.0.8"
                                 << "10.0.0.9" << Opt() << QStringList {"10.0.0.8", "10.0.0.9"};
}

void TestDiscoveryService::candidateHosts()
{
    QFETCH(QString, advertised);
    QFETCH(QString, ipv4);
    QFETCH(std::optional<QString>, previous);
    QFETCH(QStringList, expected);
    QCOMPARE(buildDiscoveryCandidateHosts(advertised, ipv4, previous), expected);
}

// Each row must be dropped before verification: by a missing or own device id, or because no host
// remains that could belong to another device.
void TestDiscoveryService::ignoredServices_data()
{
    QTest::addColumn<DnsSdService>("service");

    QTest::newRow("no did") << makePeerService(QString(), "10.0.0.7", "10.0.0.7");
    QTest::newRow("empty did") << makePeerService(QStringLiteral(""), "10.0.0.7", "10.0.0.7");
    QTest::newRow("own did") << makePeerService(kOwnId, "10.0.0.7", "10.0.0.7");
    // Both the host and the ip4 entry are this device's own address. If only one of them were, the
    // peer would still be verified, as a row of peerUpdateFromService shows.
    QTest::newRow("only own advertised address") << makePeerService(kPeerId, kOwnIpv4, kOwnIpv4);
    QTest::newRow("only loopback") << makePeerService(kPeerId, "127.0.0.1", "::1");
    QTest::newRow("no usable host") << makePeerService(kPeerId, "fe80::1", "");
}

void TestDiscoveryService::ignoredServices()
{
    QFETCH(DnsSdService, service);
    Fixture f;
    f.start();
    // Nearly all the hosts in the rows would pass verification, fe80::1 being the exception. A
    // peer that is not listed has therefore been filtered out by the service and not refused by
    // the verifier.
    f.verifier.confirmedHosts = {"10.0.0.7", kOwnIpv4, "127.0.0.1", "::1", "10.0.0.9"};

    f.backend->inject(DnsSdEventKind::resolved, service);
    // A later, valid peer shows that the ignored one was neither verified nor published.
    f.backend->inject(DnsSdEventKind::resolved, makePeerService(kOtherId, "10.0.0.9", "10.0.0.9"));
    QTRY_COMPARE_WITH_TIMEOUT(f.publications.size(), 1, 5000);
    QCOMPARE(ids(f.publications.first()), QStringList {kOtherId});
    // The list of calls proves more than the publications do: a service that was verified and then
    // dropped would leave its host here.
    QCOMPARE(f.verifier.calledHosts(), QStringList {"10.0.0.9"});
}

// The three outcomes are no update, an update without hosts (only seen again) and an update with
// hosts to verify. The rows cover each outcome for new and for known peers.
void TestDiscoveryService::peerUpdateFromService_data()
{
    QTest::addColumn<DnsSdService>("service");
    QTest::addColumn<std::optional<DiscoveredPeer>>("previous");
    QTest::addColumn<std::optional<DiscoveredPeerUpdate>>("expected");

    using Previous = std::optional<DiscoveredPeer>;
    using Update = std::optional<DiscoveredPeerUpdate>;
    // Must equal the time that peerUpdateFromService passes as a literal, or every row with an
    // update fails.
    const qint64 now = 5000;
    const auto seenNow = [now](DiscoveredPeer peer) {
        peer.lastSeenAtMs = now;
        return peer;
    };
    // Builds an update that asks for verification. The peer in it already carries the new
    // last-seen time, even though no host has confirmed it yet.
    const auto toVerify = [&](DiscoveredPeer peer, QStringList hosts) {
        return Update(DiscoveredPeerUpdate {seenNow(std::move(peer)), std::move(hosts)});
    };

    QTest::newRow("no did") << makePeerService(QString(), "10.0.0.8", "10.0.0.9") << Previous()
                            << Update();
    QTest::newRow("own did") << makePeerService(kOwnId, "10.0.0.8", "10.0.0.9") << Previous()
                             << Update();
    // One address is this device's own and the other is loopback, so nothing is left that could be
    // another device.
    QTest::newRow("only own addresses")
        << makePeerService(kPeerId, kOwnIpv4, "127.0.0.1") << Previous() << Update();
    // For a new peer the first candidate also becomes the peer's host; the second is only listed
    // as one to try.
    QTest::newRow("new peer") << makePeerService(kPeerId, "10.0.0.8", "10.0.0.9") << Previous()
                              << toVerify(listedPeer("10.0.0.8"), {"10.0.0.8", "10.0.0.9"});
    // The own address is not removed from the candidates when another host is present. It even
    // stays first and becomes the peer's host until a verification decides.
    QTest::newRow("own address among the candidates") << makePeerService(kPeerId, kOwnIpv4,
        "10.0.0.9") << Previous() << toVerify(listedPeer(kOwnIpv4), {kOwnIpv4, "10.0.0.9"});

    // An afp of one space is trimmed to nothing and counts as no account. The name falls back to
    // the instance name, the platform to "unknown", and the certificate fingerprint stays empty.
    DnsSdService bare = makePeerService(kPeerId, "10.0.0.8", "");
    bare.txt = {{QStringLiteral("did"), kPeerId}, {QStringLiteral("afp"), QStringLiteral(" ")}};
    DiscoveredPeer fromInstanceName = listedPeer("10.0.0.8", QStringLiteral("Paxlume-Peer"));
    fromInstanceName.certFingerprint.clear();
    fromInstanceName.platform = QStringLiteral("unknown");
    QTest::newRow("no name, pf or fp in TXT")
        << bare << Previous() << toVerify(fromInstanceName, {"10.0.0.8"});

    DiscoveredPeer withAccount = listedPeer("10.0.0.8");
    withAccount.accountFingerprint = QStringLiteral("acc");
    QTest::newRow("account fingerprint")
        << makePeerService(kPeerId, "10.0.0.8", "", QStringLiteral("Peer"), 49876,
               QStringLiteral("ab12"), QStringLiteral("Linux"), QStringLiteral(" acc "))
        << Previous() << toVerify(withAccount, {"10.0.0.8"});

    // The empty host list means that nothing has to be verified. Only the last-seen time moves,
    // from 1000 to 5000.
    QTest::newRow("known peer, unchanged: only seen again")
        << makePeerService(kPeerId, "10.0.0.8", "10.0.0.9") << Previous(listedPeer("10.0.0.8"))
        << Update(DiscoveredPeerUpdate {seenNow(listedPeer("10.0.0.8")), {}});
    // The advertised host is a name the peer was not listed under, but its ip4 entry still matches
    // the listed host. One match is enough for the peer not to count as moved.
    QTest::newRow("known peer, still announced by its ip4: only seen again")
        << makePeerService(kPeerId, "peer.local", "10.0.0.9") << Previous(listedPeer("10.0.0.9"))
        << Update(DiscoveredPeerUpdate {seenNow(listedPeer("10.0.0.9")), {}});
    // A changed display name alone asks for a new verification, although the host and port are the
    // same.
    QTest::newRow("known peer, renamed")
        << makePeerService(kPeerId, "10.0.0.8", "", QStringLiteral("Renamed"))
        << Previous(listedPeer("10.0.0.8"))
        << toVerify(listedPeer("10.0.0.8", QStringLiteral("Renamed")), {"10.0.0.8"});
    DiscoveredPeer otherPort = listedPeer("10.0.0.8");
    otherPort.port = 50000;
    QTest::newRow("known peer, other port")
        << makePeerService(kPeerId, "10.0.0.8", "", QStringLiteral("Peer"), 50000)
        << Previous(listedPeer("10.0.0.8")) << toVerify(otherPort, {"10.0.0.8"});
    QTest::newRow("known peer that moved: previous host first")
        << makePeerService(kPeerId, "10.0.0.8", "10.0.0.9") << Previous(listedPeer("10.0.0.7"))
        << toVerify(listedPeer("10.0.0.7"), {"10.0.0.7", "10.0.0.8", "10.0.0.9"});
    // The announced host equals the listed one, which would otherwise mean "only seen again".
    // Since this address now belongs to the local device, the entry has to be verified anew.
    QTest::newRow("known peer listed at what is now this device's address")
        << makePeerService(kPeerId, kOwnIpv4, "10.0.0.9") << Previous(listedPeer(kOwnIpv4))
        << toVerify(listedPeer(kOwnIpv4), {kOwnIpv4, "10.0.0.9"});
}

void TestDiscoveryService::peerUpdateFromService()
{
    QFETCH(DnsSdService, service);
    QFETCH(std::optional<DiscoveredPeer>, previous);
    QFETCH(std::optional<DiscoveredPeerUpdate>, expected);
    // The updates are compared as text, so a failing row prints every field of both sides.
    QCOMPARE(describe(discoveredPeerUpdate(service, previous, kOwnId, kOwnIpv4, 5000)),
        describe(expected));
}

// A found event here carries only name, type and domain. Without a host or TXT entries there is
// nothing to verify, so the backend must be asked to resolve the service first.
void TestDiscoveryService::foundServiceIsResolved()
{
    Fixture f;
    f.start();
    DnsSdService found;
    found.name = QStringLiteral("Paxlume-Peer");
    found.type = QStringLiteral("_paxlume._tcp");
    found.domain = QStringLiteral("local");
    f.backend->inject(DnsSdEventKind::found, found);
    QTRY_COMPARE_WITH_TIMEOUT(f.backend->resolveRequests.size(), 1, 5000);
    QCOMPARE(f.backend->resolveRequests.first(), found);
    QVERIFY(f.verifier.calls.isEmpty());
}

void TestDiscoveryService::newVerifiedPeerIsListedFromTxt()
{
    Fixture f;
    f.start();
    // The spaces around the fingerprint and the account are there on purpose: the listed peer must
    // hold the trimmed values.
    f.listPeer(makePeerService(
        kPeerId, "10.0.0.7", "10.0.0.7", "Desk", 50000, " cafe ", "Android", " acc "));

    // A reference into the fixture's list of publications. It must not be used after the next
    // listPeer(), which appends to that list and may move its contents.
    const QList<DiscoveredPeer> &peers = f.publications.last();
    QCOMPARE(peers.size(), 1);
    const DiscoveredPeer &peer = peers.first();
    QCOMPARE(peer.deviceId, kPeerId);
    QCOMPARE(peer.displayName, QStringLiteral("Desk"));
    QCOMPARE(peer.host, QStringLiteral("10.0.0.7"));
    QCOMPARE(peer.port, 50000);
    QCOMPARE(peer.certFingerprint, QStringLiteral("cafe"));
    QCOMPARE(peer.platform, QStringLiteral("Android"));
    QCOMPARE(peer.accountFingerprint, std::optional<QString>(QStringLiteral("acc")));
    QCOMPARE(peer.lastSeenAtMs, f.clock.nowMs());
    QCOMPARE(f.service->currentPeers().size(), 1);

    // Absent TXT keys: the instance name stands in for the name, "unknown" for the platform.
    DnsSdService bare;
    bare.name = QStringLiteral("Paxlume-Bare");
    bare.host = QStringLiteral("10.0.0.8");
    bare.port = 49876;
    bare.txt = {{QStringLiteral("did"), kOtherId}};
    f.listPeer(bare);
    // A copy, not a reference. The index is 1 because the list is sorted by name and "Desk" comes
    // before "Paxlume-Bare".
    const DiscoveredPeer other = f.publications.last().value(1);
    QCOMPARE(other.deviceId, kOtherId);
    QCOMPARE(other.displayName, QStringLiteral("Paxlume-Bare"));
    QCOMPARE(other.platform, QStringLiteral("unknown"));
    QCOMPARE(other.certFingerprint, QString());
    QCOMPARE(other.accountFingerprint, std::nullopt);
}

void TestDiscoveryService::verifiedIdentityReplacesAdvertisedValues()
{
    Fixture f;
    f.start();
    // Set before the peer is announced, because the verifier reads it while answering.
    f.verifier.answeredDisplayName = QStringLiteral("Real Name");
    f.listPeer(makePeerService(kPeerId, "10.0.0.7", "10.0.0.7", "Advertised"));
    QCOMPARE(names(f.publications.last()), QStringList {"Real Name"});
}

void TestDiscoveryService::unchangedPeerOnlyRefreshesLastSeen()
{
    Fixture f;
    f.start();
    const DnsSdService service = makePeerService(kPeerId, "10.0.0.7", "10.0.0.7");
    f.listPeer(service);
    const qint64 firstSeen = f.clock.nowMs();

    // Moves the clock so that a refreshed last-seen time can be told apart from the first one.
    f.clock.advanceMs(5000);
    f.backend->inject(DnsSdEventKind::updated, service);
    // The next publication comes from another peer, so none came from the unchanged one.
    f.listPeer(makePeerService(kOtherId, "10.0.0.9", "10.0.0.9", "Other"));
    // One publication for each of the two peers. A third would mean that merely seeing the
    // unchanged peer again had been published.
    QCOMPARE(f.publications.size(), 2);
    QCOMPARE(f.verifier.calledHosts(), (QStringList {"10.0.0.7", "10.0.0.9"}));
    const auto peers = f.service->currentPeers();
    const auto peer = std::find_if(
        peers.begin(), peers.end(), [](const auto &p) { return p.deviceId == kPeerId; });
    QVERIFY(peer != peers.end());
    // The service's own list has the new time although no list was published for it, so listeners
    // may hold an older last-seen value until the next publication.
    QCOMPARE(peer->lastSeenAtMs, firstSeen + 5000);
}

void TestDiscoveryService::changedPeerUnverifiedKeepsOldData()
{
    Fixture f;
    f.start();
    f.listPeer(makePeerService(kPeerId, "10.0.0.7", "10.0.0.7", "Desk", 49876, "oldfp"));
    // From here every verification fails. The changed fingerprint below asks for a new one, which
    // then cannot succeed.
    f.verifier.confirmedHosts.clear();
    const qint64 verifiedAtMs = f.clock.nowMs();

    f.clock.advanceMs(1000);
    f.backend->inject(DnsSdEventKind::updated,
        makePeerService(kPeerId, "10.0.0.7", "10.0.0.7", "Desk", 49876, "newfp"));
    // The list is published even though the verification failed, but with the old fingerprint: an
    // unconfirmed announcement must not replace verified data.
    QTRY_COMPARE_WITH_TIMEOUT(f.publications.size(), 2, 5000);
    const DiscoveredPeer peer = f.publications.last().value(0);
    QCOMPARE(peer.certFingerprint, QStringLiteral("oldfp"));
    // Seen last where it was verified, whatever announced its id since.
    QCOMPARE(peer.lastSeenAtMs, verifiedAtMs);
    // One host only: no exhausted event.
    QVERIFY(!f.diagnostic("discovery_peer_verification_exhausted"));
}

void TestDiscoveryService::peerThatMovedIsVerifiedAgain()
{
    Fixture f;
    f.start();
    f.listPeer(makePeerService(kPeerId, "10.0.0.7", "10.0.0.7"));
    // Drops the call made by listPeer(), so the comparison below holds only what the two updates
    // caused.
    f.verifier.calls.clear();

    // Still announcing the old address in TXT ip4: unchanged, nothing verified.
    f.backend->inject(DnsSdEventKind::updated, makePeerService(kPeerId, "10.0.0.8", "10.0.0.7"));
    // Announcing only the new address: the old one is tried first, then the new one.
    f.verifier.confirmedHosts = {"10.0.0.8"};
    f.backend->inject(DnsSdEventKind::updated, makePeerService(kPeerId, "10.0.0.8", "10.0.0.8"));
    QTRY_COMPARE_WITH_TIMEOUT(f.publications.size(), 2, 5000);
    // Had the first update been verified as well, its calls would stand here too and the list
    // would be longer than two.
    QCOMPARE(f.verifier.calledHosts(), (QStringList {"10.0.0.7", "10.0.0.8"}));
    QCOMPARE(f.publications.last().value(0).host, QStringLiteral("10.0.0.8"));
    QVERIFY(f.diagnostic("discovery_peer_verified_on_fallback_host"));
}

void TestDiscoveryService::knownPeerCandidatesStartWithPreviousHost()
{
    Fixture f;
    f.start();
    f.listPeer(makePeerService(kPeerId, "10.0.0.7", "10.0.0.7", "Desk", 49876, "fp1"));
    f.verifier.calls.clear();
    f.verifier.confirmedHosts = {"10.0.0.9"};

    // The peer was listed at .7 and now announces .8 and .9, so there are three candidates. Only
    // .9 is confirmed, which makes the service go through all of them.
    f.backend->inject(DnsSdEventKind::updated,
        makePeerService(kPeerId, "10.0.0.8", "10.0.0.9", "Desk", 49876, "fp2"));
    QTRY_COMPARE_WITH_TIMEOUT(f.publications.size(), 2, 5000);
    QCOMPARE(f.verifier.calledHosts(), (QStringList {"10.0.0.7", "10.0.0.8", "10.0.0.9"}));
    // The host that answered is the one published, along with the new fingerprint, since this time
    // the identity was confirmed.
    QCOMPARE(f.publications.last().value(0).host, QStringLiteral("10.0.0.9"));
    QCOMPARE(f.publications.last().value(0).certFingerprint, QStringLiteral("fp2"));
}

void TestDiscoveryService::newPeerUnverifiedIsNotListed_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("ipv4");
    QTest::addColumn<bool>("exhaustedRecorded");

    // Host and ip4 are the same address, so there is a single candidate. The exhausted event is
    // recorded only when several hosts were tried and all failed.
    QTest::newRow("one host") << "10.0.0.7"
                              << "10.0.0.7" << false;
    QTest::newRow("two hosts") << "10.0.0.7"
                               << "10.0.0.8" << true;
}

void TestDiscoveryService::newPeerUnverifiedIsNotListed()
{
    QFETCH(QString, host);
    QFETCH(QString, ipv4);
    QFETCH(bool, exhaustedRecorded);

    Fixture f;
    f.start();
    // The host is padded with spaces, while the diagnostic below must show it trimmed.
    f.backend->inject(DnsSdEventKind::resolved, makePeerService(kPeerId, " " + host + " ", ipv4));
    // The first publication belongs to this second peer, so the failed one published nothing. The
    // diagnostic check that follows relies on the first peer's failure being dealt with by then.
    f.listPeer(makePeerService(kOtherId, "10.0.0.20", "10.0.0.20", "Other"));
    QCOMPARE(f.publications.size(), 1);
    QCOMPARE(ids(f.publications.first()), QStringList {kOtherId});

    const RecordedDiagnostic *exhausted = f.diagnostic("discovery_peer_verification_exhausted");
    QCOMPARE(exhausted != nullptr, exhaustedRecorded);
    if (exhausted) {
        QCOMPARE(exhausted->message,
            QStringLiteral("Discovered peer verification failed across all candidate hosts."));
        QCOMPARE(exhausted->level, QStringLiteral("info"));
        // candidate_hosts joins the hosts in the order they were tried, separated by commas
        // without spaces.
        const QVariantMap expected {{"peer_device_id", kPeerId},
            {"candidate_hosts", host + "," + ipv4}, {"advertised_host", host},
            {"advertised_ipv4", ipv4}};
        QCOMPARE(exhausted->context, expected);
    }
}

void TestDiscoveryService::failedVerificationIsTriedAgain()
{
    Fixture f;
    f.start();
    f.backend->inject(DnsSdEventKind::resolved, makePeerService(kPeerId, "10.0.0.7", "10.0.0.7"));
    // The first attempt fails because no host is confirmed yet. The retry timer that follows runs
    // on the manual scheduler, so no real time has to pass.
    QTRY_COMPARE_WITH_TIMEOUT(f.verifier.answered, 1, 5000);
    QVERIFY(f.publications.isEmpty());

    // The device answers in time now: listed without announcing anything new.
    f.scheduler.advanceMs(kDiscoveryVerificationRetryFirstDelayMs - 1);
    // One millisecond before the delay ends there must still be only the first call. The next
    // millisecond triggers the retry.
    QCOMPARE(f.verifier.calls.size(), 1);
    f.verifier.confirmedHosts.insert(QStringLiteral("10.0.0.7"));
    f.scheduler.advanceMs(1);
    QTRY_COMPARE_WITH_TIMEOUT(f.publications.size(), 1, 5000);
    QCOMPARE(ids(f.publications.last()), QStringList {kPeerId});
    // A success ends the retries: no further timer stays behind for a peer that is already listed.
    QCOMPARE(f.scheduler.pendingTimerCount(), 0);
}

void TestDiscoveryService::verificationRetriesBackOffAndEnd()
{
    Fixture f;
    f.start();
    f.backend->inject(DnsSdEventKind::resolved, makePeerService(kPeerId, "10.0.0.7", "10.0.0.7"));
    QTRY_COMPARE_WITH_TIMEOUT(f.verifier.answered, 1, 5000);
    qint64 delayMs = kDiscoveryVerificationRetryFirstDelayMs;
    for (int retry = 1; retry <= kDiscoveryVerificationRetries; ++retry) {
        // The next retry is measured from the failure of the last one, and the delay doubles each
        // time: with a first delay of d, the waits are d, 2d, 4d and so on.
        QCOMPARE(f.scheduler.nextDueMs(), f.clock.nowMs() + delayMs);
        f.scheduler.advanceMs(delayMs);
        // Waits for the retry to be answered before the next due time is read, because the
        // following timer is set only after a failure. The total is the first attempt plus the
        // retries so far.
        QTRY_COMPARE_WITH_TIMEOUT(f.verifier.answered, 1 + retry, 5000);
        delayMs *= 2;
    }
    // After the last allowed retry no timer is set, so an unreachable peer does not keep the
    // service busy for ever.
    QCOMPARE(f.scheduler.pendingTimerCount(), 0);
    QVERIFY(f.publications.isEmpty());
}

void TestDiscoveryService::verificationRetriesEndWithTheService_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("service lost") << "lost";
    QTest::newRow("discovery refreshed") << "refresh";
    QTest::newRow("discovery stopped") << "stop";
}

void TestDiscoveryService::verificationRetriesEndWithTheService()
{
    QFETCH(QString, end);

    Fixture f;
    f.start();
    const DnsSdService peer = makePeerService(kPeerId, "10.0.0.7", "10.0.0.7");
    f.backend->inject(DnsSdEventKind::resolved, peer);
    QTRY_COMPARE_WITH_TIMEOUT(f.verifier.answered, 1, 5000);
    // Makes sure a retry is really pending. Otherwise the check for zero timers further down would
    // pass without testing anything.
    QCOMPARE(f.scheduler.pendingTimerCount(), 1);
    if (end == QLatin1String("lost"))
        f.backend->inject(DnsSdEventKind::lost, peer);
    else if (end == QLatin1String("refresh"))
        awaitResult(f.service->refresh());
    else
        awaitResult(f.service->stop());
    QTRY_COMPARE_WITH_TIMEOUT(f.scheduler.pendingTimerCount(), 0, 5000);
    // Goes far past the first delay, so a timer that had survived would fire now. The short real
    // wait after it lets the event loop run any verification started that way.
    f.scheduler.advanceMs(kDiscoveryVerificationRetryFirstDelayMs * 64);
    QTest::qWait(20);
    QCOMPARE(f.verifier.calls.size(), 1);
}

void TestDiscoveryService::fallbackHostVerificationIsRecorded()
{
    Fixture f;
    f.start();
    // Only the second candidate is confirmed, so the first must fail before the peer can be
    // listed.
    f.verifier.confirmedHosts = {"10.0.0.8"};
    f.backend->inject(DnsSdEventKind::resolved, makePeerService(kPeerId, "10.0.0.7", "10.0.0.8"));
    QTRY_COMPARE_WITH_TIMEOUT(f.publications.size(), 1, 5000);
    QCOMPARE(f.publications.first().value(0).host, QStringLiteral("10.0.0.8"));

    const RecordedDiagnostic *fallback = f.diagnostic("discovery_peer_verified_on_fallback_host");
    QVERIFY(fallback);
    QCOMPARE(fallback->message,
        QStringLiteral("Discovered peer verification succeeded on a fallback host."));
    const QVariantMap expected {{"peer_device_id", kPeerId}, {"verified_host", "10.0.0.8"},
        {"verified_host_index", qint64(1)}, {"candidate_hosts", "10.0.0.7,10.0.0.8"},
        {"advertised_host", "10.0.0.7"}, {"advertised_ipv4", "10.0.0.8"}};
    QCOMPARE(fallback->context, expected);
}

void TestDiscoveryService::lostEvents()
{
    Fixture f;
    f.start();
    f.listPeer(makePeerService(kPeerId, "10.0.0.7", "10.0.0.7"));

    // Without a did nothing changes; with an unknown did the list is still published.
    f.backend->inject(DnsSdEventKind::lost, makePeerService(QString(), "10.0.0.7", "10.0.0.7"));
    f.backend->inject(DnsSdEventKind::lost, makePeerService(kOtherId, "10.0.0.9", "10.0.0.9"));
    // Two lost events were sent but only one publication is added, which is how the one without a
    // device id shows no effect.
    QTRY_COMPARE_WITH_TIMEOUT(f.publications.size(), 2, 5000);
    QCOMPARE(ids(f.publications.at(1)), QStringList {kPeerId});

    // No host is given at all: a lost service is matched by its device id alone.
    f.backend->inject(DnsSdEventKind::lost, makePeerService(kPeerId, "", ""));
    QTRY_COMPARE_WITH_TIMEOUT(f.publications.size(), 3, 5000);
    QVERIFY(f.publications.at(2).isEmpty());
    QVERIFY(f.service->currentPeers().isEmpty());
}

void TestDiscoveryService::peersAreSortedByDisplayName()
{
    Fixture f;
    f.start();
    // The peers are added in an order that differs from the sorted one, so a list kept in order of
    // arrival would fail.
    f.listPeer(makePeerService(kPeerId, "10.0.0.7", "10.0.0.7", "beta"));
    f.listPeer(makePeerService(kOtherId, "10.0.0.8", "10.0.0.8", "Zulu"));
    f.listPeer(makePeerService(
        QStringLiteral("44444444-4444-4444-8444-444444444444"), "10.0.0.9", "10.0.0.9", "Alpha"));
    // Plain UTF-16 code-unit order: capitals before small letters.
    QCOMPARE(names(f.publications.last()), (QStringList {"Alpha", "Zulu", "beta"}));
    QCOMPARE(names(f.service->currentPeers()), (QStringList {"Alpha", "Zulu", "beta"}));
}

void TestDiscoveryService::refreshPublishesEmptyListFirst()
{
    Fixture f;
    f.start();
    f.listPeer(makePeerService(kPeerId, "10.0.0.7", "10.0.0.7"));
    // Changed before the refresh, so the log shows that a refresh reads the address again and does
    // not reuse the one from the start.
    f.ipv4 = QStringLiteral("10.0.0.6");

    awaitResult(f.service->refresh());
    QTRY_COMPARE_WITH_TIMEOUT(f.publications.size(), 2, 5000);
    QVERIFY(f.publications.at(1).isEmpty());
    // Teardown runs in reverse: browsing ends before advertising does, and both are over before
    // the new advertisement begins.
    QCOMPARE(f.backend->log,
        (QStringList {"advertise:10.0.0.5", "browse", "unbrowse", "unadvertise",
            "advertise:10.0.0.6", "browse"}));
    // Exactly one is left, so the refresh released the old advertisement and did not add a second
    // one beside it.
    QCOMPARE(f.backend->liveAdvertisers, 1);

    // The list is rebuilt from new events.
    f.listPeer(makePeerService(kPeerId, "10.0.0.7", "10.0.0.7"));
    QCOMPARE(ids(f.publications.last()), QStringList {kPeerId});
}

void TestDiscoveryService::operationsRunInCallOrder()
{
    Fixture f;
    // Not awaited one by one: each waits for the one before.
    const auto start = observe(f.service->start());
    const auto refresh = observe(f.service->refresh());
    // Only the last operation is awaited. When it is done the two before it must be done too,
    // which the checks that follow depend on.
    awaitResult(f.service->stop());
    QVERIFY(start->succeeded());
    QVERIFY(refresh->succeeded());
    // Shows whole operations one after the other: start, then the stop and start of the refresh,
    // then the final stop. Overlapping operations would mix these entries.
    QCOMPARE(f.backend->log,
        (QStringList {"advertise:10.0.0.5", "browse", "unbrowse", "unadvertise",
            "advertise:10.0.0.5", "browse", "unbrowse", "unadvertise"}));
    QCOMPARE(f.backend->liveAdvertisers, 0);

    // Stopped: network changes reach nobody.
    f.ipv4 = QStringLiteral("10.0.0.6");
    f.emitNetworkChange();
    // A second stop queues behind any check that the event might have caused, so such a check
    // would already have read the address when the count is compared.
    awaitResult(f.service->stop());
    // One read for the start and one for the refresh. The network change after the stop added
    // none.
    QCOMPARE(f.ipv4Reads, 2);
}

void TestDiscoveryService::startFailureReachesCallerAndChainGoesOn()
{
    Fixture f;
    f.backend->failAdvertising = true;
    // The error goes to whoever awaits the start. The operations below must still run, so a
    // failure may not block the queue behind it.
    QVERIFY_THROWS_EXCEPTION(DnsSdError, awaitResult(f.service->start()));

    f.backend->failAdvertising = false;
    f.backend->failBrowsing = true;
    try {
        awaitResult(f.service->refresh());
        QFAIL("refresh should fail");
    } catch (const DnsSdError &error) {
        // The message is compared to be sure that browsing failed. Advertising had worked by then,
        // so the failure comes halfway through a start.
        QCOMPARE(QString::fromUtf8(error.what()),
            QStringLiteral("Avahi could not browse for services: Bad state"));
    }

    f.backend->failBrowsing = false;
    // A stop after the half-finished refresh must leave no advertisement alive, which the count of
    // zero confirms.
    awaitResult(f.service->stop());
    QCOMPARE(f.backend->liveAdvertisers, 0);
    f.start();
    QCOMPARE(f.backend->liveAdvertisers, 1);
}

void TestDiscoveryService::lateVerificationAfterStopIsDropped()
{
    Fixture f;
    f.start();
    f.verifier.confirmedHosts = {"10.0.0.7"};
    f.verifier.holdAnswers = true;
    f.backend->inject(DnsSdEventKind::resolved, makePeerService(kPeerId, "10.0.0.7", "10.0.0.7"));
    // Makes sure the verification has really begun and is being held before the service is
    // stopped.
    QTRY_COMPARE_WITH_TIMEOUT(f.verifier.calls.size(), 1, 5000);

    // Returns while the answer is still held, so a stop does not wait for running verifications.
    // Their results have to be recognised as outdated when they arrive.
    awaitResult(f.service->stop());
    f.verifier.releaseAnswers();
    QTRY_COMPARE_WITH_TIMEOUT(f.verifier.answered, 1, 5000);
    // Start again: the first list published afterwards comes from the new session only.
    f.start();
    f.listPeer(makePeerService(kOtherId, "10.0.0.9", "10.0.0.9"));
    // The late answer confirmed kPeerId, so a service that accepted it would have published a list
    // with that peer. The stop itself published nothing, as no peer was listed yet.
    QCOMPARE(f.publications.size(), 1);
    QCOMPARE(ids(f.publications.first()), QStringList {kOtherId});
}

void TestDiscoveryService::peerLostWhileVerifyingIsNotRestored()
{
    Fixture f;
    f.start();
    f.listPeer(makePeerService(kPeerId, "10.0.0.7", "10.0.0.7", "Desk", 49876, "fp1"));
    // The held answer will be a refusal. For a known peer that normally means its old data is kept
    // and published, which must not bring back a peer that has gone in the meantime.
    f.verifier.confirmedHosts.clear();
    f.verifier.holdAnswers = true;
    f.backend->inject(DnsSdEventKind::updated,
        makePeerService(kPeerId, "10.0.0.7", "10.0.0.7", "Desk", 49876, "fp2"));
    QTRY_COMPARE_WITH_TIMEOUT(f.verifier.calls.size(), 2, 5000);
    f.backend->inject(DnsSdEventKind::lost, makePeerService(kPeerId, "10.0.0.7", "10.0.0.7"));
    // The lost event takes effect while the verification is still held: the second publication is
    // the list without the peer.
    QTRY_COMPARE_WITH_TIMEOUT(f.publications.size(), 2, 5000);

    f.verifier.releaseAnswers();
    // Releasing also ended the holding, so this new peer is verified at once. Its list must
    // contain it alone.
    f.listPeer(makePeerService(kOtherId, "10.0.0.9", "10.0.0.9"));
    QCOMPARE(ids(f.publications.last()), QStringList {kOtherId});
}

void TestDiscoveryService::disposeClosesTheStream()
{
    Fixture f;
    f.start();
    f.listPeer(makePeerService(kPeerId, "10.0.0.7", "10.0.0.7"));
    // Confirmed in advance, so the late answer would list this peer if the service still accepted
    // it.
    f.verifier.confirmedHosts.insert("10.0.0.9");
    f.verifier.holdAnswers = true;
    f.backend->inject(DnsSdEventKind::resolved, makePeerService(kOtherId, "10.0.0.9", "10.0.0.9"));
    QTRY_COMPARE_WITH_TIMEOUT(f.verifier.calls.size(), 2, 5000);

    // Finishes although one verification is still held, so a running check cannot block the
    // shutdown.
    awaitResult(f.service->dispose());
    QTRY_VERIFY_WITH_TIMEOUT(f.streamClosed, 5000);
    // The stop cleared the list: that empty list is the last one published.
    QCOMPARE(f.publications.size(), 2);
    QVERIFY(f.publications.last().isEmpty());
    QCOMPARE(f.backend->liveAdvertisers, 0);

    // A verification that answers late and a second dispose change nothing.
    f.verifier.releaseAnswers();
    // Waits until the held call has resumed; only after that does an unchanged count of
    // publications prove anything.
    QTRY_COMPARE_WITH_TIMEOUT(f.verifier.answered, 2, 5000);
    awaitResult(f.service->dispose());
    QCOMPARE(f.publications.size(), 2);
    QVERIFY(f.service->currentPeers().isEmpty());
}

void TestDiscoveryService::networkChangeWindow()
{
    Fixture f;
    f.start();
    // A start reads the address once. The counts below build on this number.
    QCOMPARE(f.ipv4Reads, 1);

    // The first check always runs; the address is unchanged, so nothing restarts.
    f.emitNetworkChange();
    QTRY_COMPARE_WITH_TIMEOUT(f.ipv4Reads, 2, 5000);

    // 1 s later the address changed, but the event falls inside the 1,500 ms window. A refresh
    // queued behind it shows that it read nothing (the refresh reads once).
    f.clock.advanceMs(1000);
    f.ipv4 = QStringLiteral("10.0.0.6");
    f.emitNetworkChange();
    awaitResult(f.service->refresh());
    // One read each for the start, the first check and the refresh. A check that ran inside the
    // window would have made it four.
    QCOMPARE(f.ipv4Reads, 3);

    // Past the window: the change is seen and advertising restarts with the new address.
    f.clock.advanceMs(600);
    f.ipv4 = QStringLiteral("10.0.0.7");
    f.emitNetworkChange();
    // The third advertisement, after those of the start and the refresh. 1,000 + 600 = 1,600 ms
    // have passed since the first check, so the window is over. The event skipped at 1,000 ms did
    // not begin a new window, or this one would be skipped as well.
    QTRY_COMPARE_WITH_TIMEOUT(f.backend->advertised.size(), 3, 5000);
    // Only one more read, so the restart advertises the address that the check found and does not
    // ask again.
    QCOMPARE(f.ipv4Reads, 4);
    QCOMPARE(f.backend->advertised.last().txtValue(u"ip4"),
        std::optional<QString>(QStringLiteral("10.0.0.7")));
    QCOMPARE(f.service->advertisedIpv4(), QStringLiteral("10.0.0.7"));
    // The restart may still be about to browse when its advertisement is seen. The stop queues
    // behind it, so the log is complete when it is compared.
    awaitResult(f.service->stop());
    QCOMPARE(f.backend->log,
        (QStringList {"advertise:10.0.0.5", "browse", "unbrowse", "unadvertise",
            "advertise:10.0.0.6", "browse", "unbrowse", "unadvertise", "advertise:10.0.0.7",
            "browse", "unbrowse", "unadvertise"}));
    QVERIFY(f.diagnostics.records().isEmpty());
}

void TestDiscoveryService::networkChangeRestartFailureIsRecorded()
{
    Fixture f;
    f.start();
    f.ipv4 = QStringLiteral("10.0.0.6");
    // Set only after the start, so the first advertisement works and it is the restart that fails.
    f.backend->failAdvertising = true;
    f.emitNetworkChange();
    // Nobody awaits a restart caused by a network change, so the diagnostic is the only place
    // where its failure can be seen.
    QTRY_VERIFY_WITH_TIMEOUT(f.diagnostic("discovery_restart_failed"), 5000);
    const RecordedDiagnostic *failed = f.diagnostic("discovery_restart_failed");
    QCOMPARE(failed->message, QStringLiteral("Discovery restart after network change failed."));
    QCOMPARE(failed->level, QStringLiteral("error"));
    QVERIFY(failed->error);
    QCOMPARE(describeFailure(failed->error),
        QStringLiteral("The Avahi daemon (avahi-daemon) is not running."));

    // The failure went no further; the next address change is checked again and the chain
    // still runs operations.
    f.backend->failAdvertising = false;
    // Longer than the 1,500 ms window counted from the first check; without it the next event
    // would be skipped.
    f.clock.advanceMs(2000);
    f.ipv4 = QStringLiteral("10.0.0.7");
    f.emitNetworkChange();
    // The start and this restart make two. The failed attempt in between added no entry to the
    // list.
    QTRY_COMPARE_WITH_TIMEOUT(f.backend->advertised.size(), 2, 5000);
    QCOMPARE(f.backend->advertised.last().txtValue(u"ip4"),
        std::optional<QString>(QStringLiteral("10.0.0.7")));
    awaitResult(f.service->refresh());
    QCOMPARE(f.backend->advertised.size(), 3);
}

void TestDiscoveryService::networkChangeStreamFailureIsRecorded()
{
    Fixture f;
    f.start();
    // An error on the stream is not a network change: it is recorded, and the address change below
    // is still handled.
    f.emitNetworkFailure("channel broke");
    const RecordedDiagnostic *failed = f.diagnostic("network_change_stream_failed");
    QVERIFY(failed);
    QCOMPARE(failed->message, QStringLiteral("Network change stream failed."));
    QCOMPARE(failed->level, QStringLiteral("error"));
    QCOMPARE(describeFailure(failed->error), QStringLiteral("channel broke"));

    // Listening goes on.
    f.ipv4 = QStringLiteral("10.0.0.6");
    f.emitNetworkChange();
    // The clock was not moved, yet the change is checked at once. The stream error therefore did
    // not count as a check and opened no window.
    QTRY_COMPARE_WITH_TIMEOUT(f.backend->advertised.size(), 2, 5000);
    // The restart may still be browsing: let the chain finish before the service goes, or its
    // suspended operation would never end.
    awaitResult(f.service->stop());
}

// Runs the tests with an event loop but without a GUI, which the timers and signals here need and
// which works without a display. The moc include below is required because classes with Q_OBJECT
// are defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestDiscoveryService)
#include "tst_discovery_service.moc"
