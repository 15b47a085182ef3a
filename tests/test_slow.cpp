// A callback that holds its worker too long: the warning line (its names, its time, its rate),
// the threshold per queue, the dump's mark on a callback still running past it, and a logger
// that answers the line by calling back into the library.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plinth.h"
#include "plinth.hpp"
#include "support/dump_text.h"
#include "support/helpers.h"
#include "support/log_capture.h"
#include "support/queue_fixture.h"

using namespace helpers;

namespace {

// The slow lines among what the worker logged, each with the milliseconds it gives.
struct SlowLine {
    std::string work, queue;
    long ran_ms, threshold_ms;
    std::string rest;
};

std::vector<SlowLine> slow_lines(const std::vector<log_capture::Line> &lines)
{
    std::vector<SlowLine> out;
    for (const log_capture::Line &l : lines) {
        char work[64], queue[64];
        long ran = 0, threshold = 0;
        int end = -1;
        if (sscanf(l.message.c_str(),
                   "worker: '%63[^']' on '%63[^']' ran %ld ms (slow: %ld ms or more)%n", work,
                   queue, &ran, &threshold, &end) != 4 ||
            end < 0)
            continue;
        EXPECT_EQ(l.priority, ANDROID_LOG_WARN) << l;
        out.push_back({work, queue, ran, threshold, l.message.substr(static_cast<size_t>(end))});
    }
    return out;
}

// Runs for at least `ms` of wall time, and returns how long it ran.
long sleep_at_least(long ms)
{
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// The coarse clock the worker reads moves by a tick: 10 ms at the coarsest kernel's HZ.
constexpr long kTickMs = 10;

class Slow : public QueueTest {};

TEST_F(Slow, ACallbackPastTheThresholdIsSaidWithItsNamesAndTimeOnceAMinute)
{
    work_queue *q = start("lights");
    ASSERT_EQ(work_queue_set_slow_ms(q, 20), 0);
    std::vector<long> took;  // each callback's own time
    std::vector<long> spans; // from the scheduling to the flush's return: the run lies within
    Job *poll = jobs.make("poll", [&](Job *) { took.push_back(sleep_at_least(60)); });
    const auto run = [&] {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(schedule_work(q, &poll->w), 0);
        flush_work(q, &poll->w);
        spans.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count()));
    };
    for (int i = 0; i < 3; i++)
        run();
    std::vector<SlowLine> said = slow_lines(log_capture::with_slow_lines());
    ASSERT_EQ(said.size(), 1u) << "three slow runs within a minute are one line";
    EXPECT_EQ(said[0].work, "poll");
    EXPECT_EQ(said[0].queue, "lights");
    EXPECT_EQ(said[0].threshold_ms, 20);
    EXPECT_EQ(said[0].rest, "");
    EXPECT_GE(said[0].ran_ms, took[0] - kTickMs);
    EXPECT_LE(said[0].ran_ms, spans[0] + kTickMs);

    // A threshold set again starts the minute anew: the next slow run is said at once, with the
    // two it did not say; and the one after a second setting has none to count.
    for (const char *rest : {"; 2 more since the last such line", ""}) {
        log_capture::clear();
        ASSERT_EQ(work_queue_set_slow_ms(q, 30), 0);
        run();
        said = slow_lines(log_capture::with_slow_lines());
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].threshold_ms, 30);
        EXPECT_EQ(said[0].rest, rest);
    }
}

// The run after a slow line is timed from when the line was said, not from the reading that
// ended the slow run: a logger that takes long (a second here) does not make the next run slow.
work_queue *dumped;
std::atomic<int> dumps{0};

void sleeping_logger(const struct __android_logger_data *data, const char *message)
{
    (void)data;
    if (strstr(message, "(slow: ") != nullptr)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST_F(Slow, TheRunAfterASlowLineIsTimedFromTheLine)
{
    work_queue *q = start("after");
    ASSERT_EQ(work_queue_set_slow_ms(q, 800), 0);
    Job *quick = jobs.make("quick");
    Job *slow = jobs.make("slow", [&](Job *) {
        EXPECT_EQ(schedule_work(q, &quick->w), 0); // right behind it, in the same drain
        sleep_at_least(850);
    });
    __android_log_set_logger(sleeping_logger);
    EXPECT_EQ(schedule_work(q, &slow->w), 0);
    EXPECT_TRUE(eventually([&] { return quick->runs() == 1; }));
    flush_work(q, &quick->w);
    log_capture::install();
    // Counted as slow, "quick" would show as one more in the next line.
    ASSERT_EQ(work_queue_set_slow_ms(q, 800), 0);
    ASSERT_EQ(schedule_work(q, &slow->w), 0);
    ASSERT_TRUE(eventually([&] { return quick->runs() == 2; }));
    flush_work(q, &quick->w);
    const std::vector<SlowLine> said = slow_lines(log_capture::with_slow_lines());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].work, "slow");
    EXPECT_EQ(said[0].rest, "");
}

// The threshold decides: none at all, one no run reaches, and the default of 100 ms, each on a
// queue of its own (the line is once a minute per queue).
TEST_F(Slow, NoLineUnderTheThresholdOrWithNone)
{
    const struct {
        const char *label;
        int32_t threshold_ms; // -1: the default
        long runs_ms;
        bool said;
    } cases[] = {
        {"off", 0, 60, false},
        {"above every run", INT32_MAX, 60, false},
        {"the default, reached", -1, 120, true},
    };
    for (const auto &c : cases) {
        log_capture::clear();
        work_queue *q = start(c.label);
        if (c.threshold_ms >= 0) {
            ASSERT_EQ(work_queue_set_slow_ms(q, c.threshold_ms), 0);
        }
        Job *j = jobs.make("job", [&](Job *) { sleep_at_least(c.runs_ms); });
        ASSERT_EQ(schedule_work(q, &j->w), 0);
        flush_work(q, &j->w);
        const std::vector<SlowLine> said = slow_lines(log_capture::with_slow_lines());
        EXPECT_EQ(said.size(), c.said ? 1u : 0u) << c.label;
        if (c.said && !said.empty()) {
            EXPECT_EQ(said[0].threshold_ms, 100) << c.label;
        }
    }
}

// A work that its callback queues again at once runs again at once, holding the worker all along:
// twenty short runs so are one run, as the dump counts them, timed from the first to the last.
TEST_F(Slow, AWorkRunAgainAtOnceIsOneRunFromItsFirstCallToItsLast)
{
    work_queue *q = start("again");
    ASSERT_EQ(work_queue_set_slow_ms(q, 150), 0);
    std::atomic<long> total{0};
    Job *j = jobs.make("again", [&](Job *self) {
        total += sleep_at_least(20);
        if (self->runs() < 20) {
            EXPECT_EQ(schedule_work(q, &self->w), 0);
        }
    });
    ASSERT_EQ(schedule_work(q, &j->w), 0);
    ASSERT_TRUE(eventually([&] { return j->runs() == 20; }));
    flush_work(q, &j->w);
    const std::vector<SlowLine> said = slow_lines(log_capture::with_slow_lines());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].work, "again");
    EXPECT_GE(said[0].ran_ms, total.load() - kTickMs);
}

TEST_F(Slow, TheDumpMarksACallbackStillRunningPastTheThreshold)
{
    const struct {
        int32_t threshold_ms;
        bool marked;
    } cases[] = {{20, true}, {INT32_MAX, false}, {0, false}};
    for (const auto &c : cases) {
        work_queue *q = start("held");
        ASSERT_EQ(work_queue_set_slow_ms(q, c.threshold_ms), 0);
        Job *holder = nullptr;
        auto release = hold_worker(q, holder);
        sleep_at_least(20 + 4 * kTickMs);
        const std::string text = dump_text(q);
        release->open();
        flush_work(q, &holder->w);
        const std::string marked =
            " ms (slow: " + std::to_string(c.threshold_ms) + " ms or more)\n";
        EXPECT_NE(text.find("  running: 'holder', for "), std::string::npos) << text;
        EXPECT_EQ(text.find(marked) != std::string::npos, c.marked) << text;
        EXPECT_EQ(text.find("(slow") != std::string::npos, c.marked) << text;
    }
}

TEST_F(Slow, TheThresholdIsRefusedWhereItCannotBeKept)
{
    Zeroed<work_queue> never;
    EXPECT_EQ(work_queue_set_slow_ms(never.get(), 50), -ENOSYS) << "never started";
    work_queue *q = start("set");
    EXPECT_EQ(work_queue_set_slow_ms(q, -1), -EINVAL);
    EXPECT_EQ(work_queue_set_slow_ms(q, INT32_MIN), -EINVAL);
    EXPECT_EQ(work_queue_set_slow_ms(q, 0), 0);
    ASSERT_EQ(work_queue_kill(q, 1), 0);
    EXPECT_EQ(work_queue_set_slow_ms(q, 50), -ENOSYS) << "dead";

    plinth::queue cpp("cpp");
    EXPECT_TRUE(cpp.set_slow_threshold(std::chrono::milliseconds(50)));
    EXPECT_FALSE(cpp.set_slow_threshold(std::chrono::milliseconds(-1)));
    EXPECT_EQ(cpp.counters().runs, 0u); // the counters' own cases are in test_counters.cpp
}

// The line is written with no mutex of the library held: a logger that dumps the queue when it
// sees it (as a service's logger might call back in) must not hang the worker.

void dumping_logger(const struct __android_logger_data *data, const char *message)
{
    (void)data;
    if (dumped == nullptr || strstr(message, "(slow: ") == nullptr)
        return;
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (work_queue_dump(dumped, fd) == 0)
        dumps++;
    close(fd);
}

TEST_F(Slow, ALoggerThatDumpsTheQueueOnTheLineDoesNotHangTheWorker)
{
    work_queue *q = start("logged");
    ASSERT_EQ(work_queue_set_slow_ms(q, 10), 0);
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        if (!eventually([&] { return done.load(); }, std::chrono::seconds(30))) {
            fprintf(stderr, "FAIL: the worker did not come back from its slow line within 30 s: "
                            "it logs with the queue's mutex held\n");
            _exit(1);
        }
    });
    dumped = q;
    dumps = 0;
    __android_log_set_logger(dumping_logger);
    Job *j = jobs.make("slow", [](Job *) { sleep_at_least(40); });
    EXPECT_EQ(schedule_work(q, &j->w), 0);
    flush_work(q, &j->w);
    log_capture::install();
    dumped = nullptr;
    done = true;
    watchdog.join();
    EXPECT_EQ(dumps.load(), 1);
}

} // namespace
