// Control channel round-trip benchmark.
//
// Two control channel services in this process link up over TLS on loopback; then `requests`
// "clipboard_push" requests go one after another over the established link, each timed from the
// call to sendClipboard until its answer is back. The reference, in the same invocation, is a
// bare TLS echo on loopback (QSslSocket both ends, no JSON, no frames): the client writes a line
// of the same length as the request frame and waits for it to come back. The difference of the
// two is what the control channel adds to the TLS round trip (framing, JSON, request matching,
// handler dispatch, the coroutine hops).
//
// Usage: bench_control_channel [requests]   (default 10000). Prints p50 and p99 of both and
// their differences; never passes or fails.

#include "bench_peer_device.h"
#include "core/async/scheduler.h"
#include "core/services/crypto_utils.h"
#include "core/services/device_identity_service.h"
#include "core/services/http/tls_pinning.h"
#include "core/services/sync_control_channel.h"

#include <QCoreApplication>
#include <QCoroAbstractSocket>
#include <QCoroTask>
#include <QCoroTimer>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace paxlume;
using paxlume::bench::BenchDevice;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Percentiles {
    double p50;
    double p99;
};

Percentiles percentiles(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double fraction) {
        const auto index = std::min(samples.size() - 1, std::size_t(fraction * samples.size()));
        return samples[index];
    };
    return {at(0.50), at(0.99)};
}

double microsecondsSince(SteadyClock::time_point start)
{
    return std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
}

// One device: it accepts one peer and answers every request at once.
struct Device {
    DeviceIdentityBundle bundle;
    std::unique_ptr<BenchDevice> requests;
    std::unique_ptr<SyncControlChannelService> service;
};

std::unique_ptr<Device> makeDevice(const QString &id, const QString &peerId, Scheduler &scheduler)
{
    auto device = std::make_unique<Device>();
    device->bundle = DeviceIdentityService::generateIdentityBundle(id, id, QStringLiteral("Linux"));
    device->requests
        = std::make_unique<BenchDevice>(device->bundle.identity, peerId, QStringLiteral("bench"));
    device->service
        = std::make_unique<SyncControlChannelService>(device->requests->handlers(), scheduler, 0);
    return device;
}

PairedPeer peerRecord(const Device &device)
{
    PairedPeer peer;
    peer.identity = device.bundle.identity;
    peer.host = QStringLiteral("127.0.0.1");
    peer.port = qint64(device.service->serverPort()) - 1;
    peer.token = QStringLiteral("bench");
    return peer;
}

QCoro::Task<std::vector<double>> controlRoundTrips(int requests)
{
    QtScheduler scheduler;
    auto a = makeDevice(QStringLiteral("bench-a"), QStringLiteral("bench-b"), scheduler);
    auto b = makeDevice(QStringLiteral("bench-b"), QStringLiteral("bench-a"), scheduler);
    co_await a->service->start(a->bundle.certificatePem, a->bundle.privateKeyPem);
    co_await b->service->start(b->bundle.certificatePem, b->bundle.privateKeyPem);
    const PairedPeer toB = peerRecord(*b);

    ClipboardSyncEvent event;
    event.sourceDeviceId = a->bundle.identity.deviceId;
    event.createdAtMs = 1'700'000'000'000;
    event.text = QStringLiteral("clipboard text of a typical length, a sentence or two");
    event.textHash = CryptoUtils::hashText(event.text);

    // The first send dials; it is not measured.
    event.eventId = CryptoUtils::eventId();
    if (!co_await a->service->sendClipboard(event, toB)) {
        std::fprintf(stderr, "the services did not link up\n");
        co_return {};
    }
    std::vector<double> samples;
    samples.reserve(std::size_t(requests));
    for (int i = 0; i < requests; ++i) {
        event.eventId = CryptoUtils::eventId();
        const auto start = SteadyClock::now();
        const bool delivered = co_await a->service->sendClipboard(event, toB);
        samples.push_back(microsecondsSince(start));
        if (!delivered) {
            std::fprintf(stderr, "request %d failed\n", i);
            co_return {};
        }
    }
    co_await a->service->dispose();
    co_await b->service->dispose();
    co_return samples;
}

QCoro::Task<void> waitUntil(std::function<bool()> condition)
{
    while (!condition())
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
}

QCoro::Task<std::vector<double>> echoRoundTrips(int requests, int lineBytes)
{
    const DeviceIdentityBundle bundle = DeviceIdentityService::generateIdentityBundle(
        QStringLiteral("echo"), QStringLiteral("echo"), QStringLiteral("Linux"));
    QSslServer server;
    server.setSslConfiguration(
        *serverTlsConfiguration(bundle.certificatePem, bundle.privateKeyPem));
    server.listen(QHostAddress::LocalHost, 0);
    QSslSocket client;
    client.setSslConfiguration(pinnedClientConfiguration());
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());
    co_await waitUntil([&] { return server.hasPendingConnections() && client.isEncrypted(); });
    auto *echo = qobject_cast<QSslSocket *>(server.nextPendingConnection());
    echo->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    client.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QObject::connect(echo, &QIODevice::readyRead, echo, [echo] {
        while (echo->canReadLine())
            echo->write(echo->readLine());
    });

    const QByteArray line = QByteArray(lineBytes - 1, 'x') + '\n';
    std::vector<double> samples;
    samples.reserve(std::size_t(requests));
    for (int i = 0; i < requests; ++i) {
        const auto start = SteadyClock::now();
        client.write(line);
        while (!client.canReadLine())
            co_await qCoro(&client).waitForReadyRead(10'000);
        client.readLine();
        samples.push_back(microsecondsSince(start));
    }
    co_return samples;
}

QCoro::Task<void> run(int requests)
{
    const std::vector<double> control = co_await controlRoundTrips(requests);
    // About the size of a clipboard_push request frame with the text above.
    const std::vector<double> echo = co_await echoRoundTrips(requests, 330);
    if (control.empty() || echo.empty()) {
        QCoreApplication::exit(1);
        co_return;
    }
    const Percentiles c = percentiles(control);
    const Percentiles e = percentiles(echo);
    std::printf("round trips over %d requests, microseconds\n", requests);
    std::printf("  control clipboard_push   p50 %8.1f   p99 %8.1f\n", c.p50, c.p99);
    std::printf("  bare TLS echo            p50 %8.1f   p99 %8.1f\n", e.p50, e.p99);
    std::printf("  control channel adds     p50 %8.1f   p99 %8.1f   (ratio p50 %.2f)\n",
        c.p50 - e.p50, c.p99 - e.p99, c.p50 / e.p50);
    QCoreApplication::exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10'000;
    QTimer::singleShot(0, &app, [requests] { run(requests); });
    return app.exec();
}
