// SyncHttpClient::downloadFile: the file of an accepted incoming transfer, by the sender's direct
// route or its peer API, streamed into the destination file.
//
// Routes, in order, over one candidate list:
//   1. direct, when the offer announced a port and a token:
//      secure: pinned HTTPS GET /native-transfer/<id> on the direct port, with
//              "x-paxlume-device-id" and "x-paxlume-transfer-token";
//      plain:  the same GET over HTTP/1.1 through the host's native download client, only when
//              the offer announced a SHA-256 (plain HTTP carries the token in the clear and its
//              bytes are unauthenticated; the checksum, which came over the authenticated offer,
//              is what the engine then verifies the file against);
//   2. the peer API: pinned HTTPS GET /file/download/<id> with the pair token and protocol
//      header, when there is no direct route or it failed for any reason but a cancellation.

#include "core/services/sync_network.h"
#include "core/services/sync_network_client_detail.h"

#include "contract/peer_protocol.h"
#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "core/async/spawn.h"
#include "core/services/crypto_utils.h"
#include "core/services/http/http_codec.h"
#include "core/services/http/tls_pinning.h"
#include "core/services/transfer/stream_memory.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <limits>

namespace paxlume {

using namespace peer_protocol;

namespace {

// Opening the connection (TCP and TLS) and waiting for the answer's head are each bounded; a
// sender may need that long to prepare a large file. The body has no bound, so a slow link is
// never cut off.
constexpr qint64 kOpenStepBoundMs = 300'000;
constexpr qint64 kHeadStepBoundMs = 300'000;
constexpr quint32 kMaxDownloadAnswerHeadBytes = 16 * 1024;
// QSslSocket takes in no more decrypted input than this until it is read, and each read is
// written to the file before the next: the body never piles up in memory.
constexpr qint64 kDownloadSocketReadBufferBytes = 256 * 1024;
// The error answer of a failed download is a short JSON object or text; more is not read.
constexpr qsizetype kMaxErrorBodyBytes = 64 * 1024;

const QString kPrepareTimedOutText
    = QStringLiteral("Timed out waiting for the sender to prepare the file stream.");
const QString kNativeFailedText = QStringLiteral("Native direct transfer failed.");
const QString kNativeNoResultText = QStringLiteral("Native direct transfer returned no result.");
const QString kNativeOversizeText
    = QStringLiteral("Native direct transfer sent more than the offered file size.");

// A transfer id from a peer as exactly one path segment: every byte but letters, digits, "-",
// "_" and "~" is percent-encoded, dots too, so that no id can form "." or "..".
QString pathSegment(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, {}, "."));
}

// "host:port", an IPv6 literal in brackets.
QString authority(const QString &host, quint16 port)
{
    QUrl url;
    url.setHost(host);
    url.setPort(port);
    return url.authority(QUrl::FullyEncoded);
}

// The detail of a failed answer: the "error" member of a JSON object answer when it is a
// non-empty text, the whole body trimmed when it is not JSON; none for an empty or unreadable
// body or other JSON.
std::optional<QString> errorDetail(const std::optional<QByteArray> &body)
{
    if (!body || body->isEmpty() || !QByteArrayView(*body).isValidUtf8())
        return std::nullopt;
    Json value;
    try {
        value = parseJsonText(*body);
    } catch (const JsonFormatError &) {
        const QString trimmed = QString::fromUtf8(*body).trimmed();
        return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    }
    if (!value.is_object())
        return std::nullopt;
    const auto error = value.find("error");
    if (error == value.end() || !error->is_string()
        || error->get_ref<const std::string &>().empty())
        return std::nullopt;
    return fromStdString(error->get_ref<const std::string &>());
}

// The size the sender declared: "x-paxlume-file-size" when it is a decimal integer, else the
// content length, else -1.
qint64 declaredSize(const http::ResponseHead &head)
{
    if (const auto text = http::findField(head.fields, kFileSizeHeader)) {
        bool ok = false;
        const qint64 size = text->trimmed().toLongLong(&ok, 10);
        if (ok)
            return size;
    }
    if (head.contentLength)
        return qint64(std::min<std::uint64_t>(*head.contentLength, std::uint64_t(LLONG_MAX)));
    return -1;
}

// ---------------------------------------------------------------------------------------------

// One HTTPS attempt of a download: a pinned connection (one the client kept open to the sender
// when there is one), one GET, the answer's head within its bound, then the body handed over
// chunk by chunk as it arrives. Held by the download handle
// while it runs, so that a cancel drops the connection (closeForcibly) or ends the wait for the
// body (stop) at once. Every future settles exactly once; after a failure or the end of the body
// the connection is gone.
class PinnedFileFetch final : public sync_network_detail::PinnedAttempt,
                              public TransferDownloadHandle::Connection,
                              public TransferDownloadHandle::BodyListener {
public:
    // Takes each chunk of the body; a throw fails the body with that failure.
    using BodyConsumer = std::function<void(QByteArrayView chunk)>;

    PinnedFileFetch(const std::shared_ptr<sync_network_detail::ClientState> &client,
        QString candidate, quint16 port, QString expectedFingerprint, QByteArray requestBytes)
        : PinnedAttempt(client, std::move(candidate), port, std::move(expectedFingerprint),
            std::move(requestBytes))
        , _parser(kMaxDownloadAnswerHeadBytes)
    {
    }

    ~PinnedFileFetch() override { _closeAll(); }

    // Connects and sends the request; gives the answer's head. A step that runs out of time
    // fails with SyncTimeoutException.
    SharedFuture<http::ResponseHead> head()
    {
        _open(kOpenStepBoundMs, true);
        return _head.future();
    }

    // After the head: the body, without a time bound. Completes when the answer ends.
    SharedFuture<void> body(BodyConsumer consume)
    {
        _consume = std::move(consume);
        return _startBody();
    }

    // After the head: the body into the file. A body framed by its length or by the end of the
    // connection goes from the socket straight into the sink's buffer, without the parser; input
    // is taken only while the sink can take more, so a slow disk or hash holds the sender back.
    SharedFuture<void> bodyToFile(std::shared_ptr<TransferFileSink> sink)
    {
        _sink = std::move(sink);
        const http::ResponseHead &head = _parser.head();
        _direct = _parser.headComplete() && !_parser.isComplete() && !head.chunked;
        _directLeft = head.contentLength
            ? qint64(std::min<std::uint64_t>(*head.contentLength, std::uint64_t(LLONG_MAX)))
            : -1;
        return _startBody();
    }

    void closeForcibly() override { _fail(_connectionClosed()); }

    void stop() override
    {
        _failAll(std::make_exception_ptr(TransferDownloadHandle::cancelledFailure()));
    }

private:
    // headWait: reading up to the end of the head; held: the head is out, input waits in the
    // socket until body() is called; body: handing the body over; done: settled and closed.
    enum class Phase { connecting, headWait, held, body, done };

    SharedFuture<void> _startBody()
    {
        if (_phase == Phase::held) {
            _phase = Phase::body;
            // Bytes that came with the head, and whatever arrived since, are taken on the next
            // loop turn, as the socket would have delivered them.
            QMetaObject::invokeMethod(
                this, [this] { _resume(); }, Qt::QueuedConnection);
        }
        return _body.future();
    }

    void _onConnected() override
    {
        // Again in headWait when a kept connection turned out closed and a fresh one replaced
        // it: nothing of the answer had come.
        if ((_phase != Phase::connecting && _phase != Phase::headWait) || !_takeSocket())
            return;
        _phase = Phase::headWait;
        _sendRequest(kDownloadSocketReadBufferBytes, kHeadStepBoundMs);
    }

    void _onReadable() override
    {
        if (!_socket || (_phase != Phase::headWait && _phase != Phase::body))
            return;
        if (_phase == Phase::body && _direct) {
            _pumpDirect();
            return;
        }
        if (_phase == Phase::body && _waitingForRoom)
            return;
        _pending.append(_socket->readAll());
        _parse();
    }

    void _resume()
    {
        _onReadable();
        if (_phase == Phase::body && _inputEnded)
            _onEnd();
    }

    // Waits (once) until the sink can take more, then carries on reading.
    bool _holdForRoom()
    {
        if (!_sink || _sink->canTakeMore())
            return false;
        if (!_waitingForRoom) {
            _waitingForRoom = true;
            _sink->whenRoom([fetch = QPointer<PinnedFileFetch>(this)] {
                if (!fetch)
                    return;
                fetch->_waitingForRoom = false;
                fetch->_resume();
            });
        }
        return true;
    }

    // A body read past the parser: what came with the head first, then the socket's bytes until
    // the announced length or, without one, the end of the connection.
    void _pumpDirect()
    {
        if (_phase != Phase::body || _waitingForRoom)
            return;
        try {
            if (!_pending.isEmpty()) {
                const qsizetype part = _directLeft < 0
                    ? _pending.size()
                    : qsizetype(std::min<qint64>(_directLeft, _pending.size()));
                _sink->write(QByteArrayView(_pending).first(part));
                if (_directLeft > 0)
                    _directLeft -= part;
                _pending.clear();
            }
            while (_directLeft != 0 && _phase == Phase::body) {
                if (_holdForRoom())
                    return;
                const qint64 read = _sink->readFrom(
                    *_socket, _directLeft < 0 ? std::numeric_limits<qint64>::max() : _directLeft);
                if (read == 0)
                    break;
                if (_directLeft > 0)
                    _directLeft -= read;
            }
        } catch (...) {
            _failAll(std::current_exception());
            return;
        }
        if (_phase != Phase::body)
            return; // the progress callback cancelled the download
        if (_directLeft == 0) {
            _finishBody();
            return;
        }
        if (_inputEnded && _socket->bytesAvailable() == 0) {
            if (_directLeft < 0)
                _finishBody(); // the body ends with the connection
            else
                _failCutShort();
        }
    }

    void _parse()
    {
        while (_phase == Phase::headWait || _phase == Phase::body) {
            if (_phase == Phase::body && _holdForRoom())
                return;
            const http::ParseStep step = _parser.feed(_pending);
            _pending.remove(0, step.consumed);
            switch (step.event) {
            case http::ParseEvent::headComplete:
                _onHead();
                return;
            case http::ParseEvent::complete:
                if (_phase == Phase::headWait) {
                    // An answer without a body: body() will find the parser complete.
                    _onHead();
                    return;
                }
                if (_deliver())
                    _finishBody();
                return;
            case http::ParseEvent::failed:
                _failAll(std::make_exception_ptr(
                    HttpException(QStringLiteral("The sender sent an invalid HTTP answer."))));
                return;
            case http::ParseEvent::bodyData:
            case http::ParseEvent::needMore:
                if (!_deliver() || step.consumed == 0 || _pending.isEmpty())
                    return;
                break;
            }
        }
    }

    void _onHead()
    {
        _stepTimer.cancel();
        _phase = Phase::held;
        _head.complete(_parser.head());
    }

    // Hands the parsed body bytes to the consumer; false when that ended the body.
    bool _deliver()
    {
        if (_phase != Phase::body)
            return true;
        const QByteArray chunk = _parser.takeBody();
        if (chunk.isEmpty())
            return true;
        try {
            if (_sink)
                _sink->write(chunk);
            else
                _consume(chunk);
        } catch (...) {
            _failAll(std::current_exception());
            return false;
        }
        // The consumer may have cancelled the download, which closed this fetch.
        return _phase == Phase::body;
    }

    void _finishBody()
    {
        _phase = Phase::done;
        if (_reusable())
            _release();
        else
            _closeAll();
        _body.complete();
    }

    // The answer ended by its own framing, the sender did not ask to close, and nothing follows.
    bool _reusable() const
    {
        const bool ended = _direct ? _directLeft == 0 : _parser.isComplete();
        return ended && _parser.head().keepAlive && _pending.isEmpty() && !_inputEnded && _socket
            && _socket->bytesAvailable() == 0;
    }

    // The socket was closed by the peer or broke.
    void _onClosed() override
    {
        if (!_socket || _inputEnded)
            return;
        _inputEnded = true;
        // While the head is held, the end is seen when body() resumes the reading.
        if (_phase == Phase::headWait || _phase == Phase::body) {
            _onReadable();
            _onEnd();
        }
    }

    // No more input will come: a body delimited by the end of the stream is complete now; any
    // other answer was cut short.
    void _onEnd()
    {
        if (_phase == Phase::body && _direct) {
            _pumpDirect();
            return;
        }
        if (_phase == Phase::body && _waitingForRoom)
            return; // the rest of the input is taken when the sink has room
        if (_phase == Phase::body && _parser.headComplete()) {
            const http::ParseStep step = _parser.finish();
            if (!_deliver())
                return;
            if (step.event == http::ParseEvent::complete) {
                _finishBody();
                return;
            }
        }
        if (_phase != Phase::headWait && _phase != Phase::body)
            return;
        _failCutShort();
    }

    void _failCutShort()
    {
        const QString reason = _socket->error() == QAbstractSocket::RemoteHostClosedError
            ? QStringLiteral("Connection closed before the answer ended")
            : _socket->errorString();
        _failAll(std::make_exception_ptr(
            SyncSocketException(QStringLiteral("%1, address = %2, port = %3")
                                    .arg(reason, _candidate, QString::number(_port)))));
    }

    void _fail(std::shared_ptr<const SyncException> failure) override
    {
        _failAll(failure ? sync_network_detail::toExceptionPtr(*failure)
                         : std::make_exception_ptr(SyncSocketException(
                             QStringLiteral("Connection failed, address = %1, port = %2")
                                 .arg(_candidate, QString::number(_port)))));
    }

    void _failAll(std::exception_ptr failure)
    {
        if (_phase == Phase::done)
            return;
        _phase = Phase::done;
        _closeAll();
        _head.fail(failure);
        _body.fail(failure);
    }

    http::ResponseParser _parser;
    Phase _phase = Phase::connecting;
    Completer<http::ResponseHead> _head;
    Completer<void> _body;
    BodyConsumer _consume;
    std::shared_ptr<TransferFileSink> _sink;
    // The body bypasses the parser; _directLeft is what its length still owes (-1: no length).
    bool _direct = false;
    qint64 _directLeft = -1;
    bool _waitingForRoom = false;
    QByteArray _pending;
    bool _inputEnded = false;
};

// ---------------------------------------------------------------------------------------------

// Everything one download needs, shared by its routes.
struct DownloadJob {
    TransferDownloadRequest request;
    QString ownDeviceId;
    std::shared_ptr<sync_network_detail::ClientState> client;
    QStringList candidates;
    // Puts the answering address first for this peer's host in the client's cache.
    std::function<void(const QString &candidate)> rememberAnswering;
};

struct HttpsRoute {
    qint64 port = 0;
    QString path; // percent-encoded, as sent
    http::Fields headers;
    QString expectedFingerprint;
};

QByteArray requestBytes(const HttpsRoute &route, const QString &candidate)
{
    http::Fields fields {{"host", authority(candidate, quint16(route.port)).toUtf8()}};
    fields.append(route.headers);
    fields.append(http::Field {"accept-encoding", "identity"});
    return http::serializeRequestHead("GET", route.path.toUtf8(), fields);
}

// An error answer's body, up to kMaxErrorBodyBytes; none when it is larger or cannot be read to
// its end.
QCoro::Task<std::optional<QByteArray>> readErrorBody(std::shared_ptr<PinnedFileFetch> fetch)
{
    auto collected = std::make_shared<QByteArray>();
    PinnedFileFetch::BodyConsumer collect = [collected](QByteArrayView chunk) {
        if (collected->size() + chunk.size() > kMaxErrorBodyBytes)
            throw HttpException(QStringLiteral("The error answer is too large."));
        collected->append(chunk);
    };
    const SharedFuture<void> received = fetch->body(std::move(collect));
    try {
        co_await received;
    } catch (const SyncException &) {
        co_return std::nullopt;
    }
    co_return *collected;
}

// One HTTPS GET of the file, over the candidates in turn until one delivers it.
QCoro::Task<DownloadedTransferFile> attemptRoute(
    std::shared_ptr<const DownloadJob> job, HttpsRoute route)
{
    const TransferDownloadHandle handle = job->request.handle;
    const QString &destination = job->request.destinationPath;
    std::shared_ptr<const SyncException> lastError;

    for (const QString &candidate : job->candidates) {
        handle.throwIfCancelled();

        std::shared_ptr<PinnedFileFetch> fetch;
        std::shared_ptr<TransferFileSink> sink;
        const auto cleanUp = [&] {
            if (sink)
                sink->discard();
            else
                QFile::remove(destination);
            handle.detach();
            if (fetch)
                fetch->closeForcibly();
        };

        try {
            const quint16 port = sync_network_detail::requirePort(candidate, route.port);
            sync_network_detail::throwIfClosed(*job->client);
            fetch.reset(new PinnedFileFetch(job->client, candidate, port, route.expectedFingerprint,
                            requestBytes(route, candidate)),
                DeleteLater());
            // Held from the start, not only during the body: a cancel while the sender is still
            // preparing the file then ends the wait at once instead of after up to 300 s.
            handle.attach(fetch, nullptr, nullptr);
            http::ResponseHead head;
            try {
                const SharedFuture<http::ResponseHead> answered = fetch->head();
                head = co_await answered;
            } catch (const SyncTimeoutException &) {
                if (!handle.isCancelled())
                    throw HttpException(kPrepareTimedOutText);
            }
            handle.throwIfCancelled();

            if (head.status < 200 || head.status > 299) {
                const std::optional<QString> detail = errorDetail(co_await readErrorBody(fetch));
                handle.throwIfCancelled();
                const QString failed = QStringLiteral("GET %1 failed (%2)")
                                           .arg(route.path, QString::number(head.status));
                throw HttpException(detail ? failed + QStringLiteral(": ") + *detail : failed);
            }

            const qint64 size = declaredSize(head);
            sink = TransferFileSink::open(destination, size, job->request.onProgress);
            handle.throwIfCancelled();

            handle.attach(fetch, sink, fetch);
            const SharedFuture<void> received = fetch->bodyToFile(sink);
            co_await received;
            handle.throwIfCancelled();

            sink->close();
            // The digest of what was written, computed while it was written.
            std::optional<QString> receivedSha256;
            try {
                const SharedFuture<QString> hashed = sink->digest();
                receivedSha256 = co_await hashed;
            } catch (const Sha256WorkerStopped &) {
            }
            handle.throwIfCancelled();
            if (!receivedSha256)
                throw TransferFileException(QStringLiteral("Cannot hash the received file."));
            handle.detach();
            job->rememberAnswering(candidate);
            // From here on the file stays.
            const qint64 fileSize = size < 1 ? QFileInfo(destination).size() : size;
            fetch->closeForcibly();
            co_return DownloadedTransferFile {destination, fileSize,
                QString::fromUtf8(
                    http::findField(head.fields, kFileSha256Header).value_or(QByteArray())),
                receivedSha256};
        } catch (const TransferCancelledException &) {
            cleanUp();
            throw;
        } catch (const SyncException &failure) {
            cleanUp();
            // However the wait ended (a dropped connection, a file closed under it), a
            // cancelled handle ends the download.
            handle.throwIfCancelled();
            lastError = failure.clone();
        } catch (...) {
            cleanUp();
            throw;
        }
    }

    if (lastError)
        lastError->raise();
    throw HttpException(QStringLiteral("GET %1 failed").arg(route.path));
}

// Ends the wait for a native download the moment the handle is cancelled, without waiting for
// the host's "transfer_cancelled" answer.
class NativeWait final : public TransferDownloadHandle::BodyListener {
public:
    explicit NativeWait(Completer<std::optional<NativeReceiveDownloadResult>> outcome)
        : _outcome(std::move(outcome))
    {
    }
    void stop() override
    {
        _outcome.fail(std::make_exception_ptr(TransferDownloadHandle::cancelledFailure()));
    }

private:
    Completer<std::optional<NativeReceiveDownloadResult>> _outcome;
};

// The native route carries no size of its own: the offer's declared size bounds it. The first
// progress past that size cancels the native download (the host deletes what it wrote) and marks
// the attempt as overrun; until then progress passes through.
DownloadProgressCallback boundedNativeProgress(const TransferDownloadRequest &request,
    std::shared_ptr<NativeTransferDownloader> downloader, QString requestId,
    std::shared_ptr<bool> overrun)
{
    return [onProgress = request.onProgress, limit = request.offeredFileSizeBytes,
               downloader = std::move(downloader), requestId = std::move(requestId),
               overrun = std::move(overrun)](qint64 received, qint64 total) {
        if (*overrun)
            return;
        if (limit && received > *limit) {
            *overrun = true;
            spawn(downloader->cancelDirectTransferDownload(requestId),
                QStringLiteral("cancel an oversized native download"));
            return;
        }
        if (onProgress)
            onProgress(received, total);
    };
}

// The plain-HTTP direct route through the host's native download client, over the candidates
// in turn.
QCoro::Task<DownloadedTransferFile> attemptNativeDirectRoute(
    std::shared_ptr<const DownloadJob> job, QString token)
{
    const TransferDownloadRequest &request = job->request;
    const TransferDownloadHandle handle = request.handle;
    const std::shared_ptr<NativeTransferDownloader> downloader = request.nativeDownloader;
    const qint64 port = *request.directDownloadPort;
    const QString path = QLatin1String(kNativeTransferPathPrefix) + pathSegment(request.transferId);
    std::shared_ptr<const SyncException> lastError;

    for (const QString &candidate : job->candidates) {
        // A new id for each attempt, so that a late event of an earlier one finds no callback.
        const QString requestId = request.transferId + QLatin1Char('@') + candidate
            + QLatin1Char(':') + QString::number(port) + QLatin1Char('@') + CryptoUtils::eventId();
        handle.setNativeCancel([downloader, requestId] {
            return downloader->cancelDirectTransferDownload(requestId);
        });
        if (handle.isCancelled()) {
            handle.detach();
            throw TransferDownloadHandle::cancelledFailure();
        }

        NativeDownloadRequest native;
        native.requestId = requestId;
        native.scheme = QStringLiteral("http");
        native.host = candidate;
        native.port = port;
        native.path = path;
        native.destinationPath = request.destinationPath;
        native.headers = {{QLatin1String(kDeviceIdHeader), job->ownDeviceId},
            {QLatin1String(kTransferTokenHeader), token}};

        const auto overrun = std::make_shared<bool>(false);
        Completer<std::optional<NativeReceiveDownloadResult>> outcome;
        const auto settled = outcome.future();
        detail::settleFrom(downloader->downloadDirectTransfer(std::move(native),
                               boundedNativeProgress(request, downloader, requestId, overrun)),
            outcome);
        handle.attach(nullptr, nullptr, std::make_shared<NativeWait>(std::move(outcome)));

        try {
            const std::optional<NativeReceiveDownloadResult> result = co_await settled;
            handle.throwIfCancelled();
            if (!result)
                throw HttpException(kNativeNoResultText);
            if (*overrun
                || (request.offeredFileSizeBytes
                    && result->fileSizeBytes > *request.offeredFileSizeBytes)) {
                // Finished before the cancel reached the host: the file goes here.
                QFile::remove(result->tempPath);
                throw HttpException(kNativeOversizeText);
            }
            job->rememberAnswering(candidate);
            handle.detach();
            co_return DownloadedTransferFile {
                result->tempPath, result->fileSizeBytes, result->checksumSha256, std::nullopt};
        } catch (const TransferCancelledException &) {
            handle.detach();
            throw;
        } catch (const NativeTransferDownloadError &error) {
            handle.detach();
            handle.throwIfCancelled();
            if (*overrun)
                lastError = std::make_shared<HttpException>(kNativeOversizeText);
            else if (error.code() == NativeTransferDownloadError::kCancelledCode)
                throw TransferDownloadHandle::cancelledFailure();
            else
                lastError = std::make_shared<HttpException>(
                    error.message().isEmpty() ? kNativeFailedText : error.message());
        } catch (const SyncException &failure) {
            handle.detach();
            lastError = failure.clone();
        } catch (...) {
            handle.detach();
            throw;
        }
    }

    if (lastError)
        lastError->raise();
    throw HttpException(QStringLiteral("GET %1 failed").arg(path));
}

// A SHA-256 as the offer carries it: 64 hexadecimal digits.
bool isSha256(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return pattern.match(text).hasMatch();
}

// The routes are built outside the coroutine: GCC 12 miscompiles braced initialiser lists
// inside one.
HttpsRoute secureDirectRoute(const DownloadJob &job)
{
    const TransferDownloadRequest &request = job.request;
    return HttpsRoute {request.directDownloadPort.value_or(0),
        QLatin1String(kNativeTransferPathPrefix) + pathSegment(request.transferId),
        {{kDeviceIdHeader, job.ownDeviceId.toUtf8()},
            {kTransferTokenHeader, request.directDownloadToken.value_or(QString()).toUtf8()}},
        request.peer.identity.certFingerprint};
}

HttpsRoute apiRoute(const DownloadJob &job)
{
    const TransferDownloadRequest &request = job.request;
    return HttpsRoute {request.peer.port,
        QLatin1String(kFileDownloadPathPrefix) + pathSegment(request.transferId),
        {{kDeviceIdHeader, job.ownDeviceId.toUtf8()}, {kTokenHeader, request.peer.token.toUtf8()},
            {kProtocolHeader, kProtocolVersion}},
        request.peer.identity.certFingerprint};
}

QCoro::Task<DownloadedTransferFile> runDownload(std::shared_ptr<const DownloadJob> job)
{
    const TransferDownloadRequest &request = job->request;
    const QString token = request.directDownloadToken.value_or(QString());
    if (request.directDownloadPort.value_or(0) > 0 && !token.isEmpty()) {
        std::optional<QCoro::Task<DownloadedTransferFile>> direct;
        if (request.directDownloadSecure)
            direct = attemptRoute(job, secureDirectRoute(*job));
        else if (request.nativeDownloader && isSha256(request.offeredChecksumSha256))
            direct = attemptNativeDirectRoute(job, token);
        if (direct) {
            try {
                co_return co_await std::move(*direct);
            } catch (const TransferCancelledException &) {
                throw;
            } catch (const SyncException &) {
                // Any other failure of the direct route leaves the peer API to try.
            }
        }
    }
    co_return co_await attemptRoute(job, apiRoute(*job));
}

} // namespace

QCoro::Task<DownloadedTransferFile> SyncHttpClient::downloadFile(TransferDownloadRequest request)
{
    keepStreamBuffersResident();
    const std::shared_ptr<sync_network_detail::ClientState> state = _state;
    const sync_network_detail::CallInFlight inFlight(state);
    auto job = std::make_shared<DownloadJob>();
    job->ownDeviceId = sync_network_detail::ownIdentity(*state).deviceId;
    job->client = state;
    job->candidates = co_await sync_network_detail::resolveCandidateHosts(state, request.peer.host);
    job->rememberAnswering = [state, host = request.peer.host, candidates = job->candidates](
                                 const QString &candidate) {
        sync_network_detail::rememberSuccessfulHost(*state, host, candidate, candidates);
    };
    job->request = std::move(request);
    co_return co_await runDownload(std::move(job));
}

} // namespace paxlume
