#pragma once

// File work that may take long (hashing, copying, writing a file) runs on a worker thread of a
// small pool of its own; its result is posted back to the event loop, which never waits on the
// disk for more than a metadata call. Each job streams its file in fixed pieces, so memory stays
// flat for files of any size.
//
// A job touches nothing but its own arguments. A job still running when its caller is gone
// finishes on its own and its result is dropped.

#include "core/services/transfer/transfer_file_sink.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>

namespace paxlume {

// A file operation failed. Its text form is the message; `osError` is the operating system's
// error code (errno) when one is known, else 0.
class FileOperationException
    : public SyncExceptionOf<FileOperationException, TransferFileException> {
public:
    explicit FileOperationException(QString message, int osError = 0);
    int osError() const { return _osError; }

private:
    int _osError = 0;
};

namespace file_jobs {

// Pieces in which jobs read and write.
inline constexpr qint64 kChunkBytes = 1024 * 1024;

// Lower-case hexadecimal SHA-256 of the file's content.
QCoro::Task<QString> hashFile(QString path);

// Copies `source` to `destination`, which must not exist: any entry there (a file, a folder, a
// dangling link) fails with EEXIST and is left alone. A copy that fails half-way is removed.
QCoro::Task<void> copyToNewFile(QString source, QString destination);

// copyToNewFile, then removes `source`; a failure to remove it is ignored (the copy is saved).
// Removing a large file takes long on some file systems (tmpfs frees every page), hence here.
QCoro::Task<void> moveByCopy(QString source, QString destination);

// Removes the file at `path` (a link itself, never what it points to). Gives 0, or the errno
// of the failure.
QCoro::Task<int> removeFile(QString path);

// Writes `bytes` to `destination`, which must not exist (as copyToNewFile), flushes them to the
// disk, and gives their SHA-256.
QCoro::Task<QString> writeNewFile(QString destination, QByteArray bytes);

// One regular file below a listed folder: its path and its path relative to the folder.
struct ListedFile {
    QString path;
    QString relativePath;
};

// Every regular file below `folder`, at any depth, without following links (links to files or
// folders are skipped; names beginning with a dot are taken), sorted by relative path in plain
// code-unit order. Fails with the first error of the listing (a folder that cannot be read).
QCoro::Task<QList<ListedFile>> listRegularFiles(QString folder);
// The same on the calling thread (for work that already runs on the pool).
QList<ListedFile> listRegularFilesNow(const QString &folder);

// Renames `source` to `destination` without ever replacing an entry there (renameat2 with
// RENAME_NOREPLACE; EEXIST when taken). Fails with EXDEV across file systems. Quick: runs on
// the calling thread.
void renameNoReplace(const QString &source, const QString &destination);

// Whether anything, a dangling link included, exists at `path` (lstat).
bool entryExists(const QString &path);

// Runs `work` on the pool and completes on the loop once it ended (its failure included).
// `work` may touch nothing that the loop uses meanwhile.
QCoro::Task<void> runOnWorker(std::function<void()> work);

// Worker threads of this pool that are busy (tests and diagnostics).
int activeJobs();

} // namespace file_jobs

} // namespace paxlume
