// Scheduling and cancelling: the callers' side of the work queue.
//
// Every operation takes the queue's mutex, then the work's, and changes a work's state, deadline
// and list link only with both held, but for a callback that queues its own work again: that
// takes the queue's mutex alone (_schedule_work). A work's `entry` is on `pending` or in the
// queue's tree of deadlines (`delayed`, deadlines.h) exactly while it is WORK_STATE_DELAYED or
// WORK_STATE_PENDING, so cancelling needs no search: an unlink from `pending` in constant time,
// a removal from the tree in expected logarithmic time. Works do not record their queue: every
// call names the queue the work is on.
//
// A running work cannot be taken back from the worker. Cancelling it marks it
// WORK_STATE_CANCELING; the worker, after the callback, makes it idle and broadcasts the work's
// condition variable for a synchronous canceller. Schedulings in between are dropped, so a
// self-rescheduling work stops for good. A synchronous cancel asks `runner`, not the state,
// whether a callback executes: a callback that queued its work again leaves it pending while it
// still runs, and the caller may free the work as soon as the cancel returns.
//
// A work executing on one worker is never queued on another queue: it would run on both.
//
// A scheduling from another thread wakes the worker only if it sleeps past the new deadline
// (wake_for, sleep.h): a deadline moved later, as mod_delayed_work moves a timeout that activity
// pushes back, wakes nobody. flush_work waits for a barrier of its own queued behind the runs it
// found.
//
// On a queue whose worker sleeps on a wake alarm, the worker is woken through its doorbell, and
// only from other threads: from one of the queue's own callbacks, the worker looks at its lists
// before it sleeps again anyway. For the same reason such a callback does not acquire the wake
// lock, and a cancel from another thread that unlinks a delayed work wakes the worker so that it
// sets the alarm anew (the cancelled deadline may be the one it is set for).

#include <cerrno>
#include <unistd.h>

#include "log.h"
#include "plinth.h"
#include "work_queue/barrier.h"
#include "work_queue/clock.h"
#include "work_queue/deadlines.h"
#include "work_queue/list.h"
#include "work_queue/queue_wake_lock.h"
#include "work_queue/sleep.h"

using namespace plinth;

namespace {

// The deadline `period` after `base`, the first of base + n * period still ahead of `now`. The
// base is kept only if it can be a deadline of this work's last run on this queue's clock: above
// 0, and at most `ahead` ahead of now. A run may start up to the due window early, and from its
// own callback up to one period early (flush_work runs a delayed work at once, its deadline
// kept), so a flush keeps the phase. Any other base (0 for a work queued at once, a deadline
// still ahead of a run that was cancelled, a negative one, or garbage in a record that was not
// zero-filled, such as a deadline of another queue's clock) counts from now. Free of overflow
// for every base.
int64_t next_period(int64_t base, int64_t now, int64_t period, int64_t ahead)
{
    if (base <= 0 || base > add_saturated(now, ahead))
        return add_saturated(now, period);
    int64_t next = add_saturated(base, period);
    if (next <= now) {
        // 0 < next <= now: whole periods up to now, then one more.
        next += (now - next) / period * period;
        next = add_saturated(next, period);
    }
    return next;
}

enum class verb {
    schedule, // schedule_work, schedule_delayed_work
    periodic, // schedule_periodic_work
    mod,      // mod_delayed_work
};

// Puts `w`, on no list, on `pending` (delay 0) or on `delayed` with its deadline, and wakes the
// worker if it must be (wake_for). With `keep_period`, the deadline is counted from the work's
// last one (the deadline of the run now executing, when called from it) instead of from now,
// skipping whole periods that are past (next_period). Computed inside the one locked
// scheduling, so the worker is woken for the deadline the work gets.
// `own`: the caller is the queue's worker (on_worker). From there there is nobody to wake: the
// worker looks at its lists again before it sleeps, and nothing else waits on the queue's
// condition variable.
void enqueue(work_queue *q, work *w, int32_t delay_ms, bool keep_period, bool own)
{
    queue_home *h = home_of(q);
    // On an alarm queue's own worker the alarm's wakeup source holds the device already. A
    // worker asleep on an alarm may be left asleep, the alarm holding nothing meanwhile: the
    // lock is acquired only if it is woken.
    const bool locks = (q->flags & WQ_FLAG_WAKE_LOCK) && !(own && sleeps_on_alarm(h));
    const bool lock_first = locks && !(sleeps_on_alarm(h) && h->asleep);
    if (lock_first)
        queue_wake_lock_acquire(q);

    if (delay_ms == 0) {
        w->expire_ns = 0;
        // Atomic, for a reader that holds the work's mutex alone (see _schedule_work).
        __atomic_store_n(&w->state, WORK_STATE_PENDING, __ATOMIC_RELAXED);
        node_add_tail(&q->pending, &w->entry);
    } else {
        if (delay_ms < kMinDelayMs)
            delay_ms = kMinDelayMs;
        // Read after the wake-lock write, so the delay counts from the moment the lock is held.
        const int64_t now = get_current_nano_time(queue_clock(q));
        const int64_t period = static_cast<int64_t>(delay_ms) * kNsPerMs;
        if (!keep_period) {
            w->expire_ns = add_saturated(now, period);
        } else {
            // From the work's own callback, the run now executing may have started a period
            // early.
            const bool own_run = own && __atomic_load_n(&w->runner, __ATOMIC_RELAXED) == q->tid;
            w->expire_ns = next_period(w->expire_ns, now, period, own_run ? period : kDueWindowNs);
        }
        __atomic_store_n(&w->state, WORK_STATE_DELAYED, __ATOMIC_RELAXED);
        dl_insert(&q->delayed, w); // may move the deadline to the next free nanosecond
    }
    if (!own && wake_for(q, h, w->expire_ns) && locks && !lock_first)
        queue_wake_lock_acquire(q); // the deadline counts from before this write
}

// One locked scheduling. Returns 0 (queued, or dropped: being cancelled), 1 (mod: its deadline
// changed) or -38.
int32_t _schedule_work(work_queue *q, work *w, int32_t delay_ms, verb how, const char *op)
{
    int32_t ret = 0;

    pthread_mutex_lock(&q->lock);
    // A work that its own callback queues again is queued with the queue's mutex alone: its
    // callback executes on this thread, so the worker's settling of it waits for this call, and
    // every other writer of a work takes the queue's mutex first. A reader holding only the
    // work's mutex sees one atomic store of the state, as when the worker takes such a work back
    // (run_pending). Deliberate: the work's mutex cost a self-rescheduling work a third of its
    // dispatch rate. A queue with a wake lock keeps both, which its acquisitions are made under.
    // `runner` is read atomically, without the mutex another queue's worker writes it under: it
    // names this thread only if this thread wrote it.
    const bool own = on_worker(q);
    const bool self = !(q->flags & WQ_FLAG_WAKE_LOCK) && own &&
                      __atomic_load_n(&w->runner, __ATOMIC_RELAXED) == q->tid;
    if (!self)
        pthread_mutex_lock(&w->lock);

    if (q->state != WQ_STATE_ALIVE) {
        PLINTH_LOG(ANDROID_LOG_ERROR, kWorkQueueTag, PLINTH_FMT_QUEUE_DEAD, op, w->name, q->name);
        ret = -ENOSYS;
    } else if (w->runner != 0 && w->runner != q->tid) {
        // Queued here, it would run on this worker while the other still runs it.
        PLINTH_LOG(ANDROID_LOG_ERROR, kWorkQueueTag, PLINTH_FMT_RUNNING_ELSEWHERE, op, w->name,
                   q->name);
        ret = -ENOSYS;
    } else if (w->state == WORK_STATE_PENDING || w->state == WORK_STATE_DELAYED) {
        if (how != verb::mod) {
            PLINTH_LOG(ANDROID_LOG_WARN, kWorkQueueTag, PLINTH_FMT_ALREADY_SCHEDULED, op, w->name);
            ret = -ENOSYS;
        } else {
            // Taken off its list and queued anew in the same step. A pending work asked to run
            // at once stays where it is, its turn kept.
            ret = 1;
            if (delay_ms != 0 || w->state == WORK_STATE_DELAYED) {
                unqueue(q, w);
                enqueue(q, w, delay_ms, false, own);
            } else if ((q->flags & WQ_FLAG_WAKE_LOCK) && !held_by_alarm(q)) {
                queue_wake_lock_acquire(q); // as any queueing does
            }
        }
    } else if (w->state == WORK_STATE_CANCELING) {
        // The cancel wins. A scheduling is dropped quietly, as it always was; a mod says so.
        if (how == verb::mod)
            ret = -ENOSYS;
    } else {
        enqueue(q, w, delay_ms, how == verb::periodic, own);
    }

    if (!self)
        pthread_mutex_unlock(&w->lock);
    pthread_mutex_unlock(&q->lock);
    return ret;
}

void _cancel_work(work_queue *q, work *w, bool sync)
{
    pthread_mutex_lock(&q->lock);
    pthread_mutex_lock(&w->lock);

    // gettid() is a system call: only a synchronous cancel of an executing work asks.
    const bool own_callback = sync && w->runner != 0 && w->runner == gettid();

    if (sync && w->runner != 0 && !own_callback) {
        // The callback executes on a worker, whatever the state says (queued again by it, or
        // already being cancelled): take the work off its list and wait until that worker has
        // settled it. Every synchronous canceller waits, so each may free the work on return.
        if (w->state == WORK_STATE_DELAYED || w->state == WORK_STATE_PENDING)
            unqueue(q, w);
        w->state = WORK_STATE_CANCELING;
        // The worker needs the queue's mutex to settle the work; the work's mutex stays held
        // until the wait begins, so its broadcast cannot come before we wait.
        pthread_mutex_unlock(&q->lock);
        // Read atomically: with the queue's mutex let go, the worker may be taking the work back
        // for another run (see run_pending), should it be queued again meanwhile.
        while (__atomic_load_n(&w->state, __ATOMIC_RELAXED) == WORK_STATE_CANCELING)
            pthread_cond_wait(&w->cond, &w->lock);
        pthread_mutex_unlock(&w->lock);
        return;
    }

    switch (w->state) {
    case WORK_STATE_DELAYED:
        // The alarm may be set for this very deadline.
        if (sleeps_on_epoll(home_of(q)) && !on_worker(q))
            wake_worker(q);
        unqueue(q, w);
        w->state = WORK_STATE_IDLE;
        break;
    case WORK_STATE_PENDING:
        node_del_init(&w->entry);
        w->state = WORK_STATE_IDLE;
        break;
    case WORK_STATE_RUNNING:
        w->state = WORK_STATE_CANCELING;
        // From the work's own callback a wait could only end on this very thread.
        if (own_callback)
            PLINTH_LOG(ANDROID_LOG_ERROR, kWorkQueueTag, PLINTH_FMT_CANCEL_SAME_THREAD,
                       "_cancel_work", w->name);
        break;
    default:
        // Idle: nothing to do. Canceling, without a wait: the worker settles it.
        break;
    }

    pthread_mutex_unlock(&w->lock);
    pthread_mutex_unlock(&q->lock);
}

// A flush waits for a barrier queued behind the runs it flushes. The barrier's callback cancels
// it, so that the worker, once the callback has returned, makes it idle and broadcasts its
// condition variable under its mutex, touching it no more: then the flusher's frame may go.
struct barrier {
    work w; // first: the callback's work is the barrier
    work_queue *q;
};

void barrier_run(work *w)
{
    _cancel_work(reinterpret_cast<barrier *>(w)->q, w, false);
}

void _flush_work(work_queue *q, work *w)
{
    barrier b;
    work_init(&b.w, "", barrier_run);
    b.q = q;

    pthread_mutex_lock(&q->lock);
    pthread_mutex_lock(&w->lock);

    const bool queued = w->state == WORK_STATE_PENDING || w->state == WORK_STATE_DELAYED;
    // Runs on this queue to wait for: a dead queue has none, and a callback that executes on
    // another queue's worker is not this queue's.
    bool wait = q->state != WQ_STATE_DEAD && (queued || (w->runner != 0 && w->runner == q->tid));
    if (wait && on_worker(q)) {
        // The worker that would run the barrier is this thread: from one of the queue's own
        // callbacks (the work's own, most often) there is no waiting.
        PLINTH_LOG(ANDROID_LOG_ERROR, kWorkQueueTag, PLINTH_FMT_CANCEL_SAME_THREAD, "flush_work",
                   w->name);
        wait = false;
    }
    if (wait) {
        b.w.state = WORK_STATE_PENDING;
        if (queued && q->state == WQ_STATE_ALIVE) {
            // A delayed work runs now; a pending one keeps its turn. The barrier goes right behind
            // it, so a run that its callback queues again after this call comes after the barrier.
            if (w->state == WORK_STATE_DELAYED) {
                unqueue(q, w);
                node_add_tail(&q->pending, &w->entry);
                w->state = WORK_STATE_PENDING;
            }
            node_add_tail(w->entry.next, &b.w.entry);
        } else if (queued) {
            // Stopping: the worker runs what is pending, never what is delayed, and nothing can be
            // queued any more. Behind the whole of `pending` the barrier waits for the work if it
            // is there, and is no later than it.
            node_add_tail(&q->pending, &b.w.entry);
        } else {
            // Executing, not queued again: next after the callback.
            node_add_tail(q->pending.next, &b.w.entry);
        }
        wake_for(q, home_of(q), 0);
    }

    pthread_mutex_unlock(&w->lock);
    pthread_mutex_unlock(&q->lock);
    if (!wait)
        return;

    pthread_mutex_lock(&b.w.lock);
    while (__atomic_load_n(&b.w.state, __ATOMIC_RELAXED) != WORK_STATE_IDLE)
        pthread_cond_wait(&b.w.cond, &b.w.lock);
    pthread_mutex_unlock(&b.w.lock);
    pthread_cond_destroy(&b.w.cond);
    pthread_mutex_destroy(&b.w.lock);
}

} // namespace

bool plinth::is_barrier(const work *w)
{
    return w->func == barrier_run;
}

extern "C" PLINTH_EXPORT void flush_work(work_queue *q, work *w) noexcept
{
    _flush_work(q, w);
}

extern "C" PLINTH_EXPORT int32_t schedule_work(work_queue *q, work *w) noexcept
{
    return _schedule_work(q, w, 0, verb::schedule, "_schedule_work");
}

extern "C" PLINTH_EXPORT int32_t schedule_delayed_work(work_queue *q, work *w,
                                                       int32_t delay_ms) noexcept
{
    return _schedule_work(q, w, delay_ms, verb::schedule, "_schedule_work");
}

extern "C" PLINTH_EXPORT int32_t mod_delayed_work(work_queue *q, work *w, int32_t delay_ms) noexcept
{
    return _schedule_work(q, w, delay_ms, verb::mod, "mod_delayed_work");
}

extern "C" PLINTH_EXPORT int32_t schedule_periodic_work(work_queue *q, work *w,
                                                        int32_t period_ms) noexcept
{
    // A period of 0 is no period: raised to the minimum, as every delay below it is.
    return _schedule_work(q, w, period_ms == 0 ? kMinDelayMs : period_ms, verb::periodic,
                          "_schedule_work");
}

extern "C" PLINTH_EXPORT void cancel_work(work_queue *q, work *w) noexcept
{
    _cancel_work(q, w, false);
}

extern "C" PLINTH_EXPORT void cancel_work_sync(work_queue *q, work *w) noexcept
{
    _cancel_work(q, w, true);
}
