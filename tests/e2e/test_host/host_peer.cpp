/*
 * Plays one device of the sync protocol without an engine: it serves the peer API and the control
 * channel, sends requests to paired peers, and reports most of what peers send as events. start()
 * has to come first, because it makes the identity, certificate, server and client that the other
 * commands use. Both servers call back into this one object. They share _paired, which
 * setPairedPeers replaces, the token and certificate lookups read, and an unpair request shortens.
 */
#include "host_peer.h"

#include "core/services/crypto_utils.h"
#include "core/services/sync_exceptions.h"

#include <QHostAddress>

namespace paxlume::testhost {

namespace {

// Two minutes: a session created at 1000 ms expires at 121000 ms.
constexpr qint64 kPairingSessionLifetimeMs = 120'000;

// The refusals of a device whose engine holds no device-link ticket, no outgoing pairing and no
// outgoing transfer.
QCoro::Task<void> refuseAccountLink(
    DeviceIdentity, QString, QString, QString, std::optional<QString>, std::optional<QString>)
{
    // The co_return after the throw is not reached, but it makes the function a coroutine. The
    // exception is therefore kept in the task and appears where the task is awaited, not at the
    // call. The two refusals below work the same way.
    throw HttpException(QStringLiteral("This device-link QR code has expired."));
    co_return;
}

QCoro::Task<void> refusePairAccept(DeviceIdentity, QString, qint64, QString, QString, QString)
{
    throw HttpException(QStringLiteral("Invalid pairing approval (session mismatch)"));
    co_return;
}

QCoro::Task<ServedTransferFile> refuseDownload(QString, QString)
{
    throw HttpException(QStringLiteral("Transfer not found."));
    co_return ServedTransferFile {};
}

Json stringList(const QStringList &values)
{
    Json list = Json::array();
    for (const QString &value : values)
        list.push_back(toStdString(value));
    return list;
}

} // namespace

// A missing key and an explicit null both give the fallback. An empty string is a value and is
// returned as it is, while a number or a list is an error and is not converted.
QString commandText(const Json &command, const char *key, const QString &fallback)
{
    const auto found = command.find(key);
    if (found == command.end() || found->is_null())
        return fallback;
    if (!found->is_string())
        throw HostCommandError(std::string("'") + key + "' must be text");
    return fromStdString(found->get<std::string>());
}

HostPeer::HostPeer(Scheduler &scheduler, Emit emit)
    : _scheduler(scheduler)
    , _emit(std::move(emit))
{
}

HostPeer::~HostPeer() = default;

quint16 HostPeer::apiPort() const
{
    return _server ? _server->serverPort() : 0;
}

QCoro::Task<Json> HostPeer::start(Json command)
{
    if (_server)
        throw HostCommandError("the peer API is already running");
    // Clears what an earlier failed start left behind; otherwise its account fingerprint would
    // survive a command that gives none.
    _identity = DeviceIdentity {};
    _identity.deviceId = commandText(command, "deviceId");
    _identity.displayName = commandText(command, "displayName");
    _identity.platform = commandText(command, "platform", QStringLiteral("Linux"));
    const QString accountFingerprint = commandText(command, "accountFingerprint");
    // Empty text counts as no account, so the optional stays unset.
    if (!accountFingerprint.isEmpty())
        _identity.accountFingerprint = accountFingerprint;
    // The certificate is made here; the test learns its fingerprint from the reply.
    _tls = DeviceIdentityService::generateTlsMaterials(_identity.deviceId);
    _identity.certFingerprint = _tls.fingerprint;
    // A device whose GET /identity answers someone else's id.
    DeviceIdentity answered = _identity;
    // Only the server is given this id; the certificate, the client and localIdentity() keep the
    // real one. With deviceId "a" and answerDeviceId "b", a discovering host sees "a" advertised,
    // is answered "b", and reports an identity mismatch.
    answered.deviceId = commandText(command, "answerDeviceId", _identity.deviceId);
    const quint16 port = quint16(command.value("port", int(kDefaultPeerApiPort)));

    _server = std::make_unique<SyncHttpServer>(answered, _handlers(), _scheduler, port);
    try {
        co_await _server->start(_tls.certificatePem, _tls.privateKeyPem);
    } catch (...) {
        // Without the reset, the next startPeer would be refused as already running.
        _server.reset();
        throw;
    }
    // Made only once the server has started, so a present client tells probeHealth that the start
    // succeeded.
    _client = std::make_unique<SyncHttpClient>(_identity, _scheduler);
    co_return Json {{"port", _server->serverPort()},
        {"certFingerprint", toStdString(_identity.certFingerprint)}};
}

// Replaces the whole list, and only after it has been read, so a malformed list leaves the old one
// in place. The control channel receives the list in startControlChannel; this command does not
// pass it on to a running one.
Json HostPeer::setPairedPeers(const Json &command)
{
    const auto peers = command.find("peers");
    if (peers == command.end() || !peers->is_array())
        throw HostCommandError("'peers' must be a list of paired peers");
    _paired = readJsonValue<QList<PairedPeer>>(*peers, "peers");
    return Json::object();
}

QCoro::Task<Json> HostPeer::startControlChannel()
{
    if (!_server)
        throw HostCommandError("start the peer first");
    if (_control)
        throw HostCommandError("the control channel is already running");
    // The control channel takes the port after the peer API's: 49877 when the API is on 49876.
    const quint16 port = quint16(_server->serverPort() + 1);
    _control = std::make_unique<SyncControlChannelService>(_handlers(), _scheduler, port);
    try {
        // Both servers present the same certificate, so one fingerprint in a peer's list covers
        // the two.
        co_await _control->start(_tls.certificatePem, _tls.privateKeyPem);
    } catch (...) {
        _control.reset();
        throw;
    }
    // Hands over the peers known at this moment, which is why setPairedPeers belongs before this
    // command.
    co_await _control->refreshConnections(_paired);
    co_return Json {{"port", _control->serverPort()}};
}

QCoro::Task<Json> HostPeer::probeHealth(Json command)
{
    if (!_client)
        throw HostCommandError("start the peer first");
    // A copy on purpose: _pairedPeer returns a reference into _paired, and an unpair request or a
    // new list can change that during the wait.
    const PairedPeer peer = _pairedPeer(commandText(command, "deviceId"));
    const PeerHealthProbeResult result = co_await _client->probeHealth(peer);
    // The result holds either a status or a failure. A failed probe is still a successful command:
    // the reply has "ok" true and names the failure in "result".
    if (const auto *status = std::get_if<PeerHealthStatus>(&result))
        co_return Json {{"result", "ok"}, {"deviceId", toStdString(status->deviceId)},
            {"paused", status->paused}};
    switch (std::get<PeerHealthProbeFailure>(result)) {
    case PeerHealthProbeFailure::unauthorized:
        co_return Json {{"result", "unauthorized"}};
    case PeerHealthProbeFailure::identityMismatch:
        co_return Json {{"result", "identityMismatch"}};
    case PeerHealthProbeFailure::offline:
        break;
    }
    co_return Json {{"result", "offline"}};
}

QCoro::Task<Json> HostPeer::sendClipboard(Json command)
{
    if (!_control)
        throw HostCommandError("start the control channel first");
    // Copied for the same reason as in probeHealth, since the list can change while the event is
    // being sent.
    const PairedPeer peer = _pairedPeer(commandText(command, "deviceId"));
    ClipboardSyncEvent event;
    event.eventId = CryptoUtils::eventId();
    event.sourceDeviceId = _identity.deviceId;
    event.createdAtMs = _scheduler.clock().nowMs();
    event.text = commandText(command, "text");
    event.textHash = CryptoUtils::hashText(event.text);
    // An event that does not arrive gives "delivered" false in a normal reply; only an unknown
    // peer or a missing channel makes the command fail.
    const bool delivered = co_await _control->sendClipboard(event, peer);
    co_return Json {{"delivered", delivered}};
}

QCoro::Task<void> HostPeer::stop()
{
    // The channel is disposed completely before it is destroyed, and before the API server stops.
    // Parts that were not started are skipped, so this also works on a host that had no peer.
    if (_control) {
        co_await _control->dispose();
        _control.reset();
    }
    if (_server)
        _server->stop();
}

// ---------------------------------------------------------------------------------------------
// What arrives from peers

SyncPeerRequestHandlers HostPeer::_handlers()
{
    // Each role is played by this object, so a change made through one server shows at once in the
    // other. The pointers carry no ownership: the peer has to outlive both servers.
    return SyncPeerRequestHandlers {
        .links = this,
        .clipboard = this,
        .transfers = this,
        .pairing = this,
        .account = this,
        .pause = this,
    };
}

DeviceIdentity HostPeer::localIdentity() const
{
    return _identity;
}

// A null string means that the device is not paired.
QString HostPeer::trustedCertFingerprint(const QString &deviceId) const
{
    for (const PairedPeer &peer : _paired) {
        if (peer.identity.deviceId == deviceId)
            return peer.identity.certFingerprint;
    }
    return QString();
}

void HostPeer::onConnectedDeviceIdsChanged(QStringList deviceIds)
{
    _emit(Json {{"event", "controlConnected"}, {"deviceIds", stringList(deviceIds)}});
}

// Observed addresses and identities are dropped, so the entries in _paired stay as setPairedPeers
// gave them.
void HostPeer::onPeerEndpointObserved(QString, QString)
{
}

void HostPeer::onPeerIdentityObserved(DeviceIdentity)
{
}

QCoro::Task<ServedTransferFile> HostPeer::onFileDownload(
    QString transferId, QString requesterDeviceId)
{
    // Not a coroutine itself: it passes on the refusal's task, and the caller meets the exception
    // on awaiting it.
    return refuseDownload(std::move(transferId), std::move(requesterDeviceId));
}

QCoro::Task<void> HostPeer::onPairAccept(DeviceIdentity responder, QString remoteHost,
    qint64 responderPort, QString sessionId, QString code, QString responderToken)
{
    return refusePairAccept(std::move(responder), std::move(remoteHost), responderPort,
        std::move(sessionId), std::move(code), std::move(responderToken));
}

QCoro::Task<void> HostPeer::onPairReject(QString sessionId)
{
    return _onPairSessionClosed(QStringLiteral("pairRejected"), std::move(sessionId));
}

QCoro::Task<void> HostPeer::onPairCancel(QString sessionId)
{
    return _onPairSessionClosed(QStringLiteral("pairCancelled"), std::move(sessionId));
}

QCoro::Task<void> HostPeer::onAccountLinkApprove(DeviceIdentity requester, QString sessionId,
    QString secret, QString accountEmail, std::optional<QString> accountUserId,
    std::optional<QString> credentialHash)
{
    return refuseAccountLink(std::move(requester), std::move(sessionId), std::move(secret),
        std::move(accountEmail), std::move(accountUserId), std::move(credentialHash));
}

bool HostPeer::isPaused() const
{
    return _paused;
}

// A peer listed without a token matches nothing, not even an empty token. The comparison takes
// constant time, so its duration does not tell how much of a token was right.
bool HostPeer::validateToken(const QString &deviceId, const QString &token) const
{
    return std::any_of(_paired.begin(), _paired.end(), [&](const PairedPeer &peer) {
        return !peer.token.isEmpty() && peer.identity.deviceId == deviceId
            && CryptoUtils::constantTimeEquals(peer.token, token);
    });
}

// The reference is good only until _paired changes, so a caller that waits has to copy the entry.
const PairedPeer &HostPeer::_pairedPeer(const QString &deviceId) const
{
    for (const PairedPeer &peer : _paired) {
        if (peer.identity.deviceId == deviceId)
            return peer;
    }
    throw HostCommandError("no paired peer " + deviceId.toStdString());
}

QCoro::Task<void> HostPeer::onClipboardPush(ClipboardSyncEvent event, QString sender)
{
    // A device may push only its own clipboard events. One from "a" that names "b" as its source
    // is refused before an event is printed.
    if (event.sourceDeviceId != sender)
        throw HttpException(QStringLiteral("Clipboard event source mismatch."));
    _emit(Json {{"event", "clipboard"}, {"from", toStdString(sender)},
        {"eventId", toStdString(event.eventId)}, {"text", toStdString(event.text)}});
    co_return;
}

// The offer is only reported; no download begins and nothing is stored.
QCoro::Task<void> HostPeer::onFileOffer(FileTransferOffer offer, QString sender)
{
    _emit(Json {{"event", "fileOffer"}, {"from", toStdString(sender)}, {"offer", offer.toJson()}});
    co_return;
}

// No transfer records are kept here, so a status for an unknown transfer id is reported like the
// rest.
QCoro::Task<void> HostPeer::onFileTransferStatus(QString transferId, TransferPhase phase,
    QString sender, std::optional<QString> message, std::optional<qint64> bytesTransferred,
    std::optional<qint64> totalBytes)
{
    _emit(Json {{"event", "fileStatus"}, {"from", toStdString(sender)},
        {"transferId", toStdString(transferId)}, {"phase", writeJsonValue(phase)},
        {"message", writeJsonValue(message)},
        {"bytesTransferred", writeJsonValue(bytesTransferred)},
        {"totalBytes", writeJsonValue(totalBytes)}});
    co_return;
}

QCoro::Task<bool> HostPeer::onPauseSyncRequest(bool paused, QString sender)
{
    // Stored before the answer, so isPaused() agrees with the state returned to the sender.
    _paused = paused;
    _emit(Json {{"event", "pauseSync"}, {"from", toStdString(sender)}, {"paused", paused}});
    co_return _paused;
}

QCoro::Task<void> HostPeer::onPairUnpair(QString sender)
{
    // Removed before the link is closed: from here on validateToken and trustedCertFingerprint no
    // longer know the device, even while the disconnect is awaited. A sender that is not in the
    // list removes nothing, but the event is still printed.
    _paired.removeIf([&](const PairedPeer &peer) { return peer.identity.deviceId == sender; });
    _emit(Json {{"event", "unpaired"}, {"from", toStdString(sender)}});
    if (_control)
        co_await _control->disconnectPeer(sender);
}

QCoro::Task<PairingSession> HostPeer::onPairRequest(
    DeviceIdentity requester, QString remoteHost, qint64 requesterPort)
{
    // The session is returned and reported but not kept, so the event is where a test learns its
    // id and code.
    PairingSession session;
    session.sessionId = CryptoUtils::eventId();
    session.code = CryptoUtils::pairingCode();
    session.createdAtMs = _scheduler.clock().nowMs();
    session.expiresAtMs = session.createdAtMs + kPairingSessionLifetimeMs;
    session.peer = requester;
    _emit(Json {{"event", "pairRequest"}, {"deviceId", toStdString(requester.deviceId)},
        {"host", toStdString(remoteHost)}, {"port", requesterPort},
        {"sessionId", toStdString(session.sessionId)}, {"code", toStdString(session.code)}});
    co_return session;
}

// With no sessions kept, the id is not checked and an unknown one is reported too. The texts are
// taken by value so that they live in the coroutine's frame.
QCoro::Task<void> HostPeer::_onPairSessionClosed(QString kind, QString sessionId)
{
    _emit(Json {{"event", toStdString(kind)}, {"sessionId", toStdString(sessionId)}});
    co_return;
}

} // namespace paxlume::testhost
