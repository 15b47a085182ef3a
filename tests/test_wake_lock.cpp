// Wake locks: the calls to the kernel files themselves, and how a queue holds its lock.

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <pthread.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plinth.h"
#include "support/dump_text.h"
#include "support/proc.h"
#include "support/queue_fixture.h"
#include "support/wake_lock_rules.h"

using namespace helpers;
using log_capture::Line;
using sandbox::Op;
using Strings = std::vector<std::string>;
using helpers::open_fds;

namespace {

constexpr char kLock[] = "power/wake_lock";
constexpr char kUnlock[] = "power/wake_unlock";

class WakeLock : public QueueTest {
  protected:
    void SetUp() override
    {
        QueueTest::SetUp();
        REQUIRE_SANDBOX();
    }
    static std::vector<Line> support_lines() { return log_capture::lines("plinth"); }
};

// Whether the queue's worker has let its lock go since it last acquired it (as its dump says:
// released, a release the kernel refused or whose file would not open, or one left unwritten
// because another queue of the name holds it).
bool released(work_queue *q)
{
    int32_t ret = 0;
    const std::string text = dump_text(q, &ret);
    return ret == 0 &&
           (text.find(", last release") != std::string::npos ||
            text.find(", let go of (another queue of its name holds it)\n") != std::string::npos);
}

// A name the kernel was never given. The kernel's own files remember every name taken since
// boot, by any process: one of this process alone.
std::string never_taken(const char *name)
{
    return std::string(name) + "-" + std::to_string(getpid());
}

// What is written is the name, whole, whatever the kernel then makes of it: a name with a blank
// is refused by the kernel (its tail is no timeout), and that refusal is silent.
TEST_F(WakeLock, WritesTheNameAloneInOneWrite)
{
    struct Case {
        std::string name;
        bool taken;
    };
    for (const Case &c : {Case{"lights", true}, Case{"name with blanks", false},
                          Case{std::string(200, 'x'), true}}) {
        SCOPED_TRACE(c.name);
        const std::string &name = c.name;
        sandbox::reset();
        power_wake_lock(name.c_str(), true);
        EXPECT_EQ(sandbox::held_wake_locks(),
                  c.taken ? std::set<std::string>{name} : std::set<std::string>{});
        power_wake_lock(name.c_str(), false);
        EXPECT_TRUE(sandbox::held_wake_locks().empty());

        // A close reaches the file system after close() has returned.
        ASSERT_TRUE(eventually([] { return sandbox::events().size() == 6; }));
        const auto ev = sandbox::events();
        const Op ops[] = {Op::Open, Op::Write, Op::Release, Op::Open, Op::Write, Op::Release};
        for (size_t i = 0; i < 6; i++) {
            EXPECT_EQ(ev[i].op, ops[i]) << i;
            EXPECT_EQ(ev[i].file, i < 3 ? kLock : kUnlock) << i;
        }
        EXPECT_EQ((ev[0].cmd & O_ACCMODE), static_cast<unsigned>(O_WRONLY));
        EXPECT_EQ(ev[1].data, name);
        EXPECT_EQ(ev[1].result, c.taken ? static_cast<long>(name.size()) : -EINVAL);
        EXPECT_EQ(ev[4].data, name);
        // A child that another thread executes meanwhile must not inherit the descriptor.
        EXPECT_EQ(ev[1].cloexec, sandbox::Event::Cloexec::Yes);
        EXPECT_EQ(ev[4].cloexec, sandbox::Event::Cloexec::Yes);
    }
    EXPECT_TRUE(support_lines().empty());
    EXPECT_TRUE(log_capture::lines().empty());
}

// The locks of `names` that /sys/power/wake_lock lists as held.
std::set<std::string> listed_of(const std::set<std::string> &names)
{
    std::set<std::string> out;
    for (const std::string &n : names)
        if (lock_listed(n))
            out.insert(n);
    return out;
}

// The wake-lock files read each write as the kernel's own do. With the sandbox, its files are
// held to the scripts; without it (PLINTH_NO_SANDBOX), on a kernel built with wake-lock files,
// the kernel's own are held to the same scripts, which is how the scripts themselves are checked.
// Once per boot there: the kernel remembers every name it was given.
TEST(WakeLockFiles, ReadEachWriteAsTheKernelDoes)
{
    const bool on_sandbox = sandbox::available();
    if (!on_sandbox) {
        if (sandbox::required() && getenv("PLINTH_NO_SANDBOX") == nullptr)
            FAIL() << "the sandbox should work here: " << sandbox::why_unavailable();
        if (access("/sys/power/wake_lock", W_OK) != 0)
            GTEST_SKIP() << "neither the sandbox (" << sandbox::why_unavailable()
                         << ") nor a kernel with wake-lock files (CONFIG_PM_WAKELOCKS)";
    }
    // For scripts/vm-test to show which files answered.
    const bool imitation = on_sandbox && !sandbox::kernel_wake_locks();
    std::cout << "note: the " << (imitation ? "sandbox's" : "kernel's own") << " wake-lock files"
              << (on_sandbox && !imitation ? " through the sandbox" : "") << ", "
              << wake_lock_rules::scripts().size() << " scripts\n";
    for (const wake_lock_rules::Script &script : wake_lock_rules::scripts()) {
        SCOPED_TRACE(script.label);
        if (on_sandbox)
            sandbox::reset();
        // Every name the script writes, up to its first blank.
        std::set<std::string> names;
        for (const wake_lock_rules::Step &st : script.steps)
            if (const size_t end = st.data.find_first_of(" \t\n\xa0"); end != 0 && !st.data.empty())
                names.insert(st.data.substr(0, end));
        for (size_t i = 0; i < script.steps.size(); i++) {
            const wake_lock_rules::Step &st = script.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (st.sleep_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(st.sleep_ms));
            } else {
                const int fd = open(st.lock ? "/sys/power/wake_lock" : "/sys/power/wake_unlock",
                                    O_WRONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0) << strerror(errno);
                errno = 0;
                const ssize_t n = write(fd, st.data.data(), st.data.size());
                const int err = n < 0 ? errno : 0;
                close(fd);
                EXPECT_EQ(err, st.err) << "wrote '" << st.data << "'";
                if (n >= 0) {
                    EXPECT_EQ(n, static_cast<ssize_t>(st.data.size()));
                }
            }
            EXPECT_EQ(listed_of(names), st.held);
        }
    }
}

// Whatever a queue is called, its lock is one the kernel holds as it is, and while the queue has
// work outstanding it is held. A name the kernel takes stays the lock's name; any other one
// is derived, and said once.
TEST_F(WakeLock, AQueueHoldsARealLockWhateverItIsCalled)
{
    struct Case {
        const char *queue;
        const char *lock;
    };
    const Case cases[] = {
        {"lights", "lights"},  {"lights service", "lights_service"}, {"tab\tname", "tab_name"},
        {"", "plinth-queue"},  {"burst 1000000", "burst_1000000"},   {"line\n", "line_"},
        {"nb\xa0sp", "nb_sp"},
    };
    // For scripts/vm-test to show whose locks these are.
    std::cout << "note: locks held by "
              << (sandbox::kernel_wake_locks() ? "the kernel's own files" : "the sandbox") << "\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.queue);
        sandbox::reset();
        log_capture::clear();
        work_queue *q = start(c.queue, WQ_FLAG_WAKE_LOCK);
        const std::vector<Line> named =
            strcmp(c.queue, c.lock) == 0
                ? std::vector<Line>{}
                : std::vector<Line>{{ANDROID_LOG_INFO, "lights-worker",
                                     std::string("work_queue_init: '") + c.queue +
                                         "' holds wake lock '" + c.lock + "'"}};
        EXPECT_EQ(worker_lines(), named);
        Job *j = jobs.make("j");
        ASSERT_EQ(schedule_delayed_work(q, &j->w, 300), 0);
        EXPECT_EQ(sandbox::held_wake_locks(), std::set<std::string>{c.lock});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (work_state(q, &j->w) == WORK_STATE_DELAYED) { // not yet run, however slow the machine
            EXPECT_EQ(sandbox::held_wake_locks(), std::set<std::string>{c.lock});
        }
        ASSERT_TRUE(eventually([&] { return j->runs() == 1; }));
        ASSERT_TRUE(eventually([] { return sandbox::held_wake_locks().empty(); }));
        for (const std::string &w : sandbox::writes(kLock))
            EXPECT_EQ(w, c.lock);
        for (const std::string &w : sandbox::writes(kUnlock))
            EXPECT_EQ(w, c.lock);
        EXPECT_EQ(worker_lines(), named) << "an acquire was refused";
        ASSERT_EQ(work_queue_kill(q, 1), 0);
    }
}

// Two live queues whose locks share a name: the one that goes idle first must not let go of the
// other's hold, which lasts until the other's work has run. Then the name is released.
TEST_F(WakeLock, QueuesSharingALockNameReleaseItOnlyWhenNeitherHoldsIt)
{
    work_queue *first = start("twin", WQ_FLAG_WAKE_LOCK);
    work_queue *second = start("twin", WQ_FLAG_WAKE_LOCK);
    ASSERT_TRUE(eventually([] { return sandbox::writes(kUnlock).size() >= 1; }));
    Job *waits = jobs.make("waits");
    Job *quick = jobs.make("quick");
    ASSERT_EQ(schedule_delayed_work(first, &waits->w, 60 * 1000), 0);
    ASSERT_EQ(schedule_work(second, &quick->w), 0);
    ASSERT_TRUE(eventually([&] { return quick->runs() == 1; }));
    // The second worker has gone idle: it slept without a deadline after its run.
    ASSERT_TRUE(eventually([&] { return work_state(second, &quick->w) == WORK_STATE_IDLE; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sandbox::held_wake_locks(), std::set<std::string>{"twin"})
        << "the idle queue let go of the other's lock";
    // The first queue's work done, neither holds the name, and it goes.
    cancel_work(first, &waits->w);
    ASSERT_EQ(schedule_work(first, &waits->w), 0);
    ASSERT_TRUE(eventually([&] { return waits->runs() == 1; }));
    EXPECT_TRUE(eventually([] { return sandbox::held_wake_locks().empty(); }));
    // A queue that died counts no more: its name goes with the other's release.
    Job *again = jobs.make("again");
    ASSERT_EQ(schedule_delayed_work(first, &again->w, 60 * 1000), 0);
    ASSERT_EQ(work_queue_kill(first, 1), 0);
    cancel_work(first, &again->w);
    Job *last = jobs.make("last");
    ASSERT_EQ(schedule_work(second, &last->w), 0);
    ASSERT_TRUE(eventually([&] { return last->runs() == 1; }));
    EXPECT_TRUE(eventually([] { return sandbox::held_wake_locks().empty(); }));
}

// An acquire the kernel refuses is said once per queue and reason, not per scheduling; a
// refused release (of a name never taken, at the worker's first idle) says nothing.
TEST_F(WakeLock, ARefusedAcquireIsReportedOncePerQueueAndReason)
{
    const std::string name = never_taken("wlq");
    work_queue *q = start(name.c_str(), WQ_FLAG_WAKE_LOCK);
    ASSERT_TRUE(eventually([] { return sandbox::events(Op::Write, kUnlock).size() == 1; }));
    EXPECT_EQ(sandbox::events(Op::Write, kUnlock)[0].result, -EINVAL) << "never taken";
    EXPECT_TRUE(worker_lines().empty());
    const auto line = [&](const char *why, int err) {
        return Line{ANDROID_LOG_ERROR, "lights-worker",
                    "_schedule_work: '" + name + "' wake lock '" + name + "' refused: " + why +
                        " (" + std::to_string(err) + ")"};
    };
    struct Case {
        int err;
        const char *why;
    };
    std::vector<Line> want;
    for (const Case &c :
         {Case{EPERM, "CAP_BLOCK_SUSPEND missing"}, Case{EINVAL, "the kernel refused the name"},
          Case{ENOSPC, "the kernel holds as many wake locks as it may"}}) {
        SCOPED_TRACE(c.why);
        sandbox::fail_write(kLock, c.err);
        want.push_back(line(c.why, c.err));
        for (int i = 0; i < 3; i++) {
            Job *j = jobs.make("j");
            ASSERT_EQ(schedule_work(q, &j->w), 0);
            ASSERT_TRUE(eventually([&] { return j->runs() == 1; }));
        }
        EXPECT_EQ(worker_lines(), want);
    }
    // The same queue, the same reason again: nothing more. Another queue says it for itself.
    sandbox::fail_write(kLock, EPERM);
    Job *j = jobs.make("j");
    ASSERT_EQ(schedule_work(q, &j->w), 0);
    work_queue *other = start("other", WQ_FLAG_WAKE_LOCK);
    Job *k = jobs.make("k");
    ASSERT_EQ(schedule_work(other, &k->w), 0);
    ASSERT_TRUE(eventually([&] { return j->runs() == 1 && k->runs() == 1; }));
    want.push_back(
        {ANDROID_LOG_ERROR, "lights-worker",
         "_schedule_work: 'other' wake lock 'other' refused: CAP_BLOCK_SUSPEND missing (1)"});
    EXPECT_EQ(worker_lines(), want);
    EXPECT_TRUE(support_lines().empty());
}

TEST_F(WakeLock, EmptyNameOpensAndClosesWithoutWriting)
{
    power_wake_lock("", true);
    // A zero-byte write never reaches the file system; the release comes after close().
    ASSERT_TRUE(eventually([] { return sandbox::counts(kLock).releases == 1; }));
    const auto ev = sandbox::events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].op, Op::Open);
    EXPECT_EQ(ev[1].op, Op::Release);
    EXPECT_TRUE(support_lines().empty());
}

TEST_F(WakeLock, AcquisitionsAreNotCounted)
{
    power_wake_lock("wl", true);
    power_wake_lock("wl", true);
    power_wake_lock("wl", false);
    EXPECT_EQ(sandbox::writes(kLock), (Strings{"wl", "wl"}));
    EXPECT_EQ(sandbox::writes(kUnlock), (Strings{"wl"}));
    EXPECT_TRUE(sandbox::held_wake_locks().empty());
}

struct OpenFailure {
    const char *label;
    bool acquire;
    const char *file;
    int err;
};

class WakeLockOpen : public WakeLock, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(WakeLockOpen, FailureIsLoggedWithThePathOnEveryCall)
{
    const OpenFailure c = GetParam();
    sandbox::fail_open(c.file, c.err);
    power_wake_lock("wl", c.acquire);
    power_wake_lock("wl", c.acquire);
    EXPECT_TRUE(sandbox::events(Op::Write, c.file).empty());
    const Line line{ANDROID_LOG_ERROR, "plinth",
                    std::string("power_wake_lock: Unable to open: '/sys/") + c.file + "'"};
    EXPECT_EQ(support_lines(), (std::vector<Line>{line, line}));
}

INSTANTIATE_TEST_SUITE_P(Table, WakeLockOpen,
                         ::testing::Values(OpenFailure{"LockMissing", true, kLock, ENOENT},
                                           OpenFailure{"LockRefused", true, kLock, EACCES},
                                           OpenFailure{"UnlockMissing", false, kUnlock, ENOENT},
                                           OpenFailure{"UnlockRefused", false, kUnlock, EACCES}),
                         [](const auto &p) { return std::string(p.param.label); });

TEST_F(WakeLock, FailedShortAndRefusedWritesAreSilent)
{
    const auto fds = open_fds();
    power_wake_lock(never_taken("never-held").c_str(), false); // the kernel refuses: EINVAL
    sandbox::fail_write(kLock, EIO);
    power_wake_lock("eio", true);
    sandbox::fail_write(kLock, 0);
    sandbox::short_write(kLock, 2);
    power_wake_lock("short", true);

    const auto unlocks = sandbox::events(Op::Write, kUnlock);
    ASSERT_EQ(unlocks.size(), 1u);
    EXPECT_EQ(unlocks[0].result, -EINVAL);
    const auto locks = sandbox::events(Op::Write, kLock);
    ASSERT_EQ(locks.size(), 2u); // nothing retried
    EXPECT_EQ(locks[0].result, -EIO);
    EXPECT_EQ(locks[1].result, 2);
    EXPECT_TRUE(
        eventually([] { return sandbox::counts(kLock).releases == 2; })); // closed each time
    EXPECT_EQ(open_fds(), fds);
    EXPECT_TRUE(support_lines().empty());
}

TEST_F(WakeLock, QueueKeepsWorkingWhenWritesFailOrFallShort)
{
    sandbox::fail_write(kUnlock, EIO);
    sandbox::short_write(kLock, 1);
    work_queue *q = start("wlq", WQ_FLAG_WAKE_LOCK);
    for (int i = 0; i < 3; i++) {
        Job *j = jobs.make("j");
        ASSERT_EQ(schedule_delayed_work(q, &j->w, i == 0 ? 0 : 10), 0);
        ASSERT_TRUE(eventually([&] { return j->runs() == 1; }));
    }
    ASSERT_TRUE(eventually([] { return sandbox::writes(kUnlock).size() >= 2; }));
    for (const auto &e : sandbox::events(Op::Write, kLock))
        EXPECT_EQ(e.result, 1); // short, and not retried
    EXPECT_EQ(sandbox::writes(kLock).size(), 3u);
    EXPECT_TRUE(support_lines().empty());
}

TEST_F(WakeLock, QueueReleasesAsSoonAsItsWorkerStartsIdle)
{
    start("wlq", WQ_FLAG_WAKE_LOCK);
    ASSERT_TRUE(eventually([] { return sandbox::writes(kUnlock).size() == 1; }));
    EXPECT_EQ(sandbox::writes(kUnlock), (Strings{"wlq"}));
    EXPECT_TRUE(sandbox::writes(kLock).empty());
}

TEST_F(WakeLock, QueueWithoutTheFlagNeverTouchesTheFiles)
{
    work_queue *q = start("plain");
    Job *j = jobs.make("j");
    ASSERT_EQ(schedule_delayed_work(q, &j->w, 1), 0);
    ASSERT_TRUE(eventually([&] { return j->runs() == 1; }));
    ASSERT_EQ(work_queue_kill(q, 1), 0);
    EXPECT_TRUE(sandbox::events().empty());
}

TEST_F(WakeLock, QueueAcquiresForEveryQueuedWorkAndReleasesOnceIdle)
{
    work_queue *q = start("wlq", WQ_FLAG_WAKE_LOCK);
    ASSERT_TRUE(eventually([] { return sandbox::writes(kUnlock).size() == 1; }));
    Job *holder;
    auto release = hold_worker(q, holder);
    Job *a = jobs.make("a");
    Job *b = jobs.make("b");
    Job *c = jobs.make("c");
    ASSERT_EQ(schedule_work(q, &a->w), 0);
    ASSERT_EQ(schedule_work(q, &b->w), 0);
    ASSERT_EQ(schedule_delayed_work(q, &c->w, 1), 0);
    EXPECT_EQ(sandbox::writes(kLock), (Strings(4, "wlq")));
    EXPECT_EQ(sandbox::held_wake_locks(), std::set<std::string>{"wlq"});
    EXPECT_EQ(sandbox::writes(kUnlock).size(), 1u); // held while anything is outstanding
    release->open();

    ASSERT_TRUE(eventually([] { return sandbox::writes(kUnlock).size() == 2; }));
    EXPECT_EQ(a->runs() + b->runs() + c->runs(), 3);
    EXPECT_TRUE(sandbox::held_wake_locks().empty());
    // The last event on the wake-lock files is the release.
    const auto ev = sandbox::events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().file, kUnlock);
}

TEST_F(WakeLock, RefusedAndDroppedRequestsDoNotAcquire)
{
    work_queue *q = start("wlq", WQ_FLAG_WAKE_LOCK);
    Job *holder;
    auto release = hold_worker(q, holder);
    Job *p = jobs.make("p");
    ASSERT_EQ(schedule_work(q, &p->w), 0);
    const size_t before = sandbox::writes(kLock).size();
    EXPECT_EQ(schedule_work(q, &p->w), -ENOSYS); // already scheduled
    cancel_work(q, &holder->w);
    EXPECT_EQ(schedule_work(q, &holder->w), 0); // dropped: being cancelled
    EXPECT_EQ(sandbox::writes(kLock).size(), before);
    release->open();
    ASSERT_TRUE(eventually([&] { return p->runs() == 1; }));
    ASSERT_EQ(work_queue_kill(q, 1), 0);
    const size_t after_kill = sandbox::writes(kLock).size();
    EXPECT_EQ(schedule_work(q, &p->w), -ENOSYS); // dead queue
    EXPECT_EQ(sandbox::writes(kLock).size(), after_kill);
}

// A cancel does not wake a plain queue's worker: it sleeps on until the former deadline, finds
// nothing and only then releases. The cancel comes once the worker is in its timed sleep: a
// worker that a loaded machine lets run only after the cancel finds nothing at once, and rightly
// releases at once. An attempt in which the deadline came first (the work ran) is made again.
TEST_F(WakeLock, CancellingDoesNotReleaseUntilTheWorkerNextWakes)
{
    work_queue *q = start("wlq", WQ_FLAG_WAKE_LOCK);
    ASSERT_TRUE(eventually([] { return sandbox::writes(kUnlock).size() == 1; }));
    for (int attempt = 0;; attempt++) {
        ASSERT_LT(attempt, 5) << "the deadline came before the cancel in every attempt";
        const size_t released = sandbox::writes(kUnlock).size();
        Job *d = jobs.make("d");
        ASSERT_EQ(schedule_delayed_work(q, &d->w, 1000), 0);
        ASSERT_TRUE(eventually([&] { return proc::in_timed_futex(q->tid); }))
            << "the worker never slept until the deadline";
        const int64_t deadline = work_expire(q, &d->w);
        cancel_work(q, &d->w);
        if (d->runs() != 0) {
            ASSERT_TRUE(eventually([&] { return sandbox::writes(kUnlock).size() > released; }));
            continue;
        }
        EXPECT_EQ(sandbox::held_wake_locks(), std::set<std::string>{"wlq"});
        // The worker sleeps until the former deadline, finds nothing and releases: never before
        // the deadline's window (a release seen late is no fault).
        ASSERT_TRUE(eventually([&] { return sandbox::writes(kUnlock).size() == released + 1; }));
        EXPECT_GE(clock_ns(CLOCK_MONOTONIC), deadline - 10 * 1000000LL)
            << "released before the former deadline: the cancel woke the worker";
        EXPECT_TRUE(sandbox::held_wake_locks().empty());
        EXPECT_EQ(d->runs(), 0);
        break;
    }
}

// A queue that dies gives up its hold on every path out, whatever it leaves on `delayed` (those
// works never run, so the hold would protect nothing): the kernel's lock goes unless another live
// queue of its name holds it. Each path is walked on both sleeps, and the lock list read after
// each. A callback that kills its queue, a kill without a join, the C++ queue going out of scope.
struct DeathCase {
    const char *label;
    // Kills `q`, which has a delayed work outstanding, and returns once its worker has ended.
    std::function<void(work_queue *q, Jobs &jobs)> kill;
};

class WakeLockDeath : public WakeLock,
                      public ::testing::WithParamInterface<std::tuple<DeathCase, uint32_t>> {};

TEST_P(WakeLockDeath, ADeadQueueLetsItsLockGo)
{
    const auto &[c, flags] = GetParam();
    const std::string name = never_taken("leaky");
    work_queue *q = start(name.c_str(), WQ_FLAG_WAKE_LOCK | flags);
    ASSERT_TRUE(eventually([] { return sandbox::writes(kUnlock).size() == 1; }));
    Job *d = jobs.make("d");
    ASSERT_EQ(schedule_delayed_work(q, &d->w, 60 * 60 * 1000), 0);
    Job *e = jobs.make("e");
    ASSERT_EQ(schedule_delayed_work(q, &e->w, 60 * 1000), 0);
    if (flags == 0) {
        EXPECT_EQ(sandbox::held_wake_locks(), std::set<std::string>{name});
    }
    c.kill(q, jobs);
    EXPECT_EQ(queue_state(q), WQ_STATE_DEAD);
    EXPECT_TRUE(sandbox::held_wake_locks().empty()) << "the dead queue still holds its lock";
    // What a kill leaves on `delayed` stays there, delayed, and a cancel of it writes nothing.
    EXPECT_EQ(work_state(q, &d->w), WORK_STATE_DELAYED);
    const size_t writes =
        sandbox::events(Op::Write, kLock).size() + sandbox::events(Op::Write, kUnlock).size();
    cancel_work(q, &d->w);
    cancel_work_sync(q, &e->w);
    EXPECT_EQ(sandbox::events(Op::Write, kLock).size() + sandbox::events(Op::Write, kUnlock).size(),
              writes);
    EXPECT_TRUE(sandbox::held_wake_locks().empty());
    EXPECT_EQ(d->runs() + e->runs(), 0);
    EXPECT_TRUE(worker_lines().empty());
}

// A live queue of the same name still holds it: the dead one's hold goes, the name stays.
TEST_F(WakeLock, ADeadQueueLeavesTheLockOfALiveQueueOfItsName)
{
    const std::string name = never_taken("shared");
    work_queue *live = start(name.c_str(), WQ_FLAG_WAKE_LOCK);
    work_queue *dying = start(name.c_str(), WQ_FLAG_WAKE_LOCK);
    Job *kept = jobs.make("kept");
    Job *left = jobs.make("left");
    ASSERT_EQ(schedule_delayed_work(live, &kept->w, 60 * 1000), 0);
    ASSERT_EQ(schedule_delayed_work(dying, &left->w, 60 * 1000), 0);
    ASSERT_EQ(work_queue_kill(dying, 1), 0);
    EXPECT_EQ(sandbox::held_wake_locks(), std::set<std::string>{name});
    cancel_work(live, &kept->w);
    ASSERT_EQ(schedule_work(live, &kept->w), 0);
    ASSERT_TRUE(eventually([&] { return kept->runs() == 1; }));
    EXPECT_TRUE(eventually([] { return sandbox::held_wake_locks().empty(); }));
    cancel_work(dying, &left->w);
}

const DeathCase kDeaths[] = {
    {"KillAndJoin", [](work_queue *q, Jobs &) { ASSERT_EQ(work_queue_kill(q, 1), 0); }},
    {"KillWithoutJoin",
     [](work_queue *q, Jobs &) {
         ASSERT_EQ(work_queue_kill(q, 0), 0);
         ASSERT_TRUE(eventually([&] { return queue_state(q) == WQ_STATE_DEAD; }));
         pthread_join(q->thread, nullptr);
     }},
    {"KillFromACallback",
     [](work_queue *q, Jobs &jobs) {
         Job *killer = jobs.make("killer", [q](Job *) { (void)work_queue_kill(q, 0); });
         ASSERT_EQ(schedule_work(q, &killer->w), 0);
         ASSERT_TRUE(eventually([&] { return queue_state(q) == WQ_STATE_DEAD; }));
         pthread_join(q->thread, nullptr);
     }},
    {"KillWhileACallbackRuns",
     [](work_queue *q, Jobs &jobs) {
         auto entered = std::make_shared<Latch>();
         auto release = std::make_shared<Latch>();
         Job *holder = jobs.make("holder", [entered, release](Job *) {
             entered->open();
             release->wait();
         });
         ASSERT_EQ(schedule_work(q, &holder->w), 0);
         entered->wait();
         ASSERT_EQ(work_queue_kill(q, 0), 0);
         release->open();
         ASSERT_TRUE(eventually([&] { return queue_state(q) == WQ_STATE_DEAD; }));
         pthread_join(q->thread, nullptr);
     }},
};

INSTANTIATE_TEST_SUITE_P(
    Paths, WakeLockDeath,
    ::testing::Combine(::testing::ValuesIn(kDeaths),
                       ::testing::Values(0u, static_cast<uint32_t>(WQ_FLAG_WAKE_ALARM))),
    [](const auto &p) {
        return std::string(std::get<0>(p.param).label) +
               (std::get<1>(p.param) != 0 ? "OnAWakeAlarm" : "OnItsConditionVariable");
    });

// A device whose wake-lock files cannot be opened: the queue runs on, and says so once per file
// and reason, not at every acquire and release; its dump tells what the last acquire found.
TEST_F(WakeLock, QueueKeepsWorkingWhenTheFilesCannotBeOpened)
{
    sandbox::fail_open(kLock, ENOENT);
    sandbox::fail_open(kUnlock, ENOENT);
    work_queue *q = start("wlq", WQ_FLAG_WAKE_LOCK);
    const Line unlock_line{ANDROID_LOG_ERROR, "plinth",
                           "power_wake_lock: Unable to open: '/sys/power/wake_unlock'"};
    const Line lock_line{ANDROID_LOG_ERROR, "plinth",
                         "power_wake_lock: Unable to open: '/sys/power/wake_lock'"};
    ASSERT_TRUE(eventually([&] { return support_lines().size() == 1; }));
    for (int i = 0; i < 5; i++) {
        Job *j = jobs.make("j");
        ASSERT_EQ(schedule_delayed_work(q, &j->w, i % 2 == 0 ? 0 : 10), 0);
        ASSERT_TRUE(eventually([&] { return j->runs() == 1; }));
        ASSERT_TRUE(eventually([&] { return released(q); }));
    }
    Job *held = jobs.make("held");
    ASSERT_EQ(schedule_delayed_work(q, &held->w, 60 * 1000), 0);
    int32_t ret = 0;
    const std::string text = dump_text(q, &ret);
    EXPECT_NE(text.find(", last acquire failed: cannot open /sys/power/wake_lock (2)\n"),
              std::string::npos)
        << text;
    // Another reason is said once more.
    sandbox::fail_open(kLock, EACCES);
    cancel_work(q, &held->w);
    ASSERT_EQ(schedule_work(q, &held->w), 0);
    ASSERT_TRUE(eventually([&] { return held->runs() == 1; }));
    EXPECT_EQ(support_lines(), (std::vector<Line>{unlock_line, lock_line, lock_line}));
    // Another queue says it for itself.
    work_queue *other = start("other", WQ_FLAG_WAKE_LOCK);
    ASSERT_TRUE(eventually([&] { return support_lines().size() == 4; }));
    EXPECT_EQ(support_lines().back(), unlock_line);
    // power_wake_lock itself keeps one line per failed call.
    log_capture::clear();
    power_wake_lock("direct", true);
    power_wake_lock("direct", true);
    EXPECT_EQ(support_lines(), (std::vector<Line>{lock_line, lock_line}));
    ASSERT_EQ(work_queue_kill(other, 1), 0);
}

// A liblog logger may call back into the library: a service's logger that schedules work to
// ship its lines, say. A line the library logs while scheduling on one queue then schedules on
// another, whose wake lock goes through the same table: nothing of the library's own may be held
// while it logs. A hang is caught by a watchdog, which ends the process rather than let the
// suite wait for ever.
struct LoggerCase {
    const char *label;
    bool no_files;  // else every write of wake_lock is refused with EPERM
    bool same_lock; // the queue the logger schedules on holds a lock of the same name
};

class WakeLockLogger : public WakeLock, public ::testing::WithParamInterface<LoggerCase> {};

work_queue *logger_target;
Job *logger_job;
thread_local bool logger_armed;  // only the test's own thread schedules from the logger
thread_local bool logger_inside; // against the logger's own lines
std::atomic<int> logger_schedulings{0};

void scheduling_logger(const struct __android_logger_data *data, const char *message)
{
    (void)data;
    (void)message;
    if (!logger_armed || logger_inside)
        return;
    logger_inside = true;
    cancel_work(logger_target, &logger_job->w);
    if (schedule_work(logger_target, &logger_job->w) == 0)
        logger_schedulings.fetch_add(1);
    logger_inside = false;
}

TEST_P(WakeLockLogger, ALoggerThatSchedulesWorkNeverHangsTheLibrary)
{
    if (GetParam().no_files) {
        sandbox::fail_open(kLock, ENOENT);
        sandbox::fail_open(kUnlock, ENOENT);
    } else {
        sandbox::fail_write(kLock, EPERM);
    }
    work_queue *q = start("logged", WQ_FLAG_WAKE_LOCK);
    logger_target = start(GetParam().same_lock ? "logged" : "shipper", WQ_FLAG_WAKE_LOCK);
    logger_job = jobs.make("ship");
    logger_schedulings = 0;

    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        if (!eventually([&] { return done.load(); }, std::chrono::seconds(30))) {
            fprintf(stderr, "FAIL: a scheduling whose line the logger answered by scheduling "
                            "did not return within 30 s: the library holds a lock of its own "
                            "while it logs\n");
            _exit(1);
        }
    });
    __android_log_set_logger(scheduling_logger);
    logger_armed = true;
    Job *j = jobs.make("j");
    const int32_t ret = schedule_work(q, &j->w);
    logger_armed = false;
    log_capture::install();
    done = true;
    watchdog.join();

    EXPECT_EQ(ret, 0);
    EXPECT_GE(logger_schedulings.load(), 1) << "the library logged nothing the logger saw";
    EXPECT_TRUE(eventually([&] { return j->runs() == 1 && logger_job->runs() >= 1; }));
}

INSTANTIATE_TEST_SUITE_P(Faults, WakeLockLogger,
                         ::testing::Values(LoggerCase{"NoFiles", true, false},
                                           LoggerCase{"RefusedWrites", false, false},
                                           LoggerCase{"NoFilesOneLockName", true, true},
                                           LoggerCase{"RefusedWritesOneLockName", false, true}),
                         [](const auto &p) { return std::string(p.param.label); });

// For cases with hundreds or thousands of workers: a 32-bit process has no room for as many
// stacks of the default size (8 MB each), so while one lives threads start with 256 KB stacks
// there. A 64-bit process keeps its default.
class SmallStacks {
  public:
    SmallStacks()
    {
#if !defined(__LP64__)
        pthread_getattr_default_np(&old_);
        pthread_attr_t small;
        pthread_attr_init(&small);
        pthread_attr_setstacksize(&small, 256 * 1024);
        pthread_setattr_default_np(&small);
        pthread_attr_destroy(&small);
#endif
    }
    ~SmallStacks()
    {
#if !defined(__LP64__)
        pthread_setattr_default_np(&old_);
        pthread_attr_destroy(&old_);
#endif
    }
    SmallStacks(const SmallStacks &) = delete;
    SmallStacks &operator=(const SmallStacks &) = delete;

  private:
#if !defined(__LP64__)
    pthread_attr_t old_;
#endif
};

// Many live queues over a few lock names, far more than a service starts: each name is let go of
// only when no queue of it has work outstanding, whichever queue idles, and a refusal is said
// once per queue and reason however many queues there are.
TEST_F(WakeLock, ManyQueuesOverFewNamesNeverDropAHoldTheyStillNeed)
{
    constexpr int kQueues = 200;
    SmallStacks small;
    const std::string names[] = {never_taken("many-a"), never_taken("many-b"),
                                 never_taken("many-c")};
    std::vector<work_queue *> qs;
    for (int i = 0; i < kQueues; i++)
        qs.push_back(start(names[i % 3].c_str(), WQ_FLAG_WAKE_LOCK));
    // Each worker releases once as it starts idle.
    ASSERT_TRUE(eventually([&] { return sandbox::writes(kUnlock).size() >= kQueues; }));

    // The last queue of each name keeps a work outstanding throughout.
    std::vector<Job *> kept;
    for (int k = 0; k < 3; k++) {
        kept.push_back(jobs.make("kept"));
        ASSERT_EQ(schedule_delayed_work(qs[kQueues - 3 + k], &kept.back()->w, 60 * 60 * 1000), 0);
    }
    const size_t unlocks_before = sandbox::writes(kUnlock).size();
    const std::set<std::string> all(std::begin(names), std::end(names));
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Job *> quick;
        for (int i = 0; i < kQueues - 3; i++) {
            quick.push_back(jobs.make("quick"));
            ASSERT_EQ(schedule_work(qs[i], &quick.back()->w), 0);
        }
        // Every one of them has run its work and gone idle, releasing what it could.
        ASSERT_TRUE(eventually([&] {
            for (int i = 0; i < kQueues - 3; i++)
                if (quick[i]->runs() != 1 || !released(qs[i]))
                    return false;
            return true;
        }));
        EXPECT_EQ(sandbox::held_wake_locks(), all);
    }
    const Strings unlocks = sandbox::writes(kUnlock);
    for (size_t i = unlocks_before; i < unlocks.size(); i++)
        EXPECT_EQ(all.count(unlocks[i]), 0u)
            << "'" << unlocks[i] << "' was released while a queue of it waited";
    EXPECT_EQ(sandbox::held_wake_locks(), all);

    // With the kept works gone, the last holders idle and the names go.
    for (int k = 0; k < 3; k++) {
        cancel_work(qs[kQueues - 3 + k], &kept[k]->w);
        ASSERT_EQ(schedule_work(qs[kQueues - 3 + k], &kept[k]->w), 0);
    }
    EXPECT_TRUE(eventually([] { return sandbox::held_wake_locks().empty(); }));

    // Refusals: one line per queue, however often each schedules.
    log_capture::clear();
    sandbox::fail_write(kLock, EPERM);
    for (int round = 0; round < 2; round++) {
        std::vector<Job *> quick;
        for (int i = 0; i < kQueues; i++) {
            quick.push_back(jobs.make("refused"));
            ASSERT_EQ(schedule_work(qs[i], &quick.back()->w), 0);
        }
        ASSERT_TRUE(eventually([&] {
            for (Job *j : quick)
                if (j->runs() != 1)
                    return false;
            return true;
        }));
    }
    std::multiset<std::string> refused;
    for (const Line &l : worker_lines())
        refused.insert(l.message);
    std::multiset<std::string> want;
    for (int i = 0; i < kQueues; i++) {
        const std::string &n = names[i % 3];
        want.insert("_schedule_work: '" + n + "' wake lock '" + n +
                    "' refused: CAP_BLOCK_SUSPEND missing (1)");
    }
    EXPECT_EQ(refused, want);
}

// Queues that start and die one after another, each in a record of its own, give their place
// back: the last of hundreds counts against a live queue of its name as the first did.
TEST_F(WakeLock, ADeadQueueGivesItsPlaceBackHoweverManyCameBefore)
{
    const std::string name = never_taken("brief");
    work_queue *keeper = start(name.c_str(), WQ_FLAG_WAKE_LOCK);
    Job *kept = jobs.make("kept");
    ASSERT_EQ(schedule_delayed_work(keeper, &kept->w, 60 * 60 * 1000), 0);
    std::vector<std::unique_ptr<Zeroed<work_queue>>> records;
    for (int i = 0; i < 300; i++) {
        SCOPED_TRACE("queue " + std::to_string(i));
        // Now and then a record is started again, most often a new one.
        if (i % 7 != 6)
            records.push_back(std::make_unique<Zeroed<work_queue>>());
        work_queue *q = records.back()->get();
        const size_t unlocks_before = sandbox::writes(kUnlock).size();
        ASSERT_EQ(work_queue_init(q, name.c_str(), WQ_FLAG_WAKE_LOCK), 0);
        Job *j = jobs.make("j");
        ASSERT_EQ(schedule_work(q, &j->w), 0);
        ASSERT_TRUE(eventually([&] { return work_state(q, &j->w) == WORK_STATE_IDLE; }));
        ASSERT_EQ(work_queue_kill(q, 1), 0);
        ASSERT_EQ(sandbox::writes(kUnlock).size(), unlocks_before)
            << "the brief queue let go of the keeper's lock";
        ASSERT_EQ(sandbox::held_wake_locks(), std::set<std::string>{name});
    }
    // The keeper is the last holder: its release goes through.
    cancel_work(keeper, &kept->w);
    ASSERT_EQ(schedule_work(keeper, &kept->w), 0);
    EXPECT_TRUE(eventually([] { return sandbox::held_wake_locks().empty(); }));
}

// A service that starts and kills queues with ever-new names, more of them over time than a
// process may have live queues: each dead queue gives its name's place back, and each new one
// still gets its own lock, taken and let go of.
TEST_F(WakeLock, EverNewNamesPastTheLimitOfLiveQueuesEachGetTheirLock)
{
    constexpr int kQueues = 4096 + 300;
    Zeroed<work_queue> rec;
    work_queue *q = rec.get();
    Job *j = jobs.make("j");
    const std::string stem = never_taken("new");
    for (int i = 0; i < kQueues; i++) {
        const std::string name = stem + "-" + std::to_string(i);
        ASSERT_EQ(work_queue_init(q, name.c_str(), WQ_FLAG_WAKE_LOCK), 0) << i;
        ASSERT_EQ(schedule_delayed_work(q, &j->w, 60 * 60 * 1000), 0);
        if (i % 256 == 0 || i >= kQueues - 5) {
            SCOPED_TRACE(name);
            ASSERT_EQ(sandbox::held_wake_locks(), std::set<std::string>{name});
        }
        cancel_work(q, &j->w);
        ASSERT_EQ(work_queue_kill(q, 1), 0);
        if (i % 256 == 0) {
            ASSERT_TRUE(sandbox::held_wake_locks().empty());
            sandbox::reset(); // the record of every write would grow for nothing
        }
    }
    EXPECT_TRUE(sandbox::held_wake_locks().empty());
    EXPECT_TRUE(worker_lines().empty());
}

// Queues that die in any order, among hundreds of live ones, leave every other queue's lock
// counted and written: each survivor still acquires and releases its own name.
TEST_F(WakeLock, QueuesThatDieInAnyOrderLeaveTheOthersCounted)
{
    constexpr int kQueues = 600;
    SmallStacks small;
    std::vector<std::string> names;
    std::vector<work_queue *> qs;
    for (int i = 0; i < kQueues; i++) {
        names.push_back(never_taken(("churn" + std::to_string(i)).c_str()));
        qs.push_back(start(names.back().c_str(), WQ_FLAG_WAKE_LOCK));
    }
    // Two in three die, from the last to the first.
    std::vector<int> alive;
    for (int i = kQueues - 1; i >= 0; i--) {
        if (i % 3 != 1)
            ASSERT_EQ(work_queue_kill(qs[i], 1), 0);
        else
            alive.push_back(i);
    }
    sandbox::reset();
    std::vector<Job *> kept;
    std::multiset<std::string> want;
    for (const int i : alive) {
        kept.push_back(jobs.make("kept"));
        ASSERT_EQ(schedule_delayed_work(qs[i], &kept.back()->w, 60 * 60 * 1000), 0);
        want.insert(names[i]);
    }
    const auto lock_writes = sandbox::writes(kLock);
    EXPECT_EQ(std::multiset<std::string>(lock_writes.begin(), lock_writes.end()), want)
        << "a live queue's acquire was lost";
    for (size_t k = 0; k < alive.size(); k++) {
        cancel_work(qs[alive[k]], &kept[k]->w);
        ASSERT_EQ(schedule_work(qs[alive[k]], &kept[k]->w), 0);
    }
    ASSERT_TRUE(eventually([&] { return sandbox::held_wake_locks().empty(); }))
        << "a live queue's release was lost";
}

// The table of homes is fixed: past its 4096 live queues a WQ_FLAG_WAKE_LOCK queue is refused
// as a thread the system cannot create, and a queue that dies makes room again.
TEST_F(WakeLock, PastItsLimitAWakeLockQueueIsRefusedWithEagain)
{
    constexpr int kLimit = 4096;
    SmallStacks small;
    std::vector<std::unique_ptr<Zeroed<work_queue>>> qs;
    for (int i = 0; i < kLimit; i++) {
        qs.push_back(std::make_unique<Zeroed<work_queue>>());
        ASSERT_EQ(work_queue_init(qs.back()->get(), "crowd", WQ_FLAG_WAKE_LOCK), 0) << i;
    }
    log_capture::clear();
    Zeroed<work_queue> refused;
    EXPECT_EQ(work_queue_init(refused.get(), "one too many", WQ_FLAG_WAKE_LOCK), EAGAIN);
    EXPECT_EQ(queue_state(refused.get()), WQ_STATE_DEAD);
    EXPECT_EQ(worker_lines(), (std::vector<Line>{{ANDROID_LOG_ERROR, "lights-worker",
                                                  "work_queue_init: 'one too many' Unable to "
                                                  "start thread (11)"}}));
    // Every queue takes a home from the same table. One without either flag runs without, and
    // its dump says what it lacks; a wake-alarm queue is refused as a wake-lock queue is.
    Zeroed<work_queue> plain, alarm;
    ASSERT_EQ(work_queue_init(plain.get(), "plain", 0), 0);
    Job *j = jobs.make("j");
    ASSERT_EQ(schedule_work(plain.get(), &j->w), 0);
    EXPECT_TRUE(eventually([&] { return j->runs() == 1; }));
    int32_t ret = 0;
    const std::string text = dump_text(plain.get(), &ret);
    EXPECT_NE(text.find("\n  (more than 4096 live queues: the worker's own state is not kept)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(work_queue_kill(plain.get(), 1), 0);
    EXPECT_EQ(work_queue_init(alarm.get(), "alarm", WQ_FLAG_WAKE_ALARM), EAGAIN);
    // Each that dies makes room for one more, and no more: some forty die, a hundred apart over the
    // table, and as many start again in their records.
    for (int i = 0; i < kLimit; i += kLimit / 40)
        ASSERT_EQ(work_queue_kill(qs[i]->get(), 1), 0);
    for (int i = 0; i < kLimit; i += kLimit / 40)
        ASSERT_EQ(work_queue_init(qs[i]->get(), "again", WQ_FLAG_WAKE_LOCK), 0) << i;
    EXPECT_EQ(work_queue_init(refused.get(), "one too many", WQ_FLAG_WAKE_LOCK), EAGAIN);
    for (const auto &q : qs)
        EXPECT_EQ(work_queue_kill(q->get(), 1), 0);
}

} // namespace
