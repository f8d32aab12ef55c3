#pragma once

// What SyncHttpClient's calls and its file download share: the parts of the client's state the
// download uses, and the pinned connection of one attempt. Not a public interface.

#include "core/async/scheduler.h"
#include "core/domain/entities/sync_entities.h"
#include "core/services/http/tls_pinning.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>

namespace paxlume {

class SyncException;

namespace sync_network_detail {

struct ClientState;

// One call of the client in flight, counted from its start to its end, so that close() can
// wait until every call has returned.
class CallInFlight {
public:
    explicit CallInFlight(std::shared_ptr<ClientState> state);
    ~CallInFlight();
    CallInFlight(const CallInFlight &) = delete;
    CallInFlight &operator=(const CallInFlight &) = delete;

private:
    std::shared_ptr<ClientState> _state;
};

// Fails with the client's closed failure once close() has begun: a closed client touches
// neither its scheduler nor its resolver again.
void throwIfClosed(const ClientState &state);

// The port of a call to `candidate`; a SyncSocketException naming both when it is no TCP port.
quint16 requirePort(const QString &candidate, qint64 port);

// The candidate addresses of a host, from the 30 s cache or resolved now.
QCoro::Task<QStringList> resolveCandidateHosts(std::shared_ptr<ClientState> state, QString host);
// The answering candidate goes first for the host's next calls.
void rememberSuccessfulHost(ClientState &state, const QString &host, const QString &answering,
    const QStringList &candidates);
const DeviceIdentity &ownIdentity(const ClientState &state);
// The client's kept connections (IdleConnectionPool), by pool key.
SslSocketPtr takeIdleConnection(ClientState &state, const QString &key);
void keepIdleConnection(ClientState &state, const QString &key, SslSocketPtr socket);

// The failure as an exception_ptr of its own dynamic type.
std::exception_ptr toExceptionPtr(const SyncException &failure);

// The connection of one attempt, a peer API call or a file download alike: a pinned connection
// through PinnedTlsConnector, the request written only once the pin has been checked, each step
// bounded by the step timer. An attempt that may reuse connections first takes one the client
// kept open to the same address, port and pin; should that one turn out closed before a byte of
// the answer came, the request goes once more over a fresh connection. At the end the subclass
// either gives a connection whose answer ended cleanly back to the client (_release) or closes it
// forcibly (_closeAll), after which nothing of it is reused. The subclass reads the answer and
// settles its result.
class PinnedAttempt : public QObject {
public:
    // Fails the attempt at once with the client's closed failure (close()).
    void abortForClose();

protected:
    // Registered with the client from _open() until _closeAll(), so that close() reaches it.
    PinnedAttempt(const std::shared_ptr<ClientState> &state, QString candidate, quint16 port,
        QString expectedFingerprint, QByteArray requestBytes);

    // Starts connecting; opening the connection and the handshake get openBoundMs. With
    // `reuse`, a kept connection is taken when there is one (_onConnected follows on a later
    // loop turn either way). Only requests that may safely be sent twice reuse connections.
    void _open(qint64 openBoundMs, bool reuse = false);
    // Takes the socket once the pin has matched; a socket already closed fails the attempt
    // (false).
    bool _takeSocket();
    // Writes the request and reads what has come; waiting for the answer gets answerBoundMs.
    void _sendRequest(qint64 readBufferBytes, qint64 answerBoundMs);
    // Restarts the step timer; `what` names the step, with %1 for the address.
    void _armStep(qint64 boundMs, const QString &what);
    // Stops the timer, the connector and the socket at once.
    void _closeAll();
    // Ends the attempt like _closeAll, but keeps the connection open for the client's next
    // request to the same peer. Only for an answer that ended by its framing, was not marked
    // "connection: close", and left nothing unread.
    void _release();
    QString _where() const;
    std::shared_ptr<const SyncException> _connectionClosed() const;

    // The handshake ended with the pin matched.
    virtual void _onConnected() = 0;
    virtual void _onReadable() = 0;
    // The peer closed the socket or it broke.
    virtual void _onClosed() = 0;
    // Settles the attempt as failed, once; a null failure has no known reason.
    virtual void _fail(std::shared_ptr<const SyncException> failure) = 0;

    const std::weak_ptr<ClientState> _client;
    Scheduler &_scheduler;
    const QString _candidate;
    const quint16 _port;
    const QString _expectedFingerprint;
    const QByteArray _requestBytes;
    PinnedTlsConnector *_connector = nullptr;
    SslSocketPtr _socket;
    TimerHandle _stepTimer;

private:
    QString _poolKey() const;
    SslSocketPtr _detach();
    void _openFresh();
    void _onSocketClosed();

    qint64 _openBoundMs = 0;
    // The socket came from the client's kept connections, and nothing of the answer has come
    // over it yet.
    bool _reused = false;
    bool _answerStarted = false;
};

} // namespace sync_network_detail
} // namespace paxlume
