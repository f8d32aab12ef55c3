/*
 * Keeps the sync engine's state in one SQLite file: key-value state, four lists of JSON rows, a
 * clipboard outbox with a row per event and peer, and the ids of events seen. Opening narrows the
 * file modes and builds the schema before the object is returned. Statements come from one cache
 * and write either through _transaction, which commits before it returns, or through _hold, which
 * leaves the transaction open for a later commit to take along. A large enough log is copied back
 * on a worker. The connection has no mutex, so calls must not overlap between threads.
 */
#include "core/services/runtime_database.h"

#include "core/async/worker_pool.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThreadPool>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

namespace paxlume {

namespace {

// Every statement text below is fixed: table and column names never come from outside, and every
// value (statuses and LIMIT included) is a bound parameter.

constexpr const char *kSchemaStatements[] = {
    "CREATE TABLE IF NOT EXISTS runtime_state ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL);",

    "CREATE TABLE IF NOT EXISTS peers ("
    "device_id TEXT PRIMARY KEY, "
    "updated_at_ms INTEGER NOT NULL, "
    "data TEXT NOT NULL);",

    "CREATE TABLE IF NOT EXISTS history_entries ("
    "event_id TEXT PRIMARY KEY, "
    "created_at_ms INTEGER NOT NULL, "
    "data TEXT NOT NULL);",

    "CREATE TABLE IF NOT EXISTS transfer_drafts ("
    "draft_id TEXT PRIMARY KEY, "
    "created_at_ms INTEGER NOT NULL, "
    "data TEXT NOT NULL);",

    "CREATE TABLE IF NOT EXISTS transfer_records ("
    "transfer_id TEXT PRIMARY KEY, "
    "created_at_ms INTEGER NOT NULL, "
    "updated_at_ms INTEGER NOT NULL, "
    "data TEXT NOT NULL);",

    "CREATE TABLE IF NOT EXISTS clipboard_outbox_events ("
    "event_id TEXT PRIMARY KEY, "
    "created_at_ms INTEGER NOT NULL, "
    "data TEXT NOT NULL);",

    "CREATE TABLE IF NOT EXISTS clipboard_outbox_deliveries ("
    "event_id TEXT NOT NULL, "
    "peer_device_id TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "attempt_count INTEGER NOT NULL DEFAULT 0, "
    "next_attempt_at_ms INTEGER NOT NULL DEFAULT 0, "
    "updated_at_ms INTEGER NOT NULL, "
    "acked_at_ms INTEGER, "
    "last_error TEXT, "
    "PRIMARY KEY (event_id, peer_device_id), "
    "FOREIGN KEY (event_id) REFERENCES clipboard_outbox_events(event_id) ON DELETE CASCADE);",

    // The due read walks the events oldest first and stops at its limit; the next-attempt read
    // looks at the deliveries of the given peers only. Both would otherwise scan and sort the
    // whole outbox.
    "CREATE INDEX IF NOT EXISTS clipboard_outbox_events_by_created_at "
    "ON clipboard_outbox_events (created_at_ms);",

    "CREATE INDEX IF NOT EXISTS clipboard_outbox_deliveries_by_peer "
    "ON clipboard_outbox_deliveries (peer_device_id, next_attempt_at_ms);",

    "CREATE TABLE IF NOT EXISTS dedupe_entries ("
    "entry_type TEXT NOT NULL, "
    "entry_key TEXT NOT NULL, "
    "expires_at_ms INTEGER NOT NULL, "
    "PRIMARY KEY (entry_type, entry_key));",

    // Every received push prunes the expired ids first; without it each push would scan a
    // day's worth of ids.
    "CREATE INDEX IF NOT EXISTS dedupe_entries_by_expiry ON dedupe_entries (expires_at_ms);",

    "CREATE TABLE IF NOT EXISTS mixpanel_state ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL);",

    "CREATE TABLE IF NOT EXISTS mixpanel_outbox ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "event_id TEXT NOT NULL, "
    "payload TEXT NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'pending', "
    "attempt_count INTEGER NOT NULL DEFAULT 0, "
    "next_attempt_at_ms INTEGER NOT NULL DEFAULT 0, "
    "created_at_ms INTEGER NOT NULL);",
};

// A delivery is stored as pending or in_flight and moves on to in_flight, failed or acked. The due
// read leaves out acked rows alone, so a delivery that was in flight when the process ended comes
// back after a restart.
const QString kStatusPending = QStringLiteral("pending");
const QString kStatusInFlight = QStringLiteral("in_flight");
const QString kStatusAcked = QStringLiteral("acked");
const QString kStatusFailed = QStringLiteral("failed");
const QString kDedupeTypeEventId = QStringLiteral("event_id");

// These three keys belong to the pairing: clearing the pairing or the runtime data removes them
// and leaves the other keys of runtime_state in place. The pending event also goes when an
// acknowledgement in a batch leaves no open delivery.
const QString kStateKeyConnectedDeviceIds = QStringLiteral("connected_device_ids");
const QString kStateKeyPendingEvent = QStringLiteral("pending_event");
const QString kStateKeyPendingRemoteUnpairs = QStringLiteral("pending_remote_unpairs");

// The log is copied back into the database file once it holds this many pages (SQLite's own
// default for its automatic checkpoint).
constexpr int kCheckpointPages = 1'000;
// The log starts over (at the next commit) only once every frame in it is copied. The worker's
// checkpoints never catch up with a steady stream of commits (each one ends its copy with two
// syncs of the disk, during which more commits come), so past this size the loop copies the
// little that is left itself, once: a short stall in place of a log, and reads and writes
// through it, that grow for as long as the stream lasts.
constexpr int kLogLimitPages = 8 * kCheckpointPages;

// Checkpoints run here, on a connection of their own: copying the log back ends with two
// syncs of the disk, which on a busy disk take tens of milliseconds that the event loop, where
// every other statement runs, must not wait for. A passive checkpoint never blocks the loop's
// connection, nor does it stop it from writing meanwhile.
QThreadPool *checkpointPool()
{
    // Made at the first checkpoint and shared by all databases of the process.
    static QThreadPool *const instance = newApplicationThreadPool(1);
    return instance;
}

// Opens a connection of its own from the path, because handles opened without a mutex must not be
// used by two threads at once. A failure is not reported: the commits stay in the log, where
// readers still find them.
void checkpointFile(const QByteArray &path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr)
        == SQLITE_OK) {
        // A checkpoint that finds the log busy copies what it can; the next commit asks again.
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    // SQLite can hand back a handle even when the open fails, so the close runs in both cases;
    // closing null does nothing.
    sqlite3_close(db);
}

const char *storageClassName(int type)
{
    switch (type) {
    case SQLITE_INTEGER:
        return "an integer";
    case SQLITE_FLOAT:
        return "a real";
    case SQLITE_TEXT:
        return "text";
    case SQLITE_BLOB:
        return "a blob";
    case SQLITE_NULL:
        return "null";
    }
    return "an unknown value";
}

// With a connection, both the text and the extended code come from its last error and `code` goes
// unused, so no other call may run on that connection in between. Without one, `code` supplies
// both.
[[noreturn]] void throwSqliteError(sqlite3 *db, const char *operation, int code)
{
    const char *message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    throw RuntimeDatabaseError(
        std::string("Runtime database: ") + operation + " failed: " + message,
        db ? sqlite3_extended_errcode(db) : code);
}

// Creates `path` owner-only when missing and narrows an existing one, so that SQLite, which gives
// its -wal and -shm files the mode of the database file, creates those 0600 too.
void prepareOwnerOnlyFile(const QString &path)
{
    const QByteArray nativePath = QFile::encodeName(path);
    // The mode here counts only when the call creates the file, which is why chmod follows for one
    // that exists. The descriptor is closed before SQLite opens the file, since closing any
    // descriptor of a file drops the POSIX locks the process holds on it.
    const int fd = ::open(nativePath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw RuntimeDatabaseError("Runtime database: cannot create the database file");
    ::close(fd);
    if (::chmod(nativePath.constData(), 0600) != 0)
        throw RuntimeDatabaseError("Runtime database: cannot restrict the database file");
    // Journal files left by an earlier run keep the modes they had, so narrowing the database file
    // does not reach them. One that is missing is skipped.
    for (const char *suffix : {"-wal", "-shm"}) {
        const QByteArray sidePath = nativePath + suffix;
        if (::access(sidePath.constData(), F_OK) == 0 && ::chmod(sidePath.constData(), 0600) != 0)
            throw RuntimeDatabaseError("Runtime database: cannot restrict the journal files");
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

// Prepared statements live as long as the connection; each text is prepared once.
struct RuntimeDatabase::StatementCache {
    // The key is the address of the SQL text, not its content. A text must therefore be a literal
    // or a constant that outlives the cache; a string built at run time could reuse an old address
    // and get the wrong statement. The same literal written in two places may be prepared twice,
    // which costs only memory.
    std::unordered_map<const char *, sqlite3_stmt *> statements;

    // Has to run before sqlite3_close, which refuses to close a connection that still has prepared
    // statements.
    void finalizeAll()
    {
        for (auto &[sql, statement] : statements)
            sqlite3_finalize(statement);
        statements.clear();
    }
};

// One use of a cached statement: binds, steps and reads with storage-class checks, and resets the
// statement when it goes out of scope so that no read transaction stays open.
class RuntimeDatabase::Statement {
public:
    // Borrows the cached statement without owning it. Two live objects for the same text would
    // share one cursor and one set of bindings, so the first must go out of scope before the same
    // SQL is asked for again.
    Statement(sqlite3 *db, sqlite3_stmt *statement, const char *operation)
        : _db(db)
        , _statement(statement)
        , _operation(operation)
    {
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    // Leaves null behind, so that the statement is reset once, by the object that took it over.
    Statement(Statement &&other) noexcept
        : _db(other._db)
        , _statement(std::exchange(other._statement, nullptr))
        , _operation(other._operation)
    {
    }
    ~Statement()
    {
        // The reset repeats the error of a failed step; it is ignored because step has already
        // thrown it. Clearing the bindings makes a parameter that the next use forgets to bind
        // null, rather than a value left from this use.
        if (_statement) {
            sqlite3_reset(_statement);
            sqlite3_clear_bindings(_statement);
        }
    }

    // Parameters count from 1, while the columns read below count from 0. SQLITE_TRANSIENT makes
    // SQLite copy the bytes, which are gone when this call returns. A null QString is stored as
    // empty text and not as NULL, so it passes a NOT NULL column and reads back as an empty
    // string.
    Statement &bind(int index, const QString &value)
    {
        const QByteArray utf8 = value.toUtf8();
        _check(sqlite3_bind_text(
            _statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement &bind(int index, qint64 value)
    {
        _check(sqlite3_bind_int64(_statement, index, value));
        return *this;
    }

    // True while a row is available.
    bool step()
    {
        const int code = sqlite3_step(_statement);
        if (code == SQLITE_ROW)
            return true;
        if (code == SQLITE_DONE)
            return false;
        throwSqliteError(_db, _operation, code);
    }
    void run()
    {
        while (step()) { }
    }

    QString text(int column) const
    {
        _expect(column, SQLITE_TEXT);
        return _textAt(column);
    }
    qint64 integer(int column) const
    {
        _expect(column, SQLITE_INTEGER);
        return sqlite3_column_int64(_statement, column);
    }
    std::optional<QString> optionalText(int column) const
    {
        if (sqlite3_column_type(_statement, column) == SQLITE_NULL)
            return std::nullopt;
        return text(column);
    }
    std::optional<qint64> optionalInteger(int column) const
    {
        if (sqlite3_column_type(_statement, column) == SQLITE_NULL)
            return std::nullopt;
        return integer(column);
    }

private:
    void _check(int code) const
    {
        if (code != SQLITE_OK)
            throwSqliteError(_db, _operation, code);
    }
    // Checked before the value is fetched, because fetching may convert it and make its type
    // meaningless. Left to itself SQLite converts silently: the text "12ab" read as an integer
    // gives 12. Here it throws, and the message uses the column's name in the result, including
    // the aliases given in the selects.
    void _expect(int column, int type) const
    {
        const int actual = sqlite3_column_type(_statement, column);
        if (actual != type) {
            throw RuntimeDatabaseTypeError(std::string("Runtime database: ") + _operation
                + ": column " + sqlite3_column_name(_statement, column) + " holds "
                + storageClassName(actual) + ", expected " + storageClassName(type));
        }
    }
    QString _textAt(int column) const
    {
        // The text is fetched before its length, as fetching can convert the value to UTF-8 and
        // the length must be that of the converted form. Passing the length keeps text that
        // contains a zero character whole.
        const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(_statement, column));
        return QString::fromUtf8(bytes, sqlite3_column_bytes(_statement, column));
    }

    sqlite3 *_db;
    sqlite3_stmt *_statement;
    const char *_operation;
};

// A JSON table and its fixed statements. `hasUpdateColumn`: transfer records only. `upsert` and
// `deleteOne` (row-wise changes): drafts and transfer records only.
struct RuntimeDatabase::JsonTable {
    // The selects of all four tables give key, creation time, update time and data in this order,
    // which lets _readJsonRows use fixed column numbers.
    const char *deleteAll;
    const char *insert;
    const char *selectOrdered;
    bool hasUpdateColumn;
    // Both stay null for the peers, so _applyRowChanges can take that table only with replaceAll
    // set.
    const char *upsert = nullptr;
    const char *deleteOne = nullptr;
};

// ---------------------------------------------------------------------------------------------

std::unique_ptr<RuntimeDatabase> RuntimeDatabase::create()
{
    // Qt builds this path from the organisation and application names, so they must be set before
    // the call; with other names the database would be looked for in another folder.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        throw RuntimeDatabaseError("Runtime database: no application data folder is known");
    if (!QDir().mkpath(folder))
        throw RuntimeDatabaseError("Runtime database: cannot create the application data folder");
    // The application's own folder; its parents are shared and keep their modes.
    if (::chmod(QFile::encodeName(folder).constData(), 0700) != 0)
        throw RuntimeDatabaseError("Runtime database: cannot restrict the application data folder");
    return openFile(QDir(folder).filePath(QString::fromLatin1(kFileName)));
}

std::unique_ptr<RuntimeDatabase> RuntimeDatabase::openFile(const QString &filePath)
{
    // Comes before the open, since SQLite would otherwise create a missing file itself with the
    // wider mode that the umask leaves.
    prepareOwnerOnlyFile(filePath);
    sqlite3 *db = nullptr;
    const int code = sqlite3_open_v2(QFile::encodeName(filePath).constData(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        // Copied into a string before the close, because the message belongs to the connection and
        // goes with it. The handle can be null when SQLite could not even allocate it, and the
        // text then comes from the code.
        const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
        sqlite3_close(db);
        throw RuntimeDatabaseError(
            "Runtime database: cannot open the database file: " + message, code);
    }
    sqlite3_extended_result_codes(db, 1);
    // No busy time-out: one connection owns the file, so a lock held elsewhere is a failure to
    // report at once rather than a stall of the event loop.
    sqlite3_busy_timeout(db, 0);
    // From here the object owns the handle: if _initialize throws, its destructor closes the
    // connection.
    std::unique_ptr<RuntimeDatabase> database(new RuntimeDatabase(db, filePath));
    database->_initialize();
    return database;
}

RuntimeDatabase::RuntimeDatabase(sqlite3 *db, QString filePath)
    : _db(db)
    , _filePath(std::move(filePath))
    , _cache(std::make_unique<StatementCache>())
{
}

RuntimeDatabase::~RuntimeDatabase()
{
    close();
}

// The order matters. Committing the held writes needs the handle and a cached statement, the
// statements must be finalized before the connection can close, and the null handle makes later
// statements fail in _handle. A second call returns at once, so the destructor may follow an
// explicit close.
void RuntimeDatabase::close()
{
    if (!_db)
        return;
    try {
        commitHeldWrites();
    } catch (const RuntimeDatabaseError &) {
        // Held writes may be lost by design; closing goes on.
    }
    _cache->finalizeAll();
    sqlite3_close(_db);
    _db = nullptr;
}

void RuntimeDatabase::_initialize()
{
    bool writeAheadLog = false;
    {
        auto journalMode = _statement("PRAGMA journal_mode = WAL;", "setting the journal mode");
        writeAheadLog
            = journalMode.step() && journalMode.text(0).compare(u"wal", Qt::CaseInsensitive) == 0;
        journalMode.run();
    }
    // With the write-ahead log a commit need not wait for the disk: the log is synced at each
    // checkpoint, a crash of the process loses nothing, and a power cut can only take the last
    // commits back, never leave a damaged file. Any other journal keeps the full sync, which it
    // needs to stay whole.
    if (writeAheadLog) {
        _execute("PRAGMA synchronous = NORMAL;", "setting the sync mode");
        // Without an application object there is no worker to hand checkpoints to, and SQLite
        // keeps checkpointing at commit.
        if (QCoreApplication::instance()) {
            // Must come before the hook is set. SQLite's automatic checkpoint uses the same hook
            // slot, so switching it off afterwards would remove _onWalCommit and the log would
            // never be copied back while the database is open.
            sqlite3_wal_autocheckpoint(_db, 0);
            sqlite3_wal_hook(_db, &RuntimeDatabase::_onWalCommit, this);
        }
    }
    // The setting belongs to the connection, not the file, and has no effect inside a transaction,
    // so it is made here at each open. Without it the ON DELETE CASCADE of the outbox would do
    // nothing, and deleting an event would leave its deliveries behind.
    _execute("PRAGMA foreign_keys = ON;", "enabling foreign keys");
    // Each statement commits by itself, and IF NOT EXISTS lets the next open finish a run that was
    // cut short. It also leaves an existing table as it is: a column added to these texts does not
    // reach files made earlier.
    for (const char *sql : kSchemaStatements)
        _execute(sql, "creating the schema");
}

// SQLite calls this on the committing thread, after the commit, with the number of pages now in
// the log. With no checkpoint running, 999 pages do nothing, 1,000 start the worker and 8,000 are
// copied right here. While the worker runs, nothing more is started at either size.
int RuntimeDatabase::_onWalCommit(void *self, sqlite3 *, const char *, int pages)
{
    auto *database = static_cast<RuntimeDatabase *>(self);
    ++database->_commitCount;
    if (pages >= kLogLimitPages && !database->_checkpointRunning->load()) {
        sqlite3_wal_checkpoint_v2(
            database->_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        // An error returned here would make the commit look failed although it has taken effect,
        // so the checkpoint's own result is dropped.
        return SQLITE_OK;
    }
    // The exchange tests and claims the flag in one step, so a database has at most one checkpoint
    // queued or running. The page count is tested first: claiming the flag for a small log would
    // leave it set with no worker to clear it.
    if (pages < kCheckpointPages || database->_checkpointRunning->exchange(true))
        return SQLITE_OK;
    // Takes the path and the flag rather than `this`, so the worker touches no member of a
    // database that was closed and destroyed meanwhile. The flag is cleared last, after the copy
    // has ended.
    checkpointPool()->start(
        [path = QFile::encodeName(database->_filePath), running = database->_checkpointRunning] {
            checkpointFile(path);
            running->store(false);
        });
    return SQLITE_OK;
}

// The guard against use after close: _statement asks here first, so the caller gets an error
// naming the operation and SQLite is not handed a null connection.
sqlite3 *RuntimeDatabase::_handle(const char *operation) const
{
    if (!_db) {
        throw RuntimeDatabaseError(
            std::string("Runtime database: ") + operation + " failed: the database is closed");
    }
    return _db;
}

RuntimeDatabase::Statement RuntimeDatabase::_statement(const char *sql, const char *operation)
{
    sqlite3 *db = _handle(operation);
    // A text seen for the first time gets a null slot, which the prepare fills. Only the first
    // statement of a text is compiled, so a text holds exactly one. A failed prepare takes its
    // slot out again, leaving usable statements alone in the cache.
    auto &slot = _cache->statements[sql];
    if (!slot) {
        const int code = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
        if (code != SQLITE_OK) {
            sqlite3_finalize(slot);
            _cache->statements.erase(sql);
            throwSqliteError(db, operation, code);
        }
    }
    return Statement(db, slot, operation);
}

void RuntimeDatabase::_execute(const char *sql, const char *operation)
{
    _statement(sql, operation).run();
}

// Runs the body and commits before returning; an exception undoes the body's writes and goes on to
// the caller. The body must not call a method that opens a transaction itself, because a BEGIN
// inside a transaction fails. Helpers such as _queueEvent and _markAcked therefore open none and
// are called from within one.
template <class Body>
void RuntimeDatabase::_transaction(const char *operation, Body &&body)
{
    if (_heldOpen) {
        // Joins the held writes and commits them with its own; on a failure of its own only
        // its part is undone, and the held writes stay held.
        _execute("SAVEPOINT own_write;", operation);
        try {
            body();
            _execute("RELEASE own_write;", operation);
        } catch (...) {
            // Autocommit being on again means that SQLite has ended the whole transaction by
            // itself. The savepoint and the held writes are then gone, and only the flag needs
            // correcting. Otherwise ROLLBACK TO undoes the body but leaves the savepoint on the
            // stack, so the RELEASE has to follow it.
            if (!sqlite3_get_autocommit(_db)) {
                sqlite3_exec(_db, "ROLLBACK TO own_write;", nullptr, nullptr, nullptr);
                sqlite3_exec(_db, "RELEASE own_write;", nullptr, nullptr, nullptr);
            } else {
                _heldOpen = false;
            }
            throw;
        }
        // Outside the try block, as the savepoint no longer exists here. If this commit fails, the
        // body's writes and the held ones are lost together, and the caller gets the error.
        commitHeldWrites();
        return;
    }
    // IMMEDIATE takes the write lock now, so a lock held elsewhere shows before the body has run
    // instead of halfway through it. A failed BEGIN leaves nothing to roll back, hence its place
    // before the try.
    _execute("BEGIN IMMEDIATE TRANSACTION;", operation);
    try {
        body();
        _execute("COMMIT;", operation);
    } catch (...) {
        // SQLite may already have rolled back on its own (for example after SQLITE_FULL); a
        // failing ROLLBACK then changes nothing and must not hide the first error.
        if (!sqlite3_get_autocommit(_db))
            sqlite3_exec(_db, "ROLLBACK;", nullptr, nullptr, nullptr);
        throw;
    }
}

// For writes whose loss in a crash can be borne: they stay in an open transaction and cost no
// commit of their own. Reads on this connection see them at once. Two held batches followed by
// saveState take one BEGIN, a savepoint for each of the three and a single COMMIT. If no such
// write follows, commitHeldWrites or close has to end the transaction.
template <class Body>
void RuntimeDatabase::_hold(const char *operation, Body &&body)
{
    const bool began = !_heldOpen;
    if (began) {
        _execute("BEGIN IMMEDIATE TRANSACTION;", operation);
        _heldOpen = true;
    }
    _execute("SAVEPOINT held_write;", operation);
    try {
        body();
        _execute("RELEASE held_write;", operation);
    } catch (...) {
        // Three cases: SQLite has already ended the transaction, and only the flag is corrected;
        // this call began it, so it holds nothing else and is rolled back whole; or earlier held
        // writes are in it, and only the work since the savepoint is undone.
        if (sqlite3_get_autocommit(_db)) {
            _heldOpen = false;
        } else if (began) {
            sqlite3_exec(_db, "ROLLBACK;", nullptr, nullptr, nullptr);
            _heldOpen = false;
        } else {
            sqlite3_exec(_db, "ROLLBACK TO held_write;", nullptr, nullptr, nullptr);
            sqlite3_exec(_db, "RELEASE held_write;", nullptr, nullptr, nullptr);
        }
        throw;
    }
}

void RuntimeDatabase::commitHeldWrites()
{
    if (!_heldOpen)
        return;
    try {
        _execute("COMMIT;", "committing held writes");
    } catch (...) {
        // A failed commit is not kept for another try. The held writes are given up and the flag
        // is cleared, so that the next write finds no transaction open and can begin its own.
        if (!sqlite3_get_autocommit(_db))
            sqlite3_exec(_db, "ROLLBACK;", nullptr, nullptr, nullptr);
        _heldOpen = false;
        throw;
    }
    _heldOpen = false;
}

// ---------------------------------------------------------------------------------------------
// runtime_state

std::optional<QString> RuntimeDatabase::readState(const QString &key)
{
    // No row gives none, while a stored empty text gives an empty string, so a caller can tell the
    // two apart.
    auto statement
        = _statement("SELECT value FROM runtime_state WHERE key = ?1;", "reading a runtime value");
    statement.bind(1, key);
    if (!statement.step())
        return std::nullopt;
    return statement.text(0);
}

void RuntimeDatabase::saveState(const QString &key, const QString &value)
{
    constexpr auto operation = "saving a runtime value";
    _transaction(operation, [&] {
        _statement("INSERT INTO runtime_state (key, value) VALUES (?1, ?2) "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value;",
            operation)
            .bind(1, key)
            .bind(2, value)
            .run();
    });
}

// Removing a key that is not stored changes no row and is no error, but the transaction still
// commits the held writes.
void RuntimeDatabase::removeState(const QString &key)
{
    constexpr auto operation = "removing a runtime value";
    _transaction(operation, [&] {
        _statement("DELETE FROM runtime_state WHERE key = ?1;", operation).bind(1, key).run();
    });
}

// ---------------------------------------------------------------------------------------------
// JSON lists

const RuntimeDatabase::JsonTable RuntimeDatabase::kPeersTable {"DELETE FROM peers;",
    "INSERT INTO peers (device_id, updated_at_ms, data) VALUES (?1, ?2, ?3);",
    "SELECT device_id, updated_at_ms, updated_at_ms AS updated_at_ms, data FROM peers "
    "ORDER BY updated_at_ms DESC, rowid DESC;",
    false};

// The creation time is selected twice, the second time as the update time, to fill the four
// columns _readJsonRows expects. The insert and the upsert number their parameters alike, so
// _insertRows can run either. DO UPDATE keeps a row's rowid, where REPLACE would give it a new one
// and move it among rows of equal time.
const RuntimeDatabase::JsonTable RuntimeDatabase::kHistoryTable {"DELETE FROM history_entries;",
    "INSERT INTO history_entries (event_id, created_at_ms, data) VALUES (?1, ?2, ?3);",
    "SELECT event_id, created_at_ms, created_at_ms AS updated_at_ms, data FROM history_entries "
    "ORDER BY created_at_ms DESC, rowid DESC;",
    false,
    "INSERT INTO history_entries (event_id, created_at_ms, data) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(event_id) DO UPDATE SET created_at_ms = excluded.created_at_ms, "
    "data = excluded.data;",
    "DELETE FROM history_entries WHERE event_id = ?1;"};

const RuntimeDatabase::JsonTable RuntimeDatabase::kDraftsTable {"DELETE FROM transfer_drafts;",
    "INSERT INTO transfer_drafts (draft_id, created_at_ms, data) VALUES (?1, ?2, ?3);",
    "SELECT draft_id, created_at_ms, created_at_ms AS updated_at_ms, data FROM transfer_drafts "
    "ORDER BY created_at_ms DESC, rowid DESC;",
    false,
    "INSERT INTO transfer_drafts (draft_id, created_at_ms, data) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(draft_id) DO UPDATE SET created_at_ms = excluded.created_at_ms, "
    "data = excluded.data;",
    "DELETE FROM transfer_drafts WHERE draft_id = ?1;"};

// The one list with an update time of its own, which also gives its order: a changed record moves
// to the front, however old it is. Its statements take the data as ?4 instead of ?3.
const RuntimeDatabase::JsonTable RuntimeDatabase::kTransfersTable {"DELETE FROM transfer_records;",
    "INSERT INTO transfer_records (transfer_id, created_at_ms, updated_at_ms, data) "
    "VALUES (?1, ?2, ?3, ?4);",
    "SELECT transfer_id, created_at_ms, updated_at_ms, data FROM transfer_records "
    "ORDER BY updated_at_ms DESC, rowid DESC;",
    true,
    "INSERT INTO transfer_records (transfer_id, created_at_ms, updated_at_ms, data) "
    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(transfer_id) DO UPDATE SET "
    "created_at_ms = excluded.created_at_ms, updated_at_ms = excluded.updated_at_ms, "
    "data = excluded.data;",
    "DELETE FROM transfer_records WHERE transfer_id = ?1;"};

// From the last row to the first: a read gives rows of equal time the last inserted first, so
// they come back in the order of the list, and a row added in front of a stored list later reads
// before the rows of equal time already there.
void RuntimeDatabase::_insertRows(const JsonTable &table, const QList<JsonRuntimeRow> &rows,
    const char *sql, const char *operation)
{
    // For a list A, B with equal times in an empty table, B is inserted first and gets rowid 1,
    // then A gets rowid 2. Reading by falling rowid gives A, B again.
    for (auto position = rows.crbegin(); position != rows.crend(); ++position) {
        const JsonRuntimeRow &row = *position;
        // Declared inside the loop so that its destructor resets the cached statement before the
        // next round; SQLite refuses to bind a statement that has been stepped and not reset.
        auto insert = _statement(sql, operation);
        insert.bind(1, row.key).bind(2, row.createdAtMs);
        // A row without an update time is stored with its creation time, because the column does
        // not accept NULL.
        if (table.hasUpdateColumn)
            insert.bind(3, row.updatedAtMs.value_or(row.createdAtMs)).bind(4, row.data);
        else
            insert.bind(3, row.data);
        insert.run();
    }
}

// The delete and the inserts share one transaction. A failure, such as a key that occurs twice in
// the rows, which the plain insert rejects, leaves the old list in place.
void RuntimeDatabase::_replaceRows(const JsonTable &table, const QList<JsonRuntimeRow> &rows)
{
    _transaction("replacing a list", [&] {
        _execute(table.deleteAll, "replacing a list");
        _insertRows(table, rows, table.insert, "replacing a list");
    });
}

// Runs inside the caller's transaction.
void RuntimeDatabase::_applyRowChanges(const JsonTable &table, const JsonRowChanges &changes)
{
    constexpr auto operation = "saving list changes";
    // With replaceAll the upserted rows are the whole new list and the removed keys are not looked
    // at. Otherwise removals come first, so a key found in both ends up stored. When a key occurs
    // twice among the upserts, the row nearer the front wins, as it is written last.
    if (changes.replaceAll) {
        _execute(table.deleteAll, operation);
        _insertRows(table, changes.upserted, table.insert, operation);
        return;
    }
    for (const QString &key : changes.removedKeys)
        _statement(table.deleteOne, operation).bind(1, key).run();
    _insertRows(table, changes.upserted, table.upsert, operation);
}

QList<JsonRuntimeRow> RuntimeDatabase::_readJsonRows(const JsonTable &table)
{
    auto select = _statement(table.selectOrdered, "reading a list");
    QList<JsonRuntimeRow> rows;
    while (select.step()) {
        // The row takes its data before its times, hence the column order 0, 3, 1, 2. One value of
        // a wrong storage class throws and fails the whole read, not just its row;
        // removeRowsOfWrongType deletes such rows.
        rows.append(
            JsonRuntimeRow {select.text(0), select.text(3), select.integer(1), select.integer(2)});
    }
    return rows;
}

QString RuntimeDatabase::tableName(JsonList list)
{
    switch (list) {
    case JsonList::peers:
        return QStringLiteral("peers");
    case JsonList::history:
        return QStringLiteral("history_entries");
    case JsonList::drafts:
        return QStringLiteral("transfer_drafts");
    case JsonList::transfers:
        return QStringLiteral("transfer_records");
    }
    return {};
}

void RuntimeDatabase::removeJsonRow(JsonList list, const QString &key)
{
    // The texts are spelled out for all four lists because the peers table has no deleteOne to
    // borrow.
    const char *sql = nullptr;
    switch (list) {
    case JsonList::peers:
        sql = "DELETE FROM peers WHERE device_id = ?1;";
        break;
    case JsonList::history:
        sql = "DELETE FROM history_entries WHERE event_id = ?1;";
        break;
    case JsonList::drafts:
        sql = "DELETE FROM transfer_drafts WHERE draft_id = ?1;";
        break;
    case JsonList::transfers:
        sql = "DELETE FROM transfer_records WHERE transfer_id = ?1;";
        break;
    }
    constexpr auto operation = "removing an unreadable row";
    _transaction(operation, [&] { _statement(sql, operation).bind(1, key).run(); });
}

namespace {

// Per table of sync state: its rows with a column of another storage class than the schema
// gives (SQLite stores what it is given when the value does not convert), each as its rowid and
// its quoted key, cut short.
struct WrongTypeQuery {
    // Rows are deleted by rowid because the key itself may be what has the wrong type; bound as
    // text, it would not match a blob or NULL.
    const char *table;
    const char *select;
    const char *remove;
};

// A column's declared type does not bind SQLite: the text "12" put in an INTEGER column becomes
// 12, but "abc" stays text and a blob stays a blob. quote turns whatever the key holds, NULL
// included, into readable text, so reading it back passes the type check. A column added to one of
// these tables needs a test here too.
constexpr WrongTypeQuery kWrongTypeQueries[] = {
    {"runtime_state",
        "SELECT rowid, substr(quote(key), 1, 80) FROM runtime_state "
        "WHERE typeof(key) <> 'text' OR typeof(value) <> 'text';",
        "DELETE FROM runtime_state WHERE rowid = ?1;"},
    {"peers",
        "SELECT rowid, substr(quote(device_id), 1, 80) FROM peers WHERE typeof(device_id) <> "
        "'text' OR typeof(updated_at_ms) <> 'integer' OR typeof(data) <> 'text';",
        "DELETE FROM peers WHERE rowid = ?1;"},
    {"history_entries",
        "SELECT rowid, substr(quote(event_id), 1, 80) FROM history_entries WHERE typeof(event_id) "
        "<> 'text' OR typeof(created_at_ms) <> 'integer' OR typeof(data) <> 'text';",
        "DELETE FROM history_entries WHERE rowid = ?1;"},
    {"transfer_drafts",
        "SELECT rowid, substr(quote(draft_id), 1, 80) FROM transfer_drafts WHERE typeof(draft_id) "
        "<> 'text' OR typeof(created_at_ms) <> 'integer' OR typeof(data) <> 'text';",
        "DELETE FROM transfer_drafts WHERE rowid = ?1;"},
    {"transfer_records",
        "SELECT rowid, substr(quote(transfer_id), 1, 80) FROM transfer_records WHERE "
        "typeof(transfer_id) <> 'text' OR typeof(created_at_ms) <> 'integer' OR "
        "typeof(updated_at_ms) <> 'integer' OR typeof(data) <> 'text';",
        "DELETE FROM transfer_records WHERE rowid = ?1;"},
    // An event goes with its deliveries (the cascade).
    {"clipboard_outbox_events",
        "SELECT rowid, substr(quote(event_id), 1, 80) FROM clipboard_outbox_events WHERE "
        "typeof(event_id) <> 'text' OR typeof(created_at_ms) <> 'integer' OR "
        "typeof(data) <> 'text';",
        "DELETE FROM clipboard_outbox_events WHERE rowid = ?1;"},
    {"clipboard_outbox_deliveries",
        "SELECT rowid, substr(quote(event_id) || ' ' || quote(peer_device_id), 1, 80) "
        "FROM clipboard_outbox_deliveries WHERE typeof(event_id) <> 'text' OR "
        "typeof(peer_device_id) <> 'text' OR typeof(status) <> 'text' OR "
        "typeof(attempt_count) <> 'integer' OR typeof(next_attempt_at_ms) <> 'integer' OR "
        "typeof(updated_at_ms) <> 'integer' OR typeof(acked_at_ms) NOT IN ('integer', 'null') "
        "OR typeof(last_error) NOT IN ('text', 'null');",
        "DELETE FROM clipboard_outbox_deliveries WHERE rowid = ?1;"},
    {"dedupe_entries",
        "SELECT rowid, substr(quote(entry_key), 1, 80) FROM dedupe_entries WHERE "
        "typeof(entry_type) <> 'text' OR typeof(entry_key) <> 'text' OR "
        "typeof(expires_at_ms) <> 'integer';",
        "DELETE FROM dedupe_entries WHERE rowid = ?1;"},
};

} // namespace

QList<RemovedRuntimeRow> RuntimeDatabase::removeRowsOfWrongType()
{
    constexpr auto operation = "removing rows of a wrong type";
    QList<RemovedRuntimeRow> removed;
    _transaction(operation, [&] {
        for (const WrongTypeQuery &query : kWrongTypeQueries) {
            // The rowids are collected first and the select is finished before anything is
            // deleted, because SQLite does not define what a select still being stepped returns
            // once rows of its table are removed. Events are handled before deliveries, so those
            // that the cascade takes along are not in the returned list.
            QList<qint64> rowids;
            {
                auto select = _statement(query.select, operation);
                while (select.step()) {
                    rowids.append(select.integer(0));
                    removed.append(
                        RemovedRuntimeRow {QString::fromLatin1(query.table), select.text(1)});
                }
            }
            for (const qint64 rowid : std::as_const(rowids))
                _statement(query.remove, operation).bind(1, rowid).run();
        }
    });
    return removed;
}

QList<JsonRuntimeRow> RuntimeDatabase::readPeers()
{
    return _readJsonRows(kPeersTable);
}
void RuntimeDatabase::savePeers(const QList<JsonRuntimeRow> &rows)
{
    _replaceRows(kPeersTable, rows);
}
// Takes the peer's own row only. Its queued clipboard deliveries stay until
// removeClipboardDeliveriesForPeer is called.
void RuntimeDatabase::removePeer(const QString &deviceId)
{
    constexpr auto operation = "removing a peer";
    _transaction(operation, [&] {
        _statement("DELETE FROM peers WHERE device_id = ?1;", operation).bind(1, deviceId).run();
    });
}
QList<JsonRuntimeRow> RuntimeDatabase::readHistory()
{
    return _readJsonRows(kHistoryTable);
}
void RuntimeDatabase::saveHistory(const QList<JsonRuntimeRow> &rows)
{
    _replaceRows(kHistoryTable, rows);
}
void RuntimeDatabase::saveHistoryChanges(const JsonRowChanges &changes)
{
    // Returns before the transaction, which would otherwise commit the held writes without
    // anything of its own to save.
    if (changes.isEmpty())
        return;
    _transaction("saving history changes", [&] { _applyRowChanges(kHistoryTable, changes); });
}
QList<JsonRuntimeRow> RuntimeDatabase::readDrafts()
{
    return _readJsonRows(kDraftsTable);
}
void RuntimeDatabase::saveDrafts(const QList<JsonRuntimeRow> &rows)
{
    _replaceRows(kDraftsTable, rows);
}
QList<JsonRuntimeRow> RuntimeDatabase::readTransfers()
{
    return _readJsonRows(kTransfersTable);
}
void RuntimeDatabase::saveTransfers(const QList<JsonRuntimeRow> &rows)
{
    _replaceRows(kTransfersTable, rows);
}
void RuntimeDatabase::saveTransferChanges(
    const JsonRowChanges &drafts, const JsonRowChanges &transfers)
{
    if (drafts.isEmpty() && transfers.isEmpty())
        return;
    // One transaction covers both lists, so a row that leaves one and enters the other is never
    // stored in both or in neither. A list without changes passes through without running a
    // statement.
    _transaction("saving list changes", [&] {
        _applyRowChanges(kDraftsTable, drafts);
        _applyRowChanges(kTransfersTable, transfers);
    });
}

// ---------------------------------------------------------------------------------------------
// Clipboard outbox

void RuntimeDatabase::_queueEvent(const JsonRuntimeRow &event, const QStringList &peerDeviceIds,
    const QStringList &inFlightDeviceIds, const char *operation)
{
    // Queueing an event again renews its text and time. It updates the row in place because a
    // REPLACE would delete it first, and the cascade would take the state of its deliveries along.
    // The event is written before the deliveries, whose foreign key needs it.
    _statement("INSERT INTO clipboard_outbox_events (event_id, created_at_ms, data) "
               "VALUES (?1, ?2, ?3) ON CONFLICT(event_id) DO UPDATE SET "
               "created_at_ms = excluded.created_at_ms, data = excluded.data;",
        operation)
        .bind(1, event.key)
        .bind(2, event.createdAtMs)
        .bind(3, event.data)
        .run();
    // A peer that already has a delivery for this event keeps it, so an acknowledged one is not
    // sent again. A new one starts with no attempts and a next attempt of 0, which makes it due at
    // once. An in-flight id that is not among the peers has no effect.
    for (const auto &peerDeviceId : peerDeviceIds) {
        _statement("INSERT INTO clipboard_outbox_deliveries (event_id, peer_device_id, "
                   "status, attempt_count, next_attempt_at_ms, updated_at_ms) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                   "ON CONFLICT(event_id, peer_device_id) DO NOTHING;",
            operation)
            .bind(1, event.key)
            .bind(2, peerDeviceId)
            .bind(3, inFlightDeviceIds.contains(peerDeviceId) ? kStatusInFlight : kStatusPending)
            .bind(4, qint64(0))
            .bind(5, qint64(0))
            .bind(6, event.createdAtMs)
            .run();
    }
}

// With no peers the event is stored without deliveries, and the reads of pending and due work do
// not find it.
void RuntimeDatabase::queueClipboardEvent(
    const JsonRuntimeRow &event, const QStringList &peerDeviceIds)
{
    constexpr auto operation = "queueing a clipboard event";
    _transaction(operation, [&] { _queueEvent(event, peerDeviceIds, {}, operation); });
}

void RuntimeDatabase::recordClipboardEvent(const QString &eventId, qint64 seenUntilMs,
    const JsonRowChanges &history, const std::optional<JsonRuntimeRow> &queued,
    const QStringList &peerDeviceIds, const QStringList &inFlightDeviceIds)
{
    constexpr auto operation = "recording a clipboard event";
    // The seen id, the history and the outbox are committed together. Otherwise a crash in between
    // could leave an event marked as seen, and so skipped when it comes again, without its history
    // row or its deliveries.
    _transaction(operation, [&] {
        _rememberDedupe(seenUntilMs, eventId, operation);
        if (!history.isEmpty())
            _applyRowChanges(kHistoryTable, history);
        if (queued && !peerDeviceIds.isEmpty())
            _queueEvent(*queued, peerDeviceIds, inFlightDeviceIds, operation);
    });
}

std::optional<JsonRuntimeRow> RuntimeDatabase::readOldestPendingClipboardEvent()
{
    // There is no test of time here: an event counts while any of its deliveries is not
    // acknowledged, even if that one failed and waits for a later attempt. The table has no update
    // time, so the creation time fills both fields of the row.
    auto select
        = _statement("SELECT e.event_id, e.created_at_ms, e.data FROM clipboard_outbox_events e "
                     "WHERE EXISTS (SELECT 1 FROM clipboard_outbox_deliveries d "
                     "WHERE d.event_id = e.event_id AND d.status <> ?1) "
                     "ORDER BY e.created_at_ms ASC LIMIT ?2;",
            "reading the oldest pending clipboard event");
    select.bind(1, kStatusAcked).bind(2, qint64(1));
    if (!select.step())
        return std::nullopt;
    const qint64 createdAtMs = select.integer(1);
    return JsonRuntimeRow {select.text(0), select.text(2), createdAtMs, createdAtMs};
}

// Acknowledged rows stay in the table while another peer of the same event is still open, so the
// status has to be tested and the presence of a row is not enough.
QStringList RuntimeDatabase::readPeersAwaitingClipboard()
{
    auto select = _statement("SELECT DISTINCT peer_device_id FROM clipboard_outbox_deliveries "
                             "WHERE status <> ?1;",
        "reading the peers awaiting clipboard text");
    select.bind(1, kStatusAcked);
    QStringList peers;
    while (select.step())
        peers.append(select.text(0));
    return peers;
}

// CROSS JOIN keeps the events as the outer loop, so that their time index gives the order and
// the read ends at its limit instead of sorting every due delivery.
const char RuntimeDatabase::kDueClipboardDeliveriesSql[]
    = "SELECT d.event_id, d.peer_device_id, e.data, d.attempt_count, d.last_error, "
      "d.next_attempt_at_ms FROM clipboard_outbox_events e "
      "CROSS JOIN clipboard_outbox_deliveries d ON d.event_id = e.event_id "
      "WHERE d.status <> ?1 AND d.next_attempt_at_ms <= ?2 "
      "ORDER BY e.created_at_ms ASC, d.peer_device_id ASC LIMIT ?3;";

QList<PendingClipboardDelivery> RuntimeDatabase::readDueClipboardDeliveries(qint64 nowMs)
{
    // A delivery whose next attempt is at 5,000 is left out at 4,999 and returned at 5,000. Rows
    // in flight are returned too, so telling them from sends still under way is up to the caller.
    auto select = _statement(kDueClipboardDeliveriesSql, "reading due clipboard deliveries");
    select.bind(1, kStatusAcked).bind(2, nowMs).bind(3, kDueDeliveryLimit);
    QList<PendingClipboardDelivery> deliveries;
    while (select.step()) {
        select.integer(5); // must be an integer, not kept
        deliveries.append(PendingClipboardDelivery {select.text(0), select.text(1), select.text(2),
            select.integer(3), select.optionalText(4)});
    }
    return deliveries;
}

// Leaves the attempt count and the next attempt time as they are. If the delivery has been removed
// meanwhile, the update matches no row and that is no error.
void RuntimeDatabase::_markInFlight(
    const ClipboardDeliveryKey &delivery, qint64 nowMs, const char *operation)
{
    _statement("UPDATE clipboard_outbox_deliveries SET status = ?1, updated_at_ms = ?2 "
               "WHERE event_id = ?3 AND peer_device_id = ?4;",
        operation)
        .bind(1, kStatusInFlight)
        .bind(2, nowMs)
        .bind(3, delivery.eventId)
        .bind(4, delivery.peerDeviceId)
        .run();
}

// With peers A and B, the acknowledgement from A only marks its row, and the event stays for B.
// The one from B leaves no open delivery, and the event goes with both rows. The update has to
// come first because the delete looks at the new status.
void RuntimeDatabase::_markAcked(
    const ClipboardDeliveryKey &delivery, qint64 nowMs, const char *operation)
{
    _statement("UPDATE clipboard_outbox_deliveries SET status = ?1, acked_at_ms = ?2, "
               "updated_at_ms = ?2, last_error = NULL "
               "WHERE event_id = ?3 AND peer_device_id = ?4;",
        operation)
        .bind(1, kStatusAcked)
        .bind(2, nowMs)
        .bind(3, delivery.eventId)
        .bind(4, delivery.peerDeviceId)
        .run();
    // The cascade takes the event's delivery rows with it.
    _statement("DELETE FROM clipboard_outbox_events WHERE event_id = ?1 AND NOT EXISTS "
               "(SELECT 1 FROM clipboard_outbox_deliveries "
               "WHERE event_id = ?1 AND status <> ?2);",
        operation)
        .bind(1, delivery.eventId)
        .bind(2, kStatusAcked)
        .run();
}

// The attempt count and the next time are stored as the caller gives them, not counted up here, so
// recording the same outcome twice gives the same row.
void RuntimeDatabase::_markFailed(const ClipboardDeliveryOutcome &outcome, const char *operation)
{
    _statement("UPDATE clipboard_outbox_deliveries SET status = ?1, attempt_count = ?2, "
               "next_attempt_at_ms = ?3, updated_at_ms = ?4, last_error = ?5 "
               "WHERE event_id = ?6 AND peer_device_id = ?7;",
        operation)
        .bind(1, kStatusFailed)
        .bind(2, outcome.attemptCount)
        .bind(3, outcome.nextAttemptAtMs)
        .bind(4, outcome.atMs)
        .bind(5, outcome.lastError)
        .bind(6, outcome.delivery.eventId)
        .bind(7, outcome.delivery.peerDeviceId)
        .run();
}

void RuntimeDatabase::markClipboardDeliveryInFlight(
    const QString &eventId, qint64 nowMs, const QString &peerDeviceId)
{
    constexpr auto operation = "marking a clipboard delivery in flight";
    _transaction(operation, [&] { _markInFlight({eventId, peerDeviceId}, nowMs, operation); });
}

// Commits at once, and leaves the stored pending event alone, which
// recordClipboardDeliveryOutcomes removes with the last open delivery.
void RuntimeDatabase::markClipboardDeliveryAcked(
    const QString &eventId, qint64 nowMs, const QString &peerDeviceId)
{
    constexpr auto operation = "acknowledging a clipboard delivery";
    _transaction(operation, [&] { _markAcked({eventId, peerDeviceId}, nowMs, operation); });
}

void RuntimeDatabase::markClipboardDeliveryFailed(qint64 attemptCount, const QString &eventId,
    const QString &lastError, qint64 nextAttemptAtMs, qint64 nowMs, const QString &peerDeviceId)
{
    constexpr auto operation = "marking a clipboard delivery failed";
    _transaction(operation, [&] {
        // The `false` fills the outcome's acked field, which _markFailed does not read.
        _markFailed(
            {{eventId, peerDeviceId}, nowMs, false, attemptCount, lastError, nextAttemptAtMs},
            operation);
    });
}

void RuntimeDatabase::markClipboardDeliveriesInFlight(
    const QList<ClipboardDeliveryKey> &deliveries, qint64 nowMs)
{
    if (deliveries.isEmpty())
        return;
    constexpr auto operation = "marking clipboard deliveries in flight";
    // Held rather than committed, since losing these marks changes little: the due read treats
    // pending and in-flight rows alike, so the deliveries are found again after a crash either
    // way.
    _hold(operation, [&] {
        for (const ClipboardDeliveryKey &delivery : deliveries)
            _markInFlight(delivery, nowMs, operation);
    });
}

void RuntimeDatabase::recordClipboardDeliveryOutcomes(
    const QList<ClipboardDeliveryOutcome> &outcomes)
{
    if (outcomes.isEmpty())
        return;
    constexpr auto operation = "recording clipboard delivery outcomes";
    // An outcome lost in a crash leaves its delivery unacknowledged, so it is returned as due
    // again and may be sent a second time. The whole batch shares one savepoint: if one outcome
    // fails to be stored, none of the batch is kept.
    _hold(operation, [&] {
        bool anyAcked = false;
        for (const ClipboardDeliveryOutcome &outcome : outcomes) {
            if (outcome.acked) {
                _markAcked(outcome.delivery, outcome.atMs, operation);
                anyAcked = true;
            } else {
                _markFailed(outcome, operation);
            }
        }
        // Failures cannot finish the outbox, so a batch without an acknowledgement skips the
        // delete below. That delete looks at the deliveries of all events, not just those of this
        // batch.
        if (!anyAcked)
            return;
        _statement("DELETE FROM runtime_state WHERE key = ?1 AND NOT EXISTS "
                   "(SELECT 1 FROM clipboard_outbox_deliveries WHERE status <> ?2);",
            operation)
            .bind(1, kStateKeyPendingEvent)
            .bind(2, kStatusAcked)
            .run();
    });
}

std::optional<qint64> RuntimeDatabase::readNextClipboardAttemptAtMs()
{
    // MIN answers with one row even when nothing matches; its value is then NULL, which becomes
    // none. Deliveries in flight count here, unlike in the overload that takes peers.
    auto select = _statement("SELECT MIN(next_attempt_at_ms) AS next_attempt_at_ms "
                             "FROM clipboard_outbox_deliveries WHERE status <> ?1;",
        "reading the next clipboard attempt");
    select.bind(1, kStatusAcked);
    if (!select.step())
        return std::nullopt;
    return select.optionalInteger(0);
}

// The ids travel as one bound JSON array, never as SQL text.
const char RuntimeDatabase::kNextClipboardAttemptOfPeersSql[]
    = "SELECT MIN(next_attempt_at_ms) AS next_attempt_at_ms "
      "FROM clipboard_outbox_deliveries WHERE status <> ?1 AND status <> ?3 "
      "AND peer_device_id IN (SELECT value FROM json_each(?2));";

std::optional<qint64> RuntimeDatabase::readNextClipboardAttemptAtMs(
    const QStringList &peerDeviceIds)
{
    // In-flight rows are left out because sending does not move their next attempt time: a first
    // send still has 0 there and would make the answer look overdue. An empty list of peers
    // becomes "[]", matches nothing and gives none. One array parameter also lets a single cached
    // statement serve any number of peers.
    auto select = _statement(
        kNextClipboardAttemptOfPeersSql, "reading the next clipboard attempt of peers");
    select.bind(1, kStatusAcked);
    select.bind(3, kStatusInFlight);
    select.bind(2,
        QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(peerDeviceIds))
                              .toJson(QJsonDocument::Compact)));
    if (!select.step())
        return std::nullopt;
    return select.optionalInteger(0);
}

bool RuntimeDatabase::removeClipboardEvent(const QString &eventId)
{
    constexpr auto operation = "removing a clipboard event";
    bool removed = false;
    _transaction(operation, [&] {
        // The cascade takes the event's deliveries with it.
        _statement("DELETE FROM clipboard_outbox_events WHERE event_id = ?1;", operation)
            .bind(1, eventId)
            .run();
        // Read before another statement can change the count. It covers the rows the delete named
        // itself and not those the cascade took, so it is 1 for a known event and 0 for an unknown
        // one.
        removed = sqlite3_changes(_db) > 0;
    });
    return removed;
}

void RuntimeDatabase::removeClipboardDeliveriesForPeer(const QString &peerDeviceId)
{
    constexpr auto operation = "removing a peer's clipboard deliveries";
    _transaction(operation, [&] {
        _statement("DELETE FROM clipboard_outbox_deliveries WHERE peer_device_id = ?1;", operation)
            .bind(1, peerDeviceId)
            .run();
        // The cascade runs from event to delivery only, so events that lost their last delivery
        // have to be removed separately. This also takes events that were queued without peers.
        _execute("DELETE FROM clipboard_outbox_events WHERE NOT EXISTS "
                 "(SELECT 1 FROM clipboard_outbox_deliveries d "
                 "WHERE d.event_id = clipboard_outbox_events.event_id);",
            operation);
    });
}

// ---------------------------------------------------------------------------------------------
// Seen event ids

void RuntimeDatabase::_rememberDedupe(
    qint64 expiresAtMs, const QString &eventId, const char *operation)
{
    _statement("INSERT INTO dedupe_entries (entry_type, entry_key, expires_at_ms) "
               "VALUES (?1, ?2, ?3) ON CONFLICT(entry_type, entry_key) DO UPDATE SET "
               "expires_at_ms = excluded.expires_at_ms;",
        operation)
        .bind(1, kDedupeTypeEventId)
        .bind(2, eventId)
        .bind(3, expiresAtMs)
        .run();
    // Keeps the cached expiry no later than the true earliest: from 500, a new 300 gives 300 and a
    // new 900 leaves 500. It may end up too early, when an id's expiry is extended or the
    // transaction is rolled back, which costs one needless prune. An unknown value stays unknown
    // until a prune has read the table.
    if (_earliestDedupeExpiryMs)
        _earliestDedupeExpiryMs = std::min(*_earliestDedupeExpiryMs, expiresAtMs);
}

void RuntimeDatabase::rememberDedupeEntry(qint64 expiresAtMs, const QString &eventId)
{
    constexpr auto operation = "remembering a seen event id";
    _transaction(operation, [&] { _rememberDedupe(expiresAtMs, eventId, operation); });
}

bool RuntimeDatabase::hasDedupeEntry(const QString &eventId, qint64 nowMs)
{
    // A lookup can therefore write, and so commit the held writes, when the earliest expiry is
    // unknown or has been reached. An id that expires at 1,000 is already gone at 1,000, for the
    // prune as well as for the select below.
    if (!_earliestDedupeExpiryMs || *_earliestDedupeExpiryMs <= nowMs)
        pruneDedupeEntries(nowMs);
    auto select = _statement("SELECT 1 FROM dedupe_entries WHERE entry_type = ?1 "
                             "AND entry_key = ?2 AND expires_at_ms > ?3 LIMIT ?4;",
        "looking up a seen event id");
    select.bind(1, kDedupeTypeEventId).bind(2, eventId).bind(3, nowMs).bind(4, qint64(1));
    return select.step();
}

void RuntimeDatabase::pruneDedupeEntries(qint64 nowMs)
{
    constexpr auto operation = "pruning seen event ids";
    // The known earliest expiry is never later than the true one: when it lies ahead, nothing
    // has expired, and a write would only commit the held marks before their time.
    if (_earliestDedupeExpiryMs && *_earliestDedupeExpiryMs > nowMs)
        return;
    // Forgotten before the delete, so that if the transaction throws the next lookup prunes again
    // instead of relying on an old value.
    _earliestDedupeExpiryMs.reset();
    _transaction(operation, [&] {
        _statement("DELETE FROM dedupe_entries WHERE expires_at_ms <= ?1;", operation)
            .bind(1, nowMs)
            .run();
    });
    auto earliest = _statement("SELECT MIN(expires_at_ms) FROM dedupe_entries;", operation);
    // An empty table gives NULL, stored as the largest value: nothing can expire until
    // _rememberDedupe lowers it. That differs from no value at all, which means unknown and forces
    // a prune.
    if (earliest.step())
        _earliestDedupeExpiryMs
            = earliest.optionalInteger(0).value_or(std::numeric_limits<qint64>::max());
}

// ---------------------------------------------------------------------------------------------
// Clearing

void RuntimeDatabase::_deleteStateKeysOfPairing(const char *operation)
{
    // Runs inside the caller's transaction, so the keys go together with the tables or not at all.
    for (const QString &key :
        {kStateKeyConnectedDeviceIds, kStateKeyPendingEvent, kStateKeyPendingRemoteUnpairs}) {
        _statement("DELETE FROM runtime_state WHERE key = ?1;", operation).bind(1, key).run();
    }
}

// History, drafts and transfer records are kept.
void RuntimeDatabase::clearPairingData()
{
    constexpr auto operation = "clearing the pairing data";
    // Reset outside the transaction, so the next lookup reads the table afresh whether the
    // clearing succeeds or fails.
    _earliestDedupeExpiryMs.reset();
    _transaction(operation, [&] {
        for (const char *sql : {"DELETE FROM peers;", "DELETE FROM clipboard_outbox_deliveries;",
                 "DELETE FROM clipboard_outbox_events;", "DELETE FROM dedupe_entries;"}) {
            _execute(sql, operation);
        }
        _deleteStateKeysOfPairing(operation);
    });
}

// Empties the lists that clearPairingData keeps as well. Keys of runtime_state other than the
// three of the pairing survive this too.
void RuntimeDatabase::clearRuntimeData()
{
    constexpr auto operation = "clearing the runtime data";
    _earliestDedupeExpiryMs.reset();
    _transaction(operation, [&] {
        for (const char *sql :
            {"DELETE FROM peers;", "DELETE FROM history_entries;", "DELETE FROM transfer_drafts;",
                "DELETE FROM transfer_records;", "DELETE FROM clipboard_outbox_deliveries;",
                "DELETE FROM clipboard_outbox_events;", "DELETE FROM dedupe_entries;"}) {
            _execute(sql, operation);
        }
        _deleteStateKeysOfPairing(operation);
    });
}

} // namespace paxlume
