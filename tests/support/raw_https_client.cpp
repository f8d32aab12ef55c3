/*
 * Speaks HTTP over TLS at byte level so a test can send exact requests, stall its reading and
 * watch the connection close. Socket signals feed _onReadable, which moves bytes through _pending
 * into the response parser and then calls _wake; the wait methods run a local event loop that
 * _wake ends once their condition holds. One parser holds one response, so expectNextResponse has
 * to be called before a second one is read.
 */
#include "support/raw_https_client.h"

#include <QEventLoop>
#include <QSslConfiguration>
#include <QTimer>

namespace paxlume::test {

RawHttpsClient::RawHttpsClient(quint16 port, const QString &host, const QHostAddress &from)
    : _socket(std::make_unique<QSslSocket>())
    , _parser(std::make_unique<http::ResponseParser>(64 * 1024))
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    _socket->setSslConfiguration(configuration);
    // With reading paused the socket buffers about 64 KiB, after which the sender is slowed by TCP
    // flow control.
    _socket->setReadBufferSize(64 * 1024);
    QObject::connect(
        _socket.get(), &QSslSocket::readyRead, _socket.get(), [this] { _onReadable(); });
    QObject::connect(_socket.get(), &QSslSocket::disconnected, _socket.get(), [this] {
        _closed = true;
        _onReadable();
    });
    QObject::connect(_socket.get(), &QAbstractSocket::errorOccurred, _socket.get(),
        [this](QAbstractSocket::SocketError) {
            if (_socket->state() != QAbstractSocket::ConnectedState)
                _closed = true;
            // Data that came with the end of the stream is still to be read.
            _onReadable();
        });
    QObject::connect(_socket.get(), &QSslSocket::encrypted, _socket.get(), [this] { _wake(); });
    if (!from.isNull())
        _socket->bind(from, 0);
    _socket->connectToHostEncrypted(host, port);
}

RawHttpsClient::~RawHttpsClient()
{
    // This drops the signal connections, not the network one: abort can emit signals, and their
    // lambdas would use an object being destroyed.
    _socket->disconnect();
    _socket->abort();
}

bool RawHttpsClient::_waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    // What already happened may send no further wake, so the condition is tested before waiting.
    if (done())
        return true;
    QEventLoop loop;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    _waker = [&] {
        if (done())
            loop.quit();
    };
    loop.exec();
    // The lambda refers to loop and done, which end with this call.
    _waker = nullptr;
    return done();
}

void RawHttpsClient::_wake()
{
    if (_waker)
        _waker();
}

bool RawHttpsClient::connectEncrypted(int timeoutMs)
{
    return _waitUntil([this] { return _socket->isEncrypted() || _closed; }, timeoutMs)
        && _socket->isEncrypted();
}

void RawHttpsClient::write(const QByteArray &bytes)
{
    _socket->write(bytes);
}

bool RawHttpsClient::waitForResponse(int timeoutMs)
{
    return _waitUntil([this] { return hasResponse() || _closed; }, timeoutMs) && hasResponse();
}

bool RawHttpsClient::waitForClosed(int timeoutMs)
{
    return _waitUntil([this] { return _closed; }, timeoutMs);
}

int RawHttpsClient::status() const
{
    return _parser->headComplete() ? _parser->head().status : 0;
}

std::optional<QByteArray> RawHttpsClient::field(QByteArrayView name) const
{
    return http::findField(fields(), name);
}

const http::Fields &RawHttpsClient::fields() const
{
    return _parser->head().fields;
}

void RawHttpsClient::pauseReading(bool paused)
{
    _paused = paused;
    // Bytes that arrived during the pause may bring no new readyRead, so they are read here.
    if (!paused)
        _onReadable();
}

void RawHttpsClient::expectNextResponse()
{
    _parser = std::make_unique<http::ResponseParser>(64 * 1024);
    _body.clear();
    _bodyBytes = 0;
    // Bytes past the end of the previous response are still in _pending and are parsed now.
    _onReadable();
}

void RawHttpsClient::_onReadable()
{
    if (_paused) {
        _wake();
        return;
    }
    const QByteArray incoming = _socket->readAll();
    _bytesReceived += incoming.size();
    _pending.append(incoming);
    const auto takeBody = [this] {
        const QByteArray piece = _parser->takeBody();
        _bodyBytes += piece.size();
        if (!_discardBody)
            _body.append(piece);
    };
    while (!_pending.isEmpty() && !_parser->isComplete()) {
        const http::ParseStep step = _parser->feed(_pending);
        _pending.remove(0, step.consumed);
        takeBody();
        // A step that consumes nothing would repeat forever on the same bytes; the rest waits for
        // more input.
        if (step.event == http::ParseEvent::failed || step.consumed == 0)
            break;
    }
    // A body without a stated length ends when the connection closes, so the parser is told of it
    // here.
    if (_closed && !_parser->isComplete() && _parser->headComplete()) {
        _parser->finish();
        takeBody();
    }
    _wake();
}

QJsonObject identityJson(const DeviceIdentity &identity)
{
    return QJsonObject {{QStringLiteral("deviceId"), identity.deviceId},
        {QStringLiteral("displayName"), identity.displayName},
        {QStringLiteral("platform"), identity.platform},
        {QStringLiteral("certFingerprint"), identity.certFingerprint}};
}

QByteArray rawRequest(const QByteArray &method, const QByteArray &target,
    const http::Fields &fields, const QByteArray &body)
{
    http::Fields all = fields;
    all.prepend(http::Field {"host", "127.0.0.1"});
    // A null body sends no content-length, an empty but non-null one sends 0, and {} sends 2.
    if (!body.isNull())
        all.append(http::Field {"content-length", QByteArray::number(body.size())});
    return http::serializeRequestHead(method, target, all) + body;
}

} // namespace paxlume::test
