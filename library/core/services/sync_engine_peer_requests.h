#pragma once

// The engine's side of the peer transports: one part per owner of a matter, each forwarding a
// peer's request to the engine. The transports die with the engine, and this object after them;
// a request still on its way while the engine goes away fails with "Device is shutting down.",
// the checks answer false and the reports are dropped.

#include "core/async/alive_guard.h"
#include "core/services/sync_engine_service.h"
#include "core/services/sync_peer_requests.h"

namespace paxlume {

class SyncEngineService::PeerRequests {
public:
    explicit PeerRequests(SyncEngineService &engine);
    PeerRequests(const PeerRequests &) = delete;
    PeerRequests &operator=(const PeerRequests &) = delete;

    // Points into this object.
    SyncPeerRequestHandlers handlers();

private:
    // The engine, and whether it still runs its destructor's course.
    class Part {
    public:
        explicit Part(SyncEngineService &engine);

    protected:
        // Fails with "Device is shutting down." once the engine is going away.
        void requireAlive() const;

        SyncEngineService &_engine;
        const AliveGuard::Token _alive;
    };

    class Links final : public SyncPeerLinkHandler, Part {
    public:
        using Part::Part;
        bool validateToken(const QString &deviceId, const QString &token) const override;
        DeviceIdentity localIdentity() const override;
        QString trustedCertFingerprint(const QString &deviceId) const override;
        QCoro::Task<void> onPairUnpair(QString senderDeviceId) override;
        void onConnectedDeviceIdsChanged(QStringList deviceIds) override;
        void onPeerEndpointObserved(QString deviceId, QString host) override;
        void onPeerIdentityObserved(DeviceIdentity identity) override;
    };

    SyncEngineService &_engine;
    Links _links;
};

} // namespace paxlume
