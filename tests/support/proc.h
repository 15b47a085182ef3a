// What the kernel shows of this process's threads and descriptors under /proc, for the cases that
// judge a worker by what the kernel counts (its sleeps, its CPU time, the call it is blocked in)
// rather than by a clock that a loaded machine moves.
#pragma once

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>

#include "support/helpers.h"

namespace proc {

// /proc/self/task/<tid>/<file>.
inline std::string task_file(pid_t tid, const char *file)
{
    return helpers::read_file("/proc/self/task/" + std::to_string(tid) + "/" + file);
}

// How often the thread has given up its processor of its own accord (slept or blocked).
inline long voluntary_switches(pid_t tid)
{
    const std::string status = task_file(tid, "status");
    const size_t at = status.find("\nvoluntary_ctxt_switches:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 25);
}

// How often the thread was taken off its processor while it could still run.
inline long involuntary_switches(pid_t tid)
{
    const std::string status = task_file(tid, "status");
    const size_t at = status.find("\nnonvoluntary_ctxt_switches:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 28);
}

// How long the thread has been on a CPU, in nanoseconds.
inline long long cpu_ns(pid_t tid)
{
    return atoll(task_file(tid, "schedstat").c_str());
}

// The thread's state letter: 'R' running or runnable, 'S' asleep, 'D' waiting uninterruptibly.
inline char state(pid_t tid)
{
    const std::string stat = task_file(tid, "stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// The system call the thread is blocked in, or -1 when it runs or is in none.
inline long blocked_in(pid_t tid)
{
    const std::string call = task_file(tid, "syscall");
    return call.empty() || !isdigit(static_cast<unsigned char>(call[0])) ? -1 : atol(call.c_str());
}

// Whether system call `nr` is a futex call (a condition variable's wait, a mutex's).
inline bool is_futex(long nr)
{
    bool futex = false;
#ifdef SYS_futex
    futex = futex || nr == SYS_futex;
#endif
#ifdef SYS_futex_time64
    futex = futex || nr == SYS_futex_time64;
#endif
    return futex;
}

// Whether the thread sleeps in a futex wait with a timeout: a worker in its timed sleep until a
// deadline (pthread_cond_timedwait), not in an untimed one nor blocked on a mutex.
inline bool in_timed_futex(pid_t tid)
{
    std::istringstream call(task_file(tid, "syscall"));
    long nr = -1;
    std::string arg[4];
    if (!(call >> nr >> arg[0] >> arg[1] >> arg[2] >> arg[3]))
        return false;
    // futex(uaddr, op, val, timeout, ...): the fourth argument points at the timeout.
    return is_futex(nr) && strtoull(arg[3].c_str(), nullptr, 16) != 0;
}

// The thread's name, as the kernel keeps it.
inline std::string comm(pid_t tid)
{
    std::string name = task_file(tid, "comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// What the kernel shows of one of this process's descriptors.
inline std::string fdinfo(int fd)
{
    return helpers::read_file("/proc/self/fdinfo/" + std::to_string(fd));
}

} // namespace proc
