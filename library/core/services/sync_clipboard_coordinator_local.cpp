// The clipboard coordinator on this device's side: the texts it wrote itself, the history and
// the host's clipboard monitoring.

#include "core/services/sync_clipboard_coordinator.h"

#include "core/async/coalescing_runner.h"
#include "core/async/spawn.h"
#include "core/services/crypto_utils.h"
#include "core/services/host/host_interfaces.h"
#include "core/services/storage_service.h"

namespace paxlume {

// ---- Own writes ------------------------------------------------------------------------------

// The host does not report the application's own writes, so a count stays until the monitor
// next reports the same text: that report is the user's next copy of it, and is not sent.
void SyncClipboardCoordinator::_suppressNextClipboardChange(const QString &text)
{
    const qint64 now = _nowMs();
    const QString hash = CryptoUtils::hashText(text);
    SuppressedChange &change = _suppressedChangeCounts[hash];
    if (change.count > 0)
        _suppressedByAge.erase(change.sequence);
    ++change.count;
    change.lastWriteAtMs = now;
    change.sequence = _nextSuppressionSequence++;
    _suppressedByAge.emplace(change.sequence, hash);
    // Forget the texts written longest ago, while any is older than the echo window.
    while (_suppressedChangeCounts.size() > kMaxSuppressedTexts) {
        const auto oldest = _suppressedByAge.begin();
        const auto found = _suppressedChangeCounts.find(oldest->second);
        if (now - found->lastWriteAtMs < kEchoWindowMs)
            break;
        _suppressedChangeCounts.erase(found);
        _suppressedByAge.erase(oldest);
    }
}

bool SyncClipboardCoordinator::_consumeSuppressedClipboardChange(const QString &text)
{
    const auto found = _suppressedChangeCounts.find(CryptoUtils::hashText(text));
    if (found == _suppressedChangeCounts.end() || found->count <= 0)
        return false;
    if (found->count == 1) {
        _suppressedByAge.erase(found->sequence);
        _suppressedChangeCounts.erase(found);
    } else {
        --found->count;
    }
    return true;
}

// ---- History ---------------------------------------------------------------------------------

// One entry per text, at the position of its latest copy whatever its direction, newest first.
QList<HistoryEntry> SyncClipboardCoordinator::_addHistory(HistoryEntry entry)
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
    return _history;
}

// A peer's own name, not the custom one.
QString SyncClipboardCoordinator::_labelForDevice(const QString &deviceId) const
{
    const DeviceIdentity local = _context->localIdentity();
    if (deviceId == local.deviceId)
        return local.displayName;
    if (const auto peer = _context->findPeer(deviceId))
        return peer->identity.displayName;
    return deviceId;
}

QCoro::Task<void> SyncClipboardCoordinator::clearHistory()
{
    _history.clear();
    _historyTextHashes.clear();
    co_await _storage.saveHistory(_history);
}

// ---- Monitoring ------------------------------------------------------------------------------

void SyncClipboardCoordinator::listen()
{
    StreamHandlers<QString> handlers;
    handlers.onEvent = [this](const QString &text) {
        spawn(_onClipboardChanged(text), QStringLiteral("sending a copied text"));
    };
    handlers.onError = [](std::exception_ptr) {};
    _clipboardListener = _clipboard.clipboardChanges().listen(std::move(handlers));
}

void SyncClipboardCoordinator::stopListening()
{
    _clipboardListener.cancel();
}

QCoro::Task<void> SyncClipboardCoordinator::syncMonitoring()
{
    co_await _monitoringRunner->request();
}

// One switch step: a failed switch leaves the flag as it was, so the next step tries again.
QCoro::Task<void> SyncClipboardCoordinator::_applyMonitoring()
{
    const bool wanted = _context->isRunning() && !_context->pairedPeers().isEmpty();
    if (wanted == _monitoringActive)
        co_return;
    const auto alive = _aliveGuard.token();
    if (wanted)
        co_await _clipboard.startMonitoring();
    else
        co_await _clipboard.stopMonitoring();
    if (alive)
        _monitoringActive = wanted;
}

QCoro::Task<void> SyncClipboardCoordinator::stopMonitoring()
{
    const auto alive = _aliveGuard.token();
    co_await _clipboard.stopMonitoring();
    if (alive)
        _monitoringActive = false;
}

void SyncClipboardCoordinator::onDevicesConnected()
{
    if (_context->isRunning())
        spawn(flushOutbox(), QStringLiteral("flushing the clipboard outbox"));
}

void SyncClipboardCoordinator::clear()
{
    _history.clear();
    _historyTextHashes.clear();
    _pendingEvent.reset();
    _latestEvent.reset();
    _isFlushing = false;
    _flushQueued = false;
    _suppressedChangeCounts.clear();
    _suppressedByAge.clear();
}

} // namespace paxlume
