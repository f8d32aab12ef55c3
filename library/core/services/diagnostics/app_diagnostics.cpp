/*
 * Holds one current recorder for the whole process and lets callers report to it without waiting.
 * recordEvent() and recordError() pass the recorder's task to spawn(), and drop the report when no
 * recorder is set.
 */
#include "core/services/diagnostics/app_diagnostics.h"

#include "core/async/spawn.h"

namespace paxlume {

namespace {

std::shared_ptr<DiagnosticsRecorder> &holder()
{
    static std::shared_ptr<DiagnosticsRecorder> current;
    return current;
}

} // namespace

std::shared_ptr<DiagnosticsRecorder> AppDiagnostics::instance()
{
    return holder();
}

void AppDiagnostics::setInstance(std::shared_ptr<DiagnosticsRecorder> recorder)
{
    holder() = std::move(recorder);
}

QCoro::Task<void> AppDiagnostics::dispose()
{
    // Empties the holder before waiting, so reports made during the shutdown find no recorder and
    // a second dispose() does nothing. The local pointer keeps the recorder alive meanwhile.
    auto recorder = std::exchange(holder(), nullptr);
    if (recorder)
        co_await recorder->dispose();
}

void AppDiagnostics::recordEvent(QString kind, QString message, EventOptions options)
{
    if (auto recorder = instance()) {
        spawn(recorder->recordEvent(std::move(kind), std::move(message), std::move(options)),
            QStringLiteral("diagnostics event"));
    }
}

void AppDiagnostics::recordError(
    std::exception_ptr error, QString kind, QString message, ErrorOptions options)
{
    if (auto recorder = instance()) {
        spawn(recorder->recordError(
                  std::move(error), std::move(kind), std::move(message), std::move(options)),
            QStringLiteral("diagnostics error"));
    }
}

} // namespace paxlume
