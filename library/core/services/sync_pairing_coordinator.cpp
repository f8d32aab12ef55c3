#include "core/services/sync_pairing_coordinator.h"

#include "core/domain/entities/sync_models.h"
#include "core/services/crypto_utils.h"
#include "core/services/network_host_utils.h"
#include "core/services/sync_exceptions.h"

#include <QHash>

#include <algorithm>

namespace paxlume {

namespace {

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

template <typename Entry>
QList<PairingSession> sessionsOf(const QList<std::pair<QString, Entry>> &entries)
{
    QList<PairingSession> sessions;
    for (const auto &entry : entries)
        sessions.append(entry.second.session);
    return PairingSnapshot::orderedSessions(std::move(sessions));
}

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
    return DeviceIdentity {peer.deviceId, peer.displayName, peer.platform, peer.certFingerprint,
        peer.accountFingerprint};
}

SyncPairingCoordinator::SyncPairingCoordinator(std::function<DeviceIdentity()> localIdentity,
    std::function<void()> notifyChanged, Scheduler &scheduler)
    : _localIdentity(std::move(localIdentity))
    , _notifyChanged(std::move(notifyChanged))
    , _scheduler(scheduler)
{
}

bool SyncPairingCoordinator::remoteInitiatorWins(const QString &remoteDeviceId) const
{
    // QString compares UTF-16 code units.
    return QString::compare(remoteDeviceId, _localIdentity().deviceId, Qt::CaseSensitive) < 0;
}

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
        live->session.createdAtMs = now;
        live->session.expiresAtMs = now + kSessionLifetimeMs;
        const PairingSession renewed = live->session;
        _changed();
        return renewed;
    }
    if (const PendingOutgoingPairing *outgoing = findEntry(_outgoing, key);
        outgoing && !outgoing->isExpired(_scheduler.clock())) {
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

void SyncPairingCoordinator::refreshFromDiscovery(const QList<DiscoveredPeer> &discovered,
    const std::function<void(const QString &)> &hostChanged)
{
    QHash<QString, DiscoveredPeer> byId;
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
        hostChanged(entry.host);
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
    if (changed)
        _notifyChanged();
}

QList<PairingSession> SyncPairingCoordinator::incomingSessions() const
{
    return sessionsOf(_incoming);
}

QList<PairingSession> SyncPairingCoordinator::outgoingSessions() const
{
    return sessionsOf(_outgoing);
}

void SyncPairingCoordinator::clearSessions()
{
    _incoming.clear();
    _outgoing.clear();
    _changed();
}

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
    _disposed = true;
    _expiryTimer.cancel();
}

void SyncPairingCoordinator::_changed()
{
    _scheduleExpiryTimer();
    _notifyChanged();
}

void SyncPairingCoordinator::_scheduleExpiryTimer(bool afterFiring)
{
    _expiryTimer.cancel();
    if (_disposed)
        return;
    std::optional<qint64> earliest;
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
    _expiryTimer = _scheduler.schedule(delay, [this] {
        _cleanupExpiredSessions();
        _scheduleExpiryTimer(true);
    });
}

void SyncPairingCoordinator::_cleanupExpiredSessions()
{
    const Clock &clock = _scheduler.clock();
    const auto expired = [&clock](const auto &entry) { return entry.second.isExpired(clock); };
    const qsizetype removed = _incoming.removeIf(expired) + _outgoing.removeIf(expired);
    if (removed > 0)
        _changed();
}

} // namespace paxlume
