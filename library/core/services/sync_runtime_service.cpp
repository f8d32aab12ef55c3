/*
 * Fans one engine change notification out into separate snapshot streams. The constructor
 * subscribes and runs the change handler once; the handler builds its snapshots mostly through the
 * current... getters, then gives each to publishIfChanged, which holds it against its remembered
 * predecessor. Start-up and disposal are coroutines whose concurrent callers share one future.
 * Disposal sets _disposed before its first wait, and from then on initialize() returns without
 * touching the engine.
 */
#include "core/services/sync_runtime_service.h"

#include "core/services/sync_snapshot_rules.h"

namespace paxlume {
namespace {

// Records `value` as the last one and publishes it, unless it is the same as the last one.
template <typename T, typename Same>
void publishIfChanged(std::optional<T> &last, T value, Broadcaster<T> &stream, Same same)
{
    // An empty last means nothing was published yet, so the first value goes out without a
    // comparison.
    if (last && same(*last, value))
        return;
    // Copied before the value is moved into the stream; the other way round, last would keep a
    // moved-from value to compare with.
    last = value;
    stream.add(std::move(value));
}

} // namespace

QCoro::Task<std::unique_ptr<SyncRuntimeService>> SyncRuntimeService::create(
    SyncEnginePlatform platform)
{
    // If the engine cannot be created, the exception leaves from here and no runtime comes into
    // being.
    auto engine = co_await SyncEngineService::create(std::move(platform));
    co_return std::make_unique<SyncRuntimeService>(PassKey {}, std::move(engine));
}

SyncRuntimeService::SyncRuntimeService(PassKey, std::unique_ptr<SyncEngineService> engine)
    : _engine(std::move(engine))
{
    // The listener captures this, so the object must stay at one address; create() hands it out in
    // a unique_ptr and copying is deleted.
    _engineListener = _engine->changes().listen([this](const Unit &) { _onControllerChanged(); });
    // Nobody can be listening during construction, so this call serves to fill the _last...
    // values. The first engine notification then publishes just the snapshots that differ from
    // this starting state.
    _onControllerChanged();
}

SyncRuntimeService::~SyncRuntimeService() = default;

// A field added to DashboardSnapshot has to be filled here and compared in sameDashboard, or a
// change to it alone publishes nothing.
DashboardSnapshot SyncRuntimeService::currentDashboard() const
{
    const SyncEngineService &engine = *_engine;
    DashboardSnapshot snapshot;
    snapshot.identity = engine.identity();
    snapshot.isOnboarded = engine.isOnboarded();
    snapshot.paused = engine.isPaused();
    snapshot.startAtLogin = engine.settings().startAtLogin;
    snapshot.androidPersistentNotificationEnabled
        = engine.settings().androidPersistentNotificationEnabled;
    snapshot.dashboardActivationCompleted = engine.settings().dashboardActivationCompleted;
    snapshot.peers = engine.peers();
    snapshot.discoveredPeers = engine.discoveredPeers();
    snapshot.history = engine.history();
    snapshot.lastError = engine.lastError();
    snapshot.lastSyncAt = engine.lastSyncAtMs();
    return snapshot;
}

OnboardingSnapshot SyncRuntimeService::currentOnboarding() const
{
    return OnboardingSnapshot {_engine->isOnboarded(), _engine->identity()};
}

// Carries the engine's whole settings value where the dashboard picks three flags: switching
// autoApproveDownloadsEnabled changes this snapshot but not the dashboard.
SettingsSnapshot SyncRuntimeService::currentSettings() const
{
    const SyncEngineService &engine = *_engine;
    SettingsSnapshot snapshot;
    snapshot.identity = engine.identity();
    snapshot.paused = engine.isPaused();
    snapshot.settings = engine.settings();
    snapshot.peers = engine.peers();
    snapshot.lastError = engine.lastError();
    return snapshot;
}

AccountSnapshot SyncRuntimeService::currentAccount() const
{
    return _engine->accountSnapshot();
}

QList<HistoryEntry> SyncRuntimeService::currentHistory() const
{
    return _engine->history();
}

PairingSnapshot SyncRuntimeService::currentPairing() const
{
    const SyncEngineService &engine = *_engine;
    PairingSnapshot snapshot;
    snapshot.peers = engine.peers();
    snapshot.discoveredPeers = engine.discoveredPeers();
    snapshot.incomingSessions = engine.incomingPairingSessions();
    snapshot.outgoingSessions = engine.outgoingPairingSessions();
    snapshot.lastError = engine.lastError();
    return snapshot;
}

SyncStateSnapshot SyncRuntimeService::currentSyncState() const
{
    return _engine->syncSnapshot();
}

FileTransferSnapshot SyncRuntimeService::currentTransfers() const
{
    return FileTransferSnapshot {_engine->transferDrafts(), _engine->transfers()};
}

void SyncRuntimeService::_onControllerChanged()
{
    // Disposal closes the streams one after another, so a single closed one already means the
    // whole set is going away.
    if (_dashboard.isClosed() || _onboarding.isClosed() || _settings.isClosed()
        || _account.isClosed() || _history.isClosed() || _pairing.isClosed()
        || _syncState.isClosed() || _transfers.isClosed())
        return;
    // Everything first, from one state; then publishing, in the same order.
    DashboardSnapshot dashboard = currentDashboard();
    OnboardingSnapshot onboarding = currentOnboarding();
    SettingsSnapshot settings = currentSettings();
    AccountSnapshot account = currentAccount();
    QList<HistoryEntry> history = currentHistory();
    PairingSnapshot pairing = currentPairing();
    SyncStateSnapshot syncState = currentSyncState();
    FileTransferSnapshot transfers = _engine->transferSnapshot();

    publishIfChanged(
        _lastDashboard, std::move(dashboard), _dashboard, snapshot_rules::sameDashboard);
    publishIfChanged(
        _lastOnboarding, std::move(onboarding), _onboarding, snapshot_rules::sameOnboarding);
    publishIfChanged(_lastSettings, std::move(settings), _settings, snapshot_rules::sameSettings);
    publishIfChanged(_lastAccount, std::move(account), _account, snapshot_rules::sameAccount);
    publishIfChanged(_lastHistory, std::move(history), _history, snapshot_rules::sameHistory);
    publishIfChanged(_lastPairing, std::move(pairing), _pairing, snapshot_rules::samePairing);
    publishIfChanged(
        _lastSyncState, std::move(syncState), _syncState, snapshot_rules::sameSyncState);
    publishIfChanged(
        _lastTransfers, std::move(transfers), _transfers, snapshot_rules::sameTransferSnapshot);
}

QCoro::Task<void> SyncRuntimeService::initialize()
{
    if (_disposed)
        co_return;
    if (_initializing) {
        // Copied out of the member, because the caller that started the run may reset
        // _initializing while this one still waits.
        const SharedFuture<void> running = *_initializing;
        co_await running;
        co_return;
    }
    const SharedFuture<void> running = share(_engine->initialize());
    _initializing = running;
    std::exception_ptr failure;
    // The failure is held back so that the reset below runs for it too. With a failed future left
    // in place, later calls would get the old failure instead of a new attempt.
    try {
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    // The runtime outlives every caller of initialize(): dispose() waits for the engine.
    if (_initializing && _initializing->isReady())
        _initializing.reset();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> SyncRuntimeService::dispose()
{
    // _disposing is not reset afterwards, so a dispose() long after the first awaits the same
    // finished future.
    if (!_disposing)
        _disposing = share(_runDispose(this));
    const SharedFuture<void> disposing = *_disposing;
    co_await disposing;
}

QCoro::Task<void> SyncRuntimeService::_runDispose(SyncRuntimeService *self)
{
    if (self->_disposed)
        co_return;
    self->_disposed = true;
    // Cancelled before the shutdown, so that changes the engine announces while stopping build and
    // publish no snapshots.
    self->_engineListener.cancel();
    co_await self->_engine->shutdown();
    self->_dashboard.close();
    self->_onboarding.close();
    self->_settings.close();
    self->_account.close();
    self->_history.close();
    self->_pairing.close();
    self->_syncState.close();
    self->_transfers.close();
}

} // namespace paxlume
