/*
 * Keeps each scheduled callback in an entry that the scheduler's map and the caller's handle
 * share. Firing and cancelling both take the entry out of the map and mark it no longer pending,
 * so a callback runs at most once. Qt timer events drive one scheduler; advanceMs() drives the
 * other by walking its timers in due order.
 */
#include "core/async/scheduler.h"

#include <QPointer>
#include <QThread>
#include <QTimerEvent>

#include <algorithm>
#include <limits>

namespace paxlume {

TimerHandle &TimerHandle::operator=(TimerHandle &&other) noexcept
{
    if (this != &other) {
        // The map also owns the entry, so merely dropping the old pointer would leave that timer
        // running.
        cancel();
        _entry = std::move(other._entry);
    }
    return *this;
}

void TimerHandle::cancel()
{
    if (auto entry = std::exchange(_entry, {}))
        entry->cancel();
}

QCoro::Task<void> delay(Scheduler &scheduler, qint64 delayMs)
{
    Completer<void> elapsed;
    auto future = elapsed.future();
    // The callback's copy of the Completer is the one that remains after this function returns, so
    // dropping the callback unrun fails the future. The handle is moved onward because a local one
    // would cancel the timer on return.
    auto timer = scheduler.schedule(delayMs, [elapsed] { elapsed.complete(); });
    return detail::awaitWhileHolding(std::move(future), std::move(timer));
}

// ---------------------------------------------------------------------------------------------

class QtScheduler::QtEntry final : public TimerHandle::Entry {
public:
    QtEntry(QtScheduler *owner, int timerId, std::function<void()> callback)
        : _owner(owner)
        , _timerId(timerId)
        , _callback(std::move(callback))
    {
    }

    void cancel() override
    {
        if (!_pending)
            return;
        // Cleared first, so that if destroying the callback's captures cancels this timer again,
        // that call returns at once.
        _pending = false;
        _callback = {};
        if (_owner) {
            _owner->killTimer(_timerId);
            _owner->_entries.erase(_timerId); // may destroy this entry: touch nothing after it
        }
    }

    bool isPending() const override { return _pending; }

    // Leaves the map to the caller. Moving the callback out lets it cancel its own handle while it
    // runs without destroying itself.
    std::function<void()> takeForFiring()
    {
        _pending = false;
        return std::exchange(_callback, {});
    }

private:
    QPointer<QtScheduler> _owner;
    int _timerId;
    std::function<void()> _callback;
    bool _pending = true;
};

// Holds `clock` by reference, so it must outlive the scheduler; the intervals are timed by Qt, not
// by this clock.
QtScheduler::QtScheduler(const Clock &clock, QObject *parent)
    : QObject(parent)
    , _clock(clock)
{
}

QtScheduler::~QtScheduler()
{
    // Dropping the callbacks here breaks the promises of pending delays instead of leaving
    // their awaiters suspended for ever.
    for (auto &[timerId, entry] : std::exchange(_entries, {}))
        entry->takeForFiring();
}

TimerHandle QtScheduler::schedule(qint64 delayMs, std::function<void()> callback)
{
    // Qt starts no timer for another thread's object: the callback would never run.
    Q_ASSERT_X(thread() == QThread::currentThread(), "QtScheduler::schedule",
        "called off the scheduler's thread");
    // A delay of -5 becomes 0, and 3,000,000,000 becomes 2,147,483,647.
    const auto interval
        = static_cast<int>(std::clamp<qint64>(delayMs, 0, std::numeric_limits<int>::max()));
    const int timerId = startTimer(interval, Qt::PreciseTimer);
    auto entry = std::make_shared<QtEntry>(this, timerId, std::move(callback));
    _entries.emplace(timerId, entry);
    return TimerHandle(entry);
}

void QtScheduler::timerEvent(QTimerEvent *event)
{
    const int timerId = event->timerId();
    // Qt timers repeat until killed.
    killTimer(timerId);
    const auto found = _entries.find(timerId);
    if (found == _entries.end())
        return;
    auto entry = found->second;
    _entries.erase(found);
    if (auto callback = entry->takeForFiring())
        callback();
}

// ---------------------------------------------------------------------------------------------

struct ManualScheduler::Timers {
    // Keyed by (due time, sequence): equal due times fire in the order they were scheduled.
    std::map<std::pair<qint64, quint64>, std::shared_ptr<ManualEntry>> byDue;
    quint64 nextSequence = 0;
};

class ManualScheduler::ManualEntry final : public TimerHandle::Entry {
public:
    ManualEntry(std::weak_ptr<Timers> timers, std::pair<qint64, quint64> key,
        std::function<void()> callback)
        : _timers(std::move(timers))
        , _key(key)
        , _callback(std::move(callback))
    {
    }

    void cancel() override
    {
        if (!_pending)
            return;
        _pending = false;
        _callback = {};
        if (auto timers = _timers.lock())
            timers->byDue.erase(_key); // may destroy this entry: touch nothing after it
    }

    bool isPending() const override { return _pending; }

    std::function<void()> takeForFiring()
    {
        _pending = false;
        return std::exchange(_callback, {});
    }

private:
    // Weak because the map inside Timers owns the entries; a shared pointer back would form a
    // cycle.
    std::weak_ptr<Timers> _timers;
    std::pair<qint64, quint64> _key;
    std::function<void()> _callback;
    bool _pending = true;
};

ManualScheduler::ManualScheduler()
    : _ownClock(std::make_unique<ManualClock>())
    , _clock(_ownClock.get())
    , _timers(std::make_shared<Timers>())
{
}

// The caller's clock is borrowed and must outlive this scheduler.
ManualScheduler::ManualScheduler(ManualClock &clock)
    : _clock(&clock)
    , _timers(std::make_shared<Timers>())
{
}

ManualScheduler::~ManualScheduler()
{
    // Swapped out first, so a dropped callback that cancels another timer erases from the emptied
    // map, not the one being iterated.
    for (auto &[key, entry] : std::exchange(_timers->byDue, {}))
        entry->takeForFiring();
}

TimerHandle ManualScheduler::schedule(qint64 delayMs, std::function<void()> callback)
{
    // With the clock at 1000, two delays of 50 get the keys {1050, 0} and {1050, 1}.
    const std::pair key {_clock->nowMs() + std::max<qint64>(delayMs, 0), _timers->nextSequence++};
    auto entry = std::make_shared<ManualEntry>(_timers, key, std::move(callback));
    _timers->byDue.emplace(key, entry);
    return TimerHandle(entry);
}

void ManualScheduler::advanceMs(qint64 deltaMs)
{
    const qint64 targetMs = _clock->nowMs() + std::max<qint64>(deltaMs, 0);
    runPostedWork();
    while (!_timers->byDue.empty()) {
        // Looked up afresh each round, since callbacks and posted work may add or cancel timers.
        auto first = _timers->byDue.begin();
        if (first->first.first > targetMs)
            break;
        // An overdue timer fires without turning the clock back.
        if (first->first.first > _clock->nowMs())
            _clock->setNowMs(first->first.first);
        auto entry = first->second;
        _timers->byDue.erase(first);
        if (auto callback = entry->takeForFiring())
            callback();
        runPostedWork();
    }
    // With a target of 1100 and the last timer due at 1040, this covers the remaining 60 ms.
    _clock->setNowMs(targetMs);
    runPostedWork();
}

int ManualScheduler::pendingTimerCount() const
{
    return static_cast<int>(_timers->byDue.size());
}

std::optional<qint64> ManualScheduler::nextDueMs() const
{
    if (_timers->byDue.empty())
        return std::nullopt;
    return _timers->byDue.begin()->first.first;
}

} // namespace paxlume
