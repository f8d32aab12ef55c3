/*
 * Downloads files over HTTP or HTTPS straight to disk, keyed by request id, and sends events along
 * the way. start() checks the request, then a Download streams the body into a temporary file
 * beside the destination and renames it into place at the end. Success, failure and cancellation
 * all stop the transfer through _end(), answer the method call and leave through the client's
 * _ended(). _running maps ids to live downloads, while the client owns the objects as QObject
 * children, so an ended one can outlast its entry until the event loop deletes it.
 */
#include "host/direct_transfer/direct_transfer_download_client.h"

#include "channels/argument_reader.h"
#include "channels/method_reply.h"
#include "contract/host_channels.h"
#include "contract/peer_protocol.h"
#include "host/channel_registry.h"
#include "host/direct_transfer/whole_number.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

namespace paxlume::host {

namespace {

const QString kInvalidArgumentsText = QStringLiteral("Invalid direct transfer download arguments.");
const QString kTimedOutText = QStringLiteral("The request timed out.");
const QString kDestinationIsFolderText
    = QStringLiteral("The destination is a folder and cannot be replaced.");
const QString kFolderFailedText = QStringLiteral("Unable to create the destination folder.");

// Redirects are not followed, so a 302 arrives here as the final status and counts as a refusal.
bool isSuccessStatus(int status)
{
    return status >= 200 && status <= 299;
}

// Neither CR, LF nor NUL may reach a request line.
bool isSafeHeaderText(const QString &text)
{
    return !text.contains(QLatin1Char('\r')) && !text.contains(QLatin1Char('\n'))
        && !text.contains(QChar(0));
}

// Percent-decodes strictly: a "%" without two hexadecimal digits or bytes that are not UTF-8
// give nothing.
std::optional<QString> percentDecoded(const QByteArray &value)
{
    QByteArray bytes;
    bytes.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            bytes += value[i];
            continue;
        }
        if (i + 2 >= value.size() || !std::isxdigit(static_cast<unsigned char>(value[i + 1]))
            || !std::isxdigit(static_cast<unsigned char>(value[i + 2])))
            return std::nullopt;
        // Both digits were checked above, so the conversion cannot fail. Bytes are collected first
        // and decoded together because one character may span several escapes: "%C3%A9" becomes C3
        // A9, then "é".
        bytes += char(QByteArray(value.constData() + i + 1, 2).toInt(nullptr, 16));
        i += 2;
    }
    QStringDecoder decoder(QStringConverter::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The sender's name as one path component, or nothing when it offers no usable one.
std::optional<QString> usableFileName(const QByteArray &headerValue)
{
    const auto decoded = percentDecoded(headerValue);
    if (!decoded)
        return std::nullopt;
    // Cut after decoding, so that an encoded slash counts too: "a%2Fb.txt" gives "b.txt". Without
    // a slash lastIndexOf() is -1 and the whole name stays; "dir/" leaves an empty name, which is
    // refused below.
    const QString name = decoded->mid(decoded->lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QChar(0)))
        return std::nullopt;
    return name;
}

} // namespace

// -- Download -------------------------------------------------------------------------------------

class DirectTransferDownloadClient::Download : public QObject {
public:
    // _fileName is read from _request after the argument was moved into it, so _request has to
    // stay declared before _fileName. The destination's own name is the fallback when the sender
    // offers none.
    Download(DirectTransferDownloadClient &client, NativeDownloadRequest request, QString route,
        QUrl url, MethodReply reply)
        : QObject(&client)
        , _client(client)
        , _request(std::move(request))
        , _route(std::move(route))
        , _url(std::move(url))
        , _reply(std::move(reply))
        , _fileName(QFileInfo(_request.destinationPath).fileName())
    {
        _started.start();
    }

    const QString &requestId() const { return _request.requestId; }

    // Must run after the client has entered this object in _running: a folder or temporary file
    // that cannot be created fails right here, and _fail() removes that entry.
    void begin()
    {
        const QFileInfo destination(_request.destinationPath);
        const QString folder = destination.absolutePath();
        if (!QDir().mkpath(folder)) {
            _fail(kFolderFailedText);
            return;
        }
        // In the destination's folder because rename() cannot cross file systems. For "report.pdf"
        // the name is ".report.pdf.", six characters chosen by QTemporaryFile, then ".part".
        _temporary = std::make_unique<QTemporaryFile>(folder + QStringLiteral("/.")
            + destination.fileName() + QStringLiteral(".XXXXXX.part"));
        if (!_temporary->open()) {
            _fail(_temporary->errorString());
            return;
        }

        QNetworkRequest request(_url);
        for (auto it = _request.headers.cbegin(); it != _request.headers.cend(); ++it)
            request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
        // Also keeps Qt from decompressing: the counted bytes are the file's bytes.
        request.setRawHeader("Accept-Encoding", "identity");
        // With the manual policy a redirect is not followed, so the request headers go to no host
        // but the one asked for.
        request.setAttribute(
            QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(
            QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        // Limits the time without any transferred bytes; _totalTimer limits the whole download,
        // however steadily it flows.
        request.setTransferTimeout(int(_client._options.idleTimeout.count()));

        _network = _client._network.get(request);
        // Replies belong to the network manager by default. As a child, this one is deleted
        // together with its Download.
        _network->setParent(this);
        // Bounds memory: once the buffer is full, Qt stops reading from the socket until _drain()
        // takes bytes out.
        _network->setReadBufferSize(kReadBufferBytes);
        connect(_network, &QNetworkReply::metaDataChanged, this, &Download::_onHead);
        connect(_network, &QNetworkReply::readyRead, this, &Download::_drain);
        connect(_network, &QNetworkReply::finished, this, &Download::_onFinished);
        _totalTimer.setSingleShot(true);
        connect(&_totalTimer, &QTimer::timeout, this, [this] {
            // Set before abort(), which can emit finished() at once; _onFinished() reads the flag
            // to choose its answer.
            _timedOut = true;
            _network->abort();
        });
        _totalTimer.start(_client._options.totalTimeout);
    }

    // Does not answer by itself. The abort leads to _onFinished(), which sees _cancelled and
    // replies "transfer_cancelled".
    void cancel()
    {
        _cancelled = true;
        if (_network)
            _network->abort();
    }

private:
    void _event(const QString &stage, QVariantMap fields = {})
    {
        fields.insert(file_ingress_channel::kRequestId, _request.requestId);
        fields.insert(file_ingress_channel::kStage, stage);
        _client._sendEvent(fields);
    }

    int _status() const
    {
        return _network->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    void _emitHeaders(int status)
    {
        _event(file_ingress_channel::kHeadersStage,
            {{file_ingress_channel::kRoute, _route},
                {file_ingress_channel::kStatusCode, qint64(status)},
                {file_ingress_channel::kHandshakeMs, _started.elapsed()}});
    }

    // A refused answer is refused as soon as its head is in: its body is never read.
    void _onHead()
    {
        if (_ended || !_network->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            return;
        const int status = _status();
        if (!isSuccessStatus(status)) {
            _emitHeaders(status);
            _fail(QStringLiteral("GET failed (%1)").arg(status));
        }
    }

    // Moves everything buffered into the temporary file and sends one progress event per call, not
    // per piece. It runs on readyRead and once more from _onFinished() for the rest.
    void _drain()
    {
        if (_ended)
            return;
        bool read = false;
        while (_network->bytesAvailable() > 0) {
            const QByteArray piece = _network->read(kReadBufferBytes);
            // A short write, as on a full disk, fails the download; going on would leave a hole in
            // the file.
            if (_temporary->write(piece) != piece.size()) {
                _fail(_temporary->errorString());
                return;
            }
            _bytesReceived += piece.size();
            read = read || !piece.isEmpty();
        }
        // Nothing new, nothing to report. An empty file therefore completes without a first-byte
        // or progress event.
        if (!read)
            return;
        if (!_firstByte) {
            _firstByte = true;
            _event(file_ingress_channel::kFirstByteStage,
                {{file_ingress_channel::kRoute, _route},
                    {file_ingress_channel::kTtfbMs, _started.elapsed()}});
        }
        // A missing Content-Length converts to 0, so a total of 0 tells the listener that the size
        // is unknown.
        const qint64 expected = _network->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        _event(file_ingress_channel::kProgressStage,
            {{file_ingress_channel::kBytesReceived, _bytesReceived},
                {file_ingress_channel::kTotalBytes, expected >= 1 ? expected : qint64(0)}});
    }

    // The order of the tests matters. A cancel and a timeout both end in an aborted reply, so the
    // flag for cancel is read first. The status comes before the network error because Qt also
    // reports a 404 as an error, and the caller should get "GET failed (404)" instead of Qt's
    // text.
    void _onFinished()
    {
        if (_ended)
            return;
        _totalTimer.stop();
        if (_cancelled) {
            // A cancelled download sends no error event; only the method call is answered.
            _end();
            _reply.error(QStringLiteral("transfer_cancelled"), _network->errorString());
            _client._ended(this);
            return;
        }
        if (_timedOut || _network->error() == QNetworkReply::OperationCanceledError) {
            _fail(kTimedOutText);
            return;
        }
        const bool hasStatus
            = _network->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        if (hasStatus && !isSuccessStatus(_status())) {
            _onHead();
            return;
        }
        if (_network->error() != QNetworkReply::NoError) {
            _fail(_network->errorString());
            return;
        }
        // Bytes may still be buffered when the reply finishes. Writing them can fail and end the
        // download, hence the second look at _ended.
        _drain();
        if (_ended)
            return;
        _finish();
    }

    // Runs once the whole body has been written. Each failure before the rename leaves the
    // destination as it was, and _end() then removes the temporary file.
    void _finish()
    {
        _emitHeaders(_status());
        // The sender's name is only reported to the caller; the file itself goes to the requested
        // destination path whatever the header says.
        if (_network->hasRawHeader(peer_protocol::kFileNameHeader)) {
            if (const auto name
                = usableFileName(_network->rawHeader(peer_protocol::kFileNameHeader)))
                _fileName = *name;
        }
        // Handed on as the sender gave it, and empty when the header is absent.
        const QString checksum
            = QString::fromUtf8(_network->rawHeader(peer_protocol::kFileSha256Header));
        // Stays a null value when there is no usable type. Parameters are cut off: "text/plain;
        // charset=utf-8" gives "text/plain".
        QVariant mimeType;
        if (_network->hasRawHeader("Content-Type")) {
            const QByteArray type
                = _network->rawHeader("Content-Type").split(';').first().trimmed();
            if (!type.isEmpty())
                mimeType = QString::fromLatin1(type);
        }

        // Pushes out what QFile still buffers, so a write error shows up before the old file is
        // replaced.
        if (!_temporary->flush()) {
            _fail(_temporary->errorString());
            return;
        }
        const QFileInfo destination(_request.destinationPath);
        // A file or a symbolic link in the way is replaced; a folder never is.
        if (destination.isDir() && !destination.isSymLink()) {
            _fail(kDestinationIsFolderText);
            return;
        }
        // One step: the destination holds the old file or the whole new one, never a part.
        if (std::rename(QFile::encodeName(_temporary->fileName()).constData(),
                QFile::encodeName(_request.destinationPath).constData())
            != 0) {
            _fail(qt_error_string(errno));
            return;
        }
        // The temporary name no longer exists after the rename, so _end() must not try to remove
        // it.
        _temporary->setAutoRemove(false);

        const qint64 totalMs = _started.elapsed();
        const qint64 streamMs = std::max<qint64>(totalMs, 0);
        // Bytes per millisecond scaled to MiB per second: 10485760 bytes in 2000 ms give 5.00. A
        // time of 0 ms gives 0.00 and avoids the division.
        const double average
            = streamMs > 0 ? double(_bytesReceived) * 1000.0 / double(streamMs) / 1048576.0 : 0.0;
        _event(file_ingress_channel::kCompleteStage,
            {{file_ingress_channel::kRoute, _route},
                {file_ingress_channel::kBytesReceived, _bytesReceived},
                {file_ingress_channel::kTotalMs, totalMs},
                {file_ingress_channel::kStreamMs, streamMs},
                {file_ingress_channel::kAvgMBps, QString::asprintf("%.2f", average)}});
        // Stopped and closed before the reply, so the caller finds the temporary file object
        // already released when it hears of the success.
        _end();
        _reply.success(QVariantMap {
            {file_ingress_channel::kTempPath, _request.destinationPath},
            {file_ingress_channel::kFileName, _fileName},
            {file_ingress_channel::kFileSizeBytes, _bytesReceived},
            {file_ingress_channel::kChecksumSha256, checksum},
            {file_ingress_channel::kMimeType, mimeType},
        });
        _client._ended(this);
    }

    // The single way out for failures: an error event, then the error reply. The _ended test makes
    // a second call harmless, so callers need not know whether the download is already over, but
    // they must return after calling it.
    void _fail(const QString &description)
    {
        if (_ended)
            return;
        _event(file_ingress_channel::kErrorStage,
            {{file_ingress_channel::kRoute, _route}, {file_ingress_channel::kError, description}});
        _end();
        _reply.error(QStringLiteral("file_ingress_failed"), description);
        _client._ended(this);
    }

    // Stops the transfer and removes the temporary file (unless it was moved into place).
    void _end()
    {
        // Set first, since the slots test it before touching _temporary, which is null after this
        // method.
        _ended = true;
        _totalTimer.stop();
        if (_network) {
            _network->disconnect(this);
            // On a later turn: this may run inside one of the reply's own signals.
            if (_network->isRunning())
                QTimer::singleShot(0, _network, &QNetworkReply::abort);
        }
        _temporary.reset();
    }

    DirectTransferDownloadClient &_client;
    NativeDownloadRequest _request;
    QString _route;
    QUrl _url;
    MethodReply _reply;
    QString _fileName;
    QElapsedTimer _started;
    QTimer _totalTimer;
    // Null until begin() has sent the request; a failure before that reaches _end() without a
    // reply object, hence the tests for null.
    QNetworkReply *_network = nullptr;
    std::unique_ptr<QTemporaryFile> _temporary;
    qint64 _bytesReceived = 0;
    bool _firstByte = false;
    bool _cancelled = false;
    bool _timedOut = false;
    bool _ended = false;
};

// -- DirectTransferDownloadClient -----------------------------------------------------------------

DirectTransferDownloadClient::DirectTransferDownloadClient(
    EventSender sendEvent, Options options, QObject *parent)
    : QObject(parent)
    , _sendEvent(std::move(sendEvent))
    , _options(options)
{
    // Requests go straight to the given host, past any proxy set for the application or the
    // system.
    _network.setProxy(QNetworkProxy::NoProxy);
    _network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

// _running is emptied before the loop because each cancelled download calls _ended(), which would
// otherwise erase from the map being walked.
DirectTransferDownloadClient::~DirectTransferDownloadClient()
{
    // Each answers "transfer_cancelled"; then they go while the network manager still exists.
    for (Download *download : std::exchange(_running, {}))
        download->cancel();
    // Covers downloads that ended earlier and still wait for deleteLater(), since they are
    // children although no longer in _running.
    qDeleteAll(findChildren<Download *>(Qt::FindDirectChildrenOnly));
}

// Takes over the reply and answers it at once only when the request is refused; otherwise the
// Download answers when it ends.
void DirectTransferDownloadClient::start(NativeDownloadRequest request, MethodReply reply)
{
    bool valid = !request.requestId.isEmpty() && !request.host.isEmpty() && !request.path.isEmpty()
        && !request.destinationPath.isEmpty() && request.port > 0;
    for (auto it = request.headers.cbegin(); valid && it != request.headers.cend(); ++it)
        valid = !it.key().isEmpty() && isSafeHeaderText(it.key()) && isSafeHeaderText(it.value());
    if (!valid) {
        reply.badArguments(kInvalidArgumentsText);
        return;
    }
    // A repeated id replaces the earlier download, which is cancelled before the new one takes its
    // place in the map.
    cancel(request.requestId);

    // An IPv6 literal only forms a URL in brackets.
    QString host = request.host;
    // "fe80::1" becomes "[fe80::1]"; a host already in brackets is kept.
    if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    const QString route = request.scheme + QStringLiteral("://") + host + QLatin1Char(':')
        + QString::number(request.port) + request.path;
    // The parts are joined as text, so the parsed result is compared with what was asked for. Port
    // 80 with the path "1/x" would read as port 801 and is refused by the port test below. QUrl
    // lowercases the scheme, so "HTTP" passes as "http".
    const QUrl url(route, QUrl::StrictMode);
    const QString scheme = url.scheme();
    // Only HTTP: any other scheme would have the network layer read local files.
    if (!url.isValid() || url.host().isEmpty() || url.port() != request.port
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        reply.badArguments(kInvalidArgumentsText);
        return;
    }

    // Copied because the request is moved into the Download on the next line.
    const QString requestId = request.requestId;
    auto *download = new Download(*this, std::move(request), route, url, std::move(reply));
    _running.insert(requestId, download);
    download->begin();
}

void DirectTransferDownloadClient::cancel(const QString &requestId)
{
    if (requestId.isEmpty())
        return;
    // take() removes the entry before the abort, so the id is free at once and _ended() finds
    // nothing left to erase. An unknown id is ignored.
    if (Download *download = _running.take(requestId))
        download->cancel();
}

void DirectTransferDownloadClient::_ended(Download *download)
{
    const auto it = _running.constFind(download->requestId());
    // The id may by now belong to a newer download, so the entry goes only if it is this very
    // object.
    if (it != _running.constEnd() && *it == download)
        _running.erase(it);
    // Deferred because this is called from inside the download's own methods, which still have to
    // return.
    download->deleteLater();
}

void DirectTransferDownloadClient::addMethods(MethodTable &table)
{
    table.add(file_ingress_channel::kDownloadDirectTransfer,
        [this](const QVariant &arguments, MethodReply reply) {
            const ArgumentReader reader(arguments);
            const auto requestId = reader.string(file_ingress_channel::kRequestId);
            const auto scheme = reader.string(file_ingress_channel::kScheme);
            const auto host = reader.string(file_ingress_channel::kHost);
            const auto path = reader.string(file_ingress_channel::kPath);
            const auto destinationPath = reader.string(file_ingress_channel::kDestinationPath);
            const auto headers = reader.stringMap(file_ingress_channel::kHeaders);
            if (!requestId || !scheme || !host || !path || !destinationPath || !headers) {
                reply.badArguments(QStringLiteral("Missing direct transfer download arguments."));
                return;
            }
            // A missing or unusable port becomes 0, which start() refuses as an invalid argument.
            start({*requestId, *scheme, *host,
                      wholeNumber(reader, file_ingress_channel::kPort).value_or(0), *path,
                      *destinationPath, *headers},
                std::move(reply));
        });
    table.add(file_ingress_channel::kCancelDirectTransferDownload,
        [this](const QVariant &arguments, MethodReply reply) {
            // Without an id the string is empty and cancel() does nothing. The call succeeds
            // either way, also when no such download is running.
            cancel(ArgumentReader(arguments)
                       .string(file_ingress_channel::kRequestId)
                       .value_or(QString()));
            reply.success();
        });
}

} // namespace paxlume::host
