// Intrusive, circular, doubly linked list. A head is a node of its own; an empty list is a head
// whose `next` points to itself, and a node on no list is self-linked. Each operation is exactly
// its pointer updates: nothing is checked, nothing is allocated. Callers hold the queue's mutex
// whenever a queue's list is touched.
#pragma once

#include "plinth.h"

namespace plinth {

static inline void node_init(node *n)
{
    n->prev = n;
    n->next = n;
}

static inline int list_empty(const node *h)
{
    return h->next == h ? 1 : 0;
}

// Overwrites both links of `n`, so `n` need not be self-linked first.
static inline void node_add_tail(node *h, node *n)
{
    n->next = h;
    n->prev = h->prev;
    h->prev = n;
    n->prev->next = n;
}

// Leaves `n`'s own links pointing at its former neighbours: append or reinitialise it before
// using it again. That lets a list walk that fetched `n->next` first move `n` elsewhere.
static inline void node_del(node *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
}

// On a self-linked node this changes nothing.
static inline void node_del_init(node *n)
{
    node_del(n);
    node_init(n);
}

} // namespace plinth
