// A queue's kernel wake lock (WQ_FLAG_WAKE_LOCK): the name the kernel holds it by, and who else
// in the process holds that name. See queue_lock.cpp.
#pragma once

#include "plinth.h"

namespace plinth {

// More live WQ_FLAG_WAKE_LOCK queues than this and work_queue_init fails with EAGAIN.
inline constexpr int kMaxWakeLockQueues = 4096;

// At work_queue_init of a WQ_FLAG_WAKE_LOCK queue, before its worker starts: gives the queue its
// lock, whose name it stores in `name`. False when kMaxWakeLockQueues queues already have one.
// Logs nothing.
bool queue_lock_open(work_queue *q, char (&name)[PLINTH_NAME_SIZE]);

// Acquires (`acquire`, as a scheduling does) or releases the queue's lock. Called with q->lock
// held; logs only once the library's own table is let go of.
void queue_lock_hold(work_queue *q, bool acquire);

// What a dump shows of the lock.
struct queue_lock_view {
    char name[PLINTH_NAME_SIZE];
    bool held;     // acquired since the queue last released it
    int open_err;  // of the last acquire: the file could not be opened, else 0
    int write_err; // of the last acquire: the kernel refused the write, else 0
    const char *why; // the refusal's reason, when write_err is set
};

// False when the queue holds no lock of ours (never opened, or closed).
bool queue_lock_state(const work_queue *q, queue_lock_view *view);

// Once the queue is dead (or never started): its hold no longer counts.
void queue_lock_close(work_queue *q);

} // namespace plinth
