// A queue's kernel wake lock.
//
// The kernel reads a write to /sys/power/wake_lock as a name that ends at the first blank,
// followed by an optional timeout in nanoseconds: a tail that is not one is refused, and so is an
// empty name. It keys locks by name and does not count them: one release lets go of the name,
// whoever took it. So:
//  - A queue whose name the kernel takes as it is (not empty, no blank) holds a lock of that
//    very name. Any other queue holds a lock of a derived name, which the kernel takes as it is:
//    each blank, as the kernel counts blanks, becomes '_', and an empty name becomes
//    "plinth-queue". work_queue_init logs the derived name once.
//  - Two live queues of this process whose locks share a name count as one holder each: a queue
//    releases its lock only when no other live queue of the process holds that name. Queues of
//    other processes cannot be seen from here.
//  - An acquire the kernel refuses (EPERM without CAP_BLOCK_SUSPEND, EINVAL, ENOSPC at its limit
//    of locks) is logged once per queue and reason. A refused release (a name never taken, at a
//    worker's first idle) is not: nothing was held.
//
// Each live WQ_FLAG_WAKE_LOCK queue has a slot in a fixed table, found by the queue's address:
// nothing is allocated, and a lookup is bounded by the table's size. Every write to the kernel
// for a queue's lock is made under the table's mutex, so that another queue's acquire cannot
// slip between the check for other holders and a release. Lock order: the queue's mutex (and
// the work's), then the table's.

#include <cerrno>
#include <cstring>
#include <pthread.h>

#include "log.h"
#include "support/wake_lock.h"
#include "work_queue/name.h"
#include "work_queue/queue_lock.h"

using namespace plinth;

namespace {

// More WQ_FLAG_WAKE_LOCK queues than any service starts; past them a queue's lock is not
// counted against the others' (and its line says so).
constexpr int kSlots = 64;
constexpr char kUnnamedLock[] = "plinth-queue";

enum Refusal : unsigned {
    kNoPermission = 1u << 0,
    kNameRefused = 1u << 1,
    kNoSpace = 1u << 2,
    kOther = 1u << 3,
};

struct slot {
    const work_queue *q;
    char name[PLINTH_NAME_SIZE]; // the lock's
    bool held;                   // acquired since this queue last released it
    unsigned reported;           // Refusal bits already logged
};

pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
slot table[kSlots];

// What the kernel's isspace() takes for a blank: the C locale's, and Latin-1's no-break space.
bool kernel_blank(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0;
}

// The name the kernel holds the lock of a queue named `queue` by.
void lock_name(char (&out)[PLINTH_NAME_SIZE], const char *queue)
{
    copy_name(out, queue[0] != '\0' ? queue : kUnnamedLock);
    for (char *c = out; *c != '\0'; c++)
        if (kernel_blank(static_cast<unsigned char>(*c)))
            *c = '_';
}

// Called with table_lock held.
slot *slot_of(const work_queue *q)
{
    for (slot &s : table)
        if (s.q == q)
            return &s;
    return nullptr;
}

void report(work_queue *q, slot *s, const char *name, int err)
{
    unsigned bit;
    const char *why;
    switch (err) {
    case EPERM:
        bit = kNoPermission;
        why = "CAP_BLOCK_SUSPEND missing";
        break;
    case EINVAL:
        bit = kNameRefused;
        why = "the kernel refused the name";
        break;
    case ENOSPC:
        bit = kNoSpace;
        why = "the kernel holds as many wake locks as it may";
        break;
    default:
        bit = kOther;
        why = "the kernel refused the write";
        break;
    }
    if (s != nullptr) {
        if (s->reported & bit)
            return;
        s->reported |= bit;
    }
    PLINTH_LOG(ANDROID_LOG_ERROR, kWorkQueueTag, PLINTH_FMT_WAKE_LOCK_REFUSED, "_schedule_work",
               q->name, name, why, err);
}

} // namespace

void plinth::queue_lock_open(work_queue *q)
{
    char name[PLINTH_NAME_SIZE];
    lock_name(name, q->name);

    pthread_mutex_lock(&table_lock);
    slot *s = slot_of(q); // a record started again without its queue having died
    if (s == nullptr)
        s = slot_of(nullptr);
    if (s != nullptr) {
        s->q = q;
        memcpy(s->name, name, sizeof(name));
        s->held = false;
        s->reported = 0;
    }
    pthread_mutex_unlock(&table_lock);

    if (s == nullptr)
        PLINTH_LOG(ANDROID_LOG_WARN, kWorkQueueTag, PLINTH_FMT_WAKE_LOCK_UNCOUNTED,
                   "work_queue_init", q->name, name, kSlots);
    else if (strcmp(name, q->name) != 0)
        PLINTH_LOG(ANDROID_LOG_INFO, kWorkQueueTag, PLINTH_FMT_WAKE_LOCK_NAME, "work_queue_init",
                   q->name, name);
}

void plinth::queue_lock_hold(work_queue *q, bool acquire)
{
    pthread_mutex_lock(&table_lock);
    slot *s = slot_of(q);
    char uncounted[PLINTH_NAME_SIZE];
    const char *name = uncounted;
    if (s != nullptr) {
        name = s->name;
        s->held = acquire;
    } else {
        lock_name(uncounted, q->name);
    }

    bool write = true;
    if (!acquire && s != nullptr)
        for (const slot &other : table)
            if (&other != s && other.q != nullptr && other.held && strcmp(other.name, name) == 0)
                write = false; // another queue of the process still holds the name
    if (write) {
        const int err = write_wake_lock(name, acquire);
        if (err != 0 && acquire)
            report(q, s, name, err);
    }
    pthread_mutex_unlock(&table_lock);
}

bool plinth::queue_lock_state(const work_queue *q, char (&name)[PLINTH_NAME_SIZE], bool *held)
{
    pthread_mutex_lock(&table_lock);
    const slot *s = slot_of(q);
    if (s != nullptr) {
        memcpy(name, s->name, sizeof(name));
        *held = s->held;
    }
    pthread_mutex_unlock(&table_lock);
    return s != nullptr;
}

void plinth::queue_lock_close(work_queue *q)
{
    pthread_mutex_lock(&table_lock);
    if (slot *s = slot_of(q))
        *s = slot{};
    pthread_mutex_unlock(&table_lock);
}
