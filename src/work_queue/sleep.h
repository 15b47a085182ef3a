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

// The worker's one sleep, until `earliest` or until woken. `h` is the queue's home, or null.
static inline void sleep_until(work_queue *q, queue_home *h, int64_t earliest)
{
    if (sleeps_on_alarm(h))
        alarm_sleep(q, &h->alarm, earliest);
    else
        cond_sleep(q, earliest);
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

// The worker looks at both lists and the state after every wake-up, whatever woke it.
static inline void wake_worker(work_queue *q)
{
    queue_home *h = home_of(q);
    if (sleeps_on_alarm(h))
        alarm_ring(&h->alarm);
    else
        pthread_cond_broadcast(&q->cond);
}

} // namespace plinth
