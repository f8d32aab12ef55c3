// Where devices are reached, as pure rules: a paired device and a pending pairing follow what
// discovery lists only where the listed host presented the certificate they are pinned to, a
// repeated pair request renews a pending pairing without changing whom it trusts, an approval
// tries the request's address before the discovered one, and of two devices that ask each other at
// once the one whose id sorts first in UTF-16 code units stays the requester.

#include "core/async/scheduler.h"
#include "core/services/sync_exceptions.h"
#include "core/services/sync_pairing_coordinator.h"
#include "core/services/sync_peer_presence_service.h"
#include "support/fake_pairing_context.h"

#include <QTest>

using namespace paxlume;

namespace {

// Runs the address rules from two sides. Two static functions of SyncPeerPresenceService get table
// rows and have their results compared, and a SyncPairingCoordinator over a fake context first
// gets pending pairings and then a discovery list, a repeated request or a request from the
// opposite side. The coordinator tests share one order: set up the state, zero the change counter
// if it is checked, act, then compare both what moved and what had to stay. Time comes from a
// manual clock, so expiries are compared as exact numbers.
constexpr qint64 kNowMs = 1'700'000'000'000;

DiscoveredPeer discoveredPeer(const QString &host, qint64 port, const QString &fingerprint,
    const QString &name = QStringLiteral("Phone"),
    std::optional<QString> account = QStringLiteral("acct"))
{
    DiscoveredPeer peer;
    peer.accountFingerprint = std::move(account);
    peer.deviceId = QStringLiteral("peer-1");
    peer.displayName = name;
    peer.host = host;
    peer.port = port;
    peer.certFingerprint = fingerprint;
    peer.platform = QStringLiteral("Android");
    peer.lastSeenAtMs = kNowMs;
    return peer;
}

// The timestamps 1 and 2 differ from each other and from kNowMs, so a refresh that stamps the
// wrong one shows up. The custom name differs from the display name for the same reason: a new
// name from discovery must not land in it.
PairedPeer pairedPeer()
{
    PairedPeer peer;
    peer.identity = DeviceIdentity {QStringLiteral("peer-1"), QStringLiteral("Phone"),
        QStringLiteral("Android"), QStringLiteral("aa11"), QStringLiteral("acct")};
    peer.host = QStringLiteral("10.0.0.5");
    peer.port = 49876;
    peer.token = QStringLiteral("token");
    peer.pairedAtMs = 1;
    peer.updatedAtMs = 2;
    peer.customName = QStringLiteral("My phone");
    return peer;
}

using Candidates = QList<QStringList>;

// A pairing coordinator of the local device "local" at kNowMs, counting its notifications.
struct CoordinatorBed {
    // The body runs after the members are built, so the coordinator already exists when the clock
    // is set. What a test does through it afterwards is dated from kNowMs.
    CoordinatorBed() { scheduler.manualClock().setNowMs(kNowMs); }

    // The member order matters. Members are built from top to bottom and destroyed in reverse, so
    // the scheduler outlives the coordinator that was given a reference to it.
    ManualScheduler scheduler;
    std::unique_ptr<test::FakePairingContext> ownedContext
        = std::make_unique<test::FakePairingContext>(DeviceIdentity {QStringLiteral("local"),
            QStringLiteral("Desk"), QStringLiteral("Linux"), QStringLiteral("cc33"), std::nullopt});
    // Has to be bound before the next member moves the pointer away. The move hands over ownership
    // but leaves the context at its place on the heap, so the reference stays good while that
    // object lives; ownedContext itself is null from then on.
    int &notified = ownedContext->changes;
    SyncPairingCoordinator coordinator {std::move(ownedContext), scheduler};
};

} // namespace

// Qt Test runs a slot once per row of the slot with the same name plus _data. QFETCH looks a
// column up by name and needs the exact type it was declared with, which is why the numbers in the
// rows are wrapped in qint64: a plain literal would be stored as int.
class TestSyncPeerEndpoints : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void approvalCandidates_data()
    {
        QTest::addColumn<QString>("requestHost");
        QTest::addColumn<qint64>("requestPort");
        QTest::addColumn<bool>("isDiscovered");
        QTest::addColumn<QString>("discoveredHost");
        QTest::addColumn<qint64>("discoveredPort");
        // Each candidate as {source, host, port}.
        QTest::addColumn<Candidates>("expected");

        const QString request = QStringLiteral("request_route");
        const QString discovery = QStringLiteral("discovery_route");
        QTest::newRow("request only") << "10.0.0.7" << qint64(49876) << false << QString()
                                      << qint64(0) << Candidates {{request, "10.0.0.7", "49876"}};
        QTest::newRow("request, then discovery")
            << "10.0.0.7" << qint64(40000) << true << "10.0.0.8" << qint64(49876)
            << Candidates {{request, "10.0.0.7", "40000"}, {discovery, "10.0.0.8", "49876"}};
        QTest::newRow("the same endpoint once")
            << "::ffff:10.0.0.7" << qint64(49876) << true << "10.0.0.7" << qint64(49876)
            << Candidates {{request, "10.0.0.7", "49876"}};
        QTest::newRow("same host, other port")
            << "10.0.0.7" << qint64(40000) << true << "10.0.0.7" << qint64(49876)
            << Candidates {{request, "10.0.0.7", "40000"}, {discovery, "10.0.0.7", "49876"}};
        // Port 0 cannot be connected to, so the request yields no candidate and discovery moves up
        // to first place.
        QTest::newRow("request without a port")
            << "10.0.0.7" << qint64(0) << true << "10.0.0.8" << qint64(49876)
            << Candidates {{discovery, "10.0.0.8", "49876"}};
        QTest::newRow("link-local request address")
            << "fe80::1%eth0" << qint64(49876) << true << "[10.0.0.8]" << qint64(49876)
            << Candidates {{discovery, "10.0.0.8", "49876"}};
        // Each side fails for its own reason, an empty host with a usable port and a usable host
        // with port -1. The result is an empty list and not an error.
        QTest::newRow("nowhere to go")
            << "" << qint64(49876) << true << "10.0.0.8" << qint64(-1) << Candidates {};
    }

    void approvalCandidates()
    {
        QFETCH(QString, requestHost);
        QFETCH(qint64, requestPort);
        QFETCH(bool, isDiscovered);
        QFETCH(QString, discoveredHost);
        QFETCH(qint64, discoveredPort);
        QFETCH(Candidates, expected);
        const auto discovered = isDiscovered
            ? std::optional(discoveredPeer(discoveredHost, discoveredPort, QStringLiteral("aa11")))
            : std::nullopt;
        // Flattened to strings so that one comparison covers the source, host, port, number and
        // order of the candidates.
        Candidates actual;
        for (const PairingEndpointCandidate &candidate :
            SyncPeerPresenceService::pairingApprovalCandidates(
                discovered, requestHost, requestPort)) {
            actual.append(
                {candidate.source, candidate.targetHost, QString::number(candidate.targetPort)});
        }
        QCOMPARE(actual, expected);
    }

    void pairedPeerFollowsDiscovery_data()
    {
        QTest::addColumn<bool>("isDiscovered");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("fingerprint");
        QTest::addColumn<QString>("name");
        // Empty: none.
        QTest::addColumn<QString>("account");
        // True when the stored peer is updated in any way, not just when its address changes: a
        // new name at the same host counts too.
        QTest::addColumn<bool>("moves");
        // The hosts reported to the host-cache callback, in order.
        QTest::addColumn<QStringList>("reported");

        const QString stored = QStringLiteral("10.0.0.5");
        const QString other = QStringLiteral("10.0.0.9");
        const QString pin = QStringLiteral("aa11");
        const QString phone = QStringLiteral("Phone");
        const QString acct = QStringLiteral("acct");
        QTest::newRow("not discovered")
            << false << QString() << QString() << QString() << acct << false << QStringList();
        QTest::newRow("unchanged")
            << true << stored << pin << phone << acct << false << QStringList();
        // The old host is reported first, then the new one.
        QTest::newRow("new address")
            << true << other << pin << phone << acct << true << QStringList {stored, other};
        // The host is reported twice although it did not change: an update reports the host before
        // and after it without comparing them.
        QTest::newRow("new name only") << true << stored << pin << QStringLiteral("Tablet") << acct
                                       << true << QStringList {stored, stored};
        // An absent account fingerprint clears the stored one.
        QTest::newRow("account fingerprint gone")
            << true << stored << pin << phone << QString() << true << QStringList {stored, stored};
        // The certificate matches here, so the address alone makes the refresh skip the listing.
        QTest::newRow("unusable address")
            << true << QStringLiteral("fe80::2") << pin << phone << acct << false << QStringList();
        // Another device answers to that id: the stored endpoint and certificate stay.
        QTest::newRow("another certificate")
            << true << other << QStringLiteral("bb22") << phone << acct << false << QStringList();
        // An empty fingerprint counts as a mismatch with the pin, not as a missing check.
        QTest::newRow("no certificate")
            << true << other << QString() << phone << acct << false << QStringList();
        // The certificate decides over the name as well as the address. Even at the stored host,
        // "Tablet" is not taken from a device that does not present "aa11".
        QTest::newRow("another certificate, same address, new name")
            << true << stored << QStringLiteral("bb22") << QStringLiteral("Tablet") << acct << false
            << QStringList();
    }

    void pairedPeerFollowsDiscovery()
    {
        QFETCH(bool, isDiscovered);
        QFETCH(QString, host);
        QFETCH(QString, fingerprint);
        QFETCH(QString, name);
        QFETCH(QString, account);
        QFETCH(bool, moves);
        QFETCH(QStringList, reported);

        // The table writes an absent account as an empty string. It becomes nullopt here, and the
        // same value serves as the input and as the expected result below.
        const auto accountFingerprint
            = account.isEmpty() ? std::nullopt : std::optional<QString>(account);
        QList<DiscoveredPeer> discovered;
        if (isDiscovered)
            discovered.append(discoveredPeer(host, 49876, fingerprint, name, accountFingerprint));
        const PairedPeer before = pairedPeer();
        // The refresh edits this list in place, so the untouched copy in `before` is what the
        // result is compared with.
        QList<PairedPeer> peers {before};
        QStringList hosts;
        const bool changed = SyncPeerPresenceService::refreshPeerHostsFromDiscovery(
            discovered, [&hosts](const QString &changedHost) { hosts.append(changedHost); }, peers,
            kNowMs);
        QCOMPARE(changed, moves);
        QCOMPARE(hosts, reported);
        const PairedPeer &after = peers.first();
        // Without a change the timestamp must still be 2: a pass that finds nothing new does not
        // stamp the peer. The return is needed because the checks below expect the listed values,
        // which a refused listing must not have brought in.
        if (!moves) {
            QCOMPARE(after.host, before.host);
            QCOMPARE(after.identity.certFingerprint, before.identity.certFingerprint);
            QCOMPARE(after.updatedAtMs, before.updatedAtMs);
            return;
        }
        QCOMPARE(after.host, host);
        QCOMPARE(after.identity.certFingerprint, before.identity.certFingerprint);
        QCOMPARE(after.identity.displayName, name);
        QCOMPARE(after.identity.platform, QStringLiteral("Android"));
        QCOMPARE(after.identity.accountFingerprint, accountFingerprint);
        // An update takes the time passed in, while the token, the pairing time and the user's own
        // name for the device survive it.
        QCOMPARE(after.updatedAtMs, kNowMs);
        QCOMPARE(after.token, before.token);
        QCOMPARE(after.pairedAtMs, before.pairedAtMs);
        QCOMPARE(after.customName, before.customName);
    }

    void pendingPairingsFollowDiscovery()
    {
        CoordinatorBed bed;
        ManualScheduler &scheduler = bed.scheduler;
        int &notified = bed.notified;
        SyncPairingCoordinator &coordinator = bed.coordinator;
        const DiscoveredPeer old
            = discoveredPeer(QStringLiteral("10.0.0.5"), 49876, QStringLiteral("aa11"));
        // The request comes from port 40000 while discovery lists 49876. The port check after the
        // refresh can thus tell that the listing replaced the whole endpoint and not just the
        // host.
        coordinator.handleIncomingPairRequest(
            identityOfDiscoveredPeer(old), QStringLiteral("10.0.0.5"), 40000);
        DiscoveredPeer target = old;
        target.deviceId = QStringLiteral("peer-2");
        PairingSession outgoing;
        outgoing.sessionId = QStringLiteral("out");
        outgoing.code = QStringLiteral("123456");
        outgoing.createdAtMs = kNowMs;
        outgoing.expiresAtMs = kNowMs + 60'000;
        outgoing.peer = identityOfDiscoveredPeer(target);
        coordinator.registerOutgoingSession(target, outgoing);
        const QString incomingId = coordinator.incomingSessions().first().sessionId;
        // Read once both pairings are registered, so it reflects the timer they leave behind.
        const auto dueBefore = scheduler.nextDueMs();
        // Drops the changes counted while the pairings were set up.
        notified = 0;

        // Both devices moved; the requester also has a new name.
        DiscoveredPeer moved = old;
        moved.host = QStringLiteral("10.0.0.9");
        moved.displayName = QStringLiteral("Tablet");
        DiscoveredPeer movedTarget = target;
        movedTarget.host = QStringLiteral("10.0.0.10");
        QStringList hosts;
        const auto report = [&hosts](const QString &host) { hosts.append(host); };
        // Both devices move in one call. The hosts arrive as old and new for the incoming pairing,
        // then for the outgoing one, yet the change is notified once for the whole list and not
        // once per device.
        coordinator.refreshFromDiscovery({moved, movedTarget}, report);
        QCOMPARE(hosts, (QStringList {"10.0.0.5", "10.0.0.9", "10.0.0.5", "10.0.0.10"}));
        QCOMPARE(notified, 1);
        const PendingIncomingPairing incoming = *coordinator.incomingStateFor(old.deviceId);
        QCOMPARE(incoming.host, moved.host);
        QCOMPARE(incoming.port, qint64(49876));
        QCOMPARE(incoming.session.sessionId, incomingId);
        QCOMPARE(incoming.session.peer.displayName, QStringLiteral("Tablet"));
        QCOMPARE(coordinator.outgoingStateFor(target.deviceId)->peer.host, movedTarget.host);
        QCOMPARE(coordinator.outgoingStateFor(target.deviceId)->session.code, outgoing.code);
        // No expiry changed: the timer stays as it was.
        QCOMPARE(scheduler.nextDueMs(), dueBefore);

        // The same list again, a device at an unusable address, or another host listed under
        // those ids with another certificate or none, changes nothing.
        hosts.clear();
        // The counter is not reset before these calls, so the 1 checked below is still the one
        // from the move above.
        coordinator.refreshFromDiscovery({moved, movedTarget}, report);
        DiscoveredPeer linkLocal = moved;
        linkLocal.host = QStringLiteral("fe80::3");
        coordinator.refreshFromDiscovery({linkLocal}, report);
        // The listings copy the moved devices but name a new, usable host, so an accepted one
        // would have been reported. Only the fingerprint holds them back.
        for (const QString &fingerprint : {QStringLiteral("ee99"), QString()}) {
            DiscoveredPeer impostor = moved;
            impostor.host = QStringLiteral("10.6.6.6");
            impostor.certFingerprint = fingerprint;
            DiscoveredPeer targetImpostor = impostor;
            targetImpostor.deviceId = target.deviceId;
            coordinator.refreshFromDiscovery({impostor, targetImpostor}, report);
        }
        QVERIFY(hosts.isEmpty());
        QCOMPARE(notified, 1);
        QCOMPARE(coordinator.incomingStateFor(old.deviceId)->session.peer.certFingerprint,
            old.certFingerprint);
        // An outgoing pairing holds the certificate twice, in the peer it was sent to and in the
        // session's peer, so both copies are checked.
        QCOMPARE(coordinator.outgoingStateFor(target.deviceId)->peer.certFingerprint,
            target.certFingerprint);
        QCOMPARE(coordinator.outgoingStateFor(target.deviceId)->session.peer.certFingerprint,
            target.certFingerprint);
    }

    // A repeated request renews only the expiry of the pending pairing; one that names another
    // certificate is refused, and the pending pairing stays as the first request made it.
    void repeatedRequestKeepsTheFirstRequestsCertificateAndAddress()
    {
        CoordinatorBed bed;
        ManualScheduler &scheduler = bed.scheduler;
        int &notified = bed.notified;
        SyncPairingCoordinator &coordinator = bed.coordinator;
        const DeviceIdentity requester = identityOfDiscoveredPeer(
            discoveredPeer(QStringLiteral("10.0.0.5"), 49876, QStringLiteral("aa11")));
        const PairingSession first
            = coordinator.handleIncomingPairRequest(requester, QStringLiteral("10.0.0.5"), 40000);
        // Thirty seconds pass so that a renewal can be told from the first request: the lifetime
        // counts from the new time, which puts the expiry exactly 30'000 ms later.
        scheduler.manualClock().setNowMs(kNowMs + 30'000);

        DeviceIdentity intruder = requester;
        intruder.certFingerprint = QStringLiteral("ee99");
        intruder.displayName = QStringLiteral("Intruder");
        notified = 0;
        try {
            coordinator.handleIncomingPairRequest(intruder, QStringLiteral("10.6.6.6"), 40001);
            QFAIL("a request with another certificate was taken");
        } catch (const HttpException &refused) {
            QCOMPARE(refused.message(),
                QString::fromLatin1(SyncPairingCoordinator::kPendingWithAnotherCertificateMessage));
        }
        // A refused request is not a change, so nothing is notified.
        QCOMPARE(notified, 0);

        // The same certificate with a new name and another source address. The request is
        // accepted, but neither is taken over, unlike a discovery listing, which may update both.
        DeviceIdentity renamed = requester;
        renamed.displayName = QStringLiteral("Renamed");
        const PairingSession renewed
            = coordinator.handleIncomingPairRequest(renamed, QStringLiteral("10.6.6.6"), 40001);
        QCOMPARE(renewed.sessionId, first.sessionId);
        QCOMPARE(renewed.code, first.code);
        QCOMPARE(renewed.expiresAtMs, first.expiresAtMs + 30'000);
        const PendingIncomingPairing entry = *coordinator.incomingStateFor(requester.deviceId);
        QCOMPARE(entry.host, QStringLiteral("10.0.0.5"));
        QCOMPARE(entry.port, qint64(40000));
        QCOMPARE(entry.session.peer.certFingerprint, requester.certFingerprint);
        QCOMPARE(entry.session.peer.displayName, requester.displayName);
        QCOMPARE(notified, 1);
    }

    // The remote side wins when its id sorts before the local one. With the ids swapped the answer
    // is reversed, so two devices that apply the rule to each other agree on a single requester.
    void collisionRule_data()
    {
        QTest::addColumn<QString>("local");
        QTest::addColumn<QString>("remote");
        QTest::addColumn<bool>("remoteWins");

        QTest::newRow("remote sorts first") << "b-device"
                                            << "a-device" << true;
        QTest::newRow("local sorts first") << "a-device"
                                           << "b-device" << false;
        // Code units, not a locale's order: upper case before lower case, "é" after "z".
        QTest::newRow("upper case first") << "a-device"
                                          << "B-device" << true;
        // "é" is U+00E9 and "z" is U+007A, so the local id sorts first and the remote loses, where
        // a dictionary order would put "é" near "e".
        QTest::newRow("accent after z") << "z-device"
                                        << "é-device" << false;
        // When one id is the start of the other, the shorter one sorts first.
        QTest::newRow("prefix first") << "device-1"
                                      << "device" << true;
    }

    void collisionRule()
    {
        QFETCH(QString, local);
        QFETCH(QString, remote);
        QFETCH(bool, remoteWins);
        ManualScheduler scheduler;
        const DeviceIdentity identity {local, QStringLiteral("Desk"), QStringLiteral("Linux"),
            QStringLiteral("cc33"), std::nullopt};
        SyncPairingCoordinator coordinator(
            std::make_unique<test::FakePairingContext>(identity), scheduler);
        DiscoveredPeer target
            = discoveredPeer(QStringLiteral("10.0.0.5"), 49876, QStringLiteral("aa11"));
        target.deviceId = remote;
        PairingSession outgoing;
        outgoing.sessionId = QStringLiteral("out");
        outgoing.code = QStringLiteral("123456");
        // Dated by the scheduler's own clock, so the request is still live when the opposite one
        // arrives, whatever time that clock starts at.
        outgoing.createdAtMs = scheduler.clock().nowMs();
        outgoing.expiresAtMs = outgoing.createdAtMs + 120'000;
        outgoing.peer = identityOfDiscoveredPeer(target);
        coordinator.registerOutgoingSession(target, outgoing);

        // The rule is asked directly first, then seen at work in how the coordinator treats the
        // request.
        QCOMPARE(coordinator.remoteInitiatorWins(remote), remoteWins);
        // Both outcomes are valid, depending on the row, so each branch first checks that it is
        // the expected one. If the remote wins, its request replaces the outgoing one; otherwise
        // it is refused and the outgoing one stays pending.
        try {
            coordinator.handleIncomingPairRequest(
                identityOfDiscoveredPeer(target), QStringLiteral("10.0.0.5"), 49876);
            QVERIFY(remoteWins);
            QVERIFY(!coordinator.outgoingStateFor(remote));
            QCOMPARE(coordinator.incomingSessions().size(), 1);
        } catch (const HttpException &refused) {
            QVERIFY(!remoteWins);
            QCOMPARE(refused.message(),
                QStringLiteral("Pair request already exists in the opposite direction."));
            QVERIFY(coordinator.outgoingStateFor(remote));
            QVERIFY(coordinator.incomingSessions().isEmpty());
        }
    }
};

// Starts the tests with a core application and no GUI. The include after it is needed because a
// Q_OBJECT class defined in a source file gets its meta-object code from the generated .moc.
QTEST_GUILESS_MAIN(TestSyncPeerEndpoints)
#include "tst_sync_peer_endpoints.moc"
