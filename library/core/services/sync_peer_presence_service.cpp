#include "core/services/sync_peer_presence_service.h"

#include "core/services/network_host_utils.h"

#include <QHash>

namespace paxlume {

bool SyncPeerPresenceService::isTrustedIdentityMismatch(
    const PairedPeer &peer, const DiscoveredPeer &discovered)
{
    const QString stored = peer.identity.certFingerprint.trimmed();
    const QString advertised = discovered.certFingerprint.trimmed();
    return !stored.isEmpty() && !advertised.isEmpty() && stored != advertised;
}

std::optional<PairedPeer> SyncPeerPresenceService::peerWithDiscoveredEndpoint(
    const PairedPeer &peer, const std::optional<DiscoveredPeer> &discovered, qint64 nowMs)
{
    if (!discovered || !isUsablePeerHost(discovered->host)
        || isTrustedIdentityMismatch(peer, *discovered)) {
        return std::nullopt;
    }
    DeviceIdentity identity = peer.identity;
    identity.displayName = discovered->displayName;
    identity.platform = discovered->platform;
    identity.certFingerprint = discovered->certFingerprint;
    identity.accountFingerprint = discovered->accountFingerprint;
    if (peer.host == discovered->host && peer.port == discovered->port
        && identity.displayName == peer.identity.displayName
        && identity.platform == peer.identity.platform
        && identity.certFingerprint == peer.identity.certFingerprint
        && identity.accountFingerprint == peer.identity.accountFingerprint) {
        return std::nullopt;
    }
    PairedPeer moved = peer;
    moved.identity = std::move(identity);
    moved.host = discovered->host;
    moved.port = discovered->port;
    moved.updatedAtMs = nowMs;
    return moved;
}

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
        hostChanged(peer.host);
        peer = std::move(*moved);
        hostChanged(peer.host);
        changed = true;
    }
    return changed;
}

QList<PairingEndpointCandidate> SyncPeerPresenceService::pairingApprovalCandidates(
    const std::optional<DiscoveredPeer> &discovered, const QString &requestHost, qint64 requestPort)
{
    QList<PairingEndpointCandidate> candidates;
    const auto add = [&candidates](const QString &host, qint64 port, const char *source) {
        const QString sanitized = sanitizePeerHost(host);
        if (!isUsablePeerHost(sanitized) || port <= 0)
            return;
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
