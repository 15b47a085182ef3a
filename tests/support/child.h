// Running a check in a child process: for what must not touch the test process itself, such as
// dropping a capability, a tiny descriptor limit or a time namespace. The child reports what went
// wrong through a pipe; the test asserts on the report. A child that hangs is killed.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace helpers {

// What a child found: `failures` (empty when all held), or `skip` with the reason it could not
// check anything here.
struct ChildReport {
    std::string failures;
    std::string skip;
};

// Collects failures in a child, where gtest's assertions would reach nobody.
class ChildChecks {
  public:
    explicit ChildChecks(int fd) : fd_(fd) {}
    bool check(bool ok, const std::string &what)
    {
        if (!ok)
            say("F", what + "\n");
        return ok;
    }
    void skip(const std::string &why) { say("S", why); }

  private:
    void say(const char *kind, const std::string &text)
    {
        const std::string line = kind + text;
        (void)!write(fd_, line.data(), line.size());
    }
    int fd_;
};

// Runs `body` in a forked child and returns its report. The test process runs threads (the
// sandbox's file system among them): the child has only this one, and must start its own.
inline ChildReport in_child(const std::function<void(ChildChecks &)> &body, int limit_s = 60)
{
#if defined(__SANITIZE_THREAD__)
    // Every body starts threads of its own (a queue's worker), which ThreadSanitizer refuses in
    // a child forked from a threaded process ("starting new threads after multi-threaded fork
    // is not supported"); the other builds run these cases.
    (void)body;
    (void)limit_s;
    return {"", "ThreadSanitizer cannot start a thread in a child forked from a threaded process"};
#endif
    int p[2];
    if (pipe(p) != 0)
        return {"pipe failed", ""};
    const pid_t pid = fork();
    if (pid < 0)
        return {"fork failed", ""};
    if (pid == 0) {
        close(p[0]);
        ChildChecks checks(p[1]);
        body(checks);
        _exit(0);
    }
    close(p[1]);
    std::string got;
    char buf[512];
    for (int waited_ms = 0;;) {
        pollfd pfd = {p[0], POLLIN, 0};
        const int r = poll(&pfd, 1, 100);
        if (r > 0) {
            const ssize_t n = read(p[0], buf, sizeof(buf));
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        } else if ((waited_ms += 100) > limit_s * 1000) {
            kill(pid, SIGKILL);
            got += "Fthe child did not finish within the limit\n";
            break;
        }
    }
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ChildReport report;
    // Each report is a kind letter and its text; failures end with a newline.
    for (size_t i = 0; i < got.size();) {
        const char kind = got[i++];
        size_t end = kind == 'S' ? got.size() : got.find('\n', i);
        if (end == std::string::npos)
            end = got.size();
        (kind == 'S' ? report.skip : report.failures) += got.substr(i, end - i) + "\n";
        i = end + (kind == 'S' ? 0 : 1);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report.failures += "the child ended with status " + std::to_string(status) + "\n";
    return report;
}

// Runs `body` in a process whose CLOCK_BOOTTIME runs `boot_ahead_s` seconds ahead of
// CLOCK_MONOTONIC, as after that long suspended.
inline ChildReport in_time_namespace(long boot_ahead_s,
                                     const std::function<void(ChildChecks &)> &body)
{
    return in_child([&](ChildChecks &c) {
        if (unshare(CLONE_NEWTIME) != 0) {
            c.skip(std::string("no time namespaces here: ") + strerror(errno));
            return;
        }
        {
            std::ofstream offsets("/proc/self/timens_offsets");
            offsets << "boottime " << boot_ahead_s << " 0\n";
            offsets.flush();
            if (!c.check(offsets.good(), "cannot set the namespace's boottime offset"))
                return;
        }
        // Only children enter the namespace.
        const pid_t pid = fork();
        if (pid == 0) {
            body(c);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        c.check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
                "the namespace's process ended with status " + std::to_string(status));
    });
}

#define EXPECT_CHILD_OK(report)                                                                    \
    do {                                                                                           \
        const ::helpers::ChildReport r_ = (report);                                                \
        if (!r_.skip.empty() && r_.failures.empty())                                               \
            GTEST_SKIP() << r_.skip;                                                               \
        EXPECT_EQ(r_.failures, "");                                                                \
    } while (0)

} // namespace helpers
