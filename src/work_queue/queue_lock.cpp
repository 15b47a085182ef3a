// A queue's kernel wake lock.
//
// The kernel reads a write to /sys/power/wake_lock as a name that ends at the first blank,
// followed by an optional timeout in nanoseconds: a tail that is not one is refused, and so is an
// empty name. It keys locks by name and does not count them: one release lets go of the name,
// whoever took it. So:
//  - A queue whose name the kernel takes as it is (not empty, no blank) holds a lock of that
//    very name. Any other queue holds a lock of a derived name, which the kernel takes as it is
//    (lock_name.h). work_queue_init logs the derived name once, when the queue has started.
//  - Live queues of this process whose locks share a name are counted: each name keeps how many
//    of its queues hold it, and a queue's release is written only when it leaves that count at
//    0. Queues of other processes cannot be seen from here.
//  - An acquire the kernel refuses (EPERM without CAP_BLOCK_SUSPEND, EINVAL, ENOSPC at its limit
//    of locks) is logged once per queue and reason. A refused release (a name never taken, at a
//    worker's first idle) is not: nothing was held.
//
// Each live WQ_FLAG_WAKE_LOCK queue has a slot, found by hashing the queue's address (linear
// probing, at most half full), and each lock name one entry with its count: both tables are
// fixed, so nothing is allocated, and an acquire or a release costs a constant amount of work.
// Past kMaxWakeLockQueues live queues a queue gets no slot, and work_queue_init refuses it.
// Every write to the kernel for a queue's lock is made under the table's mutex, so that another
// queue's acquire cannot slip between the count reaching 0 and the release. Nothing is logged
// with that mutex held: a logger of the process may schedule work on another queue, which comes
// back here. Lock order: the queue's mutex (and the work's), then the table's.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <pthread.h>

#include "log.h"
#include "support/wake_lock.h"
#include "work_queue/lock_name.h"
#include "work_queue/queue_lock.h"

using namespace plinth;

namespace {

constexpr unsigned kBucketBits = 13;
constexpr size_t kBuckets = size_t{1} << kBucketBits; // twice the queues: short probes
static_assert(kBuckets >= 2 * kMaxWakeLockQueues, "the slot table must stay half empty");

enum Refusal : unsigned {
    kNoPermission = 1u << 0,
    kNameRefused = 1u << 1,
    kNoSpace = 1u << 2,
    kOther = 1u << 3,
};

struct lock_entry {
    char name[PLINTH_NAME_SIZE];
    int queues;  // live queues whose lock this is; 0: the entry is free
    int holders; // of them, those that acquired since they last released
};

struct slot {
    const work_queue *q; // null: free
    int lock;            // its entry in `locks`
    bool held;
    unsigned reported;   // Refusal bits already logged
    int open_err;        // of the last acquire
    int write_err;
};

pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
slot slots[kBuckets];
int live;
lock_entry locks[kMaxWakeLockQueues];
int locks_used; // entries at or past it have never been taken

size_t home(const work_queue *q)
{
    const uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(q));
    return static_cast<size_t>((x * 0x9e3779b97f4a7c15ull) >> (64 - kBucketBits));
}

// The queue's slot, or the free bucket where it would go. Called with table_lock held.
size_t probe(const work_queue *q)
{
    size_t i = home(q);
    while (slots[i].q != nullptr && slots[i].q != q)
        i = (i + 1) & (kBuckets - 1);
    return i;
}

slot *slot_of(const work_queue *q)
{
    slot *s = &slots[probe(q)];
    return s->q == q ? s : nullptr;
}

// Frees bucket `i`, moving back the entries after it that their probe would no longer reach.
void erase(size_t i)
{
    for (size_t j = (i + 1) & (kBuckets - 1); slots[j].q != nullptr; j = (j + 1) & (kBuckets - 1)) {
        const size_t k = home(slots[j].q);
        if (((j - k) & (kBuckets - 1)) >= ((j - i) & (kBuckets - 1))) {
            slots[i] = slots[j];
            i = j;
        }
    }
    slots[i] = slot{};
    live--;
}

// Drops the queue's slot, and its hold on its lock's count. Called with table_lock held.
void drop(slot *s)
{
    lock_entry &l = locks[s->lock];
    if (s->held)
        l.holders--;
    l.queues--;
    erase(static_cast<size_t>(s - slots));
}

int lock_entry_for(const char *name)
{
    int free_entry = -1;
    for (int i = 0; i < locks_used; i++) {
        if (locks[i].queues == 0) {
            if (free_entry < 0)
                free_entry = i;
        } else if (strcmp(locks[i].name, name) == 0) {
            return i;
        }
    }
    const int i = free_entry >= 0 ? free_entry : locks_used++;
    memcpy(locks[i].name, name, PLINTH_NAME_SIZE);
    locks[i].holders = 0;
    return i;
}

const char *refusal(int err, unsigned *bit)
{
    switch (err) {
    case EPERM:
        *bit = kNoPermission;
        return "CAP_BLOCK_SUSPEND missing";
    case EINVAL:
        *bit = kNameRefused;
        return "the kernel refused the name";
    case ENOSPC:
        *bit = kNoSpace;
        return "the kernel holds as many wake locks as it may";
    default:
        *bit = kOther;
        return "the kernel refused the write";
    }
}

} // namespace

bool plinth::queue_lock_open(work_queue *q, char (&name)[PLINTH_NAME_SIZE])
{
    lock_name(name, q->name);

    pthread_mutex_lock(&table_lock);
    // A record started again without its queue having died gives up its former slot first.
    if (slot *former = slot_of(q))
        drop(former);
    const bool room = live < kMaxWakeLockQueues;
    if (room) {
        slot *s = &slots[probe(q)];
        *s = slot{q, lock_entry_for(name), false, 0, 0, 0};
        locks[s->lock].queues++;
        live++;
    }
    pthread_mutex_unlock(&table_lock);
    return room;
}

void plinth::queue_lock_hold(work_queue *q, bool acquire)
{
    char name[PLINTH_NAME_SIZE];
    wake_lock_write r = {};
    const char *why = nullptr;

    pthread_mutex_lock(&table_lock);
    slot *s = slot_of(q);
    if (s == nullptr) { // a queue refused at work_queue_init never gets here
        pthread_mutex_unlock(&table_lock);
        return;
    }
    lock_entry &l = locks[s->lock];
    memcpy(name, l.name, sizeof(name));
    bool write = true;
    if (acquire) {
        if (!s->held)
            l.holders++;
    } else {
        if (s->held)
            l.holders--;
        write = l.holders == 0; // else another queue of the process still holds the name
    }
    s->held = acquire;
    if (write) {
        r = write_wake_lock(name, acquire);
        if (acquire) {
            s->open_err = r.open_err;
            s->write_err = r.write_err;
            if (r.write_err != 0) {
                unsigned bit;
                why = refusal(r.write_err, &bit);
                if (s->reported & bit)
                    why = nullptr;
                s->reported |= bit;
            }
        }
    }
    pthread_mutex_unlock(&table_lock);

    if (r.open_err != 0)
        log_wake_lock_open_failure(r.path);
    if (why != nullptr)
        PLINTH_LOG(ANDROID_LOG_ERROR, kWorkQueueTag, PLINTH_FMT_WAKE_LOCK_REFUSED, "_schedule_work",
                   q->name, name, why, r.write_err);
}

bool plinth::queue_lock_state(const work_queue *q, queue_lock_view *view)
{
    pthread_mutex_lock(&table_lock);
    const slot *s = slot_of(q);
    if (s != nullptr) {
        memcpy(view->name, locks[s->lock].name, sizeof(view->name));
        view->held = s->held;
        view->open_err = s->open_err;
        view->write_err = s->write_err;
        unsigned bit;
        view->why = s->write_err != 0 ? refusal(s->write_err, &bit) : nullptr;
    }
    pthread_mutex_unlock(&table_lock);
    return s != nullptr;
}

void plinth::queue_lock_close(work_queue *q)
{
    pthread_mutex_lock(&table_lock);
    if (slot *s = slot_of(q))
        drop(s);
    pthread_mutex_unlock(&table_lock);
}
