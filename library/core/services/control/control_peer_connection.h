#pragma once

// One control link: a TLS socket carrying line-delimited JSON frames (see control_frame.h) in both
// directions. The link reads and writes frames, matches answers to its own requests, answers the
// peer's requests through its owner, enforces request time-outs and closes once.

#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "core/domain/entities/sync_entities.h"
#include "core/domain/json/json_codec.h"
#include "core/services/control/control_line_reader.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSslSocket>
#include <QString>

#include <deque>
#include <memory>
#include <optional>

namespace paxlume {

class ControlPeerConnection;

// What a link reports to the service that owns it.
class ControlConnectionOwner {
public:
    virtual ~ControlConnectionOwner() = default;
    // Every received line, before it is handled.
    virtual void onConnectionMessage(ControlPeerConnection &link) = 0;
    // Every request frame; the result is the answer payload, a failure becomes a failure answer.
    virtual QCoro::Task<Json> handleRequest(
        std::shared_ptr<ControlPeerConnection> link, QString action, Json payload)
        = 0;
    // After an "unpair" request was answered on the link.
    virtual QCoro::Task<void> disconnectDevice(QString deviceId) = 0;
    // At the end of close.
    virtual void onConnectionClosed(ControlPeerConnection &link) = 0;
};

class ControlPeerConnection final : public QObject,
                                    public std::enable_shared_from_this<ControlPeerConnection> {
    Q_OBJECT

public:
    // Longest line before an inbound link has authenticated: a hello is well under 2 KiB.
    static constexpr qsizetype kUnauthenticatedLineLimit = 64 * 1024;
    // Longest line otherwise: a clipboard event carries up to 262,144 UTF-8 bytes of text, and JSON
    // escaping can make that six times longer ("\u0001" for each control character).
    static constexpr qsizetype kLineLimit = 4 * 1024 * 1024;
    // Reading pauses while this much written data waits to be sent, so a peer that does not read
    // its answers cannot make this side buffer without bound.
    static constexpr qint64 kWriteBacklogLimit = 8 * 1024 * 1024;
    static constexpr qint64 kDefaultRequestTimeoutMs = 5'000;

    // Takes ownership of `socket`, which must be connected and encrypted.
    ControlPeerConnection(bool isOutbound, ControlConnectionOwner *owner, QSslSocket *socket,
        Scheduler &scheduler, std::optional<QString> expectedPeerDeviceId = std::nullopt);
    ~ControlPeerConnection() override;

    ControlPeerConnection(const ControlPeerConnection &) = delete;
    ControlPeerConnection &operator=(const ControlPeerConnection &) = delete;

    // Starts reading the socket.
    void start();

    // Sends one request and waits for its answer payload. Fails with the protocol failures
    // "Control channel is closed." (nothing written), "Control channel closed." (the link closed
    // while waiting), "Control request timed out: <action>" (no answer within `timeoutMs` of the
    // flush; the link is then closed), or with a ControlRefusedException carrying the peer's
    // failure answer (the link stays open).
    QCoro::Task<Json> request(
        QString action, Json payload, qint64 timeoutMs = kDefaultRequestTimeoutMs);

    // One "ping" unless one is already in flight or the link is not authenticated or closed.
    void sendHeartbeat(qint64 timeoutMs);

    // Records the peer; throws "Socket peer mismatch. Expected <e>, got <a>." when an outbound link
    // is answered by another device (the link then stays unauthenticated).
    void markAuthenticated(const DeviceIdentity &identity);

    // Closes the link once when it is still unauthenticated and open `delayMs` from now. Only the
    // earliest such check matters: authentication never reverts, so later ones are not armed.
    void armAuthenticationDeadline(qint64 delayMs);

    // Idempotent: fails pending requests with "Control channel closed.", stops reading, closes
    // the socket and tells the owner.
    void close();

    // Stops every report to the owner (the owner is going away).
    void detachOwner() { _owner = nullptr; }

    bool isOutbound() const { return _isOutbound; }
    bool isAuthenticated() const { return _isAuthenticated; }
    bool isClosed() const { return _isClosed; }
    bool heartbeatInFlight() const { return _heartbeatInFlight; }
    const std::optional<QString> &expectedPeerDeviceId() const { return _expectedPeerDeviceId; }
    const std::optional<QString> &peerDeviceId() const { return _peerDeviceId; }
    const std::optional<DeviceIdentity> &peerIdentity() const { return _peerIdentity; }
    qint64 lastActivityAtMs() const { return _lastActivityAtMs; }
    QHostAddress peerAddress() const { return _peerAddress; }

private:
    struct PendingFlush {
        qint64 endOffset;
        Completer<bool> flushed;
    };

    void _onReadyRead();
    void _readAvailable();
    void _onStreamEnded();
    void _deliverLine(QByteArray line);
    void _onBytesWritten();
    void _completeFlushes();

    QCoro::Task<void> _handleLineSafely(
        std::shared_ptr<ControlPeerConnection> self, QByteArray line);
    QCoro::Task<void> _handleLine(std::shared_ptr<ControlPeerConnection> self, QByteArray line);
    QCoro::Task<void> _answerRequest(std::shared_ptr<ControlPeerConnection> self, QString requestId,
        QString action, Json payload);
    QCoro::Task<void> _sendMessage(QByteArray frame);
    QCoro::Task<void> _runHeartbeat(std::shared_ptr<ControlPeerConnection> self, qint64 timeoutMs);
    void _releaseSocket();

    const bool _isOutbound;
    ControlConnectionOwner *_owner;
    QSslSocket *_socket;
    Scheduler &_scheduler;
    const std::optional<QString> _expectedPeerDeviceId;
    const QHostAddress _peerAddress;

    QHash<QString, Completer<Json>> _pendingRequests;
    ControlLineReader _lineReader;
    bool _reading = false;
    bool _readPaused = false;
    qint64 _bytesQueued = 0;
    qint64 _bytesFlushed = 0;
    std::deque<PendingFlush> _pendingFlushes;
    TimerHandle _authenticationDeadline;

    std::optional<DeviceIdentity> _peerIdentity;
    std::optional<QString> _peerDeviceId;
    bool _isAuthenticated = false;
    bool _isClosed = false;
    bool _heartbeatInFlight = false;
    qint64 _lastActivityAtMs;
};

} // namespace paxlume
