#pragma once

// What the pairing section shows, built from one pairing snapshot: the nearby devices that can be
// paired, the sessions of both directions keyed by device, and the devices on which an action of
// this section runs.

#include "core/async/clock.h"
#include "core/domain/entities/discovered_peer.h"
#include "core/domain/entities/sync_models.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace paxlume {

struct PairingState {
    // A discovered device counts as nearby when seen this recently (or never timed).
    static constexpr qint64 kNearbyWindowMs = 45'000;

    // Discovered, fresh and not paired, in the snapshot's order.
    QList<DiscoveredPeer> visiblePeers;
    // Discovered peers not in visiblePeers: paired ones and stale ones.
    int hiddenPeerCount = 0;
    // Discovered peers that are paired, fresh or not: the trusted devices "already nearby".
    int trustedNearbyCount = 0;
    QList<PairingSession> incomingSessions;
    QList<PairingSession> outgoingSessions;
    // Keyed by the session's peer device id; of two sessions of one device the later in list
    // order wins.
    QHash<QString, PairingSession> incomingByPeerId;
    QHash<QString, PairingSession> outgoingByPeerId;
    QSet<QString> pairedDeviceIds;
    QSet<QString> processingPeerIds;
    std::optional<QString> lastError;
    // Every countdown and "expired" test reads this.
    qint64 nowMs = 0;

    // Freshness is judged by `clock`, read once here, not by `nowMs`.
    static PairingState fromSnapshot(const PairingSnapshot &snapshot, qint64 nowMs,
        QSet<QString> processingPeerIds, const Clock &clock = Clock::system());

    bool hasOutgoingSessions() const { return !outgoingSessions.isEmpty(); }
    bool isProcessing(const QString &deviceId) const
    {
        return processingPeerIds.contains(deviceId);
    }
    std::optional<PairingSession> incomingFor(const QString &deviceId) const;
    std::optional<PairingSession> outgoingFor(const QString &deviceId) const;
    // Expired once its expiry lies before nowMs; at nowMs itself it still runs.
    bool isExpired(const PairingSession &session) const { return session.expiresAtMs < nowMs; }
};

} // namespace paxlume
