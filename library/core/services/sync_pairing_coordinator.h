#pragma once

// The pending pairings of this device: requests it received and requests it sent, each a
// PairingSession that lives until its expiry.

#include "core/domain/entities/sync_entities.h"

#include <QList>

#include <functional>

namespace paxlume {

class SyncPairingCoordinator {
public:
    // `localIdentity` gives this device's identity at each use; `notifyChanged` is the engine's
    // change notification.
    SyncPairingCoordinator(
        std::function<DeviceIdentity()> localIdentity, std::function<void()> notifyChanged);

    // Latest expiry first.
    QList<PairingSession> incomingSessions() const;
    QList<PairingSession> outgoingSessions() const;

    // Forgets every pending pairing.
    void clearSessions();
    // Stops the expiry timer; the sessions stay readable.
    void dispose();

private:
    std::function<DeviceIdentity()> _localIdentity;
    std::function<void()> _notifyChanged;
    QList<PairingSession> _incoming;
    QList<PairingSession> _outgoing;
    bool _disposed = false;
};

} // namespace paxlume
