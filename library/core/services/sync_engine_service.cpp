/*
 * Builds the sync engine from its stores, starts and stops its services, and holds the state its
 * coordinators share: identity, paired devices, settings and connectivity. Creation reads the
 * stored state first and hands it to the constructor, which makes the coordinators before the
 * transport links that call them. Start-up, shut-down and reset are coroutines over that shared
 * state, so after a wait they test an alive token before touching the engine again. Lists are
 * saved through one write queue, and listeners learn of changes through _emit.
 */
#include "core/services/sync_engine_service.h"
#include "core/logging.h"

#include "contract/host_channels.h"
#include "core/async/coalescing_runner.h"
#include "core/async/spawn.h"
#include "core/services/crypto_utils.h"
#include "core/services/diagnostics/stack_trace.h"
#include "core/services/discovery_service.h"
#include "core/services/dns_sd/avahi_dns_sd_backend.h"
#include "core/services/network_host_utils.h"
#include "core/services/platform_profile.h"
#include "core/services/stores/secret_service_store.h"
#include "core/services/sync_account_coordinator.h"
#include "core/services/sync_clipboard_coordinator.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_engine_peer_requests.h"
#include "core/services/sync_network.h"
#include "core/services/sync_pairing_coordinator.h"
#include "core/services/sync_peer_links.h"
#include "core/services/sync_peer_presence_service.h"
#include "core/services/sync_presence_coordinator.h"
#include "core/services/sync_snapshot_rules.h"
#include "core/services/sync_transfer_store.h"

#include <stdexcept>

namespace paxlume {

namespace {

// An exception_ptr cannot be asked for its type, so it is rethrown and caught. std::logic_error
// and its descendants, such as std::out_of_range, count as programming faults; anything else is an
// operating failure. The pointer must not be null.
bool isProgrammingFault(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::logic_error &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// ---- Creation --------------------------------------------------------------------------------

struct SyncEngineService::StoredState {
    // These values are read before the engine exists, since its constructor cannot await a store.
    bool onboarded = false;
    bool paused = false;
    SyncSettings settings;
    QList<PairedPeer> peers;
    QList<HistoryEntry> history;
    QList<StagedLocalShare> drafts;
    QList<FileTransferRecord> transfers;
    // Incoming records that were under way when the last run ended, failed since.
    QList<FileTransferRecord> interruptedIncoming;
    QList<PendingRemoteUnpair> pendingRemoteUnpairs;
    std::optional<ClipboardSyncEvent> pendingEvent;
};

// Opens the stores, ensures an identity, reads the saved state and only then builds the engine.
// The account is restored last because that needs the coordinator the constructor makes. An
// exception on the way reaches the caller, who then gets no engine.
QCoro::Task<std::unique_ptr<SyncEngineService>> SyncEngineService::create(
    SyncEnginePlatform platform)
{
    // Settled before anything else, because the storage service and the check for interrupted
    // transfers below use this scheduler's clock.
    if (!platform.scheduler)
        platform.scheduler = &SyncEnginePlatform::processScheduler();
    SyncEngineStorage stores = std::move(platform.storage);
    if (!stores.preferences) {
        stores.preferences = std::make_shared<PreferencesStore>(stores.preferencesFilePath.isEmpty()
                ? PreferencesStore::load()
                : PreferencesStore::loadFile(stores.preferencesFilePath));
    }
    if (!stores.database) {
        stores.database = stores.databaseFilePath.isEmpty()
            ? RuntimeDatabase::create()
            : RuntimeDatabase::openFile(stores.databaseFilePath);
    }
    if (!stores.secureStore)
        stores.secureStore = co_await SecretServiceStore::connect();

    // The stores, then the identity.
    std::unique_ptr<StorageService> storage
        = co_await StorageService::create(std::move(stores.preferences), std::move(stores.database),
            std::move(stores.secureStore), &platform.scheduler->clock());
    DeviceIdentityBundle bundle = co_await DeviceIdentityService::ensureIdentity(storage.get());
    // The stored label may differ from the one this run announces. It is corrected and saved
    // before the engine takes over the identity, so both agree from the start.
    if (bundle.identity.platform != platform.platformLabel) {
        DeviceIdentity::Changes relabelled;
        relabelled.platform = platform.platformLabel;
        bundle.identity = bundle.identity.copyWith(relabelled);
        co_await storage->saveIdentity(bundle.identity);
    }

    // Settings at once, then the lists.
    auto stored = std::make_unique<StoredState>();
    stored->onboarded = storage->readOnboarded();
    stored->paused = storage->readPaused();
    stored->settings = storage->readSettings();
    stored->peers = co_await storage->readPeers();
    stored->history = co_await storage->readHistory();
    stored->drafts = co_await storage->readTransferDrafts();
    stored->transfers = co_await storage->readTransfers();
    // The list is written back only when an incoming record was interrupted. Those records also
    // travel to the transfer coordinator, whose senders are notified during start-up.
    stored->interruptedIncoming = SyncTransferCoordinator::failInterruptedTransfers(
        stored->transfers, platform.scheduler->clock().nowMs());
    if (!stored->interruptedIncoming.isEmpty())
        co_await storage->saveTransfers(stored->transfers);
    stored->pendingRemoteUnpairs = storage->readPendingRemoteUnpairs();
    stored->pendingEvent = co_await storage->readPendingEvent();

    // Moving the platform leaves the clock address given to the storage valid, since the scheduler
    // is held by pointer and does not move with it.
    auto engine = std::make_unique<SyncEngineService>(
        PassKey {}, std::move(platform), std::move(storage), std::move(bundle), std::move(stored));
    co_await engine->_accountCoordinator->restore();
    co_return engine;
}

SyncEngineService::SyncEngineService(PassKey, SyncEnginePlatform platform,
    std::unique_ptr<StorageService> storage, DeviceIdentityBundle bundle,
    std::unique_ptr<StoredState> stored)
    : _platform(std::move(platform))
    , _storage(std::move(storage))
    , _identity(std::move(bundle.identity))
    , _tls {std::move(bundle.certificatePem), std::move(bundle.privateKeyPem)}
    , _run {.onboarded = stored->onboarded}
    , _settings(std::move(stored->settings))
    , _peers(std::move(stored->peers))
{
    // A record lost while reading leaves a trace in diagnostics: where it was, its key and why it
    // was dropped.
    _storage->setDroppedValueListener([this](const DroppedStoredValue &value) {
        QVariantMap context;
        context.insert(QStringLiteral("place"), value.place);
        context.insert(QStringLiteral("record_id"), value.key);
        context.insert(QStringLiteral("reason"), value.reason);
        _recordEvent(QStringLiteral("stored_record_dropped"),
            QStringLiteral("A stored record could not be read and was dropped."),
            QStringLiteral("warning"), std::move(context));
    });

    _pairingCoordinator = _makePairingCoordinator();

    _presenceCoordinator = _makePresenceCoordinator(stored->paused);

    _clipboardCoordinator
        = _makeClipboardCoordinator(std::move(stored->history), std::move(stored->pendingEvent));
    _accountCoordinator = _makeAccountCoordinator();
    _transferCoordinator = _makeTransferCoordinator(std::move(stored->drafts),
        std::move(stored->transfers), std::move(stored->interruptedIncoming));

    // Every owner of a peer's request exists before the links that call them.
    _peerRequests = std::make_unique<PeerRequests>(*this);
    _links = std::make_unique<SyncPeerLinks>(
        _platform, _peerRequests->handlers(), [this] { return _run.stopping; });

    _pendingRemoteUnpairs.append(stored->pendingRemoteUnpairs);

    // The account is not restored yet at this point: create awaits that after construction. This
    // applies the fingerprint the coordinator starts with.
    _applyIdentityAccountFingerprint(_accountCoordinator->accountFingerprint());

    _accountCoordinator->followBackend();
}

// The transports go first, while everything they may reach still exists; the engine's own
// hooks are dropped from now on.
SyncEngineService::~SyncEngineService()
{
    // Marked before the links go, so that a coroutine resumed by their teardown finds a dead token
    // and returns instead of using members.
    _aliveGuard.markDisposed();
    _links.reset();
}

// ---- Reads -----------------------------------------------------------------------------------

QList<PairingSession> SyncEngineService::incomingPairingSessions() const
{
    return _pairingCoordinator->incomingSessions();
}

QList<PairingSession> SyncEngineService::outgoingPairingSessions() const
{
    return _pairingCoordinator->outgoingSessions();
}

SyncStateSnapshot SyncEngineService::syncSnapshot() const
{
    SyncStateSnapshot snapshot;
    // The snapshot is put together anew from the engine and two coordinators at each call, so a
    // copy held by a caller does not follow later changes.
    snapshot.connectedDeviceIds = _connectivity.connected;
    snapshot.lastSyncAt = _status.lastSyncAtMs;
    snapshot.paused = _presenceCoordinator->isPaused();
    snapshot.pendingEvent = _clipboardCoordinator->pendingEvent();
    return snapshot;
}

// ---- Change notification, last error, write queue -------------------------------------------

void SyncEngineService::_emit()
{
    // Shut-down closes the stream as its last step; a late change ends here quietly.
    if (_changes.isClosed())
        return;
    // Once the services run, any change may affect which notifications are shown or whether the
    // clipboard is watched, so both are brought in line. Before the start only the change itself
    // is published.
    if (_run.started) {
        _pairingCoordinator->scheduleNotificationSync();
        spawn(_clipboardCoordinator->syncMonitoring(),
            QStringLiteral("switching clipboard monitoring"));
    }
    _changes.add(Unit {});
}

void SyncEngineService::_setError(QString text)
{
    _status.lastError = std::move(text);
    _emit();
}

void SyncEngineService::_clearError()
{
    // Without an error there is nothing to announce, so callers may clear after each success
    // without waking listeners. Setting an error, by contrast, notifies even when the text is the
    // same.
    if (!_status.lastError)
        return;
    _status.lastError.reset();
    _emit();
}

void SyncEngineService::clearError()
{
    _clearError();
}

QCoro::Task<void> SyncEngineService::_drainPersistenceQueue()
{
    co_await _persistenceChain.drain();
}

QCoro::Task<void> SyncEngineService::_persistPeers()
{
    // The list is copied when this is called, not when the queued task runs, so later edits do not
    // leak into an earlier write. The task holds the storage by plain pointer, so the queue has to
    // drain before the storage goes.
    return _enqueuePersistenceTask(
        [storage = _storage.get(), peers = _peers] { return storage->savePeers(peers); });
}

QCoro::Task<void> SyncEngineService::_persistConnectedDeviceIds()
{
    // The ids are captured at the call as well: a device that connects afterwards needs a write of
    // its own.
    return _enqueuePersistenceTask([storage = _storage.get(), ids = _connectivity.connected] {
        return storage->saveConnectedDeviceIds(ids);
    });
}

QCoro::Task<void> SyncEngineService::_persistPendingRemoteUnpairs()
{
    return _enqueuePersistenceTask([storage = _storage.get(), unpairs = _pendingRemoteUnpairs] {
        return storage->savePendingRemoteUnpairs(unpairs);
    });
}

// ---- Life cycle ------------------------------------------------------------------------------

QCoro::Task<void> SyncEngineService::initialize()
{
    if (_run.started || _run.stopping)
        co_return;
    // A device that is not onboarded stays without runtime services; completeOnboarding starts
    // them later. The notification lets listeners show that state.
    if (_run.onboarded)
        co_await _startRuntimeServices();
    else
        _emit();
}

// Start-up has two halves with different outcomes. An operating failure of the networking is shown
// as the last error and the start goes on, while a failure in the second half reaches the caller.
QCoro::Task<void> SyncEngineService::_startRuntimeServices()
{
    if (_run.started || _run.stopping)
        co_return;
    const auto alive = _aliveGuard.token();
    // Set before the first wait, so that a second call returns at the check above. Shut-down and
    // the reset clear it, which is how a start in flight learns that it should end.
    _run.started = true;
    _attachLifecycleObserver();

    std::exception_ptr networkFailure;
    try {
        co_await _restartIdentityNetworking();
    } catch (...) {
        // Kept for later so that the check below comes first: a start that was stopped meanwhile
        // ends without leaving an error message behind.
        networkFailure = std::current_exception();
    }
    if (!_stillStarting(alive))
        co_return;
    if (networkFailure) {
        if (isProgrammingFault(networkFailure))
            std::rethrow_exception(networkFailure);
        _setError(QString::fromLatin1(kNetworkStartFailedPrefix) + describeFailure(networkFailure));
    }

    std::exception_ptr failure;
    try {
        co_await _startRuntimeServicesAfterNetwork(alive);
    } catch (...) {
        failure = std::current_exception();
    }
    // Only the engine's life is asked here, not whether the start still holds, so a failure during
    // shut-down is still passed on.
    if (!failure || !alive)
        co_return;
    // After an operating failure the start is taken back, so that a later call can try again. A
    // programming fault leaves the state as it stands; the caller gets the exception either way.
    if (!isProgrammingFault(failure)) {
        _run.started = false;
        _detachLifecycleObserver();
    }
    std::rethrow_exception(failure);
}

// After a wait of the start-up: whether it goes on. Shut-down, the reset and destruction end it
// quietly.
bool SyncEngineService::_stillStarting(const AliveGuard::Token &alive) const
{
    // The token is tested first, because the other two flags belong to an engine that may be gone.
    return alive && _run.started && !_run.stopping;
}

// Start-up after the networking: the host listeners, the stored work and the first maintenance
// cycle.
QCoro::Task<void> SyncEngineService::_startRuntimeServicesAfterNetwork(AliveGuard::Token alive)
{
    const HostInterfaces &host = _platform.host;
    _clipboardCoordinator->listen();

    co_await _clipboardCoordinator->syncMonitoring();
    // Shut-down or the reset may have cancelled the listeners during the wait. Going on regardless
    // would register new ones that nobody cancels again.
    if (!_stillStarting(alive))
        co_return;

    _listeners.fileIngress = host.fileIngress->events().listen([this](const Unit &) {
        spawn(_transferCoordinator->consumePendingNativeFileIngress(),
            QStringLiteral("consuming shared files"));
    });
    _listeners.network = host.networkChanges->changes().listen([this](const Unit &) {
        spawn(_onNetworkChanged(), QStringLiteral("handling a network change"));
    });

    _transferCoordinator->notifySendersOfInterruptedTransfers();
    co_await _transferCoordinator->cleanupExpiredTransfers();
    if (!_stillStarting(alive))
        co_return;
    co_await _transferCoordinator->pruneManagedStorage();
    if (!_stillStarting(alive))
        co_return;
    // Takes the files shared before the engine listened. The listener is already in place by now,
    // so a file arriving between the two steps is not missed.
    co_await _transferCoordinator->consumePendingNativeFileIngress();
    if (!_stillStarting(alive))
        co_return;

    _listeners.notificationAction
        = host.notifications->actions().listen([this](const ServiceAction &action) {
              spawn(_onNotificationAction(action), QStringLiteral("a notification action"));
          });
    // Not awaited: a permission question the user leaves open must not hold up the first
    // maintenance cycle.
    spawn(host.notifications->requestPermission(),
        QStringLiteral("asking for notification permission"));
    _pairingCoordinator->scheduleNotificationSync();
    co_await _presenceCoordinator->runMaintenanceCycle();
}

void SyncEngineService::_attachLifecycleObserver()
{
    if (_run.lifecycleObserverAttached)
        return;
    const auto state = _platform.host.lifecycle->currentState();
    // A host that cannot tell its state counts as foreground; a reported state other than resumed
    // counts as background.
    _run.inForeground = !state || *state == AppLifecycleState::resumed;
    _listeners.lifecycle = _platform.host.lifecycle->changes().listen(
        [this](const AppLifecycleState &state) { _onLifecycleStateChanged(state); });
    _run.lifecycleObserverAttached = true;
}

void SyncEngineService::_detachLifecycleObserver()
{
    _listeners.lifecycle.cancel();
    _run.lifecycleObserverAttached = false;
}

void SyncEngineService::_onLifecycleStateChanged(AppLifecycleState state)
{
    const bool wasInForeground = _run.inForeground;
    // Recorded even while the engine is not running, so the flag stays true to the host. The rest
    // follows only when a running engine crosses between foreground and background; a move from
    // one background state to another does nothing more.
    _run.inForeground = state == AppLifecycleState::resumed;
    if (!_isRunning() || wasInForeground == _run.inForeground)
        return;
    if (_run.inForeground) {
        _controlChannel().setAppInForeground(true);
        _refreshControlConnections();
        // A zero delay asks for the refresh and the next cycle at once, instead of after the usual
        // 350 ms and 8,000 ms, since what is known of the peers may be old after a time in the
        // background.
        _presenceCoordinator->schedulePresenceRefresh(0);
        _presenceCoordinator->refreshMaintenanceSchedule(0);
    } else {
        _controlChannel().setAppInForeground(false);
        // Without a delay the coordinator chooses the pace itself. By default the background pace
        // is 120,000 ms between cycles, fifteen times the foreground's 8,000 ms.
        _presenceCoordinator->refreshMaintenanceSchedule();
    }
}

QCoro::Task<void> SyncEngineService::completeOnboarding(QString deviceName)
{
    const auto alive = _aliveGuard.token();
    const QString trimmed = deviceName.trimmed();
    // Read before the flag is set below, since it decides whether the networking is restarted
    // under the new name or the services start for the first time.
    const bool wasOnboarded = _run.onboarded;
    QString displayName = trimmed;
    // The name typed wins, then the one already stored, then the default. For example, "   " with
    // a stored "Desk" keeps "Desk", and with a blank stored name gives the default.
    if (displayName.isEmpty()) {
        displayName = _identity.displayName.trimmed().isEmpty()
            ? QString(PlatformProfile::kDefaultDisplayName)
            : _identity.displayName;
    }
    DeviceIdentity::Changes changes;
    changes.displayName = displayName;
    _identity = _identity.copyWith(changes);
    _run.onboarded = true;
    co_await _storage->saveIdentity(_identity);
    if (!alive)
        co_return;
    // Saved after the identity: if the process ends between the two writes, the device is merely
    // asked to onboard again and does not count as onboarded without its name.
    co_await _storage->saveOnboarded();
    if (!alive)
        co_return;

    if (wasOnboarded) {
        co_await _restartIdentityNetworking();
        if (!alive)
            co_return;
        _presenceCoordinator->schedulePresenceRefresh(0);
    } else {
        co_await _startRuntimeServices();
        if (!alive)
            co_return;
        _recordEvent(QStringLiteral("onboarding_completed"),
            QStringLiteral("Onboarding completed."), QStringLiteral("info"));
    }
    _emit();
}

// The lifecycle and discovery listeners are not among these; shut-down and the reset cancel them
// on their own.
void SyncEngineService::_cancelPlatformListeners()
{
    _clipboardCoordinator->stopListening();
    _listeners.notificationAction.cancel();
    _listeners.fileIngress.cancel();
    _listeners.network.cancel();
}

// Works from the outside in: new work is stopped, peer calls end, queued writes finish, the
// coordinators and the networking close, then the storage and the change stream. A second call
// returns at once and does not wait for the first to finish.
QCoro::Task<void> SyncEngineService::shutdown()
{
    if (_run.stopping)
        co_return;
    const auto alive = _aliveGuard.token();
    // Set before anything is cancelled, so that a start-up resuming from a wait, or a peer's
    // report of its links arriving in between, already sees the stop.
    _run.stopping = true;
    _accountCoordinator->dispose();
    _connectivity.delayedRefresh.cancel();
    _run.started = false;
    _detachLifecycleObserver();
    _cancelPlatformListeners();
    _listeners.discovery.cancel();
    _transferCoordinator->cancelActiveDownloads();
    // Peer calls in flight end here: they run on the scheduler, which may go away with the
    // platform right after shut-down. Their callers go on before the queued writes drain.
    co_await _links->closeClients();
    if (!alive)
        co_return;
    co_await _drainPersistenceQueue();
    if (!alive)
        co_return;
    co_await _presenceCoordinator->dispose();
    if (!alive)
        co_return;
    _pairingCoordinator->dispose();
    co_await _clipboardCoordinator->stopMonitoring();
    if (!alive)
        co_return;
    // A restart in flight notices the stop after its next wait and undoes what it started.
    co_await _networkRestartChain.drain();
    if (!alive)
        co_return;
    co_await _closeIdentityNetworking(true);
    if (!alive)
        co_return;
    // The storage goes only after the coordinators and the networking have stopped, so that it is
    // still there for whatever they do while ending.
    co_await _storage->dispose();
    if (!alive)
        co_return;
    _changes.close();
}

// Returns the engine to the state of a new device while keeping it usable. Unlike shut-down it
// leaves the stopping flag unset and the storage and change stream open, so completeOnboarding can
// start the same engine again.
QCoro::Task<void> SyncEngineService::debugClearAllData()
{
    const auto alive = _aliveGuard.token();
    _transferCoordinator->cancelActiveDownloads();
    _cancelPlatformListeners();
    _listeners.discovery.cancel();
    _detachLifecycleObserver();
    // A start-up in flight finds this cleared after its next wait and ends.
    _run.started = false;
    // A fresh schedule is made at the next use, so maintenance runs again after the device is
    // onboarded anew.
    co_await _presenceCoordinator->reset();
    if (!alive)
        co_return;
    _pairingCoordinator->dispose();
    co_await _clipboardCoordinator->stopMonitoring();
    if (!alive)
        co_return;
    // After a restart in flight, which then runs to its end.
    co_await _networkRestartChain.drain();
    if (!alive)
        co_return;
    co_await _closeIdentityNetworking(false);
    if (!alive)
        co_return;
    _links->clearHostCache();
    _pairingCoordinator->reset();
    _connectivity.controlConnected.clear();
    _connectivity.reachable.clear();
    _connectivity.connected.clear();
    _discoveredPeers = {};
    _peers.clear();
    _transferCoordinator->clear();
    _clipboardCoordinator->clear();
    // The in-memory copies of what the stores lose below.
    _pendingRemoteUnpairs.clear();
    _accountCoordinator->clear();
    _status.lastError.reset();
    _status.lastSyncAtMs.reset();
    _settings = {};
    _run.onboarded = false;
    DeviceIdentity::Changes unnamed;
    // Only the name is emptied here. A later onboarding with a blank name then falls back to the
    // default instead of bringing the old name back.
    unnamed.displayName = QString();
    _identity = _identity.copyWith(unnamed);
    _applyIdentityAccountFingerprint(std::nullopt);
    // Writes queued earlier carry copies of the old lists. They must finish before the stores are
    // cleared, or they would put the erased data back.
    co_await _drainPersistenceQueue();
    if (!alive)
        co_return;
    co_await _transferCoordinator->pruneManagedStorage();
    if (!alive)
        co_return;
    co_await _storage->clearAllData();
    if (!alive)
        co_return;
    _emit();
}

// ---- Settings --------------------------------------------------------------------------------

template <typename T>
QCoro::Task<void> SyncEngineService::_changeSetting(SyncSetting<T> setting, T value)
{
    const auto alive = _aliveGuard.token();
    // The setting holds a pointer to a member of the settings struct, so one template serves all
    // settings of a type. Memory changes first, so readers see the new value while the save runs;
    // listeners are told once the save has succeeded.
    _settings.*setting.member = value;
    co_await _storage->saveSetting(setting, std::move(value));
    if (alive)
        _emit();
}

QCoro::Task<void> SyncEngineService::setSetting(SyncSetting<bool> setting, bool value)
{
    return _changeSetting(setting, value);
}

QCoro::Task<void> SyncEngineService::setSetting(
    SyncSetting<std::optional<QString>> setting, std::optional<QString> value)
{
    // Normalized before the value is used, so that memory and store hold the same form.
    return _changeSetting(setting, sync_settings::normalized(value));
}

QCoro::Task<void> SyncEngineService::setIncomingDownloadDirectory(std::optional<QString> directory)
{
    return setSetting(sync_settings::kIncomingDownloadDirectory, std::move(directory));
}

QCoro::Task<void> SyncEngineService::setStartAtLogin(bool enabled)
{
    return setSetting(sync_settings::kStartAtLogin, enabled);
}

QCoro::Task<void> SyncEngineService::setAutoApproveDownloadsEnabled(bool enabled)
{
    return setSetting(sync_settings::kAutoApproveDownloads, enabled);
}

QCoro::Task<void> SyncEngineService::renameLocalDevice(QString name)
{
    const auto alive = _aliveGuard.token();
    const QString trimmed = name.trimmed();
    // A blank name is ignored, and so is the current one: " Desk " on a device called "Desk"
    // causes neither a write nor a restart.
    if (trimmed.isEmpty() || trimmed == _identity.displayName)
        co_return;
    DeviceIdentity::Changes changes;
    changes.displayName = trimmed;
    _identity = _identity.copyWith(changes);
    co_await _storage->saveIdentity(_identity);
    if (!alive)
        co_return;
    // Running networking still announces the old name and has to restart. When it is not running,
    // the next start picks up the new name from the identity.
    if (_run.onboarded && _run.started) {
        co_await _restartIdentityNetworking();
        if (!alive)
            co_return;
        _presenceCoordinator->schedulePresenceRefresh(0);
    }
    _emit();
}

QCoro::Task<void> SyncEngineService::refreshDiscovery()
{
    if (!_isRunning())
        co_return;
    // The service can be missing in a running engine, for instance after the networking failed to
    // start. Starting it takes the place of the refresh.
    if (!_discoveryService) {
        co_await _startDiscoveryService();
        co_return;
    }
    co_await _discoveryService->refresh();
}

// ---- Handlers of other matters ---------------------------------------------------------------

// Clearing the history takes the transfer records with it: the transfer matter cancels the
// unfinished incoming ones, takes every record out of the store and deletes their staged files.
QCoro::Task<void> SyncEngineService::_onNotificationAction(ServiceAction action)
{
    using namespace notifications_channel;
    const auto parameter = [&action](QLatin1StringView key) -> std::optional<QString> {
        const QVariant value = action.params.value(key);
        // A missing parameter, or one of another type, gives no value and the action is ignored.
        // Nothing is converted: a number 7 does not become the id "7". The captured action is the
        // coroutine's own copy, so it outlasts the waits below.
        if (value.typeId() != QMetaType::QString)
            return std::nullopt;
        return value.toString();
    };
    if (action.action == kAcceptTransfer) {
        if (const auto transferId = parameter(kTransferId))
            co_await _transferCoordinator->acceptIncomingNotificationTarget(*transferId);
    } else if (action.action == kRejectTransfer) {
        if (const auto transferId = parameter(kTransferId))
            co_await _transferCoordinator->rejectIncomingNotificationTarget(*transferId);
    } else if (action.action == kAcceptPairing) {
        if (const auto sessionId = parameter(kSessionId))
            co_await _pairingCoordinator->acceptIncomingFromNotification(*sessionId);
    } else if (action.action == kRejectPairing) {
        if (const auto sessionId = parameter(kSessionId))
            co_await _pairingCoordinator->rejectIncomingFromNotification(*sessionId);
    }
}

// ---- Helpers ---------------------------------------------------------------------------------

std::shared_ptr<DiagnosticsRecorder> SyncEngineService::_diagnostics() const
{
    // The recorder is asked for at each event and not kept, so one that appears later is used from
    // then on. An unset function and a null recorder both mean that nothing is recorded.
    return _platform.diagnostics ? _platform.diagnostics() : nullptr;
}

void SyncEngineService::_recordEvent(
    QString kind, QString message, QString level, QVariantMap context)
{
    const auto diagnostics = _diagnostics();
    if (!diagnostics)
        return;
    EventOptions options;
    options.level = std::move(level);
    options.context = std::move(context);
    // Spawned so that callers, among them the storage's listener for dropped values, need not wait
    // for diagnostics.
    spawn(diagnostics->recordEvent(std::move(kind), std::move(message), std::move(options)),
        QStringLiteral("recording a diagnostics event"));
}

} // namespace paxlume
