#pragma once

// TransferFolders: the folders the transfers own, the drafts folder (staged copies) and the
// folder of partial downloads, and the deletion of files in them. Nothing outside them is ever
// deleted: a path taken from a record never reaches a file of the user.

#include "core/domain/entities/sync_models.h"
#include "core/services/sync_engine_platform.h"

#include <QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace paxlume {

// Creates `folder` with its parents; with `ownerOnly`, the folder is readable by its owner alone
// (also when it existed before with a looser mode). Fails with a FileOperationException.
void makeTransferFolder(const QString &folder, bool ownerOnly);

class TransferFolders {
public:
    explicit TransferFolders(SyncEngineFolders folders);

    // "<application support>/transfers/drafts": staged copies.
    QString draftsFolder() const;
    // Creates the drafts folder, owner-only, and gives its path.
    QString ensureDraftsFolder() const;
    // The per-user folder of partial downloads (not created here).
    QString incomingFolder() const;
    // Creates the incoming folder, owner-only, and gives its path.
    QString ensureIncomingFolder() const;
    // "<incoming folder>/<transferId>-<safe file name>", one safe name as a whole: a transfer id
    // from a peer cannot lead out of the folder either.
    QString incomingTempPath(const FileTransferRecord &record) const;
    // The user's Downloads folder (may be empty).
    QString downloadsFolder() const { return _folders.downloads; }

    bool isManaged(const QString &path) const;
    // The draft's source and staged paths that lie in a managed folder.
    QStringList managedDraftPaths(const StagedLocalShare &draft) const;

    // Deletes the managed file when one exists there; a missing file is no failure, other
    // failures go to the debug log.
    QCoro::Task<void> deleteIfExists(std::optional<QString> path) const;
    // Deletes every regular file of the managed folders whose cleaned path is not in `keep`.
    // Fails when a folder cannot be listed; a failure to delete is left for the next pruning.
    QCoro::Task<void> prune(QSet<QString> keep) const;

private:
    SyncEngineFolders _folders;
};

} // namespace paxlume
