// Cancelling: queued works, running works with and without waiting, and cancels from callbacks.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "plinth.h"
#include "support/queue_fixture.h"

using namespace helpers;
using log_capture::Line;
using namespace std::chrono_literals;

namespace {

using Cancelling = QueueTest;

bool self_linked(const work *w)
{
    return w->entry.next == &w->entry && w->entry.prev == &w->entry;
}

// cancel_work_sync of `j`, from another thread, returns while the worker is still held in a
// callback (the latch is not open yet).
bool sync_cancel_returns_while_held(work_queue *q, Job *j, Latch &held)
{
    std::atomic<bool> returned{false};
    std::thread t([&] {
        cancel_work_sync(q, &j->w);
        returned = true;
    });
    const bool early = eventually([&] { return returned.load(); }) && !held.is_open();
    if (!returned.load())
        held.open(); // let the canceller finish so the thread can be joined
    t.join();
    return early;
}

struct QueuedCase {
    const char *label;
    int32_t delay;
    bool sync;
};

class CancelQueued : public QueueTest, public ::testing::WithParamInterface<QueuedCase> {};

TEST_P(CancelQueued, UnlinksAndIdlesAndNeverRuns)
{
    const QueuedCase c = GetParam();
    work_queue *q = start("q");
    Job *holder;
    auto release = hold_worker(q, holder);
    Job *j = jobs.make("j");
    ASSERT_EQ(schedule_delayed_work(q, &j->w, c.delay), 0);
    for (int twice = 0; twice < 2; twice++) {
        (c.sync ? cancel_work_sync : cancel_work)(q, &j->w);
        EXPECT_EQ(work_state(q, &j->w), WORK_STATE_IDLE);
        EXPECT_TRUE(self_linked(&j->w));
        EXPECT_EQ(q->pending.next, &q->pending);
        EXPECT_EQ(q->delayed.next, &q->delayed);
    }
    release->open();
    Job *marker = jobs.make("marker");
    ASSERT_EQ(schedule_work(q, &marker->w), 0);
    ASSERT_TRUE(eventually([&] { return marker->runs() == 1; }));
    EXPECT_EQ(j->runs(), 0);
    EXPECT_TRUE(worker_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CancelQueued,
    ::testing::Values(QueuedCase{"Pending", 0, false}, QueuedCase{"PendingSync", 0, true},
                      QueuedCase{"Delayed", 1000, false}, QueuedCase{"DelayedSync", 1000, true},
                      QueuedCase{"DueDelayed", 1, false}, QueuedCase{"DueDelayedSync", 1, true}),
    [](const auto &p) { return std::string(p.param.label); });

TEST_F(Cancelling, IdleWorkIsLeftAlone)
{
    work_queue *q = start("q");
    Job *j = jobs.make("j");
    cancel_work(q, &j->w);
    cancel_work_sync(q, &j->w);
    EXPECT_EQ(work_state(q, &j->w), WORK_STATE_IDLE);
    EXPECT_TRUE(self_linked(&j->w));
}

TEST_F(Cancelling, RunningWorkWithoutSyncReturnsAtOnceAndDropsReschedules)
{
    work_queue *q = start("q");
    Job *holder;
    auto release = hold_worker(q, holder);
    cancel_work(q, &holder->w); // returns while the callback is still held
    EXPECT_EQ(work_state(q, &holder->w), WORK_STATE_CANCELING);
    EXPECT_EQ(schedule_work(q, &holder->w), 0);
    EXPECT_EQ(schedule_delayed_work(q, &holder->w, 50), 0);
    EXPECT_EQ(work_state(q, &holder->w), WORK_STATE_CANCELING);
    EXPECT_TRUE(self_linked(&holder->w));
    release->open();
    ASSERT_TRUE(eventually([&] { return work_state(q, &holder->w) == WORK_STATE_IDLE; }));
    std::this_thread::sleep_for(100ms); // the dropped 50 ms request must not have queued it
    EXPECT_EQ(holder->runs(), 1);
    EXPECT_TRUE(worker_lines().empty());
}

TEST_F(Cancelling, SyncWaitsForTheCallbackThroughSpuriousWakeUps)
{
    work_queue *q = start("q");
    std::atomic<bool> finished{false};
    auto entered = std::make_shared<Latch>();
    auto release = std::make_shared<Latch>();
    Job *j = jobs.make("j", [&](Job *) {
        entered->open();
        release->wait();
        std::this_thread::sleep_for(20ms); // still running after the release
        finished = true;
    });
    ASSERT_EQ(schedule_work(q, &j->w), 0);
    entered->wait();

    std::atomic<bool> returned{false};
    std::atomic<bool> finished_at_return{false};
    std::atomic<int32_t> state_at_return{-1};
    std::thread canceller([&] {
        cancel_work_sync(q, &j->w);
        finished_at_return = finished.load();
        state_at_return = j->w.state; // the worker wrote it before the broadcast we woke on
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return work_state(q, &j->w) == WORK_STATE_CANCELING; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());

    // A wake-up that finds the work still cancelling must not end the wait.
    for (int i = 0; i < 3; i++) {
        pthread_mutex_lock(&j->w.lock);
        pthread_cond_broadcast(&j->w.cond);
        pthread_mutex_unlock(&j->w.lock);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(returned.load());

    release->open();
    canceller.join();
    EXPECT_TRUE(finished_at_return.load());
    EXPECT_EQ(state_at_return.load(), WORK_STATE_IDLE);
    EXPECT_TRUE(self_linked(&j->w));
    EXPECT_EQ(j->runs(), 1);
}

TEST_F(Cancelling, SyncOnAWorkAlreadyBeingCancelledDoesNotWait)
{
    work_queue *q = start("q");
    Job *holder;
    auto release = hold_worker(q, holder);
    cancel_work(q, &holder->w);
    EXPECT_TRUE(sync_cancel_returns_while_held(q, holder, *release));
    release->open();
    EXPECT_TRUE(eventually([&] { return work_state(q, &holder->w) == WORK_STATE_IDLE; }));
}

TEST_F(Cancelling, SyncOnAWorkQueuedAgainWhileRunningUnlinksItWithoutWaiting)
{
    // Queued again, the work is pending: cancelling unlinks it and returns while the callback of
    // the earlier run still executes; the worker then leaves it idle.
    work_queue *q = start("q");
    Job *holder;
    auto release = hold_worker(q, holder);
    ASSERT_EQ(schedule_work(q, &holder->w), 0);
    EXPECT_TRUE(sync_cancel_returns_while_held(q, holder, *release));
    EXPECT_EQ(work_state(q, &holder->w), WORK_STATE_IDLE);
    EXPECT_TRUE(self_linked(&holder->w));
    release->open();
    Job *marker = jobs.make("marker");
    ASSERT_EQ(schedule_work(q, &marker->w), 0);
    ASSERT_TRUE(eventually([&] { return marker->runs() == 1; }));
    EXPECT_EQ(holder->runs(), 1);
    EXPECT_EQ(work_state(q, &holder->w), WORK_STATE_IDLE);
}

TEST_F(Cancelling, StopsAPeriodicWorkForGood)
{
    for (const bool sync : {false, true}) {
        work_queue *q = start(sync ? "sync" : "async");
        Job *tick = jobs.make(
            "tick", [q](Job *self) { EXPECT_EQ(schedule_delayed_work(q, &self->w, 10), 0); });
        ASSERT_EQ(schedule_work(q, &tick->w), 0);
        ASSERT_TRUE(eventually([&] { return tick->runs() >= 3; }));
        (sync ? cancel_work_sync : cancel_work)(q, &tick->w);
        ASSERT_TRUE(eventually([&] { return work_state(q, &tick->w) == WORK_STATE_IDLE; }));
        const int runs = tick->runs();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(tick->runs(), runs) << (sync ? "sync" : "async");
        EXPECT_EQ(work_state(q, &tick->w), WORK_STATE_IDLE);
    }
}

TEST_F(Cancelling, CancelThenRescheduleInOwnCallbackQueuesNothing)
{
    work_queue *q = start("q");
    std::atomic<int> rc{1};
    Job *j = jobs.make("j", [&](Job *self) {
        cancel_work(q, &self->w);
        rc = schedule_work(q, &self->w);
    });
    ASSERT_EQ(schedule_work(q, &j->w), 0);
    ASSERT_TRUE(eventually([&] { return work_state(q, &j->w) == WORK_STATE_IDLE; }));
    EXPECT_EQ(rc.load(), 0);
    Job *marker = jobs.make("marker");
    ASSERT_EQ(schedule_work(q, &marker->w), 0);
    ASSERT_TRUE(eventually([&] { return marker->runs() == 1; }));
    EXPECT_EQ(j->runs(), 1);
    EXPECT_TRUE(worker_lines().empty());
}

TEST_F(Cancelling, RescheduleThenCancelInOwnCallbackLeavesItIdle)
{
    work_queue *q = start("q");
    Job *j = jobs.make("j", [&](Job *self) {
        EXPECT_EQ(schedule_work(q, &self->w), 0);
        cancel_work(q, &self->w);
    });
    ASSERT_EQ(schedule_work(q, &j->w), 0);
    Job *marker = jobs.make("marker");
    ASSERT_TRUE(eventually([&] { return j->runs() == 1; }));
    ASSERT_EQ(schedule_work(q, &marker->w), 0);
    ASSERT_TRUE(eventually([&] { return marker->runs() == 1; }));
    EXPECT_EQ(j->runs(), 1);
    EXPECT_EQ(work_state(q, &j->w), WORK_STATE_IDLE);
    EXPECT_TRUE(self_linked(&j->w));
}

TEST_F(Cancelling, SyncFromOwnCallbackLogsAndReturnsInsteadOfWaitingForItself)
{
    work_queue *q = start("q");
    std::atomic<bool> returned{false};
    Job *j = jobs.make("blink", [&](Job *self) {
        cancel_work_sync(q, &self->w);
        returned = true;
        EXPECT_EQ(self->w.state, WORK_STATE_CANCELING);
        EXPECT_EQ(schedule_work(q, &self->w), 0); // dropped: it is being cancelled
    });
    ASSERT_EQ(schedule_work(q, &j->w), 0);
    ASSERT_TRUE(eventually([&] { return returned.load(); }));
    ASSERT_TRUE(eventually([&] { return work_state(q, &j->w) == WORK_STATE_IDLE; }));
    EXPECT_EQ(j->runs(), 1);
    EXPECT_EQ(worker_lines(),
              (std::vector<Line>{
                  {6, "lights-worker", "_cancel_work: 'blink' unable to sync, same thread"}}));
}

TEST_F(Cancelling, SyncFromAnotherQueuesCallbackWaits)
{
    work_queue *a = start("a");
    work_queue *b = start("b");
    Job *holder;
    auto release = hold_worker(a, holder);
    std::atomic<int32_t> seen{-1};
    Job *c = jobs.make("c", [&](Job *) {
        cancel_work_sync(a, &holder->w);
        seen = holder->w.state;
    });
    ASSERT_EQ(schedule_work(b, &c->w), 0);
    ASSERT_TRUE(eventually([&] { return work_state(a, &holder->w) == WORK_STATE_CANCELING; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(seen.load(), -1);
    release->open();
    ASSERT_TRUE(eventually([&] { return seen.load() != -1; }));
    EXPECT_EQ(seen.load(), WORK_STATE_IDLE);
    EXPECT_TRUE(worker_lines().empty());
}

} // namespace
