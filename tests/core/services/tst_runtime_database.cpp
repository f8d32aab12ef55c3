/*
 * Runs RuntimeDatabase against a real SQLite file that is opened anew for each test inside an
 * isolated environment. The tests write through its public methods and read back through the same
 * object, and where it matters what is really stored they look through a second, raw connection,
 * which sees committed data only. The peers, history, drafts and transfers lists share two
 * data-driven tests, which take their save and read methods as function values. The outbox tests
 * follow deliveries from queueing through failure and acknowledgement to removal, and check which
 * marks are held back and which write commits them. The rest cover expiry of seen ids, clearing,
 * reopening, values of the wrong storage class, and errors on a closed or locked database.
 */
#include "core/services/runtime_database.h"
#include "support/raw_sqlite_connection.h"
#include "support/test_support.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

using namespace paxlume;
using paxlume::test::RawConnection;

namespace {

using ListSave = std::function<void(RuntimeDatabase &, const QList<JsonRuntimeRow> &)>;
using ListRead = std::function<QList<JsonRuntimeRow>(RuntimeDatabase &)>;
using DatabaseRead = std::function<void(RuntimeDatabase &)>;

// The JSON is derived from the key, so row("d", 5) carries {"id":"d"} and a test can tell whose
// data came back. Leaving out updatedAtMs passes no update time at all, which is not the same as
// passing 0.
JsonRuntimeRow row(const char *key, qint64 timeMs, std::optional<qint64> updatedAtMs = {})
{
    return JsonRuntimeRow {QString::fromLatin1(key),
        QStringLiteral(R"({"id":"%1"})").arg(QString::fromLatin1(key)), timeMs, updatedAtMs};
}

// Keeps the order of the rows, so one comparison checks both which rows were read and how they
// were sorted.
QStringList keysOf(const QList<JsonRuntimeRow> &rows)
{
    QStringList keys;
    for (const auto &entry : rows)
        keys.append(entry.key);
    return keys;
}

// Names each delivery by event and recipient, such as "e1/peer-a", in the order read. Neither part
// alone would do, since one event goes to several peers and one peer gets several events.
QStringList deliveryKeys(const QList<PendingClipboardDelivery> &deliveries)
{
    QStringList keys;
    for (const auto &delivery : deliveries)
        keys.append(delivery.eventId + QLatin1Char('/') + delivery.peerDeviceId);
    return keys;
}

// The mask drops the file type bits, so a regular file's 0100600 becomes 0600. A failed stat gives
// -1, which no masked mode can equal, so a missing file fails the comparison instead of passing by
// chance.
int permissionBits(const QString &path)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 0777);
}

} // namespace

// QTest keeps column values as meta-type data, so these types must be registered before addColumn
// and QFETCH can use them. The macro has to stand at global scope, hence its place after the
// unnamed namespace.
Q_DECLARE_METATYPE(ListSave)
Q_DECLARE_METATYPE(ListRead)
Q_DECLARE_METATYPE(DatabaseRead)

class TestRuntimeDatabase : public QObject {
    Q_OBJECT

private:
    // Declared before the database because members are destroyed in reverse order: even without
    // cleanup(), the connection would go before the environment that holds its file.
    std::unique_ptr<test::IsolatedEnvironment> _env;
    std::unique_ptr<RuntimeDatabase> _db;

    // Pairs the save and the read of one table per row. std::function accepts the member function
    // pointers and takes the database as its first argument, so the tests call save(*_db, rows)
    // without knowing the table.
    void addListColumns()
    {
        QTest::addColumn<ListSave>("save");
        QTest::addColumn<ListRead>("read");
        QTest::newRow("peers") << ListSave(&RuntimeDatabase::savePeers)
                               << ListRead(&RuntimeDatabase::readPeers);
        QTest::newRow("history") << ListSave(&RuntimeDatabase::saveHistory)
                                 << ListRead(&RuntimeDatabase::readHistory);
        QTest::newRow("drafts") << ListSave(&RuntimeDatabase::saveDrafts)
                                << ListRead(&RuntimeDatabase::readDrafts);
        QTest::newRow("transfers") << ListSave(&RuntimeDatabase::saveTransfers)
                                   << ListRead(&RuntimeDatabase::readTransfers);
    }

private Q_SLOTS:
    // QTest calls this before each test function and again for each data row, so nothing is
    // carried over. The environment must exist first, because create() puts its file under the
    // application data location, which has to lie inside the environment's root.
    void init()
    {
        _env = std::make_unique<test::IsolatedEnvironment>();
        _db = RuntimeDatabase::create();
    }
    void cleanup()
    {
        // Reverse of init(): the connection is given up while the environment its file lives in
        // still exists.
        _db.reset();
        _env.reset();
    }

    void fileModesAndLocation()
    {
        const QFileInfo file(_db->filePath());
        QCOMPARE(file.fileName(), QStringLiteral("paxlume_runtime.db"));
        QCOMPARE(
            file.absolutePath(), QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
        QVERIFY(file.absolutePath().startsWith(_env->root()));
        _db->saveState(QStringLiteral("k"), QStringLiteral("v")); // makes the -wal and -shm
        // The directory is checked as well as the files: 0700 keeps other users from listing or
        // entering it.
        QCOMPARE(permissionBits(file.absolutePath()), 0700);
        // The side files have to be checked while the connection is open, since SQLite normally
        // deletes them when the last connection to a WAL database closes.
        for (const char *suffix : {"", "-wal", "-shm"})
            QCOMPARE(permissionBits(_db->filePath() + QLatin1String(suffix)), 0600);
    }

    void listsReplaceAndOrder_data() { addListColumns(); }
    void listsReplaceAndOrder()
    {
        QFETCH(ListSave, save);
        QFETCH(ListRead, read);
        QVERIFY(read(*_db).isEmpty());
        // Created and updated times are equal here so that one expectation fits the four tables,
        // although transfers sort by update time. The newest comes first: 30, 20, 10 reads as b,
        // c, a.
        save(*_db, {row("a", 10, 10), row("b", 30, 30), row("c", 20, 20)});
        QCOMPARE(keysOf(read(*_db)), (QStringList {"b", "c", "a"}));
        // Saving is a replacement, not a merge: a, b and c are gone afterwards though the new list
        // never mentions them.
        save(*_db, {row("d", 5, 5)});
        const auto rows = read(*_db);
        QCOMPARE(keysOf(rows), QStringList {"d"});
        QCOMPARE(rows.first().data, QStringLiteral(R"({"id":"d"})"));
        QCOMPARE(rows.first().createdAtMs, 5);
        // An empty list is a valid replacement and empties the table; it is not taken as nothing
        // to do.
        save(*_db, {});
        QVERIFY(read(*_db).isEmpty());
    }

    void listReplacementIsAtomic_data() { addListColumns(); }
    void listReplacementIsAtomic()
    {
        QFETCH(ListSave, save);
        QFETCH(ListRead, read);
        save(*_db, {row("old", 1, 1)});
        // The key x appears twice, so the save fails on the third row, after two rows that are
        // fine by themselves. Reading back just "old" shows that neither the removal of the old
        // rows nor the inserts of x and y were kept.
        QVERIFY_THROWS_EXCEPTION(
            RuntimeDatabaseError, save(*_db, {row("x", 2, 2), row("y", 3, 3), row("x", 4, 4)}));
        QCOMPARE(keysOf(read(*_db)), QStringList {"old"});
        // The failed transaction is gone: the connection takes new writes.
        save(*_db, {row("new", 5, 5)});
        QCOMPARE(keysOf(read(*_db)), QStringList {"new"});
    }

    void transferChangesTouchOnlyTheirRows()
    {
        _db->saveDrafts({row("d1", 1), row("d2", 2)});
        _db->saveTransfers({row("t1", 1, 10), row("t2", 2, 20), row("t3", 3, 30)});
        JsonRowChanges drafts;
        drafts.upserted = {row("d3", 3)};
        // Removing a key that has no row is not an error, so a caller need not know what is
        // stored.
        drafts.removedKeys = {QStringLiteral("d1"), QStringLiteral("absent")};
        JsonRuntimeRow changed = row("t1", 1, 40);
        changed.data = QStringLiteral(R"({"id":"t1","v":2})");
        JsonRowChanges transfers;
        transfers.upserted = {changed, row("t4", 4)};
        transfers.removedKeys = {QStringLiteral("t3")};
        _db->saveTransferChanges(drafts, transfers);

        // Drafts had d1 and d2; d1 is removed and d3 added, which leaves d3 (3) before d2 (2). d2
        // is named in neither list and so keeps its row.
        QCOMPARE(keysOf(_db->readDrafts()), (QStringList {"d3", "d2"}));
        const auto rows = _db->readTransfers();
        // The update moves t1 from 10 to 40 and so from last place to first. t3 is removed, and t4
        // sorts by 4, giving 40, 20, 4.
        QCOMPARE(keysOf(rows), (QStringList {"t1", "t2", "t4"}));
        QCOMPARE(rows[0].data, changed.data);
        QCOMPARE(rows[0].updatedAtMs, std::optional<qint64>(40));
        QCOMPARE(rows[2].updatedAtMs, std::optional<qint64>(4)); // none given: its created time

        // Rows of equal time read in the list's order; a row added in front later reads first.
        _db->saveDrafts({row("b", 7), row("a", 7), row("c", 7)});
        JsonRowChanges front;
        // The times are all 7, so position alone decides. f2 and f1 are new and go in front in the
        // order given, while a already has a row and keeps its place between b and c.
        front.upserted = {row("f2", 7), row("f1", 7), row("a", 7)};
        _db->saveTransferChanges(front, {});
        QCOMPARE(keysOf(_db->readDrafts()), (QStringList {"f2", "f1", "b", "a", "c"}));

        // A whole replacement of one table leaves the other as it is.
        JsonRowChanges whole;
        whole.replaceAll = true;
        whole.upserted = {row("d9", 9)};
        _db->saveTransferChanges(whole, {});
        QCOMPARE(keysOf(_db->readDrafts()), QStringList {"d9"});
        // Still t1, t2 and t4: replaceAll belongs to one JsonRowChanges, and an empty one for
        // transfers means no change rather than an empty table.
        QCOMPARE(_db->readTransfers().size(), 3);
    }

    // The draft changes are valid and only the transfer changes fail, so finding d1 again and no
    // d2 shows that both tables share one transaction.
    void transferChangesAreOneTransaction()
    {
        _db->saveDrafts({row("d1", 1)});
        _db->saveTransfers({row("t1", 1, 1)});
        JsonRowChanges drafts;
        drafts.upserted = {row("d2", 2)};
        drafts.removedKeys = {QStringLiteral("d1")};
        JsonRowChanges transfers;
        transfers.replaceAll = true;
        transfers.upserted = {row("x", 1, 1), row("x", 2, 2)}; // the second insert fails
        QVERIFY_THROWS_EXCEPTION(RuntimeDatabaseError, _db->saveTransferChanges(drafts, transfers));
        QCOMPARE(keysOf(_db->readDrafts()), QStringList {"d1"});
        QCOMPARE(keysOf(_db->readTransfers()), QStringList {"t1"});
    }

    void emptyTransferChangesTouchNothing()
    {
        // Not even a transaction: a database locked by another connection is not written to.
        RawConnection other(_db->filePath());
        // Takes SQLite's single write lock. Any write by the database under test would now throw,
        // as busyDatabaseFailsAtOnce() shows, and an exception escaping here would fail the test.
        other.exec("BEGIN IMMEDIATE TRANSACTION;");
        _db->saveTransferChanges({}, {});
        other.exec("ROLLBACK;");
    }

    void transfersUseTheirUpdateTime()
    {
        // Created and updated times are chosen to disagree. By creation the order would be early
        // (700), plain (500), late (100); by update time it is late (900), early (800), then
        // plain, which falls back to its created 500.
        _db->saveTransfers({row("late", 100, 900), row("plain", 500), row("early", 700, 800)});
        const auto rows = _db->readTransfers();
        QCOMPARE(keysOf(rows), (QStringList {"late", "early", "plain"}));
        QCOMPARE(rows[0].createdAtMs, 100);
        QCOMPARE(rows[0].updatedAtMs, std::optional<qint64>(900));
        QCOMPARE(rows[2].updatedAtMs, std::optional<qint64>(500));
    }

    void runtimeValues()
    {
        QCOMPARE(_db->readState(QStringLiteral("pending_event")), std::nullopt);
        _db->saveState(QStringLiteral("pending_event"), QStringLiteral("one"));
        // Saving an existing key overwrites its value, so no removal is needed in between.
        _db->saveState(QStringLiteral("pending_event"), QStringLiteral("two"));
        QCOMPARE(_db->readState(QStringLiteral("pending_event")), QStringLiteral("two"));
        _db->removeState(QStringLiteral("pending_event"));
        QCOMPARE(_db->readState(QStringLiteral("pending_event")), std::nullopt);
    }

    // Without its indexes the due read scans and sorts the whole outbox (146 ms for 500,000
    // deliveries); with them it walks the events oldest first and stops at its limit.
    void outboxReadsUseIndexes()
    {
        _db->queueClipboardEvent(row("e1", 10, 10), {QStringLiteral("p1")});
        RawConnection raw(_db->filePath());
        // The plans are taken from the SQL constants that RuntimeDatabase itself publishes, so a
        // change to either query or its indexes is checked here without a copy of the text.
        const QStringList due = raw.plan(RuntimeDatabase::kDueClipboardDeliveriesSql);
        // The plan lines are joined because the index name is only part of a line, and contains()
        // on a joined string looks for a substring.
        QVERIFY2(due.join(QLatin1Char('\n'))
                     .contains(QLatin1String("clipboard_outbox_events_by_created_at")),
            qPrintable(due.join(QLatin1String(" | "))));
        // Here contains() runs on the list and so compares whole entries: the plan must have no
        // line that is exactly this text, which SQLite reports when it sorts the rows itself
        // instead of reading them in index order.
        QVERIFY2(!due.contains(QLatin1String("USE TEMP B-TREE FOR ORDER BY")),
            qPrintable(due.join(QLatin1String(" | "))));
        const QStringList next = raw.plan(RuntimeDatabase::kNextClipboardAttemptOfPeersSql);
        QVERIFY2(next.join(QLatin1Char('\n'))
                     .contains(QLatin1String("clipboard_outbox_deliveries_by_peer")),
            qPrintable(next.join(QLatin1String(" | "))));
        // A delivery being attempted does not make the next attempt due at once.
        QCOMPARE(_db->readNextClipboardAttemptAtMs({QStringLiteral("p1")}), 0);
        _db->markClipboardDeliveryInFlight(QStringLiteral("e1"), 20, QStringLiteral("p1"));
        QCOMPARE(_db->readNextClipboardAttemptAtMs({QStringLiteral("p1")}), std::nullopt);
        // The call without peers does count the delivery in flight and returns its unchanged next
        // attempt of 0, while the call with peers leaves it out.
        QCOMPARE(_db->readNextClipboardAttemptAtMs(), 0);
    }

    void outboxScenario()
    {
        const QString e1 = QStringLiteral("e1"), e2 = QStringLiteral("e2");
        const QString a = QStringLiteral("peer-a"), b = QStringLiteral("peer-b");
        QCOMPARE(_db->readNextClipboardAttemptAtMs(), std::nullopt);
        // e2 is queued first but is newer: order follows the event time.
        _db->queueClipboardEvent(row("e2", 2000), {b, a});
        _db->queueClipboardEvent(row("e1", 1000), {a, b});
        QCOMPARE(_db->readOldestPendingClipboardEvent()->key, e1);
        QCOMPARE(_db->readNextClipboardAttemptAtMs(), std::optional<qint64>(0));
        // New deliveries start with a next attempt of 0 and so are due at time 0, whatever the
        // event's own time. Within an event they are sorted by peer id: e2 was queued for b, then
        // a, yet peer-a reads first.
        auto due = _db->readDueClipboardDeliveries(0);
        QCOMPARE(
            deliveryKeys(due), (QStringList {"e1/peer-a", "e1/peer-b", "e2/peer-a", "e2/peer-b"}));
        QCOMPARE(due.first().data, QStringLiteral(R"({"id":"e1"})"));
        QCOMPARE(due.first().attemptCount, 0);
        QCOMPARE(due.first().lastError, std::nullopt);

        // In flight keeps its next attempt, so it stays due.
        _db->markClipboardDeliveryInFlight(e1, 3000, a);
        QCOMPARE(_db->readDueClipboardDeliveries(3000).size(), 4);

        // Failed with a next attempt: due exactly then, not a millisecond before.
        _db->markClipboardDeliveryFailed(1, e1, QStringLiteral("timeout"), 5000, 3000, a);
        QCOMPARE(deliveryKeys(_db->readDueClipboardDeliveries(4999)),
            (QStringList {"e1/peer-b", "e2/peer-a", "e2/peer-b"}));
        due = _db->readDueClipboardDeliveries(5000);
        QCOMPARE(due.first().peerDeviceId, a);
        QCOMPARE(due.first().attemptCount, 1);
        QCOMPARE(due.first().lastError, QStringLiteral("timeout"));

        // Acknowledged by one recipient: the event and both rows stay.
        _db->markClipboardDeliveryAcked(e1, 6000, b);
        QCOMPARE(deliveryKeys(_db->readDueClipboardDeliveries(9000)),
            (QStringList {"e1/peer-a", "e2/peer-a", "e2/peer-b"}));
        QCOMPARE(_db->readOldestPendingClipboardEvent()->key, e1);

        // Re-queueing replaces the JSON and time, keeps the acknowledged row acknowledged and adds
        // only the new recipient.
        _db->queueClipboardEvent(
            JsonRuntimeRow {e1, QStringLiteral(R"({"id":"e1","v":2})"), 1500, {}},
            {a, b, QStringLiteral("peer-c")});
        due = _db->readDueClipboardDeliveries(9000);
        // The new time 1500 is still below e2's 2000, so e1 stays in front. peer-b is absent
        // because its acknowledgement outlived the re-queueing.
        QCOMPARE(
            deliveryKeys(due), (QStringList {"e1/peer-a", "e1/peer-c", "e2/peer-a", "e2/peer-b"}));
        // A count of 1 shows that peer-a's row was kept with its history; a recreated row would
        // start at 0 again.
        QCOMPARE(due.first().attemptCount, 1);
        QCOMPARE(due.first().data, QStringLiteral(R"({"id":"e1","v":2})"));
        QCOMPARE(_db->readNextClipboardAttemptAtMs(), std::optional<qint64>(0));

        // The other recipients acknowledge: e1 goes with every row of it.
        _db->markClipboardDeliveryAcked(e1, 7000, a);
        // Two of three recipients have acknowledged at this point. peer-c is still pending, and
        // that alone keeps the event.
        QCOMPARE(_db->readOldestPendingClipboardEvent()->key, e1);
        _db->markClipboardDeliveryAcked(e1, 7000, QStringLiteral("peer-c"));
        QCOMPARE(_db->readOldestPendingClipboardEvent()->key, e2);
        RawConnection raw(_db->filePath());
        QCOMPARE(
            raw.count("SELECT COUNT(*) FROM clipboard_outbox_deliveries WHERE event_id='e1'"), 0);

        // Marking a row that does not exist leaves it absent.
        _db->markClipboardDeliveryFailed(1, e1, QStringLiteral("x"), 0, 0, a);
        QCOMPARE(
            raw.count("SELECT COUNT(*) FROM clipboard_outbox_deliveries WHERE event_id='e1'"), 0);

        _db->markClipboardDeliveryFailed(3, e2, QStringLiteral("x"), 9000, 8000, a);
        _db->markClipboardDeliveryFailed(2, e2, QStringLiteral("x"), 8500, 8000, b);
        // The smallest next attempt wins across deliveries: of 9000 for peer-a and 8500 for peer-b
        // it is 8500.
        QCOMPARE(_db->readNextClipboardAttemptAtMs(), std::optional<qint64>(8500));
        // Among some peers only; ids are data, never SQL.
        QCOMPARE(_db->readNextClipboardAttemptAtMs({a}), std::optional<qint64>(9000));
        QCOMPARE(_db->readNextClipboardAttemptAtMs({a, b}), std::optional<qint64>(8500));
        QCOMPARE(_db->readNextClipboardAttemptAtMs({QStringLiteral("peer-x")}), std::nullopt);
        QCOMPARE(_db->readNextClipboardAttemptAtMs({QStringLiteral("') OR 1=1 --")}), std::nullopt);
        // An explicit empty list means among no peers and finds nothing. It must not be confused
        // with the call without arguments, which looks at every peer and would give 8500 here.
        QCOMPARE(_db->readNextClipboardAttemptAtMs(QStringList {}), std::nullopt);
        _db->markClipboardDeliveryAcked(e2, 9000, a);
        _db->markClipboardDeliveryAcked(e2, 9000, b);
        QCOMPARE(_db->readOldestPendingClipboardEvent(), std::nullopt);
        QCOMPARE(_db->readNextClipboardAttemptAtMs(), std::nullopt);
        QCOMPARE(raw.count("SELECT COUNT(*) FROM clipboard_outbox_events"), 0);
    }

    // A flush's marks are held: its own reads see them at once, but they are committed only
    // with the next write that is not held (here, a copied text), or when asked to.
    void flushMarksRideOnTheNextCommit()
    {
        const QString a = QStringLiteral("peer-a");
        const QString b = QStringLiteral("peer-b");
        const QString e1 = QStringLiteral("e1");
        const QString e2 = QStringLiteral("e2");
        _db->queueClipboardEvent(row("e1", 1000), {a, b});
        _db->queueClipboardEvent(row("e2", 2000), {a});
        // Stored so that the steps below can show when it goes: it stays while a delivery is
        // pending and is dropped with the last acknowledgement.
        _db->saveState(QStringLiteral("pending_event"), QStringLiteral(R"({"id":"old"})"));
        RawConnection raw(_db->filePath());
        // A lookup of a seen id learns when the first one expires.
        QVERIFY(!_db->hasDedupeEntry(QStringLiteral("unknown"), 0));

        // Taken after the setup writes, which commit on their own, so the later comparisons count
        // commits from here.
        const qint64 commits = _db->commitCount();
        _db->markClipboardDeliveriesInFlight({{e1, a}, {e1, b}, {e2, a}}, 3000);
        // Each outcome holds the event and peer, the time, and whether it was acknowledged. A
        // failure adds the attempt count, the error and the next attempt, here 1,
        // transport_timeout and 6100.
        _db->recordClipboardDeliveryOutcomes({{{e1, a}, 4000, true},
            {{e1, b}, 4100, false, 1, QStringLiteral("transport_timeout"), 6100},
            {{e2, a}, 4200, true}});
        // A prune that finds nothing expired writes nothing, so the marks stay held.
        _db->pruneDedupeEntries(3000);
        QCOMPARE(_db->commitCount(), commits);
        QVERIFY(_db->hasHeldWrites());
        const auto due = _db->readDueClipboardDeliveries(6100);
        // In the connection's own view two of the three deliveries are acknowledged and e1/peer-b
        // has failed. It is due at 6100 but not at 6099.
        QCOMPARE(deliveryKeys(due), (QStringList {"e1/peer-b"}));
        QCOMPARE(due.first().attemptCount, 1);
        QCOMPARE(due.first().lastError, QStringLiteral("transport_timeout"));
        QVERIFY(_db->readDueClipboardDeliveries(6099).isEmpty());
        // Nothing of it is stored yet.
        QCOMPARE(raw.count("SELECT COUNT(*) FROM clipboard_outbox_events"), 2);
        // The raw connection still finds the three deliveries as they were queued, because neither
        // the in-flight marks nor the outcomes have been committed.
        QCOMPARE(raw.count("SELECT COUNT(*) FROM clipboard_outbox_deliveries "
                           "WHERE status='pending'"),
            3);

        // The next event's commit takes the marks along: one commit for all of it.
        JsonRowChanges history;
        history.upserted.append(row("h3", 5000));
        // One call stores the seen id with its expiry, the history change and the outbox event
        // with its recipients. The raw counts below look for each of these parts.
        _db->recordClipboardEvent(QStringLiteral("e3"), 90'000, history, row("e3", 5000), {a});
        QCOMPARE(_db->commitCount(), commits + 1);
        QVERIFY(!_db->hasHeldWrites());
        // Again 2, but not the same two: e2 left with its held acknowledgement and e3 came in,
        // while e1 still waits for peer-b.
        QCOMPARE(raw.count("SELECT COUNT(*) FROM clipboard_outbox_events"), 2);
        QCOMPARE(raw.count("SELECT COUNT(*) FROM clipboard_outbox_deliveries WHERE "
                           "event_id='e1' AND peer_device_id='peer-b' AND attempt_count=1"),
            1);
        QCOMPARE(raw.count("SELECT COUNT(*) FROM dedupe_entries WHERE entry_key='e3'"), 1);
        QCOMPARE(raw.count("SELECT COUNT(*) FROM history_entries WHERE event_id='h3'"), 1);
        // Something is still pending: the stored pending event stays.
        QVERIFY(_db->readState(QStringLiteral("pending_event")));

        _db->recordClipboardDeliveryOutcomes(
            {{{e1, b}, 7000, true}, {{QStringLiteral("e3"), a}, 7000, true}});
        // These outcomes finish the last two deliveries, so this object already sees an empty
        // outbox and no pending event, while the raw connection still counts two events until the
        // held writes are committed.
        QCOMPARE(_db->readOldestPendingClipboardEvent(), std::nullopt);
        QCOMPARE(_db->readState(QStringLiteral("pending_event")), std::nullopt);
        QCOMPARE(raw.count("SELECT COUNT(*) FROM clipboard_outbox_events"), 2);
        _db->commitHeldWrites();
        QCOMPARE(_db->commitCount(), commits + 2);
        QCOMPARE(raw.count("SELECT COUNT(*) FROM clipboard_outbox_events"), 0);
        QCOMPARE(raw.count("SELECT COUNT(*) FROM runtime_state WHERE key='pending_event'"), 0);

        // Held marks left at closing are committed then.
        _db->queueClipboardEvent(row("e4", 8000), {a});
        _db->markClipboardDeliveriesInFlight({{QStringLiteral("e4"), a}}, 8000);
        _db->close();
        // The raw connection is independent of the closed one and can still read the file. Finding
        // in_flight there means close() wrote the held mark instead of rolling it back.
        QCOMPARE(raw.count("SELECT COUNT(*) FROM clipboard_outbox_deliveries "
                           "WHERE status='in_flight'"),
            1);
    }

    // A write that fails while marks are held undoes only itself.
    void failedWriteKeepsTheHeldMarks()
    {
        const QString a = QStringLiteral("peer-a");
        _db->queueClipboardEvent(row("e1", 1000), {a});
        RawConnection raw(_db->filePath());
        // Makes any insert into the drafts table fail. SQLite's ABORT undoes the failing statement
        // but leaves the surrounding transaction open, so the held marks are still there to be
        // kept or lost by how the database handles the error.
        raw.exec("CREATE TRIGGER refuse_drafts BEFORE INSERT ON transfer_drafts "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        _db->recordClipboardDeliveryOutcomes(
            {{{QStringLiteral("e1"), a}, 2000, false, 1, QStringLiteral("push_failed"), 9000}});
        QVERIFY_THROWS_EXCEPTION(RuntimeDatabaseError, _db->saveDrafts({row("d", 1)}));
        QVERIFY(_db->hasHeldWrites());
        QVERIFY(_db->readDrafts().isEmpty());
        // Tells whether the mark survived: with it the next attempt is 9000, so nothing is due at
        // 8999. Had it been undone, the delivery would be due with its initial 0.
        QVERIFY(_db->readDueClipboardDeliveries(8999).isEmpty());
        _db->commitHeldWrites();
        QCOMPARE(raw.count("SELECT COUNT(*) FROM clipboard_outbox_deliveries "
                           "WHERE attempt_count=1"),
            1);
    }

    void outboxEventWithoutRecipients()
    {
        // The event row is stored even without recipients, as the count of 2 below shows, but the
        // reads pass over it because it has no pending delivery.
        _db->queueClipboardEvent(row("lonely", 1000), {});
        QCOMPARE(_db->readOldestPendingClipboardEvent(), std::nullopt);
        QVERIFY(_db->readDueClipboardDeliveries(1000).isEmpty());
        _db->queueClipboardEvent(row("kept", 2000), {QStringLiteral("b")});
        RawConnection raw(_db->filePath());
        QCOMPARE(raw.count("SELECT COUNT(*) FROM clipboard_outbox_events"), 2);
        // Removing any peer's deliveries sweeps events left with none.
        _db->removeClipboardDeliveriesForPeer(QStringLiteral("nobody"));
        QCOMPARE(raw.count("SELECT COUNT(*) FROM clipboard_outbox_events"), 1);
        // This takes the last delivery of "kept", so the event goes in the same call.
        _db->removeClipboardDeliveriesForPeer(QStringLiteral("b"));
        QCOMPARE(raw.count("SELECT COUNT(*) FROM clipboard_outbox_events"), 0);
    }

    void outboxLimitIsBound()
    {
        QStringList peers;
        // The numbers are padded to three digits so that text order equals numeric order;
        // unpadded, p10 would sort before p2. With 250 deliveries due and a limit of 200, the last
        // one read is p199.
        for (int i = 0; i < 250; ++i)
            peers.append(QStringLiteral("p%1").arg(i, 3, 10, QLatin1Char('0')));
        _db->queueClipboardEvent(row("e", 1), peers);
        const auto due = _db->readDueClipboardDeliveries(0);
        QCOMPARE(due.size(), 200);
        QCOMPARE(due.last().peerDeviceId, QStringLiteral("p199"));
    }

    void dedupeBoundary()
    {
        const QString id = QStringLiteral("event-1");
        // The expiry comes first, then the id. An entry counts as seen while the time asked about
        // is below its expiry: yes at 999, no at 1000.
        _db->rememberDedupeEntry(1000, id);
        QVERIFY(_db->hasDedupeEntry(id, 999));
        QVERIFY(!_db->hasDedupeEntry(QStringLiteral("other"), 999));
        // At its expiry an entry is gone, and the lookup deletes it.
        QVERIFY(!_db->hasDedupeEntry(id, 1000));
        // At time 0 an entry with expiry 1000 would still count, so its absence proves that the
        // lookup before removed the row rather than merely ignoring it.
        QVERIFY(!_db->hasDedupeEntry(id, 0));
        // Remembering again moves the expiry, later or earlier.
        _db->rememberDedupeEntry(5000, id);
        _db->rememberDedupeEntry(3000, id);
        QVERIFY(_db->hasDedupeEntry(id, 2999));
        QVERIFY(!_db->hasDedupeEntry(id, 3000));
        _db->rememberDedupeEntry(100, QStringLiteral("a"));
        _db->rememberDedupeEntry(200, QStringLiteral("b"));
        // Pruning at 100 removes the entry that expires at 100 and keeps the one at 200, the same
        // boundary as the lookup. Both are then asked for at time 0, where a surviving row could
        // not be hidden by its expiry.
        _db->pruneDedupeEntries(100);
        QVERIFY(_db->hasDedupeEntry(QStringLiteral("b"), 0));
        QVERIFY(!_db->hasDedupeEntry(QStringLiteral("a"), 0));
    }

    void clearOperations_data()
    {
        // False clears the pairing data and leaves history, drafts and transfers; true clears
        // those as well. The other expectations are the same for both rows.
        QTest::addColumn<bool>("all");
        QTest::newRow("pairing data") << false;
        QTest::newRow("runtime data") << true;
    }
    void clearOperations()
    {
        QFETCH(bool, all);
        _db->savePeers({row("p", 1)});
        _db->saveHistory({row("h", 1)});
        _db->saveDrafts({row("d", 1)});
        _db->saveTransfers({row("t", 1, 2)});
        _db->queueClipboardEvent(row("e", 1), {QStringLiteral("p")});
        _db->rememberDedupeEntry(10'000, QStringLiteral("seen"));
        for (const char *key :
            {"connected_device_ids", "pending_event", "pending_remote_unpairs", "other_key"}) {
            // Three of these keys must be cleared in both cases; other_key stands for any state
            // that neither operation may touch.
            _db->saveState(QString::fromLatin1(key), QStringLiteral("[]"));
        }
        {
            // Plain SQL fills two tables that both operations must leave alone. The scope closes
            // this connection before the clearing starts.
            RawConnection raw(_db->filePath());
            raw.exec("INSERT INTO mixpanel_state (key, value) VALUES ('distinct', 'x');"
                     "INSERT INTO mixpanel_outbox (event_id, payload, created_at_ms) "
                     "VALUES ('m', '{}', 1);");
        }

        if (all)
            _db->clearRuntimeData();
        else
            _db->clearPairingData();

        QVERIFY(_db->readPeers().isEmpty());
        QCOMPARE(_db->readOldestPendingClipboardEvent(), std::nullopt);
        QCOMPARE(_db->readNextClipboardAttemptAtMs(), std::nullopt);
        // The entry expires at 10000, so at time 0 it would be found if its row were still there.
        QVERIFY(!_db->hasDedupeEntry(QStringLiteral("seen"), 0));
        for (const char *key : {"connected_device_ids", "pending_event", "pending_remote_unpairs"})
            QCOMPARE(_db->readState(QString::fromLatin1(key)), std::nullopt);
        QCOMPARE(_db->readState(QStringLiteral("other_key")), QStringLiteral("[]"));
        QCOMPARE(_db->readHistory().size(), all ? 0 : 1);
        QCOMPARE(_db->readDrafts().size(), all ? 0 : 1);
        QCOMPARE(_db->readTransfers().size(), all ? 0 : 1);
        RawConnection raw(_db->filePath());
        QCOMPARE(raw.count("SELECT COUNT(*) FROM clipboard_outbox_events"), 0);
        QCOMPARE(raw.count("SELECT COUNT(*) FROM mixpanel_state"), 1);
        QCOMPARE(raw.count("SELECT COUNT(*) FROM mixpanel_outbox"), 1);
    }

    void reopenKeepsRowsAndCascades()
    {
        _db->savePeers({row("p", 1)});
        _db->saveHistory({row("h", 1)});
        _db->queueClipboardEvent(row("e", 1), {QStringLiteral("a"), QStringLiteral("b")});
        _db->saveState(QStringLiteral("connected_device_ids"), QStringLiteral("[\"a\"]"));
        // Closing first matters: the assignment runs create() before it destroys the old object,
        // so without this two connections would be open on the file for a moment.
        _db->close();
        _db = RuntimeDatabase::create();
        QCOMPARE(keysOf(_db->readPeers()), QStringList {"p"});
        QCOMPARE(keysOf(_db->readHistory()), QStringList {"h"});
        QCOMPARE(_db->readDueClipboardDeliveries(0).size(), 2);
        QCOMPARE(_db->readState(QStringLiteral("connected_device_ids")), QStringLiteral("[\"a\"]"));
        // Foreign keys are on in the new connection: deleting the event takes its deliveries.
        RawConnection raw(_db->filePath());
        QCOMPARE(raw.text("PRAGMA journal_mode;"), QByteArray("wal"));
        _db->markClipboardDeliveryAcked(QStringLiteral("e"), 2, QStringLiteral("a"));
        // An acknowledged delivery keeps its row while another recipient is pending, so there are
        // still two. The last acknowledgement then removes the event, and both rows go with it.
        QCOMPARE(raw.count("SELECT COUNT(*) FROM clipboard_outbox_deliveries"), 2);
        _db->markClipboardDeliveryAcked(QStringLiteral("e"), 2, QStringLiteral("b"));
        QCOMPARE(raw.count("SELECT COUNT(*) FROM clipboard_outbox_deliveries"), 0);
    }

    void wrongStorageClassIsATypeError_data()
    {
        // Outside strict tables SQLite stores a value its column type cannot convert, so a raw
        // insert can leave text, a blob or a real where another class is expected. The inserts
        // without a column list also depend on the column order of these tables.
        QTest::addColumn<QByteArray>("corruption");
        QTest::addColumn<DatabaseRead>("read");
        QTest::newRow("peer time as text")
            << QByteArray("INSERT INTO peers VALUES ('p', 'soon', '{}');")
            << DatabaseRead([](RuntimeDatabase &db) { db.readPeers(); });
        QTest::newRow("history data as blob")
            << QByteArray("INSERT INTO history_entries VALUES ('h', 1, X'7B7D');")
            << DatabaseRead([](RuntimeDatabase &db) { db.readHistory(); });
        QTest::newRow("draft key as blob")
            << QByteArray("INSERT INTO transfer_drafts VALUES (X'07', 1, '{}');")
            << DatabaseRead([](RuntimeDatabase &db) { db.readDrafts(); });
        // The fraction is needed: an integer column would turn 2.0 into the integer 2, and the
        // read would find nothing wrong, while 2.5 stays a real.
        QTest::newRow("transfer update time as real")
            << QByteArray("INSERT INTO transfer_records VALUES ('t', 1, 2.5, '{}');")
            << DatabaseRead([](RuntimeDatabase &db) { db.readTransfers(); });
        QTest::newRow("runtime value as blob")
            << QByteArray("INSERT INTO runtime_state VALUES ('pending_event', X'00');")
            << DatabaseRead(
                   [](RuntimeDatabase &db) { db.readState(QStringLiteral("pending_event")); });
        // The event needs a pending delivery, since one without recipients is passed over and its
        // bad time would never be read.
        QTest::newRow("outbox event time as text")
            << QByteArray("INSERT INTO clipboard_outbox_events VALUES ('e', 'x', '{}');"
                          "INSERT INTO clipboard_outbox_deliveries (event_id, peer_device_id, "
                          "status, updated_at_ms) VALUES ('e', 'a', 'pending', 1);")
            << DatabaseRead([](RuntimeDatabase &db) { db.readOldestPendingClipboardEvent(); });
        // The columns left out take their defaults, and the delivery must be due at 10, or the
        // read would return no row and never reach the bad count.
        QTest::newRow("delivery attempt count as real")
            << QByteArray("INSERT INTO clipboard_outbox_events VALUES ('e', 1, '{}');"
                          "INSERT INTO clipboard_outbox_deliveries (event_id, peer_device_id, "
                          "status, attempt_count, updated_at_ms) VALUES ('e', 'a', 'pending', "
                          "0.5, 1);")
            << DatabaseRead([](RuntimeDatabase &db) { db.readDueClipboardDeliveries(10); });
        QTest::newRow("delivery last error as blob")
            << QByteArray("INSERT INTO clipboard_outbox_events VALUES ('e', 1, '{}');"
                          "INSERT INTO clipboard_outbox_deliveries (event_id, peer_device_id, "
                          "status, updated_at_ms, last_error) VALUES ('e', 'a', 'pending', 1, "
                          "X'00');")
            << DatabaseRead([](RuntimeDatabase &db) { db.readDueClipboardDeliveries(10); });
        QTest::newRow("next attempt as real")
            << QByteArray("INSERT INTO clipboard_outbox_events VALUES ('e', 1, '{}');"
                          "INSERT INTO clipboard_outbox_deliveries (event_id, peer_device_id, "
                          "status, next_attempt_at_ms, updated_at_ms) VALUES ('e', 'a', "
                          "'pending', 0.5, 1);")
            << DatabaseRead([](RuntimeDatabase &db) { db.readNextClipboardAttemptAtMs(); });
    }
    void wrongStorageClassIsATypeError()
    {
        QFETCH(QByteArray, corruption);
        QFETCH(DatabaseRead, read);
        {
            // The raw connection commits its insert and closes before the read, so the read finds
            // the bad row without meeting a lock.
            RawConnection raw(_db->filePath());
            raw.exec(corruption.constData());
        }
        // The macro accepts this type or one derived from it, so an error of a more general type
        // would fail the test.
        QVERIFY_THROWS_EXCEPTION(RuntimeDatabaseTypeError, read(*_db));
    }

    void closedDatabaseFails()
    {
        _db->close();
        QVERIFY(!_db->isOpen());
        QVERIFY_THROWS_EXCEPTION(RuntimeDatabaseError, _db->readPeers());
        QVERIFY_THROWS_EXCEPTION(
            RuntimeDatabaseError, _db->saveState(QStringLiteral("k"), QStringLiteral("v")));
        // Closing twice is allowed: the second call must not throw.
        _db->close();
    }

    void busyDatabaseFailsAtOnce()
    {
        RawConnection other(_db->filePath());
        other.exec("BEGIN IMMEDIATE TRANSACTION;");
        try {
            _db->saveHistory({row("h", 1)});
            // Reached only when the save did not throw. QFAIL records the failure and returns from
            // the test.
            QFAIL("a locked database was written");
        } catch (const RuntimeDatabaseError &error) {
            // SQLite's extended codes keep the primary code in the low byte, so the mask lets
            // variants through: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, which is
            // SQLITE_BUSY.
            QCOMPARE(error.sqliteCode() & 0xff, SQLITE_BUSY);
        }
        other.exec("ROLLBACK;");
        // The same save works once the lock is gone, so the failed attempt left no open
        // transaction behind on this connection.
        _db->saveHistory({row("h", 1)});
        QCOMPARE(_db->readHistory().size(), 1);
    }
};

// Runs the tests under a QCoreApplication, with no display needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestRuntimeDatabase)
#include "tst_runtime_database.moc"
