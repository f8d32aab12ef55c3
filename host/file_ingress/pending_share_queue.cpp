/*
 * Turns selected files and folders into manifests, stores them as JSON batches and reads them back
 * once. finderShareManifests() examines each URL and walks folders; writePendingShareBatch() turns
 * the manifests into payload maps and commits them as one file; consumePendingManifestPayloads()
 * later gathers the maps and removes the files. The folder on disk is the only state writer and
 * reader share, so a batch has to appear there complete. Failures while building or writing travel
 * as FileIngressOutcome, whereas reading logs or skips what it cannot use.
 */
#include "host/file_ingress/pending_share_queue.h"

#include "contract/host_channels.h"
#include "host/host_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace paxlume::host {

namespace {

const QString kOctetStream = QStringLiteral("application/octet-stream");

QString upperUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Goes by the file name alone, so the content is not read. The generic fallback type counts as
// unknown, which makes payload() leave the key out.
std::optional<QString> mimeTypeFor(const QString &fileName)
{
    static const QMimeDatabase database;
    const auto type = database.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault() || type.name() == kOctetStream || type.name().isEmpty())
        return std::nullopt;
    return type.name();
}

// `status` comes from the caller's own stat or lstat, so the size belongs to the item whose type
// was just checked. The size is never negative.
PendingFinderShareManifest fileManifest(
    const QString &path, const struct stat &status, qint64 createdAtMs, const QString &relativePath)
{
    PendingFinderShareManifest manifest;
    manifest.sourcePath = path;
    manifest.fileName = QFileInfo(path).fileName();
    manifest.fileSizeBytes = status.st_size > 0 ? static_cast<qint64>(status.st_size) : 0;
    manifest.createdAtMs = createdAtMs;
    manifest.mimeType = mimeTypeFor(manifest.fileName);
    if (!relativePath.isEmpty())
        manifest.relativePath = relativePath;
    return manifest;
}

// A trailing slash would give an empty name here, which is why manifestsForFinderUrl() cleans the
// path first.
QString lastComponent(const QString &path)
{
    return QFileInfo(path).fileName();
}

// The regular files below `root`, depth first. Symbolic links are neither followed nor sent
// (they can leave the folder and loop), nor are hidden items, FIFOs, sockets or devices.
FileIngressOutcome<ManifestList> walkFolder(const QString &root, qint64 createdAtMs)
{
    // Walking "/" leaves no last component, so its files are listed under "Shared Folder/".
    const QString folderName = safeFinderRelativeComponent(lastComponent(root));
    const QDir rootDir(root);
    ManifestList manifests;
    // A stack of folders still to list instead of recursion, so deep trees do not use up the call
    // stack.
    QStringList pending {root};
    while (!pending.isEmpty()) {
        const QString folder = pending.takeLast();
        // Without QDir::Hidden and QDir::System: no dot-files, no FIFOs, sockets or devices.
        const auto names = QDir(folder).entryList(
            QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
        for (const auto &name : names) {
            const QString path = folder + u'/' + name;
            struct stat status { };
            // lstat, not stat: an item replaced by a link after the listing shows up as a link and
            // matches neither branch below. One failing item, such as a file deleted meanwhile,
            // ends the whole walk with an error rather than a partial list.
            if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
                return FileIngressError::fromErrno(path, errno);
            if (S_ISDIR(status.st_mode)) {
                pending.append(path);
            } else if (S_ISREG(status.st_mode)) {
                // With root /home/a/Photos, the file /home/a/Photos/2024/b.jpg gets the relative
                // path Photos/2024/b.jpg.
                manifests.append(fileManifest(
                    path, status, createdAtMs, folderName + u'/' + rootDir.relativeFilePath(path)));
            }
        }
    }
    // The stack visits folders in no useful order, so the final order comes from this sort over
    // the whole tree.
    std::stable_sort(manifests.begin(), manifests.end(), [](const auto &a, const auto &b) {
        return precedesByScalarValues(
            a.relativePath.value_or(a.fileName), b.relativePath.value_or(b.fileName));
    });
    return manifests;
}

FileIngressOutcome<ManifestList> manifestsForFinderUrl(const QUrl &url, qint64 createdAtMs)
{
    // A selected item is what the user chose: a link to a file or folder counts as its target.
    const QString path = QDir::cleanPath(url.toLocalFile());
    struct stat status { };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return FileIngressError::fromErrno(path, errno);
    if (S_ISREG(status.st_mode))
        return ManifestList {fileManifest(path, status, createdAtMs, lastComponent(path))};
    if (S_ISDIR(status.st_mode))
        return walkFolder(path, createdAtMs);
    // A FIFO, socket or device adds nothing and is no error by itself; finderShareManifests()
    // fails only if the whole selection stays empty.
    return ManifestList {};
}

// Opens a queue file for reading only when it is a regular file of a sane size, checked on the
// opened file itself: no symbolic link is followed, and a FIFO swapped in never blocks the open.
int openQueueFile(const QString &path)
{
    const int fd = ::open(
        QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, because the logging that follows may change errno.
        const int error = errno;
        qCWarning(lcHost) << "Paxlume dropped a queue file that cannot be opened:"
                          << strerror(error);
        return -1;
    }
    struct stat status { };
    // Checking the descriptor rather than the path ties the result to the very file that is read
    // later. On success the caller owns the descriptor and closes it.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)
        || status.st_size > PendingShareQueues::kMaxQueueFileBytes) {
        qCWarning(lcHost) << "Paxlume dropped a queue item that is not a regular file of at most"
                          << PendingShareQueues::kMaxQueueFileBytes << "bytes.";
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<QByteArray> readAll(int fd)
{
    QByteArray content;
    char buffer[65536];
    for (;;) {
        const auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            // A signal interrupted the read before it got data; trying again loses nothing.
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (count == 0)
            return content;
        content.append(buffer, count);
        // The file may have grown since openQueueFile() checked its size, so the limit is applied
        // again here. Memory use passes it by at most one buffer.
        if (content.size() > PendingShareQueues::kMaxQueueFileBytes)
            return std::nullopt;
    }
}

// Accepts one object or an array of objects. A single element of another kind discards the whole
// file, so a batch is taken entire or not at all.
QVariantList entriesOf(const QByteArray &content)
{
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(content, &error);
    if (error.error != QJsonParseError::NoError)
        return {};
    if (document.isObject())
        return {document.object().toVariantMap()};
    if (!document.isArray())
        return {};
    QVariantList entries;
    const auto array = document.array();
    for (const auto &element : array) {
        if (!element.isObject())
            return {};
        entries.append(element.toObject().toVariantMap());
    }
    return entries;
}

} // namespace

FileIngressError FileIngressError::nothingToSend()
{
    return {kDomain, kNothingToSend,
        QStringLiteral("Only files or folders containing files can be sent.")};
}

FileIngressError FileIngressError::fromErrno(const QString &path, int error)
{
    // The two-argument arg() fills both places in one pass, so a file name containing "%2" is not
    // itself replaced. Only the last path component is shown.
    return {QStringLiteral("posix"), error,
        QStringLiteral("“%1” could not be read: %2.")
            .arg(QFileInfo(path).fileName(), QString::fromLocal8Bit(strerror(error)))};
}

QVariantMap PendingFinderShareManifest::payload(
    const QString &batchId, const QString &targetDeviceId) const
{
    using namespace file_ingress_channel;
    QVariantMap entry {
        {kSourcePath, sourcePath},
        {kFileName, fileName},
        {kFileSizeBytes, QVariant::fromValue<qint64>(fileSizeBytes)},
        {kCreatedAtMs, QVariant::fromValue<qint64>(createdAtMs)},
    };
    // Empty means absent: an empty value leaves its key out instead of sending an empty string.
    const auto addText = [&entry](QLatin1StringView key, const QString &value) {
        if (!value.isEmpty())
            entry.insert(key, value);
    };
    addText(kMimeType, mimeType.value_or(QString()));
    addText(kBatchId, batchId);
    addText(kRelativePath, relativePath.value_or(QString()));
    addText(kTargetDeviceId, targetDeviceId);
    return entry;
}

QString safeFinderRelativeComponent(const QString &name)
{
    const QString trimmed = name.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("Shared Folder") : trimmed;
}

// Example: U+FF5E sorts before U+1F600 here, although the latter's first UTF-16 unit, 0xD83D, is
// smaller than 0xFF5E. Composing first makes the two spellings of "é" compare equal.
bool precedesByScalarValues(const QString &a, const QString &b)
{
    // UTF-16 order puts U+E000..U+FFFF after the surrogate pairs; scalar values do not.
    const auto left = a.normalized(QString::NormalizationForm_C).toUcs4();
    const auto right = b.normalized(QString::NormalizationForm_C).toUcs4();
    return std::lexicographical_compare(left.cbegin(), left.cend(), right.cbegin(), right.cend());
}

FileIngressOutcome<ManifestList> finderShareManifests(const QList<QUrl> &urls)
{
    // The clock is read once, so each manifest of the selection carries the same creation time.
    return finderShareManifests(urls, QDateTime::currentMSecsSinceEpoch());
}

FileIngressOutcome<ManifestList> finderShareManifests(const QList<QUrl> &urls, qint64 createdAtMs)
{
    ManifestList manifests;
    for (const auto &url : urls) {
        if (!url.isLocalFile())
            continue;
        auto outcome = manifestsForFinderUrl(url, createdAtMs);
        // The first unreadable item fails the selection; manifests gathered so far are dropped.
        if (!outcome.ok())
            return outcome.error();
        manifests.append(outcome.value());
    }
    // Also reached for a folder that holds no regular files.
    if (manifests.isEmpty())
        return FileIngressError::nothingToSend();
    return manifests;
}

// -- PendingShareQueues ---------------------------------------------------------------------------

PendingShareQueues::PendingShareQueues(QString dataFolder)
    : _dataFolder(dataFolder.isEmpty()
            ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
            : std::move(dataFolder))
{
}

QString PendingShareQueues::pendingManifestDirectory(const QString &queue) const
{
    const QString folder = _dataFolder + u'/' + queue;
    // mkpath makes the parents with default permissions; only the queue folder itself is then
    // created as 0700, so it is not open to others even briefly.
    QDir().mkpath(_dataFolder);
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    // Also when it existed before: the queued paths are the user's own business.
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    return folder;
}

FileIngressOutcome<QString> PendingShareQueues::writePendingShareBatch(
    const ManifestList &manifests, const QString &queue, const QString &targetDeviceId) const
{
    // Three manifests share one new id, which ties them together for the reader; a single one gets
    // none, and payload() then omits the key.
    const QString batchId = manifests.size() > 1 ? upperUuid() : QString();
    const QString target = queue == kDispatches ? targetDeviceId : QString();
    QJsonArray entries;
    for (const auto &manifest : manifests)
        entries.append(QJsonObject::fromVariantMap(manifest.payload(batchId, target)));

    const QString path
        = pendingManifestDirectory(queue) + u'/' + upperUuid() + QStringLiteral(".json");
    // QSaveFile writes to a temporary file and renames it on commit(), so a reader never meets a
    // half-written ".json". The permissions are set before the first byte is written, and a
    // failing step skips the rest.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(QJsonDocument(entries).toJson(QJsonDocument::Compact)) < 0 || !file.commit())
        return FileIngressError {QStringLiteral("paxlume.fileIngress.write"), 2,
            QStringLiteral("The share could not be queued: %1.").arg(file.errorString())};
    return path;
}

// A hand-over, not a look: entries are returned once, and afterwards exist only in the returned
// list. The order between files is unspecified, while the entries of one file keep theirs.
QVariantList PendingShareQueues::consumePendingManifestPayloads(const QString &queue) const
{
    const QString folder = pendingManifestDirectory(queue);
    QDir dir(folder);
    if (!dir.isReadable())
        return {};
    // Folders are never queue files; links, FIFOs and the like are met (and dropped) below.
    const auto names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    QVariantList entries;
    for (const auto &name : names) {
        const auto dot = name.lastIndexOf(u'.');
        // The suffix must be exactly "json" with something before it: "a.json" passes, while
        // ".json" (dot at 0) and "a.JSON" are skipped and stay in the folder, as does the
        // temporary file of an unfinished write.
        if (dot <= 0 || QStringView(name).mid(dot + 1) != u"json")
            continue;
        const QString path = folder + u'/' + name;
        const int fd = openQueueFile(path);
        if (fd >= 0) {
            const auto content = readAll(fd);
            ::close(fd);
            if (content)
                entries.append(entriesOf(*content));
        }
        // Read or not, whatever it held: gone, so a bad item is not met (and logged) again at
        // every request. A link goes, not what it points at.
        QFile::remove(path);
    }
    return entries;
}

} // namespace paxlume::host
