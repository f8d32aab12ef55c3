#include "core/async/clock.h"

#include <chrono>

namespace paxlume {

const Clock &Clock::system()
{
    static const SystemClock clock;
    return clock;
}

qint64 SystemClock::nowMs() const
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // Floor division, so that times before the epoch round toward negative infinity too.
    qint64 millis = micros / 1000;
    if (micros % 1000 < 0)
        --millis;
    return millis;
}

} // namespace paxlume
