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
#include "core/services/sync_network.h"
#include "core/services/sync_pairing_coordinator.h"
#include "core/services/sync_peer_links.h"
#include "core/services/sync_peer_presence_service.h"
#include "core/services/sync_presence_coordinator.h"
#include "core/services/sync_snapshot_rules.h"
#include "core/services/sync_transfer_store.h"

#include <cstdlib>
#include <cxxabi.h>
#include <stdexcept>
#include <typeinfo>

namespace paxlume {

namespace {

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
        return text.contains(QLatin1String("401")) || text.contains(QLatin1String("unauthorized"));
    } catch (...) {
        return false;
    }
}

QString typeNameOf(const std::type_info &type)
{
    int status = 0;
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : type.name());
    std::free(demangled);
    return name.section(QStringLiteral("::"), -1);
}

} // namespace

// ---- Creation --------------------------------------------------------------------------------

struct SyncEngineService::StoredState {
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

QCoro::Task<std::unique_ptr<SyncEngineService>> SyncEngineService::create(
    SyncEnginePlatform platform)
{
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
    stored->interruptedIncoming
        = _failInterruptedTransfers(stored->transfers, platform.scheduler->clock().nowMs());
    if (!stored->interruptedIncoming.isEmpty())
        co_await storage->saveTransfers(stored->transfers);
    stored->pendingRemoteUnpairs = storage->readPendingRemoteUnpairs();
    stored->pendingEvent = co_await storage->readPendingEvent();

    auto engine = std::make_unique<SyncEngineService>(
        PassKey {}, std::move(platform), std::move(storage), std::move(bundle), std::move(stored));
    co_await engine->_accountCoordinator->restore();
    co_return engine;
}

SyncEngineService::SyncEngineService(PassKey, SyncEnginePlatform platform,
    std::unique_ptr<StorageService> storage, DeviceIdentityBundle bundle,
    std::unique_ptr<StoredState> stored)
    : _platform(std::move(platform))
    , _scheduler(*_platform.scheduler)
    , _storage(std::move(storage))
    , _identity(std::move(bundle.identity))
    , _certificatePem(std::move(bundle.certificatePem))
    , _privateKeyPem(std::move(bundle.privateKeyPem))
    , _isOnboarded(stored->onboarded)
    , _paused(stored->paused)
    , _settings(std::move(stored->settings))
    , _peers(std::move(stored->peers))
    , _history(std::move(stored->history))
{
    for (const HistoryEntry &entry : std::as_const(_history))
        _historyTextHashes.insert(entry.eventId, CryptoUtils::hashText(entry.text));

    _storage->setDroppedValueListener([this](const DroppedStoredValue &value) {
        QVariantMap context;
        context.insert(QStringLiteral("place"), value.place);
        context.insert(QStringLiteral("record_id"), value.key);
        context.insert(QStringLiteral("reason"), value.reason);
        _recordEvent(QStringLiteral("stored_record_dropped"),
            QStringLiteral("A stored record could not be read and was dropped."),
            QStringLiteral("warning"), std::move(context));
    });

    _pairingCoordinator = std::make_unique<SyncPairingCoordinator>(
        [this] { return _identity; }, [this] { _emit(); }, _scheduler);

    _links = std::make_unique<SyncPeerLinks>(
        _platform, _peerHandlers(), [this] { return _isStopping; });

    _clipboardCoordinator = _makeClipboardCoordinator(std::move(stored->pendingEvent));
    _accountCoordinator = _makeAccountCoordinator();

    _transferStore = std::make_unique<SyncTransferStore>(
        std::move(stored->drafts), std::move(stored->transfers), *_storage);

    _pendingRemoteUnpairs.append(stored->pendingRemoteUnpairs);
    _interruptedIncomingTransfers = std::move(stored->interruptedIncoming);

    _applyIdentityAccountFingerprint(_accountCoordinator->accountFingerprint());

    _clipboardMonitoringRunner
        = std::make_unique<CoalescingRunner>([this] { return _applyClipboardMonitoring(); });
    _pairingNotificationRunner
        = std::make_unique<CoalescingRunner>([this] { return _syncPairingRequestNotifications(); });

    _accountCoordinator->followBackend();
}

SyncEngineService::~SyncEngineService() = default;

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
    snapshot.connectedDeviceIds = _connectedDeviceIds;
    snapshot.lastSyncAt = _lastSyncAtMs;
    snapshot.paused = _paused;
    snapshot.pendingEvent = _clipboardCoordinator->pendingEvent();
    return snapshot;
}

FileTransferSnapshot SyncEngineService::transferSnapshot() const
{
    return _transferStore->snapshot();
}

QList<StagedLocalShare> SyncEngineService::transferDrafts() const
{
    return _transferStore->drafts();
}

QList<FileTransferRecord> SyncEngineService::transfers() const
{
    return _transferStore->transfers();
}

// ---- Change notification, last error, write queue -------------------------------------------

void SyncEngineService::_emit()
{
    if (_changes.isClosed())
        return;
    if (_runtimeStarted) {
        _schedulePairingRequestNotificationSync();
        spawn(toTask(_clipboardMonitoringRunner->request()),
            QStringLiteral("switching clipboard monitoring"));
    }
    _changes.add(Unit {});
}

void SyncEngineService::_setError(QString text)
{
    _lastError = std::move(text);
    _emit();
}

void SyncEngineService::_clearError()
{
    if (!_lastError)
        return;
    _lastError.reset();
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
    return _enqueuePersistenceTask(
        [storage = _storage.get(), peers = _peers] { return storage->savePeers(peers); });
}

QCoro::Task<void> SyncEngineService::_persistConnectedDeviceIds()
{
    return _enqueuePersistenceTask([storage = _storage.get(), ids = _connectedDeviceIds] {
        return storage->saveConnectedDeviceIds(ids);
    });
}

QCoro::Task<void> SyncEngineService::_persistPendingRemoteUnpairs()
{
    return _enqueuePersistenceTask([storage = _storage.get(), unpairs = _pendingRemoteUnpairs] {
        return storage->savePendingRemoteUnpairs(unpairs);
    });
}

QCoro::Task<void> SyncEngineService::_persistHistory()
{
    // The list as it is when the job runs: clipboard events store it with themselves, outside
    // this queue, so a copy taken now could overwrite a newer one.
    return _enqueuePersistenceTask([this] { return _storage->saveHistory(_history); });
}

// ---- Life cycle ------------------------------------------------------------------------------

QCoro::Task<void> SyncEngineService::initialize()
{
    if (_runtimeStarted || _isStopping)
        co_return;
    if (_isOnboarded)
        co_await _startRuntimeServices();
    else
        _emit();
}

QCoro::Task<void> SyncEngineService::_startRuntimeServices()
{
    if (_runtimeStarted || _isStopping)
        co_return;
    const auto alive = _aliveGuard.token();
    _runtimeStarted = true;
    _attachLifecycleObserver();

    std::exception_ptr networkFailure;
    try {
        co_await _restartIdentityNetworking();
    } catch (...) {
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
    if (!failure || !alive)
        co_return;
    if (!isProgrammingFault(failure)) {
        _runtimeStarted = false;
        _detachLifecycleObserver();
    }
    std::rethrow_exception(failure);
}

// After a wait of the start-up: whether it goes on. Shut-down, the reset and destruction end it
// quietly.
bool SyncEngineService::_stillStarting(const AliveGuard::Token &alive) const
{
    return alive && _runtimeStarted && !_isStopping;
}

// Start-up after the networking: the host listeners, the stored work and the first maintenance
// cycle.
QCoro::Task<void> SyncEngineService::_startRuntimeServicesAfterNetwork(AliveGuard::Token alive)
{
    const HostInterfaces &host = _platform.host;
    StreamHandlers<QString> clipboardHandlers;
    clipboardHandlers.onEvent = [this](const QString &text) {
        spawn(_onClipboardChanged(text), QStringLiteral("sending a copied text"));
    };
    clipboardHandlers.onError = [](std::exception_ptr) {};
    _clipboardListener = host.clipboard->clipboardChanges().listen(std::move(clipboardHandlers));

    co_await _syncClipboardMonitoring();
    if (!_stillStarting(alive))
        co_return;

    _fileIngressListener = host.fileIngress->events().listen([this](const Unit &) {
        spawn(_consumePendingNativeFileIngress(), QStringLiteral("consuming shared files"));
    });
    _networkListener = host.networkChanges->changes().listen([this](const Unit &) {
        spawn(_onNetworkChanged(), QStringLiteral("handling a network change"));
    });

    _notifySendersOfInterruptedTransfers();
    co_await _cleanupExpiredTransfers();
    if (!_stillStarting(alive))
        co_return;
    co_await _pruneManagedTransferStorage();
    if (!_stillStarting(alive))
        co_return;
    co_await _consumePendingNativeFileIngress();
    if (!_stillStarting(alive))
        co_return;

    _notificationActionListener
        = host.notifications->actions().listen([this](const ServiceAction &action) {
              spawn(_onNotificationAction(action), QStringLiteral("a notification action"));
          });
    spawn(host.notifications->requestPermission(),
        QStringLiteral("asking for notification permission"));
    _schedulePairingRequestNotificationSync();
    co_await _runMaintenanceCycle();
}

void SyncEngineService::_attachLifecycleObserver()
{
    if (_lifecycleObserverAttached)
        return;
    const auto state = _platform.host.lifecycle->currentState();
    _appInForeground = !state || *state == AppLifecycleState::resumed;
    _lifecycleListener = _platform.host.lifecycle->changes().listen(
        [this](const AppLifecycleState &state) { _onLifecycleStateChanged(state); });
    _lifecycleObserverAttached = true;
}

void SyncEngineService::_detachLifecycleObserver()
{
    _lifecycleListener.cancel();
    _lifecycleObserverAttached = false;
}

void SyncEngineService::_onLifecycleStateChanged(AppLifecycleState state)
{
    const bool wasInForeground = _appInForeground;
    _appInForeground = state == AppLifecycleState::resumed;
    if (!_isRunning() || wasInForeground == _appInForeground)
        return;
    if (_appInForeground) {
        _controlChannel().setAppInForeground(true);
        _refreshControlConnections();
        _schedulePairingPresenceRefresh(0);
        _refreshMaintenanceSchedule(0);
    } else {
        _controlChannel().setAppInForeground(false);
        _refreshMaintenanceSchedule();
    }
}

QCoro::Task<void> SyncEngineService::completeOnboarding(QString deviceName)
{
    const auto alive = _aliveGuard.token();
    const QString trimmed = deviceName.trimmed();
    const bool wasOnboarded = _isOnboarded;
    QString displayName = trimmed;
    if (displayName.isEmpty()) {
        displayName = _identity.displayName.trimmed().isEmpty()
            ? QString(PlatformProfile::kDefaultDisplayName)
            : _identity.displayName;
    }
    DeviceIdentity::Changes changes;
    changes.displayName = displayName;
    _identity = _identity.copyWith(changes);
    _isOnboarded = true;
    co_await _storage->saveIdentity(_identity);
    if (!alive)
        co_return;
    co_await _storage->saveOnboarded();
    if (!alive)
        co_return;

    if (wasOnboarded) {
        co_await _restartIdentityNetworking();
        if (!alive)
            co_return;
        _schedulePairingPresenceRefresh(0);
    } else {
        co_await _startRuntimeServices();
        if (!alive)
            co_return;
        _recordEvent(QStringLiteral("onboarding_completed"),
            QStringLiteral("Onboarding completed."), QStringLiteral("info"));
    }
    _emit();
}

void SyncEngineService::_cancelPlatformListeners()
{
    _clipboardListener.cancel();
    _notificationActionListener.cancel();
    _fileIngressListener.cancel();
    _networkListener.cancel();
}

QCoro::Task<void> SyncEngineService::_cancelActiveIncomingDownloads()
{
    const auto downloads = std::exchange(_activeIncomingDownloads, {});
    for (const auto &download : downloads)
        download.handle->cancel();
    co_return;
}

QCoro::Task<void> SyncEngineService::shutdown()
{
    if (_isStopping)
        co_return;
    const auto alive = _aliveGuard.token();
    _isStopping = true;
    _accountCoordinator->dispose();
    _delayedControlRefresh.cancel();
    _runtimeStarted = false;
    _detachLifecycleObserver();
    _cancelPlatformListeners();
    _discoveryListener.cancel();
    co_await _cancelActiveIncomingDownloads();
    if (!alive)
        co_return;
    // Peer calls in flight end here: they run on the scheduler, which may go away with the
    // platform right after shut-down. Their callers go on before the queued writes drain.
    co_await _links->closeClients();
    if (!alive)
        co_return;
    co_await _drainPersistenceQueue();
    if (!alive)
        co_return;
    if (_presenceCoordinator)
        co_await _presenceCoordinator->dispose();
    if (!alive)
        co_return;
    _pairingCoordinator->dispose();
    co_await _platform.host.clipboard->stopMonitoring();
    if (!alive)
        co_return;
    _clipboardMonitoringActive = false;
    // A restart in flight notices the stop after its next wait and undoes what it started.
    co_await _networkRestartChain.drain();
    if (!alive)
        co_return;
    co_await _closeIdentityNetworking(true);
    if (!alive)
        co_return;
    co_await _storage->dispose();
    if (!alive)
        co_return;
    _changes.close();
}

QCoro::Task<void> SyncEngineService::debugClearAllData()
{
    const auto alive = _aliveGuard.token();
    co_await _cancelActiveIncomingDownloads();
    if (!alive)
        co_return;
    _cancelPlatformListeners();
    _discoveryListener.cancel();
    _detachLifecycleObserver();
    _runtimeStarted = false;
    // A fresh coordinator is made at the next use, so maintenance runs again after the
    // device is onboarded anew.
    if (auto presence = std::move(_presenceCoordinator)) {
        co_await presence->dispose();
        if (!alive)
            co_return;
    }
    _pairingCoordinator->dispose();
    co_await _platform.host.clipboard->stopMonitoring();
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
    _pairingCoordinator = std::make_unique<SyncPairingCoordinator>(
        [this] { return _identity; }, [this] { _emit(); }, _scheduler);
    _controlConnectedDeviceIds.clear();
    _reachableDeviceIds.clear();
    _connectedDeviceIds.clear();
    _discoveredPeers = {};
    _peers.clear();
    _history.clear();
    _historyTextHashes.clear();
    _transferStore->clear();
    _clipboardCoordinator->clear();
    // The in-memory copies of what the stores lose below.
    _pendingRemoteUnpairs.clear();
    _accountCoordinator->clear();
    _lastError.reset();
    _lastSyncAtMs.reset();
    _settings = {};
    _isOnboarded = false;
    _paused = false;
    DeviceIdentity::Changes unnamed;
    unnamed.displayName = QString();
    _identity = _identity.copyWith(unnamed);
    _applyIdentityAccountFingerprint(std::nullopt);
    co_await _drainPersistenceQueue();
    if (!alive)
        co_return;
    co_await _pruneManagedTransferStorage();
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
    if (trimmed.isEmpty() || trimmed == _identity.displayName)
        co_return;
    DeviceIdentity::Changes changes;
    changes.displayName = trimmed;
    _identity = _identity.copyWith(changes);
    co_await _storage->saveIdentity(_identity);
    if (!alive)
        co_return;
    if (_isOnboarded && _runtimeStarted) {
        co_await _restartIdentityNetworking();
        if (!alive)
            co_return;
        _schedulePairingPresenceRefresh(0);
    }
    _emit();
}

QCoro::Task<void> SyncEngineService::refreshDiscovery()
{
    if (!_isRunning())
        co_return;
    if (!_discoveryService) {
        co_await _startDiscoveryService();
        co_return;
    }
    co_await _discoveryService->refresh();
}

// ---- Maintenance and presence ----------------------------------------------------------------

SyncPresenceCoordinator &SyncEngineService::_presence()
{
    if (!_presenceCoordinator)
        _presenceCoordinator = std::make_unique<SyncPresenceCoordinator>(_scheduler);
    return *_presenceCoordinator;
}

void SyncEngineService::_refreshMaintenanceSchedule(std::optional<qint64> delayMs)
{
    if (!_isRunning())
        return;
    qint64 delay = 0;
    if (delayMs) {
        delay = *delayMs;
    } else {
        delay = _appInForeground ? _platform.timings.foregroundMaintenanceDelayMs
                                 : _platform.timings.backgroundMaintenanceDelayMs;
        if (const auto nextAttemptAtMs = _nextDueClipboardAttemptAtMs())
            delay = std::min(delay, std::max<qint64>(*nextAttemptAtMs - _nowMs(), 0));
    }
    _presence().scheduleMaintenance(delay, [this] { return _runMaintenanceCycle(); });
}

// Only deliveries that the next flush attempts can shorten the wait: the flush skips peers that
// are not connected, so a delivery due for an offline peer would otherwise keep a past due time
// and run cycles back to back.
std::optional<qint64> SyncEngineService::_nextDueClipboardAttemptAtMs()
{
    // A running flush sets the schedule when it ends; until then its deliveries (and those
    // queued meanwhile, which its rerun takes) would look due and run cycles back to back.
    if (_connectedDeviceIds.isEmpty() || _clipboardCoordinator->isFlushing())
        return std::nullopt;
    try {
        return _storage->readNextClipboardAttemptAtMs(_connectedDeviceIds);
    } catch (...) {
        qCDebug(lcEngine).noquote()
            << QStringLiteral("Paxlume: reading the next clipboard attempt failed: ")
                + describeFailure(std::current_exception());
        return std::nullopt;
    }
}

QCoro::Task<void> SyncEngineService::_runMaintenanceCycle()
{
    const auto alive = _aliveGuard.token();
    SyncPresenceCoordinator::MaintenanceSteps steps;
    steps.isStopping = [this] { return _isStopping; };
    steps.pingPeers = [this] { return _pingPeers(); };
    steps.flushOutbox = [this] { return _clipboardCoordinator->flushOutbox(); };
    steps.refreshRemotePauseState = [this] { return _refreshRemoteDesktopPauseState(); };
    steps.pruneSeenEvents = [this] { return _storage->pruneDedupeEntries(_nowMs()); };
    steps.refreshPendingEvent
        = [this] { return _clipboardCoordinator->refreshPendingEventCache(); };
    std::exception_ptr failure;
    bool ran = true;
    try {
        ran = co_await _presence().runMaintenanceCycle(std::move(steps));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    // A request that found a cycle running got a rerun of it; that cycle re-arms the timer when
    // it ends. Re-arming here too would, with a retry already due, fire the timer again on the
    // next loop turn and again find the cycle running: a busy loop for as long as it runs.
    if (!failure && !ran && _presenceCoordinator && _presenceCoordinator->isMaintenanceRunning())
        co_return;
    if (failure) {
        if (const auto diagnostics = _diagnostics()) {
            ErrorOptions options;
            spawn(diagnostics->recordError(failure, QStringLiteral("maintenance_cycle_failed"),
                      QStringLiteral("Maintenance cycle failed."), options),
                QStringLiteral("recording a diagnostics error"));
        }
        qCDebug(lcEngine).noquote()
            << QStringLiteral("Paxlume maintenance cycle failed: ") + failureWithStack(failure);
    }
    _refreshMaintenanceSchedule();
}

void SyncEngineService::_schedulePairingPresenceRefresh(std::optional<qint64> delayMs)
{
    if (_isStopping)
        return;
    // The coordinator runs it through its single flight.
    _presence().schedulePairingPresenceRefresh(
        delayMs.value_or(_platform.timings.presenceRefreshDelayMs),
        [this] { return _pingPeers(); });
}

// ---- Identity networking ---------------------------------------------------------------------

SyncControlChannelService &SyncEngineService::_controlChannel()
{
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

// The engine's side of both transports. The transports die with the engine; the checks keep a
// hook that is still on its way from reaching a destroyed engine.
SyncPeerHandlers SyncEngineService::_peerHandlers()
{
    const auto alive = _aliveGuard.token();
    const auto requireAlive = [alive] {
        if (!alive)
            throw HttpException(QStringLiteral("Device is shutting down."));
    };
    SyncPeerHandlers handlers;
    handlers.isPaused = [this, alive] { return alive && _paused; };
    handlers.validateToken = [this, alive](const QString &deviceId, const QString &token) {
        return alive && _validateToken(deviceId, token);
    };
    handlers.onPairUnpair = [this, requireAlive](QString sender) {
        requireAlive();
        return _onPairUnpair(std::move(sender));
    };
    handlers.onClipboardPush = [this, requireAlive](ClipboardSyncEvent event, QString sender) {
        requireAlive();
        return _onClipboardPush(std::move(event), std::move(sender));
    };
    handlers.onFileOffer = [this, requireAlive](FileTransferOffer offer, QString sender) {
        requireAlive();
        return _onFileOffer(std::move(offer), std::move(sender));
    };
    handlers.onFileTransferStatus = [this, requireAlive](QString transferId, TransferPhase phase,
                                        QString sender, std::optional<QString> message,
                                        std::optional<qint64> bytes, std::optional<qint64> total) {
        requireAlive();
        return _onFileTransferStatus(
            std::move(transferId), phase, std::move(sender), std::move(message), bytes, total);
    };
    handlers.onPauseSyncRequest = [this, requireAlive](bool paused, QString sender) {
        requireAlive();
        return _onPauseSyncRequest(paused, std::move(sender));
    };
    handlers.onAccountLinkApprove
        = [this, requireAlive](DeviceIdentity requester, QString sessionId, QString secret,
              QString email, std::optional<QString> userId, std::optional<QString> credentialHash) {
              requireAlive();
              return _accountCoordinator->onAccountLinkApprove(std::move(requester),
                  std::move(sessionId), std::move(secret), std::move(email), std::move(userId),
                  std::move(credentialHash));
          };
    handlers.onPairRequest
        = [this, requireAlive](DeviceIdentity requester, QString host, qint64 port) {
              requireAlive();
              return _onPairRequest(std::move(requester), std::move(host), port);
          };
    handlers.onPairAccept = [this, requireAlive](DeviceIdentity responder, QString host,
                                qint64 port, QString sessionId, QString code, QString token) {
        requireAlive();
        return _onPairAccept(std::move(responder), std::move(host), port, std::move(sessionId),
            std::move(code), std::move(token));
    };
    handlers.onPairReject = [this, requireAlive](QString sessionId) {
        requireAlive();
        return _onPairReject(std::move(sessionId));
    };
    handlers.onPairCancel = [this, requireAlive](QString sessionId) {
        requireAlive();
        return _onPairCancel(std::move(sessionId));
    };
    handlers.onFileDownload = [this, requireAlive](QString transferId, QString requester) {
        requireAlive();
        return _onFileDownload(std::move(transferId), std::move(requester));
    };
    handlers.localIdentity = [this, alive] { return alive ? _identity : DeviceIdentity {}; };
    handlers.trustedCertFingerprint = [this, alive](const QString &deviceId) {
        const auto peer = alive ? _findPeer(deviceId) : std::nullopt;
        return peer ? peer->identity.certFingerprint : QString();
    };
    handlers.onConnectedDeviceIdsChanged = [this, alive](QStringList ids) {
        if (alive)
            _onControlConnectedDeviceIdsChanged(std::move(ids));
    };
    handlers.onPeerEndpointObserved = [this, alive](QString deviceId, QString host) {
        if (alive)
            _onControlPeerEndpointObserved(std::move(deviceId), std::move(host));
    };
    handlers.onPeerIdentityObserved = [this, alive](DeviceIdentity identity) {
        if (alive)
            _onControlPeerIdentityObserved(std::move(identity));
    };
    return handlers;
}

QCoro::Task<void> SyncEngineService::_restartIdentityNetworking()
{
    co_await _networkRestartChain.run([this] { return _runIdentityNetworkingRestart(); });
}

// One restart: discovery and both links stopped, the links started anew, then discovery and
// the control links. A restart that finds the engine stopping after a wait ends quietly.
QCoro::Task<void> SyncEngineService::_runIdentityNetworkingRestart()
{
    const auto alive = _aliveGuard.token();
    if (_isStopping)
        co_return;
    _accountCoordinator->dropLinkTicket(false);
    co_await _stopDiscoveryService();
    if (!alive || _isStopping)
        co_return;
    const bool started = co_await _links->restart(_identity, _certificatePem, _privateKeyPem);
    if (!alive || !started)
        co_return;
    _controlChannel().setAppInForeground(_appInForeground);
    co_await _startDiscoveryService();
    if (!alive || _isStopping)
        co_return;
    co_await _controlChannel().refreshConnections(_peers);
}

QCoro::Task<void> SyncEngineService::_startDiscoveryService()
{
    const auto alive = _aliveGuard.token();
    if (!_platform.dnsSd)
        _platform.dnsSd = std::make_shared<AvahiDnsSdBackend>();

    DiscoveryService::Dependencies dependencies;
    dependencies.backend = _platform.dnsSd.get();
    dependencies.networkChanges = _platform.host.networkChanges->changes();
    dependencies.preferredIpv4
        = [lister = _platform.listInterfaces] { return preferredPrivateIpv4(lister); };
    dependencies.clock = &_platform.clock();
    dependencies.scheduler = &_scheduler;
    dependencies.apiPort = _platform.apiPort;
    auto service = std::make_unique<DiscoveryService>(
        _identity.deviceId, _identity.displayName, _identity.certFingerprint, _identity.platform,
        _identity.accountFingerprint,
        [this, alive](DiscoveredPeer candidate) {
            return _verifyWhileAlive(alive, this, std::move(candidate));
        },
        std::move(dependencies));
    DiscoveryService *const started = service.get();
    _discoveryListener = service->peersStream().listen(
        [this](const QList<DiscoveredPeer> &peers) { _onDiscoveredPeersChanged(peers); });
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
        if (_isStopping && _discoveryService.get() == started) {
            // Shut-down began meanwhile: it disposes the service it finds.
            co_return;
        }
        if (_lastError && _lastError->startsWith(QLatin1String(kDiscoveryUnavailablePrefix)))
            _clearError();
        co_return;
    }

    std::unique_ptr<DiscoveryService> failed;
    if (_discoveryService.get() == started) {
        _discoveryListener.cancel();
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
    _setError(QString::fromLatin1(kDiscoveryUnavailablePrefix)
        + QString::fromLatin1(kDiscoveryUnavailableDetails) + describeFailure(failure));
}

QCoro::Task<void> SyncEngineService::_stopDiscoveryService()
{
    const auto alive = _aliveGuard.token();
    _discoveryListener.cancel();
    if (auto service = std::move(_discoveryService)) {
        co_await service->dispose();
        if (!alive)
            co_return;
    }
    if (!_discoveredPeers.isEmpty()) {
        _discoveredPeers = {};
        _emit();
    }
}

// Shut-down and the reset: control channel (disposed or only stopped), discovery, server.
QCoro::Task<void> SyncEngineService::_closeIdentityNetworking(bool disposeControlChannel)
{
    const auto alive = _aliveGuard.token();
    co_await _links->closeControlChannel(disposeControlChannel);
    if (!alive)
        co_return;
    _discoveryListener.cancel();
    if (auto service = std::move(_discoveryService)) {
        co_await service->dispose();
        if (!alive)
            co_return;
    }
    _links->stopServer();
}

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
    const std::optional<PairedPeer> paired = _findPeer(candidate.deviceId);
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
    DiscoveredPeer::Changes changes;
    changes.displayName = identity.displayName;
    changes.platform = identity.platform;
    changes.certFingerprint = presented;
    changes.accountFingerprint = identity.accountFingerprint;
    co_return candidate.copyWith(changes);
}

void SyncEngineService::_onDiscoveredPeersChanged(QList<DiscoveredPeer> peers)
{
    if (!_isRunning())
        return;
    _keepLatestSeenTimes(peers);
    if (snapshot_rules::sameDiscoveredPeers(peers, _discoveredPeers)) {
        // Only last-seen times moved: kept, nothing to tell.
        _discoveredPeers = std::move(peers);
        return;
    }
    _discoveredPeers = std::move(peers);
    _links->clearHostCache();
    _refreshPeerHostsFromDiscovery();
    QStringList discoveredIds;
    for (const DiscoveredPeer &peer : std::as_const(_discoveredPeers))
        discoveredIds.append(peer.deviceId);
    spawn(_retryPendingRemoteUnpairs(discoveredIds), QStringLiteral("retrying unpair notices"));
    _emit();
    _refreshControlConnections();
    _schedulePairingPresenceRefresh();
    _refreshMaintenanceSchedule(0);
}

void SyncEngineService::_refreshPeerHostsFromDiscovery()
{
    const auto forgetHost = [this](const QString &host) { _links->clearHostCache(host); };
    if (SyncPeerPresenceService::refreshPeerHostsFromDiscovery(
            _discoveredPeers, forgetHost, _peers, _nowMs())) {
        spawn(_persistPeers(), QStringLiteral("storing the paired devices"));
    }
    _pairingCoordinator->refreshFromDiscovery(_discoveredPeers, forgetHost);
}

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
    if (delayMs > 0) {
        // Only pairing waits: a later delayed refresh replaces an earlier one, as each reads the
        // peer list of the moment it runs.
        _delayedControlRefresh
            = _scheduler.schedule(delayMs, [this] { _refreshControlConnections(0); });
        return;
    }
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
    _links->clearHostCache();
    _accountCoordinator->dropLinkTicket();
    co_await _controlChannel().handleNetworkChanged(_peers);
    if (!alive)
        co_return;
    co_await _syncClipboardMonitoring();
    if (!alive)
        co_return;
    if (_discoveryService) {
        try {
            co_await _discoveryService->refresh();
        } catch (...) {
        }
        if (!alive)
            co_return;
    }
    _schedulePairingPresenceRefresh(0);
    _refreshMaintenanceSchedule(0);
}

bool SyncEngineService::_validateToken(const QString &deviceId, const QString &token) const
{
    for (const PairedPeer &peer : _peers) {
        if (peer.identity.deviceId == deviceId)
            return CryptoUtils::constantTimeEquals(peer.token, token);
    }
    return false;
}

void SyncEngineService::_onControlConnectedDeviceIdsChanged(QStringList deviceIds)
{
    if (_isStopping)
        return;
    _controlConnectedDeviceIds = std::move(deviceIds);
    _recomputeConnectedDeviceIds();
}

void SyncEngineService::_recomputeConnectedDeviceIds()
{
    QStringList united = _controlConnectedDeviceIds;
    for (const QString &id : std::as_const(_reachableDeviceIds)) {
        if (!united.contains(id))
            united.append(id);
    }
    united.removeDuplicates();
    const auto asSet = [](const QStringList &ids) { return QSet<QString>(ids.begin(), ids.end()); };
    const QSet<QString> before = asSet(_connectedDeviceIds);
    const QSet<QString> after = asSet(united);
    if (after == before)
        return;
    _connectedDeviceIds = std::move(united);
    _emit();
    spawn(_persistConnectedDeviceIds(), QStringLiteral("storing the connected devices"));
    if (!after.isEmpty() && !before.contains(after))
        _onDevicesConnected();
}

QCoro::Task<void> SyncEngineService::_removeConnectedDeviceId(QString deviceId)
{
    const auto alive = _aliveGuard.token();
    const qsizetype removed = _controlConnectedDeviceIds.removeAll(deviceId)
        + _reachableDeviceIds.removeAll(deviceId) + _connectedDeviceIds.removeAll(deviceId);
    const bool held = removed > 0;
    if (SyncControlChannelService *channel = _links->existingControlChannel()) {
        co_await channel->disconnectPeer(deviceId);
        if (!alive)
            co_return;
    }
    if (held)
        _recomputeConnectedDeviceIds();
}

void SyncEngineService::_onControlPeerEndpointObserved(QString deviceId, QString host)
{
    const QString sanitized = sanitizePeerHost(host);
    if (sanitized.isEmpty())
        return;
    for (PairedPeer &peer : _peers) {
        if (peer.identity.deviceId != deviceId)
            continue;
        if (peer.host == sanitized)
            return;
        _links->clearHostCache(peer.host);
        peer.host = sanitized;
        peer.updatedAtMs = _nowMs();
        _links->clearHostCache(sanitized);
        spawn(_persistPeers(), QStringLiteral("storing the paired devices"));
        return;
    }
}

void SyncEngineService::_onControlPeerIdentityObserved(DeviceIdentity identity)
{
    for (PairedPeer &peer : _peers) {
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
        peer.updatedAtMs = _nowMs();
        spawn(_persistPeers(), QStringLiteral("storing the paired devices"));
        _emit();
        return;
    }
}

QVariantMap SyncEngineService::_syncTransportContext(const std::exception_ptr &failure)
{
    QVariantMap context;
    try {
        std::rethrow_exception(failure);
    } catch (const SyncTransportException &transport) {
        context.insert(QStringLiteral("transport_method"), transport.method());
        context.insert(QStringLiteral("transport_path"), transport.path());
        context.insert(QStringLiteral("transport_host"), transport.host());
        context.insert(QStringLiteral("transport_port"), transport.port());
        context.insert(
            QStringLiteral("transport_candidates"), transport.candidates().join(QLatin1Char(',')));
        context.insert(QStringLiteral("transport_last_candidate"),
            transport.lastCandidate() ? QVariant(*transport.lastCandidate()) : QVariant());
        context.insert(QStringLiteral("transport_cause"),
            transport.cause() ? QVariant(typeNameOf(typeid(*transport.cause()))) : QVariant());
    } catch (...) {
    }
    return context;
}

void SyncEngineService::_recordFailure(const std::exception_ptr &failure, QString kind,
    QString message, QString level, QVariantMap context)
{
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
    const std::optional<PairedPeer> peer = _findPeer(deviceId);
    co_await _forgetPeer(deviceId, false);
    if (!alive)
        co_return;
    _clearError();
    _emit();
    if (!peer)
        co_return;
    const bool delivered
        = co_await _deliverRemoteUnpair(PendingRemoteUnpair::fromPeer(*peer, _platform.clock()));
    if (!alive || delivered)
        co_return;
    co_await _queuePendingRemoteUnpair(*peer);
    if (!alive)
        co_return;
    _setError(QStringLiteral("Device removed locally. The other device will remove this pairing "
                             "automatically when it reconnects."));
}

QCoro::Task<void> SyncEngineService::_onPairUnpair(QString deviceId)
{
    const auto alive = _aliveGuard.token();
    co_await _forgetPeer(deviceId, true);
    if (!alive)
        co_return;
    _clearError();
    _emit();
}

// Both directions of an unpair: after the queued writes, the device's pairing state and peer
// entry go, its links close, and the removal is stored.
QCoro::Task<void> SyncEngineService::_forgetPeer(QString deviceId, bool dropQueuedNotice)
{
    const auto alive = _aliveGuard.token();
    co_await _drainPersistenceQueue();
    if (!alive)
        co_return;
    co_await _revokeTransfersForPeer(deviceId);
    if (!alive)
        co_return;
    _pairingCoordinator->removeStateFor(deviceId);
    _peers.removeIf(
        [&deviceId](const PairedPeer &peer) { return peer.identity.deviceId == deviceId; });
    co_await _removeConnectedDeviceId(deviceId);
    if (!alive)
        co_return;
    if (dropQueuedNotice)
        _removePendingRemoteUnpair(deviceId);
    co_await _persistPeerRemoval(deviceId);
}

QCoro::Task<void> SyncEngineService::_persistPeerRemoval(QString deviceId)
{
    return _enqueuePersistenceTask(
        [storage = _storage.get(), deviceId, peers = _peers, connected = _connectedDeviceIds] {
            return removeStoredPeer(storage, deviceId, peers, connected);
        });
}

QCoro::Task<bool> SyncEngineService::_deliverRemoteUnpair(PendingRemoteUnpair notice)
{
    const auto alive = _aliveGuard.token();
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
    co_return outcome.delivered || isUnpairedAtPeer(outcome.error);
}

QCoro::Task<void> SyncEngineService::_queuePendingRemoteUnpair(PairedPeer peer)
{
    _upsertPendingRemoteUnpair(PendingRemoteUnpair::fromPeer(peer, _platform.clock()));
    co_await _persistPendingRemoteUnpairs();
}

void SyncEngineService::_upsertPendingRemoteUnpair(PendingRemoteUnpair notice)
{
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
    const QList<PendingRemoteUnpair> queue = _pendingRemoteUnpairs;
    for (const PendingRemoteUnpair &notice : queue) {
        if (!wanted.isEmpty() && !wanted.contains(notice.deviceId))
            continue;
        const auto found = discovered.constFind(notice.deviceId);
        const bool isDiscovered = found != discovered.constEnd();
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
    if (changed)
        co_await _persistPendingRemoteUnpairs();
}

// ---- Handlers of other matters ---------------------------------------------------------------

void SyncEngineService::_schedulePairingRequestNotificationSync()
{
    spawn(toTask(_pairingNotificationRunner->request()),
        QStringLiteral("syncing pairing notifications"));
}

QCoro::Task<void> SyncEngineService::_syncClipboardMonitoring()
{
    co_await _clipboardMonitoringRunner->request();
}

// Clearing the history takes the transfer records with it: the transfer matter cancels the
// unfinished incoming ones, takes every record out of the store and deletes their staged files.
QCoro::Task<void> SyncEngineService::_onNotificationAction(ServiceAction action)
{
    using namespace notifications_channel;
    const auto parameter = [&action](QLatin1StringView key) -> std::optional<QString> {
        const QVariant value = action.params.value(key);
        if (value.typeId() != QMetaType::QString)
            return std::nullopt;
        return value.toString();
    };
    if (action.action == kAcceptTransfer) {
        if (const auto transferId = parameter(kTransferId))
            co_await acceptIncomingNotificationTarget(*transferId);
    } else if (action.action == kRejectTransfer) {
        if (const auto transferId = parameter(kTransferId))
            co_await rejectIncomingNotificationTarget(*transferId);
    } else if (action.action == kAcceptPairing) {
        if (const auto sessionId = parameter(kSessionId))
            co_await _acceptIncomingPairingFromNotification(*sessionId);
    } else if (action.action == kRejectPairing) {
        if (const auto sessionId = parameter(kSessionId))
            co_await _rejectIncomingPairingFromNotification(*sessionId);
    }
}

// ---- Helpers ---------------------------------------------------------------------------------

std::shared_ptr<DiagnosticsRecorder> SyncEngineService::_diagnostics() const
{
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
    spawn(diagnostics->recordEvent(std::move(kind), std::move(message), std::move(options)),
        QStringLiteral("recording a diagnostics event"));
}

} // namespace paxlume
