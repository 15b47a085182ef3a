// A queue's delayed works, in order of deadline: a top-down splay tree threaded through the
// works' own `entry` links, its root and its earliest work kept in the queue's `delayed` head.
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
//  - a splay tree needs exactly two links per node (top-down splaying keeps no parent), keeps
//    every deadline exact, and costs O(log n) amortized for an insert, a removal and finding the
//    earliest, with the earliest work cached so that "is anything due" costs one load. The
//    works near the front, which each wake-up touches, stay near the root: the cost of a wake-up
//    hardly depends on how many works wait far ahead.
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
    return reinterpret_cast<node *>(reinterpret_cast<uintptr_t>(n->next) & ~uintptr_t{1});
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

// Top-down splay of the subtree at `t` (not null) for `key`: returns its new root, the node with
// `key` if there is one, else the last node met on the way to where it would be (its neighbour
// in order).
static inline node *dl_splay(node *t, int64_t key)
{
    // What is split off on the way down: the left tree (all before `key`) and its largest node,
    // the right tree (all after it) and its smallest.
    node *left_root = nullptr, *l = nullptr;
    node *right_root = nullptr, *r = nullptr;
    for (;;) {
        if (key < dl_key(t)) {
            node *c = dl_left(t);
            if (c == nullptr)
                break;
            if (key < dl_key(c)) { // zig-zig: rotate right
                dl_set_left(t, dl_right(c));
                dl_set_right(c, t);
                t = c;
                c = dl_left(t);
                if (c == nullptr)
                    break;
            }
            // Link right: t and its right subtree go to the right tree.
            if (right_root == nullptr)
                right_root = t;
            else
                dl_set_left(r, t);
            r = t;
            t = c;
        } else if (key > dl_key(t)) {
            node *c = dl_right(t);
            if (c == nullptr)
                break;
            if (key > dl_key(c)) { // zig-zig: rotate left
                dl_set_right(t, dl_left(c));
                dl_set_left(c, t);
                t = c;
                c = dl_right(t);
                if (c == nullptr)
                    break;
            }
            // Link left: t and its left subtree go to the left tree.
            if (left_root == nullptr)
                left_root = t;
            else
                dl_set_right(l, t);
            l = t;
            t = c;
        } else {
            break;
        }
    }
    // Assemble: t's subtrees go to the ends of the side trees, which become its children.
    if (left_root != nullptr) {
        dl_set_right(l, dl_left(t));
        dl_set_left(t, left_root);
    }
    if (right_root != nullptr) {
        dl_set_left(r, dl_right(t));
        dl_set_right(t, right_root);
    }
    return t;
}

// Adds `w`, on no list, by its deadline, moved to the next free nanosecond if another waiting
// work has it.
static inline void dl_insert(node *head, work *w)
{
    node *n = &w->entry;
    dl_set_left(n, nullptr);
    dl_set_right(n, nullptr);
    if (dl_empty(head)) {
        head->next = n;
        head->prev = n;
        return;
    }
    int64_t key = w->expire_ns;
    node *t = dl_splay(head->next, key);
    for (bool down = false; dl_key(t) == key;) {
        down = down || key == INT64_MAX;
        key = down ? key - 1 : key + 1;
        t = dl_splay(t, key);
    }
    w->expire_ns = key;
    if (key < dl_key(t)) {
        dl_set_left(n, dl_left(t));
        dl_set_right(n, t);
        dl_set_left(t, nullptr);
    } else {
        dl_set_right(n, dl_right(t));
        dl_set_left(n, t);
        dl_set_right(t, nullptr);
    }
    head->next = n;
    if (key < dl_key(head->prev))
        head->prev = n;
}

// Takes `w`, which waits in this tree, out of it, and leaves its entry self-linked.
static inline void dl_remove(node *head, work *w)
{
    node *n = &w->entry;
    const int64_t key = w->expire_ns;
    (void)dl_splay(head->next, key); // `n` is the root now: keys are distinct
    node *root = dl_right(n);
    if (dl_left(n) != nullptr) {
        // The largest of the earlier works becomes the root: it has no right child.
        root = dl_splay(dl_left(n), key);
        dl_set_right(root, dl_right(n));
    }
    if (root == nullptr) {
        head->next = head;
        head->prev = head;
    } else {
        head->next = root;
        if (head->prev == n) // the new earliest, brought to the root
            head->next = head->prev = dl_splay(root, INT64_MIN);
    }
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
