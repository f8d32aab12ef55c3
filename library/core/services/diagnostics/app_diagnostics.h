#pragma once

#include "core/services/diagnostics/diagnostics_recorder.h"

#include <memory>

namespace paxlume {

// The process-wide holder of the current diagnostics service: empty before start-up has created
// the service and after dispose(). Code without a reference to the service reads it at each
// recording and records nothing while it is empty; nobody waits for a recording.
class AppDiagnostics {
public:
    static std::shared_ptr<DiagnosticsRecorder> instance();
    static void setInstance(std::shared_ptr<DiagnosticsRecorder> recorder);

    // Empties the holder first, then disposes the service it held.
    static QCoro::Task<void> dispose();

    // Records through the current service, if any, without waiting.
    static void recordEvent(QString kind, QString message, EventOptions options = {});
    static void recordError(
        std::exception_ptr error, QString kind, QString message, ErrorOptions options = {});
};

} // namespace paxlume
