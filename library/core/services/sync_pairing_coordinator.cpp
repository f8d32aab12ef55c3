#include "core/services/sync_pairing_coordinator.h"

#include "core/domain/entities/sync_models.h"

namespace paxlume {

SyncPairingCoordinator::SyncPairingCoordinator(
    std::function<DeviceIdentity()> localIdentity, std::function<void()> notifyChanged)
    : _localIdentity(std::move(localIdentity))
    , _notifyChanged(std::move(notifyChanged))
{
}

QList<PairingSession> SyncPairingCoordinator::incomingSessions() const
{
    return PairingSnapshot::orderedSessions(_incoming);
}

QList<PairingSession> SyncPairingCoordinator::outgoingSessions() const
{
    return PairingSnapshot::orderedSessions(_outgoing);
}

void SyncPairingCoordinator::clearSessions()
{
    _incoming.clear();
    _outgoing.clear();
}

void SyncPairingCoordinator::dispose()
{
    _disposed = true;
}

} // namespace paxlume
