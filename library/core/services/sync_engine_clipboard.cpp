// The engine's clipboard sync: the coordinator's wiring and the forwarders of its commands.

#include "core/services/sync_engine_service.h"

#include "core/async/spawn.h"
#include "core/services/sync_clipboard_coordinator.h"
#include "core/services/sync_peer_links.h"
#include "core/services/sync_presence_coordinator.h"

namespace paxlume {

// The engine as the clipboard coordinator sees it.
class SyncEngineService::ClipboardContext final : public SyncClipboardContext {
public:
    explicit ClipboardContext(SyncEngineService &engine)
        : _engine(engine)
    {
    }

    DeviceIdentity localIdentity() const override { return _engine._identity; }
    QList<PairedPeer> pairedPeers() const override { return _engine._peers; }
    std::optional<PairedPeer> findPeer(const QString &deviceId) const override
    {
        return _engine._findPeer(deviceId);
    }
    // Stricter than the pairing context's isRunning(): a running engine whose _run.onboarded is
    // still false counts as not running here.
    bool isRunning() const override { return _engine._isRunning() && _engine._run.onboarded; }
    bool isOutboundPaused() const override
    {
        return _engine._presenceCoordinator->isLocalOutboundPaused();
    }
    bool isPeerConnected(const QString &deviceId) const override
    {
        // Reads the union that _recomputeConnectedDeviceIds builds, so a control link or plain
        // reachability is enough for a device to count as connected.
        return _engine._connectivity.connected.contains(deviceId);
    }
    QCoro::Task<ClipboardPushResult> pushClipboardToPeer(
        PairedPeer peer, ClipboardSyncEvent event) override
    {
        return push(_engine._links.get(), std::move(peer), std::move(event));
    }
    std::shared_ptr<DiagnosticsRecorder> diagnostics() const override
    {
        return _engine._diagnostics();
    }
    void emitChange() override { _engine._emit(); }
    void refreshMaintenanceSchedule() override
    {
        _engine._presenceCoordinator->refreshMaintenanceSchedule();
    }
    void setLastSyncAtMs(qint64 atMs) override { _engine._status.lastSyncAtMs = atMs; }

private:
    // Static, with the links passed in as a pointer, so the coroutine's frame holds what it needs
    // and reads nothing of this context after the wait. The links must outlive the send. A failure
    // that send() reports in its outcome is handed on as data, not thrown.
    static QCoro::Task<ClipboardPushResult> push(
        SyncPeerLinks *links, PairedPeer peer, ClipboardSyncEvent event)
    {
        PeerMessage message = peer_message::ClipboardPush {std::move(event)};
        const PeerSendOutcome outcome = co_await links->send(std::move(peer), std::move(message));
        ClipboardPushResult result;
        result.delivered = outcome.delivered;
        result.error = outcome.error;
        co_return result;
    }

    SyncEngineService &_engine;
};

std::unique_ptr<SyncClipboardCoordinator> SyncEngineService::_makeClipboardCoordinator(
    QList<HistoryEntry> history, std::optional<ClipboardSyncEvent> pendingEvent)
{
    // The history and the pending event are moved in. The context holds a plain reference to this
    // engine, so the coordinator that owns it must not outlive the engine.
    return std::make_unique<SyncClipboardCoordinator>(*_storage, *_platform.host.clipboard,
        std::move(history), std::move(pendingEvent), *_platform.scheduler,
        std::make_unique<ClipboardContext>(*this));
}

// ---- Commands --------------------------------------------------------------------------------

QCoro::Task<void> SyncEngineService::sendClipboardText(QString text)
{
    // Taken before the first wait: the engine may be destroyed while the coordinator works, and
    // this local token can still be read then.
    const auto alive = _aliveGuard.token();
    std::exception_ptr failure;
    try {
        co_await _clipboardCoordinator->sendClipboardText(std::move(text), true);
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure ends here as the engine's error text and does not reach the caller. The token is
    // asked first because _setError would touch a destroyed engine; in that case the failure is
    // dropped.
    if (failure && alive)
        _setError(describeFailure(failure));
}

QCoro::Task<void> SyncEngineService::sendClipboardTextToPeer(QString text, QString deviceId)
{
    const auto alive = _aliveGuard.token();
    std::exception_ptr failure;
    try {
        co_await _clipboardCoordinator->sendClipboardTextToPeer(
            std::move(text), std::move(deviceId));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && alive)
        _setError(describeFailure(failure));
}

QCoro::Task<void> SyncEngineService::sendHistoryEntry(HistoryEntry entry)
{
    // Hands back the coordinator's own task, so a failure reaches whoever awaits it instead of
    // becoming an error text as in sendClipboardText.
    return _clipboardCoordinator->sendHistoryEntry(std::move(entry));
}

QCoro::Task<void> SyncEngineService::copyHistoryEntry(HistoryEntry entry)
{
    return _clipboardCoordinator->copyHistoryEntry(std::move(entry), [](QString) {});
}

QCoro::Task<void> SyncEngineService::clearHistory()
{
    const auto alive = _aliveGuard.token();
    // One step in memory, the history and the transfer records together: work that resumes
    // while the writes run finds neither (the coordinator empties its history before its write).
    _transferCoordinator->takeOutHistory();
    co_await _clipboardCoordinator->clearHistory();
    // The token is checked after both waits, since _transferCoordinator and _emit() belong to an
    // engine that may be gone by then. The change is announced once both writes are through.
    if (!alive)
        co_return;
    co_await _transferCoordinator->persist();
    if (!alive)
        co_return;
    _emit();
}

} // namespace paxlume
