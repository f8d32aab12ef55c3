// TransferFolders: the managed folders of the transfers and the deletion of files in them.

#include "core/services/transfer/transfer_folders.h"

#include "core/logging.h"
#include "core/services/sync_exceptions.h"
#include "core/services/transfer/file_jobs.h"
#include "core/services/transfer/transfer_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace paxlume {

namespace {

// Relative to the application support folder; draftsFolder() joins the two, and what lies below
// the result counts as managed and may be deleted.
const QString kDraftsSubfolder = QStringLiteral("transfers/drafts");

// Thrown inside the coroutine prune(), the exception is kept in the task and surfaces where the
// caller awaits it.
[[noreturn]] void failFile(const QString &message)
{
    throw FileOperationException(message);
}

} // namespace

void makeTransferFolder(const QString &folder, bool ownerOnly)
{
    // Stops an unset folder here: draftsFolder() gives an empty path when there is no application
    // support folder.
    if (folder.isEmpty())
        failFile(QStringLiteral("Unable to create a folder without a path."));
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder))
        failFile(QStringLiteral("Unable to create the folder %1.").arg(folder));
    // Applied on every call, so a folder that already existed is tightened too. Only `folder`
    // itself changes; parents that mkpath() made keep their modes.
    if (ownerOnly)
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TransferFolders::TransferFolders(SyncEngineFolders folders)
    : _folders(std::move(folders))
{
}

QString TransferFolders::draftsFolder() const
{
    // An unset base must stay empty and not become "/transfers/drafts". isPathWithin() rejects an
    // empty root, and prune() skips it.
    const QString base = _folders.applicationSupport;
    return base.isEmpty() ? QString() : base + QLatin1Char('/') + kDraftsSubfolder;
}

QString TransferFolders::ensureDraftsFolder() const
{
    const QString folder = draftsFolder();
    makeTransferFolder(folder, true);
    return folder;
}

QString TransferFolders::incomingFolder() const
{
    return _folders.incoming;
}

QString TransferFolders::ensureIncomingFolder() const
{
    const QString folder = incomingFolder();
    makeTransferFolder(folder, true);
    return folder;
}

QString TransferFolders::incomingTempPath(const FileTransferRecord &record) const
{
    // The inner call turns an empty file name into "shared-file"; the outer one cleans the id and
    // caps the whole at 250 bytes. Id "a/b" with "x?.jpg" becomes "a/b-x_.jpg" and then
    // "a_b-x_.jpg".
    return incomingFolder() + QLatin1Char('/')
        + safeFileName(record.transferId + QLatin1Char('-') + safeFileName(record.fileName));
}

bool TransferFolders::isManaged(const QString &path) const
{
    return !path.isEmpty()
        && (isPathWithin(path, draftsFolder()) || isPathWithin(path, incomingFolder()));
}

QStringList TransferFolders::managedDraftPaths(const StagedLocalShare &draft) const
{
    QStringList paths;
    // A source the user picked outside the managed folders is left out. When source and staged
    // copy are the same file, the path is listed once.
    for (const QString &path : {draft.sourcePath, draft.stagedPath}) {
        if (isManaged(path) && !paths.contains(path))
            paths.append(path);
    }
    return paths;
}

// `path` is taken by value because the coroutine can outlive the caller's string.
QCoro::Task<void> TransferFolders::deleteIfExists(std::optional<QString> path) const
{
    if (!path || path->isEmpty())
        co_return;
    // Only files of our own: a path from a record never reaches a file of the user.
    if (!isManaged(*path))
        co_return;
    // Folders are left alone, even managed ones.
    if (!QFileInfo(*path).isFile())
        co_return;
    // On the worker: freeing a large file takes long on some file systems. Nothing of this
    // object is touched after the wait.
    const QString doomed = *path;
    const int error = co_await file_jobs::removeFile(doomed);
    // The file may vanish, or a parent may stop being a folder, between the check above and the
    // removal; either way it is gone, as wanted.
    if (error == 0 || error == ENOENT || error == ENOTDIR)
        co_return;
    qCDebug(lcTransfers).noquote()
        << QStringLiteral("Paxlume: failed to delete \"%1\": %2")
               .arg(doomed, QString::fromLocal8Bit(std::strerror(error)));
}

QCoro::Task<void> TransferFolders::prune(QSet<QString> keep) const
{
    namespace fs = std::filesystem;
    // Both paths are worked out before the first wait, so the loop needs nothing of this object
    // once it has been suspended.
    const QStringList roots {draftsFolder(), incomingFolder()};
    for (const QString &root : roots) {
        if (root.isEmpty())
            continue;
        const fs::path folder(QFile::encodeName(root).toStdString());
        std::error_code error;
        const bool exists = fs::is_directory(folder, error);
        // A folder that was never created is normal and has nothing to prune; other errors end the
        // pruning, after files of an earlier root may already be gone.
        if (error && error != std::errc::no_such_file_or_directory)
            failFile(QStringLiteral("Unable to check %1: %2")
                         .arg(root, QString::fromLocal8Bit(error.message().c_str())));
        if (!exists)
            continue;
        // Names are collected first and deleted after the listing, so the folder does not change
        // under the iterator.
        QStringList doomed;
        fs::directory_iterator entries(folder, error);
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            std::error_code statusError;
            // Following links: a link to a file counts as a file (and only the link goes).
            if (!fs::is_regular_file(entries->status(statusError)) || statusError)
                continue;
            // Cleaned because `keep` is matched as exact text: root "/a/in/" and file "x" join to
            // "/a/in//x", which becomes "/a/in/x". Entries of `keep` must have that same form.
            const QString path = QDir::cleanPath(
                root + QLatin1Char('/') + QFile::decodeName(entries->path().filename().c_str()));
            if (!keep.contains(path))
                doomed.append(path);
        }
        // A failed increment() also ends the loop, so this check tells a broken listing from a
        // complete one, and nothing of a half-read folder is deleted.
        if (error)
            failFile(QStringLiteral("Unable to list %1: %2")
                         .arg(root, QString::fromLocal8Bit(error.message().c_str())));
        // A failure to delete is left for the next pruning.
        for (const QString &path : std::as_const(doomed))
            co_await file_jobs::removeFile(path);
    }
}

} // namespace paxlume
