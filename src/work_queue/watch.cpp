// Watching descriptors: the callers' side, and what the worker does with a ready one.
//
// A watch is a work of the library's (its callback calls the caller's) and a registration in the
// worker's epoll set (epoll_sleep.cpp), level-triggered. When the worker's sleep finds the
// descriptor ready it queues the work on `pending`, as schedule_work would, and it sleeps again,
// polling the descriptor again, only once `pending` is empty: so a watch is never polled while its
// work is queued or running, and needs no system call to be watched again. A callback that read
// everything finds nothing ready the next time; one that left data finds it again, once per return.
//
// Keeping the device awake is EPOLLWAKEUP's: its wakeup source is active from the moment the
// descriptor is ready until the worker's next epoll_wait, and none comes before the callback has
// returned. Without CAP_BLOCK_SUSPEND the kernel drops the flag, and the worker takes the queue's
// wake lock instead as it queues the work; the worker's sleep releases it once nothing is
// outstanding (sleep.h).
//
// A watch's `queue` and `link` change under the queue's mutex; `queue` is also read atomically,
// by a work_watch_start on another queue. An unwatch while the worker sleeps may race a batch of
// events that the worker holds without the mutex and that names the very record: such a batch is
// dropped (ep_wait), and the descriptors still ready are reported by the next epoll_wait.

#include <cerrno>

#include "log.h"
#include "plinth.h"
#include "work_queue/epoll_sleep.h"
#include "work_queue/home.h"
#include "work_queue/list.h"
#include "work_queue/queue_wake_lock.h"
#include "work_queue/sleep.h"
#include "work_queue/watch.h"

using namespace plinth;

namespace {

constexpr uint32_t kEvents = WORK_WATCH_IN | WORK_WATCH_PRI | WORK_WATCH_OUT;
constexpr uint32_t kChoices = WORK_WATCH_WAKEUP | WORK_WATCH_NO_WAKEUP;

void watch_run(work *w)
{
    work_watch *watch = PLINTH_CONTAINER_OF(w, work_watch, work);
    watch->func(watch);
}

work_queue *queue_of(const work_watch *watch)
{
    return __atomic_load_n(&watch->queue, __ATOMIC_ACQUIRE);
}

void set_queue(work_watch *watch, work_queue *q)
{
    __atomic_store_n(&watch->queue, q, __ATOMIC_RELEASE);
}

bool wants_wakeup(const work_queue *q, uint32_t events)
{
    if (events & WORK_WATCH_WAKEUP)
        return true;
    if (events & WORK_WATCH_NO_WAKEUP)
        return false;
    return (q->flags & (WQ_FLAG_WAKE_LOCK | WQ_FLAG_WAKE_ALARM)) != 0;
}

const char *why_not(int err)
{
    switch (err) {
    case EPERM:
        return "the kernel cannot poll it";
    case EBADF:
        return "not an open descriptor";
    case EEXIST:
        return "already watched on this queue";
    case ENOSPC:
        return "the user's epoll watches are at their limit";
    case ENOMEM:
        return "out of kernel memory";
    default:
        return "refused by epoll";
    }
}

int32_t refuse(const work_queue *q, const work_watch *watch, int fd, const char *why, int err)
{
    PLINTH_LOG(ANDROID_LOG_ERROR, kWorkQueueTag, PLINTH_FMT_WATCH_REFUSED, "work_watch_start",
               watch->work.name, fd, q->name, why, err);
    return -err;
}

} // namespace

void plinth::watch_ready(work_queue *q, work_watch *watch, uint32_t revents)
{
    if (queue_of(watch) != q)
        return;
    work *w = &watch->work;
    pthread_mutex_lock(&w->lock);
    // Idle but for a watch unwatched and watched again from its own callback, whose cancel the
    // worker settles as the callback returns, before it sleeps: then it is idle too.
    const bool idle = w->state == WORK_STATE_IDLE;
    if (idle) {
        watch->revents = revents;
        w->expire_ns = 0;
        w->state = WORK_STATE_PENDING;
        node_add_tail(&q->pending, &w->entry);
    }
    pthread_mutex_unlock(&w->lock);
    if (idle && (q->flags & WQ_FLAG_WAKE_LOCK) && !home_of(q)->ep.block_suspend &&
        wants_wakeup(q, watch->events))
        queue_wake_lock_acquire(q);
}

void plinth::watches_close(queue_home *h)
{
    if (h == nullptr)
        return;
    for (node *n = h->watches.next, *next = n->next; n != &h->watches; n = next, next = n->next) {
        node_init(n);
        set_queue(PLINTH_CONTAINER_OF(n, work_watch, link), nullptr);
    }
    node_init(&h->watches);
}

extern "C" PLINTH_EXPORT void work_watch_init(work_watch *watch, const char *name,
                                              work_watch_fn func) noexcept
{
    work_init(&watch->work, name, watch_run);
    watch->func = func;
    watch->queue = nullptr;
    node_init(&watch->link);
    watch->fd = -1;
    watch->events = 0;
    watch->revents = 0;
}

extern "C" PLINTH_EXPORT int32_t work_watch_start(work_queue *q, work_watch *watch, int fd,
                                                  uint32_t events) noexcept
{
    int32_t ret = 0;
    pthread_mutex_lock(&q->lock);
    queue_home *h = home_of(q);
    const pid_t runner = __atomic_load_n(&watch->work.runner, __ATOMIC_RELAXED);
    if ((events & ~(kEvents | kChoices)) != 0 || (events & kChoices) == kChoices) {
        ret = refuse(q, watch, fd, "unknown events", EINVAL);
    } else if (q->state != WQ_STATE_ALIVE) {
        ret = refuse(q, watch, fd, "the queue is not alive", ENOSYS);
    } else if (queue_of(watch) != nullptr || (runner != 0 && runner != q->tid)) {
        ret = refuse(q, watch, fd, "the watch is in use", EBUSY);
    } else if (!sleeps_on_epoll(h)) {
        const char *why = h != nullptr && h->watch_fallback != nullptr
                              ? h->watch_fallback
                              : "the queue does not sleep in epoll";
        ret = refuse(q, watch, fd, why, EOPNOTSUPP);
    } else {
        const bool wakeup = wants_wakeup(q, events);
        const int err = ep_watch(&h->ep, fd, events & kEvents, wakeup, watch);
        if (err != 0) {
            ret = refuse(q, watch, fd, why_not(err), err);
        } else {
            watch->fd = fd;
            watch->events = events;
            node_add_tail(&h->watches, &watch->link);
            set_queue(watch, q);
            if (wakeup && !h->ep.block_suspend && !h->no_wakeup_logged) {
                h->no_wakeup_logged = true;
                PLINTH_LOG(ANDROID_LOG_WARN, kWorkQueueTag, PLINTH_FMT_NO_WAKEUP_SOURCE,
                           "work_watch_start", q->name,
                           (q->flags & WQ_FLAG_WAKE_LOCK) ? "holding its wake lock instead"
                                                          : "nothing holds the device");
            }
        }
    }
    pthread_mutex_unlock(&q->lock);
    return ret;
}

extern "C" PLINTH_EXPORT void work_watch_stop(work_queue *q, work_watch *watch) noexcept
{
    pthread_mutex_lock(&q->lock);
    if (queue_of(watch) == q) {
        queue_home *h = home_of(q);
        ep_unwatch(&h->ep, watch->fd);
        node_del_init(&watch->link);
        set_queue(watch, nullptr);
        if (h->asleep)
            h->ep.unwatches++;
    }
    const bool own = on_worker(q);
    pthread_mutex_unlock(&q->lock);
    // Nothing queues the work again from here on, but it may still be queued, or its callback
    // running. On the worker the one callback that can be running is the caller's: the watch's
    // own, which cannot be waited for (the cancel marks it, and the worker makes it idle as it
    // returns), or another, while the watch's work at most waits on `pending`.
    if (own)
        cancel_work(q, &watch->work);
    else
        cancel_work_sync(q, &watch->work);
}
