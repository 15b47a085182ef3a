// A queue's lifecycle and its worker thread.
//
// Each queue has one worker. The worker holds the queue's mutex at all times except while a
// callback runs (then it holds no mutex of ours) and while it sleeps. Its loop:
//
//   1. Run everything on `pending`, one work at a time, in list order.
//   2. If a stop was requested, end. Stopping is looked at only here, after `pending` has been
//      found empty, so a stop always drains `pending` and never runs `delayed`.
//   3. Scan `delayed` once, in scheduling order. A work whose deadline is at most 10 ms away
//      (or past) is moved to the tail of `pending`, keeping WORK_STATE_DELAYED; the others give
//      the earliest deadline. If anything moved, go to 1.
//   4. Sleep (wait_for_work(), the one place the worker waits): until the earliest deadline
//      itself, or without a deadline when both lists are empty. Whatever ends the sleep, go to 1.
//
// The 10 ms window lets works with nearby deadlines share one wake-up; `delayed` is not sorted,
// so each wake-up costs one pass over it and scheduling stays constant-time.
//
// Two ways to sleep. A plain queue waits on its condition variable (CLOCK_MONOTONIC), releasing
// the wake lock first when both lists are empty; scheduling acquires the lock under the queue's
// mutex, which the release and the wait hold too, so no acquisition slips between them.
// A queue made with WQ_FLAG_WAKE_ALARM, when the kernel lets it, waits in epoll on two
// descriptors registered with EPOLLWAKEUP: a CLOCK_BOOTTIME_ALARM timerfd set for the earliest
// deadline, which wakes the device from suspend, and an eventfd (`wake_fd`) that other threads
// write to wake the worker. The kernel holds a wakeup source from the moment either is ready
// until the worker calls epoll_wait again, that is until every due work has run. The worker
// releases the wake lock before each such sleep, but only when the doorbell has rung since it
// last did: only other threads acquire it on such a queue, and each of them rings.
// The timerfd and the epoll descriptor are the worker's alone; work_queue_init creates them and
// hands them over before it returns.
//
// While a callback executes, its work's `runner` names this worker (set when the work is taken
// off `pending`, cleared when it is settled after the callback, both under both mutexes). That
// is how a synchronous cancel knows there is a callback to wait for, whatever the work's state,
// and how scheduling keeps a work off a second worker.
//
// Lock order is the queue's mutex, then the work's, everywhere in the library.

#include <cerrno>
#include <initializer_list>
#include <linux/capability.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "log.h"
#include "plinth.h"
#include "work_queue/clock.h"
#include "work_queue/list.h"
#include "work_queue/name.h"
#include "work_queue/queue_lock.h"
#include "work_queue/wakeup.h"

using namespace plinth;

namespace {

// Runs the works on `pending` until it is empty. Called and returns with q->lock held.
void run_pending(work_queue *q)
{
    while (!list_empty(&q->pending)) {
        work *w = work_of_entry(q->pending.next);

        pthread_mutex_lock(&w->lock);
        node_del_init(&w->entry);
        w->state = WORK_STATE_RUNNING;
        w->runner = q->tid;
        pthread_mutex_unlock(&w->lock);
        for (;;) {
            pthread_mutex_unlock(&q->lock);

            w->func(w);

            pthread_mutex_lock(&q->lock);
            if (q->pending.next != &w->entry)
                break;
            // Queued again while it ran (by its own callback, most often) and first in line: it
            // runs again at once, taken back with the queue's mutex alone. Every other caller
            // takes the queue's mutex first, so none can tell; `runner` names this worker
            // throughout. Deliberately without the work's mutex, which would cost a self-
            // rescheduling work a third of its dispatch rate: a reader holding only the work's
            // mutex sees the one store, atomic, that turns it from pending to running.
            node_del_init(&w->entry);
            __atomic_store_n(&w->state, WORK_STATE_RUNNING, __ATOMIC_RELAXED);
        }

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
            // Scheduled again by its callback (or scheduled and cancelled) behind other works:
            // it keeps its state and its place, and runs in its turn.
            break;
        }
        pthread_mutex_unlock(&w->lock);
    }
}

// Moves due works from `delayed` to `pending` and returns the earliest deadline left, or
// kNoDeadline when `delayed` holds nothing more. Called with q->lock held.
int64_t collect_due(work_queue *q)
{
    const int64_t now = get_current_nano_time(queue_clock(q));
    int64_t earliest = kNoDeadline;

    for (node *n = q->delayed.next, *next = n->next; n != &q->delayed; n = next, next = n->next) {
        work *w = work_of_entry(n);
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

// The worker's own side of a wake alarm; `wake_fd` is the queue's.
struct wake_alarm {
    int epoll_fd = -1;
    int timer_fd = -1;
    int wake_fd = -1;
    int64_t armed = kNoDeadline; // what timer_fd is set for
    bool fired = false;          // it expired since: its count must be cleared before a sleep
    bool lock_maybe_held = true; // released at the first sleep, as on every queue
};

// Why a queue cannot sleep on a wake alarm, or null when it can; on success `a` holds the
// descriptors, registered.
const char *open_alarm(wake_alarm *a)
{
#if !defined(__LP64__)
    (void)a;
    return "no room in the queue record on this ABI";
#else
    a->timer_fd = timerfd_create(CLOCK_BOOTTIME_ALARM, TFD_CLOEXEC | TFD_NONBLOCK);
    if (a->timer_fd < 0) {
        if (errno == EPERM)
            return "CAP_WAKE_ALARM missing";
        if (errno == EINVAL)
            return "no alarm timers in this kernel";
        return "cannot create its descriptors";
    }
    // Without CAP_BLOCK_SUSPEND the kernel drops EPOLLWAKEUP without a word, and a device woken
    // by the alarm could suspend again before the worker runs anything.
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &hdr, caps) != 0 ||
        !(caps[CAP_TO_INDEX(CAP_BLOCK_SUSPEND)].effective & CAP_TO_MASK(CAP_BLOCK_SUSPEND)))
        return "CAP_BLOCK_SUSPEND missing";

    a->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    a->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (a->wake_fd < 0 || a->epoll_fd < 0)
        return "cannot create its descriptors";
    for (int fd : {a->timer_fd, a->wake_fd}) {
        epoll_event ev = {};
        ev.events = EPOLLIN | EPOLLWAKEUP;
        ev.data.fd = fd;
        if (epoll_ctl(a->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0)
            return "cannot create its descriptors";
    }
    return nullptr;
#endif
}

void close_alarm(wake_alarm *a)
{
    for (int fd : {a->timer_fd, a->wake_fd, a->epoll_fd})
        if (fd >= 0)
            close(fd);
    *a = wake_alarm{};
}

// The one place the worker waits: until `earliest` (kNoDeadline: until woken). Called and
// returns with q->lock held; `a` is null on a queue that does not sleep on a wake alarm.
void wait_for_work(work_queue *q, wake_alarm *a, int64_t earliest)
{
    const bool wake_lock = (q->flags & WQ_FLAG_WAKE_LOCK) != 0;

    if (a == nullptr) {
        if (earliest == kNoDeadline) {
            if (wake_lock)
                queue_lock_hold(q, false);
            pthread_cond_wait(&q->cond, &q->lock);
            return;
        }
        int64_t deadline = earliest;
        // A wake-alarm queue that fell back: its deadlines are CLOCK_BOOTTIME, its condition
        // variable waits on CLOCK_MONOTONIC. The two advance together while the device is awake.
        if (q->flags & WQ_FLAG_WAKE_ALARM)
            deadline +=
                get_current_nano_time(CLOCK_MONOTONIC) - get_current_nano_time(CLOCK_BOOTTIME);
        const timespec ts = ns_to_timespec(deadline);
        pthread_cond_timedwait(&q->cond, &q->lock, &ts);
        return;
    }

    if (wake_lock && a->lock_maybe_held) {
        queue_lock_hold(q, false);
        a->lock_maybe_held = false;
    }
    if (a->fired || earliest != a->armed) {
        // Setting the timer also clears its expiry count, so a fired alarm is not seen twice.
        itimerspec when = {};
        if (earliest != kNoDeadline)
            when.it_value = ns_to_timespec(earliest);
        timerfd_settime(a->timer_fd, TFD_TIMER_ABSTIME, &when, nullptr);
        a->armed = earliest;
        a->fired = false;
    }
    pthread_mutex_unlock(&q->lock);
    epoll_event ev[2];
    const int n = epoll_wait(a->epoll_fd, ev, 2, -1);
    pthread_mutex_lock(&q->lock);
    for (int i = 0; i < n; i++) {
        if (ev[i].data.fd == a->timer_fd) {
            a->fired = true;
        } else {
            uint64_t rings;
            (void)!read(a->wake_fd, &rings, sizeof(rings));
            a->lock_maybe_held = true;
        }
    }
}

// Called with q->lock held; returns with it released, the queue dead.
void *work_loop(work_queue *q, wake_alarm *a)
{
    for (;;) {
        run_pending(q);

        if (q->state == WQ_STATE_STOPPING) {
            if (a != nullptr) {
                set_wake_fd(q, -1);
                close_alarm(a);
            }
            q->state = WQ_STATE_DEAD;
            if (q->flags & WQ_FLAG_WAKE_LOCK)
                queue_lock_close(q);
            pthread_mutex_unlock(&q->lock);
            return nullptr;
        }

        const int64_t earliest = collect_due(q);
        if (!list_empty(&q->pending))
            continue;
        wait_for_work(q, a, earliest);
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

void *wq_thread(void *arg) noexcept
{
    auto *q = static_cast<work_queue *>(arg);

    name_worker(q);
    pthread_mutex_lock(&q->lock);
    q->tid = gettid();
    return work_loop(q, nullptr);
}

// How work_queue_init hands a wake alarm over to the worker: it waits, with the queue's mutex
// released, until the worker has taken the descriptors, as this lives on its stack.
struct alarm_start {
    work_queue *q;
    wake_alarm a;
    bool taken;
};

void *wq_alarm_thread(void *arg) noexcept
{
    auto *start = static_cast<alarm_start *>(arg);
    work_queue *q = start->q;

    name_worker(q);
    pthread_mutex_lock(&q->lock);
    wake_alarm a = start->a;
    start->taken = true;
    pthread_cond_broadcast(&q->cond);
    q->tid = gettid();
    return work_loop(q, &a);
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
    set_wake_fd(q, -1);

    node_init(&q->delayed);
    node_init(&q->pending);
    pthread_condattr_init(&q->cond_attr);
    pthread_condattr_setclock(&q->cond_attr, CLOCK_MONOTONIC);
    pthread_cond_init(&q->cond, &q->cond_attr);
    copy_name(q->name, name);
    q->flags = flags;

    alarm_start start = {q, wake_alarm{}, false};
    bool on_alarm = false;
    if (flags & WQ_FLAG_WAKE_ALARM) {
        if (const char *why = open_alarm(&start.a)) {
            close_alarm(&start.a);
            PLINTH_LOG(ANDROID_LOG_WARN, kWorkQueueTag, PLINTH_FMT_NO_WAKE_ALARM, "work_queue_init",
                       q->name, why);
        } else {
            on_alarm = true;
        }
    }

    const int err = on_alarm ? pthread_create(&q->thread, nullptr, wq_alarm_thread, &start)
                             : pthread_create(&q->thread, nullptr, wq_thread, q);
    if (err != 0) {
        close_alarm(&start.a);
        q->state = WQ_STATE_DEAD;
        PLINTH_LOG(ANDROID_LOG_ERROR, kWorkQueueTag, PLINTH_FMT_THREAD_START, "work_queue_init",
                   name, err);
    } else {
        q->state = WQ_STATE_ALIVE;
        // Before the worker can first take the queue's mutex, and so before its first release.
        if (flags & WQ_FLAG_WAKE_LOCK)
            queue_lock_open(q);
        if (on_alarm) {
            set_wake_fd(q, start.a.wake_fd);
            while (!start.taken)
                pthread_cond_wait(&q->cond, &q->lock);
        }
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
