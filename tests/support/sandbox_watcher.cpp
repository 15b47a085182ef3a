// The watcher, which aborts the connections when the test process ends.

#include "support/sandbox_internal.h"

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sandbox {

using namespace internal;

namespace internal {

int connection_id = -1; // the file system of power/ and the other trees

int input_connection_id = -1; // the one of /dev/input

} // namespace internal

namespace {

pid_t watcher_pid = -1;

// Whether `pid` is ending: a thread of it has SIGKILL pending (exit_group() and a fatal signal
// send it to every other thread, and so does a kill from outside), or its main thread is gone
// while other threads still hold the process.
bool ending(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    if (FILE *f = fopen((proc + "/status").c_str(), "r")) {
        char line[256];
        char state = '?';
        while (fgets(line, sizeof(line), f))
            sscanf(line, "State: %c", &state);
        fclose(f);
        if (state == 'Z' || state == 'X')
            return true;
    }
    DIR *d = opendir((proc + "/task").c_str());
    if (d == nullptr)
        return false;
    bool killed = false;
    while (const dirent *de = readdir(d)) {
        if (de->d_name[0] == '.')
            continue;
        FILE *f = fopen((proc + "/task/" + de->d_name + "/status").c_str(), "r");
        if (f == nullptr)
            continue;
        char line[256];
        while (fgets(line, sizeof(line), f)) {
            unsigned long long mask;
            if ((sscanf(line, "SigPnd: %llx", &mask) == 1 ||
                 sscanf(line, "ShdPnd: %llx", &mask) == 1) &&
                (mask & (1ull << (SIGKILL - 1))))
                killed = true;
        }
        fclose(f);
    }
    closedir(d);
    return killed;
}

} // namespace

namespace internal {

int abort_fds[2] = {-1, -1};

} // namespace internal

namespace {

void open_abort_files()
{
    const int ids[2] = {connection_id, input_connection_id};
    for (int i = 0; i < 2; i++) {
        if (ids[i] < 0)
            continue;
        const std::string file = "/sys/fs/fuse/connections/" + std::to_string(ids[i]) + "/abort";
        abort_fds[i] = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    }
}

} // namespace

namespace internal {

void abort_connection()
{
    for (const int fd : abort_fds)
        if (fd >= 0)
            (void)!write(fd, "1", 1);
}

int connection_of(const std::string &mountpoint)
{
    int id = -1;
    if (FILE *f = fopen("/proc/self/mountinfo", "r")) {
        char line[4096];
        while (fgets(line, sizeof(line), f)) {
            unsigned mj, mn;
            char point[2048];
            if (sscanf(line, "%*d %*d %u:%u %*s %2047s", &mj, &mn, point) == 3 &&
                mountpoint == point)
                id = static_cast<int>(mn);
        }
        fclose(f);
    }
    return id;
}

void start_guardian(int fs_fd, int input_fd)
{
    if (connection_id < 0 && input_connection_id < 0)
        return;
    mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
    open_abort_files();
    const pid_t parent = getpid();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return;
    const pid_t middle = fork();
    if (middle < 0)
        return;
    if (middle > 0) {
        close(report[1]);
        pid_t w = -1;
        if (read(report[0], &w, sizeof(w)) == static_cast<ssize_t>(sizeof(w)))
            watcher_pid = w;
        close(report[0]);
        waitpid(middle, nullptr, 0);
        return;
    }
    setsid();
    // Opened while the test process surely lives: readable once it is gone for good.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
    const pid_t w = fork();
    if (w != 0) {
        (void)!write(report[1], &w, sizeof(w));
        _exit(0);
    }
    // Hold nothing of the parent's but the file systems' own descriptors and abort files: not
    // the pipes of whoever runs us. Each is first moved out of the way of the low numbers it is
    // given below (3 pidfd, 4 and 5 the sessions, 6 and 7 the abort files).
    const int keep[5] = {pidfd, fs_fd, input_fd, abort_fds[0], abort_fds[1]};
    int high[5];
    for (int i = 0; i < 5; i++)
        high[i] = keep[i] >= 0 ? fcntl(keep[i], F_DUPFD, 64) : -1;
    const int null_fd = open("/dev/null", O_RDWR);
    for (int i = 0; i < 3; i++)
        dup2(null_fd, i);
    for (int i = 0; i < 5; i++)
        dup2(high[i] >= 0 ? high[i] : null_fd, 3 + i);
    abort_fds[0] = high[3] >= 0 ? 6 : -1;
    abort_fds[1] = high[4] >= 0 ? 7 : -1;
    close_range(8, ~0u, 0);
    for (;;) {
        if (pidfd >= 0) {
            pollfd p = {3, POLLIN, 0};
            if (poll(&p, 1, 50) > 0)
                break;
        } else {
            if (kill(parent, 0) != 0)
                break;
            usleep(50 * 1000);
        }
        if (ending(parent)) {
            abort_connection();
            break;
        }
    }
    _exit(0);
}

} // namespace internal

int connection()
{
    return connection_id;
}

pid_t watcher()
{
    return watcher_pid;
}

} // namespace sandbox
