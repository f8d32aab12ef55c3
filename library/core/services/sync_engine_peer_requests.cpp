#include "core/services/sync_engine_peer_requests.h"

#include "core/services/sync_account_coordinator.h"
#include "core/services/sync_exceptions.h"

namespace paxlume {

SyncEngineService::PeerRequests::PeerRequests(SyncEngineService &engine)
    : _engine(engine)
    , _links(engine)
{
}

SyncPeerRequestHandlers SyncEngineService::PeerRequests::handlers()
{
    return SyncPeerRequestHandlers {
        .links = &_links,
        .clipboard = _engine._clipboardCoordinator.get(),
        .transfers = _engine._transferCoordinator.get(),
        .pairing = _engine._pairingCoordinator.get(),
        .account = _engine._accountCoordinator.get(),
        .pause = _engine._presenceCoordinator.get(),
    };
}

SyncEngineService::PeerRequests::Part::Part(SyncEngineService &engine)
    : _engine(engine)
    , _alive(engine._aliveGuard.token())
{
}

void SyncEngineService::PeerRequests::Part::requireAlive() const
{
    if (!_alive)
        throw HttpException(QStringLiteral("Device is shutting down."));
}

// ---- Links -----------------------------------------------------------------------------------

bool SyncEngineService::PeerRequests::Links::validateToken(
    const QString &deviceId, const QString &token) const
{
    return _alive && _engine._validateToken(deviceId, token);
}

DeviceIdentity SyncEngineService::PeerRequests::Links::localIdentity() const
{
    return _alive ? _engine._identity : DeviceIdentity {};
}

QString SyncEngineService::PeerRequests::Links::trustedCertFingerprint(
    const QString &deviceId) const
{
    const auto peer = _alive ? _engine._findPeer(deviceId) : std::nullopt;
    return peer ? peer->identity.certFingerprint : QString();
}

QCoro::Task<void> SyncEngineService::PeerRequests::Links::onPairUnpair(QString senderDeviceId)
{
    requireAlive();
    return _engine._onPairUnpair(std::move(senderDeviceId));
}

void SyncEngineService::PeerRequests::Links::onConnectedDeviceIdsChanged(QStringList deviceIds)
{
    if (_alive)
        _engine._onControlConnectedDeviceIdsChanged(std::move(deviceIds));
}

void SyncEngineService::PeerRequests::Links::onPeerEndpointObserved(QString deviceId, QString host)
{
    if (_alive)
        _engine._onControlPeerEndpointObserved(std::move(deviceId), std::move(host));
}

void SyncEngineService::PeerRequests::Links::onPeerIdentityObserved(DeviceIdentity identity)
{
    if (_alive)
        _engine._onControlPeerIdentityObserved(std::move(identity));
}

} // namespace paxlume
