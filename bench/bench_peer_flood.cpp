// Flood resilience of the peer API and the control channel.
//
// A child process (this program with --serve) runs a SyncHttpServer and a
// SyncControlChannelService on free loopback ports, with one paired device. This process then
// floods both from ten loopback addresses (127.0.0.11 to 127.0.0.20): idle TCP sockets that never
// send a byte, and slow TLS handshakes that send a ClientHello and never answer the server. Every
// flood socket the server drops is reopened at once. Meanwhile the paired device, from another
// loopback address (127.0.0.2), opens a fresh TLS connection and completes GET /health, then opens
// another and completes a control-channel hello, `probes` times each. A probe counts as a success
// when its answer arrives within one second.
//
// Usage: bench_peer_flood [idleSockets] [slowHandshakes] [probes]   (default 1000 200 100; half
// of each flood goes to each service). Prints the success counts, the p99 latencies and the peak
// RSS of the serving process; never passes or fails.

#include "contract/peer_protocol.h"
#include "core/async/scheduler.h"
#include "core/services/control/control_frame.h"
#include "core/services/device_identity_service.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_network.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTimer>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace paxlume;

namespace {

const QString kClientId = QStringLiteral("bench-paired-device");
const QString kClientToken = QStringLiteral("bench-pair-token");
constexpr int kAttackerAddresses = 10;
constexpr int kProbeDeadlineMs = 1000;

// ---------------------------------------------------------------------------------------------
// The serving side

// The serving device's side of the peer requests: it accepts the flood's client and serves
// the pings and health checks; no other request is served.
class ServingPeer final : SyncPeerLinkHandler, SyncPauseRequestHandler {
public:
    explicit ServingPeer(DeviceIdentity identity)
        : _identity(std::move(identity))
    {
    }

    SyncPeerRequestHandlers handlers() { return {.links = this, .pause = this}; }

private:
    bool validateToken(const QString &deviceId, const QString &token) const override
    {
        return deviceId == kClientId && token == kClientToken;
    }
    DeviceIdentity localIdentity() const override { return _identity; }
    QString trustedCertFingerprint(const QString &) const override { return {}; }
    QCoro::Task<void> onPairUnpair(QString) override { throw std::bad_function_call(); }
    void onConnectedDeviceIdsChanged(QStringList) override { }
    void onPeerEndpointObserved(QString, QString) override { }
    void onPeerIdentityObserved(DeviceIdentity) override { }

    bool isPaused() const override { return false; }
    QCoro::Task<bool> onPauseSyncRequest(bool, QString) override { throw std::bad_function_call(); }

    const DeviceIdentity _identity;
};

// Everything the serving process holds; runs until the driver closes our standard input.
struct Serving {
    QtScheduler scheduler;
    GeneratedTlsMaterials tls
        = DeviceIdentityService::generateTlsMaterials(QStringLiteral("bench-server"));
    DeviceIdentity identity {QStringLiteral("bench-server"), QStringLiteral("Bench"),
        QStringLiteral("Linux"), tls.fingerprint, std::nullopt};
    // Declared before the transports, which call it.
    std::unique_ptr<ServingPeer> peer;
    std::unique_ptr<SyncHttpServer> api;
    std::unique_ptr<SyncControlChannelService> control;
    QSocketNotifier input {STDIN_FILENO, QSocketNotifier::Read};
};

QCoro::Task<void> serve(Serving *serving)
{
    serving->peer = std::make_unique<ServingPeer>(serving->identity);
    const SyncPeerRequestHandlers handlers = serving->peer->handlers();
    serving->api
        = std::make_unique<SyncHttpServer>(serving->identity, handlers, serving->scheduler, 0);
    co_await serving->api->start(serving->tls.certificatePem, serving->tls.privateKeyPem);
    serving->control = std::make_unique<SyncControlChannelService>(handlers, serving->scheduler, 0);
    co_await serving->control->start(serving->tls.certificatePem, serving->tls.privateKeyPem);

    std::printf(
        "%u %u\n", unsigned(serving->api->serverPort()), unsigned(serving->control->serverPort()));
    std::fflush(stdout);
    QObject::connect(&serving->input, &QSocketNotifier::activated, qApp, [] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0)
            QCoreApplication::quit();
    });
}

// ---------------------------------------------------------------------------------------------
// The flood: plain sockets on their own thread, so that it never delays the probes' event loop.

// The first flight of a TLS client: what a slow handshake sends before it stalls.
QByteArray clientHello()
{
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(context);
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);
    char *data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    QByteArray hello(data, qsizetype(size));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

struct FloodSocket {
    int fd = -1;
    quint16 port = 0;
    quint32 source = 0; // host order
    bool sendsHello = false;
    bool connected = false;
};

class Flood {
public:
    Flood(QByteArray hello)
        : _hello(std::move(hello))
    {
    }

    void add(quint16 port, quint32 source, bool sendsHello)
    {
        _sockets.push_back(FloodSocket {-1, port, source, sendsHello, false});
    }

    void start()
    {
        _epoll = epoll_create1(0);
        for (std::size_t index = 0; index < _sockets.size(); ++index)
            _open(index);
        _thread = std::thread([this] { _run(); });
    }

    void stop()
    {
        _stopping = true;
        _thread.join();
        for (auto &socket : _sockets) {
            if (socket.fd >= 0)
                ::close(socket.fd);
        }
        ::close(_epoll);
    }

    qint64 opened() const { return _opened; }
    qint64 dropped() const { return _dropped; }

private:
    void _open(std::size_t index)
    {
        FloodSocket &socket = _sockets[index];
        socket.connected = false;
        socket.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (socket.fd < 0)
            return;
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(socket.source);
        ::bind(socket.fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
        sockaddr_in remote {};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(socket.port);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(socket.fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote);
        epoll_event event {};
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        event.data.u64 = index;
        epoll_ctl(_epoll, EPOLL_CTL_ADD, socket.fd, &event);
        ++_opened;
    }

    void _reopen(std::size_t index)
    {
        ::close(_sockets[index].fd);
        _sockets[index].fd = -1;
        ++_dropped;
        _open(index);
    }

    void _run()
    {
        std::vector<epoll_event> events(256);
        char sink[16 * 1024];
        while (!_stopping) {
            const int count = epoll_wait(_epoll, events.data(), int(events.size()), 50);
            for (int i = 0; i < count; ++i) {
                const std::size_t index = events[i].data.u64;
                FloodSocket &socket = _sockets[index];
                if (events[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
                    _reopen(index);
                    continue;
                }
                if ((events[i].events & EPOLLOUT) && !socket.connected) {
                    socket.connected = true;
                    if (socket.sendsHello)
                        ::send(socket.fd, _hello.constData(), std::size_t(_hello.size()),
                            MSG_NOSIGNAL);
                    epoll_event event {};
                    event.events = EPOLLIN | EPOLLRDHUP;
                    event.data.u64 = index;
                    epoll_ctl(_epoll, EPOLL_CTL_MOD, socket.fd, &event);
                }
                if (events[i].events & EPOLLIN) {
                    // The server's first flight is read and ignored; the handshake never goes on.
                    const ssize_t read = ::recv(socket.fd, sink, sizeof sink, 0);
                    if (read == 0 || (read < 0 && errno != EAGAIN))
                        _reopen(index);
                }
            }
        }
    }

    QByteArray _hello;
    std::vector<FloodSocket> _sockets;
    int _epoll = -1;
    std::thread _thread;
    std::atomic<bool> _stopping {false};
    std::atomic<qint64> _opened {0};
    std::atomic<qint64> _dropped {0};
};

// ---------------------------------------------------------------------------------------------
// The paired device's probes

// Opens a TLS connection from 127.0.0.2, writes `request` and waits until `answered` says the
// bytes read so far hold the whole answer. The time taken in ms, or -1 after the deadline.
double probe(quint16 port, const QByteArray &request,
    const std::function<bool(const QByteArray &)> &answered)
{
    QSslSocket socket;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The bench measures reachability, not pinning (the tests cover that).
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.setSslConfiguration(configuration);
    socket.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0);
    QByteArray received;
    bool done = false;
    QEventLoop loop;
    QObject::connect(&socket, &QSslSocket::encrypted, &loop, [&] { socket.write(request); });
    QObject::connect(&socket, &QSslSocket::readyRead, &loop, [&] {
        received += socket.readAll();
        if (answered(received)) {
            done = true;
            loop.quit();
        }
    });
    QObject::connect(&socket, &QSslSocket::disconnected, &loop, [&] { loop.quit(); });
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &loop, [&] { loop.quit(); });
    QTimer::singleShot(kProbeDeadlineMs, &loop, [&] { loop.quit(); });
    QElapsedTimer timer;
    timer.start();
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    loop.exec();
    const double elapsed = double(timer.nsecsElapsed()) / 1e6;
    socket.abort();
    return done && elapsed <= kProbeDeadlineMs ? elapsed : -1;
}

struct ProbeSeries {
    int successes = 0;
    std::vector<double> latencies;

    void add(double ms)
    {
        if (ms >= 0) {
            ++successes;
            latencies.push_back(ms);
        }
    }

    double p99() const
    {
        if (latencies.empty())
            return -1;
        std::vector<double> sorted = latencies;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, std::size_t(0.99 * double(sorted.size())))];
    }
};

qint64 peakRssKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

int drive(int idleSockets, int slowHandshakes, int probes)
{
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve")});
    if (!server.waitForStarted() || !server.waitForReadyRead(30'000)) {
        std::fprintf(stderr, "the serving process did not start\n");
        return 1;
    }
    const QList<QByteArray> ports = server.readLine().trimmed().split(' ');
    const quint16 apiPort = quint16(ports.value(0).toUInt());
    const quint16 controlPort = quint16(ports.value(1).toUInt());

    Flood flood(clientHello());
    for (int i = 0; i < idleSockets; ++i)
        flood.add(
            i % 2 ? controlPort : apiPort, 0x7f00000b + quint32(i % kAttackerAddresses), false);
    for (int i = 0; i < slowHandshakes; ++i)
        flood.add(
            i % 2 ? controlPort : apiPort, 0x7f00000b + quint32(i % kAttackerAddresses), true);
    flood.start();
    // Let the flood fill the caps before the first probe.
    QEventLoop settle;
    QTimer::singleShot(1000, &settle, &QEventLoop::quit);
    settle.exec();

    using namespace peer_protocol;
    const QByteArray healthRequest = QByteArray("GET ") + kHealthPath
        + " HTTP/1.1\r\nhost: bench\r\n" + kProtocolHeader + ": " + kProtocolVersion + "\r\n"
        + kDeviceIdHeader + ": " + kClientId.toUtf8() + "\r\n" + kTokenHeader + ": "
        + kClientToken.toUtf8() + "\r\n\r\n";
    DeviceIdentity client {kClientId, QStringLiteral("Bench"), QStringLiteral("Linux"), {}, {}};
    const QByteArray helloRequest
        = encodeControlRequest(QStringLiteral("1"), QString::fromLatin1(kHelloAction),
            helloPayload(ControlHello {kClientId, kClientToken, client}));

    ProbeSeries health;
    ProbeSeries hello;
    for (int i = 0; i < probes; ++i) {
        health.add(probe(apiPort, healthRequest, [](const QByteArray &bytes) {
            return bytes.startsWith("HTTP/1.1 200") && bytes.contains("\"deviceId\"");
        }));
        hello.add(probe(controlPort, helloRequest, [](const QByteArray &bytes) {
            return bytes.endsWith('\n') && bytes.contains("\"ok\":true");
        }));
    }
    const qint64 rssKb = peakRssKb(server.processId());
    flood.stop();
    server.closeWriteChannel();
    server.waitForFinished(30'000);

    std::printf("flood: %d idle TCP sockets and %d slow TLS handshakes from %d addresses, "
                "%lld opened, %lld dropped by the server and reopened\n",
        idleSockets, slowHandshakes, kAttackerAddresses, qlonglong(flood.opened()),
        qlonglong(flood.dropped()));
    std::printf("GET /health:   %d/%d within %d ms, p99 %.1f ms\n", health.successes, probes,
        kProbeDeadlineMs, health.p99());
    std::printf("control hello: %d/%d within %d ms, p99 %.1f ms\n", hello.successes, probes,
        kProbeDeadlineMs, hello.p99());
    std::printf("success ratio: %.2f; serving process peak RSS: %.1f MB\n",
        double(health.successes + hello.successes) / double(2 * probes), double(rssKb) / 1024.0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "--serve") {
        // One debug line per request would measure the logger.
        QLoggingCategory::setFilterRules(QStringLiteral("paxlume.*.debug=false"));
        Serving serving;
        serve(&serving);
        return app.exec();
    }
    const int idle = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int slow = argc > 2 ? std::atoi(argv[2]) : 200;
    const int probes = argc > 3 ? std::atoi(argv[3]) : 100;
    return drive(idle, slow, probes);
}
