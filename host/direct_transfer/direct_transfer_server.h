#pragma once

// The direct-transfer server: serves a registered file over plain HTTP/1.1, one GET per
// connection on "/native-transfer/<transferId>", only with the route's token and the id of the
// one device the file is meant for. One listener on all interfaces (IPv4 and IPv6) and an
// ephemeral port serves every route, from the first registration until the host quits.
//
// Everything runs on the main loop. The listener is open to the local network, so whatever a
// client sends is bounded before it is buffered: the head (32 KiB, read in pieces of 8 KiB), the
// time to send it (10 s), the number of open connections; bytes after the head are never read.
// The body goes out in 512 KiB pieces, the next read from the file once the last has left the
// socket, so a slow reader costs one piece of memory. Tokens, heads and paths are never logged.

#include "host/direct_transfer/direct_transfer_http.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

class QTcpServer;

namespace paxlume {
class MethodReply;
} // namespace paxlume

namespace paxlume::host {

class MethodTable;

struct DirectTransferServerOptions {
    // From accept to the whole head; a connection still sending its head then is closed.
    std::chrono::milliseconds headDeadline {10'000};
    // After the answer, how long the peer may take to close its side (its bytes are dropped).
    std::chrono::milliseconds lingerDeadline {5'000};
    // Connections beyond this many open ones are closed at once.
    int maxConnections = 64;
};

// One served file.
struct DirectTransferRoute {
    QString sourcePath;
    QString fileName;
    qint64 fileSizeBytes = 0;
    QString targetDeviceId;
    std::optional<QString> mimeType;
    std::optional<QString> checksumSha256;
    QString token;
};

// A registration that failed: domain "paxlume.directTransfer" with its code, or the listener's
// own error (code 0).
struct DirectTransferFailure {
    int code = 0;
    QString description;
};

class DirectTransferServer : public QObject {
    Q_OBJECT

public:
    using Options = DirectTransferServerOptions;

    static constexpr qint64 kReadPieceBytes = 8192;
    static constexpr qint64 kMaxHeadBytes = 32 * 1024;
    static constexpr qint64 kBodyPieceBytes = 512 * 1024;

    explicit DirectTransferServer(Options options = {}, QObject *parent = nullptr);
    ~DirectTransferServer() override;

    // Registers (or replaces) the route of `transferId` with a new token; `route.token` is not
    // read. Starts the listener the first time. Gives {"port", "token", "secure": false}.
    std::variant<QVariantMap, DirectTransferFailure> registerTransfer(
        const QString &transferId, DirectTransferRoute route);
    void unregisterTransfer(const QString &transferId);

    // Stops listening and ends every open connection (the host quits).
    void close();

    // The listener's port, 0 while there is none.
    quint16 port() const;
    int openConnections() const { return _openConnections; }

    // "registerDirectTransfer" and "unregisterDirectTransfer" on "paxlume/file_ingress".
    void addMethods(MethodTable &table);

private:
    class Connection;
    friend class Connection;

    std::variant<quint16, DirectTransferFailure> _ensureListener();
    void _acceptPending();
    const DirectTransferRoute *_route(const QString &transferId) const;

    Options _options;
    std::unique_ptr<QTcpServer> _listener;
    QHash<QString, DirectTransferRoute> _routes;
    int _openConnections = 0;
};

// The arguments of "registerDirectTransfer" as the channel reads them.
void handleRegisterDirectTransfer(
    DirectTransferServer &server, const QVariant &arguments, MethodReply reply);

} // namespace paxlume::host
