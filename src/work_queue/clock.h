// CLOCK_MONOTONIC in signed 64-bit nanoseconds, the one time base of the work queue: deadlines,
// scans and the worker's timed waits all use it.
#pragma once

#include <cstdint>
#include <ctime>

namespace plinth {

inline constexpr int64_t kNsPerSec = 1000000000;
inline constexpr int64_t kNsPerMs = 1000000;

static inline int64_t timespec_to_ns(const timespec *ts)
{
    return static_cast<int64_t>(ts->tv_sec) * kNsPerSec + static_cast<int64_t>(ts->tv_nsec);
}

// A failed read leaves the zeroed timespec, so it yields 0; the monotonic clock does not fail on
// the platforms we run on.
static inline int64_t get_current_nano_time()
{
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return timespec_to_ns(&ts);
}

} // namespace plinth
