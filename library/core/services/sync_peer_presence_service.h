#pragma once

// Presence of the paired devices and the rules around it: the ping (health probes in batches),
// how its outcome is merged into the live state, how a discovered device updates a paired peer,
// where an incoming pairing is approved, and who owns the "Pause sync" state. No state of its
// own; I/O only through the calls it is given.
//
// A pairing is given up only on an authenticated answer: the device, reached pinned to its
// stored certificate with its current pair token, refused that token. DNS-SD and a certificate
// presented at the stored address prove nothing (any host on the network can advertise a
// device's id or take over its address), so neither revokes.

#include "core/async/clock.h"
#include "core/domain/entities/discovered_peer.h"
#include "core/domain/entities/sync_entities.h"
#include "core/services/sync_network.h"

#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace paxlume {

// The outcome of one ping.
struct PeerPingSnapshot {
    // The peers as the ping started, with its endpoint and identity updates applied and the
    // revoked ones left out.
    QList<PairedPeer> peers;
    QSet<QString> reachableDeviceIds;
    QSet<QString> revokedDeviceIds;
    // The peers exactly as the ping started: what its verdicts were made about.
    QList<PairedPeer> probedPeers;
};

// A ping applied to the live state.
struct ReconciledPeerPresenceState {
    QList<PairedPeer> peers;
    QSet<QString> reachableDeviceIds;
    // Revoked devices that are still paired as they were when probed, in live order.
    QStringList revokedDeviceIds;
    bool peersChanged = false;
    bool reachableChanged = false;
};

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
    // Health probes that run together in one ping.
    static constexpr int kPingBatchSize = 4;

    // One health probe (production: SyncHttpClient::probeHealth) and one health read
    // (SyncHttpClient::fetchHealth).
    using HealthProbe = std::function<QCoro::Task<PeerHealthProbeResult>(PairedPeer)>;
    using HealthFetch = std::function<QCoro::Task<PeerHealthStatus>(PairedPeer)>;

    // Probes every peer that is not control-connected, in batches of kPingBatchSize in list
    // order, each batch after the previous one ended. A control-connected peer is reachable
    // without a request and keeps its endpoint. The others are probed, pinned to their stored
    // certificate, at their discovered endpoint (peerWithDiscoveredEndpoint): an answer with
    // their own id makes them reachable, keeps that endpoint and updates platform and account
    // fingerprint; `unauthorized` revokes; anything else leaves them unreachable where they were
    // stored. `clock` must outlive the ping.
    static QCoro::Task<PeerPingSnapshot> pingPeers(HealthProbe probe,
        QList<DiscoveredPeer> discovered, QList<PairedPeer> peers,
        QStringList controlConnectedDeviceIds, const Clock *clock);

    // The ping merged into the live peers: a device unpaired meanwhile stays unpaired, one
    // paired meanwhile stays, and a device paired again or changed meanwhile is neither removed
    // nor updated on the strength of a probe of its earlier version.
    static ReconciledPeerPresenceState reconcilePingSnapshot(const QStringList &reachableDeviceIds,
        const QList<PairedPeer> &livePeers, const PeerPingSnapshot &snapshot);

    // Equal in every field but the custom name.
    static bool samePairedPeer(const PairedPeer &a, const PairedPeer &b);

    static QList<PairedPeer> pairedDesktopPeers(const QList<PairedPeer> &peers);
    // Peers whose platform is exactly "Android".
    static QList<PairedPeer> pairedAndroidPeers(const QList<PairedPeer> &peers);

    // The pause state of the paired desktops, asked one after another: false without a paired
    // desktop; none when no desktop answered as a desktop; else whether any of them is paused.
    static QCoro::Task<std::optional<bool>> fetchRemoteDesktopPauseState(
        HealthFetch fetch, QList<PairedPeer> peers);

    // A desktop pauses its own sending; other devices follow their desktops instead.
    static bool isLocalOutboundPaused(const DeviceIdentity &identity, bool paused);

    // Discovery lists the device with exactly the stored, non-empty pin. A listed fingerprint is
    // the one that the listed host's certificate presented when its identity was fetched, so
    // the host at the listed endpoint holds the pinned certificate; any other fingerprint, an
    // empty one included, is some other host speaking for the device.
    static bool provesStoredPin(const PairedPeer &peer, const DiscoveredPeer &discovered);

    // The peer moved to the discovered endpoint with the discovered name, platform and account
    // fingerprint; none when nothing would change (no usable discovered host, a listing that
    // does not prove the stored pin, or equal in all of them). The pin itself never changes
    // here: only pairing sets it.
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
