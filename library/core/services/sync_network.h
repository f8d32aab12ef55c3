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
#include "core/services/sync_peer_requests.h"
#include "core/services/transfer/native_transfer_downloader.h"
#include "core/services/transfer/transfer_download_handle.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <QCoroAsyncGenerator>
#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace paxlume {

class Scheduler;

namespace sync_network_detail {
struct ClientState;
}

inline constexpr quint16 kDefaultPeerApiPort = 49876;

// The content of a local file in chunks of up to `chunkSize` bytes; a read failure ends the
// stream with a SyncSocketException.
QCoro::AsyncGenerator<QByteArray> readFileChunks(
    QString path, qint64 chunkSize = qint64(256) * 1024);

// Limits that hold before anything from an unauthenticated host is buffered. The defaults are
// the production values; tests may shorten the deadlines.
struct SyncHttpServerLimits {
    // A head this large is far beyond any real client's (ours sends well under 1 KiB).
    quint32 maxHeadBytes = 16 * 1024;
    // The largest request body of the protocol (a clipboard text is at most 262,144 UTF-8
    // bytes, JSON escaping can double it).
    qint64 maxBodyBytes = 524'288;
    // Phones and desktops behind one address open a fresh connection per call; a flush to one
    // peer can run dozens at once. At the overall cap a newcomer from a quiet address displaces
    // the oldest connection that has not authenticated of the address holding the most of them
    // (newcomerMayDisplace); connections that passed the token check are never displaced.
    int maxConnections = 128;
    int maxConnectionsPerAddress = 32;
    int handshakeTimeoutMs = 5'000;
    // Waiting for a request head on a connection that no request has authenticated yet.
    int unauthenticatedIdleTimeoutMs = 10'000;
    // Waiting for a request head between the requests of an authenticated kept-alive connection.
    int idleTimeoutMs = 30'000;
    // From the first byte of a request to the end of its body.
    int requestTimeoutMs = 30'000;
    // After an answer given without reading the body: unread input is drained until the peer
    // has sent nothing for lingerQuietMs (at most lingerTimeoutMs), so that it reads the answer
    // instead of a reset provoked by its late bytes.
    int lingerQuietMs = 200;
    int lingerTimeoutMs = 2'000;
    // Refill a download only while less than this is waiting to be sent.
    qint64 writeBufferBytes = qint64(256) * 1024;
    // Between bind attempts while the port is in use.
    int bindRetryDelayMs = 150;
};

// Serves the peer API with the engine's handlers; a handler that throws anything but a
// SyncException is answered with a bare 500.
class SyncHttpServer {
public:
    // `scheduler` (which must outlive the server) times the deadlines and gives the clock of
    // the "ts" members.
    SyncHttpServer(DeviceIdentity identity, SyncPeerRequestHandlers handlers, Scheduler &scheduler,
        quint16 port = kDefaultPeerApiPort, SyncHttpServerLimits limits = {});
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

// What GET /identity answered, beside the fingerprint of the certificate that the TLS handshake
// of that same connection presented. Only the latter is proven: the body's certFingerprint is
// whatever the answering host chose to write.
struct PresentedIdentity {
    DeviceIdentity identity;
    QString presentedFingerprint;
};

// Either a status or a failure, never both.
using PeerHealthProbeResult = std::variant<PeerHealthStatus, PeerHealthProbeFailure>;

// One download of an accepted incoming transfer (SyncHttpClient::downloadFile). The direct
// route's port, token and secure flag and the checksum come from the transfer's offer.
struct TransferDownloadRequest {
    // Chosen by the engine, never by the sender: the answer's file name plays no part.
    QString destinationPath;
    std::optional<qint64> directDownloadPort;
    bool directDownloadSecure = true;
    std::optional<QString> directDownloadToken;
    TransferDownloadHandle handle;
    // (bytes received, the declared size or, without one, the bytes received).
    DownloadProgressCallback onProgress;
    PairedPeer peer;
    QString transferId;
    // The offer's SHA-256: the plain direct route is taken only with one (its bytes are
    // unauthenticated, so the file must be checked against the authenticated offer).
    QString offeredChecksumSha256;
    // The offer's declared size. The plain direct route is bounded by it: the native download
    // is cancelled (its partial file deleted) the moment its progress passes it, so that a
    // sender on plain HTTP cannot fill the disk. None leaves that route unbounded.
    std::optional<qint64> offeredFileSizeBytes;
    // The host's native download client for the plain direct route; none skips that route.
    std::shared_ptr<NativeTransferDownloader> nativeDownloader;
};

// Calls the peer API of other devices.
//
// Every attempt is a fresh TLS connection, closed forcibly when the attempt ends, whose peer
// certificate must match the expected fingerprint before a byte of the request is written.
// A host is expanded into candidate addresses (cached 30 s per host, the address that
// answered first); each candidate gets three bounded steps: connect and handshake, send and
// receive the answer's head, read its body. Failures carry fixed texts that the engine
// recognises by their words.
//
// Calls fail with SyncException subclasses: HttpException for a non-2xx answer, a pinning or
// handshake failure and a refused pairing identity; SyncTransportException when every
// candidate of a POST failed for a transport reason; a GET reports its last candidate's failure
// as it is. An answer that is valid JSON but not an object is a defect (JsonFormatError).
class SyncHttpClient {
public:
    struct CacheEntry {
        QStringList hosts;
        qint64 resolvedAtMs = 0;
    };

    // `scheduler` bounds the steps and gives the clock of the host cache; it must outlive every
    // call that close() has not ended. Dropping the client while calls run is safe: they finish
    // on their own state.
    // `apiPort` is this device's own peer-API port, announced in pairing requests and
    // acceptances so that the peer can call back.
    SyncHttpClient(DeviceIdentity ownIdentity, Scheduler &scheduler,
        std::shared_ptr<HostResolver> resolver = std::make_shared<SystemHostResolver>(),
        quint16 apiPort = kDefaultPeerApiPort);
    ~SyncHttpClient();
    SyncHttpClient(const SyncHttpClient &) = delete;
    SyncHttpClient &operator=(const SyncHttpClient &) = delete;

    // Ends the client before its scheduler goes away: every call in flight fails at once with
    // SyncSocketException "The peer client was closed." (a download too), later calls fail the
    // same way at their start, and none touches the scheduler or the resolver again. Completes
    // once every call has returned to its caller. Idempotent.
    QCoro::Task<void> close();
    bool hasCallsInFlight() const;

    QCoro::Task<PeerHealthStatus> fetchHealth(PairedPeer peer);
    // Never fails for a transport reason: unauthorized for a 401, identityMismatch only when
    // the peer presented a certificate other than the pinned one, offline otherwise.
    QCoro::Task<PeerHealthProbeResult> probeHealth(PairedPeer peer);
    QCoro::Task<PresentedIdentity> fetchDiscoveredIdentity(
        QString expectedFingerprint, QString host, qint64 port);
    QCoro::Task<PairingSession> requestPairing(
        QString expectedFingerprint, QString expectedPeerDeviceId, QString host, qint64 port);
    QCoro::Task<void> acceptPairing(QString code, QString expectedFingerprint,
        QString expectedPeerDeviceId, QString host, qint64 port, QString responderToken,
        QString sessionId);
    QCoro::Task<void> rejectPairing(
        QString expectedFingerprint, QString host, qint64 port, QString sessionId);
    QCoro::Task<void> cancelPairing(
        QString expectedFingerprint, QString host, qint64 port, QString sessionId);
    QCoro::Task<void> unpairPeer(PairedPeer peer);
    QCoro::Task<void> pushClipboard(ClipboardSyncEvent event, PairedPeer peer);
    QCoro::Task<void> offerFile(FileTransferOffer offer, PairedPeer peer);
    QCoro::Task<void> updateFileTransferStatus(PairedPeer peer, QString transferId,
        TransferPhase phase, std::optional<QString> message = std::nullopt,
        std::optional<qint64> bytesTransferred = std::nullopt,
        std::optional<qint64> totalBytes = std::nullopt);
    // The answer's "paused", false when missing.
    QCoro::Task<bool> setRemotePause(PairedPeer peer, bool paused);

    // With a host: forgets the entry of that host; without: empties the cache.
    void clearHostCache(std::optional<QString> host = std::nullopt);
    // The cached entry of a host (tests and diagnostics).
    std::optional<CacheEntry> cachedHosts(const QString &host) const;

    // Downloads the file of an accepted transfer into the destination: over the sender's
    // direct route when the offer announced one (a port above 0 and a token), else or when it
    // fails, over the peer API's download route; one candidate list serves both. Opening a
    // connection and waiting for the answer's head are bounded by 300 s each, the body is not.
    // A failed attempt leaves no file behind. Fails with TransferCancelledException ("Transfer
    // cancelled.") once the handle is cancelled, at once and without trying anything further;
    // otherwise with the peer API route's failure.
    QCoro::Task<DownloadedTransferFile> downloadFile(TransferDownloadRequest request);

private:
    std::shared_ptr<sync_network_detail::ClientState> _state;
};

} // namespace paxlume
