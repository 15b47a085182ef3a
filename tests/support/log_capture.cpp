#include "support/log_capture.h"

#include <android/log.h>
#include <mutex>

namespace log_capture {
namespace {

// Enough for any test that reads its lines; a long stress run logs far more and must not grow
// without bound.
constexpr size_t kMaxLines = 10000;

std::mutex mu;
std::vector<Line> captured;

void logger(const struct __android_logger_data *data, const char *message)
{
    std::lock_guard<std::mutex> g(mu);
    if (captured.size() < kMaxLines)
        captured.push_back(
            Line{data->priority, data->tag ? data->tag : "", message ? message : ""});
}

} // namespace

void install()
{
    __android_log_set_logger(logger);
}

void clear()
{
    std::lock_guard<std::mutex> g(mu);
    captured.clear();
}

std::vector<Line> with_slow_lines()
{
    std::lock_guard<std::mutex> g(mu);
    return captured;
}

std::vector<Line> lines()
{
    std::vector<Line> out;
    for (Line &l : with_slow_lines())
        if (!(l.tag == "lights-worker" && l.message.rfind("worker: ", 0) == 0 &&
              l.message.find(" ms (slow: ") != std::string::npos))
            out.push_back(std::move(l));
    return out;
}

std::vector<Line> lines(const std::string &tag)
{
    std::vector<Line> out;
    for (const Line &l : lines())
        if (l.tag == tag)
            out.push_back(l);
    return out;
}

} // namespace log_capture
