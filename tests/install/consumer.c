/* A C client of the installed library: one queue, one work, one run. */
#define _POSIX_C_SOURCE 200809L
#include <plinth.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Atomic because the queue's worker thread sets it while main polls it. */
static atomic_int ran;

static void hello(struct work *w)
{
    (void)w;
    ran = 1;
}

int main(void)
{
    struct work_queue *q = zalloc(sizeof(*q));
    struct work *w = zalloc(sizeof(*w));
    int i;
    if (!q || !w || work_queue_init(q, "consumer-c", 0) != 0)
        return 1;
    work_init(w, "hello", hello);
    if (schedule_delayed_work(q, w, 1) != 0)
        return 1;
    /* Up to 2000 sleeps of 1 ms, so about two seconds before a missing run counts as failure. */
    for (i = 0; i < 2000 && !ran; i++)
        nanosleep(&(struct timespec){0, 1000000}, NULL);
    /* Must precede the frees: a live worker still uses both records. */
    if (work_queue_kill(q, 1) != 0 || !ran)
        return 1;
    free(w);
    free(q);
    puts("consumer-c: ok");
    return 0;
}
