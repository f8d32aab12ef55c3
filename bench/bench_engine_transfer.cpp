// Files from one sync engine to another, end to end: offer, acceptance, download, verification
// and saving, each engine in its own process so that each one's memory is measured alone.
//
//   bench_engine_transfer receive <folder> <count>
//       Runs the receiving engine (downloads approved automatically), writes
//       "<deviceId> <fingerprint> <port>" to <folder>/receiver.info, accepts the first pairing
//       request, and once <count> files are saved and the sender is done prints
//       "<seconds> <peak RSS KiB>" (seconds from the first offer to the last saved file) and
//       exits.
//   bench_engine_transfer send <folder> <path>...
//       Runs the sending engine: pairs with the receiver named in <folder>/receiver.info, stages
//       the paths (files or folders), offers every draft, waits until the receiver reported each
//       transfer saved, prints "<seconds> <peak RSS KiB>" and creates <folder>/sender.done.
//
// Both engines listen on free ports of this machine and use no DNS-SD. Driven by
// bench/engine_transfer.sh; never passes or fails.

#include "bench_engine_support.h"

#include "core/services/sync_engine_service.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

using namespace paxlume;
using namespace paxlume::bench;

namespace {

long peakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

QCoro::Task<std::unique_ptr<SyncEngineService>> startEngine(
    QString folder, QString name, quint16 fromPort)
{
    QDir().mkpath(folder);
    SyncEnginePlatform platform;
    platform.apiPort = freePortPair(fromPort);
    platform.dnsSd = std::make_shared<SilentDnsSd>();
    platform.storage.preferencesFilePath = folder + QStringLiteral("/preferences.json");
    platform.storage.databaseFilePath = folder + QStringLiteral("/paxlume_runtime.db");
    platform.storage.secureStore
        = std::make_unique<MemorySecureStore>(std::make_shared<QMap<QString, QString>>());
    platform.folders = SyncEngineFolders {folder + QStringLiteral("/support"),
        folder + QStringLiteral("/incoming"), folder + QStringLiteral("/downloads")};
    auto engine = co_await SyncEngineService::create(std::move(platform));
    co_await engine->completeOnboarding(name);
    co_return engine;
}

// Polls the engine's state on the loop every few milliseconds until `done` holds.
QCoro::Task<void> until(std::function<bool()> done)
{
    while (!done())
        co_await QCoro::sleepFor(std::chrono::milliseconds(2));
}

int countSaved(const SyncEngineService &engine)
{
    int saved = 0;
    for (const FileTransferRecord &record : engine.transfers()) {
        if (record.phase == TransferPhase::saved)
            ++saved;
        if (record.phase == TransferPhase::failed) {
            std::fprintf(stderr, "transfer failed: %s\n",
                qPrintable(record.failureMessage.value_or(QString())));
            std::exit(1);
        }
    }
    return saved;
}

QCoro::Task<int> receive(QString folder, int count)
{
    auto engine = co_await startEngine(
        folder + QStringLiteral("/receiver"), QStringLiteral("Receiver"), 24'000);
    co_await engine->setAutoApproveDownloadsEnabled(true);
    const DeviceIdentity &identity = engine->identity();
    QFile info(folder + QStringLiteral("/receiver.info"));
    if (!info.open(QIODevice::WriteOnly))
        co_return 1;
    info.write(QStringLiteral("%1 %2 %3\n")
                   .arg(identity.deviceId, identity.certFingerprint)
                   .arg(engine->httpServer()->serverPort())
                   .toUtf8());
    info.close();

    SyncEngineService *receiver = engine.get();
    co_await until([receiver] { return !receiver->incomingPairingSessions().isEmpty(); });
    co_await engine->acceptIncomingSession(engine->incomingPairingSessions().first());
    co_await until([receiver] { return !receiver->transfers().isEmpty(); });
    const auto start = std::chrono::steady_clock::now();
    // The store keeps at most 100 finished records, and a saved record may leave it between two
    // looks: count the saved files as they come, and stay until the sender saw every report.
    QSet<QString> saved;
    std::optional<double> seconds;
    const QString senderDone = folder + QStringLiteral("/sender.done");
    co_await until([receiver, &saved, &seconds, &start, &senderDone, count] {
        for (const FileTransferRecord &record : receiver->transfers()) {
            if (record.phase == TransferPhase::saved)
                saved.insert(record.transferId);
        }
        countSaved(*receiver);
        if (!seconds && saved.size() >= count)
            seconds = secondsSince(start);
        if (!QFile::exists(senderDone))
            return false;
        if (!seconds)
            seconds = secondsSince(start);
        return true;
    });
    std::printf("%.3f %ld\n", *seconds, peakRssKiB());
    std::fflush(stdout);
    co_await engine->shutdown();
    co_return 0;
}

QCoro::Task<int> send(QString folder, QStringList paths)
{
    auto engine = co_await startEngine(
        folder + QStringLiteral("/sender"), QStringLiteral("Sender"), 26'000);
    QFile info(folder + QStringLiteral("/receiver.info"));
    if (!info.open(QIODevice::ReadOnly))
        co_return 1;
    const QStringList fields = QString::fromUtf8(info.readAll()).trimmed().split(QLatin1Char(' '));
    DiscoveredPeer receiver;
    receiver.deviceId = fields.value(0);
    receiver.displayName = QStringLiteral("Receiver");
    receiver.certFingerprint = fields.value(1);
    receiver.host = QStringLiteral("127.0.0.1");
    receiver.port = fields.value(2).toLongLong();
    receiver.platform = QStringLiteral("Linux");
    if (!co_await engine->requestPairing(receiver))
        co_return 1;
    SyncEngineService *sender = engine.get();
    co_await until([sender] { return !sender->peers().isEmpty(); });

    const QList<StagedLocalShare> drafts = co_await engine->stageLocalPaths(paths);
    QStringList draftIds;
    for (const StagedLocalShare &draft : drafts)
        draftIds.append(draft.draftId);
    if (draftIds.isEmpty()) {
        std::fprintf(
            stderr, "nothing staged: %s\n", qPrintable(engine->lastError().value_or(QString())));
        co_return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    co_await engine->sendStagedFiles(draftIds, receiver.deviceId);
    co_await until([sender] { return sender->transferDrafts().isEmpty(); });
    std::printf("%.3f %ld\n", secondsSince(start), peakRssKiB());
    std::fflush(stdout);
    QFile done(folder + QStringLiteral("/sender.done"));
    if (!done.open(QIODevice::WriteOnly))
        co_return 1;
    done.close();
    co_await engine->shutdown();
    co_return 0;
}

QCoro::Task<void> runAndExit(QStringList arguments)
{
    int code = 2;
    try {
        const QString mode = arguments.value(1);
        if (mode == QLatin1String("receive") && arguments.size() == 4)
            code = co_await receive(arguments.at(2), arguments.at(3).toInt());
        else if (mode == QLatin1String("send") && arguments.size() >= 4)
            code = co_await send(arguments.at(2), arguments.mid(3));
        else
            std::fprintf(stderr,
                "usage: bench_engine_transfer receive <folder> <count> | send <folder> "
                "<path>...\n");
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_engine_transfer failed: %s\n", error.what());
        code = 1;
    }
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QTimer::singleShot(0, [&] { runAndExit(application.arguments()); });
    return application.exec();
}
