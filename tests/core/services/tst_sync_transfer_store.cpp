// The transfer store over a real storage service: a SQLite file and a preferences file in a
// temporary folder. Progress runs on a manual clock.

#include "support/async_test_support.h"
#include "support/fake_secure_store.h"
#include "support/raw_sqlite_connection.h"

#include "core/async/clock.h"
#include "core/services/storage_service.h"
#include "core/services/sync_transfer_store.h"

#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <random>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// Builds a record whose created and updated times are equal and whose size is 10,000,000 bytes.
// The staged path is assigned only when one is given, so a record made without it carries no file
// for the store to delete.
FileTransferRecord makeRecord(
    const QString &id, TransferPhase phase, qint64 createdAtMs = 1, const QString &stagedPath = {})
{
    FileTransferRecord record;
    record.transferId = id;
    record.fileName = id + QStringLiteral(".bin");
    record.fileSizeBytes = 10'000'000;
    record.phase = phase;
    record.createdAtMs = createdAtMs;
    record.updatedAtMs = createdAtMs;
    if (!stagedPath.isEmpty())
        record.stagedPath = stagedPath;
    return record;
}

StagedLocalShare makeDraft(const QString &id, qint64 createdAtMs)
{
    StagedLocalShare draft;
    draft.draftId = id;
    draft.sourcePath = QStringLiteral("/home/user/") + id;
    draft.fileName = id;
    draft.createdAtMs = createdAtMs;
    return draft;
}

QStringList transferIds(const QList<FileTransferRecord> &records)
{
    QStringList ids;
    for (const FileTransferRecord &record : records)
        ids.append(record.transferId);
    return ids;
}

QStringList draftIds(const QList<StagedLocalShare> &drafts)
{
    QStringList ids;
    for (const StagedLocalShare &draft : drafts)
        ids.append(draft.draftId);
    return ids;
}

// Each entry's JSON text under its id: a list and a table hold the same records when these match.
template <class R>
QMap<QString, QByteArray> byId(const QList<R> &entries, QString R::*id)
{
    // The map is sorted by id and keeps one entry per id, so comparing two maps ignores list
    // order. Tests that care about order also compare transferIds or draftIds.
    QMap<QString, QByteArray> map;
    for (const R &entry : entries)
        map.insert(entry.*id, jsonToCompactText(entry.toJson()));
    return map;
}

// Records what the store asked to delete or unregister, completing on a later loop turn.
struct Effects {
    QStringList deletedPaths;
    QStringList deletedDrafts;
    QStringList unregistered;

    // The returned callbacks capture this object's address, so an Effects must outlive every store
    // operation it is passed to.
    SyncTransferStore::DeleteIfExists deleteIfExists()
    {
        return [this](std::optional<QString> path) -> QCoro::Task<void> {
            return record(&deletedPaths, path.value_or(QStringLiteral("<none>")));
        };
    }
    SyncTransferStore::DeleteDraftFiles deleteDraftFiles()
    {
        return [this](StagedLocalShare draft) { return record(&deletedDrafts, draft.draftId); };
    }
    SyncTransferStore::UnregisterDirectDownload unregister()
    {
        return [this](FileTransferRecord record) {
            // The lambda's parameter hides the member function of the same name, so the call has
            // to be qualified.
            return Effects::record(&unregistered, record.transferId);
        };
    }

    // Static, with the entry taken by value, so the coroutine owns its text across the suspension
    // and needs only the target list to stay alive. The entry is appended before the first wait,
    // and the caller's await finishes a loop turn later, which exercises the store with callbacks
    // that really suspend.
    static QCoro::Task<void> record(QStringList *into, QString entry)
    {
        into->append(entry);
        co_await laterTurn();
    }
};

} // namespace

// Most tests build a store from literal lists, change it in memory, and then compare its lists
// with what the storage service reads back. The storage is opened afresh for each test on the same
// two file names. The progress tests need no store, because recordProgress is static and takes the
// record, the byte count and the time as arguments.
class TestSyncTransferStore : public QObject {
    Q_OBJECT

private:
    // One folder serves the whole run. Members are destroyed in reverse order, so the storage goes
    // before both the clock it points to and the folder that holds its files.
    QTemporaryDir _dir;
    ManualClock _clock;
    std::unique_ptr<StorageService> _storage;

    QString databasePath() const { return _dir.filePath("runtime.db"); }
    // The transfers too unless `draftsOnly` (after removeDraft, which writes the drafts alone).
    void expectStored(const SyncTransferStore &store, bool draftsOnly = false)
    {
        QCOMPARE(byId(awaitResult(_storage->readTransferDrafts()), &StagedLocalShare::draftId),
            byId(store.drafts(), &StagedLocalShare::draftId));
        if (!draftsOnly) {
            QCOMPARE(byId(awaitResult(_storage->readTransfers()), &FileTransferRecord::transferId),
                byId(store.transfers(), &FileTransferRecord::transferId));
        }
    }

    // Opens the same database and preferences files on each call, which lets a test dispose the
    // service and check what really reached the disk. The secure store is new and empty each time,
    // so only the two files carry state across a reopen.
    std::unique_ptr<StorageService> openStorage()
    {
        return awaitResult(
            StorageService::create(std::make_shared<PreferencesStore>(PreferencesStore::loadFile(
                                       _dir.filePath("preferences.json"))),
                RuntimeDatabase::openFile(_dir.filePath("runtime.db")),
                std::make_unique<FakeSecureStore>(std::make_shared<FakeSecureState>()), &_clock));
    }

private Q_SLOTS:
    void init();
    void cleanup();

    void upsertReplacesInPlaceOrAddsInFrontWithoutPersisting();
    void boundDropsOldestFinishedRecordsOnly();
    void boundNeverDropsLiveRecords();
    void draftsUpsertFindAndRemove();
    void persistWritesBothLists();
    void rowWritesKeepTheTablesEqualToTheLists();
    void writesTouchOnlyChangedRows();
    void failedWriteKeepsItsChangesForTheNext();
    void manyDraftsAreWrittenInSlices_data();
    void manyDraftsAreWrittenInSlices();
    void clearHistoryKeepsDrafts();
    void expiryRemovesStaleUnfinishedEntries();

    void progress_data();
    void progress();
    void steadyRateGivesTimeToFinishOnlyWhenSettled();
};

void TestSyncTransferStore::init()
{
    QVERIFY(_dir.isValid());
    _storage = openStorage();
}

// Disposal is awaited before the service is destroyed and the files are removed. Since the folder
// outlives each test, the files must go by name here, or the next test would start with this one's
// rows.
void TestSyncTransferStore::cleanup()
{
    if (_storage)
        awaitResult(_storage->dispose());
    _storage.reset();
    QFile::remove(_dir.filePath("runtime.db"));
    QFile::remove(_dir.filePath("preferences.json"));
}

void TestSyncTransferStore::upsertReplacesInPlaceOrAddsInFrontWithoutPersisting()
{
    Effects effects;
    // The constructor takes the drafts first, then the transfers, both in list order with the
    // newest in front.
    SyncTransferStore store({},
        {makeRecord("b", TransferPhase::saved), makeRecord("c", TransferPhase::offered)},
        *_storage);
    store.upsertTransfer(makeRecord("a", TransferPhase::offered), effects.deleteIfExists());
    QCOMPARE(transferIds(store.transfers()), QStringList({"a", "b", "c"}));

    FileTransferRecord::Changes changes;
    changes.phase = TransferPhase::sending;
    // Only the phase differs in the copy. An id already in the list keeps its position, so "c"
    // stays third, whereas the unknown "a" above went to the front.
    store.upsertTransfer(store.findTransfer("c")->copyWith(changes), effects.deleteIfExists());
    QCOMPARE(transferIds(store.transfers()), QStringList({"a", "b", "c"}));
    QCOMPARE(store.findTransfer("c")->phase, TransferPhase::sending);
    QVERIFY(!store.findTransfer("x"));

    // Nothing reached the database.
    QVERIFY(awaitResult(_storage->readTransfers()).isEmpty());
    QVERIFY(effects.deletedPaths.isEmpty());
}

void TestSyncTransferStore::boundDropsOldestFinishedRecordsOnly()
{
    // 100 records, newest first: live ones at the very end, then two finished ones before them.
    QList<FileTransferRecord> records;
    // 96 saved records, two finished and two live ones make 100, so the list is exactly full and
    // the next insertion has to drop one.
    for (int index = 0; index < 96; ++index)
        records.append(makeRecord(QStringLiteral("r%1").arg(index), TransferPhase::saved));
    records.append(makeRecord("finished-newer", TransferPhase::failed, 1, "/managed/newer"));
    // Both finished records carry the same time, so which one counts as older follows from list
    // position alone: this one is nearer the end. Failed and rejected count as finished, just as
    // saved does.
    records.append(makeRecord("finished-older", TransferPhase::rejected, 1, "/managed/older"));
    records.append(makeRecord("live-1", TransferPhase::downloading));
    records.append(makeRecord("live-2", TransferPhase::waitingForAccept));
    Effects effects;
    SyncTransferStore store({}, records, *_storage);

    // The insertion makes 101 records. Going from the end, the two live ones are passed over and
    // "finished-older" is the first that may go, which brings the list back to 100.
    store.upsertTransfer(makeRecord("new", TransferPhase::offered), effects.deleteIfExists());
    QCOMPARE(store.transfers().size(), SyncTransferStore::kMaxTransfers);
    QCOMPARE(store.transfers().first().transferId, QStringLiteral("new"));
    QVERIFY(!store.findTransfer("finished-older"));
    QVERIFY(store.findTransfer("finished-newer"));
    QVERIFY(store.findTransfer("live-1") && store.findTransfer("live-2"));
    // The deletion of the staged file may be requested on a later loop turn, so the test waits for
    // it before comparing the paths.
    QVERIFY(QTest::qWaitFor([&] { return !effects.deletedPaths.isEmpty(); }));
    QCOMPARE(effects.deletedPaths, QStringList({"/managed/older"}));

    // Updating a record never drops one.
    store.upsertTransfer(makeRecord("live-1", TransferPhase::verifying), effects.deleteIfExists());
    QCOMPARE(store.transfers().size(), SyncTransferStore::kMaxTransfers);
}

void TestSyncTransferStore::boundNeverDropsLiveRecords()
{
    // A folder of more than 100 files: every record is under way.
    Effects effects;
    SyncTransferStore store({}, {}, *_storage);
    // With nothing finished there is nothing to drop, so the list grows past the bound to 120
    // rather than losing a transfer that is under way.
    for (int index = 0; index < 120; ++index)
        store.upsertTransfer(makeRecord(QStringLiteral("f%1").arg(index), TransferPhase::offered),
            effects.deleteIfExists());
    QCOMPARE(store.transfers().size(), 120);
    // As records finish, the next insertion brings the list back to the bound.
    QList<FileTransferRecord> finished = store.transfers();
    // The loop walks its own copy of the list, since each upsert changes the store's list. These
    // are updates of known ids, so the list stays at 120 even though its records are now finished.
    for (FileTransferRecord &record : finished) {
        FileTransferRecord::Changes changes;
        changes.phase = TransferPhase::saved;
        store.upsertTransfer(record.copyWith(changes), effects.deleteIfExists());
    }
    store.upsertTransfer(makeRecord("next", TransferPhase::offered), effects.deleteIfExists());
    QCOMPARE(store.transfers().size(), SyncTransferStore::kMaxTransfers);
    QCOMPARE(store.transfers().first().transferId, QStringLiteral("next"));
    // The list ran from f119 down to f0. Adding "next" gives 121, so 21 finished records leave
    // from the end, f0 to f20, and f21 becomes the last.
    QCOMPARE(store.transfers().last().transferId, QStringLiteral("f21"));
}

void TestSyncTransferStore::draftsUpsertFindAndRemove()
{
    Effects effects;
    SyncTransferStore store({makeDraft("b", 2)}, {}, *_storage);
    store.addDraft(makeDraft("a", 3));
    StagedLocalShare changed = makeDraft("b", 2);
    changed.fileSizeBytes = 42;
    // "b" is known and keeps its place with the new size, while "c" below is unknown and goes to
    // the front, so [a, b] becomes [c, a, b].
    store.upsertDraft(changed);
    store.upsertDraft(makeDraft("c", 4));
    QCOMPARE(draftIds(store.drafts()), QStringList({"c", "a", "b"}));
    QCOMPARE(store.findDraft("b")->fileSizeBytes, 42);

    // Removing a draft deletes its files through the callback and writes the drafts without a call
    // to persist. As this is the store's first write, "b" and "c" reach the table along with it.
    awaitResult(store.removeDraft("a", effects.deleteDraftFiles()));
    QCOMPARE(draftIds(store.drafts()), QStringList({"c", "b"}));
    QCOMPARE(effects.deletedDrafts, QStringList({"a"}));
    QCOMPARE(draftIds(awaitResult(_storage->readTransferDrafts())), QStringList({"c", "b"}));

    // An unknown id changes nothing and deletes nothing.
    awaitResult(store.removeDraft("zzz", effects.deleteDraftFiles()));
    QCOMPARE(effects.deletedDrafts, QStringList({"a"}));
}

void TestSyncTransferStore::manyDraftsAreWrittenInSlices_data()
{
    QTest::addColumn<bool>("firstWrite");
    QTest::newRow("changed rows") << false;
    // The first write after start replaces the table, which may hold rows of another list.
    QTest::newRow("the whole table") << true;
}

// A large folder's drafts go in several transactions, with the loop's other work between
// them: a write asked for meanwhile lands after them, and the table ends equal to the list,
// in its order (all drafts share one time, so the order comes from the write alone).
void TestSyncTransferStore::manyDraftsAreWrittenInSlices()
{
    QFETCH(bool, firstWrite);
    // This row is in the table but not in the store's list, so it has to disappear with the
    // store's first write, whichever of the two cases makes that write.
    awaitResult(_storage->saveTransferDrafts({makeDraft(QStringLiteral("stale"), 9)}));
    SyncTransferStore store({makeDraft(QStringLiteral("old"), 7)}, {}, *_storage);
    // In the "changed rows" case this call uses up the first write, so the sliced write below has
    // only the new drafts to add.
    if (!firstWrite)
        awaitResult(store.persist());
    QList<StagedLocalShare> drafts;
    // Three full slices and 7 more drafts, so at least four transactions are needed whatever the
    // slice size is.
    for (int index = 0; index < 3 * SyncTransferStore::kRowsPerSlice + 7; ++index)
        drafts.append(makeDraft(QStringLiteral("d%1").arg(index), 7));
    store.addDrafts(drafts);
    // Each added draft goes in front of the previous one, so the last of the batch ends up first
    // in the list.
    QCOMPARE(store.drafts().first().draftId, drafts.last().draftId);
    const qint64 commitsBefore = _storage->databaseCommitCount();
    // The write is started but not awaited. It must still be pending on the next line, otherwise
    // the changes below would not fall between its slices.
    auto sliced = observe(store.persistDrafts());
    QVERIFY(!sliced->done);
    // Changed and removed while the slices are written.
    StagedLocalShare renamed = drafts.at(3);
    renamed.fileName = QStringLiteral("renamed.txt");
    store.upsertDraft(renamed);
    Effects effects;
    auto removal = observe(store.removeDraft(drafts.at(5).draftId, effects.deleteDraftFiles()));
    QVERIFY(waitDone(sliced));
    QVERIFY(waitDone(removal));
    // Waiting only shows that the removal ended; rethrowing makes the test fail if it ended with
    // an error.
    removal->rethrow();
    // Takes whatever is still unwritten, such as the rename if its row's slice had already gone
    // out.
    awaitResult(store.persistDrafts());
    QVERIFY(_storage->databaseCommitCount() - commitsBefore > 3);
    // Ids are compared as lists to check the order, because expectStored compares by id and would
    // accept the same rows in another order.
    QCOMPARE(draftIds(awaitResult(_storage->readTransferDrafts())), draftIds(store.drafts()));
    expectStored(store, true);
}

void TestSyncTransferStore::persistWritesBothLists()
{
    SyncTransferStore store({makeDraft("d", 5)},
        {makeRecord("t1", TransferPhase::saved, 5), makeRecord("t2", TransferPhase::offered, 4)},
        *_storage);
    awaitResult(store.persist());
    // Reading through a newly opened service shows that the rows and their order come from the
    // file and not from anything the first service held.
    awaitResult(_storage->dispose());
    _storage = openStorage();
    QCOMPARE(draftIds(awaitResult(_storage->readTransferDrafts())), QStringList({"d"}));
    QCOMPARE(transferIds(awaitResult(_storage->readTransfers())), QStringList({"t1", "t2"}));
}

// A long run of the store's changes over a file as earlier versions left it (each list written
// whole, row by row in list order): after every write the tables hold exactly the lists, and so
// does the file opened again.
void TestSyncTransferStore::rowWritesKeepTheTablesEqualToTheLists()
{
    // The service opened by init has already created the tables, so after disposal the raw
    // connection can fill them without another connection on the file.
    awaitResult(_storage->dispose());
    {
        RawConnection raw(databasePath());
        QByteArray sql = "BEGIN;";
        // 95 records leave room for five more before the bound of 100 starts dropping finished
        // ones, so the run soon covers that path too. The times are only 0 to 4, each shared by 19
        // records, so time alone cannot give the order.
        for (int index = 0; index < 95; ++index) {
            const FileTransferRecord record
                = makeRecord(QStringLiteral("old%1").arg(index), TransferPhase::saved, index % 5);
            // The second placeholder appears twice and fills both time columns. The JSON text is
            // inserted last, so nothing inside it can be taken for a placeholder.
            sql += QStringLiteral("INSERT INTO transfer_records VALUES ('%1', %2, %2, '%3');")
                       .arg(record.transferId)
                       .arg(record.createdAtMs)
                       .arg(QString::fromUtf8(jsonToCompactText(record.toJson())))
                       .toUtf8();
        }
        for (const char *id : {"d0", "d1"}) {
            sql += QStringLiteral("INSERT INTO transfer_drafts VALUES ('%1', 1, '%2');")
                       .arg(QLatin1String(id),
                           QString::fromUtf8(jsonToCompactText(makeDraft(id, 1).toJson())))
                       .toUtf8();
        }
        raw.exec((sql + "COMMIT;").constData());
    }
    _storage = openStorage();

    Effects effects;
    // The store starts from lists read out of the tables, as an application start would, rather
    // than from literals.
    SyncTransferStore store(awaitResult(_storage->readTransferDrafts()),
        awaitResult(_storage->readTransfers()), *_storage);
    // The seed is fixed, so a failing run repeats with the same sequence of steps.
    std::mt19937 random(20'251'217);
    const TransferPhase phases[] = {TransferPhase::offered, TransferPhase::downloading,
        TransferPhase::saved, TransferPhase::failed};
    int created = 0;
    // Picks an index from 0 to size - 1. The size must be at least 1, because the distribution
    // needs its lower bound not to exceed its upper one; the draft branches check for an empty
    // list first.
    const auto anyOf = [&random](qsizetype size) {
        return qsizetype(std::uniform_int_distribution<qsizetype>(0, size - 1)(random));
    };
    // The checks in expectStored return only from that helper, so the loop itself has to stop once
    // one of them has failed.
    for (int step = 0; step < 600 && !QTest::currentTestFailed(); ++step) {
        // Ten equally likely choices weight the actions. A 2 or 3 with no drafts falls through to
        // inserting a transfer, and an 8 on a step not divisible by 7 falls through to persisting,
        // as a 9 does.
        const int choice = std::uniform_int_distribution<int>(0, 9)(random);
        if (choice <= 1) {
            store.addDraft(makeDraft(QStringLiteral("d%1").arg(++created), step));
        } else if (choice == 2 && !store.drafts().isEmpty()) {
            StagedLocalShare draft = store.drafts().at(anyOf(store.drafts().size()));
            draft.fileSizeBytes = step;
            store.upsertDraft(draft);
        } else if (choice == 3 && !store.drafts().isEmpty()) {
            awaitResult(store.removeDraft(store.drafts().at(anyOf(store.drafts().size())).draftId,
                effects.deleteDraftFiles()));
            expectStored(store, true);
        } else if (choice <= 5) {
            store.upsertTransfer(makeRecord(QStringLiteral("t%1").arg(++created),
                                     phases[anyOf(std::size(phases))], step),
                effects.deleteIfExists());
        } else if (choice <= 7) {
            FileTransferRecord::Changes changes;
            changes.phase = phases[anyOf(std::size(phases))];
            changes.bytesTransferred = step;
            store.upsertTransfer(
                store.transfers().at(anyOf(store.transfers().size())).copyWith(changes),
                effects.deleteIfExists());
        } else if (choice == 8 && step % 7 == 0) {
            store.clearHistory();
            // A record is added straight after the clearing, so the list is never empty when the
            // update branch picks a random transfer.
            store.upsertTransfer(
                makeRecord(QStringLiteral("t%1").arg(++created), TransferPhase::offered, step),
                effects.deleteIfExists());
        } else {
            awaitResult(store.persist());
            expectStored(store);
        }
    }
    awaitResult(store.persist());
    // The store was built on the service disposed here, so from this point it is asked only for
    // its lists and makes no more writes.
    awaitResult(_storage->dispose());
    _storage = openStorage();
    expectStored(store);
}

void TestSyncTransferStore::writesTouchOnlyChangedRows()
{
    Effects effects;
    SyncTransferStore store({makeDraft("d1", 1), makeDraft("d2", 2)},
        {makeRecord("t1", TransferPhase::offered), makeRecord("t2", TransferPhase::offered),
            makeRecord("t3", TransferPhase::saved)},
        *_storage);
    awaitResult(store.persist()); // the first write replaces the tables
    RawConnection raw(databasePath());
    // Marks every row as written; a row written again loses its mark.
    raw.exec("UPDATE transfer_records SET created_at_ms = -1;"
             "UPDATE transfer_drafts SET created_at_ms = -1;");

    FileTransferRecord::Changes changes;
    changes.phase = TransferPhase::sending;
    // Of the three transfers only t2 changes, and t4 below is new, so t1 and t3 keep their marks:
    // the count of 2. Of the drafts d1 is removed and d2 is left alone: the count of 1.
    store.upsertTransfer(store.findTransfer("t2")->copyWith(changes), effects.deleteIfExists());
    store.upsertTransfer(makeRecord("t4", TransferPhase::offered), effects.deleteIfExists());
    awaitResult(store.removeDraft("d1", effects.deleteDraftFiles()));
    awaitResult(store.persist());
    expectStored(store);
    QCOMPARE(raw.count("SELECT COUNT(*) FROM transfer_records WHERE created_at_ms = -1;"), 2);
    QCOMPARE(raw.count("SELECT COUNT(*) FROM transfer_drafts WHERE created_at_ms = -1;"), 1);

    // With nothing changed, a write touches no storage: not even a locked database fails it.
    raw.exec("BEGIN IMMEDIATE TRANSACTION;");
    awaitResult(store.persist());
    raw.exec("ROLLBACK;");
}

void TestSyncTransferStore::failedWriteKeepsItsChangesForTheNext()
{
    Effects effects;
    SyncTransferStore store(
        {makeDraft("d1", 1)}, {makeRecord("t1", TransferPhase::offered)}, *_storage);
    // Gets the first, table-replacing write out of the way, so the failure below hits a write of
    // changed rows.
    awaitResult(store.persist());
    RawConnection raw(databasePath());
    // An immediate transaction takes SQLite's write lock at once, so the store's own connection
    // cannot write until the rollback.
    raw.exec("BEGIN IMMEDIATE TRANSACTION;");
    FileTransferRecord::Changes changes;
    changes.phase = TransferPhase::sending;
    store.upsertTransfer(store.findTransfer("t1")->copyWith(changes), effects.deleteIfExists());
    store.addDraft(makeDraft("d2", 2));
    store.addDraft(makeDraft("d3", 3));
    QVERIFY_THROWS_EXCEPTION(RuntimeDatabaseError, awaitResult(store.persist()));
    raw.exec("ROLLBACK;");

    // A change made after the failure wins over the one the failed write took; the removal's
    // write also takes the transfer change that stayed noted.
    awaitResult(store.removeDraft("d3", effects.deleteDraftFiles()));
    // "d2" was added before the failed write and still arrives, while "d3", added then too, must
    // not come back after its removal.
    QCOMPARE(draftIds(awaitResult(_storage->readTransferDrafts())), QStringList({"d2", "d1"}));
    QCOMPARE(awaitResult(_storage->readTransfers()).first().phase, TransferPhase::sending);
    awaitResult(store.persist());
    expectStored(store);
}

void TestSyncTransferStore::clearHistoryKeepsDrafts()
{
    SyncTransferStore store({makeDraft("d", 5)},
        {makeRecord("t1", TransferPhase::saved), makeRecord("t2", TransferPhase::offered)},
        *_storage);
    // Every record goes, the offered one included, and the ids come back in list order. Drafts
    // stay until clear() is called.
    QCOMPARE(transferIds(store.clearHistory()), QStringList({"t1", "t2"}));
    QVERIFY(store.transfers().isEmpty());
    QCOMPARE(draftIds(store.drafts()), QStringList({"d"}));
    store.clear();
    QVERIFY(store.drafts().isEmpty());
}

void TestSyncTransferStore::expiryRemovesStaleUnfinishedEntries()
{
    constexpr qint64 kNow = 200'000'000;
    constexpr qint64 kCutoff = kNow - 86'400'000;
    // 25 hours is 90,000,000 ms, so stale entries date from 110,000,000, one hour before the
    // cutoff of 113,600,000. The fresh ones are a second old.
    const qint64 stale = kNow - 25 * 3'600'000;
    FileTransferRecord waiting = makeRecord("waiting", TransferPhase::waitingForAccept, stale,
        QStringLiteral("/incoming/waiting-a.bin"));
    // Only this record has a port and a token for a direct download, and it is the only one
    // expected to be unregistered.
    waiting.directDownloadPort = 7000;
    waiting.directDownloadToken = QStringLiteral("t");
    SyncTransferStore store({makeDraft("old", stale), makeDraft("fresh", kNow - 1000)},
        {waiting, makeRecord("saved", TransferPhase::saved, stale),
            makeRecord("failed", TransferPhase::failed, stale),
            makeRecord("running", TransferPhase::downloading, kNow - 1000)},
        *_storage);
    Effects effects;
    awaitResult(store.cleanupExpiredTransfers(
        kCutoff, effects.deleteDraftFiles(), effects.deleteIfExists(), effects.unregister()));

    QCOMPARE(draftIds(store.drafts()), QStringList({"fresh"}));
    // "saved" and "failed" are as old as "waiting" but finished, so they stay as history.
    // "running" is unfinished but recent.
    QCOMPARE(transferIds(store.transfers()), QStringList({"saved", "failed", "running"}));
    QCOMPARE(effects.deletedDrafts, QStringList({"old"}));
    QCOMPARE(effects.deletedPaths, QStringList({"/incoming/waiting-a.bin"}));
    QCOMPARE(effects.unregistered, QStringList({"waiting"}));
    QCOMPARE(draftIds(awaitResult(_storage->readTransferDrafts())), QStringList({"fresh"}));
    // The tables are already up to date without a call to persist, so the cleanup writes its own
    // removals.
    QCOMPARE(awaitResult(_storage->readTransfers()).size(), 3);
}

void TestSyncTransferStore::progress_data()
{
    QTest::addColumn<FileTransferRecord>("record");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("nowMs");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("expectedBytes");
    QTest::addColumn<std::optional<double>>("expectedSpeed");
    QTest::addColumn<std::optional<qint64>>("expectedEta");
    QTest::addColumn<qint64>("expectedSize");
    QTest::addColumn<qint64>("expectedStartedAtMs");

    const std::optional<double> noSpeed;
    const std::optional<qint64> noEta;
    const FileTransferRecord fresh = makeRecord("t", TransferPhase::downloading);

    // There is no earlier report to measure from, so no speed or time left results. The start time
    // becomes this report's time, and the given total replaces the record's size of 10,000,000.
    QTest::newRow("first report") << fresh << qint64(300'000) << qint64(5'000) << qint64(1'000'000)
                                  << qint64(300'000) << noSpeed << noEta << qint64(1'000'000)
                                  << qint64(5'000);

    FileTransferRecord running = fresh;
    running.bytesTransferred = 500'000;
    running.progressStartedAtMs = 0;
    running.lastProgressAtMs = 1'000;
    running.smoothedBytesPerSec = 1e6;
    // No new bytes means no new sample, so the old speed stays and still gives a time left:
    // (10,000,000 - 500,000) / 1,000,000 per second is 9,500 ms.
    QTest::newRow("no growth keeps the speed")
        << running << qint64(500'000) << qint64(2'000) << qint64(10'000'000) << qint64(500'000)
        << std::optional<double>(1e6) << std::optional<qint64>(9'500) << qint64(10'000'000)
        << qint64(0);
    // A zero interval cannot give a rate. The bytes still advance, but only 1,000 ms have passed
    // since the start, so no time left is given.
    QTest::newRow("no time passed keeps the speed")
        << running << qint64(900'000) << qint64(1'000) << qint64(10'000'000) << qint64(900'000)
        << std::optional<double>(1e6) << noEta << qint64(10'000'000) << qint64(0);
    // sample 1.5e6: 0.2 * 1.5e6 + 0.8 * 1e6 = 1.1e6; (10e6 - 2e6) / 1.1e6 s = 7272.7 ms
    QTest::newRow("smoothed") << running << qint64(2'000'000) << qint64(2'000) << qint64(10'000'000)
                              << qint64(2'000'000) << std::optional<double>(1.1e6)
                              << std::optional<qint64>(7'273) << qint64(10'000'000) << qint64(0);

    FileTransferRecord early = running;
    // 2,000 - 600 is 1,400 ms since the start. That withholds the time left, while the speed is
    // still smoothed to 1.1e6.
    early.progressStartedAtMs = 600;
    QTest::newRow("before 1500 ms")
        << early << qint64(2'000'000) << qint64(2'000) << qint64(10'000'000) << qint64(2'000'000)
        << std::optional<double>(1.1e6) << noEta << qint64(10'000'000) << qint64(600);

    FileTransferRecord few = fresh;
    few.bytesTransferred = 100'000;
    few.progressStartedAtMs = 0;
    few.lastProgressAtMs = 1'000;
    // One byte short of the limit, with 2,000 ms elapsed, so the byte count alone withholds the
    // time left. With no earlier speed the first sample is taken unsmoothed: 262,143 - 100,000
    // bytes in one second.
    QTest::newRow("below 262,144 bytes")
        << few << qint64(262'143) << qint64(2'000) << qint64(10'000'000) << qint64(262'143)
        << std::optional<double>(162'143.0) << noEta << qint64(10'000'000) << qint64(0);

    // 2,000 bytes per second and 5 bytes left: 2.5 ms, a half, rounded away from zero.
    FileTransferRecord slow = fresh;
    slow.bytesTransferred = 300'000;
    slow.progressStartedAtMs = 0;
    slow.lastProgressAtMs = 1'000;
    QTest::newRow("half rounds away from zero")
        << slow << qint64(302'000) << qint64(2'000) << qint64(302'005) << qint64(302'000)
        << std::optional<double>(2'000.0) << std::optional<qint64>(3) << qint64(302'005)
        << qint64(0);
    // Nothing remains, so the time left is 0 and present, which differs from the absent value used
    // when no estimate can be made.
    QTest::newRow("finished") << slow << qint64(400'000) << qint64(2'000) << qint64(400'000)
                              << qint64(400'000) << std::optional<double>(100'000.0)
                              << std::optional<qint64>(0) << qint64(400'000) << qint64(0);

    FileTransferRecord sized = fresh;
    sized.fileSizeBytes = 1234;
    // A total of 0 leaves the stored size alone, yet the bytes are still limited to that total, so
    // the 500 reported become 0.
    QTest::newRow("total of 0 keeps the size")
        << sized << qint64(500) << qint64(10) << qint64(0) << qint64(0) << noSpeed << noEta
        << qint64(1234) << qint64(10);
    QTest::newRow("negative bytes") << fresh << qint64(-5) << qint64(10) << qint64(100) << qint64(0)
                                    << noSpeed << noEta << qint64(100) << qint64(10);
    QTest::newRow("beyond the total")
        << fresh << qint64(900) << qint64(10) << qint64(100) << qint64(100) << noSpeed << noEta
        << qint64(100) << qint64(10);
}

void TestSyncTransferStore::progress()
{
    QFETCH(FileTransferRecord, record);
    QFETCH(qint64, bytes);
    QFETCH(qint64, nowMs);
    QFETCH(qint64, total);
    QFETCH(qint64, expectedBytes);
    QFETCH(std::optional<double>, expectedSpeed);
    QFETCH(std::optional<qint64>, expectedEta);
    QFETCH(qint64, expectedSize);
    QFETCH(qint64, expectedStartedAtMs);

    const FileTransferRecord result
        = SyncTransferStore::recordProgress(record, bytes, nowMs, total);
    QCOMPARE(result.bytesTransferred, expectedBytes);
    QCOMPARE(result.smoothedBytesPerSec.has_value(), expectedSpeed.has_value());
    // The smoothed value is a floating-point sum, so it is compared with a relative tolerance.
    // That comparison does not suit an expected value of 0, which no row uses.
    if (expectedSpeed)
        QVERIFY(qFuzzyCompare(*result.smoothedBytesPerSec, *expectedSpeed));
    QCOMPARE(result.etaMs, expectedEta);
    QCOMPARE(result.fileSizeBytes, expectedSize);
    QCOMPARE(result.progressStartedAtMs, std::optional<qint64>(expectedStartedAtMs));
    QCOMPARE(result.lastProgressAtMs, std::optional<qint64>(nowMs));
    QCOMPARE(result.updatedAtMs, nowMs);
    QCOMPARE(result.phase, record.phase);
}

void TestSyncTransferStore::steadyRateGivesTimeToFinishOnlyWhenSettled()
{
    // 1,000,000 bytes per second in reports every 250 ms, on a manual clock.
    ManualClock clock(0);
    FileTransferRecord record = makeRecord("t", TransferPhase::downloading);
    qint64 bytes = 0;
    std::optional<qint64> firstEtaAtMs;
    // Reports run from 0 to 3,000 ms. Bytes and clock advance together, so each sample is 250,000
    // bytes in 0.25 s and smoothing leaves the speed at 1e6.
    while (clock.nowMs() <= 3'000) {
        record = SyncTransferStore::recordProgress(record, bytes, clock.nowMs(), 10'000'000);
        if (record.etaMs && !firstEtaAtMs) {
            firstEtaAtMs = clock.nowMs();
            // At 1,500 ms, 1,500,000 bytes are done and 8,500,000 remain at 1,000,000 per second.
            // The byte limit was passed at 500 ms, so it is the elapsed time that settles when the
            // first estimate appears.
            QCOMPARE(*record.etaMs, 8'500);
        }
        clock.advanceMs(250);
        bytes += 250'000;
    }
    QCOMPARE(firstEtaAtMs, std::optional<qint64>(1'500));
    QVERIFY(qFuzzyCompare(*record.smoothedBytesPerSec, 1e6));
}

QTEST_GUILESS_MAIN(TestSyncTransferStore)
#include "tst_sync_transfer_store.moc"
