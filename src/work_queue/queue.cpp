// A queue's lifecycle and its worker thread.
//
// Each queue has one worker. The worker holds the queue's mutex at all times except while a
// callback runs (then it holds no mutex of ours) and while it sleeps. Its loop:
//
//   1. Run everything on `pending`, one work at a time, in list order.
//   2. If a stop was requested, end. Stopping is looked at only here, after `pending` has been
//      found empty, so a stop always drains `pending` and never runs `delayed`.
//   3. Take from `delayed`, earliest deadline first, every work whose deadline is at most 10 ms
//      away (or past), to the tail of `pending`, keeping WORK_STATE_DELAYED; the first one left
//      gives the earliest deadline. If anything moved, go to 1.
//   4. Sleep (sleep_until(), the one place the worker waits): until the earliest deadline
//      itself, or without a deadline when both lists are empty. Whatever ends the sleep, go to 1.
//      While it sleeps, its home says until when, so that a scheduling for a later deadline need
//      not wake it (sleep.h).
//
// The 10 ms window lets works with nearby deadlines share one wake-up. `delayed` is kept in order
// of deadline (deadlines.h), so a wake-up touches the works it runs and the one after them, and
// its cost hardly depends on how many wait further ahead.
//
// Two ways to sleep (sleep.h), and one rule for the wake lock in front of both: the next holder
// of the device is in place before the lock goes. A plain queue waits on its condition variable
// (CLOCK_MONOTONIC), releasing the wake lock first when both lists are empty; scheduling
// acquires the lock under the queue's mutex, which the release and the wait hold too, so no
// acquisition slips between them. A queue made with WQ_FLAG_WAKE_ALARM, when the kernel lets it,
// sleeps on a wake alarm (epoll_sleep.h), which wakes the device from suspend for the earliest
// deadline and holds it awake until every due work has run: its alarm is set before the lock goes.
// As the worker ends it gives the lock up too (give_back), whatever `delayed` still holds.
//
// What a queue keeps beyond its record (its alarm, its hold on the wake lock, its running work
// for a dump) is in its home (home.h), taken at work_queue_init and given back as the worker
// ends.
//
// While a callback executes, its work's `runner` names this worker (set when the work is taken
// off `pending`, cleared when it is settled after the callback, both under both mutexes). That
// is how a synchronous cancel knows there is a callback to wait for, whatever the work's state,
// and how scheduling keeps a work off a second worker.
//
// Lock order is the queue's mutex, then the work's, everywhere in the library.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <sys/prctl.h>
#include <unistd.h>

#include "log.h"
#include "plinth.h"
#include "work_queue/barrier.h"
#include "work_queue/clock.h"
#include "work_queue/counters.h"
#include "work_queue/deadlines.h"
#include "work_queue/home.h"
#include "work_queue/list.h"
#include "work_queue/name.h"
#include "work_queue/queue_wake_lock.h"
#include "work_queue/sleep.h"
#include "work_queue/slow.h"
#include "work_queue/trace.h"
#include "work_queue/watch.h"

using namespace plinth;

namespace {

// Runs the works on `pending` until it is empty. Called and returns with q->lock held; `h` is the
// queue's home, where its dump finds the running work, or null.
void run_pending(work_queue *q, queue_home *h)
{
    // The coarse clock's last reading, when it ended the run before (then it begins the next).
    int64_t now = 0;
    bool read = false;
    while (!list_empty(&q->pending)) {
        work *w = work_of_entry(q->pending.next);

        pthread_mutex_lock(&w->lock);
        node_del_init(&w->entry);
        w->state = WORK_STATE_RUNNING;
        __atomic_store_n(&w->runner, q->tid, __ATOMIC_RELAXED); // read without a lock, too
        pthread_mutex_unlock(&w->lock);
        if (h != nullptr) {
            h->running = w;
            h->running_since = read ? now : get_current_nano_time(CLOCK_MONOTONIC_COARSE);
        }
        for (;;) {
            pthread_mutex_unlock(&q->lock);

            const bool traced = tracing(h);
            if (traced)
                trace_run_begin(h, q, w);
            w->func(w);
            if (traced)
                trace_end(h);

            pthread_mutex_lock(&q->lock);
            if (q->pending.next != &w->entry)
                break;
            // Queued again while it ran (by its own callback, most often) and first in line: it
            // runs again at once, taken back with the queue's mutex alone (and, for a dump, as
            // one run from the first). Every other caller takes the queue's mutex first, so none
            // can tell; `runner` names this worker throughout. Deliberately without the work's
            // mutex, which would cost a self-rescheduling work a third of its dispatch rate: a
            // reader holding only the work's mutex sees the one store, atomic, that turns it from
            // pending to running.
            node_del_init(&w->entry);
            __atomic_store_n(&w->state, WORK_STATE_RUNNING, __ATOMIC_RELAXED);
        }

        if (h != nullptr) {
            now = get_current_nano_time(CLOCK_MONOTONIC_COARSE);
            read = true;
            // A flush's own work is none of the caller's: neither counted nor said.
            const bool counted = !is_barrier(w);
            const int64_t took = now - h->running_since;
            const bool slow = counted && is_slow(h, took);
            if (counted)
                count_run(h, w, took, slow);
            if (slow && slow_to_say(h, now)) {
                // Said with no mutex held. `runner` still names this worker, so the work stays
                // as alive as while its callback ran: a cancel with sync or a flush waits.
                const int64_t threshold = h->slow_ns;
                const uint32_t more = h->slow_unsaid;
                h->slow_unsaid = 0;
                pthread_mutex_unlock(&q->lock);
                say_slow(q, w, took, threshold, more);
                pthread_mutex_lock(&q->lock);
                read = false;
            }
            h->running = nullptr;
        }
        pthread_mutex_lock(&w->lock);
        __atomic_store_n(&w->runner, 0, __ATOMIC_RELAXED);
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
            // Scheduled again by its callback (or scheduled and cancelled) behind other works:
            // it keeps its state and its place, and runs in its turn.
            break;
        }
        pthread_mutex_unlock(&w->lock);
    }
}

// Moves due works from `delayed` to `pending`, earliest first, and returns the earliest deadline
// left, or kNoDeadline when `delayed` holds nothing more. Called with q->lock held.
int64_t collect_due(work_queue *q, queue_home *h)
{
    // Nothing delayed, nothing to read the clock for: a burst that keeps emptying `pending`
    // comes here once per work, with the mutex held that the next scheduling waits for.
    if (dl_empty(&q->delayed))
        return kNoDeadline;
    const int64_t now = get_current_nano_time(queue_clock(q));
    do {
        work *w = dl_first(&q->delayed);
        if (w->expire_ns - now > kDueWindowNs)
            return w->expire_ns;
        dl_remove(&q->delayed, w);
        node_add_tail(&q->pending, &w->entry);
        if (h != nullptr)
            count_due(h, now - w->expire_ns);
    } while (!dl_empty(&q->delayed));
    return kNoDeadline;
}

// The one way a queue lets go of what it keeps beyond its record, in this order: its hold on the
// wake lock (released in the kernel when no other live queue of its name holds it), then its
// home (the wake alarm's descriptors, its place in the table). As the worker ends, when its start
// failed, and when a record is started again without its queue having died. Called with q->lock
// held.
void give_back(work_queue *q)
{
    queue_wake_lock_close(q);
    watches_close(home_of(q));
    home_close(q);
}

// A dead queue's record started again: a kill leaves works on `delayed`, which still point at
// the list heads about to be initialised. They are made idle and unlinked first, so that a later
// cancel of one is a no-op and the new lists stay sound. `pending` is empty (a stop drains it),
// and a record that never held a queue is not dead. Called with q->lock held.
void settle_leftovers(work_queue *q)
{
    if (q->state != WQ_STATE_DEAD)
        return;
    while (work *w = dl_pop_any(&q->delayed)) {
        pthread_mutex_lock(&w->lock);
        w->state = WORK_STATE_IDLE;
        pthread_mutex_unlock(&w->lock);
    }
}

// Called with q->lock held; returns with it released, the queue dead.
void *work_loop(work_queue *q)
{
    queue_home *h = home_of(q);
    if (tracing(h))
        trace_woken(h, q, "start");

    for (;;) {
        run_pending(q, h);

        if (q->state == WQ_STATE_STOPPING) {
            q->state = WQ_STATE_DEAD;
            trace_sleeps(h);
            give_back(q);
            // A stop waiting for a new set of watches (watches_rebuild) finds none to wait for.
            pthread_cond_broadcast(&q->cond);
            pthread_mutex_unlock(&q->lock);
            return nullptr;
        }

        const int64_t earliest = collect_due(q, h);
        if (!list_empty(&q->pending))
            continue;
        // The one place the worker waits, and lets go of the wake lock once whatever wakes the
        // device for `earliest` is in place.
        sleep_until(q, h, earliest);
    }
}

// The worker takes its queue's name, so that ps -T, top, a crash dump's thread list or a trace
// tell the queues apart: one system call as the worker starts, with no mutex held. The kernel
// keeps 15 bytes of it. `name` was set before the thread was created and stays as it is. A queue
// without a name leaves its worker with the name it inherited.
void name_worker(const work_queue *q)
{
    if (q->name[0] != '\0')
        (void)prctl(PR_SET_NAME, q->name, 0, 0, 0);
}

// The worker's one entry. Whatever the queue keeps beyond its record, its home already holds.
void *worker_main(void *arg) noexcept
{
    auto *q = static_cast<work_queue *>(arg);
    name_worker(q);
    pthread_mutex_lock(&q->lock);
    q->tid = gettid();
    return work_loop(q);
}

// Creates the worker with every asynchronous signal blocked: a thread inherits its creator's
// mask, and a process-directed signal goes to any thread that does not block it. A service that
// blocks SIGTERM to sigwait for it after its queues exist must not have it taken, with its
// default action, by a worker. The signals a fault raises stay open, as the kernel delivers them
// to the faulting thread whatever its mask. Two system calls, around pthread_create alone.
int start_worker(work_queue *q)
{
    sigset_t all, old;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
        sigdelset(&all, sig);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    const int err = pthread_create(&q->thread, nullptr, worker_main, q);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
}

} // namespace

extern "C" PLINTH_EXPORT int32_t work_queue_init(work_queue *q, const char *name,
                                                 uint32_t flags) noexcept
{
    // Before any mutex is taken: the first queue that traces may have a line to say.
    const bool trace = trace_wanted();
    // Held until the state is set, so the worker, whose first act is to take it, never sees the
    // queue before it is alive.
    pthread_mutex_init(&q->lock, nullptr);
    pthread_mutex_lock(&q->lock);
    // A record used again must not name its former worker until the new one has started, nor
    // keep a home or a hold its former queue did not give back (a record started again without
    // its queue having died), nor leave works linked to its lists.
    q->tid = 0;
    give_back(q);
    settle_leftovers(q);

    node_init(&q->delayed);
    node_init(&q->pending);
    pthread_condattr_init(&q->cond_attr);
    pthread_condattr_setclock(&q->cond_attr, CLOCK_MONOTONIC);
    pthread_cond_init(&q->cond, &q->cond_attr);
    copy_name(q->name, name);
    q->flags = flags;

    // From here on `cond_attr` holds the index of the queue's home (home.cpp). A queue that
    // needs one for its wake lock or its alarm and finds none is refused, as a thread the system
    // cannot create is: a hold that is not counted would be let go of by other queues'
    // releases.
    queue_home *h = home_open(q);
    int err = 0;
    if (h == nullptr && (flags & (WQ_FLAG_WAKE_LOCK | WQ_FLAG_WAKE_ALARM | WQ_FLAG_WATCH)))
        err = EAGAIN;
    if (h != nullptr && trace) {
        h->trace = true;
        h->trace_pid = getpid();
    }
    if (err == 0 && (flags & WQ_FLAG_WAKE_ALARM)) {
        h->alarm_fallback = ep_open(&h->ep, CLOCK_BOOTTIME_ALARM, true);
        if (h->alarm_fallback != nullptr) {
            ep_close(&h->ep);
            PLINTH_LOG(ANDROID_LOG_WARN, kWorkQueueTag, PLINTH_FMT_NO_WAKE_ALARM, "work_queue_init",
                       q->name, h->alarm_fallback);
        }
    }
    // A queue that watches and has no wake alarm sleeps in epoll all the same, on its own clock;
    // its timer and doorbell hold the device where its wake lock would. So does a wake-alarm
    // queue whose alarm was refused: it watches whatever its alarm would have.
    if (err == 0 && (flags & (WQ_FLAG_WATCH | WQ_FLAG_WAKE_ALARM)) && !h->ep.open()) {
        h->watch_fallback = ep_open(&h->ep, queue_clock(q), (flags & WQ_FLAG_WAKE_LOCK) != 0);
        if (h->watch_fallback != nullptr)
            ep_close(&h->ep);
        // A queue that did not ask to watch was told why it has no alarm, which is enough.
        if (h->watch_fallback != nullptr && (flags & WQ_FLAG_WATCH)) {
            PLINTH_LOG(ANDROID_LOG_WARN, kWorkQueueTag, PLINTH_FMT_NO_WATCH, "work_queue_init",
                       q->name, h->watch_fallback);
        }
    }
    // Before the worker can first take the queue's mutex, and so before its first release.
    char lock[PLINTH_NAME_SIZE];
    if (err == 0 && (flags & WQ_FLAG_WAKE_LOCK))
        queue_wake_lock_open(q, h, lock);

    if (err == 0)
        err = start_worker(q);
    if (err != 0) {
        give_back(q);
        q->state = WQ_STATE_DEAD;
        PLINTH_LOG(ANDROID_LOG_ERROR, kWorkQueueTag, PLINTH_FMT_THREAD_START, "work_queue_init",
                   name, err);
    } else {
        q->state = WQ_STATE_ALIVE;
        if ((flags & WQ_FLAG_WAKE_LOCK) && strcmp(lock, q->name) != 0)
            PLINTH_LOG(ANDROID_LOG_INFO, kWorkQueueTag, PLINTH_FMT_WAKE_LOCK_NAME,
                       "work_queue_init", q->name, lock);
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
        // From one of the queue's callbacks there is nobody to wake: the worker looks at the
        // state once the callback has returned.
        if (!wakes_itself(q))
            wake_worker(q);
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

extern "C" PLINTH_EXPORT int32_t work_queue_set_slow_ms(work_queue *q,
                                                        int32_t threshold_ms) noexcept
{
    if (threshold_ms < 0)
        return -EINVAL;
    int32_t ret = -ENOSYS;
    pthread_mutex_lock(&q->lock);
    queue_home *h = home_of(q);
    if (q->state == WQ_STATE_ALIVE && h != nullptr) {
        h->slow_ns = threshold_ms * kNsPerMs;
        h->slow_said = false; // the next slow run is said at once
        ret = 0;
    }
    pthread_mutex_unlock(&q->lock);
    return ret;
}
