/* Compiled as strict C11: the public header is plain C, and its records, codes and function
 * types are the ones the ABI promises. Any difference fails the build. */
#include <plinth.h>
#include <stddef.h>

/* Strict less-than fails on swapped fields and on shared offsets alike, but says nothing of
   distance: a field slipped in between two others passes here and is left to the SAME_PLACE
   checks. The stringised names make a failing build say which pair is wrong. */
#define ORDERED(type, a, b)                                                                        \
    _Static_assert(offsetof(type, a) < offsetof(type, b), #type ": " #a " before " #b)

ORDERED(struct node, next, prev);

/* Each line starts from the field the one before ended on, so the pairs together fix the whole
   order. A new field needs its own link in the chain. */
ORDERED(struct work, name, func);
ORDERED(struct work, func, lock);
ORDERED(struct work, lock, cond);
ORDERED(struct work, cond, cond_attr);
ORDERED(struct work, cond_attr, entry);
ORDERED(struct work, entry, expire_ns);
ORDERED(struct work, expire_ns, state);
/* Order alone would let a new field go in ahead of `name`; offset 0 rules that out. */
_Static_assert(offsetof(struct work, name) == 0, "work: name first");
ORDERED(struct work, state, runner);

/* The record as first published. `runner` lives in its tail padding: adding it moved nothing and
 * grew nothing, so code built against the older header shares records with this library. */
struct work_as_published {
    /* The size is a literal, not the header's constant, so a longer name in the header shows up as
       `func` having moved. */
    char name[32];
    work_fn func;
    pthread_mutex_t lock;
    pthread_cond_t cond;
    pthread_condattr_t cond_attr;
    struct node entry;
    int64_t expire_ns;
    /* Where int64_t is 8-aligned, with expire_ns at offset N, state fills N+8 to N+12 and the size
       rounds up to N+16. The 4-byte runner fits at N+12. */
    int32_t state;
};
/* Both offsets come from the same compiler, so no numbers are written down and the check holds on
   targets whose pthread types differ in size. */
#define SAME_PLACE(f)                                                                              \
    _Static_assert(offsetof(struct work, f) == offsetof(struct work_as_published, f),              \
                   "work: " #f " has not moved")
SAME_PLACE(name);
SAME_PLACE(func);
SAME_PLACE(lock);
SAME_PLACE(cond);
SAME_PLACE(cond_attr);
SAME_PLACE(entry);
SAME_PLACE(expire_ns);
SAME_PLACE(state);
/* Callers embed these records in their own structs and arrays, where a larger work would shift
   everything after it. One more field behind `runner` could outgrow the padding and fail here. */
_Static_assert(sizeof(struct work) == sizeof(struct work_as_published), "work: size unchanged");
_Static_assert(_Alignof(struct work) == _Alignof(struct work_as_published),
               "work: alignment unchanged");

ORDERED(struct work_queue, name, thread);
ORDERED(struct work_queue, thread, lock);
ORDERED(struct work_queue, lock, cond);
ORDERED(struct work_queue, cond, cond_attr);
ORDERED(struct work_queue, cond_attr, delayed);
ORDERED(struct work_queue, delayed, pending);
ORDERED(struct work_queue, pending, state);
ORDERED(struct work_queue, state, tid);
ORDERED(struct work_queue, tid, flags);
_Static_assert(offsetof(struct work_queue, name) == 0, "work_queue: name first");

/* The queue as first published. */
struct work_queue_as_published {
    /* This copy already has every field the ORDERED chain above names, so unlike work, the queue
       has no later addition to allow for. */
    char name[32];
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t cond;
    pthread_condattr_t cond_attr;
    struct node delayed;
    struct node pending;
    int32_t state;
    pid_t tid;
    uint32_t flags;
};
#define QUEUE_SAME_PLACE(f)                                                                        \
    _Static_assert(offsetof(struct work_queue, f) == offsetof(struct work_queue_as_published, f),  \
                   "work_queue: " #f " has not moved")
QUEUE_SAME_PLACE(name);
QUEUE_SAME_PLACE(thread);
QUEUE_SAME_PLACE(lock);
QUEUE_SAME_PLACE(cond);
QUEUE_SAME_PLACE(cond_attr);
QUEUE_SAME_PLACE(delayed);
QUEUE_SAME_PLACE(pending);
QUEUE_SAME_PLACE(state);
QUEUE_SAME_PLACE(tid);
QUEUE_SAME_PLACE(flags);
/* With 8-byte pointers, state, tid and flags take 12 bytes after the two nodes, which leaves 4 of
   tail padding. A field larger than that grows the record and fails. */
_Static_assert(sizeof(struct work_queue) == sizeof(struct work_queue_as_published),
               "work_queue: size unchanged");
_Static_assert(_Alignof(struct work_queue) == _Alignof(struct work_queue_as_published),
               "work_queue: alignment unchanged");

/* _Generic never evaluates its operand, so the null pointers dereferenced below are only typed,
   not read. Typedefs are seen through: where pid_t is int, a field declared int passes as pid_t. */
#define SAME_TYPE(expr, type)                                                                      \
    _Static_assert(_Generic((expr), type : 1, default : 0), #expr " is " #type)

/* The array decays to char * here, so a plain pointer member would pass too; the sizeof checks
   that follow tell the two apart. */
SAME_TYPE(((struct work *)0)->name, char *);
_Static_assert(sizeof(((struct work *)0)->name) == 32, "names are 32-byte fields");
_Static_assert(sizeof(((struct work_queue *)0)->name) == 32, "names are 32-byte fields");
SAME_TYPE(((struct work *)0)->func, work_fn);
SAME_TYPE(((struct work *)0)->lock, pthread_mutex_t);
SAME_TYPE(((struct work *)0)->cond, pthread_cond_t);
SAME_TYPE(((struct work *)0)->cond_attr, pthread_condattr_t);
SAME_TYPE(((struct work *)0)->entry, struct node);
SAME_TYPE(((struct work *)0)->expire_ns, int64_t);
SAME_TYPE(((struct work *)0)->state, int32_t);
SAME_TYPE(((struct work *)0)->runner, pid_t);
SAME_TYPE(((struct work_queue *)0)->thread, pthread_t);
SAME_TYPE(((struct work_queue *)0)->tid, pid_t);
SAME_TYPE(((struct work_queue *)0)->flags, uint32_t);
_Static_assert(WQ_FLAG_WAKE_LOCK == 1u && WQ_FLAG_WAKE_ALARM == 2u, "flag bits");
SAME_TYPE(((struct node *)0)->next, struct node *);

/* These numbers are compiled into callers, so renumbering breaks binaries already built. Stopping
   is 0, which is what a zeroed queue record reads as before work_queue_init. */
_Static_assert(WQ_STATE_STOPPING == 0 && WQ_STATE_DEAD == 1 && WQ_STATE_ALIVE == 2, "queue states");
/* Work states carry on from the queue's, 3 to 7, so no number means both. A zeroed work is in none
   of them until work_init sets idle. */
_Static_assert(WORK_STATE_DELAYED == 3 && WORK_STATE_PENDING == 4 && WORK_STATE_RUNNING == 5 &&
                   WORK_STATE_CANCELING == 6 && WORK_STATE_IDLE == 7,
               "work states");
_Static_assert(WQ_FLAG_WAKE_LOCK == 1, "the wake-lock flag is bit 0");

SAME_TYPE(&work_init, void (*)(struct work *, const char *, work_fn));
SAME_TYPE(&work_queue_init, int32_t (*)(struct work_queue *, const char *, uint32_t));
SAME_TYPE(&work_queue_kill, int32_t (*)(struct work_queue *, int32_t));
SAME_TYPE(&schedule_work, int32_t (*)(struct work_queue *, struct work *));
SAME_TYPE(&schedule_delayed_work, int32_t (*)(struct work_queue *, struct work *, int32_t));
SAME_TYPE(&schedule_periodic_work, int32_t (*)(struct work_queue *, struct work *, int32_t));
SAME_TYPE(&cancel_work, void (*)(struct work_queue *, struct work *));
SAME_TYPE(&cancel_work_sync, void (*)(struct work_queue *, struct work *));
SAME_TYPE(&mod_delayed_work, int32_t (*)(struct work_queue *, struct work *, int32_t));
SAME_TYPE(&flush_work, void (*)(struct work_queue *, struct work *));
/* Neither this file nor stddef.h defines bool, so the line also needs plinth.h to bring it in for
   C callers. */
SAME_TYPE(&power_wake_lock, void (*)(const char *, bool));
SAME_TYPE(&dev_phys_path_by_attr,
          int32_t (*)(const char *, const char *, const char *, char *, int32_t));
SAME_TYPE(&input_dev_path_by_keycode, int32_t (*)(int32_t, int32_t, char *, int32_t));
SAME_TYPE(&zalloc, void *(*)(int32_t));
SAME_TYPE((work_fn)0, void (*)(struct work *));

int plinth_abi_checked(void);
int plinth_abi_checked(void)
{
    /* A constant: every check was settled when this file compiled. */
    return 1;
}
