// A queue's kernel wake lock (WQ_FLAG_WAKE_LOCK): the name the kernel holds it by, and who else
// in the process holds that name. See queue_lock.cpp.
#pragma once

#include "plinth.h"

namespace plinth {

// At work_queue_init of a WQ_FLAG_WAKE_LOCK queue, before its worker starts: gives the queue its
// lock's name, and logs that name when it is not the queue's own.
void queue_lock_open(work_queue *q);

// Acquires (`acquire`, as a scheduling does) or releases the queue's lock. Called with q->lock
// held.
void queue_lock_hold(work_queue *q, bool acquire);

// For a dump: the lock's name, and whether the queue acquired it since it last released it. False
// when the queue's lock is not counted (no slot), `name` and `held` then left as they were.
bool queue_lock_state(const work_queue *q, char (&name)[PLINTH_NAME_SIZE], bool *held);

// Once the queue is dead (or never started): its hold no longer counts.
void queue_lock_close(work_queue *q);

} // namespace plinth
