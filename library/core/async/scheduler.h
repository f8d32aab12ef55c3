#pragma once

// One-shot timers behind an interface, so that code with time-outs and expiries can be run in
// tests on a ManualScheduler, where two minutes pass in one call and no real time.

#include "core/async/clock.h"
#include "core/async/shared_future.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace paxlume {

// A scheduled callback. Move-only; cancels the timer when destroyed, so a member handle stops
// its timer together with its owner.
class [[nodiscard]] TimerHandle {
public:
    class Entry {
    public:
        virtual ~Entry() = default;
        virtual void cancel() = 0;
        virtual bool isPending() const = 0;
    };

    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<Entry> entry)
        : _entry(std::move(entry))
    {
    }
    TimerHandle(TimerHandle &&other) noexcept = default;
    TimerHandle &operator=(TimerHandle &&other) noexcept;
    TimerHandle(const TimerHandle &) = delete;
    TimerHandle &operator=(const TimerHandle &) = delete;
    ~TimerHandle() { cancel(); }

    // The callback will not run (a no-op once it ran).
    void cancel();
    // Scheduled, and neither fired nor cancelled yet.
    bool isPending() const { return _entry && _entry->isPending(); }

private:
    std::shared_ptr<Entry> _entry;
};

class Scheduler {
public:
    virtual ~Scheduler() = default;

    // The clock that this scheduler's delays are measured against.
    virtual const Clock &clock() const = 0;

    // Runs `callback` once, on a loop turn at least `delayMs` from now (negative counts as 0),
    // unless the handle is cancelled or destroyed first. Timers due at the same time fire in
    // the order they were scheduled.
    virtual TimerHandle schedule(qint64 delayMs, std::function<void()> callback) = 0;
};

// Completes after `delayMs`. Fails with BrokenPromiseError if the scheduler is destroyed first.
QCoro::Task<void> delay(Scheduler &scheduler, qint64 delayMs);

// Real timers on the event loop of the thread the scheduler lives on, which alone may schedule
// (precise timers: a coarse one may be 5 % late).
class QtScheduler final : public QObject, public Scheduler {
public:
    explicit QtScheduler(const Clock &clock = Clock::system(), QObject *parent = nullptr);
    ~QtScheduler() override;

    const Clock &clock() const override { return _clock; }
    TimerHandle schedule(qint64 delayMs, std::function<void()> callback) override;

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    class QtEntry;
    friend class QtEntry;

    const Clock &_clock;
    std::map<int, std::shared_ptr<QtEntry>> _entries;
};

// Timers for tests: time moves only when advanceMs() says so.
class ManualScheduler final : public Scheduler {
public:
    // With a clock of its own (ManualClock's default start), or driving `clock`.
    ManualScheduler();
    explicit ManualScheduler(ManualClock &clock);
    ~ManualScheduler() override;

    const Clock &clock() const override { return *_clock; }
    ManualClock &manualClock() { return *_clock; }
    TimerHandle schedule(qint64 delayMs, std::function<void()> callback) override;

    // Moves the clock forward by `deltaMs`, stopping at each timer that falls due on the way
    // (in due order): the clock is set to the timer's due time, its callback runs, then all
    // posted work runs (runPostedWork), so that a coroutine the timer resumes goes on before the
    // next timer; timers started on the way fire too when they fall due within the window.
    // advanceMs(0) fires what is due now. Call it from the test, never from a coroutine.
    void advanceMs(qint64 deltaMs);

    int pendingTimerCount() const;
    std::optional<qint64> nextDueMs() const;

private:
    class ManualEntry;
    struct Timers;

    std::unique_ptr<ManualClock> _ownClock;
    ManualClock *_clock;
    std::shared_ptr<Timers> _timers;
};

} // namespace paxlume
