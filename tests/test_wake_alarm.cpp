// Queues made with WQ_FLAG_WAKE_ALARM: deadlines on CLOCK_BOOTTIME, a worker that sleeps on a
// wake alarm and that every other thread wakes at once, an alarm never left set for a cancelled
// work, the wake lock held only while work is due, and the logged fallback wherever the kernel
// refuses the alarm. What a real suspend does to such a queue is shown on real kernels
// (test_suspend.cpp, run by scripts/vm-test).

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <map>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>

#include "plinth.h"
#include "support/child.h"
#include "support/dump_text.h"
#include "support/proc.h"
#include "support/queue_fixture.h"
#include "support/thread_faults.h"

using namespace helpers;
using log_capture::Line;
using Strings = std::vector<std::string>;

namespace {

constexpr char kLock[] = "power/wake_lock";
constexpr char kUnlock[] = "power/wake_unlock";
constexpr uint32_t kAlarmLock = WQ_FLAG_WAKE_ALARM | WQ_FLAG_WAKE_LOCK;
constexpr int64_t kMs = 1000000;
// In the time namespaces below, CLOCK_BOOTTIME runs this far ahead of CLOCK_MONOTONIC, as after
// a long suspend.
constexpr int64_t kBootAheadNs = 1000LL * 1000 * kMs;

// "anon_inode:[timerfd]" and the like.
std::string fd_kind(int fd)
{
    char target[256];
    const ssize_t n =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
    return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

// The descriptors opened since `before`, by kind.
std::map<std::string, int> opened_since(const std::set<int> &before)
{
    std::map<std::string, int> out;
    for (int fd : open_fds())
        if (before.count(fd) == 0)
            out[fd_kind(fd)] = fd;
    return out;
}

// The doorbell of each queue start_alarm() started: the eventfd its work_queue_init opened.
std::map<const work_queue *, int> doorbells;

// And the alarm's timerfd.
std::map<const work_queue *, int> timers;

// How long until the queue's alarm fires, in ns, from the kernel's view of its timerfd: 0 when it
// was never set or its last time has passed (a disarmed alarm timerfd keeps showing the last time
// it was set for).
int64_t alarm_remaining_ns(const work_queue *q)
{
    const auto it = timers.find(q);
    if (it == timers.end())
        return 0;
    const std::string info = proc::fdinfo(it->second);
    const size_t at = info.find("it_value: (");
    long long sec = 0, nsec = 0;
    if (at == std::string::npos ||
        sscanf(info.c_str() + at, "it_value: (%lld, %lld)", &sec, &nsec) != 2)
        return 0;
    return sec * 1000000000LL + nsec;
}

int doorbell_of(const work_queue *q)
{
    const auto it = doorbells.find(q);
    return it == doorbells.end() ? -1 : it->second;
}

// The rings of the queue's doorbell that its worker has not taken yet, from the kernel's view of
// the eventfd; -1 when it cannot be read.
long long doorbell_count(const work_queue *q)
{
    const std::string info = proc::fdinfo(doorbell_of(q));
    const size_t at = info.find("eventfd-count:");
    return at == std::string::npos ? -1 : strtoll(info.c_str() + at + 14, nullptr, 16);
}

// What the queue's dump says it sleeps on.
std::string sleeps_on(work_queue *q)
{
    int32_t ret = 0;
    const std::string text = dump_text(q, &ret);
    const size_t at = text.find("  sleeps on: ");
    return at == std::string::npos ? "" : text.substr(at + 13, text.find('\n', at) - at - 13);
}

// The worker has taken every ring of its doorbell and sleeps in epoll again: whatever woke it,
// it has looked at its lists and set its alarm since. Read from the kernel (the eventfd's count
// and the system call the thread is blocked in), so however late a loaded machine lets the
// worker run, this never says so too early.
bool settled(work_queue *q, pid_t worker)
{
    if (doorbell_count(q) != 0)
        return false;
    const long nr = proc::blocked_in(worker);
#ifdef SYS_epoll_wait
    if (nr == SYS_epoll_wait)
        return true;
#endif
    return nr == SYS_epoll_pwait || nr == SYS_epoll_pwait2;
}

Line alarm_line(const char *queue, const char *why)
{
    return {ANDROID_LOG_WARN, "lights-worker",
            std::string("work_queue_init: '") + queue + "' no wake alarm (" + why + ")"};
}

ChildReport in_time_namespace(const std::function<void(ChildChecks &)> &body)
{
    return helpers::in_time_namespace(kBootAheadNs / 1000000000, body);
}

// Waits in a child, where eventually()'s failures would reach nobody either.
bool child_wait(ChildChecks &c, const std::function<bool()> &pred, const std::string &what)
{
    return c.check(eventually(pred), "never: " + what);
}

class WakeAlarm : public QueueTest {
  protected:
    void SetUp() override
    {
        QueueTest::SetUp();
        REQUIRE_SANDBOX();
    }

    // A queue that sleeps on the wake alarm; this machine must let it (root, alarm timers).
    work_queue *start_alarm(const char *name, uint32_t flags = WQ_FLAG_WAKE_ALARM)
    {
        const std::set<int> before = open_fds();
        work_queue *q = start(name, flags);
        EXPECT_EQ(worker_lines(), std::vector<Line>{}) << "the alarm was refused here";
        EXPECT_EQ(sleeps_on(q), wake_alarm_line());
        const auto fds = opened_since(before);
        const auto doorbell = fds.find("anon_inode:[eventfd]");
        EXPECT_NE(doorbell, fds.end()) << "no doorbell opened";
        doorbells[q] = doorbell != fds.end() ? doorbell->second : -1;
        const auto timer = fds.find("anon_inode:[timerfd]");
        timers[q] = timer != fds.end() ? timer->second : -1;
        return q;
    }
};

TEST_F(WakeAlarm, DeadlinesCountTheTimeSpentSuspended)
{
    EXPECT_CHILD_OK(in_time_namespace([](ChildChecks &c) {
        struct Case {
            const char *queue;
            uint32_t flags;
            clockid_t clock;
        };
        for (const Case &k : {Case{"plain", 0, CLOCK_MONOTONIC},
                              Case{"alarm", WQ_FLAG_WAKE_ALARM, CLOCK_BOOTTIME}}) {
            Zeroed<work_queue> q;
            Jobs js;
            std::atomic<int64_t> ran_at{0};
            Job *j = js.make("tick", [&](Job *) { ran_at = clock_ns(k.clock); });
            c.check(work_queue_init(q.get(), k.queue, k.flags) == 0, "init");
            const int64_t before = clock_ns(k.clock);
            c.check(schedule_delayed_work(q.get(), &j->w, 100) == 0, "schedule");
            const int64_t after = clock_ns(k.clock);
            const int64_t expire = work_expire(q.get(), &j->w);
            c.check(expire >= before + 100 * kMs && expire <= after + 100 * kMs,
                    std::string(k.queue) + ": expire_ns " + std::to_string(expire) +
                        " is not 100 ms after the schedule on its clock (" +
                        std::to_string(before) + ")");
            // On the wrong clock the deadline is 1000 s away, or long past.
            if (child_wait(
                    c, [&] { return ran_at != 0; }, std::string(k.queue) + " runs"))
                c.check(ran_at >= expire - 10 * kMs, std::string(k.queue) + ": ran " +
                                                         std::to_string(expire - ran_at) +
                                                         " ns before its deadline");
            work_queue_kill(q.get(), 1);
        }
    }));
}

struct FallbackCase {
    const char *label;
    const char *why;
    // Makes the alarm impossible in this process; false when it cannot.
    std::function<bool()> refuse;
};

class WakeAlarmFallback : public WakeAlarm, public ::testing::WithParamInterface<FallbackCase> {};

// The queue starts all the same, says why once, keeps its deadlines on CLOCK_BOOTTIME, holds no
// descriptor of its own, and keeps its wake lock the way WQ_FLAG_WAKE_LOCK alone keeps it: held
// from the schedule to the end of the run, so the device stays awake.
TEST_P(WakeAlarmFallback, StartsAllTheSameAndSaysWhyOnce)
{
    const FallbackCase &k = GetParam();
    EXPECT_CHILD_OK(in_time_namespace([&](ChildChecks &c) {
        const std::set<int> before = open_fds();
        rlimit old_limit;
        getrlimit(RLIMIT_NOFILE, &old_limit);
        if (!c.check(k.refuse(), "cannot set the fault up"))
            return;
        log_capture::clear();
        Zeroed<work_queue> q;
        Jobs js;
        std::atomic<int64_t> ran_at{0};
        std::atomic<bool> held_in_run{false};
        Job *j = js.make("tick", [&](Job *) {
            held_in_run = lock_listed("fallback");
            ran_at = clock_ns(CLOCK_BOOTTIME);
        });
        c.check(work_queue_init(q.get(), "fallback", kAlarmLock) == 0, "init");
        c.check(setrlimit(RLIMIT_NOFILE, &old_limit) == 0, "the limit restored");
        c.check(queue_state(q.get()) == WQ_STATE_ALIVE, "alive");
        const auto lines = log_capture::lines();
        c.check(lines == std::vector<Line>{alarm_line("fallback", k.why)},
                "lines: " + ::testing::PrintToString(lines));
        // It sleeps in epoll on a plain CLOCK_BOOTTIME timer (its three descriptors), so that it
        // watches as its alarm would have; with no descriptors, on its condition variable.
        const bool epoll = std::string(k.label) != "NoDescriptors";
        c.check(sleeps_on(q.get()) == std::string(epoll ? "epoll" : "its condition variable") +
                                          " (no wake alarm: " + k.why + ")",
                "the dump says it sleeps on " + sleeps_on(q.get()));
        // The worker's first release opens and closes the wake-lock file.
        child_wait(
            c, [&] { return opened_since(before).size() == (epoll ? 3u : 0u); },
            "its own descriptors alone");
        if (epoll) {
            const auto fds = opened_since(before);
            c.check(fds.count("anon_inode:[timerfd]") == 1 &&
                        proc::fdinfo(fds.at("anon_inode:[timerfd]")).find("clockid: 7\n") !=
                            std::string::npos,
                    "a timer on CLOCK_BOOTTIME");
        }

        const int64_t scheduled = clock_ns(CLOCK_BOOTTIME);
        c.check(schedule_delayed_work(q.get(), &j->w, 300) == 0, "schedule");
        c.check(work_expire(q.get(), &j->w) >= scheduled + 300 * kMs,
                "expire_ns on CLOCK_BOOTTIME");
        // Time enough for a worker that let the lock go before its sleep to have done so.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        c.check(work_state(q.get(), &j->w) == WORK_STATE_DELAYED, "still delayed");
        c.check(lock_listed("fallback"), "the lock is held while the work is delayed");
        if (child_wait(
                c, [&] { return ran_at != 0; }, "the delayed work runs")) {
            c.check(ran_at >= work_expire(q.get(), &j->w) - 10 * kMs, "ran before its deadline");
            c.check(held_in_run, "the lock is held while the work runs");
        }
        child_wait(
            c, [&] { return !lock_listed("fallback"); }, "released once idle");
        c.check(work_queue_kill(q.get(), 1) == 0, "kill");
        c.check(log_capture::lines().size() == 1,
                "one line in all: " + ::testing::PrintToString(log_capture::lines()));
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, WakeAlarmFallback,
    ::testing::Values(FallbackCase{"NoCapWakeAlarm", "CAP_WAKE_ALARM missing",
                                   [] { return drop_capability(CAP_WAKE_ALARM); }},
                      FallbackCase{"NoCapBlockSuspend", "CAP_BLOCK_SUSPEND missing",
                                   [] { return drop_capability(CAP_BLOCK_SUSPEND); }},
                      // Room for one more descriptor: the timer, and no more. Only the soft
                      // limit is lowered: raising a hard limit again takes CAP_SYS_RESOURCE,
                      // which a test machine's root may lack, and the worker's first release
                      // needs a descriptor of its own once the library has closed the timer.
                      FallbackCase{"NoDescriptors", "cannot create its descriptors",
                                   [] {
                                       const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
                                       close(lowest);
                                       rlimit lim;
                                       getrlimit(RLIMIT_NOFILE, &lim);
                                       lim.rlim_cur = static_cast<rlim_t>(lowest) + 1;
                                       return lowest >= 0 && setrlimit(RLIMIT_NOFILE, &lim) == 0;
                                   }}),
    [](const ::testing::TestParamInfo<FallbackCase> &i) { return std::string(i.param.label); });

TEST_F(WakeAlarm, TheLockIsHeldOnlyWhileWorkIsDue)
{
    work_queue *q = start_alarm("alarm", kAlarmLock);
    // As on every queue, the worker lets the lock go as soon as it sleeps.
    ASSERT_TRUE(eventually([] { return sandbox::writes(kUnlock) == Strings{"alarm"}; }));

    // Scheduled from here, a delayed work takes the lock; the worker lets it go before it sleeps
    // for the deadline.
    Job *later = jobs.make("later");
    ASSERT_EQ(schedule_delayed_work(q, &later->w, 60000), 0);
    EXPECT_EQ(sandbox::writes(kLock), Strings{"alarm"});
    EXPECT_TRUE(eventually([] { return sandbox::held_wake_locks().empty(); }));
    EXPECT_EQ(work_state(q, &later->w), WORK_STATE_DELAYED);
    cancel_work_sync(q, &later->w);
    // The cancel woke the worker, which disarms the alarm; nothing acquired the lock since it
    // last let go, so it writes nothing.
    EXPECT_TRUE(eventually([&] { return settled(q, worker_of(q)); }));
    EXPECT_EQ(sandbox::writes(kUnlock).size(), 2u);

    // A work that reschedules itself from its callback writes nothing per period.
    sandbox::reset();
    std::atomic<int> runs{0};
    std::atomic<bool> held_in_run{true};
    Job *tick = jobs.make("tick", [&](Job *j) {
        if (++runs < 10)
            (void)schedule_delayed_work(q, &j->w, 20);
        else
            held_in_run = sandbox::held_wake_locks().count("alarm") == 1;
    });
    ASSERT_EQ(schedule_delayed_work(q, &tick->w, 20), 0);
    ASSERT_TRUE(
        eventually([&] { return runs == 10 && work_state(q, &tick->w) == WORK_STATE_IDLE; }));
    EXPECT_EQ(sandbox::writes(kLock), Strings{"alarm"}); // the schedule from here
    // One release before the sleep for its first deadline; none after, as nobody else acquired.
    EXPECT_TRUE(eventually([] { return sandbox::writes(kUnlock) == Strings{"alarm"}; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sandbox::writes(kUnlock), Strings{"alarm"});
    EXPECT_FALSE(held_in_run);
    EXPECT_TRUE(sandbox::held_wake_locks().empty());

    // Queued at once from here, the work runs under the lock, which goes once the worker sleeps.
    sandbox::reset();
    // -1 until the callback has looked (its run is counted before its body runs).
    std::atomic<int> held_now{-1};
    Job *now = jobs.make(
        "now", [&](Job *) { held_now = sandbox::held_wake_locks().count("alarm") == 1 ? 1 : 0; });
    ASSERT_EQ(schedule_work(q, &now->w), 0);
    ASSERT_TRUE(eventually([&] { return held_now.load() != -1; }));
    // What the scheduling wrote, and what the library said, should the lock not be held.
    const auto acquired = sandbox::events(sandbox::Op::Write, kLock);
    EXPECT_EQ(held_now.load(), 1) << ::testing::PrintToString(acquired.size())
                                  << " acquire writes, "
                                  << (acquired.empty() ? 0 : acquired[0].result)
                                  << " their result; lines "
                                  << ::testing::PrintToString(log_capture::lines());
    EXPECT_TRUE(eventually([] { return sandbox::writes(kUnlock) == Strings{"alarm"}; }));
    EXPECT_TRUE(sandbox::held_wake_locks().empty());
}

// A work queued from another thread while the worker is awake (here in a callback that the alarm
// started, so that nothing has rung since the lock was last let go of) rings nothing: the worker
// looks at its lists before it sleeps. The lock it took is let go of all the same as the worker
// goes to sleep.
TEST_F(WakeAlarm, AWorkQueuedWhileTheWorkerIsAwakeRingsNothingAndItsLockStillGoes)
{
    work_queue *q = start_alarm("alarm", kAlarmLock);
    bool shown = false;
    // A worker that a loaded machine let wake so late that the holder was due at once never slept
    // for it, and still holds the lock of its scheduling: that attempt proves nothing, and the
    // next gives the holder a longer delay.
    for (const int32_t delay : {100, 400, 1600}) {
        auto entered = std::make_shared<Latch>();
        auto release = std::make_shared<Latch>();
        Job *holder = jobs.make("holder", [entered, release](Job *) {
            entered->open();
            release->wait();
        });
        ASSERT_EQ(schedule_delayed_work(q, &holder->w, delay), 0);
        entered->wait();
        // Let go of before the sleep for the holder's deadline, which the alarm ended.
        const bool slept = sandbox::held_wake_locks().empty() && doorbell_count(q) == 0;

        sandbox::reset();
        Job *other = jobs.make("other");
        ASSERT_EQ(schedule_work(q, &other->w), 0);
        if (slept) {
            EXPECT_EQ(doorbell_count(q), 0) << "the awake worker was rung";
            EXPECT_EQ(sandbox::writes(kLock), Strings{"alarm"});
        }
        release->open();
        ASSERT_TRUE(eventually([&] { return other->runs() == 1; }));
        EXPECT_TRUE(eventually([] { return sandbox::held_wake_locks().empty(); }))
            << "the lock taken while the worker was awake is held past its sleep";
        if (slept) {
            EXPECT_EQ(sandbox::writes(kUnlock), Strings{"alarm"});
            shown = true;
            break;
        }
    }
    EXPECT_TRUE(shown) << "the worker never slept for the holder's deadline";
    EXPECT_TRUE(worker_lines().empty());
}

// Each way another thread can change what the worker must do wakes it, however far away the
// deadline it sleeps for.
TEST_F(WakeAlarm, OtherThreadsWakeItsWorkerAtOnce)
{
    struct Waker {
        const char *label;
        // Changes `q`; `done` tells when the worker has acted on it.
        std::function<std::function<bool()>(work_queue *, Jobs &)> act;
    };
    const Waker wakers[] = {
        {"schedule_work",
         [](work_queue *q, Jobs &js) -> std::function<bool()> {
             Job *j = js.make("now");
             EXPECT_EQ(schedule_work(q, &j->w), 0);
             return [j] { return j->runs() == 1; };
         }},
        {"a nearer deadline",
         [](work_queue *q, Jobs &js) -> std::function<bool()> {
             Job *j = js.make("soon");
             EXPECT_EQ(schedule_delayed_work(q, &j->w, 30), 0);
             return [j] { return j->runs() == 1; };
         }},
        {"another queue's callback",
         [this](work_queue *q, Jobs &js) -> std::function<bool()> {
             work_queue *other = start("other");
             Job *j = js.make("relayed");
             Job *relay = js.make("relay", [q, j](Job *) { (void)schedule_work(q, &j->w); });
             EXPECT_EQ(schedule_work(other, &relay->w), 0);
             return [j] { return j->runs() == 1; };
         }},
        {"work_queue_kill",
         [](work_queue *q, Jobs &) -> std::function<bool()> {
             EXPECT_EQ(work_queue_kill(q, 0), 0);
             return [q] { return queue_state(q) == WQ_STATE_DEAD; };
         }},
    };
    for (const Waker &k : wakers) {
        SCOPED_TRACE(k.label);
        work_queue *q = start_alarm(k.label);
        Job *far = jobs.make("far");
        ASSERT_EQ(schedule_delayed_work(q, &far->w, 120000), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // asleep on the alarm
        const auto done = k.act(q, jobs);
        EXPECT_TRUE(eventually(done, std::chrono::seconds(10)));
        cancel_work(q, &far->w);
        if (queue_state(q) == WQ_STATE_DEAD)
            pthread_join(q->thread, nullptr);
    }
}

// A cancel moves the alarm to the next deadline, or disarms it: the worker is not woken at the
// cancelled deadline. (The kernel's view of an alarm timerfd keeps showing the last time it was
// set for even once disarmed, so the worker's sleeps are what tells.) Each step waits for the
// worker to have settled, not for a time, and the sleeps are counted from before the cancelled
// deadline to well past it; an attempt that a stalled machine let reach the deadline first proves
// nothing either way and is made again.
TEST_F(WakeAlarm, ACancelledDeadlineNeverWakesTheWorker)
{
    work_queue *q = start_alarm("alarm");
    const pid_t worker = worker_of(q);
    ASSERT_NE(worker, 0);
    constexpr int64_t kDelayMs = 1000;
    Job *a = jobs.make("a");
    Job *b = jobs.make("b");
    Job *canceller = jobs.make("canceller", [&](Job *) { cancel_work(q, &a->w); });

    struct Case {
        const char *label;
        std::function<void()> cancel; // cancels `a`, delayed kDelayMs
    };
    const Case cases[] = {
        {"cancel_work", [&] { cancel_work(q, &a->w); }},
        {"cancel_work_sync", [&] { cancel_work_sync(q, &a->w); }},
        {"from a callback of the queue",
         [&] {
             ASSERT_EQ(schedule_work(q, &canceller->w), 0);
             ASSERT_TRUE(
                 eventually([&] { return work_state(q, &canceller->w) == WORK_STATE_IDLE; }));
         }},
        {"with a later deadline left",
         [&] {
             cancel_work(q, &b->w); // from an attempt before, which came too late
             ASSERT_EQ(schedule_delayed_work(q, &b->w, 4000), 0);
             ASSERT_TRUE(eventually([&] { return settled(q, worker); }));
             cancel_work(q, &a->w);
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        bool shown = false;
        for (int attempt = 0; attempt < 5 && !shown; attempt++) {
            ASSERT_EQ(schedule_delayed_work(q, &a->w, kDelayMs), 0);
            const int64_t deadline = work_expire(q, &a->w);
            ASSERT_TRUE(eventually([&] { return settled(q, worker); })) << "asleep on the alarm";
            k.cancel();
            EXPECT_EQ(work_state(q, &a->w), WORK_STATE_IDLE);
            ASSERT_TRUE(eventually([&] { return settled(q, worker); })) << "asleep again";
            const long sleeps = proc::voluntary_switches(worker);
            const long long cpu = proc::cpu_ns(worker);
            if (clock_ns(CLOCK_BOOTTIME) > deadline - 50 * 1000000LL)
                continue; // counted too late to see the deadline pass
            while (clock_ns(CLOCK_BOOTTIME) < deadline + 300 * 1000000LL)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(proc::voluntary_switches(worker), sleeps)
                << "woken at the cancelled deadline";
            EXPECT_LT(proc::cpu_ns(worker) - cpu, 50000000) << "the worker spins";
            EXPECT_EQ(a->runs(), 0);
            shown = true;
        }
        EXPECT_TRUE(shown) << "no attempt reached the cancelled deadline in time to count";
    }
    // The later deadline still stands.
    EXPECT_TRUE(eventually([&] { return b->runs() == 1; }));
}

// A deadline pushed back from another thread leaves the worker asleep (no ring, no wake-lock
// write) and moves the alarm: the worker is not woken at the old deadline. With a second work
// due between the old deadline and the new one, the alarm goes to that one, and the work pushed
// back is still waiting on `delayed` when it runs. As above, each attempt counts only what
// happened clear of the old deadline, and is made again when a stalled machine came too near.
TEST_F(WakeAlarm, APushedBackDeadlineMovesTheAlarmAndWakesNobody)
{
    work_queue *q = start_alarm("alarm", kAlarmLock);
    const pid_t worker = worker_of(q);
    ASSERT_NE(worker, 0);
    constexpr int32_t kOldMs = 1000;
    // Where the second work's deadline is known from: the worker's scan, which finds it first or
    // next, or the scheduling itself, which left the worker asleep.
    enum { alone, found_first, learned, found_next };
    for (const int variant : {alone, found_first, learned, found_next}) {
        const bool second = variant != alone;
        SCOPED_TRACE(variant == alone         ? "one work"
                     : variant == found_first ? "a second work due in between, scanned first"
                     : variant == learned     ? "a second work due in between, queued while asleep"
                                              : "a second work due in between, scanned next");
        bool shown = false;
        for (int attempt = 0; attempt < 5 && !shown; attempt++) {
            Jobs js;
            Job *a = js.make("a");
            std::atomic<int> a_waited{-1}; // in b's run: a still on `delayed`
            Job *b = js.make("b", [&](Job *) { a_waited = on_list(q, &q->delayed, &a->w); });
            if (variant == found_first) {
                ASSERT_EQ(mod_delayed_work(q, &b->w, kOldMs + 1500), 0);
            }
            ASSERT_EQ(mod_delayed_work(q, &a->w, kOldMs), 0);
            if (variant == learned || variant == found_next) {
                ASSERT_TRUE(eventually([&] { return settled(q, worker); }));
                ASSERT_EQ(mod_delayed_work(q, &b->w, kOldMs + 1500), 0);
            }
            if (variant == found_next) {
                // A cancel of a delayed work wakes the worker, which scans `a`, then `b`.
                Job *c = js.make("c");
                ASSERT_TRUE(eventually([&] { return settled(q, worker); }));
                ASSERT_EQ(schedule_delayed_work(q, &c->w, 100000), 0);
                cancel_work(q, &c->w);
            }
            const int64_t old_deadline = work_expire(q, &a->w);
            ASSERT_TRUE(eventually([&] { return settled(q, worker); })) << "asleep on the alarm";
            sandbox::reset();
            const long sleeps = proc::voluntary_switches(worker);
            for (int i = 0; i < 20; i++)
                ASSERT_EQ(mod_delayed_work(q, &a->w, kOldMs + 5000), 1);
            const bool rang = !settled(q, worker);
            const Strings locked = sandbox::writes(kLock);
            while (clock_ns(CLOCK_BOOTTIME) < old_deadline + 300 * kMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const long sleeps_after = proc::voluntary_switches(worker);
            if (clock_ns(CLOCK_BOOTTIME) > old_deadline + 900 * kMs || a->runs() != 0) {
                cancel_work_sync(q, &a->w);
                cancel_work_sync(q, &b->w);
                continue; // too late to tell a wake-up at the old deadline from b's
            }
            EXPECT_FALSE(rang) << "the doorbell rang";
            EXPECT_EQ(locked, Strings{}) << "a push-back that woke nobody took the wake lock";
            EXPECT_EQ(sleeps_after, sleeps) << "woken at the old deadline";
            if (second) {
                EXPECT_TRUE(eventually([&] { return a_waited.load() != -1; }));
                EXPECT_EQ(a_waited.load(), 1) << "b ran only when a was due too";
            }
            EXPECT_TRUE(eventually([&] { return a->runs() == 1; }));
            cancel_work_sync(q, &a->w);
            cancel_work_sync(q, &b->w);
            shown = true;
        }
        EXPECT_TRUE(shown) << "no attempt kept clear of the old deadline";
    }
}

TEST_F(WakeAlarm, ItsDescriptorsAreCloseOnExecAndEndWithTheWorker)
{
    const std::set<int> before = open_fds();
    work_queue *q = start_alarm("alarm", kAlarmLock);
    ASSERT_TRUE(eventually([&] { return opened_since(before).size() == 3; }));
    const auto fds = opened_since(before);
    EXPECT_NE(proc::fdinfo(fds.at("anon_inode:[timerfd]")).find("clockid: 9\n"), std::string::npos)
        << "on CLOCK_BOOTTIME_ALARM: " << proc::fdinfo(fds.at("anon_inode:[timerfd]"));
    for (const char *kind :
         {"anon_inode:[timerfd]", "anon_inode:[eventfd]", "anon_inode:[eventpoll]"}) {
        ASSERT_EQ(fds.count(kind), 1u) << kind;
        unsigned long flags = 0;
        const std::string info = proc::fdinfo(fds.at(kind));
        ASSERT_EQ(sscanf(info.c_str(), "pos: %*d flags: %lo", &flags), 1) << info;
        EXPECT_TRUE(flags & O_CLOEXEC) << kind;
    }
    EXPECT_EQ(doorbell_of(q), fds.at("anon_inode:[eventfd]"));

    // Both are registered for input; EPOLLWAKEUP stays where the kernel can suspend at all (one
    // without sleep support drops it for everyone).
    const std::string ep = proc::fdinfo(fds.at("anon_inode:[eventpoll]"));
    struct stat st;
    const bool can_sleep = stat("/sys/class/wakeup", &st) == 0;
    std::map<int, unsigned> registered;
    for (size_t at = 0; (at = ep.find("tfd:", at)) != std::string::npos; at++) {
        int fd;
        unsigned events;
        if (sscanf(ep.c_str() + at, "tfd: %d events: %x", &fd, &events) == 2)
            registered[fd] = events;
    }
    ASSERT_EQ(registered.size(), 2u) << ep;
    for (const char *kind : {"anon_inode:[timerfd]", "anon_inode:[eventfd]"}) {
        const unsigned events = registered[fds.at(kind)];
        EXPECT_TRUE(events & EPOLLIN) << kind << ": " << ep;
        if (can_sleep) {
            EXPECT_TRUE(events & EPOLLWAKEUP) << kind << ": " << ep;
        }
    }

    EXPECT_EQ(work_queue_kill(q, 1), 0);
    EXPECT_EQ(open_fds(), before);

    // The same record, again and again, and a kill without a wait: nothing accumulates.
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(work_queue_init(q, "again", kAlarmLock), 0);
        ASSERT_EQ(work_queue_kill(q, i % 2), 0);
        if (i % 2 == 0) {
            ASSERT_TRUE(eventually([&] { return queue_state(q) == WQ_STATE_DEAD; }));
            pthread_join(q->thread, nullptr);
        }
    }
    EXPECT_TRUE(eventually([&] { return open_fds() == before; }));

    // A worker that never starts leaves nothing open either.
    log_capture::clear();
    thread_faults::fail_next_create(EAGAIN);
    EXPECT_EQ(work_queue_init(q, "unborn", kAlarmLock), EAGAIN);
    EXPECT_EQ(queue_state(q), WQ_STATE_DEAD);
    EXPECT_EQ(open_fds(), before);
    ASSERT_EQ(worker_lines().size(), 1u);
    EXPECT_EQ(worker_lines()[0].message, "work_queue_init: 'unborn' Unable to start thread (11)");
    // The record is started again, not killed: the fixture must not see it.
    ASSERT_EQ(work_queue_init(q, "alarm", kAlarmLock), 0);
}

// While a work is outstanding the wake lock, a wakeup source or an alarm set at or before its
// deadline holds the device at every moment. So on a wake alarm the worker sets the alarm for the
// earliest deadline before it lets the lock go: each release is seen from inside its write (the
// sandbox runs a hook while the worker waits in it), and the alarm must then be set, for no later
// than the earliest deadline left. On the condition variable nothing but the lock holds the
// device: it stays held while the work waits. Each path that queues, moves or takes back a work
// from another thread, on a queue whose alarm was never set before, so that an alarm set only
// after the release shows as none.
TEST_F(WakeAlarm, TheLockIsLetGoOfOnlyOnceTheAlarmIsSet)
{
    constexpr int32_t kFar = 60 * 1000;
    struct Path {
        const char *label;
        // Acts on `q`; returns the work whose deadline is the earliest outstanding afterwards.
        std::function<Job *(work_queue *q)> act;
    };
    const Path paths[] = {
        {"a delayed work from another thread, the worker asleep",
         [&](work_queue *q) {
             Job *w = jobs.make("w");
             EXPECT_EQ(schedule_delayed_work(q, &w->w, kFar), 0);
             return w;
         }},
        {"a delayed work from another thread, the worker awake",
         [&](work_queue *q) {
             Job *holder;
             auto release = hold_worker(q, holder);
             Job *w = jobs.make("w");
             EXPECT_EQ(schedule_delayed_work(q, &w->w, kFar), 0);
             release->open();
             return w;
         }},
        {"a callback's own reschedule",
         [&](work_queue *q) {
             Job *w = jobs.make("w", [q](Job *j) {
                 if (j->runs() == 1)
                     (void)schedule_delayed_work(q, &j->w, kFar);
             });
             EXPECT_EQ(schedule_work(q, &w->w), 0);
             return w;
         }},
        {"mod_delayed_work at once, of a work a callback queued",
         [&](work_queue *q) {
             auto entered = std::make_shared<Latch>();
             auto release = std::make_shared<Latch>();
             Job *w = jobs.make("w", [q](Job *j) {
                 if (j->runs() == 1)
                     (void)schedule_delayed_work(q, &j->w, kFar);
             });
             // Started by its deadline, not by this thread: nothing rang or acquired since the
             // worker last let go, but the mod below.
             Job *holder = jobs.make("holder", [q, w, entered, release](Job *) {
                 (void)schedule_work(q, &w->w);
                 entered->open();
                 release->wait();
             });
             EXPECT_EQ(schedule_delayed_work(q, &holder->w, 50), 0);
             entered->wait();
             EXPECT_EQ(mod_delayed_work(q, &w->w, 0), 1);
             release->open();
             return w;
         }},
        {"mod_delayed_work later, of a delayed work",
         [&](work_queue *q) {
             Job *w = jobs.make("w");
             EXPECT_EQ(schedule_delayed_work(q, &w->w, kFar / 2), 0);
             EXPECT_EQ(mod_delayed_work(q, &w->w, kFar), 1);
             return w;
         }},
        {"flush_work of a periodic work",
         [&](work_queue *q) {
             Job *w = jobs.make("w", [q](Job *j) {
                 if (j->runs() <= 2)
                     (void)schedule_periodic_work(q, &j->w, kFar);
             });
             EXPECT_EQ(schedule_periodic_work(q, &w->w, kFar), 0);
             flush_work(q, &w->w);
             return w;
         }},
        {"cancel_work of the earliest of two",
         [&](work_queue *q) {
             Job *first = jobs.make("first");
             Job *w = jobs.make("w");
             EXPECT_EQ(schedule_delayed_work(q, &first->w, kFar / 2), 0);
             EXPECT_EQ(schedule_delayed_work(q, &w->w, kFar), 0);
             cancel_work(q, &first->w);
             return w;
         }},
    };
    for (const uint32_t flags : {kAlarmLock, static_cast<uint32_t>(WQ_FLAG_WAKE_LOCK)}) {
        const bool on_alarm = flags & WQ_FLAG_WAKE_ALARM;
        for (const Path &path : paths) {
            SCOPED_TRACE(std::string(path.label) + (on_alarm ? ", on a wake alarm" : ", plain"));
            sandbox::reset();
            work_queue *q = on_alarm ? start_alarm("rule", flags) : start("rule", flags);
            const pid_t worker = worker_of(q);
            // The release as the worker first sleeps, with nothing outstanding.
            ASSERT_TRUE(eventually([] { return sandbox::writes(kUnlock).size() == 1; }));
            std::mutex mu;
            std::vector<int64_t> alarms; // where the alarm was set at each release; 0: nowhere
            auto hook = std::make_unique<sandbox::WriteHook>(kUnlock, [&] {
                const int64_t now = clock_ns(CLOCK_BOOTTIME);
                const int64_t left = alarm_remaining_ns(q);
                std::lock_guard<std::mutex> g(mu);
                alarms.push_back(left > 0 ? now + left : 0);
            });
            Job *w = path.act(q);
            if (on_alarm) {
                ASSERT_TRUE(eventually([&] {
                    return settled(q, worker) && sandbox::held_wake_locks().empty();
                })) << "the lock is held past the worker's sleep";
            } else {
                ASSERT_TRUE(eventually([&] { return proc::in_timed_futex(worker); }));
                EXPECT_EQ(sandbox::held_wake_locks(), std::set<std::string>{"rule"})
                    << "let go of while a work waits";
            }
            hook.reset();
            const int64_t deadline = work_expire(q, &w->w);
            EXPECT_EQ(work_state(q, &w->w), WORK_STATE_DELAYED);
            std::vector<int64_t> seen;
            {
                std::lock_guard<std::mutex> g(mu);
                seen = alarms;
            }
            if (on_alarm) {
                for (const int64_t at : seen) {
                    EXPECT_NE(at, 0) << "released with no alarm set";
                    EXPECT_LE(at, deadline + kMs) << "released with the alarm set past the work";
                }
            } else {
                EXPECT_TRUE(seen.empty()) << "released while a work waits";
            }
            cancel_work(q, &w->w);
            ASSERT_EQ(work_queue_kill(q, 1), 0);
            EXPECT_TRUE(sandbox::held_wake_locks().empty());
        }
    }
    EXPECT_TRUE(worker_lines().empty());
}

} // namespace
