// Starting and stopping queues: the worker's life, what a stop runs and what it leaves.

#include <cerrno>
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

bool on_list(work_queue *q, node *head, work *w)
{
    pthread_mutex_lock(&q->lock);
    bool found = false;
    for (node *n = head->next; n != head; n = n->next)
        found = found || n == &w->entry;
    pthread_mutex_unlock(&q->lock);
    return found;
}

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

TEST_F(Lifecycle, LongNameIsCutTo31)
{
    const std::string name(40, 'q');
    work_queue *q = start(name.c_str());
    EXPECT_EQ(std::string(q->name), name.substr(0, 31));
}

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
                                  {6, "lights-worker",
                                   "work_queue_init: '" + full + "' Unable to start thread (11)"},
                                  {6, "lights-worker", dead},
                                  {6, "lights-worker", dead},
                              }));
}

TEST_F(Lifecycle, FailedStartLogsTheGivenNameWholeAsAnArgument)
{
    for (const std::string &name :
         {std::string(), std::string(31, 'a'), std::string(32, 'b'), std::string(1000, 'c'),
          std::string("%s%n%d 'quoted' \"double\"")}) {
        log_capture::clear();
        Zeroed<work_queue> q;
        thread_faults::fail_next_create(EPERM);
        EXPECT_EQ(work_queue_init(q.get(), name.c_str(), WQ_FLAG_WAKE_LOCK), EPERM);
        EXPECT_EQ(std::string(q->name), name.substr(0, 31));
        EXPECT_EQ(q->flags, WQ_FLAG_WAKE_LOCK);
        // liblog formats into a 1024-byte buffer: a longer line reaches the logger cut there.
        const std::string line = "work_queue_init: '" + name + "' Unable to start thread (1)";
        EXPECT_EQ(worker_lines(), (std::vector<Line>{{6, "lights-worker", line.substr(0, 1023)}}));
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
              (std::vector<Line>{
                  {6, "lights-worker", "work_queue_kill: 'lights' inable to sync, same thread"}}));
}

} // namespace
