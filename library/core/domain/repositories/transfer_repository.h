#pragma once

// Staged files and file transfers.
// The implementation forwards to the sync runtime and its engine: results and failures are theirs.

#include "core/async/broadcast_stream.h"
#include "core/domain/entities/sync_models.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace paxlume {

class TransferRepository {
public:
    virtual ~TransferRepository() = default;

    virtual Stream<FileTransferSnapshot> watchTransfers() const = 0;
    virtual FileTransferSnapshot currentTransfers() const = 0;
    virtual QCoro::Task<QList<StagedLocalShare>> stageLocalPaths(QStringList paths) = 0;
    virtual QCoro::Task<void> removeStagedFile(QString draftId) = 0;
    virtual QCoro::Task<void> sendStagedFiles(QStringList draftIds, QString targetDeviceId) = 0;
    // The engine always saves into the download folder: a preferred path is not passed on.
    virtual QCoro::Task<void> acceptIncomingFile(
        QString transferId, std::optional<QString> preferredSavePath)
        = 0;
    virtual QCoro::Task<void> rejectIncomingFile(QString transferId) = 0;
    virtual QCoro::Task<void> cancelIncomingFile(QString transferId) = 0;
};

} // namespace paxlume
