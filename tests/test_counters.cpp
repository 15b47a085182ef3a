// What a queue has done (work_queue_read_counters, and the dump's lines of the same): runs and
// their time, lateness of due works, the worker's wake-ups by cause, the wake lock's holds, each
// checked against a load the case drives, by what a loaded machine cannot change (counts exact,
// times bounded below by what the case itself waited).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "plinth.h"
#include "support/dump_text.h"
#include "support/helpers.h"
#include "support/queue_fixture.h"
#include "work_queue/counters.h"

using namespace helpers;

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kTickNs = 10 * kMs; // the coarse clock's tick at the coarsest HZ

work_queue_counters read(work_queue *q)
{
    work_queue_counters c;
    memset(&c, 0xa5, sizeof(c));
    EXPECT_EQ(work_queue_read_counters(q, &c), 0);
    return c;
}

int64_t since_ns(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                t)
        .count();
}

class Counters : public QueueTest {};

// Five runs of two works, a flush after each (a flush's own work is no run), and one work that
// runs five times over, queued again at once by its callback: one run, as the dump counts it. The
// slow work sleeps 300 ms, far past what a loaded machine stretches the quick one to.
TEST_F(Counters, RunsAreCountedWithTheirTimeAndTheLongest)
{
    work_queue *q = start("counted");
    ASSERT_EQ(work_queue_set_slow_ms(q, 30), 0);
    Job *slow = jobs.make(
        "slow", [](Job *) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    Job *quick = jobs.make("quick");
    for (Job *j : {slow, quick, slow, quick, slow}) {
        ASSERT_EQ(schedule_work(q, &j->w), 0);
        flush_work(q, &j->w);
    }
    work_queue_counters c = read(q);
    EXPECT_EQ(c.runs, 5u);
    EXPECT_GE(c.run_time_ns, 3 * (300 * kMs - kTickNs));
    EXPECT_GE(c.run_longest_ns, 300 * kMs - kTickNs);
    EXPECT_LE(c.run_longest_ns, c.run_time_ns);
    EXPECT_STREQ(c.run_longest, "slow");
    // The three slow ones at least, each said or counted (one line a minute); a loaded machine
    // may stretch a quick one too.
    EXPECT_GE(c.slow_runs, 3u);
    EXPECT_LE(c.slow_runs, 5u);

    Job *again = jobs.make("again", [q](Job *self) {
        if (self->runs() < 5) {
            EXPECT_EQ(schedule_work(q, &self->w), 0);
        }
    });
    ASSERT_EQ(schedule_work(q, &again->w), 0);
    ASSERT_TRUE(eventually([&] { return again->runs() == 5; }));
    flush_work(q, &again->w);
    c = read(q);
    EXPECT_EQ(c.runs, 6u);

    const std::string text = dump_text(q);
    EXPECT_NE(text.find("\n  runs: 6, "), std::string::npos) << text;
    EXPECT_NE(text.find(" ('slow'), "), std::string::npos) << text;
}

// Each lateness falls in its bucket: early (taken within the 10 ms window before its deadline),
// then under 1, 10, 100 ms, 1 s, and beyond; the latest is kept.
TEST(CountersBuckets, EachLatenessFallsInItsBucket)
{
    const struct {
        int64_t late_ns;
        int bucket;
    } cases[] = {
        {-9 * kMs, 0},   {-1, 0},
        {0, 1},          {kMs - 1, 1},
        {kMs, 2},        {10 * kMs - 1, 2},
        {10 * kMs, 3},   {100 * kMs - 1, 3},
        {100 * kMs, 4},  {1000 * kMs - 1, 4},
        {1000 * kMs, 5}, {INT64_MAX, 5},
    };
    for (const auto &c : cases) {
        plinth::queue_home h{};
        plinth::count_due(&h, c.late_ns);
        EXPECT_EQ(h.counters.due, 1u) << c.late_ns;
        EXPECT_EQ(h.counters.due_latest_ns, c.late_ns);
        for (int b = 0; b < WORK_QUEUE_LATE_BUCKETS; b++)
            EXPECT_EQ(h.counters.due_late[b], b == c.bucket ? 1u : 0u)
                << c.late_ns << " in bucket " << b;
    }
    // The latest of several, an early one first.
    plinth::queue_home h{};
    for (int64_t late : {-5 * kMs, 3 * kMs, kMs})
        plinth::count_due(&h, late);
    EXPECT_EQ(h.counters.due, 3u);
    EXPECT_EQ(h.counters.due_latest_ns, 3 * kMs);
}

// A delayed work whose deadline passes while a callback holds the worker is taken that late.
TEST_F(Counters, AWorkDueWhileTheWorkerIsHeldIsCountedThatLate)
{
    work_queue *q = start("late");
    ASSERT_EQ(work_queue_set_slow_ms(q, 0), 0);
    Job *holder = nullptr;
    auto release = hold_worker(q, holder);
    Job *due = jobs.make("due");
    ASSERT_EQ(schedule_delayed_work(q, &due->w, 20), 0);
    const auto scheduled = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(170));
    const int64_t held_past = since_ns(scheduled) - 20 * kMs;
    release->open();
    ASSERT_TRUE(eventually([&] { return due->runs() == 1; }));
    flush_work(q, &due->w);
    const work_queue_counters c = read(q);
    EXPECT_EQ(c.due, 1u);
    EXPECT_GE(c.due_latest_ns, held_past);
    EXPECT_EQ(c.due_late[4] + c.due_late[5], 1u) << "150 ms late or more";
}

// The worker's wake-ups, by what ended each sleep: its deadline, a call from another thread, a
// watched descriptor. On both ways to sleep.
TEST_F(Counters, WakeUpsAreCountedByCause)
{
    for (const uint32_t flags : {0u, static_cast<uint32_t>(WQ_FLAG_WATCH)}) {
        SCOPED_TRACE(flags);
        work_queue *q = start("woken", flags);
        Job *timed = jobs.make("timed");
        ASSERT_EQ(schedule_delayed_work(q, &timed->w, 30), 0);
        ASSERT_TRUE(eventually([&] { return timed->runs() == 1; }));
        flush_work(q, &timed->w);
        EXPECT_GE(read(q).woken_by_timer, 1u);

        // A call rings a sleeping worker; one that finds it awake rings nobody, so try until a
        // scheduling has found it asleep.
        Job *called = jobs.make("called");
        EXPECT_TRUE(eventually([&] {
            EXPECT_EQ(schedule_work(q, &called->w), 0);
            flush_work(q, &called->w);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return read(q).woken_by_call >= 1;
        }));

        if (flags & WQ_FLAG_WATCH) {
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            struct Counted {
                work_watch watch;
                std::atomic<int> seen;
            };
            static Counted counted;
            counted.seen = 0;
            work_watch_init(&counted.watch, "pipe", [](work_watch *w) {
                char b;
                (void)!::read(w->fd, &b, 1);
                PLINTH_CONTAINER_OF(w, Counted, watch)->seen.fetch_add(1);
            });
            ASSERT_EQ(work_watch_start(q, &counted.watch, fds[0], WORK_WATCH_IN), 0);
            ASSERT_EQ(write(fds[1], "x", 1), 1);
            EXPECT_TRUE(eventually([&] { return counted.seen.load() == 1; }));
            work_watch_stop(q, &counted.watch);
            close(fds[0]);
            close(fds[1]);
            EXPECT_GE(read(q).woken_by_watch, 1u);
        }
        const work_queue_counters c = read(q);
        EXPECT_LE(c.woken_by_timer, c.wakeups);
        EXPECT_LE(c.woken_by_call, c.wakeups);
        EXPECT_LE(c.woken_by_watch, c.wakeups);
        if (!(flags & WQ_FLAG_WATCH)) {
            EXPECT_EQ(c.woken_by_watch, 0u);
        }
    }
}

// A hold of the wake lock runs from the first acquire to the release as the worker goes idle:
// counted as it begins, timed as it ends, shown while it lasts. Counted whether or not the
// kernel's files took the writes.
TEST_F(Counters, TheWakeLockHoldsAreCountedAndTimed)
{
    work_queue *q = start("holds", WQ_FLAG_WAKE_LOCK);
    ASSERT_TRUE(eventually([&] { return read(q).lock_held_since_ns == 0; }));
    EXPECT_EQ(read(q).lock_holds, 0u) << "the worker's first release ends no hold";
    Job *holder = nullptr;
    auto release = hold_worker(q, holder);
    const auto entered = std::chrono::steady_clock::now();
    // Another scheduling from this thread while the lock is held: an acquire, no new hold.
    Job *more = jobs.make("more");
    ASSERT_EQ(schedule_work(q, &more->w), 0);
    work_queue_counters c = read(q);
    EXPECT_EQ(c.lock_holds, 1u);
    EXPECT_GE(c.lock_acquires, 2u);
    EXPECT_NE(c.lock_held_since_ns, 0);
    EXPECT_LE(c.lock_held_since_ns, clock_ns(CLOCK_BOOTTIME));
    const std::string text = dump_text(q);
    EXPECT_NE(text.find("\n  wake lock holds: 1 ("), std::string::npos) << text;
    EXPECT_NE(text.find("; held now for "), std::string::npos) << text;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const int64_t held_at_least = since_ns(entered);
    release->open();
    ASSERT_TRUE(eventually([&] { return read(q).lock_held_since_ns == 0; }));
    c = read(q);
    EXPECT_EQ(c.lock_holds, 1u);
    EXPECT_GE(c.lock_held_ns, held_at_least);
    EXPECT_EQ(c.lock_longest_ns, c.lock_held_ns);
    EXPECT_NE(dump_text(q).find("; not held now\n"), std::string::npos);
}

// A record started again starts from 0; a queue that is not alive has none to give.
TEST_F(Counters, StartAtZeroAndAreRefusedWithoutAQueue)
{
    Zeroed<work_queue> never;
    work_queue_counters c;
    memset(&c, 0xa5, sizeof(c));
    EXPECT_EQ(work_queue_read_counters(never.get(), &c), -ENOSYS);
    EXPECT_EQ(c.runs, 0u) << "zero-filled when refused";

    work_queue *q = start("again", WQ_FLAG_WAKE_LOCK);
    Job *j = jobs.make("j");
    ASSERT_EQ(schedule_work(q, &j->w), 0);
    flush_work(q, &j->w);
    EXPECT_EQ(read(q).runs, 1u);
    ASSERT_EQ(work_queue_kill(q, 1), 0);
    EXPECT_EQ(work_queue_read_counters(q, &c), -ENOSYS) << "dead";
    ASSERT_EQ(work_queue_init(q, "again", WQ_FLAG_WAKE_LOCK), 0);
    c = read(q);
    EXPECT_EQ(c.runs, 0u);
    EXPECT_EQ(c.due, 0u);
    EXPECT_EQ(c.lock_holds, 0u);
    EXPECT_EQ(c.run_longest[0], '\0');
    // Homes are taken in turn: after as many starts as there are homes, the record is given the
    // first queue's home again, which must hold nothing of it.
    ASSERT_EQ(work_queue_kill(q, 1), 0);
    for (int i = 0; i < 4096; i++) {
        ASSERT_EQ(work_queue_init(q, "again", 0), 0);
        c = read(q);
        ASSERT_EQ(c.runs, 0u) << "start " << i;
        ASSERT_EQ(work_queue_kill(q, 1), 0);
    }
    ASSERT_EQ(work_queue_init(q, "again", 0), 0);
}

} // namespace
