#pragma once

#include "core/async/shared_future.h"

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace paxlume {

// Runs asynchronous jobs one after another, in the order they were enqueued (storage writes,
// network restarts, monitoring changes). A job starts on a later loop turn once every job
// before it has finished, whatever their outcome; its caller gets that job's own value or
// failure, and a failure never stops the jobs after it.
class SerialQueue {
public:
    SerialQueue();

    // `job` is a callable returning a QCoro::Task; it is invoked only when the job's turn comes.
    // The returned task is the job's outcome: await it, or hand it to spawn().
    template <typename Job>
    auto run(Job job) -> QCoro::Task<typename std::invoke_result_t<Job &>::value_type>
    {
        using T = typename std::invoke_result_t<Job &>::value_type;
        Completer<void> finished;
        auto previous = std::exchange(_tail, finished.future());
        ++*_pending;
        return runAfter<T, Job>(std::move(previous), std::move(job), std::move(finished), _pending);
    }

    // Completes once every job enqueued before the call has finished. Never fails.
    QCoro::Task<void> drain() const;

    // True when no enqueued job is waiting or running.
    bool isIdle() const { return *_pending == 0; }

private:
    template <typename T, typename Job>
    static QCoro::Task<T> runAfter(SharedFuture<void> previous, Job job, Completer<void> finished,
        std::shared_ptr<int> pending)
    {
        co_await previous; // settled only by complete(): never throws
        std::exception_ptr failure;
        std::optional<detail::FutureValue<T>> value;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await job();
                value.emplace();
            } else {
                value.emplace(co_await job());
            }
        } catch (...) {
            failure = std::current_exception();
        }
        --*pending;
        finished.complete();
        if (failure)
            std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<T>)
            co_return std::move(*value);
    }

    SharedFuture<void> _tail;
    // Shared with running jobs, which may outlive the queue.
    std::shared_ptr<int> _pending = std::make_shared<int>(0);
};

} // namespace paxlume
