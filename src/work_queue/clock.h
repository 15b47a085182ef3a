// The work queue's time base, in signed 64-bit nanoseconds: CLOCK_MONOTONIC, or CLOCK_BOOTTIME
// on a queue made with WQ_FLAG_WAKE_ALARM (it goes on counting while the device is suspended).
// Deadlines, scans and the worker's timed sleeps of one queue all use its clock.
#pragma once

#include <cstdint>
#include <ctime>

#include "plinth.h"

namespace plinth {

inline constexpr int64_t kNsPerSec = 1000000000;
inline constexpr int64_t kNsPerMs = 1000000;

// The one 10 ms rule: delays from 1 to 9 ms, and negative ones, become kMinDelayMs (0 means at
// once); a delayed work whose deadline is at most kDueWindowNs away is due.
inline constexpr int32_t kMinDelayMs = 10;
inline constexpr int64_t kDueWindowNs = kMinDelayMs * kNsPerMs;
// No deadline: the worker sleeps until woken.
inline constexpr int64_t kNoDeadline = -1;

static inline int64_t timespec_to_ns(const timespec *ts)
{
    return static_cast<int64_t>(ts->tv_sec) * kNsPerSec + static_cast<int64_t>(ts->tv_nsec);
}

static inline timespec ns_to_timespec(int64_t ns)
{
    return timespec{static_cast<time_t>(ns / kNsPerSec), static_cast<long>(ns % kNsPerSec)};
}

// A failed read leaves the zeroed timespec, so it yields 0; neither clock fails on the platforms
// we run on.
static inline int64_t get_current_nano_time(clockid_t clock = CLOCK_MONOTONIC)
{
    timespec ts = {};
    clock_gettime(clock, &ts);
    return timespec_to_ns(&ts);
}

// a + b, held at INT64_MAX rather than overflowing; b >= 0.
static inline int64_t add_saturated(int64_t a, int64_t b)
{
    int64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

static inline clockid_t queue_clock(const work_queue *q)
{
    return (q->flags & WQ_FLAG_WAKE_ALARM) ? CLOCK_BOOTTIME : CLOCK_MONOTONIC;
}

} // namespace plinth
