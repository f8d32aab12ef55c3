#pragma once

class QThreadPool;

namespace paxlume {

// A new thread pool for work handed off the event loop, owned by the application (destroyed
// with it, which waits for the jobs that run) whichever thread asks for it first; without an
// application it lives as long as the process.
QThreadPool *newApplicationThreadPool(int maxThreadCount);

} // namespace paxlume
