// The second way a worker sleeps: on a wake alarm, for a queue made with WQ_FLAG_WAKE_ALARM when
// the kernel lets it.
//
// The worker waits in epoll on two descriptors registered with EPOLLWAKEUP: a
// CLOCK_BOOTTIME_ALARM timerfd set for the earliest deadline, which wakes the device from
// suspend, and an eventfd, the queue's `wake_fd`, that other threads write to (wakeup.h). The
// kernel holds a wakeup source from the moment either is ready until the worker calls epoll_wait
// again, that is until every due work has run.
//
// work_queue_init opens the descriptors, so that a queue that cannot have them says why before it
// returns, and hands them to the worker; from then on they are the worker's alone, and it closes
// them as it ends.
#pragma once

#include <cstdint>

#include "plinth.h"
#include "work_queue/clock.h"

namespace plinth {

struct wake_alarm {
    int epoll_fd = -1;
    int timer_fd = -1;
    int wake_fd = -1;
    int64_t armed = kNoDeadline; // what timer_fd is set for
    bool fired = false;          // it expired since: its count must be cleared before a sleep
    bool rang = true;            // the doorbell rang since the wake lock was last released
                                 // (true before the first sleep, which releases it on every queue)
};

// Why a queue cannot sleep on a wake alarm, or null when it can; on success `a` holds the
// descriptors, registered. On failure, alarm_close() lets go of what was opened.
const char *alarm_open(wake_alarm *a);

void alarm_close(wake_alarm *a);

// Sleeps until `earliest` (kNoDeadline: until the doorbell rings), whichever comes first. Called
// and returns with q->lock held, which it lets go of for the wait.
void alarm_sleep(work_queue *q, wake_alarm *a, int64_t earliest);

} // namespace plinth
