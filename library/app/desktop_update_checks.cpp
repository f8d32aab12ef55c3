/*
 * Runs update checks through the shared service and turns the updater's events into toasts. A
 * manual check raises a pending flag, and the first matching event or the end of the native
 * updater's run lowers it, so a background result is shown only while a user waits for one.
 * initState() opens the period in which events and toasts get through and dispose() closes it. The
 * coroutines copy the service and take an alive token before they suspend, and touch members
 * afterwards only while the token holds.
 */
#include "app/desktop_update_checks.h"

#include "core/async/spawn.h"

namespace paxlume {

namespace {

const QString kNotConfigured
    = QStringLiteral("Desktop updates are not configured for this build yet.");
const QString kCheckFailed = QStringLiteral("Unable to check for desktop updates right now.");
const QString kUpToDate = QStringLiteral("You already have the latest desktop version.");

QString startFailedMessage(std::exception_ptr failure)
{
    return QStringLiteral("Unable to start the desktop update right now: %1")
        .arg(describeFailure(failure));
}

} // namespace

DesktopUpdateChecks::DesktopUpdateChecks(Dependencies dependencies)
    : _deps(std::move(dependencies))
{
    // An empty notify is filled in here, so _toast() can call it without a test.
    if (!_deps.notify) {
        _deps.notify = [](AppNotificationTone tone, const QString &message) {
            switch (tone) {
            case AppNotificationTone::info:
                AppNotification::info(message);
                break;
            case AppNotificationTone::success:
                AppNotification::success(message);
                break;
            case AppNotificationTone::warning:
                AppNotification::warning(message);
                break;
            case AppNotificationTone::error:
                AppNotification::error(message);
                break;
            }
        };
    }
}

DesktopUpdateChecks::~DesktopUpdateChecks() = default;

void DesktopUpdateChecks::initState()
{
    _viewPresent = true;
    spawn(configureDesktopUpdater(), QStringLiteral("configure the desktop updater"));
    _events = _deps.service->updater()->events().listen(
        [this](const DesktopUpdateEvent &event) { onUpdateEvent(event); });
}

void DesktopUpdateChecks::dispose()
{
    _viewPresent = false;
    _events.cancel();
}

void DesktopUpdateChecks::_toast(AppNotificationTone tone, const QString &message) const
{
    if (_viewPresent)
        _deps.notify(tone, message);
}

QCoro::Task<void> DesktopUpdateChecks::configureDesktopUpdater()
{
    auto alive = _alive.token();
    // The local copy keeps the service alive if this object goes during the wait.
    const auto service = _deps.service;
    const bool configured = co_await service->configure();
    if (alive)
        _updaterConfigured = configured;
}

QCoro::Task<void> DesktopUpdateChecks::checkForAppUpdates(bool force)
{
    const qint64 now = _deps.clock.nowMs();
    if (_checkRunning)
        co_return;
    // Forcing skips the throttle but not the running test above. With a last start at 100000 ms,
    // an unforced call at 115000 returns and one at 120000 runs.
    if (!force && _lastCheckStartedAtMs
        && now - *_lastCheckStartedAtMs < kBackgroundCheckThrottleMs)
        co_return;
    _checkRunning = true;
    // Noted at the start, so a check that fails or finds nothing configured also counts for the
    // throttle.
    _lastCheckStartedAtMs = now;
    auto alive = _alive.token();
    const auto service = _deps.service;
    try {
        bool configured = _updaterConfigured;
        if (!configured) {
            configured = co_await service->configure();
            if (alive)
                _updaterConfigured = configured;
        }
        if (configured)
            co_await service->checkForUpdates();
    } catch (...) {
        // Without this a failure would leave the flag set and every later check would return
        // early.
        if (alive)
            _checkRunning = false;
        throw;
    }
    if (alive)
        _checkRunning = false;
}

QCoro::Task<void> DesktopUpdateChecks::handleManualDesktopUpdateCheck()
{
    // Raised before the wait, so that an event arriving during configure() already counts as the
    // answer.
    _manualCheckPending = true;
    auto alive = _alive.token();
    const auto service = _deps.service;
    const bool configured = co_await service->configure();
    if (!alive)
        co_return;
    _updaterConfigured = configured;
    if (configured) {
        co_await showNativeDesktopUpdater();
        co_return;
    }
    _manualCheckPending = false;
    _toast(AppNotificationTone::info, kNotConfigured);
}

QCoro::Task<void> DesktopUpdateChecks::showNativeDesktopUpdater()
{
    // Covers a manual check whose updater was already started by an updateAvailable event.
    if (_nativeUpdaterRunning)
        co_return;
    _nativeUpdaterRunning = true;
    auto alive = _alive.token();
    const auto service = _deps.service;
    const DesktopUpdateBridge bridge = _deps.bridge;
    std::exception_ptr failure;
    try {
        const QString feedUrl = (co_await service->resolvedFeedUrl()).value_or(QString()).trimmed();
        if (!feedUrl.isEmpty())
            co_await bridge.checkForUpdates(feedUrl);
        else if (alive)
            _toast(AppNotificationTone::info, kNotConfigured);
    } catch (...) {
        // Kept instead of rethrown, so the code below still reports it and lowers both flags.
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (failure)
        _toast(AppNotificationTone::error, startFailedMessage(failure));
    // The host answers the check it ran in an alert of its own; a later background check's
    // answer is no answer to it and must not open a second one.
    _manualCheckPending = false;
    _nativeUpdaterRunning = false;
}

void DesktopUpdateChecks::onUpdateEvent(const DesktopUpdateEvent &event)
{
    switch (event.kind) {
    case DesktopUpdateEvent::Kind::error:
        // Errors of background checks stay silent; an error without text gets the general message.
        if (_viewPresent && (_manualCheckPending || _nativeUpdaterRunning)) {
            _manualCheckPending = false;
            const QString text = event.error.value_or(QString()).trimmed();
            _toast(AppNotificationTone::error, text.isEmpty() ? kCheckFailed : text);
        }
        break;
    case DesktopUpdateEvent::Kind::checkingForUpdate:
    case DesktopUpdateEvent::Kind::updateDownloaded:
        break;
    case DesktopUpdateEvent::Kind::updateAvailable:
        // Can happen while a manual check still waits for configure(). Lowering the flag first
        // keeps a second event from starting the updater again.
        if (event.item && _viewPresent && !_nativeUpdaterRunning && _manualCheckPending) {
            _manualCheckPending = false;
            spawn(showNativeDesktopUpdater(), QStringLiteral("show the desktop updater"));
        }
        break;
    case DesktopUpdateEvent::Kind::updateNotAvailable:
        // A background check's result can answer the waiting manual check.
        if (_manualCheckPending && _viewPresent) {
            _manualCheckPending = false;
            _toast(AppNotificationTone::info, kUpToDate);
        }
        break;
    case DesktopUpdateEvent::Kind::beforeQuitForUpdate:
        _deps.window.prepareForUpdaterQuit();
        break;
    }
}

} // namespace paxlume
