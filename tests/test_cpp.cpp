// The C++ interface (plinth.hpp): what it adds over the C calls, against the real library.

#include <atomic>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <linux/input.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

#include "plinth.hpp"
#include "support/alloc_count.h"
#include "support/helpers.h"
#include "support/log_capture.h"
#include "support/queue_fixture.h"
#include "support/sandbox.h"
#include "support/thread_faults.h"

using namespace std::chrono_literals;
using helpers::eventually;
using helpers::Latch;

namespace {

auto noop = [](plinth::work_ref) {};
using noop_work = plinth::work<decltype(noop)>;

// The records must not move while a worker can reach them.
static_assert(!std::is_copy_constructible_v<plinth::queue>);
static_assert(!std::is_move_constructible_v<plinth::queue>);
static_assert(!std::is_copy_assignable_v<plinth::queue>);
static_assert(!std::is_move_assignable_v<plinth::queue>);
static_assert(!std::is_copy_constructible_v<noop_work>);
static_assert(!std::is_move_constructible_v<noop_work>);
static_assert(!std::is_move_assignable_v<noop_work>);
static_assert(!std::is_move_constructible_v<plinth::wake_lock_guard>);
static_assert(std::is_nothrow_constructible_v<plinth::queue, const char *>);
static_assert(std::is_nothrow_destructible_v<plinth::queue>);
static_assert(std::is_nothrow_destructible_v<noop_work>);
static_assert(noexcept(std::declval<plinth::queue &>().schedule(
    std::declval<noop_work &>(), std::declval<std::chrono::seconds>())));

// Delays as the C call receives them: positive ones rounded up, negative ones down, clamped to
// the signed 32-bit range; 0 is 0.
static_assert(plinth::delay_ms(0ms) == 0);
static_assert(plinth::delay_ms(1ns) == 1);
static_assert(plinth::delay_ms(999us) == 1);
static_assert(plinth::delay_ms(1ms) == 1);
static_assert(plinth::delay_ms(1001us) == 2);
static_assert(plinth::delay_ms(250ms) == 250);
static_assert(plinth::delay_ms(-1ns) == -1);
static_assert(plinth::delay_ms(-1500us) == -2);
static_assert(plinth::delay_ms(2s) == 2000);
static_assert(plinth::delay_ms(std::chrono::milliseconds(INT32_MAX)) == INT32_MAX);
static_assert(plinth::delay_ms(std::chrono::milliseconds(INT32_MAX) + 1ms) == INT32_MAX);
static_assert(plinth::delay_ms(std::chrono::milliseconds(INT32_MIN)) == INT32_MIN);
static_assert(plinth::delay_ms(std::chrono::milliseconds(INT32_MIN) - 1ms) == INT32_MIN);
static_assert(plinth::delay_ms(std::chrono::hours::max()) == INT32_MAX);
static_assert(plinth::delay_ms(std::chrono::hours::min()) == INT32_MIN);
static_assert(plinth::delay_ms(std::chrono::nanoseconds::max()) == INT32_MAX);
static_assert(plinth::delay_ms(std::chrono::duration<double, std::milli>(2.25)) == 3);
static_assert(plinth::delay_ms(std::chrono::duration<double>(-0.0005)) == -1);

// Holds a callback on the worker: body() opens `entered` and waits for `release`.
struct Gate {
    Latch entered, release;
    auto body()
    {
        return [this](plinth::work_ref) {
            entered.open();
            release.wait();
        };
    }
};

class Cpp : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (sandbox::available())
            sandbox::reset();
        log_capture::clear();
    }
};

TEST_F(Cpp, CallablesWithCapturesRunOnTheWorkerAndSeeThem)
{
    plinth::queue q{"lights"};
    ASSERT_TRUE(q.valid()) << q.error();
    std::atomic<pid_t> ran_on{0};
    std::string seen;
    const std::string colour = "amber";
    int brightness = 7;
    plinth::work set{"set", [&, colour](plinth::work_ref self) {
                         seen = colour + "/" + std::to_string(brightness) + "/" + self.name();
                         ran_on = gettid();
                     }};
    EXPECT_EQ(q.schedule(set), plinth::schedule_result::ok);
    ASSERT_TRUE(eventually([&] { return ran_on.load() != 0; }));
    EXPECT_EQ(ran_on.load(), q.native()->tid);
    EXPECT_NE(ran_on.load(), gettid());
    EXPECT_TRUE(eventually([&] { return set.state() == plinth::work_state::idle; }));
    EXPECT_EQ(seen, "amber/7/set");
    EXPECT_TRUE(log_capture::lines().empty());
}

TEST_F(Cpp, PeriodicLambdaStopsForGoodWithCancelSync)
{
    plinth::queue q{"lights"};
    std::atomic<int> runs{0};
    std::atomic<int> refused{0};
    plinth::work blink{"blink", [&](plinth::work_ref self) {
                           runs++;
                           if (self.reschedule(10ms) != plinth::schedule_result::ok)
                               refused++;
                       }};
    ASSERT_EQ(q.schedule(blink, 10ms), plinth::schedule_result::ok);
    ASSERT_TRUE(eventually([&] { return runs.load() >= 3; }));
    q.cancel_sync(blink);
    EXPECT_EQ(blink.state(), plinth::work_state::idle);
    const int stopped_at = runs.load();
    std::this_thread::sleep_for(60ms); // six periods: a run now would be one too many
    EXPECT_EQ(runs.load(), stopped_at);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_TRUE(helpers::list_is_empty(q.native(), &q.native()->delayed));
}

TEST_F(Cpp, AWakeAlarmQueueTakesTheFlagAndTimesOnBoottime)
{
    // Without the sandbox the wake-lock writes would reach the machine's own files.
    if (!sandbox::available())
        GTEST_SKIP() << "needs the kernel-file sandbox: " << sandbox::why_unavailable();
    plinth::queue q{"lights", WQ_FLAG_WAKE_ALARM | WQ_FLAG_WAKE_LOCK};
    ASSERT_TRUE(q.valid()) << q.error();
    std::atomic<int> runs{0};
    plinth::work blink{"blink", [&](plinth::work_ref self) {
                           if (++runs < 3)
                               (void)self.reschedule(20ms);
                       }};
    timespec before;
    clock_gettime(CLOCK_BOOTTIME, &before);
    ASSERT_EQ(q.schedule(blink, 500ms), plinth::schedule_result::ok);
    const int64_t expire = helpers::work_expire(q.native(), blink.native());
    EXPECT_GE(expire, before.tv_sec * 1000000000LL + before.tv_nsec + 500000000LL);
    EXPECT_TRUE(eventually([&] { return runs.load() == 3; }));
    EXPECT_EQ(q.native()->flags, WQ_FLAG_WAKE_ALARM | WQ_FLAG_WAKE_LOCK);
    EXPECT_EQ(log_capture::lines(), std::vector<log_capture::Line>{})
        << "the alarm was refused here";
}

TEST_F(Cpp, DestroyingAQueueRunsWhatIsPendingJoinsAndIdlesWhatWaits)
{
    std::optional<plinth::queue> q;
    q.emplace("lights");
    ASSERT_TRUE(q->valid());
    Gate gate;
    auto &entered = gate.entered;
    auto &release = gate.release;
    plinth::work holder{"holder", gate.body()};
    std::atomic<int> ran{0};
    auto count = [&](plinth::work_ref) { ran++; };
    plinth::work a{"a", count}, b{"b", count}, c{"c", count};
    // Works that wait, scheduled out of order: an order whose tree, emptied, rotates away left
    // children that have right subtrees of their own (three times).
    using counting = plinth::work<decltype(count)>;
    std::vector<std::unique_ptr<counting>> waiting;
    ASSERT_EQ(q->schedule(holder), plinth::schedule_result::ok);
    entered.wait();
    for (plinth::work_base *w : std::initializer_list<plinth::work_base *>{&a, &b, &c})
        ASSERT_EQ(q->schedule(*w), plinth::schedule_result::ok);
    for (int hours : {17, 8, 25, 15, 16, 18, 28, 12, 23, 21, 26, 10}) {
        waiting.push_back(std::make_unique<counting>("later", count));
        ASSERT_EQ(q->schedule(*waiting.back(), std::chrono::hours(hours)),
                  plinth::schedule_result::ok);
    }
    const pid_t worker = q->native()->tid;

    std::atomic<bool> opened{false};
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        opened = true;
        release.open();
    });
    q.reset(); // kills, drains `pending`, joins
    EXPECT_TRUE(opened.load()) << "returned while the worker was still held in a callback";
    opener.join();
    EXPECT_EQ(ran.load(), 3);
    for (const auto &w : waiting) {
        EXPECT_EQ(w->state(), plinth::work_state::idle);
        EXPECT_TRUE(helpers::self_linked(w->native()));
    }
    // The join returns once the thread has ended; the kernel reaps its task a moment later.
    const std::string task = "/proc/self/task/" + std::to_string(worker);
    struct stat st;
    EXPECT_TRUE(eventually([&] { return stat(task.c_str(), &st) != 0; }))
        << "the worker still runs after the destructor";
}

// A service's works as members of its own class, calling its member functions: nothing to name
// but the member function, nothing allocated, and the works cancelled and waited for before the
// queue goes, as members are destroyed in reverse order.
class MemberService {
  public:
    std::atomic<int> blinks{0};
    std::atomic<int> timeouts{0};
    void blink(plinth::work_ref self)
    {
        if (++blinks < 3)
            (void)self.reschedule(10ms);
    }
    void timeout(plinth::work_ref) noexcept { timeouts++; }
    plinth::queue queue{"members"};
    plinth::member_work<&MemberService::blink> blinker{"blink", this};
    plinth::member_work<&MemberService::timeout> timer{"timeout", this};
};

TEST_F(Cpp, AMemberWorkCallsItsOwnersMemberFunctionWithoutAllocating)
{
    ASSERT_TRUE(alloc_count::counting()) << "the sanitizer did not take the allocation hooks";
    auto s = std::make_unique<MemberService>();
    ASSERT_TRUE(s->queue.valid());
    // Twice: a thread's first steps may allocate for itself (a sanitizer's, say); the second
    // round is the work's alone. Nothing else in the process runs meanwhile.
    long made = 0;
    for (int round = 1; round <= 2; round++) {
        s->blinks = 0;
        const long before = alloc_count::allocations();
        ASSERT_EQ(s->queue.schedule(s->blinker), plinth::schedule_result::ok);
        ASSERT_EQ(s->queue.schedule(s->timer, 20ms), plinth::schedule_result::ok);
        const auto over = [&] {
            return s->blinks.load() == 3 && s->timeouts.load() == round &&
                   s->blinker.state() == plinth::work_state::idle &&
                   s->timer.state() == plinth::work_state::idle;
        };
        // Polled by hand: eventually() would allocate for its predicate.
        for (int ms = 0; ms < 20000 && !over(); ms++)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(over()) << "round " << round << " never ended";
        made = alloc_count::allocations() - before;
    }
    EXPECT_EQ(made, 0) << "scheduling or running a member work allocated";
    EXPECT_STREQ(s->blinker.name(), "blink");
    EXPECT_EQ(s->blinker.state(), plinth::work_state::idle);
    // Destroyed while one is queued: the work is cancelled before the queue stops.
    ASSERT_EQ(s->queue.schedule(s->timer, 1h), plinth::schedule_result::ok);
    s.reset();
}

// A wake-lock queue that goes out of scope with a work still delayed lets its lock go: the work
// never runs, so the hold would keep the device awake for nothing, for ever.
TEST_F(Cpp, AQueueGoingOutOfScopeLetsItsWakeLockGo)
{
    if (!sandbox::available())
        GTEST_SKIP() << "needs the kernel-file sandbox: " << sandbox::why_unavailable();
    plinth::work later{"later", [](plinth::work_ref) {}};
    {
        plinth::queue q{"scoped", WQ_FLAG_WAKE_LOCK};
        ASSERT_TRUE(q.valid()) << q.error();
        ASSERT_EQ(q.schedule(later, 1h), plinth::schedule_result::ok);
        EXPECT_EQ(sandbox::held_wake_locks(), std::set<std::string>{"scoped"});
    }
    EXPECT_TRUE(sandbox::held_wake_locks().empty());
    EXPECT_EQ(later.state(), plinth::work_state::idle);
}

TEST_F(Cpp, AWorkGoingOutOfScopeIsCancelledFirst)
{
    plinth::queue q{"lights"};
    std::atomic<int> ran{0};
    {
        plinth::work soon{"soon", [&](plinth::work_ref) { ran++; }};
        ASSERT_EQ(q.schedule(soon, 30ms), plinth::schedule_result::ok);
    }
    EXPECT_TRUE(helpers::list_is_empty(q.native(), &q.native()->delayed));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(ran.load(), 0);
}

TEST_F(Cpp, SchedulingSaysWhichRefusalItWas)
{
    plinth::queue one{"one"}, two{"two"};
    Gate gate;
    auto &entered = gate.entered;
    auto &release = gate.release;
    plinth::work busy{"busy", gate.body()};
    ASSERT_EQ(one.schedule(busy), plinth::schedule_result::ok);
    entered.wait();
    EXPECT_EQ(two.schedule(busy, 5ms), plinth::schedule_result::running_on_another_queue);

    plinth::work w{"w", noop};
    ASSERT_EQ(two.schedule(w, 1h), plinth::schedule_result::ok);
    EXPECT_EQ(two.schedule(w), plinth::schedule_result::already_scheduled);
    EXPECT_EQ(two.schedule(w, 10ms), plinth::schedule_result::already_scheduled);
    two.cancel(w);
    release.open();

    EXPECT_TRUE(two.kill(true));
    EXPECT_FALSE(two.kill(true)) << "a second kill stops nothing";
    EXPECT_EQ(two.state(), plinth::queue_state::dead);
    EXPECT_EQ(two.schedule(w), plinth::schedule_result::queue_not_alive);
    EXPECT_EQ(w.state(), plinth::work_state::idle);
}

// mod_delayed answers what the C call did, and which refusal it was; it never takes a work off
// another queue's list, and a callback pushes its own work back through its work_ref.
TEST_F(Cpp, ModDelayedSaysWhatItDidAndLeavesOtherQueuesAlone)
{
    plinth::queue one{"one"}, two{"two"};
    std::atomic<int> ran{0};
    plinth::work w{"w", [&](plinth::work_ref) { ran++; }};
    EXPECT_EQ(one.mod_delayed(w, 1h), plinth::schedule_result::ok);
    EXPECT_EQ(one.mod_delayed(w, 2h), plinth::schedule_result::moved);
    const int64_t far = w.native()->expire_ns;
    EXPECT_EQ(two.mod_delayed(w, 10ms), plinth::schedule_result::already_scheduled);
    EXPECT_EQ(w.native()->expire_ns, far);
    EXPECT_FALSE(helpers::list_is_empty(one.native(), &one.native()->delayed));
    EXPECT_TRUE(helpers::list_is_empty(two.native(), &two.native()->delayed));
    EXPECT_EQ(one.mod_delayed(w, 0ms), plinth::schedule_result::moved);
    ASSERT_TRUE(eventually([&] { return ran == 1 && w.state() == plinth::work_state::idle; }));
    // Idle, it may go to another queue.
    EXPECT_EQ(two.mod_delayed(w, 0ms), plinth::schedule_result::ok);
    ASSERT_TRUE(eventually([&] { return ran == 2 && w.state() == plinth::work_state::idle; }));

    Gate gate;
    plinth::work busy{"busy", gate.body()};
    ASSERT_EQ(one.schedule(busy), plinth::schedule_result::ok);
    gate.entered.wait();
    EXPECT_EQ(two.mod_delayed(busy, 5ms), plinth::schedule_result::running_on_another_queue);
    one.cancel(busy);
    EXPECT_EQ(one.mod_delayed(busy, 5ms), plinth::schedule_result::being_cancelled);
    gate.release.open();
    ASSERT_TRUE(eventually([&] { return busy.state() == plinth::work_state::idle; }));
    EXPECT_TRUE(two.kill(true));
    EXPECT_EQ(two.mod_delayed(w, 5ms), plinth::schedule_result::queue_not_alive);

    // From its callback: the reschedule made there first is moved, not refused.
    std::atomic<int> answers{-1};
    std::atomic<int> runs{0};
    plinth::work self{"self", [&](plinth::work_ref me) {
                          if (runs++ == 0) {
                              (void)me.reschedule(1h);
                              answers = static_cast<int>(me.mod_delayed(10ms));
                          }
                      }};
    ASSERT_EQ(one.schedule(self), plinth::schedule_result::ok);
    ASSERT_TRUE(eventually([&] { return runs == 2; }));
    EXPECT_EQ(answers.load(), static_cast<int>(plinth::schedule_result::moved));
}

// flush waits for the runs on the queue that has the work; a queue that does not have it leaves
// it alone and returns at once.
TEST_F(Cpp, FlushWaitsOnTheQueueThatHasTheWork)
{
    plinth::queue one{"one"}, two{"two"};
    std::atomic<int> ran{0};
    plinth::work w{"w", [&](plinth::work_ref) { ran++; }};
    ASSERT_EQ(one.schedule(w, 1h), plinth::schedule_result::ok);
    two.flush(w);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(w.state(), plinth::work_state::delayed);
    one.flush(w);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(eventually([&] { return w.state() == plinth::work_state::idle; }));
    // While a flush waits, the work cannot be sent to another queue.
    Gate gate;
    plinth::work busy{"busy", gate.body()};
    ASSERT_EQ(one.schedule(busy), plinth::schedule_result::ok);
    gate.entered.wait();
    ASSERT_EQ(one.schedule(w), plinth::schedule_result::ok);
    std::atomic<bool> flushed{false};
    std::thread t([&] {
        one.flush(w);
        flushed = true;
    });
    ASSERT_TRUE(eventually([&] {
        return helpers::list_works(one.native(), &one.native()->pending).size() == 2;
    })) << "the flush's barrier queued behind the work";
    EXPECT_EQ(two.schedule(w), plinth::schedule_result::already_scheduled);
    gate.release.open();
    t.join();
    EXPECT_TRUE(flushed.load());
    EXPECT_EQ(ran.load(), 2);
    // From the work's own callback a flush cannot wait: the library says so, and it returns.
    log_capture::clear();
    std::atomic<bool> over{false};
    plinth::work me{"me", [&](plinth::work_ref self) {
                        self.flush();
                        over = true;
                    }};
    ASSERT_EQ(one.schedule(me), plinth::schedule_result::ok);
    ASSERT_TRUE(eventually([&] { return over.load(); }));
    EXPECT_EQ(log_capture::lines().size(), 1u);
}

// Two threads schedule one idle work at once, each on a queue of its own. While one has it, the
// work must name that queue: its callback's reschedule goes back there (and its destructor's
// cancel takes that queue's mutex, not the other's). The other scheduling is refused, or comes
// once the work is idle again and then has it in turn. Round after round, so that the two meet
// inside each other's scheduling.
TEST_F(Cpp, RacingSchedulingsOnTwoQueuesLeaveTheWorkWithTheQueueThatHasIt)
{
    plinth::queue a{"a"}, b{"b"};
    constexpr int kRounds = 2000;
    // Each run that a racer's scheduling started reschedules the work once; the run that follows
    // must come on the same worker.
    struct Runs {
        std::atomic<int> starts{0}, reruns{0}, refused{0}, moved{0};
        std::atomic<bool> rerun_due{false};
        std::atomic<pid_t> started_on{0};
    } runs;
    auto body = [&runs](plinth::work_ref self) {
        if (runs.rerun_due) {
            if (gettid() != runs.started_on)
                runs.moved++;
            runs.reruns++;
            runs.rerun_due = false;
            return;
        }
        runs.starts++;
        runs.started_on = gettid();
        runs.rerun_due = true;
        if (self.reschedule() != plinth::schedule_result::ok) {
            runs.refused++;
            runs.rerun_due = false;
        }
    };
    using racing_work = plinth::work<decltype(body)>;
    std::optional<racing_work> w;
    constexpr int kStop = -2;
    std::atomic<int> go{-1}, done{0}, won{0};
    auto racer = [&](plinth::queue &q) {
        for (int r = 0; r < kRounds; r++) {
            int g;
            while ((g = go.load(std::memory_order_acquire)) != r && g != kStop)
                std::this_thread::yield();
            if (g == kStop)
                return;
            if (q.schedule(*w) == plinth::schedule_result::ok)
                won++;
            done++;
        }
    };
    std::thread ta(racer, std::ref(a)), tb(racer, std::ref(b));
    int r = 0;
    for (; r < kRounds && runs.refused == 0 && runs.moved == 0; r++) {
        w.emplace("racing", body);
        done = 0;
        go.store(r, std::memory_order_release);
        // The racers must be joined whatever happens: no assertion returns from here.
        const bool settled = eventually([&] {
            return done == 2 && runs.starts + runs.refused == won && !runs.rerun_due &&
                   w->state() == plinth::work_state::idle;
        });
        if (!settled) {
            ADD_FAILURE() << "round " << r << ": the work never settled";
            break;
        }
        w.reset();
    }
    go.store(kStop, std::memory_order_release);
    ta.join();
    tb.join();
    EXPECT_EQ(runs.refused, 0) << "by round " << r
                               << ": a callback's reschedule was refused: the work named the "
                                  "queue that lost the race";
    EXPECT_EQ(runs.moved, 0) << "by round " << r << ": a reschedule ran on the other queue";
    EXPECT_EQ(runs.starts, won);
    EXPECT_EQ(runs.reruns, runs.starts - runs.refused);
}

// A queue's cancels act on its own works only. A work that another queue has is left where it
// is, with its state and its place: the queue's mutex does not guard the other queue's list.
TEST_F(Cpp, ACancelNeverTouchesAWorkThatAnotherQueueHas)
{
    plinth::queue mine{"mine"}, other{"other"};
    std::atomic<int> ran{0};
    plinth::work w{"w", [&](plinth::work_ref) { ran++; }};
    for (const bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "cancel_sync" : "cancel");
        ASSERT_EQ(other.schedule(w, 1h), plinth::schedule_result::ok);
        sync ? mine.cancel_sync(w) : mine.cancel(w);
        EXPECT_EQ(w.state(), plinth::work_state::delayed);
        EXPECT_FALSE(helpers::list_is_empty(other.native(), &other.native()->delayed));
        other.cancel(w);
        EXPECT_EQ(w.state(), plinth::work_state::idle);
        EXPECT_TRUE(helpers::list_is_empty(other.native(), &other.native()->delayed));
    }
    // Once idle, a work may go to any queue, and that queue's cancel takes it back.
    ASSERT_EQ(mine.schedule(w, 1h), plinth::schedule_result::ok);
    mine.cancel_sync(w);
    EXPECT_EQ(w.state(), plinth::work_state::idle);
    EXPECT_EQ(ran.load(), 0);
}

// A queue's destructor idles the works left delayed on it while another thread cancels them and
// schedules them elsewhere, from the other end of the list, so that the two meet: whichever
// comes first, a work scheduled on the other queue stays there, delayed, and nothing touches
// that queue's list under the wrong mutex (ThreadSanitizer builds report it if anything does).
// The queue's storage outlives its destruction here, so the racing cancels may come after it.
TEST_F(Cpp, ADestroyedQueueLeavesAWorkMovedMeanwhileWhereItWent)
{
    plinth::queue elsewhere{"elsewhere"};
    std::optional<plinth::queue> doomed;
    constexpr int kRounds = 1000, kWorks = 64;
    int lost = 0;
    for (int r = 0; r < kRounds; r++) {
        doomed.emplace("doomed");
        ASSERT_TRUE(doomed->valid());
        std::vector<std::unique_ptr<noop_work>> works;
        for (int i = 0; i < kWorks; i++) {
            works.push_back(std::make_unique<noop_work>("w", noop));
            ASSERT_EQ(doomed->schedule(*works.back(), 1h), plinth::schedule_result::ok);
        }
        ::work_queue *native = doomed->native();
        int refused = 0;
        std::thread mover([&] {
            // Once the destructor's kill is done, it is at the list, from the front.
            while (helpers::queue_state(native) != WQ_STATE_DEAD)
                std::this_thread::yield();
            for (int i = kWorks - 1; i >= 0; i--) {
                cancel_work(native, works[i]->native());
                if (elsewhere.schedule(*works[i], 1h) != plinth::schedule_result::ok)
                    refused++;
            }
        });
        doomed.reset();
        mover.join();
        ASSERT_EQ(refused, 0);
        for (auto &w : works) {
            if (w->state() != plinth::work_state::delayed)
                lost++;
            elsewhere.cancel_sync(*w);
        }
        ASSERT_TRUE(helpers::list_is_empty(elsewhere.native(), &elsewhere.native()->delayed));
    }
    EXPECT_EQ(lost, 0) << "of " << kRounds * kWorks << " works moved to another queue, " << lost
                       << " were unlinked from it by the destroyed queue";
}

// A synchronous cancel on one queue races schedulings of the same work on another: the cancel
// must never act on the other queue's list (ThreadSanitizer builds report it if it does), and
// when both are done the work is idle or where the last scheduling put it, never lost between.
TEST_F(Cpp, ACancelThatWaitsNeverActsOnAnotherQueuesList)
{
    plinth::queue a{"a"}, b{"b"};
    std::atomic<int> ran{0};
    plinth::work w{"w", [&](plinth::work_ref) { ran++; }};
    constexpr int kRounds = 2000;
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load()) {
            if (b.schedule(w, 1h) == plinth::schedule_result::ok)
                b.cancel(w);
        }
    });
    for (int r = 0; r < kRounds; r++) {
        (void)a.schedule(w);
        a.cancel_sync(w);
    }
    stop = true;
    other.join();
    b.cancel_sync(w);
    a.cancel_sync(w);
    EXPECT_EQ(w.state(), plinth::work_state::idle);
    EXPECT_TRUE(helpers::list_is_empty(a.native(), &a.native()->delayed));
    EXPECT_TRUE(helpers::list_is_empty(b.native(), &b.native()->delayed));
    EXPECT_TRUE(helpers::list_is_empty(a.native(), &a.native()->pending));
}

TEST_F(Cpp, DelaysReachTheLibraryAsMilliseconds)
{
    plinth::queue q{"q"};
    Gate gate;
    auto &entered = gate.entered;
    auto &release = gate.release;
    plinth::work hold{"hold", gate.body()};
    ASSERT_EQ(q.schedule(hold), plinth::schedule_result::ok);
    entered.wait();
    const struct {
        std::chrono::nanoseconds given;
        int64_t expect_ms; // after the library's own floor
    } cases[] = {{250ms, 250}, {1500us, 10}, {1ns, 10}, {-3ms, 10}, {30s, 30000}};
    for (const auto &c : cases) {
        plinth::work w{"w", noop};
        const int64_t before = helpers::now_ns();
        ASSERT_EQ(q.schedule(w, c.given), plinth::schedule_result::ok);
        const int64_t after = helpers::now_ns();
        const int64_t expire = helpers::work_expire(q.native(), w.native());
        EXPECT_GE(expire, before + c.expect_ms * 1000000) << c.given.count();
        EXPECT_LE(expire, after + c.expect_ms * 1000000) << c.given.count();
        EXPECT_EQ(w.state(), plinth::work_state::delayed);
        q.cancel(w);
    }
    plinth::work now{"now", noop};
    ASSERT_EQ(q.schedule(now), plinth::schedule_result::ok);
    EXPECT_EQ(now.state(), plinth::work_state::pending);
    EXPECT_EQ(helpers::work_expire(q.native(), now.native()), 0);
    release.open();
}

// However the queue was stopped -- by its destructor, by kill(false), or by a kill from its own
// callback -- the destructor joins the worker: hundreds of queues later the process has neither
// more threads nor more address space.
TEST_F(Cpp, EveryWayOfStoppingIsJoinedByTheDestructor)
{
    enum class stop { destructor, kill_no_join, from_callback };
    for (const stop how : {stop::destructor, stop::kill_no_join, stop::from_callback}) {
        log_capture::clear();
        auto cycle = [&] {
            std::optional<plinth::queue> q;
            q.emplace("cycle");
            ASSERT_TRUE(q->valid());
            plinth::work stopper{"stop", [&](plinth::work_ref) { (void)q->kill(true); }};
            if (how == stop::kill_no_join) {
                ASSERT_TRUE(q->kill(false));
            }
            if (how == stop::from_callback) {
                ASSERT_EQ(q->schedule(stopper), plinth::schedule_result::ok);
                ASSERT_TRUE(eventually([&] { return q->state() == plinth::queue_state::dead; }));
            }
            q.reset();
        };
        for (int i = 0; i < 10; i++)
            cycle();
        const long threads = helpers::status_figure("Threads");
        const long vm_kb = helpers::status_figure("VmSize");
        for (int i = 0; i < 300 && !HasFatalFailure(); i++)
            cycle();
        // A joined thread can still be counted for a moment while the kernel reaps it, so the
        // count only has to come back down; one leaked worker per cycle would be hundreds.
        EXPECT_TRUE(eventually([&] { return helpers::status_figure("Threads") <= threads; }))
            << helpers::status_figure("Threads") << " threads, " << threads << " before, way "
            << static_cast<int>(how);
        EXPECT_EQ(log_capture::lines("lights-worker").size(),
                  how == stop::from_callback ? 310u : 0u)
            << "one \"inable to sync\" line per kill from the callback";
        if (getenv("PLINTH_EMULATED") == nullptr) { // qemu-user's address space is the emulator's
            EXPECT_LT(helpers::status_figure("VmSize") - vm_kb, 64 * 1024L)
                << "worker stacks were not reclaimed, way " << static_cast<int>(how);
        }
    }
}

TEST_F(Cpp, AFailedStartIsReportedAndNothingIsStoppedOrJoined)
{
    thread_faults::fail_next_create(EAGAIN);
    {
        plinth::queue q{"lights"};
        EXPECT_FALSE(q.valid());
        EXPECT_EQ(q.error(), EAGAIN);
        EXPECT_EQ(q.state(), plinth::queue_state::dead);
        plinth::work w{"w", noop};
        EXPECT_EQ(q.schedule(w), plinth::schedule_result::queue_not_alive);
        EXPECT_FALSE(q.kill(true));
    } // the destructor neither kills nor joins a thread that never was
    plinth::queue ok{"lights"};
    EXPECT_TRUE(ok.valid());
    EXPECT_EQ(ok.error(), 0);
    EXPECT_STREQ(ok.name(), "lights");
    EXPECT_EQ(ok.state(), plinth::queue_state::alive);
}

TEST_F(Cpp, WakeLockGuardHoldsForItsScope)
{
    REQUIRE_SANDBOX();
    {
        plinth::wake_lock_guard held{"cpp"};
        EXPECT_EQ(sandbox::held_wake_locks(), std::set<std::string>{"cpp"});
    }
    EXPECT_TRUE(sandbox::held_wake_locks().empty());
    EXPECT_EQ(sandbox::writes("power/wake_lock"), std::vector<std::string>{"cpp"});
    EXPECT_EQ(sandbox::writes("power/wake_unlock"), std::vector<std::string>{"cpp"});
}

TEST_F(Cpp, LookupsNeedNoBuffer)
{
    char tmpl[] = "/tmp/plinth-cpp.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    ASSERT_EQ(mkdir((root + "/red").c_str(), 0755), 0);
    std::ofstream(root + "/red/color") << "red\n";
    const auto found = plinth::find_device(root.c_str(), "color", "red");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->view(), root + "/red/");
    EXPECT_FALSE(plinth::find_device(root.c_str(), "color", "blue").has_value());
    unlink((root + "/red/color").c_str());
    rmdir((root + "/red").c_str());
    rmdir(root.c_str());

    if (!sandbox::available() || !sandbox::evdev_ioctl_reaches())
        return; // the node half needs the sandbox's /dev/input; the sysfs half has run
    sandbox::set_input_bit("event3", EV_KEY, KEY_POWER);
    const auto node = plinth::find_input_node(EV_KEY, KEY_POWER);
    ASSERT_TRUE(node.has_value());
    EXPECT_STREQ(node->c_str(), "/dev/input/event3");
    EXPECT_FALSE(plinth::find_input_node(EV_KEY, KEY_VOLUMEUP).has_value());
}

// A watch holds its callable, answers its refusals as an enum, and stops itself as it goes out of
// scope: once the object is gone no callback of it runs, and the descriptor may be closed.
TEST_F(Cpp, AWatchRunsItsCallableAndStopsAsItGoesOutOfScope)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    plinth::queue q{"watcher", WQ_FLAG_WATCH};
    plinth::queue plain{"plain"};
    ASSERT_TRUE(q.valid());
    std::atomic<int> runs{0};
    std::atomic<bool> in_callback{false};
    Latch entered, release;
    std::thread opener;
    {
        plinth::watch w{"pipe", [&](plinth::watch_ref ready) {
                            in_callback = true;
                            char c;
                            EXPECT_TRUE(ready.readable());
                            EXPECT_FALSE(ready.broken());
                            EXPECT_EQ(read(ready.fd(), &c, 1), 1);
                            if (++runs == 2) {
                                entered.open();
                                release.wait();
                                std::this_thread::sleep_for(20ms);
                            }
                            in_callback = false;
                        }};
        EXPECT_EQ(w.start(plain, p[0]), plinth::watch_result::queue_cannot_watch);
        EXPECT_FALSE(w.watching());
        ASSERT_EQ(w.start(q, p[0]), plinth::watch_result::ok);
        EXPECT_TRUE(w.watching());
        EXPECT_EQ(w.start(q, p[0]), plinth::watch_result::in_use);
        ASSERT_EQ(write(p[1], "ab", 2), 2);
        entered.wait();
        opener = std::thread([&] {
            std::this_thread::sleep_for(50ms);
            release.open();
        });
        // The destructor waits for the run under way.
    }
    EXPECT_FALSE(in_callback) << "the watch was destroyed while its callback ran";
    opener.join();
    EXPECT_EQ(runs, 2);
    ASSERT_EQ(write(p[1], "c", 1), 1);
    close(p[0]);
    close(p[1]);

    plinth::watch other{"other", [](plinth::watch_ref) {}};
    EXPECT_EQ(other.start(q, -1), plinth::watch_result::bad_descriptor);
    EXPECT_EQ(other.start(q, 0, 0x40u), plinth::watch_result::bad_events);
    q.kill();
    EXPECT_EQ(other.start(q, 0), plinth::watch_result::queue_not_alive);
}

// A service's watches as members of its class, calling its member functions: the member
// function alone is named, nothing is allocated per event, and the watch stops before the queue
// goes. A hang-up is handled where it is seen: the watch stops itself.
class KeyService {
  public:
    explicit KeyService(int fd) { started = key.start(queue, fd) == plinth::watch_result::ok; }
    std::atomic<int> reads{0};
    std::atomic<bool> hung_up{false};
    bool started = false;
    void on_key(plinth::watch_ref ready) noexcept
    {
        if (ready.broken()) {
            hung_up = true;
            ready.stop();
            return;
        }
        char buf[16];
        if (read(ready.fd(), buf, sizeof(buf)) > 0)
            reads++;
    }
    plinth::queue queue{"keys", WQ_FLAG_WATCH};
    plinth::member_watch<&KeyService::on_key> key{"key", this};
};

TEST_F(Cpp, AMemberWatchCallsItsOwnersMemberFunctionWithoutAllocating)
{
    ASSERT_TRUE(alloc_count::counting()) << "the sanitizer did not take the allocation hooks";
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    auto s = std::make_unique<KeyService>(p[0]);
    ASSERT_TRUE(s->started);
    EXPECT_STREQ(s->key.name(), "key");
    long made = 0;
    for (int round = 1; round <= 2; round++) {
        const long before = alloc_count::allocations();
        ASSERT_EQ(write(p[1], "k", 1), 1);
        // Polled by hand: eventually() would allocate for its predicate.
        for (int ms = 0; ms < 20000 && s->reads.load() != round; ms++)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(s->reads.load(), round);
        made = alloc_count::allocations() - before;
    }
    EXPECT_EQ(made, 0) << "an event of a member watch allocated";
    close(p[1]);
    ASSERT_TRUE(eventually([&] { return s->hung_up && !s->key.watching(); }));
    s.reset();
    close(p[0]);
}

} // namespace
