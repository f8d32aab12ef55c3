#include "core/services/dns_sd/avahi_qt_poll.h"

#include <avahi-common/timeval.h>

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <limits>

// Avahi declares these two types opaque; each poll implementation defines them.
//
// Avahi may free a watch or a timeout from inside its own callback, which runs inside the Qt
// object's signal. The Qt objects are therefore disabled and released with deleteLater(), and
// nothing touches the struct after the callback returns.
struct AvahiWatch {
    int fd = -1;
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    AvahiWatchCallback callback = nullptr;
    void *userdata = nullptr;
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
};

struct AvahiTimeout {
    QTimer *timer = nullptr;
    AvahiTimeoutCallback callback = nullptr;
    void *userdata = nullptr;
};

namespace paxlume {
namespace {

void dispatchWatch(AvahiWatch *watch, AvahiWatchEvent event)
{
    watch->happened = event;
    // The callback may free the watch: do not touch it afterwards.
    watch->callback(watch, watch->fd, event, watch->userdata);
}

void applyWatchEvents(AvahiWatch *watch, AvahiWatchEvent events)
{
    watch->readNotifier->setEnabled((events & AVAHI_WATCH_IN) != 0);
    watch->writeNotifier->setEnabled((events & AVAHI_WATCH_OUT) != 0);
}

AvahiWatch *watchNew(
    const AvahiPoll *, int fd, AvahiWatchEvent events, AvahiWatchCallback callback, void *userdata)
{
    auto *watch = new AvahiWatch;
    watch->fd = fd;
    watch->callback = callback;
    watch->userdata = userdata;
    // Hang-ups and errors show up as readable: the next read reports them to Avahi.
    watch->readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    watch->writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write);
    QObject::connect(watch->readNotifier, &QSocketNotifier::activated, watch->readNotifier,
        [watch] { dispatchWatch(watch, AVAHI_WATCH_IN); });
    QObject::connect(watch->writeNotifier, &QSocketNotifier::activated, watch->writeNotifier,
        [watch] { dispatchWatch(watch, AVAHI_WATCH_OUT); });
    applyWatchEvents(watch, events);
    return watch;
}

void watchUpdate(AvahiWatch *watch, AvahiWatchEvent events)
{
    applyWatchEvents(watch, events);
}

AvahiWatchEvent watchGetEvents(AvahiWatch *watch)
{
    return watch->happened;
}

void watchFree(AvahiWatch *watch)
{
    for (QSocketNotifier *notifier : {watch->readNotifier, watch->writeNotifier}) {
        notifier->setEnabled(false);
        notifier->disconnect();
        notifier->deleteLater();
    }
    delete watch;
}

void armTimeout(AvahiTimeout *timeout, const struct timeval *when)
{
    if (!when) {
        timeout->timer->stop();
        return;
    }
    // avahi_age() is how long ago the instant was, in microseconds (negative: in the future).
    const AvahiUsec untilUs = -avahi_age(when);
    const qint64 untilMs = untilUs <= 0 ? 0 : (untilUs + 999) / 1000;
    timeout->timer->start(int(std::min<qint64>(untilMs, std::numeric_limits<int>::max())));
}

AvahiTimeout *timeoutNew(
    const AvahiPoll *, const struct timeval *when, AvahiTimeoutCallback callback, void *userdata)
{
    auto *timeout = new AvahiTimeout;
    timeout->callback = callback;
    timeout->userdata = userdata;
    timeout->timer = new QTimer;
    timeout->timer->setSingleShot(true);
    timeout->timer->setTimerType(Qt::PreciseTimer);
    // Once fired, an Avahi timeout stays off until timeout_update() arms it again; a
    // single-shot timer behaves the same way.
    QObject::connect(timeout->timer, &QTimer::timeout, timeout->timer,
        [timeout] { timeout->callback(timeout, timeout->userdata); });
    armTimeout(timeout, when);
    return timeout;
}

void timeoutUpdate(AvahiTimeout *timeout, const struct timeval *when)
{
    armTimeout(timeout, when);
}

void timeoutFree(AvahiTimeout *timeout)
{
    timeout->timer->stop();
    timeout->timer->disconnect();
    timeout->timer->deleteLater();
    delete timeout;
}

} // namespace

AvahiQtPoll::AvahiQtPoll()
    : _api {nullptr, watchNew, watchUpdate, watchGetEvents, watchFree, timeoutNew, timeoutUpdate,
        timeoutFree}
{
}

} // namespace paxlume
