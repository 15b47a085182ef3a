// The tree of deadlines on its own: random inserts, removals and emptyings checked against a
// sorted model after every step, with deadlines that collide, at the extremes of the clock, and
// in the orders that would make a tree without balance a path.

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "plinth.h"
#include "support/helpers.h"
#include "work_queue/deadlines.h"

using namespace plinth;

namespace {

// A queue record used only for its `delayed` head, and works used only for their entry and
// deadline: the tree's functions touch nothing else.
struct Tree {
    work_queue q{};
    std::vector<std::unique_ptr<work>> works;
    std::map<int64_t, work *> model; // deadline to work: distinct deadlines, in order

    Tree()
    {
        q.delayed.next = &q.delayed;
        q.delayed.prev = &q.delayed;
    }

    work *make()
    {
        works.push_back(std::make_unique<work>());
        work *w = works.back().get();
        w->entry.next = w->entry.prev = &w->entry;
        return w;
    }

    // Inserts `w` at `deadline` and returns the deadline it got: the first free one at or after
    // it, or at or before INT64_MAX going down.
    int64_t insert(work *w, int64_t deadline)
    {
        w->expire_ns = deadline;
        dl_insert(&q.delayed, w);
        int64_t want = deadline;
        bool down = false;
        while (model.count(want) != 0) {
            down = down || want == INT64_MAX;
            want = down ? want - 1 : want + 1;
        }
        EXPECT_EQ(w->expire_ns, want) << "asked for " << deadline;
        model[w->expire_ns] = w;
        return w->expire_ns;
    }

    void remove(work *w)
    {
        dl_remove(&q.delayed, w);
        model.erase(w->expire_ns);
        EXPECT_EQ(w->entry.next, &w->entry);
        EXPECT_EQ(w->entry.prev, &w->entry);
    }

    // The tree holds what the model holds, in its order, well formed, its first cached; and the
    // library's own walk sees the same.
    void check(const std::string &where)
    {
        std::string wrong;
        const std::vector<work *> got = helpers::tree_works(&q, &wrong, model.size());
        ASSERT_EQ(wrong, "") << where;
        std::vector<work *> want;
        for (const auto &[deadline, w] : model)
            want.push_back(w);
        ASSERT_EQ(got, want) << where;
        std::vector<work *> walked;
        dl_walk(&q.delayed, [&](work *w) {
            walked.push_back(w);
            return true;
        });
        ASSERT_EQ(walked, want) << where << ": the walk";
        // The walk mended every thread it made.
        ASSERT_EQ(helpers::tree_works(&q, &wrong, model.size()), want)
            << where << ": after the walk";
        ASSERT_EQ(wrong, "") << where << ": after the walk";
        ASSERT_EQ(dl_empty(&q.delayed), model.empty()) << where;
        if (!model.empty()) {
            ASSERT_EQ(dl_first(&q.delayed), model.begin()->second) << where;
        }
        for (const auto &[deadline, w] : model) {
            ASSERT_TRUE(dl_waits(&w->entry)) << where;
            for (const node *c : {dl_left(&w->entry), dl_right(&w->entry)}) {
                if (c != nullptr) {
                    ASSERT_LT(dl_priority(c), dl_priority(&w->entry)) << where << ": the heap";
                }
            }
        }
    }

    // The depth of the deepest node; past as many nodes as the model holds (a cycle), 0.
    size_t depth() const
    {
        size_t deepest = 0, seen = 0;
        std::vector<std::pair<const node *, size_t>> stack;
        if (!dl_empty(&q.delayed))
            stack.push_back({q.delayed.next, 1});
        while (!stack.empty()) {
            if (++seen > model.size())
                return 0;
            auto [n, d] = stack.back();
            stack.pop_back();
            deepest = std::max(deepest, d);
            for (const node *c : {dl_left(n), dl_right(n)}) {
                if (c != nullptr)
                    stack.push_back({c, d + 1});
            }
        }
        return deepest;
    }
};

TEST(Deadlines, RandomStepsKeepTheTreeInOrderWithItsFirst)
{
    struct Keys {
        const char *name;
        int64_t lo, hi; // deadlines drawn from [lo, hi]: narrow ranges collide
    };
    for (const Keys k : {Keys{"spread", 1, INT64_MAX / 2}, Keys{"colliding", 1000, 1040},
                         Keys{"at the top", INT64_MAX - 40, INT64_MAX},
                         Keys{"at the bottom", INT64_MIN, INT64_MIN + 40}}) {
        SCOPED_TRACE(k.name);
        std::mt19937_64 rng(42);
        Tree t;
        std::vector<work *> idle;
        for (int i = 0; i < 64; i++)
            idle.push_back(t.make());
        std::uniform_int_distribution<int64_t> key(k.lo, k.hi);
        for (int step = 0; step < 4000; step++) {
            const int what = static_cast<int>(rng() % 10);
            std::vector<work *> waiting;
            for (const auto &[d, w] : t.model)
                waiting.push_back(w);
            if (what < 5 && !idle.empty()) {
                work *w = idle.back();
                idle.pop_back();
                t.insert(w, key(rng));
            } else if (what < 8 && !waiting.empty()) {
                work *w = waiting[rng() % waiting.size()];
                t.remove(w);
                idle.push_back(w);
            } else if (what < 9 && !waiting.empty()) {
                work *w = t.model.begin()->second; // what the worker takes: the first
                t.remove(w);
                idle.push_back(w);
            } else if (!waiting.empty()) {
                // A moved deadline, as mod_delayed_work moves it: out, and in again.
                work *w = waiting[rng() % waiting.size()];
                t.remove(w);
                t.insert(w, key(rng));
            }
            t.check("step " + std::to_string(step));
            if (HasFatalFailure())
                return;
        }
    }
}

// Sorted inserts: timeouts, each now plus one delay. The tree keeps its order and its heap of
// priorities, and stays shallow: no deeper than a few times log2 of its size.
TEST(Deadlines, OrdersThatMakeTheTreeDeep)
{
    for (const bool rising : {true, false}) {
        SCOPED_TRACE(rising ? "rising" : "falling");
        Tree t;
        constexpr int kWorks = 20000;
        for (int i = 0; i < kWorks; i++)
            t.insert(t.make(), rising ? 1000 + i : 1000 + kWorks - i);
        t.check("inserted");
        // 2 ln n is the mean depth of a random tree; its deepest node is rarely past 4.3 ln n.
        const size_t depth = t.depth();
        EXPECT_GT(depth, 0u) << "a tree that does not end";
        EXPECT_LT(depth, 60u) << "a tree of " << kWorks << " in sorted order";
        for (int i = 0; i < kWorks / 2; i++)
            t.remove(t.model.begin()->second);
        t.check("half taken first");
        std::vector<work *> rest;
        for (const auto &[d, w] : t.model)
            rest.push_back(w);
        for (size_t i = rest.size(); i-- > 0;)
            t.remove(rest[i]);
        t.check("taken last first");
    }
}

// One deadline asked again and again: each work gets the next nanosecond, going down from the
// saturated deadline, and one freed is taken again by the next to ask.
TEST(Deadlines, OneDeadlineGivesTheNextFreeNanosecond)
{
    Tree t;
    std::vector<work *> at_top, at_1000;
    for (int i = 0; i < 5; i++) {
        at_1000.push_back(t.make());
        EXPECT_EQ(t.insert(at_1000.back(), 1000), 1000 + i);
        at_top.push_back(t.make());
        EXPECT_EQ(t.insert(at_top.back(), INT64_MAX), INT64_MAX - i);
    }
    t.check("inserted");
    t.remove(at_1000[2]);
    EXPECT_EQ(t.insert(at_1000[2], 1000), 1002);
    // Up from below the top runs into it, and goes down past the works there.
    work *w = t.make();
    EXPECT_EQ(t.insert(w, INT64_MAX - 4), INT64_MAX - 5);
    t.check("at both ends");
}

// A tree emptied whole, as a dead queue's record started again empties it: every work comes out
// once, self-linked.
TEST(Deadlines, PoppingEmptiesTheTreeWithEveryWorkOnce)
{
    Tree t;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 500; i++)
        t.insert(t.make(), static_cast<int64_t>(rng() % 100000));
    std::vector<work *> out;
    while (work *w = dl_pop_any(&t.q.delayed)) {
        EXPECT_EQ(w->entry.next, &w->entry);
        out.push_back(w);
    }
    EXPECT_TRUE(dl_empty(&t.q.delayed));
    EXPECT_EQ(t.q.delayed.prev, &t.q.delayed);
    std::sort(out.begin(), out.end());
    std::vector<work *> all;
    for (auto &w : t.works)
        all.push_back(w.get());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(out, all);
}

} // namespace
