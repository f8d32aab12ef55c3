#pragma once

// What the peer transports reach of the engine: the table of the owners of each matter (the
// coordinators, which answer their requests themselves) and the engine's own part, the paired
// devices and their links: who may talk, and what the links saw of a peer.
//
// The transports die before the engine's other members (its destructor lets the links go
// first) and the engine's part is dropped with the engine: while the engine goes away an unpair
// fails with "Device is shutting down.", the checks answer false and the reports are dropped.

#include "core/async/alive_guard.h"
#include "core/services/sync_engine_service.h"
#include "core/services/sync_peer_requests.h"

namespace paxlume {

class SyncEngineService::PeerRequests final : public SyncPeerLinkHandler {
public:
    explicit PeerRequests(SyncEngineService &engine);
    PeerRequests(const PeerRequests &) = delete;
    PeerRequests &operator=(const PeerRequests &) = delete;

    // This part and the engine's coordinators, all made before the links.
    SyncPeerRequestHandlers handlers();

    bool validateToken(const QString &deviceId, const QString &token) const override;
    DeviceIdentity localIdentity() const override;
    QString trustedCertFingerprint(const QString &deviceId) const override;
    QCoro::Task<void> onPairUnpair(QString senderDeviceId) override;
    void onConnectedDeviceIdsChanged(QStringList deviceIds) override;
    void onPeerEndpointObserved(QString deviceId, QString host) override;
    void onPeerIdentityObserved(DeviceIdentity identity) override;

private:
    SyncEngineService &_engine;
    const AliveGuard::Token _alive;
};

} // namespace paxlume
