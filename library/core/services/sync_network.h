#pragma once

// The peer HTTPS API: SyncHttpServer answers other devices, SyncHttpClient calls them.
//
// Wire protocol (both sides): HTTPS with each device's self-signed certificate, pinned by the
// SHA-256 of its DER. Every request carries "x-paxlume-protocol: 2"; authenticated routes add
// "x-paxlume-device-id" and "x-paxlume-token" (the pair token). The server checks, in this
// order and before reading a body byte: the protocol header (else 426
// {"error":"protocol_mismatch","expected":2}), then the token (else 401
// {"error":"unauthorized"}); then it reads at most 524,288 bytes of JSON object body.

#include "core/domain/entities/sync_entities.h"
#include "core/services/sync_exceptions.h"

#include <QHostAddress>
#include <QString>

#include <QCoro/QCoroAsyncGenerator>
#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace paxlume {

class Scheduler;

inline constexpr quint16 defaultPeerApiPort = 49876;

// One outgoing file as the download route serves it (built by the engine).
struct ServedTransferFile {
    // When present the answer carries "content-length: fileSizeBytes".
    std::optional<QString> path;
    // The content in order. Pulled one chunk at a time, only as fast as the receiver takes it.
    QCoro::AsyncGenerator<QByteArray> stream;
    QString fileName;
    qint64 fileSizeBytes = 0;
    // Lower-case hexadecimal; may be empty.
    QString checksumSha256;
    // None sends "application/octet-stream".
    std::optional<QString> contentType;

    // After each chunk is handed to the answer: (bytes sent so far, fileSizeBytes).
    std::function<void(qint64, qint64)> onProgress;
    // Once, with the SHA-256 of what was streamed, when the whole stream was read.
    std::function<QCoro::Task<void>(QString)> onDigest;
    // Exactly once at the end: true after a full read, false when the receiver went away or
    // the stream failed.
    std::function<QCoro::Task<void>(bool)> onComplete;
};

// The content of a local file in chunks of up to `chunkSize` bytes; a read failure ends the
// stream with a SyncSocketException.
QCoro::AsyncGenerator<QByteArray> readFileChunks(QString path, qint64 chunkSize = 256 * 1024);

// What the server hands to the engine. Callbacks signal refusals and failures with a
// SyncException (usually HttpException); anything else they throw is a defect and is answered
// with a bare 500.
struct SyncHttpServerCallbacks {
    std::function<QCoro::Task<void>(DeviceIdentity requester, QString sessionId, QString secret,
                                    QString accountEmail, std::optional<QString> accountUserId,
                                    std::optional<QString> credentialHash)>
        onAccountLinkApprove;
    std::function<QCoro::Task<PairingSession>(DeviceIdentity requester, QString remoteHost,
                                              qint64 requesterPort)>
        onPairRequest;
    std::function<QCoro::Task<void>(DeviceIdentity responder, QString remoteHost,
                                    qint64 responderPort, QString sessionId, QString code,
                                    QString responderToken)>
        onPairAccept;
    std::function<QCoro::Task<void>(QString sessionId)> onPairReject;
    std::function<QCoro::Task<void>(QString sessionId)> onPairCancel;
    std::function<QCoro::Task<void>(QString senderDeviceId)> onPairUnpair;
    std::function<QCoro::Task<void>(ClipboardSyncEvent event, QString senderDeviceId)>
        onClipboardPush;
    std::function<QCoro::Task<void>(FileTransferOffer offer, QString senderDeviceId)> onFileOffer;
    std::function<QCoro::Task<void>(QString transferId, TransferPhase phase,
                                    QString senderDeviceId, std::optional<QString> message,
                                    std::optional<qint64> bytesTransferred,
                                    std::optional<qint64> totalBytes)>
        onFileTransferStatus;
    std::function<QCoro::Task<ServedTransferFile>(QString transferId, QString requesterDeviceId)>
        onFileDownload;
    std::function<QCoro::Task<bool>(bool paused, QString senderDeviceId)> onPauseSyncRequest;
    // Both answer at once, so the checks see the engine's state of that moment.
    std::function<bool()> isPaused;
    std::function<bool(QString deviceId, QString token)> validateToken;
};

// Limits that hold before anything from an unauthenticated host is buffered. The defaults are
// the production values; tests may shorten the deadlines.
struct SyncHttpServerLimits {
    // A head this large is far beyond any real client's (ours sends well under 1 KiB).
    quint32 maxHeadBytes = 16 * 1024;
    // The largest request body of the protocol (a clipboard text is at most 262,144 UTF-8
    // bytes, JSON escaping can double it).
    qint64 maxBodyBytes = 524'288;
    // Phones and desktops behind one address open a fresh connection per call; a flush to one
    // peer can run dozens at once.
    int maxConnections = 128;
    int maxConnectionsPerAddress = 32;
    int handshakeTimeoutMs = 10'000;
    // Waiting for a request head, also between the requests of a kept-alive connection.
    int idleTimeoutMs = 30'000;
    // From the first byte of a request to the end of its body.
    int requestTimeoutMs = 30'000;
    // After an answer given without reading the body: unread input is drained until the peer
    // has sent nothing for lingerQuietMs (at most lingerTimeoutMs), so that it reads the answer
    // instead of a reset provoked by its late bytes.
    int lingerQuietMs = 200;
    int lingerTimeoutMs = 2'000;
    // Refill a download only while less than this is waiting to be sent.
    qint64 writeBufferBytes = 256 * 1024;
    // Between bind attempts while the port is in use.
    int bindRetryDelayMs = 150;
};

class SyncHttpServer {
public:
    // `scheduler` (which must outlive the server) times the deadlines and gives the clock of
    // the "ts" members.
    SyncHttpServer(DeviceIdentity identity, SyncHttpServerCallbacks callbacks, Scheduler &scheduler,
                   quint16 port = defaultPeerApiPort, SyncHttpServerLimits limits = {});
    ~SyncHttpServer();
    SyncHttpServer(const SyncHttpServer &) = delete;
    SyncHttpServer &operator=(const SyncHttpServer &) = delete;

    // Binds [::]:port (dual-stack), then 0.0.0.0:port, each up to 6 attempts 150 ms apart
    // while the address is in use. Does nothing when already running or starting. Fails with
    // SyncSocketException when no bind succeeds, SyncFormatException for unusable PEMs.
    QCoro::Task<void> start(QString certificatePem, QString privateKeyPem);
    // Closes the listener and drops every open connection; does nothing when stopped.
    void stop();

    bool isRunning() const;
    // The bound port (useful when constructed with port 0); 0 when not running.
    quint16 serverPort() const;
    // The address that was bound: Any (dual-stack) or AnyIPv4 after the fallback.
    QHostAddress serverAddress() const;
    int openConnectionCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// ---------------------------------------------------------------------------------------------
// Client

// Name resolution for candidate addresses. A failed lookup gives an empty list.
class HostResolver {
public:
    virtual ~HostResolver() = default;
    virtual QCoro::Task<QList<QHostAddress>> lookup(QString host) = 0;
};

// QHostInfo, any address family.
class SystemHostResolver final : public HostResolver {
public:
    QCoro::Task<QList<QHostAddress>> lookup(QString host) override;
};

struct PeerHealthStatus {
    QString deviceId;
    QString platform;
    bool paused = false;
    std::optional<QString> accountFingerprint;

    // Missing members read as "", false and none; accountFingerprint is trimmed and none when
    // empty after trimming.
    static PeerHealthStatus fromJson(const Json &json);
};

enum class PeerHealthProbeFailure { unauthorized, identityMismatch, offline };

// Either a status or a failure, never both.
using PeerHealthProbeResult = std::variant<PeerHealthStatus, PeerHealthProbeFailure>;

} // namespace paxlume
