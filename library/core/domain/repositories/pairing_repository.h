#pragma once

// Pairing sessions, discovered devices and paired peers.
// The implementation forwards to the sync runtime and its engine: results and failures are theirs.

#include "core/async/broadcast_stream.h"
#include "core/domain/entities/discovered_peer.h"
#include "core/domain/entities/sync_models.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace paxlume {

class PairingRepository {
public:
    virtual ~PairingRepository() = default;

    virtual Stream<PairingSnapshot> watchPairingState() const = 0;
    virtual PairingSnapshot currentPairingState() const = 0;
    virtual QCoro::Task<std::optional<PairingSession>> requestPairing(DiscoveredPeer peer) = 0;
    virtual QCoro::Task<bool> acceptIncomingSession(PairingSession session) = 0;
    virtual QCoro::Task<void> rejectIncomingSession(PairingSession session) = 0;
    virtual QCoro::Task<void> cancelOutgoingSession(PairingSession session) = 0;
    virtual QCoro::Task<void> refreshDiscovery() = 0;
    virtual void clearError() = 0;
};

} // namespace paxlume
