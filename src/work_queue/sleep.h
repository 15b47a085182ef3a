// How a worker sleeps, and how another thread wakes it. Two backends, a file each: the queue's
// condition variable (cond_sleep.cpp), and epoll (epoll_sleep.cpp), for a queue whose home has
// it open: a wake alarm, or a queue that watches descriptors. The worker's loop asks sleep_until()
// alone, which also lets go of the wake lock in the one order that keeps the device held; every
// caller holds the queue's mutex.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "plinth.h"
#include "work_queue/counters.h"
#include "work_queue/deadlines.h"
#include "work_queue/epoll_sleep.h"
#include "work_queue/home.h"
#include "work_queue/queue_wake_lock.h"
#include "work_queue/trace.h"

namespace plinth {

// Waits on the queue's condition variable until `earliest` on the queue's clock (kNoDeadline:
// until woken), and says why it returned (wake_cause, counters.h). Called and returns with q->lock
// held.
unsigned cond_sleep(work_queue *q, int64_t earliest);

static inline bool sleeps_on_epoll(const queue_home *h)
{
    return h != nullptr && h->ep.open();
}

// Its timer is a wake alarm, which wakes the device for the earliest deadline.
static inline bool sleeps_on_alarm(const queue_home *h)
{
    return sleeps_on_epoll(h) && h->ep.alarm;
}

// The worker's one sleep, until `earliest` or until woken. `h` is the queue's home, or null.
// While it sleeps, the home says until when (see wake_for).
//
// On a queue that holds the device (WQ_FLAG_WAKE_LOCK, or a wake alarm) the rule is: while a work
// is outstanding, at every moment the wake lock, a wakeup source, or an alarm set at or before
// the earliest deadline holds the device. So the next holder is in place before the last one
// lets go: the alarm is set first, then the lock is let go of, then the wait begins, whose
// epoll_wait ends the wakeup source of the event that woke the worker. A suspend that begins
// anywhere in between finds the alarm set.
//  - On a wake alarm the lock is let go of before every sleep that follows an acquire (`owed`):
//    schedulings from other threads acquire it, a callback's own scheduling does not (the
//    wakeup source covers the worker), so a self-rescheduling work writes nothing per period.
//  - On the condition variable, and in epoll with a timer that wakes nothing, nothing but the
//    lock holds the device, so it is let go of only when nothing is outstanding, as the worker
//    starts idle and each time it goes idle again. In epoll, only when a release is owed: a
//    watched descriptor wakes the worker with nothing acquired (or with the lock that stands in
//    for its wakeup source, which the callback has returned from).
static inline void sleep_until(work_queue *q, queue_home *h, int64_t earliest)
{
    const bool on_alarm = sleeps_on_alarm(h);
    const bool on_epoll = sleeps_on_epoll(h);
    if (h != nullptr) {
        h->asleep = true;
        h->sleeps_until = earliest;
    }
    trace_sleeps(h);
    if (on_epoll)
        ep_arm(&h->ep, earliest);
    if ((q->flags & WQ_FLAG_WAKE_LOCK) &&
        (on_alarm ? queue_wake_lock_owed(h)
                  : earliest == kNoDeadline && (!on_epoll || queue_wake_lock_owed(h))))
        queue_wake_lock_release(q);
    const unsigned causes = on_epoll ? ep_wait(q, &h->ep) : cond_sleep(q, earliest);
    if (h != nullptr) {
        h->asleep = false;
        count_wakeup(h, causes);
    }
    if (tracing(h))
        trace_wakeup(h, q, causes, on_alarm);
}

// pthread_self() is no system call, unlike gettid(). `thread` is set before the worker first
// takes the queue's mutex, and every caller holds it.
static inline bool on_worker(const work_queue *q)
{
    return pthread_equal(pthread_self(), q->thread) != 0;
}

// A caller on the worker of a queue that sleeps in epoll: the worker looks at its lists before it
// sleeps again, so such a caller does not ring it.
static inline bool wakes_itself(const work_queue *q)
{
    return sleeps_on_epoll(home_of(q)) && on_worker(q);
}

// A caller on the worker of a queue that sleeps on a wake alarm: besides, the alarm's wakeup
// source holds the device until the worker sleeps again, so such a caller does not take the wake
// lock.
static inline bool held_by_alarm(const work_queue *q)
{
    return sleeps_on_alarm(home_of(q)) && on_worker(q);
}

// The worker looks at both lists and the state after every wake-up, whatever woke it. `h` is
// the queue's home, or null.
static inline void wake_worker(work_queue *q, queue_home *h)
{
    if (sleeps_on_epoll(h))
        ep_ring(&h->ep);
    else
        pthread_cond_broadcast(&q->cond);
}

static inline void wake_worker(work_queue *q)
{
    wake_worker(q, home_of(q));
}

// After a scheduling from another thread: wakes the worker for a work just put on `pending`
// (`deadline` 0) or given `deadline`. A worker that sleeps until that deadline or an earlier one
// is left asleep: it wakes in time on its own, and looks at its lists then. On a wake alarm that
// was set for the work alone, the alarm is set for the earliest deadline there is now instead
// (ep_moved). Returns whether it woke the worker (or found it awake). Called with q->lock held;
// `h` is the queue's home, or null (then the worker is always woken).
static inline bool wake_for(work_queue *q, queue_home *h, int64_t deadline)
{
    // Awake (running callbacks, or on its way to sleep): it looks at its lists before it sleeps
    // again, and nothing waits on the condition variable or the doorbell meanwhile, so a burst
    // from another thread costs no broadcast per work. A lock acquired meanwhile is owed a
    // release, which the acquire itself recorded (queue_wake_lock_acquire).
    if (h != nullptr && !h->asleep)
        return true;
    // A deadline is above 0 (a clock's reading plus a delay), so a pending work always wakes it.
    if (h != nullptr && h->asleep && h->sleeps_until != kNoDeadline &&
        deadline >= h->sleeps_until) {
        if (sleeps_on_epoll(h))
            h->sleeps_until = ep_moved(&h->ep, dl_first(&q->delayed)->expire_ns);
        return false;
    }
    wake_worker(q, h);
    return true;
}

} // namespace plinth
