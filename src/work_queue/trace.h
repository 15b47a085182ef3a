// A queue's slices in the system trace, in the text lines that Android's system trace and
// Perfetto read from the kernel's trace_marker: "B|<pid>|<name>" begins a slice on the writing
// thread, "E|<pid>" ends the innermost one, "S|<pid>|<name>|<cookie>" and "F|<pid>|<name>|<cookie>"
// begin and end an asynchronous one.
//
// What a queue writes, once it traces:
//  - "<queue>: <work>" around each call of a callback, on the worker (a watch's callback too: its
//    work carries its name). A work run again at once by its own callback is one slice per call;
//  - "<queue>: woken by <cause>" from the moment the worker's sleep ends to the moment it sleeps
//    again, with that wake-up's callbacks inside it: "alarm" (its wake alarm), "timeout" (its own
//    timed sleep), "call" (a scheduling, a kill or a watch's stop from another thread), "watch"
//    (a watched descriptor), "interrupt" (its wait interrupted: the worker takes no signal, so by
//    the freezer as a suspend ends, or a debugger), joined by "+" when several came together;
//    "nothing" when none is left (a watch stopped meanwhile), and "start" for the worker's first
//    run. One per wake-up, however many schedulings of a burst it takes;
//  - "wake lock <lock>" (asynchronous, the cookie being the queue's place in the table of homes)
//    for each hold of the queue's wake lock: begun just before the acquire that begins the hold is
//    written, ended just after the release that ends it.
//
// Turned on:
//  - in a build for Android (PLINTH_TRACE_ATRACE, set by Android.bp), by the platform's "hal"
//    trace category (ATRACE_TAG_HAL) through libcutils: the library's callers are hardware
//    services (lights, input, power), whose slices are what that category is turned on for;
//    "power" is the framework's power manager's own;
//  - elsewhere, for each queue started while the environment has PLINTH_TRACE set to anything
//    but "" or "0": this process then opens the kernel's trace_marker once, close-on-exec,
//    at the first such start; a marker that cannot be opened is said in one line, and nothing is
//    traced nor tried again.
// Off, a callback costs one load (whether the queue traces). On, each line is one write(): the
// worker's around a callback with no mutex held, and at a wake-up and a sleep with the queue's
// mutex held; a hold's, by the thread whose acquire or release begins or ends it, with the
// queue's mutex held as for the wake lock's own write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "plinth.h"
#include "work_queue/home.h"

#if defined(PLINTH_TRACE_ATRACE)
#define ATRACE_TAG ATRACE_TAG_HAL
#include <cutils/trace.h>
#endif

namespace plinth {

// Long enough for the longest line: two names of 31 bytes, a pid and a cookie.
inline constexpr size_t kTraceLineSize = 128;

// A slice's name: `parts` one after the other, each '|' and control character made '_', cut to
// fit a line.
void trace_slice_name(char (&out)[kTraceLineSize], std::initializer_list<const char *> parts);

// The line of `kind` ('B', 'E', 'S' or 'F') for the slice `name` of process `pid` (`cookie`: an
// asynchronous slice's); returns its length, cut to fit.
int trace_line(char (&line)[kTraceLineSize], char kind, int32_t pid, const char *name,
               int32_t cookie);

// At work_queue_init, with no mutex held: whether the queue about to start traces, opening the
// marker at the first start that asks for it (and saying once why it cannot).
bool trace_wanted();

// Whether the queue of home `h` (or null) writes its slices now.
static inline bool tracing(const queue_home *h)
{
#if defined(PLINTH_TRACE_ATRACE)
    (void)h;
    return ATRACE_ENABLED() != 0;
#else
    return h != nullptr && h->trace;
#endif
}

// Each is called only where tracing(h) said yes.
void trace_run_begin(const queue_home *h, const work_queue *q, const work *w);
void trace_woken(queue_home *h, const work_queue *q, const char *cause);
void trace_end(const queue_home *h);
void trace_hold(const queue_home *h, const char *lock, bool begins);

// The wake-up's slice, from the causes that ended the worker's sleep (counters.h) and whether its
// timer is a wake alarm.
void trace_wakeup(queue_home *h, const work_queue *q, unsigned causes, bool on_alarm);

// The worker's slice of its wake-up ends, as it sleeps or ends.
static inline void trace_sleeps(queue_home *h)
{
    if (h != nullptr && h->awake_traced) {
        h->awake_traced = false;
        trace_end(h);
    }
}

} // namespace plinth
