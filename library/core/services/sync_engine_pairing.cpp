// The engine's pairing: requests this device sends and answers, approval with a new pair token,
// rejection and cancellation in both directions, saving the new peer, and the host's
// notifications of pending requests.

#include "core/logging.h"
#include "core/services/sync_engine_service.h"

#include "core/async/coalescing_runner.h"
#include "core/async/spawn.h"
#include "core/services/crypto_utils.h"
#include "core/services/network_host_utils.h"
#include "core/services/sync_clipboard_coordinator.h"
#include "core/services/sync_network.h"
#include "core/services/sync_peer_links.h"
#include "core/services/sync_peer_presence_service.h"

namespace paxlume {

namespace {

constexpr qint64 kControlRefreshAfterPairingMs = 400;
// Pending requests from other devices kept at once: any host on the network may ask.
constexpr qsizetype kMaxPendingIncomingRequests = 32;
constexpr auto kSessionMismatch = "Invalid pairing approval (session mismatch)";
constexpr auto kRequestUnavailable = "That pairing request is no longer available.";

QString notificationSignature(const PairingSession &session)
{
    return session.peer.displayName + QLatin1Char('|') + session.peer.platform + QLatin1Char('|')
        + QString::number(session.expiresAtMs);
}

void appendTransportContext(QVariantMap &context, const QVariantMap &transport)
{
    for (auto it = transport.cbegin(); it != transport.cend(); ++it)
        context.insert(it.key(), it.value());
}

enum class Withdrawal { reject, cancel };

// Tells the other device that a pending pairing is withdrawn; false when it was not told.
QCoro::Task<bool> withdrawAtPeer(SyncHttpClient *client, Withdrawal withdrawal, QString fingerprint,
    QString host, qint64 port, QString sessionId)
{
    if (!client)
        co_return false;
    try {
        if (withdrawal == Withdrawal::reject)
            co_await client->rejectPairing(fingerprint, host, port, sessionId);
        else
            co_await client->cancelPairing(fingerprint, host, port, sessionId);
    } catch (...) {
        co_return false;
    }
    co_return true;
}

} // namespace

// ---- Requests from other devices -------------------------------------------------------------

QCoro::Task<PairingSession> SyncEngineService::_onPairRequest(
    DeviceIdentity requester, QString remoteHost, qint64 requesterPort)
{
    if (requester.deviceId.trimmed().isEmpty() || requester.certFingerprint.trimmed().isEmpty())
        throw HttpException(QStringLiteral("Pair request without a device id or certificate."));
    if (requester.deviceId == _identity.deviceId)
        throw HttpException(QStringLiteral("Pair request from this device itself."));
    if (!_pairingCoordinator->incomingStateFor(requester.deviceId)
        && _pairingCoordinator->incomingSessions().size() >= kMaxPendingIncomingRequests) {
        throw HttpException(QStringLiteral("Too many pending pair requests."));
    }
    const PairingSession session = _pairingCoordinator->handleIncomingPairRequest(
        requester, sanitizePeerHost(remoteHost), requesterPort);
    _clearError();
    co_return session;
}

QCoro::Task<void> SyncEngineService::_onPairAccept(DeviceIdentity responder, QString remoteHost,
    qint64 responderPort, QString sessionId, QString code, QString responderToken)
{
    const auto alive = _aliveGuard.token();
    const auto outgoing = _pairingCoordinator->outgoingStateFor(responder.deviceId);
    // The responder must be the device that the request was pinned to.
    if (!outgoing || outgoing->session.sessionId != sessionId || outgoing->session.code != code
        || outgoing->session.isExpired(_platform.clock())
        || outgoing->session.peer.certFingerprint.isEmpty()
        || responder.certFingerprint != outgoing->session.peer.certFingerprint
        || responderToken.isEmpty()) {
        throw HttpException(QString::fromLatin1(kSessionMismatch));
    }
    const std::optional<DiscoveredPeer> discovered
        = _discoveredPeerHolding(responder.deviceId, responder.certFingerprint);
    const QString discoveredHost = discovered ? discovered->host : QString();
    const QString host
        = sanitizePeerHost(isUsablePeerHost(discoveredHost) ? discoveredHost : remoteHost);
    const qint64 discoveredPort = discovered ? discovered->port : 0;
    PairedPeer peer;
    peer.identity = responder;
    peer.host = host;
    peer.port = discoveredPort < 1 ? responderPort : discoveredPort;
    peer.token = responderToken;
    peer.pairedAtMs = peer.updatedAtMs = _nowMs();
    co_await _savePeer(std::move(peer));
    if (!alive)
        co_return;
    _pairingCoordinator->removeOutgoingSession(responder.deviceId);
    _clearError();
}

QCoro::Task<void> SyncEngineService::_onPairReject(QString sessionId)
{
    // Any host can call this route: one that names no session of ours changes nothing and
    // tells nobody.
    if (!_pairingCoordinator->removeOutgoingSessionById(sessionId))
        co_return;
    QVariantMap context;
    context.insert(QStringLiteral("failure_reason"), QStringLiteral("rejected"));
    _recordEvent(QStringLiteral("device_pairing_failed"),
        QStringLiteral("Device pairing was rejected."), QStringLiteral("warning"), context);
    _setError(QStringLiteral("Pair request was declined on the other device."));
}

QCoro::Task<void> SyncEngineService::_onPairCancel(QString sessionId)
{
    if (!_pairingCoordinator->removeIncomingSessionById(sessionId))
        co_return;
    QVariantMap context;
    context.insert(QStringLiteral("failure_reason"), QStringLiteral("cancelled"));
    _recordEvent(QStringLiteral("device_pairing_failed"),
        QStringLiteral("Device pairing was cancelled before approval."), QStringLiteral("warning"),
        context);
    _setError(QStringLiteral("Pair request was cancelled before approval."));
}

// ---- Commands --------------------------------------------------------------------------------

QCoro::Task<std::optional<PairingSession>> SyncEngineService::requestPairing(DiscoveredPeer peer)
{
    const auto alive = _aliveGuard.token();
    if (_findPeer(peer.deviceId)) {
        _setError(peer.displayName + QStringLiteral(" is already trusted."));
        co_return std::nullopt;
    }
    if (auto live = _pairingCoordinator->liveOutgoingSessionFor(peer.deviceId))
        co_return live;
    if (_pairingCoordinator->liveIncomingSessionFor(peer.deviceId)) {
        _setError(QStringLiteral("Respond to the incoming request from ") + peer.displayName
            + QStringLiteral(" instead."));
        co_return std::nullopt;
    }

    std::exception_ptr failure;
    try {
        if (!_links->client())
            throw SyncSocketException(QStringLiteral("Local sync network is not running."));
        PairingSession session = co_await _links->client()->requestPairing(
            peer.certFingerprint, peer.deviceId, peer.host, peer.port);
        if (!alive)
            co_return std::nullopt;
        session.peer = identityOfDiscoveredPeer(peer);
        if (session.createdAtMs == 0)
            session.createdAtMs = _nowMs();
        _pairingCoordinator->registerOutgoingSession(peer, session);
        QVariantMap context;
        context.insert(QStringLiteral("peer_platform"), peer.platform);
        context.insert(QStringLiteral("peer_device_id"), peer.deviceId);
        _recordEvent(QStringLiteral("device_pairing_requested"),
            QStringLiteral("Device pairing requested."), QStringLiteral("info"), context);
        _clearError();
        co_return session;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return std::nullopt;
    QVariantMap context;
    context.insert(QStringLiteral("peer_platform"), peer.platform);
    context.insert(QStringLiteral("peer_device_id"), peer.deviceId);
    context.insert(QStringLiteral("peer_host"), peer.host);
    context.insert(QStringLiteral("peer_port"), peer.port);
    context.insert(QStringLiteral("failure_reason"), describeFailure(failure));
    context.insert(QStringLiteral("failure_stage"), QStringLiteral("request_pairing"));
    appendTransportContext(context, _syncTransportContext(failure));
    _recordFailure(failure, QStringLiteral("device_pairing_failed"),
        QStringLiteral("Device pairing request failed."), QStringLiteral("warning"), context);
    _setError(QStringLiteral("Pair request failed: ") + describeFailure(failure));
    co_return std::nullopt;
}

QCoro::Task<bool> SyncEngineService::acceptIncomingSession(PairingSession session)
{
    const auto entry = _pairingCoordinator->incomingStateFor(session.peer.deviceId);
    if (!entry || entry->session.sessionId != session.sessionId
        || entry->isExpired(_platform.clock())) {
        _setError(QString::fromLatin1(kRequestUnavailable));
        co_return false;
    }
    if (!_pairingCoordinator->beginApproval(session.sessionId))
        co_return false;
    const auto alive = _aliveGuard.token();
    // The pending entry, not the screen's copy, says whom the token goes to.
    const bool paired = co_await _approveIncomingSession(entry->session, *entry);
    if (alive)
        _pairingCoordinator->endApproval(entry->session.sessionId);
    co_return paired;
}

QCoro::Task<bool> SyncEngineService::_approveIncomingSession(
    PairingSession session, PendingIncomingPairing entry)
{
    const auto alive = _aliveGuard.token();
    const QString deviceId = session.peer.deviceId;
    const QList<PairingEndpointCandidate> candidates
        = SyncPeerPresenceService::pairingApprovalCandidates(
            _discoveredPeerHolding(deviceId, session.peer.certFingerprint), entry.host, entry.port);

    std::exception_ptr failure;
    try {
        const QString token = CryptoUtils::token();
        std::optional<PairingEndpointCandidate> used;
        std::exception_ptr lastFailure;
        for (const PairingEndpointCandidate &candidate : candidates) {
            if (!_links->client())
                throw SyncSocketException(QStringLiteral("Local sync network is not running."));
            try {
                co_await _links->client()->acceptPairing(session.code, session.peer.certFingerprint,
                    deviceId, candidate.targetHost, candidate.targetPort, token, session.sessionId);
                used = candidate;
            } catch (...) {
                lastFailure = std::current_exception();
            }
            if (!alive)
                co_return false;
            if (used)
                break;
        }
        if (!used) {
            if (lastFailure)
                std::rethrow_exception(lastFailure);
            throw HttpException(QStringLiteral("pairing_approval_failed"));
        }
        if (used->source != QLatin1String(PairingEndpointCandidate::kRequestRoute)) {
            QVariantMap context;
            context.insert(QStringLiteral("peer_device_id"), deviceId);
            context.insert(QStringLiteral("peer_platform"), session.peer.platform);
            context.insert(QStringLiteral("target_host"), used->targetHost);
            context.insert(QStringLiteral("target_port"), used->targetPort);
            context.insert(QStringLiteral("target_source"), used->source);
            context.insert(QStringLiteral("original_requester_host"), entry.host);
            context.insert(QStringLiteral("original_requester_port"), entry.port);
            _recordEvent(QStringLiteral("device_pairing_route_fallback_used"),
                QStringLiteral("Device pairing approval used a fallback endpoint."),
                QStringLiteral("info"), context);
        }
        PairedPeer peer;
        peer.identity = session.peer;
        peer.host = used->targetHost;
        peer.port = used->targetPort;
        peer.token = token;
        peer.pairedAtMs = peer.updatedAtMs = _nowMs();
        co_await _savePeer(std::move(peer));
        if (!alive)
            co_return false;
        _pairingCoordinator->removeIncomingSession(deviceId);
        _clearError();
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return false;
    QStringList described;
    for (const PairingEndpointCandidate &candidate : candidates) {
        described.append(candidate.source + QLatin1Char(':') + candidate.targetHost
            + QLatin1Char(':') + QString::number(candidate.targetPort));
    }
    QVariantMap context;
    context.insert(QStringLiteral("peer_platform"), session.peer.platform);
    context.insert(QStringLiteral("peer_device_id"), deviceId);
    context.insert(QStringLiteral("requester_host"), entry.host);
    context.insert(QStringLiteral("requester_port"), entry.port);
    context.insert(QStringLiteral("approval_candidates"), described.join(QLatin1Char(',')));
    context.insert(QStringLiteral("session_age_ms"), _nowMs() - session.createdAtMs);
    context.insert(QStringLiteral("failure_stage"), QStringLiteral("approve_incoming_session"));
    appendTransportContext(context, _syncTransportContext(failure));
    _recordFailure(failure, QStringLiteral("device_pairing_failed"),
        QStringLiteral("Device pairing approval failed."), QStringLiteral("warning"), context);
    _setError(QStringLiteral("Unable to approve ") + session.peer.displayName + QStringLiteral(": ")
        + describeFailure(failure));
    co_return false;
}

QCoro::Task<void> SyncEngineService::rejectIncomingSession(PairingSession session)
{
    const auto alive = _aliveGuard.token();
    const QString deviceId = session.peer.deviceId;
    const auto entry = _pairingCoordinator->incomingStateFor(deviceId);
    _pairingCoordinator->removeIncomingSession(deviceId);
    _clearError();
    if (!entry)
        co_return;
    const bool told = co_await withdrawAtPeer(_links->client(), Withdrawal::reject,
        entry->session.peer.certFingerprint, entry->host, entry->port, session.sessionId);
    if (alive && !told) {
        _setError(QStringLiteral(
            "Pair request dismissed locally, but the requester did not receive the rejection."));
    }
}

QCoro::Task<void> SyncEngineService::cancelOutgoingSession(PairingSession session)
{
    const auto alive = _aliveGuard.token();
    const QString deviceId = session.peer.deviceId;
    const auto entry = _pairingCoordinator->outgoingStateFor(deviceId);
    _pairingCoordinator->removeOutgoingSession(deviceId);
    _clearError();
    if (!entry)
        co_return;
    const bool told = co_await withdrawAtPeer(_links->client(), Withdrawal::cancel,
        entry->peer.certFingerprint, entry->peer.host, entry->peer.port, session.sessionId);
    if (alive && !told) {
        _setError(QStringLiteral("Pair request cancelled locally, but the other device did not "
                                 "receive the cancellation."));
    }
}

// ---- Saving the new peer ---------------------------------------------------------------------

QCoro::Task<void> SyncEngineService::_savePeer(PairedPeer peer)
{
    const auto alive = _aliveGuard.token();
    peer.host = sanitizePeerHost(peer.host);
    const QString deviceId = peer.identity.deviceId;
    _pairingCoordinator->removeStateFor(deviceId);
    _removePendingRemoteUnpair(deviceId);
    bool replaced = false;
    for (PairedPeer &existing : _peers) {
        if (existing.identity.deviceId == deviceId) {
            existing = peer;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        _peers.append(peer);
    QVariantMap context;
    context.insert(QStringLiteral("peer_platform"), peer.identity.platform);
    context.insert(QStringLiteral("peer_device_id"), deviceId);
    _recordEvent(QStringLiteral("device_pairing_completed"),
        QStringLiteral("Device pairing completed."), QStringLiteral("info"), context);
    co_await _persistPeers();
    if (!alive)
        co_return;
    _refreshControlConnections(kControlRefreshAfterPairingMs);
    _schedulePairingPresenceRefresh(0);
    spawn(_clipboardCoordinator->flushOutbox(), QStringLiteral("flushing the clipboard outbox"));
    _refreshMaintenanceSchedule(0);
}

// ---- Notifications ---------------------------------------------------------------------------

QCoro::Task<void> SyncEngineService::_syncPairingRequestNotifications()
{
    const auto alive = _aliveGuard.token();
    if (!_isRunning())
        co_return;
    HostNotifications &notifications = *_platform.host.notifications;
    QList<PairingSession> live;
    QSet<QString> liveIds;
    for (const PairingSession &session : _pairingCoordinator->incomingSessions()) {
        if (!session.isExpired(_platform.clock())) {
            live.append(session);
            liveIds.insert(session.sessionId);
        }
    }
    const QStringList shown = _pairingNotificationSignatures.keys();
    for (const QString &sessionId : shown) {
        if (liveIds.contains(sessionId))
            continue;
        _pairingNotificationSignatures.remove(sessionId);
        try {
            co_await notifications.cancelPairingRequestNotification(sessionId);
        } catch (...) {
            qCDebug(lcEngine).noquote()
                << QStringLiteral("Paxlume pairing notification cancellation failed: ")
                    + describeFailure(std::current_exception());
        }
        if (!alive)
            co_return;
    }
    for (const PairingSession &session : std::as_const(live)) {
        const QString signature = notificationSignature(session);
        if (_pairingNotificationSignatures.value(session.sessionId) == signature)
            continue;
        bool shownNow = false;
        try {
            co_await notifications.showPairingRequestNotification(
                session.peer.displayName, session.peer.platform, session.sessionId);
            shownNow = true;
        } catch (...) {
            qCDebug(lcEngine).noquote() << QStringLiteral("Paxlume pairing notification failed: ")
                    + describeFailure(std::current_exception());
        }
        if (!alive)
            co_return;
        if (shownNow)
            _pairingNotificationSignatures.insert(session.sessionId, signature);
    }
}

QCoro::Task<void> SyncEngineService::_acceptIncomingPairingFromNotification(QString sessionId)
{
    const auto alive = _aliveGuard.token();
    const auto session = _pairingCoordinator->liveIncomingSessionById(sessionId);
    if (!session) {
        co_await _platform.host.notifications->cancelPairingRequestNotification(sessionId);
        if (alive)
            _setError(QString::fromLatin1(kRequestUnavailable));
        co_return;
    }
    co_await acceptIncomingSession(*session);
}

QCoro::Task<void> SyncEngineService::_rejectIncomingPairingFromNotification(QString sessionId)
{
    const auto session = _pairingCoordinator->liveIncomingSessionById(sessionId);
    if (!session) {
        co_await _platform.host.notifications->cancelPairingRequestNotification(sessionId);
        co_return;
    }
    co_await rejectIncomingSession(*session);
}

} // namespace paxlume
