// A callback that holds its worker too long says so in the log, once a minute at most per queue.
//
// A run is timed as the dump times it: from when the worker takes the work to when it is done
// with it, a work that its callback queued again at once and that ran again at once counting as
// one run (the worker was held all along). Wall time, on the coarse clock, which the worker
// reads as it takes a work anyway: the reading that ends one run begins the next, so the line
// costs no reading per run beyond those, and none per call of a work run again at once.
//
// 100 ms by default, per queue (work_queue_set_slow_ms):
//  - the kernel's workqueue marks a work item CPU-intensive past 10 ms of CPU, to let other items
//    of its pool run; it counts CPU time, and its pools have many workers. Here a queue has one
//    worker, and a service's callback may well wait 10 ms on a sysfs write or a binder call
//    without being at fault;
//  - the system server has its main Looper log a dispatch of 100 ms or more, and 100 ms is about
//    where a user sees a key press or a light answer late: a run that long delays every work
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

// Whether a run that has held the worker `took_ns` so far is slow. With q->lock held.
static inline bool is_slow(const queue_home *h, int64_t took_ns)
{
    return h->slow_ns != 0 && took_ns >= h->slow_ns;
}

// Whether a slow run that ended at `now` (CLOCK_MONOTONIC_COARSE) is to be said now; one that
// falls within the span of the last line is counted instead. The worker's, with q->lock held.
static inline bool slow_to_say(queue_home *h, int64_t now)
{
    if (h->slow_said && now - h->slow_said_at < kSlowLineSpanNs) {
        h->slow_unsaid++;
        return false;
    }
    h->slow_said = true;
    h->slow_said_at = now;
    return true;
}

// The line, for the run of `w` that slow_to_say() chose, with `more` slow runs not said before
// it. The worker's, with no mutex held (a logger may take its own, or call back in).
static inline void say_slow(const work_queue *q, const work *w, int64_t took_ns,
                            int64_t threshold_ns, uint32_t more)
{
    if (more == 0)
        PLINTH_LOG(ANDROID_LOG_WARN, kWorkQueueTag, PLINTH_FMT_SLOW_RUN, "worker", w->name, q->name,
                   took_ns / kNsPerMs, threshold_ns / kNsPerMs);
    else
        PLINTH_LOG(ANDROID_LOG_WARN, kWorkQueueTag, PLINTH_FMT_SLOW_RUN_MORE, "worker", w->name,
                   q->name, took_ns / kNsPerMs, threshold_ns / kNsPerMs, more);
}

} // namespace plinth
