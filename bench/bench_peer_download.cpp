// Peer API download benchmark driver; bench/peer_download.sh runs it against references.
//
//   bench_peer_download serve <dir> <file>
//       Makes a device identity, writes its certificate and key to <dir>/cert.pem and
//       <dir>/key.pem, its pin to <dir>/pin and its identity to <dir>/identity.json, serves
//       <file> on the download route of a SyncHttpServer on a free loopback port (written to
//       <dir>/port) and runs a control channel service (its port in <dir>/serve.control). Runs
//       until killed.
//   bench_peer_download fetch <port> <pin>
//       Downloads that file over pinned TLS with the peer API's own connector and framing,
//       discards the bytes and prints "<bytes> <seconds>": the server's side alone.
//   bench_peer_download receive <dir> <port> <destination>
//       Downloads "/file/download/bench" from 127.0.0.1:<port> with SyncHttpClient::downloadFile
//       into <destination>, pinned to <dir>/pin: from our server or from `openssl s_server -WWW`
//       with the same certificate. Runs a control channel service (its port in
//       <dir>/receive.control) and starts the download at the first request it answers, so that
//       a pinger is linked before. Prints "<bytes> <seconds> <peak RSS KiB> <sha256>".
//   bench_peer_download ping <dir> <name>
//       Links to the control channel of the process <name> (serve or receive) and sends
//       clipboard pushes one after another, 1 ms apart, until <dir>/stop-ping exists (or the
//       link breaks); writes <dir>/<name>.linked after the first answer. Prints
//       "<requests> <p50 us> <p99 us>".
//
// Never passes or fails on a figure: the script prints throughputs, their ratios, peak memory
// and the round trips.

#include "bench_peer_device.h"
#include "core/async/scheduler.h"
#include "core/services/crypto_utils.h"
#include "core/services/device_identity_service.h"
#include "core/services/http/http_codec.h"
#include "core/services/http/tls_pinning.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_network.h"
#include "core/services/transfer/stream_memory.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

using namespace paxlume;
using paxlume::bench::BenchDevice;
using SteadyClock = std::chrono::steady_clock;

namespace {

const QString kBenchDevice = QStringLiteral("bench-reader");
const QString kBenchToken = QStringLiteral("bench-token");
const QString kPingerDevice = QStringLiteral("bench-pinger");
const QString kPingerToken = QStringLiteral("bench-ping-token");

bool writeText(const QString &path, const QByteArray &text)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

QByteArray readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

qint64 peakResidentKiB()
{
    for (const QByteArray &line : readText(QStringLiteral("/proc/self/status")).split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

QCoro::Task<void> noop(bool)
{
    co_return;
}

QCoro::Task<void> ignoreDigest(QString)
{
    co_return;
}

// A control channel service that accepts the pinger, with the device it calls.
struct BenchControl {
    BenchControl(
        const DeviceIdentity &identity, QtScheduler &scheduler, std::function<void()> onPush)
        : device(identity, kPingerDevice, kPingerToken, std::move(onPush))
        , service(std::make_unique<SyncControlChannelService>(device.handlers(), scheduler, 0))
    {
    }

    BenchDevice device;
    std::unique_ptr<SyncControlChannelService> service;
};

std::unique_ptr<BenchControl> controlService(
    const DeviceIdentity &identity, QtScheduler &scheduler, std::function<void()> onPush)
{
    return std::make_unique<BenchControl>(identity, scheduler, std::move(onPush));
}

QCoro::Task<void> startControl(
    SyncControlChannelService *service, DeviceIdentityBundle bundle, QString portFile)
{
    co_await service->start(bundle.certificatePem, bundle.privateKeyPem);
    if (!writeText(portFile, QByteArray::number(service->serverPort())))
        QCoreApplication::exit(1);
}

// The identity of the serving device, made once by `serve` and read by the other modes.
DeviceIdentityBundle loadOrMakeIdentity(const QString &dir, bool make)
{
    DeviceIdentityBundle bundle;
    if (make) {
        bundle = DeviceIdentityService::generateIdentityBundle(
            QStringLiteral("Bench"), std::nullopt, QStringLiteral("Linux"));
        if (!writeText(dir + QStringLiteral("/cert.pem"), bundle.certificatePem.toUtf8())
            || !writeText(dir + QStringLiteral("/key.pem"), bundle.privateKeyPem.toUtf8())
            || !writeText(dir + QStringLiteral("/pin"), bundle.identity.certFingerprint.toUtf8())
            || !writeText(dir + QStringLiteral("/identity.json"),
                jsonToCompactText(bundle.identity.toJson())))
            bundle = {};
        return bundle;
    }
    bundle.certificatePem = QString::fromUtf8(readText(dir + QStringLiteral("/cert.pem")));
    bundle.privateKeyPem = QString::fromUtf8(readText(dir + QStringLiteral("/key.pem")));
    bundle.identity
        = DeviceIdentity::fromJson(parseJsonText(readText(dir + QStringLiteral("/identity.json"))));
    return bundle;
}

// --- serve -----------------------------------------------------------------------------------

QCoro::Task<ServedTransferFile> serve(QString path)
{
    ServedTransferFile file;
    file.path = path;
    file.stream = readFileChunks(path);
    file.fileName = QFileInfo(path).fileName();
    file.fileSizeBytes = QFileInfo(path).size();
    file.onDigest = ignoreDigest;
    file.onComplete = noop;
    co_return file;
}

QCoro::Task<void> startServer(SyncHttpServer *server, DeviceIdentityBundle bundle, QString dir)
{
    co_await server->start(bundle.certificatePem, bundle.privateKeyPem);
    if (!writeText(dir + QStringLiteral("/port"), QByteArray::number(server->serverPort())))
        QCoreApplication::exit(1);
}

int runServer(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const QString dir = QString::fromLocal8Bit(argv[2]);
    const QString path = QString::fromLocal8Bit(argv[3]);
    const DeviceIdentityBundle bundle = loadOrMakeIdentity(dir, true);
    if (bundle.certificatePem.isEmpty())
        return 1;

    BenchDevice served(
        bundle.identity, kBenchDevice, kBenchToken, {}, [path](QString) { return serve(path); });
    QtScheduler scheduler;
    const SyncPeerRequestHandlers handlers = served.handlers();
    SyncHttpServer server(bundle.identity,
        SyncPeerRequestHandlers {
            .links = handlers.links, .transfers = handlers.transfers, .pause = handlers.pause},
        scheduler, 0);
    const auto control = controlService(bundle.identity, scheduler, {});
    startControl(control->service.get(), bundle, dir + QStringLiteral("/serve.control"));
    startServer(&server, bundle, dir);
    return QCoreApplication::exec();
}

// --- fetch -----------------------------------------------------------------------------------

// One pinned GET of the download route; the body is counted and dropped.
class Fetch {
public:
    Fetch(quint16 port, const QString &pin)
        : _parser(16 * 1024)
    {
        _started = SteadyClock::now();
        QObject::connect(&_connector, &PinnedTlsConnector::connected, [this] { _onConnected(); });
        QObject::connect(&_connector, &PinnedTlsConnector::failed, [] {
            std::fprintf(stderr, "connection failed\n");
            QCoreApplication::exit(1);
        });
        _connector.start(QStringLiteral("127.0.0.1"), port, pin);
    }

private:
    void _onConnected()
    {
        _socket = _connector.takeSocket();
        _socket->setReadBufferSize(1024 * 1024);
        QObject::connect(_socket.get(), &QSslSocket::readyRead, [this] { _onReadable(); });
        QObject::connect(_socket.get(), &QSslSocket::disconnected, [this] { _onReadable(); });
        const http::Fields fields {{"host", "127.0.0.1"}, {"x-paxlume-protocol", "2"},
            {"x-paxlume-device-id", kBenchDevice.toUtf8()},
            {"x-paxlume-token", kBenchToken.toUtf8()}, {"accept-encoding", "identity"},
            {"connection", "close"}};
        _socket->write(http::serializeRequestHead("GET", "/file/download/bench", fields));
    }

    void _onReadable()
    {
        _pending.append(_socket->readAll());
        while (!_pending.isEmpty()) {
            const http::ParseStep step = _parser.feed(_pending);
            _pending.remove(0, step.consumed);
            _bytes += _parser.takeBody().size();
            if (step.event == http::ParseEvent::failed) {
                std::fprintf(stderr, "bad answer\n");
                QCoreApplication::exit(1);
                return;
            }
            if (step.event == http::ParseEvent::complete) {
                const double seconds
                    = std::chrono::duration<double>(SteadyClock::now() - _started).count();
                std::printf("%lld %.3f\n", static_cast<long long>(_bytes), seconds);
                QCoreApplication::exit(_parser.head().status == 200 ? 0 : 1);
                return;
            }
            if (step.consumed == 0)
                break;
        }
    }

    PinnedTlsConnector _connector;
    SslSocketPtr _socket;
    http::ResponseParser _parser;
    QByteArray _pending;
    qint64 _bytes = 0;
    SteadyClock::time_point _started;
};

int runFetch(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    // As our own receiver does, so that the client is not what limits the server's figure.
    keepStreamBuffersResident();
    Fetch fetch(quint16(QByteArray(argv[2]).toUInt()), QString::fromLatin1(argv[3]));
    return QCoreApplication::exec();
}

// --- receive ---------------------------------------------------------------------------------

QCoro::Task<void> receive(SyncHttpClient *client, TransferDownloadRequest request)
{
    const auto started = SteadyClock::now();
    try {
        const DownloadedTransferFile file = co_await client->downloadFile(std::move(request));
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
        std::printf("%lld %.3f %lld %s\n", static_cast<long long>(QFileInfo(file.path).size()),
            seconds, static_cast<long long>(peakResidentKiB()),
            qPrintable(file.receivedSha256.value_or(QStringLiteral("-"))));
        QCoreApplication::exit(0);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "download failed: %s\n", failure.what());
        QCoreApplication::exit(1);
    }
}

int runReceive(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    const QString dir = QString::fromLocal8Bit(argv[2]);
    const DeviceIdentityBundle served = loadOrMakeIdentity(dir, false);
    // The receiver's own identity only names it; its control service uses the served one's
    // certificate, which the pinger pins.
    DeviceIdentity own = served.identity;
    own.deviceId = kBenchDevice;

    QtScheduler scheduler;
    SyncHttpClient client(own, scheduler);
    TransferDownloadRequest request;
    request.destinationPath = QString::fromLocal8Bit(argv[4]);
    request.peer.identity = served.identity;
    request.peer.host = QStringLiteral("127.0.0.1");
    request.peer.port = QByteArray(argv[3]).toLongLong();
    request.peer.token = kBenchToken;
    request.transferId = QStringLiteral("bench");

    bool started = false;
    const auto begin = [&] {
        if (std::exchange(started, true))
            return;
        receive(&client, request);
    };
    const auto control = controlService(served.identity, scheduler, begin);
    startControl(control->service.get(), served, dir + QStringLiteral("/receive.control"));
    // Without a pinger the download starts anyway.
    QTimer::singleShot(10'000, begin);
    return QCoreApplication::exec();
}

// --- ping ------------------------------------------------------------------------------------

double percentile(std::vector<double> samples, double fraction)
{
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, std::size_t(fraction * double(samples.size())))];
}

QCoro::Task<void> pauseMs(int ms)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
}

QCoro::Task<void> ping(QString dir, QString name)
{
    QtScheduler scheduler;
    const DeviceIdentityBundle served = loadOrMakeIdentity(dir, false);
    const DeviceIdentityBundle own = DeviceIdentityService::generateIdentityBundle(
        kPingerDevice, kPingerDevice, QStringLiteral("Linux"));
    const auto control = controlService(own.identity, scheduler, {});
    SyncControlChannelService *const service = control->service.get();
    co_await service->start(own.certificatePem, own.privateKeyPem);

    PairedPeer peer;
    peer.identity = served.identity;
    peer.host = QStringLiteral("127.0.0.1");
    peer.port
        = readText(dir + QLatin1Char('/') + name + QStringLiteral(".control")).toLongLong() - 1;
    peer.token = kPingerToken;

    ClipboardSyncEvent event;
    event.sourceDeviceId = kPingerDevice;
    event.createdAtMs = 1'700'000'000'000;
    event.text = QStringLiteral("clipboard text of a typical length, a sentence or two");
    event.textHash = CryptoUtils::hashText(event.text);

    const QString stopFile = dir + QStringLiteral("/stop-ping");
    std::vector<double> samples;
    bool linked = false;
    while (!QFileInfo::exists(stopFile)) {
        event.eventId = CryptoUtils::eventId();
        const auto start = SteadyClock::now();
        const bool delivered = co_await service->sendClipboard(event, peer);
        const double micros
            = std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
        if (!delivered)
            break;
        if (linked)
            samples.push_back(micros);
        else if (!writeText(dir + QLatin1Char('/') + name + QStringLiteral(".linked"), "1"))
            break;
        linked = true;
        co_await pauseMs(1);
    }
    co_await service->dispose();
    if (samples.empty()) {
        std::printf("0 0 0\n");
    } else {
        std::printf(
            "%zu %.0f %.0f\n", samples.size(), percentile(samples, 0.5), percentile(samples, 0.99));
    }
    QCoreApplication::exit(linked ? 0 : 1);
}

int runPing(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const QString dir = QString::fromLocal8Bit(argv[2]);
    const QString name = QString::fromLocal8Bit(argv[3]);
    QTimer::singleShot(0, [dir, name] { ping(dir, name); });
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "serve")
        return runServer(argc, argv);
    if (mode == "fetch")
        return runFetch(argc, argv);
    if (mode == "receive")
        return runReceive(argc, argv);
    if (mode == "ping")
        return runPing(argc, argv);
    std::fprintf(stderr,
        "usage: bench_peer_download serve <dir> <file> | fetch <port> <pin>"
        " | receive <dir> <port> <destination> | ping <dir> <serve|receive>\n");
    return 2;
}
