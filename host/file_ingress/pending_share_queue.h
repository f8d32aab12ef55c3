#pragma once

// The pending-share queues: files chosen in the file manager wait here, as JSON files, until the
// application library asks for them. Two folders in the application's data folder (beside the
// library's database): "IncomingShares" for selections to open in the main window and
// "IncomingShareDispatches" for selections sent to a chosen device. Each action writes one
// "<UUID>.json" holding a compact array of entries; the library's request reads every such file
// and deletes it.
//
// The folders are the user's own (0700, files 0600), but whatever lies in them is still read as
// untrusted: a queue file that is not a regular file, or that is oversized, is neither read nor
// deleted, and nothing in a folder walk is followed outside the chosen folder.

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <optional>
#include <variant>

namespace paxlume::host {

// A failure to build or write a batch, with the text the user is shown.
struct FileIngressError {
    static inline const QString kDomain = QStringLiteral("paxlume.fileIngress");
    // Nothing sendable in the selection.
    static constexpr int kNothingToSend = 1;

    QString domain;
    int code = 0;
    QString message;

    static FileIngressError nothingToSend();
    // A file-system failure on `path` (errno).
    static FileIngressError fromErrno(const QString &path, int error);
};

// A value or the failure that stopped it.
template <typename T>
class FileIngressOutcome {
public:
    FileIngressOutcome(T value)
        : _value(std::move(value))
    {
    }
    FileIngressOutcome(FileIngressError error)
        : _value(std::move(error))
    {
    }
    bool ok() const { return std::holds_alternative<T>(_value); }
    const T &value() const { return std::get<T>(_value); }
    const FileIngressError &error() const { return std::get<FileIngressError>(_value); }

private:
    std::variant<T, FileIngressError> _value;
};

// One file to transfer, as the queue entry describes it.
struct PendingFinderShareManifest {
    QString sourcePath;
    QString fileName;
    qint64 fileSizeBytes = 0;
    qint64 createdAtMs = 0;
    std::optional<QString> mimeType;
    std::optional<QString> relativePath;

    // The entry map: the four fixed keys, then mimeType, batchId, relativePath and
    // targetDeviceId, each only when present and not empty. Integers stay 64-bit integers.
    QVariantMap payload(const QString &batchId = {}, const QString &targetDeviceId = {}) const;
};

using ManifestList = QList<PendingFinderShareManifest>;

// The manifests of a selection, in the selection's order; a chosen folder gives every regular
// file below it (hidden items and symbolic links skipped, sorted by their relative path).
// Non-file URLs give nothing; an empty result fails with kNothingToSend.
FileIngressOutcome<ManifestList> finderShareManifests(const QList<QUrl> &urls);
FileIngressOutcome<ManifestList> finderShareManifests(const QList<QUrl> &urls, qint64 createdAtMs);

// The folder name used in relative paths: trimmed, "Shared Folder" when nothing is left.
QString safeFinderRelativeComponent(const QString &name);

// True when `a` sorts before `b` by the Unicode scalar values of their composed (NFC) forms.
bool precedesByScalarValues(const QString &a, const QString &b);

class PendingShareQueues {
public:
    static inline const QString kShares = QStringLiteral("IncomingShares");
    static inline const QString kDispatches = QStringLiteral("IncomingShareDispatches");
    // A queue file larger than this is left alone: no batch the host writes comes near it.
    static constexpr qint64 kMaxQueueFileBytes = 64LL * 1024 * 1024;

    // `dataFolder`: the application's data folder; QStandardPaths' AppDataLocation when empty.
    explicit PendingShareQueues(QString dataFolder = {});

    QString dataFolder() const { return _dataFolder; }
    // The queue folder, created (with its parents) as the user's own on every call; a failure
    // is left to the read or write that follows.
    QString pendingManifestDirectory(const QString &queue) const;

    // Writes one "<UUID>.json" batch (a batch id when it holds more than one entry; the target
    // device only for the dispatch queue). Nothing is left behind on failure. Gives the file's
    // path.
    FileIngressOutcome<QString> writePendingShareBatch(const ManifestList &manifests,
        const QString &queue, const QString &targetDeviceId = {}) const;

    // Every entry of every ".json" file of the queue, file after file; each file that was read
    // (whatever it held) is deleted. An unlistable folder gives an empty list.
    QVariantList consumePendingManifestPayloads(const QString &queue) const;

private:
    QString _dataFolder;
};

} // namespace paxlume::host
