// Idle cost of a running sync engine.
//
// One engine in this process, onboarded, with real TLS listeners on free ports of this machine,
// a paired peer that is offline (nothing listens where it points) and one clipboard delivery to
// that peer already due. The engine then idles on the real event loop for `seconds` while the
// process's CPU time is measured. An engine that polled, or ran its maintenance back to back for
// the delivery it cannot make, would show here as a sizeable share of a core.
//
// Usage: bench_engine_idle [seconds]   (default 60). Prints the CPU seconds used while idle and
// their ratio to the wall time (the share of one core); never passes or fails.

#include "bench_engine_support.h"

#include "core/async/later.h"
#include "core/services/crypto_utils.h"
#include "core/services/storage_service.h"
#include "core/services/sync_engine_service.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QCoroTimer>
#include <QMap>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace paxlume;
using namespace paxlume::bench;

namespace {

// A port on this machine where nothing listens.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

double processCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &time) { return time.tv_sec + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

QCoro::Task<int> run(qint64 idleSeconds, QString folder)
{
    // Storage holding a paired peer that does not answer and a delivery to it that is due.
    const QString preferencesPath = folder + QStringLiteral("/preferences.json");
    const QString databasePath = folder + QStringLiteral("/paxlume_runtime.db");
    const auto secrets = std::make_shared<QMap<QString, QString>>();
    {
        auto storage = co_await StorageService::create(
            std::make_shared<PreferencesStore>(PreferencesStore::loadFile(preferencesPath)),
            RuntimeDatabase::openFile(databasePath), std::make_unique<MemorySecureStore>(secrets));
        PairedPeer peer;
        peer.identity.deviceId = CryptoUtils::eventId();
        peer.identity.displayName = QStringLiteral("Offline peer");
        peer.identity.platform = QStringLiteral("Linux");
        peer.identity.certFingerprint = CryptoUtils::hashText(QStringLiteral("other certificate"));
        peer.host = QStringLiteral("127.0.0.1");
        peer.port = closedPort();
        peer.token = CryptoUtils::token();
        const QList<PairedPeer> peers {peer};
        co_await storage->savePeers(peers);
        ClipboardSyncEvent event;
        event.eventId = CryptoUtils::eventId();
        event.sourceDeviceId = QStringLiteral("this device");
        event.createdAtMs = Clock::system().nowMs();
        event.text = QStringLiteral("copied text");
        event.textHash = CryptoUtils::hashText(event.text);
        const QStringList recipients {peer.identity.deviceId};
        co_await storage->queueClipboardEvent(event, recipients);
        co_await storage->dispose();
    }

    SyncEnginePlatform platform;
    platform.apiPort = freePortPair();
    platform.dnsSd = std::make_shared<SilentDnsSd>();
    platform.storage.preferencesFilePath = preferencesPath;
    platform.storage.databaseFilePath = databasePath;
    platform.storage.secureStore = std::make_unique<MemorySecureStore>(secrets);
    platform.folders = SyncEngineFolders {folder, folder, folder};
    auto engine = co_await SyncEngineService::create(std::move(platform));
    co_await engine->completeOnboarding(QStringLiteral("Bench"));

    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    co_await QCoro::sleepFor(std::chrono::seconds(idleSeconds));
    const double cpu = processCpuSeconds() - cpuBefore;
    const double wall
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();

    std::printf("idle engine: %.3f CPU seconds in %.1f s of wall time\n", cpu, wall);
    std::printf("ratio (share of one core): %.4f (goal: under 0.01)\n", cpu / wall);
    co_await engine->shutdown();
    co_return 0;
}

QCoro::Task<void> runAndExit(qint64 idleSeconds, QString folder)
{
    int code = 1;
    try {
        code = co_await run(idleSeconds, folder);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_engine_idle failed: %s\n", error.what());
    }
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const qint64 seconds = argc > 1 ? std::atoll(argv[1]) : 60;
    QTemporaryDir folder;
    QTimer::singleShot(0, [&] { runAndExit(seconds, folder.path()); });
    return application.exec();
}
