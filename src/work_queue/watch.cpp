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
// returned. The kernel judges the flag at each registration, by the registering thread's
// CAP_BLOCK_SUSPEND, and drops it without a word when that thread lacks it: so the library asks
// at each start, in the calling thread, and a watch registered without it has the queue's wake
// lock stand in (kWatchStandIn), taken by the worker as it queues the work and released by the
// worker's sleep once nothing is outstanding (sleep.h).
//
// A watch's `queue` and `link` change under the queue's mutex; `queue` is also read atomically,
// by a work_watch_start on another queue. An unwatch while the worker sleeps may race a batch of
// events that the worker holds without the mutex and that names the very record: such a batch is
// dropped (ep_wait), and the descriptors still ready are reported by the next epoll_wait.
//
// A registration is keyed by the kernel on the file and the descriptor's number together. A
// caller that closes the descriptor before its stop leaves the number free for another file,
// and, when a duplicate keeps the first file open, leaves its registration in the set, out of
// reach of any EPOLL_CTL_DEL, tagged with a record the caller may free. A stop that cannot take
// its registration out, or whose number another live watch of the queue now holds (a delete by
// number would take that one out instead), has the worker's set built anew without it before it
// returns: by the worker, before it next polls, or at once from one of its callbacks, so that
// no thread ever waits on a set that is closed under it.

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
constexpr uint32_t kBroken = WORK_WATCH_ERR | WORK_WATCH_HUP;

work_queue *queue_of(const work_watch *watch)
{
    return __atomic_load_n(&watch->queue, __ATOMIC_ACQUIRE);
}

void set_queue(work_watch *watch, work_queue *q)
{
    __atomic_store_n(&watch->queue, q, __ATOMIC_RELEASE);
}

void set_bits(work_watch *watch, uint32_t bits)
{
    __atomic_fetch_or(&watch->events, bits, __ATOMIC_RELAXED);
}

void clear_bits(work_watch *watch, uint32_t bits)
{
    __atomic_fetch_and(&watch->events, ~bits, __ATOMIC_RELAXED);
}

// A hang-up or an error stays until the descriptor is closed: a callback that returns leaving
// it watched is called again at once, for ever. Said once per watch, as the callback returns.
void say_broken(work_watch *watch, uint32_t revents)
{
    work_queue *q = queue_of(watch);
    if (q == nullptr)
        return;
    pthread_mutex_lock(&q->lock);
    const bool say = queue_of(watch) == q && !(watch_events(watch) & kWatchHangUpSaid);
    if (say)
        set_bits(watch, kWatchHangUpSaid);
    pthread_mutex_unlock(&q->lock);
    if (say)
        PLINTH_LOG(ANDROID_LOG_WARN, kWorkQueueTag, PLINTH_FMT_WATCH_BROKEN, "work_watch_start",
                   watch->work.name, static_cast<int>(watch->fd), q->name,
                   (revents & WORK_WATCH_HUP) ? "hung up" : "has an error");
}

void watch_run(work *w)
{
    work_watch *watch = PLINTH_CONTAINER_OF(w, work_watch, work);
    const uint32_t revents = watch->revents;
    watch->func(watch);
    if (revents & kBroken)
        say_broken(watch, revents);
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

// Whether another live watch of the queue holds `fd`'s number: a delete by number would take
// its registration out. One walk of the queue's watches, at a stop.
bool number_taken(const queue_home *h, int32_t fd)
{
    for (const node *n = h->watches.next; n != &h->watches; n = n->next)
        if (PLINTH_CONTAINER_OF(const_cast<node *>(n), work_watch, link)->fd == fd)
            return true;
    return false;
}

// Registers the watch's `fd` for its `events` in the set `epoll_fd`, as the calling thread can:
// with EPOLLWAKEUP when it asks for a wakeup source and `capable` (the thread may block
// suspend), else with the stand-in bit when it asks for one. Returns 0 or the kernel's errno.
int register_watch(int epoll_fd, work_queue *q, work_watch *watch, bool capable)
{
    const uint32_t events = watch_events(watch);
    const bool wakeup = wants_wakeup(q, events);
    if (wakeup && !capable)
        set_bits(watch, kWatchStandIn);
    else
        clear_bits(watch, kWatchStandIn);
    return ep_watch(epoll_fd, watch->fd, events & kEvents, wakeup && capable, watch);
}

} // namespace

bool plinth::wants_wakeup(const work_queue *q, uint32_t events)
{
    if (events & WORK_WATCH_WAKEUP)
        return true;
    if (events & WORK_WATCH_NO_WAKEUP)
        return false;
    return (q->flags & (WQ_FLAG_WAKE_LOCK | WQ_FLAG_WAKE_ALARM)) != 0;
}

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
    if (idle && (q->flags & WQ_FLAG_WAKE_LOCK) && (watch_events(watch) & kWatchStandIn))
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

void plinth::watches_rebuild(work_queue *q, queue_home *h)
{
    // Without a descriptor for a new set the old one stays, with its stale registration, whose
    // record no batch can reach (the stop bumped `unwatches`, and the record watches on no
    // queue); the stop's line said so, and its waiters go all the same.
    const int fresh = ep_fresh(&h->ep);
    if (fresh >= 0) {
        const bool capable = ep_may_block_suspend();
        for (node *n = h->watches.next; n != &h->watches; n = n->next)
            // A watch whose own descriptor is closed too stays out of the set: its stop finds
            // that.
            (void)register_watch(fresh, q, PLINTH_CONTAINER_OF(n, work_watch, link), capable);
        // Never while the worker holds a batch of events from the old set: it rebuilds before it
        // polls, or from a callback.
        ep_replace(&h->ep, fresh);
    }
    h->ep.rebuild = false;
    h->ep.rebuilds++;
    // A stop waiting on an epoll queue's condition variable is the only thing that does.
    pthread_cond_broadcast(&q->cond);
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
    const char *why = nullptr;
    int err = 0;
    bool no_wakeup_line = false;
    pthread_mutex_lock(&q->lock);
    queue_home *h = home_of(q);
    const pid_t runner = __atomic_load_n(&watch->work.runner, __ATOMIC_RELAXED);
    if ((events & ~(kEvents | kChoices)) != 0 || (events & kChoices) == kChoices) {
        why = "unknown events", err = EINVAL;
    } else if (q->state != WQ_STATE_ALIVE) {
        why = "the queue is not alive", err = ENOSYS;
    } else if (queue_of(watch) != nullptr || (runner != 0 && runner != q->tid)) {
        why = "the watch is in use", err = EBUSY;
    } else if (watch_events(watch) & kWatchStopping) {
        // Its own callback, while another thread's stop waits for it: that stop is final.
        why = "the watch is being stopped", err = EBUSY;
    } else if (!sleeps_on_epoll(h)) {
        why = h != nullptr && h->watch_fallback != nullptr ? h->watch_fallback
                                                           : "the queue does not sleep in epoll";
        err = EOPNOTSUPP;
    } else {
        // The kernel judges EPOLLWAKEUP by this thread's capabilities, now.
        const bool capable = !wants_wakeup(q, events) || ep_may_block_suspend();
        watch->fd = fd;
        __atomic_store_n(&watch->events, events, __ATOMIC_RELAXED);
        err = register_watch(h->ep.epoll_fd, q, watch, capable);
        if (err != 0) {
            why = why_not(err);
        } else {
            node_add_tail(&h->watches, &watch->link);
            set_queue(watch, q);
            no_wakeup_line = !capable && !h->no_wakeup_logged;
            h->no_wakeup_logged = h->no_wakeup_logged || no_wakeup_line;
        }
    }
    const bool holds = (q->flags & WQ_FLAG_WAKE_LOCK) != 0;
    pthread_mutex_unlock(&q->lock);
    // Logged with no mutex of ours held: a logger may schedule work on this very queue.
    if (why != nullptr) {
        PLINTH_LOG(ANDROID_LOG_ERROR, kWorkQueueTag, PLINTH_FMT_WATCH_REFUSED, "work_watch_start",
                   watch->work.name, fd, q->name, why, err);
        return -err;
    }
    if (no_wakeup_line)
        PLINTH_LOG(ANDROID_LOG_WARN, kWorkQueueTag, PLINTH_FMT_NO_WAKEUP_SOURCE, "work_watch_start",
                   q->name, holds ? "holding its wake lock instead" : "nothing holds the device");
    return 0;
}

extern "C" PLINTH_EXPORT void work_watch_stop(work_queue *q, work_watch *watch) noexcept
{
    bool stale = false;
    bool wait_rebuild = false;
    uint32_t rebuilds = 0;
    pthread_mutex_lock(&q->lock);
    const bool own = on_worker(q);
    if (queue_of(watch) == q) {
        queue_home *h = home_of(q);
        node_del_init(&watch->link);
        set_queue(watch, nullptr);
        if (h->asleep)
            h->ep.unwatches++;
        // Deleted by number only while the number is still its own among the queue's watches;
        // a delete that fails leaves, where a duplicate keeps the file, a registration nothing
        // can take out but a new set.
        stale = number_taken(h, watch->fd) || ep_unwatch(&h->ep, watch->fd) != 0;
        if (stale && own) {
            watches_rebuild(q, h);
        } else if (stale) {
            h->ep.rebuild = true;
            rebuilds = h->ep.rebuilds;
            wait_rebuild = true;
            if (h->asleep)
                ep_ring(&h->ep);
        }
    }
    // From another thread the stop is final: its own callback cannot watch it again meanwhile.
    if (!own)
        set_bits(watch, kWatchStopping);
    pthread_mutex_unlock(&q->lock);
    if (stale)
        PLINTH_LOG(ANDROID_LOG_WARN, kWorkQueueTag, PLINTH_FMT_WATCH_CLOSED_FIRST,
                   "work_watch_stop", watch->work.name, static_cast<int>(watch->fd), q->name);
    if (wait_rebuild) {
        // Until the worker has built the new set (as it next goes to poll), or has ended and
        // closed the set with its home.
        pthread_mutex_lock(&q->lock);
        while (home_of(q) != nullptr && home_of(q)->ep.rebuilds == rebuilds)
            pthread_cond_wait(&q->cond, &q->lock);
        pthread_mutex_unlock(&q->lock);
    }
    // Nothing queues the work again from here on, but it may still be queued, or its callback
    // running. On the worker the one callback that can be running is the caller's: the watch's
    // own, which cannot be waited for (the cancel marks it, and the worker makes it idle as it
    // returns), or another, while the watch's work at most waits on `pending`.
    if (own) {
        cancel_work(q, &watch->work);
    } else {
        cancel_work_sync(q, &watch->work);
        clear_bits(watch, kWatchStopping);
    }
}
