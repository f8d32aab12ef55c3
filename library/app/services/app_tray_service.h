#pragma once

// The tray icon, its tooltip and its menu, built from the runtime's dashboard and settings
// snapshots and rebuilt on each new one; and the ordered quit that its "Quit" runs.

#include "app/services/app_window_service.h"
#include "app/services/startup_service.h"
#include "app/services/tray_facility.h"
#include "core/async/alive_guard.h"
#include "core/async/broadcast_stream.h"
#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "core/domain/entities/sync_models.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace paxlume {

class SyncRuntimeService;

// The tooltip and the menu for these snapshots; `withUpdateCheck` adds "Check for updates".
QString trayToolTip(const DashboardSnapshot &dashboard);
QList<TrayMenuItem> trayMenuItems(
    const DashboardSnapshot &dashboard, const SettingsSnapshot &settings, bool withUpdateCheck);

class AppTrayService final : public TrayFacilityListener {
public:
    // The application icon, by its name in the icon theme.
    static constexpr auto kIconName = "com.torvell.paxlume";
    // The runtime's disposal at quit, which may hang, is waited for this long at most.
    static constexpr qint64 kRuntimeDisposeLimitMs = 2'000;

    using UpdateCheckHandler = std::function<void()>;
    using ExitProcess = std::function<void(int code)>;

    struct Dependencies {
        SyncRuntimeService &runtime;
        std::shared_ptr<TrayFacility> facility;
        AppWindowService window;
        StartupService startup;
        Scheduler &scheduler;
        // Ends the process when the host cannot be asked to; QCoreApplication::exit by default.
        ExitProcess exitProcess = {};
        // The runtime's disposal at quit; SyncRuntimeService::dispose by default.
        std::function<QCoro::Task<void>()> disposeRuntime = {};
        // Ends the sheets, dialogs and panels the screens have open, first thing at quit, so that
        // nothing waits on them when the loop stops; none by default.
        std::function<QCoro::Task<void>()> closeScreens = {};
    };

    explicit AppTrayService(Dependencies dependencies);
    ~AppTrayService() override;
    AppTrayService(const AppTrayService &) = delete;
    AppTrayService &operator=(const AppTrayService &) = delete;

    // Shows the icon and the menu and follows the snapshots. Fails when the desktop has no tray
    // (TrayUnavailableError); does nothing after dispose().
    QCoro::Task<void> init();
    // The root view's manual update check; the menu offers "Check for updates" while one is set.
    void setCheckForUpdatesHandler(UpdateCheckHandler handler);
    // Once: stops following the snapshots and the facility and removes the icon. Every call
    // gets the same disposal.
    QCoro::Task<void> dispose();

    // The ordered quit of the menu's "Quit", once: the screens' open sheets and dialogs ended,
    // the single-instance service and the runtime disposed (each bounded), then the host asked
    // to terminate. Every other way of quitting comes here as well, also after dispose() (a
    // desktop without a tray).
    void quit();
    bool isQuitting() const { return _quitting; }

    void onTrayIconPressed() override;
    void onTrayMenuItemClicked(const QString &key) override;

private:
    QCoro::Task<void> _refresh();
    QCoro::Task<void> _runDispose();
    QCoro::Task<void> _toggleStartAtLogin(bool enabled);
    static QCoro::Task<void> _quitApp(std::function<QCoro::Task<void>()> closeScreens,
        std::function<QCoro::Task<void>()> disposeRuntime, AppWindowService window,
        Scheduler *scheduler, ExitProcess exitProcess);
    void _refreshLater();

    Dependencies _deps;
    UpdateCheckHandler _checkForUpdates;
    // What the shown menu was built from: its clicks flip these values.
    DashboardSnapshot _menuDashboard;
    SettingsSnapshot _menuSettings;
    Subscription _dashboardListener;
    Subscription _settingsListener;
    std::optional<SharedFuture<void>> _disposing;
    bool _disposed = false;
    bool _quitting = false;
    AliveGuard _alive;
};

} // namespace paxlume
