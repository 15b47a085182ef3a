/*
 * A native daemon that keeps a device awake exactly while its work is due, the way an Android
 * service uses libplinth (see docs/android.md; this folder drops into a device tree):
 *
 *   - one queue, "plinth-example", on a wake alarm with the wake lock (WQ_FLAG_WAKE_ALARM |
 *     WQ_FLAG_WAKE_LOCK): the device may suspend between runs, and the alarm wakes it for each;
 *   - "poll": a periodic work that reads one sysfs attribute (the battery's capacity, say) and
 *     logs it, every PLINTH_EXAMPLE_PERIOD_MS;
 *   - "power key": a watch of the /dev/input node that reports KEY_POWER (found by its code),
 *     which holds the device from each press until its callback has returned, and stops on a
 *     hang-up (the node went away);
 *   - "uevents": a watch of the kernel's uevent socket, filtered in the kernel to "change@"
 *     uevents (a suspend's CPU hotplug adds and removes devices with uevents of their own, which
 *     through the watch's wakeup source would abort it), that polls at once when a power supply
 *     changes;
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
#include <linux/filter.h>
#include <linux/input.h>
#include <linux/netlink.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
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

struct watch {
    struct work_watch watch;
    struct work_queue *queue;
    struct poll_work *poll;
};

/* The power key: every event read, a press logged. */
static void key_ready(struct work_watch *w)
{
    struct watch *k = PLINTH_CONTAINER_OF(w, struct watch, watch);
    struct input_event ev[16];
    ssize_t n;
    while ((n = read(w->fd, ev, sizeof(ev))) > 0)
        for (size_t i = 0; i < (size_t)n / sizeof(ev[0]); i++)
            if (ev[i].type == EV_KEY && ev[i].code == KEY_POWER && ev[i].value == 1)
                __android_log_print(ANDROID_LOG_INFO, TAG, "power key pressed");
    if (w->revents & (WORK_WATCH_HUP | WORK_WATCH_ERR)) {
        __android_log_print(ANDROID_LOG_WARN, TAG, "power key's node went away");
        work_watch_stop(k->queue, w);
    }
}

/* A power supply changed: poll now, the period counting from this run. */
static void uevent_ready(struct work_watch *w)
{
    struct watch *u = PLINTH_CONTAINER_OF(w, struct watch, watch);
    char msg[8192];
    ssize_t n;
    int changed = 0;
    while ((n = recv(w->fd, msg, sizeof(msg) - 1, 0)) > 0) {
        msg[n] = '\0';
        for (ssize_t at = 0; at < n; at += (ssize_t)strlen(msg + at) + 1)
            changed |= strcmp(msg + at, "SUBSYSTEM=power_supply") == 0;
    }
    if (changed)
        (void)mod_delayed_work(u->queue, &u->poll->work, 0);
}

/* The uevent socket, keeping "change@..." datagrams alone (in the kernel: the first 7 bytes). */
static int open_uevents(void)
{
    static struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x6368616e, 0, 5), /* "chan" */
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x6765, 0, 3), /* "ge" */
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, '@', 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    struct sock_fprog prog = {sizeof(code) / sizeof(code[0]), code};
    struct sockaddr_nl addr;
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          NETLINK_KOBJECT_UEVENT);
    memset(&addr, 0, sizeof(addr));
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1; /* the kernel's own uevents */
    if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) != 0 ||
                    bind(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

int main(int argc, char **argv)
{
    static struct watch key, uevents;
    char node[64];
    int key_fd = -1, uevent_fd;
    static struct work_queue queue; /* zero-filled, as the library expects */
    static struct poll_work poll;
    sigset_t signals;
    int sig = 0;

    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    /* So that sigwait takes them (the library's workers block every signal of their own). */
    pthread_sigmask(SIG_BLOCK, &signals, NULL);

    poll.queue = &queue;
    poll.attribute = argc > 1 ? argv[1] : "/sys/class/power_supply/battery/capacity";
    poll.period_ms = argc > 2 ? atoi(argv[2]) : 60 * 1000;
    if (work_queue_init(&queue, "plinth-example", WQ_FLAG_WAKE_ALARM | WQ_FLAG_WAKE_LOCK) != 0)
        return 1;
    work_init(&poll.work, "poll", poll_run);
    (void)schedule_work(&queue, &poll.work);

    key.queue = uevents.queue = &queue;
    key.poll = uevents.poll = &poll;
    work_watch_init(&key.watch, "power key", key_ready);
    work_watch_init(&uevents.watch, "uevents", uevent_ready);
    if (input_dev_path_by_keycode(EV_KEY, KEY_POWER, node, sizeof(node)) == 0)
        key_fd = open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (key_fd < 0 || work_watch_start(&queue, &key.watch, key_fd, WORK_WATCH_IN) != 0)
        __android_log_print(ANDROID_LOG_WARN, TAG, "no power key to watch");
    uevent_fd = open_uevents();
    if (uevent_fd < 0 || work_watch_start(&queue, &uevents.watch, uevent_fd, WORK_WATCH_IN) != 0)
        __android_log_print(ANDROID_LOG_WARN, TAG, "no uevent socket to watch");

    while (sigwait(&signals, &sig) == 0 && sig == SIGUSR1) {
        fflush(stderr); /* the dump writes to the descriptor itself */
        (void)work_queue_dump(&queue, STDERR_FILENO);
    }
    /* The watches first (no callback runs once each stop has returned), then the work, then the
     * queue; the descriptors once nothing watches them. */
    work_watch_stop(&queue, &key.watch);
    work_watch_stop(&queue, &uevents.watch);
    flush_work(&queue, &poll.work);
    cancel_work_sync(&queue, &poll.work);
    (void)work_queue_kill(&queue, 1);
    if (key_fd >= 0)
        close(key_fd);
    if (uevent_fd >= 0)
        close(uevent_fd);
    return 0;
}
