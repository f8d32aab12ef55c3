/*
 * Reads JSON commands from standard input, runs each as a coroutine against the peer, the engine
 * or a discovery service, and prints replies and events through _emit. Bytes collect in _pending
 * until a newline, then pass through _handleLine, _handleCommand and _run. Commands are not
 * queued: a later line can start while an earlier one is suspended, so replies may come out of
 * order and are matched by "id". DNS-SD backends are made only after the namespace check passes.
 * The quit command and the end of input share one shut-down, which ends with leaving the event
 * loop.
 */
#include "host_driver.h"

#include "core/async/spawn.h"
#include "core/services/device_identity_service.h"
#include "core/services/diagnostics/app_diagnostics.h"
#include "core/services/dns_sd/avahi_dns_sd_backend.h"
#include "core/services/sync_network.h"
#include "support/recording_diagnostics.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace paxlume::testhost {

namespace {

constexpr qsizetype kMaxCommandBytes = 64 * 1024;

Json peerJson(const DiscoveredPeer &peer)
{
    return Json {{"deviceId", toStdString(peer.deviceId)},
        {"displayName", toStdString(peer.displayName)}, {"host", toStdString(peer.host)},
        {"port", peer.port}, {"certFingerprint", toStdString(peer.certFingerprint)},
        {"platform", toStdString(peer.platform)},
        {"accountFingerprint",
            peer.accountFingerprint ? Json(toStdString(*peer.accountFingerprint)) : Json()},
        {"lastSeenAtMs", peer.lastSeenAtMs}};
}

// Starting from an explicit array makes an empty list print as [] and not as null.
Json peersJson(const QList<DiscoveredPeer> &peers)
{
    Json list = Json::array();
    for (const auto &peer : peers)
        list.push_back(peerJson(peer));
    return list;
}

// TXT entries go out as [key, value] pairs, which keeps their order and repeated keys; a JSON
// object would lose both.
Json serviceJson(const DnsSdService &service)
{
    Json txt = Json::array();
    for (const auto &entry : service.txt)
        txt.push_back(Json::array({toStdString(entry.key), toStdString(entry.value)}));
    return Json {{"name", toStdString(service.name)}, {"type", toStdString(service.type)},
        {"host", toStdString(service.host)}, {"port", service.port}, {"txt", txt}};
}

const char *eventKindName(DnsSdEventKind kind)
{
    switch (kind) {
    case DnsSdEventKind::found:
        return "found";
    case DnsSdEventKind::resolved:
        return "resolved";
    case DnsSdEventKind::updated:
        return "updated";
    case DnsSdEventKind::lost:
        return "lost";
    case DnsSdEventKind::failed:
        return "failed";
    }
    return "unknown";
}

// Owns the service in its coroutine frame, so the service lives until its disposal ends even
// though the caller has already left with an exception.
QCoro::Task<void> disposeDiscovery(std::unique_ptr<DiscoveryService> service)
{
    co_await service->dispose();
}

} // namespace

HostDriver::HostDriver()
    : _input(STDIN_FILENO, QSocketNotifier::Read)
    , _peer(_scheduler, [this](const Json &event) { _emit(event); })
    , _engine([this](const Json &event) { _emit(event); },
          [] {
              // Runs when the engine asks for a backend, not at construction, so a host outside a
              // namespace can still be built and used as a plain device. This backend is separate
              // from the one that _dnsSd() keeps for the discovery commands.
              QString reason;
              if (!insideTestNamespace(&reason))
                  throw HostCommandError(
                      "refusing to use DNS-SD outside a test namespace: " + reason.toStdString());
              return std::make_shared<AvahiDnsSdBackend>();
          })
{
    // A notifier is enabled from its construction; turning it off keeps commands unread until
    // start().
    _input.setEnabled(false);
    connect(&_input, &QSocketNotifier::activated, this, &HostDriver::_onInputReadable);
    // Diagnostics recorded through AppDiagnostics become "diagnostic" events.
    AppDiagnostics::setInstance(
        std::make_shared<test::CallbackDiagnostics>([this](test::RecordedDiagnostic record) {
            _emit(Json {{"event", "diagnostic"}, {"kind", toStdString(record.kind)},
                {"message", toStdString(record.message)}, {"level", toStdString(record.level)},
                {"error",
                    record.error ? Json(toStdString(describeFailure(record.error))) : Json()}});
        }));
}

HostDriver::~HostDriver()
{
    // The installed recorder captures this object, so it has to be taken out before the object is
    // gone.
    AppDiagnostics::setInstance(nullptr);
}

// Passes only if the harness variable is set and every interface other than loopback is eth0 with
// its IPv4 addresses inside the test network. A host with loopback alone, or with an eth0 that has
// no address yet, passes too. The reason is written only on refusal.
bool HostDriver::insideTestNamespace(QString *reason)
{
    if (qEnvironmentVariableIsEmpty("PAXLUME_TEST_WORLD")) {
        *reason = QStringLiteral("not started by scripts/netns-harness");
        return false;
    }
    const QHostAddress testNet(QStringLiteral("10.77.0.0"));
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        if (interface.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        if (interface.name() != QLatin1String("eth0")) {
            *reason = QStringLiteral("unexpected interface ") + interface.name();
            return false;
        }
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            // The prefix of 16 bits compares the first two octets, so the last two are free. IPv6
            // addresses are not judged.
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol
                && !entry.ip().isInSubnet(testNet, 16)) {
                *reason = QStringLiteral("eth0 has a non-test address ") + entry.ip().toString();
                return false;
            }
        }
    }
    return true;
}

void HostDriver::start()
{
    // The notifier fires from the event loop, so "ready" is still printed before the first command
    // is read.
    _input.setEnabled(true);
    _emit(Json {{"event", "ready"},
        {"world", qEnvironmentVariable("PAXLUME_TEST_WORLD").toStdString()},
        {"host", qEnvironmentVariable("PAXLUME_TEST_HOST").toStdString()}});
}

void HostDriver::_onInputReadable()
{
    char chunk[4096];
    const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
    // Zero is the end of input and a negative count a read error; both end the host. The notifier
    // goes off first, because a descriptor at its end stays readable and would fire again and
    // again.
    if (count <= 0) {
        _input.setEnabled(false);
        spawn(_shutDown(), QStringLiteral("test host shut-down"));
        return;
    }
    _pending.append(chunk, count);
    qsizetype newline;
    // One read may hold several commands or a part of one. With {"id":1} and a newline followed by
    // {"id in the buffer, the newline is at 8, nine bytes are removed, and the last four wait for
    // the next read.
    while ((newline = _pending.indexOf('\n')) >= 0) {
        const QByteArray line = _pending.left(newline).trimmed();
        _pending.remove(0, newline + 1);
        if (!line.isEmpty())
            _handleLine(line);
    }
    // Complete lines are already taken out here, so the limit applies to the unfinished rest
    // alone. A rest of exactly 65536 bytes is kept and one byte more is dropped.
    if (_pending.size() > kMaxCommandBytes) {
        _pending.clear();
        _emit(Json {{"event", "error"}, {"error", "command line too long"}});
    }
}

void HostDriver::_handleLine(const QByteArray &line)
{
    try {
        // Text that does not parse has no id to reply to, so it is reported as an "error" event.
        // Failures while a command runs are turned into replies by _handleCommand.
        spawn(_handleCommand(parseJsonObjectText(line)), QStringLiteral("test host command"));
    } catch (const std::exception &error) {
        _emit(Json {{"event", "error"}, {"error", error.what()}});
    }
}

QCoro::Task<void> HostDriver::_handleCommand(Json command)
{
    // Copied before the command is moved into _run; a command without an id gets a reply with a
    // null id.
    const Json id = command.contains("id") ? command["id"] : Json();
    Json reply;
    try {
        const QString name = commandText(command, "cmd");
        reply = co_await _run(name, std::move(command));
        reply["ok"] = true;
    } catch (const std::exception &error) {
        reply = Json {{"ok", false}, {"error", error.what()}};
    }
    Json event {{"event", "reply"}, {"id", id}};
    // The reply's fields are merged last, so on a shared key they replace those of the envelope.
    event.update(reply);
    _emit(event);
}

// Returns only the fields special to the command; _handleCommand adds "ok", and an exception
// becomes the error reply. The arguments are taken by value because the coroutine outlives the
// expression that started it.
QCoro::Task<Json> HostDriver::_run(QString name, Json command)
{
    if (name == QLatin1String("startPeer"))
        co_return co_await _peer.start(std::move(command));
    if (name == QLatin1String("setPairedPeers"))
        co_return _peer.setPairedPeers(command);
    if (name == QLatin1String("startControlChannel"))
        co_return co_await _peer.startControlChannel();
    if (name == QLatin1String("probeHealth"))
        co_return co_await _peer.probeHealth(std::move(command));
    if (name == QLatin1String("sendClipboard"))
        co_return co_await _peer.sendClipboard(std::move(command));
    if (EngineDriver::handles(name))
        co_return co_await _engine.run(std::move(name), std::move(command));
    if (name == QLatin1String("startDiscovery"))
        co_return co_await _startDiscovery(std::move(command));
    if (name == QLatin1String("refreshDiscovery") || name == QLatin1String("stopDiscovery")
        || name == QLatin1String("disposeDiscovery")) {
        // A stopped discovery still exists: it can be refreshed, and startDiscovery is refused
        // until disposeDiscovery empties the member.
        if (!_discovery)
            throw HostCommandError("discovery is not running");
        if (name == QLatin1String("refreshDiscovery"))
            co_await _discovery->refresh();
        else if (name == QLatin1String("stopDiscovery"))
            co_await _discovery->stop();
        else {
            // The member is emptied before the wait, so a command that arrives during the disposal
            // finds no discovery instead of one half torn down.
            std::unique_ptr<DiscoveryService> disposed = std::move(_discovery);
            co_await disposed->dispose();
        }
        co_return Json::object();
    }
    if (name == QLatin1String("networkChanged")) {
        // The harness changed an address; the host program's monitor would report it so.
        _networkChanges.add(Unit {});
        co_return Json::object();
    }
    if (name == QLatin1String("currentPeers"))
        co_return Json {{"peers",
            peersJson(_discovery ? _discovery->currentPeers() : QList<DiscoveredPeer>())}};
    if (name == QLatin1String("watchServices")) {
        // Makes the browser on the first call only; a repeated command starts the same browser
        // again.
        _watchServices();
        co_await _watch->start();
        co_return Json::object();
    }
    if (name == QLatin1String("quit")) {
        co_await _shutDown();
        co_return Json::object();
    }
    throw HostCommandError("unknown command: " + name.toStdString());
}

// Checks the namespace on each call and makes the backend on the first that passes. Discovery and
// the service browser share it, and this object keeps the ownership.
DnsSdBackend &HostDriver::_dnsSd()
{
    QString reason;
    if (!insideTestNamespace(&reason))
        throw HostCommandError(
            "refusing to use DNS-SD outside a test namespace: " + reason.toStdString());
    if (!_backend)
        _backend = std::make_unique<AvahiDnsSdBackend>();
    return *_backend;
}

QCoro::Task<Json> HostDriver::_startDiscovery(Json command)
{
    if (_discovery)
        throw HostCommandError("discovery already exists; dispose it first");
    // Refused before anything starts when DNS-SD may not be used here.
    DnsSdBackend &backend = _dnsSd();
    // A device already serving keeps its identity and port; the identity fields of this command
    // are then ignored.
    if (!_peer.isServing())
        co_await _peer.start(command);
    // Read after the peer has started, since starting is what fills in the identity and the
    // certificate fingerprint.
    const DeviceIdentity identity = _peer.identity();

    DiscoveryService::Dependencies dependencies;
    dependencies.backend = &backend;
    dependencies.networkChanges = _networkChanges.stream();
    dependencies.apiPort = _peer.apiPort();
    _discovery = std::make_unique<DiscoveryService>(
        identity.deviceId, identity.displayName, identity.certFingerprint, identity.platform,
        identity.accountFingerprint,
        [this](DiscoveredPeer candidate) { return _verify(std::move(candidate)); }, dependencies);
    // Attached before start(), so that peers reported while it is still starting are not missed.
    _peersListener = _discovery->peersStream().listen([this](const QList<DiscoveredPeer> &peers) {
        _emit(Json {{"event", "peers"}, {"peers", peersJson(peers)}});
    });
    try {
        co_await _discovery->start();
    } catch (...) {
        // The engine disposes a discovery that failed to start; so does the test host.
        std::unique_ptr<DiscoveryService> failed = std::move(_discovery);
        // A catch block may not contain co_await, so the disposal runs as a separate task while
        // the original error goes on to the reply.
        spawn(disposeDiscovery(std::move(failed)), QStringLiteral("dispose failed discovery"));
        throw;
    }
    co_return Json {{"port", _peer.apiPort()},
        {"certFingerprint", toStdString(identity.certFingerprint)},
        {"advertisedIpv4", toStdString(_discovery->advertisedIpv4())}};
}

QCoro::Task<std::optional<DiscoveredPeer>> HostDriver::_verify(DiscoveredPeer candidate)
{
    // As the engine verifies: a GET /identity pinned to the advertised fingerprint must answer
    // the advertised device id, and state the certificate that its connection presented.
    const AliveGuard::Token alive = _aliveGuard.token();
    std::optional<DiscoveredPeer> verified;
    QString detail;
    try {
        const PresentedIdentity answered = co_await _peer.client()->fetchDiscoveredIdentity(
            candidate.certFingerprint, candidate.host, candidate.port);
        const DeviceIdentity &identity = answered.identity;
        // Both must hold. A device advertised as "a" that answers "b" fails the first test, and
        // one that states another certificate than its connection showed fails the second.
        if (identity.deviceId == candidate.deviceId
            && identity.certFingerprint == answered.presentedFingerprint) {
            verified = candidate.copyWith({
                .accountFingerprint = identity.accountFingerprint,
                .certFingerprint = answered.presentedFingerprint,
                .displayName = identity.displayName,
                .platform = identity.platform,
            });
        } else {
            detail = QStringLiteral("identity mismatch");
        }
    } catch (...) {
        // A device that cannot be reached counts as unverified; the failure goes into the event's
        // detail and does not leave this coroutine.
        detail = describeFailure(std::current_exception());
    }
    // The host may have been destroyed during the request. Nothing of this object, _emit included,
    // may be used after that.
    if (!alive)
        co_return std::nullopt;
    _emit(Json {{"event", "verification"}, {"deviceId", toStdString(candidate.deviceId)},
        {"host", toStdString(candidate.host)}, {"verified", verified.has_value()},
        {"detail", toStdString(detail)}});
    co_return verified;
}

void HostDriver::_watchServices()
{
    if (_watch)
        return;
    _watch = _dnsSd().createBrowser(QString::fromLatin1(kDiscoveryServiceType));
    _watch->setListener([this](const DnsSdEvent &event) {
        // Browsing yields a service's name and type; its host, port and TXT entries need a
        // resolve, whose outcome arrives as a later event.
        if (event.kind == DnsSdEventKind::found)
            _watch->resolve(event.service);
        _emit(Json {{"event", "service"}, {"kind", eventKindName(event.kind)},
            {"service", serviceJson(event.service)}});
    });
}

QCoro::Task<void> HostDriver::_shutDown()
{
    // Set before the first wait, so end of input after a quit does not dispose everything twice.
    // The second caller returns at once and does not wait for the first.
    if (_quitting)
        co_return;
    _quitting = true;
    co_await _engine.shutDown();
    if (_watch) {
        co_await _watch->stop();
        _watch.reset();
    }
    if (_discovery) {
        co_await _discovery->dispose();
        _discovery.reset();
    }
    co_await _peer.stop();
    // Leaving is put off to the next turn of the event loop, so the reply to "quit" is printed
    // first.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
}

void HostDriver::_emit(const Json &event)
{
    // Compact JSON escapes line breaks inside strings, so one event stays on one line. The flush
    // matters because standard output to a pipe is buffered, and the harness would wait for events
    // still held back.
    const QByteArray line = jsonToCompactText(event) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace paxlume::testhost
