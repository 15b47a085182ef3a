// plinth-bench: the work queue against the deferred-work mechanisms a service author would pick
// instead, on the same workloads, in one run on one machine.
//
//   plinth-bench [--quick] [--placement both|unpinned|pinned] [--json FILE] [--peers a,b,...]
//                [--workloads W1,W2,...]
//
// Each figure is the median of several repetitions, with their min and max. The repetitions are
// taken in rounds: each round runs every peer once under each placement, starting from another
// peer each round, so that every peer meets the same spells of a noisy host. Two placements
// (see Placement): unpinned, the threads where the scheduler puts them, as a service runs; and
// pinned, the measuring thread and each loop thread on two CPUs of their own. W8 and W9, ten
// seconds a figure, run unpinned only unless a placement is asked for. --quick runs every workload and
// peer small, as a smoke test: it says nothing about speed.

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "peer.h"

namespace bench {
extern std::atomic<long> allocations;
}

using namespace bench;

namespace {

struct Sizes {
    int reps; // repetitions within one call of a workload; rounds_of() gives the rounds
    int w1_iterations;
    size_t w2_works;
    long w3_dispatches;
    size_t w4_timers;
    int w4_max_delay_ms;
    long w5_pairs;
    std::vector<size_t> w6_waiting;
    int w6_wakes;
    int w7_idle_ms;
    int w8_ms;     // how long each periodic timer runs
    int w9_ms;     // how long activity pushes the timeout back
    int rounds[9]; // per workload, W1 to W9: how many times each peer runs it, per placement
};

// Enough rounds that a peer's median moves by no more than about 5% from run to run on a quiet
// machine (W2 and W3 unpinned need the most); W4, W6 and W8 are long and steady. A W2 burst of
// 1,000,000 works outlasts a spell of a shared host; over half an hour of one, W2's medians still
// moved by a quarter, where each peer's ratio to libplinth round by round moved far less.
const Sizes kFull = {1,    10000, 1000000, 1000000,
                     1000, 200,   100000,  {1, 100, 10000, 100000},
                     200,  2000,  10000,   10000,   {9, 15, 11, 2, 9, 2, 3, 3, 2}};
const Sizes kQuick = {1,   1000, 10000, 100000,
                      200, 60,   10000, {1, 100, 10000},
                      50,  300,  600,   600,   {2, 2, 2, 1, 2, 1, 1, 1, 1}};

int rounds_of(const Sizes &s, const std::string &id)
{
    return s.rounds[id[1] - '1'];
}

constexpr size_t kW6Arms = 1000;

// What the callbacks of one measurement see.
struct Shared {
    Peer *peer = nullptr;
    std::atomic<int64_t> stamp{0};
    std::atomic<long> count{0};
    long target = 0;
    std::atomic<int64_t> end{0};
    std::vector<int64_t> starts;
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

Switches thread_switches(pid_t tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
    std::ifstream f(path);
    std::string key;
    Switches s;
    while (f >> key) {
        if (key == "voluntary_ctxt_switches:")
            f >> s.voluntary;
        else if (key == "nonvoluntary_ctxt_switches:")
            f >> s.involuntary;
    }
    return s;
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

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

struct Figure {
    std::string metric;
    std::string unit;
    std::vector<double> samples; // one per repetition
    std::string note;            // instead of a figure
    double median() const { return percentile(samples, 0.5); }
    double min() const { return *std::min_element(samples.begin(), samples.end()); }
    double max() const { return *std::max_element(samples.begin(), samples.end()); }
};

struct Row {
    std::string peer;
    std::vector<Figure> figures;
};

struct Workload {
    std::string id;
    std::string title;
    std::string placement; // "unpinned" or "pinned"
    std::vector<Row> rows;
};

// A peer's figure against libplinth's, round by round: sample k of each comes from the same
// round, so the two met the same spell of the host, and the ratios move far less than the
// medians do. `rounds` is 0 for libplinth itself and where the two cannot be paired.
struct Ratio {
    size_t rounds = 0;
    double median = 0, min = 0, max = 0;
};

Ratio to_libplinth(const Workload &w, const Row &r, size_t i)
{
    Ratio out;
    const Row *base = nullptr;
    for (const Row &b : w.rows)
        if (b.peer == "libplinth")
            base = &b;
    if (base == nullptr || base == &r || i >= base->figures.size())
        return out;
    const Figure &f = r.figures[i], &b = base->figures[i];
    if (!f.note.empty() || !b.note.empty() || f.metric != b.metric ||
        f.samples.size() != b.samples.size())
        return out;
    std::vector<double> ratios;
    for (size_t k = 0; k < f.samples.size(); k++)
        if (b.samples[k] > 0 && f.samples[k] >= 0)
            ratios.push_back(f.samples[k] / b.samples[k]);
    if (ratios.empty())
        return out;
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    out = Ratio{ratios.size(), percentile(ratios, 0.5), *lo, *hi};
    return out;
}

Figure note(const std::string &metric, const std::string &why)
{
    return Figure{metric, "", {}, why};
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
std::vector<Figure> w2(Peer &p, const Sizes &s)
{
    Figure rate{"works/s", "/s", {}, {}};
    p.start(s.w2_works, on_count, nullptr);
    for (int r = 0; r < s.reps; r++) {
        reset(&p, static_cast<long>(s.w2_works));
        const int64_t t0 = now_ns();
        for (size_t i = 0; i < s.w2_works; i++)
            p.post(i);
        while (shared.end.load(std::memory_order_acquire) == 0)
            std::this_thread::yield();
        rate.samples.push_back(static_cast<double>(s.w2_works) * 1e9 /
                               static_cast<double>(shared.end.load() - t0));
    }
    p.stop();
    return {rate};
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

// W6: with K works waiting on far deadlines, one more arm, and the loop's CPU per wake-up.
std::vector<Figure> w6(Peer &p, const Sizes &s)
{
    std::vector<Figure> out;
    for (const size_t k : s.w6_waiting) {
        const std::string tag = "K=" + std::to_string(k);
        if (const char *why = p.no_timers()) {
            out.push_back(note("arm " + tag, why));
            continue;
        }
        const size_t probe = k + kW6Arms;
        p.start(probe + 1, on_count, nullptr);
        for (size_t i = 0; i < k; i++)
            p.arm_far(i);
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
        const long a0 = allocations.load();
        for (size_t i = 0; i < n; i++)
            p.post(i);
        wait_count(static_cast<long>(n));
        if (round == 1)
            allocs.samples.push_back(static_cast<double>(allocations.load() - a0) /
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

using Measure = std::vector<Figure> (*)(Peer &, const Sizes &);

struct WorkloadSpec {
    const char *id;
    const char *title;
    Measure run;
};

const WorkloadSpec kWorkloads[] = {
    {"W1", "handoff latency: schedule on an idle loop to the callback's first instruction", w1},
    {"W2", "burst throughput: distinct works, scheduled as fast as possible", w2},
    {"W3", "dispatch rate: one work rescheduling itself without delay", w3},
    {"W4", "timer accuracy: callback start minus deadline, delays 20 ms and up", w4},
    {"W5", "caller cost: arm and cancel a timer from another thread", w5},
    {"W6", "scale: one more arm, and loop CPU per wake-up, with K timers waiting", w6},
    {"W7", "idle and memory: idle loop over the idle period; heap allocations per work", w7},
    {"W8", "power: one periodic timer at 250 ms and 20 ms; per period, and drift over the run", w8},
    {"W9", "push-back: a 5 s timeout pushed back 100 times a second from another thread", w9},
};

struct PeerSpec {
    const char *name;
    std::unique_ptr<Peer> (*make)();
};

const PeerSpec kPeers[] = {
    {"libplinth", make_plinth},  {"floor", make_floor},   {"protocol", make_protocol},
    {"libuv", make_libuv},       {"asio", make_asio},     {"glib", make_glib},
    {"libevent", make_libevent}, {"looper", make_looper},
};

std::string human(double v, const std::string &unit)
{
    char buf[64];
    if (std::isnan(v))
        return "-";
    if (unit == "ns") {
        if (std::fabs(v) >= 1e6)
            snprintf(buf, sizeof(buf), "%.2f ms", v / 1e6);
        else if (std::fabs(v) >= 1e3)
            snprintf(buf, sizeof(buf), "%.1f us", v / 1e3);
        else
            snprintf(buf, sizeof(buf), "%.0f ns", v);
    } else if (unit == "/s") {
        snprintf(buf, sizeof(buf), "%.2f M/s", v / 1e6);
    } else {
        snprintf(buf, sizeof(buf), "%.3g", v);
    }
    return buf;
}

void print(const Workload &w)
{
    printf("\n%s  %s (%s)\n", w.id.c_str(), w.title.c_str(), w.placement.c_str());
    for (const Row &r : w.rows) {
        printf("  %-10s", r.peer.c_str());
        for (size_t i = 0; i < r.figures.size(); i++) {
            const Figure &f = r.figures[i];
            if (!f.note.empty()) {
                printf("  %s: %s", f.metric.c_str(), f.note.c_str());
                continue;
            }
            std::string cell = f.metric + " " + human(f.median(), f.unit);
            if (f.samples.size() > 1)
                cell += " [" + human(f.min(), f.unit) + " .. " + human(f.max(), f.unit) + "]";
            const Ratio ratio = to_libplinth(w, r, i);
            char text[64];
            if (ratio.rounds > 1)
                snprintf(text, sizeof(text), " (x%.2f [%.2f .. %.2f])", ratio.median, ratio.min,
                         ratio.max);
            else if (ratio.rounds == 1)
                snprintf(text, sizeof(text), " (x%.2f)", ratio.median);
            else
                text[0] = '\0';
            cell += text;
            printf("  %-44s", cell.c_str());
        }
        printf("\n");
    }
}

void write_json(const std::string &path, const std::vector<Workload> &all, bool quick,
                const std::string &pinned, int64_t seconds)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        perror(path.c_str());
        return;
    }
    utsname u{};
    uname(&u);
    fprintf(f,
            "{\n  \"quick\": %s,\n  \"machine\": \"%s %s, %ld cpus\",\n  \"pinned\": "
            "\"%s\",\n  \"seconds\": %lld,\n  \"results\": [\n",
            quick ? "true" : "false", u.machine, u.release, sysconf(_SC_NPROCESSORS_ONLN),
            pinned.c_str(), static_cast<long long>(seconds));
    bool first = true;
    for (const Workload &w : all)
        for (const Row &r : w.rows)
            for (size_t i = 0; i < r.figures.size(); i++) {
                const Figure &fig = r.figures[i];
                fprintf(f,
                        "%s    {\"workload\": \"%s\", \"placement\": \"%s\", \"peer\": \"%s\", "
                        "\"metric\": \"%s\", \"samples\": %zu, ",
                        first ? "" : ",\n", w.id.c_str(), w.placement.c_str(), r.peer.c_str(),
                        fig.metric.c_str(), fig.samples.size());
                if (!fig.note.empty())
                    fprintf(f, "\"note\": \"%s\"", fig.note.c_str());
                else
                    fprintf(f, "\"unit\": \"%s\", \"median\": %.6g, \"min\": %.6g, \"max\": %.6g",
                            fig.unit.c_str(), fig.median(), fig.min(), fig.max());
                const Ratio ratio = to_libplinth(w, r, i);
                if (ratio.rounds > 0)
                    fprintf(f,
                            ", \"to_libplinth\": {\"median\": %.4g, \"min\": %.4g, \"max\": "
                            "%.4g}",
                            ratio.median, ratio.min, ratio.max);
                fprintf(f, "}");
                first = false;
            }
    fprintf(f, "\n  ]\n}\n");
    fclose(f);
}

// Adds a later round's samples to the figures of the same metric.
void merge(std::vector<Figure> *into, const std::vector<Figure> &round)
{
    for (const Figure &f : round)
        for (Figure &g : *into)
            if (g.metric == f.metric && g.note.empty() && f.note.empty())
                g.samples.insert(g.samples.end(), f.samples.begin(), f.samples.end());
}

bool listed(const std::string &list, const std::string &name)
{
    if (list.empty())
        return true;
    return ("," + list + ",").find("," + name + ",") != std::string::npos;
}

void usage(FILE *to)
{
    fprintf(to, "usage: plinth-bench [--quick] [--placement P] [--json FILE] [--peers a,b] "
                "[--workloads W1,W2]\n"
                "\n"
                "Measures the work queue against what a service would use instead.\n"
                "  --quick        every workload small: a smoke test\n"
                "  --placement    both (the default), unpinned (the threads where the scheduler "
                "puts\n"
                "                 them) or pinned (the measuring thread and each loop thread on "
                "a CPU\n"
                "                 of their own); W8 and W9 run unpinned only unless this is given\n"
                "  --no-pin       the same as --placement unpinned\n"
                "  --json FILE    also write the figures to FILE as JSON\n"
                "  --peers        a comma-separated list of:");
    for (const PeerSpec &ps : kPeers)
        fprintf(to, " %s", ps.name);
    fprintf(to, "\n  --workloads    a comma-separated list of:\n");
    for (const WorkloadSpec &ws : kWorkloads)
        fprintf(to, "                   %s  %s\n", ws.id, ws.title);
}

// A comma-separated list of names, each of which must be one of `known`; the first that is not
// is returned in `bad`.
template <typename Table, typename NameOf>
bool valid_list(const std::string &list, const Table &known, NameOf name, std::string *bad)
{
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma - start);
        bool found = false;
        for (const auto &k : known)
            found = found || item == name(k);
        if (!found) {
            *bad = item;
            return false;
        }
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

int usage_error(const std::string &what)
{
    fprintf(stderr, "plinth-bench: %s\n\n", what.c_str());
    usage(stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    bool quick = false, peers_given = false, workloads_given = false;
    std::string json, peers, workloads, placement;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--quick") {
            quick = true;
        } else if (a == "--no-pin") {
            placement = "unpinned";
        } else if (a == "--json" || a == "--peers" || a == "--workloads" || a == "--placement") {
            if (!has_value)
                return usage_error(a + " needs a value");
            (a == "--json"        ? json
             : a == "--peers"     ? peers
             : a == "--placement" ? placement
                                  : workloads) = argv[++i];
            peers_given = peers_given || a == "--peers";
            workloads_given = workloads_given || a == "--workloads";
        } else {
            return usage_error("unknown argument: " + a);
        }
    }
    if (!placement.empty() && placement != "both" && placement != "unpinned" &&
        placement != "pinned")
        return usage_error("unknown placement: '" + placement + "'");
    std::string bad;
    if (peers_given &&
        !valid_list(
            peers, kPeers, [](const PeerSpec &p) { return std::string(p.name); }, &bad))
        return usage_error("unknown peer: '" + bad + "'");
    if (workloads_given &&
        !valid_list(
            workloads, kWorkloads, [](const WorkloadSpec &w) { return std::string(w.id); }, &bad))
        return usage_error("unknown workload: '" + bad + "'");
    const Sizes &s = quick ? kQuick : kFull;

    // Before any thread starts: the namespace is the whole process's.
    if (listed(workloads, "W8") && listed(peers, "libplinth"))
        make_wake_lock_files();
    const Placement where = place_threads(true);
    (void)place_threads(false);
    const std::string pinned =
        where.loop_cpu < 0 ? std::string("not possible here")
                           : "measuring thread on cpu " + std::to_string(where.producer_cpu) +
                                 ", loop threads on cpu " + std::to_string(where.loop_cpu);

    utsname u{};
    uname(&u);
    printf("plinth-bench%s on %s %s, %ld cpus; pinned: %s; median of repetitions [min .. max], "
           "(xN [min .. max]) = peer / libplinth, the rounds' ratios\n",
           quick ? " --quick" : "", u.machine, u.release, sysconf(_SC_NPROCESSORS_ONLN),
           pinned.c_str());

    std::vector<const PeerSpec *> chosen;
    for (const PeerSpec &ps : kPeers)
        if (listed(peers, ps.name))
            chosen.push_back(&ps);

    const int64_t began = now_ns();
    std::vector<Workload> all;
    int missing = 0;
    for (const WorkloadSpec &ws : kWorkloads) {
        if (!listed(workloads, ws.id))
            continue;
        std::vector<bool> pins;
        const bool long_one = std::string(ws.id) == "W8" || std::string(ws.id) == "W9";
        if (placement == "unpinned" || (placement.empty() && long_one))
            pins = {false};
        else if (placement == "pinned")
            pins = {true};
        else
            pins = {false, true};
        if (where.loop_cpu < 0)
            pins.erase(std::remove(pins.begin(), pins.end(), true), pins.end());
        if (pins.empty())
            continue;
        std::vector<Workload> ws_all;
        for (const bool pin : pins)
            ws_all.push_back(Workload{ws.id, ws.title, pin ? "pinned" : "unpinned", {}});
        const int rounds = rounds_of(s, ws.id);
        for (int round = 0; round < rounds; round++) {
            for (size_t pl = 0; pl < pins.size(); pl++) {
                (void)place_threads(pins[pl]);
                Workload &w = ws_all[pl];
                // Each round starts from another peer: none is always first after the last.
                for (size_t k = 0; k < chosen.size(); k++) {
                    const size_t at = (k + static_cast<size_t>(round)) % chosen.size();
                    auto peer = chosen[at]->make();
                    std::vector<Figure> figures = ws.run(*peer, s);
                    if (round == 0 && k == 0)
                        for (const PeerSpec *ps : chosen)
                            w.rows.push_back(Row{ps->name, {}});
                    if (w.rows[at].figures.empty())
                        w.rows[at].figures = std::move(figures);
                    else
                        merge(&w.rows[at].figures, figures);
                }
            }
        }
        (void)place_threads(false);
        for (Workload &w : ws_all) {
            for (const Row &row : w.rows)
                for (const Figure &f : row.figures)
                    missing += f.note.empty() && f.samples.empty();
            print(w);
            fflush(stdout);
            all.push_back(std::move(w));
        }
    }
    if (!json.empty())
        write_json(json, all, quick, pinned, (now_ns() - began) / 1000000000);
    if (missing) {
        fprintf(stderr, "plinth-bench: %d figures were not produced\n", missing);
        return 1;
    }
    return 0;
}
