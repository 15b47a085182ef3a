// The file tree every file system serves, with its faults, and the record of every request.

#define FUSE_USE_VERSION 35

#include "support/sandbox_internal.h"

#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fuse.h>
#include <unistd.h>

namespace sandbox {

using namespace internal;

namespace internal {

std::mutex mu;

std::map<std::string, Entry> tree;

std::vector<Event> log;

std::map<std::string, Counts> tallies;

std::string holding;

bool read_held = false;

std::condition_variable &hold_cv = *new std::condition_variable;

void seed_tree()
{
    tree.clear();
    tree["power"].dir = true;
    tree[kWakeLock] = Entry{};
    tree[kWakeUnlock] = Entry{};
    tree["input"].dir = true;
    tree["class-input"].dir = true;
    tree["tracing"].dir = true;
    tree[kTraceMarker] = Entry{};
}

std::string rel(const char *path)
{
    return std::string(path[0] == '/' ? path + 1 : path);
}

} // namespace internal

namespace {

// Whether the descriptor through which the calling thread reached `file` is close-on-exec. The
// request is still being served, so the descriptor is open: find it among the caller's by the
// path it links to, and read its flags, which show O_CLOEXEC for a close-on-exec descriptor.
Event::Cloexec caller_cloexec(const std::string &file, pid_t caller)
{
    const std::string fds = "/proc/" + std::to_string(caller) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (d == nullptr)
        return Event::Cloexec::Unknown;
    // Files of the sysfs tree are reached through their bind over /sys/class/input.
    const std::string suffix =
        file.compare(0, 12, "class-input/") == 0 ? "/input/" + file.substr(12) : "/" + file;
    Event::Cloexec found = Event::Cloexec::Unknown;
    while (const dirent *de = readdir(d)) {
        char target[PATH_MAX];
        const ssize_t n = readlink((fds + "/" + de->d_name).c_str(), target, sizeof(target) - 1);
        if (de->d_name[0] == '.' || n < static_cast<ssize_t>(suffix.size()))
            continue;
        target[n] = '\0';
        if (suffix.compare(0, suffix.size(), target + n - suffix.size()) != 0)
            continue;
        const std::string info = "/proc/" + std::to_string(caller) + "/fdinfo/" + de->d_name;
        if (FILE *f = fopen(info.c_str(), "r")) {
            char line[128];
            unsigned long flags;
            while (fgets(line, sizeof(line), f))
                if (sscanf(line, "flags: %lo", &flags) == 1)
                    found = (flags & O_CLOEXEC) ? Event::Cloexec::Yes : Event::Cloexec::No;
            fclose(f);
        }
        // Any descriptor without the flag is the one that counts.
        if (found == Event::Cloexec::No)
            break;
    }
    closedir(d);
    return found;
}

} // namespace

namespace internal {

void record(Op op, const std::string &file, std::string data, unsigned cmd, long result,
            pid_t caller)
{
    Event e{op, file, std::move(data), cmd, result};
    if (op == Op::Read || op == Op::Write || op == Op::Ioctl) {
        e.tid = caller != 0 ? caller : fuse_get_context()->pid;
        e.cloexec = caller_cloexec(file, e.tid);
    }
    log.push_back(std::move(e));
}

} // namespace internal

std::map<std::string, std::function<void()>> &internal::write_hooks =
    *new std::map<std::string, std::function<void()>>;

void on_write(const std::string &file, std::function<void()> fn)
{
    std::lock_guard<std::mutex> g(mu);
    if (fn)
        internal::write_hooks[file] = std::move(fn);
    else
        internal::write_hooks.erase(file);
}

void hold_reads(const std::string &file)
{
    std::lock_guard<std::mutex> g(mu);
    holding = file;
    hold_cv.notify_all();
}

bool read_is_held()
{
    std::lock_guard<std::mutex> g(mu);
    return read_held;
}

const std::string &root()
{
    return fuse_root;
}

void reset()
{
    std::lock_guard<std::mutex> g(mu);
    // The kernel keeps its locks across processes: let go of whatever an earlier case held.
    if (kernel_locks)
        for (const std::string &name : kernel_held())
            kernel_write(kWakeUnlock, name);
    seed_tree();
    log.clear();
    held.clear();
    known.clear();
    expiry.clear();
    sources.clear();
    tallies.clear();
    write_hooks.clear();
}

std::vector<Event> events()
{
    std::lock_guard<std::mutex> g(mu);
    return log;
}

std::vector<Event> events(Op op, const std::string &file)
{
    std::vector<Event> out;
    for (const Event &e : events())
        if (e.op == op && e.file == file)
            out.push_back(e);
    return out;
}

std::vector<std::string> writes(const std::string &file)
{
    std::vector<std::string> out;
    for (const Event &e : events(Op::Write, file))
        out.push_back(e.data);
    return out;
}

void fail_open(const std::string &file, int err)
{
    std::lock_guard<std::mutex> g(mu);
    tree[file].open_error = err;
}

void fail_write(const std::string &file, int err)
{
    std::lock_guard<std::mutex> g(mu);
    tree[file].write_error = err;
}

void short_write(const std::string &file, size_t bytes)
{
    std::lock_guard<std::mutex> g(mu);
    tree[file].write_limit = bytes;
}

Counts counts(const std::string &file)
{
    std::lock_guard<std::mutex> g(mu);
    auto it = tallies.find(file);
    return it == tallies.end() ? Counts{} : it->second;
}

void add_dir(const std::string &file)
{
    std::lock_guard<std::mutex> g(mu);
    tree[file].dir = true;
}

void add_file(const std::string &file, const std::string &content)
{
    std::lock_guard<std::mutex> g(mu);
    tree[file].content = content;
}

void fail_read(const std::string &file, int err)
{
    std::lock_guard<std::mutex> g(mu);
    tree[file].read_error = err;
}

void hide(const std::string &file)
{
    std::lock_guard<std::mutex> g(mu);
    tree[file].hidden = true;
}

void vanish(const std::string &file)
{
    std::lock_guard<std::mutex> g(mu);
    tree[file].vanished = true;
}

} // namespace sandbox
