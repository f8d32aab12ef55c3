/*
 * Runs appcast checks one at a time, on a timer or on request, and turns each outcome into events.
 * A timer tick and checkForUpdates both end in _startCheck, which announces the check, hands the
 * feed address and the running version to the reader, and adds one closing event when the reader
 * calls back. Setting the feed address starts nothing, so an address set during a check counts
 * from the next one.
 */
#include "core/services/updates/appcast_updater.h"

#include "core/logging.h"

namespace paxlume {

AppcastUpdater::AppcastUpdater(
    Scheduler &scheduler, QString currentVersion, std::unique_ptr<AppcastReader> reader)
    : _scheduler(scheduler)
    , _currentVersion(std::move(currentVersion))
    , _reader(std::move(reader))
{
}

AppcastUpdater::~AppcastUpdater()
{
    *_alive = false;
}

QCoro::Task<void> AppcastUpdater::setFeedUrl(QString feedUrl)
{
    _feedUrl = feedUrl.trimmed();
    co_return;
}

QCoro::Task<void> AppcastUpdater::setScheduledCheckInterval(qint64 seconds)
{
    _intervalSeconds = seconds;
    _armSchedule();
    co_return;
}

QCoro::Task<void> AppcastUpdater::checkForUpdates()
{
    _startCheck();
    co_return;
}

void AppcastUpdater::_armSchedule()
{
    // Cancelling first keeps one timer at most; an interval of zero or less then simply leaves the
    // schedule off.
    _scheduled.cancel();
    if (_intervalSeconds <= 0)
        return;
    // Seconds become milliseconds, so 3600 is passed as 3600000. The callback arms its own
    // successor, whether or not its check was skipped because another still ran.
    _scheduled = _scheduler.schedule(_intervalSeconds * 1000, [this] {
        _startCheck();
        _armSchedule();
    });
}

void AppcastUpdater::_startCheck()
{
    if (_checking)
        return;
    // Without an address the error is the only event: no checkingForUpdate comes before it and
    // _checking stays false.
    if (_feedUrl.isEmpty()) {
        DesktopUpdateEvent event;
        event.error = QStringLiteral("No desktop update feed is configured.");
        _events.add(event);
        return;
    }
    _checking = true;
    _events.add({DesktopUpdateEvent::Kind::checkingForUpdate, std::nullopt, std::nullopt});
    std::weak_ptr<bool> alive = _alive;
    _reader->check(QUrl(_feedUrl, QUrl::StrictMode), _currentVersion,
        [this, alive](AppcastCheckResult result) {
            const auto lock = alive.lock();
            if (!lock || !*lock)
                return;
            // Cleared before the event is added, so a listener that answers it with a new check is
            // not turned away.
            _checking = false;
            DesktopUpdateEvent event;
            switch (result.kind) {
            case AppcastCheckResult::Kind::updateAvailable:
                event.kind = DesktopUpdateEvent::Kind::updateAvailable;
                event.item = result.release;
                break;
            case AppcastCheckResult::Kind::upToDate:
                event.kind = DesktopUpdateEvent::Kind::updateNotAvailable;
                break;
            case AppcastCheckResult::Kind::failed:
                qCDebug(lcUpdates).noquote() << "Paxlume update check failed:" << result.error;
                event.kind = DesktopUpdateEvent::Kind::error;
                event.error = result.error;
                break;
            }
            _events.add(event);
        });
}

} // namespace paxlume
