/*
 * libplinth: a deferred-work queue with a private worker thread per queue, and support routines
 * for wake locks, sysfs and evdev lookups, for Android user-space services.
 *
 * The caller owns every record. Allocate a work_queue and its works zero-filled (zalloc),
 * initialise them with work_queue_init and work_init, schedule and cancel works from any thread,
 * and stop the queue with work_queue_kill. The library never frees a record and never destroys
 * the mutexes and condition variables inside one: a record must stay valid, and must not move,
 * while its queue's worker can still reach it -- for a work that includes the moment after its
 * own callback has returned.
 *
 * Locking: every operation takes the queue's mutex first and the work's mutex second, as the
 * worker does. Callbacks run on the queue's worker thread, one at a time per queue, with no mutex
 * of the library held, so they may schedule, cancel and stop their own queue. Two deliberate
 * exceptions, which no caller that takes the queue's mutex can see, both for a work that its own
 * callback queues again (on a queue without WQ_FLAG_WAKE_LOCK for the first): the callback's
 * scheduling queues it with the queue's mutex alone, and the worker, finding it first in line
 * when the callback returns, marks it running again with the queue's mutex alone (see `state`).
 *
 * Time is signed 64-bit nanoseconds of CLOCK_MONOTONIC (of CLOCK_BOOTTIME on a queue made with
 * WQ_FLAG_WAKE_ALARM, whose deadlines count the time the device spends suspended). Delays are
 * milliseconds: 0 means at once; any other delay below 10 ms, negative ones included, is raised to
 * 10 ms. The worker runs a delayed work when its deadline is at most 10 ms away, so delayed works
 * may run up to 10 ms early, and works whose deadlines lie close together run on one wake-up.
 *
 * Names are NUL-terminated, at most 31 characters; longer ones are cut to 31.
 *
 * Rules that hold for every function:
 *  - Every descriptor the library opens is close-on-exec (opened with O_CLOEXEC), so
 *    a child that another thread executes meanwhile inherits none of them.
 *  - Nothing is allocated but by zalloc itself: scheduling, cancelling, the worker and the
 *    lookups work in the caller's records and on the stack.
 *  - Threads: every function may be called from any thread, a queue's own callbacks included,
 *    with these exceptions, each documented where the function is: work_init and
 *    work_queue_init take a record no worker can reach; cancel_work_sync from the work's own
 *    callback, and work_queue_kill with `sync` from one of the queue's callbacks, cannot wait
 *    for themselves: they do not, and say so in the log.
 *  - Logging: a work-queue line is logged with the queue's mutex held (and the work's, for a
 *    scheduling but a work's own callback's), as the lines' own order demands, and with no lock
 * that all queues share: a liblog logger of the process may schedule and cancel work on any other
 * queue, never on the queue whose line it was given, and must not take a lock that the logging
 * thread holds.
 *  - Notes after a function's description say where it goes beyond the basic work-queue calls
 *    (work_init, work_queue_init and work_queue_kill, schedule_work and schedule_delayed_work,
 *    cancel_work and cancel_work_sync, and the four support routines), each under one word:
 *    "Added" for a call, flag or behaviour those calls do not have; "By design" for a behaviour
 *    chosen on purpose where a plainer one might be expected; "Mended" where the plainer
 *    behaviour would be a fault (a lock held for ever, a lost deadline, corrupted lists), with
 *    what the library does instead.
 *
 * Work-queue lines are logged through liblog under the tag "lights-worker", support-routine lines
 * under "plinth".
 */
#ifndef PLINTH_H
#define PLINTH_H

/*
 * The library's major version, as its CMake package and its pkg-config file give it (the build
 * reads the version from here); the soname's number.
 */
#define PLINTH_VERSION_MAJOR 0
/*
 * The minor version.
 */
#define PLINTH_VERSION_MINOR 1
/*
 * The patch level.
 */
#define PLINTH_VERSION_PATCH 0
/*
 * "MAJOR.MINOR.PATCH".
 */
#define PLINTH_VERSION_STRING "0.1.0"
/*
 * The version as one number, MAJOR * 10000 + MINOR * 100 + PATCH, to compare in the
 * preprocessor.
 */
#define PLINTH_VERSION                                                                             \
    (PLINTH_VERSION_MAJOR * 10000 + PLINTH_VERSION_MINOR * 100 + PLINTH_VERSION_PATCH)

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/*
 * `noexcept` on every function of the library when the header is read as C++: no exception ever
 * leaves it.
 */
#ifdef __cplusplus
#define PLINTH_NOEXCEPT noexcept
extern "C" {
#else
#define PLINTH_NOEXCEPT
#endif

/*
 * PLINTH_CAST(type, value): a cast that reads as C in C and as a reinterpret_cast in C++, so that
 * the header's own inline steps compile clean under C++ warnings about casts.
 */
#ifdef __cplusplus
#define PLINTH_CAST(type, value) reinterpret_cast<type>(value)
#else
#define PLINTH_CAST(type, value) ((type)(value))
#endif

/*
 * Marks the library's exported functions: everything else in it is hidden.
 */
#if defined(__GNUC__)
#define PLINTH_EXPORT __attribute__((visibility("default")))
#else
#define PLINTH_EXPORT
#endif

/* Queue states (work_queue.state). */
#define WQ_STATE_STOPPING 0 /* stop requested; the worker drains `pending`, then ends */
#define WQ_STATE_DEAD 1     /* no worker runs; nothing can be scheduled */
#define WQ_STATE_ALIVE 2    /* the worker runs and the queue accepts work */

/* Work states (work.state). No code means two things across both records. */
#define WORK_STATE_DELAYED 3   /* has a deadline; in `delayed`, or on `pending` once found due */
#define WORK_STATE_PENDING 4   /* on `pending`, to run in its turn */
#define WORK_STATE_RUNNING 5   /* taken off `pending`; its callback is about to run or runs */
#define WORK_STATE_CANCELING 6 /* cancelled while running; idle once the callback returns */
#define WORK_STATE_IDLE 7      /* not scheduled, on no list */

/*
 * work_queue_init flag: hold a kernel wake lock named after the queue while work is queued.
 * The lock's name is the queue's own when the kernel takes it as it is (not empty, no blank).
 * Any other name would be refused or misread by the kernel, which ends a name at its first blank
 * and reads what follows as a timeout, so the lock gets a derived name: each blank (space, tab,
 * newline, vertical tab, form feed, carriage return, and the byte 0xa0, as the kernel counts
 * them) becomes '_', and an empty name becomes "plinth-queue"; work_queue_init logs
 * "work_queue_init: '<queue>' holds wake lock '<lock>'" (info) once. (By design: a name the
 * kernel would cut or refuse is not written as it is.)
 * The kernel does not count locks: one release lets go of a name, whoever took it. So the live
 * queues of one process whose locks share a name are counted, each as one holder, and a queue's
 * release is written only when no other live queue of the process holds that name. A queue that
 * has died counts no more. Queues of different processes cannot be guarded: give their queues
 * names of their own.
 * Nothing is allocated for the counts, and an acquire or a release costs the same however many
 * queues live; the limit on live queues is the one of work_queue_init.
 * An acquire the kernel refuses (EPERM without CAP_BLOCK_SUSPEND, EINVAL, ENOSPC) is logged once
 * per queue and reason, "_schedule_work: '<queue>' wake lock '<lock>' refused: <reason> (<errno>)"
 * (error; by design: such a refusal is not silent). A refused release stays silent.
 * A wake-lock file that cannot be opened is logged as power_wake_lock logs it,
 * "power_wake_lock: Unable to open: '<path>'", but once per queue, file and reason (the file
 * missing, access denied, anything else), not at every acquire and release: a periodic work on a
 * device without the files would fill the log (by design). work_queue_dump shows what the last
 * acquire found.
 * Every acquire has its release on every way out: the worker releases when it goes idle, and as
 * it ends, whatever is left on `delayed` (see work_queue_kill).
 * No line is logged while the library holds a lock that queues share: a liblog logger may
 * schedule work on any other queue from the line it is given (by design: the lock name's own
 * mutex is let go of before the "Unable to open" and refusal lines, which the queue's and the
 * work's mutexes still surround, as every scheduling line).
 */
#define WQ_FLAG_WAKE_LOCK 0x1u
/*
 * work_queue_init flag: time deadlines on CLOCK_BOOTTIME and sleep for them on a wake alarm that
 * brings the device out of suspend; with WQ_FLAG_WAKE_LOCK, hold the lock only while work is due.
 * See work_queue_init.
 */
#define WQ_FLAG_WAKE_ALARM 0x2u
/*
 * work_queue_init flag: sleep in epoll, with a timer on the queue's clock, so that the queue can
 * watch descriptors (work_watch_start). A queue whose wake alarm is open watches without it. See
 * work_queue_init and work_watch_start (added).
 */
#define WQ_FLAG_WATCH 0x4u

/*
 * The size of a record's `name` field: at most 31 bytes and the terminating NUL.
 */
#define PLINTH_NAME_SIZE 32

/*
 * What a call returns when it refuses: -ENOSYS on Linux, -38 on every ABI (schedule_work,
 * schedule_delayed_work, schedule_periodic_work, mod_delayed_work, work_queue_kill).
 */
#define PLINTH_REFUSED (-38)

/*
 * Link of an intrusive, circular, doubly linked list. A head is itself a node; a head whose
 * `next` points to itself is an empty list, and a node on no list is self-linked. A queue's
 * `delayed` uses the same two links for a tree instead (see struct work_queue).
 */
struct node {
    struct node *next; /* the next node, or the head after the last */
    struct node *prev; /* the previous node, or the head before the first */
};

struct work;

/*
 * A work's callback; it receives the address of the work being run (see PLINTH_CONTAINER_OF for
 * the record that embeds it). It runs on the queue's worker with no lock of the library held.
 */
typedef void (*work_fn)(struct work *work);

/*
 * One deferred piece of work, owned by the caller: zero-filled, then work_init. Its fields are the
 * library's; read them only under its locks, as work_state_of reads `state`.
 */
struct work {
    char name[PLINTH_NAME_SIZE];  /* as work_init copied it, terminated */
    work_fn func;                 /* the callback */
    pthread_mutex_t lock;         /* the work's mutex, taken after the queue's */
    pthread_cond_t cond;          /* wakes a synchronous canceller */
    pthread_condattr_t cond_attr; /* initialises `cond` (CLOCK_MONOTONIC) */
    struct node entry;            /* on the queue's `pending` list or in its `delayed` tree, else
                                     self-linked */
    /*
     * Deadline of a delayed work, 0 for one queued at once: CLOCK_MONOTONIC nanoseconds, or
     * CLOCK_BOOTTIME nanoseconds when the work was scheduled on a queue made with
     * WQ_FLAG_WAKE_ALARM.
     */
    int64_t expire_ns;
    /*
     * WORK_STATE_*. Written with the queue's and the work's mutex held, but for two atomic
     * stores made with the queue's mutex alone: a callback's scheduling of its own work, on a
     * queue without WQ_FLAG_WAKE_LOCK, marks it WORK_STATE_PENDING or WORK_STATE_DELAYED (and
     * sets `expire_ns`); the worker, taking back a work that was queued again while its callback
     * ran and is first in line, marks it WORK_STATE_RUNNING. Read it under the queue's mutex, or
     * under the work's mutex alone with an atomic load (__atomic_load_n), as the C++ wrapper
     * does; read `expire_ns` under the queue's mutex.
     */
    int32_t state;
    /*
     * The library's own, not a caller's: the kernel thread id of the worker that is executing
     * this work's callback, 0 when none; written with the queue's and the work's mutex held. It
     * fills bytes that alignment leaves at the record's end: the record's size and the place of
     * every other field are the same with it as without it, on every ABI.
     */
    pid_t runner;
};

/*
 * PLINTH_CONTAINER_OF(ptr, type, member) - the caller's record that holds `ptr`, the address of
 * its member `member`. A callback receives the address of its work: when the work is a field of
 * a record of the caller's, this is the step back to the record, wherever the work sits in it.
 * In C (C++ callers hold works as plinth.hpp's classes, which need no such step):
 *
 *   struct light {
 *       int led;
 *       struct work blink;
 *   };
 *   static void blink_run(struct work *w)
 *   {
 *       struct light *l = PLINTH_CONTAINER_OF(w, struct light, blink);
 *       toggle(l->led);
 *   }
 */
#define PLINTH_CONTAINER_OF(ptr, type, member)                                                     \
    PLINTH_CAST(type *, PLINTH_CAST(void *, PLINTH_CAST(char *, ptr) - offsetof(type, member)))

/*
 * The work whose `entry` is `n`: from a node of a queue's `delayed` or `pending` list to its work
 * (read the lists under the queue's mutex). The one such step, for the library, the C++ interface
 * and callers alike.
 */
static inline struct work *work_of_entry(struct node *n)
{
    return PLINTH_CONTAINER_OF(n, struct work, entry);
}

/*
 * The right child of a waiting work's `entry` in a queue's `delayed` tree (see struct
 * work_queue), or null: its `next` with the tag in bit 0 cleared; the left child is `prev` as it
 * stands. The one reading of that link, for the library, the C++ interface and callers alike.
 */
static inline struct node *delayed_right(const struct node *n)
{
    return PLINTH_CAST(struct node *, PLINTH_CAST(uintptr_t, n->next) & (UINTPTR_MAX - 1));
}

/*
 * One queue and its worker thread, owned by the caller: zero-filled, then work_queue_init. Its
 * fields are the library's; read them only under the queue's mutex, as work_queue_state_of reads
 * `state`.
 */
struct work_queue {
    char name[PLINTH_NAME_SIZE]; /* also its wake lock's, as WQ_FLAG_WAKE_LOCK says */
    pthread_t thread;            /* the worker, joinable */
    pthread_mutex_t lock;        /* guards both lists, `state` and `tid` */
    pthread_cond_t cond;         /* wakes the worker */
    /*
     * Initialises `cond`; after that, the library's own: it holds the index of what the queue
     * keeps beyond its record (by design: the attribute object is never used again, and never
     * destroyed, so its bytes serve the library; do not pass it to a pthread_condattr_ call).
     */
    pthread_condattr_t cond_attr;
    /*
     * Works waiting for a deadline, in order of deadline (mended: a list in order of scheduling,
     * which each wake-up of the worker scanned whole, so that its cost grew with every work
     * waiting, however far ahead). A binary search tree by deadline, threaded through the
     * works' `entry` links and kept balanced as a treap (each work's priority, a hash of its
     * address, above its children's):
     * `delayed.next` is its root and `delayed.prev` the work with the earliest deadline, both
     * `&delayed` when no work waits; in a waiting work's `entry`, `prev` is the left child (earlier
     * deadlines) and `next` the right child (later ones) with bit 0 set, a missing child null (the
     * right one: 1). The bit tells a waiting work from a due one, which is on `pending` in
     * WORK_STATE_DELAYED. Deadlines in the tree are distinct (see schedule_delayed_work).
     */
    struct node delayed;
    struct node pending; /* works ready to run, in order of running */
    int32_t state;       /* WQ_STATE_* */
    pid_t tid;           /* kernel thread id of the worker, once it has started */
    uint32_t flags;      /* as given to work_queue_init */
};

#define WORK_QUEUE_LATE_BUCKETS 6 /* the buckets of work_queue_counters.due_late */

/*
 * What a queue has done since work_queue_init started it (work_queue_read_counters; added). Times
 * are nanoseconds. A run is a work's callback from when the worker took the work until it returned,
 * a work that its callback queued again at once and that ran again at once counting as one run
 * (a watch's callback is a run too). Run times are wall time on a coarse clock (a few ms a tick):
 * one short run reads as 0 or as a tick, but a tick is counted in proportion to the time a run
 * lasts, so the sum is right on average. `due_late` counts the due works by how late the worker
 * took them, on the queue's clock: early (a due work is taken up to 10 ms before its deadline),
 * under 1 ms, under 10 ms, under 100 ms, under 1 s, 1 s or more.
 */
struct work_queue_counters {
    uint64_t runs;                      /* runs of works, a watch's callback included */
    int64_t run_time_ns;                /* all runs' time, summed */
    int64_t run_longest_ns;             /* the longest run */
    char run_longest[PLINTH_NAME_SIZE]; /* its work's name ("" before the first run) */
    uint64_t slow_runs;                 /* runs at or past the slow threshold, logged or not */
    uint64_t due;                       /* delayed works the worker took as they came due */
    int64_t due_latest_ns;              /* the latest of them against its deadline (< 0: early) */
    uint64_t due_late[WORK_QUEUE_LATE_BUCKETS]; /* by how late: see below */
    uint64_t wakeups;        /* the worker's returns from its sleep; a return with no cause
                                below (a wait the freezer interrupted as a suspend ended, or a
                                watch stopped meanwhile) is counted here alone */
    uint64_t woken_by_timer; /* of them: its deadline came (its alarm, timer or timed wait) */
    uint64_t woken_by_call;  /* another thread rang it: a scheduling, a cancel, a stop, a kill */
    uint64_t woken_by_watch; /* a watched descriptor was ready */
    /* The wake lock (WQ_FLAG_WAKE_LOCK), as the kernel counts a wakeup source: */
    uint64_t lock_holds;        /* holds begun: acquired while not held */
    uint64_t lock_acquires;     /* acquire writes, the first of each hold included */
    int64_t lock_held_ns;       /* time held, summed over the holds that ended (CLOCK_BOOTTIME) */
    int64_t lock_longest_ns;    /* the longest hold that ended */
    int64_t lock_held_since_ns; /* CLOCK_BOOTTIME when the hold under way began; 0: not held */
};

/*
 * What a watch waits for and what it found (work_watch_start, `revents`): the same values as
 * poll.h's POLLIN, POLLPRI, POLLOUT, POLLERR and POLLHUP, and as epoll's, on every Linux ABI.
 */
#define WORK_WATCH_IN 0x001u  /* readable */
#define WORK_WATCH_PRI 0x002u /* priority data: a sysfs attribute that changed */
#define WORK_WATCH_OUT 0x004u /* writable */
#define WORK_WATCH_ERR 0x008u /* an error: always watched, found in `revents` only */
#define WORK_WATCH_HUP 0x010u /* hang-up: always watched, found in `revents` only */
/*
 * work_watch_start choice: keep the device awake from the moment the descriptor is ready until
 * the callback has returned. Without it or WORK_WATCH_NO_WAKEUP, a queue with WQ_FLAG_WAKE_LOCK
 * or WQ_FLAG_WAKE_ALARM keeps it awake, another queue does not.
 */
#define WORK_WATCH_WAKEUP 0x10000000u
/*
 * work_watch_start choice: do not keep the device awake for what the descriptor brings.
 */
#define WORK_WATCH_NO_WAKEUP 0x20000000u

struct work_watch;

/*
 * A watch's callback; it receives the watch, whose `revents` says what was ready. It runs on the
 * queue's worker with no lock of the library held, as a work's callback does.
 */
typedef void (*work_watch_fn)(struct work_watch *watch);

/*
 * A descriptor watched by a queue's worker, owned by the caller: zero-filled, then
 * work_watch_init. Its fields are the library's; read `revents` from the callback, the rest only
 * under the queue's mutex.
 */
struct work_watch {
    struct work work;         /* queued on `pending` when the descriptor is ready; the library's */
    work_watch_fn func;       /* the callback */
    struct work_queue *queue; /* the queue it watches on, null when it watches on none */
    struct node link;         /* on the queue's list of watches, else self-linked */
    int32_t fd;               /* the descriptor, as given to work_watch_start */
    uint32_t events;          /* as given to work_watch_start: WORK_WATCH_*, and the library's
                                 own state in bits 0x0f000000 */
    uint32_t revents;         /* for the run now executing: what was ready (WORK_WATCH_*) */
};

/*
 * work_state_of - a work's state now (WORK_STATE_*), read as `state` says it must be: under the
 * work's mutex, with an atomic load. Any thread but one that holds the work's mutex; the state may
 * change as soon as it is read.
 */
static inline int32_t work_state_of(struct work *work)
{
    int32_t state;
    pthread_mutex_lock(&work->lock);
    state = __atomic_load_n(&work->state, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&work->lock);
    return state;
}

/*
 * work_queue_state_of - a queue's state now (WQ_STATE_*), read under the queue's mutex. Any
 * thread but one that holds the queue's mutex; the state may change as soon as it is read.
 */
static inline int32_t work_queue_state_of(struct work_queue *queue)
{
    int32_t state;
    pthread_mutex_lock(&queue->lock);
    state = queue->state;
    pthread_mutex_unlock(&queue->lock);
    return state;
}

/*
 * work_init - prepare a work for scheduling.
 * Parameters: `work`, a record no worker can reach; `name`, copied; `func`, its callback.
 * Returns: nothing; it cannot fail.
 * Initialises the work's mutex and condition variable (CLOCK_MONOTONIC), makes it idle and on no
 * list, copies at most 31 bytes of `name` and terminates it, and stores `func` (not null).
 * `expire_ns` is left as it was. Call once, before the work is first scheduled, and never while
 * it is delayed, pending, running or being cancelled. Takes no lock; cannot fail.
 */
PLINTH_EXPORT void work_init(struct work *work, const char *name, work_fn func) PLINTH_NOEXCEPT;

/*
 * work_queue_init - start a queue and its worker thread.
 * Parameters: `queue`, a record no worker can reach (zero-filled, or a dead queue's); `name`,
 * copied; `flags`, any of WQ_FLAG_WAKE_LOCK, WQ_FLAG_WAKE_ALARM and WQ_FLAG_WATCH, or 0.
 * A dead queue's record started again first makes the works its kill left on `delayed` idle and
 * unlinked (they still pointed at the list heads about to be initialised); a cancel of one
 * afterwards does nothing, and each may be scheduled on any queue, this one included. (Mended:
 * the new lists were corrupted by such a cancel, and a new delayed work was lost.)
 * Returns: 0, or the thread library's positive error number (EAGAIN past the limit below).
 * Initialises the queue's mutex, condition variable and empty lists, copies at most 31 bytes of
 * `name` (terminated), stores `flags` whole, and creates a joinable worker thread.
 * Returns 0, the queue being WQ_STATE_ALIVE; or the thread library's positive error number, the
 * queue being WQ_STATE_DEAD (nothing can be scheduled on it), with the line
 * "work_queue_init: '<name>' Unable to start thread (<error>)" showing `name` whole.
 * Limit: what a queue keeps beyond its record (its wake alarm, its hold on the wake lock, its
 * running work for a dump) is kept in a fixed table of 4096 live queues of a process, taken here
 * and given back when the worker ends (by design: the record has no room for it on every ABI).
 * Past it, a queue made with WQ_FLAG_WAKE_LOCK, WQ_FLAG_WAKE_ALARM or WQ_FLAG_WATCH is refused with
 * EAGAIN, no thread created, as when the system can create no more threads (a hold that could
 * not be counted would be let go of by another queue's release); a queue with none of them
 * starts all the same, and its dump says it lacks what the table keeps.
 * With WQ_FLAG_WAKE_LOCK the worker releases the queue's wake lock as soon as it starts idle.
 * The worker starts with every signal blocked but those a fault raises in it (SIGSEGV, SIGBUS,
 * SIGFPE, SIGILL, SIGTRAP, SIGSYS), whatever the calling thread's mask: a signal sent to the
 * process reaches the caller's threads alone, so a service that blocks SIGTERM after its queues
 * exist, to wait for it with sigwait, gets it. (Mended: a worker inherited the caller's mask, and
 * took such a signal with its default action, which ended the process.)
 * `tid` is cleared before the worker starts, so a record used again never names its former
 * worker.
 * The worker names its thread after the queue as it starts (prctl PR_SET_NAME: the first 15
 * bytes of `name`, which is what the kernel keeps; an empty name leaves the inherited one), so
 * that ps -T, top, `/proc/<pid>/task/<tid>/comm`, debuggers and traces tell the queues apart
 * (added).
 * The worker reads the clock only while a delayed work waits: with `delayed` empty it goes from
 * its last pending work to its sleep without a reading (by design: no caller can tell).
 *
 * WQ_FLAG_WAKE_ALARM (added; WQ_FLAG_WAKE_LOCK is the other flag):
 * for periodic and delayed work that must run on time while the device suspends between runs.
 *  - Deadlines are CLOCK_BOOTTIME nanoseconds (`expire_ns` too), so time spent suspended counts.
 *    The delay rules, the 10 ms window, ordering and every log line are as on any queue.
 *  - The worker sleeps in epoll on a CLOCK_BOOTTIME_ALARM timerfd set for the earliest deadline,
 *    registered with EPOLLWAKEUP: the alarm wakes the device from suspend, and the kernel keeps
 *    it awake from the alarm's expiry until the worker, having run every due work, sleeps again.
 *    Schedulings, cancels and kills from other threads wake a sleeping worker through an eventfd
 *    in the same epoll set (also EPOLLWAKEUP, so a work queued from outside is never lost to a
 *    suspend); an awake worker looks at its lists before it sleeps, and is not rung.
 *  - A cancel from another thread that unlinks a delayed work wakes the worker, which sets the
 *    alarm for the earliest deadline left, or disarms it when none is left: an alarm never stays
 *    armed for a work that no longer exists. (So on such a queue cancel_work may wake the worker.)
 *  - With WQ_FLAG_WAKE_LOCK as well, the wake lock is held only while work is due. Scheduling
 *    from any thread but the worker acquires it, as on every queue; a callback that queues works
 *    on its own queue writes nothing (the alarm's wakeup source covers the worker). The worker
 *    releases the lock before every sleep, with or without a deadline, when it was acquired
 *    since it last did: a self-rescheduling work costs no wake-lock write per period. It sets
 *    the alarm for the earliest deadline first, and only then releases: while a work is
 *    outstanding, the wake lock, a wakeup source or an alarm set no later than its deadline
 *    holds the device at every moment, so a suspend that begins as the lock goes finds the
 *    alarm set.
 *  - It needs CAP_WAKE_ALARM (for the alarm) and CAP_BLOCK_SUSPEND (without which the kernel
 *    ignores EPOLLWAKEUP silently), in the calling thread. Where the kernel refuses the alarm
 *    (EPERM without CAP_WAKE_ALARM, EINVAL without alarm timers), CAP_BLOCK_SUSPEND is not in the
 *    effective set, or a descriptor cannot be created (the reasons the kernel gives, on every
 *    ABI), the queue still starts and logs "work_queue_init: '<name>' no wake alarm (<reason>)"
 *    (warning) once. Such a queue keeps its deadlines on CLOCK_BOOTTIME and sleeps in epoll on a
 *    plain CLOCK_BOOTTIME timer, which wakes nothing, as WQ_FLAG_WATCH does: it watches
 *    descriptors all the same. It keeps a wake lock the way WQ_FLAG_WAKE_LOCK alone keeps it: the
 *    device stays awake while work is outstanding, for as long as a delayed or periodic work is
 *    outstanding. Only where those descriptors cannot be created either does it sleep on its
 *    condition variable (and refuse watches). (Mended: it always fell back to its condition
 *    variable, and a service that watched as root had every watch refused under its real
 *    capabilities.)
 *  - A kernel without an RTC makes the alarm timer all the same, but it cannot wake the device
 *    (the alarm clock cannot be read); the dump says so.
 *  - Its worker owns a timerfd, an epoll descriptor and the eventfd, all close-on-exec, created
 *    here and closed when the worker ends. Nothing is allocated.
 *
 * WQ_FLAG_WATCH (added): the worker sleeps in epoll, as on a wake alarm, so that the queue can
 * watch descriptors (work_watch_start).
 *  - Its timer is a timerfd on the queue's clock (CLOCK_MONOTONIC; CLOCK_BOOTTIME with
 *    WQ_FLAG_WAKE_ALARM), which wakes nothing: deadlines, the delay rules, ordering and every
 *    log line are as on a queue without the flag. A queue whose wake alarm is open watches
 *    without the flag, on its alarm; with the flag, a queue whose alarm was refused sleeps in
 *    epoll on a plain CLOCK_BOOTTIME timer instead of its condition variable.
 *  - With WQ_FLAG_WAKE_LOCK the lock is kept as WQ_FLAG_WAKE_LOCK alone keeps it: held from the
 *    first scheduling until nothing is outstanding, released only when it was acquired since it
 *    last was (a watch's event acquires nothing: its wakeup source holds the device).
 *  - Where its descriptors cannot be created, the queue still starts and logs
 *    "work_queue_init: '<name>' cannot watch descriptors (<reason>)" (warning) once; it sleeps on
 *    its condition variable, and work_watch_start refuses it.
 *  - Its worker owns a timerfd, an epoll descriptor and an eventfd, all close-on-exec, created
 *    here and closed when the worker ends, and one registration per watch. It counts against
 *    the limit above, as the other two flags do. Nothing is allocated.
 *
 * Trace slices (added): a queue shows in the system trace (Perfetto, systrace), in the text lines
 * they read from the kernel's trace_marker:
 *  - "<queue>: <work>" on the worker's thread around each call of a callback (a watch's too, by
 *    its name), inside "<queue>: woken by <cause>", which lasts from the end of the worker's sleep
 *    to its next one: "alarm" (its wake alarm), "timeout" (its own timed sleep), "call" (a
 *    scheduling, kill or stop from another thread), "watch" (a watched descriptor), "interrupt"
 *    (its wait interrupted: by the freezer as a suspend ends, or a debugger), joined by "+" when
 *    several came together, "nothing" when none was left (a watch stopped meanwhile), and "start"
 *    for the worker's first run. One such slice per wake-up, however many schedulings
 *    it answered;
 *  - "wake lock <lock>", an asynchronous slice (its cookie the queue's own) for each hold of a
 *    WQ_FLAG_WAKE_LOCK queue's lock: begun just before the write that takes the lock, ended just
 *    after the one that lets it go, so that it covers the kernel's own hold of the name.
 *  A '|' or a control character in a name becomes '_' in a slice's name.
 *  Turned on: in the library built for Android (Android.bp), by the platform's "hal" trace
 *  category, through libcutils' atrace: these are hardware services' slices ("power" is the
 *  framework's own category). In the CMake build, for each queue started while the environment
 *  has PLINTH_TRACE set to anything but "" or "0": the first such start opens
 *  /sys/kernel/tracing/trace_marker (or /sys/kernel/debug/tracing/trace_marker), once per process
 *  and close-on-exec; where neither can be opened it logs "work_queue_init: Unable to open
 *  '<path>' (<reason>, <errno>): PLINTH_TRACE traces nothing" (warning) once, with the first path
 *  unless only the second exists, and no queue of the process traces nor tries again.
 *  Off, a callback costs one load more; on, each line is one write() (the callback's two with no
 *  mutex held; a wake-up's and a hold's with the queue's mutex held, as at those moments). The
 *  cost is in docs/benchmarks.md; reading a trace, in docs/debugging.md.
 */
PLINTH_EXPORT int32_t work_queue_init(struct work_queue *queue, const char *name,
                                      uint32_t flags) PLINTH_NOEXCEPT;

/*
 * work_queue_kill - stop a queue.
 * Parameters: `queue`; `sync`, not 0 to wait for the worker to end.
 * Returns: 0, or -38 when the queue is not alive.
 * Marks an alive queue WQ_STATE_STOPPING and wakes its worker, which runs everything on `pending`
 * and then ends (WQ_STATE_DEAD). Works on `delayed` are never run and stay there, delayed; they
 * can still be cancelled, and a cancel of them writes nothing to the wake-lock files.
 * As the worker ends, the queue gives up its hold on its wake lock: the kernel's lock is released
 * unless another live queue of the process holds the same name. (Mended: the lock stayed held,
 * and since a kernel wake lock is not tied to a process and its name is the library's, nothing
 * could ever let it go; the works left on `delayed` never run, so the hold protected nothing.)
 * With `sync` not 0, waits for the worker to end (joins it); called from one of the queue's own
 * callbacks it cannot, logs "work_queue_kill: '<queue>' inable to sync, same thread" ("inable":
 * deliberate, the line's established spelling) and returns 0 without waiting, the stop taking
 * effect once the callback has returned. Returns 0, or -38 (-ENOSYS) without a line when the queue
 * is not alive (stopping, dead, or its worker never started).
 *
 * Teardown. After a kill with `sync` from another thread has returned 0, the worker has ended:
 * the queue record, and every work that is not left on its `delayed` list, may be freed (cancel
 * those first). The worker thread stays joinable after a kill without `sync`, or one from the
 * queue's own callback: once the queue is WQ_STATE_DEAD, reclaim the thread with
 * pthread_join(queue->thread, NULL) before freeing or initialising the record again. Nothing in
 * the library joins it later, and a thread never joined keeps its stack.
 */
PLINTH_EXPORT int32_t work_queue_kill(struct work_queue *queue, int32_t sync) PLINTH_NOEXCEPT;

/*
 * work_queue_dump - write a snapshot of a queue to a descriptor, for a service's own dump.
 * Parameters: `queue`, zero-filled or given to work_queue_init; `fd`, open for writing.
 * Returns: 0, or -errno of the write that failed.
 * It writes to `fd` itself, with write(2): flush a stdio stream on the same descriptor first
 * (fflush(stdout) before dumping to STDOUT_FILENO), or the lines interleave.
 * Human-readable lines (added, exported), the first naming the queue:
 *
 *   work queue 'lights': alive
 *     flags: 0x3 wake-lock wake-alarm
 *     sleeps on: a wake alarm
 *     worker: thread 4242
 *     wake lock: 'lights', last acquired
 *     running: 'ramp', for 12 ms
 *     runs: 41, 230 ms in all, the longest 200 ms ('ramp'), 1 slow
 *     due: 38, the latest 0.412 ms after its deadline; early 2, under 1 ms 36, under 10 ms 0,
 *       under 100 ms 0, under 1 s 0, 1 s or more 0                      (one line in the dump)
 *     wake-ups: 40: 37 by its deadline, 3 by calls, 0 by watches
 *     wake lock holds: 3 (5 acquire writes), 912.504 ms held in all, the longest 640.118 ms;
 *       held now for 12.301 ms                                         (one line in the dump)
 *     pending: 1
 *       'blink'
 *     delayed: 1
 *       'timeout', due in 740 ms
 *
 * The "runs", "due", "wake-ups" and "wake lock holds" lines (added) give the queue's counters,
 * as work_queue_read_counters reads them (struct work_queue_counters says what each counts);
 * "wake lock holds" on a WQ_FLAG_WAKE_LOCK queue only, ending "; not held now" when it is not.
 * A queue that keeps nothing outside its record (past work_queue_init's limit) has none.
 * "sleeps on" says "its condition variable (no wake alarm: <why>)" when the queue fell back
 * without descriptors, as its start line said ("no epoll: <why>" for WQ_FLAG_WATCH), "epoll" for
 * a queue that watches without a wake alarm ("epoll (no wake alarm: <why>)" when it fell back
 * from one), and "a wake alarm (it cannot wake the device: no RTC)" where the kernel has no RTC
 * to wake the device by. A queue that sleeps in epoll then shows "watching: <n>" and its
 * watches, one line each in the order they began, "'<watch>', fd <fd>", as a list's works are
 * (the first 32); when some keep the device awake, the last line says how:
 * "keeping the device awake for <n>: <a> by their wakeup sources, <b> by the wake lock
 * (CAP_BLOCK_SUSPEND missing), <c> by nothing (CAP_BLOCK_SUSPEND missing)" (the parts that are
 * not 0), followed by "; the kernel does not suspend (<why>)" where /sys/power/state is missing
 * or lists no state, read as the dump is written. "wake lock" says what the queue's last write
 * did: "last acquired", "last acquire refused: <reason> (<errno>)", "last acquire failed: cannot
 * open /sys/power/wake_lock (<errno>)", "last released", "last release refused: <reason>
 * (<errno>)", "last release failed: cannot open /sys/power/wake_unlock (<errno>)", "let go of
 * (another queue of its name holds it)" for a release not written because another live queue
 * of the process holds the name, and "never written yet" before the worker's first release.
 * (Mended: it said "last released" after any release, written or not, refused or not.)
 * "running" says "nothing" when no callback executes. A record that never held a queue
 * (zero-filled, never given to work_queue_init) shows one line, "work queue '': never started". A
 * dead or stopping queue shows its state, flags and lists (works left on `delayed` by a kill among
 * them). Each list shows its first 32 works in order, and then
 * "... and <n> more". Names are quoted, a quote or a backslash in a name escaped with a backslash
 * (\' and \\), so that a name always ends at the first quote not so escaped, and each byte outside
 * printable ASCII shown as '?'. Times are milliseconds on the queue's clock; "for" counts from when
 * the worker took the work, to within a few ms (a coarse clock), a work that its callback queued
 * again at once and that ran again at once counting as one run. The running work and the reason for
 * a fallback are kept outside the record, in the table of work_queue_init's limit; past it, a
 * queue's dump says it lacks them. The snapshot is taken under the queue's mutex, so it is
 * consistent, and written once the mutex is released: a reader that is slow or never reads holds up
 * the calling thread, never the worker or a scheduler. Safe from any thread, the queue's own
 * callbacks included, but not with a lock held that a liblog logger of the process takes: the
 * worker logs with the queue's mutex held. Allocates nothing. Returns 0, or -errno of the write
 * that failed (-EAGAIN from a full descriptor in non-blocking mode, part of the text written;
 * -EPIPE when the reader is gone). A reader that is gone never raises SIGPIPE (mended: its default
 * action would end the caller's process): a socket is written with MSG_NOSIGNAL, anything else with
 * SIGPIPE blocked in the calling thread for the write, a SIGPIPE that the write raised taken back
 * before the thread's mask is restored. A SIGPIPE already pending for the thread or the process
 * stays pending.
 */
PLINTH_EXPORT int32_t work_queue_dump(struct work_queue *queue, int fd) PLINTH_NOEXCEPT;

/*
 * work_queue_set_slow_ms - set how long a callback may hold the worker before its queue says so
 * (added).
 * Parameters: `queue`, alive; `threshold_ms`, 0 to say nothing, else the threshold.
 * Returns: 0; -EINVAL (-22) when `threshold_ms` is negative; or -38 (-ENOSYS) when the queue is
 * not alive, or keeps nothing outside its record (past work_queue_init's limit).
 * Every queue starts at 100 ms. When a run of a work (a watch's too) has held the worker for the
 * threshold or longer, wall time from when the worker took it until its callback returned, to
 * within a few ms (a coarse clock, which costs no system call), the worker logs, as a warning,
 * with no mutex held:
 *   "worker: '<work>' on '<queue>' ran <ms> ms (slow: <threshold> ms or more)"
 * at most once a minute per queue; a line after slow runs it did not log adds
 * "; <n> more since the last such line"; a threshold set again starts the minute anew (the next
 * slow run is said at once). A work that its callback queued again at once, and that
 * ran again at once, is one run, as in the dump: the worker was held all along, and the line
 * costs no clock reading per call. A queue's dump marks a callback that is still running
 * past the threshold: "running: '<work>', for <ms> ms (slow: <threshold> ms or more)". Why 100 ms:
 * a queue has one worker, so a callback that long delays every work behind it by as much, about
 * where a user sees a key press or a light answer late; a service's callback may well wait a few
 * ms on a sysfs write or a binder call without being at fault. Safe from any thread, the
 * queue's callbacks included; takes the queue's mutex.
 */
PLINTH_EXPORT int32_t work_queue_set_slow_ms(struct work_queue *queue,
                                             int32_t threshold_ms) PLINTH_NOEXCEPT;

/*
 * work_queue_read_counters - copy what a queue has done since it started, for a service's own dump
 * (added).
 * Parameters: `queue`, alive or stopping; `out`, filled whole.
 * Returns: 0, or -38 (-ENOSYS) when the queue is dead or never started, or keeps nothing outside
 * its record (past work_queue_init's limit); then `out` is zero-filled.
 * A snapshot under the queue's mutex: each field as struct work_queue_counters gives it, all of
 * one moment. The counters start at 0 at work_queue_init, a record started again included, and
 * go with the queue's worker as it ends. Keeping them costs each run, each due work and each
 * wake-up a few additions under the mutex the worker holds anyway, and each hold of the wake
 * lock two clock readings; nothing is allocated. work_queue_dump shows the same figures (its
 * "runs", "due", "wake-ups" and "wake lock holds" lines). Safe from any thread, the queue's
 * callbacks included.
 */
PLINTH_EXPORT int32_t work_queue_read_counters(struct work_queue *queue,
                                               struct work_queue_counters *out) PLINTH_NOEXCEPT;

/*
 * schedule_work - queue a work to run as soon as possible.
 * Parameters: `queue`; `work`, initialised.
 * Returns: 0, or -38 (see schedule_delayed_work).
 * Same as schedule_delayed_work(queue, work, 0).
 */
PLINTH_EXPORT int32_t schedule_work(struct work_queue *queue, struct work *work) PLINTH_NOEXCEPT;

/*
 * schedule_delayed_work - queue a work to run after `delay_ms` milliseconds.
 * Parameters: `queue`; `work`, initialised; `delay_ms`, 0 for at once.
 * Returns: 0 (queued, or dropped while it is being cancelled), or -38 (refused: below).
 * A delay of 0 appends the work to `pending` (WORK_STATE_PENDING); any other delay, raised to 10
 * when below 10, sets a deadline and puts the work in `delayed` (WORK_STATE_DELAYED).
 * Order: the worker runs `pending` first, in order, and only when it is empty looks at `delayed`:
 * it moves every delayed work whose deadline is at most 10 ms away to the tail of `pending`, in
 * order of deadline, works with one deadline in the order they were scheduled (mended: in the
 * order they were scheduled, whatever their deadlines, because `delayed` was an unsorted list
 * that each wake-up scanned whole). A due delayed work so moved runs before a work queued at
 * once after the move; works queued at once before the move run before it.
 * Deadlines are distinct among the works waiting on a queue: a work given the very nanosecond
 * of another that waits gets the next free one after it (at the saturated deadline, INT64_MAX,
 * the next free one before it), which is what keeps works with one deadline in scheduling
 * order. `expire_ns` says the deadline it got; no delay changes by more than a few nanoseconds.
 * Timing, by design (works with deadlines close together share one wake-up):
 *  - a delay of 1 to 10 ms (or a negative one) is due as soon as it is scheduled: the work runs
 *    at the worker's next look at `delayed`, at once, not 10 ms later;
 *  - any delayed work may run up to 10 ms before its deadline (the benchmark's timer workload
 *    sees a median of about 5 ms early);
 *  - `delayed` is a tree in order of deadline, shaped as a random one whatever the order of
 *    scheduling: scheduling, cancelling and moving a deadline walk O(log n) works expected in
 *    the n waiting (about 28 with a million), and a wake-up of the worker touches the works it
 *    runs and the few in front of the next one, so its cost hardly grows with the works that
 *    wait further ahead (the benchmark's W6).
 * A work that reschedules itself with a delay from its callback counts the delay from that
 * moment, so each period comes late by the run's lateness and running time: for a period that
 * must be kept (a blink, a ramp, a poll), reschedule it with schedule_periodic_work instead, and
 * use schedule_delayed_work for a one-shot timeout or a retry.
 * Starvation: a work that reschedules itself at once (delay 0) from its own callback keeps
 * `pending` from ever emptying, so while it does, none of the queue's delayed works run, however
 * late. Give such a work a delay, or run it on a queue of its own.
 * With WQ_FLAG_WAKE_LOCK the queue's wake lock is acquired first, each time (on a queue that
 * sleeps on a wake alarm, each time but from the queue's own worker: see work_queue_init).
 * The worker is woken (the queue's condition variable broadcast, or its doorbell rung) on every
 * scheduling but three (by design: all left out deliberately, and no caller can tell):
 *  - one made on the worker itself, from a callback: the worker looks at its lists again before
 *    it sleeps, and nothing else waits on that condition variable;
 *  - one made while the worker is awake (running a callback, or on its way to sleep): it looks
 *    at its lists before it sleeps, and nothing waits to be woken, so a burst from another
 *    thread costs no broadcast and no doorbell write per work;
 *  - one whose deadline comes no sooner than the one the worker sleeps until: it wakes then on
 *    its own, and finds the work. On a queue that sleeps on a wake alarm, a scheduling that so
 *    leaves the worker asleep neither acquires the wake lock (the alarm, set for an earlier
 *    deadline, is what wakes the device for the work) nor leaves the alarm set for a deadline
 *    that no longer exists (see mod_delayed_work).
 * An idle work may be scheduled on any queue; a running one (from its own callback, say) is
 * queued again on the queue that runs it, and runs once more after the callback returns.
 * A work never runs on two workers at once: while its callback executes on one queue's worker,
 * scheduling it on another queue is refused (mended: two workers running one work at once
 * leave its state wrong).
 * Returns:
 *   0    the work is queued, or it is being cancelled and the request was dropped;
 *   -38  refused, nothing changed; the tests are made in this order:
 *        the queue is not alive (error):
 *          "_schedule_work: '<work>' can't schedule, work queue '<queue>' is dead"
 *        the work's callback executes on another queue's worker (error):
 *          "_schedule_work: '<work>' can't schedule on '<queue>', running on another work queue"
 *        the work is already delayed or pending, its first deadline standing (warning):
 *          "_schedule_work: '<work>' already scheduled"
 */
PLINTH_EXPORT int32_t schedule_delayed_work(struct work_queue *queue, struct work *work,
                                            int32_t delay_ms) PLINTH_NOEXCEPT;

/*
 * schedule_periodic_work - queue a work again `period_ms` after the deadline of its last run.
 * Parameters: `queue`; `work`; `period_ms`, raised to 10 when below it.
 * Returns: as schedule_delayed_work.
 * The last run is the run now executing, when called from the work's own callback, so the period
 * is kept whatever each run's lateness and running time (added, exported).
 * A run of a work that was queued at once counts from the moment of this call. A period below
 * 10 ms is raised to 10, as a delay is. The deadline is computed in nanoseconds from the previous
 * one, on the queue's clock (CLOCK_MONOTONIC, or CLOCK_BOOTTIME with WQ_FLAG_WAKE_ALARM), so no
 * millisecond rounding adds up over the periods. A run that came more than a whole period late
 * (a callback longer than its period, a suspend with no alarm to end it) skips the periods it
 * missed and keeps the phase: the next deadline is the first of base + n * period still ahead.
 * A deadline less than 10 ms ahead is due at once, as on every queue.
 * It is schedule_delayed_work with that deadline, in one locked step: the same refusals, lines,
 * wake-lock write and wake-up, the worker woken for the deadline the work gets. Called from
 * another thread it counts from whatever deadline the work last had, if the queue's clock has
 * passed it.
 * The base is the work's `expire_ns`, and is kept only if it can be the deadline of the work's
 * last run on this queue's clock: above 0 and at most 10 ms ahead of now (a run may start that
 * early), or, from the work's own callback, at most one period ahead (a run flush_work started
 * before its deadline, which so keeps its phase). Any other base counts from now, as a work
 * queued at once does: a deadline still ahead (of a cancelled run),
 * one of another queue's clock (CLOCK_BOOTTIME runs ahead of CLOCK_MONOTONIC by the time spent
 * suspended), a negative value, or whatever a record that was not zero-filled holds (mended:
 * such a base was counted from, and near INT64_MAX the sum overflowed). No sum overflows: a
 * deadline past INT64_MAX is held at INT64_MAX.
 */
PLINTH_EXPORT int32_t schedule_periodic_work(struct work_queue *queue, struct work *work,
                                             int32_t period_ms) PLINTH_NOEXCEPT;

/*
 * mod_delayed_work - queue a work to run `delay_ms` from now, whatever its state, in one step.
 * Parameters: `queue`, the one the work is on if it is on one; `work`; `delay_ms`, as
 * schedule_delayed_work takes it.
 * Returns: 0 (it was idle and is now queued), 1 (its deadline moved), or -38 (refused: below).
 * For a timeout that activity pushes back (added, exported).
 * `queue` is the queue the work is on, if it is on one, as for cancel_work.
 *  - Idle, or executing and not queued again: as schedule_delayed_work (a delay of 0 queues it at
 *    once; an executing work runs once more after its callback returns).
 *  - Delayed (on `delayed`, or on `pending` with its deadline reached): its deadline becomes now
 *    + delay, or with a delay of 0 it goes to the tail of `pending` (WORK_STATE_PENDING).
 *  - Pending: with a delay above 0 it goes back to `delayed` with that deadline; with 0 it stays
 *    where it is, its turn kept.
 *  - A work its callback queued again while it runs is delayed or pending, as above.
 * Everything else is schedule_delayed_work's: the 10 ms rule, the queue's clock, the wake-lock
 * write (each time, as any queueing), and the lines of its refusals, named "mod_delayed_work".
 * A deadline moved later wakes nobody (see schedule_delayed_work): the worker wakes at the
 * deadline it sleeps for, finds nothing due, and sleeps again; pushed back again and again, a
 * timeout costs the worker one wake-up per deadline it had when the worker last slept, not one
 * per call. A deadline moved earlier wakes the worker, from any thread. On a queue that sleeps on
 * a wake alarm, an alarm set for the moved work alone is set for the new earliest deadline by
 * the caller (one timerfd_settime), so a suspended device sleeps on until the work is due.
 * Returns:
 *   0    the work was idle (or executing, not queued again) and is now queued;
 *   1    it was delayed or pending, and its deadline or place changed as above;
 *   -38  refused, nothing changed: the queue is not alive or the work's callback executes on
 *        another queue's worker (schedule_delayed_work's lines, "mod_delayed_work: ..."), or the
 *        work is being cancelled (WORK_STATE_CANCELING; no line): the cancel wins.
 */
PLINTH_EXPORT int32_t mod_delayed_work(struct work_queue *queue, struct work *work,
                                       int32_t delay_ms) PLINTH_NOEXCEPT;

/*
 * cancel_work - unschedule a work without waiting.
 * Parameters: `queue`, the one the work is on; `work`.
 * Returns: nothing.
 * A delayed or pending work is unlinked and made idle. A running work is marked
 * WORK_STATE_CANCELING: its callback is not interrupted, the work becomes idle when it returns,
 * and schedulings of it until then are dropped. Idle works are left alone. Works on a stopped
 * queue are cancelled the same way. Never releases the wake lock, and never wakes the worker but
 * on a queue whose worker sleeps on a wake alarm, when it unlinks a delayed work (see
 * work_queue_init).
 */
PLINTH_EXPORT void cancel_work(struct work_queue *queue, struct work *work) PLINTH_NOEXCEPT;

/*
 * cancel_work_sync - unschedule a work and wait until its callback is over.
 * Parameters: `queue`, the one the work is on; `work`.
 * Returns: nothing, once the work is neither queued nor executing (but from its own callback).
 * Returns only once the work is neither queued nor executing. A work whose callback is not
 * executing behaves as with cancel_work: a delayed or pending one is unlinked and made idle at
 * once, an idle one is left alone. A work whose callback executes, whatever its state (running,
 * already being cancelled, or queued again by its callback or by anyone), is unlinked if queued
 * and marked WORK_STATE_CANCELING, and the call waits until the worker has made it idle; until
 * then schedulings of it are dropped (0). Several callers may wait for one work; all return.
 * (Mended: the wait is not cut short for a work queued again while it runs, or already being
 * cancelled, while its callback still executes.)
 * Freeing a work: once this returns the work may be freed, provided nothing schedules it again.
 * Called from the work's own callback, it cannot wait for itself: a running work is marked as
 * cancel_work does, "_cancel_work: '<work>' unable to sync, same thread" is logged and the call
 * returns at once; a work the callback had queued again is unlinked and made idle, without a
 * line. Two queues' callbacks must not wait for each other this way.
 */
PLINTH_EXPORT void cancel_work_sync(struct work_queue *queue, struct work *work) PLINTH_NOEXCEPT;

/*
 * flush_work - wait until the runs of a work that were queued or executing have returned.
 * Parameters: `queue`, the one the work is on; `work`.
 * Returns: nothing, once those runs have returned (but from one of the queue's own callbacks).
 * Added, exported.
 * Returns once every run of `work` on `queue` that was pending, delayed or executing when it was
 * called has returned, without cancelling any. A delayed work is moved to the tail of `pending`
 * and runs now, its deadline kept: schedule_periodic_work from its callback counts the period
 * from that deadline, so a periodic work keeps its phase (a 300 ms period flushed at 400 ms,
 * when the next run was due at 600 ms, runs next at 900 ms). A pending one keeps its turn. A run
 * that a callback queues after this call is not waited for, so a work that reschedules itself
 * cannot hold a flush for ever. Returns at once for a work that is idle, or that executes on
 * another queue's worker.
 * A run that another thread moves later with mod_delayed_work while the flush waits is not
 * waited for: the barrier stays where the run was, and the flush returns once what was queued
 * before it has run, leaving the work delayed (by design: the kernel's own flush, which waits
 * for the work's last queueing, returns early in the same race; a flush that followed the work
 * could be held for ever by a timeout that keeps being pushed back).
 * How: a barrier record on the caller's stack is queued right behind the last of those runs
 * (behind the executing callback, when the work is not queued), and the call waits until the
 * worker has run it. The barrier sits on `pending` meanwhile; work_queue_dump does not show it,
 * and a caller who walks `pending` itself may meet it (its name is empty).
 * On a stopping queue delayed works never run: the flush waits for what is pending (the work, if
 * its deadline was reached before the stop). On a dead queue it returns at once.
 * From one of the queue's own callbacks it cannot wait, the worker being the caller: when there
 * is something to wait for it logs "flush_work: '<work>' unable to sync, same thread" and returns
 * at once, nothing moved. Two queues' callbacks must not flush each other's works.
 * Flushing a queue: a barrier work of one's own, queued with schedule_work and then flushed,
 * returns once every work that was pending before it has run (the worker runs `pending` in order;
 * delayed works that are not yet due are not waited for):
 *
 *   static void nothing(struct work *w) { (void)w; }
 *   ...
 *   work_init(&fence, "fence", nothing);
 *   schedule_work(queue, &fence);
 *   flush_work(queue, &fence);
 */
PLINTH_EXPORT void flush_work(struct work_queue *queue, struct work *work) PLINTH_NOEXCEPT;

/*
 * work_watch_init - prepare a watch.
 * Parameters: `watch`, a record that watches on no queue and whose callback is not executing;
 * `name`, copied into its work (for log lines and dumps); `func`, its callback (not null).
 * Returns: nothing; it cannot fail. Added, exported, as work_init for a watch: the watch's
 * `work` is initialised with a callback of the library's that calls `func`.
 */
PLINTH_EXPORT void work_watch_init(struct work_watch *watch, const char *name,
                                   work_watch_fn func) PLINTH_NOEXCEPT;

/*
 * work_watch_start - have a queue's worker run a callback whenever a descriptor is ready.
 * Parameters: `queue`, alive and sleeping in epoll (WQ_FLAG_WATCH, or a wake alarm); `watch`,
 * initialised and watching on no queue; `fd`, any descriptor epoll can poll (a pipe, a socket, an
 * eventfd, an evdev node, a sysfs attribute for WORK_WATCH_PRI...); `events`, any of
 * WORK_WATCH_IN, WORK_WATCH_PRI and WORK_WATCH_OUT, with WORK_WATCH_WAKEUP or
 * WORK_WATCH_NO_WAKEUP.
 * Returns: 0, or a negative errno (below), with a line. Added, exported.
 * From then on, whenever `fd` is ready for `events` or has an error or a hang-up, the watch's
 * work is queued on `pending`, as schedule_work queues a work, and the callback finds what was
 * ready in `revents`. While the work is queued or its callback runs, `fd` is not polled; it is
 * polled again once the callback has returned. So a descriptor the callback leaves ready (not
 * read to the end) runs the callback again, once per return, and one that is read runs it once
 * per readiness: the library never polls a descriptor in a loop. A callback that cannot read
 * what is there must unwatch (one that returns leaving it ready is called again at once, as a
 * work that queues itself again at once is). A hang-up or an error stays until the descriptor is
 * closed, so a callback that sees WORK_WATCH_HUP or WORK_WATCH_ERR in `revents` should stop the
 * watch (or reopen what went away); one that returns leaving such a descriptor watched is called
 * again at once, and the library logs "work_watch_start: '<watch>' fd <fd> on '<queue>' hung up
 * and is still watched: its callback runs again until it stops" ("has an error" for an error)
 * (warning) once per start of the watch, as that callback returns.
 * Keeping the device awake, with WORK_WATCH_WAKEUP (the default on a queue with
 * WQ_FLAG_WAKE_LOCK or WQ_FLAG_WAKE_ALARM): `fd` is registered with EPOLLWAKEUP, so the kernel
 * holds a wakeup source from the moment it is ready until the worker next sleeps, which is after
 * the callback has returned. The device cannot suspend in between; once the worker sleeps again,
 * it may. That needs CAP_BLOCK_SUSPEND (without which the kernel ignores EPOLLWAKEUP without a
 * word), which the kernel judges as the descriptor is registered, by the thread that registers
 * it: so it is asked here, in the calling thread, for each watch. Started from a thread without
 * it, the watch logs "work_watch_start: '<queue>' no wakeup source (CAP_BLOCK_SUSPEND missing),
 * holding its wake lock instead" (warning) once per queue, and the worker acquires the queue's
 * wake lock as it queues that watch's work, releasing it once the callback has returned and
 * nothing else is outstanding (two wake-lock writes per event); a queue without
 * WQ_FLAG_WAKE_LOCK then says "nothing holds the device" instead, and nothing does. Each watch
 * is judged on its own: one started before a service drops the capability keeps its wakeup
 * source. (Mended: the capability was asked once, as the queue started, in the thread that
 * started it, and a service that dropped it after setup had nothing hold the device for its
 * events, without a line.)
 * Nothing is allocated: the watch is a node on a list of the queue's. Each watch costs one
 * registration in the worker's epoll set; a thousand on one queue cost nothing while idle.
 * Refusals, with "work_watch_start: '<watch>' can't watch fd <fd> on '<queue>': <why> (<error>)"
 * (error), in this order:
 *  - -EINVAL: `events` holds other bits, or both WORK_WATCH_WAKEUP and WORK_WATCH_NO_WAKEUP;
 *  - -ENOSYS (-38): the queue is not alive;
 *  - -EBUSY: the watch already watches (on this queue or another), or its callback still
 *    executes on another queue's worker ("the watch is in use"); or, from its own callback, a
 *    work_watch_stop from another thread waits for that callback ("the watch is being stopped"):
 *    that stop is final (mended: such a start watched again once the stop had returned);
 *  - -EOPNOTSUPP: the queue does not sleep in epoll: made without WQ_FLAG_WATCH and without a
 *    wake alarm, or its descriptors could not be created (its start line said why);
 *  - -EPERM: the kernel cannot poll `fd` (a regular file or a directory);
 *  - -EBADF, -EEXIST (`fd` is already watched on this queue), -ENOSPC, -ENOMEM: as epoll_ctl.
 * As a queue's worker ends, its watches watch on none (their `queue` is null), and may be freed
 * or watched again.
 */
PLINTH_EXPORT int32_t work_watch_start(struct work_queue *queue, struct work_watch *watch, int fd,
                                       uint32_t events) PLINTH_NOEXCEPT;

/*
 * work_watch_stop - stop watching, and wait until the watch's callback is over.
 * Parameters: `queue`, the one given to work_watch_start; `watch`.
 * Returns: nothing, once `fd` is out of the worker's set and no run of the watch is queued or
 * executing (but from its own callback). Added, exported.
 * With the guarantees of cancel_work_sync: when it returns, the caller may close the descriptor
 * and free the watch, and nothing the watch's callback did meanwhile watches it again (a start
 * from that callback is refused; see work_watch_start). From the watch's own callback it takes
 * the descriptor out and returns at once, without a line; the watch may be watched again from
 * there. Safe on a watch that watches on no queue, and on a dead queue.
 * Close the descriptor after this call. A descriptor closed first is survived (mended: its
 * registration stayed in the worker's set when a duplicate kept the file open, a forked child's
 * or a dup's, and the worker spun on it and read the freed record; and a delete by its number
 * took out the registration of another watch that the number had been given to since): when the
 * registration cannot be taken out by the number, or another live watch of the queue holds that
 * number now, the stop logs "work_watch_stop: '<watch>' fd <fd> on '<queue>' was closed before
 * its stop: the worker's set is built anew" (warning), and the worker's epoll set is replaced by
 * a new one, with its timer, its doorbell and the queue's live watches (their wakeup sources
 * judged again by the worker's capabilities), before the stop returns. From another thread the
 * stop then waits until the worker next sleeps (after the callback that runs, and what is
 * pending); from one of the queue's callbacks the set is built at once. A rebuild costs one
 * epoll_ctl per live watch (a thousand watches: about 1.6 ms, measured from another thread).
 * Each stop walks the queue's watches once, to tell whether another holds the number.
 */
PLINTH_EXPORT void work_watch_stop(struct work_queue *queue,
                                   struct work_watch *watch) PLINTH_NOEXCEPT;

/*
 * power_wake_lock - acquire (`acquire` true) or release a kernel wake lock named `name`.
 * Parameters: `name`, written as given; `acquire`, true to acquire, false to release.
 * Returns: nothing; a file that cannot be opened is logged.
 * Writes the name's bytes, nothing added, in one write to "/sys/power/wake_lock" or
 * "/sys/power/wake_unlock", opened (close-on-exec) and closed within the call. A file that cannot
 * be opened is logged ("power_wake_lock: Unable to open: '<path>'"); a failed or short write is not
 * reported. The name is written as given: the kernel ends it at the first blank and refuses a
 * tail that is no timeout (a queue's own lock never has one: see WQ_FLAG_WAKE_LOCK). Acquisitions
 * are not counted: one release undoes any number of them. Thread-safe. Its descriptors are
 * close-on-exec, as every descriptor of the library (see the rules at the top).
 */
PLINTH_EXPORT void power_wake_lock(const char *name, bool acquire) PLINTH_NOEXCEPT;

/*
 * dev_phys_path_by_attr - find the device below `dir` whose attribute `attr` begins with `value`.
 * Parameters: `attr`, a file name; `value`, at most 31 bytes compared; `dir`, the directory to
 * scan; `path` and `size`, where "<dir>/<entry>/" is written.
 * Returns: 0 on a match; -1 when `dir` cannot be opened; otherwise nonzero (below).
 * Scans the directory and symbolic-link entries of `dir` in the order the directory gives them,
 * skipping names that begin with '.', and reads at most 31 bytes of "<dir>/<entry>/<attr>" from
 * each; an entry whose path does not fit in `size` bytes is skipped. The first match ends the
 * scan, and `path` then holds "<dir>/<entry>/" (`dir` as given: a trailing slash doubles,
 * deliberately). Returns 0 on a match; -1 when `dir` cannot be opened
 * ("dev_phys_path_by_attr: Unable to open '<dir>'"); otherwise nonzero: 1 when no attribute file
 * was compared, else the last comparison's strncmp result, kept deliberately, which may be
 * negative, -1 included -- test for 0 alone. Attribute files are opened read-only and
 * close-on-exec. Those that cannot be opened or read are logged ("Unable to open '<path>'", "Unable
 * to read '<path>'") and skipped. After a failure `path` holds no usable result. A negative `size`
 * is treated as 0. A `value` of 32 bytes or more never matches.
 */
PLINTH_EXPORT int32_t dev_phys_path_by_attr(const char *attr, const char *value, const char *dir,
                                            char *path, int32_t size) PLINTH_NOEXCEPT;

/*
 * input_dev_path_by_keycode - find the "/dev/input/event*" node that reports an event code.
 * Parameters: `type`, the event type (EV_KEY, EV_SW, ...; 0 for the bitmap of event types),
 * 0..31; `code`, 0..767; `path` and `size` (at least 1), where the node's path is written.
 * Returns: 0, `path` holding the node's path; or -1 (below).
 * Asks each node whose name begins with "event", in directory order, for EVIOCGBIT(type, 96) and
 * stops at the first whose bitmap has bit `code`. The node's path is formatted into `path` with
 * the bound `size` and opened (read-only, close-on-exec) as it stands, cut short or not
 * (deliberately: the fit is not tested).
 * Before opening a node it reads the bitmap the kernel publishes for it,
 * "/sys/class/input/<node>/device/capabilities/<ev|key|rel|abs|msc|sw|led|snd|ff>" (read-only,
 * close-on-exec), and passes over, unopened, a node whose bitmap lacks the code. Opening is what
 * costs: each close of an evdev node waits for an RCU grace period, and opening a device nobody
 * else holds open powers it up through its driver. A node whose file cannot be read (no sysfs, a
 * refused read, a node name sysfs does not know, a type without a file, a text that is not wholly
 * of the kernel's form, whatever word holds the code) is opened as if the file were not there,
 * silently; a node whose bitmap has the
 * code is opened and its EVIOCGBIT answer decides. So the node found is the one that opening
 * every node finds. The files hold hex words of the reading process's own `unsigned long` each
 * (a 32-bit process on a 64-bit kernel reads each kernel word as two), most significant first,
 * leading zero words left out.
 * Returns 0, `path` holding the node's path; or -1 when no node reports the code, "/dev/input/"
 * cannot be opened, or the arguments are out of range (`type` 0..31, `code` 0..767, `size` >= 1
 * -- then nothing is opened or written). Logs nothing.
 */
PLINTH_EXPORT int32_t input_dev_path_by_keycode(int32_t type, int32_t code, char *path,
                                                int32_t size) PLINTH_NOEXCEPT;

/*
 * zalloc - allocate `size` bytes with malloc and fill them with zeros.
 * Parameters: `size`, in bytes.
 * Returns: the block, or null.
 * Returns the block, which the caller releases with free, or null when malloc fails; a negative
 * size is a request that cannot be met. Size 0 returns what malloc gives for zero bytes.
 */
PLINTH_EXPORT void *zalloc(int32_t size) PLINTH_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* PLINTH_H */
