// A queue's watches: descriptors its worker polls, each with a work queued when it is ready. See
// watch.cpp.
#pragma once

#include <cstdint>

#include "plinth.h"
#include "work_queue/home.h"

namespace plinth {

// Bits of a watch's `events` that the library keeps for itself, above the caller's choices.
// Written under the queue's mutex, atomically: a start on another queue reads them too.
inline constexpr uint32_t kWatchStandIn = 0x01000000u;    // registered without CAP_BLOCK_SUSPEND:
                                                          // the queue's wake lock stands in
inline constexpr uint32_t kWatchHangUpSaid = 0x02000000u; // its hang-up line was logged
inline constexpr uint32_t kWatchStopping = 0x04000000u;   // a stop from another thread waits
inline constexpr uint32_t kWatchOwn = kWatchStandIn | kWatchHangUpSaid | kWatchStopping;

// A watch's events, its own bits among them.
static inline uint32_t watch_events(const work_watch *watch)
{
    return __atomic_load_n(&watch->events, __ATOMIC_RELAXED);
}

// Whether a watch asks for its descriptor to keep the device awake, on queue `q`.
bool wants_wakeup(const work_queue *q, uint32_t events);

// From the worker's sleep (ep_wait), with q->lock held: `watch` is ready with `revents`. Queues
// its work, unless it no longer watches on `q`.
void watch_ready(work_queue *q, work_watch *watch, uint32_t revents);

// As the worker ends, or as a record is started again, with the queue's mutex held and before its
// home `h` (null: none) closes: every watch of the queue watches on none. Their registrations go
// with the epoll set.
void watches_close(queue_home *h);

// Builds the worker's epoll set anew (ep_fresh), with the timer, the doorbell and the queue's
// live watches, and closes the old one with whatever stale registration it held. The calling
// thread's CAP_BLOCK_SUSPEND decides each watch's wakeup source again. Called with q->lock held,
// by the worker before it polls, or from one of its callbacks; wakes the stops that wait for it.
void watches_rebuild(work_queue *q, queue_home *h);

} // namespace plinth
