#include "core/services/sync_clipboard_coordinator.h"

#include "core/async/clock.h"
#include "core/async/coalescing_runner.h"
#include "core/async/later.h"
#include "core/async/spawn.h"
#include "core/async/timeout.h"
#include "core/domain/json/json_codec.h"
#include "core/logging.h"
#include "core/services/crypto_utils.h"
#include "core/services/diagnostics/diagnostics_recorder.h"
#include "core/services/host/host_interfaces.h"
#include "core/services/storage_service.h"
#include "core/services/sync_exceptions.h"

#include <QHash>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>
#include <vector>

namespace paxlume {
namespace {

bool sameEvent(
    const std::optional<ClipboardSyncEvent> &a, const std::optional<ClipboardSyncEvent> &b)
{
    if (!a || !b)
        return !a && !b;
    return a->eventId == b->eventId && a->isManual == b->isManual;
}

bool isBlank(const QString &text)
{
    return text.trimmed().isEmpty();
}

// The class name of a failure without its namespace: a stable name per kind.
QString kindName(const std::exception &failure)
{
    const std::type_info &type = typeid(failure);
    int status = 0;
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    const QString name = QString::fromLatin1(status == 0 && demangled ? demangled : type.name());
    std::free(demangled);
    return name.section(QStringLiteral("::"), -1);
}

// The kind that an HTTP protocol failure's message names, if any.
std::optional<QString> httpFailureReason(const QString &message)
{
    const QString lower = message.toLower();
    const auto containsAny = [&lower](std::initializer_list<const char *> words) {
        return std::any_of(words.begin(), words.end(),
            [&lower](const char *word) { return lower.contains(QLatin1String(word)); });
    };
    if (containsAny({"unauthorized", "401"}))
        return QStringLiteral("unauthorized_peer");
    if (containsAny({"protocol_mismatch", "upgrade required", "426"}))
        return QStringLiteral("protocol_mismatch");
    if (containsAny({"push_failed"}))
        return QStringLiteral("push_failed");
    return std::nullopt;
}

} // namespace

SyncClipboardCoordinator::SyncClipboardCoordinator(StorageService &storage,
    HostClipboard &clipboard, QList<HistoryEntry> history,
    std::optional<ClipboardSyncEvent> pendingEvent, Scheduler &scheduler,
    std::unique_ptr<SyncClipboardContext> context)
    : _storage(storage)
    , _clipboard(clipboard)
    , _scheduler(scheduler)
    , _history(std::move(history))
    , _pendingEvent(std::move(pendingEvent))
    , _monitoringRunner(std::make_unique<CoalescingRunner>([this] { return _applyMonitoring(); }))
    , _context(std::move(context))
{
    for (const HistoryEntry &entry : std::as_const(_history))
        _historyTextHashes.insert(entry.eventId, CryptoUtils::hashText(entry.text));
}

SyncClipboardCoordinator::~SyncClipboardCoordinator() = default;

qint64 SyncClipboardCoordinator::_nowMs() const
{
    return _scheduler.clock().nowMs();
}

// ---- Rules -----------------------------------------------------------------------------------

qint64 SyncClipboardCoordinator::retryDelayMs(qint64 failedAttempts)
{
    const int doublings = int(std::clamp<qint64>(failedAttempts, 0, kMaxRetryDoublings));
    return std::min(kFirstRetryDelayMs << doublings, kMaxRetryDelayMs);
}

QString SyncClipboardCoordinator::failureReason(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const SyncTimeoutException &) {
        return QStringLiteral("transport_timeout");
    } catch (const TimeoutError &) {
        return QStringLiteral("transport_timeout");
    } catch (const SyncSocketException &) {
        return QStringLiteral("socket_unreachable");
    } catch (const TlsHandshakeException &) {
        return QStringLiteral("tls_handshake_failed");
    } catch (const HttpException &http) {
        if (const auto reason = httpFailureReason(http.message()))
            return *reason;
        return kindName(http);
    } catch (const std::exception &other) {
        return kindName(other);
    } catch (...) {
    }
    return QStringLiteral("UnknownFailure");
}

bool SyncClipboardCoordinator::shouldRecordFailure(
    qint64 attemptCount, const std::optional<QString> &lastError, const QString &reason)
{
    const qint64 failure = attemptCount + 1;
    return lastError != reason || failure <= 3 || failure == 5 || failure == 10
        || failure % 25 == 0;
}

bool SyncClipboardCoordinator::isNewer(
    const ClipboardSyncEvent &event, const ClipboardSyncEvent &reference)
{
    if (event.createdAtMs != reference.createdAtMs)
        return event.createdAtMs > reference.createdAtMs;
    // QString compares UTF-16 code units.
    return QString::compare(event.sourceDeviceId, reference.sourceDeviceId, Qt::CaseSensitive) > 0;
}

bool SyncClipboardCoordinator::exceedsTextLimit(const QString &text)
{
    // A UTF-16 code unit takes one to three UTF-8 bytes (a surrogate pair four for two).
    if (text.size() > kMaxTextBytes)
        return true;
    if (text.size() * 3 <= kMaxTextBytes)
        return false;
    return text.toUtf8().size() > kMaxTextBytes;
}

// ---- Sending ---------------------------------------------------------------------------------

ClipboardSyncEvent SyncClipboardCoordinator::_newEvent(const QString &text, bool isManual) const
{
    ClipboardSyncEvent event;
    event.eventId = CryptoUtils::eventId();
    event.sourceDeviceId = _context->localIdentity().deviceId;
    event.createdAtMs = _nowMs();
    event.text = text;
    event.textHash = CryptoUtils::hashText(text);
    event.isSensitive = false;
    event.isManual = isManual;
    return event;
}

QCoro::Task<void> SyncClipboardCoordinator::_onClipboardChanged(QString text)
{
    try {
        co_await handleClipboardChanged(std::move(text));
    } catch (const SyncException &failure) {
        qCDebug(lcEngine).noquote()
            << QStringLiteral("Paxlume: a copied text was not sent: ") + failure.textForm();
    }
}

QCoro::Task<void> SyncClipboardCoordinator::handleClipboardChanged(QString text)
{
    if (isBlank(text))
        co_return;
    if (_consumeSuppressedClipboardChange(text))
        co_return;
    co_await sendClipboardText(std::move(text), false);
}

QCoro::Task<void> SyncClipboardCoordinator::sendClipboardText(QString text, bool isManual)
{
    if (isBlank(text) || _context->isOutboundPaused())
        co_return;
    if (exceedsTextLimit(text))
        throw HttpException(QString::fromLatin1(kTextTooLargeMessage));
    ClipboardSyncEvent event = _newEvent(text, isManual);
    co_await publishEvent(std::move(event), isManual, true);
}

QCoro::Task<void> SyncClipboardCoordinator::sendClipboardTextToPeer(QString text, QString deviceId)
{
    if (isBlank(text) || _context->isOutboundPaused())
        co_return;
    if (!_context->findPeer(deviceId))
        throw HttpException(QString::fromLatin1(kPeerNotPairedMessage));
    if (exceedsTextLimit(text))
        throw HttpException(QString::fromLatin1(kTextTooLargeMessage));
    ClipboardSyncEvent event = _newEvent(text, true);
    QStringList recipients {deviceId};
    co_await publishEvent(std::move(event), true, true, std::move(recipients));
}

QCoro::Task<void> SyncClipboardCoordinator::sendHistoryEntry(HistoryEntry entry)
{
    if (isBlank(entry.text))
        co_return;
    ClipboardSyncEvent event = _newEvent(entry.text, true);
    co_await publishEvent(std::move(event), true, false);
}

QCoro::Task<void> SyncClipboardCoordinator::copyHistoryEntry(
    HistoryEntry entry, std::function<void(QString)> onText)
{
    const auto alive = _aliveGuard.token();
    _suppressNextClipboardChange(entry.text);
    if (onText)
        onText(entry.text);
    std::exception_ptr failure;
    try {
        co_await _clipboard.writeText(entry.text, false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Nothing was written, so there is nothing for the monitor to hold back.
        if (alive)
            _consumeSuppressedClipboardChange(entry.text);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> SyncClipboardCoordinator::publishEvent(ClipboardSyncEvent event,
    bool allowWhilePaused, bool recordHistory, std::optional<QStringList> recipientDeviceIds)
{
    if (_context->isOutboundPaused() && !allowWhilePaused)
        co_return;
    const auto alive = _aliveGuard.token();
    // Automatic events wait in the outbox for every paired peer; manual ones go only to the
    // peers connected now.
    QStringList recipients;
    const auto take = [&](const QString &deviceId) {
        if (deviceId.isEmpty() || recipients.contains(deviceId))
            return;
        if (event.isManual && !_context->isPeerConnected(deviceId))
            return;
        recipients.append(deviceId);
    };
    if (recipientDeviceIds) {
        for (const QString &deviceId : std::as_const(*recipientDeviceIds))
            take(deviceId.trimmed());
    } else {
        for (const PairedPeer &peer : _context->pairedPeers())
            take(peer.identity.deviceId);
    }
    // The connected recipients that no older text is waiting for get this one now, before it is
    // stored: the write below stores their deliveries in flight, and the run that pushes them
    // records how each ended, as a flush does. A crash before the write loses the text as it
    // always did; the peers that got it keep it.
    std::optional<PushRun> run;
    QStringList inFlight;
    if (!_isFlushing && !recipients.isEmpty()) {
        std::vector<Attempt> attempts = _immediateAttempts(event, recipients);
        if (!attempts.empty()) {
            for (const Attempt &attempt : attempts)
                inFlight.append(attempt.delivery.peerDeviceId);
            _isFlushing = true;
            run = _startPushes(std::move(attempts));
        }
    }
    std::optional<QList<HistoryEntry>> history;
    if (recordHistory) {
        const DeviceIdentity local = _context->localIdentity();
        HistoryEntry entry;
        entry.eventId = event.eventId;
        entry.text = event.text;
        entry.sourceDeviceId = local.deviceId;
        entry.sourceLabel = local.displayName;
        entry.createdAtMs = event.createdAtMs;
        entry.direction = ClipboardDirection::local;
        history = _addHistory(std::move(entry));
    }
    // The id remembered (this device's own events count as seen, so they are never applied if
    // they come back), the history and the deliveries: one transaction, one commit a text.
    std::exception_ptr failure;
    try {
        co_await _storage.recordPublishedClipboardEvent(
            event, _nowMs() + kSeenEventLifetimeMs, recipients, inFlight, std::move(history));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    const bool allSentNow = !inFlight.isEmpty() && inFlight.size() == recipients.size();
    if (run)
        spawn(_endRun(_finishRun(std::move(*run), {})), QStringLiteral("sending a copied text"));
    if (failure)
        std::rethrow_exception(failure);
    _latestEvent = event;
    co_await refreshPendingEventCache();
    if (!alive)
        co_return;
    // Recipients that did not get it now (away, or waiting for an older text) are the flush's
    // business, which runs after the pushes above.
    if (!allSentNow)
        spawn(flushOutbox(), QStringLiteral("flushing the clipboard outbox"));
    _context->refreshMaintenanceSchedule();
    _context->emitChange();
}

std::vector<SyncClipboardCoordinator::Attempt> SyncClipboardCoordinator::_immediateAttempts(
    const ClipboardSyncEvent &event, const QStringList &recipients) const
{
    std::vector<Attempt> attempts;
    const QStringList waiting = _storage.readPeersAwaitingClipboard();
    for (const QString &deviceId : recipients) {
        if (waiting.contains(deviceId) || !_context->isPeerConnected(deviceId))
            continue;
        std::optional<PairedPeer> peer = _context->findPeer(deviceId);
        if (!peer)
            continue;
        PendingClipboardDelivery delivery;
        delivery.eventId = event.eventId;
        delivery.peerDeviceId = deviceId;
        attempts.push_back(Attempt {std::move(delivery), std::move(*peer), event});
    }
    return attempts;
}

// ---- The outbox ------------------------------------------------------------------------------

QCoro::Task<void> SyncClipboardCoordinator::flushOutbox()
{
    if (_context->pairedPeers().isEmpty())
        co_return;
    if (_isFlushing) {
        _flushQueued = true;
        co_return;
    }
    _isFlushing = true;
    co_await _endRun(_runFlush());
}

// Ends a run of the outbox, whatever became of it: a flush asked for meanwhile runs next, else
// the marks are committed soon.
QCoro::Task<void> SyncClipboardCoordinator::_endRun(QCoro::Task<void> run)
{
    const auto alive = _aliveGuard.token();
    std::exception_ptr failure;
    try {
        co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive) {
        _isFlushing = false;
        if (std::exchange(_flushQueued, false)) {
            spawn(flushOutbox(), QStringLiteral("flushing the clipboard outbox"));
        } else {
            _commitMarksSoon();
            _context->refreshMaintenanceSchedule();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

// The marks of a run of flushes ride on the next commit (each copied text makes one); whatever
// is still held a moment after a run ended is committed then, so that a burst of copies costs
// one commit a text however its flushes fall, and a quiet outbox keeps its marks no longer than
// that. A crash in between only sends those texts again, and their peers drop them as seen.
void SyncClipboardCoordinator::_commitMarksSoon()
{
    if (_marksCommit.isPending())
        return;
    _marksCommit = _scheduler.schedule(kHeldMarksCommitDelayMs, [this] {
        spawn(_tryWrite(_storage.commitClipboardMarks()),
            QStringLiteral("committing the clipboard delivery marks"));
    });
}

QCoro::Task<void> SyncClipboardCoordinator::_runFlush()
{
    const QList<PendingClipboardDelivery> due = _storage.readDueClipboardDeliveries(_nowMs());
    std::vector<Attempt> attempts;
    QList<ClipboardDeliveryOutcome> outcomes;
    // Each event once, however many peers it goes to.
    QHash<QString, std::optional<ClipboardSyncEvent>> decoded;
    for (const PendingClipboardDelivery &delivery : due) {
        // A delivery to a device that is gone or away keeps its state and stays due.
        std::optional<PairedPeer> peer = _context->findPeer(delivery.peerDeviceId);
        if (!peer || !_context->isPeerConnected(delivery.peerDeviceId))
            continue;
        auto cached = decoded.find(delivery.eventId);
        if (cached == decoded.end()) {
            std::optional<ClipboardSyncEvent> event;
            try {
                event = ClipboardSyncEvent::fromJson(parseJsonObjectText(delivery.data.toUtf8()));
            } catch (const JsonFormatError &) {
            }
            cached = decoded.insert(delivery.eventId, std::move(event));
        }
        const std::optional<ClipboardSyncEvent> &event = *cached;
        if (!event) {
            const qint64 nowMs = _nowMs();
            outcomes.append(ClipboardDeliveryOutcome {{delivery.eventId, delivery.peerDeviceId},
                nowMs, false, delivery.attemptCount + 1, QString::fromLatin1(kInvalidPayloadReason),
                nowMs + retryDelayMs(delivery.attemptCount)});
            continue;
        }
        attempts.push_back(Attempt {delivery, std::move(*peer), *event});
    }
    const auto alive = _aliveGuard.token();
    // Marked in flight before the first push; a failed write leaves the deliveries as the outbox
    // last stored them: due again.
    if (!attempts.empty()) {
        QList<ClipboardDeliveryKey> keys;
        keys.reserve(qsizetype(attempts.size()));
        for (const Attempt &attempt : attempts)
            keys.append({attempt.delivery.eventId, attempt.delivery.peerDeviceId});
        QCoro::Task<void> write
            = _storage.markClipboardDeliveriesInFlight(std::move(keys), _nowMs());
        const bool marked = co_await _tryWrite(std::move(write));
        if (!alive)
            co_return;
        if (!marked)
            attempts.clear();
    }
    co_await _finishRun(_startPushes(std::move(attempts)), std::move(outcomes));
}

QCoro::Task<void> SyncClipboardCoordinator::_finishRun(
    PushRun run, QList<ClipboardDeliveryOutcome> outcomes)
{
    const auto alive = _aliveGuard.token();
    co_await _finishPushes(std::move(run), std::move(outcomes));
    if (!alive)
        co_return;
    co_await refreshPendingEventCache();
    if (!alive)
        co_return;
    _context->refreshMaintenanceSchedule();
    _context->emitChange();
}

// The pushes to different peers go out at once, each peer's in event order (the attempts come
// oldest event first): parallel requests to one peer could overtake each other on a fallback
// link, and the peer keeps only the newest text.
SyncClipboardCoordinator::PushRun SyncClipboardCoordinator::_startPushes(
    std::vector<Attempt> attempts)
{
    PushRun run;
    run.attempts = std::move(attempts);
    QHash<QString, std::size_t> sequenceOfPeer;
    for (std::size_t index = 0; index < run.attempts.size(); ++index) {
        const QString &deviceId = run.attempts[index].delivery.peerDeviceId;
        auto found = sequenceOfPeer.constFind(deviceId);
        if (found == sequenceOfPeer.cend()) {
            found = sequenceOfPeer.insert(deviceId, run.indicesByPeer.size());
            run.indicesByPeer.emplace_back();
        }
        run.indicesByPeer[*found].push_back(index);
    }
    run.sequences.reserve(run.indicesByPeer.size());
    for (const std::vector<std::size_t> &indices : run.indicesByPeer) {
        QList<ClipboardSyncEvent> events;
        events.reserve(qsizetype(indices.size()));
        for (const std::size_t index : indices)
            events.append(run.attempts[index].event);
        // Started here: each sequence runs up to its first push's wait for an answer.
        run.sequences.push_back(
            _pushInOrder(run.attempts[indices.front()].peer, std::move(events)));
    }
    return run;
}

// The outcomes are written together once the last push ended, and held for the next commit (see
// the storage), so that a run costs no commit of its own however many peers it reaches.
QCoro::Task<void> SyncClipboardCoordinator::_finishPushes(
    PushRun run, QList<ClipboardDeliveryOutcome> outcomes)
{
    const auto alive = _aliveGuard.token();
    const std::vector<Attempt> &attempts = run.attempts;
    std::vector<PushOutcome> results(attempts.size());
    for (std::size_t peerIndex = 0; peerIndex < run.sequences.size(); ++peerIndex) {
        const std::vector<PushOutcome> peerResults
            = co_await std::move(run.sequences[peerIndex]); // never fails
        const std::vector<std::size_t> &indices = run.indicesByPeer[peerIndex];
        for (std::size_t position = 0; position < indices.size(); ++position)
            results[indices[position]] = peerResults[position];
    }
    if (!alive)
        co_return;

    const qsizetype invalidCount = outcomes.size();
    for (std::size_t index = 0; index < attempts.size(); ++index) {
        const PendingClipboardDelivery &delivery = attempts[index].delivery;
        const PushOutcome &result = results[index];
        ClipboardDeliveryOutcome outcome {
            {delivery.eventId, delivery.peerDeviceId}, result.atMs, result.delivered};
        if (!result.delivered) {
            outcome.attemptCount = delivery.attemptCount + 1;
            outcome.lastError = failureReason(result.error);
            outcome.nextAttemptAtMs = result.atMs + retryDelayMs(delivery.attemptCount);
        }
        outcomes.append(std::move(outcome));
    }
    if (outcomes.isEmpty())
        co_return;
    QCoro::Task<void> write = _storage.recordClipboardDeliveryOutcomes(outcomes);
    const bool recorded = co_await _tryWrite(std::move(write));
    if (!alive || !recorded)
        co_return;
    std::optional<qint64> lastAckAtMs;
    for (std::size_t index = 0; index < attempts.size(); ++index) {
        const Attempt &attempt = attempts[index];
        const ClipboardDeliveryOutcome &outcome = outcomes.at(invalidCount + qsizetype(index));
        if (outcome.acked) {
            _recordSuccess(attempt.event, QStringLiteral("outgoing"));
            lastAckAtMs = std::max(lastAckAtMs.value_or(outcome.atMs), outcome.atMs);
            continue;
        }
        if (shouldRecordFailure(
                attempt.delivery.attemptCount, attempt.delivery.lastError, outcome.lastError))
            _recordFailure(attempt, outcome, results[index].error);
    }
    if (lastAckAtMs)
        _context->setLastSyncAtMs(*lastAckAtMs);
}

QCoro::Task<std::vector<SyncClipboardCoordinator::PushOutcome>>
SyncClipboardCoordinator::_pushInOrder(PairedPeer peer, QList<ClipboardSyncEvent> events)
{
    const auto alive = _aliveGuard.token();
    std::vector<PushOutcome> outcomes(std::size_t(events.size()));
    for (qsizetype index = 0; index < events.size() && alive; ++index)
        outcomes[std::size_t(index)] = co_await _push(peer, events.at(index));
    co_return outcomes;
}

QCoro::Task<SyncClipboardCoordinator::PushOutcome> SyncClipboardCoordinator::_push(
    PairedPeer peer, ClipboardSyncEvent event)
{
    const auto alive = _aliveGuard.token();
    PushOutcome outcome;
    try {
        const ClipboardPushResult result
            = co_await _context->pushClipboardToPeer(std::move(peer), std::move(event));
        outcome.delivered = result.delivered;
        outcome.error = result.error;
    } catch (...) {
        outcome.error = std::current_exception();
    }
    if (!outcome.delivered && !outcome.error)
        outcome.error
            = std::make_exception_ptr(HttpException(QString::fromLatin1(kPushFailedMessage)));
    if (alive)
        outcome.atMs = _nowMs();
    co_return outcome;
}

void SyncClipboardCoordinator::_recordFailure(const Attempt &attempt,
    const ClipboardDeliveryOutcome &outcome, const std::exception_ptr &failure) const
{
    const auto diagnostics = _context->diagnostics();
    if (!diagnostics)
        return;
    ClipboardSyncFailure record;
    record.attemptCount = outcome.attemptCount;
    record.isManual = attempt.event.isManual;
    record.nextAttemptDelayMs = outcome.nextAttemptAtMs - outcome.atMs;
    record.peerDeviceId = attempt.delivery.peerDeviceId;
    record.failureReason = outcome.lastError;
    record.transportError = describeFailure(failure);
    spawn(diagnostics->recordClipboardSyncFailed(std::move(record)),
        QStringLiteral("recording a clipboard failure"));
}

QCoro::Task<bool> SyncClipboardCoordinator::_tryWrite(QCoro::Task<void> write)
{
    std::exception_ptr failure;
    try {
        co_await write;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        qCDebug(lcEngine).noquote()
            << QStringLiteral("Paxlume: a clipboard delivery failed: ") + describeFailure(failure);
    }
    co_return !failure;
}

QCoro::Task<void> SyncClipboardCoordinator::refreshPendingEventCache()
{
    const auto alive = _aliveGuard.token();
    auto event = co_await _storage.readPendingEvent();
    if (!alive || sameEvent(event, _pendingEvent))
        co_return;
    _pendingEvent = std::move(event);
    _context->emitChange();
}

// ---- Receiving -------------------------------------------------------------------------------

QCoro::Task<void> SyncClipboardCoordinator::onClipboardPush(
    ClipboardSyncEvent event, QString senderDeviceId)
{
    if (event.sourceDeviceId != senderDeviceId)
        throw HttpException(QString::fromLatin1(kForeignSourceMessage));
    if (event.sourceDeviceId == _context->localIdentity().deviceId)
        co_return;
    if (exceedsTextLimit(event.text))
        throw HttpException(QString::fromLatin1(kPayloadTooLargeMessage));
    const auto alive = _aliveGuard.token();
    // An event seen within a day is dropped whatever its text, and so is one not newer
    // than the latest (an event applied now stays the latest while it is written, so the same
    // event arriving meanwhile is dropped too).
    const bool seen = co_await _storage.hasSeenEventId(event.eventId, _nowMs());
    if (!alive || seen)
        co_return;
    if (_latestEvent && !isNewer(event, *_latestEvent))
        co_return;
    const std::optional<ClipboardSyncEvent> previous = std::exchange(_latestEvent, event);
    // The id is remembered only once the text is on the clipboard, so that a write that
    // failed is applied on the sender's retry instead of being acknowledged as seen.
    _suppressNextClipboardChange(event.text);
    std::exception_ptr writeFailure;
    try {
        co_await _clipboard.writeText(event.text, event.isSensitive);
    } catch (...) {
        writeFailure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (writeFailure) {
        _consumeSuppressedClipboardChange(event.text);
        if (_latestEvent && _latestEvent->eventId == event.eventId)
            _latestEvent = previous;
        qCDebug(lcEngine).noquote() << QStringLiteral("Paxlume: writing a received text failed: ")
                + describeFailure(writeFailure);
        throw HttpException(QString::fromLatin1(kClipboardWriteFailedMessage));
    }
    // The text is on the clipboard; its bookkeeping waits one turn of the loop, so that pushes
    // that arrived with it (a copy sent to many devices reaches them all at once) are written
    // first rather than each after the commit of the one before.
    co_await yieldToLoop();
    if (!alive)
        co_return;
    // Texts that their source marked sensitive (passwords) stay out of every history. The id
    // and the history go in one commit.
    std::optional<QList<HistoryEntry>> history;
    if (!event.isSensitive) {
        HistoryEntry entry;
        entry.eventId = event.eventId;
        entry.text = event.text;
        entry.sourceDeviceId = event.sourceDeviceId;
        entry.sourceLabel = _labelForDevice(event.sourceDeviceId);
        entry.createdAtMs = event.createdAtMs;
        entry.direction = ClipboardDirection::remote;
        history = _addHistory(std::move(entry));
    }
    co_await _storage.recordReceivedClipboardEvent(
        event.eventId, _nowMs() + kSeenEventLifetimeMs, std::move(history));
    if (!alive)
        co_return;
    _context->setLastSyncAtMs(_nowMs());
    _recordSuccess(event, QStringLiteral("incoming"));
    _context->emitChange();
}

void SyncClipboardCoordinator::_recordSuccess(
    const ClipboardSyncEvent &event, const QString &direction) const
{
    const auto diagnostics = _context->diagnostics();
    if (!diagnostics)
        return;
    ClipboardSyncSuccess record;
    record.direction = direction;
    record.isManual = event.isManual;
    record.isSensitive = event.isSensitive;
    record.textLength = event.text.size();
    spawn(diagnostics->recordClipboardSyncSuccess(std::move(record)),
        QStringLiteral("recording a clipboard success"));
}

} // namespace paxlume
