// The library's log tags and line formats, and the one way it logs: liblog's
// __android_log_print. Each line starts with the reporting operation's name, given as the first
// argument, never as part of the format; names and paths are arguments too.
#pragma once

#include <android/log.h>
#include <cinttypes>

namespace plinth {

inline constexpr char kWorkQueueTag[] = "lights-worker";
inline constexpr char kSupportTag[] = "plinth";

} // namespace plinth

// Formats are macros so that the compiler checks every call's arguments against them.
#define PLINTH_FMT_THREAD_START "%s: '%s' Unable to start thread (%d)"
#define PLINTH_FMT_NO_WAKE_ALARM "%s: '%s' no wake alarm (%s)"
#define PLINTH_FMT_NO_WATCH "%s: '%s' cannot watch descriptors (%s)"
#define PLINTH_FMT_WATCH_REFUSED "%s: '%s' can't watch fd %d on '%s': %s (%d)"
#define PLINTH_FMT_NO_WAKEUP_SOURCE "%s: '%s' no wakeup source (CAP_BLOCK_SUSPEND missing), %s"
#define PLINTH_FMT_WATCH_BROKEN                                                                    \
    "%s: '%s' fd %d on '%s' %s and is still watched: its callback runs again until it stops"
#define PLINTH_FMT_WATCH_CLOSED_FIRST                                                              \
    "%s: '%s' fd %d on '%s' was closed before its stop: the worker's set is built anew"
// Deliberate: "inable" is the kill line's own spelling, which log readers match on; the cancel
// line says "unable".
#define PLINTH_FMT_KILL_SAME_THREAD "%s: '%s' inable to sync, same thread"
#define PLINTH_FMT_CANCEL_SAME_THREAD "%s: '%s' unable to sync, same thread"
#define PLINTH_FMT_QUEUE_DEAD "%s: '%s' can't schedule, work queue '%s' is dead"
#define PLINTH_FMT_RUNNING_ELSEWHERE                                                               \
    "%s: '%s' can't schedule on '%s', running on another work queue"
#define PLINTH_FMT_ALREADY_SCHEDULED "%s: '%s' already scheduled"
#define PLINTH_FMT_SLOW_RUN "%s: '%s' on '%s' ran %" PRId64 " ms (slow: %" PRId64 " ms or more)"
#define PLINTH_FMT_SLOW_RUN_MORE PLINTH_FMT_SLOW_RUN "; %" PRIu32 " more since the last such line"
#define PLINTH_FMT_NO_TRACE_MARKER "%s: Unable to open '%s' (%s, %d): PLINTH_TRACE traces nothing"
#define PLINTH_FMT_WAKE_LOCK_OPEN "%s: Unable to open: '%s'"
#define PLINTH_FMT_WAKE_LOCK_NAME "%s: '%s' holds wake lock '%s'"
#define PLINTH_FMT_WAKE_LOCK_REFUSED "%s: '%s' wake lock '%s' refused: %s (%d)"
#define PLINTH_FMT_ATTR_OPEN "%s: Unable to open '%s'"
#define PLINTH_FMT_ATTR_READ "%s: Unable to read '%s'"

#define PLINTH_LOG(prio, tag, fmt, ...) __android_log_print((prio), (tag), fmt, __VA_ARGS__)
