#include "host/direct_transfer/direct_transfer_server.h"

#include "channels/argument_reader.h"
#include "channels/method_reply.h"
#include "contract/host_channels.h"
#include "contract/peer_protocol.h"
#include "host/channel_registry.h"
#include "host/direct_transfer/whole_number.h"
#include "host/host_log.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUuid>

#include <array>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace paxlume::host {

namespace {

const QString kRequiredText
    = QStringLiteral("transferId, sourcePath, and targetDeviceId are required.");
const QString kNoPortText = QStringLiteral("Unable to determine direct transfer port.");

// A version-4 UUID from the system's random source, in upper case (36 characters).
QString newToken()
{
    std::array<quint32, 4> words {};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    QByteArray bytes(reinterpret_cast<const char *>(words.data()), 16);
    bytes[6] = char((bytes[6] & 0x0f) | 0x40);
    bytes[8] = char((bytes[8] & 0x3f) | 0x80);
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces).toUpper();
}

// Takes as long for every text of one length, wherever the first difference lies.
bool equalInConstantTime(const QString &given, const QString &expected)
{
    const QByteArray a = given.toUtf8();
    const QByteArray b = expected.toUtf8();
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Opens a regular file for reading without ever blocking: a FIFO or a device put in the file's
// place is refused instead of hanging the connection.
std::unique_ptr<QFile> openRegularFile(const QString &path)
{
    const int fd
        = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat status { };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    auto file = std::make_unique<QFile>();
    if (!file->open(
            fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return nullptr;
    }
    return file;
}

} // namespace

// -- Connection -----------------------------------------------------------------------------------

// One accepted connection: gathers the head, then answers with an error or with the file.
class DirectTransferServer::Connection : public QObject {
public:
    Connection(QTcpSocket *socket, DirectTransferServer &server)
        : QObject(&server)
        , _server(&server)
        , _socket(socket)
    {
        ++server._openConnections;
        _socket->setParent(this);
        // Qt reads no more than this ahead of us; what follows the head stays in the kernel.
        _socket->setReadBufferSize(kReadPieceBytes);
        connect(_socket, &QTcpSocket::readyRead, this, &Connection::_onReadyRead);
        connect(_socket, &QTcpSocket::bytesWritten, this, &Connection::_onBytesWritten);
        connect(_socket, &QTcpSocket::errorOccurred, this, &Connection::_onError);
        connect(_socket, &QTcpSocket::disconnected, this, &Connection::_end);
        _deadline.setSingleShot(true);
        connect(&_deadline, &QTimer::timeout, this, [this] {
            if (_stage == Stage::head || _stage == Stage::lingering)
                cancel();
        });
        _deadline.start(server._options.headDeadline);
        // Bytes may have arrived with the connection.
        QTimer::singleShot(0, this, &Connection::_onReadyRead);
    }

    ~Connection() override
    {
        if (_server)
            --_server->_openConnections;
    }

    // Drops the connection at once, the file unsent.
    void cancel()
    {
        _stage = Stage::closing;
        _file.reset();
        _socket->abort();
        _end();
    }

private:
    // head: gathering the request head; body: sending the file; flushing: the last bytes are
    // queued; lingering: our side is shut, the peer's bytes are read and dropped until it
    // closes too; closing: done.
    enum class Stage { head, body, flushing, lingering, closing };

    void _onReadyRead()
    {
        if (_stage == Stage::lingering) {
            while (_socket->bytesAvailable() > 0)
                _socket->skip(_socket->bytesAvailable());
            return;
        }
        if (_stage != Stage::head)
            return;
        while (_socket->bytesAvailable() > 0) {
            const qsizetype searchFrom = std::max<qsizetype>(0, _gathered.size() - 3);
            const qint64 room = kMaxHeadBytes - _gathered.size();
            _gathered += _socket->read(std::min(kReadPieceBytes, room));
            const qsizetype end = _gathered.indexOf(kDirectTransferHeadEnd, searchFrom);
            if (end >= 0) {
                _deadline.stop();
                _handleHead(QByteArrayView(_gathered).first(end));
                _gathered.clear();
                return;
            }
            if (_gathered.size() >= kMaxHeadBytes) {
                cancel();
                return;
            }
        }
    }

    void _handleHead(QByteArrayView head)
    {
        using namespace direct_transfer_text;
        auto parsed = parseDirectTransferHead(head);
        if (const auto *refusal = std::get_if<DirectTransferRefusal>(&parsed)) {
            _sendError(refusal->status, refusal->message);
            return;
        }
        const auto &request = std::get<DirectTransferRequest>(parsed);
        const DirectTransferRoute *route = _server->_route(request.transferId);
        if (!route) {
            _sendError(404, kTransferNotFound);
            return;
        }
        // One answer for a wrong token and a wrong device, so neither can be probed alone.
        const bool tokenMatches = equalInConstantTime(
            request.header(QLatin1StringView(peer_protocol::kTransferTokenHeader)), route->token);
        const bool deviceMatches = request.header(QLatin1StringView(peer_protocol::kDeviceIdHeader))
            == route->targetDeviceId;
        if (!tokenMatches || !deviceMatches) {
            _sendError(403, kUnauthorized);
            return;
        }
        if (!QFileInfo::exists(route->sourcePath)) {
            _sendError(404, kFileUnavailable);
            return;
        }
        _file = openRegularFile(route->sourcePath);
        if (!_file) {
            _sendError(500, kUnableToOpen);
            return;
        }
        _stage = Stage::body;
        _socket->write(directTransferSuccessHead(
            {route->fileName, route->fileSizeBytes, route->mimeType, route->checksumSha256}));
    }

    // The next piece goes out once the socket has handed the last one to the kernel.
    void _onBytesWritten()
    {
        if (_stage == Stage::flushing && _socket->bytesToWrite() == 0) {
            _linger();
            return;
        }
        if (_stage != Stage::body || _socket->bytesToWrite() > 0)
            return;
        _headSent = true;
        const QByteArray piece = _file->read(kBodyPieceBytes);
        // A read error ends the body short; the receiver sees fewer bytes than announced.
        if (_file->error() != QFileDevice::NoError) {
            cancel();
            return;
        }
        if (piece.isEmpty()) {
            _file.reset();
            // The end of the body.
            _finishSending();
            return;
        }
        _socket->write(piece);
    }

    void _sendError(int status, const QString &message)
    {
        _socket->write(directTransferErrorAnswer(status, message));
        _finishSending();
    }

    // Closing at once while the peer's bytes lie unread would reset the connection, and a reset
    // makes the peer's system drop what it has not read yet: the end of the answer. So once the
    // answer has left, only our side is shut; the peer's bytes are read and dropped until it
    // closes, for a bounded time.
    void _finishSending()
    {
        _stage = Stage::flushing;
        if (_socket->bytesToWrite() == 0)
            _linger();
    }

    void _linger()
    {
        _stage = Stage::lingering;
        ::shutdown(int(_socket->socketDescriptor()), SHUT_WR);
        _deadline.start(_server ? _server->_options.lingerDeadline : std::chrono::milliseconds(0));
        _onReadyRead();
    }

    void _onError(QAbstractSocket::SocketError error)
    {
        if (_stage == Stage::head && error != QAbstractSocket::RemoteHostClosedError)
            qCWarning(lcHost).noquote()
                << "Paxlume direct transfer request failed:" << _socket->errorString();
        else if (_stage == Stage::body && !_headSent)
            qCWarning(lcHost).noquote()
                << "Paxlume direct transfer header send failed:" << _socket->errorString();
        else if (_stage == Stage::body)
            qCWarning(lcHost).noquote()
                << "Paxlume direct transfer chunk failed:" << _socket->errorString();
        cancel();
    }

    void _end()
    {
        _file.reset();
        _stage = Stage::closing;
        if (!_ending) {
            _ending = true;
            deleteLater();
        }
    }

    QPointer<DirectTransferServer> _server;
    QTcpSocket *_socket;
    QTimer _deadline;
    QByteArray _gathered;
    std::unique_ptr<QFile> _file;
    Stage _stage = Stage::head;
    bool _headSent = false;
    bool _ending = false;
};

// -- DirectTransferServer -------------------------------------------------------------------------

DirectTransferServer::DirectTransferServer(Options options, QObject *parent)
    : QObject(parent)
    , _options(options)
{
}

DirectTransferServer::~DirectTransferServer()
{
    close();
}

quint16 DirectTransferServer::port() const
{
    return _listener && _listener->isListening() ? _listener->serverPort() : 0;
}

std::variant<QVariantMap, DirectTransferFailure> DirectTransferServer::registerTransfer(
    const QString &transferId, DirectTransferRoute route)
{
    if (transferId.isEmpty() || route.sourcePath.isEmpty() || route.targetDeviceId.isEmpty())
        return DirectTransferFailure {1, kRequiredText};
    const auto listening = _ensureListener();
    if (const auto *failure = std::get_if<DirectTransferFailure>(&listening))
        return *failure;
    route.token = newToken();
    const QString token = route.token;
    _routes.insert(transferId, std::move(route));
    return QVariantMap {
        {file_ingress_channel::kPort, qint64(std::get<quint16>(listening))},
        {file_ingress_channel::kToken, token},
        {file_ingress_channel::kSecure, false},
    };
}

void DirectTransferServer::unregisterTransfer(const QString &transferId)
{
    if (!transferId.isEmpty())
        _routes.remove(transferId);
}

const DirectTransferRoute *DirectTransferServer::_route(const QString &transferId) const
{
    const auto it = _routes.constFind(transferId);
    return it == _routes.constEnd() ? nullptr : &*it;
}

std::variant<quint16, DirectTransferFailure> DirectTransferServer::_ensureListener()
{
    if (const quint16 current = port(); current > 0)
        return current;
    _listener = std::make_unique<QTcpServer>();
    // The limit on open connections is ours; the kernel queue stays at its default.
    connect(
        _listener.get(), &QTcpServer::newConnection, this, &DirectTransferServer::_acceptPending);
    // Any is dual-stack: IPv4 and IPv6 on one socket.
    if (!_listener->listen(QHostAddress::Any, 0)) {
        const QString description = _listener->errorString();
        _listener.reset();
        return DirectTransferFailure {0, description};
    }
    const quint16 listeningPort = _listener->serverPort();
    if (listeningPort == 0) {
        _listener.reset();
        return DirectTransferFailure {2, kNoPortText};
    }
    qCInfo(lcHost) << "Paxlume direct transfer server listening on port" << listeningPort;
    return listeningPort;
}

void DirectTransferServer::_acceptPending()
{
    while (_listener && _listener->hasPendingConnections()) {
        QTcpSocket *socket = _listener->nextPendingConnection();
        if (_openConnections >= _options.maxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        new Connection(socket, *this);
    }
}

void DirectTransferServer::close()
{
    _listener.reset();
    for (Connection *connection : findChildren<Connection *>(Qt::FindDirectChildrenOnly))
        connection->cancel();
}

// -- Channel methods ------------------------------------------------------------------------------

void handleRegisterDirectTransfer(
    DirectTransferServer &server, const QVariant &arguments, MethodReply reply)
{
    const ArgumentReader reader(arguments);
    const auto transferId = reader.string(file_ingress_channel::kTransferId);
    const auto sourcePath = reader.string(file_ingress_channel::kSourcePath);
    const auto fileName = reader.string(file_ingress_channel::kFileName);
    const auto targetDeviceId = reader.string(file_ingress_channel::kTargetDeviceId);
    // The server speaks no TLS: the key material is required by the channel, then dropped.
    const bool hasKeyMaterial = reader.string(file_ingress_channel::kCertificatePem)
        && reader.string(file_ingress_channel::kPrivateKeyPem);
    if (!transferId || !sourcePath || !fileName || !targetDeviceId || !hasKeyMaterial) {
        reply.badArguments(QStringLiteral("Missing direct transfer arguments"));
        return;
    }
    DirectTransferRoute route;
    route.sourcePath = *sourcePath;
    route.fileName = *fileName;
    route.fileSizeBytes = wholeNumber(reader, file_ingress_channel::kFileSizeBytes).value_or(0);
    route.targetDeviceId = *targetDeviceId;
    route.mimeType = reader.string(file_ingress_channel::kMimeType);
    route.checksumSha256 = reader.string(file_ingress_channel::kChecksumSha256);
    auto outcome = server.registerTransfer(*transferId, std::move(route));
    if (const auto *failure = std::get_if<DirectTransferFailure>(&outcome)) {
        reply.error(QStringLiteral("direct_transfer_failed"),
            QStringLiteral("Unable to register direct transfer."), failure->description);
        return;
    }
    reply.success(std::get<QVariantMap>(outcome));
}

void DirectTransferServer::addMethods(MethodTable &table)
{
    table.add(file_ingress_channel::kRegisterDirectTransfer,
        [this](const QVariant &arguments, MethodReply reply) {
            handleRegisterDirectTransfer(*this, arguments, std::move(reply));
        });
    table.add(file_ingress_channel::kUnregisterDirectTransfer,
        [this](const QVariant &arguments, MethodReply reply) {
            unregisterTransfer(ArgumentReader(arguments)
                                   .string(file_ingress_channel::kTransferId)
                                   .value_or(QString()));
            reply.success();
        });
}

} // namespace paxlume::host
