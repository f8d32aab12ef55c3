#pragma once

#include "core/services/device_identity_service.h"
#include "core/services/http/http_codec.h"

#include <QHostAddress>
#include <QList>
#include <QSslConfiguration>
#include <QTcpServer>

#include <map>
#include <memory>

class QSslSocket;

namespace paxlume::test {

// The sending side of download tests: a TLS server on one loopback address, with the
// certificate of a test identity, that answers every request with one scripted answer, sent the
// way the script says: whole, cut off or reset part-way, stalled, or never.
class FakeFileSender : public QTcpServer {
public:
    enum class Framing {
        contentLength, // "content-length" with the whole body's size (unless the fields give one)
        chunked, // "transfer-encoding: chunked"
        untilClose, // no length: the body ends when the connection closes
    };
    // What happens once `sendBytes` body bytes are out.
    enum class Ending {
        complete, // the rest of the answer, then a graceful close
        cut, // a graceful close part-way
        reset, // a TCP reset part-way
        stall, // nothing more; the connection stays open
    };
    struct Answer {
        int status = 200;
        http::Fields fields; // sent in this order, after the status line
        QByteArray body;
        Framing framing = Framing::contentLength;
        qint64 sendBytes = -1; // body bytes sent before the ending; -1: all of them
        Ending ending = Ending::complete;
        bool startTls = true; // false: accept TCP and never start the handshake
        bool sendHead = true; // false: read the request and never answer
        // Without "connection: close": a complete answer leaves the connection open for the
        // next request.
        bool keepAlive = false;
        // A request on a connection that has answered one already is met with a close.
        bool closeUsedConnections = false;
    };
    struct Request {
        QByteArray method;
        QByteArray target;
        http::Fields fields;
    };

    explicit FakeFileSender(const DeviceIdentityBundle &identity);
    ~FakeFileSender() override;

    bool listenOn(const QHostAddress &address, quint16 port = 0);
    void setAnswer(Answer answer) { _script = std::move(answer); }

    const QList<Request> &requests() const { return _requests; }
    int connectionCount() const { return _connectionCount; }
    int openConnectionCount() const;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Connection;

    void _onReadable(Connection &connection);
    void _sendAnswer(Connection &connection);
    void _sendRest(Connection &connection);

    QSslConfiguration _configuration;
    Answer _script;
    std::map<QSslSocket *, std::unique_ptr<Connection>> _connections;
    QList<Request> _requests;
    int _connectionCount = 0;
};

// Listens `first` on 127.0.0.1 and `second` on 127.0.0.2 with one port, as two addresses of
// one device: the port is picked on the first and tried on the second until both hold it.
bool listenOnLoopbackPair(FakeFileSender &first, FakeFileSender &second);

} // namespace paxlume::test
