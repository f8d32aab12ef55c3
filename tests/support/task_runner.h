#pragma once

// Runs a coroutine to completion from a test. QCoro 0.8's waitFor never returns when the task
// throws; this helper waits on the event loop with a bound, rethrows the task's failure, and
// fails loudly (std::runtime_error) when the task does not finish in time.

#include <QCoroTask>
#include <QTest>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace paxlume::test {

namespace detail {

template <class T> struct TaskOutcome {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool finished = false;
};

template <class T> QCoro::Task<> captureOutcome(QCoro::Task<T> task, TaskOutcome<T> *outcome)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome->value = true;
        } else {
            outcome->value = co_await std::move(task);
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->finished = true;
}

} // namespace detail

template <class T> T runTask(QCoro::Task<T> task, int timeoutMs = 30'000)
{
    detail::TaskOutcome<T> outcome;
    auto runner = detail::captureOutcome(std::move(task), &outcome);
    if (!QTest::qWaitFor([&outcome] { return outcome.finished; }, timeoutMs)) {
        throw std::runtime_error("task did not finish in time");
    }
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*outcome.value);
    }
}

} // namespace paxlume::test
