/*
 * A notification light, the way a lights service drives one with libplinth:
 *
 *   - one queue, "lights", holding the kernel wake lock while light work is outstanding, so the
 *     device does not suspend in the middle of a pattern;
 *   - "blink": a work that toggles the LED and reschedules itself for its next period with
 *     schedule_periodic_work, which keeps the period whatever each run's lateness;
 *   - "timeout": a one-shot delayed work that ends the pattern by cancelling "blink", pushed
 *     back by activity with mod_delayed_work;
 *   - "ramp": a slow brightness ramp, queued again while it runs, and then cancelled with
 *     cancel_work_sync, after which the service can be sure it has finished;
 *   - a dump of the queue (work_queue_dump) while the ramp runs, as a service's dump() prints
 *     it: the running work, the pending one and the delayed ones;
 *   - the library's slow line for the ramp, which holds the worker for 200 ms, and the queue's
 *     counters before it stops (work_queue_read_counters);
 *   - the wake lock let go once the worker is idle again, and stopping the queue with a join.
 *
 * Everything prints to a timeline, and the library's own log lines reach it through liblog's
 * logger hook. One file: copy it anywhere and build it against an installed libplinth with
 *   cc lights_demo.c $(pkg-config --cflags --libs plinth) $(pkg-config --variable=liblog plinth) -Wl,-rpath,$(pkg-config --variable=libdir plinth) -o lights-demo
 * (the run path lets it find libplinth.so.0 wherever the library is installed; see the README).
 * The plinth tool builds it with -DLIGHTS_DEMO_NO_MAIN and calls lights_demo() itself.
 */
#include <android/log.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <plinth.h>

#define BLINK_PERIOD_MS 250
#define RAMP_STEPS 5
#define RAMP_STEP_MS 40

/* A work and what its callback needs; the callback finds the whole with PLINTH_CONTAINER_OF. */
struct light_work {
    struct work work;
    struct work_queue *queue;
    struct light_work *blink; /* for "timeout": the pattern it ends */
    int led_on;
};

static FILE *timeline;
static struct timespec started;
static pthread_mutex_t timeline_lock = PTHREAD_MUTEX_INITIALIZER;

static double ms_since_start(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - started.tv_sec) * 1e3 +
           (double)(now.tv_nsec - started.tv_nsec) / 1e6;
}

/* One line of the timeline; the caller holds timeline_lock. */
static void say_locked(const char *who, const char *fmt, va_list ap)
{
    fprintf(timeline, "%9.1f ms  %-8s ", ms_since_start(), who);
    vfprintf(timeline, fmt, ap);
    fputc('\n', timeline);
}

static void say(const char *who, const char *fmt, ...)
{
    va_list ap;
    pthread_mutex_lock(&timeline_lock);
    va_start(ap, fmt);
    say_locked(who, fmt, ap);
    va_end(ap);
    fflush(timeline);
    pthread_mutex_unlock(&timeline_lock);
}

/* The letter logcat shows for a priority. */
static char priority_letter(int priority)
{
    static const char letters[] = "??VDIWEF";
    return priority >= 0 && priority < (int)sizeof(letters) - 1 ? letters[priority] : '?';
}

static void library_log(const struct __android_logger_data *data, const char *message)
{
    say("log", "%s %c: %s", data->tag, priority_letter(data->priority), message);
}

static const char *state_name(int state)
{
    static const char *const names[] = {"STOPPING", "DEAD",    "ALIVE",     "DELAYED",
                                        "PENDING",  "RUNNING", "CANCELING", "IDLE"};
    return state >= 0 && state <= WORK_STATE_IDLE ? names[state] : "?";
}

static void blink(struct work *w)
{
    struct light_work *lw = PLINTH_CONTAINER_OF(w, struct light_work, work);
    lw->led_on = !lw->led_on;
    say("blink", "LED %s", lw->led_on ? "on" : "off");
    /* Periodic by rescheduling itself, one period after this run's deadline; once cancelled,
     * this is dropped and returns 0 too. */
    schedule_periodic_work(lw->queue, w, BLINK_PERIOD_MS);
}

static void timeout(struct work *w)
{
    struct light_work *lw = PLINTH_CONTAINER_OF(w, struct light_work, work);
    /* On the worker, "blink" cannot be running now: callbacks of a queue run one at a time. */
    cancel_work(lw->queue, &lw->blink->work);
    say("timeout", "pattern off: blink is %s", state_name(work_state_of(&lw->blink->work)));
}

static void ramp(struct work *w)
{
    int step;
    (void)w;
    for (step = 1; step <= RAMP_STEPS; step++) {
        say("ramp", "brightness %d%%", step * 100 / RAMP_STEPS);
        usleep(RAMP_STEP_MS * 1000);
    }
}

/* A line of the timeline, then the queue's dump under it, with no line of another thread in
 * between. The dump is taken into a pipe first: the library logs with the queue's mutex held, and
 * its lines come to say(), so holding the timeline's lock while the dump takes the queue's mutex
 * could deadlock with the worker. */
static void say_with_dump(struct work_queue *q, const char *who, const char *fmt, ...)
{
    char text[8192];
    ssize_t n = 0;
    int fds[2];
    va_list ap;
    if (pipe(fds) == 0) {
        if (work_queue_dump(q, fds[1]) == 0)
            n = read(fds[0], text, sizeof(text));
        close(fds[0]);
        close(fds[1]);
    }
    pthread_mutex_lock(&timeline_lock);
    va_start(ap, fmt);
    say_locked(who, fmt, ap);
    va_end(ap);
    if (n > 0)
        fwrite(text, 1, (size_t)n, timeline);
    fflush(timeline);
    pthread_mutex_unlock(&timeline_lock);
}

static void sleep_until(double ms)
{
    double left = ms - ms_since_start();
    if (left > 0)
        usleep((useconds_t)(left * 1000));
}

/* Whether the kernel lists the wake lock `name` as held (in /sys/power/wake_lock, blank-separated).
 */
static int lock_listed(const char *name)
{
    char held[256];
    int listed = 0;
    FILE *f = fopen("/sys/power/wake_lock", "re");
    if (f == NULL)
        return 0;
    while (!listed && fscanf(f, "%255s", held) == 1)
        listed = strcmp(held, name) == 0;
    fclose(f);
    return listed;
}

/* Runs the demonstration for about `duration_ms` milliseconds, printing a timeline to `out`.
 * Returns 0, or 1 when a queue or work could not be set up. */
int lights_demo(int duration_ms, FILE *out);

int lights_demo(int duration_ms, FILE *out)
{
    struct work_queue *q;
    struct light_work *blinker, *stopper, *ramper;
    struct work_queue_counters counted;
    int err;

    timeline = out;
    clock_gettime(CLOCK_MONOTONIC, &started);
    __android_log_set_logger(library_log);

    if (access("/sys/power/wake_lock", W_OK) != 0)
        say("demo", "no writable /sys/power/wake_lock here: the library says once that it "
                    "cannot open each file, and the queue goes on");

    q = zalloc(sizeof(*q));
    blinker = zalloc(sizeof(*blinker));
    stopper = zalloc(sizeof(*stopper));
    ramper = zalloc(sizeof(*ramper));
    if (!q || !blinker || !stopper || !ramper)
        return 1;

    err = work_queue_init(q, "lights", WQ_FLAG_WAKE_LOCK);
    if (err != 0) {
        say("demo", "work_queue_init failed: %d", err);
        return 1;
    }
    say("demo", "queue 'lights' %s, holding its wake lock while work is outstanding",
        state_name(work_queue_state_of(q)));

    work_init(&blinker->work, "blink", blink);
    blinker->queue = q;
    work_init(&stopper->work, "timeout", timeout);
    stopper->queue = q;
    stopper->blink = blinker;
    work_init(&ramper->work, "ramp", ramp);
    ramper->queue = q;

    schedule_work(q, &blinker->work);
    say("demo", "blink scheduled: %s", state_name(work_state_of(&blinker->work)));
    schedule_delayed_work(q, &stopper->work, duration_ms * 2 / 3);
    say("demo", "timeout scheduled in %d ms: %s", duration_ms * 2 / 3,
        state_name(work_state_of(&stopper->work)));
    sleep_until(BLINK_PERIOD_MS / 2);
    err = schedule_work(q, &blinker->work);
    say("demo", "blink scheduled again: %d, it is already %s and keeps its deadline", err,
        state_name(work_state_of(&blinker->work)));
    /* Activity pushes the timeout back, in one step, whatever state it is in: the pattern now
     * ends that long after the last touch. */
    err = mod_delayed_work(q, &stopper->work, duration_ms * 2 / 3 - BLINK_PERIOD_MS / 2);
    say("demo", "a touch pushes the timeout back to %d ms from now: %d (it was delayed)",
        duration_ms * 2 / 3 - BLINK_PERIOD_MS / 2, err);

    sleep_until(duration_ms * 0.5);
    schedule_work(q, &ramper->work);
    while (work_state_of(&ramper->work) != WORK_STATE_RUNNING)
        usleep(1000);
    err = schedule_work(q, &ramper->work);
    say_with_dump(q, "demo",
                  "ramp scheduled again while it runs: %d, it is %s; the queue now:", err,
                  state_name(work_state_of(&ramper->work)));
    say("demo", "cancel_work_sync(ramp) while it runs...");
    cancel_work_sync(q, &ramper->work);
    say("demo", "cancel_work_sync returned: ramp finished and is %s",
        state_name(work_state_of(&ramper->work)));
    /* Nothing is left to do: the worker lets the wake lock go as it goes idle, however long a
     * busy machine keeps it from running (a kill would let it go too). */
    if (access("/sys/power/wake_lock", W_OK) == 0) {
        int waited_ms = 0;
        while (lock_listed("lights") && waited_ms < 30000) {
            usleep(10000);
            waited_ms += 10;
        }
        if (lock_listed("lights"))
            say("demo", "wake lock 'lights' still held after %d ms", waited_ms);
        else
            say("demo", "wake lock 'lights' released: the worker is idle");
    }

    sleep_until(duration_ms);
    /* What the queue did, as a service's own dump would put it, before its worker ends. */
    if (work_queue_read_counters(q, &counted) == 0) {
        say("demo", "counters: %llu runs, the longest %lld ms ('%s'), %llu slow; %llu due, "
                    "the latest %.3f ms after its deadline",
            (unsigned long long)counted.runs, (long long)(counted.run_longest_ns / 1000000),
            counted.run_longest, (unsigned long long)counted.slow_runs,
            (unsigned long long)counted.due, (double)counted.due_latest_ns / 1e6);
        say("demo", "counters: %llu wake-ups (%llu by a deadline, %llu by calls); the wake lock: "
                    "%llu holds (%llu acquire writes), %.1f ms held in all",
            (unsigned long long)counted.wakeups, (unsigned long long)counted.woken_by_timer,
            (unsigned long long)counted.woken_by_call, (unsigned long long)counted.lock_holds,
            (unsigned long long)counted.lock_acquires, (double)counted.lock_held_ns / 1e6);
    }
    err = work_queue_kill(q, 1);
    say("demo", "work_queue_kill(lights, sync) = %d: worker joined, queue %s", err,
        state_name(work_queue_state_of(q)));
    err = schedule_work(q, &blinker->work);
    say("demo", "scheduling on the stopped queue: %d%s", err,
        err == PLINTH_REFUSED ? " (PLINTH_REFUSED)" : "");

    /* The worker has ended, so nothing can reach the records any more. */
    free(ramper);
    free(stopper);
    free(blinker);
    free(q);
    return 0;
}

#ifndef LIGHTS_DEMO_NO_MAIN
#include <string.h>

int main(int argc, char **argv)
{
    if (argc > 1) {
        const int help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
        fprintf(help ? stdout : stderr,
                "%susage: lights-demo\n\n"
                "Drives a notification light with libplinth's work queue for about 3 s and\n"
                "prints the timeline. 'plinth demo --duration MS' runs it for longer.\n",
                help ? "" : "lights-demo: takes no arguments\n\n");
        return help ? 0 : 2;
    }
    return lights_demo(3000, stdout);
}
#endif
