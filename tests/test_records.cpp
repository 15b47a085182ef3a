// Work records, names and the intrusive list.

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "plinth.h"
#include "support/helpers.h"
#include "work_queue/clock.h"
#include "work_queue/list.h"

using helpers::NameCase;
using helpers::Zeroed;

namespace {

// The tests here call the library's functions directly on records and nodes they own and start no
// worker, so this callback is never run; only its address is compared.
void noop(work *) {}

class WorkInitNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(WorkInitNames, StoresAtMost31BytesAndTerminates)
{
    const NameCase &c = GetParam();
    for (const int fill : {0, 0x5a}) {
        // 0: a zero-filled record, as callers allocate them; 0x5a: one that was not.
        work w;
        // With the 0x5a fill, a terminator or padding byte that work_init failed to write shows
        // up; over zeros it would pass unnoticed.
        memset(&w, fill, sizeof(w));
        work_init(&w, c.given.c_str(), noop);
        // The conversion to std::string stops at the first NUL, so it can't see what lies behind a
        // short name; the loop below checks those bytes.
        EXPECT_EQ(std::string(w.name), c.stored) << "fill " << fill;
        EXPECT_EQ(w.name[PLINTH_NAME_SIZE - 1], '\0');
        // The bytes after a short name are NUL up to the field's end.
        for (size_t i = c.stored.size(); i < PLINTH_NAME_SIZE; i++)
            EXPECT_EQ(w.name[i], '\0') << "byte " << i;
    }
}

// The label becomes part of the test's name, so gtest needs it unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Names, WorkInitNames, ::testing::ValuesIn(helpers::name_cases()),
                         [](const auto &p) { return std::string(p.param.label); });

TEST(WorkInit, IdleSelfLinkedAndKeepsItsDeadline)
{
    Zeroed<work> w;
    // Set before work_init, so that clearing the whole record there would fail the deadline check
    // below.
    w->expire_ns = 123456789;
    work_init(w.get(), "w", noop);
    EXPECT_EQ(w->state, WORK_STATE_IDLE);
    EXPECT_EQ(w->entry.next, &w->entry);
    EXPECT_EQ(w->entry.prev, &w->entry);
    EXPECT_EQ(w->expire_ns, 123456789);
    EXPECT_EQ(w->func, &noop);
}

TEST(Zalloc, RecordsComeZeroFilled)
{
    Zeroed<work_queue> q;
    ASSERT_NE(q.get(), nullptr);
    const auto *bytes = reinterpret_cast<const unsigned char *>(q.get());
    for (size_t i = 0; i < sizeof(work_queue); i++)
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

// gtest builds a new fixture for each test, so links never carry over. `head` marks both ends of
// the ring.
class List : public ::testing::Test {
  protected:
    void SetUp() override
    {
        plinth::node_init(&head);
        for (node *n : {&a, &b, &c})
            n->next = n->prev = nullptr; // not self-linked: add_tail must overwrite both links
    }
    node head, a, b, c;
};

TEST_F(List, FreshHeadIsEmpty)
{
    EXPECT_EQ(plinth::list_empty(&head), 1);
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
}

TEST_F(List, OneNodeLinksBothWays)
{
    plinth::node_add_tail(&head, &a);
    EXPECT_EQ(plinth::list_empty(&head), 0);
    EXPECT_EQ(head.next, &a);
    EXPECT_EQ(head.prev, &a);
    EXPECT_EQ(a.next, &head);
    EXPECT_EQ(a.prev, &head);
}

TEST_F(List, AppendsInOrder)
{
    for (node *n : {&a, &b, &c})
        plinth::node_add_tail(&head, n);
    // Both walks end at `head`, which shows that the ring is closed in each direction.
    const node *forward[] = {&a, &b, &c, &head};
    const node *backward[] = {&c, &b, &a, &head};
    const node *n = &head;
    for (const node *want : forward)
        EXPECT_EQ(n = n->next, want);
    n = &head;
    for (const node *want : backward)
        EXPECT_EQ(n = n->prev, want);
}

TEST_F(List, DelLeavesOwnLinksAndDelInitSelfLinks)
{
    for (node *n : {&a, &b, &c})
        plinth::node_add_tail(&head, n);
    plinth::node_del(&b);
    EXPECT_EQ(a.next, &c);
    EXPECT_EQ(c.prev, &a);
    EXPECT_EQ(b.next, &c);
    EXPECT_EQ(b.prev, &a);

    // b can go back in with its stale links because node_add_tail overwrites both. The ring is now
    // a, c, b, so taking b out again must leave c last.
    plinth::node_add_tail(&head, &b);
    plinth::node_del_init(&b);
    EXPECT_EQ(b.next, &b);
    EXPECT_EQ(b.prev, &b);
    EXPECT_EQ(c.next, &head);
    EXPECT_EQ(head.prev, &c);
}

// A node that is already out of its list can thus be removed again without harm to another list.
TEST_F(List, DelInitOfSelfLinkedNodeTouchesNothing)
{
    plinth::node_add_tail(&head, &a);
    plinth::node_init(&b);
    plinth::node_del_init(&b);
    EXPECT_EQ(b.next, &b);
    EXPECT_EQ(b.prev, &b);
    EXPECT_EQ(head.next, &a);
    EXPECT_EQ(a.next, &head);
}

TEST(Clock, TimespecToNs)
{
    const timespec ts = {2, 5};
    EXPECT_EQ(plinth::timespec_to_ns(&ts), 2000000005);
    // The largest time that fits, where time_t holds it (not a 32-bit time_t).
    if constexpr (sizeof(time_t) == 8) {
        // 9223372036 s * 1000000000 + 854775807 ns is exactly INT64_MAX; one nanosecond more would
        // overflow. The cast is needed because this branch is compiled even where it is not taken,
        // and a 32-bit time_t would make the braces a narrowing error.
        const timespec big = {static_cast<time_t>(9223372036LL), 854775807};
        EXPECT_EQ(plinth::timespec_to_ns(&big), INT64_MAX);
    }
}

} // namespace
