#pragma once

#include "core/async/scheduler.h"
#include "core/async/shared_future.h"

#include <QCoroTask>

#include <stdexcept>
#include <string>

namespace paxlume {

class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(qint64 timeoutMs)
        : std::runtime_error("Timed out after " + std::to_string(timeoutMs) + " ms.")
        , _timeoutMs(timeoutMs)
    {
    }
    qint64 timeoutMs() const { return _timeoutMs; }

private:
    qint64 _timeoutMs;
};

// Gives the task's value or failure, or fails with TimeoutError when `timeoutMs` passes first.
// QCoro tasks cannot be cancelled: after a time-out the task runs on and its outcome is
// discarded, so work that must stop has to be stopped by the caller.
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, qint64 timeoutMs, Scheduler &scheduler)
{
    Completer<T> outcome;
    auto future = outcome.future();
    auto timer = scheduler.schedule(timeoutMs,
        [outcome, timeoutMs] { outcome.fail(std::make_exception_ptr(TimeoutError(timeoutMs))); });
    detail::settleFrom(std::move(task), std::move(outcome));
    return detail::awaitWhileHolding(std::move(future), std::move(timer));
}

} // namespace paxlume
