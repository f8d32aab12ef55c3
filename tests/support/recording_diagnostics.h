#pragma once

// A DiagnosticsRecorder that keeps what it is given, for tests of code that records through
// AppDiagnostics. RecordingDiagnosticsScope installs one as the process-wide instance and
// removes it again.

#include "core/services/app_diagnostics.h"
#include "core/services/diagnostics_recorder.h"

#include <QList>

#include <memory>
#include <optional>

namespace paxlume::test {

struct RecordedDiagnostic {
    QString kind;
    QString message;
    QString level;
    QVariantMap context;
    std::exception_ptr error; // error records only
};

class RecordingDiagnostics final : public DiagnosticsRecorder {
public:
    QList<RecordedDiagnostic> records;

    const RecordedDiagnostic *find(const QString &kind) const
    {
        for (const auto &record : records) {
            if (record.kind == kind)
                return &record;
        }
        return nullptr;
    }

    QCoro::Task<> recordEvent(QString kind, QString message, EventOptions options) override
    {
        records.append({kind, message, options.level, options.context, {}});
        co_return;
    }
    QCoro::Task<> recordError(
        std::exception_ptr error, QString kind, QString message, ErrorOptions options) override
    {
        records.append({kind, message, options.level, options.context, error});
        co_return;
    }
    QCoro::Task<> recordClipboardSyncSuccess(ClipboardSyncSuccess) override { co_return; }
    QCoro::Task<> recordClipboardSyncFailed(ClipboardSyncFailure) override { co_return; }
    QCoro::Task<> attachDeviceIdentity(QString) override { co_return; }
    QCoro::Task<> attachBackendIdentity(std::optional<QString>, std::optional<QString>) override
    {
        co_return;
    }
    QCoro::Task<> flushPending() override { co_return; }
    QCoro::Task<> dispose() override { co_return; }
};

class RecordingDiagnosticsScope {
public:
    RecordingDiagnosticsScope()
        : _recorder(std::make_shared<RecordingDiagnostics>())
    {
        AppDiagnostics::setInstance(_recorder);
    }
    ~RecordingDiagnosticsScope() { AppDiagnostics::setInstance(nullptr); }
    RecordingDiagnosticsScope(const RecordingDiagnosticsScope &) = delete;
    RecordingDiagnosticsScope &operator=(const RecordingDiagnosticsScope &) = delete;

    RecordingDiagnostics &recorder() { return *_recorder; }

private:
    std::shared_ptr<RecordingDiagnostics> _recorder;
};

} // namespace paxlume::test
