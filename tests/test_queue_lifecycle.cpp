// Starting and stopping queues: the worker's life, what a stop runs and what it leaves.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "plinth.h"
#include "support/queue_fixture.h"
#include "support/thread_faults.h"

using namespace helpers;
using log_capture::Line;

namespace {

using Lifecycle = QueueTest;

TEST_F(Lifecycle, StartsAliveWithItsOwnWorkerThread)
{
    work_queue *q = start("lights");
    EXPECT_STREQ(q->name, "lights");
    EXPECT_EQ(queue_state(q), WQ_STATE_ALIVE);
    EXPECT_TRUE(eventually([&] {
        pthread_mutex_lock(&q->lock);
        const pid_t tid = q->tid;
        pthread_mutex_unlock(&q->lock);
        return tid != 0;
    }));
    EXPECT_NE(q->tid, gettid());

    Job *j = jobs.make("probe");
    ASSERT_EQ(schedule_work(q, &j->w), 0);
    ASSERT_TRUE(eventually([&] { return j->runs() == 1; }));
    EXPECT_EQ(j->ctx->last_tid.load(), q->tid);
    EXPECT_TRUE(worker_lines().empty());
}

class QueueNames : public QueueTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(QueueNames, StoresAtMost31BytesAndTerminates)
{
    const NameCase &c = GetParam();
    work_queue *q = start(c.given.c_str());
    EXPECT_EQ(std::string(q->name), c.stored);
    for (size_t i = c.stored.size(); i < PLINTH_NAME_SIZE; i++)
        EXPECT_EQ(q->name[i], '\0') << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Names, QueueNames, ::testing::ValuesIn(name_cases()),
                         [](const auto &p) { return std::string(p.param.label); });

TEST_F(Lifecycle, FailedThreadCreationLeavesADeadQueue)
{
    const std::string name = "queue-with-a-name-of-forty-characters-x";
    ASSERT_EQ(name.size(), 39u);
    const std::string full = name + "y";
    Zeroed<work_queue> q;
    thread_faults::fail_next_create(EAGAIN);
    EXPECT_EQ(work_queue_init(q.get(), full.c_str(), 0), EAGAIN);
    EXPECT_EQ(queue_state(q.get()), WQ_STATE_DEAD);
    EXPECT_EQ(q->pending.next, &q->pending);
    EXPECT_EQ(q->delayed.next, &q->delayed);
    EXPECT_EQ(std::string(q->name), full.substr(0, 31));

    Job *w = jobs.make("w");
    EXPECT_EQ(schedule_work(q.get(), &w->w), -ENOSYS);
    EXPECT_EQ(schedule_delayed_work(q.get(), &w->w, 100), -ENOSYS);
    EXPECT_EQ(w->w.state, WORK_STATE_IDLE);
    EXPECT_EQ(work_queue_kill(q.get(), 1), -ENOSYS);

    const std::string dead =
        "_schedule_work: 'w' can't schedule, work queue '" + full.substr(0, 31) + "' is dead";
    EXPECT_EQ(worker_lines(), (std::vector<Line>{
                                  {ANDROID_LOG_ERROR, "lights-worker",
                                   "work_queue_init: '" + full + "' Unable to start thread (11)"},
                                  {ANDROID_LOG_ERROR, "lights-worker", dead},
                                  {ANDROID_LOG_ERROR, "lights-worker", dead},
                              }));
}

TEST_F(Lifecycle, FailedStartLogsTheGivenNameWholeAsAnArgument)
{
    for (const NameCase &c : name_cases()) {
        const std::string &name = c.given;
        log_capture::clear();
        Zeroed<work_queue> q;
        thread_faults::fail_next_create(EPERM);
        EXPECT_EQ(work_queue_init(q.get(), name.c_str(), WQ_FLAG_WAKE_LOCK), EPERM);
        EXPECT_EQ(std::string(q->name), c.stored);
        EXPECT_EQ(q->flags, WQ_FLAG_WAKE_LOCK);
        // liblog formats into a 1024-byte buffer: a longer line reaches the logger cut there.
        const std::string line = "work_queue_init: '" + name + "' Unable to start thread (1)";
        EXPECT_EQ(worker_lines(),
                  (std::vector<Line>{{ANDROID_LOG_ERROR, "lights-worker", line.substr(0, 1023)}}));
    }
}

TEST_F(Lifecycle, FlagsAreStoredWhole)
{
    work_queue *q = start("q", 0xfffffffeu); // every bit but the wake lock's
    EXPECT_EQ(q->flags, 0xfffffffeu);
    Job *j = jobs.make("j");
    ASSERT_EQ(schedule_work(q, &j->w), 0);
    ASSERT_TRUE(eventually([&] { return j->runs() == 1; }));
    EXPECT_TRUE(log_capture::lines("plinth").empty()); // no wake-lock call was made
}

TEST_F(Lifecycle, KillWithSyncReturnsAfterTheWorkerEnded)
{
    work_queue *q = start("q");
    EXPECT_EQ(work_queue_kill(q, 1), 0);
    EXPECT_EQ(queue_state(q), WQ_STATE_DEAD);
    EXPECT_EQ(work_queue_kill(q, 1), -ENOSYS);
    EXPECT_EQ(work_queue_kill(q, 0), -ENOSYS);
    EXPECT_TRUE(worker_lines().empty());
}

TEST_F(Lifecycle, KillWithoutSyncStopsTheWorker)
{
    work_queue *q = start("q");
    EXPECT_EQ(work_queue_kill(q, 0), 0);
    EXPECT_TRUE(eventually([&] { return queue_state(q) == WQ_STATE_DEAD; }));
    EXPECT_EQ(work_queue_kill(q, 0), -ENOSYS);
    pthread_join(q->thread, nullptr); // nothing else joins it
}

TEST_F(Lifecycle, OneOfConcurrentKillsWins)
{
    work_queue *q = start("q");
    std::atomic<int> zeros{0}, refused{0};
    std::vector<std::thread> killers;
    for (int i = 0; i < 8; i++)
        killers.emplace_back([&] { (work_queue_kill(q, 1) == 0 ? zeros : refused)++; });
    for (auto &t : killers)
        t.join();
    EXPECT_EQ(zeros.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    EXPECT_EQ(queue_state(q), WQ_STATE_DEAD);
}

TEST_F(Lifecycle, StopDrainsPendingAndNeverRunsDelayed)
{
    work_queue *q = start("q");
    Job *holder;
    auto release = hold_worker(q, holder);
    Job *p1 = jobs.make("p1");
    Job *p2 = jobs.make("p2");
    Job *due = jobs.make("due"); // would be due at the next scan
    Job *later = jobs.make("later");
    ASSERT_EQ(schedule_work(q, &p1->w), 0);
    ASSERT_EQ(schedule_delayed_work(q, &due->w, 1), 0);
    ASSERT_EQ(schedule_delayed_work(q, &later->w, 100), 0);
    ASSERT_EQ(schedule_work(q, &p2->w), 0);

    std::thread killer([&] { EXPECT_EQ(work_queue_kill(q, 1), 0); });
    ASSERT_TRUE(eventually([&] { return queue_state(q) == WQ_STATE_STOPPING; }));
    release->open();
    killer.join();

    EXPECT_EQ(queue_state(q), WQ_STATE_DEAD);
    EXPECT_EQ(Jobs::order(), (std::vector<std::string>{"holder", "p1", "p2"}));
    for (Job *j : {due, later}) {
        EXPECT_EQ(work_state(q, &j->w), WORK_STATE_DELAYED) << j->w.name;
        EXPECT_TRUE(on_list(q, &q->delayed, &j->w)) << j->w.name;
    }

    // Left on the dead queue, they can still be cancelled, and not scheduled.
    EXPECT_EQ(schedule_work(q, &due->w), -ENOSYS);
    cancel_work(q, &due->w);
    cancel_work_sync(q, &later->w);
    for (Job *j : {due, later}) {
        EXPECT_EQ(work_state(q, &j->w), WORK_STATE_IDLE);
        EXPECT_EQ(j->w.entry.next, &j->w.entry);
    }
    EXPECT_EQ(q->delayed.next, &q->delayed);
    EXPECT_EQ(due->runs() + later->runs(), 0);
}

TEST_F(Lifecycle, StopWhileSleepingForADeadlineEndsAtOnce)
{
    work_queue *q = start("q");
    Job *d = jobs.make("d");
    ASSERT_EQ(schedule_delayed_work(q, &d->w, 3600 * 1000), 0);
    EXPECT_EQ(work_queue_kill(q, 1), 0); // would hang for an hour if the stop did not wake it
    EXPECT_EQ(work_state(q, &d->w), WORK_STATE_DELAYED);
    EXPECT_TRUE(on_list(q, &q->delayed, &d->w));
    cancel_work(q, &d->w);
}

TEST_F(Lifecycle, KillWithSyncFromOwnCallbackLogsAndLetsPendingFinish)
{
    work_queue *q = start("lights");
    std::atomic<int> kill_result{1};
    Job *holder;
    auto release = hold_worker(q, holder);
    Job *killer = jobs.make("killer", [&](Job *) { kill_result = work_queue_kill(q, 1); });
    Job *after = jobs.make("after");
    ASSERT_EQ(schedule_work(q, &killer->w), 0);
    ASSERT_EQ(schedule_work(q, &after->w), 0);
    release->open();

    ASSERT_TRUE(eventually([&] { return queue_state(q) == WQ_STATE_DEAD; }));
    pthread_join(q->thread, nullptr);
    EXPECT_EQ(kill_result.load(), 0);
    EXPECT_EQ(Jobs::order(), (std::vector<std::string>{"holder", "killer", "after"}));
    EXPECT_EQ(worker_lines(),
              (std::vector<Line>{{ANDROID_LOG_ERROR, "lights-worker",
                                  "work_queue_kill: 'lights' inable to sync, same thread"}}));
}

TEST_F(Lifecycle, ReusedRecordNamesNoFormerWorkerUntilTheNewOneRuns)
{
    // A record used again still holds an old thread id. If it were left there, a kill made
    // before the new worker first runs could mistake the caller for the worker, and not join.
    Zeroed<work_queue> q;
    q->tid = gettid();
    thread_faults::hold_next_start();
    ASSERT_EQ(work_queue_init(q.get(), "reused", 0), 0);
    pthread_mutex_lock(&q->lock);
    EXPECT_EQ(q->tid, 0);
    pthread_mutex_unlock(&q->lock);

    // Let the worker start only once the kill has read the id and asked for the stop.
    std::thread starter([&] {
        eventually([&] { return queue_state(q.get()) != WQ_STATE_ALIVE; });
        thread_faults::release_held_start();
    });
    EXPECT_EQ(work_queue_kill(q.get(), 1), 0);
    starter.join();
    EXPECT_EQ(queue_state(q.get()), WQ_STATE_DEAD); // joined: the worker has ended
    EXPECT_TRUE(worker_lines().empty());
}

// A dead queue's record started again, with works a kill left on `delayed`: those are made idle
// and unlinked first, so a cancel of one afterwards changes nothing, and the new lists stay
// sound: a new delayed work runs, and can be scheduled again once it has.
TEST_F(Lifecycle, ARecordStartedAgainLetsGoOfTheWorksItsDeadQueueLeft)
{
    Zeroed<work_queue> rec;
    work_queue *q = rec.get();
    ASSERT_EQ(work_queue_init(q, "first", 0), 0);
    Job *left = jobs.make("left");
    Job *also = jobs.make("also");
    ASSERT_EQ(schedule_delayed_work(q, &left->w, 60 * 60 * 1000), 0);
    ASSERT_EQ(schedule_delayed_work(q, &also->w, 60 * 60 * 1000), 0);
    ASSERT_EQ(work_queue_kill(q, 1), 0);
    EXPECT_EQ(work_state(q, &left->w), WORK_STATE_DELAYED); // a kill leaves them as they were

    ASSERT_EQ(work_queue_init(q, "again", 0), 0);
    for (Job *j : {left, also}) {
        EXPECT_EQ(work_state(q, &j->w), WORK_STATE_IDLE);
        EXPECT_EQ(j->w.entry.next, &j->w.entry) << "still linked";
    }
    EXPECT_TRUE(list_is_empty(q, &q->delayed));
    Job *fresh = jobs.make("fresh");
    ASSERT_EQ(schedule_delayed_work(q, &fresh->w, 10), 0);
    cancel_work(q, &left->w); // a no-op now: it must not unlink anything of the new list
    cancel_work_sync(q, &also->w);
    ASSERT_TRUE(eventually([&] { return fresh->runs() == 1; })) << "the new delayed work is lost";
    ASSERT_TRUE(eventually([&] { return work_state(q, &fresh->w) == WORK_STATE_IDLE; }));
    EXPECT_EQ(schedule_delayed_work(q, &fresh->w, 10), 0);
    EXPECT_TRUE(eventually([&] { return fresh->runs() == 2; }));
    // The works it left can be scheduled on the new queue like any other.
    EXPECT_EQ(schedule_work(q, &left->w), 0);
    EXPECT_TRUE(eventually([&] { return left->runs() == 1; }));
    EXPECT_EQ(left->runs() + also->runs(), 1);
    EXPECT_TRUE(worker_lines().empty());
    ASSERT_EQ(work_queue_kill(q, 1), 0);
}

struct ReclaimCase {
    const char *label;
    bool from_callback; // the kill comes from the queue's own callback, with sync
};

class Reclaim : public QueueTest, public ::testing::WithParamInterface<ReclaimCase> {};

TEST_P(Reclaim, JoiningADeadQueuesThreadKeepsThreadsAndAddressSpaceFlat)
{
    // A kill that does not join leaves the worker joinable: the caller joins it once the queue
    // is dead, and a thousand queues later the process is no bigger.
    const ReclaimCase c = GetParam();
    Zeroed<work_queue> q;
    static work_queue *current;
    static work stop;
    work_init(&stop, "stop", [](work *) { work_queue_kill(current, 1); });
    current = q.get();

    auto cycle = [&] {
        memset(q.get(), 0, sizeof(work_queue));
        ASSERT_EQ(work_queue_init(q.get(), "cycle", 0), 0);
        if (c.from_callback)
            ASSERT_EQ(schedule_work(q.get(), &stop), 0);
        else
            ASSERT_EQ(work_queue_kill(q.get(), 0), 0);
        ASSERT_TRUE(eventually([&] { return queue_state(q.get()) == WQ_STATE_DEAD; }));
        ASSERT_EQ(pthread_join(q->thread, nullptr), 0);
    };
    for (int i = 0; i < 10; i++)
        cycle();
    const long threads = status_figure("Threads");
    const long vm_kb = status_figure("VmSize");
    ASSERT_GT(threads, 0);
    for (int i = 0; i < 1000 && !HasFatalFailure(); i++)
        cycle();
    // A joined thread can still be counted for a moment while the kernel reaps it, so the count
    // only has to come back down; one leaked worker per cycle would be a thousand.
    EXPECT_TRUE(eventually([&] { return status_figure("Threads") <= threads; }))
        << status_figure("Threads") << " threads, " << threads << " before";
    if (c.from_callback)
        EXPECT_EQ(worker_lines().size(), 1010u); // one "inable to sync" line per cycle
    else
        EXPECT_TRUE(worker_lines().empty());
    if (getenv("PLINTH_EMULATED") != nullptr)
        GTEST_SKIP() << "under qemu-user the address space is the emulator's, which grows with "
                        "the code it translates";
    // One worker stack that was never reclaimed is 8 MiB of address space; a thousand would be
    // gigabytes. Allow for the allocator's own growth only.
    EXPECT_LT(status_figure("VmSize") - vm_kb, 64 * 1024L);
}

INSTANTIATE_TEST_SUITE_P(Table, Reclaim,
                         ::testing::Values(ReclaimCase{"KillWithoutSync", false},
                                           ReclaimCase{"KillWithSyncFromOwnCallback", true}),
                         [](const auto &p) { return std::string(p.param.label); });

} // namespace
