// What a queue keeps beyond its record, in one fixed table of homes.
//
// The record has no room of its own for it on every ABI, and its layout is the callers'. But the
// condition-variable attribute object inside it, `cond_attr`, serves only to initialise the
// queue's condition variable, which copies what it needs from it: after that the library keeps
// the index of the queue's home there. Nothing reads the attribute object again, and the library
// never destroys it. So a home is found in constant time, with no lock that all queues share:
// the index, then a check that the home is still the queue's (a record that lost its home, or
// never had one, finds another queue's or none).
//
// A home is taken at work_queue_init and given back when the worker ends, both under the table's
// mutex, which nothing else takes. A queue's own home changes only under its own mutex.

#include <cstring>
#include <pthread.h>

#include "work_queue/home.h"
#include "work_queue/list.h"
#include "work_queue/slow.h"

using namespace plinth;

namespace {

constexpr int32_t kNoHome = -1;
static_assert(sizeof(pthread_condattr_t) >= sizeof(int32_t), "the index fits the attribute");

pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
queue_home homes[kMaxHomes];
int next_free; // where the search for a free home starts

void set_index(work_queue *q, int32_t i)
{
    memcpy(&q->cond_attr, &i, sizeof(i));
}

int32_t index_of(const work_queue *q)
{
    int32_t i;
    memcpy(&i, &q->cond_attr, sizeof(i));
    return i;
}

} // namespace

queue_home *plinth::home_of(const work_queue *q)
{
    const int32_t i = index_of(q);
    if (i < 0 || i >= kMaxHomes || __atomic_load_n(&homes[i].q, __ATOMIC_ACQUIRE) != q)
        return nullptr;
    return &homes[i];
}

int32_t plinth::home_cookie(const queue_home *h)
{
    return static_cast<int32_t>(h - homes);
}

queue_home *plinth::home_open(work_queue *q)
{
    queue_home *h = nullptr;
    pthread_mutex_lock(&table_lock);
    for (int n = 0; n < kMaxHomes; n++) {
        const int i = (next_free + n) % kMaxHomes;
        if (homes[i].q == nullptr) {
            h = &homes[i];
            next_free = (i + 1) % kMaxHomes;
            break;
        }
    }
    if (h != nullptr) {
        *h = queue_home{};
        h->lock = -1;
        h->slow_ns = kDefaultSlowMs * kNsPerMs;
        node_init(&h->watches);
        __atomic_store_n(&h->q, q, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&table_lock);
    set_index(q, h != nullptr ? static_cast<int32_t>(h - homes) : kNoHome);
    return h;
}

void plinth::home_close(work_queue *q)
{
    queue_home *h = home_of(q);
    if (h == nullptr)
        return;
    ep_close(&h->ep);
    pthread_mutex_lock(&table_lock);
    __atomic_store_n(&h->q, nullptr, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&table_lock);
    set_index(q, kNoHome);
}
