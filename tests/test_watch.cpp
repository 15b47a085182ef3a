// Watches: a queue's worker waiting on real descriptors (pipes, eventfds, socket pairs), queueing
// a watch's work when one is ready, never polling it while that work is queued or running, and a
// stop with the guarantees of cancel_work_sync.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plinth.h"
#include "support/dump_text.h"
#include "support/proc.h"
#include "support/queue_fixture.h"

using namespace helpers;
using log_capture::Line;
using Strings = std::vector<std::string>;

namespace {

constexpr char kLock[] = "power/wake_lock";
constexpr char kUnlock[] = "power/wake_unlock";

// A watch with what its callbacks saw. `on_run` runs in the callback, after the count.
struct Watched;

// The record as a caller embeds it, with the way back to the test's own state.
struct Embedded {
    work_watch watch;
    Watched *self;
};

struct Watched {
    Embedded e = {};
    work_watch &w = e.watch;
    std::atomic<int> runs{0};
    std::atomic<uint32_t> last{0};
    std::function<void(Watched &)> on_run;

    explicit Watched(const char *name = "watch")
    {
        e.self = this;
        work_watch_init(&w, name, [](work_watch *ww) {
            Watched *self = PLINTH_CONTAINER_OF(ww, Embedded, watch)->self;
            self->last = ww->revents;
            self->runs++;
            if (self->on_run)
                self->on_run(*self);
        });
    }
};

// Reads what a pipe, socket or eventfd holds, up to 4 KiB.
void drain(int fd)
{
    char buf[4096];
    (void)!read(fd, buf, sizeof(buf));
}

void put(int fd, uint64_t v = 1)
{
    // Eight bytes fit every descriptor below: an eventfd takes exactly that.
    ASSERT_EQ(write(fd, &v, sizeof(v)), static_cast<ssize_t>(sizeof(v)));
}

struct Pair {
    int read_end, write_end;
};

// The descriptors a service lives on, each as a pair: the end watched, the end that makes it
// ready.
struct DescriptorCase {
    const char *label;
    Pair (*open)();
};

Pair open_pipe()
{
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    return {p[0], p[1]};
}

Pair open_eventfd()
{
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    EXPECT_GE(fd, 0);
    return {fd, dup(fd)};
}

Pair open_socketpair()
{
    int s[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s), 0);
    return {s[0], s[1]};
}

const DescriptorCase kDescriptors[] = {
    {"pipe", open_pipe}, {"eventfd", open_eventfd}, {"socketpair", open_socketpair}};

struct QueueCase {
    const char *label;
    uint32_t flags;
};

class WatchTest : public QueueTest {
  protected:
    void TearDown() override
    {
        QueueTest::TearDown();
        for (int fd : fds_)
            close(fd);
    }

    Pair open(const DescriptorCase &c)
    {
        const Pair p = c.open();
        fds_.push_back(p.read_end);
        fds_.push_back(p.write_end);
        return p;
    }

    // A watch's refusal line, as work_watch_start logs it.
    static Line refusal(const char *watch, int fd, const char *queue, const char *why, int err)
    {
        return {ANDROID_LOG_ERROR, "lights-worker",
                std::string("work_watch_start: '") + watch + "' can't watch fd " +
                    std::to_string(fd) + " on '" + queue + "': " + why + " (" +
                    std::to_string(err) + ")"};
    }

    // Returns once the worker has run a fence of its own `times` times, each queued at once:
    // it has slept and woken since, so whatever was ready then has been seen.
    void pass_fence(work_queue *q, int times = 1)
    {
        Job *fence = jobs.make("fence", [](Job *) {});
        for (int i = 0; i < times; i++) {
            ASSERT_EQ(schedule_work(q, &fence->w), 0);
            flush_work(q, &fence->w);
        }
    }

    std::vector<int> fds_;
};

// Each queue that can watch, on each kind of descriptor: readiness runs the callback with what
// was ready, once per readiness when the callback reads it all.
TEST_F(WatchTest, ReadinessRunsTheCallbackWithWhatWasReady)
{
    const QueueCase queues[] = {{"watch", WQ_FLAG_WATCH},
                                {"watch-lock", WQ_FLAG_WATCH | WQ_FLAG_WAKE_LOCK},
                                {"alarm", WQ_FLAG_WAKE_ALARM},
                                {"alarm-watch", WQ_FLAG_WAKE_ALARM | WQ_FLAG_WATCH}};
    for (const QueueCase &qc : queues) {
        work_queue *q = start(qc.label, qc.flags);
        for (const DescriptorCase &dc : kDescriptors) {
            SCOPED_TRACE(std::string(qc.label) + ", " + dc.label);
            const Pair p = open(dc);
            Watched w;
            w.on_run = [&](Watched &self) { drain(self.w.fd); };
            ASSERT_EQ(work_watch_start(q, &w.w, p.read_end, WORK_WATCH_IN), 0);
            EXPECT_EQ(w.w.queue, q);
            for (int i = 1; i <= 3; i++) {
                put(p.write_end);
                ASSERT_TRUE(eventually([&] { return w.runs == i; }));
                EXPECT_EQ(w.last, WORK_WATCH_IN);
            }
            work_watch_stop(q, &w.w);
            EXPECT_EQ(w.w.queue, nullptr);
            // Out of the set: a write now runs nothing. A fence behind it proves the worker
            // has slept and woken since.
            put(p.write_end);
            pass_fence(q);
            EXPECT_EQ(w.runs, 3);
        }
    }
    EXPECT_EQ(worker_lines(), std::vector<Line>{});
}

// Writable, hang-up and error are found as the kernel reports them; a hang-up is reported though
// it was not asked for.
TEST_F(WatchTest, WritableAndHangUpAreReported)
{
    work_queue *q = start("out", WQ_FLAG_WATCH);
    const Pair p = open(kDescriptors[0]);
    Watched out("out");
    out.on_run = [&](Watched &self) { work_watch_stop(q, &self.w); };
    ASSERT_EQ(work_watch_start(q, &out.w, p.write_end, WORK_WATCH_OUT), 0);
    ASSERT_TRUE(eventually([&] { return out.runs == 1; }));
    EXPECT_EQ(out.last, WORK_WATCH_OUT);

    Watched in("in");
    in.on_run = [&](Watched &self) { work_watch_stop(q, &self.w); };
    ASSERT_EQ(work_watch_start(q, &in.w, p.read_end, WORK_WATCH_IN), 0);
    close(p.write_end);
    fds_.erase(std::find(fds_.begin(), fds_.end(), p.write_end));
    ASSERT_TRUE(eventually([&] { return in.runs == 1; }));
    EXPECT_EQ(in.last, WORK_WATCH_HUP);
}

// A descriptor the callback leaves ready runs the callback again, once per return: three runs
// that read nothing, a fourth that drains it, and then no more. While a run holds the worker, the
// descriptor is not polled: the worker spends no CPU on it.
TEST_F(WatchTest, AnUndrainedDescriptorRunsTheCallbackAgainOncePerReturn)
{
    work_queue *q = start("again", WQ_FLAG_WATCH);
    const pid_t worker = worker_of(q);
    const Pair p = open(kDescriptors[0]);
    Latch release;
    std::atomic<long long> cpu_in_first_run{-1};
    Watched w;
    w.on_run = [&](Watched &self) {
        if (self.runs == 1) {
            // Wait with the descriptor ready: a worker polling it meanwhile would spin.
            const long long before = proc::cpu_ns(worker);
            release.wait();
            cpu_in_first_run = proc::cpu_ns(worker) - before;
        }
        if (self.runs == 4)
            drain(self.w.fd);
    };
    ASSERT_EQ(work_watch_start(q, &w.w, p.read_end, WORK_WATCH_IN), 0);
    put(p.write_end);
    ASSERT_TRUE(eventually([&] { return w.runs == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.open();
    ASSERT_TRUE(eventually([&] { return w.runs == 4; }));
    // Drained: the next sleep finds nothing. A fence shows the worker has slept since.
    pass_fence(q, 3);
    EXPECT_EQ(w.runs, 4);
    // A blocked thread costs nothing, loaded machine or not; a spin costs the whole 200 ms.
    EXPECT_LT(cpu_in_first_run, 50LL * 1000 * 1000);
    work_watch_stop(q, &w.w);
}

// work_watch_stop returns only once the callback that executes has returned: the caller may then
// close the descriptor and free the record.
TEST_F(WatchTest, StopWaitsForTheRunningCallback)
{
    work_queue *q = start("stop", WQ_FLAG_WATCH);
    const Pair p = open(kDescriptors[1]);
    Latch entered, release;
    std::atomic<bool> returned{false};
    Watched w;
    w.on_run = [&](Watched &self) {
        drain(self.w.fd);
        entered.open();
        release.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        returned = true;
    };
    ASSERT_EQ(work_watch_start(q, &w.w, p.read_end, WORK_WATCH_IN), 0);
    put(p.write_end);
    entered.wait();
    std::atomic<bool> stopped{false}, returned_before_stop{false};
    std::thread stopper([&] {
        work_watch_stop(q, &w.w);
        returned_before_stop = returned.load();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.open();
    stopper.join();
    EXPECT_TRUE(returned_before_stop) << "work_watch_stop returned while the callback ran";
    EXPECT_EQ(work_state(q, &w.w.work), WORK_STATE_IDLE);
}

// A stop also takes back a run that is queued and has not begun, so its callback never runs.
TEST_F(WatchTest, StopTakesBackAQueuedRun)
{
    work_queue *q = start("queued", WQ_FLAG_WATCH);
    const Pair p = open(kDescriptors[1]);
    Watched w;
    ASSERT_EQ(work_watch_start(q, &w.w, p.read_end, WORK_WATCH_IN), 0);
    Job *holder = nullptr;
    auto release = hold_worker(q, holder);
    put(p.write_end);
    // The worker is in the holder: the watch's readiness is seen only once it sleeps again, so
    // its run is queued after the holder. Stopping now leaves it never run.
    work_watch_stop(q, &w.w);
    release->open();
    pass_fence(q);
    EXPECT_EQ(w.runs, 0);
}

// From its own callback a stop does not wait and logs nothing; the descriptor, still ready, runs
// the callback no more, and the watch may start again there.
TEST_F(WatchTest, StopFromItsOwnCallbackDoesNotWaitAndMayStartAgain)
{
    work_queue *q = start("own", WQ_FLAG_WATCH);
    const Pair p = open(kDescriptors[0]);
    Watched w;
    w.on_run = [&](Watched &self) {
        work_watch_stop(q, &self.w);
        if (self.runs == 1) {
            EXPECT_EQ(work_watch_start(q, &self.w, self.w.fd, WORK_WATCH_IN), 0);
        }
    };
    ASSERT_EQ(work_watch_start(q, &w.w, p.read_end, WORK_WATCH_IN), 0);
    put(p.write_end);
    ASSERT_TRUE(eventually([&] { return w.runs == 2; }));
    pass_fence(q, 3);
    EXPECT_EQ(w.runs, 2);
    EXPECT_EQ(w.w.queue, nullptr);
    EXPECT_EQ(worker_lines(), std::vector<Line>{});
}

// Every refusal, in its order, with its line; nothing is watched after one.
TEST_F(WatchTest, RefusalsSayWhy)
{
    work_queue *q = start("q", WQ_FLAG_WATCH);
    work_queue *plain = start("plain");
    const Pair p = open(kDescriptors[0]);
    char file[] = "/tmp/plinth-watch-XXXXXX";
    const int regular = mkstemp(file);
    ASSERT_GE(regular, 0);
    unlink(file);
    fds_.push_back(regular);
    int closed = dup(p.read_end);
    close(closed);

    Watched busy("busy");
    ASSERT_EQ(work_watch_start(q, &busy.w, p.read_end, WORK_WATCH_IN), 0);
    log_capture::clear();

    struct Case {
        const char *label;
        work_queue *queue;
        int fd;
        uint32_t events;
        int32_t ret;
        const char *why;
    };
    const Case cases[] = {
        {"unknown bits", q, p.write_end, 0x40u, -EINVAL, "unknown events"},
        {"both choices", q, p.write_end, WORK_WATCH_IN | WORK_WATCH_WAKEUP | WORK_WATCH_NO_WAKEUP,
         -EINVAL, "unknown events"},
        {"no epoll", plain, p.write_end, WORK_WATCH_OUT, -EOPNOTSUPP,
         "the queue does not sleep in epoll"},
        {"regular file", q, regular, WORK_WATCH_IN, -EPERM, "the kernel cannot poll it"},
        {"closed", q, closed, WORK_WATCH_IN, -EBADF, "not an open descriptor"},
        {"watched twice", q, p.read_end, WORK_WATCH_IN, -EEXIST, "already watched on this queue"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        log_capture::clear();
        Watched w("w");
        EXPECT_EQ(work_watch_start(c.queue, &w.w, c.fd, c.events), c.ret);
        EXPECT_EQ(w.w.queue, nullptr);
        EXPECT_EQ(worker_lines(),
                  std::vector<Line>{refusal("w", c.fd, c.queue->name, c.why, -c.ret)});
    }

    // The record in use, on this queue or on another.
    for (work_queue *other : {q, start("other", WQ_FLAG_WATCH)}) {
        log_capture::clear();
        EXPECT_EQ(work_watch_start(other, &busy.w, p.write_end, WORK_WATCH_OUT), -EBUSY);
        EXPECT_EQ(worker_lines(), std::vector<Line>{refusal("busy", p.write_end, other->name,
                                                            "the watch is in use", EBUSY)});
        EXPECT_EQ(busy.w.queue, q);
    }

    // A queue that is not alive comes before the record's own state.
    work_watch_stop(q, &busy.w);
    ASSERT_EQ(work_queue_kill(q, 1), 0);
    log_capture::clear();
    Watched late("late");
    EXPECT_EQ(work_watch_start(q, &late.w, p.read_end, WORK_WATCH_IN), -ENOSYS);
    EXPECT_EQ(worker_lines(), std::vector<Line>{refusal("late", p.read_end, "q",
                                                        "the queue is not alive", ENOSYS)});
}

// A kill leaves the queue's watches watching on none: each may be stopped (a no-op), freed, or
// started on another queue.
TEST_F(WatchTest, AQueueThatDiesLeavesItsWatchesWatchingOnNone)
{
    work_queue *q = start("dies", WQ_FLAG_WATCH);
    const Pair p = open(kDescriptors[1]);
    Watched a("a"), b("b");
    ASSERT_EQ(work_watch_start(q, &a.w, p.read_end, WORK_WATCH_IN), 0);
    ASSERT_EQ(work_watch_start(q, &b.w, p.write_end, WORK_WATCH_IN), 0);
    ASSERT_EQ(work_queue_kill(q, 1), 0);
    EXPECT_EQ(a.w.queue, nullptr);
    EXPECT_EQ(b.w.queue, nullptr);
    work_watch_stop(q, &a.w);

    work_queue *next = start("next", WQ_FLAG_WATCH);
    a.on_run = [](Watched &self) { drain(self.w.fd); };
    ASSERT_EQ(work_watch_start(next, &a.w, p.read_end, WORK_WATCH_IN), 0);
    put(p.write_end);
    ASSERT_TRUE(eventually([&] { return a.runs == 1; }));
    work_watch_stop(next, &a.w);
}

// Stop, close and free in a loop, with events arriving from another thread all the while: no
// callback ever touches a record after its stop returned (AddressSanitizer reads the frees).
TEST_F(WatchTest, StopThenCloseAndFreeIsSafeWhileEventsArrive)
{
    work_queue *q = start("free", WQ_FLAG_WATCH);
    std::atomic<bool> done{false};
    // The writer writes only under the mutex, so never to a descriptor closed and numbered anew.
    std::mutex target_lock;
    int target = -1;
    std::thread writer([&] {
        while (!done) {
            {
                std::lock_guard<std::mutex> g(target_lock);
                if (target >= 0)
                    put(target);
            }
            std::this_thread::yield();
        }
    });
    int ran = 0;
    for (int i = 0; i < 300; i++) {
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(fd, 0);
        auto *w = new Watched("freed");
        w->on_run = [](Watched &self) { drain(self.w.fd); };
        ASSERT_EQ(work_watch_start(q, &w->w, fd, WORK_WATCH_IN), 0);
        {
            std::lock_guard<std::mutex> g(target_lock);
            target = fd;
        }
        // Some rounds stop at once, some once a run has been seen.
        if (i % 2 == 1) {
            ASSERT_TRUE(eventually([&] { return w->runs > 0; }));
        }
        work_watch_stop(q, &w->w);
        {
            std::lock_guard<std::mutex> g(target_lock);
            target = -1;
        }
        ran += w->runs;
        delete w;
        close(fd);
    }
    done = true;
    writer.join();
    EXPECT_GE(ran, 150);
}

// Starting and stopping watches from several threads while other threads make them ready, and
// callbacks stop their own: the runs stay sound (ThreadSanitizer reads the races), and every
// watch ends idle.
TEST_F(WatchTest, StartsAndStopsRaceEventsFromOtherThreads)
{
    work_queue *q = start("race", WQ_FLAG_WATCH);
    constexpr int kWatches = 8;
    struct Slot {
        Watched w{"slot"};
        int fd = -1;
    };
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < kWatches; i++) {
        slots.push_back(std::make_unique<Slot>());
        slots.back()->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(slots.back()->fd, 0);
        fds_.push_back(slots.back()->fd);
        slots.back()->w.on_run = [q](Watched &self) {
            drain(self.w.fd);
            if (self.runs % 7 == 0)
                work_watch_stop(q, &self.w);
        };
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&] {
            while (!done) {
                for (auto &s : slots)
                    put(s->fd);
                std::this_thread::yield();
            }
        });
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 400; round++) {
                Slot &s = *slots[static_cast<size_t>((round * 2 + t) % kWatches)];
                // Each slot is started and stopped by one thread alone: t the slots of its parity.
                EXPECT_EQ(work_watch_start(q, &s.w.w, s.fd, WORK_WATCH_IN), 0);
                std::this_thread::yield();
                work_watch_stop(q, &s.w.w);
            }
        });
    for (size_t i = 2; i < threads.size(); i++)
        threads[i].join();
    done = true;
    threads[0].join();
    threads[1].join();
    int runs = 0;
    for (auto &s : slots) {
        work_watch_stop(q, &s->w.w);
        EXPECT_EQ(work_state(q, &s->w.w.work), WORK_STATE_IDLE);
        runs += s->w.runs;
    }
    EXPECT_GT(runs, 0);
}

// A thousand watches on one queue: each readiness runs its own callback once, and a worker
// watching them all while none is ready spends no CPU.
TEST_F(WatchTest, AThousandWatchesOnOneQueue)
{
    constexpr int kWatches = 1000;
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max < kWatches + 200) {
        GTEST_SKIP() << "the hard limit on descriptors is " << lim.rlim_max;
    }
    const rlimit old = lim;
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

    work_queue *q = start("thousand", WQ_FLAG_WATCH);
    const pid_t worker = worker_of(q);
    std::vector<std::unique_ptr<Watched>> watches;
    for (int i = 0; i < kWatches; i++) {
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(fd, 0);
        fds_.push_back(fd);
        watches.push_back(std::make_unique<Watched>("one"));
        watches.back()->on_run = [](Watched &self) { drain(self.w.fd); };
        ASSERT_EQ(work_watch_start(q, &watches.back()->w, fd, WORK_WATCH_IN), 0);
    }
    std::thread writer([&] {
        for (auto &w : watches)
            put(w->w.fd);
    });
    writer.join();
    ASSERT_TRUE(eventually([&] {
        for (auto &w : watches)
            if (w->runs != 1)
                return false;
        return true;
    }));
    const long long before = proc::cpu_ns(worker);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(proc::cpu_ns(worker) - before, 30LL * 1000 * 1000);
    int32_t dumped = -1;
    const std::string dump = dump_text(q, &dumped);
    EXPECT_EQ(dumped, 0);
    EXPECT_NE(dump.find("  watching: 1000\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("    ... and 968 more\n"), std::string::npos) << dump;
    for (auto &w : watches)
        work_watch_stop(q, &w->w);
    for (auto &w : watches)
        EXPECT_EQ(w->runs, 1);
    setrlimit(RLIMIT_NOFILE, &old);
}

// On a queue that holds the device with its wake lock, a ready descriptor is held by its wakeup
// source: the worker writes nothing to the wake-lock files for it. Without CAP_BLOCK_SUSPEND the
// kernel would drop that source, and the queue's lock stands in for it, from the event until the
// callback has returned, with one line.
TEST_F(WatchTest, TheWakeLockStandsInForAMissingWakeupSource)
{
    if (!sandbox::available())
        GTEST_SKIP() << "needs the sandbox's wake-lock files";
    for (const bool capable : {true, false}) {
        SCOPED_TRACE(capable ? "with CAP_BLOCK_SUSPEND" : "without CAP_BLOCK_SUSPEND");
        sandbox::reset();
        log_capture::clear();
        std::thread t([&] {
            // The capability is the calling thread's: the queue is started on this one.
            if (!capable) {
                ASSERT_TRUE(drop_capability(CAP_BLOCK_SUSPEND));
            }
            const char *name = capable ? "capable" : "incapable";
            work_queue *q = start(name, WQ_FLAG_WATCH | WQ_FLAG_WAKE_LOCK);
            ASSERT_TRUE(eventually([&] { return sandbox::writes(kUnlock) == Strings{name}; }));
            const Pair p = open(kDescriptors[0]);
            std::atomic<bool> held_in_callback{false};
            Watched w("key");
            w.on_run = [&](Watched &self) {
                drain(self.w.fd);
                held_in_callback = sandbox::held_wake_locks().count(name) == 1;
            };
            ASSERT_EQ(work_watch_start(q, &w.w, p.read_end, WORK_WATCH_IN), 0);
            put(p.write_end);
            ASSERT_TRUE(eventually([&] { return w.runs == 1; }));
            // The event's own release, where it took the lock, before the fence takes it again:
            // then every acquire has a release of its own to count. A moment more lets the worker
            // sleep where it took nothing, so that a release it did not owe would show.
            ASSERT_TRUE(eventually([] { return sandbox::held_wake_locks().empty(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pass_fence(q);
            if (capable) {
                EXPECT_FALSE(held_in_callback);
                EXPECT_EQ(worker_lines(), std::vector<Line>{});
            } else {
                EXPECT_TRUE(held_in_callback);
                EXPECT_EQ(worker_lines(),
                          (std::vector<Line>{{ANDROID_LOG_WARN, "lights-worker",
                                              "work_watch_start: 'incapable' no wakeup source "
                                              "(CAP_BLOCK_SUSPEND missing), holding its wake "
                                              "lock instead"}}));
            }
            // Released once the callback has returned and nothing is outstanding.
            ASSERT_TRUE(eventually([&] { return sandbox::held_wake_locks().empty(); }));
            // The fence was scheduled from here, so it acquired; the watch's event acquired only
            // where it stood in.
            const size_t acquires = sandbox::writes(kLock).size();
            EXPECT_EQ(acquires, capable ? 1u : 2u)
                << ::testing::PrintToString(sandbox::writes(kLock));
            // And each release followed an acquire: the first as the worker started idle, then
            // one per acquire. An event that acquired nothing owes no release.
            EXPECT_EQ(sandbox::writes(kUnlock).size(), acquires + 1)
                << ::testing::PrintToString(sandbox::writes(kUnlock));
            work_watch_stop(q, &w.w);
        });
        t.join();
    }
}

// The dump says how the queue sleeps and what it watches.
TEST_F(WatchTest, TheDumpShowsTheWatches)
{
    work_queue *q = start("dumped", WQ_FLAG_WATCH);
    const Pair p = open(kDescriptors[0]);
    Watched w("key's");
    ASSERT_EQ(work_watch_start(q, &w.w, p.read_end, WORK_WATCH_IN), 0);
    int32_t dumped = -1;
    const std::string text = dump_text(q, &dumped);
    EXPECT_EQ(dumped, 0);
    EXPECT_NE(text.find("  flags: 0x4 watch\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  sleeps on: epoll\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  watching: 1\n    'key\\'s', fd " + std::to_string(p.read_end) + "\n"),
              std::string::npos)
        << text;
    work_watch_stop(q, &w.w);
    EXPECT_NE(dump_text(q, &dumped).find("  watching: 0\n"), std::string::npos);
}

} // namespace
