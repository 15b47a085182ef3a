// A queue's kernel wake lock (WQ_FLAG_WAKE_LOCK): the name the kernel holds it by, and how many
// queues of the process hold that name. See queue_wake_lock.cpp.
#pragma once

#include "plinth.h"
#include "work_queue/home.h"

namespace plinth {

// At work_queue_init of a WQ_FLAG_WAKE_LOCK queue with a home, before its worker starts: gives
// the queue its lock, whose name it stores in `name`. Logs nothing.
void queue_wake_lock_open(work_queue *q, queue_home *h, char (&name)[PLINTH_NAME_SIZE]);

// Acquires the queue's lock, as a scheduling does, or releases it, as the worker does before it
// sleeps. Called with q->lock held; logs only once the lock's own mutex is let go of.
void queue_wake_lock_acquire(work_queue *q);
void queue_wake_lock_release(work_queue *q);

// What a dump shows of the lock.
struct queue_wake_lock_view {
    char name[PLINTH_NAME_SIZE];
    bool held;       // acquired since the queue last released it
    int open_err;    // of the last acquire: the file could not be opened, else 0
    int write_err;   // of the last acquire: the kernel refused the write, else 0
    const char *why; // the refusal's reason, when write_err is set
};

// False when the queue holds no lock. Called with q->lock held.
bool queue_wake_lock_state(const work_queue *q, queue_wake_lock_view *view);

// As the queue's home closes: its hold no longer counts.
void queue_wake_lock_close(queue_home *h);

} // namespace plinth
