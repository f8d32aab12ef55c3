#pragma once

// The destination file of a download attempt: the body is written to it chunk by chunk as it
// arrives, so no more than one chunk is ever held in memory.

#include "core/services/sync_exceptions.h"
#include "core/services/transfer/native_transfer_downloader.h"

#include <QByteArrayView>
#include <QFile>
#include <QString>

#include <memory>

namespace paxlume {

// The destination file could not be created, written or closed. Its text form is the message.
class TransferFileException : public SyncException {
public:
    using SyncException::SyncException;
    QString textForm() const override { return message(); }
    std::shared_ptr<const SyncException> clone() const override;
    [[noreturn]] void raise() const override { throw *this; }
};

class TransferFileSink {
public:
    // Creates the parent folders and opens `path` for writing, replacing any old content.
    // `declaredSize` is the size the sender announced, below 1 when it announced none.
    // Fails with TransferFileException.
    static std::shared_ptr<TransferFileSink> open(
        QString path, qint64 declaredSize, DownloadProgressCallback onProgress);

    TransferFileSink(const TransferFileSink &) = delete;
    TransferFileSink &operator=(const TransferFileSink &) = delete;
    ~TransferFileSink();

    // Writes the chunk, then reports (bytes received, declared size, or the bytes received when
    // none was declared). A chunk that takes the bytes received beyond a declared size is not
    // written and fails with HttpException: a sender must not fill the disk beyond what it
    // announced. A failed write fails with TransferFileException; so does a write after close.
    void write(QByteArrayView chunk);

    qint64 bytesReceived() const { return _bytesReceived; }
    qint64 declaredSize() const { return _declaredSize; }
    const QString &path() const { return _path; }
    bool isOpen() const { return _file.isOpen(); }

    // Closes the file; a failure to close it fails with TransferFileException.
    void close();
    // Closes the file, ignoring any failure.
    void closeQuietly() noexcept;
    // Closes the file and deletes it, ignoring any failure: for a failed or cancelled attempt.
    void discard() noexcept;

private:
    TransferFileSink(QString path, qint64 declaredSize, DownloadProgressCallback onProgress);

    QString _path;
    QFile _file;
    qint64 _declaredSize;
    qint64 _bytesReceived = 0;
    DownloadProgressCallback _onProgress;
};

} // namespace paxlume
