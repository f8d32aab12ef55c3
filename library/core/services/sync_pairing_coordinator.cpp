/*
 * Keeps the pairing requests that are pending in either direction and turns approved ones into
 * saved peers. A request from another device enters through onPairRequest and waits in _incoming
 * for the user; one started here goes through requestPairing and waits in _outgoing for the other
 * device to answer. Both accept paths end in _savePeer, which drops the pending state and hands
 * the peer to the context. Adding, renewing or removing a single entry ends in _changed, which
 * re-arms the one expiry timer and signals the context. Coroutines work on copies of an entry and
 * test an _aliveGuard token after a co_await before they touch members again, because the
 * coordinator may be destroyed while they are suspended.
 */
#include "core/services/sync_pairing_coordinator.h"

#include "core/async/coalescing_runner.h"
#include "core/async/spawn.h"
#include "core/domain/entities/sync_models.h"
#include "core/logging.h"
#include "core/services/crypto_utils.h"
#include "core/services/host/host_interfaces.h"
#include "core/services/network_host_utils.h"
#include "core/services/sync_exceptions.h"
#include "core/services/sync_network.h"
#include "core/services/sync_peer_presence_service.h"

#include <QHash>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

namespace paxlume {

namespace {

// Pending requests from other devices kept at once: any host on the network may ask.
constexpr qsizetype kMaxPendingIncomingRequests = 32;

// Identifies what a shown notification says, so _syncNotifications can tell whether it is
// outdated. The expiry is part of it: a renewed session keeps its id but gets a new expiresAtMs,
// so its notification is posted again. Name A, platform linux and expiry 5000 give A|linux|5000.
QString notificationSignature(const PairingSession &session)
{
    return session.peer.displayName + QLatin1Char('|') + session.peer.platform + QLatin1Char('|')
        + QString::number(session.expiresAtMs);
}

// Gives the bare class name for diagnostics: the text after the last "::", so
// paxlume::SyncSocketException becomes SyncSocketException. When demangling fails, the raw name
// from type_info is used instead.
QString typeNameOf(const std::type_info &type)
{
    int status = 0;
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : type.name());
    // __cxa_demangle allocates its result with malloc, so the caller must free it. On failure the
    // pointer is null, which free accepts.
    std::free(demangled);
    return name.section(QStringLiteral("::"), -1);
}

// Where a failed call to a peer went, added to the diagnostics context of a pairing failure.
void appendTransportContext(QVariantMap &context, const std::exception_ptr &failure)
{
    // Rethrowing is the way to get at the concrete type behind an exception_ptr. The pointer must
    // not be null. Any other exception type ends in the empty handler and leaves the context as it
    // was.
    try {
        std::rethrow_exception(failure);
    } catch (const SyncTransportException &transport) {
        context.insert(QStringLiteral("transport_method"), transport.method());
        context.insert(QStringLiteral("transport_path"), transport.path());
        context.insert(QStringLiteral("transport_host"), transport.host());
        context.insert(QStringLiteral("transport_port"), transport.port());
        context.insert(
            QStringLiteral("transport_candidates"), transport.candidates().join(QLatin1Char(',')));
        // An invalid QVariant keeps the key present in the context when no candidate was tried
        // last, and likewise below when there is no cause.
        context.insert(QStringLiteral("transport_last_candidate"),
            transport.lastCandidate() ? QVariant(*transport.lastCandidate()) : QVariant());
        context.insert(QStringLiteral("transport_cause"),
            transport.cause() ? QVariant(typeNameOf(typeid(*transport.cause()))) : QVariant());
    } catch (...) {
    }
}

enum class Withdrawal { reject, cancel };

// Tells the other device that a pending pairing is withdrawn; false when it was not told.
QCoro::Task<bool> withdrawAtPeer(SyncHttpClient *client, Withdrawal withdrawal, QString fingerprint,
    QString host, qint64 port, QString sessionId)
{
    if (!client)
        co_return false;
    // Any failure of the call becomes false. The callers have already removed their entry by then
    // and only need to know whether to tell the user that the other device was not informed.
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

// Linear search by device id. The pointer refers into the list, so it must not be used after the
// list has been changed.
template <typename Entry>
Entry *findEntry(QList<std::pair<QString, Entry>> &entries, const QString &deviceId)
{
    for (auto &entry : entries) {
        if (entry.first == deviceId)
            return &entry.second;
    }
    return nullptr;
}

template <typename Entry>
const Entry *findEntry(const QList<std::pair<QString, Entry>> &entries, const QString &deviceId)
{
    for (const auto &entry : entries) {
        if (entry.first == deviceId)
            return &entry.second;
    }
    return nullptr;
}

// Keeps at most one entry for each device id: an existing one is overwritten in place, otherwise
// the new one goes to the end.
template <typename Entry>
void putEntry(QList<std::pair<QString, Entry>> &entries, const QString &deviceId, Entry entry)
{
    if (Entry *existing = findEntry(entries, deviceId))
        *existing = std::move(entry);
    else
        entries.append({deviceId, std::move(entry)});
}

template <typename Entry>
bool removeEntry(QList<std::pair<QString, Entry>> &entries, const QString &deviceId)
{
    return entries.removeIf([&deviceId](const auto &entry) { return entry.first == deviceId; }) > 0;
}

// The lists are keyed by device id, so a session id has to be searched for. The function returns
// right after the removal, before the shifted indexes could matter.
template <typename Entry>
bool removeFirstWithSessionId(QList<std::pair<QString, Entry>> &entries, const QString &sessionId)
{
    for (qsizetype index = 0; index < entries.size(); ++index) {
        if (entries.at(index).second.session.sessionId == sessionId) {
            entries.removeAt(index);
            return true;
        }
    }
    return false;
}

// Collects the sessions without looking at their expiry, so one that has expired but is not yet
// cleaned up is still included.
template <typename Entry>
QList<PairingSession> sessionsOf(const QList<std::pair<QString, Entry>> &entries)
{
    QList<PairingSession> sessions;
    for (const auto &entry : entries)
        sessions.append(entry.second.session);
    return PairingSnapshot::orderedSessions(std::move(sessions));
}

// The device id is not compared because refreshFromDiscovery has already found the peer by that
// id.
bool sameAdvertisedIdentity(const DeviceIdentity &identity, const DiscoveredPeer &discovered)
{
    return identity.displayName == discovered.displayName
        && identity.platform == discovered.platform
        && identity.certFingerprint == discovered.certFingerprint;
}

// Discovery may move a pending pairing only to a host that holds the certificate the pairing
// started with (a listed fingerprint is the one its host presented); any other listing under
// that id is another device speaking for it.
bool followsDiscovery(const QString &pairingFingerprint, const DiscoveredPeer &discovered)
{
    return isUsablePeerHost(discovered.host) && !pairingFingerprint.isEmpty()
        && discovered.certFingerprint == pairingFingerprint;
}

} // namespace

DeviceIdentity identityOfDiscoveredPeer(const DiscoveredPeer &peer)
{
    // The values are matched by position, so their order must follow that of DeviceIdentity.
    return DeviceIdentity {peer.deviceId, peer.displayName, peer.platform, peer.certFingerprint,
        peer.accountFingerprint};
}

// The runner's callback captures this. The coordinator owns the runner, and _syncNotifications
// guards its own suspension points with an alive token.
SyncPairingCoordinator::SyncPairingCoordinator(
    std::unique_ptr<SyncPairingContext> context, Scheduler &scheduler)
    : _context(std::move(context))
    , _scheduler(scheduler)
    , _notificationRunner(
          std::make_unique<CoalescingRunner>([this] { return _syncNotifications(); }))
{
}

// Destroying the owned CoalescingRunner needs its complete type, which is included here.
SyncPairingCoordinator::~SyncPairingCoordinator() = default;

// ---- Requests from other devices -------------------------------------------------------------

QCoro::Task<PairingSession> SyncPairingCoordinator::onPairRequest(
    DeviceIdentity requester, QString remoteHost, qint64 requesterPort)
{
    // Trimming serves only this test for blank values; the id and the fingerprint are stored as
    // they were sent.
    if (requester.deviceId.trimmed().isEmpty() || requester.certFingerprint.trimmed().isEmpty())
        throw HttpException(QStringLiteral("Pair request without a device id or certificate."));
    // Refusing our own id also means that remoteInitiatorWins never has to break a tie between
    // equal ids.
    if (requester.deviceId == _context->localIdentity().deviceId)
        throw HttpException(QStringLiteral("Pair request from this device itself."));
    // A device that already has an entry passes even at the limit, since it can only renew or
    // replace that entry. With 32 entries, a 33rd device is refused while any of the 32 may ask
    // again. Expired entries count until the timer has removed them.
    if (!incomingStateFor(requester.deviceId)
        && incomingSessions().size() >= kMaxPendingIncomingRequests) {
        throw HttpException(QStringLiteral("Too many pending pair requests."));
    }
    const PairingSession session
        = handleIncomingPairRequest(requester, sanitizePeerHost(remoteHost), requesterPort);
    _context->clearError();
    co_return session;
}

QCoro::Task<void> SyncPairingCoordinator::onPairAccept(DeviceIdentity responder, QString remoteHost,
    qint64 responderPort, QString sessionId, QString code, QString responderToken)
{
    const auto alive = _aliveGuard.token();
    // This is a copy, so the checks and the later steps do not depend on _outgoing staying
    // unchanged during the save.
    const auto outgoing = outgoingStateFor(responder.deviceId);
    // The responder must be the device that the request was pinned to.
    if (!outgoing || outgoing->session.sessionId != sessionId || outgoing->session.code != code
        || outgoing->session.isExpired(_scheduler.clock())
        || outgoing->session.peer.certFingerprint.isEmpty()
        || responder.certFingerprint != outgoing->session.peer.certFingerprint
        || responderToken.isEmpty()) {
        // All failed checks give the same message, so the caller does not learn which one of them
        // did not hold.
        throw HttpException(QString::fromLatin1(kSessionMismatchMessage));
    }
    // A discovery listing is used only if it is held under the responder's certificate; otherwise
    // the address of the incoming call and the port it names are taken.
    const std::optional<DiscoveredPeer> discovered
        = _context->discoveredPeerHolding(responder.deviceId, responder.certFingerprint);
    const QString discoveredHost = discovered ? discovered->host : QString();
    const QString host
        = sanitizePeerHost(isUsablePeerHost(discoveredHost) ? discoveredHost : remoteHost);
    const qint64 discoveredPort = discovered ? discovered->port : 0;
    PairedPeer peer;
    peer.identity = responder;
    peer.host = host;
    // Host and port are chosen separately. If the listing has a usable host but port 0 and the
    // responder names port 4000, the peer is saved with the listed host and port 4000.
    peer.port = discoveredPort < 1 ? responderPort : discoveredPort;
    peer.token = responderToken;
    peer.pairedAtMs = peer.updatedAtMs = _nowMs();
    // An exception from saving is not caught here and reaches whoever awaits this call.
    co_await _savePeer(std::move(peer));
    if (!alive)
        co_return;
    removeOutgoingSession(responder.deviceId);
    _context->clearError();
}

QCoro::Task<void> SyncPairingCoordinator::onPairReject(QString sessionId)
{
    // Any host can call this route: one that names no session of ours changes nothing and
    // tells nobody.
    if (!removeOutgoingSessionById(sessionId))
        co_return;
    QVariantMap context;
    context.insert(QStringLiteral("failure_reason"), QStringLiteral("rejected"));
    _context->recordEvent(QStringLiteral("device_pairing_failed"),
        QStringLiteral("Device pairing was rejected."), QStringLiteral("warning"), context);
    _context->setError(QStringLiteral("Pair request was declined on the other device."));
}

// The counterpart of onPairReject for requests that wait here: an id that matches no incoming
// entry, for example one already answered, leaves the state and the shown error alone.
QCoro::Task<void> SyncPairingCoordinator::onPairCancel(QString sessionId)
{
    if (!removeIncomingSessionById(sessionId))
        co_return;
    QVariantMap context;
    context.insert(QStringLiteral("failure_reason"), QStringLiteral("cancelled"));
    _context->recordEvent(QStringLiteral("device_pairing_failed"),
        QStringLiteral("Device pairing was cancelled before approval."), QStringLiteral("warning"),
        context);
    _context->setError(QStringLiteral("Pair request was cancelled before approval."));
}

// ---- Commands --------------------------------------------------------------------------------

QCoro::Task<std::optional<PairingSession>> SyncPairingCoordinator::requestPairing(
    DiscoveredPeer peer)
{
    const auto alive = _aliveGuard.token();
    // The order of these three checks decides the outcome: a paired device is refused, a live
    // request of ours is reused, and a live request from the other side has to be answered instead
    // of crossed.
    if (_context->isPaired(peer.deviceId)) {
        _context->setError(peer.displayName + QStringLiteral(" is already trusted."));
        co_return std::nullopt;
    }
    // Asking again while a request is live returns the same session, with no second call to the
    // peer and no new code for the user to compare.
    if (auto live = liveOutgoingSessionFor(peer.deviceId))
        co_return live;
    if (liveIncomingSessionFor(peer.deviceId)) {
        _context->setError(QStringLiteral("Respond to the incoming request from ")
            + peer.displayName + QStringLiteral(" instead."));
        co_return std::nullopt;
    }

    std::exception_ptr failure;
    try {
        SyncHttpClient *client = _context->httpClient();
        if (!client)
            throw SyncSocketException(QStringLiteral("Local sync network is not running."));
        PairingSession session = co_await client->requestPairing(
            peer.certFingerprint, peer.deviceId, peer.host, peer.port);
        if (!alive)
            co_return std::nullopt;
        // The identity comes from the discovered peer and not from the response. It carries the
        // certificate the request was sent under, and onPairAccept later requires the responder to
        // show that same one.
        session.peer = identityOfDiscoveredPeer(peer);
        // A creation time of 0 counts as not set and is replaced by the local time.
        if (session.createdAtMs == 0)
            session.createdAtMs = _nowMs();
        registerOutgoingSession(peer, session);
        QVariantMap context;
        context.insert(QStringLiteral("peer_platform"), peer.platform);
        context.insert(QStringLiteral("peer_device_id"), peer.deviceId);
        _context->recordEvent(QStringLiteral("device_pairing_requested"),
            QStringLiteral("Device pairing requested."), QStringLiteral("info"), context);
        _context->clearError();
        co_return session;
    } catch (...) {
        // Only the exception is kept here. It is reported after the try block, once the alive
        // check has shown that _context may still be used.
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
    appendTransportContext(context, failure);
    _context->recordFailure(failure, QStringLiteral("device_pairing_failed"),
        QStringLiteral("Device pairing request failed."), QStringLiteral("warning"), context);
    _context->setError(QStringLiteral("Pair request failed: ") + describeFailure(failure));
    co_return std::nullopt;
}

QCoro::Task<bool> SyncPairingCoordinator::acceptIncomingSession(PairingSession session)
{
    // The caller's copy may be stale, so the session id must still match the stored entry. If the
    // device has asked anew in the meantime, the old session cannot approve the new one.
    const auto entry = incomingStateFor(session.peer.deviceId);
    if (!entry || entry->session.sessionId != session.sessionId
        || entry->isExpired(_scheduler.clock())) {
        _context->setError(QString::fromLatin1(kRequestUnavailableMessage));
        co_return false;
    }
    // A second accept of the same session while the first still waits on the network, such as one
    // from the screen and one from the notification, ends here with false and no error message.
    if (!beginApproval(session.sessionId))
        co_return false;
    const auto alive = _aliveGuard.token();
    // The pending entry, not the screen's copy, says whom the token goes to.
    const bool paired = co_await _approveIncomingSession(entry->session, *entry);
    // Frees the id after success as well as failure; otherwise a failed approval could not be
    // tried again.
    if (alive)
        endApproval(entry->session.sessionId);
    co_return paired;
}

// Tries the candidate endpoints in order until one takes the approval, then saves the peer under
// that endpoint. A failure keeps the pending entry if no endpoint accepted, so the user can try
// again while it is live.
QCoro::Task<bool> SyncPairingCoordinator::_approveIncomingSession(
    PairingSession session, PendingIncomingPairing entry)
{
    const auto alive = _aliveGuard.token();
    const QString deviceId = session.peer.deviceId;
    const QList<PairingEndpointCandidate> candidates
        = SyncPeerPresenceService::pairingApprovalCandidates(
            _context->discoveredPeerHolding(deviceId, session.peer.certFingerprint), entry.host,
            entry.port);

    std::exception_ptr failure;
    try {
        // One token serves all candidates, so whichever endpoint accepts has received the same
        // value that is stored in the PairedPeer below.
        const QString token = CryptoUtils::token();
        std::optional<PairingEndpointCandidate> used;
        std::exception_ptr lastFailure;
        for (const PairingEndpointCandidate &candidate : candidates) {
            // Fetched again for each candidate, because the network may have been stopped while
            // the previous attempt was suspended.
            SyncHttpClient *client = _context->httpClient();
            if (!client)
                throw SyncSocketException(QStringLiteral("Local sync network is not running."));
            try {
                co_await client->acceptPairing(session.code, session.peer.certFingerprint, deviceId,
                    candidate.targetHost, candidate.targetPort, token, session.sessionId);
                used = candidate;
            } catch (...) {
                // A failed attempt does not end the loop; only the latest exception is kept. If
                // three candidates fail, the third one's exception is the one reported.
                lastFailure = std::current_exception();
            }
            if (!alive)
                co_return false;
            if (used)
                break;
        }
        // With no endpoint reached there are two cases: the last exception is passed on, or, when
        // the candidate list was empty and nothing was tried, a general one is thrown.
        if (!used) {
            if (lastFailure)
                std::rethrow_exception(lastFailure);
            throw HttpException(QStringLiteral("pairing_approval_failed"));
        }
        // An approval that went through by another way than the address of the request is recorded
        // with both endpoints, so the two can be compared in the diagnostics.
        if (used->source != QLatin1String(PairingEndpointCandidate::kRequestRoute)) {
            QVariantMap context;
            context.insert(QStringLiteral("peer_device_id"), deviceId);
            context.insert(QStringLiteral("peer_platform"), session.peer.platform);
            context.insert(QStringLiteral("target_host"), used->targetHost);
            context.insert(QStringLiteral("target_port"), used->targetPort);
            context.insert(QStringLiteral("target_source"), used->source);
            context.insert(QStringLiteral("original_requester_host"), entry.host);
            context.insert(QStringLiteral("original_requester_port"), entry.port);
            _context->recordEvent(QStringLiteral("device_pairing_route_fallback_used"),
                QStringLiteral("Device pairing approval used a fallback endpoint."),
                QStringLiteral("info"), context);
        }
        PairedPeer peer;
        peer.identity = session.peer;
        peer.host = used->targetHost;
        peer.port = used->targetPort;
        peer.token = token;
        peer.pairedAtMs = peer.updatedAtMs = _nowMs();
        // This stands inside the try block, so an error while saving is reported through the same
        // path as a failed call to the peer.
        co_await _savePeer(std::move(peer));
        if (!alive)
            co_return false;
        removeIncomingSession(deviceId);
        _context->clearError();
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return false;
    QStringList described;
    for (const PairingEndpointCandidate &candidate : candidates) {
        // Each candidate becomes source:host:port, and the parts are joined with commas into one
        // diagnostics value.
        described.append(candidate.source + QLatin1Char(':') + candidate.targetHost
            + QLatin1Char(':') + QString::number(candidate.targetPort));
    }
    QVariantMap context;
    context.insert(QStringLiteral("peer_platform"), session.peer.platform);
    context.insert(QStringLiteral("peer_device_id"), deviceId);
    context.insert(QStringLiteral("requester_host"), entry.host);
    context.insert(QStringLiteral("requester_port"), entry.port);
    context.insert(QStringLiteral("approval_candidates"), described.join(QLatin1Char(',')));
    // Renewing a session resets createdAtMs, so the age counts from the latest renewal and not
    // from the first request.
    context.insert(QStringLiteral("session_age_ms"), _nowMs() - session.createdAtMs);
    context.insert(QStringLiteral("failure_stage"), QStringLiteral("approve_incoming_session"));
    appendTransportContext(context, failure);
    _context->recordFailure(failure, QStringLiteral("device_pairing_failed"),
        QStringLiteral("Device pairing approval failed."), QStringLiteral("warning"), context);
    _context->setError(QStringLiteral("Unable to approve ") + session.peer.displayName
        + QStringLiteral(": ") + describeFailure(failure));
    co_return false;
}

QCoro::Task<void> SyncPairingCoordinator::rejectIncomingSession(PairingSession session)
{
    const auto alive = _aliveGuard.token();
    const QString deviceId = session.peer.deviceId;
    // Copied before the removal, because the address and the certificate needed to inform the
    // requester go away with the entry.
    const auto entry = incomingStateFor(deviceId);
    // The request disappears locally before the network call, so the user does not wait for an
    // unreachable device. A failed call does not bring it back; it only sets the error below.
    removeIncomingSession(deviceId);
    _context->clearError();
    if (!entry)
        co_return;
    const bool told = co_await withdrawAtPeer(_context->httpClient(), Withdrawal::reject,
        entry->session.peer.certFingerprint, entry->host, entry->port, session.sessionId);
    if (alive && !told) {
        _context->setError(QStringLiteral(
            "Pair request dismissed locally, but the requester did not receive the rejection."));
    }
}

QCoro::Task<void> SyncPairingCoordinator::cancelOutgoingSession(PairingSession session)
{
    const auto alive = _aliveGuard.token();
    const QString deviceId = session.peer.deviceId;
    // The copy holds the endpoint as last updated by refreshFromDiscovery, so the cancellation
    // follows a peer that has moved since the request was sent.
    const auto entry = outgoingStateFor(deviceId);
    removeOutgoingSession(deviceId);
    _context->clearError();
    if (!entry)
        co_return;
    const bool told = co_await withdrawAtPeer(_context->httpClient(), Withdrawal::cancel,
        entry->peer.certFingerprint, entry->peer.host, entry->peer.port, session.sessionId);
    if (alive && !told) {
        _context->setError(QStringLiteral("Pair request cancelled locally, but the other device "
                                          "did not receive the cancellation."));
    }
}

QCoro::Task<void> SyncPairingCoordinator::_savePeer(PairedPeer peer)
{
    peer.host = sanitizePeerHost(peer.host);
    // Copied because peer is moved from at the end of this method.
    const QString deviceId = peer.identity.deviceId;
    // The pending state goes before the save suspends, so a session being saved is not offered for
    // approval again meanwhile.
    removeStateFor(deviceId);
    QVariantMap context;
    context.insert(QStringLiteral("peer_platform"), peer.identity.platform);
    context.insert(QStringLiteral("peer_device_id"), deviceId);
    _context->recordEvent(QStringLiteral("device_pairing_completed"),
        QStringLiteral("Device pairing completed."), QStringLiteral("info"), context);
    // Nothing after this await touches a member, so no alive token is needed here; callers must
    // check their own.
    co_await _context->savePairedPeer(std::move(peer));
}

// ---- Notifications ---------------------------------------------------------------------------

QCoro::Task<void> SyncPairingCoordinator::syncNotifications()
{
    // Requests must go through the runner. Two direct runs of _syncNotifications could interleave
    // at their suspension points and both act on the same _notificationSignatures entry.
    return toTask(_notificationRunner->request());
}

void SyncPairingCoordinator::scheduleNotificationSync()
{
    spawn(syncNotifications(), QStringLiteral("syncing pairing notifications"));
}

// Brings the shown notifications in line with the live incoming sessions: first it withdraws those
// whose session is gone or expired, then it posts the new or changed ones. _notificationSignatures
// maps a session id to the signature last shown.
QCoro::Task<void> SyncPairingCoordinator::_syncNotifications()
{
    const auto alive = _aliveGuard.token();
    if (!_context->isRunning())
        co_return;
    HostNotifications &notifications = _context->notifications();
    // Taken once before the first await, so a change to _incoming during the run is picked up only
    // by a later sync.
    QList<PairingSession> live;
    QSet<QString> liveIds;
    for (const PairingSession &session : incomingSessions()) {
        if (!session.isExpired(_scheduler.clock())) {
            live.append(session);
            liveIds.insert(session.sessionId);
        }
    }
    // A separate list of keys, because the loop removes from the map and suspends while walking
    // through them.
    const QStringList shown = _notificationSignatures.keys();
    for (const QString &sessionId : shown) {
        if (liveIds.contains(sessionId))
            continue;
        // Forgotten before the cancellation is awaited, so a cancellation that fails is logged
        // once and not repeated on each sync.
        _notificationSignatures.remove(sessionId);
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
        // An id not shown yet yields a null string, which cannot equal a signature because that
        // contains separators.
        if (_notificationSignatures.value(session.sessionId) == signature)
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
        // The signature is stored only after the notification was shown, so a failed one is tried
        // again at the next sync.
        if (shownNow)
            _notificationSignatures.insert(session.sessionId, signature);
    }
}

QCoro::Task<void> SyncPairingCoordinator::acceptIncomingFromNotification(QString sessionId)
{
    const auto alive = _aliveGuard.token();
    const auto session = liveIncomingSessionById(sessionId);
    // The notification can outlive its session. It is then withdrawn and the user is told that the
    // request is no longer available.
    if (!session) {
        co_await _context->notifications().cancelPairingRequestNotification(sessionId);
        if (alive)
            _context->setError(QString::fromLatin1(kRequestUnavailableMessage));
        co_return;
    }
    co_await acceptIncomingSession(*session);
}

QCoro::Task<void> SyncPairingCoordinator::rejectIncomingFromNotification(QString sessionId)
{
    const auto session = liveIncomingSessionById(sessionId);
    // Unlike accepting, rejecting a request that is already gone sets no error; only the leftover
    // notification is withdrawn.
    if (!session) {
        co_await _context->notifications().cancelPairingRequestNotification(sessionId);
        co_return;
    }
    co_await rejectIncomingSession(*session);
}

// Settles the case where two devices ask each other at the same time: the smaller device id stays
// the initiator. With local id b and remote id a the remote wins, and the same test on the other
// device gives false, so exactly one side yields.
bool SyncPairingCoordinator::remoteInitiatorWins(const QString &remoteDeviceId) const
{
    // QString compares UTF-16 code units.
    return QString::compare(remoteDeviceId, _context->localIdentity().deviceId, Qt::CaseSensitive)
        < 0;
}

// There are three outcomes: a live request from the same device is renewed, a crossing request of
// ours is settled by remoteInitiatorWins, and otherwise a new session is created.
PairingSession SyncPairingCoordinator::handleIncomingPairRequest(
    const DeviceIdentity &requester, const QString &host, qint64 port)
{
    const QString key = requester.deviceId;
    const qint64 now = _nowMs();
    if (PendingIncomingPairing *live = findEntry(_incoming, key);
        live && !live->isExpired(_scheduler.clock())) {
        // Nothing in a request proves who sent it. Only a request that names the same
        // certificate renews the session, and even then the identity and the address that the
        // user is asked to approve stay those of the request that created it: approval pins
        // that certificate and dials that address first.
        if (requester.certFingerprint != live->session.peer.certFingerprint)
            throw HttpException(QString::fromLatin1(kPendingWithAnotherCertificateMessage));
        // Only the times move; session id and code stay, so a code already shown remains valid. A
        // session created at 1000 and renewed at 61000 expires at 61000 plus kSessionLifetimeMs.
        live->session.createdAtMs = now;
        live->session.expiresAtMs = now + kSessionLifetimeMs;
        // Copied first, so that nothing reads through the pointer into _incoming once _changed has
        // signalled the context.
        const PairingSession renewed = live->session;
        _changed();
        return renewed;
    }
    if (const PendingOutgoingPairing *outgoing = findEntry(_outgoing, key);
        outgoing && !outgoing->isExpired(_scheduler.clock())) {
        // If our request wins, it stays pending and the other device gets an error. Otherwise ours
        // is dropped and the new incoming session takes its place; the _changed call below covers
        // both edits.
        if (!remoteInitiatorWins(key))
            throw HttpException(QString::fromLatin1(kOppositeDirectionMessage));
        removeEntry(_outgoing, key);
    }
    PairingSession session;
    session.sessionId = CryptoUtils::eventId();
    session.code = CryptoUtils::pairingCode();
    session.createdAtMs = now;
    session.expiresAtMs = now + kSessionLifetimeMs;
    session.peer = requester;
    // Also overwrites an expired entry of the same device that the timer has not removed yet.
    putEntry(_incoming, key, PendingIncomingPairing {session, host, port});
    _changed();
    return session;
}

void SyncPairingCoordinator::registerOutgoingSession(
    const DiscoveredPeer &peer, const PairingSession &session)
{
    putEntry(_outgoing, peer.deviceId, PendingOutgoingPairing {session, peer});
    _changed();
}

// Expiry is tested on reading, so an entry past its time counts as absent even before the timer
// has cleaned it up.
std::optional<PairingSession> SyncPairingCoordinator::liveIncomingSessionFor(
    const QString &deviceId) const
{
    const auto *entry = findEntry(_incoming, deviceId);
    if (!entry || entry->isExpired(_scheduler.clock()))
        return std::nullopt;
    return entry->session;
}

std::optional<PairingSession> SyncPairingCoordinator::liveOutgoingSessionFor(
    const QString &deviceId) const
{
    const auto *entry = findEntry(_outgoing, deviceId);
    if (!entry || entry->isExpired(_scheduler.clock()))
        return std::nullopt;
    return entry->session;
}

// Returns expired entries too, so callers that need a live one must test isExpired themselves. It
// is a copy, which a coroutine can keep across a co_await.
std::optional<PendingIncomingPairing> SyncPairingCoordinator::incomingStateFor(
    const QString &deviceId) const
{
    const auto *entry = findEntry(_incoming, deviceId);
    return entry ? std::optional(*entry) : std::nullopt;
}

std::optional<PendingOutgoingPairing> SyncPairingCoordinator::outgoingStateFor(
    const QString &deviceId) const
{
    const auto *entry = findEntry(_outgoing, deviceId);
    return entry ? std::optional(*entry) : std::nullopt;
}

std::optional<PairingSession> SyncPairingCoordinator::liveIncomingSessionById(
    const QString &sessionId) const
{
    for (const auto &entry : _incoming) {
        if (entry.second.session.sessionId == sessionId
            && !entry.second.isExpired(_scheduler.clock())) {
            return entry.second.session;
        }
    }
    return std::nullopt;
}

// Signals a change only if something was removed, so a repeated removal causes no further update.
bool SyncPairingCoordinator::removeIncomingSession(const QString &deviceId)
{
    if (!removeEntry(_incoming, deviceId))
        return false;
    _changed();
    return true;
}

bool SyncPairingCoordinator::removeOutgoingSession(const QString &deviceId)
{
    if (!removeEntry(_outgoing, deviceId))
        return false;
    _changed();
    return true;
}

bool SyncPairingCoordinator::removeIncomingSessionById(const QString &sessionId)
{
    if (!removeFirstWithSessionId(_incoming, sessionId))
        return false;
    _changed();
    return true;
}

bool SyncPairingCoordinator::removeOutgoingSessionById(const QString &sessionId)
{
    if (!removeFirstWithSessionId(_outgoing, sessionId))
        return false;
    _changed();
    return true;
}

void SyncPairingCoordinator::removeStateFor(const QString &deviceId)
{
    if (removeEntry(_incoming, deviceId) || removeEntry(_outgoing, deviceId))
        _changed();
}

// Moves pending pairings to the address under which discovery now lists their device, and takes
// over its name and platform. Session id, code and times are not touched.
void SyncPairingCoordinator::refreshFromDiscovery(const QList<DiscoveredPeer> &discovered,
    const std::function<void(const QString &)> &hostChanged)
{
    QHash<QString, DiscoveredPeer> byId;
    // If the same device id is listed twice, the later listing replaces the earlier one.
    for (const DiscoveredPeer &peer : discovered)
        byId.insert(peer.deviceId, peer);
    bool changed = false;
    for (auto &[deviceId, entry] : _incoming) {
        const auto found = byId.constFind(deviceId);
        if (found == byId.constEnd()
            || !followsDiscovery(entry.session.peer.certFingerprint, *found)) {
            continue;
        }
        if (entry.host == found->host && entry.port == found->port
            && sameAdvertisedIdentity(entry.session.peer, *found)) {
            continue;
        }
        // Reported once with the old host and once with the new one, so the caller can react to
        // both; this call must come before the host is overwritten.
        hostChanged(entry.host);
        // The certificate cannot change here, since followsDiscovery has just required it to be
        // equal.
        entry.session.peer = identityOfDiscoveredPeer(*found);
        entry.host = found->host;
        entry.port = found->port;
        hostChanged(entry.host);
        changed = true;
    }
    for (auto &[deviceId, entry] : _outgoing) {
        const auto found = byId.constFind(deviceId);
        if (found == byId.constEnd() || !followsDiscovery(entry.peer.certFingerprint, *found))
            continue;
        if (entry.peer.host == found->host && entry.peer.port == found->port
            && entry.peer.displayName == found->displayName
            && entry.peer.platform == found->platform
            && entry.peer.certFingerprint == found->certFingerprint) {
            continue;
        }
        hostChanged(entry.peer.host);
        entry.session.peer = identityOfDiscoveredPeer(*found);
        entry.peer = *found;
        hostChanged(entry.peer.host);
        changed = true;
    }
    // Signals the context directly instead of through _changed: no expiry time has moved, so the
    // running timer is still right.
    if (changed)
        _context->emitChange();
}

QList<PairingSession> SyncPairingCoordinator::incomingSessions() const
{
    return sessionsOf(_incoming);
}

QList<PairingSession> SyncPairingCoordinator::outgoingSessions() const
{
    return sessionsOf(_outgoing);
}

// Leaves _approvingSessionIds alone, so an approval still under way keeps its mark until
// endApproval removes it.
void SyncPairingCoordinator::clearSessions()
{
    _incoming.clear();
    _outgoing.clear();
    _changed();
}

// A true result must be followed by endApproval; otherwise the session stays blocked until reset.
bool SyncPairingCoordinator::beginApproval(const QString &sessionId)
{
    if (_approvingSessionIds.contains(sessionId))
        return false;
    _approvingSessionIds.insert(sessionId);
    return true;
}

void SyncPairingCoordinator::endApproval(const QString &sessionId)
{
    _approvingSessionIds.remove(sessionId);
}

void SyncPairingCoordinator::dispose()
{
    // Set so that a later _changed cannot arm the timer again. The pending entries themselves are
    // kept until reset or clearSessions.
    _disposed = true;
    _expiryTimer.cancel();
}

// Returns to the initial state and permits the timer again after dispose. It does not signal the
// context, unlike clearSessions.
void SyncPairingCoordinator::reset()
{
    _expiryTimer.cancel();
    _incoming.clear();
    _outgoing.clear();
    _approvingSessionIds.clear();
    _disposed = false;
}

void SyncPairingCoordinator::_changed()
{
    // The edit may have added, moved or removed the earliest expiry, so the timer is worked out
    // anew each time.
    _scheduleExpiryTimer();
    _context->emitChange();
}

// Arms one timer for the earliest expiry across both lists and replaces any earlier timer. With no
// entries left, none is running.
void SyncPairingCoordinator::_scheduleExpiryTimer(bool afterFiring)
{
    _expiryTimer.cancel();
    if (_disposed)
        return;
    std::optional<qint64> earliest;
    // While earliest is empty, value_or supplies the entry's own expiry, so the first entry sets
    // the value. Expiries of 9000 and 7000 give 7000, and at time 5000 the delay is 2000.
    for (const auto &entry : std::as_const(_incoming))
        earliest = std::min(
            earliest.value_or(entry.second.session.expiresAtMs), entry.second.session.expiresAtMs);
    for (const auto &entry : std::as_const(_outgoing))
        earliest = std::min(
            earliest.value_or(entry.second.session.expiresAtMs), entry.second.session.expiresAtMs);
    if (!earliest)
        return;
    // A session is live in its expiry millisecond: a timer that fired then and found nothing
    // to remove waits for the next millisecond instead of firing again at once.
    const qint64 delay = std::max<qint64>(*earliest - _nowMs(), afterFiring ? 1 : 0);
    // An overdue expiry does not give a negative delay: 7000 at time 7500 is raised from -500 to
    // 0, or to 1 after a firing. If the cleanup has already set a timer through _changed, the
    // second call replaces it with one that has the minimum of 1.
    _expiryTimer = _scheduler.schedule(delay, [this] {
        _cleanupExpiredSessions();
        _scheduleExpiryTimer(true);
    });
}

void SyncPairingCoordinator::_cleanupExpiredSessions()
{
    const Clock &clock = _scheduler.clock();
    const auto expired = [&clock](const auto &entry) { return entry.second.isExpired(clock); };
    // Both operands of the sum are evaluated, so both lists are cleaned in one pass and at most
    // one change is signalled.
    const qsizetype removed = _incoming.removeIf(expired) + _outgoing.removeIf(expired);
    if (removed > 0)
        _changed();
}

} // namespace paxlume
