/*
 * Carries messages to paired devices over two links and replaces both links together. A send gives
 * the control channel a copy of the message and turns to the HTTPS client only when that brings
 * neither an answer nor a refusal. A restart builds the new client and server aside and stores
 * them once the server and the control channel have started, so a send in between finds no client.
 * Coroutines that touch members after a wait ask the alive token first, since the object may be
 * gone by then.
 */
#include "core/services/sync_peer_links.h"

#include "core/services/control/control_failure.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_engine_platform.h"
#include "core/services/sync_exceptions.h"
#include "core/services/sync_network.h"

namespace paxlume {

// Starts nothing: the control channel is made at its first use, and server and client exist only
// after a successful restart().
SyncPeerLinks::SyncPeerLinks(const SyncEnginePlatform &platform, SyncPeerRequestHandlers handlers,
    std::function<bool()> isStopping)
    : _platform(platform)
    , _handlers(std::move(handlers))
    , _isStopping(std::move(isStopping))
{
}

// Defined here, where the types behind the unique_ptr members are complete; the header only
// declares them.
SyncPeerLinks::~SyncPeerLinks() = default;

SyncControlChannelService &SyncPeerLinks::controlChannel()
{
    // The control port is read once, at this creation; restarts stop and start the same object.
    if (!_controlChannel) {
        _controlChannel = std::make_unique<SyncControlChannelService>(
            _handlers, *_platform.scheduler, _platform.controlPort());
    }
    return *_controlChannel;
}

// ---- Sending ---------------------------------------------------------------------------------

QCoro::Task<PeerSendOutcome> SyncPeerLinks::send(PairedPeer peer, PeerMessage message)
{
    const auto alive = _aliveGuard.token();
    PeerSendOutcome outcome;
    std::optional<bool> answer;
    try {
        // Both arguments are copied, because the control attempt moves the parts out of its own
        // message and the peer API may still need the originals.
        answer = co_await _sendOverControl(peer, message);
    } catch (const ControlRefusedException &refusal) {
        // The peer's answer over a live link: it ends the send as a refusal over the peer API
        // would, with the protocol failure of the peer's text, and nothing goes out again.
        outcome.refused = true;
        outcome.error = std::make_exception_ptr(HttpException(refusal.message()));
        co_return outcome;
    }
    // Tests whether there is an answer, not its value: a peer that answers a pause request with
    // false was reached, so delivered is true and paused is false. For other messages paused is
    // true here but stays empty over the peer API, so it has a meaning only for SetPause.
    if (answer) {
        outcome.delivered = true;
        outcome.paused = answer;
        co_return outcome;
    }
    // Only locals were used since the wait; _client below is a member and must not be read once
    // the object is gone.
    if (!alive) {
        outcome.error
            = std::make_exception_ptr(HttpException(QString::fromLatin1(kShuttingDownMessage)));
        co_return outcome;
    }
    // Dropping the client while the call runs is safe: the call finishes on its own state.
    SyncHttpClient *const client = _client.get();
    if (!client) {
        outcome.error = std::make_exception_ptr(
            HttpException(QString::fromLatin1(kClientUnavailableMessage)));
        co_return outcome;
    }
    try {
        outcome.paused = co_await _sendOverHttps(client, std::move(peer), std::move(message));
        outcome.delivered = true;
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

// The answer over the control channel: none when no answer came; for a pause request the peer's
// paused flag, else true. Fails with the peer's failure answer (ControlRefusedException).
QCoro::Task<std::optional<bool>> SyncPeerLinks::_sendOverControl(
    PairedPeer peer, PeerMessage message)
{
    SyncControlChannelService &channel = controlChannel();
    try {
        if (auto *push = std::get_if<peer_message::ClipboardPush>(&message)) {
            const bool delivered
                = co_await channel.sendClipboard(std::move(push->event), std::move(peer));
            // An undelivered push becomes "no answer" rather than false, which is what makes
            // send() go on to the peer API.
            co_return delivered ? std::optional<bool>(true) : std::nullopt;
        }
        if (auto *offer = std::get_if<peer_message::FileOffer>(&message)) {
            const bool delivered
                = co_await channel.sendFileOffer(std::move(offer->offer), std::move(peer));
            co_return delivered ? std::optional<bool>(true) : std::nullopt;
        }
        if (auto *status = std::get_if<peer_message::FileStatus>(&message)) {
            const bool delivered = co_await channel.sendFileStatus(std::move(peer),
                std::move(status->transferId), status->phase, std::move(status->message),
                status->bytesTransferred, status->totalBytes);
            co_return delivered ? std::optional<bool>(true) : std::nullopt;
        }
        if (auto *pause = std::get_if<peer_message::SetPause>(&message)) {
            const std::optional<bool> paused
                = co_await channel.setRemotePause(pause->paused, std::move(peer));
            co_return paused;
        }
        // Unpair is the alternative left over. A new kind of PeerMessage needs its own branch
        // above, here and in _sendOverHttps, or it would go out as an unpair.
        const bool delivered = co_await channel.unpairPeer(std::move(peer));
        co_return delivered ? std::optional<bool>(true) : std::nullopt;
    } catch (const ControlRefusedException &) {
        // Must stand before the catch-all, which would turn the peer's refusal into "no answer"
        // and send the message again.
        throw;
    } catch (...) {
        // No answer: the peer API is tried next.
    }
    co_return std::nullopt;
}

// Fails with the peer API's failure; for a pause request the peer's paused flag.
QCoro::Task<std::optional<bool>> SyncPeerLinks::_sendOverHttps(
    SyncHttpClient *client, PairedPeer peer, PeerMessage message)
{
    if (auto *push = std::get_if<peer_message::ClipboardPush>(&message)) {
        co_await client->pushClipboard(std::move(push->event), std::move(peer));
    } else if (auto *offer = std::get_if<peer_message::FileOffer>(&message)) {
        co_await client->offerFile(std::move(offer->offer), std::move(peer));
    } else if (auto *status = std::get_if<peer_message::FileStatus>(&message)) {
        co_await client->updateFileTransferStatus(std::move(peer), std::move(status->transferId),
            status->phase, std::move(status->message), status->bytesTransferred,
            status->totalBytes);
    } else if (auto *pause = std::get_if<peer_message::SetPause>(&message)) {
        const bool paused = co_await client->setRemotePause(std::move(peer), pause->paused);
        co_return paused;
    } else {
        co_await client->unpairPeer(std::move(peer));
    }
    co_return std::nullopt;
}

// ---- Restarts and closing --------------------------------------------------------------------

QCoro::Task<bool> SyncPeerLinks::restart(
    DeviceIdentity identity, QString certificatePem, QString privateKeyPem)
{
    const auto alive = _aliveGuard.token();
    co_await controlChannel().stop();
    if (!alive || _isStopping())
        co_return false;
    // The old server goes before the new one starts, because both use the same API port.
    stopServer();
    _retireClient();

    auto client = std::make_unique<SyncHttpClient>(
        identity, *_platform.scheduler, _platform.hostResolver, _platform.apiPort);
    auto server = std::make_unique<SyncHttpServer>(
        identity, _handlers, *_platform.scheduler, _platform.apiPort, _platform.serverLimits);

    // The failure is kept rather than thrown at once, so that the new server is stopped below
    // before the caller sees it.
    std::exception_ptr failure;
    try {
        co_await server->start(certificatePem, privateKeyPem);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return false;
    if (!failure && !_isStopping()) {
        try {
            co_await controlChannel().start(certificatePem, privateKeyPem);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive)
            co_return false;
    }
    // A failure wins over stopping: it is rethrown even when the owner began to stop meanwhile.
    if (failure || _isStopping()) {
        server->stop();
        if (_isStopping() && !failure)
            co_await controlChannel().stop();
        if (failure)
            std::rethrow_exception(failure);
        co_return false;
    }

    _client = std::move(client);
    _server = std::move(server);
    co_return true;
}

QCoro::Task<void> SyncPeerLinks::closeControlChannel(bool dispose)
{
    // Looks at the member instead of calling controlChannel(), which would make a channel just to
    // close it.
    if (!_controlChannel)
        co_return;
    if (dispose)
        co_await _controlChannel->dispose();
    else
        co_await _controlChannel->stop();
}

void SyncPeerLinks::stopServer()
{
    // The member is emptied first, so server() already gives none while the old server stops.
    if (auto server = std::move(_server))
        server->stop();
}

void SyncPeerLinks::_retireClient()
{
    std::erase_if(_retiredClients, [](const auto &client) { return !client->hasCallsInFlight(); });
    // _client is empty afterwards in either case; a client without calls in flight is destroyed at
    // the end of this statement.
    if (auto client = std::move(_client); client && client->hasCallsInFlight())
        _retiredClients.push_back(std::move(client));
}

QCoro::Task<void> SyncPeerLinks::closeClients()
{
    const auto alive = _aliveGuard.token();
    // QCoro tasks run as soon as they are called, so all clients begin to close before the first
    // wait.
    std::vector<QCoro::Task<void>> closing;
    if (_client)
        closing.push_back(_client->close());
    for (const auto &client : _retiredClients)
        closing.push_back(client->close());
    for (auto &closed : closing) {
        co_await std::move(closed);
        if (!alive)
            co_return;
    }
    _retiredClients.clear();
}

void SyncPeerLinks::clearHostCache(std::optional<QString> host)
{
    if (_client)
        _client->clearHostCache(std::move(host));
}

} // namespace paxlume
