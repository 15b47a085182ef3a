// The kernel's own trace, in a guest: its tracefs at /sys/kernel/tracing (where the sandbox
// leaves it when PLINTH_KERNEL_TRACE is set, instead of standing its own marker there), the power
// events turned on, the buffer emptied first, and its lines read back as events. Every line a
// process writes to trace_marker is there too ("tracing_mark_write"), with the thread that wrote
// it, on one clock with the kernel's own events.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace kernel_trace {

inline constexpr char kDir[] = "/sys/kernel/tracing";

// Whether this run is to read the kernel's trace: scripts/vm-test sets PLINTH_KERNEL_TRACE for
// the cases that do, in a guest, whose trace no other process reads meanwhile.
inline bool wanted()
{
    return getenv("PLINTH_KERNEL_TRACE") != nullptr;
}

inline bool put(const std::string &file, const std::string &value)
{
    std::ofstream f(std::string(kDir) + "/" + file);
    f << value;
    f.flush();
    return static_cast<bool>(f);
}

// Readies the trace: the clock that counts a suspend's time too, every other event off, the
// power events on, an empty buffer. Returns what went wrong, or "".
inline std::string start()
{
    if (access((std::string(kDir) + "/trace_marker").c_str(), W_OK) != 0)
        return std::string("no ") + kDir + "/trace_marker";
    if (!put("tracing_on", "0") || !put("trace_clock", "boot") || !put("events/enable", "0") ||
        !put("buffer_size_kb", "4096"))
        return "the trace's settings were refused";
    for (const char *e : {"suspend_resume", "wakeup_source_activate", "wakeup_source_deactivate"})
        if (!put(std::string("events/power/") + e + "/enable", "1"))
            return std::string("no power event ") + e;
    if (!put("trace", "") || !put("tracing_on", "1"))
        return "the trace could not be emptied or turned on";
    return "";
}

inline void stop()
{
    put("tracing_on", "0");
    put("events/enable", "0");
}

struct Event {
    pid_t tid;
    int64_t ns;       // on the trace's clock (CLOCK_BOOTTIME)
    std::string name; // "tracing_mark_write", "suspend_resume", "wakeup_source_activate", ...
    std::string text; // what follows the name: the marker's line, the event's fields
};

// One line of the trace: "<comm>-<tid> [<cpu>] <flags> <seconds>.<micro>: <name>: <text>". A
// thread's name may hold blanks and dashes: the tid is what follows the last dash before " [".
inline bool parse(const std::string &line, Event *e)
{
    size_t cpu = std::string::npos;
    for (size_t at = line.find(" ["); at != std::string::npos; at = line.find(" [", at + 1)) {
        size_t d = at + 2;
        while (d < line.size() && line[d] >= '0' && line[d] <= '9')
            d++;
        if (d > at + 2 && d < line.size() && line[d] == ']') {
            cpu = at;
            break;
        }
    }
    if (cpu == std::string::npos)
        return false;
    const size_t dash = line.rfind('-', cpu);
    if (dash == std::string::npos)
        return false;
    e->tid = static_cast<pid_t>(atol(line.c_str() + dash + 1));
    // The flags, then the time.
    const size_t close = line.find(']', cpu);
    size_t p = line.find_first_not_of(' ', close + 1);
    p = line.find(' ', p);
    p = line.find_first_not_of(' ', p);
    const size_t colon = line.find(": ", p);
    if (p == std::string::npos || colon == std::string::npos)
        return false;
    long long s = 0, us = 0;
    if (sscanf(line.c_str() + p, "%lld.%lld", &s, &us) != 2)
        return false;
    e->ns = s * 1000000000LL + us * 1000LL;
    const size_t name_end = line.find(": ", colon + 2);
    if (name_end == std::string::npos)
        return false;
    e->name = line.substr(colon + 2, name_end - colon - 2);
    e->text = line.substr(name_end + 2);
    return true;
}

inline std::vector<Event> read()
{
    std::vector<Event> out;
    std::ifstream f(std::string(kDir) + "/trace");
    std::string line;
    while (std::getline(f, line)) {
        Event e;
        if (!line.empty() && line[0] != '#' && parse(line, &e))
            out.push_back(e);
    }
    return out;
}

// The name a wakeup-source event gives its source ("<name> state=0x...").
inline std::string source_of(const Event &e)
{
    return e.text.substr(0, e.text.find(" state="));
}

} // namespace kernel_trace
