// Costs of the engine's file work, measured on the real event loop.
//
// 1. Staging a folder of `files` small files (in 100 sub-folders) with stageLocalPaths: the time,
//    the drafts-table saves (counted by SQLite triggers on the engine's own database file) and
//    the change notifications. One save and one notification per command is the goal.
// 2. A received file of `mib` MiB: verified (SHA-256 on the worker pool) against `openssl dgst
//    -sha256` (coreutils' sha256sum has no hardware SHA-256 on every machine), and
//    saved by rename on one file system and by copy from a tmpfs (/dev/shm) onto the disk
//    against `mv` and `cp`, in the same run. While each runs, a 1 ms timer on the loop records
//    the longest stall of the event loop.
//
// The stalls of an idle loop over the same time are printed beside them: on a busy machine the
// scheduler alone stalls the loop now and then.
//
// Usage: bench_file_staging [files] [mib]   (default 10000 and 1024). Prints times and ratios;
// never passes or fails.

#include "support/database_commit_counter.h"
#include "support/fake_secure_store.h"
#include "support/sync_engine_test_access.h"

#include "core/services/sync_engine_service.h"
#include "core/services/transfer/file_jobs.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace paxlume;

namespace {

using Access = SyncEngineTestAccess;

// The longest gap between two ticks of a 1 ms timer on the loop, less the 1 ms period.
class StallMeter {
public:
    StallMeter()
    {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(1);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const auto now = std::chrono::steady_clock::now();
            _longest = std::max(_longest, now - _last);
            _last = now;
        });
    }
    void start()
    {
        _longest = {};
        _last = std::chrono::steady_clock::now();
        _timer.start();
    }
    double stopMs()
    {
        _timer.stop();
        const auto now = std::chrono::steady_clock::now();
        _longest = std::max(_longest, now - _last);
        return std::max(0.0, std::chrono::duration<double, std::milli>(_longest).count() - 1.0);
    }

private:
    QTimer _timer;
    std::chrono::steady_clock::time_point _last;
    std::chrono::steady_clock::duration _longest {};
};

// Writes back what earlier steps left dirty, so that no step pays for another's writes.
void settleDisk()
{
    QProcess::execute(QStringLiteral("sync"), {});
}

void writeFile(const QString &path, qint64 bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    static const QByteArray chunk = [] {
        QByteArray pattern(1024 * 1024, '\0');
        for (qsizetype index = 0; index < pattern.size(); ++index)
            pattern[index] = char(index * 31 + 7);
        return pattern;
    }();
    for (qint64 written = 0; written < bytes; written += chunk.size())
        file.write(chunk.constData(), std::min<qint64>(chunk.size(), bytes - written));
}

// Seconds a reference tool takes (run outside every stall measurement).
double timeTool(const QString &program, const QStringList &arguments)
{
    settleDisk();
    QElapsedTimer clock;
    clock.start();
    if (QProcess::execute(program, arguments) != 0) {
        std::fprintf(stderr, "%s failed\n", qPrintable(program));
        std::exit(1);
    }
    return clock.nsecsElapsed() / 1e9;
}

// The longest stall of the loop while it does nothing for `seconds`.
QCoro::Task<double> idleStallMs(StallMeter &stall, double seconds)
{
    stall.start();
    co_await QCoro::sleepFor(std::chrono::microseconds(qint64(seconds * 1e6)));
    co_return stall.stopMs();
}

void report(const char *what, double ours, double reference, const char *tool, double stallMs,
    double idleMs)
{
    std::printf("%-28s %8.3f s   %-10s %8.3f s   ratio %.2f   longest loop stall %.1f ms "
                "(idle %.1f ms)\n",
        what, ours, tool, reference, ours / reference, stallMs, idleMs);
}

QCoro::Task<int> run(int fileCount, qint64 mib, QString disk, QString memory)
{
    const QString databasePath = disk + QStringLiteral("/paxlume_runtime.db");
    SyncEnginePlatform platform;
    platform.storage.preferencesFilePath = disk + QStringLiteral("/preferences.json");
    platform.storage.databaseFilePath = databasePath;
    platform.storage.secureStore
        = std::make_unique<test::FakeSecureStore>(std::make_shared<test::FakeSecureState>());
    platform.folders = SyncEngineFolders {disk + QStringLiteral("/support"),
        memory + QStringLiteral("/incoming"), disk + QStringLiteral("/downloads")};
    auto engine = co_await SyncEngineService::create(std::move(platform));
    StallMeter stall;

    // 1. Staging.
    const QString folder = disk + QStringLiteral("/home/Folder");
    for (int index = 0; index < fileCount; ++index)
        writeFile(folder + QStringLiteral("/sub%1/file%2.txt").arg(index % 100).arg(index), 64);
    const QString seed = disk + QStringLiteral("/home/seed.txt");
    writeFile(seed, 1);
    const QStringList seedPaths {seed};
    co_await engine->stageLocalPaths(seedPaths); // the table is never empty from here on
    test::DatabaseCommitCounter saves(databasePath);
    int emits = 0;
    const Subscription changes = engine->changes().listen([&emits](const Unit &) { ++emits; });
    stall.start();
    QElapsedTimer clock;
    clock.start();
    const QStringList folderPaths {folder};
    const QList<StagedLocalShare> drafts = co_await engine->stageLocalPaths(folderPaths);
    const double stageSeconds = clock.nsecsElapsed() / 1e9;
    co_await Access::drainPersistenceQueue(*engine);
    const double stageStall = stall.stopMs();
    const double stageIdle = co_await idleStallMs(stall, stageSeconds);
    std::printf("staged %lld files in %.3f s (%.1f us a file): %d commit(s), %d notification(s), "
                "longest loop stall %.1f ms (idle %.1f ms)\n",
        qlonglong(drafts.size()), stageSeconds, stageSeconds * 1e6 / qMax(1, int(drafts.size())),
        saves.saves(), emits, stageStall, stageIdle);
    std::printf("  ratio (longest stall / one frame of 16 ms): %.2f\n", stageStall / 16.0);
    clock.restart();
    co_await engine->storage().saveTransferDrafts(engine->transferDrafts());
    std::printf("  of which one save of all drafts takes %.3f s\n", clock.nsecsElapsed() / 1e9);

    // 2. A received file: verify, then save by rename and by copy across file systems.
    const qint64 bytes = mib * 1024 * 1024;
    const QString received = disk + QStringLiteral("/incoming-disk/t-big.bin");
    writeFile(received, bytes);
    FileTransferRecord record;
    record.transferId = QStringLiteral("t");
    const QString bigName = QStringLiteral("big.bin");
    record.fileName = bigName;
    record.fileSizeBytes = bytes;
    const double referenceHash = timeTool(
        QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), received});
    record.checksumSha256 = QStringLiteral("0"); // compared after hashing; a mismatch is fine
    const DownloadedTransferFile downloaded {received, bytes, QString(), std::nullopt};
    settleDisk();
    stall.start();
    clock.restart();
    try {
        co_await Access::validateDownloadedFile(*engine, downloaded, record);
    } catch (const FileOperationException &) {
    }
    const double hashSeconds = clock.nsecsElapsed() / 1e9;
    const double hashStall = stall.stopMs();
    const double hashIdle = co_await idleStallMs(stall, hashSeconds);
    report("verify (SHA-256)", hashSeconds, referenceHash, "openssl", hashStall, hashIdle);

    // Rename on one file system, against mv.
    const QString moved = disk + QStringLiteral("/moved.bin");
    const double referenceMove = timeTool(QStringLiteral("mv"), {received, moved});
    QFile::rename(moved, received);
    settleDisk();
    stall.start();
    clock.restart();
    const SavedIncomingFile renamed
        = co_await Access::saveIncomingFile(*engine, received, bigName, std::nullopt);
    const double renameSeconds = clock.nsecsElapsed() / 1e9;
    const double renameStall = stall.stopMs();
    const double renameIdle = co_await idleStallMs(stall, renameSeconds);
    report("save by rename", renameSeconds, referenceMove, "mv", renameStall, renameIdle);

    // Copy from the tmpfs onto the disk, against cp.
    const QString inMemory
        = Access::ensureIncomingTempDirectory(*engine) + QStringLiteral("/t-big.bin");
    if (!QFile::rename(renamed.savedPath, inMemory) && !QFile::copy(renamed.savedPath, inMemory)) {
        std::fprintf(stderr, "cannot place the file on %s\n", qPrintable(memory));
        co_return 1;
    }
    QFile::remove(renamed.savedPath);
    // The reference copies, then removes the partial file, as the save does.
    const QString copied = disk + QStringLiteral("/copied.bin");
    const double referenceCopy = timeTool(QStringLiteral("cp"), {inMemory, copied})
        + timeTool(QStringLiteral("rm"), {inMemory});
    timeTool(QStringLiteral("mv"), {copied, inMemory});
    settleDisk();
    stall.start();
    clock.restart();
    co_await Access::saveIncomingFile(*engine, inMemory, bigName, std::nullopt);
    const double copySeconds = clock.nsecsElapsed() / 1e9;
    const double copyStall = stall.stopMs();
    const double copyIdle = co_await idleStallMs(stall, copySeconds);
    report(
        "save by copy (tmpfs -> disk)", copySeconds, referenceCopy, "cp + rm", copyStall, copyIdle);

    co_await engine->shutdown();
    co_return 0;
}

QCoro::Task<void> runAndExit(int files, qint64 mib, QString disk, QString memory)
{
    int code = 1;
    try {
        code = co_await run(files, mib, disk, memory);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_file_staging failed: %s\n", error.what());
    }
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const qint64 mib = argc > 2 ? std::atoll(argv[2]) : 1024;
    QTemporaryDir disk(QDir::tempPath() + QStringLiteral("/bench-file-staging-XXXXXX"));
    QTemporaryDir memory(QStringLiteral("/dev/shm/bench-file-staging-XXXXXX"));
    if (!disk.isValid() || !memory.isValid()) {
        std::fprintf(stderr, "cannot make the working folders\n");
        return 1;
    }
    QTimer::singleShot(0, [&] { runAndExit(files, mib, disk.path(), memory.path()); });
    return application.exec();
}
