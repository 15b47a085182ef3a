// A queue's lifecycle and its worker thread.
//
// Each queue has one worker. The worker holds the queue's mutex at all times except while a
// callback runs (then it holds no mutex of ours) and inside its waits on the queue's condition
// variable. Its loop:
//
//   1. Run everything on `pending`, one work at a time, in list order.
//   2. If a stop was requested, end. Stopping is looked at only here, after `pending` has been
//      found empty, so a stop always drains `pending` and never runs `delayed`.
//   3. Scan `delayed` once, in scheduling order. A work whose deadline is at most 10 ms away
//      (or past) is moved to the tail of `pending`, keeping WORK_STATE_DELAYED; the others give
//      the earliest deadline. If anything moved, go to 1.
//   4. Sleep: until the earliest deadline itself, or -- when both lists are empty -- without a
//      deadline, after releasing the queue's wake lock. Scheduling acquires the wake lock under
//      the queue's mutex, which the release and the wait hold too, so no acquisition can slip
//      between them. Whatever ends the sleep, go to 1.
//
// The 10 ms window lets works with nearby deadlines share one wake-up; `delayed` is not sorted,
// so each wake-up costs one pass over it and scheduling stays constant-time.
//
// While a callback executes, its work's `runner` names this worker (set when the work is taken
// off `pending`, cleared when it is settled after the callback, both under both mutexes). That
// is how a synchronous cancel knows there is a callback to wait for, whatever the work's state,
// and how scheduling keeps a work off a second worker.
//
// Lock order is the queue's mutex, then the work's, everywhere in the library.

#include <cerrno>
#include <unistd.h>

#include "log.h"
#include "plinth.h"
#include "work_queue/clock.h"
#include "work_queue/list.h"
#include "work_queue/name.h"

using namespace plinth;

namespace {

constexpr int64_t kDueWindowNs = 10 * kNsPerMs;
constexpr int64_t kNoDeadline = -1;

// Runs the works on `pending` until it is empty. Called and returns with q->lock held.
void run_pending(work_queue *q)
{
    while (!list_empty(&q->pending)) {
        work *w = work_of(q->pending.next);

        pthread_mutex_lock(&w->lock);
        for (;;) {
            node_del_init(&w->entry);
            w->state = WORK_STATE_RUNNING;
            w->runner = q->tid;
            pthread_mutex_unlock(&w->lock);
            pthread_mutex_unlock(&q->lock);

            w->func(w);

            pthread_mutex_lock(&q->lock);
            pthread_mutex_lock(&w->lock);
            w->runner = 0;
            switch (w->state) {
            case WORK_STATE_CANCELING:
                node_del_init(&w->entry);
                pthread_cond_broadcast(&w->cond);
                w->state = WORK_STATE_IDLE;
                break;
            case WORK_STATE_RUNNING:
                w->state = WORK_STATE_IDLE;
                break;
            default:
                // Scheduled again by its callback (or scheduled and cancelled): it keeps its
                // state and its place, and runs in its turn.
                break;
            }
            // Queued again and first in line: run it again with both mutexes still held, as the
            // round trip through the work's mutex would show nobody anything (every caller
            // takes the queue's mutex first).
            if (q->pending.next != &w->entry)
                break;
        }
        pthread_mutex_unlock(&w->lock);
    }
}

// Moves due works from `delayed` to `pending` and returns the earliest deadline left, or
// kNoDeadline when `delayed` holds nothing more. Called with q->lock held.
int64_t collect_due(work_queue *q)
{
    const int64_t now = get_current_nano_time();
    int64_t earliest = kNoDeadline;

    for (node *n = q->delayed.next, *next = n->next; n != &q->delayed; n = next, next = n->next) {
        work *w = work_of(n);
        if (w->expire_ns - now > kDueWindowNs) {
            if (earliest < 0 || w->expire_ns < earliest)
                earliest = w->expire_ns;
        } else {
            node_del(n);
            node_add_tail(&q->pending, n);
        }
    }
    return earliest;
}

void *wq_thread(void *arg) noexcept
{
    auto *q = static_cast<work_queue *>(arg);

    pthread_mutex_lock(&q->lock);
    q->tid = gettid();
    for (;;) {
        run_pending(q);

        if (q->state == WQ_STATE_STOPPING) {
            q->state = WQ_STATE_DEAD;
            pthread_mutex_unlock(&q->lock);
            return nullptr;
        }

        const int64_t earliest = collect_due(q);
        if (!list_empty(&q->pending))
            continue;

        if (earliest == kNoDeadline) {
            if (q->flags & WQ_FLAG_WAKE_LOCK)
                power_wake_lock(q->name, false);
            pthread_cond_wait(&q->cond, &q->lock);
        } else {
            const timespec deadline = {
                static_cast<time_t>(earliest / kNsPerSec),
                static_cast<long>(earliest % kNsPerSec),
            };
            pthread_cond_timedwait(&q->cond, &q->lock, &deadline);
        }
    }
}

} // namespace

extern "C" PLINTH_EXPORT int32_t work_queue_init(work_queue *q, const char *name,
                                                 uint32_t flags) noexcept
{
    // Held until the state is set, so the worker, whose first act is to take it, never sees the
    // queue before it is alive.
    pthread_mutex_init(&q->lock, nullptr);
    pthread_mutex_lock(&q->lock);
    // A record used again must not name its former worker until the new one has started.
    q->tid = 0;

    node_init(&q->delayed);
    node_init(&q->pending);
    pthread_condattr_init(&q->cond_attr);
    pthread_condattr_setclock(&q->cond_attr, CLOCK_MONOTONIC);
    pthread_cond_init(&q->cond, &q->cond_attr);
    copy_name(q->name, name);
    q->flags = flags;

    const int err = pthread_create(&q->thread, nullptr, wq_thread, q);
    if (err != 0) {
        q->state = WQ_STATE_DEAD;
        PLINTH_LOG(ANDROID_LOG_ERROR, kWorkQueueTag, PLINTH_FMT_THREAD_START, "work_queue_init",
                   name, err);
    } else {
        q->state = WQ_STATE_ALIVE;
    }

    pthread_mutex_unlock(&q->lock);
    return err;
}

extern "C" PLINTH_EXPORT int32_t work_queue_kill(work_queue *q, int32_t sync) noexcept
{
    int32_t ret = 0;

    pthread_mutex_lock(&q->lock);
    // Before the worker has first run this is what the record held (0 when zero-filled), which
    // names no thread, so such an early kill joins.
    const pid_t worker = q->tid;
    if (q->state == WQ_STATE_ALIVE) {
        q->state = WQ_STATE_STOPPING;
        pthread_cond_broadcast(&q->cond);
    } else {
        ret = -ENOSYS;
    }
    pthread_mutex_unlock(&q->lock);

    if (ret == 0 && sync) {
        if (worker == gettid())
            PLINTH_LOG(ANDROID_LOG_ERROR, kWorkQueueTag, PLINTH_FMT_KILL_SAME_THREAD,
                       "work_queue_kill", q->name);
        else
            pthread_join(q->thread, nullptr);
    }
    return ret;
}
