// A queue's slices in the system trace, as the sandbox's trace_marker receives them, each line with
// the thread that wrote it: a callback's slice on the worker inside the slice of the wake-up that
// ran it, one wake-up slice however many schedulings it took, a wake lock's hold around the
// kernel's writes, names kept to their fields, and tracing turned on by the environment alone.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "plinth.h"
#include "support/helpers.h"
#include "support/log_capture.h"
#include "support/proc.h"
#include "support/queue_fixture.h"
#include "support/sandbox.h"

using namespace helpers;
using Strings = std::vector<std::string>;

namespace {

constexpr char kLock[] = "power/wake_lock";
constexpr char kUnlock[] = "power/wake_unlock";

// Whether a queue of this process has opened the marker: a process opens it once, so the case of
// a marker that cannot be opened must be the first to trace in its process (as under CTest).
bool marker_tried = false;

// One line written to the marker.
struct Mark {
    pid_t tid;
    std::string line;
    sandbox::Event::Cloexec cloexec;
};

std::vector<Mark> marks()
{
    std::vector<Mark> out;
    for (const sandbox::Event &e : sandbox::events(sandbox::Op::Write, sandbox::kTraceMarker))
        out.push_back({e.tid, e.data, e.cloexec});
    return out;
}

std::string pid_field()
{
    return std::to_string(getpid());
}

// A thread's slices, replayed from its B and E lines: each with its depth, in the order they
// began, and whatever is wrong with them (a line not of this process, an end with no slice open,
// a slice still open).
struct Slices {
    std::vector<std::pair<std::string, int>> begun; // name, depth
    std::string wrong;
};

Slices slices_of(pid_t tid)
{
    Slices s;
    std::vector<std::string> open;
    const std::string begin = "B|" + pid_field() + "|", end = "E|" + pid_field();
    for (const Mark &m : marks()) {
        if (m.tid != tid || m.line[0] == 'S' || m.line[0] == 'F')
            continue;
        if (m.line.compare(0, begin.size(), begin) == 0) {
            s.begun.emplace_back(m.line.substr(begin.size()), static_cast<int>(open.size()));
            open.push_back(m.line.substr(begin.size()));
        } else if (m.line == end && !open.empty()) {
            open.pop_back();
        } else {
            s.wrong += "unexpected \"" + m.line + "\"; ";
        }
    }
    for (const std::string &o : open)
        s.wrong += "\"" + o + "\" never ended; ";
    return s;
}

// Whether the worker sleeps in its wait (a futex or epoll_wait): every line it writes before it
// sleeps has been written.
bool asleep(pid_t tid)
{
    const long call = proc::blocked_in(tid);
    bool epoll = call == SYS_epoll_pwait;
#ifdef SYS_epoll_wait
    epoll = epoll || call == SYS_epoll_wait;
#endif
    return proc::is_futex(call) || epoll;
}

class Trace : public QueueTest {
  protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        if (!sandbox::trace_marker())
            GTEST_SKIP() << sandbox::why_no_trace_marker();
        QueueTest::SetUp();
        setenv("PLINTH_TRACE", "1", 1);
    }
    void TearDown() override
    {
        QueueTest::TearDown();
        unsetenv("PLINTH_TRACE");
    }

    // A traced queue, its worker asleep after its first run.
    work_queue *start_traced(const char *name, uint32_t flags, pid_t *tid)
    {
        marker_tried = true;
        work_queue *q = start(name, flags);
        *tid = worker_of(q);
        EXPECT_TRUE(eventually([&] { return asleep(*tid); }));
        return q;
    }
};

TEST_F(Trace, EachCallbackIsASliceInsideTheWakeUpThatRanIt)
{
    struct Case {
        const char *cause;
        uint32_t flags;
        // Makes `w` (or the watch) due from this thread.
        std::function<void(work_queue *, work *, int wfd)> make_due;
    };
    const Case cases[] = {
        {"call", 0, [](work_queue *q, work *w, int) { ASSERT_EQ(schedule_work(q, w), 0); }},
        {"timeout", 0,
         [](work_queue *q, work *w, int) { ASSERT_EQ(schedule_delayed_work(q, w, 30), 0); }},
        {"alarm", WQ_FLAG_WAKE_ALARM,
         [](work_queue *q, work *w, int) { ASSERT_EQ(schedule_delayed_work(q, w, 30), 0); }},
        {"watch", WQ_FLAG_WATCH,
         [](work_queue *, work *, int wfd) { ASSERT_EQ(write(wfd, "k", 1), 1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cause);
        sandbox::reset();
        // A queue whose alarm timers wake nothing here sleeps on them all the same: its timer's
        // wake-up is still its alarm's.
        pid_t tid = 0;
        work_queue *q = start_traced("lights", c.flags, &tid);
        Job *blink = jobs.make("blink");
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        work_watch watch;
        work_watch_init(&watch, "keys", [](work_watch *ww) {
            char b;
            (void)!read(ww->fd, &b, 1);
        });
        // A start from another thread adds the descriptor to the sleeping worker's set.
        if (c.flags & WQ_FLAG_WATCH) {
            ASSERT_EQ(work_watch_start(q, &watch, p[0], WORK_WATCH_IN), 0);
        }
        const Slices before = slices_of(tid);
        c.make_due(q, &blink->w, p[1]);
        const char *ran = (c.flags & WQ_FLAG_WATCH) ? "keys" : "blink";
        ASSERT_TRUE(eventually([&] {
            const Slices s = slices_of(tid);
            return s.begun.size() >= before.begun.size() + 2 && asleep(tid);
        }));
        const Slices s = slices_of(tid);
        EXPECT_EQ(s.wrong, "");
        ASSERT_GE(s.begun.size(), 3u);
        EXPECT_EQ(s.begun[0], std::make_pair(std::string("lights: woken by start"), 0));
        const std::vector<std::pair<std::string, int>> last(s.begun.end() - 2, s.begun.end());
        EXPECT_EQ(last[0], std::make_pair("lights: woken by " + std::string(c.cause), 0));
        EXPECT_EQ(last[1], std::make_pair("lights: " + std::string(ran), 1));
        if (c.flags & WQ_FLAG_WATCH)
            work_watch_stop(q, &watch);
        close(p[0]);
        close(p[1]);
        for (const Mark &m : marks())
            EXPECT_EQ(m.cloexec, sandbox::Event::Cloexec::Yes) << m.line;
        ASSERT_EQ(work_queue_kill(q, 1), 0);
    }
}

TEST_F(Trace, ABurstIsOneWakeUpAndEachCallOfACallbackIsASlice)
{
    pid_t tid = 0;
    work_queue *q = start_traced("lights", 0, &tid);
    Job *holder = nullptr;
    auto release = hold_worker(q, holder);
    // Fifty works queued while the worker is held, and one that queues itself again at once,
    // four times: all of them run in the wake-up that ran the holder.
    std::vector<Job *> burst;
    for (int i = 0; i < 50; i++) {
        burst.push_back(jobs.make("burst"));
        ASSERT_EQ(schedule_work(q, &burst.back()->w), 0);
    }
    std::atomic<int> again{0};
    Job *ramp = jobs.make("ramp", [&](Job *j) {
        if (++again < 4)
            schedule_work(q, &j->w);
    });
    ASSERT_EQ(schedule_work(q, &ramp->w), 0);
    release->open();
    ASSERT_TRUE(eventually([&] { return again == 4 && asleep(tid); }));

    const Slices s = slices_of(tid);
    EXPECT_EQ(s.wrong, "");
    Strings wakeups;
    int bursts = 0, ramps = 0;
    for (const auto &[name, depth] : s.begun) {
        if (name.find("woken by") != std::string::npos) {
            EXPECT_EQ(depth, 0) << name;
            wakeups.push_back(name);
            continue;
        }
        EXPECT_EQ(depth, 1) << name;
        bursts += name == "lights: burst";
        ramps += name == "lights: ramp";
    }
    EXPECT_EQ(wakeups, (Strings{"lights: woken by start", "lights: woken by call"}));
    EXPECT_EQ(bursts, 50);
    EXPECT_EQ(ramps, 4) << "a callback run again at once is a slice per call";
}

// The hold's slice begins before the write that takes the lock and ends after the one that lets
// it go, on the thread that wrote them; nothing of the queue's comes between the release and the
// slice's end.
TEST_F(Trace, AWakeLockHoldIsAnAsyncSliceAroundTheKernelWrites)
{
    pid_t tid = 0;
    work_queue *q = start_traced("lights", WQ_FLAG_WAKE_LOCK, &tid);
    // Its first sleep released a lock it never held: no slice.
    for (const Mark &m : marks())
        EXPECT_TRUE(m.line[0] == 'B' || m.line[0] == 'E') << m.line;
    Job *blink = jobs.make("blink");
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        sandbox::reset();
        ASSERT_EQ(schedule_work(q, &blink->w), 0);
        ASSERT_TRUE(eventually([&] {
            return blink->runs() == round + 1 && asleep(tid) && !sandbox::writes(kUnlock).empty();
        }));
        Strings seen; // the marker's async lines and the lock's writes, in the file system's order
        pid_t acquirer = 0, releaser = 0, began = 0, ended = 0;
        for (const sandbox::Event &e : sandbox::events()) {
            if (e.op != sandbox::Op::Write)
                continue;
            if (e.file == kLock || e.file == kUnlock) {
                seen.push_back(e.file + " " + e.data);
                (e.file == kLock ? acquirer : releaser) = e.tid;
            } else if (e.file == sandbox::kTraceMarker && (e.data[0] == 'S' || e.data[0] == 'F')) {
                seen.push_back(e.data);
                (e.data[0] == 'S' ? began : ended) = e.tid;
            } else if (e.file == sandbox::kTraceMarker && !seen.empty() &&
                       seen.back().rfind(kUnlock, 0) == 0) {
                seen.push_back("(" + e.data + " between the release and the slice's end)");
            }
        }
        // The cookie is the queue's own, the same for both holds.
        std::string cookie;
        if (!seen.empty() && seen[0].rfind("S|", 0) == 0)
            cookie = seen[0].substr(seen[0].rfind('|'));
        EXPECT_NE(cookie, "");
        const std::string name = pid_field() + "|wake lock lights" + cookie;
        EXPECT_EQ(seen, (Strings{"S|" + name, std::string(kLock) + " lights",
                                 std::string(kUnlock) + " lights", "F|" + name}));
        EXPECT_EQ(began, acquirer);
        EXPECT_EQ(ended, releaser);
        EXPECT_EQ(releaser, tid);
    }
}

// A queue killed with its lock held (a work delayed far ahead keeps it) ends its wake-up's slice,
// then the hold's, as it lets the lock go.
TEST_F(Trace, AKillEndsTheWakeUpThenTheHold)
{
    pid_t tid = 0;
    work_queue *q = start_traced("lights", WQ_FLAG_WAKE_LOCK, &tid);
    Job *later = jobs.make("later");
    ASSERT_EQ(schedule_delayed_work(q, &later->w, 600000), 0);
    ASSERT_TRUE(eventually([&] { return asleep(tid); }));
    ASSERT_EQ(work_queue_kill(q, 1), 0);
    const Slices s = slices_of(tid);
    EXPECT_EQ(s.wrong, "");
    const std::vector<Mark> m = marks();
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[m.size() - 2].line, "E|" + pid_field());
    EXPECT_EQ(m.back().line.rfind("F|" + pid_field() + "|wake lock lights|", 0), 0u)
        << m.back().line;
    EXPECT_TRUE(sandbox::held_wake_locks().empty());
}

TEST_F(Trace, NamesAreKeptToTheirFields)
{
    const std::string q31(31, 'q'), w31(31, 'w');
    struct Case {
        std::string queue, work, slice;
    };
    const Case cases[] = {
        {"lights", "a|b", "lights: a_b"}, {"lights", "line\nbreak\ttab", "lights: line_break_tab"},
        {"le|d", "blink", "le_d: blink"}, {q31 + "cut", w31 + "cut", q31 + ": " + w31},
        {"", "blink", ": blink"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slice);
        sandbox::reset();
        pid_t tid = 0;
        work_queue *q = start_traced(c.queue.c_str(), 0, &tid);
        Job *j = jobs.make(c.work.c_str());
        ASSERT_EQ(schedule_work(q, &j->w), 0);
        ASSERT_TRUE(eventually([&] { return j->runs() == 1 && asleep(tid); }));
        const Slices s = slices_of(tid);
        EXPECT_EQ(s.wrong, "");
        ASSERT_FALSE(s.begun.empty());
        EXPECT_EQ(s.begun.back(), std::make_pair(c.slice, 1));
        ASSERT_EQ(work_queue_kill(q, 1), 0);
    }
}

// Only a queue started while PLINTH_TRACE is set (to anything but "" or "0") traces: the others
// neither open the marker nor write it, through a life with runs, sleeps and a wake lock.
TEST_F(Trace, TheEnvironmentTurnsItOnForTheQueuesStartedThen)
{
    struct Case {
        const char *value; // null: unset
        bool traced;
    };
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        sandbox::reset();
        if (c.value == nullptr)
            unsetenv("PLINTH_TRACE");
        else
            setenv("PLINTH_TRACE", c.value, 1);
        work_queue *q = start("lights", WQ_FLAG_WAKE_LOCK);
        if (c.traced)
            marker_tried = true;
        const pid_t tid = worker_of(q);
        Job *blink = jobs.make("blink");
        ASSERT_EQ(schedule_delayed_work(q, &blink->w, 20), 0);
        ASSERT_TRUE(eventually([&] {
            return blink->runs() == 1 && asleep(tid) && !sandbox::writes(kUnlock).empty();
        }));
        ASSERT_EQ(work_queue_kill(q, 1), 0);
        EXPECT_EQ(marks().empty(), !c.traced);
        if (!c.traced) {
            EXPECT_EQ(sandbox::counts(sandbox::kTraceMarker).opens, 0);
        }
    }
}

// The worker's write() calls, as the kernel counts them for its thread.
long writes_of(pid_t tid)
{
    const std::string io = proc::task_file(tid, "io");
    const size_t at = io.find("syscw: ");
    return at == std::string::npos ? -1 : atol(io.c_str() + at + 7);
}

// Off, the worker makes no write() of its own through twenty wake-ups and runs; on, one per line
// it wrote.
TEST_F(Trace, OffTheWorkerWritesNothingAndOnEachLineIsOneWrite)
{
    for (const bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "on" : "off");
        if (traced)
            setenv("PLINTH_TRACE", "1", 1);
        else
            unsetenv("PLINTH_TRACE");
        pid_t tid = 0;
        work_queue *q = start_traced("lights", 0, &tid);
        // No slow line either (a loaded machine may stretch a run past any threshold): the
        // worker's only writes are its lines.
        ASSERT_EQ(work_queue_set_slow_ms(q, 0), 0);
        sandbox::reset();
        const long before = writes_of(tid);
        ASSERT_GE(before, 0) << "no write count for the worker's thread";
        Job *blink = jobs.make("blink");
        for (int i = 0; i < 20; i++) {
            ASSERT_EQ(schedule_work(q, &blink->w), 0);
            ASSERT_TRUE(eventually([&] { return blink->runs() == i + 1 && asleep(tid); }));
        }
        const long made = writes_of(tid) - before;
        size_t lines = 0;
        for (const Mark &m : marks())
            lines += m.tid == tid;
        EXPECT_EQ(made, static_cast<long>(lines));
        if (traced)
            EXPECT_GE(lines, 80u) << "a wake-up and a run, each begun and ended, twenty times";
        else
            EXPECT_EQ(lines, 0u);
        ASSERT_EQ(work_queue_kill(q, 1), 0);
    }
}

// A marker that cannot be opened is said once, as the first queue that traces starts; it is not
// tried again, and the queues run untraced.
TEST_F(Trace, AMarkerThatCannotBeOpenedIsSaidOnceAndNotTriedAgain)
{
    if (marker_tried)
        GTEST_SKIP()
            << "an earlier case of this process opened the marker: run alone, as CTest does";
    sandbox::fail_open(sandbox::kTraceMarker, EACCES);
    for (int i = 0; i < 2; i++) {
        work_queue *q = start("lights");
        Job *blink = jobs.make("blink");
        ASSERT_EQ(schedule_work(q, &blink->w), 0);
        flush_work(q, &blink->w);
        ASSERT_EQ(work_queue_kill(q, 1), 0);
    }
    // The kernel's tracefs has a second home on older systems, tried as well.
    EXPECT_EQ(sandbox::events(sandbox::Op::Open, sandbox::kTraceMarker).size(), 1u);
    EXPECT_TRUE(marks().empty());
    const std::vector<log_capture::Line> said = worker_lines();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].priority, ANDROID_LOG_WARN);
    EXPECT_EQ(said[0].message,
              "work_queue_init: Unable to open '/sys/kernel/tracing/trace_marker' (Permission "
              "denied, 13): PLINTH_TRACE traces nothing");
}

} // namespace
