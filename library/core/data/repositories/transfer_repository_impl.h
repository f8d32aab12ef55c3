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

private:
    SyncRuntimeService &_runtime;
};

} // namespace paxlume
