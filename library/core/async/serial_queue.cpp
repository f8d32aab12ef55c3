/*
 * Starts the chain with a completed tail, so the first job waits for no other.
 */
#include "core/async/serial_queue.h"

namespace paxlume {

SerialQueue::SerialQueue()
    : _tail(SharedFuture<void>::completed())
{
}

QCoro::Task<void> SerialQueue::drain() const
{
    return toTask(_tail);
}

} // namespace paxlume
