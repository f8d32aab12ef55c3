#pragma once

#include <QCoroTask>

#include <functional>

namespace paxlume {

// Runs `work` on a later turn of the event loop, after every piece of work posted before it
// (FIFO), and never from inside this call: this is what keeps futures, streams and channels
// from re-entering their callers. Loop thread only; needs a QCoreApplication to run.
// A throwing `work` is logged and does not stop the work posted after it.
void postLater(std::function<void()> work);

// Completes on a later turn of the loop, after the work posted before it: long work on the loop
// awaits it between bounded pieces so that timers, sockets and the window get their turn.
QCoro::Task<void> yieldToLoop();

// Runs all posted work, and whatever that work posts in turn, until none is left. Only for
// tests and the manual scheduler, which stand in for the event loop.
void runPostedWork();

} // namespace paxlume
