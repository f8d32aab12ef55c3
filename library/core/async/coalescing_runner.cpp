/*
 * Folds requests into passes through a shared Completer, `next`: request() creates or joins it and
 * starts _run() if no loop is active, and the loop serves passes until `next` is empty. The loop
 * shares ownership of the State, so it can outlive the runner.
 */
#include "core/async/coalescing_runner.h"

namespace paxlume {

CoalescingRunner::CoalescingRunner(Job job)
    : _state(std::make_shared<State>())
{
    _state->job = std::move(job);
}

CoalescingRunner::~CoalescingRunner()
{
    _state->dropped = true;
    _state->next.reset();
    _state->job = {};
}

SharedFuture<void> CoalescingRunner::request()
{
    if (!_state->next)
        _state->next.emplace();
    auto future = _state->next->future();
    if (!_state->running) {
        _state->running = true;
        _run(_state);
    }
    return future;
}

QCoro::Task<void> CoalescingRunner::_run(std::shared_ptr<State> state)
{
    // A later loop turn: the requester goes on first.
    co_await SharedFuture<void>::completed();
    while (!state->dropped && state->next) {
        // Emptied before the job starts, so three requests made during this pass share one new
        // Completer and get one further pass.
        const Completer<void> pass = *std::exchange(state->next, std::nullopt);
        std::exception_ptr failure;
        try {
            co_await state->job();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            pass.fail(failure);
        else
            pass.complete();
    }
    state->running = false;
}

} // namespace paxlume
