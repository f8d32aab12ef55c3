#include "engine_driver.h"

#include "support/fake_secure_store.h"

#include "core/services/sync_control_channel.h"

#include <QTcpServer>

#include <stdexcept>

namespace paxlume::testhost {

namespace {

Json optionalText(const std::optional<QString> &text)
{
    return text ? Json(toStdString(*text)) : Json();
}

Json sessionsJson(const QList<PairingSession> &sessions)
{
    Json list = Json::array();
    for (const PairingSession &session : sessions) {
        list.push_back(Json {{"sessionId", toStdString(session.sessionId)},
            {"deviceId", toStdString(session.peer.deviceId)}});
    }
    return list;
}

Json discoveredJson(const QList<DiscoveredPeer> &peers)
{
    Json list = Json::array();
    for (const DiscoveredPeer &peer : peers) {
        list.push_back(Json {{"deviceId", toStdString(peer.deviceId)},
            {"displayName", toStdString(peer.displayName)}, {"host", toStdString(peer.host)},
            {"port", peer.port}, {"certFingerprint", toStdString(peer.certFingerprint)},
            {"platform", toStdString(peer.platform)},
            {"accountFingerprint", optionalText(peer.accountFingerprint)}});
    }
    return list;
}

Json deviceIdsJson(const QList<PairedPeer> &peers)
{
    Json list = Json::array();
    for (const PairedPeer &peer : peers)
        list.push_back(toStdString(peer.identity.deviceId));
    return list;
}

Json pairedJson(const QList<PairedPeer> &peers)
{
    Json list = Json::array();
    for (const PairedPeer &peer : peers) {
        list.push_back(Json {{"deviceId", toStdString(peer.identity.deviceId)},
            {"host", toStdString(peer.host)}, {"port", peer.port},
            {"certFingerprint", toStdString(peer.identity.certFingerprint)}});
    }
    return list;
}

bool isPortFree(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::Any, port);
}

} // namespace

EngineDriver::EngineDriver(Emit emit, std::function<std::shared_ptr<DnsSdBackend>()> dnsSd)
    : _emit(std::move(emit))
    , _dnsSd(std::move(dnsSd))
{
}

EngineDriver::~EngineDriver() = default;

bool EngineDriver::handles(const QString &command)
{
    return command.startsWith(QLatin1String("engine"));
}

SyncRuntimeService &EngineDriver::_requireRuntime() const
{
    if (!_runtime)
        throw std::runtime_error("no engine; send engineCreate first");
    return *_runtime;
}

QCoro::Task<Json> EngineDriver::run(QString command, Json arguments)
{
    if (command == QLatin1String("engineCreate"))
        co_return co_await _create();
    SyncRuntimeService &runtime = _requireRuntime();
    if (command == QLatin1String("engineUnpair"))
        co_return co_await _unpair(fromStdString(arguments.value("deviceId", std::string())));
    if (command == QLatin1String("engineControlLinks"))
        co_return _controlLinks();
    if (command == QLatin1String("engineInitialize")) {
        co_await runtime.initialize();
        co_return Json::object();
    }
    if (command == QLatin1String("engineOnboard")) {
        const QString name = fromStdString(arguments.value("deviceName", std::string()));
        co_await runtime.engine().completeOnboarding(name);
        co_return Json::object();
    }
    if (command == QLatin1String("engineRename")) {
        const QString name = fromStdString(arguments.value("name", std::string()));
        co_await runtime.engine().renameLocalDevice(name);
        co_return Json::object();
    }
    if (command == QLatin1String("engineRequestPairing"))
        co_return co_await _requestPairing(
            fromStdString(arguments.value("deviceId", std::string())));
    if (command == QLatin1String("engineAcceptPairing"))
        co_return co_await _acceptPairing(
            fromStdString(arguments.value("deviceId", std::string())));
    if (command == QLatin1String("enginePeers"))
        co_return Json {{"peers", pairedJson(runtime.engine().peers())}};
    if (command == QLatin1String("engineQuit")) {
        co_await shutDown();
        co_return Json {{"apiPortFree", isPortFree(kDefaultPeerApiPort)},
            {"controlPortFree", isPortFree(quint16(kDefaultPeerApiPort + 1))}};
    }
    throw std::runtime_error("unknown engine command: " + command.toStdString());
}

QCoro::Task<Json> EngineDriver::_create()
{
    if (_runtime)
        throw std::runtime_error("the engine exists already");
    SyncEnginePlatform platform;
    platform.dnsSd = _dnsSd();
    // The harness's namespaces have no Secret Service; secrets stay in this process.
    platform.storage.secureStore
        = std::make_unique<test::FakeSecureStore>(std::make_shared<test::FakeSecureState>());
    _runtime = co_await SyncRuntimeService::create(std::move(platform));
    _watchSnapshots();
    const DeviceIdentity &identity = _runtime->engine().identity();
    co_return Json {{"deviceId", toStdString(identity.deviceId)},
        {"certFingerprint", toStdString(identity.certFingerprint)}};
}

QCoro::Task<Json> EngineDriver::_requestPairing(QString deviceId)
{
    SyncEngineService &engine = _requireRuntime().engine();
    for (const DiscoveredPeer &peer : engine.discoveredPeers()) {
        if (peer.deviceId != deviceId)
            continue;
        const auto session = co_await engine.requestPairing(peer);
        if (!session)
            throw std::runtime_error(engine.lastError().value_or(QString()).toStdString());
        co_return Json {{"sessionId", toStdString(session->sessionId)}};
    }
    throw std::runtime_error("that device is not discovered");
}

QCoro::Task<Json> EngineDriver::_acceptPairing(QString deviceId)
{
    SyncEngineService &engine = _requireRuntime().engine();
    for (const PairingSession &session : engine.incomingPairingSessions()) {
        if (session.peer.deviceId != deviceId)
            continue;
        const bool paired = co_await engine.acceptIncomingSession(session);
        co_return Json {{"paired", paired}};
    }
    throw std::runtime_error("no pairing request from that device");
}

void EngineDriver::_watchSnapshots()
{
    const auto emitSnapshot = [this](const char *stream, Json snapshot) {
        _emit(Json {{"event", "snapshot"}, {"stream", stream}, {"snapshot", std::move(snapshot)}});
    };
    SyncRuntimeService &runtime = *_runtime;
    _subscriptions.push_back(
        runtime.watchDashboard().listen([emitSnapshot](const DashboardSnapshot &snapshot) {
            emitSnapshot("dashboard",
                Json {{"identity", snapshot.identity.toJson()},
                    {"isOnboarded", snapshot.isOnboarded}, {"peers", deviceIdsJson(snapshot.peers)},
                    {"discoveredPeers", discoveredJson(snapshot.discoveredPeers)},
                    {"lastError", optionalText(snapshot.lastError)}});
        }));
    _subscriptions.push_back(
        runtime.watchOnboarding().listen([emitSnapshot](const OnboardingSnapshot &snapshot) {
            emitSnapshot("onboarding",
                Json {{"isOnboarded", snapshot.isOnboarded},
                    {"identity", snapshot.identity.toJson()}});
        }));
    _subscriptions.push_back(
        runtime.watchSettings().listen([emitSnapshot](const SettingsSnapshot &snapshot) {
            emitSnapshot("settings",
                Json {{"identity", snapshot.identity.toJson()}, {"paused", snapshot.paused},
                    {"lastError", optionalText(snapshot.lastError)}});
        }));
    _subscriptions.push_back(
        runtime.watchAccount().listen([emitSnapshot](const AccountSnapshot &snapshot) {
            emitSnapshot("account", Json {{"isLoggedIn", snapshot.isLoggedIn}});
        }));
    _subscriptions.push_back(
        runtime.watchHistory().listen([emitSnapshot](const QList<HistoryEntry> &history) {
            emitSnapshot("history", Json {{"entries", history.size()}});
        }));
    _subscriptions.push_back(
        runtime.watchPairing().listen([emitSnapshot](const PairingSnapshot &snapshot) {
            emitSnapshot("pairing",
                Json {{"peers", deviceIdsJson(snapshot.peers)},
                    {"discoveredPeers", discoveredJson(snapshot.discoveredPeers)},
                    {"incomingSessions", sessionsJson(snapshot.incomingSessions)},
                    {"outgoingSessions", sessionsJson(snapshot.outgoingSessions)}});
        }));
    _subscriptions.push_back(
        runtime.watchSyncState().listen([emitSnapshot](const SyncStateSnapshot &snapshot) {
            emitSnapshot("syncState", snapshot.toJson());
        }));
    _subscriptions.push_back(
        runtime.watchTransfers().listen([emitSnapshot](const FileTransferSnapshot &snapshot) {
            emitSnapshot("transfers",
                Json {
                    {"drafts", snapshot.drafts.size()}, {"transfers", snapshot.transfers.size()}});
        }));
}

QCoro::Task<> EngineDriver::shutDown()
{
    if (!_runtime)
        co_return;
    co_await _runtime->dispose();
    _subscriptions.clear();
    _runtime.reset();
}

QCoro::Task<Json> EngineDriver::_unpair(QString deviceId)
{
    SyncEngineService &engine = _requireRuntime().engine();
    co_await engine.unpair(deviceId);
    co_return Json {{"lastError", optionalText(engine.lastError())}};
}

// The control links: how many are open, and for each connected device whether this side dialed.
Json EngineDriver::_controlLinks() const
{
    const SyncControlChannelService *channel = _requireRuntime().engine().controlChannel();
    Json dialed = Json::object();
    if (!channel)
        return Json {{"openLinks", 0}, {"dialed", dialed}};
    for (const QString &deviceId : channel->connectedDeviceIds()) {
        if (const auto outbound = channel->isOutboundLink(deviceId))
            dialed[toStdString(deviceId)] = *outbound;
    }
    return Json {{"openLinks", channel->openLinkCount()}, {"dialed", dialed}};
}

} // namespace paxlume::testhost
