#pragma once

#include "core/domain/repositories/sync_repository.h"
#include "core/services/sync_runtime_service.h"

#include <memory>

namespace paxlume {

// The engine sends every text by hand as not sensitive: the two flags are not passed on.
class SyncRepositoryImpl final : public SyncRepository {
public:
    explicit SyncRepositoryImpl(SyncRuntimeService &runtime)
        : _runtime(runtime)
    {
    }

    Stream<SyncStateSnapshot> watchSyncState() const override { return _runtime.watchSyncState(); }
    SyncStateSnapshot currentSyncState() const override { return _runtime.currentSyncState(); }
    QCoro::Task<void> sendClipboardText(
        QString text, bool /*isSensitive*/, bool /*isManual*/) override
    {
        return _runtime.engine().sendClipboardText(std::move(text));
    }

private:
    SyncRuntimeService &_runtime;
};

} // namespace paxlume
