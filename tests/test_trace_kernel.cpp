// A queue's slices against the kernel's own trace, in a guest: the worker's lines on its own
// thread, properly nested, and a wake lock's hold around the kernel's own wakeup source of that
// name, begun and ended with it. The suspend case is in test_suspend.cpp.
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "plinth.h"
#include "support/helpers.h"
#include "support/kernel_trace.h"
#include "support/queue_fixture.h"
#include "support/sandbox.h"

using namespace helpers;
using kernel_trace::Event;

namespace {

// The worker's callbacks, from its own lines in the trace: each with when it began and ended.
struct Slice {
    std::string name;
    int depth;
    int64_t begin, end;
};

// Replays the B and E lines of `tid` (of this process); `wrong` says what does not nest.
std::vector<Slice> slices(const std::vector<Event> &trace, pid_t tid, std::string *wrong)
{
    const std::string b = "B|" + std::to_string(getpid()) + "|",
                      e = "E|" + std::to_string(getpid());
    std::vector<Slice> done, open;
    for (const Event &ev : trace) {
        // A hold's lines are the worker's too when it lets the lock go.
        if (ev.name != "tracing_mark_write" || ev.tid != tid || ev.text.rfind("S|", 0) == 0 ||
            ev.text.rfind("F|", 0) == 0)
            continue;
        if (ev.text.compare(0, b.size(), b) == 0) {
            open.push_back({ev.text.substr(b.size()), static_cast<int>(open.size()), ev.ns, -1});
        } else if (ev.text == e && !open.empty()) {
            open.back().end = ev.ns;
            done.push_back(open.back());
            open.pop_back();
        } else {
            *wrong += "\"" + ev.text + "\" on the worker; ";
        }
    }
    for (const Slice &s : open)
        *wrong += "\"" + s.name + "\" never ended; ";
    return done;
}

class KernelTrace : public QueueTest {
  protected:
    void SetUp() override
    {
        if (!kernel_trace::wanted())
            GTEST_SKIP()
                << "empties and reads the kernel's trace: run in a guest by scripts/vm-test "
                   "(PLINTH_KERNEL_TRACE)";
        REQUIRE_SANDBOX();
        ASSERT_TRUE(sandbox::kernel_wake_locks()) << "the kernel's own wake-lock files are needed";
        QueueTest::SetUp();
        const std::string why = kernel_trace::start();
        ASSERT_EQ(why, "");
        setenv("PLINTH_TRACE", "1", 1);
    }
    void TearDown() override
    {
        QueueTest::TearDown();
        unsetenv("PLINTH_TRACE");
        if (kernel_trace::wanted())
            kernel_trace::stop();
    }
};

// Three holds of a WQ_FLAG_WAKE_LOCK queue's lock, each begun by a scheduling from this thread
// and ended as the worker goes idle: each is one slice, from just before the kernel's source
// becomes active to just after it is relaxed, with nothing of the process's between; each
// callback lies within a hold, on the worker's thread, inside the slice of its wake-up.
TEST_F(KernelTrace, CallbacksNestOnTheWorkerAndEachHoldCoversTheKernelsSource)
{
    const char name[] = "plinth-ktrace";
    work_queue *q = start(name, WQ_FLAG_WAKE_LOCK);
    const pid_t tid = worker_of(q);
    Job *blink = jobs.make("blink");
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(schedule_work(q, &blink->w), 0);
        // The worker released the lock as it went idle, and wrote the hold's end after it.
        ASSERT_TRUE(eventually([&] { return blink->runs() == i + 1 && !lock_listed(name); }));
    }
    ASSERT_EQ(work_queue_kill(q, 1), 0);
    const std::vector<Event> trace = kernel_trace::read();

    std::string wrong;
    const std::vector<Slice> worker = slices(trace, tid, &wrong);
    EXPECT_EQ(wrong, "");
    std::vector<Slice> callbacks;
    for (const Slice &s : worker) {
        if (s.name.find("woken by") != std::string::npos) {
            EXPECT_EQ(s.depth, 0) << s.name;
        } else {
            EXPECT_EQ(s.name, std::string(name) + ": blink");
            EXPECT_EQ(s.depth, 1);
            callbacks.push_back(s);
        }
    }
    EXPECT_EQ(callbacks.size(), 3u);

    // The hold's lines and the kernel's events for the name, in the trace's order.
    const std::string hold = std::to_string(getpid()) + "|wake lock " + name + "|";
    std::vector<std::string> seen;
    std::vector<std::pair<int64_t, int64_t>> holds;
    const std::string ours = "|" + std::to_string(getpid());
    for (const Event &ev : trace) {
        const bool marked = ev.name == "tracing_mark_write";
        if (marked && ev.text.size() > 2 && ev.text.compare(2, hold.size(), hold) == 0) {
            seen.push_back(ev.text.substr(0, 1));
            if (ev.text[0] == 'S')
                holds.push_back({ev.ns, -1});
            else if (!holds.empty())
                holds.back().second = ev.ns;
        } else if ((ev.name == "wakeup_source_activate" || ev.name == "wakeup_source_deactivate") &&
                   kernel_trace::source_of(ev) == name) {
            seen.push_back(ev.name == "wakeup_source_activate" ? "activate" : "deactivate");
        } else if (marked && ev.text.compare(1, ours.size(), ours) == 0 && !seen.empty() &&
                   (seen.back() == "S" || seen.back() == "deactivate")) {
            seen.push_back("(" + ev.text + " between a hold's line and the kernel's event)");
        }
    }
    const std::vector<std::string> one = {"S", "activate", "deactivate", "F"};
    std::vector<std::string> expected;
    for (int i = 0; i < 3; i++)
        expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_EQ(seen, expected);
    for (const Slice &c : callbacks) {
        bool inside = false;
        for (const auto &[b, e] : holds)
            inside = inside || (b <= c.begin && c.end <= e);
        EXPECT_TRUE(inside) << "a callback at " << c.begin << " ns outside every hold";
    }
}

} // namespace
