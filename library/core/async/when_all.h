#pragma once

#include <QCoroTask>

#include <exception>
#include <optional>
#include <vector>

namespace paxlume {

// Waits for every task (they already run: QCoro tasks start eagerly) and gives their values in
// the order of `tasks`. When some fail, it still waits for all, then rethrows the failure of the
// first failed task in that order; the other failures are dropped.
template <typename T>
QCoro::Task<std::vector<T>> whenAll(std::vector<QCoro::Task<T>> tasks)
{
    std::vector<std::optional<T>> values(tasks.size());
    std::exception_ptr firstFailure;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        try {
            values[i].emplace(co_await tasks[i]);
        } catch (...) {
            if (!firstFailure)
                firstFailure = std::current_exception();
        }
    }
    if (firstFailure)
        std::rethrow_exception(firstFailure);
    std::vector<T> results;
    results.reserve(values.size());
    for (auto &value : values)
        results.push_back(std::move(*value));
    co_return results;
}

QCoro::Task<void> whenAll(std::vector<QCoro::Task<void>> tasks);

} // namespace paxlume
