#pragma once

#include "core/async/shared_future.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace paxlume {

// Runs one asynchronous job on request, one pass at a time: a request while a pass runs marks
// the job dirty, and one more pass follows however many requests came meanwhile. Passes start on
// a later loop turn, never inside request(). For follow-up work that every change asks for
// (re-syncing a monitor, re-showing notifications), where a queue of one job per request would
// grow without bound.
class CoalescingRunner {
public:
    using Job = std::function<QCoro::Task<void>()>;

    explicit CoalescingRunner(Job job);
    // Passes not started yet are dropped (their futures fail with BrokenPromiseError); a pass
    // that runs finishes on its own.
    ~CoalescingRunner();
    CoalescingRunner(const CoalescingRunner &) = delete;
    CoalescingRunner &operator=(const CoalescingRunner &) = delete;

    // Completes with the end of the pass that serves this request (one that starts after it),
    // with that pass's failure if it failed.
    SharedFuture<void> request();
    bool isRunning() const { return _state->running; }

private:
    struct State {
        Job job;
        bool running = false;
        bool dropped = false;
        std::optional<Completer<void>> next;
    };

    static QCoro::Task<void> _run(std::shared_ptr<State> state);

    std::shared_ptr<State> _state;
};

} // namespace paxlume
