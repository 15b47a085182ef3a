// A callback that holds its worker too long says so in the log, once a minute at most per queue.
//
// The threshold is wall time, taken with the coarse clock around each call (two readings of the
// vDSO, no system call). 100 ms by default, per queue (work_queue_set_slow_ms):
//  - the kernel's workqueue marks a work item CPU-intensive past 10 ms of CPU, to let other items
//    of its pool run; it counts CPU time, and its pools have many workers. Here a queue has one
//    worker, and a service's callback may well wait 10 ms on a sysfs write or a binder call
//    without being at fault;
//  - the system server has its main Looper log a dispatch of 100 ms or more, and 100 ms is about
//    where a user sees a key press or a light answer late: a callback that long delays every work
//    behind it by as much.
// A minute between lines keeps a work that is slow at every run (a poll of a sluggish device) to
// one line a minute; the line counts the slow runs it did not say.
#pragma once

#include <cstdint>

#include "log.h"
#include "plinth.h"
#include "work_queue/clock.h"
#include "work_queue/home.h"

namespace plinth {

inline constexpr int32_t kDefaultSlowMs = 100;
inline constexpr int64_t kSlowLineSpanNs = 60 * kNsPerSec;

// After the callback of `w`, which began at `began` (CLOCK_MONOTONIC_COARSE), returned: says
// whether it was slow, at most once a span. The worker's alone, with no mutex held (a logger may
// take its own). Returns the reading it took, which is when the next callback begins.
static inline int64_t after_callback(const work_queue *q, queue_home *h, const work *w,
                                     int64_t began)
{
    const int64_t now = get_current_nano_time(CLOCK_MONOTONIC_COARSE);
    const int64_t slow = __atomic_load_n(&h->slow_ns, __ATOMIC_RELAXED);
    if (slow == 0 || now - began < slow)
        return now;
    if (h->slow_said && now - h->slow_said_at < kSlowLineSpanNs) {
        h->slow_unsaid++;
        return now;
    }
    const uint32_t more = h->slow_unsaid;
    h->slow_said = true;
    h->slow_said_at = now;
    h->slow_unsaid = 0;
    if (more == 0)
        PLINTH_LOG(ANDROID_LOG_WARN, kWorkQueueTag, PLINTH_FMT_SLOW_RUN, "worker", w->name, q->name,
                   (now - began) / kNsPerMs, slow / kNsPerMs);
    else
        PLINTH_LOG(ANDROID_LOG_WARN, kWorkQueueTag, PLINTH_FMT_SLOW_RUN_MORE, "worker", w->name,
                   q->name, (now - began) / kNsPerMs, slow / kNsPerMs, more);
    return now;
}

} // namespace plinth
