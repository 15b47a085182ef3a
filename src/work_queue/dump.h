// What work_queue_dump shows of a live queue beyond its record: why a wake alarm fell back, and
// the work whose callback executes. Kept in a fixed table, one slot per live queue, found by the
// queue's address (dump.cpp): nothing is allocated, and the record's layout is untouched.
#pragma once

#include <cstdint>

#include "plinth.h"

namespace plinth {

struct queue_view {
    const work_queue *q;        // null: the slot is free
    const char *alarm_fallback; // why a WQ_FLAG_WAKE_ALARM queue sleeps on no alarm, else null
    const work *running;        // the work whose callback executes, else null
    int64_t running_since;      // CLOCK_MONOTONIC_COARSE, when the worker took it
};

// At work_queue_init, before the worker starts, with q->lock held. Past the table's size a
// queue has no slot, and its dump says so.
void view_open(const work_queue *q, const char *alarm_fallback);

// The worker's own slot, looked up once as it starts, with q->lock held; null when it has none.
queue_view *view_of(const work_queue *q);

// Once the queue is dead (or never started), with q->lock held.
void view_close(const work_queue *q);

} // namespace plinth
