#pragma once

#include "core/domain/entities/sync_entities.h"
#include "core/services/http/http_codec.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QSslSocket>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace paxlume::test {

// A bare TLS client for driving a server byte by byte in tests: no pinning, no HTTP logic
// beyond splitting the answers it receives. Waits spin the event loop with a bound.
class RawHttpsClient {
public:
    // `from` picks the source address (e.g. another 127.0.0.x); none lets the system choose.
    explicit RawHttpsClient(quint16 port, const QString &host = QStringLiteral("127.0.0.1"),
        const QHostAddress &from = {});
    ~RawHttpsClient();

    bool connectEncrypted(int timeoutMs = 10'000);
    void write(const QByteArray &bytes);

    // One complete answer (status, fields, whole body), or the connection closed first.
    bool waitForResponse(int timeoutMs = 10'000);
    bool waitForClosed(int timeoutMs = 10'000);

    bool hasResponse() const { return _parser && _parser->isComplete(); }
    int status() const;
    std::optional<QByteArray> field(QByteArrayView name) const;
    const http::Fields &fields() const;
    const QByteArray &body() const { return _body; }
    bool isClosed() const { return _closed; }
    // Decrypted bytes received so far, answers' heads included.
    qint64 bytesReceived() const { return _bytesReceived; }
    // Stops reading (the socket's read buffer bounds what is taken in); resume with read().
    void pauseReading(bool paused);
    QSslSocket &socket() { return *_socket; }
    // Starts reading the next answer on the same connection.
    void expectNextResponse();
    // Counts body bytes without keeping them (large downloads).
    void discardBody(bool discard) { _discardBody = discard; }
    qint64 bodyBytes() const { return _bodyBytes; }

private:
    void _onReadable();
    // Runs the event loop until `done` holds or the time is up; woken by this socket's events,
    // so that a transfer is not slowed down by polling.
    bool _waitUntil(const std::function<bool()> &done, int timeoutMs);
    void _wake();

    std::unique_ptr<QSslSocket> _socket;
    std::unique_ptr<http::ResponseParser> _parser;
    QByteArray _pending;
    QByteArray _body;
    qint64 _bodyBytes = 0;
    qint64 _bytesReceived = 0;
    bool _discardBody = false;
    std::function<void()> _waker;
    bool _closed = false;
    bool _paused = false;
};

// An identity as the pairing routes take it: device id, name, platform and certificate
// fingerprint.
QJsonObject identityJson(const DeviceIdentity &identity);

// A request with content-length for `body` (omitted when `body` is null).
QByteArray rawRequest(const QByteArray &method, const QByteArray &target,
    const http::Fields &fields, const QByteArray &body = {});

} // namespace paxlume::test
