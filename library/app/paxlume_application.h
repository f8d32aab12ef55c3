#pragma once

// Start-up and shut-down of the application library. appMain() makes one PaxlumeApplication,
// which first turns crash reporting on and then runs the application body in a fixed order: the
// account backend, the remote configuration, the runtime database, diagnostics ("app_opened"),
// the window service, the sync runtime and its engine, the local device given to the backend and
// to diagnostics, the share panel, the tray service, the root view; then, in the background, the
// desktop shell (launch at login, the tray) and the runtime's initialisation.
//
// Every way of quitting that the host hears of (Ctrl+Q, SIGTERM and SIGINT, the session's end)
// reaches the library on "paxlume/quit_requests" and runs the tray service's ordered quit; one
// asked for during the start runs as soon as the tray service exists, in place of the rest.
//
// A failure before the root view ends the start: the failure goes to the crash reporter and to
// stderr (its type and sentence only), the reports are flushed (at most 2 s) and the process
// ends with status 1, rather than living on invisibly while holding the single-instance socket.

#include "app/paxlume_app_state.h"
#include "app/services/tray_facility.h"
#include "channels/messenger.h"
#include "core/async/alive_guard.h"
#include "core/async/broadcast_stream.h"
#include "core/async/scheduler.h"
#include "core/services/diagnostics/crash_reporter.h"
#include "core/services/sync_engine_platform.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QQuickView;
class QQuickItem;

namespace paxlume {

class AppBackendService;
class AppDiagnosticsService;
class AppProviders;
class AppTrayService;
class PreferencesStore;
class RuntimeDatabase;
class ScreenNavigator;
class SentryCrashReporter;
class SyncRuntimeService;

// The steps of the application body, numbered as they run.
enum class AppStartStep {
    backend = 1,
    remoteConfig,
    database,
    diagnostics,
    appOpened,
    window,
    runtime,
    attachBackendDevice,
    attachDiagnosticsDevice,
    sharePanel,
    tray,
    userInterface,
    desktopShell,
    runtimeInitialization,
};

struct AppStartOptions {
    // None: the crash reporter of this build (its DSN setting; empty turns reporting off).
    std::shared_ptr<CrashReporter> crashReporter;
    // Changes to the engine's production platform (tests: ports, a fake DNS-SD backend).
    std::function<void(SyncEnginePlatform &)> adjustPlatform;
    // None: the desktop's system tray.
    std::function<std::shared_ptr<TrayFacility>()> makeTrayFacility;
    // Ends the process; QCoreApplication::exit by default.
    std::function<void(int status)> exitProcess;
    // Called before each step of the body runs; a throw fails that step (tests).
    std::function<void(AppStartStep step)> beforeStep;
    // None: the process's scheduler.
    Scheduler *scheduler = nullptr;
};

class PaxlumeApplication : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kFailureFlushLimitMs = 2'000;
    // Shown once when launch at login could not be applied at start.
    static constexpr auto kLaunchAtLoginFailedMessage
        = "Paxlume could not apply your start-at-login setting.";
    static constexpr auto kRootQml = "qrc:/qt/qml/Paxlume/Ui/app/PaxlumeApp.qml";
    // The root view's two home pages.
    static constexpr auto kDashboardQml = "qrc:/qt/qml/Paxlume/Ui/app/DashboardHome.qml";
    static constexpr auto kSetupWizardQml = "qrc:/qt/qml/Paxlume/Ui/app/SetupWizardHome.qml";
    static constexpr auto kAuthQml = "qrc:/qt/qml/Paxlume/Ui/app/AuthHome.qml";

    PaxlumeApplication(Messenger messenger, QQuickView &view, AppStartOptions options = {});
    ~PaxlumeApplication() override;

    // Starts bootstrapApp; not awaited.
    void start();

    PaxlumeAppState *rootState() const { return _rootState; }
    QQuickItem *rootItem() const;
    AppTrayService *tray() const { return _tray.get(); }
    SyncRuntimeService *runtime() const { return _runtime.get(); }
    AppProviders *providers() const { return _providers.get(); }
    bool hasFailed() const { return _failed; }

Q_SIGNALS:
    // The root view is built (step 12 done).
    void userInterfaceStarted();
    // A step of 1 to 12 failed; the process is being ended.
    void startFailed();
    // The desktop shell and the runtime's initialisation are done (failures included).
    void backgroundStepsFinished();

private:
    QCoro::Task<void> _bootstrapApp();
    QCoro::Task<void> _runAppWithDiagnostics(AliveGuard::Token alive);
    QCoro::Task<void> _failStart(std::exception_ptr failure);
    QCoro::Task<void> _configureDesktopShell(AliveGuard::Token alive);
    QCoro::Task<void> _applyLaunchAtLogin(AliveGuard::Token alive);
    QCoro::Task<void> _initializeRuntime(AliveGuard::Token alive);
    void _onQuitRequested();
    QCoro::Task<void> _closeScreens();
    void _step(AppStartStep step) const;
    void _runUserInterface();
    void _backgroundStepDone();

    Messenger _messenger;
    QQuickView &_view;
    AppStartOptions _options;
    Scheduler &_scheduler;
    std::shared_ptr<CrashReporter> _crashReporter;
    SentryCrashReporter *_sentry = nullptr; // the crash reporter, when it is this build's own
    std::shared_ptr<PreferencesStore> _preferences;
    std::shared_ptr<AppBackendService> _backend;
    std::shared_ptr<AppDiagnosticsService> _diagnostics;
    std::unique_ptr<SyncRuntimeService> _runtime;
    std::unique_ptr<AppTrayService> _tray;
    std::unique_ptr<AppProviders> _providers;
    std::unique_ptr<RootNavigator> _navigator;
    std::unique_ptr<ScreenNavigator> _screenNavigator;
    QPointer<PaxlumeAppState> _rootState;
    // The host's quit requests (Ctrl+Q, signals, the session's end), heard from the start.
    Subscription _quitRequests;
    int _backgroundStepsLeft = 2;
    bool _failed = false;
    // A quit asked for before the tray service (which runs it) exists.
    bool _quitRequested = false;
    AliveGuard _alive; // declared last: tokens die first
};

} // namespace paxlume
