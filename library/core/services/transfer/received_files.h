#pragma once

// Received files: a finished download checked against its record, then saved under a name of
// its own in the download folder. A received file never replaces an existing one.

#include "core/domain/entities/sync_models.h"
#include "core/services/transfer/transfer_download_handle.h"

#include <QCoroTask>
#include <QString>

#include <exception>

#include <optional>

namespace paxlume::received_files {

// Fails with a FileOperationException when size or checksum differ.
QCoro::Task<void> validate(DownloadedTransferFile file, FileTransferRecord record);

// Saves the file at `sourcePath` below `chosenFolder`, or "<downloads>/Paxlume" when that is
// blank, at the record's safe relative path; a taken name gets "(1)" ... "(999)".
QCoro::Task<SavedIncomingFile> save(QString chosenFolder, QString downloadsFolder,
    QString sourcePath, QString fileName, std::optional<QString> relativePath);

// Moves (or, across file systems, copies) the file into `folder` under the first free
// candidate of `name`.
QCoro::Task<SavedIncomingFile> moveOrCopyToUniquePath(
    QString folder, QString name, QString sourcePath);

} // namespace paxlume::received_files
