// Small tools shared by the tests: zero-filled records, a latch to hold a callback, and waiting
// for a condition with a generous limit that only catches hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <linux/capability.h>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "plinth.h"
#include "support/sandbox.h"

namespace helpers {

// A record from zalloc, as callers allocate them, freed at the end of its scope.
template <typename T> struct Zeroed {
    T *p;
    Zeroed() : p(static_cast<T *>(zalloc(static_cast<int32_t>(sizeof(T))))) {}
    ~Zeroed() { free(p); }
    Zeroed(const Zeroed &) = delete;
    Zeroed &operator=(const Zeroed &) = delete;
    T *operator->() const { return p; }
    T *get() const { return p; }
};

class Latch {
  public:
    void open()
    {
        std::lock_guard<std::mutex> g(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [this] { return open_; });
    }
    bool is_open()
    {
        std::lock_guard<std::mutex> g(mu_);
        return open_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Polls `pred` until it holds or `limit` passes; the limit is there to turn a hang into a
// failure, never to measure speed.
inline bool eventually(const std::function<bool()> &pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Fields read under the locks the library writes them under.
inline int32_t queue_state(work_queue *q)
{
    pthread_mutex_lock(&q->lock);
    const int32_t s = q->state;
    pthread_mutex_unlock(&q->lock);
    return s;
}

template <typename T> T read_work_field(work_queue *q, work *w, T work::*field)
{
    pthread_mutex_lock(&q->lock);
    pthread_mutex_lock(&w->lock);
    const T v = w->*field;
    pthread_mutex_unlock(&w->lock);
    pthread_mutex_unlock(&q->lock);
    return v;
}

inline int32_t work_state(work_queue *q, work *w)
{
    return read_work_field(q, w, &work::state);
}

inline int64_t work_expire(work_queue *q, work *w)
{
    return read_work_field(q, w, &work::expire_ns);
}

// The worker's kernel thread id, once it has written it: the worker writes it under the queue's
// mutex as it starts, which may be after work_queue_init has returned. 0 if it never showed.
inline pid_t worker_of(work_queue *q)
{
    pid_t tid = 0;
    (void)eventually([&] {
        pthread_mutex_lock(&q->lock);
        tid = q->state == WQ_STATE_ALIVE ? q->tid : 0;
        pthread_mutex_unlock(&q->lock);
        return tid != 0;
    });
    return tid;
}

// Nanoseconds of `clock`.
inline int64_t clock_ns(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t now_ns()
{
    return clock_ns(CLOCK_MONOTONIC);
}

// A whole file, or "" when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Whether /sys/power/wake_lock lists `name` among the held locks (blank-separated).
inline bool lock_listed(const std::string &name)
{
    std::istringstream names(read_file("/sys/power/wake_lock"));
    for (std::string n; names >> n;)
        if (n == name)
            return true;
    return false;
}

// Takes capability `cap` out of this process's effective, permitted and inheritable sets: for a
// child process, which cannot get it back.
// What a dump says a queue on a wake alarm sleeps on, on this machine: the kernel makes alarm
// timers without an RTC (a VM with none, say), and then they wake nothing.
inline std::string wake_alarm_line()
{
    timespec now;
    return clock_gettime(CLOCK_BOOTTIME_ALARM, &now) == 0
               ? "a wake alarm"
               : "a wake alarm (it cannot wake the device: no RTC)";
}

inline bool drop_capability(int cap)
{
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &hdr, data) != 0)
        return false;
    data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    data[CAP_TO_INDEX(cap)].permitted &= ~CAP_TO_MASK(cap);
    data[CAP_TO_INDEX(cap)].inheritable &= ~CAP_TO_MASK(cap);
    return syscall(SYS_capset, &hdr, data) == 0;
}

// The works of a queue's `delayed` tree in order, and what is wrong with its shape ("" when
// nothing): each node tagged, deadlines strictly rising in order, `delayed.prev` the first, no
// more nodes than `bound` (a cycle). Called with the queue's mutex held.
inline std::vector<work *> tree_works(const work_queue *q, std::string *wrong,
                                      size_t bound = 1u << 24)
{
    std::vector<work *> out;
    const node *head = &q->delayed;
    if (head->next == head) {
        if (head->prev != head)
            *wrong = "an empty tree with an earliest work";
        return out;
    }
    std::vector<const node *> stack;
    size_t pushed = 0; // a cycle through left links would push for ever
    for (const node *t = head->next; (t != nullptr || !stack.empty()) && pushed <= bound;) {
        if (t != nullptr) {
            pushed++;
            if ((reinterpret_cast<uintptr_t>(t->next) & 1) == 0) {
                *wrong = "an untagged node in the tree";
                return out;
            }
            stack.push_back(t);
            t = t->prev;
            continue;
        }
        t = stack.back();
        stack.pop_back();
        work *w = work_of_entry(const_cast<node *>(t));
        if (!out.empty() && out.back()->expire_ns >= w->expire_ns)
            *wrong = "deadlines out of order, or one twice";
        out.push_back(w);
        t = delayed_right(t);
    }
    if (pushed > bound)
        *wrong = "a tree that does not end";
    else if (head->prev != &out.front()->entry)
        *wrong = "`delayed.prev` is not the earliest work";
    return out;
}

// The works on `pending` in list order, or in `delayed` in order of deadline, read under the
// queue's mutex; a tree that is not well formed fails the case that asked.
inline std::vector<work *> list_works(work_queue *q, const node *head)
{
    std::vector<work *> out;
    pthread_mutex_lock(&q->lock);
    if (head == &q->delayed) {
        std::string wrong;
        out = tree_works(q, &wrong);
        EXPECT_EQ(wrong, "") << q->name;
    } else {
        for (const node *n = head->next; n != head; n = n->next)
            out.push_back(work_of_entry(const_cast<node *>(n)));
    }
    pthread_mutex_unlock(&q->lock);
    return out;
}

inline bool on_list(work_queue *q, const node *head, const work *w)
{
    for (const work *x : list_works(q, head))
        if (x == w)
            return true;
    return false;
}

inline bool list_is_empty(work_queue *q, const node *head)
{
    return list_works(q, head).empty();
}

// A work linked to no list: its entry points at itself both ways.
inline bool self_linked(const work *w)
{
    return w->entry.next == &w->entry && w->entry.prev == &w->entry;
}

// Names as given to work_init and work_queue_init, and as the records store them: at most
// PLINTH_NAME_SIZE - 1 bytes, terminated.
struct NameCase {
    const char *label;
    std::string given;
    std::string stored;
};

inline const std::vector<NameCase> &name_cases()
{
    static const std::vector<NameCase> cases = {
        {"empty", "", ""},
        {"short", "lights", "lights"},
        {"exactly31", std::string(31, 'a'), std::string(31, 'a')},
        {"32", std::string(32, 'b'), std::string(31, 'b')},
        {"40", std::string(40, 'q'), std::string(31, 'q')},
        {"1000", std::string(1000, 'c'), std::string(31, 'c')},
        {"formats", "%s%n%d 'quoted' \"double\"", "%s%n%d 'quoted' \"double\""},
    };
    return cases;
}

// A figure of the process from /proc/self/status, such as "Threads" or "VmSize" (kB).
inline long status_figure(const char *key)
{
    long value = -1;
    if (FILE *f = fopen("/proc/self/status", "r")) {
        char line[256];
        const size_t len = strlen(key);
        while (fgets(line, sizeof(line), f))
            if (strncmp(line, key, len) == 0 && line[len] == ':')
                value = atol(line + len + 1);
        fclose(f);
    }
    return value;
}

// The descriptors the process has open now (without the one this listing uses, and without the
// sandbox's own).
inline std::set<int> open_fds()
{
    std::set<int> fds;
    const std::set<int> sandbox_fds = sandbox::own_descriptors();
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return fds;
    const int own = dirfd(d);
    while (const dirent *de = readdir(d)) {
        if (de->d_name[0] == '.')
            continue;
        const int fd = atoi(de->d_name);
        if (fd != own && sandbox_fds.count(fd) == 0)
            fds.insert(fd);
    }
    closedir(d);
    return fds;
}

} // namespace helpers
