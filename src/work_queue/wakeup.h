// How a thread other than the worker wakes it. A worker sleeps either on the queue's condition
// variable or, on a queue whose worker sleeps on a wake alarm, in epoll, where an eventfd
// (`wake_fd`) is its doorbell. Every caller holds the queue's mutex, under which the worker
// changes `wake_fd` too.
#pragma once

#include <cstdint>
#include <pthread.h>
#include <unistd.h>

#include "plinth.h"

namespace plinth {

static inline bool sleeps_on_alarm(const work_queue *q)
{
#if defined(__LP64__)
    return q->wake_fd >= 0;
#else
    (void)q;
    return false;
#endif
}

static inline void set_wake_fd(work_queue *q, int fd)
{
#if defined(__LP64__)
    q->wake_fd = fd;
#else
    (void)q;
    (void)fd;
#endif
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
    return sleeps_on_alarm(q) && on_worker(q);
}

// The worker looks at both lists and the state after every wake-up, whatever woke it.
static inline void wake_worker(work_queue *q)
{
#if defined(__LP64__)
    if (q->wake_fd >= 0) {
        const uint64_t one = 1;
        // Cannot fail short of a counter at its maximum, which the worker drains on every wake.
        (void)!write(q->wake_fd, &one, sizeof(one));
        return;
    }
#endif
    pthread_cond_broadcast(&q->cond);
}

} // namespace plinth
