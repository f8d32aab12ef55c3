#pragma once

// Clipboard sync: the outbox of copied texts and the event waiting for delivery.

#include "core/domain/entities/sync_entities.h"

#include <QCoroTask>

#include <functional>
#include <optional>

namespace paxlume {

class StorageService;

class SyncClipboardCoordinator {
public:
    // What the coordinator calls back into the engine.
    struct Callbacks {
        std::function<void()> emitChange;
        std::function<void()> refreshMaintenanceSchedule;
        std::function<void(qint64)> setLastSyncAtMs;
    };

    // `storage` must outlive the coordinator.
    SyncClipboardCoordinator(StorageService &storage,
        std::optional<ClipboardSyncEvent> pendingEvent, Callbacks callbacks);

    // The oldest event still waiting for a recipient, as last read.
    const std::optional<ClipboardSyncEvent> &pendingEvent() const { return _pendingEvent; }

    // Sends the due deliveries of the outbox.
    QCoro::Task<void> flushOutbox();
    // Reads the pending event again; emits when it changed.
    QCoro::Task<void> refreshPendingEventCache();
    // Forgets the cached event (the stores are cleared by their owner).
    void clear();

private:
    StorageService &_storage;
    std::optional<ClipboardSyncEvent> _pendingEvent;
    Callbacks _callbacks;
};

} // namespace paxlume
