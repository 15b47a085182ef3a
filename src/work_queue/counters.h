// What a queue has done since it started (struct work_queue_counters in plinth.h), kept in its
// home under the queue's mutex by the worker as it runs, takes due works and wakes, and by the
// wake lock's holds. Each is a few additions at a moment the mutex is held anyway; the only clock
// readings are the run's (taken for the dump and the slow line already) and two per hold of the
// wake lock, whose writes are system calls of their own.
#pragma once

#include <cstdint>
#include <cstring>

#include "plinth.h"
#include "work_queue/clock.h"
#include "work_queue/home.h"

namespace plinth {

// A run of `w` that took `took_ns`, `slow` or not (slow.h). With q->lock held.
static inline void count_run(queue_home *h, const work *w, int64_t took_ns, bool slow)
{
    work_queue_counters &c = h->counters;
    c.runs++;
    c.run_time_ns += took_ns;
    if (took_ns > c.run_longest_ns || c.runs == 1) {
        c.run_longest_ns = took_ns;
        memcpy(c.run_longest, w->name, sizeof(c.run_longest));
    }
    c.slow_runs += slow;
}

// A delayed work taken as due, `late_ns` after its deadline on the queue's clock. With q->lock
// held.
static inline void count_due(queue_home *h, int64_t late_ns)
{
    work_queue_counters &c = h->counters;
    if (c.due == 0 || late_ns > c.due_latest_ns)
        c.due_latest_ns = late_ns;
    c.due++;
    int bucket = 0;
    if (late_ns >= 0) {
        bucket = 1;
        for (int64_t bound = kNsPerMs; late_ns >= bound && bucket < WORK_QUEUE_LATE_BUCKETS - 1;
             bound *= 10)
            bucket++;
    }
    c.due_late[bucket]++;
}

// Why the worker's sleep ended. With q->lock held.
enum wake_cause : unsigned {
    kWokenByTimer = 1u << 0,
    kWokenByCall = 1u << 1,
    kWokenByWatch = 1u << 2,
    // Its wait was interrupted: the worker takes no signal, so the freezer's, as a suspend
    // ends (the wait that was frozen returns EINTR when thawed), or a debugger's stop. Counted
    // as a wake-up of no cause; the trace names it.
    kWokenByInterrupt = 1u << 3,
};

static inline void count_wakeup(queue_home *h, unsigned causes)
{
    work_queue_counters &c = h->counters;
    c.wakeups++;
    c.woken_by_timer += (causes & kWokenByTimer) != 0;
    c.woken_by_call += (causes & kWokenByCall) != 0;
    c.woken_by_watch += (causes & kWokenByWatch) != 0;
}

// The wake lock: an acquire write (`begins`: while not held), or the end of a hold. With
// q->lock held.
static inline void count_acquire(queue_home *h, bool begins)
{
    work_queue_counters &c = h->counters;
    c.lock_acquires++;
    if (begins) {
        c.lock_holds++;
        c.lock_held_since_ns = get_current_nano_time(CLOCK_BOOTTIME);
    }
}

static inline void count_release(queue_home *h)
{
    work_queue_counters &c = h->counters;
    if (c.lock_held_since_ns == 0)
        return;
    const int64_t held = get_current_nano_time(CLOCK_BOOTTIME) - c.lock_held_since_ns;
    c.lock_held_ns += held;
    if (held > c.lock_longest_ns)
        c.lock_longest_ns = held;
    c.lock_held_since_ns = 0;
}

} // namespace plinth
