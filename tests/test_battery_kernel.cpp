// The battery service of examples/battery_service.cpp against the kernel's own power-supply
// driver for tests, test_power (built into the guests' kernels): a mains adapter, a USB supply
// and a battery, each changed by a write to one of the driver's module parameters, which sends
// the supply's `change` uevent as a charger being plugged in does. The service runs as a
// process of its own, as on a device; its lines are its contract.
//
// Where the driver is not there (the hosts), the cases skip with the reason, unless
// PLINTH_REQUIRE_TEST_POWER is set (scripts/vm-test sets it on its own kernels).

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/helpers.h"
#include "support/sandbox.h"

extern char **environ;

using helpers::clock_ns;
using helpers::read_file;

namespace {

constexpr char kSupplies[] = "/sys/class/power_supply";
constexpr char kParameters[] = "/sys/module/test_power/parameters/";

#define REQUIRE_TEST_POWER()                                                                       \
    do {                                                                                           \
        struct stat st_;                                                                           \
        if (stat("/sys/class/power_supply/test_battery", &st_) != 0) {                             \
            if (getenv("PLINTH_REQUIRE_TEST_POWER") != nullptr)                                    \
                FAIL() << "test_power should be here (PLINTH_REQUIRE_TEST_POWER): no "             \
                          "/sys/class/power_supply/test_battery";                                  \
            GTEST_SKIP() << "no test_power driver here (/sys/class/power_supply/test_battery): "   \
                            "its cases run in the guests of scripts/vm-test";                      \
        }                                                                                          \
    } while (0)

// Writes one of test_power's parameters: the driver changes the supply and sends its uevent.
void set_parameter(const char *name, const std::string &value)
{
    const int fd = open((std::string(kParameters) + name).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
    EXPECT_EQ(write(fd, value.data(), value.size()), static_cast<ssize_t>(value.size()))
        << name << ": " << strerror(errno);
    close(fd);
}

using Clock = std::chrono::steady_clock;

// The service as a child process: its standard output read line by line, SIGTERM and a wait for
// it on every way out of a case.
class Service {
  public:
    explicit Service(const std::vector<std::string> &args)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        std::vector<char *> argv{const_cast<char *>(BATTERY_SERVICE)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, BATTERY_SERVICE, &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        out_ = p[0];
    }
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;
    ~Service()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            (void)wait_exit();
        }
        if (out_ >= 0)
            close(out_);
    }

    bool started() const { return pid_ > 0 && out_ >= 0; }

    // The first line from now on that begins with `prefix`, or "" when none comes within
    // `limit` (generous: it only catches a service that never says it). A read's line ends with
    // the time the service read at, " (at <ms> ms)": that is taken off and kept (read_time()).
    std::string line_starting(const std::string &prefix,
                              std::chrono::seconds limit = std::chrono::seconds(60))
    {
        std::string line = raw_line_starting(prefix, limit);
        const size_t at = line.rfind(" (at ");
        if (line.rfind("read (", 0) == 0 && at != std::string::npos) {
            read_time_ = atoll(line.c_str() + at + 5);
            line.erase(at);
        }
        return line;
    }

    // CLOCK_BOOTTIME's milliseconds when the service made the read line last returned.
    int64_t read_time() const { return read_time_; }

  private:
    std::string raw_line_starting(const std::string &prefix, std::chrono::seconds limit)
    {
        const auto end = Clock::now() + limit;
        for (;;) {
            for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                seen_ += line + "\n";
                if (line.rfind(prefix, 0) == 0)
                    return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd pfd = {out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof(chunk));
            if (n <= 0)
                return "";
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

  public:
    void signal(int sig) const { kill(pid_, sig); }

    // The exit status once it has ended (128 + the signal for a signal), within 30 s, else -1.
    int wait_exit()
    {
        for (int waited = 0; waited < 3000; waited++) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            usleep(10000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }

    // Everything it printed so far.
    const std::string &seen() const { return seen_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_, seen_;
    int64_t read_time_ = 0;
};

class KernelBattery : public ::testing::Test {
  protected:
    void SetUp() override
    {
        REQUIRE_TEST_POWER();
        // Every case starts on mains, the battery at 50% and discharging (the driver's own
        // defaults).
        set_parameter("ac_online", "on");
        set_parameter("battery_capacity", "50");
        set_parameter("battery_status", "discharging");
    }
    void TearDown() override
    {
        if (!IsSkipped()) {
            set_parameter("ac_online", "on");
            set_parameter("battery_capacity", "50");
            set_parameter("battery_status", "discharging");
        }
    }
};

// It finds the driver's battery and mains by their `type` ("Battery", "Mains"; the USB supply
// is neither), reads them as it starts, and stops on SIGTERM.
TEST_F(KernelBattery, FindsTheDriversSuppliesAndStopsOnSigterm)
{
    Service s({"--mains-period", "600000", "--battery-period", "600000"});
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.line_starting("found battery "),
              std::string("found battery ") + kSupplies + "/test_battery/");
    EXPECT_EQ(s.line_starting("found mains "),
              std::string("found mains ") + kSupplies + "/test_ac/");
    EXPECT_EQ(s.line_starting("read (start): "),
              "read (start): capacity 50%, Discharging, on mains, polling every 600000 ms")
        << s.seen();
    s.signal(SIGTERM);
    EXPECT_EQ(s.line_starting("stopped"), "stopped") << s.seen();
    EXPECT_EQ(s.wait_exit(), 0);
}

// A capacity the driver reports is read through the supply's uevent, not a poll: the polls are
// ten minutes apart. A burst of changes is read once or twice, never once per change.
TEST_F(KernelBattery, ACapacityChangeIsReadThroughItsUevent)
{
    Service s({"--mains-period", "600000", "--battery-period", "600000"});
    ASSERT_TRUE(s.started());
    ASSERT_NE(s.line_starting("read (start): "), "") << s.seen();
    const auto written = Clock::now();
    set_parameter("battery_capacity", "42");
    const std::string line = s.line_starting("read (");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - written);
    EXPECT_EQ(line, "read (uevent): capacity 42%, Discharging, on mains, polling every 600000 ms")
        << s.seen();
    printf("note: capacity written to the service's read of it: %lld ms\n",
           static_cast<long long>(took.count()));

    // Five changes in a row: each sends a uevent, and the burst is debounced into the reads
    // that the last change ends with 45%.
    for (int c = 41; c <= 45; c++)
        set_parameter("battery_capacity", std::to_string(c));
    int reads = 0;
    for (std::string l; (l = s.line_starting("read (")) != "";) {
        reads++;
        EXPECT_EQ(l.rfind("read (uevent): ", 0), 0u) << l;
        if (l.find("capacity 45%") != std::string::npos)
            break;
    }
    EXPECT_GE(reads, 1);
    EXPECT_LT(reads, 5) << "one read per uevent: the burst was not debounced\n" << s.seen();
}

// Unplugged, the service polls at the battery's period; its dump (SIGUSR1) shows the new period
// and the poll moved to it. Plugged in again, the mains' period is back.
TEST_F(KernelBattery, UnpluggingSwitchesThePeriodAndTheDumpShowsIt)
{
    Service s({"--mains-period", "60000", "--battery-period", "600000"});
    ASSERT_TRUE(s.started());
    ASSERT_NE(s.line_starting("read (start): "), "") << s.seen();
    set_parameter("ac_online", "off");
    EXPECT_EQ(s.line_starting("read ("),
              "read (uevent): capacity 50%, Discharging, on battery, polling every 600000 ms")
        << s.seen();
    s.signal(SIGUSR1);
    EXPECT_EQ(s.line_starting("  poll: "), "  poll: every 600000 ms") << s.seen();
    // The queue's own dump came first: the poll waits on its alarm, ten minutes away.
    const std::string &dump = s.seen();
    const size_t poll_at = dump.rfind("    'poll', due in ");
    ASSERT_NE(poll_at, std::string::npos) << dump;
    const long due = atol(dump.c_str() + poll_at + strlen("    'poll', due in "));
    EXPECT_GT(due, 60000) << dump;
    EXPECT_LE(due, 600000) << dump;
    EXPECT_NE(dump.find("  sleeps on: a wake alarm\n"), std::string::npos) << dump;
    set_parameter("ac_online", "on");
    EXPECT_EQ(s.line_starting("read ("),
              "read (uevent): capacity 50%, Discharging, on mains, polling every 60000 ms")
        << s.seen();
}

// The kernel's wakeup sources, for a failure's report: one line each, with `fields` of
// /sys/class/wakeup/<source>/, those active now alone when `active_only`.
std::string wakeup_sources(std::initializer_list<const char *> fields, bool active_only)
{
    std::string out;
    if (DIR *d = opendir("/sys/class/wakeup")) {
        while (dirent *e = readdir(d)) {
            const std::string dir = std::string("/sys/class/wakeup/") + e->d_name + "/";
            if (e->d_name[0] == '.' ||
                (active_only && atol(read_file(dir + "active_time_ms").c_str()) <= 0))
                continue;
            out += " ";
            for (const char *f : fields) {
                const std::string v = read_file(dir + f);
                out += " " + v.substr(0, v.find('\n'));
            }
            out += "\n";
        }
        closedir(d);
    }
    return out.empty() ? "  none\n" : out;
}

// A clock that counts the time suspended, as the service's alarm does.
int64_t boottime_ms()
{
    return clock_ns(CLOCK_BOOTTIME) / 1000000;
}

// How many times the kernel has suspended and resumed.
long suspends()
{
    const std::string n = read_file(sandbox::kernel_power_dir() + "/suspend_stats/success");
    return n.empty() ? -1 : atol(n.c_str());
}

// The service with a loop that suspends the machine whenever nothing holds it, as Android's
// suspend service does: it sleeps between polls and is woken by its alarm for each, on time (a
// poll whose alarm did not wake the machine waits for the loop's own alarm, 12 s after the
// suspend began, and comes about 10 s late; a run after a resume comes at most 6 s late,
// whatever the load, as in the Suspend cases). A capacity change made while the loop suspends
// again and again is read through its uevent before the machine suspends again: the socket's
// wakeup source holds it until the callback has returned, and the debounced read's alarm, a
// moment ahead, until the read.
TEST_F(KernelBattery, TheMachineSleepsBetweenPollsAndAUeventIsReadBeforeItSleepsAgain)
{
    const char *state = getenv("PLINTH_SUSPEND_STATE");
    if (state == nullptr)
        GTEST_SKIP() << "suspends the machine it runs on: run in a guest by scripts/vm-test "
                        "(PLINTH_SUSPEND_STATE)";
    REQUIRE_SANDBOX();
    ASSERT_GE(suspends(), 0);
    constexpr int64_t kPeriodMs = 4000, kLateLimitMs = 6000;
    const std::string log = "/tmp/suspend-loop-" + std::to_string(getpid()) + ".log";
    // The polls' and the read's times; then the loop's own account of its suspends.
    std::vector<int64_t> polls;
    int64_t written = 0, read_at = 0;
    std::string held;
    std::string uevent_line;
    {
        const long idle = suspends();
        const pid_t loop = fork();
        ASSERT_GE(loop, 0);
        if (loop == 0) {
            // 300 ms up after each resume: a loop that suspends again at once can freeze a
            // thread just woken (seen on arm64's suspend-to-idle).
            execl(SUSPEND_LOOP, SUSPEND_LOOP, sandbox::kernel_power_dir().c_str(), state,
                  log.c_str(), "12", "300", static_cast<char *>(nullptr));
            _exit(127);
        }
        struct LoopStop {
            pid_t pid;
            ~LoopStop()
            {
                kill(pid, SIGTERM); // it stops once a suspend under way has come back
                waitpid(pid, nullptr, 0);
            }
        } stop_loop{loop};
        // The loop must be seen to suspend the machine, or a case that finds no suspend proves
        // nothing.
        for (int waited = 0; waited < 600 && suspends() <= idle; waited++)
            usleep(100000);
        ASSERT_GT(suspends(), idle) << "the loop never suspended the machine:\n" << read_file(log);
        // The floor, in this boot: a bare wake alarm one period ahead, the loop suspending. Under
        // emulation the RTC wakes on whole seconds, so this is the lateness no poll can beat.
        {
            const int alarm = timerfd_create(CLOCK_BOOTTIME_ALARM, TFD_CLOEXEC);
            ASSERT_GE(alarm, 0) << strerror(errno);
            const int64_t armed = boottime_ms();
            const itimerspec ahead = {{0, 0}, {kPeriodMs / 1000, 0}};
            ASSERT_EQ(timerfd_settime(alarm, 0, &ahead, nullptr), 0);
            uint64_t expiries = 0;
            EXPECT_EQ(read(alarm, &expiries, sizeof(expiries)),
                      static_cast<ssize_t>(sizeof(expiries)));
            printf("note: a bare wake alarm %lld ms ahead came %lld ms late\n",
                   static_cast<long long>(kPeriodMs),
                   static_cast<long long>(boottime_ms() - armed - kPeriodMs));
            close(alarm);
        }

        Service s({"--mains-period", std::to_string(kPeriodMs), "--battery-period", "600000"});
        ASSERT_TRUE(s.started());
        // Each read's time is the service's own: this process may see the line only after
        // the machine has suspended again.
        ASSERT_NE(s.line_starting("read (start): ", std::chrono::seconds(90)), "") << s.seen();
        polls.push_back(s.read_time());
        for (int i = 0; i < 3; i++) {
            const std::string line = s.line_starting("read (", std::chrono::seconds(90));
            polls.push_back(s.read_time());
            EXPECT_EQ(line.rfind("read (poll): ", 0), 0u) << line << "\n" << s.seen();
        }
        held = wakeup_sources({"name"}, true);
        // Written while the loop suspends whenever it can.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        written = boottime_ms();
        set_parameter("battery_capacity", "33");
        // A poll may come first, the machine woken for it as the write was made; the read the
        // uevent queued follows it.
        uevent_line = s.line_starting("read (uevent): ", std::chrono::seconds(90));
        read_at = s.read_time();
        EXPECT_EQ(uevent_line,
                  "read (uevent): capacity 33%, Discharging, on mains, polling every 4000 ms")
            << s.seen();
    }
    // "suspended|refused <boottime ns before> <boottime ns after> <errno>", one per attempt.
    std::vector<int64_t> suspended_at;
    std::istringstream lines(read_file(log));
    for (std::string what; lines >> what;) {
        long long before_ns = 0, after_ns = 0;
        int err = 0;
        lines >> before_ns >> after_ns >> err;
        if (what == "suspended")
            suspended_at.push_back(before_ns / 1000000);
    }
    const auto suspended_between = [&](int64_t from, int64_t to) {
        for (int64_t t : suspended_at)
            if (t >= from && t <= to)
                return true;
        return false;
    };
    for (size_t i = 1; i < polls.size(); i++) {
        const int64_t gap = polls[i] - polls[i - 1];
        printf("note: poll %zu came %lld ms after the read before it\n", i,
               static_cast<long long>(gap));
        EXPECT_TRUE(suspended_between(polls[i - 1], polls[i])) << "no suspend before poll " << i;
        EXPECT_LT(gap - kPeriodMs, kLateLimitMs) << "poll " << i << " was not woken for";
    }
    printf("note: capacity written to its read, the loop suspending: %lld ms\n",
           static_cast<long long>(read_at - written));
    EXPECT_FALSE(suspended_between(written, read_at))
        << "the machine suspended between the uevent and its read";
    if (HasFailure()) {
        std::cerr << "the suspend loop's log:\n" << read_file(log);
        std::cerr << "wakeup sources active after the polls:\n" << held;
        std::cerr << "the kernel's wakeup sources (name, active count, event count, wakeup count, "
                     "active ms, total ms):\n"
                  << wakeup_sources({"name", "active_count", "event_count", "wakeup_count",
                                     "active_time_ms", "total_time_ms"},
                                    false);
    }
}

} // namespace
