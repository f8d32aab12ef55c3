/*
 * Accepts connections, runs the TLS handshake and collects decrypted bytes per socket until a full
 * request is in, then replies or stalls as the behaviour says. The behaviour is read on accepting
 * and again once a request is complete, so set it before the client connects. Sockets stay in the
 * list after closing, which keeps the raw pointers in callbacks and buffer keys valid until the
 * server is destroyed.
 */
#include "support/stub_tls_server.h"

#include "core/services/http/tls_pinning.h"

#include <QSslSocket>

namespace paxlume::test {

StubTlsServer::StubTlsServer(const DeviceIdentityBundle &identity)
    : _configuration(*serverTlsConfiguration(identity.certificatePem, identity.privateKeyPem))
{
    setAnswer(200, R"({"ok":true})");
}

StubTlsServer::~StubTlsServer()
{
    for (auto &socket : _sockets) {
        // Aborting emits signals; cutting them first keeps the callbacks from running on a server
        // being torn down.
        socket->disconnect();
        socket->abort();
    }
}

bool StubTlsServer::listenOn(const QHostAddress &address, quint16 port)
{
    return listen(address, port);
}

void StubTlsServer::setAnswer(int status, const QByteArray &body, const http::Fields &extra)
{
    http::Fields fields = extra;
    // Computed from the body, 11 for the default {"ok":true}, so `extra` should leave this field
    // out.
    fields.append(http::Field {"content-length", QByteArray::number(body.size())});
    fields.append(http::Field {"connection", "close"});
    _answer = http::serializeResponseHead(status, fields) + body;
}

int StubTlsServer::openConnectionCount() const
{
    int open = 0;
    for (const auto &socket : _sockets)
        open += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    return open;
}

void StubTlsServer::incomingConnection(qintptr descriptor)
{
    auto socket = std::make_unique<QSslSocket>();
    if (!socket->setSocketDescriptor(descriptor))
        return;
    // Counted before the behaviour applies, so connections closed or stalled before TLS count
    // here, though not as handshakes.
    ++_connectionCount;
    QSslSocket *raw = socket.get();
    _sockets.push_back(std::move(socket));
    switch (_behaviour) {
    case Behaviour::closeAfterTcp:
        raw->abort();
        return;
    case Behaviour::stallAfterTcp:
        return;
    case Behaviour::answer:
    case Behaviour::stallAfterTls:
    case Behaviour::stallMidBody:
        break;
    }
    raw->setSslConfiguration(_configuration);
    QObject::connect(raw, &QSslSocket::encrypted, this, [this] { ++_handshakeCount; });
    QObject::connect(raw, &QSslSocket::readyRead, this, [this, raw] { _onReadable(raw); });
    QObject::connect(raw, &QSslSocket::sslErrors, raw,
        [raw](const QList<QSslError> &) { raw->ignoreSslErrors(); });
    raw->startServerEncryption();
}

void StubTlsServer::_onReadable(QSslSocket *socket)
{
    const QByteArray incoming = socket->readAll();
    _bytesReceived += incoming.size();
    QByteArray &buffer = _buffers[socket];
    buffer.append(incoming);
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    qint64 length = 0;
    for (const QByteArray &line : buffer.left(headEnd).split('\n')) {
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
    }
    // The 4 is the blank line that ends the head. With headEnd 60 and a content-length of 20,
    // nothing is taken until 84 bytes are in; without the field the body counts as empty.
    if (buffer.size() < headEnd + 4 + length)
        return;
    _requests.append(buffer.left(headEnd + 4 + length));
    buffer.remove(0, headEnd + 4 + length);
    switch (_behaviour) {
    case Behaviour::answer:
        socket->write(_answer);
        socket->disconnectFromHost();
        return;
    case Behaviour::stallMidBody:
        // Promises 100 body bytes and sends 6, leaving the client waiting for the other 94.
        socket->write("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{\"ok\":");
        return;
    case Behaviour::stallAfterTls:
    case Behaviour::closeAfterTcp:
    case Behaviour::stallAfterTcp:
        return;
    }
}

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    // The probe closes on return, which frees the port for the caller; a result of 0 means that
    // listening failed.
    return probe.serverPort();
}

} // namespace paxlume::test
