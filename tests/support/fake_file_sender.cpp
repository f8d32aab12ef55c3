/*
 * Serves scripted HTTP answers over TLS, including ones that break off, reset or stall. Each
 * socket taken over gets a Connection that stays in `_connections` until the server is destroyed,
 * which keeps the references captured by the signal handlers valid. Incoming bytes collect in
 * `pending` and pass through the request parser; a complete head then triggers the answer, written
 * whole on a kept-alive connection or otherwise sent by _sendAnswer() and ended by _sendRest().
 * The script is read at each step, not copied per connection, so setAnswer() also affects
 * connections already open.
 */
#include "support/fake_file_sender.h"

#include "core/services/http/tls_pinning.h"

#include <QSslSocket>
#include <sys/socket.h>

namespace paxlume::test {

namespace {

constexpr qsizetype kChunkSize = 16 * 1024;

QByteArray answerHead(const FakeFileSender::Answer &answer)
{
    http::Fields fields = answer.fields;
    switch (answer.framing) {
    case FakeFileSender::Framing::contentLength:
        if (!http::findField(fields, "content-length"))
            fields.append(http::Field {"content-length", QByteArray::number(answer.body.size())});
        break;
    case FakeFileSender::Framing::chunked:
        fields.append(http::Field {"transfer-encoding", "chunked"});
        break;
    case FakeFileSender::Framing::untilClose:
        break;
    }
    if (!answer.keepAlive)
        fields.append(http::Field {"connection", "close"});
    return http::serializeResponseHead(answer.status, fields);
}

// The body bytes [from, to) in the answer's framing.
QByteArray framedBody(const FakeFileSender::Answer &answer, qsizetype from, qsizetype to)
{
    if (answer.framing != FakeFileSender::Framing::chunked)
        return answer.body.mid(from, to - from);
    QByteArray out;
    // A body of 40000 bytes goes out as chunks of 16384, 16384 and 7232 bytes. An empty range adds
    // no frame, which matters because a chunk of size zero would end the body.
    for (qsizetype at = from; at < to; at += kChunkSize)
        out.append(http::chunkFrame(
            QByteArrayView(answer.body).sliced(at, std::min(kChunkSize, to - at))));
    return out;
}

} // namespace

struct FakeFileSender::Connection {
    std::unique_ptr<QSslSocket> socket;
    http::RequestParser parser {16 * 1024};
    QByteArray pending;
    bool answered = false;
    bool ended = false;
    int answers = 0;
};

FakeFileSender::FakeFileSender(const DeviceIdentityBundle &identity)
    : _configuration(*serverTlsConfiguration(identity.certificatePem, identity.privateKeyPem))
{
}

FakeFileSender::~FakeFileSender()
{
    for (auto &[socket, connection] : _connections) {
        // Signals are disconnected first so that abort() cannot call back into handlers of a
        // server that is being destroyed.
        socket->disconnect();
        socket->abort();
    }
}

bool FakeFileSender::listenOn(const QHostAddress &address, quint16 port)
{
    return listen(address, port);
}

int FakeFileSender::openConnectionCount() const
{
    int open = 0;
    for (const auto &[socket, connection] : _connections)
        open += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    return open;
}

void FakeFileSender::incomingConnection(qintptr descriptor)
{
    // Counted on arrival, so connections whose handshake never starts are included.
    ++_connectionCount;
    auto connection = std::make_unique<Connection>();
    connection->socket = std::make_unique<QSslSocket>();
    QSslSocket *socket = connection->socket.get();
    if (!socket->setSocketDescriptor(descriptor))
        return;
    // Taken before the move below: moving the unique_ptr leaves the Connection itself where it is,
    // so the reference stays good.
    Connection &held = *connection;
    // Stored before the startTls check, since the map is what keeps a connection without a
    // handshake open.
    _connections.emplace(socket, std::move(connection));
    if (!_script.startTls)
        return;
    socket->setSslConfiguration(_configuration);
    connect(socket, &QSslSocket::readyRead, this, [this, &held] { _onReadable(held); });
    socket->startServerEncryption();
}

void FakeFileSender::_onReadable(Connection &connection)
{
    connection.pending.append(connection.socket->readAll());
    // After an answer without keep-alive the parser is not reset, so further bytes just collect
    // and no second request is read.
    if (connection.parser.headComplete())
        return;
    const http::ParseStep step = connection.parser.feed(connection.pending);
    connection.pending.remove(0, step.consumed);
    if (!connection.parser.headComplete())
        return;
    const http::RequestHead &head = connection.parser.head();
    _requests.append(Request {head.method, head.target, head.fields});
    // The request is already recorded, so requests() also lists one that is met with a close.
    if (_script.closeUsedConnections && connection.answers > 0) {
        connection.socket->disconnectFromHost();
        return;
    }
    if (!_script.sendHead)
        return;
    if (_script.keepAlive && _script.ending == Ending::complete) {
        // Answered whole at once; the connection waits for the next request.
        ++connection.answers;
        // Without the reset, the headComplete() check at the top would ignore the next request on
        // this connection.
        connection.parser.reset();
        QSslSocket *socket = connection.socket.get();
        socket->write(answerHead(_script));
        socket->write(framedBody(_script, 0, _script.body.size()));
        if (_script.framing == Framing::chunked)
            socket->write(http::lastChunk());
        // Bytes already read do not raise readyRead again, so a further request that arrived
        // together with this one is handled now.
        if (!connection.pending.isEmpty())
            _onReadable(connection);
        return;
    }
    _sendAnswer(connection);
}

void FakeFileSender::_sendAnswer(Connection &connection)
{
    connection.answered = true;
    const Answer &answer = _script;
    // With a body of 1000 bytes, sendBytes 300 gives 300, -1 gives 1000, and 5000 is capped to
    // 1000. For a complete ending the remainder follows below.
    const qsizetype sent = answer.sendBytes < 0
        ? answer.body.size()
        : std::min<qsizetype>(answer.sendBytes, answer.body.size());
    QSslSocket *socket = connection.socket.get();
    socket->write(answerHead(answer));
    socket->write(framedBody(answer, 0, sent));
    if (answer.ending == Ending::complete) {
        socket->write(framedBody(answer, sent, answer.body.size()));
        if (answer.framing == Framing::chunked)
            socket->write(http::lastChunk());
    }
    if (answer.ending == Ending::stall)
        return;
    // The end comes once everything written has left the socket.
    const auto endWhenFlushed = [this, &connection] {
        QSslSocket *s = connection.socket.get();
        // Both counters must be zero: one covers plain bytes waiting for encryption, the other
        // encrypted bytes waiting for the socket. The `ended` flag keeps later signals from ending
        // the connection twice.
        if (connection.ended || s->bytesToWrite() > 0 || s->encryptedBytesToWrite() > 0)
            return;
        connection.ended = true;
        _sendRest(connection);
    };
    connect(socket, &QSslSocket::encryptedBytesWritten, this, endWhenFlushed);
    // Called once directly as well, in case everything has already left and no further signal
    // comes.
    endWhenFlushed();
}

void FakeFileSender::_sendRest(Connection &connection)
{
    QSslSocket *socket = connection.socket.get();
    if (_script.ending == Ending::reset) {
        // Linger 0: close() sends a reset instead of a FIN.
        const linger hard {1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        socket->abort();
        return;
    }
    socket->disconnectFromHost();
}

bool listenOnLoopbackPair(FakeFileSender &first, FakeFileSender &second)
{
    // The first server takes any free port, which may be in use on the second address; it is then
    // released and another is tried. After 50 failures neither server is left listening.
    for (int tries = 0; tries < 50; ++tries) {
        if (!first.listenOn(QHostAddress(QStringLiteral("127.0.0.1"))))
            return false;
        if (second.listenOn(QHostAddress(QStringLiteral("127.0.0.2")), first.serverPort()))
            return true;
        first.close();
    }
    return false;
}

} // namespace paxlume::test
