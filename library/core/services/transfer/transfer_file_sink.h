#pragma once

// The destination file of a download attempt. Received bytes are gathered in a buffer of
// kWriteBufferBytes and written to the file in pieces of that size (and at the end), so a
// download costs one write(2) per buffer instead of one per TLS read. Every written piece also
// goes, shared and not copied, to a SHA-256 worker, so that the digest of what was written is
// known when the file is closed without reading it again.
//
// A handful of buffers take turns: the one being filled and those the worker still reads. The
// worker's queue is bounded; a producer that waits for canTakeMore() keeps memory flat.

#include "core/async/shared_future.h"
#include "core/services/sync_exceptions.h"
#include "core/services/transfer/native_transfer_downloader.h"
#include "core/services/transfer/sha256_worker.h"

#include <QByteArrayView>
#include <QFile>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QIODevice;

namespace paxlume {

// The destination file could not be created, written or closed. Its text form is the message.
class TransferFileException : public SyncExceptionOf<TransferFileException> {
public:
    using SyncExceptionOf::SyncExceptionOf;
    QString textForm() const override { return message(); }
};

class TransferFileSink {
public:
    static constexpr qsizetype kWriteBufferBytes = 256 * 1024;

    // Creates the parent folders and opens `path` for writing, replacing any old content.
    // `declaredSize` is the size the sender announced, below 1 when it announced none.
    // Fails with TransferFileException.
    static std::shared_ptr<TransferFileSink> open(
        QString path, qint64 declaredSize, DownloadProgressCallback onProgress);

    TransferFileSink(const TransferFileSink &) = delete;
    TransferFileSink &operator=(const TransferFileSink &) = delete;
    ~TransferFileSink();

    // Takes the chunk, then reports (bytes received, declared size, or the bytes received when
    // none was declared). A chunk that takes the bytes received beyond a declared size is not
    // taken and fails with HttpException: a sender must not fill the disk beyond what it
    // announced. A failed write of the buffer fails with TransferFileException; so does a write
    // after close.
    void write(QByteArrayView chunk);
    // Like write(), for bytes waiting in `device`: reads at most `maxBytes` of them straight
    // into the buffer. Gives how many it took: 0 when none were waiting or when !canTakeMore().
    qint64 readFrom(QIODevice &device, qint64 maxBytes);

    // False while the buffer is full and the hashing worker is behind: the producer should wait
    // for whenRoom() before it gives more.
    bool canTakeMore() const;
    // Calls `then` once on a later loop turn when canTakeMore() may have turned true (also when
    // the file is closed meanwhile).
    void whenRoom(std::function<void()> then);

    qint64 bytesReceived() const { return _bytesReceived; }
    qint64 declaredSize() const { return _declaredSize; }
    const QString &path() const { return _path; }
    bool isOpen() const { return _file.isOpen(); }

    // Writes what is buffered and closes the file; a failure fails with TransferFileException.
    void close();
    // After close(): the lower-case hexadecimal SHA-256 of everything written. Fails with
    // Sha256WorkerStopped when the sink was closed quietly or discarded first.
    SharedFuture<QString> digest();
    // Closes the file and stops the hashing, ignoring any failure.
    void closeQuietly() noexcept;
    // Closes the file and deletes it, ignoring any failure: for a failed or cancelled attempt.
    void discard() noexcept;

private:
    TransferFileSink(QString path, qint64 declaredSize, DownloadProgressCallback onProgress);

    void _checkWritable(qint64 incoming) const;
    void _received(qint64 bytes);
    // Writes the filled part of the buffer and hands it to the worker; the next buffer is one
    // the worker has let go of.
    void _flush();
    char *_space();

    QString _path;
    QFile _file;
    qint64 _declaredSize;
    qint64 _bytesReceived = 0;
    DownloadProgressCallback _onProgress;
    qsizetype _bufferBytes;
    std::vector<QByteArray> _buffers;
    std::size_t _current = 0;
    qsizetype _filled = 0;
    Sha256Worker _hasher;
};

} // namespace paxlume
