// A queue's delayed works, in order of deadline: a treap threaded through the works' own
// `entry` links, its root and its earliest work kept in the queue's `delayed` head.
//
// Why this shape. A work has two links and no room for more, and nothing may be allocated once
// the records are initialised. So:
//  - a binary heap needs an array sized by the number of works (allocated as it grows) and an
//    index in each record to cancel in place: neither fits;
//  - a timer wheel fits in the links (a list per bucket) and is constant-time, but only at its
//    granularity: a work in a coarse bucket either runs late (by up to an eighth of its delay in
//    the kernel's wheel, seconds for a ten-minute poll) or the worker must wake at each cascade
//    to sort it into finer buckets, and on a wake-alarm queue each such wake-up wakes the device
//    for no work;
//  - a splay tree fits in two links too, but its bound is amortized only: a million works
//    scheduled in order of deadline (timeouts, each now + 30 s) leave it a path, and the next
//    scheduling walked all of it, 8 ms under the queue's mutex;
//  - a treap needs two links and a priority, and the priority need not be stored: it is a hash
//    of the work's address, fixed for as long as the work waits. The tree then has the shape of
//    a random binary search tree whatever the order of scheduling: each insert, removal and
//    lookup walks O(log n) nodes expected (about 2 ln n, 28 with a million waiting), with no
//    rebalancing state and no recursion. Deadlines stay exact, and the earliest work is cached,
//    so "is anything due" costs one load and taking the first costs a walk down its short left
//    spine, whose nodes each wake-up touches and keeps in cache.
//
// Layout, so that the C++ wrapper and the tests can read it (plinth.h says the same at `delayed`):
//  - `delayed.next` is the root, or `&delayed` when no work waits; `delayed.prev` is the work
//    with the earliest deadline, or `&delayed`.
//  - In a waiting work's `entry`, `prev` is the left child (earlier deadlines) and `next` the
//    right child (later ones) with bit 0 set; a missing child is null (the right one: 1). The bit
//    tells a waiting work from one on `pending` (a due work keeps WORK_STATE_DELAYED there):
//    list links are pointers to nodes, whose bit 0 is always clear.
//  - Deadlines in the tree are distinct: a work scheduled for the deadline of another that waits
//    gets the next free nanosecond after it (before it, at the saturated deadline), so works
//    with one deadline keep the order they were scheduled in, and a work is found by its key.
//  - A parent's priority is above its children's (dl_priority).
//
// Every function is called with the queue's mutex held, and none allocates or fails.
#pragma once

#include <cstdint>

#include "plinth.h"
#include "work_queue/list.h"

namespace plinth {

static inline node *dl_left(const node *n)
{
    return n->prev;
}

static inline node *dl_right(const node *n)
{
    return delayed_right(n);
}

static inline void dl_set_left(node *n, node *child)
{
    n->prev = child;
}

static inline void dl_set_right(node *n, node *child)
{
    n->next = reinterpret_cast<node *>(reinterpret_cast<uintptr_t>(child) | 1);
}

// Whether `n` waits in a tree (rather than standing on a list, or on none).
static inline bool dl_waits(const node *n)
{
    return (reinterpret_cast<uintptr_t>(n->next) & 1) != 0;
}

static inline int64_t dl_key(node *n)
{
    return work_of_entry(n)->expire_ns;
}

static inline bool dl_empty(const node *head)
{
    return head->next == head;
}

// The waiting work with the earliest deadline; the tree is not empty.
static inline work *dl_first(node *head)
{
    return work_of_entry(head->prev);
}

// The node's priority: its address, mixed (the finaliser of MurmurHash3), so that works laid out
// one after another in an array get priorities as good as random ones.
static inline uint64_t dl_priority(const node *n)
{
    uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(n));
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Where a subtree hangs: a node's left or right child, or the root (`parent` null).
struct dl_link {
    node *head;
    node *parent;
    bool right;
};

static inline void dl_attach(const dl_link &at, node *child)
{
    if (at.parent == nullptr)
        at.head->next = child != nullptr ? child : at.head;
    else if (at.right)
        dl_set_right(at.parent, child);
    else
        dl_set_left(at.parent, child);
}

static inline node *dl_root(const node *head)
{
    return head->next == head ? nullptr : head->next;
}

// Whether a waiting work has `key`.
static inline bool dl_taken(const node *head, int64_t key)
{
    for (node *t = dl_root(head); t != nullptr;) {
        const int64_t k = dl_key(t);
        if (k == key)
            return true;
        t = key < k ? dl_left(t) : dl_right(t);
    }
    return false;
}

// Adds `w`, on no list, by its deadline, moved to the next free nanosecond if another waiting
// work has it: down to the first node of lower priority, where the subtree is split by the
// deadline into the new node's two children.
static inline void dl_insert(node *head, work *w)
{
    node *n = &w->entry;
    int64_t key = w->expire_ns;
    for (bool down = false; dl_taken(head, key);) {
        down = down || key == INT64_MAX;
        key = down ? key - 1 : key + 1;
    }
    w->expire_ns = key;

    const uint64_t prio = dl_priority(n);
    dl_link at{head, nullptr, false};
    node *t = dl_root(head);
    while (t != nullptr && dl_priority(t) > prio) {
        at = dl_link{head, t, key > dl_key(t)};
        t = at.right ? dl_right(t) : dl_left(t);
    }
    // Split t: the works before `key` go left of n, those after it right. Each side grows at
    // its open end: the right child of the latest node sent left, the left child of the latest
    // sent right.
    dl_link before{head, n, false}, after{head, n, true};
    while (t != nullptr) {
        if (dl_key(t) < key) {
            dl_attach(before, t);
            before = dl_link{head, t, true};
            t = dl_right(t);
        } else {
            dl_attach(after, t);
            after = dl_link{head, t, false};
            t = dl_left(t);
        }
    }
    dl_attach(before, nullptr);
    dl_attach(after, nullptr);
    dl_attach(at, n);
    if (head->prev == head || key < dl_key(head->prev))
        head->prev = n;
}

// Takes `w`, which waits in this tree, out of it, and leaves its entry self-linked: its two
// subtrees are merged in its place, by priority.
static inline void dl_remove(node *head, work *w)
{
    node *n = &w->entry;
    const int64_t key = w->expire_ns;
    dl_link at{head, nullptr, false};
    node *above = nullptr; // the last node whose left subtree holds n: n's successor, if n has
                           // no right subtree
    for (node *t = dl_root(head); t != n;) {
        at = dl_link{head, t, key > dl_key(t)};
        if (!at.right)
            above = t;
        t = at.right ? dl_right(t) : dl_left(t);
    }
    node *a = dl_left(n), *b = dl_right(n);
    if (head->prev == n) {
        // The earliest has no left subtree: the next is the leftmost of its right one, or the
        // node above.
        node *next = b != nullptr ? b : above;
        if (b != nullptr)
            while (dl_left(next) != nullptr)
                next = dl_left(next);
        head->prev = next != nullptr ? next : head;
    }
    while (a != nullptr && b != nullptr) {
        if (dl_priority(a) > dl_priority(b)) {
            dl_attach(at, a);
            at = dl_link{head, a, true};
            a = dl_right(a);
        } else {
            dl_attach(at, b);
            at = dl_link{head, b, false};
            b = dl_left(b);
        }
    }
    dl_attach(at, a != nullptr ? a : b);
    n->next = n;
    n->prev = n;
}

// Takes some work out of the tree in amortized constant time, for a tree that is emptied whole;
// null when empty. The rest stays a tree, but the earliest is no longer known: use nothing but
// this until the tree is empty.
static inline work *dl_pop_any(node *head)
{
    node *t = head->next;
    if (t == head)
        return nullptr;
    while (node *c = dl_left(t)) { // rotate right until the root has no left child
        dl_set_left(t, dl_right(c));
        dl_set_right(c, t);
        t = c;
    }
    node *rest = dl_right(t);
    head->next = rest != nullptr ? rest : head;
    head->prev = head->next;
    t->next = t;
    t->prev = t;
    return work_of_entry(t);
}

// Calls `visit(w)` for each waiting work in order of deadline, until it returns false. Leaves the
// tree as it found it (the walk threads it for a while, then mends it: Morris's traversal, which
// needs no stack).
template <typename Visit> void dl_walk(node *head, Visit visit)
{
    if (dl_empty(head))
        return;
    bool more = true;
    for (node *t = head->next; t != nullptr;) {
        node *l = dl_left(t);
        if (l == nullptr) {
            more = more && visit(work_of_entry(t));
            t = dl_right(t);
            continue;
        }
        node *p = l;
        while (dl_right(p) != nullptr && dl_right(p) != t)
            p = dl_right(p);
        if (dl_right(p) == nullptr) {
            dl_set_right(p, t); // thread back to t, to come back once its left side is done
            t = l;
        } else {
            dl_set_right(p, nullptr);
            more = more && visit(work_of_entry(t));
            t = dl_right(t);
        }
    }
}

// Takes a queued work (WORK_STATE_DELAYED or WORK_STATE_PENDING) off whichever holds it, the
// tree of `q` or `pending`, and leaves its entry self-linked.
static inline void unqueue(work_queue *q, work *w)
{
    if (dl_waits(&w->entry))
        dl_remove(&q->delayed, w);
    else
        node_del_init(&w->entry);
}

} // namespace plinth
