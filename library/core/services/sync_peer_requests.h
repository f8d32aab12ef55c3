#pragma once

// What the peer transports (the peer HTTPS API, SyncHttpServer, and the control channel,
// SyncControlChannelService) call when a peer's request arrives: one small interface per owner
// of the matter, implemented by that owner itself. A transport holds plain pointers to them;
// the owners outlive the transports (the engine stops its networking before it lets any of
// them go).
//
// Requests signal refusals and failures with a SyncException (usually HttpException), which the
// transport answers as a failure; anything else they throw is a defect. The sender device id is
// always the peer that authenticated the request, never a claim of its body.

#include "core/domain/entities/sync_entities.h"
#include "core/services/served_transfer_file.h"

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace paxlume {

// Both transports: a text copied on a peer.
class SyncClipboardPushHandler {
public:
    virtual ~SyncClipboardPushHandler() = default;
    virtual QCoro::Task<void> onClipboardPush(ClipboardSyncEvent event, QString senderDeviceId) = 0;
};

// Offers and status reports on both transports; downloads on the peer HTTPS API only.
class SyncTransferRequestHandler {
public:
    virtual ~SyncTransferRequestHandler() = default;
    virtual QCoro::Task<void> onFileOffer(FileTransferOffer offer, QString senderDeviceId) = 0;
    virtual QCoro::Task<void> onFileTransferStatus(QString transferId, TransferPhase phase,
        QString senderDeviceId, std::optional<QString> message,
        std::optional<qint64> bytesTransferred, std::optional<qint64> totalBytes)
        = 0;
    virtual QCoro::Task<ServedTransferFile> onFileDownload(
        QString transferId, QString requesterDeviceId)
        = 0;
};

// The peer HTTPS API only: the three steps of pairing and a cancel.
class SyncPairingRequestHandler {
public:
    virtual ~SyncPairingRequestHandler() = default;
    virtual QCoro::Task<PairingSession> onPairRequest(
        DeviceIdentity requester, QString remoteHost, qint64 requesterPort)
        = 0;
    virtual QCoro::Task<void> onPairAccept(DeviceIdentity responder, QString remoteHost,
        qint64 responderPort, QString sessionId, QString code, QString responderToken)
        = 0;
    virtual QCoro::Task<void> onPairReject(QString sessionId) = 0;
    virtual QCoro::Task<void> onPairCancel(QString sessionId) = 0;
};

// The peer HTTPS API only: a signed-in phone approving this device's link ticket.
class SyncAccountLinkHandler {
public:
    virtual ~SyncAccountLinkHandler() = default;
    virtual QCoro::Task<void> onAccountLinkApprove(DeviceIdentity requester, QString sessionId,
        QString secret, QString accountEmail, std::optional<QString> accountUserId,
        std::optional<QString> credentialHash)
        = 0;
};

// Both transports: the pause state and a peer's request to change it.
class SyncPauseRequestHandler {
public:
    virtual ~SyncPauseRequestHandler() = default;
    // Answers at once, so the check sees the state of that moment.
    virtual bool isPaused() const = 0;
    // Gives the paused flag after handling the request.
    virtual QCoro::Task<bool> onPauseSyncRequest(bool paused, QString senderDeviceId) = 0;
};

// The owner of the paired devices and the links: who may talk, and what the links saw.
class SyncPeerLinkHandler {
public:
    virtual ~SyncPeerLinkHandler() = default;
    // True when a paired peer has this id and this pair token; compares the token in constant
    // time. Asked only with a non-empty device id and token, at once.
    virtual bool validateToken(const QString &deviceId, const QString &token) const = 0;
    // This device's identity, read at each use (control channel).
    virtual DeviceIdentity localIdentity() const = 0;
    // The certificate fingerprint stored for a paired device ("" when none is stored). A link
    // whose peer claims another certificate is closed before anything of it is reported: a pair
    // token alone never re-pins a device (control channel).
    virtual QString trustedCertFingerprint(const QString &deviceId) const = 0;
    // Both transports: the peer removed the pairing.
    virtual QCoro::Task<void> onPairUnpair(QString senderDeviceId) = 0;
    // The control channel only: the full set of devices with a live authenticated link, in the
    // order they were registered, and what each link showed of its peer.
    virtual void onConnectedDeviceIdsChanged(QStringList deviceIds) = 0;
    virtual void onPeerEndpointObserved(QString deviceId, QString host) = 0;
    virtual void onPeerIdentityObserved(DeviceIdentity identity) = 0;
};

// The owners a transport calls, none owned. A transport calls only the ones it serves; one that
// no transport of a test needs may stay null.
struct SyncPeerRequestHandlers {
    SyncPeerLinkHandler *links = nullptr;
    SyncClipboardPushHandler *clipboard = nullptr;
    SyncTransferRequestHandler *transfers = nullptr;
    SyncPairingRequestHandler *pairing = nullptr;
    SyncAccountLinkHandler *account = nullptr;
    SyncPauseRequestHandler *pause = nullptr;
};

// The owner a transport calls for a request. A request whose owner is null is a defect of the
// one who built the handlers: it fails with std::bad_function_call, which the transport answers
// as it answers any defect. The control channel's reports (trustedCertFingerprint and the
// observations) are skipped instead when no link handler is set.
template <typename Handler>
Handler &requireHandler(Handler *handler)
{
    if (!handler)
        throw std::bad_function_call();
    return *handler;
}

} // namespace paxlume
