// See workloads.h. Each workload starts a peer, measures it, and stops it again.
#include "workloads.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "support/alloc_count.h"
#include "support/proc.h"

namespace bench {
namespace {

// Enough rounds that a peer's median moves by no more than about 5% from run to run on a quiet
// machine (W2 and W3 unpinned need the most); W4, W6 and W8 are long and steady. A W2 burst of
// 1,000,000 works outlasts a spell of a shared host; over half an hour of one, W2's medians still
// moved by a quarter, where each peer's ratio to libplinth round by round moved far less.
const Sizes kFull = {1,     10000,  {100, 100000, 1000000},          1000, 1000000, 1000,
                     200,   100000, {10, 1000, 100000, 1000000},     200,  2000,    10000,
                     10000, 2000,   {9, 15, 11, 2, 9, 2, 3, 3, 2, 5}};
const Sizes kQuick = {1,   1000,   {100, 10000},
                      20,  100000, 200,
                      60,  10000,  {1, 100, 10000},
                      50,  300,    600,
                      600, 200,    {2, 2, 2, 1, 2, 1, 1, 1, 1, 1}};

constexpr size_t kW6Arms = 1000;

// "100", "100k", "1M": a burst's size as its figure is named.
std::string burst_name(size_t n)
{
    if (n >= 1000000 && n % 1000000 == 0)
        return std::to_string(n / 1000000) + "M";
    if (n >= 1000 && n % 1000 == 0)
        return std::to_string(n / 1000) + "k";
    return std::to_string(n);
}

// What the callbacks of one measurement see. What the loop thread writes at every work (`count`)
// and what the measuring thread waits on (`end`, written once) sit on cache lines of their own:
// a wait on a line that the callback writes would pull that line away from the loop at every
// work, a cost that belongs to the bench and not to the peer.
struct Shared {
    Peer *peer = nullptr;
    std::atomic<int64_t> stamp{0};
    alignas(64) std::atomic<long> count{0};
    long target = 0;
    alignas(64) std::atomic<int64_t> end{0};
    alignas(64) std::vector<int64_t> starts;
};

Shared shared;

void on_stamp(void *, size_t)
{
    shared.stamp.store(now_ns(), std::memory_order_release);
}

void on_count(void *, size_t)
{
    if (shared.count.fetch_add(1, std::memory_order_acq_rel) + 1 == shared.target)
        shared.end.store(now_ns(), std::memory_order_release);
}

void on_repost(void *, size_t slot)
{
    if (shared.count.fetch_add(1, std::memory_order_relaxed) + 1 < shared.target)
        shared.peer->post(slot);
    else
        shared.end.store(now_ns(), std::memory_order_release);
}

void on_timer(void *, size_t slot)
{
    shared.starts[slot] = now_ns();
    shared.count.fetch_add(1, std::memory_order_release);
}

void on_tick(void *, size_t)
{
    const long n = shared.count.fetch_add(1, std::memory_order_acq_rel);
    if (static_cast<size_t>(n) < shared.starts.size())
        shared.starts[static_cast<size_t>(n)] = now_ns();
}

void reset(Peer *p, long target)
{
    shared.peer = p;
    shared.stamp = 0;
    shared.count = 0;
    shared.end = 0;
    shared.target = target;
}

void wait_count(long n)
{
    while (shared.count.load(std::memory_order_acquire) < n)
        std::this_thread::yield();
}

int64_t thread_cpu_ns(pthread_t t)
{
    clockid_t cid;
    timespec ts{};
    if (pthread_getcpuclockid(t, &cid) != 0 || clock_gettime(cid, &ts) != 0)
        return -1;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A thread's context switches, voluntary (it went to sleep: each one is a later wake-up) and
// not.
struct Switches {
    long voluntary = 0;
    long involuntary = 0;
    long total() const { return voluntary + involuntary; }
};

// Read from /proc, as the tests read a worker's sleeps.
Switches thread_switches(pid_t tid)
{
    return {proc::voluntary_switches(tid), proc::involuntary_switches(tid)};
}

long context_switches(pid_t tid)
{
    return thread_switches(tid).total();
}

int64_t process_cpu_ns()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (static_cast<int64_t>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000000 +
           (static_cast<int64_t>(ru.ru_utime.tv_usec) + ru.ru_stime.tv_usec) * 1000;
}

// The wake-lock files, for counting libplinth's writes: in a private mount namespace, a tmpfs on
// /sys/power whose wake_lock and wake_unlock are FIFOs that this thread holds open for reading
// and drains only when it counts, so a write costs the writer what it costs on a device and
// wakes nobody. Needs root; made before any thread starts.
struct WakeLockFiles {
    int lock_fd = -1;
    int unlock_fd = -1;
    std::string why = "not measured: needs root, for a private mount namespace";
} wake_files;

} // namespace

void make_wake_lock_files()
{
    if (geteuid() != 0)
        return;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/sys/power", "tmpfs", 0, "mode=0755") != 0 ||
        mkfifo("/sys/power/wake_lock", 0600) != 0 || mkfifo("/sys/power/wake_unlock", 0600) != 0) {
        wake_files.why = std::string("not measured: ") + strerror(errno);
        return;
    }
    wake_files.lock_fd = open("/sys/power/wake_lock", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    wake_files.unlock_fd = open("/sys/power/wake_unlock", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (wake_files.lock_fd < 0 || wake_files.unlock_fd < 0)
        wake_files.why = std::string("not measured: ") + strerror(errno);
}

namespace {

// Bytes written to a wake-lock FIFO since the last call.
long drain(int fd)
{
    char buf[4096];
    long total = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        total += n;
    return total;
}

// W1: one work handed to an idle loop, from just before the call to its callback's start.
std::vector<Figure> w1(Peer &p, const Sizes &s)
{
    Figure p50{"p50", "ns", {}, {}}, p99{"p99", "ns", {}, {}};
    p.start(1, on_stamp, nullptr);
    for (int r = 0; r < s.reps; r++) {
        std::vector<double> lat;
        lat.reserve(static_cast<size_t>(s.w1_iterations));
        for (int i = 0; i < s.w1_iterations; i++) {
            reset(&p, 0);
            const int64_t t0 = now_ns();
            p.post(0);
            int64_t t1;
            while ((t1 = shared.stamp.load(std::memory_order_acquire)) == 0)
                ;
            lat.push_back(static_cast<double>(t1 - t0));
            usleep(50); // let the loop thread fall asleep again
        }
        p50.samples.push_back(percentile(lat, 0.5));
        p99.samples.push_back(percentile(lat, 0.99));
    }
    p.stop();
    return {p50, p99};
}

// W2: distinct works as fast as the producer can hand them over.
// At three burst sizes: 100 works (a burst over in microseconds, so many are timed and their
// median taken), 100,000 and 1,000,000, each from the call that hands over the first work to the
// start of the last one's callback. Before each burst the loop is let fall asleep, as a
// service's loop is when a burst comes: a short burst begun while the loop is still on its way
// to sleep after the last one would time how the two threads happen to meet in that moment,
// which moves from one process to the next, not a handoff.
std::vector<Figure> w2(Peer &p, const Sizes &s)
{
    std::vector<Figure> out;
    p.start(s.w2_works.back(), on_count, nullptr);
    for (const size_t n : s.w2_works) {
        Figure rate{"works/s " + burst_name(n), "/s", {}, {}};
        const int bursts = n <= 1000 ? s.w2_small_bursts : 1;
        for (int r = 0; r < s.reps; r++) {
            std::vector<double> each;
            for (int b = 0; b < bursts; b++) {
                reset(&p, static_cast<long>(n));
                usleep(100);
                const int64_t t0 = now_ns();
                for (size_t i = 0; i < n; i++)
                    p.post(i);
                while (shared.end.load(std::memory_order_acquire) == 0)
                    std::this_thread::yield();
                each.push_back(static_cast<double>(n) * 1e9 /
                               static_cast<double>(shared.end.load() - t0));
            }
            rate.samples.push_back(percentile(each, 0.5));
        }
        out.push_back(rate);
    }
    p.stop();
    return out;
}

// W3: one work that hands itself over again from its own callback.
std::vector<Figure> w3(Peer &p, const Sizes &s)
{
    Figure rate{"dispatches/s", "/s", {}, {}};
    p.start(1, on_repost, nullptr);
    for (int r = 0; r < s.reps; r++) {
        reset(&p, s.w3_dispatches);
        const int64_t t0 = now_ns();
        p.post(0);
        while (shared.end.load(std::memory_order_acquire) == 0)
            usleep(100);
        rate.samples.push_back(static_cast<double>(s.w3_dispatches) * 1e9 /
                               static_cast<double>(shared.end.load() - t0));
    }
    p.stop();
    return {rate};
}

// W4: delayed works spread over 20 ms to the maximum delay; start minus deadline.
std::vector<Figure> w4(Peer &p, const Sizes &s)
{
    if (const char *why = p.no_timers())
        return {note("p50", why)};
    Figure p50{"p50 late", "ns", {}, {}}, p99{"p99 late", "ns", {}, {}}, early{"early", "", {}, {}};
    const size_t n = s.w4_timers;
    p.start(n, on_timer, nullptr);
    for (int r = 0; r < std::max(1, s.reps / 2); r++) {
        reset(&p, static_cast<long>(n));
        shared.starts.assign(n, 0);
        std::vector<int64_t> deadline(n);
        for (size_t i = 0; i < n; i++) {
            const int ms =
                20 + static_cast<int>(i * static_cast<size_t>(s.w4_max_delay_ms - 20) / n);
            deadline[i] = now_ns() + static_cast<int64_t>(ms) * 1000000;
            p.post_delayed(i, ms);
        }
        wait_count(static_cast<long>(n));
        std::vector<double> late;
        double ran_early = 0;
        for (size_t i = 0; i < n; i++) {
            const int64_t d = shared.starts[i] - deadline[i];
            late.push_back(static_cast<double>(d));
            ran_early += d < 0;
        }
        p50.samples.push_back(percentile(late, 0.5));
        p99.samples.push_back(percentile(late, 0.99));
        early.samples.push_back(ran_early);
    }
    p.stop();
    return {p50, p99, early};
}

// W5: arm a timer and cancel it, from a thread other than the loop's, while the loop sleeps.
std::vector<Figure> w5(Peer &p, const Sizes &s)
{
    if (const char *why = p.no_cross_thread_cancel())
        return {note("ns/pair", why)};
    Figure pair{"ns/pair", "ns", {}, {}};
    p.start(1, on_count, nullptr);
    for (int r = 0; r < s.reps; r++) {
        const int64_t t0 = now_ns();
        for (long i = 0; i < s.w5_pairs; i++)
            p.arm_and_cancel(0, 1000);
        pair.samples.push_back(static_cast<double>(now_ns() - t0) /
                               static_cast<double>(s.w5_pairs));
    }
    p.stop();
    return {pair};
}

// The heap the process holds, in bytes: every arena's blocks in use and the blocks mapped on
// their own (malloc's own count, whatever the pages touched).
double heap_bytes()
{
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
}

// W6: with K works waiting on far deadlines, one more arm, and the loop's CPU per wake-up; at
// the largest K of 100,000 or more, the memory each waiting timer takes: the heap the process
// holds more once the loop has started with its slots and every timer is armed, per slot (the
// caller's record of each timer, as the peer keeps it, and whatever arming allocated).
std::vector<Figure> w6(Peer &p, const Sizes &s)
{
    std::vector<Figure> out;
    for (const size_t k : s.w6_waiting) {
        const std::string tag = "K=" + std::to_string(k);
        const char *why = p.no_timers();
        if (why == nullptr)
            why = p.too_many_timers(k);
        if (why != nullptr) {
            out.push_back(note("arm " + tag, why));
            continue;
        }
        const size_t probe = k + kW6Arms;
        const bool weigh = k >= 100000 && k == s.w6_waiting.back();
        const double before = weigh ? heap_bytes() : 0;
        p.start(probe + 1, on_count, nullptr);
        for (size_t i = 0; i < k; i++)
            p.arm_far(i);
        if (weigh) {
            // A peer that arms on its loop thread has armed them all once a post made after
            // them has run, and its queue of requests is drained.
            reset(&p, 1);
            p.post(probe);
            wait_count(1);
            out.push_back({"bytes/timer " + tag,
                           "B",
                           {(heap_bytes() - before) / static_cast<double>(probe + 1)},
                           {}});
        }
        Figure arm{"arm " + tag, "ns", {}, {}}, wake{"wake " + tag, "ns", {}, {}};
        for (int r = 0; r < std::max(1, s.reps / 2); r++) {
            arm.samples.push_back(p.time_arms(k, kW6Arms));
            for (size_t i = k; i < probe; i++)
                p.cancel_far(i);
            usleep(20000);
            const int64_t cpu0 = thread_cpu_ns(p.loop_thread());
            for (int w = 0; w < s.w6_wakes; w++) {
                reset(&p, 1);
                p.post(probe);
                wait_count(1);
                usleep(200);
            }
            wake.samples.push_back(static_cast<double>(thread_cpu_ns(p.loop_thread()) - cpu0) /
                                   s.w6_wakes);
        }
        for (size_t i = 0; i < k; i++)
            p.cancel_far(i);
        p.stop();
        out.push_back(arm);
        out.push_back(wake);
    }
    return out;
}

// W7: an idle loop's CPU time and context switches, and heap allocations per handed-over work.
std::vector<Figure> w7(Peer &p, const Sizes &s)
{
    Figure cpu{"idle cpu", "ns", {}, {}}, switches{"idle switches", "", {}, {}},
        allocs{"allocs/work", "", {}, {}};
    const size_t n = 10000;
    p.start(n, on_count, nullptr);
    usleep(50000);
    const int64_t cpu0 = thread_cpu_ns(p.loop_thread());
    const long sw0 = context_switches(p.loop_tid());
    usleep(static_cast<useconds_t>(s.w7_idle_ms) * 1000);
    cpu.samples.push_back(static_cast<double>(thread_cpu_ns(p.loop_thread()) - cpu0));
    switches.samples.push_back(static_cast<double>(context_switches(p.loop_tid()) - sw0));
    for (int round = 0; round < 2; round++) { // the first round warms caches and pools up
        reset(&p, static_cast<long>(n));
        const long a0 = alloc_count::allocations();
        for (size_t i = 0; i < n; i++)
            p.post(i);
        wait_count(static_cast<long>(n));
        if (round == 1)
            allocs.samples.push_back(static_cast<double>(alloc_count::allocations() - a0) /
                                     static_cast<double>(n));
    }
    p.stop();
    return {cpu, switches, allocs};
}

// W8: one periodic timer, at 250 ms and at 20 ms, made as each peer's documentation says: what
// it costs per period while the device would rather sleep, and how far it drifts. libplinth runs
// again with the wake lock, and with the wake lock on a wake alarm, to count its writes.
std::vector<Figure> w8(Peer &p, const Sizes &s)
{
    struct Mode {
        const char *tag;
        bool wake_lock;
        bool wake_alarm;
        bool every;
    };
    std::vector<Figure> out;
    for (const Mode &m : {Mode{"", false, false, false}, Mode{"every ", false, false, true},
                          Mode{"wl ", true, false, false}, Mode{"alarm+wl ", true, true, false},
                          Mode{"alarm+wl every ", true, true, true}}) {
        const bool wake_lock = m.wake_lock;
        if ((m.wake_lock && p.no_wake_lock()) || (m.wake_alarm && p.no_wake_alarm()) ||
            (m.every && p.no_periodic_form()))
            continue;
        for (const int period : {250, 20}) {
            const std::string tag = m.tag + std::to_string(period) + "ms";
            if (const char *why = p.no_timers()) {
                out.push_back(note("cpu/period " + tag, why));
                continue;
            }
            const size_t expected = static_cast<size_t>(s.w8_ms / period);
            p.use_wake_lock(wake_lock);
            p.use_wake_alarm(m.wake_alarm);
            p.use_periodic_form(m.every);
            p.start(1, on_tick, nullptr);
            reset(&p, 0);
            shared.starts.assign(expected + 16, 0);
            usleep(50000);
            const bool counting = wake_lock && wake_files.lock_fd >= 0;
            if (counting) {
                drain(wake_files.lock_fd);
                drain(wake_files.unlock_fd);
            }
            const int64_t cpu0 = process_cpu_ns();
            const Switches sw0 = thread_switches(p.loop_tid());
            p.start_periodic(0, period);
            usleep(static_cast<useconds_t>(s.w8_ms) * 1000);
            const int64_t cpu = process_cpu_ns() - cpu0;
            const Switches sw1 = thread_switches(p.loop_tid());
            const long n = shared.count.load(std::memory_order_acquire);
            const long locks = counting ? drain(wake_files.lock_fd) : 0;
            const long unlocks = counting ? drain(wake_files.unlock_fd) : 0;
            p.stop_periodic(0);
            usleep(static_cast<useconds_t>(period) * 1000 + 20000);
            p.stop();
            p.use_wake_lock(false);
            p.use_wake_alarm(false);
            p.use_periodic_form(false);

            const size_t runs = std::min(static_cast<size_t>(n), shared.starts.size());
            if (runs < 2) {
                out.push_back(note("cpu/period " + tag, "fewer than two periods ran"));
                continue;
            }
            const double periods = static_cast<double>(runs);
            out.push_back({"cpu/period " + tag, "ns", {static_cast<double>(cpu) / periods}, {}});
            out.push_back({"switches/period " + tag,
                           "",
                           {static_cast<double>(sw1.total() - sw0.total()) / periods},
                           {}});
            out.push_back({"wake-ups/period " + tag,
                           "",
                           {static_cast<double>(sw1.voluntary - sw0.voluntary) / periods},
                           {}});
            const double ideal = static_cast<double>(runs - 1) * period * 1e6;
            out.push_back(
                {"drift " + tag,
                 "ns",
                 {static_cast<double>(shared.starts[runs - 1] - shared.starts[0]) - ideal},
                 {}});
            if (wake_lock) {
                const double name = static_cast<double>(strlen("bench"));
                if (counting) {
                    out.push_back({"acquires/period " + tag,
                                   "",
                                   {static_cast<double>(locks) / name / periods},
                                   {}});
                    out.push_back({"releases/period " + tag,
                                   "",
                                   {static_cast<double>(unlocks) / name / periods},
                                   {}});
                } else {
                    out.push_back(note("acquires/period " + tag, wake_files.why.c_str()));
                }
            }
        }
    }
    return out;
}

// W9: a 5 s timeout that activity pushes back 100 times a second, from a thread other than the
// loop's (an input thread, say), the way each peer moves a deadline: the loop's wake-ups and CPU
// time over the pushing, and the caller's time per push-back (the median call). The timeout never
// comes due meanwhile. libplinth runs it again with cancel_work then schedule_delayed_work, the
// two calls that mod_delayed_work replaces.
std::vector<Figure> w9(Peer &p, const Sizes &s)
{
    constexpr int kTimeoutMs = 5000, kEveryMs = 10;
    const char *forms[] = {"", "cancel+schedule "};
    std::vector<Figure> out;
    for (int form = 0; form < 2; form++) {
        const std::string tag = forms[form];
        const char *why = p.no_timers();
        if (why == nullptr && form == 1)
            why = p.no_push_back_form();
        if (why != nullptr) {
            for (const char *m : {"wake-ups", "ns/call", "loop cpu"})
                out.push_back(note(tag + m, why));
            continue;
        }
        p.use_push_back_form(form == 1);
        p.start(1, on_count, nullptr);
        reset(&p, 1);
        p.push_back(0, kTimeoutMs);
        usleep(50000); // the loop asleep for the deadline
        const long sw0 = thread_switches(p.loop_tid()).voluntary;
        const int64_t cpu0 = thread_cpu_ns(p.loop_thread());
        const int n = s.w9_ms / kEveryMs;
        std::vector<double> calls;
        calls.reserve(static_cast<size_t>(n));
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (int k = 0; k < n; k++) {
            next.tv_nsec += kEveryMs * 1000000L;
            if (next.tv_nsec >= 1000000000L) {
                next.tv_sec++;
                next.tv_nsec -= 1000000000L;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            const int64_t t0 = now_ns();
            p.push_back(0, kTimeoutMs);
            calls.push_back(static_cast<double>(now_ns() - t0));
        }
        const double wakes = static_cast<double>(thread_switches(p.loop_tid()).voluntary - sw0);
        const double cpu = static_cast<double>(thread_cpu_ns(p.loop_thread()) - cpu0);
        const bool fired = shared.count.load() != 0;
        p.stop();
        if (fired) {
            for (const char *m : {"wake-ups", "ns/call", "loop cpu"})
                out.push_back(note(tag + m, "the timeout came due while it was pushed back"));
            continue;
        }
        out.push_back(Figure{tag + "wake-ups", "", {wakes}, {}});
        out.push_back(Figure{tag + "ns/call", "ns", {percentile(calls, 0.5)}, {}});
        out.push_back(Figure{tag + "loop cpu", "ns", {cpu}, {}});
    }
    p.use_push_back_form(false);
    return out;
}

// W10: a descriptor the loop watches, as an input or power helper watches its device: from a
// write on a pipe to the watch's callback on a loop that sleeps, and the loop's CPU per event
// (the callback's own read included, the same for every peer). The loop is let fall asleep
// before each write, as a service's loop is between events.
int w10_read_end = -1;

void on_readable(void *, size_t)
{
    shared.stamp.store(now_ns(), std::memory_order_release);
    char c;
    (void)!read(w10_read_end, &c, 1);
    shared.count.fetch_add(1, std::memory_order_release);
}

std::vector<Figure> w10(Peer &p, const Sizes &s)
{
    if (const char *why = p.no_watch())
        return {note("median", why), note("p99", why), note("loop cpu/event", why)};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return {note("median", strerror(errno))};
    w10_read_end = fds[0];
    p.use_watch(true);
    p.start(1, on_readable, nullptr);
    reset(&p, 0);
    p.watch(0, fds[0]);
    usleep(10000);
    std::vector<double> latency;
    latency.reserve(static_cast<size_t>(s.w10_events));
    const int64_t cpu0 = thread_cpu_ns(p.loop_thread());
    for (int i = 0; i < s.w10_events; i++) {
        usleep(100);
        const long before = shared.count.load(std::memory_order_acquire);
        const int64_t t0 = now_ns();
        (void)!write(fds[1], "x", 1);
        while (shared.count.load(std::memory_order_acquire) == before)
            std::this_thread::yield();
        latency.push_back(static_cast<double>(shared.stamp.load(std::memory_order_acquire) - t0));
    }
    const double cpu = static_cast<double>(thread_cpu_ns(p.loop_thread()) - cpu0) /
                       static_cast<double>(s.w10_events);
    p.unwatch(0);
    p.stop();
    p.use_watch(false);
    close(fds[0]);
    close(fds[1]);
    return {Figure{"median", "ns", {percentile(latency, 0.5)}, {}},
            Figure{"p99", "ns", {percentile(latency, 0.99)}, {}},
            Figure{"loop cpu/event", "ns", {cpu}, {}}};
}

} // namespace

const Sizes &sizes(bool quick)
{
    return quick ? kQuick : kFull;
}

const std::vector<WorkloadSpec> &workloads()
{
    static const std::vector<WorkloadSpec> kWorkloads = {
        {"W1", "handoff latency: schedule on an idle loop to the callback's first instruction", w1},
        {"W2", "burst throughput: distinct works, scheduled as fast as possible", w2},
        {"W3", "dispatch rate: one work rescheduling itself without delay", w3},
        {"W4", "timer accuracy: callback start minus deadline, delays 20 ms and up", w4},
        {"W5", "caller cost: arm and cancel a timer from another thread", w5},
        {"W6", "scale: one more arm, and loop CPU per wake-up, with K timers waiting", w6},
        {"W7", "idle and memory: idle loop over the idle period; heap allocations per work", w7},
        {"W8", "power: one periodic timer at 250 ms and 20 ms; per period, and drift over the run",
         w8},
        {"W9", "push-back: a 5 s timeout pushed back 100 times a second from another thread", w9},
        {"W10", "descriptor: a write on a pipe to the watch's callback, on a loop that sleeps",
         w10},
    };
    return kWorkloads;
}

} // namespace bench
