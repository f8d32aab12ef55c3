#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>

namespace paxlume::test {

namespace wait_detail {

template <class T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<T> &result, std::exception_ptr &failure)
{
    try {
        result.emplace(co_await task);
    } catch (...) {
        failure = std::current_exception();
    }
}

inline QCoro::Task<> capture(QCoro::Task<> task, std::exception_ptr &failure)
{
    try {
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
}

} // namespace wait_detail

// Runs the loop until the task ends and gives its result or rethrows its failure. QCoro 0.8's
// own waitFor() never returns when the task throws.
template <class T> T waitForTask(QCoro::Task<T> task)
{
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor(wait_detail::capture(std::move(task), failure));
        if (failure)
            std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        QCoro::waitFor(wait_detail::capture(std::move(task), result, failure));
        if (failure)
            std::rethrow_exception(failure);
        return std::move(*result);
    }
}

} // namespace paxlume::test
