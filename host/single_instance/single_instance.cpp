/*
 * Makes a start either the one listening instance or a client that hands over its request and
 * reads a one-line answer. claimSingleInstance holds a lock while it tries to connect: on success
 * forward sends the request, and if nobody answers at the socket a SingleInstanceServer begins to
 * listen. In the server, _accept screens a connection, _read gathers bytes up to a newline,
 * answers and emits the request, and _drop ends a connection early. An entry in _connections marks
 * a socket as still awaiting its request; once it is removed, later calls for that socket do
 * nothing.
 */
#include "host/single_instance/single_instance.h"

#include "host/host_log.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace paxlume::host {

namespace {

const QString kSocketName = QStringLiteral("paxlume.socket");
const QString kLockName = QStringLiteral("paxlume.lock");
// The sender compares the answer with this text byte for byte, so both processes must agree on it.
const QByteArray kAccepted = "{\"ok\":true}\n";
const QByteArray kRefused = "{\"ok\":false}\n";
// How long a start waits for another start that is deciding.
constexpr int kLockWaitMs = 10'000;
constexpr int kConnectWaitMs = 2'000;
constexpr int kAnswerWaitMs = 10'000;

// Sends the request and waits for the answer line.
SingleInstanceClaim forward(
    QLocalSocket &socket, const LaunchRequest &request, const SingleInstanceOptions &options)
{
    const QByteArray message = request.toMessage();
    // The size includes the closing newline. The limit is tested before anything is written.
    if (message.size() > options.maxMessageBytes)
        return {SingleInstanceClaim::Outcome::failed, nullptr,
            QStringLiteral("The request is too large for the running Paxlume.")};
    socket.write(message);
    QByteArray answer;
    // One deadline covers both writing and reading; each wait gets only the time that is left.
    QDeadlineTimer deadline(kAnswerWaitMs);
    while (!answer.contains('\n') && !deadline.hasExpired()) {
        // No event loop runs yet, so the queued bytes leave only while a wait drives the socket. A
        // large request may take several rounds before reading starts.
        if (socket.bytesToWrite() > 0) {
            socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()));
            continue;
        }
        if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            break;
        answer += socket.readAll();
    }
    socket.disconnectFromServer();
    // A refusal, a timeout and a connection closed without an answer all end up as a failure
    // below.
    if (answer == kAccepted)
        return {SingleInstanceClaim::Outcome::forwarded, nullptr, {}};
    return {SingleInstanceClaim::Outcome::failed, nullptr,
        QStringLiteral("The running Paxlume did not take the request.")};
}

} // namespace

// What is kept for a socket until its request line is complete, since the line may arrive in
// several pieces.
struct SingleInstanceServer::Connection {
    QByteArray buffer;
    QTimer deadline;
};

SingleInstanceServer::SingleInstanceServer(SingleInstanceOptions options, QObject *parent)
    : QObject(parent)
    , _options(std::move(options))
{
    if (!_options.peerUid)
        _options.peerUid = &SingleInstanceServer::peerCredentialsUid;
    // This must be set before listen, which creates the socket with these access rights.
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&_server, &QLocalServer::newConnection, this, &SingleInstanceServer::_accept);
}

SingleInstanceServer::~SingleInstanceServer()
{
    // The map is emptied and the signals are cut before abort, which would otherwise emit
    // disconnected and call back into _drop during destruction.
    const auto sockets = _connections.keys();
    _connections.clear();
    for (auto *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        delete socket;
    }
    _server.close();
}

bool SingleInstanceServer::listen(const QString &socketPath)
{
    if (_server.listen(socketPath))
        return true;
    qCWarning(lcHost) << "Paxlume could not listen for other starts:" << _server.errorString();
    return false;
}

std::optional<uid_t> SingleInstanceServer::peerCredentialsUid(qintptr socketDescriptor)
{
    // The kernel fills this in for the connected peer; nothing the peer sends can alter it.
    struct ucred credentials { };
    socklen_t length = sizeof credentials;
    if (::getsockopt(
            static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length)
        != 0)
        return std::nullopt;
    return credentials.uid;
}

void SingleInstanceServer::_accept()
{
    while (auto *socket = _server.nextPendingConnection()) {
        // Only connections still waiting for their request count. With the default of 4, a fifth
        // is aborted without an answer.
        if (_connections.size() >= _options.maxConnections) {
            qCWarning(lcHost) << "Paxlume refused a start's connection: too many at once.";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const auto uid = _options.peerUid(socket->socketDescriptor());
        // A user id that cannot be read is refused just like a foreign one.
        if (!uid || *uid != ::getuid()) {
            qCWarning(lcHost) << "Paxlume refused a connection from another user.";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->deadline.setSingleShot(true);
        connect(&connection->deadline, &QTimer::timeout, this, [this, socket] {
            qCWarning(lcHost) << "Paxlume dropped a start that did not send its request in time.";
            _drop(socket);
        });
        // Started once and not renewed by arriving bytes, so a slow trickle does not extend the
        // time.
        connection->deadline.start(_options.messageTimeout);
        _connections.insert(socket, connection);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _read(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { _drop(socket); });
        // Bytes may have arrived before readyRead was connected, and no signal would announce them
        // again.
        _read(socket);
    }
}

void SingleInstanceServer::_read(QLocalSocket *socket)
{
    const auto connection = _connections.value(socket);
    if (!connection)
        return;
    // Reads at most one byte past the limit, which bounds the buffer yet lets the size test below
    // notice an excess. With the default 4194304, an empty buffer leaves room for 4194305 bytes.
    const qint64 room = _options.maxMessageBytes + 1 - connection->buffer.size();
    connection->buffer += socket->read(std::max<qint64>(room, 0));
    const auto end = connection->buffer.indexOf('\n');
    if (end < 0) {
        if (connection->buffer.size() > _options.maxMessageBytes) {
            qCWarning(lcHost) << "Paxlume dropped a start whose request is too large.";
            _drop(socket);
        }
        return;
    }
    // Only the first line counts; whatever follows the newline is ignored.
    const auto request = LaunchRequest::fromMessage(connection->buffer.left(end));
    connection->deadline.stop();
    // Forgetting the socket before answering keeps its disconnected signal from reaching _drop,
    // whose abort could discard the unsent answer.
    _connections.remove(socket);
    socket->disconnect(this);
    socket->write(request ? kAccepted : kRefused);
    socket->flush();
    socket->disconnectFromServer();
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // If the answer was already flushed, the socket may have disconnected before the connection
    // above was made, and that signal would not come again.
    if (socket->state() == QLocalSocket::UnconnectedState)
        socket->deleteLater();
    if (!request) {
        qCWarning(lcHost) << "Paxlume ignored a start's request it could not use.";
        return;
    }
    // Emitted last, so a slow receiver of the signal does not use up the sender's wait for its
    // answer.
    Q_EMIT requestReceived(*request);
}

void SingleInstanceServer::_drop(QLocalSocket *socket)
{
    // The timeout and the disconnect can both lead here; only the call that finds the entry goes
    // on.
    if (!_connections.remove(socket))
        return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

QString defaultRuntimeFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

SingleInstanceClaim claimSingleInstance(
    const QString &runtimeFolder, const LaunchRequest &request, SingleInstanceOptions options)
{
    // The lock lives until this function returns, so the next start gets it only after this one
    // has forwarded its request, failed or begun to listen.
    QLockFile lock(runtimeFolder + u'/' + kLockName);
    // Only a live holder counts; a holder that died leaves a lock that is taken over.
    lock.setStaleLockTime(0);
    if (!lock.tryLock(kLockWaitMs)) {
        // This error means another start holds the lock; the others concern the folder or the lock
        // file itself.
        if (lock.error() == QLockFile::LockFailedError)
            return {SingleInstanceClaim::Outcome::failed, nullptr,
                QStringLiteral("Another Paxlume start did not finish in time.")};
        return {SingleInstanceClaim::Outcome::failed, nullptr,
            QStringLiteral("Paxlume cannot use its runtime folder %1.").arg(runtimeFolder)};
    }

    const QString path = runtimeFolder + u'/' + kSocketName;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (socket.waitForConnected(kConnectWaitMs))
        return forward(socket, request, options);
    const auto error = socket.error();
    // Only a missing socket or a refused connection shows that nobody listens. After another
    // error, such as a timeout, an instance may still be alive, so its socket is left alone.
    if (error != QLocalSocket::ServerNotFoundError && error != QLocalSocket::ConnectionRefusedError)
        return {SingleInstanceClaim::Outcome::failed, nullptr,
            QStringLiteral("The running Paxlume could not be reached: %1")
                .arg(socket.errorString())};
    if (error == QLocalSocket::ConnectionRefusedError) {
        qCInfo(lcHost) << "Paxlume takes over the socket of an instance that is gone.";
        // The lock must still be held here, or this could remove a socket that another start has
        // just created.
        QLocalServer::removeServer(path);
    }
    auto server = std::make_unique<SingleInstanceServer>(std::move(options));
    if (!server->listen(path))
        return {SingleInstanceClaim::Outcome::failed, nullptr,
            QStringLiteral("Paxlume could not listen for other starts.")};
    return {SingleInstanceClaim::Outcome::primary, std::move(server), {}};
}

} // namespace paxlume::host
