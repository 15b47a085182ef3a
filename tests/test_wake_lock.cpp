// Wake locks: the calls to the kernel files themselves, and how a queue holds its lock.

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "plinth.h"
#include "support/queue_fixture.h"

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

TEST_F(WakeLock, WritesTheNameAloneInOneWrite)
{
    for (const std::string &name : Strings{"lights", "name with blanks", std::string(200, 'x')}) {
        sandbox::reset();
        power_wake_lock(name.c_str(), true);
        EXPECT_EQ(sandbox::held_wake_locks(), std::set<std::string>{name});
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
        EXPECT_EQ(ev[1].result, static_cast<long>(name.size()));
        EXPECT_EQ(ev[4].data, name);
        // A child that another thread executes meanwhile must not inherit the descriptor.
        EXPECT_EQ(ev[1].cloexec, sandbox::Event::Cloexec::Yes);
        EXPECT_EQ(ev[4].cloexec, sandbox::Event::Cloexec::Yes);
    }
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
    power_wake_lock("never-held", false); // the kernel refuses: EINVAL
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

TEST_F(WakeLock, CancellingDoesNotReleaseUntilTheWorkerNextWakes)
{
    work_queue *q = start("wlq", WQ_FLAG_WAKE_LOCK);
    ASSERT_TRUE(eventually([] { return sandbox::writes(kUnlock).size() == 1; }));
    Job *d = jobs.make("d");
    ASSERT_EQ(schedule_delayed_work(q, &d->w, 100), 0);
    cancel_work(q, &d->w);
    EXPECT_EQ(sandbox::held_wake_locks(), std::set<std::string>{"wlq"});
    // The worker sleeps until the former deadline, finds nothing and releases.
    ASSERT_TRUE(eventually([] { return sandbox::writes(kUnlock).size() == 2; }));
    EXPECT_TRUE(sandbox::held_wake_locks().empty());
    EXPECT_EQ(d->runs(), 0);
}

TEST_F(WakeLock, StopWithWorkOutstandingLeavesTheLockHeld)
{
    work_queue *q = start("wlq", WQ_FLAG_WAKE_LOCK);
    ASSERT_TRUE(eventually([] { return sandbox::writes(kUnlock).size() == 1; }));
    Job *d = jobs.make("d");
    ASSERT_EQ(schedule_delayed_work(q, &d->w, 60 * 1000), 0);
    ASSERT_EQ(work_queue_kill(q, 1), 0);
    EXPECT_EQ(sandbox::held_wake_locks(), std::set<std::string>{"wlq"});
    EXPECT_EQ(sandbox::writes(kUnlock).size(), 1u);
    cancel_work(q, &d->w);
    EXPECT_EQ(sandbox::held_wake_locks(), std::set<std::string>{"wlq"});
}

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
    Job *j = jobs.make("j");
    ASSERT_EQ(schedule_work(q, &j->w), 0);
    ASSERT_TRUE(eventually([&] { return j->runs() == 1 && support_lines().size() == 3; }));
    EXPECT_EQ(support_lines(), (std::vector<Line>{unlock_line, lock_line, unlock_line}));
}

} // namespace
