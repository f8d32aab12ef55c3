/*
 * Reads transfers from the runtime service and passes the staging, sending and answering of files
 * to its engine. Files are named by draft ids while staged and by transfer ids when incoming, and
 * this layer checks neither.
 */
#pragma once

#include "core/domain/repositories/transfer_repository.h"
#include "core/services/sync_runtime_service.h"

#include <memory>

namespace paxlume {
class TransferRepositoryImpl final : public TransferRepository {
public:
    explicit TransferRepositoryImpl(SyncRuntimeService &runtime)
        : _runtime(runtime)
    {
    }

    Stream<FileTransferSnapshot> watchTransfers() const override
    {
        return _runtime.watchTransfers();
    }
    FileTransferSnapshot currentTransfers() const override { return _runtime.currentTransfers(); }
    QCoro::Task<QList<StagedLocalShare>> stageLocalPaths(QStringList paths) override
    {
        return _runtime.engine().stageLocalPaths(std::move(paths));
    }
    QCoro::Task<void> removeStagedFile(QString draftId) override
    {
        return _runtime.engine().removeStagedFile(std::move(draftId));
    }
    QCoro::Task<void> sendStagedFiles(QStringList draftIds, QString targetDeviceId) override
    {
        // One target device for the whole list; an empty list is passed on too.
        return _runtime.engine().sendStagedFiles(std::move(draftIds), std::move(targetDeviceId));
    }
    // The second argument is unnamed because it is not passed on: the engine gets the transfer id
    // alone, and a value given here has no effect.
    QCoro::Task<void> acceptIncomingFile(QString transferId, std::optional<QString>) override
    {
        return _runtime.engine().acceptIncomingFile(std::move(transferId));
    }
    QCoro::Task<void> rejectIncomingFile(QString transferId) override
    {
        return _runtime.engine().rejectIncomingFile(std::move(transferId));
    }
    QCoro::Task<void> cancelIncomingFile(QString transferId) override
    {
        return _runtime.engine().cancelIncomingFile(std::move(transferId));
    }

private:
    SyncRuntimeService &_runtime;
};

} // namespace paxlume
