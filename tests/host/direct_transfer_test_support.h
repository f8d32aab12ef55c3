#pragma once

// Raw loopback sockets for the direct-transfer tests: a client that writes exact bytes and
// collects everything until the other side closes, and a scripted server that answers one
// request per connection with fixed bytes.

#include <QByteArray>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace paxlume::test {

// One client connection; `received` holds every byte the server sent.
struct RawClient {
    explicit RawClient(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    // Waits (bounded) until the server closed the connection.
    bool waitClosed(int timeoutMs = 10'000)
    {
        const bool ended = QTest::qWaitFor([this] { return closed; }, timeoutMs);
        received += socket.readAll();
        return ended;
    }

    QTcpSocket socket;
    QByteArray received;
    bool closed = false;
};

// Sends `request` and gives the whole answer once the server has closed.
inline QByteArray exchange(quint16 port, const QByteArray &request)
{
    RawClient client(port);
    client.socket.write(request);
    if (!client.waitClosed())
        return "<not closed>";
    return client.received;
}

// A scripted HTTP server: every connection gets the answer of `respond` for the bytes of its
// request head, written at once; `requests` keeps each head.
class ScriptedServer {
public:
    using Responder = std::function<QByteArray(const QByteArray &head)>;

    explicit ScriptedServer(Responder respond, QHostAddress address = QHostAddress::LocalHost)
        : _respond(std::move(respond))
    {
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                sockets.append(socket);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    QByteArray &gathered = _gathered[socket];
                    gathered += socket->readAll();
                    const qsizetype end = gathered.indexOf("\r\n\r\n");
                    if (end < 0 || _answered.contains(socket))
                        return;
                    _answered.insert(socket);
                    const QByteArray head = gathered.left(end);
                    requests.append(head);
                    const QByteArray answer = _respond(head);
                    if (answer.isNull())
                        return; // holds the connection open, silent
                    socket->write(answer);
                    socket->disconnectFromHost();
                });
            }
        });
        if (!server.listen(address, 0))
            qFatal("scripted server: %s", qPrintable(server.errorString()));
    }

    quint16 port() const { return server.serverPort(); }

    QTcpServer server;
    QList<QTcpSocket *> sockets;
    QList<QByteArray> requests;

private:
    Responder _respond;
    QHash<QTcpSocket *, QByteArray> _gathered;
    QSet<QTcpSocket *> _answered;
};

} // namespace paxlume::test
