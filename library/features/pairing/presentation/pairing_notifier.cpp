#include "features/pairing/presentation/pairing_notifier.h"

#include "core/presentation/providers/app_providers.h"
#include "core/services/sync_engine_platform.h"

namespace paxlume {

PairingNotifier::PairingNotifier(std::shared_ptr<PairingRepository> repository,
    std::shared_ptr<RequestPairing> requestPairing,
    std::shared_ptr<ManagePairingSession> managePairingSession, Scheduler &scheduler,
    QObject *parent)
    : QObject(parent)
    , _repository(std::move(repository))
    , _requestPairing(std::move(requestPairing))
    , _managePairingSession(std::move(managePairingSession))
    , _scheduler(scheduler)
    , _snapshot(_repository->currentPairingState())
    , _nowMs(_scheduler.clock().nowMs())
{
    _state = PairingState::fromSnapshot(_snapshot, _nowMs, _processing, _scheduler.clock());
    _listener = _repository->watchPairingState().listen(
        [this](const PairingSnapshot &snapshot) { _onSnapshot(snapshot); });
    _rescheduleExpiryTick();
}

PairingNotifier::~PairingNotifier() = default;

void PairingNotifier::dispose()
{
    _listener.cancel();
    _tick.cancel();
    _alive.markDisposed();
}

QCoro::Task<std::optional<PairingSession>> PairingNotifier::requestPairing(DiscoveredPeer peer)
{
    const QString deviceId = peer.deviceId;
    _setProcessing(deviceId, true);
    return _underMark(deviceId, _requestPairing->call(std::move(peer)));
}

QCoro::Task<bool> PairingNotifier::acceptIncomingSession(PairingSession session)
{
    const QString deviceId = session.peer.deviceId;
    _setProcessing(deviceId, true);
    return _underMark(deviceId, _managePairingSession->accept(std::move(session)));
}

QCoro::Task<void> PairingNotifier::rejectIncomingSession(PairingSession session)
{
    const QString deviceId = session.peer.deviceId;
    _setProcessing(deviceId, true);
    return _underMark(deviceId, _managePairingSession->reject(std::move(session)));
}

QCoro::Task<void> PairingNotifier::cancelOutgoingSession(PairingSession session)
{
    const QString deviceId = session.peer.deviceId;
    _setProcessing(deviceId, true);
    return _underMark(deviceId, _managePairingSession->cancel(std::move(session)));
}

// Clears the mark when the action ends, then hands on its value or its failure.
template <typename T>
QCoro::Task<T> PairingNotifier::_underMark(QString deviceId, QCoro::Task<T> action)
{
    auto alive = _alive.token();
    try {
        if constexpr (std::is_void_v<T>) {
            co_await action;
            if (alive)
                _setProcessing(deviceId, false);
            co_return;
        } else {
            T result = co_await action;
            if (alive)
                _setProcessing(deviceId, false);
            co_return result;
        }
    } catch (...) {
        if (alive)
            _setProcessing(deviceId, false);
        throw;
    }
}

QCoro::Task<void> PairingNotifier::refreshDiscovery()
{
    return _repository->refreshDiscovery();
}

void PairingNotifier::clearError()
{
    _repository->clearError();
}

void PairingNotifier::setPageShown(bool shown)
{
    if (_pageShown == shown || _alive.isDisposed())
        return;
    _pageShown = shown;
    Q_EMIT pageShownChanged();
    if (shown) {
        // The list may have gone stale while nobody looked.
        _onTick();
        return;
    }
    _rescheduleExpiryTick();
}

void PairingNotifier::_setProcessing(const QString &deviceId, bool processing)
{
    if (processing)
        _processing.insert(deviceId);
    else
        _processing.remove(deviceId);
    _syncState();
}

void PairingNotifier::_onSnapshot(const PairingSnapshot &snapshot)
{
    _snapshot = snapshot;
    _nowMs = _scheduler.clock().nowMs();
    _syncState();
    _rescheduleExpiryTick();
}

void PairingNotifier::_onTick()
{
    _snapshot = _repository->currentPairingState();
    _nowMs = _scheduler.clock().nowMs();
    _syncState();
    _rescheduleExpiryTick();
}

void PairingNotifier::_syncState()
{
    _state = PairingState::fromSnapshot(_snapshot, _nowMs, _processing, _scheduler.clock());
    Q_EMIT stateChanged();
}

// At the next whole second of the wall clock, so every countdown changes together.
void PairingNotifier::_rescheduleExpiryTick()
{
    _tick.cancel();
    const bool hasSessions
        = !_snapshot.incomingSessions.isEmpty() || !_snapshot.outgoingSessions.isEmpty();
    if (!hasSessions && !_pageShown)
        return;
    qint64 delayMs = kTickMs - _scheduler.clock().nowMs() % kTickMs;
    if (delayMs <= 0)
        delayMs = kTickMs;
    _tick = _scheduler.schedule(delayMs, [this] { _onTick(); });
}

PairingNotifier &pairingNotifierProvider(AppProviders &providers)
{
    return providers.notifier<PairingNotifier>([](AppProviders &scope) {
        return std::make_unique<PairingNotifier>(scope.pairingRepository(), scope.requestPairing(),
            scope.managePairingSession(), SyncEnginePlatform::processScheduler());
    });
}

} // namespace paxlume
