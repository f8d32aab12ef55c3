#pragma once

#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "core/services/diagnostics/crash_reporter.h"
#include "core/services/diagnostics/diagnostics_preferences.h"
#include "core/services/diagnostics/diagnostics_recorder.h"
#include "core/services/diagnostics/mixpanel_client.h"

#include <functional>
#include <memory>
#include <optional>

namespace paxlume {

// The one place where the library reports what happens to it: each event or caught error becomes
// a crash report (warning and above), an exception report or a breadcrumb, and an analytics event
// with the common properties of this install and run. It also counts clipboard-sync outcomes for
// a summary every 20 minutes, keeps the install id across runs, and follows the device identity
// and the signed-in account.
//
// Created once at start-up and held in AppDiagnostics; lives until the root view goes. After
// dispose() nothing is recorded or flushed any more; the two attach operations still work.
class AppDiagnosticsService final : public DiagnosticsRecorder,
                                    public std::enable_shared_from_this<AppDiagnosticsService> {
    struct PassKey { };

public:
    struct Dependencies {
        std::shared_ptr<DiagnosticsPreferences> preferences;
        std::shared_ptr<CrashReporter> crashReporter;
        Scheduler *scheduler = nullptr; // timers and the clock; must outlive the service
        // Analytics is off for the whole run when the token is blank.
        QString analyticsToken;
        std::function<std::unique_ptr<MixpanelClient>(const QString &token)> createAnalyticsClient;
        // The application's version; an empty text or a failure gives "unknown".
        std::function<QString()> readAppVersion;
    };

    // This build's analytics token and client, and the application's version.
    static Dependencies productionDependencies(std::shared_ptr<DiagnosticsPreferences> preferences,
        std::shared_ptr<CrashReporter> crashReporter, Scheduler &scheduler);

    // Fails when the preferences cannot be read or written, or the analytics client cannot be
    // made; start-up fails with it.
    static QCoro::Task<std::shared_ptr<AppDiagnosticsService>> create(Dependencies dependencies);

    AppDiagnosticsService(PassKey, Dependencies dependencies, QString installId,
        qint64 firstSeenAtMs, QString appVersion, std::unique_ptr<MixpanelClient> analytics);
    ~AppDiagnosticsService() override;

    QCoro::Task<void> recordEvent(
        QString kind, QString message, EventOptions options = {}) override;
    QCoro::Task<void> recordError(std::exception_ptr error, QString kind, QString message,
        ErrorOptions options = {}) override;
    QCoro::Task<void> recordClipboardSyncSuccess(ClipboardSyncSuccess success) override;
    QCoro::Task<void> recordClipboardSyncFailed(ClipboardSyncFailure failure) override;
    QCoro::Task<void> attachDeviceIdentity(QString deviceId) override;
    QCoro::Task<void> attachBackendIdentity(
        std::optional<QString> email, std::optional<QString> userId) override;
    QCoro::Task<void> flushPending() override;
    QCoro::Task<void> dispose() override;

    QString installId() const { return _installId; }
    qint64 firstSeenAtMs() const { return _firstSeenAtMs; }
    QString sessionId() const { return _sessionId; }
    QString appVersion() const { return _appVersion; }
    std::optional<QString> deviceId() const { return _deviceId; }
    bool hasAnalytics() const { return _analytics != nullptr; }
    bool isDisposed() const { return _disposed; }

private:
    // environment, build_mode, app_version, platform, session_id: sent with every event.
    Json _commonProperties() const;
    QCoro::Task<void> _registerBaseSuperProperties();
    void _trackMixpanelEvent(
        const QString &kind, const QString &message, const QString &level, const Json &context);
    void _startSummaryTimer();
    QCoro::Task<void> _emitClipboardSessionSummary();
    void _countClipboardOutcome();
    qint64 _nowMs() const;

    std::shared_ptr<DiagnosticsPreferences> _preferences;
    std::shared_ptr<CrashReporter> _crashReporter;
    Scheduler &_scheduler;
    std::unique_ptr<MixpanelClient> _analytics;

    QString _installId;
    qint64 _firstSeenAtMs;
    QString _sessionId;
    QString _appVersion;
    std::optional<QString> _deviceId;
    std::optional<QString> _accountUserId;
    std::optional<QString> _accountEmail;

    bool _disposed = false;
    SharedFuture<void> _disposal;

    TimerHandle _summaryTimer;
    bool _firstClipboardSyncRecorded = false;
    std::optional<qint64> _clipboardWindowStartMs;
    qint64 _clipboardSentCount = 0;
    qint64 _clipboardReceivedCount = 0;
    qint64 _clipboardManualCount = 0;
    qint64 _clipboardFailedCount = 0;
};

} // namespace paxlume
