// Periodic works on a kernel that really suspends: a loop suspends the machine whenever nothing
// holds it awake, as Android's suspend service does, and the kernel's own count of suspends
// (/sys/power/suspend_stats/success) tells when it did. Held wake locks are real wakeup sources
// (the sandbox backs them). Only in a guest: scripts/vm-test sets PLINTH_SUSPEND_STATE to what
// the guest's kernel is to write to /sys/power/state; elsewhere these cases skip, as they would
// suspend the machine they run on.

#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <linux/capability.h>
#include <memory>
#include <mutex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

#include "plinth.h"
#include "support/child.h"
#include "support/kernel_trace.h"
#include "support/queue_fixture.h"
#include "support/thread_faults.h"

using namespace helpers;

namespace {

constexpr int64_t kMs = 1000000;
// The kernel refuses to suspend while an alarm is due within 2 s: a period of a few seconds
// leaves room for a suspend between runs.
constexpr int32_t kPeriodMs = 4000;
// A run's own work, long enough for a suspend to fall inside it if nothing held the machine.
constexpr auto kRunTime = std::chrono::milliseconds(300);
// A run after a resume comes this late at most, whatever the load of the host: under emulation
// the CMOS RTC wakes on a whole second, a resume from S3 on a busy host was seen to take up to
// 2 s, and a starved guest adds more. A run whose deadline did not wake the machine waits for
// the suspend loop's own alarm, 12 s after the suspend began (at least 2 s before the deadline,
// as the kernel refuses a suspend closer to an alarm), so it comes about 10 s late: the limit
// sits between the two.
constexpr int64_t kLateLimitMs = 6000;

// How many times the kernel has suspended and resumed.
long suspends()
{
    const std::string s = read_file(sandbox::kernel_power_dir() + "/suspend_stats/success");
    return s.empty() ? -1 : atol(s.c_str());
}

// The count once the lock is held: a suspend under way as it was taken is counted a moment after
// its resume.
long settled_suspends()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return suspends();
}

struct PeriodRun {
    int64_t late_ns;      // start against the deadline, on CLOCK_BOOTTIME
    int64_t max_step_ns;  // the longest of its short sleeps: seconds if it was frozen in a suspend
    long suspends_at_end; // the kernel's count as it ends
};

// A work that runs `times` times, `kPeriodMs` apart, each run doing `kRunTime` of work in short
// sleeps. The kernel counts a suspend only after it has thawed the processes, so a run that
// starts right after a resume may not see that suspend counted yet: a run frozen by a suspend is
// told by the time its sleeps take instead, and the count is read as each run ends.
struct Periodic {
    Job *job = nullptr;
    work_queue *q = nullptr;
    int times = 0;
    std::mutex mu;
    std::vector<PeriodRun> runs;

    // The first run `kPeriodMs` from now, or at once with `at_once` (its lateness is then 0).
    void start(Jobs &jobs, work_queue *queue, int n, bool at_once = false)
    {
        q = queue;
        times = n;
        job = jobs.make("periodic", [this](Job *j) {
            const int64_t deadline = work_expire(q, &j->w);
            PeriodRun r{deadline == 0 ? 0 : clock_ns(CLOCK_BOOTTIME) - deadline, 0, 0};
            const auto step = std::chrono::milliseconds(10);
            for (auto spent = std::chrono::milliseconds(0); spent < kRunTime; spent += step) {
                const int64_t t0 = clock_ns(CLOCK_BOOTTIME);
                std::this_thread::sleep_for(step);
                r.max_step_ns = std::max(r.max_step_ns, clock_ns(CLOCK_BOOTTIME) - t0);
            }
            r.suspends_at_end = suspends();
            std::lock_guard<std::mutex> g(mu);
            runs.push_back(r);
            if (static_cast<int>(runs.size()) < times)
                (void)schedule_delayed_work(q, &j->w, kPeriodMs);
        });
        ASSERT_EQ(
            at_once ? schedule_work(q, &job->w) : schedule_delayed_work(q, &job->w, kPeriodMs), 0);
    }
    bool done()
    {
        std::lock_guard<std::mutex> g(mu);
        return static_cast<int>(runs.size()) == times && work_state(q, &job->w) == WORK_STATE_IDLE;
    }
    std::vector<PeriodRun> result()
    {
        std::lock_guard<std::mutex> g(mu);
        return runs;
    }
};

// Prints the runs' lateness, for scripts/vm-test to show, and holds them to their deadlines: no
// run is suspended inside, each from `first` on starts on time (never early, late by no more
// than a resume's slack), and a suspend comes between each two of them.
void expect_on_time(const std::vector<PeriodRun> &runs, size_t first)
{
    ASSERT_FALSE(runs.empty());
    std::string note = "note: runs late by";
    for (const PeriodRun &r : runs)
        note += " " + std::to_string(r.late_ns / kMs) + " ms";
    std::cout << note << "; suspends " << runs.front().suspends_at_end << " to "
              << runs.back().suspends_at_end << "\n";
    for (size_t i = 0; i < runs.size(); i++) {
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_LT(runs[i].max_step_ns, 1000 * kMs) << "suspended during the run";
        if (i < first)
            continue;
        EXPECT_GE(runs[i].late_ns, -10 * kMs) << "ran before its deadline";
        EXPECT_LT(runs[i].late_ns, kLateLimitMs * kMs)
            << "ran late: a suspend found no alarm set for it";
        if (i > 0) {
            EXPECT_GT(runs[i].suspends_at_end, runs[i - 1].suspends_at_end)
                << "no suspend between two runs";
        }
    }
}

class Suspend : public QueueTest {
  protected:
    void SetUp() override
    {
        QueueTest::SetUp();
        const char *state = getenv("PLINTH_SUSPEND_STATE");
        if (state == nullptr)
            GTEST_SKIP() << "suspends the machine it runs on: run in a guest by scripts/vm-test "
                            "(PLINTH_SUSPEND_STATE)";
        REQUIRE_SANDBOX();
        ASSERT_GE(suspends(), 0) << "no " << sandbox::kernel_power_dir()
                                 << "/suspend_stats/success";
        log_ = "/tmp/suspend-loop-" + std::to_string(getpid()) + ".log";
        loop_ = fork();
        ASSERT_GE(loop_, 0);
        if (loop_ == 0) {
            execl(SUSPEND_LOOP, SUSPEND_LOOP, sandbox::kernel_power_dir().c_str(), state,
                  log_.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // The loop must be seen to suspend an idle machine, or a case that finds no suspend
        // proves nothing.
        const long before = suspends();
        ASSERT_TRUE(eventually([&] { return suspends() > before; }, std::chrono::seconds(60)))
            << "the loop never suspended the idle machine; its log:\n"
            << read_file(log_);
    }

    void TearDown() override
    {
        if (loop_ > 0) {
            kill(loop_, SIGTERM); // it stops once a suspend under way has come back
            waitpid(loop_, nullptr, 0);
        }
        QueueTest::TearDown();
        if (HasFailure())
            std::cerr << "the suspend loop's log:\n" << read_file(log_);
    }

    std::string log_;
    pid_t loop_ = -1;
};

// The machine suspends between runs, never during one, and each run starts close after its
// deadline: the alarm wakes the machine, and the kernel holds it awake until the worker sleeps.
TEST_F(Suspend, AWakeAlarmQueueLetsTheMachineSleepBetweenRunsAndWakesItForEach)
{
    work_queue *q = start("alarm", WQ_FLAG_WAKE_ALARM | WQ_FLAG_WAKE_LOCK);
    ASSERT_EQ(worker_lines().size(), 0u) << "the alarm was refused";
    Periodic p;
    p.start(jobs, q, 4);
    ASSERT_TRUE(eventually([&] { return p.done(); }, std::chrono::seconds(90)))
        << p.result().size() << " runs";
    expect_on_time(p.result(), 0);
}

// Pins the calling thread, or the thread `tid`, to one CPU.
bool pin(pid_t tid, int cpu)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(tid, sizeof(one), &one) == 0;
}

// Keeps CPU 0 from everything else for `hold`, as a busy device keeps a thread off its processor:
// a thread of the highest real-time priority, pinned there, spinning. It starts as soon as
// start() returns; a suspend freezes it like any thread.
class CpuHog {
  public:
    void start(std::chrono::milliseconds hold)
    {
        std::atomic<bool> running{false};
        t_ = std::thread([&running, hold] {
            pin(0, 0);
            sched_param fifo{};
            fifo.sched_priority = sched_get_priority_max(SCHED_FIFO);
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
            running = true;
            const int64_t end = clock_ns(CLOCK_MONOTONIC) + hold.count() * kMs;
            while (clock_ns(CLOCK_MONOTONIC) < end) {
            }
        });
        while (!running) {
        }
    }
    ~CpuHog()
    {
        if (t_.joinable())
            t_.join();
    }

  private:
    std::thread t_;
};

// Started from another thread before the worker has ever slept, the first run is held by the
// wake lock alone (no wakeup source: nothing woke the worker). As the worker goes to sleep for
// the second run's deadline, the alarm must be set before the lock goes: a suspend that begins
// in between finds no alarm, and sleeps until something else wakes the machine (the suspend
// loop's own alarm, 12 s on). That moment is made half a second wide, as a busy device makes it:
// as the release reaches the kernel, the worker's CPU is taken from it, while the suspend loop
// runs on the other. So every run is on time, from the second on, with suspends between them.
TEST_F(Suspend, APeriodicWorkStartedFromAnotherThreadIsOnTimeFromItsFirstPeriod)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "needs two CPUs: one for the worker, one for the suspend loop";
    ASSERT_TRUE(pin(loop_, 1)) << strerror(errno);
    Periodic p;
    thread_faults::hold_next_start();
    work_queue *q = start("started", WQ_FLAG_WAKE_ALARM | WQ_FLAG_WAKE_LOCK);
    ASSERT_EQ(worker_lines().size(), 0u) << "the alarm was refused";
    p.start(jobs, q, 4, true);
    thread_faults::release_held_start();
    const pid_t worker = worker_of(q);
    ASSERT_NE(worker, 0);
    ASSERT_TRUE(pin(worker, 0)) << strerror(errno);
    // The first release after the first run: before the kernel lets the lock go, the hog takes
    // CPU 0; the server passes the write on and answers from CPU 1, and the worker waits. The
    // server answers before the suspend loop, woken on CPU 1 by the release, may run: a writer
    // still waiting for its answer when the freeze begins could not be frozen, and the suspend
    // would fail.
    CpuHog hog;
    std::atomic<bool> hogged{false};
    const sandbox::WriteHook hook("power/wake_unlock", [&] {
        if (hogged.exchange(true))
            return;
        pin(0, 1);
        hog.start(std::chrono::milliseconds(500));
        // Once the hog runs: a thread it started as one of equal real-time priority on this
        // very CPU would never get to run.
        sched_param fifo{};
        fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
    });
    ASSERT_TRUE(eventually([&] { return p.done(); }, std::chrono::seconds(90)))
        << p.result().size() << " runs";
    EXPECT_TRUE(hogged.load()) << "the worker never let its lock go";
    // The first run is at once, the others on their deadlines.
    expect_on_time(p.result(), 1);
}

// A service that kills its wake-lock queue while a work is still delayed: the work will never
// run, and the kernel's lock goes with the worker, so the machine suspends again.
TEST_F(Suspend, AQueueKilledWithAWorkDelayedLetsTheMachineSuspendAgain)
{
    work_queue *q = start("leaky", WQ_FLAG_WAKE_LOCK);
    Job *d = jobs.make("d");
    ASSERT_EQ(schedule_delayed_work(q, &d->w, 60 * 60 * 1000), 0);
    ASSERT_TRUE(lock_listed("leaky"));
    const long held = settled_suspends();
    ASSERT_EQ(work_queue_kill(q, 1), 0);
    EXPECT_FALSE(lock_listed("leaky")) << "the dead queue's lock is still held";
    EXPECT_TRUE(eventually([&] { return suspends() > held; }, std::chrono::seconds(60)))
        << "the machine never suspended again";
    cancel_work(q, &d->w);
    EXPECT_EQ(d->runs(), 0);
}

// The machine held awake for the object's life, as activity holds it (a kernel wake lock, let go
// of even when a case ends early).
struct Awake {
    Awake() { power_wake_lock("activity", true); }
    ~Awake() { power_wake_lock("activity", false); }
    Awake(const Awake &) = delete;
    Awake &operator=(const Awake &) = delete;
};

// The suspend loop's attempts that put the machine to sleep: when each began and when it resumed,
// CLOCK_BOOTTIME. An attempt the kernel refused only after a second or more slept too (in
// suspend-to-idle a wakeup event can end the sleep with EBUSY), and counts as well.
std::vector<std::pair<int64_t, int64_t>> suspensions(const std::string &log)
{
    std::vector<std::pair<int64_t, int64_t>> out;
    std::istringstream lines(read_file(log));
    std::string what;
    long long before, after;
    int err;
    while (lines >> what >> before >> after >> err)
        if (what == "suspended" || after - before > 1000 * kMs)
            out.emplace_back(before, after);
    return out;
}

// Whether the loop has logged an attempt that ended at or after `t`. The loop logs an attempt
// once it is over, after the resume, and may do so after the resumed work has run.
bool logged_past(const std::string &log, int64_t t)
{
    std::istringstream lines(read_file(log));
    std::string what;
    long long before, after;
    int err;
    while (lines >> what >> before >> after >> err)
        if (after >= t)
            return true;
    return false;
}

// A deadline pushed back from another thread moves the alarm: a suspend that began before the
// old deadline lasts until the new one (or the loop's own alarm), and is not ended at the old
// one. A deadline moved earlier wakes the machine for it. An attempt in which the loop found no
// moment to suspend before the old deadline proves nothing, and is made again.
TEST_F(Suspend, AMovedDeadlineWakesTheMachineForTheNewOneAlone)
{
    work_queue *q = start("alarm", WQ_FLAG_WAKE_ALARM | WQ_FLAG_WAKE_LOCK);
    ASSERT_EQ(worker_lines().size(), 0u) << "the alarm was refused";
    // A resume takes up to a few seconds here (see kLateLimitMs): a suspend ended by an alarm at
    // the old deadline ends well before this far past it.
    constexpr int64_t kPastOldMs = 3500;
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown; attempt++) {
        Jobs js;
        std::atomic<int64_t> ran_at{0};
        Job *t = js.make("timeout", [&](Job *) { ran_at = clock_ns(CLOCK_BOOTTIME); });
        // The activity itself holds the machine awake, as an input event does, so that no
        // suspend falls between the push-backs; the lock is let go of once they are made.
        auto activity = std::make_unique<Awake>();
        ASSERT_EQ(mod_delayed_work(q, &t->w, 4000), 0);
        const int64_t old_deadline = work_expire(q, &t->w);
        for (int i = 0; i < 3; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(mod_delayed_work(q, &t->w, 10000), 1);
        }
        const int64_t deadline = work_expire(q, &t->w);
        activity.reset();
        ASSERT_TRUE(eventually([&] { return ran_at.load() != 0; }, std::chrono::seconds(60)));
        // The attempt that the new deadline ended, once the loop has logged it (if the machine
        // was asleep then at all).
        (void)eventually([&] { return logged_past(log_, deadline); }, std::chrono::seconds(15));
        const int64_t late = ran_at - deadline;
        // CLOCK_BOOTTIME, as the loop's log has it.
        const std::string when = " (old deadline " + std::to_string(old_deadline) +
                                 ", new deadline " + std::to_string(deadline) + ", ran at " +
                                 std::to_string(ran_at.load()) + ")";
        EXPECT_GE(late, -10 * kMs) << "ran before its new deadline" << when;
        EXPECT_LT(late, kLateLimitMs * kMs) << "ran late" << when;
        bool began_before = false;
        for (const auto &[from, to] : suspensions(log_)) {
            if (from < old_deadline && to > old_deadline - 2000 * kMs) {
                began_before = true;
                EXPECT_GT(to, old_deadline + kPastOldMs * kMs)
                    << "a suspend ended " << (to - old_deadline) / kMs
                    << " ms after the old deadline";
            }
        }
        shown = began_before;
    }
    EXPECT_TRUE(shown) << "the loop never suspended before the old deadline";

    // Earlier: the alarm moves with the deadline, and the machine wakes for it.
    Jobs js;
    std::atomic<int64_t> ran_at{0};
    Job *t = js.make("sooner", [&](Job *) { ran_at = clock_ns(CLOCK_BOOTTIME); });
    auto activity = std::make_unique<Awake>();
    ASSERT_EQ(mod_delayed_work(q, &t->w, 30000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(mod_delayed_work(q, &t->w, 5000), 1);
    const int64_t deadline = work_expire(q, &t->w);
    activity.reset();
    ASSERT_TRUE(eventually([&] { return ran_at.load() != 0; }, std::chrono::seconds(60)));
    EXPECT_LT(ran_at - deadline, kLateLimitMs * kMs) << "the machine was not woken for it";
    EXPECT_GE(ran_at - deadline, -10 * kMs);
}

// As specified for the wake-lock flag alone: the lock is held while works are delayed, so the
// machine never suspends while the job lives.
TEST_F(Suspend, AWakeLockQueueKeepsTheMachineAwakeWhileItsJobLives)
{
    work_queue *q = start("locked", WQ_FLAG_WAKE_LOCK);
    Periodic p;
    p.start(jobs, q, 3);
    const long before = settled_suspends();
    ASSERT_TRUE(eventually([&] { return p.done(); }, std::chrono::seconds(60)));
    const std::vector<PeriodRun> runs = p.result();
    ASSERT_EQ(runs.size(), 3u);
    // Read in the last run, before the lists emptied and the lock went.
    EXPECT_EQ(runs.back().suspends_at_end, before) << "suspended while the job lived";
    for (const PeriodRun &r : runs)
        EXPECT_LT(r.max_step_ns, 1000 * kMs) << "suspended during a run";
}

// Without either capability the queue says so, and keeps the lock while its works are delayed:
// the machine stays awake and no deadline is missed.
TEST_F(Suspend, AQueueThatFellBackKeepsTheMachineAwake)
{
    struct Case {
        const char *label;
        int cap;
        const char *why;
    };
    for (const Case &k :
         {Case{"CAP_WAKE_ALARM", CAP_WAKE_ALARM, "CAP_WAKE_ALARM missing"},
          Case{"CAP_BLOCK_SUSPEND", CAP_BLOCK_SUSPEND, "CAP_BLOCK_SUSPEND missing"}}) {
        SCOPED_TRACE(k.label);
        EXPECT_CHILD_OK(in_child(
            [&](ChildChecks &c) {
                if (!c.check(drop_capability(k.cap), "cannot drop the capability"))
                    return;
                log_capture::clear();
                Zeroed<work_queue> q;
                Jobs js;
                c.check(work_queue_init(q.get(), "fallback",
                                        WQ_FLAG_WAKE_ALARM | WQ_FLAG_WAKE_LOCK) == 0,
                        "init");
                const auto lines = log_capture::lines();
                c.check(lines.size() == 1 &&
                            lines[0].message ==
                                std::string("work_queue_init: 'fallback' no wake alarm (") + k.why +
                                    ")",
                        "the line: " + ::testing::PrintToString(lines));
                Periodic p;
                p.start(js, q.get(), 2);
                const long before = settled_suspends();
                std::this_thread::sleep_for(std::chrono::seconds(1));
                c.check(lock_listed("fallback"), "the lock is held while the work is delayed");
                c.check(eventually([&] { return p.done(); }, std::chrono::seconds(40)), "two runs");
                const std::vector<PeriodRun> runs = p.result();
                c.check(runs.size() == 2 && runs.back().suspends_at_end == before,
                        "suspended while the job lived");
                for (const PeriodRun &r : runs)
                    c.check(r.late_ns >= -10 * kMs && r.late_ns < kLateLimitMs * kMs &&
                                r.max_step_ns < 1000 * kMs,
                            "a run " + std::to_string(r.late_ns / kMs) + " ms off its deadline");
                work_queue_kill(q.get(), 1);
            },
            90));
    }
}

} // namespace

// The same runs in the kernel's own trace (PLINTH_KERNEL_TRACE): no callback slice holds a
// suspend inside it (the kernel's suspend_resume events for the machine's own suspend), and each
// resume while runs remain is followed, on the worker, by the slice of its wake-up by the alarm
// and the due work's own.
TEST_F(Suspend, KernelTraceShowsNoCallbackAcrossASuspendAndTheDueWorkAfterEachResume)
{
    if (!kernel_trace::wanted())
        GTEST_SKIP() << "empties and reads the kernel's trace: run in a guest by scripts/vm-test "
                        "(PLINTH_KERNEL_TRACE)";
    // Held awake while the trace and the queue are set up: each step of it could otherwise
    // wait out a whole suspend of the loop's (12 s), and a suspend that met the worker's first
    // release could not freeze its writer. From the scheduling on, the queue holds the machine
    // itself, and the resumes that count come after it.
    auto setting_up = std::make_unique<Awake>();
    ASSERT_EQ(kernel_trace::start(), "");
    setenv("PLINTH_TRACE", "1", 1);
    work_queue *q = start("traced", WQ_FLAG_WAKE_ALARM | WQ_FLAG_WAKE_LOCK);
    unsetenv("PLINTH_TRACE");
    ASSERT_EQ(worker_lines().size(), 0u) << "the alarm was refused";
    const pid_t worker = worker_of(q);
    Periodic p;
    // On the trace's clock (CLOCK_BOOTTIME).
    const int64_t scheduled = clock_ns(CLOCK_BOOTTIME);
    p.start(jobs, q, 4);
    setting_up.reset();
    ASSERT_TRUE(eventually([&] { return p.done(); }, std::chrono::seconds(90)))
        << p.result().size() << " runs";
    // Awake again to end: the queue is stopped first, so that its worker has ended every slice
    // (a worker thawed with nothing to do may be frozen again inside its wake-up's slice before
    // it could end it, as often as the loop suspends), and the trace is read in one go.
    const Awake reading;
    ASSERT_EQ(work_queue_kill(q, 1), 0);
    const std::vector<kernel_trace::Event> trace = kernel_trace::read();
    kernel_trace::stop();
    expect_on_time(p.result(), 0);

    // The worker's slices (its wake-ups' and its callbacks') and the machine's suspends, in the
    // trace's order: a suspend is the machine's own (machine_suspend), its resume the thaw of the
    // processes after it (from its beginning: a thawed worker writes before the thaw ends). A
    // worker may be frozen in a wake-up's slice with nothing outstanding (a queue started as the
    // machine suspends), never in a callback's.
    const std::string b = "B|" + std::to_string(getpid()) + "|traced: ";
    const std::string e = "E|" + std::to_string(getpid());
    std::vector<std::string> seen, open;
    bool slept = false;
    for (const kernel_trace::Event &ev : trace) {
        if (ev.name == "tracing_mark_write" && ev.tid == worker) {
            // Its hold's lines (S and F, as it lets the lock go) are no slice of its own.
            if (ev.text.compare(0, b.size(), b) == 0) {
                open.push_back(ev.text.substr(b.size()));
                seen.push_back(open.back());
            } else if (ev.text == e && !open.empty()) {
                open.pop_back();
            }
        } else if (ev.name == "suspend_resume" && ev.text.rfind("machine_suspend[", 0) == 0 &&
                   ev.text.find("] begin") != std::string::npos) {
            for (const std::string &o : open)
                EXPECT_EQ(o.rfind("woken by ", 0), 0u) << "'" << o << "' runs across a suspend";
            slept = true;
            seen.push_back("suspend");
        } else if (ev.name == "suspend_resume" && ev.text == "thaw_processes[0] begin" && slept) {
            slept = false;
            seen.push_back(ev.ns > scheduled ? "resume" : "resume before the work");
        }
    }
    EXPECT_TRUE(open.empty()) << open.size() << " slices of the worker never ended";
    // Each resume once the work is scheduled and before its last run: the work runs before the next
    // suspend, in a wake-up by its alarm (or by the interrupted wait of the worker the suspend
    // froze, when the thaw came after the deadline). A resume that came before the deadline (the
    // RTC counts whole seconds) leaves the worker nothing to run at once; the kernel refuses
    // to suspend again so close to the alarm.
    size_t last = 0;
    for (size_t i = 0; i < seen.size(); i++)
        if (seen[i] == "periodic")
            last = i;
    size_t runs_after = 0;
    for (size_t i = 0; i < last; i++) {
        if (seen[i] != "resume")
            continue;
        SCOPED_TRACE("resume " + std::to_string(i));
        size_t j = i + 1;
        while (j < seen.size() && seen[j] != "periodic" && seen[j] != "suspend")
            j++;
        ASSERT_LT(j, seen.size());
        EXPECT_EQ(seen[j], "periodic") << "the machine suspended again before the due work ran";
        EXPECT_TRUE(seen[j - 1] == "woken by alarm" || seen[j - 1] == "woken by interrupt")
            << seen[j - 1];
        runs_after++;
    }
    if (HasFailure()) {
        // The worker's lines, the queue's lock and the machine's suspends, as the trace has them.
        std::cerr << "the trace (worker " << worker << "):\n";
        for (const kernel_trace::Event &ev : trace)
            if ((ev.name == "tracing_mark_write" &&
                 ev.text.find("|" + std::to_string(getpid())) == 1) ||
                ev.name == "suspend_resume" || kernel_trace::source_of(ev) == "traced")
                std::cerr << "  " << ev.ns / 1000 << " us  " << ev.tid << "  " << ev.name << ": "
                          << ev.text << "\n";
    }
    EXPECT_GE(runs_after, 3u) << "a resume before each run but the first";
}
