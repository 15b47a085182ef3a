// The wake-lock files: the kernel's rules imitated, or the kernel's own files answering.

#include "support/sandbox_internal.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace sandbox {

using namespace internal;

namespace internal {

std::set<std::string> held;

// Names are added on a successful lock and never removed here, so releasing a name twice succeeds,
// while a name never locked gets EINVAL.
std::set<std::string> known;

// Deadlines in CLOCK_MONOTONIC nanoseconds; a lock held without a timeout has no entry.
std::map<std::string, int64_t> expiry;

// One source per held name; erasing the entry closes its descriptors and so ends the wakeup
// source.
std::map<std::string, std::unique_ptr<WakeupSource>> sources;

bool kernel_locks = false;

} // namespace internal

namespace {

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

} // namespace

namespace internal {

// No timer runs: a timed lock whose deadline has passed stays in the maps until this is called.
void expire_locks()
{
    const int64_t now = monotonic_ns();
    for (auto it = expiry.begin(); it != expiry.end();) {
        if (it->second <= now) {
            held.erase(it->first);
            sources.erase(it->first);
            it = expiry.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace internal

namespace {

// The kernel's isspace(): the C locale's blanks and Latin-1's no-break space.
bool kernel_blank(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0;
}

} // namespace

namespace internal {

// Parses the whole write before it touches any state, so a rejected one changes nothing. Returns
// the bytes taken or a negative errno.
long kernel_wake_lock(const std::string &data)
{
    size_t end = 0;
    while (end < data.size() && data[end] != '\0' &&
           !kernel_blank(static_cast<unsigned char>(data[end])))
        end++;
    if (end == 0)
        return -EINVAL;
    const std::string name = data.substr(0, end);
    uint64_t timeout_ns = 0;
    // A lone newline after the name means no timeout; any other tail must hold a number, so
    // "lights " fails with EINVAL.
    if (end < data.size() && data.compare(end, std::string::npos, "\n") != 0) {
        size_t at = end;
        while (at < data.size() && kernel_blank(static_cast<unsigned char>(data[at])))
            at++;
        std::string digits = data.substr(at);
        if (!digits.empty() && digits.back() == '\n')
            digits.pop_back();
        if (!digits.empty() && digits[0] == '+')
            digits.erase(0, 1);
        // Nineteen digits always fit in 64 unsigned bits, so stoull cannot throw.
        if (digits.empty() || digits.size() > 19 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return -EINVAL;
        timeout_ns = std::stoull(digits);
    }
    known.insert(name);
    // Locks are not counted: taking a held name again keeps its source, and one release ends it.
    if (held.insert(name).second)
        sources[name] = std::make_unique<WakeupSource>();
    // No timeout, or zero, drops an earlier deadline and holds the lock until it is released.
    // Otherwise 1500000001 ns becomes 1501 ms.
    if (timeout_ns == 0) {
        expiry.erase(name);
    } else {
        // Rounded up to whole milliseconds, as the kernel does; a later deadline wins.
        const int64_t at =
            monotonic_ns() + static_cast<int64_t>((timeout_ns + 999999) / 1000000) * 1000000;
        auto it = expiry.find(name);
        if (it == expiry.end() || it->second < at)
            expiry[name] = at;
    }
    return static_cast<long>(data.size());
}

long kernel_wake_unlock(const std::string &data)
{
    // Only one trailing newline is dropped; a trailing blank stays part of the name, so "whole "
    // does not release "whole".
    std::string name = data;
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    if (name.empty() || known.count(name) == 0)
        return -EINVAL;
    held.erase(name);
    sources.erase(name);
    expiry.erase(name);
    return static_cast<long>(data.size());
}

long kernel_write(const std::string &file, const std::string &data)
{
    // Drops the first five characters: "power/wake_lock" becomes real_power plus "/wake_lock".
    const int fd = open((real_power + file.substr(5)).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    const ssize_t n = write(fd, data.data(), data.size());
    // errno is taken before close(), which may overwrite it.
    const long rc = n < 0 ? -errno : static_cast<long>(n);
    close(fd);
    return rc;
}

std::set<std::string> kernel_held()
{
    std::set<std::string> names;
    if (FILE *f = fopen((real_power + "/wake_lock").c_str(), "r")) {
        char name[256];
        while (fscanf(f, "%255s", name) == 1)
            names.insert(name);
        fclose(f);
    }
    return names;
}

} // namespace internal

std::set<int> own_descriptors()
{
    std::lock_guard<std::mutex> g(mu);
    std::set<int> fds;
    for (const auto &[name, source] : sources)
        fds.insert({source->epoll_fd(), source->event_fd()});
    return fds;
}

const std::string &kernel_power_dir()
{
    return real_power;
}

std::set<std::string> held_wake_locks()
{
    std::lock_guard<std::mutex> g(mu);
    // Overdue locks go first, under the same mutex, so the imitated set returned holds none that
    // had expired by then.
    expire_locks();
    return kernel_locks ? kernel_held() : held;
}

bool kernel_wake_locks()
{
    return kernel_locks;
}

} // namespace sandbox
