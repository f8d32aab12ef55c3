#pragma once

// Helpers for tests of coroutine code: start a task, let the loop (or runPostedWork) move it on,
// then look at what it gave, value or failure, without QCoro::waitFor (which never returns for
// a task that throws).

#include "core/async/later.h"
#include "core/async/spawn.h"

#include <QCoroTask>
#include <QString>
#include <QTest>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace paxlume::test {

// `co_await laterTurn()` resumes on a later turn of the event loop (through postLater): fakes
// answer there, as the real services do, never from inside the call.
struct LaterTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        postLater([handle] { handle.resume(); });
    }
    void await_resume() const noexcept { }
};

inline LaterTurn laterTurn()
{
    return {};
}

template <typename T>
struct Outcome {
    bool done = false;
    std::conditional_t<std::is_void_v<T>, std::optional<std::monostate>, std::optional<T>> value;
    std::exception_ptr failure;

    bool succeeded() const { return done && !failure; }
    bool failed() const { return done && failure; }
    QString failureText() const { return failure ? describeFailure(failure) : QString(); }

    // Rethrows the failure as its own type, for QVERIFY_THROWS_EXCEPTION or a catch.
    void rethrow() const
    {
        if (failure)
            std::rethrow_exception(failure);
    }
};

// The failure as an E (or a subclass of it), or none when the task did not fail with one.
template <typename E, typename T>
std::optional<E> failureAs(const Outcome<T> &outcome)
{
    try {
        outcome.rethrow();
    } catch (const E &error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

namespace detail {
template <typename T>
QCoro::Task<void> observeInto(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            outcome->value.emplace();
        } else {
            outcome->value.emplace(co_await task);
        }
    } catch (...) {
        outcome->failure = std::current_exception();
    }
    outcome->done = true;
}
} // namespace detail

// Lets `task` run and records its outcome in the returned object.
template <typename T>
std::shared_ptr<Outcome<T>> observe(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<Outcome<T>>();
    detail::observeInto(std::move(task), outcome);
    return outcome;
}

// Runs the event loop (bounded) until the observed task has finished.
template <typename T>
bool waitDone(const std::shared_ptr<Outcome<T>> &outcome, int timeoutMs = 5000)
{
    return QTest::qWaitFor([&] { return outcome->done; }, timeoutMs);
}

// Runs the event loop (bounded) until `task` has finished; gives its value or rethrows its
// failure as its own type. A task that does not finish in time fails with std::runtime_error.
template <typename T>
T awaitResult(QCoro::Task<T> task, int timeoutMs = 5000)
{
    const auto outcome = observe(std::move(task));
    if (!waitDone(outcome, timeoutMs))
        throw std::runtime_error("the task did not finish in time");
    outcome->rethrow();
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

} // namespace paxlume::test
