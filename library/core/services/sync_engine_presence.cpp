// SyncEngineService: presence of the paired devices (the ping and the presence refresh) and the
// "Pause sync" state (owned by a desktop, settable by any paired device, mirrored to Android).

#include "core/logging.h"
#include "core/services/sync_engine_service.h"

#include "core/async/spawn.h"
#include "core/async/when_all.h"
#include "core/services/platform_profile.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_network.h"
#include "core/services/sync_pairing_coordinator.h"
#include "core/services/sync_peer_links.h"
#include "core/services/sync_peer_presence_service.h"
#include "core/services/sync_presence_coordinator.h"

#include <algorithm>
#include <vector>

namespace paxlume {

namespace {

constexpr auto kUnknownPauseSender = "Unknown paired device for pause request.";
constexpr auto kPauseNeedsDesktop = "Pause sync is only available when paired to a desktop device.";
constexpr auto kPauseNotTaken = "Unable to update pause sync on paired desktop devices.";
constexpr auto kPauseOnlyFromDesktop
    = "Pause sync state can only be mirrored from a paired desktop device.";

} // namespace

// ---- Presence --------------------------------------------------------------------------------

// One run through the coordinator's single flight: a request during a run makes one more run
// follow, and waits for the running one.
QCoro::Task<void> SyncEngineService::_runPairingPresenceRefresh()
{
    co_await _presence().runPairingPresenceRefresh([this] { return _pingPeers(); });
}

QCoro::Task<void> SyncEngineService::_pingPeers()
{
    const auto alive = _aliveGuard.token();
    if (!_isRunning() || !_links->client())
        co_return;
    try {
        co_await _controlChannel().refreshConnections(_peers);
    } catch (...) {
        qCDebug(lcEngine).noquote() << QStringLiteral("Paxlume: control link refresh failed: ")
                + describeFailure(std::current_exception());
    }
    if (!alive || !_isRunning())
        co_return;

    // Each probe uses the client of its moment; a restart in between makes the device
    // unreachable for this ping, never revoked.
    SyncPeerPresenceService::HealthProbe probe
        = [this, alive](PairedPeer peer) -> QCoro::Task<PeerHealthProbeResult> {
        if (!alive || !_links->client()) {
            return []() -> QCoro::Task<PeerHealthProbeResult> {
                co_return PeerHealthProbeFailure::offline;
            }();
        }
        return _links->client()->probeHealth(std::move(peer));
    };
    const PeerPingSnapshot snapshot = co_await SyncPeerPresenceService::pingPeers(std::move(probe),
        _discoveredPeers, peers(), _controlConnectedDeviceIds, &_platform.clock());
    if (!alive || !_isRunning())
        co_return;
    _markDiscoveredPeersSeen();

    const ReconciledPeerPresenceState state
        = SyncPeerPresenceService::reconcilePingSnapshot(_reachableDeviceIds, _peers, snapshot);
    for (const QString &deviceId : state.revokedDeviceIds) {
        _pairingCoordinator->removeStateFor(deviceId);
        _removePendingRemoteUnpair(deviceId);
    }
    if (state.peersChanged)
        _peers = state.peers;
    if (state.reachableChanged) {
        _reachableDeviceIds
            = QStringList(state.reachableDeviceIds.begin(), state.reachableDeviceIds.end());
        _recomputeConnectedDeviceIds();
    }
    if (state.peersChanged) {
        co_await _persistPeers();
        if (!alive)
            co_return;
        _emit();
        _refreshControlConnections();
    }
    QStringList discoveredIds;
    for (const DiscoveredPeer &peer : std::as_const(_discoveredPeers))
        discoveredIds.append(peer.deviceId);
    co_await _retryPendingRemoteUnpairs(discoveredIds);
}

// DNS-SD reports a service that stays announced only once, so the devices the browser still
// holds are stamped seen now at every ping (every maintenance cycle and presence refresh); a
// device whose service went is dropped from the list by discovery. Only last-seen times change,
// so the list is replaced without a change notification.
void SyncEngineService::_markDiscoveredPeersSeen()
{
    if (_discoveredPeers.isEmpty())
        return;
    const qint64 now = _nowMs();
    QList<DiscoveredPeer> stamped = _discoveredPeers;
    for (DiscoveredPeer &peer : stamped)
        peer.lastSeenAtMs = std::max(peer.lastSeenAtMs, now);
    _discoveredPeers = std::move(stamped);
}

QList<DiscoveredPeer> SyncEngineService::discoveredPeers() const
{
    const qint64 now = _nowMs();
    QList<DiscoveredPeer> seen = _discoveredPeers;
    for (DiscoveredPeer &peer : seen)
        peer.lastSeenAtMs = std::max(peer.lastSeenAtMs, now);
    return seen;
}

// A list from discovery carries the times of its own sightings; a device stamped seen since
// keeps the later time.
void SyncEngineService::_keepLatestSeenTimes(QList<DiscoveredPeer> &peers) const
{
    QHash<QString, qint64> seen;
    for (const DiscoveredPeer &peer : _discoveredPeers)
        seen.insert(peer.deviceId, peer.lastSeenAtMs);
    for (DiscoveredPeer &peer : peers)
        peer.lastSeenAtMs = std::max(peer.lastSeenAtMs, seen.value(peer.deviceId));
}

// ---- Pause -----------------------------------------------------------------------------------

bool SyncEngineService::_ownsPauseState() const
{
    return PlatformProfile::isDesktopPlatformLabel(_identity.platform);
}

bool SyncEngineService::_localOutboundPaused() const
{
    return SyncPeerPresenceService::isLocalOutboundPaused(_identity, _paused);
}

QCoro::Task<void> SyncEngineService::_storePaused(bool paused, bool emitChange)
{
    const auto alive = _aliveGuard.token();
    _paused = paused;
    co_await _storage->savePaused(paused);
    if (alive && emitChange)
        _emit();
}

// A desktop's own state: stored, sent to the Android peers, then published (also when it did
// not change, so that every asker sees the answer).
QCoro::Task<void> SyncEngineService::_applyOwnedPause(bool paused)
{
    const auto alive = _aliveGuard.token();
    _paused = paused;
    co_await _storage->savePaused(paused);
    if (!alive)
        co_return;
    co_await _pushPauseMirrorToAndroidPeers(paused);
    if (alive)
        _emit();
}

QCoro::Task<bool> SyncEngineService::setPaused(bool paused)
{
    const auto alive = _aliveGuard.token();
    if (_ownsPauseState()) {
        co_await _applyOwnedPause(paused);
        co_return true;
    }

    if (SyncPeerPresenceService::pairedDesktopPeers(_peers).isEmpty()) {
        _setError(QString::fromLatin1(kPauseNeedsDesktop));
        co_return false;
    }
    const bool taken = co_await _setPausedOnDesktops(paused);
    if (!alive)
        co_return false;
    if (taken) {
        co_await _storePaused(paused, true);
        co_return true;
    }
    _setError(QString::fromLatin1(kPauseNotTaken));
    co_await _refreshRemoteDesktopPauseState();
    co_return false;
}

// Every paired desktop asked at once; true when each of them answered the wanted state (a
// desktop that cannot be reached counts as keeping its state).
QCoro::Task<bool> SyncEngineService::_setPausedOnDesktops(bool paused)
{
    const PeerMessage message = peer_message::SetPause {paused};
    std::vector<QCoro::Task<PeerSendOutcome>> asks;
    for (const PairedPeer &desktop : SyncPeerPresenceService::pairedDesktopPeers(_peers))
        asks.push_back(_links->send(desktop, message));
    const std::vector<PeerSendOutcome> answers = co_await whenAll(std::move(asks));
    co_return std::all_of(answers.begin(), answers.end(),
        [paused](const PeerSendOutcome &answer) { return answer.paused == paused; });
}

// A phone that cannot be told learns the state from its next health read or control hello.
QCoro::Task<void> SyncEngineService::_pushPauseMirrorToAndroidPeers(bool paused)
{
    if (!_ownsPauseState())
        co_return;
    const PeerMessage message = peer_message::SetPause {paused};
    std::vector<QCoro::Task<PeerSendOutcome>> sends;
    for (const PairedPeer &phone : SyncPeerPresenceService::pairedAndroidPeers(peers()))
        sends.push_back(_links->send(phone, message));
    co_await whenAll(std::move(sends));
}

QCoro::Task<bool> SyncEngineService::_onPauseSyncRequest(bool paused, QString senderDeviceId)
{
    const auto alive = _aliveGuard.token();
    const std::optional<PairedPeer> sender = _findPeer(senderDeviceId);
    if (_ownsPauseState()) {
        if (!sender)
            throw HttpException(QString::fromLatin1(kUnknownPauseSender));
        co_await _applyOwnedPause(paused);
        co_return alive ? _paused : paused;
    }

    if (!sender || !PlatformProfile::isDesktopPlatformLabel(sender->identity.platform))
        throw HttpException(QString::fromLatin1(kPauseOnlyFromDesktop));
    co_await _storePaused(paused, _paused != paused);
    co_return alive ? _paused : paused;
}

QCoro::Task<void> SyncEngineService::_refreshRemoteDesktopPauseState()
{
    const auto alive = _aliveGuard.token();
    if (_ownsPauseState() || !_isRunning() || !_links->client())
        co_return;
    SyncPeerPresenceService::HealthFetch fetch
        = [this, alive](PairedPeer peer) -> QCoro::Task<PeerHealthStatus> {
        if (!alive || !_links->client())
            throw HttpException(QStringLiteral("Device is shutting down."));
        return _links->client()->fetchHealth(std::move(peer));
    };
    const std::optional<bool> remote
        = co_await SyncPeerPresenceService::fetchRemoteDesktopPauseState(std::move(fetch), peers());
    // Without a paired desktop the answer is false: a device left with no desktop to follow is
    // not kept paused.
    if (!alive || !_isRunning() || !remote || *remote == _paused)
        co_return;
    co_await _storePaused(*remote, true);
}

} // namespace paxlume
