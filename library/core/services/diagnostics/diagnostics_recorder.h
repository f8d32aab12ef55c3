#pragma once

#include "core/services/diagnostics/stack_trace.h"

#include <QString>
#include <QVariantMap>

#include <QCoroTask>

#include <exception>
#include <optional>

namespace paxlume {

// Levels are texts: "debug", "info", "warning", "error", "fatal"; matched without regard to case,
// any other text counts as "info".
struct EventOptions {
    QString level = QStringLiteral("info");
    // Snake-case keys. Values: numbers, flags, texts, QDateTime, std::chrono durations, lists and
    // maps of those; anything else is sent as its text form cut to 500 characters. Never clipboard
    // text, tokens, keys, link URLs or certificates.
    QVariantMap context;
};

struct ErrorOptions {
    QString level = QStringLiteral("error");
    QVariantMap context;
    // The stack of the failure; when absent, the one attached by throwWithStackTrace is used.
    std::optional<StackTrace> stackTrace;
};

struct ClipboardSyncSuccess {
    QString direction; // "incoming" or "outgoing"
    bool isManual = false;
    bool isSensitive = false;
    qint64 textLength = 0; // UTF-16 code units; the text itself never reaches diagnostics
};

struct ClipboardSyncFailure {
    qint64 attemptCount = 0;
    bool isManual = false;
    qint64 nextAttemptDelayMs = 0;
    QString peerDeviceId;
    QString failureReason;
    QString transportError; // may be empty
};

// Inside a coroutine, pass the option and outcome records below as named variables, never as
// braced temporaries or defaulted arguments of a co_await expression: GCC 12 destroys such
// aggregate temporaries twice. Plain (not awaited) calls may use them freely.
//
// What the rest of the library records diagnostics through (see AppDiagnostics). Callers do not
// wait for a recording: an implementation keeps itself alive until its operations complete, and a
// recording that cannot be delivered is dropped, never failing its caller.
class DiagnosticsRecorder {
public:
    virtual ~DiagnosticsRecorder() = default;

    virtual QCoro::Task<void> recordEvent(QString kind, QString message, EventOptions options = {})
        = 0;
    virtual QCoro::Task<void> recordError(
        std::exception_ptr error, QString kind, QString message, ErrorOptions options = {})
        = 0;
    virtual QCoro::Task<void> recordClipboardSyncSuccess(ClipboardSyncSuccess success) = 0;
    virtual QCoro::Task<void> recordClipboardSyncFailed(ClipboardSyncFailure failure) = 0;
    virtual QCoro::Task<void> attachDeviceIdentity(QString deviceId) = 0;
    virtual QCoro::Task<void> attachBackendIdentity(
        std::optional<QString> email, std::optional<QString> userId)
        = 0;
    virtual QCoro::Task<void> flushPending() = 0;
    virtual QCoro::Task<void> dispose() = 0;
};

} // namespace paxlume
