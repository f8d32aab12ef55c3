#pragma once

// The root view's part of the update checks: configuring the update facility at start, quiet
// background checks (after the first frame, forced, and on every return to the foreground, at
// most once per 20 s), the check that the tray's "Check for updates" runs through the host, and
// the toasts that answer a check the user asked for. Background checks never show a toast unless
// a check the user asked for is still waiting for its answer; once the host has run that check
// (and answered it in its own alert) it waits no longer.

#include "app/services/app_window_service.h"
#include "core/async/alive_guard.h"
#include "core/async/broadcast_stream.h"
#include "core/async/clock.h"
#include "core/presentation/widgets/app_notification.h"
#include "core/services/desktop_auto_update_service.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace paxlume {

class DesktopUpdateChecks {
public:
    static constexpr qint64 kBackgroundCheckThrottleMs = 20'000;

    using Notify = std::function<void(AppNotificationTone tone, const QString &message)>;

    struct Dependencies {
        std::shared_ptr<DesktopAutoUpdateService> service;
        DesktopUpdateBridge bridge;
        AppWindowService window;
        const Clock &clock = Clock::system();
        // Shows a toast; AppNotification by default.
        Notify notify = {};
    };

    explicit DesktopUpdateChecks(Dependencies dependencies);
    ~DesktopUpdateChecks();
    DesktopUpdateChecks(const DesktopUpdateChecks &) = delete;
    DesktopUpdateChecks &operator=(const DesktopUpdateChecks &) = delete;

    // The root view's start: configures the facility (not awaited) and listens to its events.
    void initState();
    // The root view's end: no more events and no more toasts.
    void dispose();

    QCoro::Task<void> configureDesktopUpdater();
    QCoro::Task<void> checkForAppUpdates(bool force = false);
    // The tray's "Check for updates".
    QCoro::Task<void> handleManualDesktopUpdateCheck();
    QCoro::Task<void> showNativeDesktopUpdater();
    void onUpdateEvent(const DesktopUpdateEvent &event);

    bool isCheckRunning() const { return _checkRunning; }
    std::optional<qint64> lastCheckStartedAtMs() const { return _lastCheckStartedAtMs; }
    bool isUpdaterConfigured() const { return _updaterConfigured; }
    bool isManualCheckPending() const { return _manualCheckPending; }
    bool isNativeUpdaterRunning() const { return _nativeUpdaterRunning; }

private:
    void _toast(AppNotificationTone tone, const QString &message) const;

    Dependencies _deps;
    Subscription _events;
    bool _viewPresent = false;
    bool _checkRunning = false;
    std::optional<qint64> _lastCheckStartedAtMs;
    bool _updaterConfigured = false;
    bool _manualCheckPending = false;
    bool _nativeUpdaterRunning = false;
    AliveGuard _alive;
};

} // namespace paxlume
