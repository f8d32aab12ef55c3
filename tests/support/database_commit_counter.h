#pragma once

// Counts the write transactions committed to an engine's database file since the counter was
// made, from the commit frames of its write-ahead log (read from the file, never through a
// connection, so the count changes nothing). The count holds while the log is not started
// over, which only a checkpoint of a log beyond 1,000 pages does: tests write far less.

#include <QFile>
#include <QString>

#include <QtEndian>

namespace paxlume::test {

class DatabaseCommitCounter {
public:
    explicit DatabaseCommitCounter(const QString &databasePath)
        : _logPath(databasePath + QStringLiteral("-wal"))
        , _start(commits())
    {
    }
    int saves() const { return commits() - _start; }

private:
    static quint32 word(const QByteArray &bytes, int offset)
    {
        return qFromBigEndian<quint32>(bytes.constData() + offset);
    }

    // The frames that follow the log's header under its current salts, of which those that end a
    // transaction give the size of the database after it.
    int commits() const
    {
        QFile log(_logPath);
        if (!log.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray header = log.read(32);
        if (header.size() < 32)
            return 0;
        const quint32 pageSize = word(header, 8);
        int commits = 0;
        for (;;) {
            const QByteArray frame = log.read(24);
            if (frame.size() < 24 || word(frame, 8) != word(header, 16)
                || word(frame, 12) != word(header, 20))
                break;
            if (word(frame, 4) != 0)
                ++commits;
            if (log.skip(pageSize) != qint64(pageSize))
                break;
        }
        return commits;
    }

    QString _logPath;
    int _start;
};

} // namespace paxlume::test
