/*
 * Turns calls on the diagnostics interface into plain records that a test can inspect afterwards.
 * The recorder builds one record per event, error or clipboard sync call and hands it to its
 * callback before the call returns, as QCoro tasks start running at once. The scope supplies a
 * callback that appends to a shared list, which its count and lookup read. Create the scope before
 * running the code under test, since earlier records are not caught.
 */
#pragma once

// Diagnostics for tests of code that records through AppDiagnostics: CallbackDiagnostics hands
// every event and error record to a callback; RecordingDiagnosticsScope installs one that keeps
// the records as the process-wide instance and removes it again.

#include "core/services/diagnostics/app_diagnostics.h"
#include "core/services/diagnostics/diagnostics_recorder.h"

#include <QList>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

namespace paxlume::test {

// One shape for all kinds: events and clipboard records leave `error` null, and clipboard records
// have an empty message.
struct RecordedDiagnostic {
    QString kind;
    QString message;
    QString level;
    QVariantMap context;
    std::exception_ptr error; // error records only
};

class CallbackDiagnostics final : public DiagnosticsRecorder {
public:
    explicit CallbackDiagnostics(std::function<void(RecordedDiagnostic)> onRecord)
        : _onRecord(std::move(onRecord))
    {
    }

    QCoro::Task<void> recordEvent(QString kind, QString message, EventOptions options) override
    {
        _onRecord({kind, message, options.level, options.context, {}});
        co_return;
    }
    QCoro::Task<void> recordError(
        std::exception_ptr error, QString kind, QString message, ErrorOptions options) override
    {
        _onRecord({kind, message, options.level, options.context, error});
        co_return;
    }
    // Kept as the kinds "clipboard_sync_success" and "clipboard_sync_failed" with the record's
    // fields as context.
    QCoro::Task<void> recordClipboardSyncSuccess(ClipboardSyncSuccess success) override
    {
        QVariantMap context {{QStringLiteral("direction"), success.direction},
            {QStringLiteral("is_manual"), success.isManual},
            {QStringLiteral("is_sensitive"), success.isSensitive},
            {QStringLiteral("text_length"), success.textLength}};
        _onRecord({QStringLiteral("clipboard_sync_success"), {}, QStringLiteral("info"),
            std::move(context), {}});
        co_return;
    }
    QCoro::Task<void> recordClipboardSyncFailed(ClipboardSyncFailure failure) override
    {
        QVariantMap context {{QStringLiteral("attempt_count"), failure.attemptCount},
            {QStringLiteral("is_manual"), failure.isManual},
            {QStringLiteral("next_attempt_delay_ms"), failure.nextAttemptDelayMs},
            {QStringLiteral("peer_device_id"), failure.peerDeviceId},
            {QStringLiteral("failure_reason"), failure.failureReason},
            {QStringLiteral("transport_error"), failure.transportError}};
        _onRecord({QStringLiteral("clipboard_sync_failed"), {}, QStringLiteral("warning"),
            std::move(context), {}});
        co_return;
    }
    // Identity, flush and disposal calls leave no record and finish at once, so awaiting them does
    // not wait for the event loop.
    QCoro::Task<void> attachDeviceIdentity(QString) override { co_return; }
    QCoro::Task<void> attachBackendIdentity(std::optional<QString>, std::optional<QString>) override
    {
        co_return;
    }
    QCoro::Task<void> flushPending() override { co_return; }
    QCoro::Task<void> dispose() override { co_return; }

private:
    std::function<void(RecordedDiagnostic)> _onRecord;
};

class RecordingDiagnosticsScope {
public:
    RecordingDiagnosticsScope()
        : _records(std::make_shared<QList<RecordedDiagnostic>>())
    {
        // The lambda holds its own reference to the list, so a recorder still held elsewhere can
        // append after the scope is gone.
        AppDiagnostics::setInstance(
            std::make_shared<CallbackDiagnostics>([records = _records](RecordedDiagnostic record) {
                records->append(std::move(record));
            }));
    }
    // Clears the instance rather than restoring the one before it, so scopes must not be nested:
    // the end of the inner one stops recording for the outer one too.
    ~RecordingDiagnosticsScope() { AppDiagnostics::setInstance(nullptr); }
    // A copy would clear the instance when it dies, while the original still expects to record.
    RecordingDiagnosticsScope(const RecordingDiagnosticsScope &) = delete;
    RecordingDiagnosticsScope &operator=(const RecordingDiagnosticsScope &) = delete;

    const QList<RecordedDiagnostic> &records() const { return *_records; }
    qsizetype count(const QString &kind) const
    {
        return std::count_if(_records->cbegin(), _records->cend(),
            [&kind](const RecordedDiagnostic &record) { return record.kind == kind; });
    }
    // Gives the first record of that kind in recording order, or null. The pointer goes into the
    // list, so a later append can invalidate it; copy what you need before running more code.
    const RecordedDiagnostic *find(const QString &kind) const
    {
        for (const auto &record : *_records) {
            if (record.kind == kind)
                return &record;
        }
        return nullptr;
    }

private:
    std::shared_ptr<QList<RecordedDiagnostic>> _records;
};

} // namespace paxlume::test
