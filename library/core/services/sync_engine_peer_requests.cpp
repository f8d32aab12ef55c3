/*
 * Answers the engine's own share of what peers ask and report over the transports, working
 * directly on the engine's list of paired devices. The handler table points pairing, account,
 * clipboard, transfer and pause requests at their coordinators, so only link matters are handled
 * here. The overrides test a token of the engine's alive guard before they touch the engine,
 * because a transport can still call while the engine is torn down. Reports that alter a paired
 * device change the list in memory first and then queue a write of it.
 */
#include "core/services/sync_engine_peer_requests.h"

#include "core/async/spawn.h"
#include "core/services/crypto_utils.h"
#include "core/services/network_host_utils.h"
#include "core/services/sync_account_coordinator.h"
#include "core/services/sync_clipboard_coordinator.h"
#include "core/services/sync_exceptions.h"
#include "core/services/sync_pairing_coordinator.h"
#include "core/services/sync_peer_links.h"
#include "core/services/sync_presence_coordinator.h"
#include "core/services/sync_transfer_coordinator.h"

namespace paxlume {

SyncEngineService::PeerRequests::PeerRequests(SyncEngineService &engine)
    : _engine(engine)
    , _alive(engine._aliveGuard.token())
{
}

SyncPeerRequestHandlers SyncEngineService::PeerRequests::handlers()
{
    return SyncPeerRequestHandlers {
        .links = this,
        .clipboard = _engine._clipboardCoordinator.get(),
        .transfers = _engine._transferCoordinator.get(),
        .pairing = _engine._pairingCoordinator.get(),
        .account = _engine._accountCoordinator.get(),
        .pause = _engine._presenceCoordinator.get(),
    };
}

bool SyncEngineService::PeerRequests::validateToken(
    const QString &deviceId, const QString &token) const
{
    if (!_alive)
        return false;
    for (const PairedPeer &peer : _engine._peers) {
        // The first entry with this id decides, and an unknown id is refused. The comparison takes
        // constant time, so that its duration does not tell how much of a wrong token matched.
        if (peer.identity.deviceId == deviceId)
            return CryptoUtils::constantTimeEquals(peer.token, token);
    }
    return false;
}

DeviceIdentity SyncEngineService::PeerRequests::localIdentity() const
{
    return _alive ? _engine._identity : DeviceIdentity {};
}

QString SyncEngineService::PeerRequests::trustedCertFingerprint(const QString &deviceId) const
{
    const auto peer = _alive ? _engine._findPeer(deviceId) : std::nullopt;
    // Empty both for an unknown device and for an engine that is going away, so a caller cannot
    // tell the two apart.
    return peer ? peer->identity.certFingerprint : QString();
}

QCoro::Task<void> SyncEngineService::PeerRequests::onPairUnpair(QString senderDeviceId)
{
    // Copied into the coroutine because the engine, and this object with it, may be gone after the
    // wait; from then on only locals may be read until the token is tested.
    const AliveGuard::Token alive = _alive;
    if (!alive)
        throw HttpException(QStringLiteral("Device is shutting down."));
    SyncEngineService &engine = _engine;
    co_await engine._forgetPeer(std::move(senderDeviceId), true);
    if (!alive)
        co_return;
    engine._clearError();
    engine._emit();
}

void SyncEngineService::PeerRequests::onConnectedDeviceIdsChanged(QStringList deviceIds)
{
    if (!_alive || _engine._run.stopping)
        return;
    // The new list replaces the old one whole: an id missing from it counts as disconnected.
    _engine._connectivity.controlConnected = std::move(deviceIds);
    _engine._recomputeConnectedDeviceIds();
}

void SyncEngineService::PeerRequests::onPeerEndpointObserved(QString deviceId, QString host)
{
    const QString sanitized = sanitizePeerHost(host);
    if (!_alive || sanitized.isEmpty())
        return;
    for (PairedPeer &peer : _engine._peers) {
        if (peer.identity.deviceId != deviceId)
            continue;
        // A host seen again unchanged ends here, so repeated sightings cause no writes.
        if (peer.host == sanitized)
            return;
        _engine._links->clearHostCache(peer.host);
        peer.host = sanitized;
        peer.updatedAtMs = _engine._nowMs();
        _engine._links->clearHostCache(sanitized);
        spawn(_engine._persistPeers(), QStringLiteral("storing the paired devices"));
        return;
    }
}

void SyncEngineService::PeerRequests::onPeerIdentityObserved(DeviceIdentity identity)
{
    if (!_alive)
        return;
    for (PairedPeer &peer : _engine._peers) {
        if (peer.identity.deviceId != identity.deviceId)
            continue;
        // A hello is a claim made with the pair token alone: it never re-pins a peer (the
        // control channel closes a link that claims another certificate than the stored one),
        // so only the descriptive fields are taken from it.
        if (peer.identity.displayName == identity.displayName
            && peer.identity.platform == identity.platform
            && peer.identity.accountFingerprint == identity.accountFingerprint) {
            return;
        }
        DeviceIdentity updated = peer.identity;
        updated.displayName = identity.displayName;
        updated.platform = identity.platform;
        updated.accountFingerprint = identity.accountFingerprint;
        peer.identity = std::move(updated);
        peer.updatedAtMs = _engine._nowMs();
        // The list is copied during this call, so the write carries the fields just set. Unlike a
        // changed host, a changed description is also announced to the engine's listeners.
        spawn(_engine._persistPeers(), QStringLiteral("storing the paired devices"));
        _engine._emit();
        return;
    }
}

} // namespace paxlume
