/*
 * Sorts one snapshot into what the section shows: discovered peers are filtered by pairing and
 * age, and sessions are kept both as lists and as maps by device. The result is a self-contained
 * value that is rebuilt as a whole for each change.
 */
#include "features/pairing/presentation/pairing_state.h"

namespace paxlume {

namespace {

QHash<QString, PairingSession> byPeerId(const QList<PairingSession> &sessions)
{
    QHash<QString, PairingSession> map;
    for (const PairingSession &session : sessions)
        map.insert(session.peer.deviceId, session);
    return map;
}

std::optional<PairingSession> lookUp(
    const QHash<QString, PairingSession> &map, const QString &deviceId)
{
    const auto it = map.constFind(deviceId);
    if (it == map.constEnd())
        return std::nullopt;
    return *it;
}

} // namespace

PairingState PairingState::fromSnapshot(const PairingSnapshot &snapshot, qint64 nowMs,
    QSet<QString> processingPeerIds, const Clock &clock)
{
    PairingState state;
    // Filled before the loop over discovered peers, which tests against it.
    for (const PairedPeer &peer : snapshot.peers)
        state.pairedDeviceIds.insert(peer.identity.deviceId);

    const qint64 wallMs = clock.nowMs();
    for (const DiscoveredPeer &peer : snapshot.discoveredPeers) {
        // At wall time 100,000 a peer last seen at 55,000 is exactly 45,000 old and still fresh;
        // at 54,999 it is stale. A sighting ahead of the clock gives a negative age and counts as
        // fresh.
        const bool fresh = peer.lastSeenAtMs <= 0 || wallMs - peer.lastSeenAtMs <= kNearbyWindowMs;
        const bool paired = state.pairedDeviceIds.contains(peer.deviceId);
        if (paired)
            ++state.trustedNearbyCount;
        if (fresh && !paired)
            state.visiblePeers.append(peer);
    }
    // Five discovered peers, two of them paired and one unpaired but stale, leave two visible and
    // three hidden.
    state.hiddenPeerCount = int(snapshot.discoveredPeers.size()) - int(state.visiblePeers.size());

    state.incomingSessions = snapshot.incomingSessions;
    state.outgoingSessions = snapshot.outgoingSessions;
    state.incomingByPeerId = byPeerId(snapshot.incomingSessions);
    state.outgoingByPeerId = byPeerId(snapshot.outgoingSessions);
    state.lastError = snapshot.lastError;
    state.nowMs = nowMs;
    state.processingPeerIds = std::move(processingPeerIds);
    return state;
}

std::optional<PairingSession> PairingState::incomingFor(const QString &deviceId) const
{
    return lookUp(incomingByPeerId, deviceId);
}

std::optional<PairingSession> PairingState::outgoingFor(const QString &deviceId) const
{
    return lookUp(outgoingByPeerId, deviceId);
}

} // namespace paxlume
