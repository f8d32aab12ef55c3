// Clipboard outbox benchmark.
//
// Backlog: one clipboard event queued for 50 peers, `rounds` times without delivering, then
// due-delivery reads over all the waiting rows (each read walks the events' time index and stops
// at its limit of 200). The reference is the same queueing written directly against the
// SQLite C API in the same invocation, so the printed ratio is the wrapper's own cost.
//
// Delivery: `deliveryRounds` rounds that each queue the event, read the due deliveries and mark
// every one in flight and then acknowledged, as the outbox flush does. Every mark is its own
// commit, so this phase mostly measures the file system's sync cost.
//
// Usage: bench_outbox [rounds [deliveryRounds]]   (defaults 10000 and 100). Prints costs per
// operation; never passes or fails.

#include "core/services/runtime_database.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace paxlume;
using Clock = std::chrono::steady_clock;

namespace {

// Both phases and the raw reference take their recipients from this one count, so the queue costs
// cover equal work: the default 10000 backlog rounds leave 500000 delivery rows on each side.
constexpr int kPeerCount = 50;

// Averages the time since `start` over `operations`, so 5000 us over 100 operations gives 50. The
// division is done in double, which keeps fractions of a microsecond.
double microsecondsSince(Clock::time_point start, int operations)
{
    const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return elapsed / operations;
}

// Numbers are padded to two digits, giving peer-00 to peer-49, so all ids have the same length.
QStringList peerIds()
{
    QStringList ids;
    for (int i = 0; i < kPeerCount; ++i)
        ids.append(QStringLiteral("peer-%1").arg(i, 2, 10, QLatin1Char('0')));
    return ids;
}

// Builds the same row for the same round, so the wrapper and the raw reference store identical
// text. The round serves as both key and creation time: round 7 gives key event-7 created at 7, so
// no two rounds of a run collide and times rise in queueing order.
JsonRuntimeRow eventRow(int round)
{
    const QString id = QStringLiteral("event-%1").arg(round);
    return JsonRuntimeRow {id,
        QStringLiteral(R"({"eventId":"%1","sourceDeviceId":"self",)"
                       R"("createdAtMs":%2,"text":"clipboard text of a )"
                       R"(typical length","textHash":"00","isSensitive":false,)"
                       R"("isManual":false})")
            .arg(id)
            .arg(round),
        round, {}};
}

// Works in its own database file, so the rows the backlog leaves waiting never show up in these
// reads. Only the three steps inside a round are timed; opening the database is not.
void delivery(const QString &folder, int rounds)
{
    auto db = RuntimeDatabase::openFile(QDir(folder).filePath(QStringLiteral("delivery.db")));
    const QStringList peers = peerIds();
    double queueUs = 0, readUs = 0, markUs = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        db->queueClipboardEvent(eventRow(round), peers);
        queueUs += microsecondsSince(start, 1);

        start = Clock::now();
        // The round number stands in for the current time and equals the creation time of the
        // event just queued, so no real clock enters the stored times.
        const auto due = db->readDueClipboardDeliveries(round);
        readUs += microsecondsSince(start, 1);

        // Each delivery read is marked twice, first all in flight, then all acknowledged. With 50
        // due that makes 100 marks, so the elapsed time is divided by twice the list's size.
        start = Clock::now();
        for (const auto &delivery : due)
            db->markClipboardDeliveryInFlight(delivery.eventId, round, delivery.peerDeviceId);
        for (const auto &delivery : due)
            db->markClipboardDeliveryAcked(delivery.eventId, round, delivery.peerDeviceId);
        markUs += microsecondsSince(start, int(due.size()) * 2);
    }
    std::printf("delivery, %d rounds of %d recipients:\n", rounds, kPeerCount);
    std::printf("  queue one event          %9.1f us\n", queueUs / rounds);
    std::printf("  read due deliveries      %9.1f us\n", readUs / rounds);
    // `markUs` already holds a cost per mark for each round, so dividing by the rounds gives the
    // mean of those averages.
    std::printf(
        "  mark one delivery        %9.1f us  (in flight or acknowledged)\n", markUs / rounds);
}

// The same two statements per event, in the same immediate transaction, without the wrapper.
double rawQueueMicroseconds(const QString &path, int rounds)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    // Foreign keys are a per-connection setting in SQLite. With them on, each delivery insert also
    // looks up its parent event, so the event row has to go in first.
    sqlite3_exec(db,
        "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"
        "CREATE TABLE e (event_id TEXT PRIMARY KEY, created_at_ms INTEGER NOT NULL, "
        "data TEXT NOT NULL);"
        "CREATE TABLE d (event_id TEXT NOT NULL, peer_device_id TEXT NOT NULL, "
        "status TEXT NOT NULL, attempt_count INTEGER NOT NULL DEFAULT 0, "
        "next_attempt_at_ms INTEGER NOT NULL DEFAULT 0, updated_at_ms INTEGER NOT "
        "NULL, acked_at_ms INTEGER, last_error TEXT, PRIMARY KEY (event_id, "
        "peer_device_id), FOREIGN KEY (event_id) REFERENCES e(event_id) ON DELETE "
        "CASCADE);",
        nullptr, nullptr, nullptr);
    sqlite3_stmt *insertEvent = nullptr;
    sqlite3_stmt *insertDelivery = nullptr;
    // Both statements are prepared once, before the clock starts, so parsing SQL is not part of
    // the cost per event.
    sqlite3_prepare_v2(db,
        "INSERT INTO e (event_id, created_at_ms, data) VALUES (?1, ?2, ?3) ON "
        "CONFLICT(event_id) DO UPDATE SET created_at_ms = excluded.created_at_ms, "
        "data = excluded.data;",
        -1, &insertEvent, nullptr);
    sqlite3_prepare_v2(db,
        "INSERT INTO d (event_id, peer_device_id, status, attempt_count, "
        "next_attempt_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON "
        "CONFLICT(event_id, peer_device_id) DO NOTHING;",
        -1, &insertDelivery, nullptr);
    QList<QByteArray> peers;
    for (const auto &peer : peerIds())
        peers.append(peer.toUtf8());

    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        // The row is built inside the timed loop because the wrapper's loop in `backlog` builds it
        // there too; moving it out of one loop alone would skew the ratio.
        const JsonRuntimeRow row = eventRow(round);
        const QByteArray id = row.key.toUtf8();
        const QByteArray data = row.data.toUtf8();
        // One transaction holds the event and its 50 deliveries, so 51 inserts share a single
        // commit.
        sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION;", nullptr, nullptr, nullptr);
        sqlite3_bind_text(insertEvent, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insertEvent, 2, row.createdAtMs);
        sqlite3_bind_text(insertEvent, 3, data.constData(), int(data.size()), SQLITE_TRANSIENT);
        sqlite3_step(insertEvent);
        // A stepped statement must be reset before it can be bound again. The reset keeps the old
        // bindings, and the next round overwrites them all.
        sqlite3_reset(insertEvent);
        for (const auto &peer : peers) {
            sqlite3_bind_text(insertDelivery, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(
                insertDelivery, 2, peer.constData(), int(peer.size()), SQLITE_TRANSIENT);
            // The literal lives as long as the program, so SQLite need not copy it; -1 makes it
            // read up to the terminating zero.
            sqlite3_bind_text(insertDelivery, 3, "pending", -1, SQLITE_STATIC);
            sqlite3_bind_int64(insertDelivery, 4, 0);
            sqlite3_bind_int64(insertDelivery, 5, 0);
            sqlite3_bind_int64(insertDelivery, 6, row.createdAtMs);
            sqlite3_step(insertDelivery);
            sqlite3_reset(insertDelivery);
        }
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    }
    // Taken before the cleanup below, so closing the database is not counted.
    const double perEvent = microsecondsSince(start, rounds);
    // Statements are finalized first because sqlite3_close refuses to close a connection that
    // still has some.
    sqlite3_finalize(insertEvent);
    sqlite3_finalize(insertDelivery);
    sqlite3_close(db);
    return perEvent;
}

// Queues everything before reading, so the reads run against the full backlog. Nothing here marks
// a delivery, so repeated reads meet the same waiting rows.
void backlog(const QString &folder, int rounds)
{
    auto db = RuntimeDatabase::openFile(QDir(folder).filePath(QStringLiteral("backlog.db")));
    const QStringList peers = peerIds();
    auto start = Clock::now();
    for (int round = 0; round < rounds; ++round)
        db->queueClipboardEvent(eventRow(round), peers);
    const double queueUs = microsecondsSince(start, rounds);
    const double rawUs
        = rawQueueMicroseconds(QDir(folder).filePath(QStringLiteral("raw.db")), rounds);

    constexpr int reads = 10;
    start = Clock::now();
    qsizetype rows = 0;
    // Events were created at 0 to `rounds` - 1, so reading at `rounds` puts every one of them in
    // the past.
    for (int i = 0; i < reads; ++i)
        rows += db->readDueClipboardDeliveries(rounds).size();
    const double readUs = microsecondsSince(start, reads);
    start = Clock::now();
    for (int i = 0; i < reads; ++i)
        db->readNextClipboardAttemptAtMs();
    const double nextUs = microsecondsSince(start, reads);

    std::printf("backlog of %d events x %d recipients (never delivered):\n", rounds, kPeerCount);
    std::printf("  queue one event          %9.1f us\n", queueUs);
    // A ratio of 1.50 means that queueing through the wrapper took half as long again as the raw
    // calls.
    std::printf("  same, raw SQLite C API   %9.1f us  (ratio %.2f)\n", rawUs, queueUs / rawUs);
    std::printf("  read due deliveries      %9.1f us  (%lld rows each)\n", readUs,
        static_cast<long long>(rows / reads));
    std::printf("  read next attempt time   %9.1f us\n", nextUs);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const int deliveryRounds = argc > 2 ? std::atoi(argv[2]) : 100;
    // atoi gives 0 for text that is not a number, so such arguments end here too, and the later
    // divisions by the round counts never see zero.
    if (rounds <= 0 || deliveryRounds <= 0) {
        std::fprintf(stderr, "usage: bench_outbox [rounds [deliveryRounds]]\n");
        return 2;
    }
    QTemporaryDir folder;
    if (!folder.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    // Both phases share the temporary folder, which is removed with its databases when main
    // returns.
    backlog(folder.path(), rounds);
    delivery(folder.path(), deliveryRounds);
    return 0;
}
