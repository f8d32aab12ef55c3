#pragma once

// The pairing section's state: the latest pairing snapshot, the devices on which an action of
// this section runs, and a tick on every whole second of the wall clock that moves the
// countdowns and drops devices that stopped advertising. The tick runs while the engine holds a
// pairing session or the section is shown; each tick reads the repository's current state, as a
// device's last sighting moving on publishes no snapshot.

#include "core/async/alive_guard.h"
#include "core/async/broadcast_stream.h"
#include "core/async/scheduler.h"
#include "core/domain/repositories/pairing_repository.h"
#include "core/domain/usecases/use_cases.h"
#include "core/presentation/models/keyed_list_model.h"
#include "features/pairing/presentation/pairing_state.h"

#include <QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace paxlume {

class AppProviders;

class PairingNotifier : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the provider scope.")
    // The rows of the section, keyed by device id (peers) or session id (sessions); their texts
    // and flags come from pairing_labels.
    Q_PROPERTY(paxlume::KeyedListModel *peers READ peers CONSTANT)
    Q_PROPERTY(paxlume::KeyedListModel *incomingSessions READ incomingSessions CONSTANT)
    Q_PROPERTY(paxlume::KeyedListModel *outgoingSessions READ outgoingSessions CONSTANT)
    // The text under "Nearby devices" while no device can be paired, else empty.
    Q_PROPERTY(QString nearbyEmptyText READ nearbyEmptyText NOTIFY stateChanged)

public:
    static constexpr qint64 kTickMs = 1'000;

    PairingNotifier(std::shared_ptr<PairingRepository> repository,
        std::shared_ptr<RequestPairing> requestPairing,
        std::shared_ptr<ManagePairingSession> managePairingSession, Scheduler &scheduler,
        QObject *parent = nullptr);
    ~PairingNotifier() override;

    const PairingState &state() const { return _state; }

    // The four session actions run under the device's processing mark, which is cleared when
    // they end, also when they fail; the failure then goes on.
    QCoro::Task<std::optional<PairingSession>> requestPairing(DiscoveredPeer peer);
    QCoro::Task<bool> acceptIncomingSession(PairingSession session);
    QCoro::Task<void> rejectIncomingSession(PairingSession session);
    QCoro::Task<void> cancelOutgoingSession(PairingSession session);
    // Starts DNS-SD browsing, or refreshes it.
    QCoro::Task<void> refreshDiscovery();
    // Clears the engine's last-error text.
    Q_INVOKABLE void clearError();

    // A pairing page came or went. The tick runs while any is on screen, session or not; during
    // a change of section the leaving page and the coming one are both there.
    void pageAppeared();
    void pageDisappeared();
    bool pageShown() const { return _shownPages > 0; }

    // Stops the tick and the listener. Safe to call twice.
    void dispose();

    KeyedListModel *peers() { return &_peers; }
    KeyedListModel *incomingSessions() { return &_incoming; }
    KeyedListModel *outgoingSessions() { return &_outgoing; }
    QString nearbyEmptyText() const;

    // The rows' records, looked up by the keys the view gives back.
    std::optional<DiscoveredPeer> visiblePeer(const QString &deviceId) const;
    std::optional<PairingSession> incomingSession(const QString &sessionId) const;
    std::optional<PairingSession> outgoingSession(const QString &sessionId) const;
    // The timer of the next tick is armed.
    bool isTicking() const { return _tick.isPending(); }

Q_SIGNALS:
    void stateChanged();

private:
    void _onSnapshot(const PairingSnapshot &snapshot);
    void _onTick();
    void _syncState();
    void _rescheduleExpiryTick();
    void _countShownPages(int change);
    void _setProcessing(const QString &deviceId, bool processing);
    template <typename T>
    QCoro::Task<T> _underMark(QString deviceId, QCoro::Task<T> action);

    std::shared_ptr<PairingRepository> _repository;
    std::shared_ptr<RequestPairing> _requestPairing;
    std::shared_ptr<ManagePairingSession> _managePairingSession;
    Scheduler &_scheduler;
    PairingSnapshot _snapshot;
    QSet<QString> _processing;
    qint64 _nowMs = 0;
    int _shownPages = 0;
    PairingState _state;
    KeyedListModel _peers;
    KeyedListModel _incoming;
    KeyedListModel _outgoing;
    Subscription _listener;
    TimerHandle _tick;
    AliveGuard _alive; // declared last: tokens die first
};

// The scope's pairing notifier, made on first read.
PairingNotifier &pairingNotifierProvider(AppProviders &providers);

} // namespace paxlume
