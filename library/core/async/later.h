#pragma once

#include <QCoroTask>

#include <functional>
#include <memory>

namespace paxlume {

// Runs `work` on a later turn of the event loop, after every piece of work posted before it
// (FIFO), and never from inside this call: this is what keeps futures, streams and channels
// from re-entering their callers. The work runs on the calling thread's event loop (each thread
// has its own queue); it needs a QCoreApplication to run.
// A throwing `work` is logged and does not stop the work posted after it.
void postLater(std::function<void()> work);

// Completes on a later turn of the loop, after the work posted before it: long work on the loop
// awaits it between bounded pieces so that timers, sockets and the window get their turn.
QCoro::Task<void> yieldToLoop();

// The way back to one thread's event loop from work running on other threads (a pool's job
// hands its result back to the thread that started it). Copyable; post() may be called from
// any thread.
class LoopHandle {
public:
    // The calling thread's loop.
    static LoopHandle current();

    // Runs `work` on that loop, on a later turn; false when the thread has ended (the work is
    // then dropped here, unrun). Work posted while the thread ends is dropped there, unrun.
    bool post(std::function<void()> work) const;

    struct Inbox;

private:
    explicit LoopHandle(std::shared_ptr<Inbox> inbox);
    std::shared_ptr<Inbox> _inbox;
};

// Runs all work posted on this thread, and whatever that work posts in turn, until none is
// left. Only for tests and the manual scheduler, which stand in for the event loop.
void runPostedWork();

} // namespace paxlume
