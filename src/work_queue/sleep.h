// How a worker sleeps, and how another thread wakes it. Two backends, a file each: the queue's
// condition variable (cond_sleep.cpp), and a wake alarm (alarm.cpp), for a queue whose home has
// one open. The worker's loop asks sleep_until() alone; every caller holds the queue's mutex.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "plinth.h"
#include "work_queue/alarm.h"
#include "work_queue/home.h"

namespace plinth {

// Waits on the queue's condition variable until `earliest` on the queue's clock (kNoDeadline:
// until woken). Called and returns with q->lock held.
void cond_sleep(work_queue *q, int64_t earliest);

static inline bool sleeps_on_alarm(const queue_home *h)
{
    return h != nullptr && h->alarm.open();
}

// The worker's one sleep, until `earliest` or until woken; `then` is the earliest deadline of the
// other delayed works. `h` is the queue's home, or null. While it sleeps, the home says until
// when (see wake_for).
static inline void sleep_until(work_queue *q, queue_home *h, int64_t earliest, int64_t then)
{
    if (h != nullptr) {
        h->asleep = true;
        h->sleeps_until = earliest;
    }
    if (sleeps_on_alarm(h))
        alarm_sleep(q, &h->alarm, earliest, then);
    else
        cond_sleep(q, earliest);
    if (h != nullptr)
        h->asleep = false;
}

// pthread_self() is no system call, unlike gettid(). `thread` is set before the worker first
// takes the queue's mutex, and every caller holds it.
static inline bool on_worker(const work_queue *q)
{
    return pthread_equal(pthread_self(), q->thread) != 0;
}

// A caller on the worker of a queue that sleeps on a wake alarm: the worker looks at its lists
// before it sleeps again, and the alarm's wakeup source holds the device meanwhile, so such a
// caller neither wakes it nor takes the wake lock.
static inline bool wakes_itself(const work_queue *q)
{
    return sleeps_on_alarm(home_of(q)) && on_worker(q);
}

// The worker looks at both lists and the state after every wake-up, whatever woke it. `h` is
// the queue's home, or null.
static inline void wake_worker(work_queue *q, queue_home *h)
{
    if (sleeps_on_alarm(h))
        alarm_ring(&h->alarm);
    else
        pthread_cond_broadcast(&q->cond);
}

static inline void wake_worker(work_queue *q)
{
    wake_worker(q, home_of(q));
}

// After a scheduling from another thread: wakes the worker for a work just put on `pending`
// (`deadline` 0) or given `deadline`, its deadline before being `was` (0: it had none). A
// worker that sleeps until that deadline or an earlier one is left asleep: it wakes in time on
// its own, and looks at its lists then. On a wake alarm that was set for the work alone, the
// alarm is set later instead (alarm_moved). Returns whether it woke the worker (or found it
// awake). Called with q->lock held; `h` is the queue's home, or null (then the worker is always
// woken).
static inline bool wake_for(work_queue *q, queue_home *h, int64_t deadline, int64_t was)
{
    // Awake (running callbacks, or on its way to sleep): it looks at its lists before it sleeps
    // again, and nothing waits on the condition variable or the doorbell meanwhile, so a burst
    // from another thread costs no broadcast per work. On a wake alarm the doorbell also tells
    // the worker that the wake lock may have been acquired since it last let go; the flag says
    // so as a ring would.
    if (h != nullptr && !h->asleep) {
        if (sleeps_on_alarm(h))
            h->alarm.rung_since_release = true;
        return true;
    }
    // A deadline is above 0 (a clock's reading plus a delay), so a pending work always wakes it.
    if (h != nullptr && h->asleep && h->sleeps_until != kNoDeadline &&
        deadline >= h->sleeps_until) {
        if (sleeps_on_alarm(h))
            h->sleeps_until = alarm_moved(&h->alarm, deadline, was);
        return false;
    }
    wake_worker(q, h);
    return true;
}

} // namespace plinth
