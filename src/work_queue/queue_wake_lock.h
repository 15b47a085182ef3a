// A queue's kernel wake lock (WQ_FLAG_WAKE_LOCK): the name the kernel holds it by, and how many
// queues of the process hold that name. See queue_wake_lock.cpp.
#pragma once

#include "plinth.h"
#include "work_queue/home.h"

namespace plinth {

// At work_queue_init of a WQ_FLAG_WAKE_LOCK queue with a home, before its worker starts: gives
// the queue its lock, whose name it stores in `name`. Logs nothing.
void queue_wake_lock_open(work_queue *q, queue_home *h, char (&name)[PLINTH_NAME_SIZE]);

// Acquires the queue's lock, as a scheduling does, and in the same step records that the worker
// owes a release (queue_wake_lock_owed): no path can do one without the other. Called with
// q->lock held; logs only once the lock's own mutex is let go of.
void queue_wake_lock_acquire(work_queue *q);

// Releases it, as the worker does before it sleeps, and clears what was owed. Called with q->lock
// held.
void queue_wake_lock_release(work_queue *q);

// Whether anything acquired the lock since the worker last released it (true before the first
// release). Called with q->lock held; `h` is the queue's home.
bool queue_wake_lock_owed(const queue_home *h);

// What the queue's last acquire or release wrote (queue_home::last_write).
enum : int {
    kNothingWritten = 0, // neither yet: the worker releases as it first sleeps
    kAcquireWritten,
    kReleaseWritten,
    kReleaseShared, // let go of, but not written: another live queue of its name holds it
};

// What a dump shows of the lock.
struct queue_wake_lock_view {
    char name[PLINTH_NAME_SIZE];
    bool held;       // acquired since the queue last released it
    int last_write;  // kNothingWritten...
    int open_err;    // of the last write: its file could not be opened, else 0
    int write_err;   // of the last write: the kernel refused it, else 0
    const char *why; // the refusal's reason, when write_err is set
};

// False when the queue holds no lock. Called with q->lock held.
bool queue_wake_lock_state(const work_queue *q, queue_wake_lock_view *view);

// As the worker ends, or as a record is started again: the queue gives up its hold, and the
// kernel's lock is released when no other live queue of its name holds it; the queue no longer
// counts for its name. Works left on a dead queue's `delayed` never run, so the hold protects
// nothing. Called with q->lock held, before the home closes; logs as an acquire does.
void queue_wake_lock_close(work_queue *q);

} // namespace plinth
