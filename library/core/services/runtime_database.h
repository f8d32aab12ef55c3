#pragma once

// The SQLite store for sync state that changes often: paired peers, clipboard history, staged
// drafts, transfer records, the clipboard outbox (one delivery row per recipient), the ids of
// clipboard events already seen and a few runtime values. Records are kept as their JSON text
// beside the columns they are keyed, ordered or selected by; this class never looks inside the
// JSON.
//
// Every operation is synchronous: SQLite runs on the loop's thread and each statement finishes
// before the call returns, so callers that want an operation "completing later" wrap the call in
// their own task. Failures are thrown as RuntimeDatabaseError; a column holding a value of another
// storage class than the schema gives is a RuntimeDatabaseTypeError. One connection, one user
// (StorageService); after close() every call throws.

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

struct sqlite3;

namespace paxlume {

class RuntimeDatabaseError : public std::runtime_error {
public:
    // `sqliteCode` is the extended result code, or 0 for errors raised by this class itself.
    RuntimeDatabaseError(const std::string &message, int sqliteCode = 0)
        : std::runtime_error(message)
        , _sqliteCode(sqliteCode)
    {
    }
    int sqliteCode() const { return _sqliteCode; }

private:
    int _sqliteCode;
};

// A stored value of another storage class than its column's (text key and data, integer times).
class RuntimeDatabaseTypeError : public RuntimeDatabaseError {
public:
    using RuntimeDatabaseError::RuntimeDatabaseError;
};

// One row of a JSON table. `createdAtMs` is the table's time column (for peers: updated_at_ms);
// `updatedAtMs` is used by transfer records only.
struct JsonRuntimeRow {
    QString key;
    QString data;
    qint64 createdAtMs = 0;
    std::optional<qint64> updatedAtMs;
};

// The changes of one JSON list since it was last written. With `replaceAll` the table is emptied
// first and `upserted` holds every row; otherwise the rows of `upserted` are inserted or replace
// the row with the same key, the rows keyed by `removedKeys` are deleted, and every other row
// stays as it is.
struct JsonRowChanges {
    bool replaceAll = false;
    QList<JsonRuntimeRow> upserted;
    QStringList removedKeys;

    bool isEmpty() const { return !replaceAll && upserted.isEmpty() && removedKeys.isEmpty(); }
};

// A row removed because a column held a value of another storage class than the schema gives
// (written by something other than this class): `key` is the row's key as SQLite quotes it.
struct RemovedRuntimeRow {
    QString table;
    QString key;
};

// One due clipboard delivery with the JSON of its event.
struct PendingClipboardDelivery {
    QString eventId;
    QString peerDeviceId;
    QString data;
    qint64 attemptCount = 0;
    std::optional<QString> lastError;
};

// One delivery of the clipboard outbox.
struct ClipboardDeliveryKey {
    QString eventId;
    QString peerDeviceId;
};

// How one attempt at a delivery ended: acknowledged, or failed with its attempt count, reason
// and next attempt. `atMs` is when it ended.
struct ClipboardDeliveryOutcome {
    ClipboardDeliveryKey delivery;
    qint64 atMs = 0;
    bool acked = false;
    qint64 attemptCount = 0;
    QString lastError;
    qint64 nextAttemptAtMs = 0;
};

class RuntimeDatabase {
public:
    static constexpr auto kFileName = "paxlume_runtime.db";
    // Upper bound of one due-delivery read.
    static constexpr qint64 kDueDeliveryLimit = 200;

    // Opens (or creates) kFileName in the application's data folder, creating the folder and its
    // parents. The application's own folder is 0700, the database and its -wal/-shm 0600: they
    // hold clipboard text.
    static std::unique_ptr<RuntimeDatabase> create();
    // Same, for a file at `filePath` whose folder exists (benchmarks and tools).
    static std::unique_ptr<RuntimeDatabase> openFile(const QString &filePath);

    ~RuntimeDatabase();
    RuntimeDatabase(const RuntimeDatabase &) = delete;
    RuntimeDatabase &operator=(const RuntimeDatabase &) = delete;

    QString filePath() const { return _filePath; }
    bool isOpen() const { return _db != nullptr; }
    // Write transactions committed through this connection (benchmarks).
    qint64 commitCount() const { return _commitCount; }
    // Closes the connection; later calls throw. Closing twice is harmless.
    void close();

    std::optional<QString> readState(const QString &key);
    void saveState(const QString &key, const QString &value);
    void removeState(const QString &key);

    // Lists: a save replaces the whole table in one transaction (on any failure the table keeps
    // its previous rows); a read returns the rows newest first, rows of equal time in the order
    // of the list that saved them, rows added in front later before them.
    // The JSON lists, for removing one row whose JSON does not decode.
    enum class JsonList { peers, history, drafts, transfers };
    static QString tableName(JsonList list);
    void removeJsonRow(JsonList list, const QString &key);
    // Removes every row, in every table of sync state, that holds a value of another storage
    // class than its column's, and returns them: one such row would otherwise fail every read
    // of its table.
    QList<RemovedRuntimeRow> removeRowsOfWrongType();

    QList<JsonRuntimeRow> readPeers();
    void savePeers(const QList<JsonRuntimeRow> &rows);
    void removePeer(const QString &deviceId);
    QList<JsonRuntimeRow> readHistory();
    void saveHistory(const QList<JsonRuntimeRow> &rows);
    void saveHistoryChanges(const JsonRowChanges &changes);
    QList<JsonRuntimeRow> readDrafts();
    void saveDrafts(const QList<JsonRuntimeRow> &rows);
    // Ordered by update time; a row without one is stored with its created time.
    QList<JsonRuntimeRow> readTransfers();
    void saveTransfers(const QList<JsonRuntimeRow> &rows);
    // The changes of the drafts and of the transfers in one transaction: on any failure neither
    // table changes. Empty changes write nothing.
    void saveTransferChanges(const JsonRowChanges &drafts, const JsonRowChanges &transfers);

    // Clipboard outbox. Queueing an event that is already queued replaces its time and JSON and
    // adds "pending" deliveries only for recipients not yet listed.
    void queueClipboardEvent(const JsonRuntimeRow &event, const QStringList &peerDeviceIds);
    // Everything one clipboard event changes, in one transaction: its id remembered as seen
    // until `seenUntilMs`, the history's changes, and the event queued for `peerDeviceIds` when
    // `queued` is given and they are not empty; the deliveries to `inFlightDeviceIds` (some of
    // `peerDeviceIds`, pushed as the event is stored) start in flight. On any failure nothing
    // changes.
    void recordClipboardEvent(const QString &eventId, qint64 seenUntilMs,
        const JsonRowChanges &history, const std::optional<JsonRuntimeRow> &queued,
        const QStringList &peerDeviceIds, const QStringList &inFlightDeviceIds = {});
    // The oldest event that still has a delivery not acknowledged.
    std::optional<JsonRuntimeRow> readOldestPendingClipboardEvent();
    // The peers that still have a delivery not acknowledged (in flight included).
    QStringList readPeersAwaitingClipboard();
    // Not acknowledged and next attempt at most `nowMs`; oldest event first, then by peer id; at
    // most kDueDeliveryLimit. In-flight deliveries keep their next attempt and so stay due.
    QList<PendingClipboardDelivery> readDueClipboardDeliveries(qint64 nowMs);
    // Its statement (parameters: the acknowledged status, now, the limit), whose plan tests check.
    static const char kDueClipboardDeliveriesSql[];
    void markClipboardDeliveryInFlight(
        const QString &eventId, qint64 nowMs, const QString &peerDeviceId);
    // Deletes the event (and so its deliveries) once none of its deliveries is unacknowledged.
    void markClipboardDeliveryAcked(
        const QString &eventId, qint64 nowMs, const QString &peerDeviceId);
    void markClipboardDeliveryFailed(qint64 attemptCount, const QString &eventId,
        const QString &lastError, qint64 nextAttemptAtMs, qint64 nowMs,
        const QString &peerDeviceId);
    // The marks of a whole flush. They are held: applied at once (every read sees them) but
    // committed with the next write that is not, or by commitHeldWrites(). A crash forgets them,
    // which loses nothing: a delivery in flight is due again after a restart anyway, and one
    // whose acknowledgement was forgotten is sent again and dropped by its peer as seen. So a
    // burst of copies costs one commit a text, not one more per flush. Each call is undone
    // whole when it fails. The outcomes drop the stored "pending_event" value once no delivery
    // is left unacknowledged.
    void markClipboardDeliveriesInFlight(
        const QList<ClipboardDeliveryKey> &deliveries, qint64 nowMs);
    void recordClipboardDeliveryOutcomes(const QList<ClipboardDeliveryOutcome> &outcomes);
    // Commits the held writes, if any (close() does too).
    void commitHeldWrites();
    bool hasHeldWrites() const { return _heldOpen; }
    // Earliest next attempt over the unacknowledged deliveries (0 while one is pending).
    std::optional<qint64> readNextClipboardAttemptAtMs();
    // The same over the deliveries to these peers only, leaving out those in flight: the run
    // that attempts them sets their next attempt when it ends.
    std::optional<qint64> readNextClipboardAttemptAtMs(const QStringList &peerDeviceIds);
    // Its statement (parameters: the acknowledged status, the peer ids as a JSON array, the
    // in-flight status).
    static const char kNextClipboardAttemptOfPeersSql[];
    // Deletes the event with its deliveries; false when there was none.
    bool removeClipboardEvent(const QString &eventId);
    // Deletes the peer's deliveries and every event left without a delivery.
    void removeClipboardDeliveriesForPeer(const QString &peerDeviceId);

    // Seen event ids. An entry is live while its expiry is later than now.
    void rememberDedupeEntry(qint64 expiresAtMs, const QString &eventId);
    // Deletes every expired entry first, then answers whether a live one exists.
    bool hasDedupeEntry(const QString &eventId, qint64 nowMs);
    void pruneDedupeEntries(qint64 nowMs);

    // Peers, outbox and seen ids emptied, and the three runtime keys of pairing removed; history,
    // drafts and transfers stay.
    void clearPairingData();
    // Every runtime table emptied and the same three keys removed; other runtime keys and the
    // analytics tables stay.
    void clearRuntimeData();

private:
    class Statement;
    struct StatementCache;
    struct JsonTable;

    RuntimeDatabase(sqlite3 *db, QString filePath);

    void _initialize();
    static int _onWalCommit(void *self, sqlite3 *db, const char *name, int pages);
    sqlite3 *_handle(const char *operation) const;
    Statement _statement(const char *sql, const char *operation);
    void _execute(const char *sql, const char *operation);
    // Every write that is not held goes through here: one transaction, which also commits the
    // held writes.
    template <class Body>
    void _transaction(const char *operation, Body &&body);
    template <class Body>
    void _hold(const char *operation, Body &&body);
    void _replaceRows(const JsonTable &table, const QList<JsonRuntimeRow> &rows);
    void _insertRows(const JsonTable &table, const QList<JsonRuntimeRow> &rows, const char *sql,
        const char *operation);
    void _applyRowChanges(const JsonTable &table, const JsonRowChanges &changes);
    QList<JsonRuntimeRow> _readJsonRows(const JsonTable &table);
    void _deleteStateKeysOfPairing(const char *operation);
    void _queueEvent(const JsonRuntimeRow &event, const QStringList &peerDeviceIds,
        const QStringList &inFlightDeviceIds, const char *operation);
    void _rememberDedupe(qint64 expiresAtMs, const QString &eventId, const char *operation);
    void _markInFlight(const ClipboardDeliveryKey &delivery, qint64 nowMs, const char *operation);
    void _markAcked(const ClipboardDeliveryKey &delivery, qint64 nowMs, const char *operation);
    void _markFailed(const ClipboardDeliveryOutcome &outcome, const char *operation);

    static const JsonTable kPeersTable;
    static const JsonTable kHistoryTable;
    static const JsonTable kDraftsTable;
    static const JsonTable kTransfersTable;

    sqlite3 *_db = nullptr;
    QString _filePath;
    std::unique_ptr<StatementCache> _cache;
    qint64 _commitCount = 0;
    // A transaction holding writes that may wait for the next commit.
    bool _heldOpen = false;
    // The earliest expiry of a seen id, when known: until then a lookup has nothing to prune,
    // and skips the delete (which would take the write lock for each received text).
    std::optional<qint64> _earliestDedupeExpiryMs;
    // Set while a checkpoint of the write-ahead log runs on the worker.
    std::shared_ptr<std::atomic<bool>> _checkpointRunning
        = std::make_shared<std::atomic<bool>>(false);
};

} // namespace paxlume
