#pragma once

// The pairing of this device: the pending pairings (requests it received and requests it sent,
// one of each per device at most, each living until its expiry 120 s after it was made or
// renewed, and the received ones whose approval is under way), the flows that make, answer and
// withdraw them, and the host's notifications of pending requests. The sessions are held in
// memory only. Every change of them is synchronous: a change of the maps, the re-armed expiry
// timer and the change notification happen together.

#include "core/async/alive_guard.h"
#include "core/async/scheduler.h"
#include "core/domain/entities/discovered_peer.h"
#include "core/domain/entities/sync_entities.h"
#include "core/services/sync_peer_requests.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace paxlume {

class CoalescingRunner;
class HostNotifications;
class SyncHttpClient;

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

// What the pairing coordinator sees of the engine.
class SyncPairingContext {
public:
    virtual ~SyncPairingContext() = default;

    // This device's identity, read at each use.
    virtual DeviceIdentity localIdentity() const = 0;
    // True while the runtime services run: only then do the notifications follow the requests.
    virtual bool isRunning() const = 0;
    virtual bool isPaired(const QString &deviceId) const = 0;
    // The discovered peer with that id when its host presented exactly this certificate.
    virtual std::optional<DiscoveredPeer> discoveredPeerHolding(
        const QString &deviceId, const QString &certFingerprint) const = 0;
    // None while the networking is stopped or being restarted.
    virtual SyncHttpClient *httpClient() const = 0;
    virtual HostNotifications &notifications() const = 0;
    // Puts the new peer in the paired list (in place of one with its id), stores the list and
    // starts talking to the peer.
    virtual QCoro::Task<void> savePairedPeer(PairedPeer peer) = 0;

    // The engine's change notification and last error.
    virtual void emitChange() = 0;
    virtual void setError(QString text) = 0;
    virtual void clearError() = 0;
    virtual void recordEvent(QString kind, QString message, QString level, QVariantMap context) = 0;
    virtual void recordFailure(const std::exception_ptr &failure, QString kind, QString message,
        QString level, QVariantMap context)
        = 0;
};

class SyncPairingCoordinator final : public SyncPairingRequestHandler {
public:
    static constexpr qint64 kSessionLifetimeMs = 120'000;
    static constexpr auto kOppositeDirectionMessage
        = "Pair request already exists in the opposite direction.";
    static constexpr auto kPendingWithAnotherCertificateMessage
        = "Pair request already pending for this device with another certificate.";

    static constexpr auto kSessionMismatchMessage = "Invalid pairing approval (session mismatch)";
    static constexpr auto kRequestUnavailableMessage
        = "That pairing request is no longer available.";

    // `scheduler` times the expiry (and must outlive the coordinator).
    SyncPairingCoordinator(std::unique_ptr<SyncPairingContext> context, Scheduler &scheduler);
    ~SyncPairingCoordinator() override;

    // --- Commands ---
    // Asks a discovered device to pair; none when refused or failed (the reason is then in the
    // last error).
    QCoro::Task<std::optional<PairingSession>> requestPairing(DiscoveredPeer peer);
    // Approves a pending incoming request; true once both sides hold the new pair token.
    QCoro::Task<bool> acceptIncomingSession(PairingSession session);
    QCoro::Task<void> rejectIncomingSession(PairingSession session);
    QCoro::Task<void> cancelOutgoingSession(PairingSession session);

    // --- Requests from other devices ---
    QCoro::Task<PairingSession> onPairRequest(
        DeviceIdentity requester, QString remoteHost, qint64 requesterPort) override;
    QCoro::Task<void> onPairAccept(DeviceIdentity responder, QString remoteHost,
        qint64 responderPort, QString sessionId, QString code, QString responderToken) override;
    QCoro::Task<void> onPairReject(QString sessionId) override;
    QCoro::Task<void> onPairCancel(QString sessionId) override;

    // --- The host's notifications of pending requests ---
    // Shows a notification for each live incoming request not shown as it is now, and takes
    // back those of requests that are gone: one pass at a time, on a later loop turn, nothing
    // while the engine does not run. The task ends with the pass that serves the request.
    QCoro::Task<void> syncNotifications();
    void scheduleNotificationSync();
    // The notification's buttons.
    QCoro::Task<void> acceptIncomingFromNotification(QString sessionId);
    QCoro::Task<void> rejectIncomingFromNotification(QString sessionId);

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
    // Back to no pending pairing and no approval under way, the expiry timer usable again (after
    // dispose()), without a change notification. The shown notifications stay known, so that
    // the next pass takes them back.
    void reset();

    // An incoming session being approved: the screen and the notification may approve the same
    // request at once, and only the first approval sends a token. False when it is under way.
    bool beginApproval(const QString &sessionId);
    void endApproval(const QString &sessionId);

    // True when `remoteDeviceId` sorts before this device's id (UTF-16 code units).
    bool remoteInitiatorWins(const QString &remoteDeviceId) const;

private:
    template <typename Entry>
    using Entries = QList<std::pair<QString, Entry>>;

    QCoro::Task<bool> _approveIncomingSession(PairingSession session, PendingIncomingPairing entry);
    // Forgets the device's pending pairing and hands the new peer to the engine.
    QCoro::Task<void> _savePeer(PairedPeer peer);
    QCoro::Task<void> _syncNotifications();
    void _changed();
    void _scheduleExpiryTimer(bool afterFiring = false);
    void _cleanupExpiredSessions();
    qint64 _nowMs() const { return _scheduler.clock().nowMs(); }

    std::unique_ptr<SyncPairingContext> _context;
    Scheduler &_scheduler;
    Entries<PendingIncomingPairing> _incoming;
    Entries<PendingOutgoingPairing> _outgoing;
    TimerHandle _expiryTimer;
    QSet<QString> _approvingSessionIds;
    // What each shown notification showed, by session id.
    QHash<QString, QString> _notificationSignatures;
    std::unique_ptr<CoalescingRunner> _notificationRunner;
    bool _disposed = false;
    AliveGuard _aliveGuard; // declared last: tokens die first
};

// The identity of a discovered device.
DeviceIdentity identityOfDiscoveredPeer(const DiscoveredPeer &peer);

} // namespace paxlume
