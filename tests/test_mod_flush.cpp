// Moving a deadline in one step (mod_delayed_work) and waiting for a work's runs (flush_work):
// each state of a work against both verbs, the barrier behind the runs, the wake-ups a moved
// deadline costs the worker (counted by the kernel), and both verbs racing the worker, a cancel
// and each other.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <vector>

#include "plinth.h"
#include "support/dump_text.h"
#include "support/proc.h"
#include "support/queue_fixture.h"

using namespace helpers;
using log_capture::Line;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMs = 1000000;

bool blocked_in_futex(pid_t tid)
{
    const long nr = proc::blocked_in(tid);
#ifdef SYS_futex_time64
    if (nr == SYS_futex_time64)
        return true;
#endif
#ifdef SYS_futex
    if (nr == SYS_futex)
        return true;
#endif
    return false;
}

Line dead_line(const char *op, const char *w, const char *q)
{
    return {ANDROID_LOG_ERROR, "lights-worker",
            std::string(op) + ": '" + w + "' can't schedule, work queue '" + q + "' is dead"};
}

Line same_thread_line(const char *w)
{
    return {ANDROID_LOG_ERROR, "lights-worker",
            std::string("flush_work: '") + w + "' unable to sync, same thread"};
}

// A flush on a thread of its own, so that a case can look at it while it waits and a faulty
// library that never lets it return fails the case instead of hanging the suite.
class Flusher {
  public:
    // `at_return` runs on the flusher's thread as soon as flush_work has returned.
    Flusher(work_queue *q, work *w, std::function<void()> at_return = {})
        : at_return_(std::move(at_return)), t_([this, q, w] {
              tid_ = gettid();
              flush_work(q, w);
              if (at_return_)
                  at_return_();
              returned_ = true;
          })
    {
        EXPECT_TRUE(eventually([&] { return tid_.load() != 0; }));
    }
    ~Flusher()
    {
        if (!eventually([&] { return returned_.load(); })) {
            ADD_FAILURE() << "flush_work never returned";
            fflush(nullptr);
            _exit(1); // the thread cannot be joined: the case fails, the suite goes on
        }
        t_.join();
    }
    // Once it waits: blocked on its barrier (in a futex), not yet returned.
    bool waits() const { return !returned_ && blocked_in_futex(tid_); }
    bool returned() const { return returned_; }

  private:
    std::function<void()> at_return_;
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> returned_{false};
    std::thread t_;
};

// A held callback: the worker stays in it until released; `finished` says it is over. What the
// callback touches is shared with it, so it may end after the case's own frame.
struct Held {
    std::shared_ptr<Latch> entered = std::make_shared<Latch>();
    std::shared_ptr<Latch> release = std::make_shared<Latch>();
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

    Job *make(Jobs &jobs, const char *name)
    {
        return jobs.make(name, [entered = entered, release = release, finished = finished](Job *) {
            entered->open();
            release->wait();
            std::this_thread::sleep_for(5ms);
            *finished = true;
        });
    }

    // A "holder" queued at once on `q`, returned once the worker is in it.
    Job *start(work_queue *q, Jobs &jobs)
    {
        Job *holder = make(jobs, "holder");
        EXPECT_EQ(schedule_work(q, &holder->w), 0);
        entered->wait();
        return holder;
    }
};

enum class Where { none, pending, delayed };

Where where_is(work_queue *q, const work *w)
{
    if (on_list(q, &q->pending, w))
        return Where::pending;
    if (on_list(q, &q->delayed, w))
        return Where::delayed;
    return Where::none;
}

// ---------------------------------------------------------------------------------------------
// mod_delayed_work against each state of a work.

// What a case starts from; the worker is held by `holder` unless the case says otherwise.
struct ModSetup {
    work_queue *q;
    Job *j;      // the work the case moves
    Job *holder; // the callback the worker is held in
    Held *held;  // `holder`'s latches, when the work moved is the holder itself
    Jobs *jobs;
};

struct ModCase {
    const char *label;
    // Brings `s.j` into the state; `s.j` starts idle, the worker held in another callback.
    std::function<void(ModSetup &)> setup;
    int32_t delay;
    int32_t ret;
    Where where;
    int32_t state;
    bool at_tail; // on `pending`, behind the work queued before it
};

class ModDelayed : public QueueTest, public ::testing::WithParamInterface<ModCase> {};

TEST_P(ModDelayed, EachStateAnswersAndMovesAsDocumented)
{
    const ModCase &c = GetParam();
    work_queue *q = start("q");
    Held held;
    Job *holder = held.start(q, jobs);
    Job *j = jobs.make("j");
    Job *before = jobs.make("before");
    ModSetup s{q, j, holder, &held, &jobs};
    // A work queued at once ahead of the one moved, so that a place on `pending` shows.
    ASSERT_EQ(schedule_work(q, &before->w), 0);
    c.setup(s);
    log_capture::clear();

    const int64_t t0 = now_ns();
    EXPECT_EQ(mod_delayed_work(q, &s.j->w, c.delay), c.ret);
    const int64_t t1 = now_ns();

    EXPECT_EQ(work_state(q, &s.j->w), c.state);
    EXPECT_EQ(where_is(q, &s.j->w), c.where);
    if (c.where == Where::delayed) {
        const int64_t d = static_cast<int64_t>(c.delay < 10 ? 10 : c.delay) * kMs;
        const int64_t e = work_expire(q, &s.j->w);
        EXPECT_GE(e, t0 + d);
        EXPECT_LE(e, t1 + d);
    }
    if (c.where == Where::pending) {
        const auto order = list_works(q, &q->pending);
        EXPECT_EQ(order.back() == &s.j->w, c.at_tail) << "its place on pending";
    }
    EXPECT_EQ(worker_lines(), std::vector<Line>{});

    // Whatever is queued to run soon runs, once.
    const int runs = s.j->runs();
    held.release->open();
    if (c.where == Where::pending || (c.where == Where::delayed && c.delay <= 500)) {
        EXPECT_TRUE(eventually([&] { return s.j->runs() == runs + 1; }));
        EXPECT_TRUE(eventually([&] { return work_state(q, &s.j->w) == WORK_STATE_IDLE; }));
    }
    cancel_work_sync(q, &s.j->w);
}

void queued_at_once(ModSetup &s)
{
    ASSERT_EQ(schedule_work(s.q, &s.j->w), 0);
}

void queued_at_once_then_another(ModSetup &s)
{
    ASSERT_EQ(schedule_work(s.q, &s.j->w), 0);
    ASSERT_EQ(schedule_work(s.q, &s.jobs->make("after")->w), 0);
}

void delayed_far(ModSetup &s)
{
    ASSERT_EQ(schedule_delayed_work(s.q, &s.j->w, 120000), 0);
}

// The held callback is the work moved.
void executing(ModSetup &s)
{
    s.j = s.holder;
}

void executing_queued_again(ModSetup &s)
{
    s.j = s.holder;
    ASSERT_EQ(schedule_work(s.q, &s.j->w), 0);
}

void executing_delayed_again(ModSetup &s)
{
    s.j = s.holder;
    ASSERT_EQ(schedule_delayed_work(s.q, &s.j->w, 120000), 0);
}

void being_cancelled(ModSetup &s)
{
    s.j = s.holder;
    cancel_work(s.q, &s.j->w);
}

void idle(ModSetup &) {}

constexpr int32_t kIdle = WORK_STATE_IDLE, kPending = WORK_STATE_PENDING,
                  kDelayed = WORK_STATE_DELAYED, kRunning = WORK_STATE_RUNNING,
                  kCanceling = WORK_STATE_CANCELING;

INSTANTIATE_TEST_SUITE_P(
    Table, ModDelayed,
    ::testing::Values(
        ModCase{"IdleAtOnce", idle, 0, 0, Where::pending, kPending, true},
        ModCase{"IdleDelayed", idle, 500, 0, Where::delayed, kDelayed, false},
        ModCase{"IdleBelowTheMinimum", idle, 3, 0, Where::delayed, kDelayed, false},
        ModCase{"DelayedEarlier", delayed_far, 500, 1, Where::delayed, kDelayed, false},
        ModCase{"DelayedLater", delayed_far, 240000, 1, Where::delayed, kDelayed, false},
        ModCase{"DelayedAtOnce", delayed_far, 0, 1, Where::pending, kPending, true},
        ModCase{"PendingAtOnceKeepsItsTurn", queued_at_once_then_another, 0, 1, Where::pending,
                kPending, false},
        ModCase{"PendingDelayed", queued_at_once, 500, 1, Where::delayed, kDelayed, false},
        ModCase{"ExecutingDelayed", executing, 500, 0, Where::delayed, kDelayed, false},
        ModCase{"ExecutingAtOnce", executing, 0, 0, Where::pending, kPending, true},
        ModCase{"ExecutingQueuedAgain", executing_queued_again, 500, 1, Where::delayed, kDelayed,
                false},
        ModCase{"ExecutingDelayedAgain", executing_delayed_again, 0, 1, Where::pending, kPending,
                true},
        ModCase{"BeingCancelled", being_cancelled, 500, -ENOSYS, Where::none, kCanceling, false}),
    [](const auto &p) { return std::string(p.param.label); });

using ModRefused = QueueTest;

// The refusals that say why, with the op's own name, and change nothing.
TEST_F(ModRefused, ADeadQueueOrAWorkRunningElsewhereIsRefusedWithItsLine)
{
    work_queue *q = start("q");
    Job *j = jobs.make("j");
    ASSERT_EQ(work_queue_kill(q, 1), 0);
    EXPECT_EQ(mod_delayed_work(q, &j->w, 100), -ENOSYS);
    EXPECT_EQ(worker_lines(), (std::vector<Line>{dead_line("mod_delayed_work", "j", "q")}));
    EXPECT_EQ(work_state(q, &j->w), WORK_STATE_IDLE);
    EXPECT_TRUE(self_linked(&j->w));

    log_capture::clear();
    work_queue *other = start("other");
    work_queue *here = start("here");
    Held held;
    Job *h = held.make(jobs, "h");
    ASSERT_EQ(schedule_work(other, &h->w), 0);
    held.entered->wait();
    EXPECT_EQ(mod_delayed_work(here, &h->w, 100), -ENOSYS);
    EXPECT_EQ(worker_lines(),
              (std::vector<Line>{{ANDROID_LOG_ERROR, "lights-worker",
                                  "mod_delayed_work: 'h' can't schedule on 'here', running on "
                                  "another work queue"}}));
    EXPECT_TRUE(self_linked(&h->w));
    held.release->open();
    EXPECT_TRUE(eventually([&] { return work_state(other, &h->w) == WORK_STATE_IDLE; }));
    EXPECT_EQ(h->runs(), 1);
}

// ---------------------------------------------------------------------------------------------
// flush_work against each state of a work.

struct FlushCase {
    const char *label;
    // Brings the work into its state and returns it; the worker is held in `holder`'s callback
    // unless the case released it.
    std::function<Job *(work_queue *, Jobs &, Job *holder)> setup;
    bool waits;         // the flush waits until the worker is released
    int runs_at_return; // the work's runs once the flush has returned
    int pending_shown;  // what a dump shows on `pending` while the flush waits
};

class Flush : public QueueTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(Flush, ReturnsOnceTheRunsItFoundHaveReturned)
{
    const FlushCase &c = GetParam();
    work_queue *q = start("q");
    Held held;
    Job *holder = held.start(q, jobs);
    Job *j = c.setup(q, jobs, holder);
    const bool is_holder = j == holder;
    log_capture::clear();

    std::atomic<int> runs_at_return{-1};
    std::atomic<bool> finished_at_return{false};
    {
        Flusher f(q, &j->w, [&] {
            runs_at_return = j->runs();
            finished_at_return = held.finished->load();
        });
        if (c.waits) {
            ASSERT_TRUE(eventually([&] { return f.waits() || f.returned(); }));
            EXPECT_FALSE(f.returned()) << "returned with a run still to come";
            int32_t ret = 0;
            const std::string text = dump_text(q, &ret);
            EXPECT_NE(text.find("  pending: " + std::to_string(c.pending_shown) + "\n"),
                      std::string::npos)
                << text;
            EXPECT_EQ(text.find("''"), std::string::npos) << "the barrier shows: " << text;
        } else {
            EXPECT_TRUE(eventually([&] { return f.returned(); }));
        }
        held.release->open();
    }
    EXPECT_EQ(runs_at_return.load(), c.runs_at_return);
    if (is_holder) {
        EXPECT_TRUE(finished_at_return.load()) << "returned while the callback executed";
    }
    EXPECT_EQ(worker_lines(), std::vector<Line>{});
    // Nothing of the flush is left on the lists.
    EXPECT_TRUE(eventually([&] { return list_is_empty(q, &q->pending); }));
    cancel_work_sync(q, &j->w);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Flush,
    ::testing::Values(
        FlushCase{"Idle", [](work_queue *, Jobs &js, Job *) { return js.make("j"); }, false, 0, 0},
        FlushCase{"DelayedRunsNow",
                  [](work_queue *q, Jobs &js, Job *) {
                      Job *j = js.make("j");
                      EXPECT_EQ(schedule_delayed_work(q, &j->w, 120000), 0);
                      return j;
                  },
                  true, 1, 1},
        FlushCase{"Pending",
                  [](work_queue *q, Jobs &js, Job *) {
                      Job *j = js.make("j");
                      EXPECT_EQ(schedule_work(q, &j->w), 0);
                      return j;
                  },
                  true, 1, 1},
        FlushCase{"Executing", [](work_queue *, Jobs &, Job *h) { return h; }, true, 1, 0},
        FlushCase{"ExecutingAndQueuedAgain",
                  [](work_queue *q, Jobs &, Job *h) {
                      EXPECT_EQ(schedule_work(q, &h->w), 0);
                      return h;
                  },
                  true, 2, 1},
        FlushCase{"ExecutingAndDelayedAgain",
                  [](work_queue *q, Jobs &, Job *h) {
                      EXPECT_EQ(schedule_delayed_work(q, &h->w, 120000), 0);
                      return h;
                  },
                  true, 2, 1},
        FlushCase{"BeingCancelled",
                  [](work_queue *q, Jobs &, Job *h) {
                      cancel_work(q, &h->w);
                      return h;
                  },
                  true, 1, 0}),
    [](const auto &p) { return std::string(p.param.label); });

using FlushQueue = QueueTest;

// A stopping queue runs what is pending and never what is delayed: the flush waits for the one
// and not the other. A dead queue has nothing to wait for.
TEST_F(FlushQueue, AStoppingOrDeadQueueIsWaitedForOnlyWhereItStillRuns)
{
    work_queue *q = start("q");
    Held held;
    (void)held.start(q, jobs);
    Job *pending = jobs.make("pending");
    Job *delayed = jobs.make("delayed");
    ASSERT_EQ(schedule_work(q, &pending->w), 0);
    ASSERT_EQ(schedule_delayed_work(q, &delayed->w, 120000), 0);
    ASSERT_EQ(work_queue_kill(q, 0), 0);
    std::atomic<int> pending_runs{-1};
    {
        Flusher f(q, &pending->w, [&] { pending_runs = pending->runs(); });
        Flusher g(q, &delayed->w);
        ASSERT_TRUE(eventually([&] { return f.waits() || f.returned(); }));
        EXPECT_FALSE(f.returned());
        held.release->open();
    }
    EXPECT_EQ(pending_runs.load(), 1);
    EXPECT_EQ(delayed->runs(), 0);
    EXPECT_TRUE(eventually([&] { return queue_state(q) == WQ_STATE_DEAD; }));
    pthread_join(q->thread, nullptr);
    // Dead: at once and silently, the delayed work left as it was. (A thread started now may
    // be given the dead worker's pthread_t: a flush that took it for the worker would log.)
    log_capture::clear();
    {
        Flusher f(q, &delayed->w);
    }
    EXPECT_EQ(worker_lines(), std::vector<Line>{});
    EXPECT_EQ(work_state(q, &delayed->w), WORK_STATE_DELAYED);
    EXPECT_TRUE(on_list(q, &q->delayed, &delayed->w));
    cancel_work(q, &delayed->w);
}

// The barrier idiom of plinth.h: a work of one's own, queued at once and flushed, returns once
// everything queued at once before it has run, and leaves delayed works alone.
TEST_F(FlushQueue, AFlushedFenceWaitsForEverythingPendingBeforeIt)
{
    work_queue *q = start("q");
    Held held;
    (void)held.start(q, jobs);
    std::vector<Job *> before;
    for (const char *name : {"a", "b", "c"}) {
        before.push_back(jobs.make(name));
        ASSERT_EQ(schedule_work(q, &before.back()->w), 0);
    }
    Job *later = jobs.make("later");
    ASSERT_EQ(schedule_delayed_work(q, &later->w, 120000), 0);
    Job *fence = jobs.make("fence");
    ASSERT_EQ(schedule_work(q, &fence->w), 0);
    std::vector<int> runs_at_return;
    {
        Flusher f(q, &fence->w, [&] {
            for (Job *j : before)
                runs_at_return.push_back(j->runs());
        });
        ASSERT_TRUE(eventually([&] { return f.waits() || f.returned(); }));
        held.release->open();
    }
    EXPECT_EQ(runs_at_return, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(Jobs::order(), (Strings{"holder", "a", "b", "c", "fence"}));
    EXPECT_EQ(work_state(q, &later->w), WORK_STATE_DELAYED);
    cancel_work(q, &later->w);
}

// A flush waits for nothing queued behind the runs it found: a work behind them that waits for the
// flush to return would hold a flush that waited for it for ever. Whether the work flushed is
// pending or executing (the barrier then goes right after the callback, ahead of everything).
TEST_F(FlushQueue, AFlushDoesNotWaitForWhatIsQueuedBehindTheRunsItFound)
{
    for (const bool executing : {false, true}) {
        SCOPED_TRACE(executing ? "the work executing" : "the work pending");
        work_queue *q = start(executing ? "executing" : "pending");
        Held held;
        Job *holder = held.make(jobs, "holder");
        ASSERT_EQ(schedule_work(q, &holder->w), 0);
        held.entered->wait();
        std::atomic<bool> flushed{false};
        Job *j = executing ? holder : jobs.make("j");
        if (!executing) {
            ASSERT_EQ(schedule_work(q, &j->w), 0);
        }
        Job *behind = jobs.make("behind", [&](Job *) {
            EXPECT_TRUE(eventually([&] { return flushed.load(); }, std::chrono::seconds(30)));
        });
        ASSERT_EQ(schedule_work(q, &behind->w), 0);
        {
            Flusher f(q, &j->w, [&] { flushed = true; });
            ASSERT_TRUE(eventually([&] { return f.waits() || f.returned(); }));
            held.release->open();
        }
        // Its callback, which reads `flushed`, is over.
        EXPECT_TRUE(eventually([&] { return work_state(q, &behind->w) == WORK_STATE_IDLE; }));
        EXPECT_EQ(behind->runs(), 1);
    }
}

// A delayed work flushed while the worker sleeps for its far deadline wakes the worker, which runs
// it now.
TEST_F(FlushQueue, ADelayedWorkIsRunAtOnceWhileTheWorkerSleeps)
{
    for (const uint32_t flags : {0u, static_cast<uint32_t>(WQ_FLAG_WAKE_LOCK)}) {
        SCOPED_TRACE(flags == 0 ? "plain" : "wake lock");
        work_queue *q = start(flags == 0 ? "plain" : "locked", flags);
        const pid_t worker = worker_of(q);
        Job *j = jobs.make("j");
        ASSERT_EQ(schedule_delayed_work(q, &j->w, 120000), 0);
        ASSERT_TRUE(eventually([&] { return proc::in_timed_futex(worker); }));
        std::atomic<int> at_return{-1};
        {
            Flusher f(q, &j->w, [&] { at_return = j->runs(); });
        }
        EXPECT_EQ(at_return.load(), 1);
        EXPECT_EQ(work_state(q, &j->w), WORK_STATE_IDLE);
    }
}

// A run moved later by mod_delayed_work while a flush waits for it: the flush returns once the
// barrier it queued behind the run has run, without waiting for the moved run (as the kernel's
// flush does for its "last queueing instance"). The work is left delayed, with its new deadline.
TEST_F(FlushQueue, ARunMovedLaterWhileTheFlushWaitsIsNotWaitedFor)
{
    work_queue *q = start("moved");
    Held held;
    held.start(q, jobs);
    Job *j = jobs.make("j");
    ASSERT_EQ(schedule_work(q, &j->w), 0);
    std::atomic<int> at_return{-1};
    {
        Flusher f(q, &j->w, [&] { at_return = j->runs(); });
        ASSERT_TRUE(eventually([&] { return f.waits(); }));
        EXPECT_EQ(mod_delayed_work(q, &j->w, 60 * 60 * 1000), 1);
        held.release->open();
    }
    EXPECT_EQ(at_return.load(), 0);
    EXPECT_EQ(work_state(q, &j->w), WORK_STATE_DELAYED);
    cancel_work(q, &j->w);
}

// A periodic work that a flush runs before its deadline keeps its phase: the period counts from
// the deadline it was run ahead of, not from the flush. Two periods, from before the flush to the
// next deadline, whatever the flush's moment.
TEST_F(FlushQueue, AFlushedPeriodicWorkKeepsItsPhase)
{
    for (const uint32_t flags : {0u, static_cast<uint32_t>(WQ_FLAG_WAKE_ALARM)}) {
        SCOPED_TRACE(flags == 0 ? "plain" : "wake alarm");
        work_queue *q = start("phase", flags);
        constexpr int32_t kPeriodMs = 60 * 1000;
        Job *tick = jobs.make(
            "tick", [q](Job *self) { (void)schedule_periodic_work(q, &self->w, kPeriodMs); });
        ASSERT_EQ(schedule_periodic_work(q, &tick->w, kPeriodMs), 0);
        const int64_t due = work_expire(q, &tick->w);
        flush_work(q, &tick->w);
        EXPECT_EQ(tick->runs(), 1);
        ASSERT_TRUE(eventually([&] { return work_state(q, &tick->w) == WORK_STATE_DELAYED; }));
        EXPECT_EQ(work_expire(q, &tick->w), due + kPeriodMs * 1000000LL)
            << "counted from the flush, not from the deadline it ran ahead of";
        cancel_work_sync(q, &tick->w);
    }
}

// A work that queues itself again, at once or by its period, cannot hold a flush for ever: the
// flush waits for the run it found, and the run that comes after it is not waited for. Such a
// work is always executing or queued, so a run of it ends between the call and the return:
// counted as each run ends (a run counted as it starts may have been the one executing as the
// flush was called).
TEST_F(FlushQueue, ASelfReschedulingWorkDoesNotHoldAFlush)
{
    for (const int32_t delay : {0, 10}) {
        SCOPED_TRACE("rescheduled with " + std::to_string(delay) + " ms");
        work_queue *q = start(delay == 0 ? "at-once" : "periodic");
        std::atomic<bool> stop{false};
        std::atomic<int> ended{0};
        Job *j = jobs.make("again", [&stop, &ended, q, delay](Job *self) {
            if (!stop) {
                if (delay == 0)
                    (void)schedule_work(q, &self->w);
                else
                    (void)schedule_periodic_work(q, &self->w, delay);
            }
            ended++;
        });
        ASSERT_EQ(schedule_work(q, &j->w), 0);
        ASSERT_TRUE(eventually([&] { return ended > 3; }));
        for (int round = 0; round < 20; round++) {
            const int before = ended;
            std::atomic<int> at_return{-1};
            {
                Flusher f(q, &j->w, [&] { at_return = ended.load(); });
            }
            EXPECT_GT(at_return.load(), before);
        }
        stop = true;
        cancel_work_sync(q, &j->w);
        EXPECT_EQ(work_state(q, &j->w), WORK_STATE_IDLE);
    }
}

// From one of the queue's own callbacks the worker would wait for itself: one line, and the call
// returns, nothing moved. A work with nothing to wait for returns at once, silently.
TEST_F(FlushQueue, FromTheQueuesOwnCallbacksItSaysItCannotWait)
{
    work_queue *q = start("q");
    Job *other = jobs.make("other");
    Job *idle = jobs.make("idle");
    std::atomic<bool> over{false};
    Job *self = jobs.make("self", [&](Job *j) {
        flush_work(q, &j->w); // itself, executing
        EXPECT_EQ(schedule_work(q, &other->w), 0);
        flush_work(q, &other->w); // pending behind it
        flush_work(q, &idle->w);  // idle: nothing to wait for
        over = true;
    });
    ASSERT_EQ(schedule_work(q, &self->w), 0);
    ASSERT_TRUE(eventually([&] { return over && other->runs() == 1; }));
    EXPECT_EQ(worker_lines(),
              (std::vector<Line>{same_thread_line("self"), same_thread_line("other")}));
    EXPECT_EQ(Jobs::order(), (Strings{"self", "other"}));
}

// ---------------------------------------------------------------------------------------------
// What a moved deadline costs the worker, read from the kernel: its sleeps and the call it is
// blocked in, never a clock that a loaded machine moves.

using ModWakeups = QueueTest;

// Pushed back, a deadline wakes nobody until the one the worker sleeps for; moved earlier, it
// wakes the worker at once. Each attempt counts only while the old deadline is still well ahead;
// one that a stalled machine let come too near proves nothing and is made again.
TEST_F(ModWakeups, ADeadlineMovedLaterWakesNobodyAndOneMovedEarlierWakesTheWorker)
{
    work_queue *q = start("q");
    const pid_t worker = worker_of(q);
    Job *j = jobs.make("timeout");
    bool shown = false;
    for (int attempt = 0; attempt < 5 && !shown; attempt++) {
        cancel_work_sync(q, &j->w);
        ASSERT_EQ(mod_delayed_work(q, &j->w, 3000), 0);
        const int64_t deadline = work_expire(q, &j->w);
        ASSERT_TRUE(eventually([&] { return proc::in_timed_futex(worker); }));
        const long sleeps = proc::voluntary_switches(worker);
        for (int i = 0; i < 100; i++) {
            ASSERT_EQ(mod_delayed_work(q, &j->w, 5000 + i), 1);
            std::this_thread::sleep_for(1ms);
        }
        const long after = proc::voluntary_switches(worker);
        const bool still_asleep = proc::in_timed_futex(worker);
        if (now_ns() > deadline - 1000 * kMs)
            continue; // came too near the old deadline to count
        EXPECT_EQ(after, sleeps) << "a push-back woke the worker";
        EXPECT_TRUE(still_asleep);
        EXPECT_EQ(j->runs(), 0);
        shown = true;
    }
    EXPECT_TRUE(shown) << "no attempt kept clear of the old deadline";
    // Earlier: woken at once, long before the deadline it slept for.
    cancel_work_sync(q, &j->w);
    ASSERT_EQ(mod_delayed_work(q, &j->w, 120000), 0);
    ASSERT_TRUE(eventually([&] { return proc::in_timed_futex(worker); }));
    ASSERT_EQ(mod_delayed_work(q, &j->w, 10), 1);
    EXPECT_TRUE(eventually([&] { return j->runs() == 1; }));
}

// ---------------------------------------------------------------------------------------------
// Both verbs racing the worker, a cancel and each other: nothing lost, nothing run twice at once,
// the lists whole at the end. Counted in rounds, not seconds.

using ModRaces = QueueTest;

void expect_settled(work_queue *q, Job *j)
{
    cancel_work_sync(q, &j->w);
    EXPECT_EQ(work_state(q, &j->w), WORK_STATE_IDLE);
    EXPECT_TRUE(self_linked(&j->w));
    EXPECT_TRUE(list_is_empty(q, &q->delayed));
    EXPECT_TRUE(eventually([&] { return list_is_empty(q, &q->pending); }));
}

TEST_F(ModRaces, APushBackAgainstTheWorkerTakingTheWork)
{
    work_queue *q = start("q");
    Job *j = jobs.make("j");
    for (int i = 0; i < 3000; i++) {
        // 10 ms is due at once: the worker takes it while the next push-back comes.
        const int32_t r = mod_delayed_work(q, &j->w, i % 3 == 0 ? 0 : 10);
        ASSERT_TRUE(r == 0 || r == 1) << r;
    }
    EXPECT_TRUE(eventually([&] { return work_state(q, &j->w) == WORK_STATE_IDLE; }));
    EXPECT_GT(j->runs(), 0);
    expect_settled(q, j);
    EXPECT_EQ(worker_lines(), std::vector<Line>{});
}

TEST_F(ModRaces, APushBackAgainstCancelWorkSync)
{
    work_queue *q = start("q");
    Job *j = jobs.make("j");
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        while (!done) {
            cancel_work_sync(q, &j->w);
            // Once it returns, no callback of it executes (until the next push-back).
        }
    });
    for (int i = 0; i < 3000; i++) {
        const int32_t r = mod_delayed_work(q, &j->w, i % 2 == 0 ? 0 : 10);
        ASSERT_TRUE(r == 0 || r == 1 || r == -ENOSYS) << r;
    }
    done = true;
    canceller.join();
    expect_settled(q, j);
    EXPECT_EQ(worker_lines(), std::vector<Line>{}); // a refusal of a cancelled work says nothing
}

TEST_F(ModRaces, TwoPushBacksAgainstEachOtherAndAFlush)
{
    work_queue *q = start("q");
    Job *j = jobs.make("j");
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done)
            flush_work(q, &j->w);
    });
    std::thread other([&] {
        for (int i = 0; i < 3000; i++)
            ASSERT_GE(mod_delayed_work(q, &j->w, i % 2 == 0 ? 60000 : 0), 0);
    });
    for (int i = 0; i < 3000; i++)
        ASSERT_GE(mod_delayed_work(q, &j->w, i % 2 == 0 ? 10 : 60000), 0);
    other.join();
    done = true;
    flusher.join();
    // Queued once, wherever the last push-back left it.
    const Where w = where_is(q, &j->w);
    const int32_t s = work_state(q, &j->w);
    EXPECT_TRUE(w != Where::none || s == WORK_STATE_IDLE || s == WORK_STATE_RUNNING);
    expect_settled(q, j);
    EXPECT_EQ(worker_lines(), std::vector<Line>{});
}

} // namespace
