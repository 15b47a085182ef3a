/*
 * An input helper, the way a power-button service waits for its key with libplinth:
 *
 *   - find the /dev/input/event* node that reports KEY_POWER (input_dev_path_by_keycode);
 *   - watch it on a queue made with WQ_FLAG_WATCH | WQ_FLAG_WAKE_LOCK: the callback runs on the
 *     queue's worker whenever the node is readable, and the device cannot suspend from the
 *     moment the key is pressed until the callback has returned (the watch's wakeup source);
 *   - read whole input_event records in the callback, and stop the watch before closing the node.
 *
 * Where no node reports the key (a build machine, a container), a pipe stands in for it, and the
 * helper writes the two events a press and a release would bring, saying what it would do.
 * One file: build it as lights_demo.c is built (see there). The plinth tool builds it with
 * -DINPUT_HELPER_NO_MAIN and calls input_helper_demo() after the lights demo.
 */
/* pipe2 */
#define _GNU_SOURCE
#include <android/log.h>
#include <fcntl.h>
#include <linux/input.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <plinth.h>

static FILE *out;

/* The watch and what its callback needs. */
struct key_watch {
    struct work_watch watch;
    struct work_queue *queue; /* the queue it watches on */
    int presses;              /* counted by the callback, read atomically while it may run */
};

/* The letter logcat shows for a priority. */
static char priority_letter(int priority)
{
    static const char letters[] = "??VDIWEF";
    return priority >= 0 && priority < (int)sizeof(letters) - 1 ? letters[priority] : '?';
}

/* As the lights demo prints the library's lines: tag, priority letter, message. */
static void log_line(const struct __android_logger_data *data, const char *message)
{
    fprintf(out, "  log      %s %c: %s\n", data->tag, priority_letter(data->priority), message);
    fflush(out);
}

/* On the queue's worker, the device held awake until it returns. */
static void key_ready(struct work_watch *w)
{
    struct key_watch *k = PLINTH_CONTAINER_OF(w, struct key_watch, watch);
    struct input_event ev[16];
    ssize_t n;

    while ((n = read(w->fd, ev, sizeof(ev))) > 0) {
        for (size_t i = 0; i < (size_t)n / sizeof(ev[0]); i++) {
            if (ev[i].type != EV_KEY || ev[i].code != KEY_POWER)
                continue;
            fprintf(out, "  callback power key %s\n", ev[i].value ? "pressed" : "released");
            fflush(out);
            if (ev[i].value == 1)
                __atomic_add_fetch(&k->presses, 1, __ATOMIC_RELAXED);
        }
    }
    /* The device went away (unplugged, or its driver unbound): the hang-up stays until the node
     * is closed, and a watch left on it would run this callback again at once, for ever. Stop
     * watching; the owner closes the node after its own stop, which then does nothing. A helper
     * that must go on would look the key up again here, on a queue of its own (a delayed work). */
    if (w->revents & (WORK_WATCH_HUP | WORK_WATCH_ERR)) {
        fprintf(out, "  callback the key's node went away: no longer watched\n");
        fflush(out);
        work_watch_stop(k->queue, w);
    }
}

static void write_key(int fd, int type, int code, int value)
{
    struct input_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.type = (unsigned short)type;
    ev.code = (unsigned short)code;
    ev.value = value;
    if (write(fd, &ev, sizeof(ev)) != (ssize_t)sizeof(ev))
        fprintf(out, "  helper   the stand-in would not take an event\n");
}

int input_helper_demo(int wait_ms, FILE *to);

int input_helper_demo(int wait_ms, FILE *to)
{
    struct work_queue *q = zalloc(sizeof(*q));
    struct key_watch *key = zalloc(sizeof(*key));
    char node[64];
    int fd, stand_in[2] = {-1, -1};
    int32_t err;

    out = to;
    __android_log_set_logger(log_line);
    if (!q || !key)
        return 1;
    err = work_queue_init(q, "input", WQ_FLAG_WATCH | WQ_FLAG_WAKE_LOCK);
    if (err != 0) {
        fprintf(out, "  helper   work_queue_init failed: %d\n", err);
        return 1;
    }
    work_watch_init(&key->watch, "power key", key_ready);
    key->queue = q;

    if (input_dev_path_by_keycode(EV_KEY, KEY_POWER, node, sizeof(node)) == 0) {
        fd = open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        fprintf(out, "  helper   %s reports KEY_POWER: watching it for %d ms, press the key\n",
                node, wait_ms);
    } else {
        /* What a device would do, on a pipe: the key's node is readable once a press arrives. */
        fd = pipe2(stand_in, O_CLOEXEC | O_NONBLOCK) == 0 ? stand_in[0] : -1;
        fprintf(out, "  helper   no /dev/input node reports KEY_POWER here: on a device it would "
                     "watch that node; a pipe stands in\n");
    }
    if (fd < 0) {
        fprintf(out, "  helper   cannot open the key's node\n");
        work_queue_kill(q, 1);
        return 1;
    }
    err = work_watch_start(q, &key->watch, fd, WORK_WATCH_IN);
    fprintf(out,
            "  helper   work_watch_start = %d: the device stays awake from each press until "
            "the callback returns\n",
            err);

    if (stand_in[1] >= 0) {
        write_key(stand_in[1], EV_KEY, KEY_POWER, 1);
        write_key(stand_in[1], EV_SYN, SYN_REPORT, 0);
        write_key(stand_in[1], EV_KEY, KEY_POWER, 0);
        write_key(stand_in[1], EV_SYN, SYN_REPORT, 0);
        for (int waited = 0;
             waited < wait_ms && __atomic_load_n(&key->presses, __ATOMIC_RELAXED) == 0;
             waited += 10)
            usleep(10000);
    } else {
        usleep((useconds_t)wait_ms * 1000);
    }

    /* Returns once no callback runs: then the node may be closed and the record freed. */
    work_watch_stop(q, &key->watch);
    fprintf(out, "  helper   work_watch_stop returned: %d press(es) handled\n", key->presses);
    close(fd);
    if (stand_in[1] >= 0)
        close(stand_in[1]);
    work_queue_kill(q, 1);
    free(key);
    free(q);
    return 0;
}

#ifndef INPUT_HELPER_NO_MAIN
int main(int argc, char **argv)
{
    if (argc > 1) {
        const int help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
        fprintf(help ? stdout : stderr,
                "%susage: input-helper\n\n"
                "Watches the input node that reports the power key for 5 s with libplinth's\n"
                "work queue, or a pipe standing in for it where there is none.\n",
                help ? "" : "input-helper: takes no arguments\n\n");
        return help ? 0 : 2;
    }
    return input_helper_demo(5000, stdout);
}
#endif
