#pragma once

// The desktop's update facility: it is given a feed address and a check interval, checks the
// appcast feed on that schedule and when asked, and reports each check as events. It only
// reports; nothing is downloaded, opened or installed, so "update downloaded" and "before quit
// for update" never occur here.

#include "core/async/broadcast_stream.h"
#include "core/async/scheduler.h"
#include "core/services/updates/appcast_reader.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace paxlume {

struct DesktopUpdateEvent {
    enum class Kind {
        error,
        checkingForUpdate,
        updateAvailable,
        updateNotAvailable,
        updateDownloaded,
        beforeQuitForUpdate,
    };

    Kind kind = Kind::error;
    // error only: a fixed sentence for the user, never text of the feed.
    std::optional<QString> error;
    // updateAvailable only: the newest release for Linux.
    std::optional<AppcastRelease> item;
};

// What the update checks drive: set the feed, set the scheduled interval, check in the
// background; and the events of every check.
class DesktopReleaseUpdater {
public:
    virtual ~DesktopReleaseUpdater() = default;
    virtual QCoro::Task<void> setFeedUrl(QString feedUrl) = 0;
    virtual QCoro::Task<void> setScheduledCheckInterval(qint64 seconds) = 0;
    virtual QCoro::Task<void> checkForUpdates() = 0;
    virtual Stream<DesktopUpdateEvent> events() const = 0;
};

// The appcast reader on a schedule. One check at a time: a check asked for while one runs is
// answered by that one.
class AppcastUpdater final : public DesktopReleaseUpdater {
public:
    AppcastUpdater(Scheduler &scheduler, QString currentVersion,
        std::unique_ptr<AppcastReader> reader = std::make_unique<AppcastReader>());
    ~AppcastUpdater() override;

    QCoro::Task<void> setFeedUrl(QString feedUrl) override;
    // Re-arms the schedule: the next scheduled check runs `seconds` from now.
    QCoro::Task<void> setScheduledCheckInterval(qint64 seconds) override;
    QCoro::Task<void> checkForUpdates() override;
    Stream<DesktopUpdateEvent> events() const override { return _events.stream(); }

    QString feedUrl() const { return _feedUrl; }
    bool isChecking() const { return _checking; }

private:
    void _startCheck();
    void _armSchedule();

    Scheduler &_scheduler;
    QString _currentVersion;
    std::unique_ptr<AppcastReader> _reader;
    Broadcaster<DesktopUpdateEvent> _events;
    QString _feedUrl;
    qint64 _intervalSeconds = 0;
    TimerHandle _scheduled;
    bool _checking = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace paxlume
