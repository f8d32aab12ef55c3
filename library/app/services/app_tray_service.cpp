/*
 * Keeps the tray's tooltip and menu in step with the runtime and turns menu clicks into engine,
 * window and quit actions. Pure functions compute the text and items from snapshots; a change in
 * either snapshot stream, or a new update handler, spawns a refresh that pushes them to the
 * facility. The snapshots behind the latest menu are remembered, and clicks on the checkboxes are
 * resolved against them. init() starts this cycle, dispose() ends it for good, and quit() runs a
 * separate sequence that works on copies of what it needs.
 */
#include "app/services/app_tray_service.h"

#include "contract/host_channels.h"
#include "core/async/spawn.h"
#include "core/async/timeout.h"
#include "core/logging.h"
#include "core/services/sync_runtime_service.h"

#include <QCoreApplication>

namespace paxlume {

namespace {

// Used both to build the menu and to recognise clicks, so an entry and its action are tied
// together by the constant rather than by the label.
const QString kCheckForUpdates = QStringLiteral("check_for_updates");
const QString kAutoApproveDownloads = QStringLiteral("auto_approve_downloads");

TrayMenuItem normalItem(const QString &key, const QString &label)
{
    return {TrayMenuItem::Kind::normal, key, label, false};
}

TrayMenuItem checkboxItem(const QString &key, const QString &label, bool checked)
{
    return {TrayMenuItem::Kind::checkbox, key, label, checked};
}

// Waits for `task` at most `limitMs`; its failure or time-out is logged and passed over.
QCoro::Task<void> waitBounded(
    QCoro::Task<void> task, qint64 limitMs, Scheduler *scheduler, const char *step)
{
    // Running out of time surfaces as an exception from the await, so the handler below covers a
    // slow task and a failed one in the same way.
    QCoro::Task<void> bounded = withTimeout(std::move(task), limitMs, *scheduler);
    try {
        co_await bounded;
    } catch (...) {
        qCDebug(lcShell).noquote()
            << QStringLiteral("Paxlume quit: %1 passed over: %2")
                   .arg(QLatin1StringView(step), describeFailure(std::current_exception()));
    }
}

} // namespace

// Paused takes precedence over the device count: with three peers and sync paused the text is
// "Paxlume - Paused", and once resumed it is "Paxlume - 3 paired devices".
QString trayToolTip(const DashboardSnapshot &dashboard)
{
    if (dashboard.paused)
        return QStringLiteral("Paxlume - Paused");
    const qsizetype count = dashboard.peers.size();
    if (count == 0)
        return QStringLiteral("Paxlume - No paired devices");
    return count == 1 ? QStringLiteral("Paxlume - 1 paired device")
                      : QStringLiteral("Paxlume - %1 paired devices").arg(count);
}

// Gives eight entries with the update check and seven without it, two of them separators.
// Automatic approval is ticked from the settings snapshot, the other two checkboxes from the
// dashboard.
QList<TrayMenuItem> trayMenuItems(
    const DashboardSnapshot &dashboard, const SettingsSnapshot &settings, bool withUpdateCheck)
{
    QList<TrayMenuItem> items {
        normalItem(tray_channel::kOpenDashboardItem, QStringLiteral("Open dashboard"))};
    if (withUpdateCheck)
        items.append(normalItem(kCheckForUpdates, QStringLiteral("Check for updates")));
    items.append(TrayMenuItem::separator());
    items.append(
        checkboxItem(tray_channel::kPauseSyncItem, QStringLiteral("Pause sync"), dashboard.paused));
    items.append(checkboxItem(kAutoApproveDownloads, QStringLiteral("Auto approve downloads"),
        settings.settings.autoApproveDownloadsEnabled));
    items.append(checkboxItem(
        tray_channel::kStartAtLoginItem, QStringLiteral("Start at login"), dashboard.startAtLogin));
    items.append(TrayMenuItem::separator());
    items.append(normalItem(tray_channel::kQuitItem, QStringLiteral("Quit")));
    return items;
}

AppTrayService::AppTrayService(Dependencies dependencies)
    : _deps(std::move(dependencies))
{
    if (!_deps.exitProcess)
        _deps.exitProcess = [](int code) { QCoreApplication::exit(code); };
    if (!_deps.disposeRuntime) {
        // The callback captures the runtime's address rather than this, so a quit in progress can
        // call it without going through the tray service.
        SyncRuntimeService *runtime = &_deps.runtime;
        _deps.disposeRuntime = [runtime] { return runtime->dispose(); };
    }
}

// The facility is shared and may outlive this service, so its pointer back here is cleared. After
// dispose() that has been done already.
AppTrayService::~AppTrayService()
{
    if (!_disposed)
        _deps.facility->setListener(nullptr);
}

QCoro::Task<void> AppTrayService::init()
{
    if (_disposed)
        co_return;
    auto alive = _alive.token();
    // Registered before the icon is set, so a press on the new icon already has a receiver. The
    // old subscriptions are cancelled first, which keeps a repeated init() from refreshing twice
    // per change.
    _deps.facility->setListener(this);
    _dashboardListener.cancel();
    _settingsListener.cancel();
    _dashboardListener
        = _deps.runtime.watchDashboard().listen([this](const auto &) { _refreshLater(); });
    _settingsListener
        = _deps.runtime.watchSettings().listen([this](const auto &) { _refreshLater(); });
    co_await _deps.facility->setIcon(QString::fromLatin1(kIconName));
    if (!alive || _disposed)
        co_return;
    // Awaited, unlike later refreshes, so that a failure of the first tooltip or menu reaches the
    // caller of init().
    co_await _refresh();
}

// An empty handler removes the update entry at the next refresh, since the menu is built from
// whether one is set.
void AppTrayService::setCheckForUpdatesHandler(UpdateCheckHandler handler)
{
    _checkForUpdates = std::move(handler);
    _refreshLater();
}

// The stream's value is ignored; _refresh() reads both current snapshots itself, so one path
// serves either kind of change.
void AppTrayService::_refreshLater()
{
    spawn(_refresh(), QStringLiteral("refresh the tray"));
}

QCoro::Task<void> AppTrayService::_refresh()
{
    if (_disposed)
        co_return;
    auto alive = _alive.token();
    // Both snapshots are held as locals, so the tooltip and the menu describe the same state even
    // if the runtime changes while the tooltip is being set.
    const DashboardSnapshot dashboard = _deps.runtime.currentDashboard();
    const SettingsSnapshot settings = _deps.runtime.currentSettings();
    co_await _deps.facility->setToolTip(trayToolTip(dashboard));
    if (!alive || _disposed)
        co_return;
    // Stored right before the menu is sent, so that a click inverts the state the menu was built
    // from. A menu showing sync as running has paused false, and clicking it calls
    // setPaused(true).
    _menuDashboard = dashboard;
    _menuSettings = settings;
    co_await _deps.facility->setMenu(
        trayMenuItems(dashboard, settings, static_cast<bool>(_checkForUpdates)));
}

QCoro::Task<void> AppTrayService::dispose()
{
    // The first call starts the removal and later calls join the same run, so the icon is removed
    // once however many owners ask.
    if (!_disposing)
        _disposing = share(_runDispose());
    return toTask(*_disposing);
}

QCoro::Task<void> AppTrayService::_runDispose()
{
    // Set before the first suspension, so a refresh waiting in the facility stops when it resumes
    // and does not put a menu back.
    _disposed = true;
    _dashboardListener.cancel();
    _settingsListener.cancel();
    // The facility outlives this service for as long as the removal runs.
    const std::shared_ptr<TrayFacility> facility = _deps.facility;
    facility->setListener(nullptr);
    co_await facility->removeIcon();
}

void AppTrayService::onTrayIconPressed()
{
    _deps.facility->popUpMenu();
}

// Clicks after disposal are ignored, and an unknown key falls through without effect.
void AppTrayService::onTrayMenuItemClicked(const QString &key)
{
    if (_disposed)
        return;
    if (key == tray_channel::kOpenDashboardItem) {
        spawn(_deps.window.showMainWindow(), QStringLiteral("show the main window"));
    } else if (key == kCheckForUpdates) {
        // The handler may have been cleared since the menu was shown, so it is tested again here.
        if (_checkForUpdates)
            _checkForUpdates();
    } else if (key == tray_channel::kPauseSyncItem) {
        spawn(_deps.runtime.engine().setPaused(!_menuDashboard.paused),
            QStringLiteral("pause sync from the tray"));
    } else if (key == kAutoApproveDownloads) {
        spawn(_deps.runtime.engine().setAutoApproveDownloadsEnabled(
                  !_menuSettings.settings.autoApproveDownloadsEnabled),
            QStringLiteral("switch automatic approval from the tray"));
    } else if (key == tray_channel::kStartAtLoginItem) {
        spawn(_toggleStartAtLogin(!_menuDashboard.startAtLogin),
            QStringLiteral("switch start at login from the tray"));
    } else if (key == tray_channel::kQuitItem) {
        quit();
    }
}

void AppTrayService::quit()
{
    // The exchange sets the flag and reads the old value together: the first call goes on and
    // repeated requests, from the menu or the host, return here.
    if (std::exchange(_quitting, true))
        return;
    // Callbacks and window service are passed as arguments instead of being read from members
    // later, so the sequence does not depend on this service once it has suspended.
    spawn(_quitApp(_deps.closeScreens, _deps.disposeRuntime, _deps.window, &_deps.scheduler,
              _deps.exitProcess),
        QStringLiteral("quit"));
}

QCoro::Task<void> AppTrayService::_toggleStartAtLogin(bool enabled)
{
    auto alive = _alive.token();
    SyncEngineService *engine = &_deps.runtime.engine();
    // The system is asked first and the setting is stored only if it accepts; after a refusal the
    // setting keeps its old value.
    const bool applied = co_await _deps.startup.configureLaunchAtStartup(enabled);
    if (!alive || !applied)
        co_return;
    co_await engine->setStartAtLogin(enabled);
}

QCoro::Task<void> AppTrayService::_quitApp(std::function<QCoro::Task<void>()> closeScreens,
    std::function<QCoro::Task<void>()> disposeRuntime, AppWindowService window,
    Scheduler *scheduler, ExitProcess exitProcess)
{
    // What waits on an open sheet or dialog is resumed only by the loop, which stops with the
    // quit: each is ended while the loop still runs.
    if (closeScreens)
        co_await closeScreens();
    // The disposal may not keep the application from quitting: a failure or time-out is passed
    // over.
    co_await waitBounded(disposeRuntime(), kRuntimeDisposeLimitMs, scheduler, "runtime disposal");
    // When the host does not take over the termination, the process ends itself with status 0,
    // which marks a normal quit.
    const bool terminating = co_await window.terminateApp();
    if (!terminating)
        exitProcess(0);
}

} // namespace paxlume
