/*
 * Turns the repository's pairing snapshots, the set of devices with a running action and the
 * scheduler's clock into one PairingState and three row models. Snapshots, ticks and processing
 * marks each change their own input first and then go through _syncState, which rebuilds the
 * state, refills the models and emits stateChanged. Snapshots and ticks also re-arm the timer,
 * since whether it is needed depends on the sessions in the snapshot and on the number of shown
 * pages. The session actions run as coroutines that set a device's mark at the start and take it
 * off at the end.
 */
#include "features/pairing/presentation/pairing_notifier.h"

#include "core/presentation/providers/app_providers.h"
#include "core/services/sync_engine_platform.h"
#include "features/pairing/presentation/pairing_labels.h"

#include <algorithm>

namespace paxlume {

namespace {

std::optional<PairingSession> findSession(
    const QList<PairingSession> &sessions, const QString &sessionId)
{
    for (const PairingSession &session : sessions) {
        if (session.sessionId == sessionId)
            return session;
    }
    return std::nullopt;
}

} // namespace

// Members are initialised in the order the header declares them, so _repository and _scheduler
// have to stay ahead of _snapshot and _nowMs, which are read through them. The scheduler is held
// by reference and must outlive the notifier.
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
    , _peers(
          {"key", "displayName", "details", "isDesktop", "action", "actionText", "actionEnabled"},
          "key")
    , _incoming(
          {"key", "displayName", "details", "codeText", "buttonsEnabled", "approveText"}, "key")
    , _outgoing({"key", "displayName", "waitingText", "codeText", "expiresText", "buttonEnabled",
                    "buttonText"},
          "key")
{
    // State and rows are filled before the subscription, so they are complete even if no snapshot
    // is ever published.
    _syncState();
    _listener = _repository->watchPairingState().listen(
        [this](const PairingSnapshot &snapshot) { _onSnapshot(snapshot); });
    _rescheduleExpiryTick();
}

PairingNotifier::~PairingNotifier() = default;

// Actions still running are not stopped: they finish, but the dead token keeps them from touching
// the marks and the models.
void PairingNotifier::dispose()
{
    _listener.cancel();
    _tick.cancel();
    _alive.markDisposed();
}

QCoro::Task<std::optional<PairingSession>> PairingNotifier::requestPairing(DiscoveredPeer peer)
{
    // The id is copied out before the peer is moved into the use case. The mark is set first
    // because a QCoro task starts running as soon as it is called, so the row already shows the
    // action while its first part runs.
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
    // Taken before the first suspension, because the notifier may be gone when the action ends.
    // After each co_await the token is asked before any member is used; deviceId is a by-value
    // parameter and lives in the coroutine's frame.
    auto alive = _alive.token();
    try {
        if constexpr (std::is_void_v<T>) {
            co_await action;
            if (alive)
                _setProcessing(deviceId, false);
            co_return;
        } else {
            // Held in a local so that the mark is off, and the rows are rebuilt, before the caller
            // resumes with the value.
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

void PairingNotifier::pageAppeared()
{
    _countShownPages(1);
}

void PairingNotifier::pageDisappeared()
{
    _countShownPages(-1);
}

void PairingNotifier::_countShownPages(int change)
{
    // A page that leaves after dispose() must not arm the timer again, which the reschedule below
    // would do while the last snapshot holds a session.
    if (_alive.isDisposed())
        return;
    const bool wasShown = pageShown();
    _shownPages = std::max(0, _shownPages + change);
    // Only the step between no page and some page matters. In a change of section the count may go
    // 1, 2, 1, and neither step touches the timer.
    if (pageShown() == wasShown)
        return;
    if (pageShown()) {
        // The list may have gone stale while nobody looked.
        _onTick();
        return;
    }
    // The last page has left: this stops the tick, or arms it anew if a session still needs its
    // countdown.
    _rescheduleExpiryTick();
}

void PairingNotifier::_setProcessing(const QString &deviceId, bool processing)
{
    if (processing)
        _processing.insert(deviceId);
    else
        _processing.remove(deviceId);
    // Rebuilds from the snapshot and _nowMs as they stand, so a mark doesn't move a countdown
    // between two ticks. The timer is left alone, as neither sessions nor pages changed.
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
    // Must come first, since the row builders below read _state. The models are refilled before
    // the signal, so a listener finds rows and state in agreement.
    _state = PairingState::fromSnapshot(_snapshot, _nowMs, _processing, _scheduler.clock());
    QList<QVariantMap> peers;
    for (const DiscoveredPeer &peer : _state.visiblePeers)
        peers.append(pairingPeerRow(_state, peer));
    QList<QVariantMap> incoming;
    for (const PairingSession &session : _state.incomingSessions)
        incoming.append(pairingIncomingRow(_state, session));
    QList<QVariantMap> outgoing;
    for (const PairingSession &session : _state.outgoingSessions)
        outgoing.append(pairingOutgoingRow(_state, session));
    _peers.setRows(peers);
    _incoming.setRows(incoming);
    _outgoing.setRows(outgoing);
    Q_EMIT stateChanged();
}

QString PairingNotifier::nearbyEmptyText() const
{
    return pairingNearbyEmptyText(_state);
}

// Searches the listed peers, not the snapshot: a device that was paired or went stale since the
// view drew its row gives nullopt.
std::optional<DiscoveredPeer> PairingNotifier::visiblePeer(const QString &deviceId) const
{
    for (const DiscoveredPeer &peer : _state.visiblePeers) {
        if (peer.deviceId == deviceId)
            return peer;
    }
    return std::nullopt;
}

std::optional<PairingSession> PairingNotifier::incomingSession(const QString &sessionId) const
{
    return findSession(_state.incomingSessions, sessionId);
}

std::optional<PairingSession> PairingNotifier::outgoingSession(const QString &sessionId) const
{
    return findSession(_state.outgoingSessions, sessionId);
}

// At the next whole second of the wall clock, so every countdown changes together.
void PairingNotifier::_rescheduleExpiryTick()
{
    // Cancelled first, so at most one tick is pending and none is left over when the test below
    // returns early.
    _tick.cancel();
    const bool hasSessions
        = !_snapshot.incomingSessions.isEmpty() || !_snapshot.outgoingSessions.isEmpty();
    if (!hasSessions && !pageShown())
        return;
    // With the clock at 12,345 ms the remainder is 345 and the delay 655, which lands on 13,000.
    // Exactly on a second, at 12,000, the delay is a full 1,000, so a tick doesn't repeat within
    // its own second.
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
