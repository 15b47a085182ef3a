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
//    worker's first idle) is not: nothing was held. A file that cannot be opened is logged as
//    power_wake_lock logs it, once per queue, file and reason: a periodic work on a device
//    without the files would otherwise write a line at every period.
//
// The rule this file keeps: every acquisition has its release on every path out. The worker
// releases before it sleeps with nothing left to do (on a wake alarm, before every sleep that
// follows an acquire: `owed`), and as it ends, whatever is left on `delayed`
// (queue_wake_lock_close, called before the home closes, at the worker's end and when a record
// is started again). A queue's hold counts for its name until then, and no longer.
//
// A queue's own state (held, its refusals) lives in its home, under the queue's mutex. Each lock
// name has an entry in a fixed table, with its count and a mutex of its own: every write to the
// kernel for a name is made under it, so that another queue's acquire cannot slip between the
// count reaching 0 and the release, and queues of other names never wait for it. The table's
// own mutex only gives out and takes back entries, at work_queue_init and when a worker ends.
// Nothing is logged with either held: a logger of the process may schedule work on another
// queue, which comes back here. Lock order: the queue's mutex (and the work's), then the name's.

#include <cerrno>
#include <cstring>
#include <pthread.h>

#include "log.h"
#include "support/wake_lock.h"
#include "work_queue/counters.h"
#include "work_queue/lock_name.h"
#include "work_queue/queue_wake_lock.h"
#include "work_queue/trace.h"

using namespace plinth;

namespace {

enum Refusal : unsigned {
    kNoPermission = 1u << 0,
    kNameRefused = 1u << 1,
    kNoSpace = 1u << 2,
    kOther = 1u << 3,
    // A file that could not be opened: these, shifted by 3 for wake_unlock.
    kOpenMissing = 1u << 4,
    kOpenDenied = 1u << 5,
    kOpenOther = 1u << 6,
};

unsigned open_failure(int err, bool acquire)
{
    const unsigned bit = err == ENOENT                   ? kOpenMissing
                         : err == EACCES || err == EPERM ? kOpenDenied
                                                         : kOpenOther;
    return acquire ? bit : bit << 3;
}

struct lock_entry {
    char name[PLINTH_NAME_SIZE];
    int queues; // live queues whose lock this is; 0: the entry is free (under table_lock)
    pthread_mutex_t mu;
    int holders; // of them, those that acquired since they last released (under mu)
};

pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
lock_entry locks[kMaxHomes]; // a name for each home at most
int locks_used;              // entries at or past it have never been taken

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
    int i = free_entry;
    if (i < 0) {
        i = locks_used++;
        pthread_mutex_init(&locks[i].mu, nullptr);
    }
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

// Logs what a write to the kernel found, once per queue and reason. Called with q->lock held,
// and with no mutex of the lock table.
void report(work_queue *q, queue_home *h, const char *lock, const wake_lock_write &r, bool acquire)
{
    const char *why = nullptr;
    if (acquire && r.write_err != 0) {
        unsigned bit;
        why = refusal(r.write_err, &bit);
        if (h->reported & bit)
            why = nullptr;
        h->reported |= bit;
    }
    bool open_line = false;
    if (r.open_err != 0) {
        const unsigned bit = open_failure(r.open_err, acquire);
        open_line = !(h->reported & bit);
        h->reported |= bit;
    }
    if (open_line)
        log_wake_lock_open_failure(r.path);
    if (why != nullptr)
        PLINTH_LOG(ANDROID_LOG_ERROR, kWorkQueueTag, PLINTH_FMT_WAKE_LOCK_REFUSED, "_schedule_work",
                   q->name, lock, why, r.write_err);
}

void hold(work_queue *q, bool acquire)
{
    queue_home *h = home_of(q);
    if (h == nullptr || h->lock < 0)
        return;
    lock_entry &l = locks[h->lock];
    wake_lock_write r = {};
    // The hold's slice begins before the write that begins it and ends after the one that ends
    // it, so that it covers the kernel's own hold of the name.
    const bool begins = acquire && !h->held;
    const bool ends = !acquire && h->held;
    const bool traced = (begins || ends) && tracing(h);
    if (traced && begins)
        trace_hold(h, l.name, true);

    pthread_mutex_lock(&l.mu);
    bool write = true;
    if (acquire) {
        if (!h->held)
            l.holders++;
        count_acquire(h, !h->held);
    } else {
        if (h->held) {
            l.holders--;
            count_release(h);
        }
        write = l.holders == 0; // else another queue of the process still holds the name
    }
    h->held = acquire;
    h->owed = acquire;
    if (write)
        r = write_wake_lock(l.name, acquire);
    pthread_mutex_unlock(&l.mu);
    if (traced && ends)
        trace_hold(h, l.name, false);

    if (write) {
        h->open_err = r.open_err;
        h->write_err = r.write_err;
        h->last_write = acquire ? kAcquireWritten : kReleaseWritten;
    } else {
        h->last_write = kReleaseShared;
    }
    report(q, h, l.name, r, acquire);
}

} // namespace

void plinth::queue_wake_lock_open(work_queue *q, queue_home *h, char (&name)[PLINTH_NAME_SIZE])
{
    lock_name(name, q->name);
    pthread_mutex_lock(&table_lock);
    h->lock = lock_entry_for(name);
    locks[h->lock].queues++;
    pthread_mutex_unlock(&table_lock);
    h->owed = true; // the worker releases as it first sleeps, as on every queue
}

void plinth::queue_wake_lock_acquire(work_queue *q)
{
    hold(q, true);
}

void plinth::queue_wake_lock_release(work_queue *q)
{
    hold(q, false);
}

bool plinth::queue_wake_lock_state(const work_queue *q, queue_wake_lock_view *view)
{
    const queue_home *h = home_of(q);
    if (h == nullptr || h->lock < 0)
        return false;
    memcpy(view->name, locks[h->lock].name, sizeof(view->name));
    view->held = h->held;
    view->last_write = h->last_write;
    view->open_err = h->open_err;
    view->write_err = h->write_err;
    unsigned bit;
    view->why = h->write_err != 0 ? refusal(h->write_err, &bit) : nullptr;
    // A release of a name the kernel never took (the worker's first, on a fresh boot).
    if (h->last_write == kReleaseWritten && h->write_err == EINVAL)
        view->why = "the kernel has no lock of that name";
    return true;
}

bool plinth::queue_wake_lock_owed(const queue_home *h)
{
    return h->owed;
}

void plinth::queue_wake_lock_close(work_queue *q)
{
    queue_home *h = home_of(q);
    if (h == nullptr || h->lock < 0)
        return;
    // A hold this queue still has goes as the worker's release does (written only by the last
    // holder of the name); while the queue still counts, the entry keeps its name.
    if (h->held)
        hold(q, false);
    h->owed = false;
    pthread_mutex_lock(&table_lock);
    locks[h->lock].queues--;
    pthread_mutex_unlock(&table_lock);
    h->lock = -1;
}
