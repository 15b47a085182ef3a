// The second way a worker sleeps (sleep.h): on a wake alarm, for a queue made with
// WQ_FLAG_WAKE_ALARM when the kernel lets it. The only file that knows epoll, timerfd and eventfd.
//
// The worker waits in epoll on two descriptors registered with EPOLLWAKEUP: a
// CLOCK_BOOTTIME_ALARM timerfd set for the earliest deadline, which wakes the device from
// suspend, and an eventfd, the doorbell, that other threads ring (ep_ring). The kernel holds a
// wakeup source from the moment either is ready until the worker calls epoll_wait again, that is
// until every due work has run.
//
// work_queue_init opens the descriptors into the queue's home (home.h), so that a queue that
// cannot have them says why before it returns; the worker sleeps on them, other threads ring the
// doorbell under the queue's mutex, and they are closed with the home when the worker ends.
#pragma once

#include <cstdint>

#include "plinth.h"
#include "work_queue/clock.h"

namespace plinth {

struct epoll_sleep {
    int epoll_fd = -1; // -1: the worker sleeps on its condition variable
    int timer_fd = -1;
    int doorbell_fd = -1;
    int64_t armed = kNoDeadline; // what timer_fd is set for
    // While the worker sleeps: the earliest deadline it knows of besides the one `armed` is
    // for, or one before it (kNoDeadline: none). Never later than the true one, so a deadline
    // moved away from `armed` (ep_moved) never sets the alarm past a work.
    int64_t then = kNoDeadline;
    bool expired = false; // since it was set: its count must be cleared before a sleep

    bool open() const { return epoll_fd >= 0; }
};

// Why a queue cannot sleep on a wake alarm, or null when it can; on success `a` holds the
// descriptors, registered. On failure, ep_close() lets go of what was opened.
const char *ep_open(epoll_sleep *a);

void ep_close(epoll_sleep *a);

// Wakes the worker from another thread. Called with the queue's mutex held.
void ep_ring(epoll_sleep *a);

// Before a sleep: sets the alarm for `earliest` (kNoDeadline: disarms it); `then` is the earliest
// deadline of the other delayed works (ties included), or kNoDeadline. From here on the alarm
// holds the device for the work due at `earliest`. Called with the queue's mutex held.
void ep_arm(epoll_sleep *a, int64_t earliest, int64_t then);

// Sleeps until the alarm fires or the doorbell rings. The epoll_wait ends the wakeup source of
// the event that last woke the worker. Called and returns with q->lock held, which it lets go of
// for the wait.
void ep_wait(work_queue *q, epoll_sleep *a);

// While the worker sleeps until a->armed, another thread gave a work `deadline`, at or after
// it; `was` is the work's deadline before, 0 when it had none. Sets the alarm later when it was
// set for that work alone, without waking the worker, so that the device is not woken for a
// deadline that no longer exists. Returns the deadline the alarm is set for. Called with the
// queue's mutex held.
int64_t ep_moved(epoll_sleep *a, int64_t deadline, int64_t was);

} // namespace plinth
