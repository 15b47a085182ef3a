// A worker's epoll sleep: its descriptors, the registrations of its watches, and the sleep on
// them (see epoll_sleep.h).

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <linux/capability.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "work_queue/counters.h"
#include "work_queue/epoll_sleep.h"
#include "work_queue/watch.h"

namespace plinth {

namespace {

// What the worker's epoll set tells apart. Any other value is a watch's address.
constexpr uint64_t kTimerTag = 0;
constexpr uint64_t kDoorbellTag = 1;

// Events one epoll_wait takes at most. Descriptors still ready past them are reported by the
// next one (the kernel puts those it returned at the back of its ready list).
constexpr int kMaxEvents = 32;

constexpr uint32_t kWakeup = EPOLLWAKEUP;

int add(int epoll_fd, int fd, uint32_t events, uint64_t tag)
{
    epoll_event ev = {};
    ev.events = events;
    ev.data.u64 = tag;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

uint64_t tag_of(work_watch *watch)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(watch));
}

} // namespace

bool ep_may_block_suspend()
{
    // Asked in the calling thread (pid 0): capabilities are a thread's own.
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capget, &hdr, caps) == 0 &&
           (caps[CAP_TO_INDEX(CAP_BLOCK_SUSPEND)].effective & CAP_TO_MASK(CAP_BLOCK_SUSPEND));
}

const char *ep_open(epoll_sleep *a, clockid_t clock, bool hold)
{
    a->alarm = clock == CLOCK_BOOTTIME_ALARM;
    a->timer_fd = timerfd_create(clock, TFD_CLOEXEC | TFD_NONBLOCK);
    if (a->timer_fd < 0) {
        if (a->alarm && errno == EPERM)
            return "CAP_WAKE_ALARM missing";
        if (a->alarm && errno == EINVAL)
            return "no alarm timers in this kernel";
        return "cannot create its descriptors";
    }
    // Without CAP_BLOCK_SUSPEND the kernel drops EPOLLWAKEUP without a word, and a device woken
    // by the alarm could suspend again before the worker runs anything.
    if (a->alarm && !ep_may_block_suspend())
        return "CAP_BLOCK_SUSPEND missing";
    // The kernel makes alarm timers without an RTC to wake the device by; only reading the
    // alarm clock tells.
    timespec now;
    a->alarm_wakes = a->alarm && clock_gettime(CLOCK_BOOTTIME_ALARM, &now) == 0;

    a->doorbell_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    a->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (a->doorbell_fd < 0 || a->epoll_fd < 0)
        return "cannot create its descriptors";
    a->hold_events = EPOLLIN | (a->alarm || hold ? kWakeup : 0u);
    if (add(a->epoll_fd, a->timer_fd, a->hold_events, kTimerTag) != 0 ||
        add(a->epoll_fd, a->doorbell_fd, a->hold_events, kDoorbellTag) != 0)
        return "cannot create its descriptors";
    return nullptr;
}

int ep_watch(int epoll_fd, int fd, uint32_t events, bool wakeup, work_watch *watch)
{
    return add(epoll_fd, fd, events | (wakeup ? kWakeup : 0u), tag_of(watch));
}

int ep_unwatch(epoll_sleep *a, int fd)
{
    // Fails only for a descriptor the caller closed first. The kernel took its registration out
    // as the file closed, unless a duplicate keeps the file open (work_watch_stop).
    return epoll_ctl(a->epoll_fd, EPOLL_CTL_DEL, fd, nullptr) == 0 ? 0 : errno;
}

int ep_fresh(const epoll_sleep *a)
{
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
        return -errno;
    int err = add(fd, a->timer_fd, a->hold_events, kTimerTag);
    if (err == 0)
        err = add(fd, a->doorbell_fd, a->hold_events, kDoorbellTag);
    if (err != 0) {
        close(fd);
        return -err;
    }
    return fd;
}

void ep_replace(epoll_sleep *a, int fresh)
{
    close(a->epoll_fd);
    a->epoll_fd = fresh;
}

void ep_close(epoll_sleep *a)
{
    for (int fd : {a->timer_fd, a->doorbell_fd, a->epoll_fd})
        if (fd >= 0)
            close(fd);
    *a = epoll_sleep{};
}

void ep_ring(epoll_sleep *a)
{
    const uint64_t one = 1;
    // Cannot fail short of a counter at its maximum, which the worker drains on every wake.
    (void)!write(a->doorbell_fd, &one, sizeof(one));
}

namespace {

// Setting the timer also clears its expiry count, so a fired alarm is not seen twice.
void set_timer(epoll_sleep *a, int64_t deadline)
{
    itimerspec when = {};
    if (deadline != kNoDeadline)
        when.it_value = ns_to_timespec(deadline);
    timerfd_settime(a->timer_fd, TFD_TIMER_ABSTIME, &when, nullptr);
    a->armed = deadline;
}

} // namespace

int64_t ep_moved(epoll_sleep *a, int64_t earliest)
{
    // Every delayed work waits at or after `armed` (an earlier one would have woken the worker),
    // so `earliest` differs from it only when the work it was set for went later.
    if (earliest != a->armed)
        set_timer(a, earliest);
    return a->armed;
}

void ep_arm(epoll_sleep *a, int64_t earliest)
{
    if (a->expired || earliest != a->armed) {
        set_timer(a, earliest);
        a->expired = false;
    }
}

unsigned ep_wait(work_queue *q, epoll_sleep *a)
{
    // A stop that could not take a registration out waits for this: the set the worker polls
    // next holds no registration of a record that may be freed.
    if (a->rebuild)
        watches_rebuild(q, home_of(q));
    const uint32_t unwatches = a->unwatches;
    pthread_mutex_unlock(&q->lock);
    epoll_event ev[kMaxEvents];
    const int n = epoll_wait(a->epoll_fd, ev, kMaxEvents, -1);
    const bool interrupted = n < 0 && errno == EINTR;
    pthread_mutex_lock(&q->lock);
    const bool watches_valid = a->unwatches == unwatches;
    unsigned causes = interrupted ? unsigned{kWokenByInterrupt} : 0u;
    for (int i = 0; i < n; i++) {
        if (ev[i].data.u64 == kTimerTag) {
            a->expired = true;
            causes |= kWokenByTimer;
        } else if (ev[i].data.u64 == kDoorbellTag) {
            uint64_t rings;
            (void)!read(a->doorbell_fd, &rings, sizeof(rings));
            causes |= kWokenByCall;
        } else if (watches_valid) {
            causes |= kWokenByWatch;
            watch_ready(q, reinterpret_cast<work_watch *>(static_cast<uintptr_t>(ev[i].data.u64)),
                        ev[i].events & ~kWakeup);
        }
    }
    return causes;
}

} // namespace plinth
