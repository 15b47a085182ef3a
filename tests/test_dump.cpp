// work_queue_dump: what a service prints of a queue. The snapshot must be right about each list
// and the running work, bounded, consistent, allocation-free, and written without a mutex held.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plinth.h"
#include "support/alloc_count.h"
#include "support/helpers.h"
#include "support/proc.h"
#include "support/queue_fixture.h"
#include "support/thread_faults.h"

using namespace helpers;

namespace {

constexpr int64_t kMs = 1000000;

struct Pipe {
    int r = -1, w = -1;
    Pipe() { EXPECT_EQ(pipe2(&r, O_CLOEXEC), 0); }
    ~Pipe()
    {
        if (r >= 0)
            close(r);
        if (w >= 0)
            close(w);
    }
    std::string drain()
    {
        close(w);
        w = -1;
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(r, buf, sizeof(buf))) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

// The dump's lines, and the one result.
struct Dump {
    int32_t ret;
    std::vector<std::string> lines;
};

Dump dump(work_queue *q)
{
    Pipe p;
    Dump d;
    d.ret = work_queue_dump(q, p.w);
    std::istringstream in(p.drain());
    for (std::string line; std::getline(in, line);)
        d.lines.push_back(line);
    return d;
}

// The number between `before` and `after` that make up the whole line; fails the case when the
// line is not of that form.
long long number_in(const std::string &line, const std::string &before, const std::string &after)
{
    const bool framed = line.size() > before.size() + after.size() && line.rfind(before, 0) == 0 &&
                        line.compare(line.size() - after.size(), after.size(), after) == 0;
    const std::string middle =
        framed ? line.substr(before.size(), line.size() - before.size() - after.size()) : "";
    char *end = nullptr;
    const long long n = strtoll(middle.c_str(), &end, 10);
    if (!framed || middle.empty() || *end != '\0') {
        ADD_FAILURE() << "'" << line << "' is not '" << before << "<number>" << after << "'";
        return -1;
    }
    return n;
}

// A job that holds the worker in its callback until released; gone only once the callback has
// returned, as its latches live here.
struct Holder {
    work_queue *q;
    Latch entered, release;
    Job *job;
    Holder(work_queue *queue, Jobs &jobs, const char *name)
        : q(queue), job(jobs.make(name, [this](Job *) {
              entered.open();
              release.wait();
          }))
    {
    }
    ~Holder()
    {
        release.open();
        cancel_work_sync(q, &job->w);
    }
};

class WorkQueueDump : public QueueTest {};

TEST_F(WorkQueueDump, ShowsTheRunningWorkAndEachListInOrder)
{
    work_queue *q = start("dumped");
    Holder h(q, jobs, "holder");
    Job *due = jobs.make("due");
    Job *now = jobs.make("at\nonce"); // a name that would break a line
    Job *soon = jobs.make("soon");
    Job *later = jobs.make("later");

    // Both delayed works come due on one scan: "holder" runs first, "due" waits its turn on
    // `pending`, still marked delayed. They are scheduled while a gate holds the worker, so that
    // a loaded machine cannot let the worker scan between the two.
    Holder gate(q, jobs, "gate");
    ASSERT_EQ(schedule_work(q, &gate.job->w), 0);
    gate.entered.wait();
    const int64_t scheduled = clock_ns(CLOCK_MONOTONIC);
    ASSERT_EQ(schedule_delayed_work(q, &h.job->w, 10), 0);
    ASSERT_EQ(schedule_delayed_work(q, &due->w, 10), 0);
    gate.release.open();
    h.entered.wait();
    const int64_t taken = clock_ns(CLOCK_MONOTONIC);
    ASSERT_EQ(schedule_work(q, &now->w), 0);
    ASSERT_EQ(schedule_delayed_work(q, &soon->w, 600000), 0);
    ASSERT_EQ(schedule_delayed_work(q, &later->w, 900000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));

    const Dump d = dump(q);
    const int64_t dumped = clock_ns(CLOCK_MONOTONIC);
    const int64_t elapsed_ms = (dumped - taken) / kMs;
    h.release.open();
    EXPECT_EQ(d.ret, 0);
    ASSERT_EQ(d.lines.size(), 14u) << ::testing::PrintToString(d.lines);
    EXPECT_EQ(d.lines[0], "work queue 'dumped': alive");
    EXPECT_EQ(d.lines[1], "  flags: 0x0");
    EXPECT_EQ(d.lines[2], "  sleeps on: its condition variable");
    EXPECT_EQ(d.lines[3], "  worker: thread " + std::to_string(q->tid));
    // Taken before `taken` was read, so at least the 60 ms slept since, less the coarse clock's
    // tick; and after `scheduled`, so no longer than everything since (a loaded machine may wake
    // this thread long after the take).
    const long long ran = number_in(d.lines[4], "  running: 'holder', for ", " ms");
    EXPECT_GE(ran, 60 - 10);
    EXPECT_LE(ran, (dumped - scheduled) / kMs + 10);
    // The counters (their own cases are in test_counters.cpp): the gate's run, both due works.
    EXPECT_EQ(d.lines[5].rfind("  runs: 1, ", 0), 0u) << d.lines[5];
    EXPECT_NE(d.lines[5].find(" ('gate'), 0 slow"), std::string::npos) << d.lines[5];
    EXPECT_EQ(d.lines[6].rfind("  due: 2, the latest ", 0), 0u) << d.lines[6];
    EXPECT_EQ(d.lines[7].rfind("  wake-ups: ", 0), 0u) << d.lines[7];
    EXPECT_EQ(d.lines[8], "  pending: 2");
    EXPECT_EQ(d.lines[9], "    'due', its deadline reached");
    EXPECT_EQ(d.lines[10], "    'at?once'");
    EXPECT_EQ(d.lines[11], "  delayed: 2");
    const long long soon_ms = number_in(d.lines[12], "    'soon', due in ", " ms");
    const long long later_ms = number_in(d.lines[13], "    'later', due in ", " ms");
    EXPECT_LE(soon_ms, 600000 - 60 + 1);
    EXPECT_GT(soon_ms, 600000 - elapsed_ms - 1);
    EXPECT_NEAR(later_ms - soon_ms, 300000, 1);
}

struct LongListCase {
    const char *label;
    int pending, delayed;
};

class WorkQueueDumpLimits : public WorkQueueDump,
                            public ::testing::WithParamInterface<LongListCase> {};

TEST_P(WorkQueueDumpLimits, ShowsTheFirst32OfAListAndCountsTheRest)
{
    const LongListCase c = GetParam();
    work_queue *q = start("long");
    Holder h(q, jobs, "holder");
    ASSERT_EQ(schedule_work(q, &h.job->w), 0);
    h.entered.wait();
    std::vector<std::string> names;
    for (int i = 0; i < c.pending + c.delayed; i++) {
        names.push_back("w" + std::to_string(i));
        Job *j = jobs.make(names.back().c_str());
        ASSERT_EQ(schedule_delayed_work(q, &j->w, i < c.pending ? 0 : 600000), 0);
    }

    const Dump d = dump(q);
    h.release.open();
    EXPECT_EQ(d.ret, 0);
    // Each list: its count, then its first works in order, then how many were left out.
    auto expect_list = [&](const char *title, int first, int count) {
        auto at = std::find(d.lines.begin(), d.lines.end(),
                            std::string("  ") + title + ": " + std::to_string(count));
        ASSERT_NE(at, d.lines.end()) << title << ": " << ::testing::PrintToString(d.lines);
        const int shown = std::min(count, 32);
        for (int i = 0; i < shown; i++) {
            ASSERT_NE(++at, d.lines.end());
            EXPECT_EQ(at->rfind("    '" + names[static_cast<size_t>(first + i)] + "'", 0), 0u)
                << *at;
        }
        ++at;
        if (count > shown) {
            ASSERT_NE(at, d.lines.end());
            EXPECT_EQ(*at, "    ... and " + std::to_string(count - shown) + " more");
            ++at;
        }
        EXPECT_TRUE(at == d.lines.end() || at->rfind("    ", 0) != 0)
            << "a work line too many: " << *at;
    };
    expect_list("pending", 0, c.pending);
    expect_list("delayed", c.pending, c.delayed);
}

INSTANTIATE_TEST_SUITE_P(Lists, WorkQueueDumpLimits,
                         ::testing::Values(LongListCase{"ThirtyTwoPending", 32, 0},
                                           LongListCase{"ThirtyThreePending", 33, 0},
                                           LongListCase{"ManyOfEach", 100, 250}),
                         [](const auto &p) { return std::string(p.param.label); });

TEST_F(WorkQueueDump, AllocatesNothing)
{
    ASSERT_TRUE(alloc_count::counting()) << "the sanitizer did not take the allocation hooks";
    work_queue *q = start("counted");
    Holder h(q, jobs, "holder");
    ASSERT_EQ(schedule_work(q, &h.job->w), 0);
    h.entered.wait();
    for (int i = 0; i < 40; i++) {
        Job *j = jobs.make("w");
        ASSERT_EQ(schedule_delayed_work(q, &j->w, i % 2 ? 0 : 600000), 0);
    }
    Pipe p;
    // Large enough for the dump: nothing waits on the reader.
    ASSERT_GE(fcntl(p.w, F_SETPIPE_SZ, 1 << 16), 1 << 16);

    // The counter sees every allocation: one made here shows.
    const long before_probe = alloc_count::allocations();
    void *volatile probe = malloc(24);
    free(probe);
    ASSERT_EQ(alloc_count::allocations(), before_probe + 1);

    const long before = alloc_count::allocations();
    const int32_t ret = work_queue_dump(q, p.w);
    const long made = alloc_count::allocations() - before;
    h.release.open();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(made, 0);
    EXPECT_GT(p.drain().size(), 40u * 4);
}

TEST_F(WorkQueueDump, FromTheQueuesOwnCallbackItShowsThatCallbackRunning)
{
    work_queue *q = start("self");
    Pipe p;
    std::atomic<int32_t> ret{1};
    Job *j = jobs.make("dumper", [&](Job *) { ret = work_queue_dump(q, p.w); });
    ASSERT_EQ(schedule_work(q, &j->w), 0);
    ASSERT_TRUE(eventually([&] { return ret != 1; }));
    EXPECT_EQ(ret, 0);
    const std::string text = p.drain();
    EXPECT_NE(text.find("\n  running: 'dumper', for "), std::string::npos) << text;

    // Once it has returned, nothing runs.
    EXPECT_TRUE(eventually([&] {
        const Dump d = dump(q);
        return std::find(d.lines.begin(), d.lines.end(), "  running: nothing") != d.lines.end();
    }));
}

TEST_F(WorkQueueDump, AReaderThatNeverReadsHoldsUpOnlyTheDumpingThread)
{
    work_queue *q = start("unread");
    Pipe p;
    // A full pipe, blocking again for the dump.
    const int fl = fcntl(p.w, F_GETFL);
    ASSERT_EQ(fcntl(p.w, F_SETFL, fl | O_NONBLOCK), 0);
    char fill[4096] = {};
    while (write(p.w, fill, sizeof(fill)) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);

    // In non-blocking mode the full pipe is reported.
    EXPECT_EQ(work_queue_dump(q, p.w), -EAGAIN);
    ASSERT_EQ(fcntl(p.w, F_SETFL, fl), 0);

    std::atomic<pid_t> dumper{0};
    std::atomic<int32_t> ret{1};
    std::thread t([&] {
        dumper = static_cast<pid_t>(syscall(SYS_gettid));
        ret = work_queue_dump(q, p.w);
    });
    ASSERT_TRUE(eventually([&] { return dumper != 0 && proc::blocked_in(dumper) == SYS_write; }))
        << "the dump never blocked in its write";

    // Meanwhile the queue goes on: works are scheduled, cancelled and run. From a thread of its
    // own, so that a dump that kept the queue's mutex fails the case instead of hanging it.
    Job *a = jobs.make("a");
    Job *b = jobs.make("b");
    std::atomic<bool> went_on{false};
    std::thread user([&] {
        schedule_delayed_work(q, &b->w, 600000);
        cancel_work(q, &b->w);
        schedule_work(q, &a->w);
        went_on = true;
    });
    EXPECT_TRUE(eventually([&] { return went_on && a->runs() == 1; }, std::chrono::seconds(5)))
        << "the queue stood still while its dump waited for a reader";
    EXPECT_EQ(ret, 1) << "the dump returned while nothing read";

    // Once read, the dump ends and its text is whole.
    std::string text;
    char buf[4096];
    ASSERT_EQ(fcntl(p.r, F_SETFL, O_NONBLOCK), 0);
    auto read_all = [&] {
        ssize_t n;
        while ((n = read(p.r, buf, sizeof(buf))) > 0)
            text.append(buf, static_cast<size_t>(n));
    };
    EXPECT_TRUE(eventually([&] {
        read_all();
        return ret != 1;
    }));
    read_all();
    t.join();
    user.join();
    EXPECT_EQ(ret, 0);
    EXPECT_NE(text.find("work queue 'unread': alive\n"), std::string::npos);
    EXPECT_NE(text.find("  delayed: 0\n"), std::string::npos);
}

TEST_F(WorkQueueDump, ADeadQueueShowsWhatTheKillLeftDelayed)
{
    Zeroed<work_queue> q;
    Job *left = jobs.make("left");
    ASSERT_EQ(work_queue_init(q.get(), "gone", 0), 0);
    ASSERT_EQ(schedule_delayed_work(q.get(), &left->w, 600000), 0);
    ASSERT_EQ(work_queue_kill(q.get(), 1), 0);

    const Dump d = dump(q.get());
    EXPECT_EQ(d.ret, 0);
    ASSERT_EQ(d.lines.size(), 5u) << ::testing::PrintToString(d.lines);
    EXPECT_EQ(d.lines[0], "work queue 'gone': dead");
    EXPECT_EQ(d.lines[1], "  flags: 0x0");
    EXPECT_EQ(d.lines[2], "  pending: 0");
    EXPECT_EQ(d.lines[3], "  delayed: 1");
    number_in(d.lines[4], "    'left', due in ", " ms");
    cancel_work(q.get(), &left->w);

    // A record that never held a queue (zero-filled, as zalloc gives it) says so, and is not
    // taken for a queue that stops (state 0).
    {
        Zeroed<work_queue> never;
        const Dump n = dump(never.get());
        EXPECT_EQ(n.ret, 0);
        EXPECT_EQ(n.lines, (std::vector<std::string>{"work queue '': never started"}));
    }

    // A queue whose worker never started.
    thread_faults::fail_next_create(EAGAIN);
    ASSERT_EQ(work_queue_init(q.get(), "unborn", WQ_FLAG_WAKE_ALARM), EAGAIN);
    const Dump u = dump(q.get());
    EXPECT_EQ(u.ret, 0);
    EXPECT_EQ(u.lines,
              (std::vector<std::string>{"work queue 'unborn': dead", "  flags: 0x2 wake-alarm",
                                        "  pending: 0", "  delayed: 0"}));
}

// A queue's running work is kept in its home, and each dead queue gives its home back: hundreds
// of queues, one after the other, each in a record of its own and kept, and the next one still
// shows what it runs. (Past the table's limit: WakeLock.PastItsLimit*.)
TEST_F(WorkQueueDump, EachDeadQueueGivesItsHomeBack)
{
    std::vector<std::unique_ptr<Zeroed<work_queue>>> dead;
    for (int i = 0; i < 300; i++) {
        dead.push_back(std::make_unique<Zeroed<work_queue>>());
        ASSERT_EQ(work_queue_init(dead.back()->get(), "brief", 0), 0);
        ASSERT_EQ(work_queue_kill(dead.back()->get(), 1), 0);
    }
    work_queue *q = start("first");
    Holder h(q, jobs, "holder");
    ASSERT_EQ(schedule_work(q, &h.job->w), 0);
    h.entered.wait();
    const Dump d = dump(q);
    ASSERT_GE(d.lines.size(), 5u);
    EXPECT_EQ(d.lines.at(2), "  sleeps on: its condition variable");
    EXPECT_EQ(d.lines.at(4).rfind("  running: 'holder', for ", 0), 0u) << d.lines.at(4);
}

// Whether this machine lets a process sleep on a wake alarm at all.
bool machine_has_alarms()
{
    const int fd = timerfd_create(CLOCK_BOOTTIME_ALARM, TFD_CLOEXEC);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

struct AlarmCase {
    const char *label;
    bool drop_wake_alarm; // started from a thread without CAP_WAKE_ALARM
    const char *line;     // what the dump says it sleeps on; null: the machine's alarm line
};

class WorkQueueDumpAlarm : public WorkQueueDump, public ::testing::WithParamInterface<AlarmCase> {};

TEST_P(WorkQueueDumpAlarm, SaysWhatTheWorkerSleepsOnAndWhyItFellBack)
{
    const AlarmCase c = GetParam();
    if (!machine_has_alarms())
        GTEST_SKIP() << "this machine gives no CLOCK_BOOTTIME_ALARM timer (not root, or no RTC)";
    Zeroed<work_queue> q;
    std::thread starter([&] {
        if (c.drop_wake_alarm) {
            ASSERT_TRUE(drop_capability(CAP_WAKE_ALARM));
        }
        ASSERT_EQ(work_queue_init(q.get(), "alarmed", WQ_FLAG_WAKE_ALARM), 0);
    });
    starter.join();
    const Dump d = dump(q.get());
    ASSERT_EQ(work_queue_kill(q.get(), 1), 0);
    ASSERT_GE(d.lines.size(), 3u);
    EXPECT_EQ(d.lines[1], "  flags: 0x2 wake-alarm");
    EXPECT_EQ(d.lines[2], c.line != nullptr ? c.line : "  sleeps on: " + wake_alarm_line());
}

INSTANTIATE_TEST_SUITE_P(
    Alarm, WorkQueueDumpAlarm,
    ::testing::Values(AlarmCase{"Sleeping", false, nullptr},
                      AlarmCase{"FellBack", true,
                                "  sleeps on: epoll (no wake alarm: CAP_WAKE_ALARM missing)"}),
    [](const auto &p) { return std::string(p.param.label); });

// A fault of the wake-lock files, and the line the dump then shows for the queue's lock.
struct LockFaultCase {
    const char *label; // the queue's name, too
    std::function<void()> fault;
    std::string line;
};

// The dump's wake-lock line for `q`.
std::string lock_line(work_queue *q)
{
    for (const std::string &line : dump(q).lines)
        if (line.rfind("  wake lock: ", 0) == 0)
            return line;
    return "no wake lock line";
}

TEST_F(WorkQueueDump, SaysWhetherTheQueueLastAcquiredOrReleasedItsWakeLock)
{
    REQUIRE_SANDBOX();
    work_queue *q = start("locked queue", WQ_FLAG_WAKE_LOCK);
    // The worker lets the lock go as it starts idle. A kernel that never held the name says so
    // (the sandbox's files, or a fresh boot's), and then the dump does too.
    ASSERT_TRUE(eventually([&] {
        return lock_line(q) == "  wake lock: 'locked_queue', last released" ||
               lock_line(q) == "  wake lock: 'locked_queue', last release refused: the kernel has "
                               "no lock of that name (22)";
    })) << lock_line(q);
    Holder h(q, jobs, "holder");
    ASSERT_EQ(schedule_work(q, &h.job->w), 0);
    h.entered.wait();
    EXPECT_EQ(lock_line(q), "  wake lock: 'locked_queue', last acquired");
    h.release.open();
    EXPECT_TRUE(eventually([&] {
        return lock_line(q) == "  wake lock: 'locked_queue', last released";
    })) << lock_line(q);
}

// Names are shown so that a reader can always tell where one ends: a quote and a backslash are
// escaped with a backslash, and a byte outside printable ASCII is shown as '?'.
TEST_F(WorkQueueDump, NamesAreEscapedSoEachEndsAtItsClosingQuote)
{
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"it's", "'it\\'s'"},
        {"'", "'\\''"},
        {"back\\slash", "'back\\\\slash'"},
        {"\\'", "'\\\\\\''"},
        {"tab\there", "'tab?here'"},
        {"', due in 5 ms", "'\\', due in 5 ms'"},
        // 31 bytes that each take two in the dump.
        {std::string(31, '\''),
         [] {
             std::string shown = "'";
             for (int i = 0; i < 31; i++)
                 shown += "\\'";
             return shown + "'";
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        work_queue *q = start(c.name.c_str());
        Job *j = jobs.make(c.name.c_str());
        ASSERT_EQ(schedule_delayed_work(q, &j->w, 600000), 0);
        const Dump d = dump(q);
        ASSERT_EQ(d.ret, 0);
        ASSERT_EQ(d.lines.size(), 11u) << ::testing::PrintToString(d.lines);
        EXPECT_EQ(d.lines[0], "work queue " + c.shown + ": alive");
        EXPECT_EQ(d.lines[10].rfind("    " + c.shown + ", due in ", 0), 0u) << d.lines[10];
        cancel_work(q, &j->w);
    }
}

// What the kernel did with the queue's last acquire: a refusal, with its reason, or a file that
// could not be opened, is not shown as a hold.
TEST_F(WorkQueueDump, SaysWhenTheKernelRefusedTheLastAcquire)
{
    REQUIRE_SANDBOX();
    const LockFaultCase cases[] = {
        {"refused", [] { sandbox::fail_write("power/wake_lock", EPERM); },
         "  wake lock: 'refused', last acquire refused: CAP_BLOCK_SUSPEND missing (1)"},
        {"no space", [] { sandbox::fail_write("power/wake_lock", ENOSPC); },
         "  wake lock: 'no_space', last acquire refused: the kernel holds as many wake locks as "
         "it may (28)"},
        {"no file", [] { sandbox::fail_open("power/wake_lock", ENOENT); },
         "  wake lock: 'no_file', last acquire failed: cannot open /sys/power/wake_lock (2)"},
    };
    for (const LockFaultCase &c : cases) {
        SCOPED_TRACE(c.label);
        sandbox::reset();
        work_queue *q = start(c.label, WQ_FLAG_WAKE_LOCK);
        c.fault();
        Holder h(q, jobs, "holder");
        ASSERT_EQ(schedule_work(q, &h.job->w), 0);
        h.entered.wait();
        const Dump d = dump(q);
        EXPECT_NE(std::find(d.lines.begin(), d.lines.end(), c.line), d.lines.end())
            << ::testing::PrintToString(d.lines);
        // Taken again, the lock is shown as held.
        sandbox::reset();
        Job *more = jobs.make("more");
        ASSERT_EQ(schedule_work(q, &more->w), 0);
        const std::string held = c.line.substr(0, c.line.find(", last")) + ", last acquired";
        const Dump again = dump(q);
        EXPECT_NE(std::find(again.lines.begin(), again.lines.end(), held), again.lines.end())
            << ::testing::PrintToString(again.lines);
    }
}

// What the last release did: a release is shown as one only once the kernel took it. One that
// the kernel refused, whose file would not open, or that was not written because another queue
// of the process holds the same name, says so.
TEST_F(WorkQueueDump, SaysWhatTheLastReleaseDid)
{
    REQUIRE_SANDBOX();
    const LockFaultCase cases[] = {
        {"refused", [] { sandbox::fail_write("power/wake_unlock", EPERM); },
         "  wake lock: 'refused', last release refused: CAP_BLOCK_SUSPEND missing (1)"},
        {"no file", [] { sandbox::fail_open("power/wake_unlock", ENOENT); },
         "  wake lock: 'no_file', last release failed: cannot open /sys/power/wake_unlock (2)"},
    };
    for (const LockFaultCase &c : cases) {
        SCOPED_TRACE(c.label);
        sandbox::reset();
        work_queue *q = start(c.label, WQ_FLAG_WAKE_LOCK);
        ASSERT_TRUE(eventually([&] { return sandbox::writes("power/wake_unlock").size() == 1; }));
        c.fault();
        Job *j = jobs.make("once");
        ASSERT_EQ(schedule_work(q, &j->w), 0);
        EXPECT_TRUE(eventually([&] { return lock_line(q) == c.line; })) << lock_line(q);
    }

    // Two queues of one name: the one that lets go while the other holds writes nothing.
    sandbox::reset();
    work_queue *holding = start("shared", WQ_FLAG_WAKE_LOCK);
    work_queue *letting = start("shared", WQ_FLAG_WAKE_LOCK);
    Holder h(holding, jobs, "holder");
    ASSERT_EQ(schedule_work(holding, &h.job->w), 0);
    h.entered.wait();
    Job *quick = jobs.make("quick");
    ASSERT_EQ(schedule_work(letting, &quick->w), 0);
    EXPECT_TRUE(eventually([&] {
        return lock_line(letting) ==
               "  wake lock: 'shared', let go of (another queue of its name holds it)";
    })) << lock_line(letting);
    EXPECT_EQ(lock_line(holding), "  wake lock: 'shared', last acquired");
    h.release.open();
    EXPECT_TRUE(eventually([&] {
        return lock_line(holding) == "  wake lock: 'shared', last released";
    })) << lock_line(holding);
}

// A service's dump handler writes to whatever its caller handed it; the reader may be gone. The
// write must not raise SIGPIPE, whose default action ends the process: the caller gets -EPIPE.
// A SIGPIPE that was pending before the dump is still pending after it.
TEST_F(WorkQueueDump, AReaderThatIsGoneGivesEpipeAndKillsNobody)
{
    work_queue *q = start("dumped");
    struct sigaction dfl = {}, old = {};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
    sigset_t pipe_only, mask;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);

    struct Case {
        const char *label;
        bool socket;
        bool pending_before;
    };
    for (const Case &c : {Case{"pipe", false, false}, Case{"socket pair", true, false},
                          Case{"pipe, SIGPIPE pending", false, true},
                          Case{"socket pair, SIGPIPE pending", true, true}}) {
        SCOPED_TRACE(c.label);
        int fds[2];
        ASSERT_EQ(c.socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                           : pipe2(fds, O_CLOEXEC),
                  0);
        close(fds[0]); // the reader is gone
        if (c.pending_before) {
            ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr), 0);
            ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
        }
        EXPECT_EQ(work_queue_dump(q, fds[1]), -EPIPE);
        close(fds[1]);
        sigset_t pending;
        sigemptyset(&pending);
        ASSERT_EQ(sigpending(&pending), 0);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), c.pending_before ? 1 : 0);
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
        EXPECT_EQ(sigismember(&mask, SIGPIPE), c.pending_before ? 1 : 0)
            << "the thread's signal mask was not restored";
        if (c.pending_before) {
            const timespec none = {0, 0};
            EXPECT_EQ(sigtimedwait(&pipe_only, nullptr, &none), SIGPIPE);
            ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr), 0);
        }
    }
    sigaction(SIGPIPE, &old, nullptr);
}

} // namespace
