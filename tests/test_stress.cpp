// Randomized concurrency stress of the work queue against a model.
//
// Several queues (with and without the wake lock), many works and eight caller threads issue a
// random mix of scheduling and cancelling while callbacks reschedule themselves, schedule and
// cancel other works and now and then stop their own queue. Three kinds of works let the model be
// exact where it can:
//   tracked  never cancelled: every scheduling that returned 0 leads to exactly one run, or to the
//            work being left delayed on a dead queue; every -38 to none;
//   shared   scheduled and cancelled by everyone: only never running twice at once is checked;
//   owned    scheduled by one caller thread alone, at any moment, and now and then by its own
//            callback: after its cancel_work_sync returns the work is idle, unlinked and not in
//            its callback, however it had been queued again meanwhile.
// Always: no work runs on two threads at once, callbacks of one queue never overlap and run on its
// worker; at quiescence every work is idle or left delayed on a dead queue, every list is well
// linked, and the wake locks of queues that went idle are released.
//
// PLINTH_STRESS_SECONDS sets the length (default 3), PLINTH_STRESS_SEED replays a seed (each
// thread's random stream derives from it; thread interleaving does not).

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plinth.h"
#include "support/helpers.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

using namespace helpers;

namespace {

enum class Kind { Tracked, Periodic, Shared, Owned };

constexpr int kQueues = 6;
constexpr int kMortalQueues = 2; // the first ones: their callbacks may stop them
constexpr int kWorksPerQueue = 24;
constexpr int kCallers = 8;

struct Stress;

struct WorkCtx {
    Stress *s;
    int queue;
    Kind kind;
    int owner; // caller thread index for Owned works
    std::atomic<int> active{0};
    std::atomic<long> ok{0};
    std::atomic<long> runs{0};
};

struct SWork {
    work w; // first: the callback turns &w back into the SWork
    WorkCtx *c;
};

struct QueueCtx {
    Zeroed<work_queue> q;
    bool wake_lock = false;
    bool mortal = false;
    pid_t tid = 0;
    std::atomic<int> active{0};
    std::atomic<bool> killed_by_callback{false};
    std::mt19937_64 rng; // used by this queue's worker only
};

struct Stress {
    std::vector<std::unique_ptr<QueueCtx>> queues;
    std::vector<SWork *> works;
    std::vector<SWork *> by_kind[4];
    std::atomic<bool> quiescing{false};
    std::atomic<long> ops{0};
    std::atomic<long> runs{0};
    std::atomic<long> violations{0};
    std::mutex mu;
    std::vector<std::string> first_violations;

    void violation(const std::string &what)
    {
        violations++;
        std::lock_guard<std::mutex> g(mu);
        if (first_violations.size() < 20)
            first_violations.push_back(what);
    }

    ~Stress()
    {
        for (SWork *w : works) {
            delete w->c;
            free(w);
        }
    }
};

int32_t random_delay(std::mt19937_64 &rng)
{
    static const int32_t delays[] = {0, 0, 0, -5, -1, 1, 5, 9, 10, 11, 15, 20, 30, 40};
    return delays[rng() % (sizeof(delays) / sizeof(delays[0]))];
}

SWork *pick(std::vector<SWork *> &v, std::mt19937_64 &rng)
{
    return v[rng() % v.size()];
}

work_queue *queue_of(Stress &s, SWork *w)
{
    return s.queues[static_cast<size_t>(w->c->queue)]->q.get();
}

void callback(work *wp)
{
    auto *sw = reinterpret_cast<SWork *>(wp);
    WorkCtx &c = *sw->c;
    Stress &s = *c.s;
    QueueCtx &qc = *s.queues[static_cast<size_t>(c.queue)];
    work_queue *q = qc.q.get();

    if (c.active.fetch_add(1) != 0)
        s.violation(std::string("work runs twice at once: ") + wp->name);
    if (qc.active.fetch_add(1) != 0)
        s.violation(std::string("callbacks of one queue overlap: ") + q->name);
    if (gettid() != qc.tid)
        s.violation(std::string("callback off its worker: ") + wp->name);
    c.runs++;
    s.runs++;

    std::mt19937_64 &rng = qc.rng;
    if (c.kind == Kind::Periodic && !s.quiescing) {
        if (schedule_delayed_work(q, wp, random_delay(rng)) == 0)
            c.ok++;
    } else if (c.kind == Kind::Owned && !s.quiescing && rng() % 2) {
        schedule_delayed_work(q, wp, random_delay(rng));
    }
    const unsigned roll = static_cast<unsigned>(rng() % 1000);
    if (roll < 100) {
        SWork *t = pick(s.by_kind[static_cast<int>(Kind::Tracked)], rng);
        if (!s.quiescing && schedule_delayed_work(queue_of(s, t), &t->w, random_delay(rng)) == 0)
            t->c->ok++;
    } else if (roll < 200) {
        SWork *t = pick(s.by_kind[static_cast<int>(Kind::Shared)], rng);
        cancel_work(queue_of(s, t), &t->w);
    } else if (roll < 260) {
        SWork *t = pick(s.by_kind[static_cast<int>(Kind::Shared)], rng);
        if (!s.quiescing)
            schedule_delayed_work(queue_of(s, t), &t->w, random_delay(rng));
    } else if (roll == 999 && qc.mortal && rng() % 5 == 0) {
        if (work_queue_kill(q, static_cast<int32_t>(rng() % 2)) == 0)
            qc.killed_by_callback = true;
    }

    qc.active.fetch_sub(1);
    c.active.fetch_sub(1);
}

void caller(Stress &s, int index, uint64_t seed, std::chrono::steady_clock::time_point end)
{
    std::mt19937_64 rng(seed + 1000003u * static_cast<uint64_t>(index + 1));
    std::vector<SWork *> mine;
    for (SWork *w : s.by_kind[static_cast<int>(Kind::Owned)])
        if (w->c->owner == index)
            mine.push_back(w);

    while (std::chrono::steady_clock::now() < end) {
        s.ops++;
        const unsigned roll = static_cast<unsigned>(rng() % 100);
        if (roll < 35) {
            SWork *t =
                pick(s.by_kind[static_cast<int>(rng() % 2 ? Kind::Tracked : Kind::Periodic)], rng);
            if (schedule_delayed_work(queue_of(s, t), &t->w, random_delay(rng)) == 0)
                t->c->ok++;
        } else if (roll < 60) {
            SWork *t = pick(s.by_kind[static_cast<int>(Kind::Shared)], rng);
            schedule_delayed_work(queue_of(s, t), &t->w, random_delay(rng));
        } else if (roll < 70) {
            SWork *t = pick(s.by_kind[static_cast<int>(Kind::Shared)], rng);
            cancel_work(queue_of(s, t), &t->w);
        } else if (roll < 75) {
            SWork *t = pick(s.by_kind[static_cast<int>(Kind::Shared)], rng);
            cancel_work_sync(queue_of(s, t), &t->w);
        } else if (!mine.empty()) {
            SWork *t = pick(mine, rng);
            work_queue *q = queue_of(s, t);
            if (roll < 90) {
                schedule_delayed_work(q, &t->w, random_delay(rng));
            } else {
                cancel_work_sync(q, &t->w);
                // Only its own callback, which is over, could queue it again: it must be
                // completely at rest now.
                if (t->c->active.load() != 0)
                    s.violation(std::string("cancel_work_sync returned during the callback: ") +
                                t->w.name);
                if (work_state(q, &t->w) != WORK_STATE_IDLE)
                    s.violation(std::string("not idle after cancel_work_sync: ") + t->w.name);
            }
        }
    }
}

// A setting from the environment: unset or empty gives `fallback`; anything but a whole
// non-negative number is refused, so a typo never runs 0 s or seed 0 in silence.
bool env_u64(const char *name, uint64_t fallback, uint64_t *out)
{
    const char *v = getenv(name);
    if (v == nullptr || *v == '\0') {
        *out = fallback;
        return true;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = strtoull(v, &end, 0);
    if (errno != 0 || *end != '\0' || v[0] == '-' || v[0] == '+' || v[0] == ' ')
        return false;
    *out = n;
    return true;
}

TEST(Stress, RandomMixAgainstTheModel)
{
    log_capture::clear();
    if (sandbox::required())
        REQUIRE_SANDBOX();
    const bool files = sandbox::available();
    if (files)
        sandbox::reset();
    uint64_t seed = 0, seconds = 0;
    ASSERT_TRUE(env_u64("PLINTH_STRESS_SEED", std::random_device{}(), &seed))
        << "PLINTH_STRESS_SEED is not a number: '" << getenv("PLINTH_STRESS_SEED") << "'";
    ASSERT_TRUE(env_u64("PLINTH_STRESS_SECONDS", 3, &seconds))
        << "PLINTH_STRESS_SECONDS is not a number of seconds: '" << getenv("PLINTH_STRESS_SECONDS")
        << "'";
    printf("stress: seed %" PRIu64 " (PLINTH_STRESS_SEED=%" PRIu64 " replays it), %" PRIu64
           " s, %d caller threads, %d queues%s\n",
           seed, seed, seconds, kCallers, kQueues,
           files ? "" : " (no wake-lock files: no wake locks)");

    Stress s;
    for (int i = 0; i < kQueues; i++) {
        auto qc = std::make_unique<QueueCtx>();
        qc->mortal = i < kMortalQueues;
        qc->wake_lock = files && i % 2 == 1;
        qc->rng.seed(seed ^ (0x9e3779b97f4a7c15ull * static_cast<uint64_t>(i + 1)));
        const std::string name = "stress" + std::to_string(i);
        ASSERT_EQ(work_queue_init(qc->q.get(), name.c_str(), qc->wake_lock ? WQ_FLAG_WAKE_LOCK : 0),
                  0);
        work_queue *q = qc->q.get();
        ASSERT_TRUE(eventually([&] {
            pthread_mutex_lock(&q->lock);
            qc->tid = q->tid;
            pthread_mutex_unlock(&q->lock);
            return qc->tid != 0;
        }));
        s.queues.push_back(std::move(qc));
    }
    const Kind kinds[] = {Kind::Tracked, Kind::Tracked, Kind::Periodic,
                          Kind::Shared,  Kind::Shared,  Kind::Owned};
    for (int qi = 0; qi < kQueues; qi++) {
        for (int k = 0; k < kWorksPerQueue; k++) {
            auto *sw = static_cast<SWork *>(zalloc(sizeof(SWork)));
            sw->c = new WorkCtx;
            sw->c->s = &s;
            sw->c->queue = qi;
            sw->c->kind = kinds[k % 6];
            sw->c->owner = (qi * kWorksPerQueue + k) % kCallers;
            const std::string name = "w" + std::to_string(qi) + "." + std::to_string(k);
            work_init(&sw->w, name.c_str(), callback);
            s.works.push_back(sw);
            s.by_kind[static_cast<int>(sw->c->kind)].push_back(sw);
        }
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; i++)
        callers.emplace_back(caller, std::ref(s), i, seed, end);
    for (auto &t : callers)
        t.join();

    // Quiesce: nothing schedules any more; let every queue run out of work.
    s.quiescing = true;
    ASSERT_TRUE(eventually(
        [&] {
            for (SWork *w : s.works) {
                work_queue *q = queue_of(s, w);
                const int32_t st = work_state(q, &w->w);
                const bool dead = queue_state(q) == WQ_STATE_DEAD;
                if (st != WORK_STATE_IDLE && !(dead && st == WORK_STATE_DELAYED))
                    return false;
            }
            return true;
        },
        std::chrono::seconds(60)))
        << "the queues did not come to rest";

    for (auto &qc : s.queues) {
        work_queue *q = qc->q.get();
        const bool alive = queue_state(q) == WQ_STATE_ALIVE;
        if (alive && qc->wake_lock) {
            // It went idle: its worker released the lock before waiting.
            EXPECT_TRUE(eventually([&] { return sandbox::held_wake_locks().count(q->name) == 0; }))
                << q->name << " still holds its wake lock";
        }
        if (alive) {
            EXPECT_EQ(work_queue_kill(q, 1), 0);
        } else {
            EXPECT_TRUE(qc->killed_by_callback.load());
            EXPECT_TRUE(eventually([&] { return queue_state(q) == WQ_STATE_DEAD; }));
            pthread_join(q->thread, nullptr);
        }
    }

    // The lists: well linked, holding only delayed works of their own queue.
    for (size_t qi = 0; qi < s.queues.size(); qi++) {
        work_queue *q = s.queues[qi]->q.get();
        EXPECT_EQ(q->pending.next, &q->pending) << q->name << ": pending left on a dead queue";
        std::vector<work *> linked;
        size_t n = 0;
        for (node *e = q->pending.next; e != &q->pending && n <= s.works.size(); e = e->next, n++) {
            if (e->next->prev != e || e->prev->next != e)
                s.violation(std::string("broken links in ") + q->name);
            linked.push_back(work_of_entry(e));
        }
        if (n > s.works.size())
            s.violation(std::string("list does not close in ") + q->name);
        std::string wrong;
        for (work *w : helpers::tree_works(q, &wrong, s.works.size()))
            linked.push_back(w);
        if (!wrong.empty())
            s.violation(std::string("delayed of ") + q->name + ": " + wrong);
        for (work *w : linked) {
            auto *sw = reinterpret_cast<SWork *>(w);
            if (sw->c->queue != static_cast<int>(qi))
                s.violation(std::string("foreign work on ") + q->name);
            if (sw->w.state != WORK_STATE_DELAYED && sw->w.state != WORK_STATE_PENDING)
                s.violation(std::string("linked work in state ") + std::to_string(sw->w.state));
        }
    }

    long left_delayed = 0;
    int stopped_by_callbacks = 0;
    for (auto &qc : s.queues)
        stopped_by_callbacks += qc->killed_by_callback.load();
    for (SWork *w : s.works) {
        const bool linked = w->w.entry.next != &w->w.entry;
        const bool delayed = w->w.state == WORK_STATE_DELAYED;
        if (w->w.state != WORK_STATE_IDLE && !delayed)
            s.violation(std::string("at rest in state ") + std::to_string(w->w.state) + ": " +
                        w->w.name);
        if (linked != delayed)
            s.violation(std::string("linked and state disagree: ") + w->w.name);
        left_delayed += delayed;
        if (w->c->kind == Kind::Tracked || w->c->kind == Kind::Periodic) {
            const long want = w->c->runs.load() + (delayed ? 1 : 0);
            if (w->c->ok.load() != want)
                s.violation(
                    std::string(w->w.name) + ": " + std::to_string(w->c->ok.load()) +
                    " schedulings returned 0, runs + left delayed = " + std::to_string(want));
        }
    }

    for (SWork *w : s.works)
        if (w->w.state == WORK_STATE_DELAYED)
            cancel_work(queue_of(s, w), &w->w);

    printf(
        "stress: %ld operations issued by callers, %ld runs observed, %d queues stopped by their "
        "callbacks, %ld works left delayed on dead queues, %ld model violations\n",
        s.ops.load(), s.runs.load(), stopped_by_callbacks, left_delayed, s.violations.load());
    for (const std::string &v : s.first_violations)
        ADD_FAILURE() << v;
    EXPECT_EQ(s.violations.load(), 0) << "seed " << seed;
    EXPECT_GT(s.runs.load(), 0);
}

} // namespace
