#pragma once

// Diagnostics for tests of code that records through AppDiagnostics: CallbackDiagnostics hands
// every event and error record to a callback; RecordingDiagnosticsScope installs one that keeps
// the records as the process-wide instance and removes it again.

#include "core/services/diagnostics/app_diagnostics.h"
#include "core/services/diagnostics/diagnostics_recorder.h"

#include <QList>

#include <functional>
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

class CallbackDiagnostics final : public DiagnosticsRecorder {
public:
    explicit CallbackDiagnostics(std::function<void(RecordedDiagnostic)> onRecord)
        : _onRecord(std::move(onRecord))
    {
    }

    QCoro::Task<> recordEvent(QString kind, QString message, EventOptions options) override
    {
        _onRecord({kind, message, options.level, options.context, {}});
        co_return;
    }
    QCoro::Task<> recordError(
        std::exception_ptr error, QString kind, QString message, ErrorOptions options) override
    {
        _onRecord({kind, message, options.level, options.context, error});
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

private:
    std::function<void(RecordedDiagnostic)> _onRecord;
};

class RecordingDiagnosticsScope {
public:
    RecordingDiagnosticsScope()
        : _records(std::make_shared<QList<RecordedDiagnostic>>())
    {
        AppDiagnostics::setInstance(
            std::make_shared<CallbackDiagnostics>([records = _records](RecordedDiagnostic record) {
                records->append(std::move(record));
            }));
    }
    ~RecordingDiagnosticsScope() { AppDiagnostics::setInstance(nullptr); }
    RecordingDiagnosticsScope(const RecordingDiagnosticsScope &) = delete;
    RecordingDiagnosticsScope &operator=(const RecordingDiagnosticsScope &) = delete;

    const QList<RecordedDiagnostic> &records() const { return *_records; }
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
