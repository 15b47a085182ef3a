// Captures what the library logs, through liblog's own logger hook: every line at INFO and
// above reaches the hook with its priority, tag and formatted message.
#pragma once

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

inline std::ostream &operator<<(std::ostream &os, const Line &l)
{
    return os << "{" << l.priority << ", " << l.tag << ", \"" << l.message << "\"}";
}

void install();
void clear();
std::vector<Line> lines();
// Lines under one tag only.
std::vector<Line> lines(const std::string &tag);

} // namespace log_capture
