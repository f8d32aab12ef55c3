// The engine's files over real parts: a SQLite file and a preferences file, real files in a
// temporary folder (the engine's drafts, incoming and Downloads folders live there too), a fake
// host with share queues, and a manual scheduler. No network.

#include "support/async_test_support.h"
#include "support/database_commit_counter.h"
#include "support/engine_test_bed.h"
#include "support/sync_engine_test_access.h"

#include "core/services/crypto_utils.h"
#include "core/services/sync_engine_service.h"
#include "core/services/sync_transfer_store.h"
#include "core/services/transfer/file_jobs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace paxlume;
using namespace paxlume::test;

namespace {

using Access = SyncEngineTestAccess;

// Ages in the expiry test are built from this: 25 hours must count as expired and 23 hours must
// not.
constexpr qint64 kHourMs = 3'600'000;

// Counts the publications of an engine from its construction on, so tests create it after their
// set-up when the set-up must not be counted.
struct ChangeCounter {
    int count = 0;
    // Declared after count, so the counter is initialised before the listener that writes to it is
    // registered.
    Subscription subscription;
    // The listener captures this, so a counter has to stay at the address where it was built.
    explicit ChangeCounter(const SyncEngineService &engine)
        : subscription(engine.changes().listen([this](const Unit &) { ++count; }))
    {
    }
};

// Creates missing parent folders and replaces earlier content. A failed open or a short write
// aborts the whole run, since a test would otherwise go on with a wrong fixture.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Gives the same empty array for a missing file as for an empty one, so a comparison proves that
// the file exists just when the expected bytes are not empty.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList relativePaths(const QList<StagedLocalShare> &drafts)
{
    QStringList paths;
    for (const StagedLocalShare &draft : drafts)
        paths.append(draft.relativePath.value_or(QStringLiteral("<none>")));
    return paths;
}

// A folder that cannot be listed, whoever runs the test (root reads any folder regardless of
// its mode): nested so deep that the path of the innermost folder exceeds PATH_MAX. Made and
// removed through descriptors, as no path reaches it.
class UnlistableFolder {
public:
    // With names of 250 bytes and a separator each, 20 levels give 20 * 251 = 5020 bytes, more
    // than the 4096 of PATH_MAX on Linux.
    static constexpr int kDepth = 20;

    // Goes down level by level from the descriptor of the outer folder. Each system call sees a
    // single name of 250 bytes, so building does not meet the length limit that a caller with a
    // full path runs into.
    explicit UnlistableFolder(const QString &path)
        : _path(path)
    {
        QDir().mkpath(path);
        int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY);
        // If a step fails, fd becomes -1 and the loop ends. The parent is closed once the child is
        // open, so a single descriptor is carried from level to level.
        for (int level = 0; level < kDepth && fd >= 0; ++level) {
            ::mkdirat(fd, kName.constData(), 0700);
            const int next = ::openat(fd, kName.constData(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        // Puts a file at the very bottom, so there is something to find that a listing by path
        // cannot reach.
        if (fd >= 0) {
            const int file = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0600);
            if (file >= 0)
                ::close(file);
            ::close(fd);
        }
    }
    // Has to run while the outer folder still exists. A local object in a test function meets
    // this, as it is destroyed before cleanup() drops the test bed.
    ~UnlistableFolder()
    {
        removeLevel(::open(QFile::encodeName(_path).constData(), O_RDONLY | O_DIRECTORY), 0);
    }

private:
    // Takes over fd and closes it. Works depth first, because a directory can be removed only when
    // it is empty: level 20 loses its file, then each level above removes the child just emptied.
    // All 21 descriptors, levels 0 to 20, are open at the deepest point.
    static void removeLevel(int fd, int level)
    {
        // Also ends the descent where construction stopped early and a deeper folder was never
        // made.
        if (fd < 0)
            return;
        if (level == kDepth) {
            ::unlinkat(fd, "deep.txt", 0);
        } else {
            removeLevel(::openat(fd, kName.constData(), O_RDONLY | O_DIRECTORY), level + 1);
            ::unlinkat(fd, kName.constData(), AT_REMOVEDIR);
        }
        ::close(fd);
    }

    // One name for all levels, 250 bytes long and so within the usual limit of 255 for a single
    // name; it is the whole path that is too long, not its parts.
    static inline const QByteArray kName = QByteArray(250, 'd');
    QString _path;
};

// Leaves the other fields at their defaults. Both times get the same value, so a test can tell
// from updatedAtMs whether a record was stored anew.
FileTransferRecord makeTransfer(const QString &id, TransferPhase phase, qint64 createdAtMs)
{
    FileTransferRecord record;
    record.transferId = id;
    record.fileName = id + QStringLiteral(".bin");
    record.phase = phase;
    record.createdAtMs = createdAtMs;
    record.updatedAtMs = createdAtMs;
    return record;
}

} // namespace

class TestSyncEngineTransfers : public QObject {
    Q_OBJECT

private:
    // Declared before the engine, so that if both are destroyed with the object the engine goes
    // first.
    std::unique_ptr<EngineTestBed> _bed;
    std::unique_ptr<SyncEngineService> _engine;

    // Builds the engine on the parts of the bed and keeps it in _engine; the returned reference
    // holds until cleanup() or another call of this method. The adjust callback changes the
    // platform before the engine sees it, as noDownloadsFolder does to take a folder away.
    SyncEngineService &createEngine(const std::function<void(SyncEnginePlatform &)> &adjust = {})
    {
        SyncEnginePlatform platform = _bed->platform();
        if (adjust)
            adjust(platform);
        // Creation is a coroutine, so it is observed and driven by the bed until it has an
        // outcome.
        auto outcome = observe(SyncEngineService::create(std::move(platform)));
        if (!_bed->settle(outcome))
            qFatal("create did not finish");
        // A failed creation leaves here as an exception, so the value below is read only after
        // success.
        outcome->rethrow();
        _engine = std::move(*outcome->value);
        return *_engine;
    }

    // Drives a task to its end and hands back the outcome whether it succeeded or failed. Tests
    // that expect a failure use this one, as run() aborts on it.
    template <typename T>
    std::shared_ptr<Outcome<T>> settle(QCoro::Task<T> task)
    {
        auto outcome = observe(std::move(task));
        if (!_bed->settle(outcome))
            qFatal("the task did not finish");
        return outcome;
    }

    // For steps that must succeed: returns the bare value, and stops the whole program with the
    // failure text otherwise. It can be used in helpers that return a value, where QVERIFY and its
    // relatives, which return without one, would not compile.
    template <typename T>
    T run(QCoro::Task<T> task)
    {
        auto outcome = settle(std::move(task));
        if (outcome->failed())
            qFatal("the task failed: %s", qPrintable(outcome->failureText()));
        // A task of void has no value to move out, so this branch is compiled for the other types
        // only.
        if constexpr (!std::is_void_v<T>)
            return std::move(*outcome->value);
    }

    // Lets the loop run until nothing more is posted, so that late emits are counted.
    void quiesce() { QTest::qWait(20); }

    QString path(const QString &name) const { return _bed->path(name); }
    // These three spell out the folder layout that the engine is expected to use, so that tests
    // can place files in it and compare against it without asking the engine.
    QString draftsFolder() const { return path(QStringLiteral("support/transfers/drafts")); }
    QString incomingFolder() const { return path(QStringLiteral("incoming")); }
    QString downloadsFolder() const { return path(QStringLiteral("downloads/Paxlume")); }

    // Reads the drafts back from the storage, while transferDrafts() shows what the engine holds
    // in memory; the tests compare the two.
    QList<StagedLocalShare> storedDrafts() { return run(_engine->storage().readTransferDrafts()); }

    // A draft of a file of the user (outside the managed folders), staged through the engine.
    StagedLocalShare stageUserFile(const QString &name, const QByteArray &bytes)
    {
        // Lies under home/, which managedPaths shows to be outside the folders where the engine
        // may delete.
        const QString source = path(QStringLiteral("home/") + name);
        writeFile(source, bytes);
        const QList<StagedLocalShare> drafts = run(_engine->stageLocalPaths({source}));
        // Exactly one path goes in, so another count than one means that the fixture is broken and
        // the test cannot go on.
        if (drafts.size() != 1)
            qFatal("staging %s failed", qPrintable(name));
        return drafts.first();
    }

private Q_SLOTS:
    // Qt Test calls init() and cleanup() around each test function, and for a function with a
    // _data slot around each of its rows, so no row sees files or records of another.
    void init();
    void cleanup();

    // Staging
    void folderAndLooseFileStageAsOneBatch();
    void singleFileHasNoBatch();
    void nothingFoundOrNothingStaged();
    void unlistableFolderFailsTheCommand();
    void pendingShares();
    void dispatchGrouping();
    void dispatchOfMissingFilesReportsEachGroup();

    // Preparing a download
    void preparation_data();
    void preparation();

    // Managed storage
    void managedPaths_data();
    void managedPaths();
    void removingDraftKeepsUserFile();
    void pruningSparesReferencedFilesAndFolders();
    void expiryRemovesStaleEntriesWithTheirFiles();
    void boundDropsFinishedRecordWithItsFile();
    void incomingFolderIsOwnerOnly();

    // Received files
    void uniqueNames_data();
    void uniqueNames();
    void allNamesTakenLosesNothing();
    void existingEntriesAreNeverReplaced();
    void saveFolderChoice();
    void noDownloadsFolder();
    void validation_data();
    void validation();
};

void TestSyncEngineTransfers::init()
{
    // The engine is not created here, because some tests first need to change the platform; each
    // test calls createEngine() itself.
    _bed = std::make_unique<EngineTestBed>();
    _bed->seedIdentity(QStringLiteral("Desk"));
}

void TestSyncEngineTransfers::cleanup()
{
    // Runs after a failed test too, and perhaps before any engine was made, hence the null check.
    // An engine that is already stopping is not shut down a second time.
    if (_engine && !_engine->isStopping())
        run(_engine->shutdown());
    // The engine goes before the bed that supplied its platform.
    _engine.reset();
    _bed.reset();
}

// ---- Staging ---------------------------------------------------------------------------------

void TestSyncEngineTransfers::folderAndLooseFileStageAsOneBatch()
{
    SyncEngineService &engine = createEngine();
    const QString photos = path(QStringLiteral("home/Photos"));
    writeFile(photos + "/a.jpg", "a");
    writeFile(photos + "/sub/b.png", "bb");
    writeFile(photos + "/.hidden", "h");
    // A symbolic link inside the folder. It is absent from the expected drafts, so links found
    // while listing a folder are not staged.
    QVERIFY(QFile::link(photos + "/a.jpg", photos + "/link"));
    const QString loose = path(QStringLiteral("home/notes.txt"));
    writeFile(loose, "notes");

    // Staged before the two counters below exist, so its own save and publication stay out of
    // their counts. It also shows later where older drafts end up.
    const StagedLocalShare earlier = stageUserFile(QStringLiteral("earlier.txt"), "e");
    DatabaseCommitCounter saves(_bed->databasePath());
    ChangeCounter changes(engine);
    // Of the five arguments two count: the padded path is trimmed, its repeat is dropped, and the
    // null and the blank string are ignored. That leaves one loose file and three files from the
    // folder.
    const QList<StagedLocalShare> drafts = run(engine.stageLocalPaths(
        {QStringLiteral("  ") + loose + QStringLiteral(" "), photos, loose, QString(), "   "}));
    quiesce();

    // Drafts follow the order of the arguments, with the folder's files in sorted order after the
    // loose one. Hidden files are included, and paths from the folder start with its own name.
    QCOMPARE(relativePaths(drafts),
        QStringList({"notes.txt", "Photos/.hidden", "Photos/a.jpg", "Photos/sub/b.png"}));
    const std::optional<QString> batchId = drafts.first().batchId;
    QVERIFY(batchId && !batchId->isEmpty());
    for (const StagedLocalShare &draft : drafts) {
        QCOMPARE(draft.batchId, batchId);
        QCOMPARE(draft.ingress, LocalShareIngress::manual);
        QCOMPARE(draft.contentKind, TransferContentKind::file);
        // Staging only refers to the user's file: no copy is made and no checksum is computed at
        // this point.
        QVERIFY(draft.stagedPath.isEmpty());
        QVERIFY(draft.checksumSha256.isEmpty());
        QCOMPARE(draft.fileSizeBytes, QFileInfo(draft.sourcePath).size());
    }
    QCOMPARE(drafts.at(3).sourcePath, photos + "/sub/b.png");
    QCOMPARE(drafts.at(3).fileName, QStringLiteral("b.png"));
    // One save and one publication for the whole command; the store holds the last in front.
    QCOMPARE(saves.saves(), 1);
    QCOMPARE(changes.count, 1);
    // Each new draft goes to the front, so the batch appears reversed and the draft staged earlier
    // stays last.
    QCOMPARE(relativePaths(engine.transferDrafts()),
        QStringList(
            {"Photos/sub/b.png", "Photos/a.jpg", "Photos/.hidden", "notes.txt", "earlier.txt"}));
    QVERIFY(earlier.batchId != batchId);
    // The same order must come back from the storage, not just the same drafts.
    QCOMPARE(relativePaths(storedDrafts()), relativePaths(engine.transferDrafts()));

    // The same file again is a new draft.
    const QList<StagedLocalShare> again = run(engine.stageLocalPaths({loose}));
    QCOMPARE(again.size(), 1);
    // Repeats are dropped within one command but not between commands, so the same source can be
    // offered twice under different ids.
    QVERIFY(again.first().draftId != drafts.first().draftId);
}

void TestSyncEngineTransfers::singleFileHasNoBatch()
{
    SyncEngineService &engine = createEngine();
    const StagedLocalShare draft = stageUserFile(QStringLiteral("report.pdf"), "pdf");
    // A batch id ties several files together; a file staged alone has none, yet still carries its
    // own name as the relative path.
    QVERIFY(!draft.batchId);
    QCOMPARE(draft.relativePath, std::optional<QString>("report.pdf"));
    // The clock is the manual scheduler's, so the exact time can be compared.
    QCOMPARE(draft.createdAtMs, _bed->scheduler.clock().nowMs());
    QCOMPARE(engine.transferDrafts().size(), 1);
}

void TestSyncEngineTransfers::nothingFoundOrNothingStaged()
{
    SyncEngineService &engine = createEngine();
    const QString empty = path(QStringLiteral("home/empty"));
    QDir().mkpath(empty);
    // A missing file, a folder without files and a blank path all yield nothing. This ends as a
    // success with an empty list: run() would abort if the task failed.
    const QList<StagedLocalShare> drafts
        = run(engine.stageLocalPaths({path(QStringLiteral("home/missing.txt")), empty, " "}));
    QVERIFY(drafts.isEmpty());
    // The user learns of it through lastError instead.
    QCOMPARE(
        engine.lastError(), std::optional<QString>("No files were found to prepare for sending."));
    QVERIFY(engine.transferDrafts().isEmpty());
}

void TestSyncEngineTransfers::unlistableFolderFailsTheCommand()
{
    SyncEngineService &engine = createEngine();
    const QString loose = path(QStringLiteral("home/ok.txt"));
    // A good file ahead of the bad folder, to show that the command stages all or nothing.
    writeFile(loose, "ok");
    const QString folder = path(QStringLiteral("home/Deep"));
    // Needs a name: a temporary would be destroyed, and the folder with it, before the command
    // runs.
    const UnlistableFolder deep(folder);

    // Here the task itself fails, unlike the case of nothing found, so settle() is needed to get
    // hold of the failure.
    auto outcome = settle(engine.stageLocalPaths({loose, folder}));
    QVERIFY(outcome->failed());
    QVERIFY2(outcome->failureText().contains(QStringLiteral("Unable to list")),
        qPrintable(outcome->failureText()));
    // Not even ok.txt may be left behind, neither in memory nor in the database.
    QVERIFY(engine.transferDrafts().isEmpty());
    QVERIFY(storedDrafts().isEmpty());
}

void TestSyncEngineTransfers::pendingShares()
{
    SyncEngineService &engine = createEngine();
    const QString one = path(QStringLiteral("home/one.txt"));
    const QString two = path(QStringLiteral("home/two.txt"));
    writeFile(one, "1");
    writeFile(two, "22");
    const auto manifest = [](QString sourcePath, QString fileName, std::optional<QString> batchId) {
        NativeShareManifest share;
        share.sourcePath = std::move(sourcePath);
        share.fileName = std::move(fileName);
        share.batchId = std::move(batchId);
        // A fixed small time, far from a clock reading, so that the check below can tell a time
        // taken over from the share from one set on staging.
        share.createdAtMs = 77;
        share.mimeType = QStringLiteral("text/plain");
        return share;
    };
    // Of the six entries two become drafts. The one without a source path, the one with a blank
    // name, the repeat of one.txt and the file that does not exist are passed over.
    _bed->host->pendingShares = {
        manifest(QString(), QStringLiteral("blank-path.txt"), {}),
        manifest(one, QStringLiteral("   "), {}),
        manifest(one, QStringLiteral("one.txt"), QStringLiteral("b1")),
        manifest(one, QStringLiteral("one.txt"), QStringLiteral("b9")), // repeat: first stays
        manifest(path(QStringLiteral("home/gone.txt")), QStringLiteral("gone.txt"), {}),
        manifest(two, QStringLiteral("two.txt"), QStringLiteral("b2")),
    };
    ChangeCounter changes(engine);
    // Takes the whole queue in one call and returns the draft made last, here two.txt.
    const std::optional<StagedLocalShare> last = run(engine.consumePendingLocalShare());
    quiesce();
    QVERIFY(last);
    QCOMPARE(last->fileName, QStringLiteral("two.txt"));
    QCOMPARE(engine.transferDrafts().size(), 2);
    // Entries that were passed over are not reported as long as something was staged.
    QVERIFY(!engine.lastError());
    QCOMPARE(changes.count, 1);
    const QList<StagedLocalShare> drafts = engine.transferDrafts();
    // Two different batch ids: one new common one.
    QVERIFY(drafts.at(0).batchId && drafts.at(0).batchId == drafts.at(1).batchId);
    QVERIFY(*drafts.at(0).batchId != QLatin1String("b1")
        && *drafts.at(0).batchId != QLatin1String("b2"));
    for (const StagedLocalShare &draft : drafts) {
        QCOMPARE(draft.ingress, LocalShareIngress::nativeShare);
        // The time and the MIME type come from the share, not from the moment of staging.
        QCOMPARE(draft.createdAtMs, 77);
        QCOMPARE(draft.mimeType, std::optional<QString>("text/plain"));
    }
    // Handed out once: the queue is empty now.
    QVERIFY(!run(engine.consumePendingLocalShare()));
}

void TestSyncEngineTransfers::dispatchGrouping()
{
    const auto dispatch = [](QString target, QString source, std::optional<QString> batchId) {
        NativeShareDispatchManifest manifest;
        manifest.targetDeviceId = std::move(target);
        manifest.sourcePath = std::move(source);
        // The name is the part after the last slash, so "/a/1.txt" gives "1.txt".
        manifest.fileName = manifest.sourcePath.section('/', -1);
        manifest.batchId = std::move(batchId);
        return manifest;
    };
    // Target and batch id are trimmed before they are compared, and a blank target drops the
    // entry. The seven dispatches thus leave six, in groups ordered by the first entry of each.
    const QList<ShareDispatchGroup> groups = Access::groupShareDispatches({
        dispatch(" phone ", "/a/1.txt", {}),
        dispatch("   ", "/a/skipped.txt", {}),
        dispatch("phone", "/a/2.txt", QStringLiteral(" batch ")),
        dispatch("phone", "/a/3.txt", {}),
        dispatch("tablet", "/a/4.txt", QStringLiteral("batch")),
        dispatch("phone", "/a/5.txt", QStringLiteral("batch")),
        dispatch("phone", "/a/1.txt", QStringLiteral("  ")),
    });
    QCOMPARE(groups.size(), 4);
    const auto sources = [](const ShareDispatchGroup &group) {
        QStringList paths;
        for (const NativeShareManifest &manifest : group.manifests)
            paths.append(manifest.sourcePath);
        return paths;
    };
    QCOMPARE(groups.at(0).targetDeviceId, QStringLiteral("phone"));
    // Entries without a batch are kept apart by their source: the two of /a/1.txt meet in one
    // group, as a blank batch id counts as none, while /a/3.txt stays alone. A repeated path is
    // not removed at this stage.
    QCOMPARE(sources(groups.at(0)), QStringList({"/a/1.txt", "/a/1.txt"}));
    // " batch " and "batch" are the same batch for one target. The tablet's entry with that id
    // still forms its own group, since the target is part of the key.
    QCOMPARE(sources(groups.at(1)), QStringList({"/a/2.txt", "/a/5.txt"}));
    QCOMPARE(sources(groups.at(2)), QStringList({"/a/3.txt"}));
    QCOMPARE(groups.at(3).targetDeviceId, QStringLiteral("tablet"));
    QCOMPARE(sources(groups.at(3)), QStringList({"/a/4.txt"}));
}

void TestSyncEngineTransfers::dispatchOfMissingFilesReportsEachGroup()
{
    SyncEngineService &engine = createEngine();
    NativeShareDispatchManifest gone;
    gone.targetDeviceId = QStringLiteral("phone");
    gone.sourcePath = path(QStringLiteral("home/gone.txt"));
    gone.fileName = QStringLiteral("gone.txt");
    // Has a target and a name but no source path, so nothing can be staged for it either.
    NativeShareDispatchManifest blank;
    blank.targetDeviceId = QStringLiteral("phone");
    blank.fileName = QStringLiteral("blank.txt");
    NativeShareDispatchManifest untargeted;
    untargeted.sourcePath = path(QStringLiteral("home/x.txt"));
    untargeted.fileName = QStringLiteral("x.txt");
    // The file does exist, so the missing target is the one reason for passing it over.
    writeFile(untargeted.sourcePath, "x");
    _bed->host->pendingDispatches = {gone, untargeted, blank};

    ChangeCounter changes(engine);
    run(Access::consumePendingNativeFileIngress(engine));
    quiesce();
    // Each group of which nothing was staged reports; the untargeted one is ignored.
    QCOMPARE(
        engine.lastError(), std::optional<QString>("Unable to prepare blank.txt for sending."));
    QCOMPARE(changes.count, 2);
    QVERIFY(engine.transferDrafts().isEmpty());
    // Shares aimed at a device are fetched before the general ones, and each queue is asked once.
    QCOMPARE(_bed->host->calls.filter(QStringLiteral("consumePending")),
        QStringList({"consumePendingShareDispatches", "consumePendingShares"}));
}

// ---- Preparing a download --------------------------------------------------------------------

enum class PrepareCase {
    // The user's file is still as it was when staged, so it is sent directly.
    sourceServed,
    // The user's file is gone but the draft has a copy in the managed folder, which takes its
    // place.
    stagedCopyServed,
    neither,
    sourceChanged,
    // A copy does not help once the source has changed: the offer is refused as it is without a
    // copy.
    sourceChangedWithCopy,
    noDraft,
    // Here the transfer record itself names the copy, while the draft knows of none.
    recordStagedPathServed,
};

void TestSyncEngineTransfers::preparation_data()
{
    QTest::addColumn<PrepareCase>("situation");
    // An empty text means that the preparation must succeed.
    QTest::addColumn<QString>("failure");
    QTest::newRow("source exists") << PrepareCase::sourceServed << QString();
    QTest::newRow("source gone, staged copy") << PrepareCase::stagedCopyServed << QString();
    QTest::newRow("neither") << PrepareCase::neither << "Selected file is no longer available.";
    QTest::newRow("source changed")
        << PrepareCase::sourceChanged << "Source file changed after it was offered.";
    QTest::newRow("source changed, copy exists")
        << PrepareCase::sourceChangedWithCopy << "Source file changed after it was offered.";
    QTest::newRow("draft gone") << PrepareCase::noDraft << "Transfer file is no longer available.";
    QTest::newRow("record's staged copy") << PrepareCase::recordStagedPathServed << QString();
}

void TestSyncEngineTransfers::preparation()
{
    QFETCH(PrepareCase, situation);
    QFETCH(QString, failure);
    SyncEngineService &engine = createEngine();
    const QByteArray content("twelve bytes");
    StagedLocalShare draft = stageUserFile(QStringLiteral("doc.txt"), content);
    // Places the copy directly in the managed drafts folder, with the draft's id in front of the
    // name.
    const QString copy = draftsFolder() + "/" + draft.draftId + "-doc.txt";

    FileTransferRecord record = makeTransfer(QStringLiteral("t1"), TransferPhase::offered, 1);
    record.localDraftId = draft.draftId;
    // The size as offered, 12 bytes; the cases with a changed source differ from it.
    record.fileSizeBytes = content.size();

    switch (situation) {
    case PrepareCase::sourceServed:
        break;
    case PrepareCase::stagedCopyServed:
    case PrepareCase::sourceChangedWithCopy: {
        writeFile(copy, content);
        StagedLocalShare withCopy = draft.copyWith(QString(), draft.fileSizeBytes, copy);
        // Swaps the draft in the engine's memory for one that knows the copy. stageUserFile() made
        // the only draft, so it is the first.
        Access::drafts(engine).first() = withCopy;
        // The copy is the same in both cases; what differs is whether the source is missing or has
        // grown from 12 to 16 bytes.
        if (situation == PrepareCase::stagedCopyServed)
            QFile::remove(draft.sourcePath);
        else
            writeFile(draft.sourcePath, content + "more");
        break;
    }
    case PrepareCase::neither:
        QFile::remove(draft.sourcePath);
        break;
    case PrepareCase::sourceChanged:
        // Replaces the 12 bytes with 5, so the size alone gives the change away.
        writeFile(draft.sourcePath, "short");
        break;
    case PrepareCase::noDraft:
        // The user's file is untouched here; the transfer just points to a draft that does not
        // exist.
        record.localDraftId = QStringLiteral("unknown");
        break;
    case PrepareCase::recordStagedPathServed:
        writeFile(copy, content);
        record.stagedPath = copy;
        record.checksumSha256 = QStringLiteral("abc");
        QFile::remove(draft.sourcePath);
        break;
    }
    // The record is stored first, so that the checks can see whether preparing it updates the
    // stored one.
    Access::upsertTransfer(engine, record);

    auto outcome = settle(Access::ensureOutgoingTransferPrepared(engine, record));
    // Cases that must fail end here, so the switch below handles the three successful ones and
    // treats any other as an error.
    if (!failure.isEmpty()) {
        QVERIFY(outcome->failed());
        QCOMPARE(outcome->failureText(), failure);
        return;
    }
    QVERIFY2(outcome->succeeded(), qPrintable(outcome->failureText()));
    const PreparedOutgoingTransfer &prepared = *outcome->value;
    const StagedLocalShare stored = engine.transferDrafts().first();
    switch (situation) {
    case PrepareCase::sourceServed:
        // With an intact source no copy is made: the path is the user's own file, and neither
        // record nor draft gains a staged path.
        QCOMPARE(prepared.path, draft.sourcePath);
        QVERIFY(!prepared.record.stagedPath);
        QVERIFY(stored.stagedPath.isEmpty());
        // Nothing changed: the record is given back as it was, not stored anew.
        QCOMPARE(prepared.record.updatedAtMs, record.updatedAtMs);
        break;
    case PrepareCase::stagedCopyServed:
        QCOMPARE(prepared.path, copy);
        QCOMPARE(prepared.record.stagedPath, std::optional<QString>(copy));
        // The copy's path moves from the draft into the record, and must arrive in the returned
        // record, in memory and in the database.
        QCOMPARE(Access::findTransfer(engine, "t1")->stagedPath, std::optional<QString>(copy));
        QCOMPARE(
            run(engine.storage().readTransfers()).first().stagedPath, std::optional<QString>(copy));
        break;
    case PrepareCase::recordStagedPathServed:
        QCOMPARE(prepared.path, copy);
        // "abc" is no digest of the content, so getting it back shows that a checksum already in
        // the record is kept and not computed anew.
        QCOMPARE(prepared.record.checksumSha256, QStringLiteral("abc"));
        break;
    default:
        QFAIL("unexpected case");
    }
    QCOMPARE(readFile(prepared.path), content);
}

// ---- Managed storage -------------------------------------------------------------------------

void TestSyncEngineTransfers::managedPaths_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<bool>("managed");
    QTest::newRow("drafts folder itself") << "support/transfers/drafts" << true;
    QTest::newRow("staged copy") << "support/transfers/drafts/x-a.txt" << true;
    // As plain text this path begins with that of the drafts folder, so a comparison without
    // regard to the separator would take it for managed and let files in it be deleted.
    QTest::newRow("sibling sharing a prefix") << "support/transfers/drafts-old/x" << false;
    QTest::newRow("incoming") << "incoming/t-a.txt" << true;
    QTest::newRow("user's file") << "home/a.txt" << false;
    QTest::newRow("downloads") << "downloads/Paxlume/a.txt" << false;
}

void TestSyncEngineTransfers::managedPaths()
{
    QFETCH(QString, relative);
    QFETCH(bool, managed);
    SyncEngineService &engine = createEngine();
    // The path need not exist for this question: nothing has been written at it yet.
    QCOMPARE(Access::isManagedPath(engine, path(relative)), managed);

    // Deleting goes no further than the managed folders.
    writeFile(path(relative + "-file"), "f");
    // Tries to delete a real file next to the path, which must vanish if it lies in a managed
    // folder and stay if not.
    run(Access::deleteIfExists(engine, path(relative + "-file")));
    // Asked anew, because the suffix can change the answer: "support/transfers/drafts" is managed,
    // but "support/transfers/drafts-file" is a sibling outside it.
    const bool siblingManaged = Access::isManagedPath(engine, path(relative + "-file"));
    QCOMPARE(QFile::exists(path(relative + "-file")), !siblingManaged);
}

void TestSyncEngineTransfers::removingDraftKeepsUserFile()
{
    SyncEngineService &engine = createEngine();
    StagedLocalShare draft = stageUserFile(QStringLiteral("keep.txt"), "mine");
    const QString copy = draftsFolder() + "/" + draft.draftId + "-keep.txt";
    writeFile(copy, "mine");
    // Gives the draft a copy, so that removing it has both a managed file and a user's file to
    // decide about.
    Access::drafts(engine).first() = draft.copyWith(QString(), 4, copy);

    ChangeCounter changes(engine);
    run(engine.removeStagedFile(draft.draftId));
    quiesce();
    QVERIFY(engine.transferDrafts().isEmpty());
    QVERIFY(storedDrafts().isEmpty());
    // Only the engine's own copy goes with the draft; the file it was made from belongs to the
    // user.
    QVERIFY(QFile::exists(draft.sourcePath));
    QVERIFY(!QFile::exists(copy));
    QCOMPARE(changes.count, 1);
}

void TestSyncEngineTransfers::pruningSparesReferencedFilesAndFolders()
{
    SyncEngineService &engine = createEngine();
    StagedLocalShare draft = stageUserFile(QStringLiteral("d.txt"), "d");
    const QString referencedCopy = draftsFolder() + "/" + draft.draftId + "-d.txt";
    // This reference is what protects the copy: stray.txt lies in the same folder and is removed.
    Access::drafts(engine).first() = draft.copyWith(QString(), 1, referencedCopy);
    const QString strayCopy = draftsFolder() + "/stray.txt";
    const QString nested = draftsFolder() + "/folder/inner.txt";
    const QString hiddenStray = draftsFolder() + "/.partial";
    const QString activeDownload = incomingFolder() + "/t-active.bin";
    const QString liveTransfer = incomingFolder() + "/t-live.bin";
    const QString finishedTransfer = incomingFolder() + "/t-done.bin";
    for (const QString &file : {referencedCopy, strayCopy, nested, hiddenStray, activeDownload,
             liveTransfer, finishedTransfer})
        writeFile(file, "x");
    // No transfer record names this file, so the entry among the active downloads is all that
    // keeps it.
    Access::activeIncomingDownloads(engine).insert(
        QStringLiteral("t-active"), ActiveIncomingTransferDownload {nullptr, activeDownload});
    // Two records with a staged file each, which differ in phase: one still downloading, one
    // already saved.
    FileTransferRecord live = makeTransfer(QStringLiteral("t-live"), TransferPhase::downloading, 1);
    live.stagedPath = liveTransfer;
    FileTransferRecord done = makeTransfer(QStringLiteral("t-done"), TransferPhase::saved, 1);
    done.stagedPath = finishedTransfer;
    Access::upsertTransfer(engine, done);
    Access::upsertTransfer(engine, live);

    run(Access::pruneManagedTransferStorage(engine));
    QVERIFY(QFile::exists(referencedCopy));
    QVERIFY(!QFile::exists(strayCopy));
    // Names starting with a dot have to be listed as well, or leftovers like this one would stay
    // for good.
    QVERIFY(!QFile::exists(hiddenStray));
    // Pruning takes files that lie directly in the folder and does not go into subfolders.
    QVERIFY(QFile::exists(nested));
    QVERIFY(QFile::exists(activeDownload));
    QVERIFY(QFile::exists(liveTransfer));
    // A record in a finished phase no longer protects its file, although its staged path still
    // names it.
    QVERIFY(!QFile::exists(finishedTransfer));
    QVERIFY(QFile::exists(draft.sourcePath));
    // Takes out the made-up entry, with its null member, before cleanup() shuts the engine down.
    Access::activeIncomingDownloads(engine).clear();
}

void TestSyncEngineTransfers::expiryRemovesStaleEntriesWithTheirFiles()
{
    SyncEngineService &engine = createEngine();
    const qint64 now = _bed->scheduler.clock().nowMs();
    StagedLocalShare draft = stageUserFile(QStringLiteral("old.txt"), "o");
    const QString copy = draftsFolder() + "/" + draft.draftId + "-old.txt";
    writeFile(copy, "o");
    StagedLocalShare stale = draft.copyWith(QString(), 1, copy);
    // The draft was staged just now by the manual clock, so its age is set by hand to one hour
    // past a day.
    stale.createdAtMs = now - 25 * kHourMs;
    Access::drafts(engine).first() = stale;

    FileTransferRecord waiting = makeTransfer(
        QStringLiteral("waiting"), TransferPhase::waitingForAccept, now - 25 * kHourMs);
    waiting.stagedPath = incomingFolder() + "/waiting-a.bin";
    // The transfer has a token although its port is 0; the host is still expected to be told to
    // unregister it.
    waiting.directDownloadPort = 0;
    waiting.directDownloadToken = QStringLiteral("route");
    writeFile(*waiting.stagedPath, "w");
    // As old as the waiting one, but finished: it stays as history, so age alone does not remove a
    // transfer.
    FileTransferRecord saved
        = makeTransfer(QStringLiteral("saved"), TransferPhase::saved, now - 25 * kHourMs);
    // Unfinished like the waiting one, but an hour short of a day, so it stays.
    FileTransferRecord recent
        = makeTransfer(QStringLiteral("recent"), TransferPhase::downloading, now - 23 * kHourMs);
    Access::upsertTransfer(engine, saved);
    Access::upsertTransfer(engine, recent);
    Access::upsertTransfer(engine, waiting);

    ChangeCounter changes(engine);
    run(Access::cleanupExpiredTransfers(engine));
    quiesce();
    QVERIFY(engine.transferDrafts().isEmpty());
    QVERIFY(!QFile::exists(copy));
    QVERIFY(QFile::exists(draft.sourcePath)); // the user's file stays
    QVERIFY(!Access::findTransfer(engine, "waiting"));
    QVERIFY(!QFile::exists(*waiting.stagedPath));
    QVERIFY(Access::findTransfer(engine, "saved"));
    QVERIFY(Access::findTransfer(engine, "recent"));
    // The host's registration has to end with the record, or the route would outlive the transfer.
    QVERIFY(_bed->host->calls.contains(QStringLiteral("unregisterDirectTransfer waiting")));
    QCOMPARE(run(engine.storage().readTransfers()).size(), 2);
    // One draft and one transfer expire, and listeners hear of it once.
    QCOMPARE(changes.count, 1);
}

void TestSyncEngineTransfers::boundDropsFinishedRecordWithItsFile()
{
    SyncEngineService &engine = createEngine();
    const QString oldest = incomingFolder() + "/oldest.bin";
    // Lies outside the managed folders, so its record may be dropped but the file may not.
    const QString outside = path(QStringLiteral("home/outside.bin"));
    writeFile(oldest, "x");
    writeFile(outside, "x");
    FileTransferRecord first = makeTransfer(QStringLiteral("first"), TransferPhase::failed, 1);
    first.stagedPath = oldest;
    FileTransferRecord second = makeTransfer(QStringLiteral("second"), TransferPhase::failed, 2);
    second.stagedPath = outside; // not ours: never deleted
    Access::upsertTransfer(engine, first);
    Access::upsertTransfer(engine, second);
    // Fills up to the bound: 2 failed and 98 offered make 100, and nothing is dropped yet.
    for (int index = 0; index < 98; ++index)
        Access::upsertTransfer(
            engine, makeTransfer(QStringLiteral("live%1").arg(index), TransferPhase::offered, 3));
    QCOMPARE(engine.transfers().size(), 100);
    // Each of the two additions exceeds the bound by one. The two failed records make room, and
    // the unfinished ones stay.
    Access::upsertTransfer(engine, makeTransfer(QStringLiteral("new1"), TransferPhase::offered, 4));
    Access::upsertTransfer(engine, makeTransfer(QStringLiteral("new2"), TransferPhase::offered, 5));
    // The file is deleted in the background after the insertion returns, so the check has to wait
    // for it.
    QVERIFY(_bed->settle([&] { return !QFile::exists(oldest); }));
    QVERIFY(!Access::findTransfer(engine, "first"));
    QVERIFY(!Access::findTransfer(engine, "second"));
    QVERIFY(QFile::exists(outside));
    QCOMPARE(engine.transfers().size(), 100);
}

void TestSyncEngineTransfers::incomingFolderIsOwnerOnly()
{
    SyncEngineService &engine = createEngine();
    // Left readable to others by an earlier version: tightened.
    QDir().mkpath(incomingFolder());
    // Mode 0755, so that the test starts from a folder that others can list.
    QFile::setPermissions(incomingFolder(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
            | QFile::ReadOther | QFile::ExeOther);
    const QString folder = Access::ensureIncomingTempDirectory(engine);
    QCOMPARE(folder, incomingFolder());
    // The keyword is needed, as the function stat has the same name as the type.
    struct stat status { };
    QCOMPARE(::stat(QFile::encodeName(folder).constData(), &status), 0);
    // The mask leaves out the bits for the file type, which st_mode holds as well.
    QCOMPARE(status.st_mode & 0777, mode_t(0700));

    // A partial download's path stays one name inside it, whatever the peer sent.
    FileTransferRecord record = makeTransfer(QStringLiteral("../../x"), TransferPhase::offered, 1);
    record.fileName = QStringLiteral("../a b.txt");
    const QString partial = Access::incomingTempPath(engine, record);
    // Slashes turn into underscores in both the id and the name, joined by a dash: "../../x"
    // becomes ".._.._x" and "../a b.txt" becomes ".._a b.txt". Without a slash the dots cannot
    // lead out of the folder.
    QCOMPARE(partial, folder + QStringLiteral("/.._.._x-.._a b.txt"));
    QVERIFY(Access::isManagedPath(engine, partial));
}

// ---- Received files --------------------------------------------------------------------------

void TestSyncEngineTransfers::uniqueNames_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<std::optional<QString>>("relativePath");
    // Entries to create in the Downloads folder first: a trailing slash makes a folder, a trailing
    // @ a link to nothing, and anything else a file.
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("expected");
    // A variable of the exact column type, since Qt Test checks the type of each value put into a
    // row.
    const std::optional<QString> none;
    QTest::newRow("free") << "photo.jpg" << none << QStringList() << "photo.jpg";
    // Numbers are tried upwards from 1, so with photo.jpg and photo(1).jpg taken the next is 2.
    QTest::newRow("two taken") << "photo.jpg" << none << QStringList({"photo.jpg", "photo(1).jpg"})
                               << "photo(2).jpg";
    // The number goes before the last extension only.
    QTest::newRow("double extension")
        << "archive.tar.gz" << none << QStringList({"archive.tar.gz"}) << "archive.tar(1).gz";
    // A dot at the start does not begin an extension, so the number goes to the end and not in
    // front of the name.
    QTest::newRow("hidden") << ".profile" << none << QStringList({".profile"}) << ".profile(1)";
    QTest::newRow("spaces only") << "   " << none << QStringList() << "shared-file";
    QTest::newRow("reserved characters") << "a:b?.txt" << none << QStringList() << "a_b_.txt";
    QTest::newRow("dot dot name") << ".." << none << QStringList() << "shared-file";
    // The length is given because the conversion would otherwise stop at the NUL. The eight units
    // are a, NUL, b, BEL and ".txt", and both control characters become underscores.
    QTest::newRow("NUL and controls")
        << QString::fromUtf16(u"a\u0000b\u0007.txt", 8) << none << QStringList() << "a_b_.txt";
    // The ".." parts are dropped and the rest is kept, so the file lands below the Downloads
    // folder.
    QTest::newRow("climbing relative path")
        << "x" << std::optional<QString>("../../etc/x") << QStringList() << "etc/x";
    // The empty part before the leading slash becomes "_", which makes the path relative.
    QTest::newRow("absolute relative path")
        << "x" << std::optional<QString>("/abs/x") << QStringList() << "_/abs/x";
    // The subfolders stay as they are; the number is added to the file name alone.
    QTest::newRow("folder transfer, name taken")
        << "b.png" << std::optional<QString>("Photos/sub/b.png")
        << QStringList({"Photos/sub/b.png"}) << "Photos/sub/b(1).png";
    QTest::newRow("a folder takes the name")
        << "data" << none << QStringList({"data/"}) << "data(1)";
    // Following the link would report that nothing is there, so the link itself has to count as an
    // entry.
    QTest::newRow("a dangling link takes the name")
        << "link.txt" << none << QStringList({"link.txt@"}) << "link(1).txt";
    // The name has 304 bytes with its extension. It is cut to 246 + 4 = 250, below the usual limit
    // of 255, and the cut is made in the stem so that ".txt" survives.
    const QString longName = QString(300, QLatin1Char('n')) + ".txt";
    QTest::newRow("300-byte name")
        << longName << none << QStringList() << QString(246, QLatin1Char('n')) + ".txt";
}

void TestSyncEngineTransfers::uniqueNames()
{
    QFETCH(QString, fileName);
    QFETCH(std::optional<QString>, relativePath);
    QFETCH(QStringList, existing);
    QFETCH(QString, expected);
    SyncEngineService &engine = createEngine();
    for (const QString &entry : existing) {
        const QString at = downloadsFolder() + "/" + entry;
        if (entry.endsWith('/')) {
            QDir().mkpath(at);
        } else if (entry.endsWith('@')) {
            // Making a link does not create its parent folder, unlike writeFile().
            QDir().mkpath(downloadsFolder());
            QVERIFY(QFile::link(path("nowhere"), at.chopped(1)));
        } else {
            writeFile(at, "earlier");
        }
    }
    const QString source = Access::ensureIncomingTempDirectory(engine) + "/t-part";
    writeFile(source, "received");

    const SavedIncomingFile saved
        = run(Access::saveIncomingFile(engine, source, fileName, relativePath));
    QCOMPARE(saved.savedPath, downloadsFolder() + "/" + expected);
    // Only the last part is reported as the name, so "Photos/sub/b(1).png" gives "b(1).png".
    QCOMPARE(saved.fileName, expected.section('/', -1));
    QCOMPARE(readFile(saved.savedPath), QByteArray("received"));
    // Saving moves the received file: nothing may stay behind in the incoming folder.
    QVERIFY(!QFile::exists(source));
    // What was there before is untouched.
    for (const QString &entry : existing) {
        if (!entry.endsWith('/') && !entry.endsWith('@'))
            QCOMPARE(readFile(downloadsFolder() + "/" + entry), QByteArray("earlier"));
    }
}

void TestSyncEngineTransfers::allNamesTakenLosesNothing()
{
    createEngine();
    const QString folder = path(QStringLiteral("full"));
    writeFile(folder + "/f.txt", "0");
    // Takes f(1).txt to f(999).txt, which with f.txt makes 1000 names, enough to exhaust the
    // search.
    for (int number = 1; number < 1000; ++number)
        writeFile(folder + QStringLiteral("/f(%1).txt").arg(number), "n");
    const QString source = path(QStringLiteral("incoming/t-f.txt"));
    writeFile(source, "new");
    auto outcome = settle(Access::moveOrCopyFileToUniquePath(folder, "f.txt", source));
    QVERIFY(outcome->failed());
    QCOMPARE(
        outcome->failureText(), QStringLiteral("Unable to resolve a unique save destination."));
    // Giving up must leave the received file where it was, as it is the only copy.
    QCOMPARE(readFile(source), QByteArray("new"));
    QCOMPARE(readFile(folder + "/f.txt"), QByteArray("0"));
}

void TestSyncEngineTransfers::existingEntriesAreNeverReplaced()
{
    // A file created between the check and the move: the move and the copy both refuse it.
    createEngine();
    const QString source = path(QStringLiteral("incoming/t-a"));
    const QString taken = path(QStringLiteral("downloads/a.txt"));
    writeFile(source, "partial");
    writeFile(taken, "finished");
    try {
        // Calls the move directly on a taken name, which skips the search for a free one and so
        // stands for a file that appears after that search.
        file_jobs::renameNoReplace(source, taken);
        QFAIL("the rename replaced a file");
    } catch (const FileOperationException &error) {
        QCOMPARE(error.osError(), EEXIST);
    }
    auto copy = settle(file_jobs::copyToNewFile(source, taken));
    QVERIFY(copy->failed());
    // Both ways report the same system error, which tells a taken name apart from other failures.
    QCOMPARE(failureAs<FileOperationException>(*copy)->osError(), EEXIST);
    // The refused copy must neither shorten the finished file nor consume the partial one.
    QCOMPARE(readFile(taken), QByteArray("finished"));
    QCOMPARE(readFile(source), QByteArray("partial"));

    // Across file systems (when this machine has a tmpfs apart from the test folder) the copy
    // path saves it, and the partial file goes.
    const QString shm = QStringLiteral("/dev/shm");
    struct stat shmStatus { };
    struct stat testStatus { };
    // Different device numbers mean different file systems. Skipping here leaves out just the part
    // below; the checks above have already run.
    if (::stat(shm.toLocal8Bit().constData(), &shmStatus) != 0
        || ::stat(QFile::encodeName(path(QString())).constData(), &testStatus) != 0
        || shmStatus.st_dev == testStatus.st_dev)
        QSKIP("no second file system to copy across");
    QTemporaryDir other(shm + QStringLiteral("/paxlume-test-XXXXXX"));
    QVERIFY(other.isValid());
    // A rename cannot cross file systems, so the same call has to fall back to copying and then
    // remove the source itself.
    const SavedIncomingFile saved
        = run(Access::moveOrCopyFileToUniquePath(other.path(), "a.txt", source));
    QCOMPARE(saved.savedPath, other.path() + "/a.txt");
    QCOMPARE(readFile(saved.savedPath), QByteArray("partial"));
    QVERIFY(!QFile::exists(source));
}

void TestSyncEngineTransfers::saveFolderChoice()
{
    SyncEngineService &engine = createEngine();
    const QString chosen = path(QStringLiteral("chosen"));
    // The padding must not become part of the folder's name.
    run(engine.setIncomingDownloadDirectory(QStringLiteral("  ") + chosen + QStringLiteral(" ")));
    const QString source = Access::ensureIncomingTempDirectory(engine) + "/t-x";
    writeFile(source, "x");
    const SavedIncomingFile saved = run(Access::saveIncomingFile(engine, source, "x.txt", {}));
    QCOMPARE(saved.savedPath, chosen + "/x.txt");

    // A blank setting means the default folder.
    run(engine.setIncomingDownloadDirectory(QStringLiteral("   ")));
    // Written again, because the first save moved the file away.
    writeFile(source, "y");
    QCOMPARE(run(Access::saveIncomingFile(engine, source, "y.txt", {})).savedPath,
        downloadsFolder() + "/y.txt");
}

void TestSyncEngineTransfers::noDownloadsFolder()
{
    // The folder is cleared before the engine is created, and no folder of the user's choice is
    // set, so there is nowhere to save to.
    SyncEngineService &engine
        = createEngine([](SyncEnginePlatform &platform) { platform.folders.downloads.clear(); });
    const QString source = Access::ensureIncomingTempDirectory(engine) + "/t-x";
    writeFile(source, "x");
    auto outcome = settle(Access::saveIncomingFile(engine, source, "x.txt", {}));
    QVERIFY(outcome->failed());
    QCOMPARE(outcome->failureText(), QStringLiteral("Unable to locate the Downloads directory."));
    // The received file stays, so nothing is lost by the failure.
    QVERIFY(QFile::exists(source));
}

void TestSyncEngineTransfers::validation_data()
{
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<qint64>("declaredSize");
    QTest::addColumn<qint64>("recordSize");
    QTest::addColumn<QString>("recordChecksum");
    QTest::addColumn<QString>("announcedChecksum");
    // A digest computed while the file was received; without one the test passes an empty
    // optional.
    QTest::addColumn<std::optional<QString>>("receivedSha256");
    QTest::addColumn<QString>("failure");

    const QByteArray content("content of the file");
    const QString good = CryptoUtils::sha256Hex(content);
    const QString bad = CryptoUtils::sha256Hex("something else");
    const qint64 size = content.size();
    const std::optional<QString> notComputed;
    // The announced checksum is wrong here and still does no harm: the record's one takes
    // precedence when it is there.
    QTest::newRow("record checksum")
        << content << size << size << good << bad << notComputed << QString();
    // With none in the record, the announced checksum is the one compared.
    QTest::newRow("announced checksum only")
        << content << size << size << QString() << good << notComputed << QString();
    QTest::newRow("announced checksum differs")
        << content << size << size << QString() << bad << notComputed
        << "Downloaded file checksum mismatch.";
    // Without any checksum the size is all that is checked.
    QTest::newRow("no checksum at all")
        << content << size << size << QString() << QString() << notComputed << QString();
    // The reverse of the first row: a matching announcement does not make up for a mismatch with
    // the record.
    QTest::newRow("record checksum differs") << content << size << size << bad << good
                                             << notComputed << "Downloaded file checksum mismatch.";
    // The file is complete as declared, 19 bytes, but the record expects 20. The checksum matches,
    // so it is the size that fails.
    QTest::newRow("size differs from the record")
        << content << size << size + 1 << good << good << notComputed
        << "Downloaded file size mismatch.";
    // Both declared sizes agree at 19 bytes while 5 are on disk, so the real size of the file must
    // be looked at.
    QTest::newRow("short written file") << content.left(5) << size << size << QString() << QString()
                                        << notComputed << "Downloaded file size mismatch.";
    QTest::newRow("digest taken while writing") << content << size << size << good << QString()
                                                << std::optional<QString>(good) << QString();
    // The file's content does match the record, so the failure shows that the digest taken on
    // receipt is the one compared.
    QTest::newRow("digest taken while writing differs")
        << content << size << size << good << QString() << std::optional<QString>(bad)
        << "Downloaded file checksum mismatch.";
}

void TestSyncEngineTransfers::validation()
{
    QFETCH(QByteArray, written);
    QFETCH(qint64, declaredSize);
    QFETCH(qint64, recordSize);
    QFETCH(QString, recordChecksum);
    QFETCH(QString, announcedChecksum);
    QFETCH(std::optional<QString>, receivedSha256);
    QFETCH(QString, failure);
    SyncEngineService &engine = createEngine();
    const QString file = Access::ensureIncomingTempDirectory(engine) + "/t-file";
    writeFile(file, written);
    FileTransferRecord record = makeTransfer(QStringLiteral("t"), TransferPhase::verifying, 1);
    record.fileSizeBytes = recordSize;
    record.checksumSha256 = recordChecksum;
    // Carries the sender's claims and the digest from receipt, while the record holds what was
    // agreed on before.
    const DownloadedTransferFile downloaded {file, declaredSize, announcedChecksum, receivedSha256};
    auto outcome = settle(Access::validateDownloadedFile(engine, downloaded, record));
    if (failure.isEmpty()) {
        QVERIFY2(outcome->succeeded(), qPrintable(outcome->failureText()));
    } else {
        QVERIFY(outcome->failed());
        // The exact text matters, as it tells a wrong size from a wrong checksum.
        QCOMPARE(outcome->failureText(), failure);
    }
}

// Provides an application object with an event loop, which the posted work needs, but no graphical
// session.
QTEST_GUILESS_MAIN(TestSyncEngineTransfers)
#include "tst_sync_engine_transfers.moc"
