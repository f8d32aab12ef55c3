/*
 * Advertises this device over DNS-SD, browses for others and keeps a list of peers, which enter it
 * only after a verification callback confirms them. Public calls and network-change restarts go
 * through one operation chain; a session is an advertiser plus a browser, started and stopped
 * together. Browser events reach _upsertPeer, which either refreshes a listed peer or passes it to
 * _verifyPeer, and changes go out as complete sorted lists. Code resuming after a wait checks an
 * alive token for the service's lifetime and a session stamp for results that belong to an ended
 * session.
 */
#include "core/services/discovery_service.h"
#include "core/logging.h"

#include "core/async/spawn.h"
#include "core/services/diagnostics/app_diagnostics.h"
#include "core/services/diagnostics/stack_trace.h"
#include "core/services/network_host_utils.h"
#include "core/services/sync_network.h"

#include <algorithm>

namespace paxlume {
namespace {

// A missing key and an empty value both come back as an empty string, so callers need only one
// check.
QString txtText(const DnsSdService &service, QStringView key)
{
    return service.txtValue(key).value_or(QString());
}

std::optional<QString> nonEmpty(QString text)
{
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// Hosts are compared as exact strings. The device id check matters only for callers that have not
// yet ruled out their own id; discoveredPeerUpdate has, so there the host alone decides.
bool looksLikeSelf(const QString &deviceId, const QString &host, const QString &ownDeviceId,
    const QString &ownIpv4)
{
    return deviceId == ownDeviceId || host == ownIpv4 || host == QLatin1String("127.0.0.1")
        || host == QLatin1String("::1");
}

// Developer-only failures, on the standard error stream through the category's warning level:
// the sentence, the failure, and the stack of the throw (when the failure carries one), a frame
// a line.
void logFailure(const char *sentence, const std::exception_ptr &failure)
{
    qCWarning(lcDiscovery).noquote() << QString::fromLatin1(sentence) + failureWithStack(failure);
}

} // namespace

DnsSdService buildDiscoveryAdvertisedService(const QString &deviceId, const QString &displayName,
    const QString &certFingerprint, const QString &platform,
    const std::optional<QString> &accountFingerprint, const QString &ipv4, quint16 port)
{
    const auto entry = [](const char *key, const QString &value) {
        const QString keyText = QString::fromLatin1(key);
        // An entry is stored as "key=value" and the limit covers all of it, in bytes. The key
        // "name" plus the equals sign takes 5, leaving the maximum minus 5 for the value.
        const qsizetype room = kDiscoveryTxtEntryMaxBytes - keyText.toUtf8().size() - 1;
        return DnsSdTxtEntry {keyText, QString::fromUtf8(truncateUtf8(value, room))};
    };
    DnsSdService service;
    service.name = QString::fromLatin1(kDiscoveryInstancePrefix) + displayName;
    service.type = QString::fromLatin1(kDiscoveryServiceType);
    service.port = port;
    // These keys are what discoveredPeerUpdate reads back on the other device, so both ends must
    // change together. A missing account fingerprint is sent as an empty "afp", which the reader
    // turns back into nullopt.
    service.txt = {
        entry("did", deviceId),
        entry("name", displayName),
        entry("fp", certFingerprint),
        entry("pf", platform),
        entry("ip4", ipv4),
        entry("afp", accountFingerprint.value_or(QString())),
    };
    return service;
}

// ---- DiscoveryService -----------------------------------------------------------------------

DiscoveryService::Dependencies::Dependencies()
    : preferredIpv4([] { return preferredPrivateIpv4(); })
    , apiPort(kDefaultPeerApiPort)
{
}

DiscoveryService::DiscoveryService(QString deviceId, QString displayName, QString certFingerprint,
    QString platform, std::optional<QString> accountFingerprint,
    VerifyDiscoveredPeer verifyDiscoveredPeer, Dependencies dependencies)
    : _deviceId(std::move(deviceId))
    , _displayName(std::move(displayName))
    , _certFingerprint(std::move(certFingerprint))
    , _platform(std::move(platform))
    , _accountFingerprint(std::move(accountFingerprint))
    , _verifyDiscoveredPeer(std::move(verifyDiscoveredPeer))
    , _dependencies(std::move(dependencies))
{
    // The backend and the clock are used without a null check later on. The preferredIpv4 callback
    // and the scheduler may be left out: the address is then empty and failed verifications are
    // not retried.
    Q_ASSERT(_dependencies.backend);
    Q_ASSERT(_dependencies.clock);
}

DiscoveryService::~DiscoveryService() = default;

QCoro::Task<void> DiscoveryService::start()
{
    return _enqueue(&DiscoveryService::_startOperation);
}

QCoro::Task<void> DiscoveryService::refresh()
{
    return _enqueue(&DiscoveryService::_refreshOperation);
}

QCoro::Task<void> DiscoveryService::stop()
{
    return _enqueue(&DiscoveryService::_stopOperation);
}

// Stops through the chain first, then closes the peer stream. If two dispose() calls overlap, the
// later one finds its token dead after the wait and returns before closing the stream again.
QCoro::Task<void> DiscoveryService::dispose()
{
    const AliveGuard::Token alive = _aliveGuard.token();
    co_await stop();
    if (!alive)
        co_return;
    _peersController.close();
    // Work still queued or verifying sees the service as gone from here on.
    _aliveGuard.markDisposed();
}

// The token is taken when the operation is queued, not when it runs, so disposal in between is
// noticed. The operations themselves call the session helpers directly rather than queueing again
// from inside the chain.
QCoro::Task<void> DiscoveryService::_enqueue(Operation operation)
{
    return _operationChain.run([this, operation, alive = _aliveGuard.token()] {
        return _runIfAlive(alive, this, operation);
    });
}

// The service comes in as a plain pointer and is not touched until the token has been checked,
// because it may already be destroyed by then.
QCoro::Task<void> DiscoveryService::_runIfAlive(
    AliveGuard::Token alive, DiscoveryService *self, Operation operation)
{
    // A queued job may come due after its service was disposed or destroyed.
    if (!alive)
        co_return;
    co_await (self->*operation)();
}

// Returns a copy, so callers can keep it while _peers changes. The order of peers with equal names
// is not defined.
QList<DiscoveredPeer> DiscoveryService::currentPeers() const
{
    QList<DiscoveredPeer> peers = _peers.values();
    std::sort(peers.begin(), peers.end(), [](const DiscoveredPeer &a, const DiscoveredPeer &b) {
        return a.displayName < b.displayName;
    });
    return peers;
}

// Ending the old session first makes a repeated start() a restart. The network monitor comes last,
// so it is not set up if the session fails to start.
QCoro::Task<void> DiscoveryService::_startOperation()
{
    co_await _stopDiscoverySession();
    co_await _startDiscoverySession(_readPreferredIpv4());
    _startNetworkMonitor();
}

// Leaves the network listener as it is: only start() sets one up.
QCoro::Task<void> DiscoveryService::_refreshOperation()
{
    co_await _stopDiscoverySession();
    co_await _startDiscoverySession(_readPreferredIpv4());
}

// The listener is cancelled before the first wait, so network changes arriving during the shutdown
// queue no further restart.
QCoro::Task<void> DiscoveryService::_stopOperation()
{
    _networkListener.cancel();
    co_await _stopDiscoverySession();
}

QString DiscoveryService::_readPreferredIpv4() const
{
    if (!_dependencies.preferredIpv4)
        return {};
    return _dependencies.preferredIpv4().value_or(QString());
}

QCoro::Task<void> DiscoveryService::_startDiscoverySession(QString ipv4)
{
    // Set before anything is awaited, because two other places depend on it: _upsertPeer uses it
    // to recognise this device's own address, and the network check compares it with the current
    // one.
    _advertisedIpv4 = ipv4;
    _advertiser = _dependencies.backend->createAdvertiser(
        buildDiscoveryAdvertisedService(_deviceId, _displayName, _certFingerprint, _platform,
            _accountFingerprint, ipv4, _dependencies.apiPort));
    co_await _advertiser->start();

    _browser = _dependencies.backend->createBrowser(QString::fromLatin1(kDiscoveryServiceType));
    // The listener has to be in place before start(), or events reported early would be lost.
    _browser->setListener([this](const DnsSdEvent &event) { _onDiscoveryEvent(event); });
    co_await _browser->start();
}

QCoro::Task<void> DiscoveryService::_stopDiscoverySession()
{
    // Upserts still verifying belong to the session that ends here.
    _session.advance();
    _verificationRetries.clear();
    // Both are moved out before the waits, so the members are already null while the shutdown is
    // pending and a late "found" event has nothing to resolve with. Either may be null when an
    // earlier start failed halfway or no session was running.
    std::unique_ptr<DnsSdBrowser> browser = std::move(_browser);
    std::unique_ptr<DnsSdAdvertiser> advertiser = std::move(_advertiser);
    if (browser) {
        browser->setListener({});
        co_await browser->stop();
    }
    if (advertiser)
        co_await advertiser->stop();
    _clearPeers();
}

void DiscoveryService::_clearPeers()
{
    // Without this check, starting or refreshing with no listed peers would publish a pointless
    // empty list.
    if (_peers.isEmpty())
        return;
    _peers.clear();
    _publish();
}

void DiscoveryService::_startNetworkMonitor()
{
    // Dropping the previous subscription keeps a repeated start() from handling each change twice.
    _networkListener.cancel();
    _networkListener = _dependencies.networkChanges.listen(StreamHandlers<Unit> {
        [this](const Unit &) {
            spawn(_enqueue(&DiscoveryService::_restartDiscoveryIfNetworkChanged),
                QStringLiteral("discovery restart after network change"));
        },
        [this](std::exception_ptr failure) { _onNetworkChangeStreamFailed(std::move(failure)); },
        {},
    });
}

void DiscoveryService::_onNetworkChangeStreamFailed(std::exception_ptr failure)
{
    AppDiagnostics::recordError(failure, QStringLiteral("network_change_stream_failed"),
        QStringLiteral("Network change stream failed."));
    logFailure("Paxlume network change stream failed: ", failure);
}

// Restarts the session only if the preferred address differs from the advertised one. Network
// changes tend to come in bursts, so checks inside the window after the last one are dropped.
QCoro::Task<void> DiscoveryService::_restartDiscoveryIfNetworkChanged()
{
    const AliveGuard::Token alive = _aliveGuard.token();
    if (_restartInProgress || _peersController.isClosed())
        co_return;
    const qint64 now = _dependencies.clock->nowMs();
    if (_lastRestartCheckAtMs && now - *_lastRestartCheckAtMs < kDiscoveryRestartCheckWindowMs)
        co_return;
    _restartInProgress = true;
    // Recorded before the addresses are compared, so a check that finds no change also opens a new
    // window.
    _lastRestartCheckAtMs = now;
    std::exception_ptr failure;
    try {
        const QString ipv4 = _readPreferredIpv4();
        if (ipv4 != _advertisedIpv4) {
            co_await _stopDiscoverySession();
            if (alive)
                co_await _startDiscoverySession(ipv4);
        }
    } catch (...) {
        // Kept for later because the service may have gone during the waits: the token is checked
        // before the failure is reported and before any member is touched.
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (failure) {
        AppDiagnostics::recordError(failure, QStringLiteral("discovery_restart_failed"),
            QStringLiteral("Discovery restart after network change failed."));
        logFailure("Paxlume discovery restart failed after network change: ", failure);
    }
    _restartInProgress = false;
}

void DiscoveryService::_onDiscoveryEvent(const DnsSdEvent &event)
{
    switch (event.kind) {
    case DnsSdEventKind::found:
        // A found service is only a name; its host and TXT data arrive with the "resolved" event
        // that this request leads to.
        if (_browser)
            _browser->resolve(event.service);
        break;
    case DnsSdEventKind::resolved:
    case DnsSdEventKind::updated:
        // The stamp is taken now, so an upsert that outlives this session can tell that its result
        // is stale.
        spawn(_upsertPeer(event.service, _session.stamp()), QStringLiteral("discovery upsert"));
        break;
    case DnsSdEventKind::lost:
        _removePeer(event.service);
        break;
    case DnsSdEventKind::failed:
        // The peers found so far stay listed, and browsing is not restarted from here.
        qCWarning(lcDiscovery) << "Browsing stopped:" << event.error;
        break;
    }
}

// There are three outcomes. Nullopt means the announcement is ignored: no id, our own id, or no
// host other than ourselves. An update without candidate hosts means nothing changed but the
// last-seen time. An update with candidate hosts must be verified before it may be listed.
std::optional<DiscoveredPeerUpdate> discoveredPeerUpdate(const DnsSdService &service,
    const std::optional<DiscoveredPeer> &previous, const QString &ownDeviceId,
    const QString &ownIpv4, qint64 nowMs)
{
    const QString did = txtText(service, u"did");
    if (did.isEmpty() || did == ownDeviceId)
        return std::nullopt;
    const QString ipv4 = txtText(service, u"ip4").trimmed();
    const QString advertisedHost = service.host.trimmed();
    const QStringList hosts = buildDiscoveryCandidateHosts(
        advertisedHost, ipv4, previous ? std::optional<QString>(previous->host) : std::nullopt);
    const auto firstNotSelf = std::find_if(hosts.cbegin(), hosts.cend(),
        [&](const QString &host) { return !looksLikeSelf(did, host, ownDeviceId, ownIpv4); });
    if (hosts.isEmpty() || firstNotSelf == hosts.cend())
        return std::nullopt;

    DiscoveredPeer peer;
    peer.deviceId = did;
    // The fallback is the full instance name, including the prefix that
    // buildDiscoveryAdvertisedService puts in front.
    peer.displayName = service.txtValue(u"name").value_or(service.name);
    // Provisional: _verifyPeer replaces it with each candidate host in turn.
    peer.host = hosts.first();
    peer.port = service.port;
    peer.certFingerprint = txtText(service, u"fp").trimmed();
    peer.platform = service.txtValue(u"pf").value_or(QStringLiteral("unknown"));
    peer.accountFingerprint = nonEmpty(txtText(service, u"afp").trimmed());
    peer.lastSeenAtMs = nowMs;

    // A peer whose previous host is no longer among the addresses the service announces moved:
    // Avahi folds a re-registration into an update, so this is the only sign of a new address.
    const bool stillAnnouncesHost = previous
        && (sanitizePeerHost(advertisedHost) == previous->host
            || sanitizePeerHost(ipv4) == previous->host);
    if (previous && stillAnnouncesHost && previous->host == *firstNotSelf
        && previous->port == peer.port && previous->certFingerprint == peer.certFingerprint
        && previous->displayName == peer.displayName && previous->platform == peer.platform
        && previous->accountFingerprint == peer.accountFingerprint) {
        return DiscoveredPeerUpdate {previous->copyWith({.lastSeenAtMs = nowMs}), {}};
    }
    return DiscoveredPeerUpdate {std::move(peer), hosts};
}

// Takes the service by value because the coroutine can outlive the event that carried it.
QCoro::Task<void> DiscoveryService::_upsertPeer(DnsSdService service, Generation::Stamp session)
{
    const auto previousEntry = _peers.constFind(txtText(service, u"did"));
    const std::optional<DiscoveredPeer> previous = previousEntry == _peers.cend()
        ? std::nullopt
        : std::optional<DiscoveredPeer>(*previousEntry);
    std::optional<DiscoveredPeerUpdate> update = discoveredPeerUpdate(
        service, previous, _deviceId, _advertisedIpv4, _dependencies.clock->nowMs());
    if (!update)
        co_return;
    if (update->candidateHosts.isEmpty()) {
        // Stored without publishing: listeners are not woken for a new last-seen time, though
        // currentPeers() shows it.
        _peers.insert(update->peer.deviceId, update->peer);
        co_return;
    }
    const bool wasKnown = previous.has_value();
    co_await _verifyPeer(std::move(service), std::move(*update), wasKnown, std::move(session));
}

// Verifies the candidate at each host in turn and lists the first confirmation. An unconfirmed
// peer keeps its listed entry, seen again; a new one is not listed.
QCoro::Task<void> DiscoveryService::_verifyPeer(
    DnsSdService service, DiscoveredPeerUpdate update, bool wasKnown, Generation::Stamp session)
{
    const AliveGuard::Token alive = _aliveGuard.token();
    const QString did = update.peer.deviceId;
    // The time of the announcement, not of the answer, however long the verification takes.
    const qint64 now = update.peer.lastSeenAtMs;
    const QStringList &hosts = update.candidateHosts;
    std::optional<DiscoveredPeer> entry;
    qsizetype verifiedIndex = -1;
    for (qsizetype index = 0; index < hosts.size(); ++index) {
        DiscoveredPeer candidate = update.peer;
        candidate.host = hosts.at(index);
        const std::optional<DiscoveredPeer> verified = co_await _verifyDiscoveredPeer(candidate);
        // A late answer: the service is gone, or its session ended while we waited.
        if (!alive || !session)
            co_return;
        if (verified) {
            // What gets listed is the peer returned by the verification, not the announced data;
            // only the last-seen time is set here.
            entry = verified->copyWith({.lastSeenAtMs = now});
            verifiedIndex = index;
            break;
        }
    }

    EventOptions found {QStringLiteral("info"),
        {{QStringLiteral("peer_device_id"), did},
            {QStringLiteral("candidate_hosts"), hosts.join(QLatin1Char(','))},
            {QStringLiteral("advertised_host"), sanitizePeerHost(service.host.trimmed())},
            {QStringLiteral("advertised_ipv4"),
                sanitizePeerHost(txtText(service, u"ip4").trimmed())}}};
    if (!entry) {
        // The event is about fallback hosts running out, so a failure with a single candidate is
        // not recorded.
        if (hosts.size() >= 2) {
            AppDiagnostics::recordEvent(QStringLiteral("discovery_peer_verification_exhausted"),
                QStringLiteral("Discovered peer verification failed across all candidate hosts."),
                std::move(found));
        }
        // DNS-SD announces a service once: without another try, a device that answered too
        // late this time stays unlisted until it announces something new.
        _retryVerification(did, std::move(service), session);
        // An unverified new device is never listed. A known one keeps its old data, its
        // last-seen time too: anyone may announce a device's id, and only a verification shows
        // the device itself; one that went away while we were verifying stays away.
        const auto current = _peers.constFind(did);
        // A peer that was new when this began is left alone even if another upsert has listed it
        // meanwhile. For a known peer the current entry is read again, since the one seen before
        // the waits may be outdated.
        if (!wasKnown || current == _peers.cend())
            co_return;
        entry = *current;
    } else {
        // Success clears the failure count, so a later failure starts again from the shortest
        // delay.
        _verificationRetries.erase(did);
    }
    // Index 0 is the preferred host and needs no event. With hosts A and B, where A fails and B
    // confirms, the index is 1 and the event names B. After a failed verification it is still -1,
    // so the context moved away above is not used again.
    if (verifiedIndex >= 1) {
        found.context.insert(QStringLiteral("verified_host"), hosts.at(verifiedIndex));
        found.context.insert(QStringLiteral("verified_host_index"), qint64(verifiedIndex));
        AppDiagnostics::recordEvent(QStringLiteral("discovery_peer_verified_on_fallback_host"),
            QStringLiteral("Discovered peer verification succeeded on a fallback host."),
            std::move(found));
    }
    _peers.insert(did, *entry);
    _publish();
}

void DiscoveryService::_retryVerification(
    const QString &deviceId, DnsSdService service, Generation::Stamp session)
{
    if (!_dependencies.scheduler)
        return;
    // Creates the entry on the first failure. The count lasts until the peer is verified, is lost
    // or the session ends, so once the limit is reached a new announcement is still verified but
    // no further retry is scheduled.
    VerificationRetry &retry = _verificationRetries[deviceId];
    if (retry.failures >= kDiscoveryVerificationRetries)
        return;
    // The delay doubles with each failure: with a first delay of D, the retries wait D, 2D, 4D and
    // so on. The shift must therefore come before the increment below.
    const qint64 delayMs = kDiscoveryVerificationRetryFirstDelayMs << retry.failures;
    ++retry.failures;
    retry.timer = _dependencies.scheduler->schedule(
        delayMs, [this, service = std::move(service), session = std::move(session)] {
            // Goes back through _upsertPeer rather than straight to verification, so the stored
            // announcement is compared with whatever is listed by then.
            if (session)
                spawn(
                    _upsertPeer(service, session), QStringLiteral("discovery verification retry"));
        });
}

void DiscoveryService::_removePeer(const DnsSdService &service)
{
    const QString did = txtText(service, u"did");
    if (did.isEmpty())
        return;
    // Dropping the retry keeps a device that has left from being verified again on its old
    // announcement.
    _verificationRetries.erase(did);
    _peers.remove(did);
    _publish();
}

void DiscoveryService::_publish()
{
    // dispose() closes the controller, and nothing may be added to it after that. Each message is
    // the whole list, so a listener needs no earlier one to make sense of it.
    if (!_peersController.isClosed())
        _peersController.add(currentPeers());
}

} // namespace paxlume
