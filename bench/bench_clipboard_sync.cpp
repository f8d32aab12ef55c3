// Clipboard sync between whole engines in this process, over real TLS on loopback.
//
// One sending engine paired with 1 and then with 20 receiving engines. Latency: a text is
// reported to the sender as copied (the host's poll interval is not part of it) and the clock
// stops at each receiver's clipboard write; one text at a time, p50 and p99 over `texts` texts
// and every receiver. Reference, in the same run: the control channel's "clipboard_push" round
// trip from the sender to one receiver alone (no outbox, no flush). Then a burst: `burst` texts
// copied one millisecond apart, timed until the sender's outbox is empty, with the commits to the
// sender's database meanwhile (queueing, history and the delivery marks of each flush).
//
// Usage: bench_clipboard_sync [texts [burst [peers]]]   (defaults 10000 and 200; 1 and then 20
// receivers unless `peers` names one count, for profiling). Prints costs and ratios; never passes
// or fails (the goal is a p99 under 5 ms).

#include "bench_engine_support.h"

#include "support/sync_engine_test_access.h"

#include "core/async/shared_future.h"
#include "core/domain/clock.h"
#include "core/services/crypto_utils.h"
#include "core/services/storage_service.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_engine_service.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QCoroTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

using namespace paxlume;
using namespace paxlume::bench;
using Steady = std::chrono::steady_clock;
using Access = SyncEngineTestAccess;

namespace {

// The host's clipboard: copies are reported by the benchmark, writes are timed.
class BenchClipboard final : public HostClipboard {
public:
    Broadcaster<QString> changes;
    std::function<void(const QString &)> onWrite;

    QCoro::Task<void> startMonitoring() override { co_return; }
    QCoro::Task<void> stopMonitoring() override { co_return; }
    QCoro::Task<void> writeText(QString text, bool) override
    {
        if (onWrite)
            onWrite(text);
        co_return;
    }
    Stream<QString> clipboardChanges() const override { return changes.stream(); }
};

struct Device {
    QString folder;
    quint16 apiPort = 0;
    MemorySecureStore::Items secrets = std::make_shared<QMap<QString, QString>>();
    std::shared_ptr<BenchClipboard> clipboard = std::make_shared<BenchClipboard>();
    DeviceIdentity identity;
    std::unique_ptr<SyncEngineService> engine;

    QString preferencesPath() const { return folder + QStringLiteral("/preferences.json"); }
    QString databasePath() const { return folder + QStringLiteral("/paxlume_runtime.db"); }

    QCoro::Task<void> create()
    {
        SyncEnginePlatform platform;
        platform.host = HostInterfaces::inert();
        platform.host.clipboard = clipboard;
        platform.apiPort = apiPort;
        platform.dnsSd = std::make_shared<SilentDnsSd>();
        platform.storage.preferencesFilePath = preferencesPath();
        platform.storage.databaseFilePath = databasePath();
        platform.storage.secureStore = std::make_unique<MemorySecureStore>(secrets);
        platform.folders = SyncEngineFolders {folder, folder, folder};
        engine = co_await SyncEngineService::create(std::move(platform));
        identity = engine->identity();
    }

    QCoro::Task<void> savePeers(QList<PairedPeer> peers)
    {
        auto storage = co_await StorageService::create(
            std::make_shared<PreferencesStore>(PreferencesStore::loadFile(preferencesPath())),
            RuntimeDatabase::openFile(databasePath()),
            std::make_unique<MemorySecureStore>(secrets));
        co_await storage->savePeers(peers);
        co_await storage->dispose();
    }

    PairedPeer asPeer(const QString &token) const
    {
        PairedPeer peer;
        peer.identity = identity;
        peer.host = QStringLiteral("127.0.0.1");
        peer.port = apiPort;
        peer.token = token;
        return peer;
    }
};

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = std::size_t(fraction * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

double millisecondsSince(Steady::time_point start)
{
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Two texts created in the same millisecond tie, and the receivers keep only the first.
QCoro::Task<void> nextMillisecond()
{
    const qint64 start = Clock::system().nowMs();
    while (Clock::system().nowMs() == start)
        co_await QCoro::sleepFor(std::chrono::microseconds(200));
}

QCoro::Task<bool> waitFor(std::function<bool()> done, int timeoutMs)
{
    const auto start = Steady::now();
    while (!done()) {
        if (millisecondsSince(start) > timeoutMs)
            co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    }
    co_return true;
}

QCoro::Task<int> runWithPeers(int receivers, int texts, int burst, QString root)
{
    // Identities first (each engine makes its own key), then the pairings in both directions,
    // then the engines again over those stores.
    std::vector<Device> devices(std::size_t(receivers) + 1);
    quint16 nextPort = 21'000;
    for (std::size_t index = 0; index < devices.size(); ++index) {
        Device &device = devices[index];
        device.folder = root + QStringLiteral("/device-%1").arg(index);
        QDir().mkpath(device.folder);
        device.apiPort = freePortPair(nextPort);
        nextPort = quint16(device.apiPort + 2);
        co_await device.create();
        co_await device.engine->shutdown();
        device.engine.reset();
    }
    Device &sender = devices.front();
    QList<PairedPeer> senderPeers;
    for (std::size_t index = 1; index < devices.size(); ++index) {
        const QString token = CryptoUtils::token();
        senderPeers.append(devices[index].asPeer(token));
        const QList<PairedPeer> receiverPeers {sender.asPeer(token)};
        co_await devices[index].savePeers(receiverPeers);
    }
    co_await sender.savePeers(senderPeers);
    for (Device &device : devices) {
        co_await device.create();
        co_await device.engine->completeOnboarding(QStringLiteral("Bench"));
    }
    const bool linked = co_await waitFor(
        [&] {
            return sender.engine->syncSnapshot().connectedDeviceIds.size() == qsizetype(receivers);
        },
        30'000);
    if (!linked) {
        std::fprintf(stderr, "the receivers did not connect\n");
        co_return 1;
    }

    // Latency: one text at a time, until every receiver wrote it.
    std::vector<double> latencies;
    latencies.reserve(std::size_t(texts) * std::size_t(receivers));
    Steady::time_point reportedAt;
    int writesLeft = 0;
    std::optional<Completer<void>> allWritten;
    for (std::size_t index = 1; index < devices.size(); ++index) {
        devices[index].clipboard->onWrite = [&](const QString &) {
            latencies.push_back(millisecondsSince(reportedAt));
            if (--writesLeft == 0 && allWritten)
                allWritten->complete();
        };
    }
    for (int index = 0; index < texts; ++index) {
        co_await nextMillisecond();
        writesLeft = receivers;
        allWritten.emplace();
        const auto written = allWritten->future();
        reportedAt = Steady::now();
        sender.clipboard->changes.add(QStringLiteral("bench text %1").arg(index));
        co_await written;
    }

    // Reference: the control channel's push to one receiver, with the receiver's whole handling.
    std::vector<double> roundTrips;
    const int pushes = std::min(texts, 1'000);
    for (std::size_t index = 1; index < devices.size(); ++index)
        devices[index].clipboard->onWrite = {};
    const PairedPeer firstReceiver = sender.engine->peers().first();
    for (int index = 0; index < pushes; ++index) {
        co_await nextMillisecond();
        ClipboardSyncEvent event;
        event.eventId = CryptoUtils::eventId();
        event.sourceDeviceId = sender.identity.deviceId;
        event.createdAtMs = Clock::system().nowMs();
        event.text = QStringLiteral("pushed text %1").arg(index);
        event.textHash = CryptoUtils::hashText(event.text);
        const auto start = Steady::now();
        const bool answered
            = co_await sender.engine->controlChannel()->sendClipboard(event, firstReceiver);
        if (!answered) {
            std::fprintf(stderr, "a clipboard_push went unanswered\n");
            co_return 1;
        }
        roundTrips.push_back(millisecondsSince(start));
    }

    // A burst, until the outbox is empty.
    co_await Access::drainPersistenceQueue(*sender.engine);
    const qint64 commitsBefore = sender.engine->storage().databaseCommitCount();
    const auto burstStart = Steady::now();
    for (int index = 0; index < burst; ++index) {
        co_await nextMillisecond();
        sender.clipboard->changes.add(QStringLiteral("burst text %1").arg(index));
    }
    const bool drained = co_await waitFor(
        [&] {
            return sender.engine->storage()
                .readDueClipboardDeliveries(std::numeric_limits<qint64>::max())
                .isEmpty();
        },
        60'000);
    const double burstMs = millisecondsSince(burstStart);
    co_await Access::drainPersistenceQueue(*sender.engine);
    const int burstCommits = int(sender.engine->storage().databaseCommitCount() - commitsBefore);

    const double p50 = percentile(latencies, 0.5);
    const double p99 = percentile(latencies, 0.99);
    const double pushP50 = percentile(roundTrips, 0.5);
    std::printf("%d paired peer(s), %d texts: copy to clipboard write p50 %.3f ms, p99 %.3f ms\n",
        receivers, texts, p50, p99);
    std::printf("  control channel clipboard_push round trip: p50 %.3f ms, p99 %.3f ms\n", pushP50,
        percentile(roundTrips, 0.99));
    std::printf("  ratio (p50 / push round trip p50): %.2f\n", pushP50 > 0 ? p50 / pushP50 : 0);
    std::printf("  ratio (p99 / goal of 5 ms): %.3f\n", p99 / 5.0);
    std::printf("  burst of %d texts x %d peer(s): outbox %s after %.1f ms, %d commits "
                "(%.2f a text)\n",
        burst, receivers, drained ? "empty" : "NOT empty", burstMs, burstCommits,
        double(burstCommits) / qMax(1, burst));
    std::printf("  ratio (burst drain / goal of 1 s): %.3f\n", burstMs / 1000.0);

    for (Device &device : devices)
        co_await device.engine->shutdown();
    co_return drained ? 0 : 1;
}

QCoro::Task<void> runAndExit(int texts, int burst, int peers, QString root)
{
    int code = 1;
    try {
        if (peers > 0) {
            code = co_await runWithPeers(peers, texts, burst, root + QStringLiteral("/some"));
        } else {
            code = co_await runWithPeers(1, texts, burst, root + QStringLiteral("/one"));
            if (code == 0)
                code = co_await runWithPeers(20, texts, burst, root + QStringLiteral("/twenty"));
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_clipboard_sync failed: %s\n", error.what());
    }
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int texts = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const int burst = argc > 2 ? std::atoi(argv[2]) : 200;
    const int peers = argc > 3 ? std::atoi(argv[3]) : 0;
    QTemporaryDir folder;
    QTimer::singleShot(0, [&] { runAndExit(texts, burst, peers, folder.path()); });
    return application.exec();
}
