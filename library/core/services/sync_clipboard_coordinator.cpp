#include "core/services/sync_clipboard_coordinator.h"

#include "core/services/storage_service.h"

namespace paxlume {
namespace {

bool sameEvent(
    const std::optional<ClipboardSyncEvent> &a, const std::optional<ClipboardSyncEvent> &b)
{
    if (!a || !b)
        return !a && !b;
    return a->eventId == b->eventId && a->isManual == b->isManual;
}

} // namespace

SyncClipboardCoordinator::SyncClipboardCoordinator(
    StorageService &storage, std::optional<ClipboardSyncEvent> pendingEvent, Callbacks callbacks)
    : _storage(storage)
    , _pendingEvent(std::move(pendingEvent))
    , _callbacks(std::move(callbacks))
{
}

QCoro::Task<void> SyncClipboardCoordinator::flushOutbox()
{
    co_return;
}

QCoro::Task<void> SyncClipboardCoordinator::refreshPendingEventCache()
{
    auto event = co_await _storage.readPendingEvent();
    if (sameEvent(event, _pendingEvent))
        co_return;
    _pendingEvent = std::move(event);
    if (_callbacks.emitChange)
        _callbacks.emitChange();
}

void SyncClipboardCoordinator::clear()
{
    _pendingEvent.reset();
}

} // namespace paxlume
