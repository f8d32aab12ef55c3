#pragma once

// Runs a task to completion in a nested event loop (tests only) and hands back its value or
// rethrows its failure. QCoro::waitFor swallows a failure and never returns, so tests that expect
// errors use this instead. A task that has not finished within `timeoutMs` fails the wait with
// std::runtime_error; it keeps running on its own state, never on the caller's stack.

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace paxlume::test {

namespace await_detail {

template <class T>
struct Outcome {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Value> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop *loop = nullptr;
};

template <class T>
QCoro::Task<> capture(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            outcome->value = true;
        } else {
            outcome->value.emplace(co_await task);
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
    if (outcome->loop)
        outcome->loop->quit();
}

} // namespace await_detail

template <class T>
T awaitTask(QCoro::Task<T> task, int timeoutMs = 30'000)
{
    auto outcome = std::make_shared<await_detail::Outcome<T>>();
    auto runner = await_detail::capture(std::move(task), outcome);
    if (!outcome->done) {
        QEventLoop loop;
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        outcome->loop = &loop;
        loop.exec();
        outcome->loop = nullptr;
    }
    if (!outcome->done)
        throw std::runtime_error("the task did not finish in time");
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

} // namespace paxlume::test
