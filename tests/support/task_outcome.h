/*
 * observe() starts a task and returns a shared record, waitDone() turns the event loop until that
 * record is done or time runs out, and the test then reads the value or failure from it.
 */
#pragma once

// Temporary: starts a task and records its outcome, until the async toolkit's test helpers are
// available.

#include <QCoro/QCoroTask>
#include <QString>
#include <QTest>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace paxlume::test {

template <typename T>
struct Outcome {
    bool done = false;
    // A void task stores a monostate, so a filled value means normal completion for every T.
    std::conditional_t<std::is_void_v<T>, std::optional<std::monostate>, std::optional<T>> value;
    std::exception_ptr failure;

    bool succeeded() const { return done && !failure; }
    bool failed() const { return done && failure; }
    QString failureText() const
    {
        if (!failure)
            return {};
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            return QString::fromUtf8(error.what());
        } catch (...) {
            return QStringLiteral("unknown failure");
        }
    }
    void rethrow() const
    {
        if (failure)
            std::rethrow_exception(failure);
    }
};

namespace detail {
// The coroutine holds its own shared_ptr, so a task that outlasts waitDone() still writes to a
// live record.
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
    // Set last, so whoever sees done also finds the value or failure in place.
    outcome->done = true;
}
} // namespace detail

template <typename T>
std::shared_ptr<Outcome<T>> observe(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<Outcome<T>>();
    detail::observeInto(std::move(task), outcome);
    return outcome;
}

template <typename T>
bool waitDone(const std::shared_ptr<Outcome<T>> &outcome, int timeoutMs = 10'000)
{
    return QTest::qWaitFor([&] { return outcome->done; }, timeoutMs);
}

} // namespace paxlume::test
