/*
 * Sets two glibc allocator thresholds once per process; with any other C library the function does
 * nothing.
 */
#include "core/services/transfer/stream_memory.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace paxlume {

namespace {

constexpr int kMmapThresholdBytes = 1024 * 1024;
constexpr int kTrimThresholdBytes = 8 * 1024 * 1024;

} // namespace

void keepStreamBuffersResident()
{
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        // Setting either value also ends glibc's own adjustment of the mmap threshold.
        mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
        mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
    });
#endif
}

} // namespace paxlume
