#pragma once

// The device side of the test host: one identity with its certificate, the peer API server and
// the control channel service, both checking callers against the pairings that a command gave,
// as a device checks its paired peers. What a device's engine would do with a request is
// reported as an event; requests that need engine state the test host does not keep (pairing
// sessions, transfers, the device-link ticket) are answered as a device without that state does.

#include "core/async/scheduler.h"
#include "core/domain/json/json_codec.h"
#include "core/services/device_identity_service.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_network.h"
#include "core/services/sync_peer_requests.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <stdexcept>

namespace paxlume::testhost {

// A command that cannot be carried out; its reply is {"ok": false, "error": what()}.
class HostCommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text member `key` of a command; `fallback` when missing or null, HostCommandError when
// it is not text.
QString commandText(const Json &command, const char *key, const QString &fallback = {});

class HostPeer final : SyncPeerLinkHandler,
                       SyncClipboardPushHandler,
                       SyncTransferRequestHandler,
                       SyncPairingRequestHandler,
                       SyncAccountLinkHandler,
                       SyncPauseRequestHandler {
public:
    using Emit = std::function<void(const Json &event)>;

    HostPeer(Scheduler &scheduler, Emit emit);
    ~HostPeer();

    bool isServing() const { return _server != nullptr; }
    const DeviceIdentity &identity() const { return _identity; }
    quint16 apiPort() const;
    // The pinned client of this device; null until start.
    SyncHttpClient *client() const { return _client.get(); }

    // {"deviceId", "displayName", "platform", "accountFingerprint", "port" (49876), and
    // "answerDeviceId": a device whose answers name another id}. Makes the certificate and
    // starts the peer API; replies {"port", "certFingerprint"}.
    QCoro::Task<Json> start(Json command);
    // {"peers": [PairedPeer JSON]}: replaces the pairings; tokens are checked against them.
    Json setPairedPeers(const Json &command);
    // Starts the control channel on the API port plus one and links to the paired peers this
    // device dials; replies {"port"}.
    QCoro::Task<Json> startControlChannel();
    // {"deviceId"}: GET /health at that paired peer; replies {"result": "ok" | "unauthorized" |
    // "identityMismatch" | "offline", "paused"}.
    QCoro::Task<Json> probeHealth(Json command);
    // {"deviceId", "text"}: a clipboard push over the control channel; replies {"delivered"}.
    QCoro::Task<Json> sendClipboard(Json command);
    QCoro::Task<void> stop();

private:
    SyncPeerRequestHandlers _handlers();

    // What arrives from peers.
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

    QCoro::Task<void> _onPairSessionClosed(QString kind, QString sessionId);
    const PairedPeer &_pairedPeer(const QString &deviceId) const;

    Scheduler &_scheduler;
    Emit _emit;
    DeviceIdentity _identity;
    GeneratedTlsMaterials _tls;
    QList<PairedPeer> _paired;
    bool _paused = false;
    std::unique_ptr<SyncHttpServer> _server;
    std::unique_ptr<SyncHttpClient> _client;
    std::unique_ptr<SyncControlChannelService> _control;
};

} // namespace paxlume::testhost
