#pragma once

// The engine's side of the peer transports: one set of hooks that both the peer HTTPS API
// (SyncHttpServer) and the control channel (SyncControlChannelService) call. The engine builds
// it once and hands each transport a copy; a transport calls only the hooks it serves and
// leaves the others alone, so a hook that no transport of a test needs may stay empty.

#include "core/domain/entities/sync_entities.h"

#include <QString>
#include <QStringList>

#include <QCoroAsyncGenerator>
#include <QCoroTask>

#include <functional>
#include <optional>

namespace paxlume {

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

// Request hooks signal refusals and failures with a SyncException (usually HttpException),
// which the transport answers as a failure; anything else they throw is a defect. The sender
// device id is always the peer that authenticated the request, never a claim of its body.
struct SyncPeerHandlers {
    // -- Both transports ------------------------------------------------------------------------

    // Both answer at once, so the checks see the engine's state of that moment.
    std::function<bool()> isPaused;
    // True when a paired peer has this id and this pair token; compares the token in constant
    // time. Asked only with a non-empty device id and token.
    std::function<bool(const QString &deviceId, const QString &token)> validateToken;

    std::function<QCoro::Task<void>(QString senderDeviceId)> onPairUnpair;
    std::function<QCoro::Task<void>(ClipboardSyncEvent event, QString senderDeviceId)>
        onClipboardPush;
    std::function<QCoro::Task<void>(FileTransferOffer offer, QString senderDeviceId)> onFileOffer;
    std::function<QCoro::Task<void>(QString transferId, TransferPhase phase, QString senderDeviceId,
        std::optional<QString> message, std::optional<qint64> bytesTransferred,
        std::optional<qint64> totalBytes)>
        onFileTransferStatus;
    // Gives the paused flag after handling the request.
    std::function<QCoro::Task<bool>(bool paused, QString senderDeviceId)> onPauseSyncRequest;

    // -- The peer HTTPS API only ----------------------------------------------------------------

    std::function<QCoro::Task<void>(DeviceIdentity requester, QString sessionId, QString secret,
        QString accountEmail, std::optional<QString> accountUserId,
        std::optional<QString> credentialHash)>
        onAccountLinkApprove;
    std::function<QCoro::Task<PairingSession>(
        DeviceIdentity requester, QString remoteHost, qint64 requesterPort)>
        onPairRequest;
    std::function<QCoro::Task<void>(DeviceIdentity responder, QString remoteHost,
        qint64 responderPort, QString sessionId, QString code, QString responderToken)>
        onPairAccept;
    std::function<QCoro::Task<void>(QString sessionId)> onPairReject;
    std::function<QCoro::Task<void>(QString sessionId)> onPairCancel;
    std::function<QCoro::Task<ServedTransferFile>(QString transferId, QString requesterDeviceId)>
        onFileDownload;

    // -- The control channel only --------------------------------------------------------------

    // This device's identity, read at each use.
    std::function<DeviceIdentity()> localIdentity;
    // The certificate fingerprint stored for a paired device ("" when none is stored). A link
    // whose peer claims another certificate is closed before anything of it is reported: a pair
    // token alone never re-pins a device.
    std::function<QString(const QString &deviceId)> trustedCertFingerprint;
    // The full set of devices with a live authenticated link, in the order they were registered.
    std::function<void(QStringList deviceIds)> onConnectedDeviceIdsChanged;
    std::function<void(QString deviceId, QString host)> onPeerEndpointObserved;
    std::function<void(DeviceIdentity identity)> onPeerIdentityObserved;
};

} // namespace paxlume
