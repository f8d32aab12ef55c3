#pragma once

#include "core/services/device_identity_service.h"
#include "core/services/http/http_codec.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QTcpServer>

#include <map>
#include <memory>
#include <vector>

class QSslSocket;

namespace paxlume::test {

// A hand-made TLS peer for client tests: it answers one canned HTTP answer per connection, or
// misbehaves in one of the ways a client must survive, and records what it received.
class StubTlsServer : public QTcpServer {
public:
    enum class Behaviour {
        answer, // read one request, send the canned answer, close
        closeAfterTcp, // accept, then close before TLS starts
        stallAfterTcp, // accept, never start TLS
        stallAfterTls, // finish the handshake, read the request, never answer
        stallMidBody, // send the answer's head and part of its body, then nothing more
    };

    explicit StubTlsServer(const DeviceIdentityBundle &identity);
    ~StubTlsServer() override;

    bool listenOn(const QHostAddress &address, quint16 port = 0);
    void setBehaviour(Behaviour behaviour) { _behaviour = behaviour; }
    // The canned answer: status, body and content-length (plus any extra fields first).
    void setAnswer(int status, const QByteArray &body, const http::Fields &extra = {});
    void setRawAnswer(const QByteArray &raw) { _answer = raw; }

    int connectionCount() const { return _connectionCount; }
    int handshakeCount() const { return _handshakeCount; }
    int openConnectionCount() const;
    // Decrypted bytes received over all connections.
    qint64 bytesReceived() const { return _bytesReceived; }
    const QList<QByteArray> &requests() const { return _requests; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void _onReadable(QSslSocket *socket);

    QSslConfiguration _configuration;
    Behaviour _behaviour = Behaviour::answer;
    QByteArray _answer;
    std::vector<std::unique_ptr<QSslSocket>> _sockets;
    std::map<QSslSocket *, QByteArray> _buffers;
    int _connectionCount = 0;
    int _handshakeCount = 0;
    qint64 _bytesReceived = 0;
    QList<QByteArray> _requests;
};

// Port P free on 127.0.0.1, on which other 127.0.0.x stubs can bind too (best effort).
quint16 freeLoopbackPort();

} // namespace paxlume::test
