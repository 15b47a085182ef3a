// The first way a worker sleeps (sleep.h): on its queue's condition variable, which measures time
// on CLOCK_MONOTONIC.

#include <cerrno>
#include <ctime>

#include "work_queue/clock.h"
#include "work_queue/counters.h"
#include "work_queue/sleep.h"

unsigned plinth::cond_sleep(work_queue *q, int64_t earliest)
{
    if (earliest == kNoDeadline) {
        pthread_cond_wait(&q->cond, &q->lock);
        return kWokenByCall;
    }
    int64_t deadline = earliest;
    // A wake-alarm queue that fell back: its deadlines are CLOCK_BOOTTIME, its condition variable
    // waits on CLOCK_MONOTONIC. The two advance together while the device is awake.
    if (queue_clock(q) != CLOCK_MONOTONIC)
        deadline += get_current_nano_time(CLOCK_MONOTONIC) - get_current_nano_time(CLOCK_BOOTTIME);
    const timespec ts = ns_to_timespec(deadline);
    return pthread_cond_timedwait(&q->cond, &q->lock, &ts) == ETIMEDOUT ? kWokenByTimer
                                                                        : kWokenByCall;
}
