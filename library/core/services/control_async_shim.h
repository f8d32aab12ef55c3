/*
 * Lets coroutines wait for a result that other code supplies later, and runs callbacks after a
 * delay on real or hand-moved time. Copies of a Completion share one State, so one copy can be
 * awaited while another completes or fails it; the waiters then resume through the Qt event loop.
 * A Scheduler supplies both clock and timers, which keeps the two in step when ManualScheduler
 * takes the place of SystemScheduler. A timer stays armed only while its handle is kept.
 */
#pragma once

// Stand-ins for the async toolkit while it is being written: a completion awaited by any number of
// coroutines (resumed on a later loop turn), one-shot timers behind a scheduler with a manual fake,
// and spawn for tasks nobody awaits. To be replaced by core/async.

#include "core/domain/clock.h"

#include <QCoroTask>
#include <QDebug>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <limits>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace paxlume::control_shim {

namespace detail {
inline void resumeLater(std::coroutine_handle<> handle)
{
    // Going through the event loop keeps a waiter from running inside complete() or fail(), where
    // it could re-enter a caller still halfway through its own changes. The calling thread needs a
    // running Qt event loop, or the handle is never resumed.
    QTimer::singleShot(0, [handle] { handle.resume(); });
}
} // namespace detail

template <class T>
class Completion {
    struct State {
        bool done = false;
        std::optional<T> value;
        std::exception_ptr failure;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    Completion() : _state(std::make_shared<State>()) {}

    bool isCompleted() const { return _state->done; }
    bool isSameAs(const Completion &other) const { return _state == other._state; }

    void complete(T value)
    {
        // The first outcome wins: after complete(1), a later complete(2) or fail() changes
        // nothing, so an answer and a time-out may race without checks of their own.
        if (_state->done)
            return;
        _state->value = std::move(value);
        _finish();
    }
    void fail(std::exception_ptr failure)
    {
        if (_state->done)
            return;
        _state->failure = std::move(failure);
        _finish();
    }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            if (state->done)
                detail::resumeLater(handle);
            else
                state->waiters.push_back(handle);
        }
        T await_resume() const
        {
            if (state->failure)
                std::rethrow_exception(state->failure);
            // Returns a copy and leaves the stored value in place, because other waiters may still
            // have to read it.
            return *state->value;
        }
    };
    Awaiter operator co_await() const { return Awaiter{_state}; }

private:
    void _finish()
    {
        _state->done = true;
        for (auto handle : std::exchange(_state->waiters, {}))
            detail::resumeLater(handle);
    }
    std::shared_ptr<State> _state;
};

struct Unit {};

class Timer {
public:
    virtual ~Timer() = default;
};

class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual const Clock &clock() const = 0;
    // Runs `callback` once after `delayMs`; destroying the result cancels it.
    virtual std::unique_ptr<Timer> startTimer(qint64 delayMs, std::function<void()> callback) = 0;

    static Scheduler &system();
};

class QtTimer final : public Timer {
public:
    QtTimer(qint64 delayMs, std::function<void()> callback) : _timer(new QTimer)
    {
        _timer->setSingleShot(true);
        _timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(_timer, &QTimer::timeout, _timer, std::move(callback));
        // A negative delay becomes 0, and one beyond the int range is cut to 2,147,483,647 ms,
        // about 24.8 days, since QTimer takes an int here.
        _timer->start(int(std::clamp<qint64>(delayMs, 0, std::numeric_limits<int>::max())));
    }
    // A timer may be dropped from inside its own callback.
    ~QtTimer() override
    {
        _timer->stop();
        _timer->deleteLater();
    }

private:
    QTimer *_timer;
};

class SystemScheduler final : public Scheduler {
public:
    const Clock &clock() const override { return Clock::system(); }
    std::unique_ptr<Timer> startTimer(qint64 delayMs, std::function<void()> callback) override
    {
        return std::make_unique<QtTimer>(delayMs, std::move(callback));
    }
};

inline Scheduler &Scheduler::system()
{
    static SystemScheduler scheduler;
    return scheduler;
}

// Time moves only by advanceMs, which runs every timer that falls due, in due order.
class ManualScheduler final : public Scheduler {
    struct Entry {
        std::function<void()> callback;
    };
    using Queue = std::multimap<qint64, std::shared_ptr<Entry>>;

    class ManualTimer final : public Timer {
    public:
        explicit ManualTimer(std::weak_ptr<Entry> entry) : _entry(std::move(entry)) {}
        ~ManualTimer() override
        {
            // Cancelling only empties the callback; the entry stays queued until its due time,
            // when advanceMs skips it. Once the entry has run and gone, the weak pointer finds
            // nothing to cancel.
            if (auto entry = _entry.lock())
                entry->callback = nullptr;
        }

    private:
        std::weak_ptr<Entry> _entry;
    };

public:
    const Clock &clock() const override { return _clock; }
    ManualClock &manualClock() { return _clock; }

    std::unique_ptr<Timer> startTimer(qint64 delayMs, std::function<void()> callback) override
    {
        auto entry = std::make_shared<Entry>(Entry{std::move(callback)});
        _queue.emplace(_clock.nowMs() + std::max<qint64>(0, delayMs), entry);
        return std::make_unique<ManualTimer>(entry);
    }

    void advanceMs(qint64 deltaMs)
    {
        const qint64 target = _clock.nowMs() + deltaMs;
        // The queue is read afresh on each pass, so a timer started by a callback still runs in
        // this call if it falls due in time. From 0, advanceMs(20) with timers at 10 and 30 runs
        // the first with the clock at 10; if that one starts a 5 ms timer, it runs at 15. The
        // clock ends at 20 and the timer at 30 stays queued.
        while (!_queue.empty() && _queue.begin()->first <= target) {
            auto it = _queue.begin();
            _clock.setNowMs(std::max(_clock.nowMs(), it->first));
            auto entry = it->second;
            // Removed before the callback runs, because the callback may itself add timers or
            // advance the clock.
            _queue.erase(it);
            if (auto callback = std::exchange(entry->callback, nullptr))
                callback();
        }
        _clock.setNowMs(target);
    }

private:
    ManualClock _clock;
    Queue _queue;
};

inline QCoro::Task<void> spawnBody(QCoro::Task<void> task, const char *label)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        qWarning("Paxlume %s failed: %s", label, error.what());
    } catch (...) {
        qWarning("Paxlume %s failed", label);
    }
}

inline void spawn(QCoro::Task<void> task, const char *label)
{
    // QCoro starts the body at once, and dropping the returned task does not stop it. Exceptions
    // must end in spawnBody, as nobody awaits the result.
    spawnBody(std::move(task), label);
}

} // namespace paxlume::control_shim
