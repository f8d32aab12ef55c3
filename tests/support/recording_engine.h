#pragma once

#include "core/services/sync_network.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace paxlume::test {

// The engine side of a peer API server in tests: what its handlers saw, and how they answer
// (on a later turn of the loop; isPaused and validateToken at once, as the engine's do).
struct EngineCalls {
    // Seen, in order: the handler names ("onPairRequest", "isPaused", ...).
    QStringList names;
    int validateTokenCalls = 0;
    DeviceIdentity identity;
    QString remoteHost;
    qint64 port = -1;
    QString sender;
    QString sessionId;
    QString code;
    QString responderToken;
    QString transferId;
    std::optional<TransferPhase> phase;
    std::optional<qint64> bytesTransferred;
    std::optional<qint64> totalBytes;
    std::optional<QString> message;
    std::optional<bool> paused;
    ClipboardSyncEvent event;

    // Answers.
    QString acceptedDeviceId = QStringLiteral("peer-a");
    QString acceptedToken = QStringLiteral("token-of-peer-a");
    bool isPaused = false;
    PairingSession session {QStringLiteral("s-1"), QStringLiteral("123456"), 0, 0, {}};
    // Raised by the next handler instead of completing.
    std::shared_ptr<const SyncException> failure;
    std::function<QCoro::Task<ServedTransferFile>(QString transferId)> serveFile;
};

// Records every request into its EngineCalls and answers as they say. The link reports of the
// control channel are not recorded; this device's identity is the default one, and no
// certificate is pinned.
class RecordingEngine final : public SyncPeerLinkHandler,
                              public SyncClipboardPushHandler,
                              public SyncTransferRequestHandler,
                              public SyncPairingRequestHandler,
                              public SyncAccountLinkHandler,
                              public SyncPauseRequestHandler {
public:
    explicit RecordingEngine(std::shared_ptr<EngineCalls> calls);
    RecordingEngine(const RecordingEngine &) = delete;
    RecordingEngine &operator=(const RecordingEngine &) = delete;

    // Points into this object: it must outlive the transport it is given to.
    SyncPeerRequestHandlers handlers();

    bool validateToken(const QString &deviceId, const QString &token) const override;
    DeviceIdentity localIdentity() const override;
    QString trustedCertFingerprint(const QString &deviceId) const override;
    QCoro::Task<void> onPairUnpair(QString senderDeviceId) override;
    void onConnectedDeviceIdsChanged(QStringList deviceIds) override;
    void onPeerEndpointObserved(QString deviceId, QString host) override;
    void onPeerIdentityObserved(DeviceIdentity identity) override;

    QCoro::Task<void> onClipboardPush(ClipboardSyncEvent event, QString senderDeviceId) override;

    QCoro::Task<void> onFileOffer(FileTransferOffer offer, QString senderDeviceId) override;
    QCoro::Task<void> onFileTransferStatus(QString transferId, TransferPhase phase,
        QString senderDeviceId, std::optional<QString> message,
        std::optional<qint64> bytesTransferred, std::optional<qint64> totalBytes) override;
    QCoro::Task<ServedTransferFile> onFileDownload(
        QString transferId, QString requesterDeviceId) override;

    QCoro::Task<PairingSession> onPairRequest(
        DeviceIdentity requester, QString remoteHost, qint64 requesterPort) override;
    QCoro::Task<void> onPairAccept(DeviceIdentity responder, QString remoteHost,
        qint64 responderPort, QString sessionId, QString code, QString responderToken) override;
    QCoro::Task<void> onPairReject(QString sessionId) override;
    QCoro::Task<void> onPairCancel(QString sessionId) override;

    QCoro::Task<void> onAccountLinkApprove(DeviceIdentity requester, QString sessionId,
        QString secret, QString accountEmail, std::optional<QString> accountUserId,
        std::optional<QString> credentialHash) override;

    bool isPaused() const override;
    QCoro::Task<bool> onPauseSyncRequest(bool paused, QString senderDeviceId) override;

private:
    const std::shared_ptr<EngineCalls> _calls;
};

} // namespace paxlume::test
