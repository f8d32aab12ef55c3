// The presence rules without a network: the ping's batches and verdicts over a probe that
// answers on a later loop turn, how a ping is merged into a live peer list that changed while
// it ran, and the pause helpers.

#include "support/async_test_support.h"

#include "core/async/clock.h"
#include "core/services/sync_peer_presence_service.h"

#include <QHash>
#include <QTest>

#include <stdexcept>

using namespace paxlume;
using namespace paxlume::test;

// Runs SyncPeerPresenceService on peers built from an index, so each expected id, host, pin and
// token can be derived from that index. A ping passes through a scripted probe and yields a
// snapshot, which most ping tests inspect first. Several then hand it to reconcilePingSnapshot
// together with a previous reachable set and the peer list as it stands by then, which need not be
// the list that was pinged. The registration below lets a data row carry a probe result inside a
// QVariant.
Q_DECLARE_METATYPE(PeerHealthProbeResult)

namespace {

// The default clock and the discovery records both stand at this time. It lies far above the
// stored times of makePeer, so a restamped record can't be mistaken for an untouched one.
constexpr qint64 kStartMs = 1'700'000'000'000;

PairedPeer makePeer(int index, const QString &platform = QStringLiteral("Linux"))
{
    PairedPeer peer;
    peer.identity = DeviceIdentity {QStringLiteral("peer-%1").arg(index),
        QStringLiteral("Peer %1").arg(index), platform, QStringLiteral("fp-%1").arg(index),
        QStringLiteral("acct")};
    peer.host = QStringLiteral("10.0.0.%1").arg(index + 1);
    peer.port = 49876;
    peer.token = QStringLiteral("token-%1").arg(index);
    // Both times are small on purpose: the concurrent edits below use 3000 and 9000, which must
    // count as later than these.
    peer.pairedAtMs = 1000;
    peer.updatedAtMs = 2000;
    return peer;
}

QList<PairedPeer> makePeers(int count)
{
    QList<PairedPeer> peers;
    for (int index = 0; index < count; ++index)
        peers.append(makePeer(index));
    return peers;
}

// Advertises exactly what is stored for the peer. A test then changes the host, the fingerprint or
// both, so that nothing else can explain the outcome.
DiscoveredPeer discoveredAs(const PairedPeer &peer)
{
    return DiscoveredPeer {peer.identity.deviceId, peer.identity.displayName, peer.host, peer.port,
        peer.identity.certFingerprint, peer.identity.platform, peer.identity.accountFingerprint,
        kStartMs};
}

// Repeats the stored platform and account fingerprint, so a ping answered with it marks the peer
// reachable without updating its record.
PeerHealthStatus healthOf(const PairedPeer &peer)
{
    return PeerHealthStatus {
        peer.identity.deviceId, peer.identity.platform, false, peer.identity.accountFingerprint};
}

// Answers each probe on a later loop turn: by default a health record of the probed device
// itself, else what the test set for its id. Logs "+id" and "-id" as probes start and end.
struct FakeProbe {
    QHash<QString, PeerHealthProbeResult> answers;
    // Ids whose probe throws instead of returning a result. This is checked before the answers, so
    // an id in both throws.
    QSet<QString> malformed;
    QStringList events;
    // The peers as the ping handed them over. Their host shows which endpoint the ping chose,
    // which may differ from the stored one.
    QList<PairedPeer> targets;
    int inFlight = 0;
    int maxInFlight = 0;

    // The returned callable keeps a pointer to this object, so the FakeProbe must outlive the ping
    // that uses it.
    SyncPeerPresenceService::HealthProbe probe()
    {
        return [this](PairedPeer peer) { return run(this, std::move(peer)); };
    }
    // A static coroutine that takes its state as parameters: these are kept in the coroutine
    // frame, while captures of a coroutine lambda would die with the lambda object.
    static QCoro::Task<PeerHealthProbeResult> run(FakeProbe *self, PairedPeer peer)
    {
        const QString id = peer.identity.deviceId;
        self->targets.append(peer);
        self->events.append(QLatin1Char('+') + id);
        // Counted before the first suspension, so the maximum includes each probe that has started
        // and not yet resumed.
        self->maxInFlight = std::max(self->maxInFlight, ++self->inFlight);
        // Suspending here lets the rest of a batch start. Without it each probe would run to its
        // end at once, maxInFlight would stay at 1 and the batch order could not be seen.
        co_await laterTurn();
        --self->inFlight;
        self->events.append(QLatin1Char('-') + id);
        // The throw comes after the counter and the "-id" entry are updated, so a failing probe
        // still counts as ended.
        if (self->malformed.contains(id))
            throw std::runtime_error("health answer of the wrong JSON kinds");
        co_return self->answers.value(id, healthOf(peer));
    }
};

// Waits for the whole ping and returns its snapshot. A test that must act while probes are out
// calls pingPeers directly instead.
PeerPingSnapshot ping(FakeProbe &probe, QList<PairedPeer> peers,
    QList<DiscoveredPeer> discovered = {}, QStringList controlConnected = {},
    const Clock *clock = nullptr)
{
    // The ping receives a pointer to the clock, and a static one stays valid however long the
    // coroutine holds it.
    static const ManualClock fixedClock(kStartMs);
    return awaitResult(SyncPeerPresenceService::pingPeers(probe.probe(), std::move(discovered),
        std::move(peers), std::move(controlConnected), clock ? clock : &fixedClock));
}

// Keeps the list's order, so comparing two results checks the order as well as the members.
QStringList ids(const QList<PairedPeer> &peers)
{
    QStringList list;
    for (const PairedPeer &peer : peers)
        list.append(peer.identity.deviceId);
    return list;
}

} // namespace

// The slots share no member state; each builds its own peers and probes. The slots with a _data
// partner run once per row of it.
class TestSyncPeerPresenceService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ninePeersGoInBatchesOfFour();
    void controlConnectedPeerIsNotProbed();
    void verdicts_data();
    void verdicts();
    void discoveryMovesThePeerOnlyWhereItsPinAnswers();
    void reconcileKeepsConcurrentChanges_data();
    void reconcileKeepsConcurrentChanges();
    void reachableSetFollowsTheNewList();
    void pauseHelpers();
    void remoteDesktopPauseState();
};

// Nine peers make two full batches and a last one of a single peer, which covers the remainder
// too.
void TestSyncPeerPresenceService::ninePeersGoInBatchesOfFour()
{
    FakeProbe probe;
    const QList<PairedPeer> peers = makePeers(9);
    const PeerPingSnapshot snapshot = ping(probe, peers);

    // Exactly 4 shows both halves of the rule: fewer would mean the probes don't overlap as they
    // should, more that the limit is broken.
    QCOMPARE(probe.maxInFlight, 4);
    // Each batch starts only after every probe of the one before ended.
    QStringList expected;
    // The expected log reads +0 +1 +2 +3 -0 -1 -2 -3, then the same for 4 to 7, then +8 -8. A
    // sliding window of four would fail here, because +4 would come before -3.
    for (const auto &batch : {QList {0, 1, 2, 3}, QList {4, 5, 6, 7}, QList {8}}) {
        for (int index : batch)
            expected.append(QStringLiteral("+peer-%1").arg(index));
        for (int index : batch)
            expected.append(QStringLiteral("-peer-%1").arg(index));
    }
    QCOMPARE(probe.events, expected);
    QCOMPARE(snapshot.reachableDeviceIds.size(), 9);
    QVERIFY(snapshot.revokedDeviceIds.isEmpty());
    QCOMPARE(ids(snapshot.peers), ids(peers));
}

void TestSyncPeerPresenceService::controlConnectedPeerIsNotProbed()
{
    FakeProbe probe;
    const QList<PairedPeer> peers = makePeers(2);
    DiscoveredPeer moved = discoveredAs(peers.at(0));
    moved.host = QStringLiteral("10.9.9.9");
    // The connected ids also hold one that belongs to no paired peer, which must not disturb the
    // ping.
    const PeerPingSnapshot snapshot
        = ping(probe, peers, {moved}, {peers.at(0).identity.deviceId, QStringLiteral("stranger")});

    QCOMPARE(ids(probe.targets), QStringList {QStringLiteral("peer-1")});
    // The open control link alone makes the device reachable, as no probe was sent to it.
    QVERIFY(snapshot.reachableDeviceIds.contains(QStringLiteral("peer-0")));
    // Its endpoint stays as it was for this ping, although discovery shows another.
    QCOMPARE(snapshot.peers.at(0).host, peers.at(0).host);
    QVERIFY(SyncPeerPresenceService::samePairedPeer(snapshot.peers.at(0), peers.at(0)));
}

// The columns after the answer are what is expected of peer-0 once the snapshot has been
// reconciled. "updated" means that the record changed and got a new time, not merely that the
// device answered.
void TestSyncPeerPresenceService::verdicts_data()
{
    QTest::addColumn<QVariant>("answer"); // PeerHealthProbeResult; invalid: a malformed answer
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<bool>("revoked");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("accountFingerprint"); // null: none
    QTest::addColumn<bool>("updated");

    const PairedPeer peer = makePeer(0);
    // Fills in just the answer column and returns the row, so each caller must stream the other
    // five values in column order. No answer becomes an invalid QVariant, which verdicts() turns
    // into a throwing probe.
    const auto row
        = [](const char *name, std::optional<PeerHealthProbeResult> answer) -> QTestData & {
        return QTest::newRow(name) << (answer ? QVariant::fromValue(*answer) : QVariant());
    };
    // The one row that revokes. Platform and fingerprint stay null because the peer is gone and
    // verdicts() returns before comparing them.
    row("unauthorized", PeerHealthProbeResult(PeerHealthProbeFailure::unauthorized))
        << false << true << QString() << QString() << false;
    // Another certificate at the stored address proves nothing of the device: kept.
    row("identity mismatch", PeerHealthProbeResult(PeerHealthProbeFailure::identityMismatch))
        << false << false << QStringLiteral("Linux") << QStringLiteral("acct") << false;
    row("offline", PeerHealthProbeResult(PeerHealthProbeFailure::offline))
        << false << false << QStringLiteral("Linux") << QStringLiteral("acct") << false;
    row("malformed answer", std::nullopt)
        << false << false << QStringLiteral("Linux") << QStringLiteral("acct") << false;
    // The answer names a different device id, so it neither makes peer-0 reachable nor lets its
    // platform, Android, replace the stored Linux.
    row("another device answers",
        PeerHealthProbeResult(PeerHealthStatus {
            QStringLiteral("someone-else"), QStringLiteral("Android"), false, std::nullopt}))
        << false << false << QStringLiteral("Linux") << QStringLiteral("acct") << false;
    // Reachable but not updated: updatedAtMs must stay at 2000, so a routine ping doesn't count as
    // a change to the peer list.
    row("unchanged", PeerHealthProbeResult(healthOf(peer)))
        << true << false << QStringLiteral("Linux") << QStringLiteral("acct") << false;
    row("new platform",
        PeerHealthProbeResult(PeerHealthStatus {
            peer.identity.deviceId, QStringLiteral("Windows"), false, QStringLiteral("acct")}))
        << true << false << QStringLiteral("Windows") << QStringLiteral("acct") << true;
    row("new account fingerprint",
        PeerHealthProbeResult(PeerHealthStatus {
            peer.identity.deviceId, QStringLiteral("Linux"), false, QStringLiteral("acct-2")}))
        << true << false << QStringLiteral("Linux") << QStringLiteral("acct-2") << true;
    // A missing fingerprint in a valid answer is news, not a gap: the stored "acct" must be
    // removed and the record restamped.
    row("account fingerprint cleared",
        PeerHealthProbeResult(PeerHealthStatus {
            peer.identity.deviceId, QStringLiteral("Linux"), false, std::nullopt}))
        << true << false << QStringLiteral("Linux") << QString() << true;
}

void TestSyncPeerPresenceService::verdicts()
{
    QFETCH(QVariant, answer);
    QFETCH(bool, reachable);
    QFETCH(bool, revoked);
    QFETCH(QString, platform);
    QFETCH(QString, accountFingerprint);
    QFETCH(bool, updated);

    // The second peer gets the default answer, which shows that a bad result for the first doesn't
    // spoil the rest of its batch.
    const QList<PairedPeer> peers = makePeers(2);
    const QString id = peers.at(0).identity.deviceId;
    FakeProbe probe;
    if (answer.isValid())
        probe.answers.insert(id, answer.value<PeerHealthProbeResult>());
    else
        probe.malformed.insert(id);
    // Five seconds past the default clock, so the stamp checked below must come from the clock
    // passed in.
    ManualClock clock(kStartMs + 5000);
    const PeerPingSnapshot snapshot = ping(probe, peers, {}, {}, &clock);

    QCOMPARE(snapshot.reachableDeviceIds.contains(id), reachable);
    QCOMPARE(snapshot.revokedDeviceIds.contains(id), revoked);
    // The other device is not affected.
    QVERIFY(snapshot.reachableDeviceIds.contains(peers.at(1).identity.deviceId));
    QCOMPARE(ids(snapshot.peers).contains(id), !revoked);

    // The live list is the one that was pinged, so nothing stands in the way of the snapshot's
    // changes. The merge with a changed list has its own test.
    const ReconciledPeerPresenceState state
        = SyncPeerPresenceService::reconcilePingSnapshot({}, peers, snapshot);
    QCOMPARE(state.revokedDeviceIds, revoked ? QStringList {id} : QStringList {});
    QCOMPARE(state.peersChanged, revoked || updated);
    // Holds in each row: the previous set is empty and peer-1 is reachable, whatever happened to
    // peer-0.
    QVERIFY(state.reachableChanged);
    // After a revocation index 0 would be peer-1, so the checks below must not run.
    if (revoked) {
        QCOMPARE(ids(state.peers), QStringList {peers.at(1).identity.deviceId});
        return;
    }
    const PairedPeer &after = state.peers.at(0);
    QCOMPARE(after.identity.platform, platform);
    // A null string in the row stands for no fingerprint at all, hence isNull() and not isEmpty().
    QCOMPARE(after.identity.accountFingerprint,
        accountFingerprint.isNull() ? std::nullopt : std::optional(accountFingerprint));
    // An updated record carries the ping's time, 1'700'000'005'000; the others keep 2000.
    QCOMPARE(after.updatedAtMs, updated ? clock.nowMs() : peers.at(0).updatedAtMs);
    QCOMPARE(after.token, peers.at(0).token);
}

// Four peers fit in one batch and start in list order, so probe.targets can be read by the same
// index as peers.
void TestSyncPeerPresenceService::discoveryMovesThePeerOnlyWhereItsPinAnswers()
{
    const QList<PairedPeer> peers = makePeers(4);
    DiscoveredPeer answering = discoveredAs(peers.at(0));
    answering.host = QStringLiteral("10.1.1.1");
    // Its advertised pin matches like that of the first peer, but its probe is answered with
    // offline: the new address is tried and then not kept.
    DiscoveredPeer silent = discoveredAs(peers.at(1));
    silent.host = QStringLiteral("10.1.1.2");
    // Any host can advertise a device's id: with another certificate, or with none, it moves
    // nothing, re-pins nothing and revokes nothing.
    DiscoveredPeer spoofed = discoveredAs(peers.at(2));
    spoofed.host = QStringLiteral("10.6.6.6");
    spoofed.certFingerprint = QStringLiteral("fp-spoofer");
    DiscoveredPeer blank = discoveredAs(peers.at(3));
    blank.host = QStringLiteral("10.6.6.7");
    blank.certFingerprint.clear();

    FakeProbe probe;
    probe.answers.insert(
        peers.at(1).identity.deviceId, PeerHealthProbeResult(PeerHealthProbeFailure::offline));
    const PeerPingSnapshot snapshot = ping(probe, peers, {answering, silent, spoofed, blank});

    QCOMPARE(probe.targets.at(0).host, answering.host);
    QCOMPARE(probe.targets.at(1).host, silent.host);
    // The pin handed to the probe is the stored one in all four cases, whatever the advertisement
    // claimed.
    for (int index = 0; index < 4; ++index) {
        QCOMPARE(probe.targets.at(index).identity.certFingerprint,
            peers.at(index).identity.certFingerprint);
    }
    QCOMPARE(probe.targets.at(2).host, peers.at(2).host);
    QCOMPARE(probe.targets.at(3).host, peers.at(3).host);
    QVERIFY(snapshot.revokedDeviceIds.isEmpty());
    // The move is kept where the pinned probe answered; elsewhere the stored endpoint stays.
    QCOMPARE(snapshot.peers.at(0).host, answering.host);
    // Moving the endpoint is a change to the record, so it is stamped with the ping's clock.
    QCOMPARE(snapshot.peers.at(0).updatedAtMs, kStartMs);
    for (int index = 1; index < 4; ++index)
        QVERIFY(SyncPeerPresenceService::samePairedPeer(snapshot.peers.at(index), peers.at(index)));
    // Peers 2 and 3 were probed at their stored hosts and answered there, so a false advertisement
    // doesn't make them look offline. Only peer-1 is missing.
    QCOMPARE(snapshot.reachableDeviceIds,
        (QSet<QString> {peers.at(0).identity.deviceId, peers.at(2).identity.deviceId,
            peers.at(3).identity.deviceId}));
}

void TestSyncPeerPresenceService::reconcileKeepsConcurrentChanges_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("revokingAnswer");
    QTest::addColumn<bool>("stillPaired");
    QTest::newRow("unpaired meanwhile") << QStringLiteral("unpair") << false << false;
    QTest::newRow("unpaired meanwhile, answer 401") << QStringLiteral("unpair") << true << false;
    // The refusal concerns the token that the ping started with. The pairing made since then has
    // another token and must survive it.
    QTest::newRow("paired again with a new token, old token refused")
        << QStringLiteral("repair") << true << true;
    // Both sides changed the same peer: the live list its host, the ping its platform. The live
    // record wins whole, so the platform is not merged in.
    QTest::newRow("new endpoint seen meanwhile, platform answered")
        << QStringLiteral("move") << false << true;
    QTest::newRow("renamed meanwhile") << QStringLiteral("rename") << false << true;
}

void TestSyncPeerPresenceService::reconcileKeepsConcurrentChanges()
{
    QFETCH(QString, change);
    QFETCH(bool, revokingAnswer);
    QFETCH(bool, stillPaired);

    QList<PairedPeer> live = makePeers(2);
    const PairedPeer before = live.at(0);
    const QString id = before.identity.deviceId;
    FakeProbe probe;
    probe.answers.insert(id,
        revokingAnswer ? PeerHealthProbeResult(PeerHealthProbeFailure::unauthorized)
                       : PeerHealthProbeResult(PeerHealthStatus {
                           id, QStringLiteral("Windows"), false, QStringLiteral("acct")}));
    // Starts the ping without waiting for it, so the code below can edit the list in between. The
    // system clock will do because no stamp is compared here.
    auto running = observe(
        SyncPeerPresenceService::pingPeers(probe.probe(), {}, live, {}, &Clock::system()));
    // Guards the test itself: had the ping already ended, the edits below would not be concurrent
    // and the checks would prove nothing.
    QVERIFY(!running->done);

    // While the probes are out, the live list changes.
    PairedPeer changed = before;
    if (change == QLatin1String("unpair")) {
        live.removeFirst();
    } else if (change == QLatin1String("repair")) {
        changed.token = QStringLiteral("new-token");
        changed.pairedAtMs = 9000;
        changed.updatedAtMs = 9000;
        live[0] = changed;
    } else if (change == QLatin1String("move")) {
        changed.host = QStringLiteral("10.4.4.4");
        changed.updatedAtMs = 3000;
        live[0] = changed;
    } else {
        // Unlike the other edits, a rename leaves updatedAtMs at 2000. The ping's result is still
        // accepted for this record, and has to be merged into it without losing the name.
        changed.customName = QStringLiteral("Desk");
        live[0] = changed;
    }
    // A device paired meanwhile stays.
    live.append(makePeer(7));

    // Spins the event loop, which the suspended probes need in order to resume.
    QVERIFY(QTest::qWaitFor([&] { return running->done; }));
    const ReconciledPeerPresenceState state
        = SyncPeerPresenceService::reconcilePingSnapshot({}, live, *running->value);
    QCOMPARE(ids(state.peers).contains(id), stillPaired);
    QVERIFY(ids(state.peers).contains(QStringLiteral("peer-7")));
    // Holds for the rows with a refusal too: one device is already unpaired, the other has been
    // paired anew, so neither may be reported as revoked.
    QVERIFY(state.revokedDeviceIds.isEmpty());
    if (!stillPaired)
        return;
    // The edits replace the entry in place and the extra peer is appended, so the device is still
    // at index 0.
    const PairedPeer &after = state.peers.at(0);
    if (change == QLatin1String("rename")) {
        // The ping's platform update lands, with the name given meanwhile.
        QCOMPARE(after.identity.platform, QStringLiteral("Windows"));
        QCOMPARE(after.customName, std::optional(QStringLiteral("Desk")));
    } else {
        // The newer version is neither reverted nor removed; the next ping looks again.
        QVERIFY(SyncPeerPresenceService::samePairedPeer(after, changed));
    }
}

// The snapshot finds peer-0 and peer-1 reachable and peer-2 offline. Both merges below reuse it
// with different live state.
void TestSyncPeerPresenceService::reachableSetFollowsTheNewList()
{
    const QList<PairedPeer> peers = makePeers(3);
    FakeProbe probe;
    probe.answers.insert(
        QStringLiteral("peer-2"), PeerHealthProbeResult(PeerHealthProbeFailure::offline));
    const PeerPingSnapshot snapshot = ping(probe, peers);

    // The same members in another order: unchanged.
    auto state = SyncPeerPresenceService::reconcilePingSnapshot(
        {QStringLiteral("peer-1"), QStringLiteral("peer-0")}, peers, snapshot);
    QVERIFY(!state.reachableChanged);
    QVERIFY(!state.peersChanged);
    // A reachable device unpaired meanwhile leaves the set.
    state = SyncPeerPresenceService::reconcilePingSnapshot(
        {QStringLiteral("peer-0"), QStringLiteral("peer-1")}, peers.mid(1), snapshot);
    // peers.mid(1) drops peer-0, so its good answer no longer counts. Against the previous set of
    // two, the remaining one is a change.
    QCOMPARE(state.reachableDeviceIds, QSet<QString> {QStringLiteral("peer-1")});
    QVERIFY(state.reachableChanged);
}

void TestSyncPeerPresenceService::pauseHelpers()
{
    // The odd spellings are the point: " macOS " still counts as a desktop despite its spaces, the
    // lower-case "android" is in neither list, and neither is iOS.
    const QList<PairedPeer> peers {makePeer(0, QStringLiteral("Android")),
        makePeer(1, QStringLiteral(" macOS ")), makePeer(2, QStringLiteral("android")),
        makePeer(3, QStringLiteral("Linux")), makePeer(4, QStringLiteral("iOS")),
        makePeer(5, QStringLiteral("Android"))};
    QCOMPARE(ids(SyncPeerPresenceService::pairedAndroidPeers(peers)),
        (QStringList {QStringLiteral("peer-0"), QStringLiteral("peer-5")}));
    QCOMPARE(ids(SyncPeerPresenceService::pairedDesktopPeers(peers)),
        (QStringList {QStringLiteral("peer-1"), QStringLiteral("peer-3")}));

    // The pause flag takes effect for the Linux identity and is ignored for the Android one, even
    // when it is set.
    DeviceIdentity identity = makePeer(9, QStringLiteral("Linux")).identity;
    QVERIFY(SyncPeerPresenceService::isLocalOutboundPaused(identity, true));
    QVERIFY(!SyncPeerPresenceService::isLocalOutboundPaused(identity, false));
    identity.platform = QStringLiteral("Android");
    QVERIFY(!SyncPeerPresenceService::isLocalOutboundPaused(identity, true));
}

void TestSyncPeerPresenceService::remoteDesktopPauseState()
{
    // Desktops by index: 0 paused, 1 running, 2 unreachable, 3 answers as a phone.
    const auto fetch = [](PairedPeer peer) -> QCoro::Task<PeerHealthStatus> {
        // The coroutine is an inner lambda without captures, called at once. Its peer is a
        // parameter and so lives in the coroutine frame after the lambda object is gone.
        return [](PairedPeer peer) -> QCoro::Task<PeerHealthStatus> {
            co_await laterTurn();
            const QString id = peer.identity.deviceId;
            if (id == QLatin1String("peer-2"))
                throw HttpException(QStringLiteral("GET /health failed"));
            PeerHealthStatus status = healthOf(peer);
            status.paused = id == QLatin1String("peer-0");
            if (id == QLatin1String("peer-3"))
                status.platform = QStringLiteral("Android");
            co_return status;
        }(std::move(peer));
    };
    // Each list starts with an Android peer, so a call with no indexes still has a paired device
    // but no desktop.
    const auto stateOf = [&](QList<int> indexes) {
        QList<PairedPeer> peers {makePeer(9, QStringLiteral("Android"))};
        for (int index : indexes)
            peers.append(makePeer(index));
        return awaitResult(SyncPeerPresenceService::fetchRemoteDesktopPauseState(fetch, peers));
    };
    // No paired desktop gives a definite false, whereas desktops that give no usable answer, as in
    // the next two cases, leave the state unknown.
    QCOMPARE(stateOf({}), std::optional(false));
    QCOMPARE(stateOf({2}), std::optional<bool>());
    QCOMPARE(stateOf({3}), std::optional<bool>());
    // One running desktop is enough for a definite false, although another can't be reached.
    QCOMPARE(stateOf({1, 2}), std::optional(false));
    // A single paused desktop decides the result, even when it comes last, after a running one and
    // an unreachable one.
    QCOMPARE(stateOf({1, 2, 0}), std::optional(true));
}

// A core application without a GUI is enough: the tests need just its event loop, to resume
// suspended coroutines.
QTEST_GUILESS_MAIN(TestSyncPeerPresenceService)
#include "tst_sync_peer_presence_service.moc"
