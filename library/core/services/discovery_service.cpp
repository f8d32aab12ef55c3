#include "core/services/discovery_service.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QPointer>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>

namespace paxlume {
namespace {

Q_LOGGING_CATEGORY(lcDiscovery, "paxlume.discovery")

// ---- host text helpers (to be replaced by network_host_utils) -------------------------------

bool isIpv4Literal(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return false;
    for (int group = 1; group <= 4; ++group) {
        if (match.captured(group).toInt() > 255)
            return false;
    }
    return true;
}

QString sanitizePeerHost(const QString &host)
{
    QString text = host.trimmed();
    if (text.size() >= 2 && text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']')))
        text = text.mid(1, text.size() - 2);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    const qsizetype zone = text.indexOf(QLatin1Char('%'));
    if (zone >= 0)
        text.truncate(zone);
    const QString lower = text.toLower();
    for (const QLatin1String prefix :
        {QLatin1String("::ffff:"), QLatin1String("0:0:0:0:0:ffff:")}) {
        if (lower.startsWith(prefix)) {
            const QString rest = text.mid(prefix.size());
            if (isIpv4Literal(rest))
                return rest;
            break;
        }
    }
    return text;
}

bool isUsablePeerHost(const QString &host)
{
    const QString text = sanitizePeerHost(host);
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c.isSpace() || c == QLatin1Char('/'))
            return false;
    }
    if (isIpv4Literal(text))
        return true;
    QHostAddress address;
    if (text.contains(QLatin1Char(':')) && address.setAddress(text)
        && address.protocol() == QAbstractSocket::IPv6Protocol) {
        return !address.isInSubnet(QHostAddress(QStringLiteral("fe80::")), 10);
    }
    static const QRegularExpression hostname(QStringLiteral("^[A-Za-z0-9.-]+$"));
    return hostname.match(text).hasMatch() && !text.startsWith(QLatin1Char('.'))
        && !text.contains(QStringLiteral(".."));
}

// ---------------------------------------------------------------------------------------------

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

void writeToStandardError(const char *sentence, const QString &failure)
{
    // Developer-only failures: the sentence, the failure, a line break. C++ exceptions carry no
    // stack trace to append.
    std::fprintf(stderr, "%s%s\n", sentence, failure.toLocal8Bit().constData());
    std::fflush(stderr);
}

QString failureText(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

// Work nobody awaits: the task runs to its end on its own; it handles its own failures.
void runDetached(QCoro::Task<> task)
{
    Q_UNUSED(task);
}

} // namespace

QStringList buildDiscoveryCandidateHosts(const QString &advertisedHost, const QString &txtIpv4,
    const std::optional<QString> &previousHost)
{
    constexpr qsizetype maxHosts = 3;
    QStringList hosts;
    const auto append = [&hosts](const QString &value) {
        const QString host = sanitizePeerHost(value);
        if (isUsablePeerHost(host) && !hosts.contains(host))
            hosts.append(host);
    };
    if (previousHost)
        append(*previousHost);
    append(advertisedHost);
    append(txtIpv4);
    if (hosts.size() > maxHosts)
        hosts.resize(maxHosts);
    return hosts;
}

DnsSdService buildDiscoveryAdvertisedService(const QString &deviceId, const QString &displayName,
    const QString &certFingerprint, const QString &platform,
    const std::optional<QString> &accountFingerprint, const QString &ipv4, quint16 port)
{
    const auto entry = [](const char *key, const QString &value) {
        const QString keyText = QString::fromLatin1(key);
        const qsizetype room = kDiscoveryTxtEntryMaxBytes - keyText.toUtf8().size() - 1;
        return DnsSdTxtEntry {keyText, QString::fromUtf8(truncateUtf8(value, room))};
    };
    DnsSdService service;
    service.name = QString::fromLatin1(kDiscoveryInstancePrefix) + displayName;
    service.type = QString::fromLatin1(kDiscoveryServiceType);
    service.port = port;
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

// ---- serial gate ----------------------------------------------------------------------------

namespace discovery_detail {

bool SerialGate::Awaiter::await_ready() noexcept
{
    if (gate->_busy)
        return false;
    gate->_busy = true;
    return true;
}

void SerialGate::Awaiter::await_suspend(std::coroutine_handle<> waiter)
{
    gate->_waiting.push_back(waiter);
}

void SerialGate::release()
{
    if (_waiting.empty()) {
        _busy = false;
        return;
    }
    // The gate stays taken and passes to the next waiter, which resumes on a later loop turn.
    const std::coroutine_handle<> next = _waiting.front();
    _waiting.pop_front();
    QMetaObject::invokeMethod(
        this, [next] { next.resume(); }, Qt::QueuedConnection);
}

} // namespace discovery_detail

// ---- DiscoveryService -----------------------------------------------------------------------

DiscoveryService::DiscoveryService(QString deviceId, QString displayName, QString certFingerprint,
    QString platform, std::optional<QString> accountFingerprint,
    VerifyDiscoveredPeer verifyDiscoveredPeer, Dependencies dependencies, QObject *parent)
    : QObject(parent)
    , _deviceId(std::move(deviceId))
    , _displayName(std::move(displayName))
    , _certFingerprint(std::move(certFingerprint))
    , _platform(std::move(platform))
    , _accountFingerprint(std::move(accountFingerprint))
    , _verifyDiscoveredPeer(std::move(verifyDiscoveredPeer))
    , _dependencies(std::move(dependencies))
{
    Q_ASSERT(_dependencies.backend);
    Q_ASSERT(_dependencies.clock);
    qRegisterMetaType<QList<DiscoveredPeer>>();
}

DiscoveryService::~DiscoveryService() = default;

QCoro::Task<> DiscoveryService::start()
{
    co_await _operationChain.acquire();
    const discovery_detail::SerialGate::Turn turn(_operationChain);
    co_await _startOperation();
}

QCoro::Task<> DiscoveryService::refresh()
{
    co_await _operationChain.acquire();
    const discovery_detail::SerialGate::Turn turn(_operationChain);
    co_await _refreshOperation();
}

QCoro::Task<> DiscoveryService::stop()
{
    co_await _operationChain.acquire();
    const discovery_detail::SerialGate::Turn turn(_operationChain);
    co_await _stopOperation();
}

QCoro::Task<> DiscoveryService::dispose()
{
    co_await stop();
    if (_peersStreamClosed)
        co_return;
    _peersStreamClosed = true;
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT peersStreamClosed(); }, Qt::QueuedConnection);
}

QList<DiscoveredPeer> DiscoveryService::currentPeers() const
{
    QList<DiscoveredPeer> peers = _peers.values();
    std::sort(peers.begin(), peers.end(), [](const DiscoveredPeer &a, const DiscoveredPeer &b) {
        return a.displayName < b.displayName;
    });
    return peers;
}

QCoro::Task<> DiscoveryService::_startOperation()
{
    co_await _stopDiscoverySession();
    const QString ipv4 = co_await _readPreferredIpv4();
    co_await _startDiscoverySession(ipv4);
    _startNetworkMonitor();
}

QCoro::Task<> DiscoveryService::_refreshOperation()
{
    co_await _stopDiscoverySession();
    const QString ipv4 = co_await _readPreferredIpv4();
    co_await _startDiscoverySession(ipv4);
}

QCoro::Task<> DiscoveryService::_stopOperation()
{
    _networkListener.reset();
    co_await _stopDiscoverySession();
}

QCoro::Task<QString> DiscoveryService::_readPreferredIpv4()
{
    if (!_dependencies.preferredIpv4)
        co_return QString();
    const std::optional<QString> ipv4 = co_await _dependencies.preferredIpv4();
    co_return ipv4.value_or(QString());
}

QCoro::Task<> DiscoveryService::_startDiscoverySession(QString ipv4)
{
    _advertisedIpv4 = ipv4;
    _advertiser = _dependencies.backend->createAdvertiser(
        buildDiscoveryAdvertisedService(_deviceId, _displayName, _certFingerprint, _platform,
            _accountFingerprint, ipv4, _dependencies.apiPort));
    co_await _advertiser->start();

    _browser = _dependencies.backend->createBrowser(QString::fromLatin1(kDiscoveryServiceType));
    _browser->setListener([this](const DnsSdEvent &event) { _onDiscoveryEvent(event); });
    co_await _browser->start();
}

QCoro::Task<> DiscoveryService::_stopDiscoverySession()
{
    // Upserts still verifying belong to the session that ends here.
    ++_session;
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
    if (_peers.isEmpty())
        return;
    _peers.clear();
    _publish();
}

void DiscoveryService::_startNetworkMonitor()
{
    _networkListener.reset();
    if (!_dependencies.networkChanges)
        return;
    _networkListener = _dependencies.networkChanges->listen([this] { _onNetworkChange(); },
        [this](const QString &error) { _onNetworkChangeStreamFailed(error); });
}

void DiscoveryService::_onNetworkChange()
{
    runDetached(_restartDiscoveryIfNetworkChanged());
}

void DiscoveryService::_onNetworkChangeStreamFailed(const QString &error)
{
    _record({QStringLiteral("network_change_stream_failed"),
        QStringLiteral("Network change stream failed."), QStringLiteral("error"), {}, error});
    writeToStandardError("Paxlume network change stream failed: ", error);
}

QCoro::Task<> DiscoveryService::_restartDiscoveryIfNetworkChanged()
{
    co_await _operationChain.acquire();
    const discovery_detail::SerialGate::Turn turn(_operationChain);
    if (_restartInProgress || _peersStreamClosed)
        co_return;
    const qint64 now = _dependencies.clock->nowMs();
    if (_lastRestartCheckAtMs && now - *_lastRestartCheckAtMs < kDiscoveryRestartCheckWindowMs)
        co_return;
    _restartInProgress = true;
    _lastRestartCheckAtMs = now;
    std::exception_ptr failure;
    try {
        const QString ipv4 = co_await _readPreferredIpv4();
        if (ipv4 != _advertisedIpv4) {
            co_await _stopDiscoverySession();
            co_await _startDiscoverySession(ipv4);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QString text = failureText(failure);
        _record({QStringLiteral("discovery_restart_failed"),
            QStringLiteral("Discovery restart after network change failed."),
            QStringLiteral("error"), {}, text});
        writeToStandardError("Paxlume discovery restart failed after network change: ", text);
    }
    _restartInProgress = false;
}

void DiscoveryService::_onDiscoveryEvent(const DnsSdEvent &event)
{
    switch (event.kind) {
    case DnsSdEventKind::found:
        if (_browser)
            _browser->resolve(event.service);
        break;
    case DnsSdEventKind::resolved:
    case DnsSdEventKind::updated:
        runDetached(_upsertPeer(event.service, _session));
        break;
    case DnsSdEventKind::lost:
        _removePeer(event.service);
        break;
    case DnsSdEventKind::failed:
        qCWarning(lcDiscovery) << "Browsing stopped:" << event.error;
        break;
    }
}

bool DiscoveryService::_looksLikeSelf(const QString &deviceId, const QString &host) const
{
    return deviceId == _deviceId || host == _advertisedIpv4 || host == QLatin1String("127.0.0.1")
        || host == QLatin1String("::1");
}

QCoro::Task<> DiscoveryService::_upsertPeer(DnsSdService service, quint64 session)
{
    const QPointer<DiscoveryService> alive(this);
    const QString did = txtText(service, u"did");
    if (did.isEmpty() || did == _deviceId)
        co_return;
    const QString ipv4 = txtText(service, u"ip4").trimmed();
    const QString advertisedHost = service.host.trimmed();
    const auto previousEntry = _peers.constFind(did);
    const std::optional<DiscoveredPeer> previous = previousEntry == _peers.cend()
        ? std::nullopt
        : std::optional<DiscoveredPeer>(*previousEntry);

    const QStringList hosts = buildDiscoveryCandidateHosts(
        advertisedHost, ipv4, previous ? std::optional<QString>(previous->host) : std::nullopt);
    const auto firstNotSelf = std::find_if(hosts.cbegin(), hosts.cend(),
        [&](const QString &host) { return !_looksLikeSelf(did, host); });
    if (hosts.isEmpty() || firstNotSelf == hosts.cend())
        co_return;

    const QString fp = txtText(service, u"fp").trimmed();
    const qint64 now = _dependencies.clock->nowMs();
    const QString displayName = service.txtValue(u"name").value_or(service.name);
    const QString platform = service.txtValue(u"pf").value_or(QStringLiteral("unknown"));
    const std::optional<QString> accountFingerprint = nonEmpty(txtText(service, u"afp").trimmed());

    // A peer whose previous host is no longer among the addresses the service announces moved:
    // Avahi folds a re-registration into an update, so this is the only sign of a new address.
    const bool stillAnnouncesHost = previous
        && (sanitizePeerHost(advertisedHost) == previous->host
            || sanitizePeerHost(ipv4) == previous->host);
    if (previous && stillAnnouncesHost && previous->host == *firstNotSelf
        && previous->port == service.port && previous->certFingerprint == fp
        && previous->displayName == displayName && previous->platform == platform
        && previous->accountFingerprint == accountFingerprint) {
        _peers.insert(did, previous->copyWith({.lastSeenAtMs = now}));
        co_return;
    }

    std::optional<DiscoveredPeer> entry;
    qsizetype verifiedIndex = -1;
    for (qsizetype index = 0; index < hosts.size(); ++index) {
        DiscoveredPeer candidate;
        candidate.deviceId = did;
        candidate.displayName = displayName;
        candidate.host = hosts.at(index);
        candidate.port = service.port;
        candidate.certFingerprint = fp;
        candidate.platform = platform;
        candidate.accountFingerprint = accountFingerprint;
        candidate.lastSeenAtMs = now;
        const std::optional<DiscoveredPeer> verified = co_await _verifyDiscoveredPeer(candidate);
        // A late answer: the service is gone, or its session ended while we waited.
        if (!alive || session != _session || _peersStreamClosed)
            co_return;
        if (verified) {
            entry = verified->copyWith({.lastSeenAtMs = now});
            verifiedIndex = index;
            break;
        }
    }

    const QString sanitizedHost = sanitizePeerHost(advertisedHost);
    const QString sanitizedIpv4 = sanitizePeerHost(ipv4);
    const QString candidateHosts = hosts.join(QLatin1Char(','));
    if (!entry) {
        if (hosts.size() >= 2) {
            _record({QStringLiteral("discovery_peer_verification_exhausted"),
                QStringLiteral("Discovered peer verification failed across all candidate hosts."),
                QStringLiteral("info"),
                {{QStringLiteral("peer_device_id"), did},
                    {QStringLiteral("candidate_hosts"), candidateHosts},
                    {QStringLiteral("advertised_host"), sanitizedHost},
                    {QStringLiteral("advertised_ipv4"), sanitizedIpv4}},
                std::nullopt});
        }
        // An unverified new device is never listed. A known one keeps its old data; one that
        // went away while we were verifying stays away.
        const auto current = _peers.constFind(did);
        if (!previous || current == _peers.cend())
            co_return;
        entry = current->copyWith({.lastSeenAtMs = now});
    } else if (verifiedIndex >= 1) {
        _record({QStringLiteral("discovery_peer_verified_on_fallback_host"),
            QStringLiteral("Discovered peer verification succeeded on a fallback host."),
            QStringLiteral("info"),
            {{QStringLiteral("peer_device_id"), did},
                {QStringLiteral("verified_host"), hosts.at(verifiedIndex)},
                {QStringLiteral("verified_host_index"), qint64(verifiedIndex)},
                {QStringLiteral("candidate_hosts"), candidateHosts},
                {QStringLiteral("advertised_host"), sanitizedHost},
                {QStringLiteral("advertised_ipv4"), sanitizedIpv4}},
            std::nullopt});
    }
    _peers.insert(did, *entry);
    _publish();
}

void DiscoveryService::_removePeer(const DnsSdService &service)
{
    const QString did = txtText(service, u"did");
    if (did.isEmpty())
        return;
    _peers.remove(did);
    _publish();
}

void DiscoveryService::_publish()
{
    if (_peersStreamClosed)
        return;
    QMetaObject::invokeMethod(
        this, [this, peers = currentPeers()] { Q_EMIT peersPublished(peers); },
        Qt::QueuedConnection);
}

void DiscoveryService::_record(DiscoveryDiagnostic diagnostic) const
{
    if (_dependencies.recordDiagnostic)
        _dependencies.recordDiagnostic(diagnostic);
}

} // namespace paxlume
