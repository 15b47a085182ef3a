// work_queue_dump: a snapshot of one queue, for a service's own dump (dumpsys, a debug command).
//
// The snapshot is taken under the queue's mutex into a buffer on the caller's stack, then written
// with no mutex held, so that a reader that is slow, or never reads, stalls only the caller. It
// is bounded: past kListed works on a list it counts the rest. Taking it costs one walk over each
// list under the mutex, as long as the lists are; nothing is allocated.

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "plinth.h"
#include "work_queue/barrier.h"
#include "work_queue/clock.h"
#include "work_queue/deadlines.h"
#include "work_queue/home.h"
#include "work_queue/list.h"
#include "work_queue/power_state.h"
#include "work_queue/queue_wake_lock.h"
#include "work_queue/sleep.h"
#include "work_queue/slow.h"
#include "work_queue/watch.h"

using namespace plinth;

namespace {

// Works shown per list; the others are counted.
constexpr int kListed = 32;

// The snapshot: text that never outgrows its buffer (a line cut short ends the text).
struct snapshot {
    char text[8192];
    size_t len = 0;

    __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...)
    {
        if (len >= sizeof(text))
            return;
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(text + len, sizeof(text) - len, fmt, ap);
        va_end(ap);
        len = n < 0 ? sizeof(text) : len + static_cast<size_t>(n);
        if (len > sizeof(text))
            len = sizeof(text);
    }

    // A queue's or a work's name, quoted: each byte that is not printable ASCII shown as '?',
    // a quote or a backslash behind a backslash, so that a name can neither break the dump's
    // lines nor hide where it ends.
    void add_name(const char *name)
    {
        char shown[2 * PLINTH_NAME_SIZE];
        size_t n = 0;
        for (size_t i = 0; i < PLINTH_NAME_SIZE - 1 && name[i] != '\0'; i++) {
            const unsigned char c = static_cast<unsigned char>(name[i]);
            if (c == '\'' || c == '\\')
                shown[n++] = '\\';
            shown[n++] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
        }
        shown[n] = '\0';
        add("'%s'", shown);
    }
};

const char *state_name(int32_t state)
{
    switch (state) {
    case WQ_STATE_ALIVE:
        return "alive";
    case WQ_STATE_STOPPING:
        return "stopping";
    case WQ_STATE_DEAD:
        return "dead";
    default:
        return "not a queue state";
    }
}

int64_t ms_from_ns(int64_t ns)
{
    // Rounded towards the later: a work due in 0.4 ms is shown as due in 1 ms, not 0.
    return ns > 0 ? (ns + kNsPerMs - 1) / kNsPerMs : ns / kNsPerMs;
}

// A time of 0 or more in ms with its thousandths, as "12.345 ms".
void add_ms(snapshot &s, int64_t ns)
{
    const int64_t us = ns / 1000;
    s.add("%" PRId64 ".%03" PRId64 " ms", us / 1000, us % 1000);
}

// What the queue has done (counters.h), a line for each kind. Called with q->lock held.
void add_counters(snapshot &s, const work_queue *q, const queue_home *h)
{
    const work_queue_counters &c = h->counters;
    // Runs are timed on the coarse clock: whole ms.
    s.add("  runs: %" PRIu64 ", %" PRId64 " ms in all", c.runs, c.run_time_ns / kNsPerMs);
    if (c.runs != 0) {
        s.add(", the longest %" PRId64 " ms (", c.run_longest_ns / kNsPerMs);
        s.add_name(c.run_longest);
        s.add(")");
    }
    s.add(", %" PRIu64 " slow\n", c.slow_runs);
    s.add("  due: %" PRIu64, c.due);
    if (c.due != 0) {
        s.add(", the latest ");
        add_ms(s, c.due_latest_ns < 0 ? -c.due_latest_ns : c.due_latest_ns);
        s.add(c.due_latest_ns < 0 ? " before its deadline" : " after its deadline");
    }
    s.add("; early %" PRIu64 ", under 1 ms %" PRIu64 ", under 10 ms %" PRIu64
          ", under 100 ms %" PRIu64 ", under 1 s %" PRIu64 ", 1 s or more %" PRIu64 "\n",
          c.due_late[0], c.due_late[1], c.due_late[2], c.due_late[3], c.due_late[4], c.due_late[5]);
    s.add("  wake-ups: %" PRIu64 ": %" PRIu64 " by its deadline, %" PRIu64 " by calls, %" PRIu64
          " by watches\n",
          c.wakeups, c.woken_by_timer, c.woken_by_call, c.woken_by_watch);
    if (!(q->flags & WQ_FLAG_WAKE_LOCK))
        return;
    s.add("  wake lock holds: %" PRIu64 " (%" PRIu64 " acquire writes), ", c.lock_holds,
          c.lock_acquires);
    add_ms(s, c.lock_held_ns);
    s.add(" held in all, the longest ");
    add_ms(s, c.lock_longest_ns);
    if (c.lock_held_since_ns != 0) {
        s.add("; held now for ");
        add_ms(s, get_current_nano_time(CLOCK_BOOTTIME) - c.lock_held_since_ns);
        s.add("\n");
    } else {
        s.add("; not held now\n");
    }
}

// Lists the works that `walk(visit)` visits in order, due times measured against `now` when
// `delayed`: their count, and the first kListed by name. Called with q->lock held.
template <typename Walk>
void add_works(snapshot &s, const char *title, Walk walk, bool delayed, int64_t now)
{
    // A flush's barrier is no work of the caller's: it is neither counted nor shown.
    const work *listed[kListed];
    int count = 0;
    walk([&](const work *w) {
        if (!is_barrier(w)) {
            if (count < kListed)
                listed[count] = w;
            count++;
        }
        return true;
    });
    s.add("  %s: %d\n", title, count);
    const int shown = count < kListed ? count : kListed;
    for (int i = 0; i < shown; i++) {
        s.add("    ");
        s.add_name(listed[i]->name);
        if (delayed)
            s.add(", due in %" PRId64 " ms", ms_from_ns(listed[i]->expire_ns - now));
        else if (listed[i]->state == WORK_STATE_DELAYED)
            s.add(", its deadline reached");
        s.add("\n");
    }
    if (count > shown)
        s.add("    ... and %d more\n", count - shown);
}

// What the queue's last release did: a release is said to be one only once it was written.
void add_release(snapshot &s, const queue_wake_lock_view &lock)
{
    if (lock.last_write == kNothingWritten)
        s.add(", never written yet\n");
    else if (lock.last_write == kReleaseShared)
        s.add(", let go of (another queue of its name holds it)\n");
    else if (lock.open_err != 0)
        s.add(", last release failed: cannot open /sys/power/wake_unlock (%d)\n", lock.open_err);
    else if (lock.write_err != 0)
        s.add(", last release refused: %s (%d)\n", lock.why, lock.write_err);
    else
        s.add(", last released\n");
}

// How the watches that keep the device awake do it, counted as the snapshot walks them.
struct wakeups {
    int by_source = 0;  // their wakeup sources
    int by_lock = 0;    // the queue's wake lock stands in (CAP_BLOCK_SUSPEND missing)
    int by_nothing = 0; // nothing (CAP_BLOCK_SUSPEND missing, no wake lock)

    int asked() const { return by_source + by_lock + by_nothing; }
};

// The queue's watches, in the order they began, the first kListed shown; counted as a list's
// works are, in one walk.
void add_watches(snapshot &s, const work_queue *q, const queue_home *h, wakeups *wk)
{
    int count = 0;
    for (const node *n = h->watches.next; n != &h->watches; n = n->next) {
        count++;
        const uint32_t events =
            watch_events(PLINTH_CONTAINER_OF(const_cast<node *>(n), work_watch, link));
        if (!wants_wakeup(q, events))
            continue;
        if (!(events & kWatchStandIn))
            wk->by_source++;
        else if (q->flags & WQ_FLAG_WAKE_LOCK)
            wk->by_lock++;
        else
            wk->by_nothing++;
    }
    s.add("  watching: %d\n", count);
    int shown = 0;
    for (const node *n = h->watches.next; n != &h->watches && shown < kListed; n = n->next) {
        const work_watch *w = PLINTH_CONTAINER_OF(const_cast<node *>(n), work_watch, link);
        s.add("    ");
        s.add_name(w->work.name);
        s.add(", fd %d\n", static_cast<int>(w->fd));
        shown++;
    }
    if (count > shown)
        s.add("    ... and %d more\n", count - shown);
}

void take(snapshot &s, const work_queue *q, wakeups *wk)
{
    s.add("work queue ");
    s.add_name(q->name);
    // A record that never held a queue (zero-filled) has no lists to walk, and its state 0 is no
    // stop that was asked for.
    if (q->pending.next == nullptr || q->delayed.next == nullptr) {
        s.add(": never started\n");
        return;
    }
    s.add(": %s\n", state_name(q->state));
    s.add("  flags: 0x%" PRIx32 "%s%s%s\n", q->flags,
          (q->flags & WQ_FLAG_WAKE_LOCK) ? " wake-lock" : "",
          (q->flags & WQ_FLAG_WAKE_ALARM) ? " wake-alarm" : "",
          (q->flags & WQ_FLAG_WATCH) ? " watch" : "");

    const queue_home *h = home_of(q);
    if (q->state != WQ_STATE_DEAD) {
        if (h == nullptr)
            s.add("  (more than %d live queues: the worker's own state is not kept)\n", kMaxHomes);
        const char *no_alarm = h != nullptr ? h->alarm_fallback : nullptr;
        const char *no_watch = h != nullptr ? h->watch_fallback : nullptr;
        if (sleeps_on_alarm(h) && !h->ep.alarm_wakes)
            s.add("  sleeps on: a wake alarm (it cannot wake the device: no RTC)\n");
        else if (sleeps_on_alarm(h))
            s.add("  sleeps on: a wake alarm\n");
        else if (sleeps_on_epoll(h) && no_alarm != nullptr)
            s.add("  sleeps on: epoll (no wake alarm: %s)\n", no_alarm);
        else if (sleeps_on_epoll(h))
            s.add("  sleeps on: epoll\n");
        else if (no_alarm != nullptr || no_watch != nullptr)
            s.add("  sleeps on: its condition variable (no %s: %s)\n",
                  no_alarm != nullptr ? "wake alarm" : "epoll",
                  no_alarm != nullptr ? no_alarm : no_watch);
        else if (q->flags & (WQ_FLAG_WAKE_ALARM | WQ_FLAG_WATCH))
            s.add("  sleeps on: its condition variable (no %s)\n",
                  (q->flags & WQ_FLAG_WAKE_ALARM) ? "wake alarm" : "epoll");
        else
            s.add("  sleeps on: its condition variable\n");
        if (q->tid != 0)
            s.add("  worker: thread %d\n", static_cast<int>(q->tid));
        else
            s.add("  worker: not started yet\n");
        if (q->flags & WQ_FLAG_WAKE_LOCK) {
            queue_wake_lock_view lock;
            if (queue_wake_lock_state(q, &lock)) {
                s.add("  wake lock: ");
                s.add_name(lock.name);
                if (!lock.held)
                    add_release(s, lock);
                else if (lock.open_err != 0)
                    s.add(", last acquire failed: cannot open /sys/power/wake_lock (%d)\n",
                          lock.open_err);
                else if (lock.write_err != 0)
                    s.add(", last acquire refused: %s (%d)\n", lock.why, lock.write_err);
                else
                    s.add(", last acquired\n");
            }
        }
        if (h != nullptr && h->running != nullptr && !is_barrier(h->running)) {
            s.add("  running: ");
            s.add_name(h->running->name);
            const int64_t for_ns = get_current_nano_time(CLOCK_MONOTONIC_COARSE) - h->running_since;
            s.add(", for %" PRId64 " ms", for_ns / kNsPerMs);
            if (is_slow(h, for_ns))
                s.add(" (slow: %" PRId64 " ms or more)", h->slow_ns / kNsPerMs);
            s.add("\n");
        } else {
            s.add("  running: nothing\n");
        }
        if (h != nullptr)
            add_counters(s, q, h);
    }
    add_works(
        s, "pending",
        [q](auto visit) {
            for (const node *n = q->pending.next; n != &q->pending; n = n->next)
                visit(work_of_entry(const_cast<node *>(n)));
        },
        false, 0);
    // In order of deadline: the first listed are the next to run. The walk threads the tree for
    // a while and leaves it as it was, under the mutex held here.
    add_works(
        s, "delayed", [q](auto visit) { dl_walk(const_cast<node *>(&q->delayed), visit); }, true,
        get_current_nano_time(queue_clock(q)));
    if (sleeps_on_epoll(h))
        add_watches(s, q, h, wk);
}

// Whether the kernel suspends at all: it lists the states it can suspend to in /sys/power/state
// (empty, or missing, where it cannot). Read with no mutex held; null when it does.
const char *why_no_suspend()
{
    const int fd = open("/sys/power/state", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "no /sys/power/state";
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    return n > 0 && lists_a_state(buf, static_cast<size_t>(n)) ? nullptr
                                                               : "/sys/power/state lists no state";
}

// The line on the watches that keep the device awake: what holds it for them, and whether the
// kernel would suspend without.
void add_wakeups(snapshot &s, const wakeups &wk)
{
    if (wk.asked() == 0)
        return;
    s.add("  keeping the device awake for %d:", wk.asked());
    const char *sep = "";
    if (wk.by_source > 0) {
        s.add(" %d by their wakeup sources", wk.by_source);
        sep = ",";
    }
    if (wk.by_lock > 0) {
        s.add("%s %d by the wake lock (CAP_BLOCK_SUSPEND missing)", sep, wk.by_lock);
        sep = ",";
    }
    if (wk.by_nothing > 0)
        s.add("%s %d by nothing (CAP_BLOCK_SUSPEND missing)", sep, wk.by_nothing);
    if (const char *why = why_no_suspend())
        s.add("; the kernel does not suspend (%s)", why);
    s.add("\n");
}

// A write to a pipe or a socket whose reader has gone raises SIGPIPE, whose default action
// ends the process: a service's dump handler must not die of its reader. A socket is written
// with MSG_NOSIGNAL. Anything else is written with SIGPIPE blocked in this thread; a SIGPIPE the
// write raised is then pending for the thread, and is taken back before the mask is restored,
// unless one was pending already, which stays pending as it was (a second one would have merged
// with it).
ssize_t write_quietly(int fd, const char *buf, size_t len, bool *socket)
{
    if (*socket) {
        const ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
        if (n >= 0 || errno != ENOTSOCK)
            return n;
        *socket = false;
    }
    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    const ssize_t n = write(fd, buf, len);
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const timespec now = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

// 0, or -errno of the write that failed.
int32_t write_all(int fd, const snapshot &s)
{
    bool socket = true; // until the first send says otherwise
    for (size_t done = 0; done < s.len;) {
        const ssize_t n = write_quietly(fd, s.text + done, s.len - done, &socket);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

extern "C" PLINTH_EXPORT int32_t work_queue_read_counters(work_queue *q,
                                                          work_queue_counters *out) noexcept
{
    int32_t ret = -ENOSYS;
    pthread_mutex_lock(&q->lock);
    const queue_home *h = home_of(q);
    if (h != nullptr && q->state != WQ_STATE_DEAD) {
        *out = h->counters;
        ret = 0;
    } else {
        *out = work_queue_counters{};
    }
    pthread_mutex_unlock(&q->lock);
    return ret;
}

extern "C" PLINTH_EXPORT int32_t work_queue_dump(work_queue *q, int fd) noexcept
{
    snapshot s;
    wakeups wk;

    pthread_mutex_lock(&q->lock);
    take(s, q, &wk);
    pthread_mutex_unlock(&q->lock);
    add_wakeups(s, wk);
    return write_all(fd, s);
}
