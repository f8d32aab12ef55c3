#pragma once

// SyncControlChannelService: at most one authenticated control link per paired device. It runs the
// TLS server that peers dial, dials the peers this device initiates to, authenticates links with
// the hello exchange, settles duplicate links, drives the heartbeat and hands every request to the
// owners through its SyncPeerRequestHandlers. Sends report false or null when no answer came (the
// link is dropped; all but a clipboard push are tried once more on a fresh dial), so that the
// engine can fall back to the HTTPS peer API. A peer that answers with a failure answer has given
// its answer: the send fails with that ControlRefusedException, the link stays and nothing is sent
// again.

#include "core/async/alive_guard.h"
#include "core/async/generation.h"
#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "core/domain/entities/sync_entities.h"
#include "core/services/control/control_peer_connection.h"
#include "core/services/sync_peer_requests.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QSslSocket;

namespace paxlume {

class PacedTcpListener;

class SyncControlChannelService final : public ControlConnectionOwner {
public:
    static constexpr quint16 kDefaultPort = 49877;

    static constexpr qint64 kForegroundHeartbeatIntervalMs = 3'000;
    static constexpr qint64 kBackgroundHeartbeatIntervalMs = 30'000;
    static constexpr qint64 kForegroundHeartbeatTimeoutMs = 6'000;
    static constexpr qint64 kBackgroundHeartbeatTimeoutMs = 90'000;
    static constexpr qint64 kForegroundDialBackoffMs = 5'000;
    static constexpr qint64 kBackgroundDialBackoffMs = 20'000;
    // An accepted link must say hello within this time.
    static constexpr qint64 kHelloDeadlineMs = 4'000;
    static constexpr qint64 kHelloTimeoutMs = 5'000;
    static constexpr qint64 kRequestTimeoutMs = 5'000;
    static constexpr qint64 kClipboardPushTimeoutMs = 3'000;
    // A dial gives up when TCP connect and TLS handshake together take longer: without a bound an
    // unanswered SYN takes about two minutes on Linux, and every send would wait that long before
    // the engine falls back to HTTPS.
    static constexpr qint64 kDialConnectTimeoutMs = 5'000;
    // An accepted socket must finish its TLS handshake within this time.
    static constexpr qint64 kAcceptHandshakeTimeoutMs = 5'000;
    // Accepted sockets still in their handshake or not yet authenticated, in all and from one
    // address, so that strangers cannot exhaust sockets and memory. An address at its cap gets no
    // more; at the overall cap a newcomer from a quiet address displaces the oldest of them of
    // the address holding the most (newcomerMayDisplace), so that a device dialing from
    // elsewhere still gets its hello in. Authenticated links never count.
    static constexpr int kMaxUnauthenticatedInbound = 64;
    static constexpr int kMaxUnauthenticatedInboundPerAddress = 16;

    SyncControlChannelService(
        SyncPeerRequestHandlers handlers, Scheduler &scheduler, quint16 port = kDefaultPort);
    ~SyncControlChannelService() override;

    SyncControlChannelService(const SyncControlChannelService &) = delete;
    SyncControlChannelService &operator=(const SyncControlChannelService &) = delete;

    // Binds the IPv6 any-address (dual-stack), else the IPv4 one; throws when both fail.
    QCoro::Task<void> start(QString certificatePem, QString privateKeyPem);
    QCoro::Task<void> stop();
    QCoro::Task<void> dispose();

    QCoro::Task<void> refreshConnections(QList<PairedPeer> peers);
    QCoro::Task<void> handleNetworkChanged(QList<PairedPeer> peers);
    void setAppInForeground(bool inForeground);
    QStringList connectedDeviceIds() const;
    QCoro::Task<void> disconnectPeer(QString deviceId);

    // True when the peer answered with success, false when no answer came; a failure answer
    // fails with ControlRefusedException.
    QCoro::Task<bool> sendClipboard(ClipboardSyncEvent event, PairedPeer peer);
    QCoro::Task<bool> sendFileOffer(FileTransferOffer offer, PairedPeer peer);
    QCoro::Task<bool> sendFileStatus(PairedPeer peer, QString transferId, TransferPhase phase,
        std::optional<QString> message, std::optional<qint64> bytesTransferred,
        std::optional<qint64> totalBytes);
    // The peer's paused flag after the request, or nullopt when no answer came.
    QCoro::Task<std::optional<bool>> setRemotePause(bool paused, PairedPeer peer);
    QCoro::Task<bool> unpairPeer(PairedPeer peer);

    // The port a peer's control server listens on: its HTTPS API port plus one.
    static qint64 controlPortForPeer(const PairedPeer &peer) { return peer.port + 1; }
    // The port the server is bound to (the constructor's port, or the one picked for port 0).
    quint16 serverPort() const;
    bool isStarted() const { return _server != nullptr; }
    bool isDisposed() const { return _disposed; }
    // Links not closed yet, registered or not, and dials in progress (for tests and diagnostics).
    int openLinkCount() const { return int(_links.size()); }
    bool isDialing(const QString &deviceId) const { return _pendingConnects.contains(deviceId); }
    // Whether this side dialed the registered link of a device; none without one (for tests and
    // diagnostics).
    std::optional<bool> isOutboundLink(const QString &deviceId) const;

    // ControlConnectionOwner
    void onConnectionMessage(ControlPeerConnection &link) override;
    QCoro::Task<Json> handleRequest(
        std::shared_ptr<ControlPeerConnection> link, QString action, Json payload) override;
    QCoro::Task<void> disconnectDevice(QString deviceId) override;
    void onConnectionClosed(ControlPeerConnection &link) override;

private:
    using Link = std::shared_ptr<ControlPeerConnection>;

    // Where an accepted socket came from (sanitised) and when (accept order).
    struct Stranger {
        QString address;
        quint64 serial = 0;
    };

    struct PendingDial {
        quint64 serial;
        SharedFuture<Link> link;
    };

    qint64 _heartbeatIntervalMs() const;
    qint64 _heartbeatTimeoutMs() const;
    qint64 _dialBackoffMs() const;
    bool _shouldInitiateConnection(const QString &peerDeviceId) const;
    // The identity a link's peer claims carries the certificate stored for it (or none is).
    bool _isTrustedCertificate(const DeviceIdentity &identity) const;

    // Requests from peers: one handler per action, found through the action table. `sender` is
    // the link's authenticated peer ("" for the hello that authenticates it).
    using ActionHandler
        = QCoro::Task<Json> (SyncControlChannelService::*)(Link link, QString sender, Json payload);
    struct ControlAction {
        const char *name;
        bool authenticated;
        ActionHandler handler;
    };
    static const ControlAction *_findAction(const QString &action);
    QCoro::Task<Json> _onHello(Link link, QString sender, Json payload);
    QCoro::Task<Json> _onPing(Link link, QString sender, Json payload);
    QCoro::Task<Json> _onClipboardPush(Link link, QString sender, Json payload);
    QCoro::Task<Json> _onFileOffer(Link link, QString sender, Json payload);
    QCoro::Task<Json> _onFileStatus(Link link, QString sender, Json payload);
    QCoro::Task<Json> _onPauseSync(Link link, QString sender, Json payload);
    QCoro::Task<Json> _onUnpair(Link link, QString sender, Json payload);

    void _onIncomingConnection(qintptr socketDescriptor);
    void _handleIncomingSocket(QSslSocket *socket, Stranger origin);
    void _dropHandshakingSocket(QSslSocket *socket);
    bool _makeRoomForStranger(const QString &address);

    QCoro::Task<Link> _connectToPeer(PairedPeer peer);
    QCoro::Task<Link> _runDial(PairedPeer peer, quint64 serial);
    QCoro::Task<Link> _ensureConnection(PairedPeer peer, bool forceConnect);
    QCoro::Task<std::optional<Json>> _withFreshConnectionPayload(
        PairedPeer peer, QString action, Json payload, qint64 timeoutMs, bool retry);

    Link _registeredLink(const QString &deviceId) const;
    void _registerAuthenticatedConnection(const Link &link);
    void _refreshHeartbeatTimer();
    void _runHeartbeatTick();
    void _emitConnectedIdsIfChanged(bool force = false);

    const SyncPeerRequestHandlers _handlers;
    Scheduler &_scheduler;
    const quint16 _port;
    // Coroutines check it after every suspension: the service may be gone by then.
    AliveGuard _aliveGuard;

    PacedTcpListener *_server = nullptr;
    QSslConfiguration _serverConfiguration;
    // Accepted sockets in their TLS handshake: the deadline, and the receiver of the socket's
    // signals until then (deleting it disconnects them).
    struct Handshake {
        TimerHandle deadline;
        QObject *signalContext;
        Stranger origin;
    };
    std::map<QSslSocket *, Handshake> _handshaking;
    // The origin of every inbound link that is not closed yet (authenticated ones included).
    std::map<ControlPeerConnection *, Stranger> _inboundOrigins;
    quint64 _acceptSerial = 0;
    TimerHandle _heartbeatTimer;
    bool _appInForeground = true;
    bool _disposed = false;
    // Advanced by stop: a dial that began in an earlier run does not register its link.
    Generation _run;

    // Registered links in registration order; only authenticated ones, at most one per device.
    std::vector<std::pair<QString, Link>> _connections;
    // Every link that is not closed yet, registered or not: the service keeps them alive.
    std::map<ControlPeerConnection *, Link> _links;
    QHash<QString, PendingDial> _pendingConnects;
    quint64 _dialSerial = 0;
    // After a failed dial: no refresh dials the device before then with the same pair token.
    struct DialBackoff {
        qint64 notBeforeMs = 0;
        QString token;
    };
    QHash<QString, DialBackoff> _retryNotBeforeMs;
    QStringList _lastConnectedIds;
};

} // namespace paxlume
