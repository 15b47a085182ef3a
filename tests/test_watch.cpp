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
#include <sstream>
#include <set>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plinth.h"
#include "support/child.h"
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
    std::atomic<int> runs{0}; // counted as each run begins
    std::atomic<int> done{0}; // counted as each run's callback (`on_run` included) returns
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
            self->done++;
        });
    }
    Watched(const Watched &) = delete;
    Watched &operator=(const Watched &) = delete;
    // On every way out of a case, a failed assertion's included: a watch still watching is
    // stopped before its record goes.
    ~Watched()
    {
        if (work_queue *q = __atomic_load_n(&w.queue, __ATOMIC_ACQUIRE))
            work_watch_stop(q, &w);
    }
};

// The descriptor numbers registered in each of this process's epoll sets that has `member`
// registered, as the kernel lists them ("tfd:" lines of its fdinfo).
std::vector<std::set<int>> epoll_sets_with(int member)
{
    std::vector<std::set<int>> sets;
    for (int fd : open_fds()) {
        char link[64] = {};
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(path.c_str(), link, sizeof(link) - 1) < 0 ||
            std::string(link) != "anon_inode:[eventpoll]")
            continue;
        std::istringstream info(proc::fdinfo(fd));
        std::set<int> registered;
        for (std::string line; std::getline(info, line);)
            if (line.rfind("tfd:", 0) == 0)
                registered.insert(atoi(line.c_str() + 4));
        if (registered.count(member))
            sets.push_back(registered);
    }
    return sets;
}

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
                // Once the run has drained what it found: the next datum is a readiness of its
                // own, not one that an earlier run's read takes with it.
                ASSERT_TRUE(eventually([&] { return w.done == i; }));
                EXPECT_EQ(w.runs, i);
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

// A stop from another thread is final. The watch's callback, running as the stop waits for it,
// stops and starts its watch again (the re-arm a callback may make): that start is refused, with
// its line, and once the stop has returned the descriptor, still ready, runs nothing and the
// record may be freed.
TEST_F(WatchTest, AStopFromAnotherThreadIsFinalWhateverItsCallbackDoes)
{
    work_queue *q = start("final", WQ_FLAG_WATCH);
    const Pair p = open(kDescriptors[0]);
    auto w = std::make_unique<Watched>("rearmed");
    std::atomic<int32_t> rearm{1};
    Latch entered;
    w->on_run = [&](Watched &self) {
        // A run after the stop (the fault) counts, and returns at once.
        if (self.runs > 1)
            return;
        entered.open();
        // Until the other thread's stop has taken the watch out and waits for this callback.
        ASSERT_TRUE(eventually([&] {
            return __atomic_load_n(&self.w.queue, __ATOMIC_ACQUIRE) == nullptr &&
                   work_state(q, &self.w.work) == WORK_STATE_CANCELING;
        }));
        work_watch_stop(q, &self.w);
        rearm = work_watch_start(q, &self.w, self.w.fd, WORK_WATCH_IN);
    };
    ASSERT_EQ(work_watch_start(q, &w->w, p.read_end, WORK_WATCH_IN), 0);
    put(p.write_end); // never read: the descriptor stays ready throughout
    entered.wait();
    std::thread stopper([&] { work_watch_stop(q, &w->w); });
    stopper.join();
    EXPECT_EQ(rearm, -EBUSY);
    EXPECT_EQ(worker_lines(), std::vector<Line>{refusal("rearmed", p.read_end, "final",
                                                        "the watch is being stopped", EBUSY)});
    EXPECT_EQ(w->w.queue, nullptr);
    EXPECT_EQ(w->runs, 1);
    w.reset();
    // A watch still registered would run on the freed record now (AddressSanitizer reads it).
    pass_fence(q, 3);
    // After its stop returned, the watch may start again.
    Watched again("again");
    again.on_run = [](Watched &self) { drain(self.w.fd); };
    ASSERT_EQ(work_watch_start(q, &again.w, p.read_end, WORK_WATCH_IN), 0);
    ASSERT_TRUE(eventually([&] { return again.done == 1; }));
}

// The kernel judges EPOLLWAKEUP at each registration by the registering thread's
// CAP_BLOCK_SUSPEND, whatever the thread that started the queue had: so the library asks at each
// start. A watch started without it has the queue's wake lock stand in, from the event until the
// callback has returned, with one line per queue; a watch started with it needs none, and its
// event writes nothing to the wake-lock files. The dump says which holds the device for each.
TEST_F(WatchTest, TheCapabilityIsTheWatchingThreadsAndTheWakeLockStandsIn)
{
    REQUIRE_SANDBOX();
    struct Case {
        const char *label;
        bool queue_capable; // the thread that starts the queue has CAP_BLOCK_SUSPEND
        bool watch_capable; // the thread that starts the watch has it
        const char *held;   // what the dump says holds the device for the watch
    };
    const Case cases[] = {
        {"capable", true, true, "2 by their wakeup sources"},
        {"dropped_after_start", true, false, "2 by the wake lock (CAP_BLOCK_SUSPEND missing)"},
        {"queue_started_without", false, true, "2 by their wakeup sources"},
        {"incapable", false, false, "2 by the wake lock (CAP_BLOCK_SUSPEND missing)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        sandbox::reset();
        log_capture::clear();
        work_queue *q = nullptr;
        std::thread starter([&] {
            if (!c.queue_capable) {
                ASSERT_TRUE(drop_capability(CAP_BLOCK_SUSPEND));
            }
            q = start(c.label, WQ_FLAG_WATCH | WQ_FLAG_WAKE_LOCK);
        });
        starter.join();
        ASSERT_NE(q, nullptr);
        ASSERT_TRUE(eventually([&] { return sandbox::writes(kUnlock) == Strings{c.label}; }));
        const Pair p = open(kDescriptors[0]);
        std::atomic<bool> held_in_callback{false};
        Watched w("key");
        w.on_run = [&](Watched &self) {
            drain(self.w.fd);
            held_in_callback = sandbox::held_wake_locks().count(c.label) == 1;
        };
        // A second watch, never ready: the line is the queue's, said once.
        const Pair quiet = open(kDescriptors[1]);
        Watched other("other");
        std::thread watcher([&] {
            if (!c.watch_capable) {
                ASSERT_TRUE(drop_capability(CAP_BLOCK_SUSPEND));
            }
            ASSERT_EQ(work_watch_start(q, &w.w, p.read_end, WORK_WATCH_IN), 0);
            ASSERT_EQ(work_watch_start(q, &other.w, quiet.read_end, WORK_WATCH_IN), 0);
        });
        watcher.join();
        const std::string dump = dump_text(q);
        EXPECT_NE(dump.find(std::string("  keeping the device awake for 2: ") + c.held),
                  std::string::npos)
            << dump;
        put(p.write_end);
        ASSERT_TRUE(eventually([&] { return w.done == 1; }));
        // The event's own release, where it took the lock, before the fence takes it again:
        // then every acquire has a release of its own to count. A moment more lets the worker
        // sleep where it took nothing, so that a release it did not owe would show.
        ASSERT_TRUE(eventually([] { return sandbox::held_wake_locks().empty(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pass_fence(q);
        EXPECT_EQ(held_in_callback, !c.watch_capable);
        if (c.watch_capable) {
            EXPECT_EQ(worker_lines(), std::vector<Line>{});
        } else {
            EXPECT_EQ(worker_lines(),
                      (std::vector<Line>{{ANDROID_LOG_WARN, "lights-worker",
                                          std::string("work_watch_start: '") + c.label +
                                              "' no wakeup source (CAP_BLOCK_SUSPEND missing), "
                                              "holding its wake lock instead"}}));
        }
        // Released once the callback has returned and nothing is outstanding.
        ASSERT_TRUE(eventually([&] { return sandbox::held_wake_locks().empty(); }));
        // The fence was scheduled from here, so it acquired; the watch's event acquired only
        // where the lock stood in. Each release followed an acquire: the first as the worker
        // started idle, then one per acquire.
        const size_t acquires = sandbox::writes(kLock).size();
        EXPECT_EQ(acquires, c.watch_capable ? 1u : 2u)
            << ::testing::PrintToString(sandbox::writes(kLock));
        EXPECT_EQ(sandbox::writes(kUnlock).size(), acquires + 1)
            << ::testing::PrintToString(sandbox::writes(kUnlock));
        work_watch_stop(q, &w.w);
        work_watch_stop(q, &other.w);
    }
}

// The dump says whether the kernel would suspend at all: a watch's wakeup source holds nothing
// on a kernel that lists no state to suspend to.
TEST_F(WatchTest, TheDumpSaysWhenTheKernelDoesNotSuspend)
{
    REQUIRE_SANDBOX();
    work_queue *q = start("suspends", WQ_FLAG_WATCH | WQ_FLAG_WAKE_LOCK);
    const Pair p = open(kDescriptors[0]);
    Watched w("key"), quiet("quiet");
    ASSERT_EQ(work_watch_start(q, &w.w, p.read_end, WORK_WATCH_IN), 0);
    ASSERT_EQ(work_watch_start(q, &quiet.w, p.write_end, WORK_WATCH_OUT | WORK_WATCH_NO_WAKEUP), 0);
    struct Case {
        const char *label;
        const char *state; // power/state's content; null: no such file
        const char *line;
    };
    const Case cases[] = {
        {"no file", nullptr,
         "  keeping the device awake for 1: 1 by their wakeup sources; the kernel does not "
         "suspend (no /sys/power/state)"},
        {"empty", "\n",
         "  keeping the device awake for 1: 1 by their wakeup sources; the kernel does not "
         "suspend (/sys/power/state lists no state)"},
        {"suspends", "freeze mem\n", "  keeping the device awake for 1: 1 by their wakeup sources"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.state != nullptr)
            sandbox::add_file("power/state", c.state);
        const std::string dump = dump_text(q);
        EXPECT_NE(dump.find(std::string(c.line) + "\n"), std::string::npos) << dump;
    }
}

// A descriptor closed before its stop, while a duplicate keeps its file open (a dup kept
// elsewhere, a forked child): its registration is out of reach of a delete by number. The stop
// says so, and the worker's set is built anew before it returns: once the record is freed and
// its memory used again, the file, ready, neither runs anything nor makes the worker spin.
TEST_F(WatchTest, ADescriptorClosedBeforeItsStopLeavesNothingBehind)
{
    struct Case {
        const char *label;
        bool fork_child; // a child holds the file, else a dup of this process's
    };
    for (const Case &c : {Case{"dup", false}, Case{"forked child", true}}) {
        SCOPED_TRACE(c.label);
        log_capture::clear();
        work_queue *q = start(c.label, WQ_FLAG_WATCH);
        const pid_t worker = worker_of(q);
        Watched others("other");
        const Pair o = open(kDescriptors[1]);
        others.on_run = [](Watched &self) { drain(self.w.fd); };
        ASSERT_EQ(work_watch_start(q, &others.w, o.read_end, WORK_WATCH_IN), 0);
        const Pair p = open(kDescriptors[0]);
        auto w = std::make_unique<Watched>("closed");
        ASSERT_EQ(work_watch_start(q, &w->w, p.read_end, WORK_WATCH_IN), 0);

        int keeper = -1, child_gate[2] = {-1, -1};
        pid_t child = -1;
        if (c.fork_child) {
            ASSERT_EQ(pipe2(child_gate, O_CLOEXEC), 0);
            child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Holds every descriptor it inherited until the parent closes the gate.
                char b;
                close(child_gate[1]);
                (void)!read(child_gate[0], &b, 1);
                _exit(0);
            }
            close(child_gate[0]);
        } else {
            keeper = dup(p.read_end);
            ASSERT_GE(keeper, 0);
        }
        const int fd = p.read_end;
        close(fd);
        fds_.erase(std::find(fds_.begin(), fds_.end(), fd));

        ASSERT_EQ(epoll_sets_with(o.read_end).size(), 1u);
        EXPECT_EQ(epoll_sets_with(o.read_end)[0].count(fd), 1u) << "the kernel kept it registered";
        // Stopped from another thread while the worker runs a callback: the new set is the
        // worker's to build, so the stop returns only once the worker is through with it.
        Job *holder = nullptr;
        auto release = hold_worker(q, holder);
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            work_watch_stop(q, &w->w);
            stopped = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(stopped) << "the stop returned with the old set still the worker's";
        release->open();
        stopper.join();
        EXPECT_EQ(worker_lines(),
                  (std::vector<Line>{{ANDROID_LOG_WARN, "lights-worker",
                                      "work_watch_stop: 'closed' fd " + std::to_string(fd) +
                                          " on '" + c.label +
                                          "' was closed before its stop: the worker's set is "
                                          "built anew"}}));
        // By the time the stop returns, the worker's set is a new one, with the live watch in it
        // and nothing of the closed descriptor's.
        const auto sets = epoll_sets_with(o.read_end);
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].count(fd), 0u) << "still registered after the stop returned";
        // The record goes, and its memory is used again at once.
        auto *raw = reinterpret_cast<unsigned char *>(w.get());
        w->~Watched();
        memset(raw, 0xa5, sizeof(Watched));
        put(p.write_end); // the file is ready from here on, and nobody reads it
        const long long before = proc::cpu_ns(worker);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long long spent = proc::cpu_ns(worker) - before;
        new (raw) Watched("reused");
        // The watches still live are in the new set: another's event still runs its callback.
        put(o.write_end);
        EXPECT_TRUE(eventually([&] { return others.done == 1; }));
        // A worker polling a ready registration spins the whole 200 ms; a sleeping one, nothing.
        EXPECT_LT(spent, 50LL * 1000 * 1000);

        if (c.fork_child) {
            close(child_gate[1]);
            int status = 0;
            waitpid(child, &status, 0);
        } else {
            close(keeper);
        }
    }
}

// A descriptor closed without a stop leaves its number free; another watch of the same queue
// may then watch a new file under it. The old watch's stop takes out nothing of the new one's.
TEST_F(WatchTest, AStopTakesOutOnlyItsOwnRegistration)
{
    work_queue *q = start("reused", WQ_FLAG_WATCH);
    const Pair first = open(kDescriptors[0]);
    Watched old("old");
    ASSERT_EQ(work_watch_start(q, &old.w, first.read_end, WORK_WATCH_IN), 0);
    const int number = first.read_end;
    // Closed without its stop (nothing else holds the file, so the kernel takes its registration
    // out), and the number given to a new pipe's read end.
    const Pair second = open(kDescriptors[0]);
    ASSERT_EQ(dup3(second.read_end, number, O_CLOEXEC), number);
    Watched fresh("new");
    fresh.on_run = [](Watched &self) { drain(self.w.fd); };
    ASSERT_EQ(work_watch_start(q, &fresh.w, number, WORK_WATCH_IN), 0);

    work_watch_stop(q, &old.w);
    put(second.write_end);
    // The worker has slept and woken since: the new watch's readiness has been seen.
    pass_fence(q);
    EXPECT_TRUE(eventually([&] { return fresh.done == 1; }));
    EXPECT_EQ(old.runs, 0);
    work_watch_stop(q, &fresh.w);
}

// A watch is stopped and its record used again at once, at the same address, by a watch of a
// descriptor that is never ready, while the worker keeps waking for a descriptor that is always
// ready: a batch of events that the worker read before a stop and handles after it must not be
// taken for the new watch's. Over many rounds the worker is caught with such a batch.
TEST_F(WatchTest, EventsReadBeforeAStopNeverReachTheRecordUsedAgain)
{
    work_queue *q = start("reuse", WQ_FLAG_WATCH);
    const Pair ready = open(kDescriptors[0]);
    put(ready.write_end); // never read
    const Pair never = open(kDescriptors[1]);
    alignas(Watched) unsigned char slot[sizeof(Watched)];
    std::atomic<int> wrong{0};
    for (int round = 0; round < 300; round++) {
        auto *busy = new (slot) Watched("busy");
        // Stops itself at its first run from its own callback sometimes, so that the rounds also
        // reach a worker between a callback and its next poll.
        ASSERT_EQ(work_watch_start(q, &busy->w, ready.read_end, WORK_WATCH_IN), 0);
        if (round % 3 == 0)
            std::this_thread::yield();
        work_watch_stop(q, &busy->w);
        busy->~Watched();
        auto *idle = new (slot) Watched("idle");
        idle->on_run = [&](Watched &) { wrong++; };
        ASSERT_EQ(work_watch_start(q, &idle->w, never.read_end, WORK_WATCH_IN), 0);
        std::this_thread::yield();
        work_watch_stop(q, &idle->w);
        idle->~Watched();
    }
    EXPECT_EQ(wrong, 0) << "a watch of a descriptor never ready ran";
}

// A hang-up stays until the descriptor is closed: a callback that returns leaving it watched runs
// again at once. The library says so once per watch, and never for a callback that stops.
TEST_F(WatchTest, AHangUpLeftWatchedIsSaidOnce)
{
    work_queue *q = start("hangup", WQ_FLAG_WATCH);
    const Pair p = open(kDescriptors[0]);
    Watched w("key");
    w.on_run = [&](Watched &self) {
        if (self.runs == 3)
            work_watch_stop(q, &self.w);
    };
    ASSERT_EQ(work_watch_start(q, &w.w, p.read_end, WORK_WATCH_IN), 0);
    close(p.write_end);
    fds_.erase(std::find(fds_.begin(), fds_.end(), p.write_end));
    ASSERT_TRUE(eventually([&] { return w.done == 3; }));
    pass_fence(q);
    EXPECT_EQ(w.runs, 3);
    EXPECT_EQ(w.last, WORK_WATCH_HUP);
    EXPECT_EQ(worker_lines(),
              (std::vector<Line>{{ANDROID_LOG_WARN, "lights-worker",
                                  "work_watch_start: 'key' fd " + std::to_string(p.read_end) +
                                      " on 'hangup' hung up and is still watched: its callback "
                                      "runs again until it stops"}}));
}

// A wake-alarm queue that cannot have its alarm (no CAP_WAKE_ALARM here) still sleeps in epoll,
// and so still watches.
TEST_F(WatchTest, AWakeAlarmQueueWithoutItsAlarmStillWatches)
{
    work_queue *q = nullptr;
    std::thread starter([&] {
        ASSERT_TRUE(drop_capability(CAP_WAKE_ALARM));
        q = start("no-alarm", WQ_FLAG_WAKE_ALARM);
    });
    starter.join();
    ASSERT_NE(q, nullptr);
    const Pair p = open(kDescriptors[1]);
    Watched w("key");
    w.on_run = [](Watched &self) { drain(self.w.fd); };
    ASSERT_EQ(work_watch_start(q, &w.w, p.read_end, WORK_WATCH_IN), 0);
    put(p.write_end);
    ASSERT_TRUE(eventually([&] { return w.done == 1; }));
    EXPECT_NE(dump_text(q).find("  sleeps on: epoll (no wake alarm: "), std::string::npos)
        << dump_text(q);
    work_watch_stop(q, &w.w);
}

// A worker takes no signal sent to the process: all it could do with one is the default
// action, which for most ends the process. Its mask, read from the kernel, blocks every signal
// but those a fault raises in the thread itself.
TEST_F(WatchTest, WorkersBlockEverySignalSentToTheProcess)
{
    for (uint32_t flags : {0u, WQ_FLAG_WATCH}) {
        work_queue *q = start("masked", flags);
        const std::string status = proc::task_file(worker_of(q), "status");
        const size_t at = status.find("SigBlk:\t");
        ASSERT_NE(at, std::string::npos) << status;
        const unsigned long long blocked = strtoull(status.c_str() + at + 8, nullptr, 16);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD, SIGALRM,
                        SIGQUIT, SIGRTMIN, SIGRTMAX}) {
            EXPECT_TRUE(blocked & (1ull << (sig - 1))) << "signal " << sig << " not blocked";
        }
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
            EXPECT_FALSE(blocked & (1ull << (sig - 1))) << "fault signal " << sig << " blocked";
        }
    }
}

// A service blocks SIGTERM and SIGUSR1 after its queues exist, to wait for them itself: a
// signal sent to the process then reaches the service's thread, not a worker that would take
// it with its default action and end the process.
TEST_F(WatchTest, ASignalToTheProcessReachesTheServiceThread)
{
    EXPECT_CHILD_OK(in_child([](ChildChecks &c) {
        Zeroed<work_queue> a, b;
        c.check(work_queue_init(a.get(), "plain", 0) == 0, "init");
        c.check(work_queue_init(b.get(), "watching", WQ_FLAG_WATCH) == 0, "init");
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        for (int sig : {SIGUSR1, SIGTERM}) {
            kill(getpid(), sig);
            const timespec limit = {20, 0};
            c.check(sigtimedwait(&set, nullptr, &limit) == sig,
                    "signal " + std::to_string(sig) + " not taken by the service's thread");
        }
        work_queue_kill(a.get(), 1);
        work_queue_kill(b.get(), 1);
    }));
}

} // namespace
