// Received files: checked against their record, then saved under names of their own.

#include "core/services/transfer/received_files.h"

#include "core/services/sync_exceptions.h"
#include "core/services/transfer/file_jobs.h"
#include "core/services/transfer/transfer_folders.h"
#include "core/services/transfer/transfer_names.h"

#include <QFileInfo>

#include <cerrno>

namespace paxlume::received_files {

namespace {

// Candidate names of a received file: the name itself, then "(1)" ... "(999)".
constexpr int kUniqueNameAttempts = 1'000;

const QString kDownloadsSubfolder = QStringLiteral("Paxlume");

[[noreturn]] void failFile(const QString &message)
{
    throw FileOperationException(message);
}

QString defaultFolder(const QString &downloadsFolder)
{
    const QString downloads = downloadsFolder.trimmed();
    if (downloads.isEmpty())
        failFile(QStringLiteral("Unable to locate the Downloads directory."));
    return downloads + QLatin1Char('/') + kDownloadsSubfolder;
}

QCoro::Task<QString> moveOrCopyFile(QString sourcePath, QString destination)
{
    try {
        file_jobs::renameNoReplace(sourcePath, destination);
        co_return destination;
    } catch (const FileOperationException &failure) {
        if (failure.osError() == EEXIST)
            throw;
    }
    // Another file system (or one that cannot rename): copy, then let the source go.
    co_await file_jobs::moveByCopy(sourcePath, destination);
    co_return destination;
}

bool isPathAlreadyExistsError(const std::exception_ptr &failure)
{
    constexpr int kPosixExists = 17; // EEXIST
    constexpr int kWindowsExists = 183; // ERROR_ALREADY_EXISTS
    QString message;
    try {
        std::rethrow_exception(failure);
    } catch (const FileOperationException &error) {
        if (error.osError() == kPosixExists || error.osError() == kWindowsExists)
            return true;
        message = error.message();
    } catch (const std::exception &error) {
        message = QString::fromUtf8(error.what());
    } catch (...) {
        return false;
    }
    message = message.toLower();
    return message.contains(QLatin1String("file exists"))
        || message.contains(QLatin1String("already exists"));
}

} // namespace

QCoro::Task<void> validate(DownloadedTransferFile file, FileTransferRecord record)
{
    // The declared size is checked against the record and against what was really written.
    if (file.fileSizeBytes != record.fileSizeBytes
        || QFileInfo(file.path).size() != file.fileSizeBytes)
        failFile(QStringLiteral("Downloaded file size mismatch."));
    const QString expected
        = !record.checksumSha256.isEmpty() ? record.checksumSha256 : file.checksumSha256;
    if (expected.isEmpty())
        co_return;
    // The digest of the bytes as they were written, when the download computed it.
    QString actual;
    if (file.receivedSha256)
        actual = *file.receivedSha256;
    else
        actual = co_await file_jobs::hashFile(file.path);
    if (actual != expected)
        failFile(QStringLiteral("Downloaded file checksum mismatch."));
}

QCoro::Task<SavedIncomingFile> save(QString chosenFolder, QString downloadsFolder,
    QString sourcePath, QString fileName, std::optional<QString> relativePath)
{
    const QString chosen = chosenFolder.trimmed();
    const QString folder = chosen.isEmpty() ? defaultFolder(downloadsFolder) : chosen;
    makeTransferFolder(folder, false);
    // Safe components only: no "..", no absolute part; the folder itself is never rewritten.
    const QString relative = normalizeRelativeTransferPath(relativePath, fileName);
    const qsizetype lastSlash = relative.lastIndexOf(QLatin1Char('/'));
    const QString destinationFolder
        = lastSlash < 0 ? folder : folder + QLatin1Char('/') + relative.left(lastSlash);
    SavedIncomingFile saved = co_await moveOrCopyToUniquePath(
        destinationFolder, relative.mid(lastSlash + 1), std::move(sourcePath));
    co_return saved;
}

QCoro::Task<SavedIncomingFile> moveOrCopyToUniquePath(
    QString folder, QString name, QString sourcePath)
{
    makeTransferFolder(folder, false);
    const QString base = safeFileName(name);
    for (int number = 0; number < kUniqueNameAttempts; ++number) {
        const QString candidate = number == 0 ? base : formatDuplicateSaveFileName(base, number);
        const QString destination = folder + QLatin1Char('/') + candidate;
        // Anything there is taken: a file, a folder, a dangling link.
        if (file_jobs::entryExists(destination))
            continue;
        std::exception_ptr failure;
        try {
            const QString savedPath = co_await moveOrCopyFile(sourcePath, destination);
            co_return SavedIncomingFile {savedPath, savedPath.section(QLatin1Char('/'), -1)};
        } catch (...) {
            failure = std::current_exception();
        }
        // Taken between the check and the move: the next name.
        if (!isPathAlreadyExistsError(failure))
            std::rethrow_exception(failure);
    }
    failFile(QStringLiteral("Unable to resolve a unique save destination."));
}

} // namespace paxlume::received_files
