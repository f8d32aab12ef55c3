// The engine's clipboard sync: the coordinator's wiring, pushes to one peer, pushes from peers, the
// clipboard history and the switch of the host's clipboard monitoring.

#include "core/logging.h"
#include "core/services/sync_engine_service.h"

#include "core/async/spawn.h"
#include "core/services/crypto_utils.h"
#include "core/services/sync_clipboard_coordinator.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_exceptions.h"
#include "core/services/sync_peer_links.h"

namespace paxlume {

namespace {

constexpr qsizetype kMaxHistoryEntries = 50;

} // namespace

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
    QString labelForDevice(const QString &deviceId) const override
    {
        return _engine._labelForDevice(deviceId);
    }
    bool isOutboundPaused() const override { return _engine._localOutboundPaused(); }
    bool isPeerConnected(const QString &deviceId) const override
    {
        return _engine._connectedDeviceIds.contains(deviceId);
    }
    QCoro::Task<ClipboardPushResult> pushClipboardToPeer(
        PairedPeer peer, ClipboardSyncEvent event) override
    {
        return _engine._pushClipboardToPeer(std::move(peer), std::move(event));
    }
    QList<HistoryEntry> addHistory(HistoryEntry entry) override
    {
        _engine._addHistory(std::move(entry));
        return _engine._history;
    }
    QCoro::Task<void> writeClipboardText(QString text, bool isSensitive) override
    {
        return _engine._platform.host.clipboard->writeText(std::move(text), isSensitive);
    }
    std::shared_ptr<DiagnosticsRecorder> diagnostics() const override
    {
        return _engine._diagnostics();
    }
    void emitChange() override { _engine._emit(); }
    void refreshMaintenanceSchedule() override { _engine._refreshMaintenanceSchedule(); }
    void setLastSyncAtMs(qint64 atMs) override { _engine._lastSyncAtMs = atMs; }

private:
    SyncEngineService &_engine;
};

std::unique_ptr<SyncClipboardCoordinator> SyncEngineService::_makeClipboardCoordinator(
    std::optional<ClipboardSyncEvent> pendingEvent)
{
    return std::make_unique<SyncClipboardCoordinator>(*_storage, std::move(pendingEvent),
        *_platform.scheduler, std::make_unique<ClipboardContext>(*this));
}

// ---- Commands --------------------------------------------------------------------------------

QCoro::Task<void> SyncEngineService::sendClipboardText(QString text)
{
    const auto alive = _aliveGuard.token();
    std::exception_ptr failure;
    try {
        co_await _clipboardCoordinator->sendClipboardText(std::move(text), true);
    } catch (...) {
        failure = std::current_exception();
    }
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
    // while the writes run finds neither.
    _history.clear();
    _historyTextHashes.clear();
    _transferCoordinator->takeOutHistory();
    co_await _persistHistory();
    if (!alive)
        co_return;
    co_await _transferCoordinator->persist();
    if (!alive)
        co_return;
    _emit();
}

// ---- Local changes and pushes ----------------------------------------------------------------

// A copied text that cannot be sent (too large) is dropped without a word: the user did not
// ask for anything.
QCoro::Task<void> SyncEngineService::_onClipboardChanged(QString text)
{
    try {
        co_await _clipboardCoordinator->handleClipboardChanged(std::move(text));
    } catch (const SyncException &failure) {
        qCDebug(lcEngine).noquote()
            << QStringLiteral("Paxlume: a copied text was not sent: ") + failure.textForm();
    }
}

QCoro::Task<void> SyncEngineService::_onClipboardPush(
    ClipboardSyncEvent event, QString senderDeviceId)
{
    if (event.sourceDeviceId != senderDeviceId)
        throw HttpException(QString::fromLatin1(SyncClipboardCoordinator::kForeignSourceMessage));
    co_await _clipboardCoordinator->handleClipboardPush(std::move(event));
}

QCoro::Task<ClipboardPushResult> SyncEngineService::_pushClipboardToPeer(
    PairedPeer peer, ClipboardSyncEvent event)
{
    PeerMessage message = peer_message::ClipboardPush {std::move(event)};
    const PeerSendOutcome outcome = co_await _links->send(std::move(peer), std::move(message));
    ClipboardPushResult result;
    result.delivered = outcome.delivered;
    result.error = outcome.error;
    co_return result;
}

void SyncEngineService::_onDevicesConnected()
{
    if (_isRunning())
        spawn(
            _clipboardCoordinator->flushOutbox(), QStringLiteral("flushing the clipboard outbox"));
}

// ---- History ---------------------------------------------------------------------------------

// One entry per text, at the position of its latest copy whatever its direction, newest first.
// The clipboard coordinator stores the list with the event that changed it, in one commit.
void SyncEngineService::_addHistory(HistoryEntry entry)
{
    const QString hash = CryptoUtils::hashText(entry.text);
    _history.removeIf([this, &hash](const HistoryEntry &existing) {
        return _historyTextHashes.value(existing.eventId) == hash;
    });
    _historyTextHashes.removeIf(
        [&hash](const QHash<QString, QString>::iterator &it) { return it.value() == hash; });
    _historyTextHashes.insert(entry.eventId, hash);
    _history.prepend(std::move(entry));
    while (_history.size() > kMaxHistoryEntries)
        _historyTextHashes.remove(_history.takeLast().eventId);
}

// The name a history entry shows for a device: a peer's own name, not the custom one.
QString SyncEngineService::_labelForDevice(const QString &deviceId) const
{
    if (deviceId == _identity.deviceId)
        return _identity.displayName;
    if (const auto peer = _findPeer(deviceId))
        return peer->identity.displayName;
    return deviceId;
}

// ---- Monitoring ------------------------------------------------------------------------------

bool SyncEngineService::_shouldMonitorClipboard() const
{
    return _isRunning() && _isOnboarded && !_peers.isEmpty();
}

// One switch step: a failed switch leaves the flag as it was, so the next step tries again.
QCoro::Task<void> SyncEngineService::_applyClipboardMonitoring()
{
    const bool wanted = _shouldMonitorClipboard();
    if (wanted == _clipboardMonitoringActive)
        co_return;
    const auto alive = _aliveGuard.token();
    if (wanted)
        co_await _platform.host.clipboard->startMonitoring();
    else
        co_await _platform.host.clipboard->stopMonitoring();
    if (alive)
        _clipboardMonitoringActive = wanted;
}

} // namespace paxlume
