// A worker's wake alarm: its descriptors and the sleep on them (see alarm.h).

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <linux/capability.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "work_queue/alarm.h"

namespace plinth {

const char *alarm_open(wake_alarm *a)
{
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

    a->doorbell_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    a->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (a->doorbell_fd < 0 || a->epoll_fd < 0)
        return "cannot create its descriptors";
    for (int fd : {a->timer_fd, a->doorbell_fd}) {
        epoll_event ev = {};
        ev.events = EPOLLIN | EPOLLWAKEUP;
        ev.data.fd = fd;
        if (epoll_ctl(a->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0)
            return "cannot create its descriptors";
    }
    return nullptr;
}

void alarm_close(wake_alarm *a)
{
    for (int fd : {a->timer_fd, a->doorbell_fd, a->epoll_fd})
        if (fd >= 0)
            close(fd);
    *a = wake_alarm{};
}

void alarm_ring(wake_alarm *a)
{
    const uint64_t one = 1;
    // Cannot fail short of a counter at its maximum, which the worker drains on every wake.
    (void)!write(a->doorbell_fd, &one, sizeof(one));
}

void alarm_sleep(work_queue *q, wake_alarm *a, int64_t earliest)
{
    if (a->expired || earliest != a->armed) {
        // Setting the timer also clears its expiry count, so a fired alarm is not seen twice.
        itimerspec when = {};
        if (earliest != kNoDeadline)
            when.it_value = ns_to_timespec(earliest);
        timerfd_settime(a->timer_fd, TFD_TIMER_ABSTIME, &when, nullptr);
        a->armed = earliest;
        a->expired = false;
    }
    pthread_mutex_unlock(&q->lock);
    epoll_event ev[2];
    const int n = epoll_wait(a->epoll_fd, ev, 2, -1);
    pthread_mutex_lock(&q->lock);
    for (int i = 0; i < n; i++) {
        if (ev[i].data.fd == a->timer_fd) {
            a->expired = true;
        } else {
            uint64_t rings;
            (void)!read(a->doorbell_fd, &rings, sizeof(rings));
            a->rung_since_release = true;
        }
    }
}

} // namespace plinth
