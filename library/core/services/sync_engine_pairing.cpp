// The engine's pairing: the pairing coordinator's wiring and what the engine does with a new
// peer. The pairing flows and the pending sessions are the coordinator's.

#include "core/services/sync_engine_service.h"

#include "core/async/spawn.h"
#include "core/services/sync_clipboard_coordinator.h"
#include "core/services/sync_peer_links.h"
#include "core/services/sync_presence_coordinator.h"

namespace paxlume {

namespace {

// Passed as the delay to _refreshControlConnections, where a value above 0 sets a timer and 0
// would refresh at once.
constexpr qint64 kControlRefreshAfterPairingMs = 400;

} // namespace

// The engine as the pairing coordinator sees it.
class SyncEngineService::PairingContext final : public SyncPairingContext {
public:
    explicit PairingContext(SyncEngineService &engine)
        : _engine(engine)
    {
    }

    DeviceIdentity localIdentity() const override { return _engine._identity; }
    // Does not ask for _run.onboarded as the clipboard context does, so pairing can go on before
    // that flag is set.
    bool isRunning() const override { return _engine._isRunning(); }
    bool isPaired(const QString &deviceId) const override
    {
        return _engine._findPeer(deviceId).has_value();
    }
    std::optional<DiscoveredPeer> discoveredPeerHolding(
        const QString &deviceId, const QString &certFingerprint) const override
    {
        return _engine._discoveredPeerHolding(deviceId, certFingerprint);
    }
    SyncHttpClient *httpClient() const override { return _engine._links->client(); }
    HostNotifications &notifications() const override
    {
        return *_engine._platform.host.notifications;
    }
    QCoro::Task<void> savePairedPeer(PairedPeer peer) override
    {
        // The static coroutine gets the engine itself, so its frame does not depend on this
        // context after a wait.
        return _savePairedPeer(&_engine, std::move(peer));
    }
    void emitChange() override { _engine._emit(); }
    void setError(QString text) override { _engine._setError(std::move(text)); }
    void clearError() override { _engine._clearError(); }
    void recordEvent(QString kind, QString message, QString level, QVariantMap context) override
    {
        _engine._recordEvent(
            std::move(kind), std::move(message), std::move(level), std::move(context));
    }
    void recordFailure(const std::exception_ptr &failure, QString kind, QString message,
        QString level, QVariantMap context) override
    {
        _engine._recordFailure(
            failure, std::move(kind), std::move(message), std::move(level), std::move(context));
    }

private:
    static QCoro::Task<void> _savePairedPeer(SyncEngineService *engine, PairedPeer peer)
    {
        const auto alive = engine->_aliveGuard.token();
        const QString deviceId = peer.identity.deviceId;
        // An unpair notice left from an earlier pairing must go first: a later retry would
        // otherwise tell the device that was just paired to drop the pairing.
        engine->_removePendingRemoteUnpair(deviceId);
        bool replaced = false;
        // Pairing again replaces the entry in place, with its new token and fingerprint, so the
        // device does not appear in the list twice. An unknown device is appended.
        for (PairedPeer &existing : engine->_peers) {
            if (existing.identity.deviceId == deviceId) {
                existing = peer;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            engine->_peers.append(peer);
        // The peer is in memory before this wait, so isPaired() already answers true while the
        // write runs. If the write throws, the follow-up steps below are skipped.
        co_await engine->_persistPeers();
        if (!alive)
            co_return;
        engine->_refreshControlConnections(kControlRefreshAfterPairingMs);
        engine->_presenceCoordinator->schedulePresenceRefresh(0);
        // Spawned, not awaited: saving the peer ends without waiting for the outbox to be sent.
        spawn(engine->_clipboardCoordinator->flushOutbox(),
            QStringLiteral("flushing the clipboard outbox"));
        engine->_presenceCoordinator->refreshMaintenanceSchedule(0);
    }

    SyncEngineService &_engine;
};

std::unique_ptr<SyncPairingCoordinator> SyncEngineService::_makePairingCoordinator()
{
    // The context refers back to this engine, so the coordinator that owns it must not live longer
    // than the engine.
    return std::make_unique<SyncPairingCoordinator>(
        std::make_unique<PairingContext>(*this), *_platform.scheduler);
}

QCoro::Task<std::optional<PairingSession>> SyncEngineService::requestPairing(DiscoveredPeer peer)
{
    // Like the three forwarders below, this returns the coordinator's task and uses nothing of the
    // engine afterwards, so it needs no alive token, and failures go to the caller.
    return _pairingCoordinator->requestPairing(std::move(peer));
}

QCoro::Task<bool> SyncEngineService::acceptIncomingSession(PairingSession session)
{
    return _pairingCoordinator->acceptIncomingSession(std::move(session));
}

QCoro::Task<void> SyncEngineService::rejectIncomingSession(PairingSession session)
{
    return _pairingCoordinator->rejectIncomingSession(std::move(session));
}

QCoro::Task<void> SyncEngineService::cancelOutgoingSession(PairingSession session)
{
    return _pairingCoordinator->cancelOutgoingSession(std::move(session));
}

} // namespace paxlume
