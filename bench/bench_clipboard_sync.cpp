// Clipboard sync between whole engines in this process, over real TLS on loopback.
//
// One sending engine paired with 1 and then with 20 receiving engines. Each receiving engine
// runs on a thread and an event loop of its own, as each device runs on its own machine; the
// sender runs on the main thread. Latency: a text is reported to the sender as copied (the
// host's poll interval is not part of it) and the clock stops at each receiver's clipboard write
// (taken on the receiver's thread); one text at a time, p50 and p99 over `texts` texts and every
// receiver. Reference, in the same run: the control channel's "clipboard_push" round trip from
// the sender to one receiver alone (no outbox, no flush). Then a burst: `burst` texts copied one
// millisecond apart, timed until the sender's outbox is empty, with the commits to the sender's
// database meanwhile (queueing, history and the delivery marks of each flush, those that are
// committed a moment after the last flush included).
//
// Usage: bench_clipboard_sync [texts [burst [peers]]]   (defaults 10000 and 200; 1 and then 20
// receivers unless `peers` names one count, for profiling). Prints costs and ratios; never passes
// or fails (the goal is a p99 under 5 ms).

#include "bench_engine_support.h"

#include "support/sync_engine_test_access.h"

#include "core/async/clock.h"
#include "core/async/later.h"
#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "core/async/spawn.h"
#include "core/services/crypto_utils.h"
#include "core/services/storage_service.h"
#include "core/services/sync_clipboard_coordinator.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_engine_service.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QCoroTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

using namespace paxlume;
using namespace paxlume::bench;
using Steady = std::chrono::steady_clock;
using Access = SyncEngineTestAccess;

namespace {

// The receivers' clipboard writes, as the main thread sees them: each write's time is taken on
// the receiver's thread, and the main thread hears once, when the last expected write happened.
class WriteProbe {
public:
    // Main thread: the next `writes` writes are timed; the future completes after the last.
    SharedFuture<void> expect(int writes)
    {
        _allWritten.emplace();
        const std::lock_guard lock(_mutex);
        _left = writes;
        _times.clear();
        return _allWritten->future();
    }

    // Main thread, once the expected writes happened.
    std::vector<Steady::time_point> times()
    {
        const std::lock_guard lock(_mutex);
        return _times;
    }

    // Any receiver's thread; writes that nobody expects are not timed.
    void record()
    {
        const auto at = Steady::now();
        const std::lock_guard lock(_mutex);
        if (_left <= 0)
            return;
        _times.push_back(at);
        if (--_left == 0)
            _home.post([this] { _allWritten->complete(); });
    }

private:
    const LoopHandle _home = LoopHandle::current();
    std::optional<Completer<void>> _allWritten; // main thread only
    std::mutex _mutex;
    int _left = 0; // guarded by _mutex
    std::vector<Steady::time_point> _times; // guarded by _mutex
};

// The host's clipboard: copies are reported by the benchmark, writes are timed.
class BenchClipboard final : public HostClipboard {
public:
    Broadcaster<QString> changes;
    std::shared_ptr<WriteProbe> probe;

    QCoro::Task<void> startMonitoring() override { co_return; }
    QCoro::Task<void> stopMonitoring() override { co_return; }
    QCoro::Task<void> writeText(QString, bool) override
    {
        if (probe)
            probe->record();
        co_return;
    }
    Stream<QString> clipboardChanges() const override { return changes.stream(); }
};

// Runs work on the event loop of a thread of its own.
class LoopThread {
public:
    LoopThread()
        : _context(new QObject)
    {
        _context->moveToThread(&_thread);
        QObject::connect(&_thread, &QThread::finished, _context, &QObject::deleteLater);
        _thread.start();
    }
    LoopThread(const LoopThread &) = delete;
    LoopThread &operator=(const LoopThread &) = delete;
    ~LoopThread()
    {
        _thread.quit();
        _thread.wait();
    }

    // Starts `job` on this thread's loop; completes on the calling thread once the job ended,
    // with its failure if it failed.
    QCoro::Task<void> run(std::function<QCoro::Task<void>()> job)
    {
        Completer<void> done;
        const SharedFuture<void> ended = done.future();
        QMetaObject::invokeMethod(
            _context,
            [job = std::move(job), home = LoopHandle::current(), done = &done]() mutable {
                spawn(runHere(std::move(job), std::move(home), done),
                    QStringLiteral("work on a receiver's thread"));
            },
            Qt::QueuedConnection);
        co_await ended;
    }

private:
    // The completer belongs to the calling thread: it is only touched there.
    static QCoro::Task<void> runHere(
        std::function<QCoro::Task<void>()> job, LoopHandle home, Completer<void> *done)
    {
        std::exception_ptr failure;
        try {
            co_await job();
        } catch (...) {
            failure = std::current_exception();
        }
        home.post([done, failure] {
            if (failure)
                done->fail(failure);
            else
                done->complete();
        });
    }

    QThread _thread;
    QObject *_context;
};

struct Device {
    QString folder;
    quint16 apiPort = 0;
    MemorySecureStore::Items secrets = std::make_shared<QMap<QString, QString>>();
    std::shared_ptr<BenchClipboard> clipboard = std::make_shared<BenchClipboard>();
    DeviceIdentity identity;
    // The device's paired peers, as set up before its engine starts.
    QList<PairedPeer> pairedWith;
    // A receiver's loop; none for the sender, which runs on the main thread.
    std::unique_ptr<LoopThread> thread;
    // A receiver's timers, made on its thread (the main thread's are the process's own).
    std::unique_ptr<QtScheduler> scheduler;
    std::unique_ptr<SyncEngineService> engine;

    QString preferencesPath() const { return folder + QStringLiteral("/preferences.json"); }
    QString databasePath() const { return folder + QStringLiteral("/paxlume_runtime.db"); }

    // Runs `job` on this device's loop.
    QCoro::Task<void> onLoop(std::function<QCoro::Task<void>()> job)
    {
        if (thread)
            co_await thread->run(std::move(job));
        else
            co_await job();
    }

    QCoro::Task<void> create()
    {
        if (thread && !scheduler)
            scheduler = std::make_unique<QtScheduler>();
        SyncEnginePlatform platform;
        platform.host = HostInterfaces::inert();
        platform.host.clipboard = clipboard;
        platform.scheduler = scheduler.get();
        platform.apiPort = apiPort;
        platform.dnsSd = std::make_shared<SilentDnsSd>();
        platform.storage.preferencesFilePath = preferencesPath();
        platform.storage.databaseFilePath = databasePath();
        platform.storage.secureStore = std::make_unique<MemorySecureStore>(secrets);
        platform.folders = SyncEngineFolders {folder, folder, folder};
        engine = co_await SyncEngineService::create(std::move(platform));
        identity = engine->identity();
    }

    QCoro::Task<void> start()
    {
        co_await create();
        co_await engine->completeOnboarding(QStringLiteral("Bench"));
    }

    // Shuts the engine down and lets go of what lives on this device's loop.
    QCoro::Task<void> stop()
    {
        std::exception_ptr failure;
        try {
            if (engine)
                co_await engine->shutdown();
        } catch (...) {
            failure = std::current_exception();
        }
        engine.reset();
        scheduler.reset();
        if (failure)
            std::rethrow_exception(failure);
    }

    QCoro::Task<void> makeIdentity()
    {
        co_await create();
        co_await engine->shutdown();
        engine.reset();
    }

    QCoro::Task<void> savePeers(QList<PairedPeer> peers) const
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

// Runs one job per device, each on the device's loop, all at once.
QCoro::Task<void> onEveryLoop(
    std::vector<Device *> devices, std::function<QCoro::Task<void>(Device &)> job)
{
    std::vector<QCoro::Task<void>> running;
    running.reserve(devices.size());
    for (Device *device : devices)
        running.push_back(device->onLoop([device, job] { return job(*device); }));
    std::exception_ptr failure;
    for (auto &task : running) {
        try {
            co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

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

QCoro::Task<int> measure(
    std::vector<Device> &devices, std::shared_ptr<WriteProbe> probe, int texts, int burst)
{
    const int receivers = int(devices.size()) - 1;
    Device &sender = devices.front();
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
    for (int index = 0; index < texts; ++index) {
        co_await nextMillisecond();
        const SharedFuture<void> written = probe->expect(receivers);
        const auto reportedAt = Steady::now();
        sender.clipboard->changes.add(QStringLiteral("bench text %1").arg(index));
        co_await written;
        for (const Steady::time_point at : probe->times())
            latencies.push_back(std::chrono::duration<double, std::milli>(at - reportedAt).count());
    }

    // Reference: the control channel's push to one receiver, with the receiver's whole handling.
    std::vector<double> roundTrips;
    const int pushes = std::min(texts, 1'000);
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
    // The delivery marks that no text's commit took along are committed a moment later: counted.
    co_await QCoro::sleepFor(
        std::chrono::milliseconds(SyncClipboardCoordinator::kHeldMarksCommitDelayMs + 100));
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
    co_return drained ? 0 : 1;
}

QCoro::Task<int> runWithPeers(int receivers, int texts, int burst, QString root)
{
    auto probe = std::make_shared<WriteProbe>();
    std::vector<Device> devices(std::size_t(receivers) + 1);
    std::vector<Device *> all;
    std::vector<Device *> receiving;
    quint16 nextPort = 21'000;
    for (std::size_t index = 0; index < devices.size(); ++index) {
        Device &device = devices[index];
        device.folder = root + QStringLiteral("/device-%1").arg(index);
        QDir().mkpath(device.folder);
        device.apiPort = freePortPair(nextPort);
        nextPort = quint16(device.apiPort + 2);
        all.push_back(&device);
        if (index > 0) {
            device.thread = std::make_unique<LoopThread>();
            device.clipboard->probe = probe;
            receiving.push_back(&device);
        }
    }

    int code = 1;
    std::exception_ptr failure;
    try {
        // Identities first (each engine makes its own key), then the pairings in both
        // directions, then the engines again over those stores, the receivers first so that
        // the sender finds them listening.
        co_await onEveryLoop(all, [](Device &device) { return device.makeIdentity(); });
        Device &sender = devices.front();
        QList<PairedPeer> senderPeers;
        for (Device *receiver : receiving) {
            const QString token = CryptoUtils::token();
            senderPeers.append(receiver->asPeer(token));
            receiver->pairedWith = {sender.asPeer(token)};
        }
        co_await onEveryLoop(
            receiving, [](Device &device) { return device.savePeers(device.pairedWith); });
        co_await sender.savePeers(senderPeers);
        co_await onEveryLoop(receiving, [](Device &device) { return device.start(); });
        co_await sender.start();
        code = co_await measure(devices, probe, texts, burst);
    } catch (...) {
        failure = std::current_exception();
    }
    // Every engine goes on its own loop, whatever happened before.
    co_await onEveryLoop(all, [](Device &device) { return device.stop(); });
    if (failure)
        std::rethrow_exception(failure);
    co_return code;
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
