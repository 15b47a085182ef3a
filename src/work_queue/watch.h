// A queue's watches: descriptors its worker polls, each with a work queued when it is ready. See
// watch.cpp.
#pragma once

#include <cstdint>

#include "plinth.h"
#include "work_queue/home.h"

namespace plinth {

// From the worker's sleep (ep_wait), with q->lock held: `watch` is ready with `revents`. Queues
// its work, unless it no longer watches on `q`.
void watch_ready(work_queue *q, work_watch *watch, uint32_t revents);

// As the worker ends, or as a record is started again, with the queue's mutex held and before its
// home `h` (null: none) closes: every watch of the queue watches on none. Their registrations go
// with the epoll set.
void watches_close(queue_home *h);

} // namespace plinth
