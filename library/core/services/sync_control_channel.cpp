/*
 * Keeps at most one registered TLS link per paired device and carries requests over it in both
 * directions. An accepted socket passes from its handshake to an unauthenticated link, and a valid
 * hello puts that link into the registry, `_connections`; a dial reaches the same registry after a
 * pinned handshake and its own hello. Incoming requests go through handleRequest() and the action
 * table to the handlers, while outgoing ones go through _withFreshConnectionPayload(), which dials
 * when no usable link is registered. Nothing is accepted or dialed before start(); stop() may be
 * followed by another start(), dispose() may not. Coroutines check an alive token after waiting,
 * and dials also check a run stamp that stop() makes stale.
 */
#include "core/services/sync_control_channel.h"
#include "core/logging.h"

#include "contract/peer_protocol.h"
#include "core/async/spawn.h"
#include "core/services/control/control_failure.h"
#include "core/services/control/control_frame.h"
#include "core/services/http/paced_tcp_listener.h"
#include "core/services/http/tls_pinning.h"
#include "core/services/network_host_utils.h"
#include "core/services/sync_exceptions.h"

#include <QHostAddress>
#include <QSslSocket>

#include <algorithm>
#include <array>
#include <stdexcept>

#include <unistd.h>

namespace paxlume {

using namespace peer_protocol;

namespace {

// One text serves for a refused hello and for a request on an unauthenticated link, so the answer
// does not tell the other side which check failed.
const QString kUnauthorizedMessage = QStringLiteral("Unauthorized control connection.");

// Opens a TLS connection pinned to `fingerprint`; nothing is written before the pin matched.
// Throws when connecting and handshaking take longer than the dial's connect time-out.
QCoro::Task<SslSocketPtr> openPinnedSocket(
    QString host, quint16 port, QString fingerprint, Scheduler &scheduler)
{
    std::unique_ptr<PinnedTlsConnector, DeleteLater> connector(new PinnedTlsConnector);
    PinnedTlsConnector *raw = connector.get();
    Completer<void> ready;
    QObject::connect(raw, &PinnedTlsConnector::connected, raw, [ready] { ready.complete(); });
    QObject::connect(raw, &PinnedTlsConnector::failed, raw, [ready, raw] {
        try {
            raw->failure()->raise();
        } catch (...) {
            ready.fail(std::current_exception());
        }
    });
    // The one timer covers connecting and handshaking together. Aborting the connector ends the
    // attempt itself; failing `ready` is what wakes the coroutine below with the time-out.
    auto timer = scheduler.schedule(SyncControlChannelService::kDialConnectTimeoutMs, [ready, raw] {
        raw->abort();
        ready.fail(std::make_exception_ptr(
            SyncTimeoutException(QStringLiteral("Control connection timed out"),
                SyncControlChannelService::kDialConnectTimeoutMs)));
    });
    // Started only after the signals are connected and the timer is armed, so that an attempt that
    // ends very quickly still finds someone waiting for its result.
    raw->start(host, port, fingerprint);
    co_await ready.future();
    timer.cancel();
    // Ownership of the socket moves from the connector to this coroutine here; the connector is
    // disposed of when the coroutine ends and must not take the socket with it.
    SslSocketPtr socket = raw->takeSocket();
    // The handshake's end resumes this a loop turn later; a time-out that fell due in between
    // aborted the socket, and the dial failed after all.
    if (!socket) {
        throw SyncTimeoutException(QStringLiteral("Control connection timed out"),
            SyncControlChannelService::kDialConnectTimeoutMs);
    }
    // Turns off the delay TCP uses to gather small writes, since control requests and heartbeats
    // are small and wait for an answer.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    co_return socket;
}

} // namespace

// Opens nothing; listening begins with start(). The scheduler is kept by reference and must
// outlive the service.
SyncControlChannelService::SyncControlChannelService(
    SyncPeerRequestHandlers handlers, Scheduler &scheduler, quint16 port)
    : _handlers(std::move(handlers))
    , _scheduler(scheduler)
    , _port(port)
{
}

SyncControlChannelService::~SyncControlChannelService()
{
    // Comes first, so that a coroutine resumed by the closing below finds its token dead and
    // leaves the members alone.
    _aliveGuard.markDisposed();
    _heartbeatTimer.cancel();
    // Every link is detached from the service before the first one is closed. Otherwise close()
    // would call back into onConnectionClosed(), which edits these containers and can notify the
    // handlers in the middle of destruction. Moving the map into a local also keeps the links
    // alive until both closing loops are done.
    auto links = std::exchange(_links, {});
    for (auto &[raw, link] : links)
        link->detachOwner();
    for (auto &[id, link] : _connections)
        link->detachOwner();
    for (auto &[raw, link] : links)
        link->close();
    for (auto &[id, link] : std::exchange(_connections, {}))
        link->close();
    // Each call removes the entry it is given, so the loop ends; taking begin() afresh avoids
    // holding an iterator to an erased entry.
    while (!_handshaking.empty())
        _dropHandshakingSocket(_handshaking.begin()->first);
    delete _server;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

QCoro::Task<void> SyncControlChannelService::start(QString certificatePem, QString privateKeyPem)
{
    // `_server` doubles as the sign that the channel runs: a second start() changes nothing, and
    // neither does one after dispose().
    if (_disposed || _server)
        co_return;
    const auto configuration = serverTlsConfiguration(certificatePem, privateKeyPem);
    if (!configuration)
        throw std::runtime_error("The control channel's TLS certificate or key cannot be read");
    _serverConfiguration = *configuration;
    // Accepted descriptors arrive before Qt wraps them, so that they become TLS sockets.
    auto *server
        = new PacedTcpListener([this](qintptr descriptor) { _onIncomingConnection(descriptor); });
    // QHostAddress::Any is the dual-stack [::]; IPv4 alone when the host has no IPv6.
    if (!server->listen(QHostAddress::Any, _port)
        && !server->listen(QHostAddress::AnyIPv4, _port)) {
        // Read before the delete, because the text comes from the server object.
        const QString reason = server->errorString();
        delete server;
        throw std::runtime_error("The control channel cannot listen on port "
            + std::to_string(_port) + ": " + reason.toStdString());
    }
    // Set only once listening has succeeded, so after a failed start() the service still counts as
    // stopped and start() can be called again.
    _server = server;
    _refreshHeartbeatTimer();
}

QCoro::Task<void> SyncControlChannelService::stop()
{
    _heartbeatTimer.cancel();
    if (_server) {
        _server->close();
        delete std::exchange(_server, nullptr);
    }
    while (!_handshaking.empty())
        _dropHandshakingSocket(_handshaking.begin()->first);
    // Makes the stamps of running dials stale before any link is closed. A dial that resumes later
    // sees this and gives up its socket or link, even if start() has been called again by then.
    _run.advance();
    // The registry is emptied before the links close, so onConnectionClosed() finds no entry and
    // announces nothing for the single links; the forced announcement below reports the end state
    // once.
    for (auto &[id, link] : std::exchange(_connections, {}))
        link->close();
    // The dials themselves keep running; only their entries go. That is why _runDial() compares
    // serials before it removes an entry.
    _pendingConnects.clear();
    _emitConnectedIdsIfChanged(true);
    co_return;
}

// Final, unlike stop(): the flag is set before stopping, so accepting, dialing and start() refuse
// from this moment on. A second call returns at once.
QCoro::Task<void> SyncControlChannelService::dispose()
{
    if (_disposed)
        co_return;
    _disposed = true;
    co_await stop();
}

// While listening this is the port really bound, which differs from the configured one when that
// is 0 and the system picks a free port.
quint16 SyncControlChannelService::serverPort() const
{
    return _server ? _server->serverPort() : _port;
}

void SyncControlChannelService::setAppInForeground(bool inForeground)
{
    if (inForeground == _appInForeground)
        return;
    // The pending heartbeat is cancelled and armed again with the new interval, instead of the old
    // interval running to its end first. Back-offs already recorded keep the end they were given.
    _appInForeground = inForeground;
    _refreshHeartbeatTimer();
}

qint64 SyncControlChannelService::_heartbeatIntervalMs() const
{
    return _appInForeground ? kForegroundHeartbeatIntervalMs : kBackgroundHeartbeatIntervalMs;
}

qint64 SyncControlChannelService::_heartbeatTimeoutMs() const
{
    return _appInForeground ? kForegroundHeartbeatTimeoutMs : kBackgroundHeartbeatTimeoutMs;
}

qint64 SyncControlChannelService::_dialBackoffMs() const
{
    return _appInForeground ? kForegroundDialBackoffMs : kBackgroundDialBackoffMs;
}

// Decides which of two devices dials, so that a pair does not normally end up with two links. With
// the ids "A1" and "B7", A1 gets true and dials, while B7 gets false and waits to be dialed. Equal
// ids give false on both sides.
bool SyncControlChannelService::_shouldInitiateConnection(const QString &peerDeviceId) const
{
    // Plain UTF-16 code-unit order, as both sides must agree on it whatever their locale.
    const QString localId = requireHandler(_handlers.links).localIdentity().deviceId;
    const auto *local = localId.utf16();
    const auto *peer = peerDeviceId.utf16();
    return std::lexicographical_compare(
        local, local + localId.size(), peer, peer + peerDeviceId.size());
}

// ---------------------------------------------------------------------------------------------
// Accepting

void SyncControlChannelService::_onIncomingConnection(qintptr socketDescriptor)
{
    // The bare descriptor belongs to this method until setSocketDescriptor() succeeds, so every
    // earlier exit has to close it by hand or it would leak.
    if (_disposed || !_server) {
        ::close(int(socketDescriptor));
        return;
    }
    // The serial grows with each accepted connection, so among waiting strangers the lowest serial
    // is the one that has waited longest. The address is what the per-address limit counts by.
    const Stranger origin {
        sanitizePeerHost(peerAddressOf(socketDescriptor).toString()), ++_acceptSerial};
    // Asked before a QSslSocket exists, so a refused connection costs no TLS work.
    if (!_makeRoomForStranger(origin.address)) {
        ::close(int(socketDescriptor));
        return;
    }
    auto *socket = new QSslSocket;
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        ::close(int(socketDescriptor));
        return;
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setSslConfiguration(_serverConfiguration);

    // All handshake signals are connected with this object as their context. They can then be cut
    // together when the handshake ends, without touching connections that the link makes on the
    // same socket later.
    auto *context = new QObject(socket);
    QObject::connect(socket, &QSslSocket::encrypted, context, [this, socket, context] {
        // The origin is copied out before the entry is erased, because the link needs it to go on
        // counting against the limits. With the entry gone, a late call of
        // _dropHandshakingSocket() for this socket does nothing.
        const auto it = _handshaking.find(socket);
        const Stranger origin = it != _handshaking.end() ? it->second.origin : Stranger {};
        _handshaking.erase(socket);
        QObject::disconnect(socket, nullptr, context, nullptr);
        context->deleteLater();
        _handleIncomingSocket(socket, origin);
    });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, context,
        [this, socket](QAbstractSocket::SocketError) { _dropHandshakingSocket(socket); });
    QObject::connect(socket, &QAbstractSocket::disconnected, context,
        [this, socket] { _dropHandshakingSocket(socket); });
    // Ends a connection whose other side opens the TCP stream but does not finish the TLS
    // handshake; otherwise it would hold its place among the strangers indefinitely.
    auto deadline = _scheduler.schedule(
        kAcceptHandshakeTimeoutMs, [this, socket] { _dropHandshakingSocket(socket); });
    // Entered before encryption starts, because the signal handlers and the deadline all find the
    // socket through this entry.
    _handshaking.emplace(socket, Handshake {std::move(deadline), context, origin});
    socket->startServerEncryption();
}

// Decides whether one more unauthenticated connection from `address` may be taken, closing an
// older one if that is needed. An address at its own limit is refused even when there is room
// overall; below the overall limit nobody is displaced.
bool SyncControlChannelService::_makeRoomForStranger(const QString &address)
{
    // Every accepted socket that has not authenticated: in its handshake, or a link before hello.
    struct Candidate {
        const Stranger *origin;
        QSslSocket *handshaking;
        ControlPeerConnection *link;
    };
    std::vector<Candidate> candidates;
    for (const auto &[socket, handshake] : _handshaking)
        candidates.push_back({&handshake.origin, socket, nullptr});
    // A link stays in `_inboundOrigins` until it closes, so authenticated ones have to be skipped
    // here: paired peers that have said hello do not use up places meant for strangers.
    for (const auto &[link, origin] : _inboundOrigins) {
        if (!link->isAuthenticated() && !link->isClosed())
            candidates.push_back({&origin, nullptr, link});
    }
    std::map<QString, int> perAddress;
    for (const Candidate &candidate : candidates)
        ++perAddress[candidate.origin->address];
    // The count before the newcomer is added. An address not seen yet gets an entry of 0, which
    // cannot become the busiest while another address has a candidate.
    const int own = perAddress[address];
    if (own >= kMaxUnauthenticatedInboundPerAddress)
        return false;
    if (qsizetype(candidates.size()) < kMaxUnauthenticatedInbound)
        return true;

    // The address with the most waiting connections gives one up. On a tie max_element takes the
    // first, which is the smallest address in the map's order.
    const auto busiest = std::max_element(perAddress.begin(), perAddress.end(),
        [](const auto &left, const auto &right) { return left.second < right.second; });
    if (!newcomerMayDisplace({own, busiest->second}))
        return false;
    // Picks the longest waiting connection of the busiest address: if it holds the serials 3, 8
    // and 12, the one with 3 goes. A victim is always found, because the busiest address got its
    // count from these candidates.
    const Candidate *victim = nullptr;
    for (const Candidate &candidate : candidates) {
        if (candidate.origin->address == busiest->first
            && (!victim || candidate.origin->serial < victim->origin->serial))
            victim = &candidate;
    }
    // The candidates point into `_handshaking` and `_inboundOrigins`, and dropping or closing
    // erases from those, so no candidate may be read after this step.
    if (victim->handshaking)
        _dropHandshakingSocket(victim->handshaking);
    else
        victim->link->close();
    return true;
}

void SyncControlChannelService::_dropHandshakingSocket(QSslSocket *socket)
{
    // Error, disconnect, deadline and displacement can all come for the same socket; whichever is
    // first takes the entry and the later ones find nothing.
    const auto it = _handshaking.find(socket);
    if (it == _handshaking.end())
        return;
    // The signals are cut before abort(), which can itself report a disconnect and would call back
    // into this method.
    QObject::disconnect(socket, nullptr, it->second.signalContext, nullptr);
    it->second.signalContext->deleteLater();
    _handshaking.erase(it);
    socket->abort();
    // Deleted later rather than here, because this often runs inside one of the socket's own
    // signals.
    socket->deleteLater();
}

void SyncControlChannelService::_handleIncomingSocket(QSslSocket *socket, Stranger origin)
{
    if (_disposed) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    auto link = std::make_shared<ControlPeerConnection>(false, this, socket, _scheduler);
    // This map keeps the link alive before it is registered. The entry goes in before start(), so
    // a link that closes at once is found and removed by onConnectionClosed().
    _links.emplace(link.get(), link);
    _inboundOrigins.emplace(link.get(), std::move(origin));
    link->start();
    link->armAuthenticationDeadline(kHelloDeadlineMs);
}

void SyncControlChannelService::onConnectionMessage(ControlPeerConnection &link)
{
    if (!_disposed && !link.isAuthenticated())
        link.armAuthenticationDeadline(kHelloDeadlineMs);
}

void SyncControlChannelService::onConnectionClosed(ControlPeerConnection &link)
{
    _links.erase(&link);
    _inboundOrigins.erase(&link);
    if (!link.peerDeviceId())
        return;
    // Both the id and the link itself must match. When a newer link has replaced this one under
    // the same id, the closing of the old one must not remove its successor.
    const auto it = std::find_if(_connections.begin(), _connections.end(), [&](const auto &entry) {
        return entry.first == *link.peerDeviceId() && entry.second.get() == &link;
    });
    if (it == _connections.end())
        return;
    _connections.erase(it);
    _refreshHeartbeatTimer();
    _emitConnectedIdsIfChanged();
}

// ---------------------------------------------------------------------------------------------
// Dialing

QCoro::Task<SyncControlChannelService::Link> SyncControlChannelService::_connectToPeer(
    PairedPeer peer)
{
    if (_disposed || !_server)
        co_return Link();
    const auto alive = _aliveGuard.token();
    // The alive token tells whether the service still exists, the stamp whether it is still in the
    // same run; a dial needs both, since stop() and a new start() can pass while it waits.
    const Generation::Stamp run = _run.stamp();
    const QString peerId = peer.identity.deviceId;
    auto &scheduler = _scheduler;
    Link link;
    std::exception_ptr failure;
    try {
        // An empty pin would accept any certificate: such a peer is never dialed.
        if (peer.identity.certFingerprint.isEmpty())
            throw std::runtime_error("The peer has no certificate fingerprint");
        const auto port = tcpPort(controlPortForPeer(peer));
        if (!port)
            throw std::runtime_error("The peer's control port is out of range");
        SslSocketPtr socket
            = co_await openPinnedSocket(peer.host, *port, peer.identity.certFingerprint, scheduler);
        // Stopped meanwhile: the scheduler may be going away with its owner.
        if (!alive || _disposed || !run) {
            socket->abort();
            co_return Link();
        }
        link = std::make_shared<ControlPeerConnection>(
            true, this, socket.release(), _scheduler, peerId);
        _links.emplace(link.get(), link);
        link->start();

        const DeviceIdentity local = requireHandler(_handlers.links).localIdentity();
        // The token proves the pairing to the other side, whose _onHello() validates it against
        // the device id sent with it.
        const ControlHello hello {local.deviceId, peer.token, local};
        const Json answer = co_await link->request(
            QLatin1String(kHelloAction), helloPayload(hello), kHelloTimeoutMs);
        if (!alive) {
            link->close();
            co_return Link();
        }
        const auto identity = readJsonField<DeviceIdentity>(answer, "identity", DeviceIdentity {});
        // A device other than the one dialed ends the dial as a failure, so the link is closed and
        // the back-off below applies.
        if (identity.deviceId != peerId) {
            throw HttpException(QStringLiteral("Socket peer mismatch. Expected %1, got %2.")
                                    .arg(peerId, identity.deviceId));
        }
        if (!_isTrustedCertificate(identity))
            throw HttpException(QStringLiteral("The peer claims another certificate."));
        // A dial that outlived stop must not register into the next run.
        if (_disposed || !run) {
            link->close();
            co_return Link();
        }
        // Marked first, because registration returns without effect for a link that has no peer
        // identity yet.
        link->markAuthenticated(identity);
        _registerAuthenticatedConnection(link);
        _retryNotBeforeMs.remove(peerId);
        if (link->isClosed()) {
            // Settled as the duplicate of the link the initiator dialed: that one serves.
            const Link registered = _registeredLink(peerId);
            co_return registered && registered->isAuthenticated() && !registered->isClosed()
                ? registered
                : Link();
        }
        co_return link;
    } catch (...) {
        failure = std::current_exception();
    }
    if (link)
        link->close();
    // Checked before the clock, the back-off table and any other member is touched, as the failure
    // may have arrived after the service was destroyed.
    if (!alive)
        co_return Link();
    qCDebug(lcControl).noquote() << "control dial failed:" << describeControlFailure(failure);
    // Holds back only the dials of refreshConnections(); a send ignores it. With a back-off of
    // 5,000 ms, for example, a failure at 100,000 keeps the peer from being dialed until the clock
    // reads 105,000.
    _retryNotBeforeMs.insert(
        peerId, DialBackoff {_scheduler.clock().nowMs() + _dialBackoffMs(), peer.token});
    co_return Link();
}

QCoro::Task<SyncControlChannelService::Link> SyncControlChannelService::_runDial(
    PairedPeer peer, quint64 serial)
{
    const auto alive = _aliveGuard.token();
    const QString peerId = peer.identity.deviceId;
    Link link = co_await _connectToPeer(std::move(peer));
    if (alive) {
        // stop() may have dropped this dial and a newer one may have taken its place.
        const auto it = _pendingConnects.find(peerId);
        // If stop() dropped dial 7 and dial 8 now stands under this peer, the end of 7 must leave
        // the entry of 8 in place.
        if (it != _pendingConnects.end() && it->serial == serial)
            _pendingConnects.erase(it);
    }
    co_return link;
}

// Gives the registered link if it is usable, otherwise the result of a dial, or an empty link.
// Without `forceConnect` it dials only when this device is the one to initiate. A failed dial
// arrives as an empty link, not as an exception.
QCoro::Task<SyncControlChannelService::Link> SyncControlChannelService::_ensureConnection(
    PairedPeer peer, bool forceConnect)
{
    const QString peerId = peer.identity.deviceId;
    if (Link link = _registeredLink(peerId); link && link->isAuthenticated() && !link->isClosed())
        co_return link;
    if (!forceConnect && !_shouldInitiateConnection(peerId))
        co_return Link();

    // Callers that ask while a dial to the same peer is running wait for that one dial and share
    // its link, rather than opening a second connection.
    SharedFuture<Link> dial;
    if (const auto it = _pendingConnects.constFind(peerId); it != _pendingConnects.cend()) {
        dial = it->link;
    } else {
        // Entered before the dial starts: a dial that ends at once removes it again.
        const quint64 serial = ++_dialSerial;
        _pendingConnects.insert(peerId, PendingDial {serial, {}});
        dial = share(_runDial(std::move(peer), serial));
        // Looked up again instead of keeping an iterator: the dial may already have finished and
        // removed its entry, or changed the table in other ways.
        if (const auto entry = _pendingConnects.find(peerId);
            entry != _pendingConnects.end() && entry->serial == serial) {
            entry->link = dial;
        }
    }
    const auto alive = _aliveGuard.token();
    Link link = co_await dial;
    if (!alive)
        co_return Link();
    co_return link;
}

QCoro::Task<void> SyncControlChannelService::refreshConnections(QList<PairedPeer> peers)
{
    if (_disposed || !_server)
        co_return;
    const auto alive = _aliveGuard.token();
    QHash<QString, PairedPeer> byId;
    for (const auto &peer : peers)
        byId.insert(peer.identity.deviceId, peer);

    // The ids are copied because disconnectDevice() erases from `_connections`, and other code can
    // change it during the waits.
    QStringList registeredIds;
    for (const auto &[id, link] : _connections)
        registeredIds.append(id);
    for (const auto &id : registeredIds) {
        if (byId.contains(id))
            continue;
        co_await disconnectDevice(id);
        if (!alive)
            co_return;
    }

    const qint64 now = _scheduler.clock().nowMs();
    for (const auto &peer : peers) {
        const QString &id = peer.identity.deviceId;
        // Peers that are to dial this device are left alone; their links come in through the
        // listener.
        if (!_shouldInitiateConnection(id))
            continue;
        if (Link link = _registeredLink(id); link && link->isAuthenticated() && !link->isClosed())
            continue;
        if (_pendingConnects.contains(id))
            continue;
        // A back-off holds for the pairing whose dial failed: after a new pairing (another
        // token) the device is dialed at once.
        if (const auto backoff = _retryNotBeforeMs.constFind(id);
            backoff != _retryNotBeforeMs.cend() && now < backoff->notBeforeMs
            && backoff->token == peer.token)
            continue;
        // Not awaited: peers are dialed in parallel.
        spawn(_ensureConnection(peer, false), QStringLiteral("control channel dial"));
    }
}

// Drops every registered link, since those may hang on addresses the device no longer has, and
// forgets the back-offs earned on the old network. Only peers that this device initiates to are
// dialed again here; the others have to dial in.
QCoro::Task<void> SyncControlChannelService::handleNetworkChanged(QList<PairedPeer> peers)
{
    const auto alive = _aliveGuard.token();
    _retryNotBeforeMs.clear();
    QStringList registeredIds;
    for (const auto &[id, link] : _connections)
        registeredIds.append(id);
    for (const auto &id : registeredIds) {
        co_await disconnectDevice(id);
        if (!alive)
            co_return;
    }
    co_await refreshConnections(std::move(peers));
}

// Compares the fingerprint stated in the identity with the one stored for that device id. Where no
// fingerprint is stored there is nothing to compare and the result is true, so callers make their
// own checks beforehand: the pin when dialing, the token on a hello.
bool SyncControlChannelService::_isTrustedCertificate(const DeviceIdentity &identity) const
{
    const QString trusted
        = _handlers.links ? _handlers.links->trustedCertFingerprint(identity.deviceId) : QString();
    return trusted.isEmpty() || identity.certFingerprint == trusted;
}

// ---------------------------------------------------------------------------------------------
// The registry

SyncControlChannelService::Link SyncControlChannelService::_registeredLink(
    const QString &deviceId) const
{
    // The link found may already be closed, so callers that want to send over it test that
    // themselves.
    const auto it = std::find_if(_connections.begin(), _connections.end(),
        [&](const auto &entry) { return entry.first == deviceId; });
    return it == _connections.end() ? nullptr : it->second;
}

void SyncControlChannelService::_registerAuthenticatedConnection(const Link &link)
{
    if (!link->peerDeviceId() || !link->peerIdentity())
        return;
    const QString id = *link->peerDeviceId();
    const auto it = std::find_if(_connections.begin(), _connections.end(),
        [&](const auto &entry) { return entry.first == id; });
    if (it == _connections.end()) {
        _connections.emplace_back(id, link);
    } else if (it->second != link) {
        // Keep the link that the initiating device dialed, so both sides keep the same one.
        const Link registered = it->second;
        const bool initiates = _shouldInitiateConnection(id);
        // Say A1 and B7 dial each other at the same moment and A1 is the initiator. On A1 the
        // outbound link stays and B7's inbound one is closed; on B7 the inbound link from A1 stays
        // and its own outbound one is closed. Both keep A1's dial. In the remaining cases, such as
        // two links in the same direction, the newer one replaces the older.
        if ((initiates && registered->isOutbound() && !link->isOutbound())
            || (!initiates && !registered->isOutbound() && link->isOutbound())) {
            link->close();
            return;
        }
        // The new link takes the place before the old one closes, so onConnectionClosed() finds no
        // match for the old link and the device does not appear disconnected in between.
        it->second = link;
        registered->close();
    }
    _refreshHeartbeatTimer();

    const QString host = sanitizePeerHost(link->peerAddress().toString());
    if (_handlers.links) {
        if (!host.isEmpty())
            _handlers.links->onPeerEndpointObserved(id, host);
        _handlers.links->onPeerIdentityObserved(*link->peerIdentity());
    }
    _emitConnectedIdsIfChanged();
}

// Empty when no link is registered for the device, which is different from false, an inbound link.
std::optional<bool> SyncControlChannelService::isOutboundLink(const QString &deviceId) const
{
    const Link link = _registeredLink(deviceId);
    return link ? std::optional(link->isOutbound()) : std::nullopt;
}

QStringList SyncControlChannelService::connectedDeviceIds() const
{
    QStringList ids;
    for (const auto &[id, link] : _connections) {
        if (link->isAuthenticated() && !link->isClosed())
            ids.append(id);
    }
    return ids;
}

void SyncControlChannelService::_emitConnectedIdsIfChanged(bool force)
{
    const QStringList ids = connectedDeviceIds();
    // Equal sizes and every old id still present mean the same set, because the registry holds
    // each id once. A change of order alone, from a, b to b, a, is not announced.
    const bool same = ids.size() == _lastConnectedIds.size()
        && std::all_of(_lastConnectedIds.begin(), _lastConnectedIds.end(),
            [&](const QString &id) { return ids.contains(id); });
    if (same && !force)
        return;
    // Stored before the handler is called, so that a change the handler itself causes is compared
    // with the list it has just been given.
    _lastConnectedIds = ids;
    if (_handlers.links)
        _handlers.links->onConnectedDeviceIdsChanged(ids);
}

QCoro::Task<void> SyncControlChannelService::disconnectDevice(QString deviceId)
{
    const auto it = std::find_if(_connections.begin(), _connections.end(),
        [&](const auto &entry) { return entry.first == deviceId; });
    if (it != _connections.end()) {
        // The local copy keeps the link alive through close(), and erasing first means
        // onConnectionClosed() finds nothing to remove; the change is then announced once, below.
        const Link link = it->second;
        _connections.erase(it);
        link->close();
    }
    _refreshHeartbeatTimer();
    _emitConnectedIdsIfChanged();
    co_return;
}

QCoro::Task<void> SyncControlChannelService::disconnectPeer(QString deviceId)
{
    co_await disconnectDevice(std::move(deviceId));
}

// ---------------------------------------------------------------------------------------------
// Heartbeat

void SyncControlChannelService::_refreshHeartbeatTimer()
{
    // Called at every change that matters to the timer: it restarts the wait from now, or leaves
    // the timer off when nothing is listening or no link is live.
    _heartbeatTimer.cancel();
    if (_disposed || !_server)
        return;
    const bool anyLive
        = std::any_of(_connections.begin(), _connections.end(), [](const auto &entry) {
              return entry.second->isAuthenticated() && !entry.second->isClosed();
          });
    if (!anyLive)
        return;
    _heartbeatTimer = _scheduler.schedule(_heartbeatIntervalMs(), [this] {
        // Periodic: the next tick is armed first; closing a link in the tick re-arms it afresh.
        _refreshHeartbeatTimer();
        _runHeartbeatTick();
    });
}

void SyncControlChannelService::_runHeartbeatTick()
{
    if (_disposed)
        return;
    const qint64 now = _scheduler.clock().nowMs();
    const qint64 timeout = _heartbeatTimeoutMs();
    // A copy, because closing a link removes it from `_connections` through onConnectionClosed()
    // while this loop is still running.
    const auto links = _connections;
    for (const auto &[id, link] : links) {
        if (!link->isAuthenticated() || link->isClosed())
            continue;
        // Only a silence longer than the time-out closes the link. With a time-out of 30,000 ms
        // and the last activity at 100,000, a tick at 130,000 still sends a heartbeat and one at
        // 130,001 closes.
        if (now - link->lastActivityAtMs() > timeout)
            link->close();
        else
            link->sendHeartbeat(timeout);
    }
}

// ---------------------------------------------------------------------------------------------
// Requests from peers

// The actions a peer may ask for and who may ask: "hello" is the one action of a link that has
// not authenticated yet; every other needs an authenticated link, whose peer is the sender.
const SyncControlChannelService::ControlAction *SyncControlChannelService::_findAction(
    const QString &action)
{
    // A new action needs a row here as well as its handler. The array is static, so the pointer
    // handed out stays valid after the call.
    static const std::array<ControlAction, 7> actions {{
        {kHelloAction, false, &SyncControlChannelService::_onHello},
        {kPingAction, true, &SyncControlChannelService::_onPing},
        {kClipboardPushAction, true, &SyncControlChannelService::_onClipboardPush},
        {kFileOfferAction, true, &SyncControlChannelService::_onFileOffer},
        {kFileStatusAction, true, &SyncControlChannelService::_onFileStatus},
        {kPauseSyncAction, true, &SyncControlChannelService::_onPauseSync},
        {kUnpairAction, true, &SyncControlChannelService::_onUnpair},
    }};
    const auto found = std::find_if(actions.begin(), actions.end(),
        [&](const ControlAction &entry) { return action == QLatin1String(entry.name); });
    return found == actions.end() ? nullptr : &*found;
}

QCoro::Task<Json> SyncControlChannelService::handleRequest(
    std::shared_ptr<ControlPeerConnection> link, QString action, Json payload)
{
    const ControlAction *entry = _findAction(action);
    // An unknown action is refused as unauthorized too while the link has not authenticated.
    QString sender;
    // Only a known action marked as open to strangers skips this block, and its handler then gets
    // an empty sender.
    if (!entry || entry->authenticated) {
        if (!link->isAuthenticated() || !link->peerDeviceId())
            throw HttpException(kUnauthorizedMessage);
        // The sender is the device that authenticated this link, never a claim of the payload.
        sender = *link->peerDeviceId();
    }
    if (!entry)
        throw HttpException(QStringLiteral("Unknown control action: ") + action);
    co_return co_await (this->*entry->handler)(
        std::move(link), std::move(sender), std::move(payload));
}

QCoro::Task<Json> SyncControlChannelService::_onHello(Link link, QString, Json payload)
{
    const ControlHello hello = readHelloPayload(payload);
    // The checks stop at the first that fails, so the token is only looked up for a hello whose
    // two device ids agree.
    if (hello.deviceId.isEmpty() || hello.token.isEmpty()
        || hello.identity.deviceId != hello.deviceId
        || !requireHandler(_handlers.links).validateToken(hello.deviceId, hello.token)
        || !_isTrustedCertificate(hello.identity)) {
        throw HttpException(kUnauthorizedMessage);
    }
    link->markAuthenticated(hello.identity);
    // Registration may close this very link when it settles a duplicate; the dialing side expects
    // that and falls back to the link that was kept.
    _registerAuthenticatedConnection(link);
    Json answer = Json::object();
    // The dialer compares this identity with the device it meant to reach before it registers its
    // end of the link.
    answer["identity"] = requireHandler(_handlers.links).localIdentity().toJson();
    answer["paused"] = requireHandler(_handlers.pause).isPaused();
    answer["ts"] = _scheduler.clock().nowMs();
    co_return answer;
}

QCoro::Task<Json> SyncControlChannelService::_onPing(Link, QString, Json)
{
    Json answer = Json::object();
    answer["ts"] = _scheduler.clock().nowMs();
    answer["paused"] = requireHandler(_handlers.pause).isPaused();
    co_return answer;
}

QCoro::Task<Json> SyncControlChannelService::_onClipboardPush(Link, QString sender, Json payload)
{
    auto event = readJsonField<ClipboardSyncEvent>(payload, "event", ClipboardSyncEvent {});
    // The sender comes from the link, so the handler can refuse an event that names another source
    // device. If the handler fails, the exception leaves here and no "ok" is answered.
    co_await requireHandler(_handlers.clipboard).onClipboardPush(std::move(event), sender);
    co_return Json {{"ok", true}};
}

QCoro::Task<Json> SyncControlChannelService::_onFileOffer(Link, QString sender, Json payload)
{
    auto offer = readJsonField<FileTransferOffer>(payload, "offer", FileTransferOffer {});
    co_await requireHandler(_handlers.transfers).onFileOffer(std::move(offer), sender);
    co_return Json {{"ok", true}};
}

QCoro::Task<Json> SyncControlChannelService::_onFileStatus(Link, QString sender, Json payload)
{
    ControlFileStatus status = readFileStatusPayload(payload);
    co_await requireHandler(_handlers.transfers)
        .onFileTransferStatus(std::move(status.transferId), status.phase, sender,
            std::move(status.message), status.bytesTransferred, status.totalBytes);
    co_return Json {{"ok", true}};
}

QCoro::Task<Json> SyncControlChannelService::_onPauseSync(Link, QString sender, Json payload)
{
    const bool paused = readJsonField<bool>(payload, "paused", false);
    // The answer carries the state the handler reports, which need not be the one asked for;
    // setRemotePause() on the other side returns that value to its caller.
    const bool result = co_await requireHandler(_handlers.pause).onPauseSyncRequest(paused, sender);
    co_return Json {{"paused", result}};
}

QCoro::Task<Json> SyncControlChannelService::_onUnpair(Link, QString sender, Json)
{
    co_await requireHandler(_handlers.links).onPairUnpair(sender);
    co_return Json {{"ok", true}};
}

// ---------------------------------------------------------------------------------------------
// Sending

QCoro::Task<std::optional<Json>> SyncControlChannelService::_withFreshConnectionPayload(
    PairedPeer peer, QString action, Json payload, qint64 timeoutMs, bool retry)
{
    const auto alive = _aliveGuard.token();
    const QString peerId = peer.identity.deviceId;
    // The second attempt is for a link that failed in use, for instance one whose peer vanished
    // unnoticed. If no link can be had at all, the method gives up at once, whatever `retry` says.
    const int attempts = retry ? 2 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // A send dials even when the peer is the one to initiate, and ignores the back-off.
        const Link link = co_await _ensureConnection(peer, true);
        if (!alive || !link)
            co_return std::nullopt;
        std::optional<Json> answer;
        std::exception_ptr refusal;
        try {
            // The action and payload are not moved, because a second attempt sends them again.
            answer = co_await link->request(action, payload, timeoutMs);
        } catch (const ControlRefusedException &) {
            // The peer's answer: the link serves, and the request is not sent again.
            refusal = std::current_exception();
        } catch (...) {
            // Any other failure counts as no answer; the link is dropped below.
        }
        if (refusal)
            std::rethrow_exception(refusal);
        if (answer || !alive)
            co_return answer;
        // Drop the link that failed; a link that has replaced it meanwhile (a duplicate settled
        // in favour of the one the initiator dialed) is healthy and stays.
        if (_registeredLink(peerId) == link || !_registeredLink(peerId))
            co_await disconnectDevice(peerId);
        else
            link->close();
    }
    // Reached when every attempt had a link but no answer. A refusal by the peer does not end
    // here: it leaves as an exception, so callers can tell it from silence.
    co_return std::nullopt;
}

QCoro::Task<bool> SyncControlChannelService::sendClipboard(
    ClipboardSyncEvent event, PairedPeer peer)
{
    Json payload = Json::object();
    payload["event"] = event.toJson();
    // No second attempt, unlike the other sends: a push without an answer may still have arrived,
    // and the clipboard coordinator retries failed deliveries on its own schedule.
    const auto answer = co_await _withFreshConnectionPayload(std::move(peer),
        QLatin1String(kClipboardPushAction), std::move(payload), kClipboardPushTimeoutMs, false);
    co_return answer.has_value();
}

QCoro::Task<bool> SyncControlChannelService::sendFileOffer(FileTransferOffer offer, PairedPeer peer)
{
    Json payload = Json::object();
    payload["offer"] = offer.toJson();
    const auto answer = co_await _withFreshConnectionPayload(std::move(peer),
        QLatin1String(kFileOfferAction), std::move(payload), kRequestTimeoutMs, true);
    co_return answer.has_value();
}

QCoro::Task<bool> SyncControlChannelService::sendFileStatus(PairedPeer peer, QString transferId,
    TransferPhase phase, std::optional<QString> message, std::optional<qint64> bytesTransferred,
    std::optional<qint64> totalBytes)
{
    const Json payload = fileStatusPayload(ControlFileStatus {
        std::move(transferId), phase, std::move(message), bytesTransferred, totalBytes});
    const auto answer = co_await _withFreshConnectionPayload(
        std::move(peer), QLatin1String(kFileStatusAction), payload, kRequestTimeoutMs, true);
    co_return answer.has_value();
}

QCoro::Task<std::optional<bool>> SyncControlChannelService::setRemotePause(
    bool paused, PairedPeer peer)
{
    Json payload = Json::object();
    payload["paused"] = paused;
    const auto answer = co_await _withFreshConnectionPayload(std::move(peer),
        QLatin1String(kPauseSyncAction), std::move(payload), kRequestTimeoutMs, true);
    // Empty means the peer's state is unknown, either because it did not answer or because its
    // answer could not be read; otherwise the result is the state the peer reported.
    if (!answer)
        co_return std::nullopt;
    try {
        co_return readJsonField<bool>(*answer, "paused", false);
    } catch (const JsonFormatError &) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> SyncControlChannelService::unpairPeer(PairedPeer peer)
{
    const auto alive = _aliveGuard.token();
    const QString peerId = peer.identity.deviceId;
    const auto answer = co_await _withFreshConnectionPayload(
        std::move(peer), QLatin1String(kUnpairAction), Json::object(), kRequestTimeoutMs, true);
    // False tells the caller that the peer did not confirm the unpairing.
    if (!answer)
        co_return false;
    // The link is dropped only now, since the peer's answer had to come back over it. The id was
    // copied earlier because `peer` has been moved away.
    if (alive)
        co_await disconnectDevice(peerId);
    co_return true;
}

} // namespace paxlume
