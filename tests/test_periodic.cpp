// Periodic works that keep their period (schedule_periodic_work, work_ref::reschedule_every), and
// worker threads named after their queues. Deadlines are read from the library's own records
// (`expire_ns`): each one must be the one before it plus the period, to the nanosecond, whatever
// each run's lateness and length, so no case asserts a speed.

#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <plinth.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/proc.h"
#include "support/queue_fixture.h"

using namespace helpers;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMs = 1000000;

// The queue's clock, as the library reads it.
int64_t queue_clock_ns(uint32_t flags)
{
    return clock_ns((flags & WQ_FLAG_WAKE_ALARM) ? CLOCK_BOOTTIME : CLOCK_MONOTONIC);
}

// One run as the callback saw it: the deadline it ran for, and the deadline it left, with the
// queue's clock just before and just after it rescheduled.
struct Tick {
    int64_t deadline;
    int64_t next;
    int64_t before;
    int64_t after;
    int32_t rc;
};

// The next deadline a run left keeps the period's phase: its own deadline plus one period, or,
// when the run came back more than a period late (a loaded machine, a long callback), plus the
// whole periods that were already past as it rescheduled, and not one more. So a late run is
// never read as a fault, and a deadline counted from "now" or rounded is.
::testing::AssertionResult kept_phase(const Tick &t, int64_t period_ns)
{
    const int64_t gap = t.next - t.deadline;
    if (gap < period_ns || gap % period_ns != 0)
        return ::testing::AssertionFailure()
               << "next deadline " << gap << " ns after the last, period " << period_ns;
    if (gap > period_ns && t.next - period_ns > t.after)
        return ::testing::AssertionFailure()
               << "skipped a deadline still ahead: " << (t.next - period_ns - t.after)
               << " ns ahead as it rescheduled";
    return ::testing::AssertionSuccess();
}

// Both ways a worker sleeps: on its condition variable, and on a wake alarm.
class Periodic : public QueueTest, public ::testing::WithParamInterface<uint32_t> {
  protected:
    // Runs a work `runs` times, rescheduling it with schedule_periodic_work(period_ms) after
    // `stall(i)` of its own time in run i, and returns what each run saw.
    std::vector<Tick> run_ticks(int runs, int32_t period_ms, int32_t first_delay_ms,
                                const std::function<std::chrono::milliseconds(int)> &stall)
    {
        const uint32_t flags = GetParam();
        work_queue *q = start("periodic", flags);
        std::mutex mu;
        std::vector<Tick> seen;
        Job *j = jobs.make("tick", [&](Job *job) {
            Tick r{};
            r.deadline = work_expire(q, &job->w);
            const int i = [&] {
                std::lock_guard<std::mutex> g(mu);
                return static_cast<int>(seen.size());
            }();
            std::this_thread::sleep_for(stall(i));
            r.before = queue_clock_ns(flags);
            r.rc = i + 1 < runs ? schedule_periodic_work(q, &job->w, period_ms) : 0;
            r.after = queue_clock_ns(flags);
            r.next = work_expire(q, &job->w);
            std::lock_guard<std::mutex> g(mu);
            seen.push_back(r);
        });
        EXPECT_EQ(schedule_delayed_work(q, &j->w, first_delay_ms), 0);
        EXPECT_TRUE(eventually(
            [&] {
                std::lock_guard<std::mutex> g(mu);
                return static_cast<int>(seen.size()) == runs &&
                       work_state(q, &j->w) == WORK_STATE_IDLE;
            },
            std::chrono::seconds(30)));
        EXPECT_EQ(worker_lines(), std::vector<log_capture::Line>{})
            << "nothing to say, and no alarm refused";
        std::lock_guard<std::mutex> g(mu);
        return seen;
    }
};

// Each deadline is the previous one plus the period, exactly: a run that came late, or ran long,
// shifts none of the ones after it, and no rounding adds up over many periods. A run that a
// loaded machine held back by more than a period skips in phase, which is the contract too.
TEST_P(Periodic, EachDeadlineIsThePreviousPlusThePeriod)
{
    const int32_t period = 20;
    const auto runs = run_ticks(40, period, 50, [](int i) {
        // Tick 3 comes back late by most of a period; run 7 by a little.
        return i == 3 ? 15ms : i == 7 ? 3ms : 0ms;
    });
    ASSERT_EQ(runs.size(), 40u);
    for (size_t i = 0; i + 1 < runs.size(); i++) {
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(runs[i].rc, 0);
        EXPECT_TRUE(kept_phase(runs[i], period * kMs));
        EXPECT_EQ(runs[i + 1].deadline, runs[i].next) << "ran for another deadline";
    }
    EXPECT_EQ((runs.back().deadline - runs.front().deadline) % (period * kMs), 0)
        << "the phase drifted";
}

// A run that comes back more than a whole period late skips the periods it missed: its next
// deadline is the first one still ahead on the original phase, and the ones after keep it.
TEST_P(Periodic, ARunMoreThanAPeriodLateSkipsToTheNextDeadlineInPhase)
{
    const int32_t period = 100;
    const auto runs = run_ticks(5, period, 50, [](int i) { return i == 1 ? 250ms : 0ms; });
    ASSERT_EQ(runs.size(), 5u);
    const Tick &late = runs[1];
    const int64_t gap = late.next - late.deadline;
    EXPECT_EQ(gap % (period * kMs), 0) << "off the phase by " << gap % (period * kMs) << " ns";
    EXPECT_GT(late.next, late.before) << "a deadline already past";
    EXPECT_LE(late.next - period * kMs, late.after) << "skipped a deadline still ahead";
    EXPECT_GE(gap, 3 * period * kMs) << "250 ms of a 100 ms period: two deadlines were missed";
    for (size_t i = 2; i + 1 < runs.size(); i++)
        EXPECT_TRUE(kept_phase(runs[i], period * kMs)) << "run " << i;
}

// A run of a work queued at once has no deadline: its next one counts from the call. Periods
// below 10 ms are raised to 10, as delays are.
TEST_P(Periodic, AWorkQueuedAtOnceCountsFromTheCall)
{
    const uint32_t flags = GetParam();
    work_queue *q = start("periodic", flags);
    struct Case {
        int32_t period_ms;
        int64_t want_ns;
    };
    for (const Case &c :
         {Case{30, 30 * kMs}, Case{1, 10 * kMs}, Case{0, 10 * kMs}, Case{-5, 10 * kMs}}) {
        SCOPED_TRACE(c.period_ms);
        Tick r{};
        Latch ran;
        Job *j = jobs.make("once", [&](Job *job) {
            r.deadline = work_expire(q, &job->w);
            r.before = queue_clock_ns(flags);
            r.rc = schedule_periodic_work(q, &job->w, c.period_ms);
            r.after = queue_clock_ns(flags);
            r.next = work_expire(q, &job->w);
            cancel_work(q, &job->w);
            ran.open();
        });
        ASSERT_EQ(schedule_work(q, &j->w), 0);
        ran.wait();
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.deadline, 0);
        EXPECT_GE(r.next, r.before + c.want_ns);
        EXPECT_LE(r.next, r.after + c.want_ns);
    }
}

// What the helper answers is what scheduling answers: a work being cancelled is dropped (0, no
// deadline moved), a stopped queue refuses (-38, its line).
TEST_P(Periodic, RefusalsAndCancelsAreScheduling)
{
    const uint32_t flags = GetParam();
    work_queue *q = start("periodic", flags);
    int32_t cancelled_rc = -1, cancelled_state = -1;
    Latch ran;
    Job *j = jobs.make("cancelled", [&](Job *job) {
        cancel_work(q, &job->w);
        cancelled_rc = schedule_periodic_work(q, &job->w, 20);
        cancelled_state = work_state(q, &job->w);
        ran.open();
    });
    ASSERT_EQ(schedule_delayed_work(q, &j->w, 10), 0);
    ran.wait();
    EXPECT_EQ(cancelled_rc, 0);
    EXPECT_EQ(cancelled_state, WORK_STATE_CANCELING);
    EXPECT_TRUE(eventually([&] { return work_state(q, &j->w) == WORK_STATE_IDLE; }));

    ASSERT_EQ(work_queue_kill(q, 1), 0);
    Job *k = jobs.make("late");
    log_capture::clear();
    EXPECT_EQ(schedule_periodic_work(q, &k->w, 20), -38);
    EXPECT_EQ(work_state(q, &k->w), WORK_STATE_IDLE);
    ASSERT_EQ(worker_lines().size(), 1u);
    EXPECT_EQ(worker_lines()[0].message,
              "_schedule_work: 'late' can't schedule, work queue 'periodic' is dead");
}

// The base a period is kept from is the work's last deadline, as its record holds it. One that
// no deadline of this queue's clock can have been (a deadline still ahead beyond the window a
// run may start early in, a negative one, garbage near INT64_MAX in a record that was not
// zero-filled) counts from now, as a work queued at once does, and no sum overflows (UBSan
// builds trap on one). A base the clock has passed keeps its phase, to the nanosecond.
TEST_P(Periodic, ABaseNoPassedDeadlineCouldBeCountsFromNow)
{
    const uint32_t flags = GetParam();
    work_queue *q = start("periodic", flags);
    constexpr int64_t kPeriod = 500 * kMs;
    struct Case {
        const char *label;
        std::function<int64_t(int64_t now)> base;
        std::function<int64_t(int64_t base)> kept; // null: counted from now
    };
    const Case cases[] = {
        {"none", [](int64_t) { return int64_t{0}; }, nullptr},
        {"minus one", [](int64_t) { return int64_t{-1}; }, nullptr},
        {"the most negative", [](int64_t) { return INT64_MIN; }, nullptr},
        {"an hour ahead", [](int64_t now) { return now + 3600 * 1000 * kMs; }, nullptr},
        {"INT64_MAX", [](int64_t) { return INT64_MAX; }, nullptr},
        {"near INT64_MAX", [](int64_t) { return INT64_MAX - kPeriod / 2; }, nullptr},
        {"just ahead, as a run that started early sees it",
         [](int64_t now) { return now + 5 * kMs; }, [](int64_t b) { return b + kPeriod; }},
        {"two and a half periods past", [](int64_t now) { return now - 5 * kPeriod / 2; },
         [](int64_t b) { return b + 3 * kPeriod; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Job *j = jobs.make("kept");
        const int64_t base = c.base(queue_clock_ns(flags));
        j->w.expire_ns = base; // an idle work's record, as a caller may leave it
        const int64_t before = queue_clock_ns(flags);
        ASSERT_EQ(schedule_periodic_work(q, &j->w, 500), 0);
        const int64_t after = queue_clock_ns(flags);
        const int64_t next = work_expire(q, &j->w);
        if (c.kept) {
            EXPECT_EQ(next, c.kept(base));
        } else {
            EXPECT_GE(next, before + kPeriod);
            EXPECT_LE(next, after + kPeriod);
        }
        cancel_work(q, &j->w);
    }
    EXPECT_EQ(worker_lines(), std::vector<log_capture::Line>{});
}

// A work whose last deadline was taken on a wake-alarm queue (CLOCK_BOOTTIME), kept from
// another thread on a plain queue (CLOCK_MONOTONIC): the base is of another clock, and ahead by
// all the time spent suspended. Shown in a time namespace whose CLOCK_BOOTTIME runs an hour
// ahead: the period counts from now.
TEST(PeriodicClocks, ADeadlineOfTheBootClockIsNotKeptOnAPlainQueue)
{
    EXPECT_CHILD_OK(in_time_namespace(3600, [](ChildChecks &c) {
        Zeroed<work_queue> alarm, plain;
        if (!c.check(work_queue_init(alarm.get(), "alarm", WQ_FLAG_WAKE_ALARM) == 0 &&
                         work_queue_init(plain.get(), "plain", 0) == 0,
                     "the queues did not start"))
            return;
        Jobs jobs;
        Job *j = jobs.make("moved");
        c.check(schedule_delayed_work(alarm.get(), &j->w, 10) == 0, "scheduling refused");
        c.check(eventually([&] {
                    return j->runs() == 1 && work_state(alarm.get(), &j->w) == WORK_STATE_IDLE;
                }),
                "the work did not run on the alarm queue");
        const int64_t boot_deadline = work_expire(alarm.get(), &j->w);
        c.check(boot_deadline > clock_ns(CLOCK_MONOTONIC) + 3000 * 1000 * kMs,
                "the boot clock is not an hour ahead here");
        const int64_t before = clock_ns(CLOCK_MONOTONIC);
        c.check(schedule_periodic_work(plain.get(), &j->w, 500) == 0, "scheduling refused");
        const int64_t after = clock_ns(CLOCK_MONOTONIC);
        const int64_t next = work_expire(plain.get(), &j->w);
        c.check(next >= before + 500 * kMs && next <= after + 500 * kMs,
                "due in " + std::to_string((next - after) / kMs) + " ms, not in 500");
        cancel_work(plain.get(), &j->w);
        work_queue_kill(alarm.get(), 1);
        work_queue_kill(plain.get(), 1);
    }));
}

// A thread's state letter and its voluntary context switches so far.
std::pair<char, long> sched_of(pid_t tid)
{
    return {proc::state(tid), proc::voluntary_switches(tid)};
}

// Called from another thread, the deadline kept is the one the worker is woken for: it lies
// earlier than now + period, and a worker woken for now + period (and not again once the
// deadline moved) sleeps through it. Judged by the worker, not by a time: once the kept
// deadline is 200 ms past with the work not yet run, the worker must not be asleep and stay so
// (a loaded machine can keep a woken worker from running, never put it back to sleep).
TEST_P(Periodic, FromAnotherThreadTheWorkerWakesForTheKeptDeadline)
{
    const uint32_t flags = GetParam();
    work_queue *q = start("periodic", flags);
    constexpr int64_t kPeriodMs = 1000;
    std::atomic<int> runs{0};
    Job *j = jobs.make("tick", [&](Job *) { runs++; });
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(schedule_delayed_work(q, &j->w, 20), 0);
        ASSERT_TRUE(eventually(
            [&] { return runs == 2 * round + 1 && work_state(q, &j->w) == WORK_STATE_IDLE; }));
        const int64_t last = work_expire(q, &j->w);
        // Called when the next deadline in phase is 50 ms ahead.
        const int64_t call_at = last + (kPeriodMs - 50) * kMs;
        while (queue_clock_ns(flags) < call_at)
            std::this_thread::sleep_for(std::chrono::nanoseconds(call_at - queue_clock_ns(flags)));
        Tick t{};
        t.deadline = last;
        t.before = queue_clock_ns(flags);
        t.rc = schedule_periodic_work(q, &j->w, static_cast<int32_t>(kPeriodMs));
        t.after = queue_clock_ns(flags);
        t.next = work_expire(q, &j->w);
        ASSERT_EQ(t.rc, 0);
        EXPECT_TRUE(kept_phase(t, kPeriodMs * kMs));
        const pid_t worker = q->tid;
        bool slept_through = false;
        EXPECT_TRUE(eventually(
            [&] {
                if (runs == 2 * round + 2)
                    return true;
                if (queue_clock_ns(flags) < t.next + 200 * kMs)
                    return false;
                const auto first = sched_of(worker);
                std::this_thread::sleep_for(100ms);
                const auto second = sched_of(worker);
                slept_through = runs == 2 * round + 1 && first.first == 'S' &&
                                second.first == 'S' && first.second == second.second;
                return slept_through;
            },
            std::chrono::seconds(20)));
        ASSERT_FALSE(slept_through)
            << "the worker sleeps with its work " << (queue_clock_ns(flags) - t.next) / kMs
            << " ms past its deadline";
        ASSERT_TRUE(eventually([&] { return work_state(q, &j->w) == WORK_STATE_IDLE; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, Periodic, ::testing::Values(0u, WQ_FLAG_WAKE_ALARM),
                         [](const ::testing::TestParamInfo<uint32_t> &p) {
                             return p.param ? std::string("WakeAlarm") : std::string("Plain");
                         });

// The C++ form keeps the period too; a period that is not whole milliseconds is rounded up.
TEST(PeriodicCpp, RescheduleEveryKeepsThePeriod)
{
    plinth::queue q{"periodic"};
    ASSERT_TRUE(q.valid());
    std::mutex mu;
    std::vector<Tick> ticks;
    plinth::work tick{"tick", [&](plinth::work_ref self) {
                          std::lock_guard<std::mutex> g(mu);
                          Tick t{};
                          t.deadline = work_expire(q.native(), self.base().native());
                          if (ticks.size() == 2)
                              std::this_thread::sleep_for(12ms);
                          if (ticks.size() < 19) {
                              t.before = queue_clock_ns(0);
                              t.rc = static_cast<int32_t>(
                                  self.reschedule_every(std::chrono::microseconds(14500)));
                              t.after = queue_clock_ns(0);
                              t.next = work_expire(q.native(), self.base().native());
                          }
                          ticks.push_back(t);
                      }};
    ASSERT_EQ(q.schedule(tick, 20ms), plinth::schedule_result::ok);
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> g(mu);
            return ticks.size() == 20;
        },
        std::chrono::seconds(30)));
    std::lock_guard<std::mutex> g(mu);
    for (size_t i = 0; i + 1 < ticks.size(); i++) {
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(ticks[i].rc, static_cast<int32_t>(plinth::schedule_result::ok));
        EXPECT_TRUE(kept_phase(ticks[i], 15 * kMs));
        EXPECT_EQ(ticks[i + 1].deadline, ticks[i].next) << "ran for another deadline";
    }
}

// Each worker is named after its queue, cut to the 15 bytes the kernel keeps; a queue without a
// name leaves its worker the process's name.
TEST_P(Periodic, EachWorkerCarriesItsQueuesName)
{
    std::ifstream self("/proc/self/comm");
    std::string process;
    std::getline(self, process);
    struct Case {
        const char *name;
        std::string want;
    };
    const Case cases[] = {
        {"lights", "lights"},
        {"a-queue-name-of-31-characters!!", "a-queue-name-of"},
        {"exactly15-bytes", "exactly15-bytes"},
        {"", process},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        work_queue *q = start(c.name, GetParam());
        ASSERT_TRUE(eventually([&] {
            pthread_mutex_lock(&q->lock);
            const pid_t tid = q->tid;
            pthread_mutex_unlock(&q->lock);
            return tid != 0;
        }));
        EXPECT_EQ(proc::comm(q->tid), c.want);
    }
    EXPECT_EQ(proc::comm(gettid()), process) << "the caller's own name changed";
}

} // namespace
