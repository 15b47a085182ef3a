/*
 * A native daemon that keeps a device awake exactly while its work is due, the way an Android
 * service uses libplinth (see docs/android.md; this folder drops into a device tree):
 *
 *   - one queue, "plinth-example", on a wake alarm with the wake lock (WQ_FLAG_WAKE_ALARM |
 *     WQ_FLAG_WAKE_LOCK): the device may suspend between runs, and the alarm wakes it for each;
 *   - "poll": a periodic work that reads one sysfs attribute (the battery's capacity, say) and
 *     logs it, every PLINTH_EXAMPLE_PERIOD_MS;
 *   - SIGUSR1: the queue's dump, written to standard error, which init sends to the kernel log
 *     with `stdio_to_kmsg` (a binder service hands its dump descriptor over the same way);
 *   - SIGTERM or SIGINT: the queue flushed of a run under way, stopped and joined.
 *
 * The main thread waits for signals with sigwait, so nothing runs in a signal handler.
 *
 *   plinth-example-service [ATTRIBUTE [PERIOD_MS]]
 */
#include <android/log.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <plinth.h>

#define TAG "plinth-example"

struct poll_work {
    struct work work;
    struct work_queue *queue;
    const char *attribute;
    int32_t period_ms;
};

static void poll_run(struct work *w)
{
    struct poll_work *p = PLINTH_CONTAINER_OF(w, struct poll_work, work);
    char value[64] = "";
    const int fd = open(p->attribute, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = read(fd, value, sizeof(value) - 1);
        value[n > 0 ? n : 0] = '\0';
        value[strcspn(value, "\n")] = '\0';
        close(fd);
    }
    __android_log_print(ANDROID_LOG_INFO, TAG, "%s: '%s'", p->attribute, value);
    /* The next run one period after this run's deadline, whatever this run's lateness. */
    (void)schedule_periodic_work(p->queue, w, p->period_ms);
}

int main(int argc, char **argv)
{
    static struct work_queue queue; /* zero-filled, as the library expects */
    static struct poll_work poll;
    sigset_t signals;
    int sig = 0;

    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    /* Before any thread starts, so the worker inherits the mask and the main thread alone
     * takes them. */
    pthread_sigmask(SIG_BLOCK, &signals, NULL);

    poll.queue = &queue;
    poll.attribute = argc > 1 ? argv[1] : "/sys/class/power_supply/battery/capacity";
    poll.period_ms = argc > 2 ? atoi(argv[2]) : 60 * 1000;
    if (work_queue_init(&queue, "plinth-example", WQ_FLAG_WAKE_ALARM | WQ_FLAG_WAKE_LOCK) != 0)
        return 1;
    work_init(&poll.work, "poll", poll_run);
    (void)schedule_work(&queue, &poll.work);

    while (sigwait(&signals, &sig) == 0 && sig == SIGUSR1) {
        fflush(stderr); /* the dump writes to the descriptor itself */
        (void)work_queue_dump(&queue, STDERR_FILENO);
    }
    flush_work(&queue, &poll.work);
    cancel_work_sync(&queue, &poll.work);
    (void)work_queue_kill(&queue, 1);
    return 0;
}
