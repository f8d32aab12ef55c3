#pragma once

// The pending pairings of this device: requests it received and requests it sent, one of each
// per device at most, each living until its expiry 120 s after it was made or renewed, and the
// received ones whose approval is under way. Held in memory only. Every operation is synchronous: a
// change of the maps, the re-armed expiry timer and the change notification happen together.

#include "core/async/scheduler.h"
#include "core/domain/entities/discovered_peer.h"
#include "core/domain/entities/sync_entities.h"

#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace paxlume {

// A request received from another device.
struct PendingIncomingPairing {
    PairingSession session; // its peer is the requester
    QString host; // the creating request's address, or where discovery found its certificate
    qint64 port = 0; // the requester's peer-API port

    bool isExpired(const Clock &clock) const { return session.isExpired(clock); }
};

// A request this device sent.
struct PendingOutgoingPairing {
    PairingSession session; // as answered, its peer the identity of `peer`
    DiscoveredPeer peer;

    bool isExpired(const Clock &clock) const { return session.isExpired(clock); }
};

class SyncPairingCoordinator {
public:
    static constexpr qint64 kSessionLifetimeMs = 120'000;
    static constexpr auto kOppositeDirectionMessage
        = "Pair request already exists in the opposite direction.";
    static constexpr auto kPendingWithAnotherCertificateMessage
        = "Pair request already pending for this device with another certificate.";

    // `localIdentity` gives this device's identity at each use; `notifyChanged` is the engine's
    // change notification; `scheduler` times the expiry (and must outlive the coordinator).
    SyncPairingCoordinator(std::function<DeviceIdentity()> localIdentity,
        std::function<void()> notifyChanged, Scheduler &scheduler);

    // A request from `requester`: renews its live session (its expiry only), or makes a new
    // one. Fails with HttpException(kPendingWithAnotherCertificateMessage) when a live session
    // of that device id started with another certificate, and with
    // HttpException(kOppositeDirectionMessage) when this device asked the requester first and
    // stays the requester by the collision rule.
    PairingSession handleIncomingPairRequest(
        const DeviceIdentity &requester, const QString &host, qint64 port);
    void registerOutgoingSession(const DiscoveredPeer &peer, const PairingSession &session);

    std::optional<PairingSession> liveIncomingSessionFor(const QString &deviceId) const;
    std::optional<PairingSession> liveOutgoingSessionFor(const QString &deviceId) const;
    std::optional<PendingIncomingPairing> incomingStateFor(const QString &deviceId) const;
    std::optional<PendingOutgoingPairing> outgoingStateFor(const QString &deviceId) const;
    // The live incoming session with this id.
    std::optional<PairingSession> liveIncomingSessionById(const QString &sessionId) const;

    bool removeIncomingSession(const QString &deviceId);
    bool removeOutgoingSession(const QString &deviceId);
    bool removeIncomingSessionById(const QString &sessionId);
    bool removeOutgoingSessionById(const QString &sessionId);
    // The device's incoming pairing, or else its outgoing one.
    void removeStateFor(const QString &deviceId);

    // Moves pending pairings to the endpoints and names that discovery lists for a host holding
    // the certificate the pairing started with; listings with another certificate are ignored.
    // `hostChanged` is called with the old and then the new host of each moved entry.
    void refreshFromDiscovery(const QList<DiscoveredPeer> &discovered,
        const std::function<void(const QString &)> &hostChanged);

    // Latest expiry first, expired ones included until the timer removes them.
    QList<PairingSession> incomingSessions() const;
    QList<PairingSession> outgoingSessions() const;

    // Forgets every pending pairing.
    void clearSessions();
    // Stops the expiry timer; the sessions stay readable.
    void dispose();

    // An incoming session being approved: the screen and the notification may approve the same
    // request at once, and only the first approval sends a token. False when it is under way.
    bool beginApproval(const QString &sessionId);
    void endApproval(const QString &sessionId);

    // True when `remoteDeviceId` sorts before this device's id (UTF-16 code units).
    bool remoteInitiatorWins(const QString &remoteDeviceId) const;

private:
    template <typename Entry>
    using Entries = QList<std::pair<QString, Entry>>;

    void _changed();
    void _scheduleExpiryTimer(bool afterFiring = false);
    void _cleanupExpiredSessions();
    qint64 _nowMs() const { return _scheduler.clock().nowMs(); }

    std::function<DeviceIdentity()> _localIdentity;
    std::function<void()> _notifyChanged;
    Scheduler &_scheduler;
    Entries<PendingIncomingPairing> _incoming;
    Entries<PendingOutgoingPairing> _outgoing;
    TimerHandle _expiryTimer;
    QSet<QString> _approvingSessionIds;
    bool _disposed = false;
};

// The identity of a discovered device.
DeviceIdentity identityOfDiscoveredPeer(const DiscoveredPeer &peer);

} // namespace paxlume
