/*
 * Works out which paired devices are reachable, which have dropped the pairing and where they now
 * live, without keeping state of its own. pingPeers() probes a copy of the peer list and returns a
 * snapshot; since pairings can change during its waits, reconcilePingSnapshot() must then merge
 * that snapshot into the list as it is by then. Discovery data enters through
 * peerWithDiscoveredEndpoint(), which accepts it only with the stored certificate pin. The
 * remaining functions filter peers by platform, combine pause flags and list endpoints for a
 * pairing approval.
 */
#include "core/services/sync_peer_presence_service.h"

#include "core/async/when_all.h"
#include "core/logging.h"
#include "core/services/network_host_utils.h"
#include "core/services/platform_profile.h"

#include <QHash>

#include <vector>

namespace paxlume {

namespace {

constexpr QLatin1StringView kAndroidPlatform {"Android"};

// What the ping learnt of one peer.
struct ProbeOutcome {
    // Never true together with revoked. Both false means that the ping proved nothing: no answer,
    // another certificate or another device id.
    bool reachable = false;
    bool revoked = false;
    // The peer's new version, when the ping changed it.
    std::optional<PairedPeer> update;
};

// Takes its arguments by value because it runs on across waits; only the clock is a pointer and
// must outlive the ping.
QCoro::Task<ProbeOutcome> probePeer(SyncPeerPresenceService::HealthProbe probe, PairedPeer peer,
    std::optional<DiscoveredPeer> discovered, const Clock *clock)
{
    ProbeOutcome outcome;
    // Discovery may move the peer (only where its host proved the stored pin); the probe, pinned
    // to that same certificate, must answer there before the move is kept. A device advertised
    // with another certificate is probed where it was.
    PairedPeer target = peer;
    std::optional<PairedPeer> moved
        = SyncPeerPresenceService::peerWithDiscoveredEndpoint(peer, discovered, clock->nowMs());
    if (moved)
        target = *moved;

    // Starts as offline, so a probe that throws counts as no answer and cannot revoke the pairing.
    PeerHealthProbeResult result = PeerHealthProbeFailure::offline;
    try {
        result = co_await probe(target);
    } catch (const std::exception &failure) {
        // An answer that is no health record (wrong JSON kinds) says nothing of the device.
        qCDebug(lcEngine).noquote() << QStringLiteral("Paxlume: a health probe failed: ")
                + QString::fromUtf8(failure.what());
    }
    if (const auto *failure = std::get_if<PeerHealthProbeFailure>(&result)) {
        // Only a refused pair token is an answer of the device itself: the client pinned the
        // stored certificate before sending it. Another certificate at that address, or no
        // answer, leaves the pairing alone.
        outcome.revoked = *failure == PeerHealthProbeFailure::unauthorized;
        co_return outcome;
    }
    const PeerHealthStatus &status = std::get<PeerHealthStatus>(result);
    // Another device answered at this address: the peer is neither reachable nor revoked, and a
    // move found by discovery is dropped.
    if (status.deviceId != target.identity.deviceId)
        co_return outcome;
    outcome.reachable = true;
    if (moved)
        outcome.update = target;
    // The device's own answer outranks what discovery advertised. The target already holds a
    // possible move, so a peer with a new port and a new platform gets one update with both.
    if (status.platform != target.identity.platform
        || status.accountFingerprint != target.identity.accountFingerprint) {
        target.identity.platform = status.platform;
        target.identity.accountFingerprint = status.accountFingerprint;
        target.updatedAtMs = clock->nowMs();
        outcome.update = std::move(target);
    }
    co_return outcome;
}

QSet<QString> idSet(const QStringList &ids)
{
    return QSet<QString>(ids.begin(), ids.end());
}

} // namespace

// The snapshot keeps the order of the given peers. Revoked ones are missing from its peers but
// stay in probedPeers, which the reconcile step needs for comparison.
QCoro::Task<PeerPingSnapshot> SyncPeerPresenceService::pingPeers(HealthProbe probe,
    QList<DiscoveredPeer> discovered, QList<PairedPeer> peers,
    QStringList controlConnectedDeviceIds, const Clock *clock)
{
    PeerPingSnapshot snapshot;
    snapshot.probedPeers = peers;
    snapshot.reachableDeviceIds = idSet(controlConnectedDeviceIds);
    QHash<QString, DiscoveredPeer> discoveredById;
    for (const DiscoveredPeer &peer : std::as_const(discovered))
        discoveredById.insert(peer.deviceId, peer);

    // Runs parallel to peers by index; an empty entry means that the peer stays as it was.
    std::vector<std::optional<PairedPeer>> updates(std::size_t(peers.size()));
    // Batches run one after the other, the probes within one together. Were the batch size 4, ten
    // peers would go as 0 to 3, 4 to 7 and 8 to 9.
    for (qsizetype start = 0; start < peers.size(); start += kPingBatchSize) {
        const qsizetype end = std::min<qsizetype>(start + kPingBatchSize, peers.size());
        // Maps each probe back to its peer, since skipped peers leave gaps: if peer 1 of 0 to 3 is
        // control-connected, the positions are 0, 2, 3 and outcome 1 belongs to peer 2.
        std::vector<qsizetype> positions;
        std::vector<QCoro::Task<ProbeOutcome>> probes;
        for (qsizetype index = start; index < end; ++index) {
            const PairedPeer &peer = peers.at(index);
            if (snapshot.reachableDeviceIds.contains(peer.identity.deviceId))
                continue; // control-connected: reachable, and its endpoint stays
            const auto found = discoveredById.constFind(peer.identity.deviceId);
            positions.push_back(index);
            probes.push_back(probePeer(probe, peer,
                found == discoveredById.constEnd() ? std::nullopt : std::optional(*found), clock));
        }
        const std::vector<ProbeOutcome> outcomes = co_await whenAll(std::move(probes));
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const ProbeOutcome &outcome = outcomes[i];
            const QString &deviceId = peers.at(positions[i]).identity.deviceId;
            if (outcome.reachable)
                snapshot.reachableDeviceIds.insert(deviceId);
            if (outcome.revoked)
                snapshot.revokedDeviceIds.insert(deviceId);
            updates[std::size_t(positions[i])] = outcome.update;
        }
    }

    for (qsizetype index = 0; index < peers.size(); ++index) {
        const PairedPeer &peer = peers.at(index);
        if (snapshot.revokedDeviceIds.contains(peer.identity.deviceId))
            continue;
        snapshot.peers.append(updates[std::size_t(index)].value_or(peer));
    }
    co_return snapshot;
}

// Compares three versions of each peer: as probed, as the ping left it and as it is now. Only live
// peers are walked, so one that was unpaired during the ping does not come back.
ReconciledPeerPresenceState SyncPeerPresenceService::reconcilePingSnapshot(
    const QStringList &reachableDeviceIds, const QList<PairedPeer> &livePeers,
    const PeerPingSnapshot &snapshot)
{
    QHash<QString, PairedPeer> probed;
    for (const PairedPeer &peer : snapshot.probedPeers)
        probed.insert(peer.identity.deviceId, peer);
    QHash<QString, PairedPeer> pinged;
    for (const PairedPeer &peer : snapshot.peers)
        pinged.insert(peer.identity.deviceId, peer);

    ReconciledPeerPresenceState state;
    for (const PairedPeer &live : livePeers) {
        const QString &deviceId = live.identity.deviceId;
        const auto before = probed.constFind(deviceId);
        if (before == probed.constEnd()) {
            state.peers.append(live); // paired while the ping ran
            continue;
        }
        // The verdict was about this pairing only while it is still the one that was probed.
        const bool samePairing
            = live.token == before->token && live.pairedAtMs == before->pairedAtMs;
        // If the device was paired again during the ping, its token differs and the refusal
        // concerned the old one. It then falls through: the snapshot has no pinged version of a
        // revoked peer, so the live one is kept unchanged.
        if (snapshot.revokedDeviceIds.contains(deviceId) && samePairing) {
            state.revokedDeviceIds.append(deviceId);
            state.peersChanged = true;
            continue;
        }
        const auto after = pinged.constFind(deviceId);
        // The ping's own update, applied only over the version it started from: a change made
        // meanwhile (a new endpoint seen on the control link, a new pairing) wins, and the next
        // ping looks again.
        if (after != pinged.constEnd() && !samePairedPeer(*after, *before)
            && samePairedPeer(live, *before)) {
            PairedPeer updated = *after;
            // samePairedPeer() ignores the custom name, so a rename during the ping does not block
            // the update; without this line the older name would overwrite it.
            updated.customName = live.customName;
            state.peers.append(std::move(updated));
            state.peersChanged = true;
            continue;
        }
        state.peers.append(live);
    }

    // Reachable ids are cut down to the peers kept above, which drops devices that were revoked
    // here or unpaired while the ping ran.
    QSet<QString> listed;
    for (const PairedPeer &peer : std::as_const(state.peers))
        listed.insert(peer.identity.deviceId);
    for (const QString &deviceId : snapshot.reachableDeviceIds) {
        if (listed.contains(deviceId))
            state.reachableDeviceIds.insert(deviceId);
    }
    // Compared as sets, so another order or a repeated id in the caller's list is no change.
    state.reachableChanged = state.reachableDeviceIds != idSet(reachableDeviceIds);
    return state;
}

// Leaves out the custom name but includes updatedAtMs, so two versions with equal contents and
// different update times count as different.
bool SyncPeerPresenceService::samePairedPeer(const PairedPeer &a, const PairedPeer &b)
{
    return a.identity.deviceId == b.identity.deviceId
        && a.identity.displayName == b.identity.displayName
        && a.identity.platform == b.identity.platform
        && a.identity.certFingerprint == b.identity.certFingerprint
        && a.identity.accountFingerprint == b.identity.accountFingerprint && a.host == b.host
        && a.port == b.port && a.token == b.token && a.pairedAtMs == b.pairedAtMs
        && a.updatedAtMs == b.updatedAtMs;
}

QList<PairedPeer> SyncPeerPresenceService::pairedDesktopPeers(const QList<PairedPeer> &peers)
{
    QList<PairedPeer> desktops;
    for (const PairedPeer &peer : peers) {
        if (PlatformProfile::isDesktopPlatformLabel(peer.identity.platform))
            desktops.append(peer);
    }
    return desktops;
}

QList<PairedPeer> SyncPeerPresenceService::pairedAndroidPeers(const QList<PairedPeer> &peers)
{
    QList<PairedPeer> phones;
    for (const PairedPeer &peer : peers) {
        // An exact, case-sensitive match: a peer labelled "android" is not listed.
        if (peer.identity.platform == kAndroidPlatform)
            phones.append(peer);
    }
    return phones;
}

// Gives false when no desktop is paired, none when no desktop gave a usable answer, and otherwise
// true if at least one is paused. Answers of false and true plus one unreachable desktop give
// true.
QCoro::Task<std::optional<bool>> SyncPeerPresenceService::fetchRemoteDesktopPauseState(
    HealthFetch fetch, QList<PairedPeer> peers)
{
    const QList<PairedPeer> desktops = pairedDesktopPeers(peers);
    if (desktops.isEmpty())
        co_return false;
    std::optional<bool> paused;
    for (const PairedPeer &desktop : desktops) {
        try {
            const PeerHealthStatus status = co_await fetch(desktop);
            // Checks the platform in the answer as well, because the stored label that chose this
            // peer may be out of date. The first usable answer turns "none" into a real value,
            // even when it is false.
            if (PlatformProfile::isDesktopPlatformLabel(status.platform))
                paused = paused.value_or(false) || status.paused;
        } catch (const std::exception &) {
            // An unreachable desktop has no say.
        }
    }
    co_return paused;
}

bool SyncPeerPresenceService::isLocalOutboundPaused(const DeviceIdentity &identity, bool paused)
{
    // For an identity that is not a desktop this is false even when paused is true.
    return PlatformProfile::isDesktopPlatformLabel(identity.platform) && paused;
}

bool SyncPeerPresenceService::provesStoredPin(
    const PairedPeer &peer, const DiscoveredPeer &discovered)
{
    const QString &pin = peer.identity.certFingerprint;
    // Without the check for an empty pin, a peer with no stored certificate would match an
    // advertisement that carries none.
    return !pin.isEmpty() && discovered.certFingerprint == pin;
}

// Does not compare device ids: the caller must pass the advertisement that belongs to this peer.
// None means either not proven or nothing new.
std::optional<PairedPeer> SyncPeerPresenceService::peerWithDiscoveredEndpoint(
    const PairedPeer &peer, const std::optional<DiscoveredPeer> &discovered, qint64 nowMs)
{
    if (!discovered || !isUsablePeerHost(discovered->host) || !provesStoredPin(peer, *discovered))
        return std::nullopt;
    DeviceIdentity identity = peer.identity;
    identity.displayName = discovered->displayName;
    identity.platform = discovered->platform;
    identity.accountFingerprint = discovered->accountFingerprint;
    // An advertisement that repeats known data must not give a new updatedAtMs, or
    // samePairedPeer() would see a change where there is none.
    if (peer.host == discovered->host && peer.port == discovered->port
        && identity.displayName == peer.identity.displayName
        && identity.platform == peer.identity.platform
        && identity.accountFingerprint == peer.identity.accountFingerprint) {
        return std::nullopt;
    }
    // Starting from a copy keeps the token, the pairing time and the custom name.
    PairedPeer moved = peer;
    moved.identity = std::move(identity);
    moved.host = discovered->host;
    moved.port = discovered->port;
    moved.updatedAtMs = nowMs;
    return moved;
}

// Changes the peers in place and, unlike the ping, keeps a move without probing the new endpoint.
// The callback must be set, since calling an empty std::function throws.
bool SyncPeerPresenceService::refreshPeerHostsFromDiscovery(const QList<DiscoveredPeer> &discovered,
    const std::function<void(const QString &)> &hostChanged, QList<PairedPeer> &peers, qint64 nowMs)
{
    QHash<QString, DiscoveredPeer> byId;
    for (const DiscoveredPeer &peer : discovered)
        byId.insert(peer.deviceId, peer);
    bool changed = false;
    for (PairedPeer &peer : peers) {
        const auto found = byId.constFind(peer.identity.deviceId);
        auto moved = peerWithDiscoveredEndpoint(
            peer, found == byId.constEnd() ? std::nullopt : std::optional(*found), nowMs);
        if (!moved)
            continue;
        // Reports the old host before it is overwritten and the new one after. When only the name,
        // platform, port or account fingerprint changed, the same host is reported twice.
        hostChanged(peer.host);
        peer = std::move(*moved);
        hostChanged(peer.host);
        changed = true;
    }
    return changed;
}

// Gives none, one or two endpoints, the request's own route before the discovered one.
QList<PairingEndpointCandidate> SyncPeerPresenceService::pairingApprovalCandidates(
    const std::optional<DiscoveredPeer> &discovered, const QString &requestHost, qint64 requestPort)
{
    QList<PairingEndpointCandidate> candidates;
    const auto add = [&candidates](const QString &host, qint64 port, const char *source) {
        const QString sanitized = sanitizePeerHost(host);
        if (!isUsablePeerHost(sanitized) || port <= 0)
            return;
        // The first source wins for a repeated endpoint: the same host with port 5000 from both
        // gives one candidate marked as the request route, while ports 5000 and 6000 give two.
        // Hosts are compared after sanitizing.
        for (const PairingEndpointCandidate &candidate : std::as_const(candidates)) {
            if (candidate.targetHost == sanitized && candidate.targetPort == port)
                return;
        }
        candidates.append({sanitized, port, QString::fromLatin1(source)});
    };
    add(requestHost, requestPort, PairingEndpointCandidate::kRequestRoute);
    if (discovered)
        add(discovered->host, discovered->port, PairingEndpointCandidate::kDiscoveryRoute);
    return candidates;
}

} // namespace paxlume
