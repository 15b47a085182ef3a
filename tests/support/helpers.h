// Small tools shared by the tests: zero-filled records, a latch to hold a callback, and waiting
// for a condition with a generous limit that only catches hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "plinth.h"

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

inline int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The descriptors the process has open now (without the one this listing uses).
inline std::set<int> open_fds()
{
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return fds;
    const int own = dirfd(d);
    while (const dirent *de = readdir(d)) {
        if (de->d_name[0] == '.')
            continue;
        const int fd = atoi(de->d_name);
        if (fd != own)
            fds.insert(fd);
    }
    closedir(d);
    return fds;
}

} // namespace helpers
