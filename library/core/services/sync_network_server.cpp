// SyncHttpServer: the peer API on our own HTTP/1.1 layer over QSslSocket.
//
// Each connection is a small state machine fed by its socket. A request's head is parsed first
// and checked (route, protocol header, token) before a single body byte is taken; only then is
// the body read, counted against its limit and handed to the route's coroutine. Nothing from an
// unauthenticated host is buffered beyond the head limit and the socket's read buffer.

#include "core/logging.h"
#include "core/services/sync_network.h"

#include "contract/peer_protocol.h"
#include "core/async/generation.h"
#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "core/services/http/http_codec.h"
#include "core/services/http/paced_tcp_listener.h"
#include "core/services/http/peer_api_router.h"
#include "core/services/http/tls_pinning.h"
#include "core/services/network_host_utils.h"
#include "core/services/transfer/sha256_worker.h"
#include "core/services/transfer/stream_memory.h"

#include <QFile>
#include <QPointer>
#include <QSslSocket>

#include <array>
#include <map>
#include <typeinfo>

#include <unistd.h>

namespace paxlume {

using namespace peer_protocol;

namespace {

constexpr int kBindAttemptsPerAddress = 6;
// QSslSocket stops reading from the kernel once this much decrypted input waits, so a host that
// sends faster than we parse is held back by TCP instead of our memory.
constexpr qint64 kServerSocketReadBufferBytes = qint64(64) * 1024;
// After an answer that ends the connection, at most this much further input is read and thrown
// away before the connection is closed regardless.
constexpr qint64 kLingerDiscardBytes = qint64(2) * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// Answers

struct Response {
    int status = 200;
    http::Fields fields;
    QByteArray body;
    // The download route's answer: the head in `fields`, the body streamed from here.
    std::optional<ServedTransferFile> file;
};

bool isAscii(const QByteArray &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; });
}

// A JSON answer with the protocol header.
Response jsonResponse(int status, const Json &body)
{
    Response response;
    response.status = status;
    response.body = jsonToCompactText(body);
    response.fields = {
        {"content-type",
            isAscii(response.body) ? QByteArrayLiteral("application/json")
                                   : QByteArrayLiteral("application/json; charset=utf-8")},
        {kProtocolHeader, kProtocolVersion},
    };
    return response;
}

// The framework's own answers (404, 500, malformed requests): plain text, no protocol header.
Response plainResponse(int status, QByteArray text)
{
    Response response;
    response.status = status;
    response.body = std::move(text);
    response.fields = {{"content-type", QByteArrayLiteral("text/plain; charset=utf-8")}};
    return response;
}

Response internalServerError()
{
    return plainResponse(500, "Internal Server Error");
}

Response protocolMismatch()
{
    return jsonResponse(
        426, Json {{"error", "protocol_mismatch"}, {"expected", kProtocolVersionNumber}});
}

Response unauthorized()
{
    return jsonResponse(401, Json {{"error", "unauthorized"}});
}

// ---------------------------------------------------------------------------------------------
// Routes

// How a route answers a failure of decoding or of its callback.
enum class FailureAnswer {
    badRequest, // 400 {"error": text form}
    serverError, // 500 {"error": text form} (the download)
    framework, // caught by nobody: the bare 500
};

struct ServerContext {
    DeviceIdentity identity;
    SyncPeerRequestHandlers handlers;
    SyncHttpServerLimits limits;
    Scheduler *scheduler = nullptr;
};

// Everything a handler gets; passed by value into the handler coroutine.
struct RouteCall {
    std::shared_ptr<const ServerContext> server;
    QString sender; // the authenticated device id; "" on open routes
    QString remoteHost; // sanitised remote address; "" when unknown
    QString pathArgument; // the last path segment of a parameterised route
    Json body; // the decoded body of a POST
};

using Handler = QCoro::Task<Response> (*)(RouteCall);

struct Route {
    PeerApiRoute id;
    FailureAnswer failure;
    Handler handler;
};

Response failureResponse(FailureAnswer answer, const SyncException &failure)
{
    switch (answer) {
    case FailureAnswer::badRequest:
        return jsonResponse(400, Json {{"error", toStdString(failure.textForm())}});
    case FailureAnswer::serverError:
        return jsonResponse(500, Json {{"error", toStdString(failure.textForm())}});
    case FailureAnswer::framework:
        return internalServerError();
    }
    return internalServerError();
}

Response okResponse()
{
    return jsonResponse(200, Json {{"ok", true}});
}

// A number taken as a whole number (fractions cut off); none when missing or null.
std::optional<qint64> readWholeNumber(const Json &object, std::string_view key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (it->is_number_integer() || it->is_number_unsigned())
        return readJsonValue<qint64>(*it, key);
    return truncateToWhole(readJsonValue<double>(*it, key));
}

std::optional<QString> readTrimmedText(const Json &object, std::string_view key)
{
    auto text = readJsonField<std::optional<QString>>(object, key);
    if (text)
        *text = text->trimmed();
    return text;
}

QCoro::Task<Response> accountLinkApproveHandler(RouteCall call)
{
    const Json &body = call.body;
    co_await requireHandler(call.server->handlers.account)
        .onAccountLinkApprove(readJsonField<DeviceIdentity>(body, "requester"),
            readJsonField<QString>(body, "sessionId"), readJsonField<QString>(body, "secret"),
            readJsonField<QString>(body, "accountEmail"), readTrimmedText(body, "accountUserId"),
            readTrimmedText(body, "credentialHash"));
    co_return okResponse();
}

QCoro::Task<Response> pairRequestHandler(RouteCall call)
{
    const Json &body = call.body;
    const PairingSession session
        = co_await requireHandler(call.server->handlers.pairing)
              .onPairRequest(readJsonField<DeviceIdentity>(body, "requester"), call.remoteHost,
                  readJsonField<qint64>(body, "requesterPort"));
    co_return jsonResponse(
        200, Json {{"session", session.toJson()}, {"responder", call.server->identity.toJson()}});
}

QCoro::Task<Response> pairAcceptHandler(RouteCall call)
{
    const Json &body = call.body;
    co_await requireHandler(call.server->handlers.pairing)
        .onPairAccept(readJsonField<DeviceIdentity>(body, "responder"), call.remoteHost,
            readJsonField<qint64>(body, "responderPort"), readJsonField<QString>(body, "sessionId"),
            readJsonField<QString>(body, "code"), readJsonField<QString>(body, "responderToken"));
    co_return jsonResponse(200, Json {{"ok", true}, {"requester", call.server->identity.toJson()}});
}

QCoro::Task<Response> pairRejectHandler(RouteCall call)
{
    co_await requireHandler(call.server->handlers.pairing)
        .onPairReject(readJsonField<QString>(call.body, "sessionId"));
    co_return okResponse();
}

QCoro::Task<Response> pairCancelHandler(RouteCall call)
{
    co_await requireHandler(call.server->handlers.pairing)
        .onPairCancel(readJsonField<QString>(call.body, "sessionId"));
    co_return okResponse();
}

QCoro::Task<Response> pairUnpairHandler(RouteCall call)
{
    co_await requireHandler(call.server->handlers.links).onPairUnpair(call.sender);
    co_return okResponse();
}

QCoro::Task<Response> identityHandler(RouteCall call)
{
    co_return jsonResponse(200,
        Json {{"ok", true}, {"identity", call.server->identity.toJson()},
            {"ts", call.server->scheduler->clock().nowMs()}});
}

QCoro::Task<Response> clipboardPushHandler(RouteCall call)
{
    co_await requireHandler(call.server->handlers.clipboard)
        .onClipboardPush(readJsonField<ClipboardSyncEvent>(call.body, "event"), call.sender);
    co_return okResponse();
}

QCoro::Task<Response> fileOfferHandler(RouteCall call)
{
    co_await requireHandler(call.server->handlers.transfers)
        .onFileOffer(readJsonField<FileTransferOffer>(call.body, "offer"), call.sender);
    co_return okResponse();
}

QCoro::Task<Response> fileStatusHandler(RouteCall call)
{
    const Json &body = call.body;
    co_await requireHandler(call.server->handlers.transfers)
        .onFileTransferStatus(readJsonField<QString>(body, "transferId"),
            readJsonField<TransferPhase>(body, "phase", TransferPhase::failed), call.sender,
            readJsonField<std::optional<QString>>(body, "message"),
            readWholeNumber(body, "bytesTransferred"), readWholeNumber(body, "totalBytes"));
    co_return okResponse();
}

// "%XX" for every UTF-8 byte outside the letters, digits and -_.!~*'() (encodeURIComponent).
QByteArray encodeUriComponent(const QString &text)
{
    return text.toUtf8().toPercentEncoding("!~*'()");
}

QCoro::Task<Response> fileDownloadHandler(RouteCall call)
{
    ServedTransferFile file = co_await requireHandler(call.server->handlers.transfers)
                                  .onFileDownload(call.pathArgument, call.sender);
    Response response;
    response.status = 200;
    response.fields = {
        {"content-type",
            file.contentType ? file.contentType->toUtf8()
                             : QByteArrayLiteral("application/octet-stream")},
        {kProtocolHeader, kProtocolVersion},
        {kFileNameHeader, encodeUriComponent(file.fileName)},
        {kFileSizeHeader, QByteArray::number(file.fileSizeBytes)},
        {kFileSha256Header, file.checksumSha256.toUtf8()},
    };
    if (file.path)
        response.fields.append(
            http::Field {"content-length", QByteArray::number(file.fileSizeBytes)});
    response.file.emplace(std::move(file));
    co_return response;
}

QCoro::Task<Response> pauseSyncHandler(RouteCall call)
{
    const bool paused
        = co_await requireHandler(call.server->handlers.pause)
              .onPauseSyncRequest(readJsonField<bool>(call.body, "paused"), call.sender);
    co_return jsonResponse(200, Json {{"ok", true}, {"paused", paused}});
}

QCoro::Task<Response> healthHandler(RouteCall call)
{
    const ServerContext &server = *call.server;
    const bool paused = requireHandler(server.handlers.pause).isPaused();
    co_return jsonResponse(200,
        Json {{"ok", true}, {"deviceId", toStdString(server.identity.deviceId)},
            {"platform", toStdString(server.identity.platform)},
            {"accountFingerprint", writeJsonValue(server.identity.accountFingerprint)},
            {"paused", paused}, {"ts", server.scheduler->clock().nowMs()}});
}

// Indexed by PeerApiRoute: how each route answers failures and its handler.
const std::array<Route, kPeerApiRouteCount> kRoutes {{
    {PeerApiRoute::accountLinkApprove, FailureAnswer::badRequest, accountLinkApproveHandler},
    {PeerApiRoute::pairRequest, FailureAnswer::badRequest, pairRequestHandler},
    {PeerApiRoute::pairAccept, FailureAnswer::badRequest, pairAcceptHandler},
    {PeerApiRoute::pairReject, FailureAnswer::badRequest, pairRejectHandler},
    {PeerApiRoute::pairCancel, FailureAnswer::badRequest, pairCancelHandler},
    {PeerApiRoute::pairUnpair, FailureAnswer::badRequest, pairUnpairHandler},
    {PeerApiRoute::identity, FailureAnswer::framework, identityHandler},
    {PeerApiRoute::clipboardPush, FailureAnswer::framework, clipboardPushHandler},
    {PeerApiRoute::fileOffer, FailureAnswer::framework, fileOfferHandler},
    {PeerApiRoute::fileStatus, FailureAnswer::framework, fileStatusHandler},
    {PeerApiRoute::fileDownload, FailureAnswer::serverError, fileDownloadHandler},
    {PeerApiRoute::pauseSync, FailureAnswer::badRequest, pauseSyncHandler},
    {PeerApiRoute::health, FailureAnswer::framework, healthHandler},
}};

const Route &routeOf(PeerApiRoute id)
{
    return kRoutes[std::size_t(id)];
}

// ---------------------------------------------------------------------------------------------
// Connections

class ServerConnection;

QCoro::Task<void> runRoute(
    QPointer<ServerConnection> connection, const Route *route, RouteCall call, QByteArray body);
QCoro::Task<void> monitoredFileStream(
    QPointer<ServerConnection> connection, ServedTransferFile file);
QCoro::Task<void> completeAbandonedDownload(ServedTransferFile file);

class ServerConnection final : public QObject {
public:
    enum class State {
        handshaking, // TLS not finished
        awaitingHead, // between requests; nothing of the next one parsed yet
        readingHead, // part of a head received
        readingBody, // head accepted, body being counted
        handling, // the route's coroutine runs; input stays in the socket
        streaming, // a download body is being sent
        draining, // an answer is being written; reading resumes when it is out
        lingering, // answered and closing: input is read and dropped until the peer leaves
        closed,
    };

    ServerConnection(std::shared_ptr<const ServerContext> server, QSslSocket *socket,
        QString addressKey, quint64 serial, std::function<void(ServerConnection *)> onClosed)
        : _server(std::move(server))
        , _socket(socket)
        , _addressKey(std::move(addressKey))
        , _serial(serial)
        , _parser(_server->limits.maxHeadBytes)
        , _onClosed(std::move(onClosed))
    {
        _socket->setParent(this);
        _socket->setReadBufferSize(kServerSocketReadBufferBytes);
        // Answers go out as soon as they are written. With Nagle's algorithm the short last
        // segment of a TLS record would wait for an acknowledgement that the receiver delays
        // because it waits for that very record: up to 40 ms per write on a download.
        _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(_socket, &QSslSocket::encrypted, this, [this] { _onEncrypted(); });
        connect(_socket, &QSslSocket::readyRead, this, [this] { _onReadable(); });
        connect(_socket, &QSslSocket::bytesWritten, this, [this] { _onWritten(); });
        connect(_socket, &QSslSocket::encryptedBytesWritten, this, [this] { _onWritten(); });
        connect(_socket, &QSslSocket::disconnected, this, [this] { close(); });
        connect(_socket, &QAbstractSocket::errorOccurred, this, [this] { close(); });
        connect(_socket, &QSslSocket::sslErrors, _socket,
            [socket = _socket](const QList<QSslError> &) { socket->ignoreSslErrors(); });
    }

    const QString &addressKey() const { return _addressKey; }
    // Accept order: a smaller serial is an older connection.
    quint64 serial() const { return _serial; }
    bool isOpen() const { return _state != State::closed; }
    // A request on this connection passed the token check: it belongs to a paired device.
    bool isAuthenticated() const { return _authenticated; }

    void startHandshake(const QSslConfiguration &configuration)
    {
        _socket->setSslConfiguration(configuration);
        _arm(_server->limits.handshakeTimeoutMs);
        _socket->startServerEncryption();
    }

    // Drops the connection at once (stop, a deadline, a broken socket). Idempotent.
    void close()
    {
        if (_state == State::closed)
            return;
        _state = State::closed;
        _deadline.cancel();
        _quiet.cancel();
        _socket->disconnect(this);
        _socket->abort();
        // A receiver that left ends the hashing of its download at once.
        if (const auto hasher = _bodyHasher.lock())
            hasher->stop();
        _notifyWritable();
        if (_onClosed)
            _onClosed(this);
        deleteLater();
    }

    // The answer of a route (called by runRoute when the connection still exists).
    void respond(Response response)
    {
        if (_state != State::handling)
            return;
        if (response.file) {
            _startDownload(std::move(response));
            return;
        }
        _writeAnswer(std::move(response), _closeAfterAnswer);
    }

    // --- the download body, driven by monitoredFileStream ---

    // The worker hashing the body; stopped when the connection closes.
    void setBodyHasher(std::weak_ptr<Sha256Worker> hasher) { _bodyHasher = std::move(hasher); }

    void writeBodyChunk(const QByteArray &chunk)
    {
        if (_state != State::streaming)
            return;
        if (_chunkedBody) {
            // An empty chunk would read as the last one.
            if (!chunk.isEmpty())
                _socket->write(http::chunkFrame(chunk));
            return;
        }
        // Never more than the announced length: what follows would be read as the next answer.
        const qint64 room = _bodyLengthLeft;
        const qint64 part = std::min<qint64>(room, chunk.size());
        if (part > 0)
            _socket->write(chunk.constData(), part);
        _bodyLengthLeft -= part;
        if (part < chunk.size())
            _closeAfterAnswer = true;
    }

    bool canTakeMore() const
    {
        return _socket->bytesToWrite() + _socket->encryptedBytesToWrite()
            < _server->limits.writeBufferBytes;
    }

    // Completes once the socket has room again or the connection is gone (a connection
    // destroyed first breaks the promise instead).
    SharedFuture<void> untilWritable()
    {
        _writable.emplace();
        return _writable->future();
    }

    // The stream ended and its callbacks are done.
    void finishBody()
    {
        if (_state != State::streaming)
            return;
        if (_chunkedBody)
            _socket->write(http::lastChunk());
        else if (_bodyLengthLeft != 0)
            _closeAfterAnswer = true; // shorter than announced: the receiver sees a cut body
        if (_closeAfterAnswer || (!_chunkedBody && !_hasBodyLength)) {
            _beginClosing(/*linger=*/false);
            return;
        }
        _state = State::draining;
        _onWritten();
    }

    // The stream failed: the receiver must see an incomplete body, so the connection goes.
    void abortBody() { close(); }

private:
    void _arm(int timeoutMs)
    {
        _deadline = timeoutMs > 0
            ? _server->scheduler->schedule(timeoutMs, [this] { _onDeadline(); })
            : TimerHandle();
    }

    void _armQuiet()
    {
        _quiet = _server->scheduler->schedule(
            _server->limits.lingerQuietMs, [this] { _finishLinger(); });
    }

    void _notifyWritable()
    {
        if (auto writable = std::exchange(_writable, std::nullopt))
            writable->complete();
    }

    void _onDeadline()
    {
        switch (_state) {
        case State::lingering:
            _finishLinger();
            return;
        case State::handshaking:
        case State::awaitingHead:
        case State::readingHead:
        case State::readingBody:
        case State::draining:
            close();
            return;
        case State::handling:
        case State::streaming:
        case State::closed:
            return;
        }
    }

    void _onEncrypted()
    {
        if (_state != State::handshaking)
            return;
        _state = State::awaitingHead;
        _armAwaitingHead();
        _onReadable();
    }

    // A connection that has not authenticated yet gets the short wait for its next head.
    void _armAwaitingHead()
    {
        _arm(_authenticated ? _server->limits.idleTimeoutMs
                            : _server->limits.unauthenticatedIdleTimeoutMs);
    }

    void _onReadable()
    {
        switch (_state) {
        case State::awaitingHead:
        case State::readingHead:
        case State::readingBody:
            _input.append(_socket->readAll());
            _processInput();
            return;
        case State::lingering:
            _discarded += _socket->readAll().size();
            if (_discarded > kLingerDiscardBytes)
                _finishLinger();
            else if (_quiet.isPending())
                _armQuiet();
            return;
        case State::handshaking:
        case State::handling:
        case State::streaming:
        case State::draining:
        case State::closed:
            // Left in the socket's bounded buffer; TCP holds the sender back.
            return;
        }
    }

    void _onWritten()
    {
        switch (_state) {
        case State::streaming:
            if (canTakeMore())
                _notifyWritable();
            return;
        case State::draining:
            if (canTakeMore())
                _nextRequest();
            return;
        case State::lingering:
        case State::handshaking:
        case State::awaitingHead:
        case State::readingHead:
        case State::readingBody:
        case State::handling:
        case State::closed:
            return;
        }
    }

    void _nextRequest()
    {
        _parser.reset();
        _body.clear();
        _method.clear();
        _path.clear();
        _route = nullptr;
        _closeAfterAnswer = false;
        _state = State::awaitingHead;
        _armAwaitingHead();
        _input.append(_socket->readAll());
        _processInput();
    }

    void _processInput()
    {
        while (_state == State::awaitingHead || _state == State::readingHead
            || _state == State::readingBody) {
            if (_input.isEmpty())
                return;
            if (_state == State::awaitingHead) {
                _state = State::readingHead;
                _arm(_server->limits.requestTimeoutMs);
            }
            const http::ParseStep step = _parser.feed(_input);
            _input.remove(0, step.consumed);
            if (_state == State::readingBody) {
                _body.append(_parser.takeBody());
                if (_body.size() > _server->limits.maxBodyBytes) {
                    _answerBodyTooLarge();
                    return;
                }
            }
            switch (step.event) {
            case http::ParseEvent::needMore:
            case http::ParseEvent::bodyData:
                if (step.consumed == 0)
                    return;
                break;
            case http::ParseEvent::headComplete:
                _onHead(false);
                break;
            case http::ParseEvent::complete:
                if (_state == State::readingHead)
                    _onHead(true);
                else
                    _dispatch();
                break;
            case http::ParseEvent::failed:
                _answerMalformed(_parser.error());
                return;
            }
        }
    }

    void _onHead(bool messageComplete)
    {
        const http::RequestHead &head = _parser.head();
        _method = head.method;
        _closeAfterAnswer = !head.keepAlive;

        HeadScreening screening;
        try {
            SyncPeerLinkHandler *const links = _server->handlers.links;
            screening = screenRequestHead(
                head,
                [links](const QString &deviceId, const QString &token) {
                    return requireHandler(links).validateToken(deviceId, token);
                },
                _server->limits.maxBodyBytes);
        } catch (...) {
            // validateToken failed: a defect of the engine, not the peer's fault.
            _path = head.target.left(head.target.indexOf('?'));
            _answerEarly(internalServerError());
            return;
        }
        _path = screening.path;
        _route = screening.route ? &routeOf(*screening.route) : nullptr;
        switch (screening.verdict) {
        case HeadVerdict::notFound:
            _answerEarly(plainResponse(404, "Route not found"));
            return;
        case HeadVerdict::protocolMismatch:
            _answerEarly(protocolMismatch());
            return;
        case HeadVerdict::unauthorized:
            _answerEarly(unauthorized());
            return;
        case HeadVerdict::bodyTooLarge:
            _answerBodyTooLarge();
            return;
        case HeadVerdict::accept:
            break;
        }
        if (!screening.sender.isEmpty())
            _authenticated = true;

        _call = RouteCall {_server, screening.sender,
            sanitizePeerHost(_socket->peerAddress().toString()), screening.pathArgument, Json()};
        if (!peerApiRouteSpec(_route->id).readsBody) {
            // The body of a GET is never read, so the connection cannot carry another request.
            if (head.announcesBody() && !messageComplete)
                _closeAfterAnswer = true;
            _dispatch();
            return;
        }
        if (messageComplete) {
            _dispatch();
            return;
        }
        if (http::findField(head.fields, "expect").value_or(QByteArray()).toLower()
            == "100-continue")
            _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        _state = State::readingBody;
    }

    void _dispatch()
    {
        _state = State::handling;
        _deadline.cancel();
        runRoute(
            QPointer<ServerConnection>(this), _route, std::move(_call), std::exchange(_body, {}));
    }

    // A body over the size limit, answered as its route answers failures.
    void _answerBodyTooLarge()
    {
        _answerEarly(failureResponse(
            _route->failure, HttpException(QStringLiteral("Request body exceeds maximum size."))));
    }

    void _answerMalformed(http::ParseError error)
    {
        switch (error) {
        case http::ParseError::headTooLarge:
            _answerEarly(plainResponse(431, "Request Header Fields Too Large"));
            return;
        case http::ParseError::malformed:
        case http::ParseError::truncated:
        case http::ParseError::none:
            _answerEarly(plainResponse(400, "Bad Request"));
            return;
        }
    }

    // An answer given without reading the request's body: the connection cannot be reused.
    void _answerEarly(Response response) { _writeAnswer(std::move(response), true); }

    void _writeAnswer(Response response, bool closeAfter)
    {
        response.fields.append(
            http::Field {"content-length", QByteArray::number(response.body.size())});
        if (closeAfter)
            response.fields.append(http::Field {"connection", "close"});
        _log(response.status);
        _socket->write(
            http::serializeResponseHead(response.status, response.fields) + response.body);
        if (closeAfter) {
            // Input still owed by the peer (an unread body, bytes after a malformed head) is
            // drained for a while; otherwise the connection closes once the answer is out.
            _beginClosing(/*linger=*/!_parser.isComplete());
            return;
        }
        _state = State::draining;
        _arm(_server->limits.idleTimeoutMs);
        _onWritten();
    }

    void _startDownload(Response response)
    {
        ServedTransferFile file = std::move(*response.file);
        _hasBodyLength = file.path.has_value();
        _bodyLengthLeft = _hasBodyLength ? file.fileSizeBytes : 0;
        _chunkedBody = !_hasBodyLength && _parser.head().version >= 11;
        if (_chunkedBody)
            response.fields.append(http::Field {"transfer-encoding", "chunked"});
        if (_closeAfterAnswer || (!_hasBodyLength && !_chunkedBody))
            response.fields.append(http::Field {"connection", "close"});
        _log(response.status);
        _socket->write(http::serializeResponseHead(response.status, response.fields));
        _state = State::streaming;
        monitoredFileStream(QPointer<ServerConnection>(this), std::move(file));
    }

    // Stops taking requests and closes once the answer is out. With `linger`, input that is still
    // arriving (an unread body) is read and dropped until the peer goes quiet, so that closing
    // does not answer its late bytes with a reset that would destroy our answer in transit.
    void _beginClosing(bool linger)
    {
        _state = State::lingering;
        if (!linger) {
            _finishLinger();
            return;
        }
        _arm(_server->limits.lingerTimeoutMs);
        _discarded = _socket->readAll().size();
        _armQuiet();
    }

    // Graceful close: whatever is still queued is written, then close_notify and FIN;
    // `disconnected` finishes the connection. Called a second time (the deadline), it drops it.
    void _finishLinger()
    {
        if (_closing) {
            close();
            return;
        }
        _closing = true;
        _quiet.cancel();
        _socket->readAll();
        _arm(_server->limits.lingerTimeoutMs);
        _socket->disconnectFromHost();
    }

    void _log(int status) const
    {
        if (_method.isEmpty())
            qCDebug(lcPeerApi).noquote() << "(unparsed request)" << status;
        else
            qCDebug(lcPeerApi).noquote()
                << QString::fromLatin1(_method) << QString::fromUtf8(_path) << status;
    }

    std::shared_ptr<const ServerContext> _server;
    QSslSocket *_socket;
    QString _addressKey;
    quint64 _serial;
    http::RequestParser _parser;
    std::function<void(ServerConnection *)> _onClosed;
    State _state = State::handshaking;
    TimerHandle _deadline;
    TimerHandle _quiet;
    QByteArray _input;
    QByteArray _body;
    QByteArray _method;
    QByteArray _path;
    const Route *_route = nullptr;
    RouteCall _call;
    bool _closeAfterAnswer = false;
    bool _closing = false;
    bool _authenticated = false;
    bool _hasBodyLength = false;
    bool _chunkedBody = false;
    qint64 _bodyLengthLeft = 0;
    qint64 _discarded = 0;
    std::optional<Completer<void>> _writable;
    std::weak_ptr<Sha256Worker> _bodyHasher;
};

QCoro::Task<void> runRoute(
    QPointer<ServerConnection> connection, const Route *route, RouteCall call, QByteArray body)
{
    Response response;
    try {
        if (peerApiRouteSpec(route->id).readsBody)
            call.body = decodeRequestBody(body);
        response = co_await route->handler(std::move(call));
    } catch (const SyncException &failure) {
        response = failureResponse(route->failure, failure);
    } catch (const JsonFormatError &defect) {
        // The JSON layer's messages name the member, never its value.
        qCWarning(lcPeerApi) << "Paxlume: peer API request defect:" << defect.what();
        response = internalServerError();
    } catch (const std::exception &defect) {
        // Other messages may quote what a callback handled: only the kind is logged.
        qCWarning(lcPeerApi) << "Paxlume: peer API handler defect:" << typeid(defect).name();
        response = internalServerError();
    } catch (...) {
        qCWarning(lcPeerApi) << "Paxlume: peer API handler defect";
        response = internalServerError();
    }
    // A closed connection may still exist until its deletion runs.
    if (connection && connection->isOpen()) {
        connection->respond(std::move(response));
        co_return;
    }
    // The requester left while the engine prepared its file: the stream was never read.
    if (response.file)
        co_await completeAbandonedDownload(std::move(*response.file));
}

QCoro::Task<void> completeAbandonedDownload(ServedTransferFile file)
{
    try {
        if (file.onComplete)
            co_await file.onComplete(false);
    } catch (...) {
        qCWarning(lcPeerApi) << "Paxlume: download completion callback failed";
    }
}

// Completes on a later loop turn once the worker's queue has room, or it stopped.
SharedFuture<void> roomIn(Sha256Worker &hasher)
{
    Completer<void> room;
    hasher.whenRoom([room] { room.complete(); });
    return room.future();
}

// A served file, chunk by chunk into the answer, refilling only while the socket has room. The
// SHA-256 runs on a worker thread fed the same chunks (shared, not copied); the next chunk is not
// read while the worker's queue is full.
QCoro::Task<void> monitoredFileStream(
    QPointer<ServerConnection> connection, ServedTransferFile file)
{
    enum class Ending { streamEnded, receiverLeft, readFailed };
    Ending ending = Ending::streamEnded;
    QString digest;
    std::shared_ptr<Sha256Worker> hasher;
    const auto open = [&connection] { return connection && connection->isOpen(); };
    try {
        hasher = std::make_shared<Sha256Worker>();
        if (connection)
            connection->setBodyHasher(hasher);
        qint64 sent = 0;
        auto chunk = co_await file.stream.begin();
        while (chunk != file.stream.end()) {
            while (open() && !hasher->hasRoom() && !hasher->isStopped()) {
                const SharedFuture<void> room = roomIn(*hasher);
                co_await room;
            }
            if (!open()) {
                ending = Ending::receiverLeft;
                break;
            }
            const QByteArray bytes = *chunk;
            hasher->add(bytes);
            sent += bytes.size();
            connection->writeBodyChunk(bytes);
            if (file.onProgress)
                file.onProgress(sent, file.fileSizeBytes);
            while (open() && !connection->canTakeMore()) {
                const SharedFuture<void> writable = connection->untilWritable();
                try {
                    co_await writable;
                } catch (const BrokenPromiseError &) {
                    // The connection was destroyed while we waited: the receiver is gone.
                }
            }
            if (!open()) {
                ending = Ending::receiverLeft;
                break;
            }
            co_await ++chunk;
        }
        if (ending == Ending::streamEnded) {
            const SharedFuture<QString> hashed = hasher->finish();
            digest = co_await hashed;
        }
    } catch (...) {
        ending = Ending::readFailed;
    }
    // No thread outlives the stream, whatever ended it.
    if (hasher)
        hasher->stop();

    bool completed = false;
    if (ending == Ending::streamEnded) {
        try {
            if (file.onDigest)
                co_await file.onDigest(digest);
            completed = true;
        } catch (...) {
            qCWarning(lcPeerApi) << "Paxlume: download digest callback failed";
        }
    }
    if (!completed && connection)
        connection->abortBody();
    try {
        if (file.onComplete)
            co_await file.onComplete(completed);
    } catch (...) {
        qCWarning(lcPeerApi) << "Paxlume: download completion callback failed";
        if (connection)
            connection->abortBody();
    }
    if (connection)
        connection->finishBody();
}

bool isAddressInUseSocketError(QAbstractSocket::SocketError error, const QString &message)
{
    return error == QAbstractSocket::AddressInUseError
        || message.contains(QLatin1String("Address already in use"))
        || message.contains(QLatin1String("shared flag to bind() needs to be `true`"));
}

} // namespace

// ---------------------------------------------------------------------------------------------

QCoro::AsyncGenerator<QByteArray> readFileChunks(QString path, qint64 chunkSize)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw SyncSocketException(QStringLiteral("Cannot open the file to send."));
    while (true) {
        QByteArray chunk = file.read(chunkSize);
        if (chunk.isEmpty()) {
            if (file.error() != QFileDevice::NoError)
                throw SyncSocketException(QStringLiteral("Reading the file to send failed."));
            co_return;
        }
        co_yield chunk;
    }
}

struct SyncHttpServer::Impl {
    std::shared_ptr<ServerContext> context;
    quint16 port;
    std::unique_ptr<PacedTcpListener> listener;
    QSslConfiguration tlsConfiguration;
    std::map<ServerConnection *, QPointer<ServerConnection>> connections;
    std::map<QString, int> connectionsPerAddress;
    quint64 acceptSerial = 0;
    bool starting = false;
    Generation generation;

    void accept(qintptr descriptor)
    {
        const QString addressKey = sanitizePeerHost(peerAddressOf(descriptor).toString());
        if (!makeRoomFor(addressKey)) {
            ::close(int(descriptor));
            return;
        }
        auto *socket = new QSslSocket();
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(int(descriptor));
            return;
        }
        auto *connection = new ServerConnection(context, socket, addressKey, ++acceptSerial,
            [this](ServerConnection *closed) { forget(closed); });
        connections.emplace(connection, connection);
        ++connectionsPerAddress[addressKey];
        connection->startHandshake(tlsConfiguration);
    }

    // An address at its cap gets no more. At the overall cap a newcomer may take the place of
    // the oldest connection that has not authenticated, of the address holding the most of
    // them (newcomerMayDisplace). Authenticated connections are never displaced.
    bool makeRoomFor(const QString &addressKey)
    {
        const SyncHttpServerLimits &limits = context->limits;
        const auto perAddress = connectionsPerAddress.find(addressKey);
        if (perAddress != connectionsPerAddress.end()
            && perAddress->second >= limits.maxConnectionsPerAddress)
            return false;
        if (int(connections.size()) < limits.maxConnections)
            return true;

        struct Strangers {
            int count = 0;
            ServerConnection *oldest = nullptr;
        };
        std::map<QString, Strangers> byAddress;
        for (const auto &[raw, guarded] : connections) {
            if (!guarded || guarded->isAuthenticated() || !guarded->isOpen())
                continue;
            Strangers &strangers = byAddress[guarded->addressKey()];
            ++strangers.count;
            if (!strangers.oldest || guarded->serial() < strangers.oldest->serial())
                strangers.oldest = guarded;
        }
        const Strangers *busiest = nullptr;
        for (const auto &[address, strangers] : byAddress) {
            if (!busiest || strangers.count > busiest->count)
                busiest = &strangers;
        }
        const auto own = byAddress.find(addressKey);
        if (!busiest
            || !newcomerMayDisplace(
                {own == byAddress.end() ? 0 : own->second.count, busiest->count}))
            return false;
        busiest->oldest->close();
        return true;
    }

    void forget(ServerConnection *connection)
    {
        if (connections.erase(connection) == 0)
            return;
        auto it = connectionsPerAddress.find(connection->addressKey());
        if (it != connectionsPerAddress.end() && --it->second <= 0)
            connectionsPerAddress.erase(it);
    }

    void dropConnections()
    {
        auto open = std::exchange(connections, {});
        connectionsPerAddress.clear();
        for (auto &[raw, guarded] : open) {
            if (guarded)
                guarded->close();
        }
    }
};

SyncHttpServer::SyncHttpServer(DeviceIdentity identity, SyncPeerRequestHandlers handlers,
    Scheduler &scheduler, quint16 port, SyncHttpServerLimits limits)
    : _impl(std::make_unique<Impl>())
{
    _impl->context = std::make_shared<ServerContext>(
        ServerContext {std::move(identity), std::move(handlers), limits, &scheduler});
    _impl->port = port;
    keepStreamBuffersResident();
}

SyncHttpServer::~SyncHttpServer()
{
    stop();
}

QCoro::Task<void> SyncHttpServer::start(QString certificatePem, QString privateKeyPem)
{
    Impl *impl = _impl.get();
    if (impl->listener || impl->starting)
        co_return;
    const auto configuration = serverTlsConfiguration(certificatePem, privateKeyPem);
    if (!configuration)
        throw SyncFormatException(
            QStringLiteral("The device certificate or private key could not be loaded."));

    impl->starting = true;
    impl->tlsConfiguration = *configuration;
    // Stopped or destroyed while waiting to bind again: this start is abandoned.
    const Generation::Stamp run = impl->generation.stamp();

    QString lastError;
    for (const QHostAddress &address :
        {QHostAddress(QHostAddress::Any), QHostAddress(QHostAddress::AnyIPv4)}) {
        for (int attempt = 1; attempt <= kBindAttemptsPerAddress; ++attempt) {
            // Accepted sockets reach the server before any TLS work, so that the caps apply first.
            auto listener = std::make_unique<PacedTcpListener>(
                [impl](qintptr descriptor) { impl->accept(descriptor); });
            if (listener->listen(address, impl->port)) {
                impl->listener = std::move(listener);
                impl->starting = false;
                co_return;
            }
            lastError = listener->errorString();
            if (!isAddressInUseSocketError(listener->serverError(), lastError)
                || attempt == kBindAttemptsPerAddress)
                break;
            co_await delay(*impl->context->scheduler, impl->context->limits.bindRetryDelayMs);
            if (!run)
                co_return;
        }
    }
    impl->starting = false;
    throw SyncSocketException(QStringLiteral("Failed to bind the peer API on port %1: %2")
                                  .arg(QString::number(impl->port), lastError));
}

void SyncHttpServer::stop()
{
    _impl->generation.advance();
    _impl->starting = false;
    if (!_impl->listener)
        return;
    _impl->listener->close();
    _impl->listener.reset();
    _impl->dropConnections();
}

bool SyncHttpServer::isRunning() const
{
    return _impl->listener != nullptr;
}

quint16 SyncHttpServer::serverPort() const
{
    return _impl->listener ? _impl->listener->serverPort() : 0;
}

QHostAddress SyncHttpServer::serverAddress() const
{
    return _impl->listener ? _impl->listener->serverAddress() : QHostAddress();
}

int SyncHttpServer::openConnectionCount() const
{
    return int(_impl->connections.size());
}

} // namespace paxlume
