#pragma once

// SyncPeerLinks: the two links to the paired devices, owned together: the peer HTTPS API (its
// server and the pinned client) and the control channel. They are restarted as one unit, and
// send() is the one place that picks a link for a message: the control channel first, then,
// when no answer came over it, the peer API. A failure answer over the control channel is the
// peer's answer: the send ends refused, and the peer API is not tried.
//
// The engine owns it and gives it the peer handlers that both servers serve. A restart that
// finds the engine stopping after a wait stops what it started itself, so that no port stays
// bound.

#include "core/async/alive_guard.h"
#include "core/domain/entities/sync_entities.h"
#include "core/services/control/control_frame.h"
#include "core/services/sync_peer_requests.h"

#include <QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace paxlume {

class SyncControlChannelService;
class SyncHttpClient;
class SyncHttpServer;
struct SyncEnginePlatform;

// The messages that go to a peer over whichever link delivers them.
namespace peer_message {
struct ClipboardPush {
    ClipboardSyncEvent event;
};
struct FileOffer {
    FileTransferOffer offer;
};
// How a transfer goes, reported to its source device.
using FileStatus = ControlFileStatus;
struct SetPause {
    bool paused = false;
};
struct Unpair { };
} // namespace peer_message

using PeerMessage = std::variant<peer_message::ClipboardPush, peer_message::FileOffer,
    peer_message::FileStatus, peer_message::SetPause, peer_message::Unpair>;

// How a send ended.
struct PeerSendOutcome {
    bool delivered = false;
    // For SetPause: the peer's paused flag after the request.
    std::optional<bool> paused;
    // The peer refused it over the control channel; `error` is the protocol failure with the
    // peer's failure text, as the peer API's client raises a refusal, and the peer API was not
    // tried.
    bool refused = false;
    // Why not, when not delivered: the peer's refusal over the control channel, the peer API's
    // failure, or a protocol failure when the engine is going away ("Device is shutting down.")
    // or no client runs ("sync_client_unavailable").
    std::exception_ptr error;
};

class SyncPeerLinks {
public:
    static constexpr auto kShuttingDownMessage = "Device is shutting down.";
    static constexpr auto kClientUnavailableMessage = "sync_client_unavailable";

    // `platform` must outlive the links; `isStopping` tells whether the owner began to stop.
    SyncPeerLinks(const SyncEnginePlatform &platform, SyncPeerRequestHandlers handlers,
        std::function<bool()> isStopping);
    ~SyncPeerLinks();
    SyncPeerLinks(const SyncPeerLinks &) = delete;
    SyncPeerLinks &operator=(const SyncPeerLinks &) = delete;

    // Control channel first; when no answer came over it, the peer API through the client of
    // that moment. A refusal over the control channel ends the send. Never fails.
    QCoro::Task<PeerSendOutcome> send(PairedPeer peer, PeerMessage message);

    // The running server and client; none while stopped or being restarted.
    SyncHttpServer *server() const { return _server.get(); }
    SyncHttpClient *client() const { return _client.get(); }
    // Made at the first use, kept from then on (stopping does not end it).
    SyncControlChannelService &controlChannel();
    // None before the first use.
    SyncControlChannelService *existingControlChannel() const { return _controlChannel.get(); }

    // Stops both links and starts them anew for `identity`: the server first, then the control
    // channel. True when both run; false when the owner began to stop meanwhile (what this
    // restart started is stopped again). Fails with the first start's failure, both stopped.
    QCoro::Task<bool> restart(
        DeviceIdentity identity, QString certificatePem, QString privateKeyPem);
    // Shut-down and the reset: the control channel disposed or only stopped.
    QCoro::Task<void> closeControlChannel(bool dispose);
    void stopServer();
    // Ends the calls in flight of the current client and of those replaced by restarts.
    QCoro::Task<void> closeClients();
    // Forgets the resolved addresses of one host, or of all.
    void clearHostCache(std::optional<QString> host = std::nullopt);

private:
    friend class SyncEngineTestAccess;

    QCoro::Task<std::optional<bool>> _sendOverControl(PairedPeer peer, PeerMessage message);
    static QCoro::Task<std::optional<bool>> _sendOverHttps(
        SyncHttpClient *client, PairedPeer peer, PeerMessage message);
    void _retireClient();

    const SyncEnginePlatform &_platform;
    const SyncPeerRequestHandlers _handlers;
    const std::function<bool()> _isStopping;
    std::unique_ptr<SyncControlChannelService> _controlChannel;
    std::unique_ptr<SyncHttpServer> _server;
    std::unique_ptr<SyncHttpClient> _client;
    // Clients replaced by a restart while calls of theirs were in flight (a restart does not cut
    // a pairing request short); kept until those end, so that shut-down can end them.
    std::vector<std::unique_ptr<SyncHttpClient>> _retiredClients;
    AliveGuard _aliveGuard; // declared last: tokens die first
};

} // namespace paxlume
