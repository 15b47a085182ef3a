// The second way a worker sleeps (sleep.h): in epoll, for a queue made with WQ_FLAG_WAKE_ALARM
// (when the kernel lets it) or WQ_FLAG_WATCH. The only file that knows epoll, timerfd and eventfd.
//
// The worker waits in epoll on a timerfd set for the earliest deadline, on an eventfd, the
// doorbell, that other threads ring (ep_ring), and on the descriptors its queue watches
// (watch.cpp). On a wake alarm the timer is a CLOCK_BOOTTIME_ALARM timerfd, which wakes the
// device from suspend, and the timer and the doorbell are registered with EPOLLWAKEUP: the kernel
// holds a wakeup source from the moment either is ready until the worker calls epoll_wait again,
// that is until every due work has run. A queue that only watches has a timer on its own clock,
// which wakes nothing; its timer and doorbell hold the device only on a queue that holds it
// (WQ_FLAG_WAKE_LOCK), as a wake lock would.
//
// Watched descriptors are registered level-triggered, never one-shot: that is what keeps a
// wakeup source of EPOLLWAKEUP active after epoll_wait has returned the event, until the next
// epoll_wait. The worker calls epoll_wait only with `pending` empty and no callback running, so a
// watch whose work is queued or running is never polled, and is watched again, with no system
// call, as soon as the worker next sleeps.
//
// work_queue_init opens the descriptors into the queue's home (home.h), so that a queue that
// cannot have them says why before it returns; the worker sleeps on them, other threads ring the
// doorbell and watch under the queue's mutex, and they are closed with the home when the worker
// ends.
#pragma once

#include <cstdint>
#include <ctime>

#include "plinth.h"
#include "work_queue/clock.h"

namespace plinth {

struct epoll_sleep {
    int epoll_fd = -1; // -1: the worker sleeps on its condition variable
    int timer_fd = -1;
    int doorbell_fd = -1;
    bool alarm = false;       // the timer is a wake alarm
    bool alarm_wakes = false; // and the kernel has an RTC for it to wake the device by
    uint32_t hold_events = 0; // the timer's and the doorbell's registration
    // Under the queue's mutex: a stop from another thread could not take a registration out
    // (its descriptor was closed first), and waits for the worker to rebuild the set before it
    // next polls (watches_rebuild); `rebuilds` counts the sets built so.
    bool rebuild = false;
    uint32_t rebuilds = 0;
    // Under the queue's mutex: unwatches while the worker sleeps. A batch of events read across
    // one may name a record its caller has freed, and is dropped: the worker polls again, and
    // level-triggered descriptors still ready are reported again.
    uint32_t unwatches = 0;
    int64_t armed = kNoDeadline; // what timer_fd is set for
    bool expired = false;        // since it was set: its count must be cleared before a sleep

    bool open() const { return epoll_fd >= 0; }
};

// Why a queue cannot sleep in epoll with a timer on `clock`, or null when it can; on success `a`
// holds the descriptors, registered. CLOCK_BOOTTIME_ALARM makes a wake alarm, which needs
// CAP_BLOCK_SUSPEND too; `hold` registers the timer and the doorbell with EPOLLWAKEUP (always
// on a wake alarm). On failure, ep_close() lets go of what was opened.
const char *ep_open(epoll_sleep *a, clockid_t clock, bool hold);

void ep_close(epoll_sleep *a);

// Wakes the worker from another thread. Called with the queue's mutex held.
void ep_ring(epoll_sleep *a);

// Before a sleep: sets the alarm for `earliest` (kNoDeadline: disarms it). From here on the alarm
// holds the device for the work due at `earliest`. Called with the queue's mutex held.
void ep_arm(epoll_sleep *a, int64_t earliest);

// Sleeps until the alarm fires, the doorbell rings or a watched descriptor is ready; queues the
// works of the watches that are (watch_ready). The epoll_wait ends the wakeup source of the
// event that last woke the worker. Called and returns with q->lock held, which it lets go of for
// the wait. Says what woke it (wake_cause, counters.h).
unsigned ep_wait(work_queue *q, epoll_sleep *a);

// Adds `fd` to the set `epoll_fd` (the worker's, or a new one being built), level-triggered, for
// `events` (EPOLLIN, EPOLLPRI, EPOLLOUT; errors and hang-ups always), with EPOLLWAKEUP when
// `wakeup`; `watch` comes back with its events. Returns 0 or the kernel's errno. Called with the
// queue's mutex held.
int ep_watch(int epoll_fd, int fd, uint32_t events, bool wakeup, work_watch *watch);

// Takes `fd` out of the set, ending any wakeup source it holds. Returns 0, or the kernel's errno
// when the descriptor was closed first: then a duplicate may keep its file, and so its
// registration, alive. Called with the queue's mutex held.
int ep_unwatch(epoll_sleep *a, int fd);

// Whether the calling thread has CAP_BLOCK_SUSPEND in its effective set: the kernel judges
// EPOLLWAKEUP at each registration by the registering thread's. One system call.
bool ep_may_block_suspend();

// A new set for the worker, with the timer and the doorbell registered as they are in the old
// one: the new descriptor, or -errno. Called with the queue's mutex held.
int ep_fresh(const epoll_sleep *a);

// Makes `fresh` the worker's set, closing the old one and everything registered in it. Called by
// the worker, or from one of its callbacks (never while it waits on the old set), with the
// queue's mutex held.
void ep_replace(epoll_sleep *a, int fresh);

// While the worker sleeps until a->armed, another thread gave a work a deadline at or after it;
// `earliest` is the earliest deadline of the delayed works now, that one included. When the work
// moved was the one the alarm was set for, and no other has its deadline, the alarm is set later,
// to `earliest`, without waking the worker, so that the device is not woken for a deadline that
// no longer exists. Returns the deadline the alarm is set for. Called with the queue's mutex held.
int64_t ep_moved(epoll_sleep *a, int64_t earliest);

} // namespace plinth
