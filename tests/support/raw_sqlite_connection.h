/*
 * Runs SQL through the SQLite C API on a handle that lives as long as the object. Statements run
 * for their effect abort the process on error, whereas the scalar readers take the first column of
 * the first row and show a missing row in their return value. Each reader finalizes its statement
 * before returning, which lets the destructor close the handle.
 */
#pragma once

// A second, raw connection to a database file: what another process (or a damaged file) looks
// like to the connection under test.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <sqlite3.h>

namespace paxlume::test {

class RawConnection {
public:
    explicit RawConnection(const QString &path)
    {
        if (sqlite3_open(QFile::encodeName(path).constData(), &_db) != SQLITE_OK)
            qFatal("cannot open a raw connection");
    }
    ~RawConnection() { sqlite3_close(_db); }
    void exec(const char *sql)
    {
        char *error = nullptr;
        if (sqlite3_exec(_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            // Copied first, because sqlite3_free releases the text that the fatal message prints.
            const QByteArray message(error);
            sqlite3_free(error);
            qFatal("raw statement failed: %s", message.constData());
        }
    }
    QByteArray text(const char *sql)
    {
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(_db, sql, -1, &statement, nullptr);
        QByteArray value;
        // The assignment copies the text while the statement still owns it; no row, or an SQL
        // NULL, gives an empty result.
        if (sqlite3_step(statement) == SQLITE_ROW)
            value = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return value;
    }
    // The details of the statement's query plan, one line per step.
    QStringList plan(const QByteArray &sql)
    {
        sqlite3_stmt *statement = nullptr;
        const QByteArray explain = "EXPLAIN QUERY PLAN " + sql;
        if (sqlite3_prepare_v2(_db, explain.constData(), -1, &statement, nullptr) != SQLITE_OK)
            qFatal("cannot explain: %s", sqlite3_errmsg(_db));
        QStringList steps;
        // Column 3 of a query plan row is the readable detail.
        while (sqlite3_step(statement) == SQLITE_ROW)
            steps.append(QString::fromUtf8(
                reinterpret_cast<const char *>(sqlite3_column_text(statement, 3))));
        sqlite3_finalize(statement);
        return steps;
    }
    qint64 count(const char *sql)
    {
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(_db, sql, -1, &statement, nullptr);
        // Stays -1 when no row comes back, which tells that case from a real count of 0.
        qint64 value = -1;
        if (sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    }

private:
    sqlite3 *_db = nullptr;
};

} // namespace paxlume::test
