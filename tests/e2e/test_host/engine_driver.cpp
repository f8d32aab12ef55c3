/*
 * Runs a real sync engine inside the test host and exposes it as "engine…" commands with JSON
 * answers. engineCreate builds the runtime with a test clipboard, a DNS-SD backend from the given
 * factory and a file for secrets, then subscribes to the runtime's streams, so state changes flow
 * out as snapshot events beside the command replies. The other commands look the runtime up and
 * work on its engine; failures leave run() as exceptions. shutDown() disposes the runtime, after
 * which a new engine can be created. Commands are coroutines, so the runtime can go away while one
 * is suspended.
 */
#include "engine_driver.h"

#include "core/services/stores/secure_store.h"

#include "contract/peer_protocol.h"
#include "core/services/crypto_utils.h"

#include "core/services/sync_control_channel.h"
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QSet>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>

#include <QTcpServer>

#include <QCoroSignal>

#include <chrono>
#include <limits>

#include <stdexcept>

namespace paxlume::testhost {

namespace {

// A missing text becomes JSON null, which a test can tell from an empty text.
Json optionalText(const std::optional<QString> &text)
{
    return text ? Json(toStdString(*text)) : Json();
}

Json sessionsJson(const QList<PairingSession> &sessions)
{
    Json list = Json::array();
    for (const PairingSession &session : sessions) {
        // The peer's id sits directly under "deviceId", the key that the tests' listedIds() reads
        // from object entries.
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

// What a test follows of a transfer record.
Json transferJson(const FileTransferRecord &record)
{
    return Json {{"transferId", toStdString(record.transferId)},
        {"direction", std::string(enumName(record.direction))},
        {"phase", std::string(enumName(record.phase))}, {"fileName", toStdString(record.fileName)},
        {"fileSizeBytes", record.fileSizeBytes}, {"bytesTransferred", record.bytesTransferred},
        {"checksumSha256", toStdString(record.checksumSha256)},
        {"savedPath", optionalText(record.savedPath)},
        {"failureMessage", optionalText(record.failureMessage)}};
}

Json transfersJson(const QList<FileTransferRecord> &records)
{
    Json list = Json::array();
    for (const FileTransferRecord &record : records)
        list.push_back(transferJson(record));
    return list;
}

// A missing key and a wrong type both throw, but an empty list is accepted and passed on to the
// engine.
QStringList textList(const Json &arguments, const char *key)
{
    QStringList texts;
    const auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_array())
        throw std::runtime_error(std::string("\"") + key + "\" must be a list of texts");
    for (const Json &entry : *found) {
        if (!entry.is_string())
            throw std::runtime_error(std::string("\"") + key + "\" must be a list of texts");
        texts.append(fromStdString(entry.get<std::string>()));
    }
    return texts;
}

// Every regular file below `folder` (hidden ones too), relative to it.
Json filesBelow(const QString &folder)
{
    Json list = Json::array();
    QDirIterator it(
        folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    // With a folder /data/in, the file /data/in/a/b.txt is listed as "a/b.txt". A folder that does
    // not exist gives an empty list.
    while (it.hasNext())
        list.push_back(toStdString(QDir(folder).relativeFilePath(it.next())));
    return list;
}

// Gives bare ids where discoveredJson() gives objects; listedIds() on the test side takes both
// forms.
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

// Tries to listen on the port; the probe releases it again when it goes out of scope on return.
bool isPortFree(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::Any, port);
}

// Bounds each single wait, for the TLS handshake and then for every further piece of the answer,
// not the whole exchange.
constexpr std::chrono::milliseconds kApproveTimeout {15'000};

// Approves a device-link ticket as a signed-in phone would: one POST to the ticket's peer API,
// over TLS pinned to the ticket's certificate fingerprint. The answer's status and body.
QCoro::Task<Json> postLinkApproval(AccountLinkTicket ticket, Json body)
{
    auto socket = std::make_unique<QSslSocket>();
    QSslConfiguration tls = socket->sslConfiguration();
    // Turns off Qt's check against certificate authorities, which a self-signed certificate would
    // not pass; the fingerprint comparison below takes its place.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->setSslConfiguration(tls);
    socket->connectToHostEncrypted(ticket.host, quint16(ticket.port));
    QPointer<QSslSocket> guard = socket.get();
    if (!co_await qCoro(socket.get(), &QSslSocket::encrypted, kApproveTimeout))
        throw std::runtime_error("no TLS connection to the ticket's host");
    // Must stay ahead of the write: the request carries the ticket's secret, which is not to be
    // sent to a host with another certificate.
    const QString fingerprint = CryptoUtils::sha256Hex(socket->peerCertificate().toDer());
    if (fingerprint != ticket.certFingerprint)
        throw std::runtime_error("the ticket's host presented another certificate");
    // Serialized before the head is built because Content-Length counts bytes of UTF-8, not
    // characters.
    const QByteArray payload = jsonToCompactText(body);
    QByteArray request = "POST " + QByteArray(peer_protocol::kAccountLinkApprovePath)
        + " HTTP/1.1\r\nHost: " + ticket.host.toUtf8() + "\r\n" + peer_protocol::kProtocolHeader
        + ": " + peer_protocol::kProtocolVersion
        + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
        + QByteArray::number(payload.size()) + "\r\n\r\n" + payload;
    socket->write(request);
    QByteArray answer;
    while (guard && socket->state() == QAbstractSocket::ConnectedState) {
        // A time-out ends the reading without an error; what has arrived so far is judged after
        // the loop.
        if (!co_await qCoro(socket.get(), &QSslSocket::readyRead, kApproveTimeout))
            break;
        answer += socket->readAll();
        const qsizetype headEnd = answer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            continue;
        // Header names may come in any case, so the search runs on a lower-case copy; lower-casing
        // leaves the positions unchanged. A hit behind the end of the head is body text, and then
        // reading goes on until the peer closes or a wait times out.
        const qsizetype lengthAt = answer.toLower().indexOf("content-length:");
        if (lengthAt < 0 || lengthAt > headEnd)
            continue;
        // The 15 skips "content-length:" itself. For "Content-Length: 12\r\n" the slice is " 12",
        // which gives 12 after trimming.
        const qint64 length
            = answer.mid(lengthAt + 15, answer.indexOf("\r\n", lengthAt) - lengthAt - 15)
                  .trimmed()
                  .toLongLong();
        // The 4 is the blank line's "\r\n\r\n". With the head ending at 60 and a length of 12, the
        // answer is complete at 76 bytes, and the loop need not wait for the peer to close.
        if (answer.size() >= headEnd + 4 + length)
            break;
    }
    // Picks up bytes still buffered when the loop ended because the connection was closed.
    answer += socket->readAll();
    const qsizetype headEnd = answer.indexOf("\r\n\r\n");
    if (!answer.startsWith("HTTP/1.1 ") || headEnd < 0)
        throw std::runtime_error("no answer to the approval");
    // In "HTTP/1.1 200 OK" the status starts at index 9. A refusal such as 403 is returned like a
    // success, so the test can check it, and the body stays text because it need not be JSON.
    co_return Json {{"status", answer.mid(9, 3).toInt()},
        {"body", toStdString(QString::fromUtf8(answer.mid(headEnd + 4)))}};
}

// The engine's secrets in a file of the host's data folder, written whole and atomically at
// every change: the harness's namespaces have no Secret Service, and a host that is killed and
// started again on the same folders must find its pair tokens and TLS key as it left them.
class FileSecureStore final : public SecureStore {
public:
    explicit FileSecureStore(QString path)
        : _path(std::move(path))
    {
        QFile file(_path);
        // A file that cannot be opened, as on a host's first start, means an empty store; one that
        // opens but does not parse makes the constructor throw.
        if (file.open(QIODevice::ReadOnly))
            _items = parseJsonObjectText(file.readAll());
        else
            _items = Json::object();
    }

    // Answers from memory; the file is read only in the constructor.
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        const auto found = _items.find(toStdString(key));
        if (found == _items.end())
            co_return std::nullopt;
        co_return fromStdString(found->get<std::string>());
    }
    // Saves before the coroutine finishes, so once a caller has awaited it the secret is on disk
    // and a later kill does not lose it. A failed save reaches the caller as an exception.
    QCoro::Task<void> write(QString key, QString value) override
    {
        _items[toStdString(key)] = toStdString(value);
        _save();
        co_return;
    }
    QCoro::Task<void> remove(QString key) override
    {
        _items.erase(toStdString(key));
        _save();
        co_return;
    }
    QCoro::Task<void> removeAll() override
    {
        _items = Json::object();
        _save();
        co_return;
    }

private:
    void _save() const
    {
        // QSaveFile does not create folders, and on a new host the data folder may not exist yet.
        QDir().mkpath(QFileInfo(_path).path());
        QSaveFile file(_path);
        const QByteArray text = jsonToCompactText(_items);
        // The text goes to a temporary file that replaces the old one at commit(). If the host is
        // killed or a write falls short before that, the earlier secrets stay in place.
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
            throw SecureStoreError("Secure store: the secrets file cannot be written");
    }

    QString _path;
    Json _items;
};

// Whether a waiting (not acknowledged) clipboard delivery carries `text`.
bool outboxHolds(StorageService &storage, const QString &text)
{
    // With the largest possible limit no delivery can be due beyond it, so ones that wait for a
    // later retry are looked at too.
    for (const PendingClipboardDelivery &delivery :
        storage.readDueClipboardDeliveries(std::numeric_limits<qint64>::max())) {
        try {
            // Compares the decoded text and not the stored JSON, in which quotes or line breaks
            // would be escaped.
            if (ClipboardSyncEvent::fromJson(parseJsonObjectText(delivery.data.toUtf8())).text
                == text)
                return true;
        } catch (const JsonFormatError &) {
        }
    }
    return false;
}

} // namespace

// Stands in for the system clipboard. Copies enter through reportCopy() and reach the engine as
// clipboard changes; what the engine writes goes out as a "clipboardWritten" event and is not fed
// back as a change.
class EngineDriver::Clipboard final : public HostClipboard {
public:
    explicit Clipboard(Emit emit)
        : _emit(std::move(emit))
    {
    }
    void reportCopy(const QString &text) { _changes.add(text); }

    // Starting and stopping do nothing, so a reported copy is put on the stream whether or not the
    // engine is monitoring.
    QCoro::Task<void> startMonitoring() override { co_return; }
    QCoro::Task<void> stopMonitoring() override { co_return; }
    QCoro::Task<void> writeText(QString text, bool isSensitive) override
    {
        _emit(Json {{"event", "clipboardWritten"}, {"text", toStdString(text)},
            {"isSensitive", isSensitive}});
        co_return;
    }
    Stream<QString> clipboardChanges() const override { return _changes.stream(); }

private:
    Emit _emit;
    Broadcaster<QString> _changes;
};

// The clipboard gets its copy from the member `_emit`, because the parameter has been moved from
// by then; `_emit` therefore has to be initialized before `_clipboard`.
EngineDriver::EngineDriver(Emit emit, std::function<std::shared_ptr<DnsSdBackend>()> dnsSd)
    : _emit(std::move(emit))
    , _dnsSd(std::move(dnsSd))
    , _clipboard(std::make_shared<Clipboard>(_emit))
{
}

// Nothing is awaited here, so an orderly end of the engine needs shutDown() to be awaited first.
EngineDriver::~EngineDriver() = default;

bool EngineDriver::handles(const QString &command)
{
    // Tests the prefix alone, so an unknown name such as "engineFoo" is accepted here and rejected
    // at the end of run().
    return command.startsWith(QLatin1String("engine"));
}

// Also called again after a co_await: an engineQuit handled in the meantime resets the runtime,
// and a fresh lookup then throws where a kept reference would dangle.
SyncRuntimeService &EngineDriver::_requireRuntime() const
{
    if (!_runtime)
        throw std::runtime_error("no engine; send engineCreate first");
    return *_runtime;
}

QCoro::Task<Json> EngineDriver::run(QString command, Json arguments)
{
    // Handled ahead of the lookup below because it is the one command that works without an
    // engine. The others, engineQuit and unknown names included, answer "no engine" until it has
    // run.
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
    if (command == QLatin1String("engineCreateLinkTicket")) {
        const auto ticket = co_await runtime.engine().createAccountLinkTicket();
        // The engine reports failure by an empty result plus lastError(), which is turned into an
        // exception so that its reason reaches the caller.
        if (!ticket)
            throw std::runtime_error(
                "no ticket: " + runtime.engine().lastError().value_or(QString()).toStdString());
        co_return Json {{"ticket", ticket->toJson()}};
    }
    if (command == QLatin1String("engineApproveLink")) {
        // As the phone: this host's identity approves the given ticket with an account.
        const AccountLinkTicket ticket = recordFromJson<AccountLinkTicket>(arguments.at("ticket"));
        Json body {{"requester", runtime.engine().identity().toJson()},
            {"sessionId", toStdString(ticket.sessionId)}, {"secret", toStdString(ticket.secret)},
            {"accountEmail", arguments.value("accountEmail", std::string())},
            {"accountUserId", arguments.value("accountUserId", std::string())}};
        co_return co_await postLinkApproval(ticket, std::move(body));
    }
    if (command == QLatin1String("engineRequestPairing"))
        co_return co_await _requestPairing(
            fromStdString(arguments.value("deviceId", std::string())));
    if (command == QLatin1String("engineAcceptPairing"))
        co_return co_await _acceptPairing(
            fromStdString(arguments.value("deviceId", std::string())));
    if (command == QLatin1String("engineCopy")) {
        // The answer tells that the copy was reported, not that it was sent; a test sees the
        // effect in later events.
        _clipboard->reportCopy(fromStdString(arguments.value("text", std::string())));
        co_return Json::object();
    }
    if (command == QLatin1String("engineSendText")) {
        // A manual send: when it answers, the text waits in the outbox for every connected
        // device ("queued"), or nothing was queued.
        const QString text = fromStdString(arguments.value("text", std::string()));
        co_await runtime.engine().sendClipboardText(text);
        // Looks the engine up again because `runtime` was taken before the send was awaited.
        SyncEngineService &engine = _requireRuntime().engine();
        co_return Json {{"queued", outboxHolds(engine.storage(), text)},
            {"lastError", optionalText(engine.lastError())}};
    }
    if (command == QLatin1String("engineAutoApprove")) {
        // A command without "enabled" switches automatic approval off.
        co_await runtime.engine().setAutoApproveDownloadsEnabled(arguments.value("enabled", false));
        co_return Json::object();
    }
    if (command == QLatin1String("engineStage"))
        co_return co_await _stage(textList(arguments, "paths"));
    if (command == QLatin1String("engineSendStaged"))
        co_return co_await _sendStaged(textList(arguments, "draftIds"),
            fromStdString(arguments.value("deviceId", std::string())));
    if (command == QLatin1String("engineAcceptTransfer"))
        co_return co_await _acceptTransfer(
            fromStdString(arguments.value("transferId", std::string())));
    if (command == QLatin1String("engineTransfers"))
        co_return _transfers();
    if (command == QLatin1String("enginePeers"))
        co_return Json {{"peers", pairedJson(runtime.engine().peers())}};
    // The ports are probed after the shutdown has been awaited, so the answer tells whether the
    // engine let go of them. `runtime` refers to a destroyed object from here on and must not be
    // used.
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
    // Copied before `platform` is moved into the runtime; _transfers() needs the incoming folder
    // later.
    _folders = platform.folders;
    platform.host.clipboard = _clipboard;
    // The factory is called for each new engine, so one created after engineQuit asks for its
    // backend again.
    platform.dnsSd = _dnsSd();
    platform.storage.secureStore = std::make_unique<FileSecureStore>(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
        + QStringLiteral("/test-host-secrets.json"));
    _runtime = co_await SyncRuntimeService::create(std::move(platform));
    // Subscribes before the reply is returned and before a test can send engineInitialize, so the
    // snapshots from initialization and onboarding are reported too.
    _watchSnapshots();
    const DeviceIdentity &identity = _runtime->engine().identity();
    co_return Json {{"deviceId", toStdString(identity.deviceId)},
        {"certFingerprint", toStdString(identity.certFingerprint)}};
}

// Works on a device that is in the discovered list right now, so a test has to wait for it in
// "discoveredPeers" first.
QCoro::Task<Json> EngineDriver::_requestPairing(QString deviceId)
{
    SyncEngineService &engine = _requireRuntime().engine();
    for (const DiscoveredPeer &peer : engine.discoveredPeers()) {
        if (peer.deviceId != deviceId)
            continue;
        // Both outcomes leave the function after this await, so the loop does not step on through
        // a list that may have changed meanwhile.
        const auto session = co_await engine.requestPairing(peer);
        if (!session)
            throw std::runtime_error(engine.lastError().value_or(QString()).toStdString());
        co_return Json {{"sessionId", toStdString(session->sessionId)}};
    }
    throw std::runtime_error("that device is not discovered");
}

// Finds the session by the requesting device's id, so the responder's test need not know the
// session id. The request must already have arrived, which tests see in "incomingSessions" of the
// pairing stream.
QCoro::Task<Json> EngineDriver::_acceptPairing(QString deviceId)
{
    SyncEngineService &engine = _requireRuntime().engine();
    for (const PairingSession &session : engine.incomingPairingSessions()) {
        if (session.peer.deviceId != deviceId)
            continue;
        // A refusal by the engine is returned as "paired" false; an exception is kept for a device
        // that has no request waiting.
        const bool paired = co_await engine.acceptIncomingSession(session);
        co_return Json {{"paired", paired}};
    }
    throw std::runtime_error("no pairing request from that device");
}

void EngineDriver::_watchSnapshots()
{
    // Each listener below holds its own copy of this lambda, and with it `this`, so the
    // subscriptions must not outlive the driver. The stream name it adds is what tests filter by.
    const auto emitSnapshot = [this](const char *stream, Json snapshot) {
        _emit(Json {{"event", "snapshot"}, {"stream", stream}, {"snapshot", std::move(snapshot)}});
    };
    SyncRuntimeService &runtime = *_runtime;
    _subscriptions.push_back(
        runtime.watchDashboard().listen([emitSnapshot](const DashboardSnapshot &snapshot) {
            // "peers" are the paired devices as bare ids and "discoveredPeers" are objects, so a
            // test can follow a device from one list to the other within a single stream.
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
            // Reports the number of entries and not their contents.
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
            // Passes on the snapshot's own JSON form, so its keys, such as the
            // "connectedDeviceIds" that pairing tests wait for, are set by toJson().
            emitSnapshot("syncState", snapshot.toJson());
        }));
    _subscriptions.push_back(
        runtime.watchTransfers().listen([emitSnapshot](const FileTransferSnapshot &snapshot) {
            // "drafts" and "transfers" are counts; the details of each transfer are under
            // "records", in the same form that engineTransfers returns.
            emitSnapshot("transfers",
                Json {{"drafts", snapshot.drafts.size()}, {"transfers", snapshot.transfers.size()},
                    {"records", transfersJson(snapshot.transfers)}});
        }));
}

QCoro::Task<void> EngineDriver::shutDown()
{
    // Makes a second call, or one without an engine, harmless.
    if (!_runtime)
        co_return;
    // The listeners stay subscribed while the engine is disposed, so snapshots sent during that
    // time are still reported. They are dropped before the runtime whose streams they listen to is
    // destroyed.
    co_await _runtime->dispose();
    _subscriptions.clear();
    _runtime.reset();
}

QCoro::Task<Json> EngineDriver::_unpair(QString deviceId)
{
    SyncEngineService &engine = _requireRuntime().engine();
    co_await engine.unpair(deviceId);
    // Failure is not thrown: the test reads "lastError", which is null when the engine has none.
    co_return Json {{"lastError", optionalText(engine.lastError())}};
}

QCoro::Task<Json> EngineDriver::_stage(QStringList paths)
{
    const QList<StagedLocalShare> drafts
        = co_await _requireRuntime().engine().stageLocalPaths(std::move(paths));
    SyncEngineService &engine = _requireRuntime().engine();
    // One draft is enough for success, so a test that stages several paths should compare the
    // number of ids it gets back.
    if (drafts.isEmpty())
        throw std::runtime_error(
            "nothing staged: " + engine.lastError().value_or(QString()).toStdString());
    Json draftIds = Json::array();
    for (const StagedLocalShare &draft : drafts)
        draftIds.push_back(toStdString(draft.draftId));
    co_return Json {{"draftIds", draftIds}};
}

QCoro::Task<Json> EngineDriver::_sendStaged(QStringList draftIds, QString deviceId)
{
    // The new transfers are found by comparing ids before and after the send. With t1 known before
    // and t1 and t2 afterwards, the answer lists t2; a record that appears for another reason
    // during the await is listed as well.
    QSet<QString> before;
    for (const FileTransferRecord &record : _requireRuntime().engine().transfers())
        before.insert(record.transferId);
    co_await _requireRuntime().engine().sendStagedFiles(std::move(draftIds), std::move(deviceId));
    SyncEngineService &engine = _requireRuntime().engine();
    Json sent = Json::array();
    for (const FileTransferRecord &record : engine.transfers()) {
        if (!before.contains(record.transferId))
            sent.push_back(toStdString(record.transferId));
    }
    // An empty "transferIds" is a normal answer, with "lastError" beside it for the reason if the
    // engine gave one.
    co_return Json {{"transferIds", sent}, {"lastError", optionalText(engine.lastError())}};
}

QCoro::Task<Json> EngineDriver::_acceptTransfer(QString transferId)
{
    co_await _requireRuntime().engine().acceptIncomingFile(transferId);
    SyncEngineService &engine = _requireRuntime().engine();
    // Stays null when the engine has no record with this id after the call, so a test can tell
    // that case from a record in a failed phase.
    Json record;
    for (const FileTransferRecord &candidate : engine.transfers()) {
        if (candidate.transferId == transferId)
            record = transferJson(candidate);
    }
    co_return Json {{"record", record}, {"lastError", optionalText(engine.lastError())}};
}

Json EngineDriver::_transfers() const
{
    const SyncEngineService &engine = _requireRuntime().engine();
    // Puts the engine's records next to the files really on disk, so a test can check both in one
    // answer. Hidden files are listed too, which makes leftovers visible.
    return Json {{"records", transfersJson(engine.transfers())},
        {"drafts", engine.transferDrafts().size()},
        {"incomingFolder", toStdString(_folders.incoming)},
        {"incomingFiles", filesBelow(_folders.incoming)}};
}

// The control links: how many are open, and for each connected device whether this side dialed.
Json EngineDriver::_controlLinks() const
{
    const SyncControlChannelService *channel = _requireRuntime().engine().controlChannel();
    Json dialed = Json::object();
    // Without a control channel the answer has the same shape with zero links, so tests need no
    // special case.
    if (!channel)
        return Json {{"openLinks", 0}, {"dialed", dialed}};
    for (const QString &deviceId : channel->connectedDeviceIds()) {
        // A device for which the channel gives no direction is left out, so "dialed" can have
        // fewer entries than there are connected devices. True means that this host opened the
        // link, false that the other one did.
        if (const auto outbound = channel->isOutboundLink(deviceId))
            dialed[toStdString(deviceId)] = *outbound;
    }
    return Json {{"openLinks", channel->openLinkCount()}, {"dialed", dialed}};
}

} // namespace paxlume::testhost
