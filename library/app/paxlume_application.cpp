/*
 * Runs the application's life as coroutines on the event loop. start() spawns a bootstrap that
 * builds the services one after another into members; later ones take earlier ones as inputs, so
 * the order matters. The user interface is then built in one stretch without suspending, and two
 * spawned coroutines finish the work behind it. The start-up coroutines carry an alive token and
 * stop on resuming if the object has gone meanwhile. Exceptions climb to the bootstrap, which
 * reports them and ends the process. Destruction detaches the view first and sets aside services
 * whose disposal may still be running.
 */
#include "app/paxlume_application.h"

#include "app/desktop_update_checks.h"
#include "app/services/app_tray_service.h"
#include "app/services/app_window_service.h"
#include "app/services/native_share_panel_service.h"
#include "app/services/startup_service.h"
#include "app/services/system_tray_facility.h"
#include "contract/host_channels.h"
#include "core/async/later.h"
#include "core/async/shared_future.h"
#include "core/async/spawn.h"
#include "core/async/timeout.h"
#include "core/logging.h"
#include "core/presentation/navigation/screen_navigator.h"
#include "core/presentation/providers/app_providers.h"
#include "core/presentation/theme/app_theme.h"
#include "core/presentation/widgets/app_notification.h"
#include "core/presentation/widgets/control_accessibility.h"
#include "core/services/app_backend_service.h"
#include "core/services/app_diagnostics_service.h"
#include "core/services/app_remote_config_service.h"
#include "core/services/desktop_auto_update_service.h"
#include "core/services/diagnostics/app_diagnostics.h"
#include "core/services/diagnostics/diagnostics_preferences.h"
#include "core/services/diagnostics/sentry_crash_reporter.h"
#include "core/services/diagnostics/stack_trace.h"
#include "core/services/host/channel_host_interfaces.h"
#include "core/services/platform_channels.h"
#include "core/services/runtime_database.h"
#include "core/services/stores/preferences_store.h"
#include "core/services/sync_runtime_service.h"
#include "core/services/updates/appcast_updater.h"
#include "features/dashboard/presentation/dashboard_notifier.h"
#include "features/pairing/presentation/pairing_notifier.h"
#include "features/sync/presentation/sync_notifier.h"

#include <QCoreApplication>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include <cstdio>

namespace paxlume {

namespace {

// What outlives an application whose services could not be disposed before the process ended
// (the host ended the loop at a signal): kept reachable, never destroyed while a disposal may
// still be suspended in them.
std::vector<std::shared_ptr<void>> &abandonedAtExit()
{
    // Allocated with new and not deleted, so no static destructor releases the services at process
    // exit. The element type shared_ptr<void> lets one list own services of unrelated types.
    static auto *kept = new std::vector<std::shared_ptr<void>>();
    return *kept;
}

// The root view's navigation over its StackView; the sections through the dashboard's notifier.
class StackViewNavigator final : public RootNavigator {
public:
    // The QPointer turns null when the view deletes its root item, and the calls that go through
    // the view then do nothing or answer false. The providers are a plain reference, so this
    // object has to be destroyed before them.
    StackViewNavigator(QPointer<QQuickItem> root, AppProviders &providers)
        : _root(std::move(root))
        , _providers(providers)
    {
    }

    bool hasState() const override { return _root && _stack(); }
    bool canPop() const override
    {
        const QObject *stack = _stack();
        // Depth 1 means the home page is alone and there is nothing to pop; depth 2 answers true.
        // A missing property converts to 0 and answers false.
        return stack && stack->property("depth").toInt() > 1;
    }
    void popToFirst() override
    {
        if (_root)
            QMetaObject::invokeMethod(_root, "popToFirst");
    }
    void selectSyncSection() override
    {
        // Goes through the notifier rather than the root item, so the section changes even when no
        // view is loaded.
        dashboardNotifierProvider(_providers).selectSection(DashboardSection::sync);
    }
    void selectSettingsSection() override
    {
        dashboardNotifierProvider(_providers).selectSection(DashboardSection::settings);
    }
    QCoro::Task<void> refreshDiscovery() override
    {
        return pairingNotifierProvider(_providers).refreshDiscovery();
    }
    // Completes once the page is gone (popped when it asked to close, or with the view).
    QCoro::Task<void> pushSignInPage(std::optional<QString> email, QString notice) override
    {
        // Stays an invalid QVariant when the root item is gone or the call fails. The conversion
        // below then yields null and the coroutine ends at once instead of waiting for a page that
        // was not pushed.
        QVariant pushed;
        if (_root) {
            QMetaObject::invokeMethod(_root, "pushAuthPage", Q_RETURN_ARG(QVariant, pushed),
                Q_ARG(QVariant, email.value_or(QString())), Q_ARG(QVariant, notice));
        }
        QObject *page = pushed.value<QObject *>();
        if (!page)
            co_return;
        // The lambda holds its own copy of the completer, so completing it does not depend on this
        // coroutine's locals. Waiting on destroyed covers both a popped page and one deleted
        // together with the view.
        Completer<void> closed;
        SharedFuture<void> gone = closed.future();
        QObject::connect(page, &QObject::destroyed, [closed] { closed.complete(); });
        co_await gone;
    }

private:
    QObject *_stack() const
    {
        // Searched by object name on each call, so no pointer to the StackView is kept. The name
        // has to match the one in the root QML; otherwise hasState() and canPop() answer false.
        return _root ? _root->findChild<QObject *>(QStringLiteral("navigator")) : nullptr;
    }

    QPointer<QQuickItem> _root;
    AppProviders &_providers;
};

// Gives the type and message on one line for stderr and the log. The stack trace is left out here
// and goes to the crash reporter in _failStart().
QString failureLine(const std::exception_ptr &failure)
{
    const ErrorDescription description = describeError(failure);
    return description.typeName + QStringLiteral(": ") + description.message;
}

} // namespace

// The scheduler is chosen from the member _options, because the parameter has been moved from by
// then. This relies on _options being declared before _scheduler in the class, since members are
// initialised in declaration order.
PaxlumeApplication::PaxlumeApplication(
    Messenger messenger, QQuickView &view, AppStartOptions options)
    : _messenger(messenger)
    , _view(view)
    , _options(std::move(options))
    , _scheduler(_options.scheduler ? *_options.scheduler : SyncEnginePlatform::processScheduler())
{
    // Filled in once here so that _failStart() can call it without a test; the tray factory below
    // is treated the same way.
    if (!_options.exitProcess)
        _options.exitProcess = [](int status) { QCoreApplication::exit(status); };
    if (!_options.makeTrayFacility)
        _options.makeTrayFacility = [] { return std::make_shared<SystemTrayFacility>(); };
}

PaxlumeApplication::~PaxlumeApplication()
{
    // The host ends the application after its loop has stopped: the tray's quit has disposed the
    // runtime by then (or a signal ended the run), and a disposal started now could never finish.
    if (_rootState)
        _rootState->disposeAtExit();
    // Everything the view reaches goes with it first.
    if (_screenNavigator)
        ScreenNavigator::attach(*_view.engine(), nullptr);
    // The engine belongs to the view, which outlives this object, so it must not be left with a
    // pointer to a navigator that is about to be destroyed.
    if (_navigator)
        RootNavigator::attach(*_view.engine(), nullptr);
    // Emptying the source destroys the root item while the app state, navigator and providers that
    // it refers to still exist. Deleting them first would leave live QML objects pointing at freed
    // ones.
    _view.setSource(QUrl());
    delete _rootState.data();
    // The navigator holds a reference to the providers, so it is released before them.
    _navigator.reset();
    _providers.reset();
    NativeSharePanelService::detach();
    setSpawnFailureReporter({});
    // A disposal still running would resume into what it disposes: keep such services.
    auto &kept = abandonedAtExit();
    // Moving a unique_ptr into a shared_ptr leaves the object at its address, so a suspended
    // disposal and the raw pointers captured in the disposals list stay valid. The tray service
    // refers to the runtime, which is why both are kept. A start that stopped early leaves some of
    // these null, and they are skipped.
    if (_tray)
        kept.push_back(std::shared_ptr<AppTrayService>(std::move(_tray)));
    if (_runtime)
        kept.push_back(std::shared_ptr<SyncRuntimeService>(std::move(_runtime)));
    if (_backend)
        kept.push_back(std::move(_backend));
    if (_diagnostics)
        kept.push_back(std::move(_diagnostics));
    kept.push_back(std::move(_crashReporter));
}

QQuickItem *PaxlumeApplication::rootItem() const
{
    return _view.rootObject();
}

// Listens for quit requests before spawning the bootstrap, so that a request arriving during a
// slow start is recorded rather than missed.
void PaxlumeApplication::start()
{
    _quitRequests
        = _messenger.eventStream(channel::kQuitRequests).listen([this](const QVariant &reason) {
              qCInfo(lcShell).noquote()
                  << "Paxlume quit requested by the host:" << reason.toString();
              _onQuitRequested();
          });
    spawn(_bootstrapApp(), QStringLiteral("start the application"));
}

// Handles three phases: a failed start ignores the request, an existing tray service runs its
// ordered quit, and before that the request is just remembered. _runAppWithDiagnostics() reads the
// flag right after making the tray service, with no suspension between, so a request cannot fall
// into a gap.
void PaxlumeApplication::_onQuitRequested()
{
    if (_failed)
        return; // the failed start is ending the process already
    if (_tray) {
        _tray->quit();
        return;
    }
    _quitRequested = true;
}

// Given to the tray service as its first quit stage. The navigator is looked up when the quit
// runs, not when the callback is made, because the tray service exists before the user interface
// does.
QCoro::Task<void> PaxlumeApplication::_closeScreens()
{
    // None before the user interface has started.
    if (_screenNavigator)
        co_await _screenNavigator->shutdown();
}

// An exception from the hook passes through to the calling coroutine and is handled there like a
// failure of the step itself.
void PaxlumeApplication::_step(AppStartStep step) const
{
    if (_options.beforeStep)
        _options.beforeStep(step);
}

QCoro::Task<void> PaxlumeApplication::_bootstrapApp()
{
    // Crash reporting before anything else.
    _crashReporter = _options.crashReporter;
    // With a reporter supplied through the options, _sentry stays null and _failStart() skips the
    // flush.
    if (!_crashReporter) {
        auto sentry = std::make_shared<SentryCrashReporter>(
            SentryOptions::fromBuildSettings(), _scheduler.clock());
        sentry->reportToolkitErrors();
        // A non-owning pointer to the concrete type, needed for flush(); _crashReporter owns the
        // object.
        _sentry = sentry.get();
        _crashReporter = std::move(sentry);
    }
    const auto alive = _alive.token();
    // The exception is carried out of the handler because C++ does not allow co_await inside a
    // catch block. The same pattern is used by the background coroutines below.
    std::exception_ptr failure;
    try {
        co_await _runAppWithDiagnostics(alive);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && alive)
        co_await _failStart(failure);
}

QCoro::Task<void> PaxlumeApplication::_failStart(std::exception_ptr failure)
{
    const auto alive = _alive.token();
    // Set before the first await, so that a quit request arriving while the failure is being
    // reported does not start a second way out.
    _failed = true;
    // Written before the report is attempted, so the reason is visible even if reporting fails.
    std::fprintf(stderr, "Paxlume could not start: %s\n", qPrintable(failureLine(failure)));
    const ErrorDescription description = describeError(failure);
    CrashScope scope;
    scope.level = CrashLevel::fatal;
    scope.tags.insert(QStringLiteral("kind"), QStringLiteral("startup_failed"));
    // A reporter that throws, or a flush that exceeds its 2000 ms, must not keep the process from
    // ending; the handler logs it and the exit below still follows.
    try {
        CrashException exception {
            description.typeName, description.message, description.stackTrace};
        co_await _crashReporter->captureException(std::move(exception), std::move(scope));
        if (alive && _sentry)
            co_await withTimeout(_sentry->flush(), kFailureFlushLimitMs, _scheduler);
    } catch (...) {
        qCDebug(lcShell) << "Paxlume could not report its failed start.";
    }
    if (!alive)
        co_return;
    // Emitted before the exit request so that listeners hear of the failure while the loop is
    // still running.
    Q_EMIT startFailed();
    _options.exitProcess(1);
}

QCoro::Task<void> PaxlumeApplication::_runAppWithDiagnostics(AliveGuard::Token alive)
{
    // The account backend over the preferences that storage and diagnostics share.
    _step(AppStartStep::backend);
    // One store is shared by the backend, the diagnostics preferences and the runtime's storage,
    // so they work on the same object instead of separately loaded copies.
    _preferences = std::make_shared<PreferencesStore>(PreferencesStore::load());
    _backend = co_await AppBackendService::create(
        AppBackendService::productionDependencies(_preferences, _scheduler));
    if (!alive)
        co_return;
    // The remote configuration (refreshes the backend's copy; nothing here reads it).
    _step(AppStartStep::remoteConfig);
    {
        // Local to this block and dropped after its load. The update service gets its own instance
        // over the same backend in _runUserInterface().
        AppRemoteConfigService remoteConfig(_backend);
        co_await remoteConfig.load();
    }
    if (!alive)
        co_return;
    _step(AppStartStep::database);
    // Held locally until it is moved into the platform, so an early return in between releases it.
    std::unique_ptr<RuntimeDatabase> database = RuntimeDatabase::create();
    // Diagnostics, held at once.
    _step(AppStartStep::diagnostics);
    _diagnostics
        = co_await AppDiagnosticsService::create(AppDiagnosticsService::productionDependencies(
            std::make_shared<StoredDiagnosticsPreferences>(_preferences), _crashReporter,
            _scheduler));
    if (!alive)
        co_return;
    // Installed before the next step because recordEvent() is a static call that is given no
    // service. The runtime's platform also looks up the instance when it needs it.
    AppDiagnostics::setInstance(_diagnostics);
    _step(AppStartStep::appOpened);
    AppDiagnostics::recordEvent(QStringLiteral("app_opened"), QStringLiteral("App opened."));
    _step(AppStartStep::window);
    const AppWindowService window(_messenger);
    co_await window.initialize();
    if (!alive)
        co_return;
    // The sync runtime and its engine, over the host's channels.
    _step(AppStartStep::runtime);
    SyncEnginePlatform platform;
    platform.host = channelHostInterfaces(ChannelBridges::over(_messenger));
    platform.diagnostics = [] { return AppDiagnostics::instance(); };
    platform.backend = _backend;
    platform.scheduler = &_scheduler;
    platform.storage.preferences = _preferences;
    platform.storage.database = std::move(database);
    // Runs after the production values are filled in and before the platform is moved away, so it
    // can replace any of them.
    if (_options.adjustPlatform)
        _options.adjustPlatform(platform);
    _runtime = co_await SyncRuntimeService::create(std::move(platform));
    if (!alive)
        co_return;
    // Copied once, so that the backend and the diagnostics are given the same device even though
    // the calls are separated by a suspension.
    const DeviceIdentity identity = _runtime->engine().identity();
    _step(AppStartStep::attachBackendDevice);
    co_await _backend->attachLocalDevice(identity);
    if (!alive)
        co_return;
    _step(AppStartStep::attachDiagnosticsDevice);
    co_await _diagnostics->attachDeviceIdentity(identity.deviceId);
    if (!alive)
        co_return;
    _step(AppStartStep::sharePanel);
    co_await NativeSharePanelService::attach(*_runtime, _messenger, _scheduler.clock());
    if (!alive)
        co_return;
    // The tray service, not started yet.
    _step(AppStartStep::tray);
    // Made after the runtime because it keeps a reference to it. Nothing appears in the tray until
    // init() runs in _configureDesktopShell().
    _tray = std::make_unique<AppTrayService>(AppTrayService::Dependencies {
        *_runtime,
        _options.makeTrayFacility(),
        AppWindowService(_messenger),
        StartupService(_messenger),
        _scheduler,
        {},
        {},
        [this] { return _closeScreens(); },
    });
    // The quit takes the place of the user interface and of both background coroutines, so
    // userInterfaceStarted and backgroundStepsFinished are not emitted on this path.
    if (_quitRequested) {
        _tray->quit();
        co_return;
    }
    _step(AppStartStep::userInterface);
    // An exception from here, such as a root view that does not load, still counts as a failed
    // start. Failures in the two coroutines spawned afterwards are recorded and the application
    // keeps running.
    _runUserInterface();
    // In the background.
    spawn(_configureDesktopShell(alive), QStringLiteral("configure the desktop shell"));
    spawn(_initializeRuntime(alive), QStringLiteral("initialize the sync runtime"));
}

// Builds the interface in dependency order: provider overrides, app state, engine attachments,
// root view, navigator, then initState(). It does not suspend, so other work on the loop does not
// see a half-built interface.
void PaxlumeApplication::_runUserInterface()
{
    // Default-constructed QLocale objects use US English formats from here on, whatever the system
    // locale: 1234.5 is written as 1,234.5.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    _providers = std::make_unique<AppProviders>();
    _providers->overrideAppDiagnosticsService(_diagnostics);
    _providers->overrideAppBackendService(_backend);
    _providers->overrideSyncRuntimeService(*_runtime);
    _providers->overrideLaunchAtStartup([startup = StartupService(_messenger)](bool enabled) {
        return startup.configureLaunchAtStartup(enabled);
    });
    _providers->overrideFileIngressBridge(std::make_shared<FileIngressPlatformBridge>(_messenger));

    auto remoteConfig = std::make_shared<AppRemoteConfigService>(_backend);
    auto updateService = std::make_shared<DesktopAutoUpdateService>(remoteConfig,
        std::make_shared<AppcastUpdater>(_scheduler, QCoreApplication::applicationVersion()));
    auto updates
        = std::make_shared<DesktopUpdateChecks>(DesktopUpdateChecks::Dependencies {updateService,
            DesktopUpdateBridge(_messenger), AppWindowService(_messenger), _scheduler.clock()});

    PaxlumeAppState::Dependencies dependencies {
        _providers->onboardingRepository(),
        AppWindowService(_messenger),
        std::move(updates),
        std::make_shared<DeepLinkSource>(_messenger),
        SignInLinkHandling::over(_backend),
        _tray.get(),
        {},
    };
    // Raw pointers suffice for these two because the destructor moves the objects aside instead of
    // freeing them. The tray's dispose() may also have been called after a failed init(); both
    // callers then share one run.
    AppTrayService *tray = _tray.get();
    SyncRuntimeService *runtime = _runtime.get();
    std::shared_ptr<AppBackendService> backend = _backend;
    dependencies.disposals = {
        [tray] { return tray->dispose(); },
        [backend] { return backend->dispose(); },
        [runtime] { return runtime->dispose(); },
        [] { return AppDiagnostics::dispose(); },
    };
    // Owned by hand: the destructor deletes it after the view has let go of it, and the QPointer
    // reads null if it was deleted earlier.
    _rootState = new PaxlumeAppState(std::move(dependencies));

    QQmlEngine &engine = *_view.engine();
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    applyAppControlsStyle();
    // Providers and screen navigator are attached before any QML is loaded, so that bindings
    // evaluated during loading can already find them.
    _providers->attachTo(engine);
    _screenNavigator = std::make_unique<QuickScreenNavigator>(_view);
    ScreenNavigator::attach(engine, _screenNavigator.get());
    _view.setResizeMode(QQuickView::SizeRootObjectToView);
    revealFocusedItems(_view);
    // The home pages belong to the engine, which outlives the root item.
    const auto homePage = [&engine](const char *url) {
        // Parented to the engine, which deletes the component. A home page with errors is only
        // logged, whereas a root view that fails to load ends the start.
        auto *page = new QQmlComponent(&engine, QUrl(QString::fromLatin1(url)), &engine);
        for (const auto &error : page->errors())
            qCWarning(lcShell) << error.toString();
        return QVariant::fromValue(page);
    };
    // Has to precede setSource(): initial properties are applied while the root object is being
    // created and have no effect on one that already exists.
    _view.setInitialProperties({
        {QStringLiteral("appState"), QVariant::fromValue(_rootState.data())},
        {QStringLiteral("dashboardPage"), homePage(kDashboardQml)},
        {QStringLiteral("setupWizardPage"), homePage(kSetupWizardQml)},
        {QStringLiteral("authPage"), homePage(kAuthQml)},
    });
    _view.setSource(QUrl(QString::fromLatin1(kRootQml)));
    if (!_view.rootObject()) {
        for (const auto &error : _view.errors())
            qCWarning(lcShell) << error.toString();
        // Travels through _runAppWithDiagnostics() to the handler in _bootstrapApp(), which
        // reports it and ends the process with status 1.
        throw std::runtime_error("The root view could not be loaded.");
    }
    // Can be made only now, because it needs the root item that setSource() created.
    _navigator = std::make_unique<StackViewNavigator>(_view.rootObject(), *_providers);
    RootNavigator::attach(engine, _navigator.get());
    _rootState->setNavigator(_navigator.get());
    // The sync section reads the host's clipboard, and tells the root view of new shares from
    // the file manager.
    SyncNotifier &sync = syncNotifierProvider(*_providers);
    auto clipboard = std::make_shared<ClipboardPlatformBridge>(_messenger);
    sync.setClipboardTextReader([clipboard] { return clipboard->readText(); });
    watchPendingNativeShares(sync, *_rootState);
    // Called last, once the navigator is set and pending shares are watched, so the state starts
    // with its connections in place.
    _rootState->initState();
    Q_EMIT userInterfaceStarted();
}

QCoro::Task<void> PaxlumeApplication::_configureDesktopShell(AliveGuard::Token alive)
{
    std::exception_ptr launchAtLoginFailure;
    try {
        // Inside the try, so that an exception from the step hook is treated like a refused launch
        // setting and the tray is still set up.
        _step(AppStartStep::desktopShell);
        co_await _applyLaunchAtLogin(alive);
    } catch (...) {
        launchAtLoginFailure = std::current_exception();
    }
    if (!alive)
        co_return;
    // The tray and the window below must come up all the same: they are the only way in.
    if (launchAtLoginFailure) {
        AppDiagnostics::recordError(launchAtLoginFailure, QStringLiteral("launch_at_login_failed"),
            QStringLiteral("Launch at login could not be applied."));
        qCWarning(lcShell).noquote()
            << "Launch at login could not be applied:" << failureLine(launchAtLoginFailure);
        AppNotification::error(QString::fromLatin1(kLaunchAtLoginFailedMessage));
    }
    std::exception_ptr failure;
    try {
        co_await _tray->init();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (failure) {
        ErrorOptions options;
        options.context.insert(QStringLiteral("platform"), QStringLiteral("linux"));
        AppDiagnostics::recordError(failure, QStringLiteral("tray_initialization_failed"),
            QStringLiteral("Tray service failed to initialize."), options);
        try {
            // Clears whatever a partly completed init() left behind, such as the listener or the
            // subscriptions. A failure here is dropped because the original one has already been
            // recorded.
            co_await _tray->dispose();
        } catch (...) {
        }
        if (!alive)
            co_return;
        qCDebug(lcShell).noquote() << "Tray service failed to initialize:" << failureLine(failure);
        // Without a tray the window is the only way in.
        co_await AppWindowService(_messenger).showMainWindow();
        if (!alive)
            co_return;
    }
    // Reached after success and after a handled failure alike, so a missing tray does not hold
    // back backgroundStepsFinished.
    _backgroundStepDone();
}

QCoro::Task<void> PaxlumeApplication::_applyLaunchAtLogin(AliveGuard::Token alive)
{
    const bool startAtLogin = _runtime->currentDashboard().startAtLogin;
    const bool accepted
        = co_await StartupService(_messenger).configureLaunchAtStartup(startAtLogin);
    // With the setting on and the system refusing, the stored value is switched to off. With it
    // off, a refusal changes nothing, since the stored value is off already.
    if (!alive || accepted || !startAtLogin)
        co_return;
    // The stored setting follows what the system accepted.
    co_await _runtime->engine().setStartAtLogin(false);
}

QCoro::Task<void> PaxlumeApplication::_initializeRuntime(AliveGuard::Token alive)
{
    std::exception_ptr failure;
    try {
        _step(AppStartStep::runtimeInitialization);
        co_await _runtime->initialize();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (failure) {
        // A failed initialisation is recorded but does not end the application; the window and
        // tray stay usable and the step still counts as done.
        AppDiagnostics::recordError(failure, QStringLiteral("runtime_initialization_failed"),
            QStringLiteral("Sync runtime initialization failed."));
        qCDebug(lcShell).noquote() << "Runtime initialization failed:" << failureLine(failure);
    }
    _backgroundStepDone();
}

void PaxlumeApplication::_backgroundStepDone()
{
    // Counts down from 2, one for each background coroutine: the first to finish leaves 1 and the
    // second reaches 0 and emits, whichever order they end in.
    if (--_backgroundStepsLeft == 0)
        Q_EMIT backgroundStepsFinished();
}

} // namespace paxlume
