#pragma once

// Counts the saves of the drafts table in an engine's database file, through a connection of its
// own and two SQLite triggers: every save deletes the old rows, then inserts the new ones. A
// save into an empty table is not seen, so stage one draft before counting.

#include <QFile>
#include <QString>

#include <sqlite3.h>

#include <cstdlib>

namespace paxlume::test {

class DraftSaveCounter {
public:
    explicit DraftSaveCounter(const QString &databasePath)
    {
        sqlite3_open(QFile::encodeName(databasePath).constData(), &_db);
        sqlite3_busy_timeout(_db, 5000);
        sqlite3_exec(_db,
            "CREATE TABLE IF NOT EXISTS counted_saves (armed INTEGER, saves INTEGER);"
            "DELETE FROM counted_saves; INSERT INTO counted_saves VALUES (0, 0);"
            "CREATE TRIGGER IF NOT EXISTS counted_saves_arm AFTER DELETE ON transfer_drafts "
            "BEGIN UPDATE counted_saves SET armed = 1; END;"
            "CREATE TRIGGER IF NOT EXISTS counted_saves_count AFTER INSERT ON transfer_drafts "
            "WHEN (SELECT armed FROM counted_saves) = 1 "
            "BEGIN UPDATE counted_saves SET armed = 0, saves = saves + 1; END;",
            nullptr, nullptr, nullptr);
    }
    ~DraftSaveCounter() { sqlite3_close(_db); }
    int saves()
    {
        int count = -1;
        sqlite3_exec(
            _db, "SELECT saves FROM counted_saves",
            [](void *into, int, char **values, char **) {
                *static_cast<int *>(into) = std::atoi(values[0]);
                return 0;
            },
            &count, nullptr);
        return count;
    }

private:
    sqlite3 *_db = nullptr;
};

} // namespace paxlume::test
