// What a queue keeps beyond its record: the worker's sleep (its epoll sleep, and why a queue that
// asked for one has none), the queue's hold on its kernel wake lock, its watches, and what its
// dump shows of the running work. See home.cpp.
#pragma once

#include <cstdint>

#include "plinth.h"
#include "work_queue/epoll_sleep.h"

namespace plinth {

// Live queues that have a home. Past them a WQ_FLAG_WAKE_LOCK, WQ_FLAG_WAKE_ALARM or
// WQ_FLAG_WATCH queue is refused (work_queue_init fails with EAGAIN); a queue with none of them
// runs without one, and its dump says what it lacks.
inline constexpr int kMaxHomes = 4096;

// What a scheduling reads (the owner, the sleep, the lock) on the first cache line, what the
// worker writes at every run (the running work, its counters) from the second on, so that a
// burst from another thread does not pull the scheduler's line away from the worker at every
// work. A home never shares a line with another queue's.
struct alignas(64) queue_home {
    const work_queue *q; // the owner, null when free; read atomically
    // The worker's sleep.
    epoll_sleep ep;             // its descriptors open: the worker sleeps on the wake alarm
    const char *alarm_fallback; // why a WQ_FLAG_WAKE_ALARM queue sleeps on no alarm, else null
    const char *watch_fallback; // why a WQ_FLAG_WATCH queue cannot watch, else null
    // Under the queue's mutex: from the moment the worker decides to sleep until it has the
    // mutex back, `asleep` is set and `sleeps_until` is the deadline it wakes at on its own
    // (kNoDeadline: none). A scheduling for a later deadline then wakes nobody (sleep.h).
    bool asleep;
    int64_t sleeps_until;
    // The queue's kernel wake lock (queue_wake_lock.cpp), under the queue's mutex.
    int lock;          // its name's entry; -1: no lock
    bool held;         // acquired since the queue last released it
    bool owed;         // the worker owes a release: set by every acquire (and at the start)
    unsigned reported; // refusals and open failures already logged
    int open_err;      // of the last write: its file could not be opened, else 0
    int write_err;     // of the last write: the kernel refused it, else 0
    int last_write;    // what the last hold or release did (queue_wake_lock.h)
    // For the dump, written by the worker under the queue's mutex.
    alignas(64) const work *running; // the work whose callback executes, else null
    int64_t running_since;           // CLOCK_MONOTONIC_COARSE, when the worker took it
    // The queue's slices (trace.h): whether it writes them, set before its worker starts; the
    // process's id they carry; whether the worker's slice of its wake-up is open (the worker's).
    bool trace;
    bool awake_traced;
    int32_t trace_pid;
    // Under the queue's mutex: a run this long (ns; 0: never) is slow (slow.h); when the worker
    // last said one (CLOCK_MONOTONIC_COARSE), and the slow runs it has not said since.
    int64_t slow_ns;
    bool slow_said;
    int64_t slow_said_at;
    uint32_t slow_unsaid;
    // What the queue has done (counters.h), under the queue's mutex.
    work_queue_counters counters;
    // The queue's watches (watch.cpp), under the queue's mutex.
    node watches;          // their `link`s
    bool no_wakeup_logged; // the line that CAP_BLOCK_SUSPEND is missing
};

// At work_queue_init, with q->lock held and the condition variable initialised: gives the queue
// a home, or returns null when every home is taken. A record started again without its queue
// having died gives up its former home first.
queue_home *home_open(work_queue *q);

// The queue's home, or null when it has none: constant time, no lock of ours. Called with
// q->lock held (or before the worker starts), under which the home stays the queue's.
queue_home *home_of(const work_queue *q);

// The home's place in the table, which no other live queue's home has: the cookie of the queue's
// asynchronous slices (trace.h).
int32_t home_cookie(const queue_home *h);

// Once the queue is dead (or never started), with q->lock held: closes the wake alarm and gives
// the home back. Whatever the home holds of the wake lock has been given up first
// (queue_wake_lock_close).
void home_close(work_queue *q);

} // namespace plinth
