#pragma once

// Endpoint rules shared by presence and pairing: how a discovered device updates a paired peer,
// and where an incoming pairing is approved. Pure functions of their arguments.

#include "core/domain/entities/discovered_peer.h"
#include "core/domain/entities/sync_entities.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace paxlume {

// One endpoint at which to approve an incoming pairing.
struct PairingEndpointCandidate {
    static constexpr auto kRequestRoute = "request_route";
    static constexpr auto kDiscoveryRoute = "discovery_route";

    QString targetHost; // sanitised
    qint64 targetPort = 0; // above 0
    QString source; // kRequestRoute or kDiscoveryRoute
};

class SyncPeerPresenceService {
public:
    // Discovery lists the device with a certificate fingerprint that, trimmed, is non-empty and
    // differs from the stored one, which, trimmed, is non-empty too.
    static bool isTrustedIdentityMismatch(const PairedPeer &peer, const DiscoveredPeer &discovered);

    // The peer moved to the discovered endpoint with the discovered name, platform and
    // fingerprints; none when nothing would change (no usable discovered host, a trusted
    // identity mismatch, or equal in all of them).
    static std::optional<PairedPeer> peerWithDiscoveredEndpoint(
        const PairedPeer &peer, const std::optional<DiscoveredPeer> &discovered, qint64 nowMs);

    // Updates `peers` in place from the discovered list; `hostChanged` is called with the old
    // and then the new host of each replaced peer. True when any peer changed.
    static bool refreshPeerHostsFromDiscovery(const QList<DiscoveredPeer> &discovered,
        const std::function<void(const QString &)> &hostChanged, QList<PairedPeer> &peers,
        qint64 nowMs);

    // The request route first, then the discovered endpoint; unusable hosts, ports below 1 and
    // repeats are left out.
    static QList<PairingEndpointCandidate> pairingApprovalCandidates(
        const std::optional<DiscoveredPeer> &discovered, const QString &requestHost,
        qint64 requestPort);
};

} // namespace paxlume
