// Captures what the library logs, through liblog's own logger hook: every line at INFO and
// above reaches the hook with its priority, tag and formatted message.
#pragma once

#include <android/log.h>
#include <ostream>
#include <string>
#include <vector>

namespace log_capture {

struct Line {
    int priority;
    std::string tag;
    std::string message;
    bool operator==(const Line &o) const
    {
        return priority == o.priority && tag == o.tag && message == o.message;
    }
};

inline const char *priority_name(int priority)
{
    switch (priority) {
    case ANDROID_LOG_INFO:
        return "ANDROID_LOG_INFO";
    case ANDROID_LOG_WARN:
        return "ANDROID_LOG_WARN";
    case ANDROID_LOG_ERROR:
        return "ANDROID_LOG_ERROR";
    case ANDROID_LOG_FATAL:
        return "ANDROID_LOG_FATAL";
    default:
        return "another priority";
    }
}

inline std::ostream &operator<<(std::ostream &os, const Line &l)
{
    return os << "{" << priority_name(l.priority) << " (" << l.priority << "), " << l.tag << ", \""
              << l.message << "\"}";
}

void install();
void clear();
// What was logged, but the worker's slow lines: a loaded machine may stretch any case's callback
// past a queue's threshold, and only the cases of the slow line read them (with_slow_lines).
std::vector<Line> lines();
std::vector<Line> with_slow_lines();
// Lines under one tag only.
std::vector<Line> lines(const std::string &tag);

} // namespace log_capture
