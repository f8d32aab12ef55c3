// The engine's side of the account: the context the account coordinator sees, and the paired or
// discovered device that a device link marked with the account.

#include "core/services/sync_engine_service.h"

#include "core/async/spawn.h"
#include "core/services/network_host_utils.h"
#include "core/services/sync_account_coordinator.h"
#include "core/services/sync_clipboard_coordinator.h"
#include "core/services/sync_network.h"
#include "core/services/sync_peer_links.h"
#include "core/services/sync_presence_coordinator.h"

namespace paxlume {

// The engine as the account coordinator sees it.
class SyncEngineService::AccountContext final : public SyncAccountContext {
public:
    explicit AccountContext(SyncEngineService &engine)
        : _engine(engine)
    {
    }

    DeviceIdentity localIdentity() const override { return _engine._identity; }
    bool isRunning() const override { return _engine._isRunning(); }
    bool isStopping() const override { return _engine._run.stopping; }
    std::optional<quint16> linkPort() const override
    {
        // A port is reported only when the link server exists and runs and the link client exists
        // too; with any of the three missing the answer is nullopt, so serverPort() is not asked
        // of a stopped server.
        const auto &links = *_engine._links;
        if (!links.server() || !links.server()->isRunning() || !links.client())
            return std::nullopt;
        return links.server()->serverPort();
    }
    std::optional<QString> linkHost() const override
    {
        return preferredPrivateIpv4(_engine._platform.listInterfaces);
    }
    QCoro::Task<void> setIdentityAccountFingerprint(
        std::optional<QString> fingerprint, bool restartNetworking) override
    {
        return _engine._setIdentityAccountFingerprint(std::move(fingerprint), restartNetworking);
    }
    QCoro::Task<void> restartNetworking() override
    {
        return _engine._restartNetworkingWhileRunning();
    }
    QCoro::Task<void> markPeerAccount(QString deviceId, QString fingerprint) override
    {
        return _engine._markPeerAccount(std::move(deviceId), std::move(fingerprint));
    }
    std::shared_ptr<DiagnosticsRecorder> diagnostics() const override
    {
        return _engine._diagnostics();
    }
    void emitChange() override { _engine._emit(); }
    void setError(std::optional<QString> text) override
    {
        // Nullopt is the request to clear the error, while a present text, even an empty one, is
        // set as the error.
        if (text)
            _engine._setError(std::move(*text));
        else
            _engine._clearError();
    }

private:
    // Not owned: the coordinator owns this context, so the engine must outlive the coordinator.
    SyncEngineService &_engine;
};

std::unique_ptr<SyncAccountCoordinator> SyncEngineService::_makeAccountCoordinator()
{
    return std::make_unique<SyncAccountCoordinator>(*_storage, _platform.backend,
        *_platform.scheduler, std::make_unique<AccountContext>(*this));
}

// Changes the identity in memory only and tells whether it differed; saving it and announcing the
// change are left to the caller.
bool SyncEngineService::_applyIdentityAccountFingerprint(std::optional<QString> fingerprint)
{
    if (fingerprint == _identity.accountFingerprint)
        return false;
    DeviceIdentity::Changes changes;
    changes.accountFingerprint = std::move(fingerprint);
    _identity = _identity.copyWith(changes);
    return true;
}

QCoro::Task<void> SyncEngineService::_setIdentityAccountFingerprint(
    std::optional<QString> fingerprint, bool restartNetworking)
{
    // Taken before the first suspension, because the engine may be destroyed while a co_await is
    // pending; members may be touched afterwards only if the token still holds.
    const auto alive = _aliveGuard.token();
    // An unchanged fingerprint ends the call here, without a save, a restart or a change signal,
    // even when restartNetworking is true.
    if (!_applyIdentityAccountFingerprint(std::move(fingerprint)))
        co_return;
    // The identity is stored before networking restarts, so the restart runs with a fingerprint
    // that is already on disk.
    co_await _storage->saveIdentity(_identity);
    if (!alive)
        co_return;
    if (restartNetworking) {
        co_await _restartNetworkingWhileRunning();
        if (!alive)
            co_return;
    }
    _emit();
}

QCoro::Task<void> SyncEngineService::_restartNetworkingWhileRunning()
{
    const auto alive = _aliveGuard.token();
    // Checked at the time of the call: an engine that is stopping, not onboarded or not running is
    // left as it is, and the new identity stays in place without a restart.
    if (_run.stopping || !_run.onboarded || !_isRunning())
        co_return;
    co_await _restartIdentityNetworking();
    if (!alive)
        co_return;
    _presenceCoordinator->schedulePresenceRefresh(0);
}

// Marks the device in the paired list, the discovered list, both or neither, and runs the
// follow-up work once if either entry changed.
QCoro::Task<void> SyncEngineService::_markPeerAccount(QString deviceId, QString fingerprint)
{
    const auto alive = _aliveGuard.token();
    bool pairedChanged = false;
    for (PairedPeer &peer : _peers) {
        if (peer.identity.deviceId != deviceId)
            continue;
        // An entry that already carries the fingerprint keeps its updatedAtMs and causes no write.
        if (peer.identity.accountFingerprint != fingerprint) {
            DeviceIdentity::Changes identityChanges;
            identityChanges.accountFingerprint = fingerprint;
            PairedPeer::Changes changes;
            changes.identity = peer.identity.copyWith(identityChanges);
            changes.updatedAtMs = _nowMs();
            peer = peer.copyWith(changes);
            pairedChanged = true;
        }
        break;
    }
    bool discoveredChanged = false;
    for (qsizetype i = 0; i < _discoveredPeers.size(); ++i) {
        const DiscoveredPeer &peer = _discoveredPeers.at(i);
        if (peer.deviceId != deviceId)
            continue;
        if (peer.accountFingerprint != fingerprint) {
            DiscoveredPeer::Changes changes;
            changes.accountFingerprint = fingerprint;
            // The edit goes into a copy, so `peer`, a reference into the current list, stays valid
            // while copyWith reads it. Once the copy is moved in, the reference must not be used
            // again.
            QList<DiscoveredPeer> updated = _discoveredPeers;
            updated[i] = peer.copyWith(changes);
            _discoveredPeers = std::move(updated);
            discoveredChanged = true;
        }
        break;
    }
    // Only paired devices are persisted. For a device that is merely discovered, pairedChanged is
    // false and discoveredChanged true: the write is skipped, but the refreshes below still run.
    if (pairedChanged) {
        co_await _persistPeers();
        if (!alive)
            co_return;
    }
    if (!pairedChanged && !discoveredChanged)
        co_return;
    _refreshControlConnections();
    _presenceCoordinator->schedulePresenceRefresh(0);
    if (_clipboardCoordinator) {
        // Spawned rather than awaited, so marking the device does not wait for the queued text to
        // be sent.
        spawn(
            _clipboardCoordinator->flushOutbox(), QStringLiteral("sending queued clipboard text"));
    }
    _presenceCoordinator->refreshMaintenanceSchedule(0);
    _emit();
}

// ---- Forwarders ------------------------------------------------------------------------------

QCoro::Task<void> SyncEngineService::signOut()
{
    return _accountCoordinator->signOut();
}

QCoro::Task<std::optional<AccountLinkTicket>> SyncEngineService::createAccountLinkTicket()
{
    return _accountCoordinator->createLinkTicket();
}

QCoro::Task<void> SyncEngineService::cancelAccountLinkTicket()
{
    // The ticket is dropped synchronously, before the caller awaits anything, since a QCoro task
    // starts running when it is called.
    _accountCoordinator->dropLinkTicket();
    co_return;
}

std::optional<AccountLinkTicket> SyncEngineService::accountLinkTicket() const
{
    return _accountCoordinator->linkTicket();
}

AccountSnapshot SyncEngineService::accountSnapshot() const
{
    return _accountCoordinator->snapshot();
}

} // namespace paxlume
