// SyncEngineService: the engine as the presence coordinator sees it (presence of the paired
// devices and the "Pause sync" state live in SyncPresenceCoordinator), and the discovered
// devices' seen times.

#include "core/logging.h"
#include "core/services/sync_engine_service.h"

#include "core/services/sync_clipboard_coordinator.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_network.h"
#include "core/services/sync_pairing_coordinator.h"
#include "core/services/sync_peer_links.h"
#include "core/services/sync_peer_presence_service.h"
#include "core/services/sync_presence_coordinator.h"

#include <algorithm>

namespace paxlume {

// The engine as the presence coordinator sees it.
class SyncEngineService::PresenceContext final : public SyncPresenceContext {
public:
    explicit PresenceContext(SyncEngineService &engine)
        : _engine(engine)
    {
    }

    bool isRunning() const override { return _engine._isRunning(); }
    bool isStopping() const override { return _engine._run.stopping; }
    bool isAppInForeground() const override { return _engine._run.inForeground; }
    DeviceIdentity localIdentity() const override { return _engine._identity; }
    QList<PairedPeer> peers() const override { return _engine._peers; }

    bool hasPeerClient() const override { return _engine._links->client() != nullptr; }
    QCoro::Task<PeerHealthProbeResult> probeHealth(PairedPeer peer) override
    {
        if (!_engine._links->client()) {
            return []() -> QCoro::Task<PeerHealthProbeResult> {
                co_return PeerHealthProbeFailure::offline;
            }();
        }
        return _engine._links->client()->probeHealth(std::move(peer));
    }
    QCoro::Task<PeerHealthStatus> fetchHealth(PairedPeer peer) override
    {
        if (!_engine._links->client())
            throw HttpException(QStringLiteral("Device is shutting down."));
        return _engine._links->client()->fetchHealth(std::move(peer));
    }
    QCoro::Task<PeerSendOutcome> send(PairedPeer peer, PeerMessage message) override
    {
        return _engine._links->send(std::move(peer), std::move(message));
    }

    QCoro::Task<void> refreshControlLinks() override { return _refreshControlLinks(&_engine); }
    QList<DiscoveredPeer> discoveredPeers() const override { return _engine._discoveredPeers; }
    QStringList controlConnectedDeviceIds() const override
    {
        return _engine._connectivity.controlConnected;
    }
    void markDiscoveredPeersSeen() override { _engine._markDiscoveredPeersSeen(); }
    QCoro::Task<void> applyPingSnapshot(PeerPingSnapshot snapshot) override
    {
        return _engine._applyPingSnapshot(std::move(snapshot));
    }

    QCoro::Task<void> savePaused(bool paused) override
    {
        return _engine._storage->savePaused(paused);
    }
    void emitChange() override { _engine._emit(); }
    void setError(QString text) override { _engine._setError(std::move(text)); }
    std::shared_ptr<DiagnosticsRecorder> diagnostics() const override
    {
        return _engine._diagnostics();
    }

    QCoro::Task<void> flushClipboardOutbox() override
    {
        return _engine._clipboardCoordinator->flushOutbox();
    }
    QCoro::Task<void> pruneSeenEvents() override
    {
        return _engine._storage->pruneDedupeEntries(_engine._nowMs());
    }
    QCoro::Task<void> refreshPendingClipboardEvent() override
    {
        return _engine._clipboardCoordinator->refreshPendingEventCache();
    }
    // Only deliveries that the next flush attempts can shorten the wait: the flush skips peers
    // that are not connected, so a delivery due for an offline peer would otherwise keep a past
    // due time and run cycles back to back.
    std::optional<qint64> nextClipboardAttemptAtMs() override
    {
        // A running flush sets the schedule when it ends; until then its deliveries (and those
        // queued meanwhile, which its rerun takes) would look due and run cycles back to back.
        if (_engine._connectivity.connected.isEmpty()
            || _engine._clipboardCoordinator->isFlushing())
            return std::nullopt;
        try {
            return _engine._storage->readNextClipboardAttemptAtMs(_engine._connectivity.connected);
        } catch (...) {
            qCDebug(lcEngine).noquote()
                << QStringLiteral("Paxlume: reading the next clipboard attempt failed: ")
                    + describeFailure(std::current_exception());
            return std::nullopt;
        }
    }

private:
    static QCoro::Task<void> _refreshControlLinks(SyncEngineService *engine)
    {
        try {
            co_await engine->_controlChannel().refreshConnections(engine->_peers);
        } catch (...) {
            qCDebug(lcEngine).noquote() << QStringLiteral("Paxlume: control link refresh failed: ")
                    + describeFailure(std::current_exception());
        }
    }

    SyncEngineService &_engine;
};

std::unique_ptr<SyncPresenceCoordinator> SyncEngineService::_makePresenceCoordinator(bool paused)
{
    return std::make_unique<SyncPresenceCoordinator>(
        *_platform.scheduler, _platform.timings, paused, std::make_unique<PresenceContext>(*this));
}

bool SyncEngineService::isPaused() const
{
    return _presenceCoordinator->isPaused();
}

QCoro::Task<bool> SyncEngineService::setPaused(bool paused)
{
    return _presenceCoordinator->setPaused(paused);
}

// ---- Presence --------------------------------------------------------------------------------

QCoro::Task<void> SyncEngineService::_applyPingSnapshot(PeerPingSnapshot snapshot)
{
    const auto alive = _aliveGuard.token();
    const ReconciledPeerPresenceState state
        = SyncPeerPresenceService::reconcilePingSnapshot(_connectivity.reachable, _peers, snapshot);
    for (const QString &deviceId : state.revokedDeviceIds) {
        _pairingCoordinator->removeStateFor(deviceId);
        _removePendingRemoteUnpair(deviceId);
    }
    if (state.peersChanged)
        _peers = state.peers;
    if (state.reachableChanged) {
        _connectivity.reachable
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

} // namespace paxlume
