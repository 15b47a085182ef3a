// Scheduling: deadlines, the order in which the worker runs works, and refused requests.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "plinth.h"
#include "support/proc.h"
#include "support/queue_fixture.h"

using namespace helpers;
using log_capture::Line;

namespace {

using Scheduling = QueueTest;
using Order = std::vector<std::string>;

// work_init makes a record whole whatever it held before: one that was not zero-filled (left
// over, on the stack) schedules, runs and cancels like any other.
TEST_F(Scheduling, ARecordNotZeroFilledWorksOnceInitialised)
{
    work_queue *q = start("q");
    static std::atomic<int> runs{0};
    work w;
    memset(&w, 0x5a, sizeof(w));
    work_init(&w, "garbage", [](work *) { runs++; });
    ASSERT_EQ(schedule_work(q, &w), 0);
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    cancel_work_sync(q, &w);
    EXPECT_EQ(work_state(q, &w), WORK_STATE_IDLE);
    ASSERT_EQ(schedule_delayed_work(q, &w, 1000), 0);
    cancel_work_sync(q, &w);
    EXPECT_EQ(work_state(q, &w), WORK_STATE_IDLE);
    EXPECT_TRUE(worker_lines().empty());
}

TEST_F(Scheduling, DelayZeroIsScheduleWork)
{
    using Schedule = int32_t (*)(work_queue *, work *);
    const Schedule ways[] = {
        [](work_queue *q, work *w) { return schedule_work(q, w); },
        [](work_queue *q, work *w) { return schedule_delayed_work(q, w, 0); },
    };
    work_queue *q = start("q");
    for (const Schedule schedule : ways) {
        Job *holder;
        auto release = hold_worker(q, holder);
        Job *first = jobs.make("first");
        Job *j = jobs.make("j");
        j->w.expire_ns = 42;
        ASSERT_EQ(schedule(q, &first->w), 0);
        ASSERT_EQ(schedule(q, &j->w), 0);
        EXPECT_EQ(work_state(q, &j->w), WORK_STATE_PENDING);
        EXPECT_EQ(work_expire(q, &j->w), 0);
        EXPECT_EQ(list_works(q, &q->pending), (std::vector<work *>{&first->w, &j->w}));
        EXPECT_TRUE(list_works(q, &q->delayed).empty());
        release->open();
        ASSERT_TRUE(eventually([&] { return j->runs() == 1; }));
        EXPECT_TRUE(eventually([&] { return work_state(q, &j->w) == WORK_STATE_IDLE; }));
    }
}

struct DelayCase {
    int32_t given;
    int64_t used_ms;
};

class Delays : public QueueTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(Delays, DeadlineCountsFromTheCallWithShortDelaysRaisedTo10)
{
    const DelayCase c = GetParam();
    work_queue *q = start("q");
    Job *holder;
    auto release = hold_worker(q, holder); // keeps the worker from moving anything
    Job *j = jobs.make("j");
    const int64_t before = now_ns();
    ASSERT_EQ(schedule_delayed_work(q, &j->w, c.given), 0);
    const int64_t after = now_ns();

    const int64_t expire = work_expire(q, &j->w);
    EXPECT_GE(expire, before + c.used_ms * 1000000);
    EXPECT_LE(expire, after + c.used_ms * 1000000);
    EXPECT_EQ(work_state(q, &j->w), WORK_STATE_DELAYED);
    EXPECT_EQ(list_works(q, &q->delayed), (std::vector<work *>{&j->w}));
    cancel_work(q, &j->w);
    release->open();
}

INSTANTIATE_TEST_SUITE_P(Table, Delays,
                         ::testing::Values(DelayCase{1, 10}, DelayCase{5, 10}, DelayCase{9, 10},
                                           DelayCase{-1, 10}, DelayCase{INT32_MIN, 10},
                                           DelayCase{10, 10}, DelayCase{11, 11},
                                           DelayCase{250, 250}, DelayCase{INT32_MAX, INT32_MAX}),
                         [](const auto &p) {
                             const int32_t d = p.param.given;
                             return (d < 0 ? "minus" : "") +
                                    std::to_string(d < 0 ? -(int64_t)d : d);
                         });

// A work given a short delay is within the 10 ms window at once: the worker's next scan, right
// after the callback that scheduled it, runs it without sleeping first. What shows it is that
// the worker did not sleep between the two, which the kernel counts; the clock would not do, as a
// loaded machine may hold the worker back past the deadline (then it is due anyway and nothing is
// shown, but nothing fails either).
TEST_F(Scheduling, ShortDelaysRunAtTheNextScanNotAtTheirDeadline)
{
    work_queue *q = start("q");
    Job *sentinel = jobs.make("sentinel");
    ASSERT_EQ(schedule_delayed_work(q, &sentinel->w, 60 * 1000), 0); // the worker sleeps for it
    for (const int32_t delay : {1, 9, 10, -1}) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        std::atomic<long> scheduled_at{-1}, ran_at{-1};
        Job *j = jobs.make("short", [&](Job *) { ran_at = proc::voluntary_switches(gettid()); });
        Job *scheduler = jobs.make("scheduler", [&](Job *) {
            EXPECT_EQ(schedule_delayed_work(q, &j->w, delay), 0);
            EXPECT_EQ(work_state(q, &j->w), WORK_STATE_DELAYED);
            scheduled_at = proc::voluntary_switches(gettid());
        });
        ASSERT_EQ(schedule_work(q, &scheduler->w), 0);
        ASSERT_TRUE(eventually([&] { return ran_at.load() != -1; }));
        ASSERT_GE(scheduled_at.load(), 0);
        EXPECT_EQ(ran_at.load(), scheduled_at.load())
            << "the worker slept " << ran_at.load() - scheduled_at.load()
            << " times before running it";
    }
    EXPECT_EQ(sentinel->runs(), 0);
    cancel_work(q, &sentinel->w);
}

// Every scheduling wakes the worker and makes it scan `delayed`; however often that happens, a
// delayed work never starts more than the 10 ms window before its deadline.
TEST_F(Scheduling, WakeUpsNeverRunADelayedWorkBeforeTheWindow)
{
    work_queue *q = start("q");
    const int32_t delays[] = {25, 40, 60, 90};
    std::vector<Job *> delayed;
    std::vector<int64_t> expires;
    for (const int32_t d : delays) {
        Job *j = jobs.make("delayed");
        ASSERT_EQ(schedule_delayed_work(q, &j->w, d), 0);
        delayed.push_back(j);
        expires.push_back(work_expire(q, &j->w));
    }
    std::vector<Job *> pokes;
    const int64_t end = now_ns() + 150 * 1000000LL;
    while (now_ns() < end) {
        pokes.push_back(jobs.make("poke"));
        ASSERT_EQ(schedule_work(q, &pokes.back()->w), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (size_t i = 0; i < delayed.size(); i++) {
        ASSERT_TRUE(eventually([&] { return delayed[i]->runs() == 1; })) << delays[i];
        const int64_t early = expires[i] - delayed[i]->ctx->last_start_ns.load();
        EXPECT_LE(early, 10 * 1000000LL)
            << "the " << delays[i] << " ms work started " << early / 1000 << " us early";
    }
    for (Job *p : pokes)
        EXPECT_TRUE(eventually([&] { return p->runs() == 1; }));
}

TEST_F(Scheduling, ShortDelayStaysDelayedAndRefusedUntilItStarts)
{
    work_queue *q = start("q");
    Job *holder;
    auto release = hold_worker(q, holder);
    Job *j = jobs.make("j");
    ASSERT_EQ(schedule_delayed_work(q, &j->w, 1), 0);
    EXPECT_EQ(schedule_work(q, &j->w), -ENOSYS);
    EXPECT_EQ(work_state(q, &j->w), WORK_STATE_DELAYED);
    release->open();
    ASSERT_TRUE(eventually([&] { return j->runs() == 1; }));
    EXPECT_EQ(worker_lines(), (std::vector<Line>{{ANDROID_LOG_WARN, "lights-worker",
                                                  "_schedule_work: 'j' already scheduled"}}));
}

TEST_F(Scheduling, WorksQueuedAtOnceRunBeforeDueDelayedOnes)
{
    work_queue *q = start("q");
    Job *holder;
    auto release = hold_worker(q, holder);
    Job *d = jobs.make("delayed");
    Job *p = jobs.make("pending");
    ASSERT_EQ(schedule_delayed_work(q, &d->w, 1), 0);
    ASSERT_EQ(schedule_work(q, &p->w), 0);
    release->open();
    ASSERT_TRUE(eventually([&] { return d->runs() == 1; }));
    EXPECT_EQ(Jobs::order(), (Order{"holder", "pending", "delayed"}));
}

// Works found due at one wake-up run in order of deadline, whatever order they were scheduled or
// moved in; works given one deadline run in the order they were scheduled. Each case schedules
// with the worker held, waits until every deadline has passed on the queue's clock, and lets
// the worker go: it finds them all due at once, however late it comes.
struct DueCase {
    const char *name;
    uint32_t flags;
    // In order: a work's name, and its delay (mod_delayed_work when `mod`); a delay below 0 gives
    // the work the deadline `same` of the case instead (schedule_periodic_work from a base).
    struct Step {
        const char *work;
        int32_t delay;
        bool mod;
    };
    std::vector<Step> steps;
    Order ran;
};

class DueOrder : public QueueTest, public ::testing::WithParamInterface<DueCase> {};

TEST_P(DueOrder, DueWorksRunInDeadlineOrderAndOneDeadlineInSchedulingOrder)
{
    const DueCase &c = GetParam();
    work_queue *q = start("q", c.flags);
    Job *holder;
    auto release = hold_worker(q, holder);
    std::map<std::string, Job *> by_name;
    const clockid_t clock = (c.flags & WQ_FLAG_WAKE_ALARM) ? CLOCK_BOOTTIME : CLOCK_MONOTONIC;
    // A base in the past, within the window a periodic scheduling keeps: the next deadline is the
    // base plus one period, the same for every work given it.
    const int64_t base = clock_ns(clock) - 1000000;
    int64_t last = 0;
    for (const DueCase::Step &st : c.steps) {
        Job *&j = by_name[st.work];
        if (j == nullptr)
            j = jobs.make(st.work);
        if (st.delay < 0) {
            j->w.expire_ns = base; // an idle work's record: nobody else reads it yet
            ASSERT_EQ(schedule_periodic_work(q, &j->w, 60), 0);
        } else if (st.mod) {
            ASSERT_GE(mod_delayed_work(q, &j->w, st.delay), 0);
        } else {
            ASSERT_EQ(schedule_delayed_work(q, &j->w, st.delay), 0);
        }
        last = std::max(last, work_expire(q, &j->w));
    }
    std::vector<int64_t> deadlines;
    for (work *w : list_works(q, &q->delayed))
        deadlines.push_back(w->expire_ns);
    // Distinct, the later of two works given one deadline a nanosecond after the other.
    for (size_t k = 1; k < deadlines.size(); k++)
        EXPECT_LT(deadlines[k - 1], deadlines[k]);
    ASSERT_TRUE(eventually([&] { return clock_ns(clock) > last; }));
    release->open();
    ASSERT_TRUE(eventually([&] { return Jobs::order().size() == c.ran.size() + 1; }))
        << ::testing::PrintToString(Jobs::order());
    Order ran = Jobs::order();
    ran.erase(ran.begin()); // the holder
    EXPECT_EQ(ran, c.ran);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DueOrder,
    ::testing::Values(
        DueCase{"LaterScheduledFirst",
                0,
                {{"a", 60, false}, {"b", 40, false}, {"c", 50, false}},
                {"b", "c", "a"}},
        DueCase{"AlarmClock",
                WQ_FLAG_WAKE_ALARM,
                {{"a", 60, false}, {"b", 40, false}, {"c", 50, false}},
                {"b", "c", "a"}},
        DueCase{"MovedBehindTheOthers",
                0,
                {{"a", 20, false}, {"b", 40, false}, {"c", 50, false}, {"a", 70, true}},
                {"b", "c", "a"}},
        DueCase{"MovedAheadOfTheOthers",
                0,
                {{"a", 60, false}, {"b", 40, false}, {"c", 50, false}, {"a", 30, true}},
                {"a", "b", "c"}},
        DueCase{"OneDeadline",
                0,
                {{"a", -1, false}, {"b", -1, false}, {"c", -1, false}},
                {"a", "b", "c"}},
        DueCase{"OneDeadlineOtherOrder",
                0,
                {{"c", -1, false}, {"a", -1, false}, {"b", -1, false}},
                {"c", "a", "b"}},
        DueCase{"OneDeadlineAmongOthers",
                WQ_FLAG_WAKE_ALARM,
                {{"late", 90, false}, {"b", -1, false}, {"early", 20, false}, {"a", -1, false}},
                {"early", "b", "a", "late"}}),
    [](const ::testing::TestParamInfo<DueCase> &i) { return std::string(i.param.name); });

// Works given one deadline: the second gets the nanosecond after the first's, and so on; at the
// saturated deadline, the nanosecond before.
TEST_F(Scheduling, WorksGivenOneDeadlineGetTheNextFreeNanosecond)
{
    work_queue *q = start("q");
    Job *a = jobs.make("a"), *b = jobs.make("b"), *c = jobs.make("c");
    const int64_t base = clock_ns(CLOCK_MONOTONIC) - 1000000;
    for (Job *j : {a, b, c}) {
        j->w.expire_ns = base;
        ASSERT_EQ(schedule_periodic_work(q, &j->w, 60000), 0);
    }
    EXPECT_EQ(work_expire(q, &b->w), work_expire(q, &a->w) + 1);
    EXPECT_EQ(work_expire(q, &c->w), work_expire(q, &a->w) + 2);
    cancel_work(q, &b->w);
    // b's nanosecond is free again: the next work given that deadline takes it.
    b->w.expire_ns = base;
    ASSERT_EQ(schedule_periodic_work(q, &b->w, 60000), 0);
    EXPECT_EQ(work_expire(q, &b->w), work_expire(q, &a->w) + 1);
    for (Job *j : {a, b, c})
        cancel_work_sync(q, &j->w);
}

TEST_F(Scheduling, CallbackQueuingWorkAtOnceKeepsDelayedWaiting)
{
    work_queue *q = start("q");
    Job *holder;
    auto release = hold_worker(q, holder);
    Job *d = jobs.make("delayed");
    Job *busy = jobs.make("busy", [q](Job *self) {
        if (self->runs() < 5) {
            EXPECT_EQ(schedule_work(q, &self->w), 0);
        }
    });
    ASSERT_EQ(schedule_delayed_work(q, &d->w, 1), 0);
    ASSERT_EQ(schedule_work(q, &busy->w), 0);
    release->open();
    ASSERT_TRUE(eventually([&] { return d->runs() == 1; }));
    EXPECT_EQ(Jobs::order(), (Order{"holder", "busy", "busy", "busy", "busy", "busy", "delayed"}));
}

TEST_F(Scheduling, OwnCallbackReschedulingRunsAgainAfterWhatIsPending)
{
    work_queue *q = start("q");
    Job *holder;
    auto release = hold_worker(q, holder);
    std::atomic<int> again{1};
    Job *a = jobs.make("a", [&](Job *self) {
        if (self->runs() == 1)
            again = schedule_work(q, &self->w);
    });
    Job *b = jobs.make("b");
    ASSERT_EQ(schedule_work(q, &a->w), 0);
    ASSERT_EQ(schedule_work(q, &b->w), 0);
    release->open();
    ASSERT_TRUE(eventually([&] { return a->runs() == 2; }));
    EXPECT_EQ(again.load(), 0);
    EXPECT_EQ(Jobs::order(), (Order{"holder", "a", "b", "a"}));
    EXPECT_TRUE(eventually([&] { return work_state(q, &a->w) == WORK_STATE_IDLE; }));
}

TEST_F(Scheduling, DelayedSelfReschedulingRunsPeriodically)
{
    work_queue *q = start("q");
    Job *tick = jobs.make("tick", [q](Job *self) {
        if (self->runs() < 5) {
            EXPECT_EQ(schedule_delayed_work(q, &self->w, 20), 0);
        }
    });
    ASSERT_EQ(schedule_delayed_work(q, &tick->w, 20), 0);
    ASSERT_TRUE(eventually([&] { return tick->runs() == 5; }));
    EXPECT_TRUE(eventually([&] { return work_state(q, &tick->w) == WORK_STATE_IDLE; }));
    EXPECT_EQ(tick->runs(), 5);
}

struct AlreadyCase {
    const char *label;
    int32_t first_delay;
    int32_t second_delay;
};

class AlreadyScheduled : public QueueTest, public ::testing::WithParamInterface<AlreadyCase> {};

TEST_P(AlreadyScheduled, IsRefusedWithAWarningAndKeepsItsPlaceAndDeadline)
{
    const AlreadyCase c = GetParam();
    work_queue *q = start("q");
    Job *holder;
    auto release = hold_worker(q, holder);
    Job *j = jobs.make("lights");
    Job *next = jobs.make("next");
    ASSERT_EQ(schedule_delayed_work(q, &j->w, c.first_delay), 0);
    ASSERT_EQ(schedule_delayed_work(q, &next->w, c.first_delay), 0);
    const int64_t expire = work_expire(q, &j->w);
    const int32_t state = work_state(q, &j->w);
    node *head = c.first_delay == 0 ? &q->pending : &q->delayed;

    EXPECT_EQ(schedule_delayed_work(q, &j->w, c.second_delay), -ENOSYS);
    EXPECT_EQ(work_expire(q, &j->w), expire);
    EXPECT_EQ(work_state(q, &j->w), state);
    EXPECT_EQ(list_works(q, head), (std::vector<work *>{&j->w, &next->w}));
    EXPECT_EQ(worker_lines(), (std::vector<Line>{{ANDROID_LOG_WARN, "lights-worker",
                                                  "_schedule_work: 'lights' already scheduled"}}));
    cancel_work(q, &j->w);
    cancel_work(q, &next->w);
    release->open();
}

INSTANTIATE_TEST_SUITE_P(Table, AlreadyScheduled,
                         ::testing::Values(AlreadyCase{"PendingAgainAtOnce", 0, 0},
                                           AlreadyCase{"PendingAgainDelayed", 0, 500},
                                           AlreadyCase{"DelayedAgainAtOnce", 1000, 0},
                                           AlreadyCase{"DelayedAgainShorter", 1000, 20},
                                           AlreadyCase{"DelayedAgainLonger", 1000, 5000}),
                         [](const auto &p) { return std::string(p.param.label); });

TEST_F(Scheduling, StoppingQueueRefusesEvenAlreadyScheduledWorks)
{
    work_queue *q = start("lights");
    Job *holder;
    auto release = hold_worker(q, holder);
    Job *d = jobs.make("d");
    Job *idle = jobs.make("idle");
    ASSERT_EQ(schedule_delayed_work(q, &d->w, 1000), 0);
    ASSERT_EQ(work_queue_kill(q, 0), 0);
    EXPECT_EQ(schedule_work(q, &idle->w), -ENOSYS);
    EXPECT_EQ(schedule_delayed_work(q, &d->w, 5), -ENOSYS); // the queue's state is tested first
    EXPECT_EQ(worker_lines(),
              (std::vector<Line>{
                  {ANDROID_LOG_ERROR, "lights-worker",
                   "_schedule_work: 'idle' can't schedule, work queue 'lights' is dead"},
                  {ANDROID_LOG_ERROR, "lights-worker",
                   "_schedule_work: 'd' can't schedule, work queue 'lights' is dead"},
              }));
    release->open();
    ASSERT_TRUE(eventually([&] { return queue_state(q) == WQ_STATE_DEAD; }));
    pthread_join(q->thread, nullptr); // a stop without sync leaves the joining to us
    EXPECT_EQ(idle->runs() + d->runs(), 0);
    cancel_work(q, &d->w);
}

TEST_F(Scheduling, NamesReachLogLinesOnlyAsArguments)
{
    work_queue *dead = start("%n%s'q'");
    ASSERT_EQ(work_queue_kill(dead, 1), 0);
    Job *j = jobs.make("%s%n%d\"'");
    EXPECT_EQ(schedule_work(dead, &j->w), -ENOSYS);
    EXPECT_EQ(worker_lines(),
              (std::vector<Line>{{ANDROID_LOG_ERROR, "lights-worker",
                                  "_schedule_work: '%s%n%d\"'' can't schedule, work queue "
                                  "'%n%s'q'' is dead"}}));
}

TEST_F(Scheduling, IdleWorkMovesToAnotherQueue)
{
    work_queue *q1 = start("one");
    work_queue *q2 = start("two");
    Job *j = jobs.make("j");
    ASSERT_EQ(schedule_work(q1, &j->w), 0);
    ASSERT_TRUE(eventually([&] { return work_state(q1, &j->w) == WORK_STATE_IDLE; }));
    const pid_t first = j->ctx->last_tid.load();
    ASSERT_EQ(schedule_work(q2, &j->w), 0);
    ASSERT_TRUE(eventually([&] { return j->runs() == 2; }));
    EXPECT_NE(j->ctx->last_tid.load(), first);
    EXPECT_EQ(j->ctx->last_tid.load(), q2->tid);
}

// What a work whose callback is held on queue "one" has been through before another queue
// is asked to take it.
struct ElsewhereCase {
    const char *label;
    void (*before)(work_queue *one, work *w);
    int32_t state; // the work's state on "one" meanwhile
    int runs;      // how often it has run on "one" in the end
};

class RunningElsewhere : public QueueTest, public ::testing::WithParamInterface<ElsewhereCase> {};

TEST_P(RunningElsewhere, IsRefusedSoTheWorkNeverRunsOnTwoWorkers)
{
    const ElsewhereCase c = GetParam();
    work_queue *one = start("one");
    work_queue *two = start("two");
    Job *j;
    auto release = hold_worker(one, j);
    c.before(one, &j->w);
    log_capture::clear();

    for (const int32_t delay : {0, 50}) {
        EXPECT_EQ(schedule_delayed_work(two, &j->w, delay), -ENOSYS) << delay;
        EXPECT_EQ(work_state(one, &j->w), c.state);
    }
    EXPECT_EQ(two->pending.next, &two->pending);
    EXPECT_EQ(two->delayed.next, &two->delayed);
    const Line refused{ANDROID_LOG_ERROR, "lights-worker",
                       "_schedule_work: 'holder' can't schedule on 'two', running on another "
                       "work queue"};
    EXPECT_EQ(worker_lines(), (std::vector<Line>{refused, refused}));

    release->open();
    // The marker runs once "one" has finished with the work, including any run it was queued for.
    Job *marker = jobs.make("marker");
    ASSERT_EQ(schedule_delayed_work(one, &marker->w, 20), 0);
    ASSERT_TRUE(eventually([&] { return marker->runs() == 1; }));
    EXPECT_EQ(work_state(one, &j->w), WORK_STATE_IDLE);
    EXPECT_EQ(j->runs(), c.runs);
    // Idle again, it may go to any queue, and runs there.
    const int runs = j->runs();
    ASSERT_EQ(schedule_work(two, &j->w), 0);
    ASSERT_TRUE(eventually([&] { return j->runs() == runs + 1; }));
    EXPECT_EQ(j->ctx->last_tid.load(), two->tid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunningElsewhere,
    ::testing::Values(
        ElsewhereCase{"Running", [](work_queue *, work *) {}, WORK_STATE_RUNNING, 1},
        ElsewhereCase{"BeingCancelled", [](work_queue *one, work *w) { cancel_work(one, w); },
                      WORK_STATE_CANCELING, 1},
        ElsewhereCase{"QueuedAgainOnItsOwnQueue",
                      [](work_queue *one, work *w) { EXPECT_EQ(schedule_work(one, w), 0); },
                      WORK_STATE_PENDING, 2},
        ElsewhereCase{"QueuedAgainAndCancelled",
                      [](work_queue *one, work *w) {
                          EXPECT_EQ(schedule_work(one, w), 0);
                          cancel_work(one, w);
                      },
                      WORK_STATE_IDLE, 1}),
    [](const auto &p) { return std::string(p.param.label); });

} // namespace
