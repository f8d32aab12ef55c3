/*
 * Starts, restarts and closes the engine's network side and keeps the peer lists that depend on
 * it. An advertised device must pass an identity probe; a changed list then updates stored hosts,
 * retries unpair notices and refreshes control links and presence. Control links and reachability
 * merge into one connected list, and a newly connected device is reported to the clipboard
 * coordinator. Unpairing removes the device locally first, then notifies it, and queues the notice
 * if delivery fails. Coroutines that use the engine after a wait take an _aliveGuard token
 * beforehand and check it, because the engine can be destroyed meanwhile.
 */
#include "core/logging.h"
#include "core/services/sync_engine_service.h"

#include "core/async/spawn.h"
#include "core/services/crypto_utils.h"
#include "core/services/diagnostics/stack_trace.h"
#include "core/services/discovery_service.h"
#include "core/services/dns_sd/avahi_dns_sd_backend.h"
#include "core/services/network_host_utils.h"
#include "core/services/sync_account_coordinator.h"
#include "core/services/sync_clipboard_coordinator.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_network.h"
#include "core/services/sync_pairing_coordinator.h"
#include "core/services/sync_peer_links.h"
#include "core/services/sync_peer_presence_service.h"
#include "core/services/sync_presence_coordinator.h"
#include "core/services/sync_snapshot_rules.h"
#include "core/services/sync_transfer_coordinator.h"

// The engine's links: the identity networking (the peer API, the control channel, discovery)
// as one unit restarted on a serial chain, the discovered devices it verified, which paired
// devices can be reached, and unpairing in both directions.

namespace paxlume {

namespace {

// The lists are taken by value, so the engine may change its own while these writes run. The
// writes go one after another, and one that throws keeps the later ones from running.
QCoro::Task<void> removeStoredPeer(
    StorageService *storage, QString deviceId, QList<PairedPeer> peers, QStringList connected)
{
    co_await storage->removePeer(deviceId);
    co_await storage->savePeers(peers);
    co_await storage->saveConnectedDeviceIds(connected);
}

// A refused unpair notice whose answer says that the peer no longer knows this pairing: it is
// gone there already.
bool isUnpairedAtPeer(const std::exception_ptr &failure)
{
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const HttpException &refused) {
        const QString text = refused.message().toLower();
        // The answer is recognised by its text, lower-cased first: a message with "Unauthorized"
        // matches even without the number 401. Other HTTP refusals, and failures of another type,
        // leave the notice undelivered.
        return text.contains(QLatin1String("401")) || text.contains(QLatin1String("unauthorized"));
    } catch (...) {
        return false;
    }
}

} // namespace

// ---- Identity networking ---------------------------------------------------------------------

SyncControlChannelService &SyncEngineService::_controlChannel()
{
    // Gives a reference that callers use without a check. Code that must cope with there being no
    // channel, such as _removeConnectedDeviceId, asks existingControlChannel() and tests for null.
    return _links->controlChannel();
}

SyncHttpServer *SyncEngineService::httpServer() const
{
    return _links->server();
}

SyncHttpClient *SyncEngineService::httpClient() const
{
    return _links->client();
}

SyncControlChannelService *SyncEngineService::controlChannel() const
{
    return _links->existingControlChannel();
}

QCoro::Task<void> SyncEngineService::_restartIdentityNetworking()
{
    // The step captures no settings: identity, certificate, key and peers are read while the
    // restart runs, so one that had to wait its turn works with the values of that moment.
    co_await _networkRestartChain.run([this] { return _runIdentityNetworkingRestart(); });
}

// One restart: discovery and both links stopped, the links started anew, then discovery and
// the control links. A restart that finds the engine stopping after a wait ends quietly.
QCoro::Task<void> SyncEngineService::_runIdentityNetworkingRestart()
{
    const auto alive = _aliveGuard.token();
    if (_run.stopping)
        co_return;
    _accountCoordinator->dropLinkTicket(false);
    // Discovery stops before the links do, because its verification callback probes candidates
    // through _links->client().
    co_await _stopDiscoveryService();
    if (!alive || _run.stopping)
        co_return;
    const bool started
        = co_await _links->restart(_identity, _tls.certificatePem, _tls.privateKeyPem);
    // If the links did not start, the run ends here with discovery still stopped, so nothing is
    // looked for without a working client and server.
    if (!alive || !started)
        co_return;
    // The foreground state is set before refreshConnections() below, so the control channel
    // already knows it when it handles the peers.
    _controlChannel().setAppInForeground(_run.inForeground);
    co_await _startDiscoveryService();
    if (!alive || _run.stopping)
        co_return;
    co_await _controlChannel().refreshConnections(_peers);
}

QCoro::Task<void> SyncEngineService::_startDiscoveryService()
{
    const auto alive = _aliveGuard.token();
    // A backend that was supplied is kept; otherwise one is made on the first start and stays in
    // _platform for later ones. The service gets a bare pointer to it, so _platform must hold it
    // for as long as the service lives.
    if (!_platform.dnsSd)
        _platform.dnsSd = std::make_shared<AvahiDnsSdBackend>();

    DiscoveryService::Dependencies dependencies;
    dependencies.backend = _platform.dnsSd.get();
    dependencies.networkChanges = _platform.host.networkChanges->changes();
    // Passed as a function, not as a fixed address, so that each call looks at the interfaces of
    // that moment. The lister is copied into it.
    dependencies.preferredIpv4
        = [lister = _platform.listInterfaces] { return preferredPrivateIpv4(lister); };
    dependencies.clock = &_platform.clock();
    dependencies.scheduler = _platform.scheduler;
    dependencies.apiPort = _platform.apiPort;
    auto service = std::make_unique<DiscoveryService>(
        _identity.deviceId, _identity.displayName, _identity.certFingerprint, _identity.platform,
        _identity.accountFingerprint,
        [this, alive](DiscoveredPeer candidate) {
            // The token travels with the engine pointer, and the static helper checks it before
            // using the pointer, since a candidate can arrive after the engine is gone.
            return _verifyWhileAlive(alive, this, std::move(candidate));
        },
        std::move(dependencies));
    // Kept to recognise this service after the wait: a stop or another start may have put a
    // different one, or none, into _discoveryService by then.
    DiscoveryService *const started = service.get();
    // Listening begins before start(), so a peer list published during the start is not missed.
    _listeners.discovery = service->peersStream().listen(
        [this](const QList<DiscoveredPeer> &peers) { _onDiscoveredPeersChanged(peers); });
    // Stored before the wait on start(), so that a stop or shut-down in the meantime finds the
    // service and can dispose it.
    _discoveryService = std::move(service);

    std::exception_ptr failure;
    try {
        co_await started->start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (!failure) {
        if (_run.stopping && _discoveryService.get() == started) {
            // Shut-down began meanwhile: it disposes the service it finds.
            co_return;
        }
        // Just an error set by a failed discovery start is cleared, recognised by its prefix. An
        // error text from elsewhere stays visible.
        if (_status.lastError
            && _status.lastError->startsWith(QLatin1String(kDiscoveryUnavailablePrefix)))
            _clearError();
        co_return;
    }

    std::unique_ptr<DiscoveryService> failed;
    // Takes down the failed service only if it is still the current one; otherwise the listener
    // and the service belong to someone else. Moving it out before dispose() also keeps a
    // concurrent stop from disposing it a second time.
    if (_discoveryService.get() == started) {
        _listeners.discovery.cancel();
        failed = std::move(_discoveryService);
    }
    if (failed) {
        co_await failed->dispose();
        if (!alive)
            co_return;
    }
    if (!_discoveredPeers.isEmpty()) {
        _discoveredPeers = {};
        _emit();
    }
    // The text must begin with this prefix, because a later successful start looks for it to clear
    // the error.
    _setError(QString::fromLatin1(kDiscoveryUnavailablePrefix)
        + QString::fromLatin1(kDiscoveryUnavailableDetails) + describeFailure(failure));
}

QCoro::Task<void> SyncEngineService::_stopDiscoveryService()
{
    const auto alive = _aliveGuard.token();
    // The listener goes first, so no peer list from the closing service can refill
    // _discoveredPeers. Moving the service out leaves the member null: a second stop during the
    // wait finds nothing to dispose, and this frame keeps the object alive until dispose() is
    // done.
    _listeners.discovery.cancel();
    if (auto service = std::move(_discoveryService)) {
        co_await service->dispose();
        if (!alive)
            co_return;
    }
    // Emits only if there were devices to forget, so stopping an idle discovery causes no change
    // notice.
    if (!_discoveredPeers.isEmpty()) {
        _discoveredPeers = {};
        _emit();
    }
}

// Shut-down and the reset: control channel (disposed or only stopped), discovery, server.
QCoro::Task<void> SyncEngineService::_closeIdentityNetworking(bool disposeControlChannel)
{
    // Unlike _stopDiscoveryService, this leaves _discoveredPeers as it is and emits nothing.
    const auto alive = _aliveGuard.token();
    co_await _links->closeControlChannel(disposeControlChannel);
    if (!alive)
        co_return;
    _listeners.discovery.cancel();
    if (auto service = std::move(_discoveryService)) {
        co_await service->dispose();
        if (!alive)
            co_return;
    }
    _links->stopServer();
}

// Static so that the call itself needs no living engine: the pointer is dereferenced only after
// the token has been checked.
QCoro::Task<std::optional<DiscoveredPeer>> SyncEngineService::_verifyWhileAlive(
    AliveGuard::Token alive, SyncEngineService *engine, DiscoveredPeer candidate)
{
    // Discovery may ask after the engine went away.
    if (!alive)
        co_return std::nullopt;
    co_return co_await engine->_verifyDiscoveredPeer(std::move(candidate));
}

QCoro::Task<std::optional<DiscoveredPeer>> SyncEngineService::_verifyDiscoveredPeer(
    DiscoveredPeer candidate)
{
    const auto alive = _aliveGuard.token();
    // Without a client nothing can be probed, so the candidate is turned down without a
    // diagnostics event. An empty result means "not verified" throughout this method.
    SyncHttpClient *const client = _links->client();
    if (!client)
        co_return std::nullopt;
    std::optional<PresentedIdentity> answered;
    std::exception_ptr failure;
    try {
        answered = co_await client->fetchDiscoveredIdentity(
            candidate.certFingerprint, candidate.host, candidate.port);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return std::nullopt;
    // A probe that fails is recorded as "info", while the mismatches below are warnings: there a
    // device did answer, but with something other than expected.
    if (failure) {
        QVariantMap context;
        context.insert(QStringLiteral("peer_device_id"), candidate.deviceId);
        context.insert(QStringLiteral("peer_host"), candidate.host);
        context.insert(QStringLiteral("peer_port"), candidate.port);
        context.insert(QStringLiteral("failure_reason"), describeFailure(failure));
        _recordEvent(QStringLiteral("discovery_peer_verification_failed"),
            QStringLiteral("Discovered peer identity probe failed."), QStringLiteral("info"),
            std::move(context));
        co_return std::nullopt;
    }
    const DeviceIdentity &identity = answered->identity;
    if (identity.deviceId != candidate.deviceId) {
        QVariantMap context;
        context.insert(QStringLiteral("expected_device_id"), candidate.deviceId);
        context.insert(QStringLiteral("actual_device_id"), identity.deviceId);
        context.insert(QStringLiteral("peer_host"), candidate.host);
        context.insert(QStringLiteral("peer_port"), candidate.port);
        _recordEvent(QStringLiteral("discovery_peer_verification_mismatch"),
            QStringLiteral("Discovered peer identity probe returned a different device id."),
            QStringLiteral("warning"), std::move(context));
        co_return std::nullopt;
    }
    // The certificate of this connection is the device's only proven fingerprint: a body that
    // states another one lies about itself, and a paired device is seen only where its host
    // proved the stored pin (anyone can advertise its id).
    const QString &presented = answered->presentedFingerprint;
    // Looked up after the probe, so a pairing made or removed during the wait is taken into
    // account.
    const std::optional<PairedPeer> paired = _findPeer(candidate.deviceId);
    // An unpaired device has no stored pin, so the expected value is the presented one and the
    // last test below passes by itself. Example: presented B and stated B is accepted for an
    // unpaired device, but refused for a paired one whose pin is A.
    const QString expected = paired ? paired->identity.certFingerprint : presented;
    if (presented.isEmpty() || identity.certFingerprint != presented || presented != expected) {
        QVariantMap context;
        context.insert(QStringLiteral("peer_device_id"), candidate.deviceId);
        context.insert(QStringLiteral("peer_host"), candidate.host);
        context.insert(QStringLiteral("peer_port"), candidate.port);
        context.insert(QStringLiteral("expected_cert_fingerprint"), expected);
        context.insert(QStringLiteral("presented_cert_fingerprint"), presented);
        context.insert(QStringLiteral("stated_cert_fingerprint"), identity.certFingerprint);
        _recordEvent(QStringLiteral("discovery_peer_verification_mismatch"),
            QStringLiteral("Discovered peer identity probe presented another certificate."),
            QStringLiteral("warning"), std::move(context));
        co_return std::nullopt;
    }
    // Name, platform and both fingerprints come from the probe and replace what was advertised.
    // The other fields, such as the host and port that were just probed, stay the candidate's.
    DiscoveredPeer::Changes changes;
    changes.displayName = identity.displayName;
    changes.platform = identity.platform;
    changes.certFingerprint = presented;
    changes.accountFingerprint = identity.accountFingerprint;
    co_return candidate.copyWith(changes);
}

void SyncEngineService::_onDiscoveredPeersChanged(QList<DiscoveredPeer> peers)
{
    // A list that arrives once the engine no longer runs is ignored, so it starts no sends or
    // writes.
    if (!_isRunning())
        return;
    _keepLatestSeenTimes(peers);
    if (snapshot_rules::sameDiscoveredPeers(peers, _discoveredPeers)) {
        // Only last-seen times moved: kept, nothing to tell.
        _discoveredPeers = std::move(peers);
        return;
    }
    _discoveredPeers = std::move(peers);
    // Cached hosts may stem from the old list, so they are dropped before the steps below use the
    // links.
    _links->clearHostCache();
    // Comes before _refreshControlConnections(), which hands _peers to the control channel: the
    // new hosts must be in that list by then.
    _refreshPeerHostsFromDiscovery();
    QStringList discoveredIds;
    for (const DiscoveredPeer &peer : std::as_const(_discoveredPeers))
        discoveredIds.append(peer.deviceId);
    spawn(_retryPendingRemoteUnpairs(discoveredIds), QStringLiteral("retrying unpair notices"));
    _emit();
    _refreshControlConnections();
    _presenceCoordinator->schedulePresenceRefresh();
    _presenceCoordinator->refreshMaintenanceSchedule(0);
}

void SyncEngineService::_refreshPeerHostsFromDiscovery()
{
    const auto forgetHost = [this](const QString &host) { _links->clearHostCache(host); };
    // A true answer means that _peers was changed, and just then the list is written. The pairing
    // coordinator gets the discovered devices either way.
    if (SyncPeerPresenceService::refreshPeerHostsFromDiscovery(
            _discoveredPeers, forgetHost, _peers, _nowMs())) {
        spawn(_persistPeers(), QStringLiteral("storing the paired devices"));
    }
    _pairingCoordinator->refreshFromDiscovery(_discoveredPeers, forgetHost);
}

// Returns a copy, so a caller may keep it across a wait or, like unpair(), use it after the entry
// has been removed.
std::optional<PairedPeer> SyncEngineService::_findPeer(const QString &deviceId) const
{
    for (const PairedPeer &peer : _peers) {
        if (peer.identity.deviceId == deviceId)
            return peer;
    }
    return std::nullopt;
}

std::optional<DiscoveredPeer> SyncEngineService::_discoveredPeerById(const QString &deviceId) const
{
    for (const DiscoveredPeer &peer : _discoveredPeers) {
        if (peer.deviceId == deviceId)
            return peer;
    }
    return std::nullopt;
}

std::optional<DiscoveredPeer> SyncEngineService::_discoveredPeerHolding(
    const QString &deviceId, const QString &certFingerprint) const
{
    auto discovered = _discoveredPeerById(deviceId);
    // An empty fingerprint matches nothing. Without that test, a device discovered without a
    // fingerprint would count as holding an empty one.
    if (!discovered || certFingerprint.isEmpty()
        || discovered->certFingerprint != certFingerprint) {
        return std::nullopt;
    }
    return discovered;
}

void SyncEngineService::_refreshControlConnections(qint64 delayMs)
{
    if (!_isRunning())
        return;
    // With a delay of 400 the call only sets the timer, which calls back with 0 and so asks
    // _isRunning() again. A direct call with 0 runs at once and leaves a waiting timer in place.
    if (delayMs > 0) {
        // Only pairing waits: a later delayed refresh replaces an earlier one, as each reads the
        // peer list of the moment it runs.
        _connectivity.delayedRefresh
            = _platform.scheduler->schedule(delayMs, [this] { _refreshControlConnections(0); });
        return;
    }
    // The lambda captures nothing, because a coroutine's captures live in the lambda object, which
    // is gone after this call. Parameters are copied into the coroutine's frame and last through
    // the wait.
    const auto run = [](SyncEngineService *engine, AliveGuard::Token alive) -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
            co_await engine->_controlChannel().refreshConnections(engine->_peers);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure || !alive)
            co_return;
        engine->_recordFailure(failure, QStringLiteral("control_channel_refresh_failed"),
            QStringLiteral("Control channel refresh failed."), QStringLiteral("error"), {});
        qCDebug(lcEngine).noquote() << QStringLiteral("Paxlume control channel refresh failed: ")
                + failureWithStack(failure);
    };
    spawn(run(this, _aliveGuard.token()), QStringLiteral("refreshing control links"));
}

QCoro::Task<void> SyncEngineService::_onNetworkChanged()
{
    const auto alive = _aliveGuard.token();
    // The cached hosts and the link ticket belong to the network just left, so both go before the
    // control channel reacts to the change.
    _links->clearHostCache();
    _accountCoordinator->dropLinkTicket();
    co_await _controlChannel().handleNetworkChanged(_peers);
    if (!alive)
        co_return;
    co_await _clipboardCoordinator->syncMonitoring();
    if (!alive)
        co_return;
    if (_discoveryService) {
        // A failed discovery refresh is swallowed so that the presence checks below still get
        // scheduled.
        try {
            co_await _discoveryService->refresh();
        } catch (...) {
        }
        if (!alive)
            co_return;
    }
    _presenceCoordinator->schedulePresenceRefresh(0);
    _presenceCoordinator->refreshMaintenanceSchedule(0);
}

void SyncEngineService::_recomputeConnectedDeviceIds()
{
    // Builds the union of both sources: control links A and B with reachable B and C give A, B, C.
    QStringList united = _connectivity.controlConnected;
    for (const QString &id : std::as_const(_connectivity.reachable)) {
        if (!united.contains(id))
            united.append(id);
    }
    united.removeDuplicates();
    const auto asSet = [](const QStringList &ids) { return QSet<QString>(ids.begin(), ids.end()); };
    // Compared as sets, so a mere change of order neither emits nor writes.
    const QSet<QString> before = asSet(_connectivity.connected);
    const QSet<QString> after = asSet(united);
    if (after == before)
        return;
    // Stored before the calls below, so that the clipboard coordinator finds the new device when
    // it asks isPeerConnected().
    _connectivity.connected = std::move(united);
    _emit();
    spawn(_persistConnectedDeviceIds(), QStringLiteral("storing the connected devices"));
    // Runs if at least one device is new. From A, B to A nothing was gained and the call is
    // skipped; from A, B to A, C the set before lacks C, so the coordinator is told.
    if (!after.isEmpty() && !before.contains(after))
        _clipboardCoordinator->onDevicesConnected();
}

QCoro::Task<void> SyncEngineService::_removeConnectedDeviceId(QString deviceId)
{
    const auto alive = _aliveGuard.token();
    // The id leaves all three lists before the wait, so the device already reads as unconnected
    // while its link closes. Since it is out of the connected list too, the recompute below finds
    // a difference only if something else changed, and callers announce and store the removal
    // themselves.
    const qsizetype removed = _connectivity.controlConnected.removeAll(deviceId)
        + _connectivity.reachable.removeAll(deviceId) + _connectivity.connected.removeAll(deviceId);
    const bool held = removed > 0;
    if (SyncControlChannelService *channel = _links->existingControlChannel()) {
        co_await channel->disconnectPeer(deviceId);
        if (!alive)
            co_return;
    }
    if (held)
        _recomputeConnectedDeviceIds();
}

void SyncEngineService::_recordFailure(const std::exception_ptr &failure, QString kind,
    QString message, QString level, QVariantMap context)
{
    // Without a recorder the failure is dropped. Otherwise recording is spawned, so the caller
    // need not wait for it.
    const auto diagnostics = _diagnostics();
    if (!diagnostics)
        return;
    ErrorOptions options;
    options.level = std::move(level);
    options.context = std::move(context);
    spawn(diagnostics->recordError(failure, std::move(kind), std::move(message), options),
        QStringLiteral("recording a diagnostics error"));
}

// ---- Unpairing -------------------------------------------------------------------------------

QCoro::Task<void> SyncEngineService::unpair(QString deviceId)
{
    const auto alive = _aliveGuard.token();
    // Copied before _forgetPeer removes the entry, because the notice needs its host, port, token
    // and fingerprint.
    const std::optional<PairedPeer> peer = _findPeer(deviceId);
    co_await _forgetPeer(deviceId, false);
    if (!alive)
        co_return;
    _clearError();
    _emit();
    // For an unknown id the local clean-up has still run, but there is nobody to notify.
    if (!peer)
        co_return;
    const bool delivered
        = co_await _deliverRemoteUnpair(PendingRemoteUnpair::fromPeer(*peer, _platform.clock()));
    if (!alive || delivered)
        co_return;
    // Queued only after a direct attempt failed; _retryPendingRemoteUnpairs sends it again later.
    co_await _queuePendingRemoteUnpair(*peer);
    if (!alive)
        co_return;
    _setError(QStringLiteral("Device removed locally. The other device will remove this pairing "
                             "automatically when it reconnects."));
}

// Both directions of an unpair: after the queued writes, the device's pairing state and peer
// entry go, its links close, and the removal is stored.
QCoro::Task<void> SyncEngineService::_forgetPeer(QString deviceId, bool dropQueuedNotice)
{
    const auto alive = _aliveGuard.token();
    // Writes queued earlier may still carry the device, so they finish before the removal starts.
    co_await _drainPersistenceQueue();
    if (!alive)
        co_return;
    co_await _transferCoordinator->revokeTransfersForPeer(deviceId);
    if (!alive)
        co_return;
    _pairingCoordinator->removeStateFor(deviceId);
    _peers.removeIf(
        [&deviceId](const PairedPeer &peer) { return peer.identity.deviceId == deviceId; });
    co_await _removeConnectedDeviceId(deviceId);
    if (!alive)
        co_return;
    // unpair() passes false, so an older notice stays queued until a new one replaces it.
    if (dropQueuedNotice)
        _removePendingRemoteUnpair(deviceId);
    // Last, because it copies the peer and connected lists, which must no longer contain the
    // device.
    co_await _persistPeerRemoval(deviceId);
}

QCoro::Task<void> SyncEngineService::_persistPeerRemoval(QString deviceId)
{
    // The lists are copied when the task is queued, so later changes do not alter this write. The
    // storage is a bare pointer and must outlive the queue.
    return _enqueuePersistenceTask(
        [storage = _storage.get(), deviceId, peers = _peers, connected = _connectivity.connected] {
            return removeStoredPeer(storage, deviceId, peers, connected);
        });
}

QCoro::Task<bool> SyncEngineService::_deliverRemoteUnpair(PendingRemoteUnpair notice)
{
    const auto alive = _aliveGuard.token();
    // The real entry is usually gone by now, so a peer is rebuilt from the fields that the notice
    // saved for this purpose.
    PairedPeer peer;
    peer.identity.deviceId = notice.deviceId;
    peer.identity.certFingerprint = notice.certFingerprint;
    peer.host = notice.host;
    peer.port = notice.port;
    peer.token = notice.token;
    peer.pairedAtMs = notice.createdAtMs;
    peer.updatedAtMs = notice.updatedAtMs;

    PeerMessage message = peer_message::Unpair {};
    const PeerSendOutcome outcome = co_await _links->send(std::move(peer), message);
    if (!alive)
        co_return false;
    // A peer that refuses the notice as unauthorised no longer knows the pairing, so that counts
    // as delivered and ends the retries.
    co_return outcome.delivered || isUnpairedAtPeer(outcome.error);
}

QCoro::Task<void> SyncEngineService::_queuePendingRemoteUnpair(PairedPeer peer)
{
    _upsertPendingRemoteUnpair(PendingRemoteUnpair::fromPeer(peer, _platform.clock()));
    co_await _persistPendingRemoteUnpairs();
}

void SyncEngineService::_upsertPendingRemoteUnpair(PendingRemoteUnpair notice)
{
    // Keeps one notice for each device: a newer one takes the place of the old.
    for (PendingRemoteUnpair &queued : _pendingRemoteUnpairs) {
        if (queued.deviceId == notice.deviceId) {
            queued = std::move(notice);
            return;
        }
    }
    _pendingRemoteUnpairs.append(std::move(notice));
}

void SyncEngineService::_removePendingRemoteUnpair(const QString &deviceId)
{
    if (_pendingRemoteUnpairs.removeIf(
            [&deviceId](const PendingRemoteUnpair &notice) { return notice.deviceId == deviceId; })
        > 0) {
        spawn(_persistPendingRemoteUnpairs(), QStringLiteral("storing the unpair notices"));
    }
}

QCoro::Task<void> SyncEngineService::_retryPendingRemoteUnpairs(QStringList deviceIds)
{
    const auto alive = _aliveGuard.token();
    // Without a client nothing could be sent, so the queue waits untouched for a later call.
    if (_pendingRemoteUnpairs.isEmpty() || !_links->client())
        co_return;
    const QSet<QString> wanted(deviceIds.begin(), deviceIds.end());
    QHash<QString, DiscoveredPeer> discovered;
    for (const DiscoveredPeer &peer : std::as_const(_discoveredPeers))
        discovered.insert(peer.deviceId, peer);
    const auto dropAll = [this](const QString &deviceId) {
        _pendingRemoteUnpairs.removeIf(
            [&deviceId](const PendingRemoteUnpair &notice) { return notice.deviceId == deviceId; });
    };

    bool changed = false;
    // The loop walks a copy, because the live queue can change during each send and would
    // invalidate the iteration. Removals and updates go to the live queue by device id.
    const QList<PendingRemoteUnpair> queue = _pendingRemoteUnpairs;
    for (const PendingRemoteUnpair &notice : queue) {
        // An empty id list filters nothing: every queued notice is then tried, at its stored
        // address if the device is not discovered.
        if (!wanted.isEmpty() && !wanted.contains(notice.deviceId))
            continue;
        const auto found = discovered.constFind(notice.deviceId);
        const bool isDiscovered = found != discovered.constEnd();
        // Only two known and different fingerprints prove another device. If either is empty, the
        // notice is still tried.
        if (isDiscovered && !found->certFingerprint.isEmpty() && !notice.certFingerprint.isEmpty()
            && found->certFingerprint != notice.certFingerprint) {
            // Another device now answers to that id: the notice is not for it.
            dropAll(notice.deviceId);
            changed = true;
            continue;
        }
        PendingRemoteUnpair candidate = notice;
        if (isDiscovered) {
            candidate.host = found->host;
            candidate.port = found->port;
            candidate.updatedAtMs = _nowMs();
        }
        const bool delivered = co_await _deliverRemoteUnpair(candidate);
        if (!alive)
            co_return;
        if (delivered) {
            dropAll(notice.deviceId);
            changed = true;
            continue;
        }
        // An undelivered notice keeps the address it was tried at: stored port 5000 and discovered
        // port 5001 leave 5001 in the queue. A new update time alone causes no write, and a notice
        // removed during the send is not added again.
        if (candidate.host != notice.host || candidate.port != notice.port
            || candidate.certFingerprint != notice.certFingerprint) {
            for (PendingRemoteUnpair &queued : _pendingRemoteUnpairs) {
                if (queued.deviceId == notice.deviceId) {
                    queued = candidate;
                    changed = true;
                    break;
                }
            }
        }
    }
    // One write covers the whole pass, and none happens if the queue stayed the same.
    if (changed)
        co_await _persistPendingRemoteUnpairs();
}

} // namespace paxlume
