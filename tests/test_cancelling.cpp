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

// A job "j" whose callback, once started on `q`, waits to be released and then runs on for
// `after`, so that it still executes when a canceller is let go; `finished` says it is over.
struct HeldCallback {
    std::atomic<bool> finished{false};
    std::shared_ptr<Latch> entered = std::make_shared<Latch>();
    std::shared_ptr<Latch> release = std::make_shared<Latch>();

    Job *start(Jobs &jobs, work_queue *q, std::chrono::milliseconds after)
    {
        Job *j = jobs.make("j", [this, after](Job *) {
            entered->open();
            release->wait();
            std::this_thread::sleep_for(after);
            finished = true;
        });
        EXPECT_EQ(schedule_work(q, &j->w), 0);
        entered->wait();
        return j;
    }
};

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

// A work that its callback queues again runs again as a running work, whether it is first in
// line when the callback returns (the worker takes it straight back, without the work's mutex) or
// queued behind another work: readers under either mutex see it running, and a cancel stops it.
TEST_F(Cancelling, AWorkQueuedAgainByItsCallbackRunsAgainAsRunningAndACancelStopsIt)
{
    for (const bool behind_another : {false, true}) {
        SCOPED_TRACE(behind_another ? "behind another work" : "first in line");
        work_queue *q = start(behind_another ? "behind" : "first");
        auto entered = std::make_shared<Latch>();
        auto release = std::make_shared<Latch>();
        Job *other = jobs.make("other");
        Job *j = jobs.make("again", [=](Job *self) {
            if (self->runs() == 2) {
                entered->open();
                release->wait();
            } else if (behind_another) {
                EXPECT_EQ(schedule_work(q, &other->w), 0);
            }
            EXPECT_EQ(schedule_work(q, &self->w), 0);
        });
        ASSERT_EQ(schedule_work(q, &j->w), 0);
        entered->wait();

        EXPECT_EQ(work_state(q, &j->w), WORK_STATE_RUNNING);
        pthread_mutex_lock(&j->w.lock);
        EXPECT_EQ(__atomic_load_n(&j->w.state, __ATOMIC_RELAXED), WORK_STATE_RUNNING);
        pthread_mutex_unlock(&j->w.lock);
        cancel_work(q, &j->w);
        EXPECT_EQ(work_state(q, &j->w), WORK_STATE_CANCELING);

        release->open();
        ASSERT_TRUE(eventually([&] { return work_state(q, &j->w) == WORK_STATE_IDLE; }));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(j->runs(), 2);
        EXPECT_EQ(other->runs(), behind_another ? 1 : 0);
        EXPECT_TRUE(self_linked(&j->w));
    }
    EXPECT_TRUE(worker_lines().empty());
}

// A callback that queues its own work again at once does so with the queue's mutex alone, and
// the worker takes it back the same way: it runs on, run after run, while another thread holds
// the work's mutex, and that thread, reading the state atomically, sees it only running or
// pending. Once the other thread lets go, a cancel stops it for good.
TEST_F(Cancelling, AWorkQueuedAgainAtOnceByItsCallbackRunsOnWhileItsMutexIsHeld)
{
    work_queue *q = start("q");
    Job *j = jobs.make("again", [q](Job *self) { EXPECT_EQ(schedule_work(q, &self->w), 0); });
    ASSERT_EQ(schedule_work(q, &j->w), 0);
    // Its first run is taken off `pending` under its mutex, as every other is.
    ASSERT_TRUE(eventually([&] { return j->runs() >= 1; }));

    pthread_mutex_lock(&j->w.lock);
    const int from = j->runs();
    bool other_state = false;
    const bool ran_on = eventually([&] {
        const int32_t s = __atomic_load_n(&j->w.state, __ATOMIC_RELAXED);
        other_state |= s != WORK_STATE_RUNNING && s != WORK_STATE_PENDING;
        return j->runs() >= from + 1000;
    });
    pthread_mutex_unlock(&j->w.lock);
    EXPECT_TRUE(ran_on) << "it ran " << j->runs() - from << " times with its mutex held";
    EXPECT_FALSE(other_state);

    cancel_work_sync(q, &j->w);
    const int runs = j->runs();
    EXPECT_EQ(work_state(q, &j->w), WORK_STATE_IDLE);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(j->runs(), runs);
    EXPECT_TRUE(self_linked(&j->w));
    EXPECT_TRUE(worker_lines().empty());
}

TEST_F(Cancelling, SyncWaitsForTheCallbackThroughSpuriousWakeUps)
{
    work_queue *q = start("q");
    HeldCallback held;
    Job *j = held.start(jobs, q, 20ms);
    auto &finished = held.finished;
    auto &release = held.release;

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

// What else happens to a work while its callback is held on the worker, before a synchronous
// cancel from another thread: whatever it is, the cancel waits for the callback.
struct ExecutingCase {
    const char *label;
    void (*before)(work_queue *q, work *w);
};

class SyncWhileExecuting : public QueueTest, public ::testing::WithParamInterface<ExecutingCase> {};

TEST_P(SyncWhileExecuting, WaitsUntilTheCallbackIsOverInEveryState)
{
    work_queue *q = start("q");
    HeldCallback held;
    Job *j = held.start(jobs, q, 10ms);
    auto &finished = held.finished;
    auto &release = held.release;
    GetParam().before(q, &j->w);

    // Several cancellers of one work: each may free it on return, so each waits.
    constexpr int kCancellers = 3;
    std::atomic<int> returned{0};
    std::atomic<int> returned_early{0};
    std::vector<std::thread> cancellers;
    for (int i = 0; i < kCancellers; i++)
        cancellers.emplace_back([&] {
            cancel_work_sync(q, &j->w);
            if (!finished.load())
                returned_early++;
            returned++;
        });
    ASSERT_TRUE(eventually([&] { return work_state(q, &j->w) == WORK_STATE_CANCELING; }));
    EXPECT_TRUE(self_linked(&j->w));
    EXPECT_TRUE(list_is_empty(q, &q->pending));
    EXPECT_TRUE(list_is_empty(q, &q->delayed));
    EXPECT_FALSE(eventually([&] { return returned.load() > 0; }, 100ms));
    // Until the callback is over, schedulings are dropped.
    EXPECT_EQ(schedule_work(q, &j->w), 0);
    EXPECT_EQ(work_state(q, &j->w), WORK_STATE_CANCELING);

    release->open();
    for (auto &t : cancellers)
        t.join();
    EXPECT_EQ(returned.load(), kCancellers);
    EXPECT_EQ(returned_early.load(), 0);
    EXPECT_EQ(work_state(q, &j->w), WORK_STATE_IDLE);
    EXPECT_TRUE(self_linked(&j->w));

    Job *marker = jobs.make("marker");
    ASSERT_EQ(schedule_work(q, &marker->w), 0);
    ASSERT_TRUE(eventually([&] { return marker->runs() == 1; }));
    EXPECT_EQ(j->runs(), 1);
    EXPECT_TRUE(worker_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyncWhileExecuting,
    ::testing::Values(
        ExecutingCase{"Running", [](work_queue *, work *) {}},
        ExecutingCase{"AlreadyBeingCancelled", [](work_queue *q, work *w) { cancel_work(q, w); }},
        ExecutingCase{"QueuedAgain",
                      [](work_queue *q, work *w) { EXPECT_EQ(schedule_work(q, w), 0); }},
        ExecutingCase{
            "QueuedAgainWithADelay",
            [](work_queue *q, work *w) { EXPECT_EQ(schedule_delayed_work(q, w, 1000), 0); }},
        ExecutingCase{"QueuedAgainThenCancelled",
                      [](work_queue *q, work *w) {
                          EXPECT_EQ(schedule_work(q, w), 0);
                          cancel_work(q, w);
                      }}),
    [](const auto &p) { return std::string(p.param.label); });

// A record of its own, freed by the test as a service frees its work.
struct Blink {
    work w;
    work_queue *q;
    int32_t delay;
    std::atomic<int> executing;
    std::atomic<int> runs;
};

TEST_F(Cancelling, SelfReschedulingWorkCanBeFreedOnceSyncReturns)
{
    // The callback queues its work again first and then goes on working, as a periodic light
    // does; a sync cancel from another thread must still wait for it before the work is freed.
    work_queue *q = start("lights");
    for (const int32_t delay : {0, 10}) {
        for (int round = 0; round < 20; round++) {
            auto *b = static_cast<Blink *>(zalloc(sizeof(Blink)));
            b->q = q;
            b->delay = delay;
            work_init(&b->w, "blink", [](work *w) {
                auto *self = reinterpret_cast<Blink *>(w);
                self->executing = 1;
                schedule_delayed_work(self->q, w, self->delay);
                std::this_thread::sleep_for(1ms);
                self->runs++;
                self->executing = 0;
            });
            ASSERT_EQ(schedule_work(q, &b->w), 0);
            ASSERT_TRUE(eventually([&] { return b->runs.load() >= 2 && b->executing.load(); }));
            cancel_work_sync(q, &b->w);
            EXPECT_EQ(b->executing.load(), 0) << "delay " << delay << ", round " << round;
            EXPECT_EQ(work_state(q, &b->w), WORK_STATE_IDLE);
            EXPECT_TRUE(self_linked(&b->w));
            // Poisoned and freed: a worker that still touched it would be caught here (and by
            // the sanitizers).
            memset(static_cast<void *>(b), 0x5a, sizeof(Blink));
            free(b);
        }
    }
    Job *marker = jobs.make("marker");
    ASSERT_EQ(schedule_work(q, &marker->w), 0);
    ASSERT_TRUE(eventually([&] { return marker->runs() == 1; }));
    EXPECT_TRUE(worker_lines().empty());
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
    // With or without sync: the work queued again is simply unlinked; nothing waits, nothing
    // is logged.
    for (const bool sync : {false, true}) {
        work_queue *q = start(sync ? "sync" : "async");
        Job *j = jobs.make("j", [&](Job *self) {
            EXPECT_EQ(schedule_work(q, &self->w), 0);
            (sync ? cancel_work_sync : cancel_work)(q, &self->w);
            EXPECT_EQ(self->w.state, WORK_STATE_IDLE);
        });
        ASSERT_EQ(schedule_work(q, &j->w), 0);
        Job *marker = jobs.make("marker");
        ASSERT_TRUE(eventually([&] { return j->runs() == 1; }));
        ASSERT_EQ(schedule_work(q, &marker->w), 0);
        ASSERT_TRUE(eventually([&] { return marker->runs() == 1; }));
        EXPECT_EQ(j->runs(), 1) << (sync ? "sync" : "async");
        EXPECT_EQ(work_state(q, &j->w), WORK_STATE_IDLE);
        EXPECT_TRUE(self_linked(&j->w));
    }
    EXPECT_TRUE(worker_lines().empty());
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
              (std::vector<Line>{{ANDROID_LOG_ERROR, "lights-worker",
                                  "_cancel_work: 'blink' unable to sync, same thread"}}));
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
