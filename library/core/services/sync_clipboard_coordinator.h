#pragma once

// Clipboard sync: copied texts become events in the outbox, one delivery per recipient; a flush
// pushes the due deliveries to their peers and retries failures with a growing delay; texts that
// peers push are checked for size, duplicates and order before they reach the clipboard. It owns
// the clipboard history and switches the host's clipboard monitoring on while there is a peer
// to send to.
//
// The coordinator holds no reference to the engine: it sees it through one SyncClipboardContext. It
// runs on the engine's event loop and may be destroyed while one of its coroutines waits; each of
// them checks an alive token after every wait.

#include "core/async/alive_guard.h"
#include "core/async/broadcast_stream.h"
#include "core/async/scheduler.h"
#include "core/domain/entities/sync_entities.h"
#include "core/services/runtime_database.h"
#include "core/services/sync_peer_requests.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace paxlume {

class CoalescingRunner;
class DiagnosticsRecorder;
class HostClipboard;
class StorageService;

// The outcome of one push to one peer.
struct ClipboardPushResult {
    bool delivered = false;
    // Why not, when not delivered (may be empty: the push then failed as "push_failed").
    std::exception_ptr error;
};

// What the coordinator needs of the engine.
class SyncClipboardContext {
public:
    virtual ~SyncClipboardContext() = default;

    virtual DeviceIdentity localIdentity() const = 0;
    virtual QList<PairedPeer> pairedPeers() const = 0;
    virtual std::optional<PairedPeer> findPeer(const QString &deviceId) const = 0;
    // Started (so onboarded) and not stopping.
    virtual bool isRunning() const = 0;
    virtual bool isOutboundPaused() const = 0;
    // Control-connected, or found reachable by the last ping.
    virtual bool isPeerConnected(const QString &deviceId) const = 0;
    virtual QCoro::Task<ClipboardPushResult> pushClipboardToPeer(
        PairedPeer peer, ClipboardSyncEvent event)
        = 0;
    // Read at each recording; records nothing while it gives none.
    virtual std::shared_ptr<DiagnosticsRecorder> diagnostics() const = 0;
    virtual void emitChange() = 0;
    virtual void refreshMaintenanceSchedule() = 0;
    virtual void setLastSyncAtMs(qint64 atMs) = 0;
};

class SyncClipboardCoordinator final : public SyncClipboardPushHandler {
public:
    // Largest text sent or received, in bytes of its UTF-8 form (a text of exactly this size
    // passes).
    static constexpr qsizetype kMaxTextBytes = 262'144;
    // How long an event id counts as seen after it was remembered.
    static constexpr qint64 kSeenEventLifetimeMs = 86'400'000;
    // Retries: the first after 2 s, doubled per failed attempt up to 2^8, never over 300 s.
    static constexpr qint64 kFirstRetryDelayMs = 2'000;
    static constexpr int kMaxRetryDoublings = 8;
    static constexpr qint64 kMaxRetryDelayMs = 300'000;

    static constexpr auto kTextTooLargeMessage
        = "Clipboard text is too large to sync. Use file transfer instead.";
    static constexpr auto kPeerNotPairedMessage = "Selected device is no longer paired.";
    static constexpr auto kPayloadTooLargeMessage = "Clipboard payload exceeds maximum size.";
    static constexpr auto kForeignSourceMessage
        = "Clipboard event does not come from the device that sent it.";
    static constexpr auto kClipboardWriteFailedMessage = "Clipboard could not be written.";
    // Reasons and failures of the outbox, stored as a delivery's last error.
    static constexpr auto kInvalidPayloadReason = "invalid_event_payload";
    static constexpr auto kPushFailedMessage = "push_failed";
    // Texts written here whose next report the monitor holds back. Every received text adds
    // one, and most are never copied again, so the oldest are forgotten beyond this number;
    // but never one written within kEchoWindowMs, in case the host reports that write itself.
    static constexpr qsizetype kMaxSuppressedTexts = 256;
    static constexpr qint64 kEchoWindowMs = 60'000;
    // Delivery marks that no copied text's commit took along are committed this long after a
    // run of flushes ended (a crash before then sends those texts again; their peers drop them
    // as seen).
    static constexpr qint64 kHeldMarksCommitDelayMs = 1'000;
    // The history keeps this many texts, the latest.
    static constexpr qsizetype kMaxHistoryEntries = 50;

    // `storage`, `clipboard` and `scheduler` must outlive the coordinator. `history` is the
    // history as stored, newest first.
    SyncClipboardCoordinator(StorageService &storage, HostClipboard &clipboard,
        QList<HistoryEntry> history, std::optional<ClipboardSyncEvent> pendingEvent,
        Scheduler &scheduler, std::unique_ptr<SyncClipboardContext> context);
    ~SyncClipboardCoordinator() override;

    // The oldest event still waiting for a recipient, as last read.
    const std::optional<ClipboardSyncEvent> &pendingEvent() const { return _pendingEvent; }
    // One entry per text, newest first.
    const QList<HistoryEntry> &history() const { return _history; }
    // Empties the history at once, then in the store; publishing is the caller's business (it
    // clears the transfer records with it).
    QCoro::Task<void> clearHistory();

    // Sends the texts the host reports copied, until stopListening().
    void listen();
    void stopListening();
    // Switches the host's clipboard monitoring on while the engine runs with a paired peer, off
    // otherwise: one switch at a time, at most one more after it. A failed switch is tried again
    // at the next call.
    QCoro::Task<void> syncMonitoring();
    // Switches the host's monitoring off, whatever the engine's state.
    QCoro::Task<void> stopMonitoring();
    bool isMonitoring() const { return _monitoringActive; }
    // Devices joined the connected set: their waiting texts go out now.
    void onDevicesConnected();

    // A text the clipboard monitor reported.
    QCoro::Task<void> handleClipboardChanged(QString text);
    // Fails with kTextTooLargeMessage.
    QCoro::Task<void> sendClipboardText(QString text, bool isManual);
    // Fails with kPeerNotPairedMessage or kTextTooLargeMessage.
    QCoro::Task<void> sendClipboardTextToPeer(QString text, QString deviceId);
    // Sends a history entry's text again as a new event, even while paused.
    QCoro::Task<void> sendHistoryEntry(HistoryEntry entry);
    // Puts a history entry's text back on this device's clipboard; `onText` sees it first.
    QCoro::Task<void> copyHistoryEntry(HistoryEntry entry, std::function<void(QString)> onText);
    QCoro::Task<void> publishEvent(ClipboardSyncEvent event, bool allowWhilePaused,
        bool recordHistory, std::optional<QStringList> recipientDeviceIds = std::nullopt);

    // While a run of the outbox goes on (a flush, or the pushes of a text sent as it was stored),
    // the schedule of retries is its business: it sets it when it ends.
    bool isFlushing() const { return _isFlushing; }
    // Sends the due deliveries of the outbox, all at once. One run at a time: a call during a run
    // queues one more run after it. Completes when this call's run (not a queued one) is done.
    QCoro::Task<void> flushOutbox();
    // A push from a peer. Fails with kForeignSourceMessage when the event names another source
    // than its sender, kPayloadTooLargeMessage, or kClipboardWriteFailedMessage when the
    // clipboard refused the text (the event is then not remembered, so the sender's retry can
    // apply it).
    QCoro::Task<void> onClipboardPush(ClipboardSyncEvent event, QString senderDeviceId) override;
    // Reads the pending event again; emits when it changed.
    QCoro::Task<void> refreshPendingEventCache();
    // Texts whose next report the monitor holds back (tests and diagnostics).
    qsizetype suppressedTextCount() const { return _suppressedChangeCounts.size(); }
    // Forgets the in-memory state, the history too (the stores are cleared by their owner).
    void clear();

    // The wait after `failedAttempts` failures of a delivery.
    static qint64 retryDelayMs(qint64 failedAttempts);
    // The short name of a failure kept as a delivery's last error.
    static QString failureReason(const std::exception_ptr &failure);
    // Whether the failure number `attemptCount` + 1 with this reason is worth a diagnostic.
    static bool shouldRecordFailure(
        qint64 attemptCount, const std::optional<QString> &lastError, const QString &reason);
    // Whether `event` is newer than `reference`: the later creation time, on a tie the greater
    // source device id (UTF-16 order).
    static bool isNewer(const ClipboardSyncEvent &event, const ClipboardSyncEvent &reference);
    static bool exceedsTextLimit(const QString &text);

private:
    friend class SyncEngineTestAccess;

    // A due delivery that a flush sends: its row, its peer and its decoded event.
    struct Attempt {
        PendingClipboardDelivery delivery;
        PairedPeer peer;
        ClipboardSyncEvent event;
    };
    // How one push ended, and when.
    struct PushOutcome {
        bool delivered = false;
        std::exception_ptr error;
        qint64 atMs = 0;
    };
    // A run's pushes once started: one sequence per peer, over the attempts at these indices.
    struct PushRun {
        std::vector<Attempt> attempts;
        std::vector<std::vector<std::size_t>> indicesByPeer;
        std::vector<QCoro::Task<std::vector<PushOutcome>>> sequences;
    };

    ClipboardSyncEvent _newEvent(const QString &text, bool isManual) const;
    // A copied text that cannot be sent (too large) is dropped without a word.
    QCoro::Task<void> _onClipboardChanged(QString text);
    // Adds an entry (without emitting) and gives the history as it is now, which is stored
    // together with the event.
    QList<HistoryEntry> _addHistory(HistoryEntry entry);
    // The name a history entry shows for a device.
    QString _labelForDevice(const QString &deviceId) const;
    QCoro::Task<void> _applyMonitoring();
    // The deliveries of a new event that can go out as it is stored: to the connected
    // recipients that have no older delivery waiting.
    std::vector<Attempt> _immediateAttempts(
        const ClipboardSyncEvent &event, const QStringList &recipients) const;
    QCoro::Task<void> _endRun(QCoro::Task<void> run);
    QCoro::Task<void> _runFlush();
    // Awaits a run's pushes, records their outcomes (with `outcomes`, those of deliveries not
    // pushed) and reads the outbox again.
    QCoro::Task<void> _finishRun(PushRun run, QList<ClipboardDeliveryOutcome> outcomes);
    PushRun _startPushes(std::vector<Attempt> attempts);
    QCoro::Task<void> _finishPushes(PushRun run, QList<ClipboardDeliveryOutcome> outcomes);
    QCoro::Task<PushOutcome> _push(PairedPeer peer, ClipboardSyncEvent event);
    // One peer's pushes, one after another, so that they reach it in the order given.
    QCoro::Task<std::vector<PushOutcome>> _pushInOrder(
        PairedPeer peer, QList<ClipboardSyncEvent> events);
    void _recordFailure(const Attempt &attempt, const ClipboardDeliveryOutcome &outcome,
        const std::exception_ptr &failure) const;
    // Awaits a write of the outbox; a failure is logged and given as false.
    static QCoro::Task<bool> _tryWrite(QCoro::Task<void> write);
    void _recordSuccess(const ClipboardSyncEvent &event, const QString &direction) const;
    void _commitMarksSoon();
    void _suppressNextClipboardChange(const QString &text);
    bool _consumeSuppressedClipboardChange(const QString &text);
    qint64 _nowMs() const;

    StorageService &_storage;
    HostClipboard &_clipboard;
    Scheduler &_scheduler;
    QList<HistoryEntry> _history;
    // The text hash of each history entry, by event id.
    QHash<QString, QString> _historyTextHashes;
    std::optional<ClipboardSyncEvent> _pendingEvent;
    // The newest event published or applied here: the reference of the order of received ones.
    std::optional<ClipboardSyncEvent> _latestEvent;
    bool _isFlushing = false;
    bool _flushQueued = false;
    TimerHandle _marksCommit;
    // Own clipboard writes per text hash that the monitor has not reported back yet, with the
    // time and the sequence number of the last of them.
    struct SuppressedChange {
        int count = 0;
        qint64 lastWriteAtMs = 0;
        quint64 sequence = 0;
    };
    QHash<QString, SuppressedChange> _suppressedChangeCounts;
    // The same texts by the sequence number of their last write, oldest first: a busy stream of
    // received texts keeps thousands within the echo window, and a scan of them all per text
    // made each write slower than the one before.
    std::map<quint64, QString> _suppressedByAge;
    quint64 _nextSuppressionSequence = 0;
    Subscription _clipboardListener;
    std::unique_ptr<CoalescingRunner> _monitoringRunner;
    bool _monitoringActive = false;
    const std::unique_ptr<SyncClipboardContext> _context;
    AliveGuard _aliveGuard; // declared last: tokens die first
};

} // namespace paxlume
