// Suspends the machine whenever nothing holds it awake, the way Android's suspend service does,
// for the tests that need real suspends (on a guest kernel under scripts/vm-test, never on a
// machine of one's own).
//
//   suspend_loop POWER_DIR STATE LOG [GUARD_SECONDS [PAUSE_MS]]
//
// POWER_DIR is the kernel's /sys/power; STATE what to write to its `state` ("mem" for S3 on
// amd64, "freeze" for suspend-to-idle on arm64). Again and again: read `wakeup_count`, which
// blocks while any wakeup source is active; write the same number back, which the kernel refuses
// if a wakeup event came in meanwhile; then write STATE, which returns after the resume (or fails
// at once, EBUSY when an alarm is due within 2 s). An alarm of its own, a few seconds ahead of
// every attempt (GUARD_SECONDS, 12 by default), makes sure the machine always comes back; after a
// resume it waits PAUSE_MS (0 by default) before it tries again. One line per attempt goes to LOG:
// "suspended|refused <boottime ns before> <boottime ns after> <errno>".
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <string>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

// SIGTERM asks the loop to stop once the suspend under way, if any, has come back. A SIGKILL
// during a suspend would take the loop's own alarm with it and leave the machine suspended with
// nothing to wake it.
volatile sig_atomic_t stop = 0;

void on_term(int)
{
    stop = 1;
}

// Far enough that a deadline the machine was not woken for shows as seconds late.
constexpr time_t kGuardSeconds = 12;

int64_t boottime_ns()
{
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 6) {
        fprintf(stderr, "usage: suspend_loop POWER_DIR STATE LOG [GUARD_SECONDS [PAUSE_MS]]\n");
        return 2;
    }
    const time_t guard_s = argc >= 5 ? static_cast<time_t>(atol(argv[4])) : kGuardSeconds;
    const useconds_t pause_us = argc == 6 ? static_cast<useconds_t>(atol(argv[5])) * 1000 : 0;
    struct sigaction term = {};
    term.sa_handler = on_term;
    sigaction(SIGTERM, &term, nullptr);
    // Ends with the test that started it, however that ends: a loop left running after a case
    // crashed would freeze every case after it between two suspends. A parent already gone left
    // it to init.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() == 1)
        return 1;
    const std::string dir = argv[1];
    const std::string state = argv[2];
    FILE *log = fopen(argv[3], "a");
    const int guard = timerfd_create(CLOCK_BOOTTIME_ALARM, TFD_CLOEXEC);
    if (log == nullptr || guard < 0) {
        fprintf(stderr, "suspend_loop: %s\n", strerror(errno));
        return 1;
    }
    while (!stop) {
        char count[32];
        int fd = open((dir + "/wakeup_count").c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd < 0 ? -1 : read(fd, count, sizeof(count));
        const int read_err = errno;
        if (fd >= 0)
            close(fd);
        // The kernel ends a blocked read with EINTR whenever it finds a signal pending (the
        // freezer's own included) or a wakeup event still in progress as it stops waiting, as
        // Android's suspend service sees too: read again.
        if (n < 0 && read_err == EINTR) {
            if (stop)
                break;
            usleep(1000);
            continue;
        }
        if (n <= 0) {
            fprintf(stderr, "suspend_loop: cannot read wakeup_count: %s\n", strerror(read_err));
            return 1;
        }
        fd = open((dir + "/wakeup_count").c_str(), O_WRONLY | O_CLOEXEC);
        const bool saved = fd >= 0 && write(fd, count, static_cast<size_t>(n)) == n;
        if (fd >= 0)
            close(fd);
        if (!saved) {
            usleep(50000); // a wakeup event came in between: try again
            continue;
        }
        const itimerspec ahead = {{0, 0}, {guard_s, 0}};
        timerfd_settime(guard, 0, &ahead, nullptr);
        const int64_t before = boottime_ns();
        fd = open((dir + "/state").c_str(), O_WRONLY | O_CLOEXEC);
        const bool slept =
            fd >= 0 && write(fd, state.data(), state.size()) == static_cast<ssize_t>(state.size());
        const int err = slept ? 0 : errno;
        if (fd >= 0)
            close(fd);
        fprintf(log, "%s %lld %lld %d\n", slept ? "suspended" : "refused",
                static_cast<long long>(before), static_cast<long long>(boottime_ns()), err);
        fflush(log);
        if (!slept)
            usleep(200000);
        else if (pause_us != 0)
            usleep(pause_us);
    }
    return 0;
}
