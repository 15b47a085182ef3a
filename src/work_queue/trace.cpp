// The slices' lines (trace.h), written by libcutils' atrace in a build for Android and to the
// kernel's trace_marker by the library itself elsewhere.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "log.h"
#include "work_queue/counters.h"
#include "work_queue/trace.h"

using namespace plinth;

namespace {

// A name as it goes into a line: a '|' would end its field, and a control character has no place
// in a slice's name; both become '_'. Returns where the line goes on.
char *put_name(char *p, const char *end, const char *name)
{
    for (; *name != '\0' && p < end; name++, p++)
        *p = (*name == '|' || static_cast<unsigned char>(*name) < 0x20) ? '_' : *name;
    return p;
}

#if defined(PLINTH_TRACE_ATRACE)

void begin(const queue_home *, const char *name)
{
    atrace_begin(ATRACE_TAG, name);
}

void end(const queue_home *)
{
    atrace_end(ATRACE_TAG);
}

void hold_line(const queue_home *h, const char *name, bool begins)
{
    const int32_t cookie = home_cookie(h);
    if (begins)
        atrace_async_begin(ATRACE_TAG, name, cookie);
    else
        atrace_async_end(ATRACE_TAG, name, cookie);
}

#else

// The marker: kUntried until the first queue that traces starts, then its descriptor, or
// kUnavailable for ever once it could not be opened.
constexpr int kUntried = -2;
constexpr int kUnavailable = -1;
int marker = kUntried;

// The kernel's tracefs, where it is mounted today, then where older systems mount it.
constexpr const char *kMarkers[] = {"/sys/kernel/tracing/trace_marker",
                                    "/sys/kernel/debug/tracing/trace_marker"};

// One write per line; a line the kernel refuses (tracing turned off in tracefs, a full buffer)
// is lost, as every other writer's is.
void put(const char *line, int len)
{
    if (len > 0)
        (void)!write(__atomic_load_n(&marker, __ATOMIC_RELAXED), line, static_cast<size_t>(len));
}

void begin(const queue_home *h, const char *name)
{
    char line[kTraceLineSize];
    put(line, trace_line(line, 'B', h->trace_pid, name, 0));
}

void end(const queue_home *h)
{
    char line[kTraceLineSize];
    put(line, trace_line(line, 'E', h->trace_pid, "", 0));
}

void hold_line(const queue_home *h, const char *name, bool begins)
{
    char line[kTraceLineSize];
    put(line, trace_line(line, begins ? 'S' : 'F', h->trace_pid, name, home_cookie(h)));
}

#endif

} // namespace

void plinth::trace_slice_name(char (&out)[kTraceLineSize],
                              std::initializer_list<const char *> parts)
{
    char *p = out;
    for (const char *part : parts)
        p = put_name(p, out + kTraceLineSize - 1, part);
    *p = '\0';
}

int plinth::trace_line(char (&line)[kTraceLineSize], char kind, int32_t pid, const char *name,
                       int32_t cookie)
{
    int n;
    if (kind == 'E')
        n = snprintf(line, sizeof(line), "E|%d", static_cast<int>(pid));
    else if (kind == 'B')
        n = snprintf(line, sizeof(line), "B|%d|%s", static_cast<int>(pid), name);
    else
        n = snprintf(line, sizeof(line), "%c|%d|%s|%d", kind, static_cast<int>(pid), name,
                     static_cast<int>(cookie));
    return n < 0 ? 0 : n < static_cast<int>(sizeof(line)) ? n : static_cast<int>(sizeof(line)) - 1;
}

bool plinth::trace_wanted()
{
#if defined(PLINTH_TRACE_ATRACE)
    return false; // the platform's tags decide, at every slice
#else
    const char *want = getenv("PLINTH_TRACE");
    if (want == nullptr || want[0] == '\0' || strcmp(want, "0") == 0)
        return false;
    int fd = __atomic_load_n(&marker, __ATOMIC_ACQUIRE);
    if (fd != kUntried)
        return fd >= 0;
    // The first path and its reason are the ones to give, unless the second exists and refused.
    const char *failed = kMarkers[0];
    int err = ENOENT;
    fd = kUnavailable;
    for (const char *path : kMarkers) {
        fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd >= 0)
            break;
        if (path == kMarkers[0] || errno != ENOENT) {
            failed = path;
            err = errno;
        }
        fd = kUnavailable;
    }
    int expected = kUntried;
    if (!__atomic_compare_exchange_n(&marker, &expected, fd, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        // Another queue's start was first: its outcome stands.
        if (fd >= 0)
            close(fd);
        return expected >= 0;
    }
    if (fd < 0)
        PLINTH_LOG(ANDROID_LOG_WARN, kWorkQueueTag, PLINTH_FMT_NO_TRACE_MARKER, "work_queue_init",
                   failed, strerror(err), err);
    return fd >= 0;
#endif
}

void plinth::trace_run_begin(const queue_home *h, const work_queue *q, const work *w)
{
    char name[kTraceLineSize];
    trace_slice_name(name, {q->name, ": ", w->name});
    begin(h, name);
}

void plinth::trace_woken(queue_home *h, const work_queue *q, const char *cause)
{
    if (h == nullptr)
        return;
    char name[kTraceLineSize];
    trace_slice_name(name, {q->name, ": woken by ", cause});
    begin(h, name);
    h->awake_traced = true;
}

void plinth::trace_wakeup(queue_home *h, const work_queue *q, unsigned causes, bool on_alarm)
{
    char cause[32] = "";
    const struct {
        unsigned bit;
        const char *name;
    } kinds[] = {{kWokenByTimer, on_alarm ? "alarm" : "timeout"},
                 {kWokenByCall, "call"},
                 {kWokenByWatch, "watch"},
                 {kWokenByInterrupt, "interrupt"}};
    for (const auto &k : kinds) {
        if (!(causes & k.bit))
            continue;
        if (cause[0] != '\0')
            strcat(cause, "+");
        strcat(cause, k.name);
    }
    trace_woken(h, q, cause[0] != '\0' ? cause : "nothing");
}

void plinth::trace_end(const queue_home *h)
{
    end(h);
}

void plinth::trace_hold(const queue_home *h, const char *lock, bool begins)
{
    char name[kTraceLineSize];
    trace_slice_name(name, {"wake lock ", lock});
    hold_line(h, name, begins);
}
