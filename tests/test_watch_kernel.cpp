// Watches on a real kernel's descriptors: an evdev node of a device made through /dev/uinput,
// found by the input lookup; the uevent netlink socket; and a key press while the machine tries
// to suspend, held awake by the watch's wakeup source until its callback has returned, or not
// held at all when the watch says so. Machines without uinput skip these; scripts/vm-test runs
// them on real kernels under qemu-system (PLINTH_REQUIRE_UINPUT), without the sandbox, whose
// /dev/input would hide the kernel's, and with PLINTH_SUSPEND_STATE for the suspend cases.

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <linux/netlink.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plinth.h"
#include "support/evdev.h"
#include "support/helpers.h"
#include "support/sandbox.h"

namespace {

using helpers::clock_ns;
using helpers::eventually;
using helpers::read_file;
using helpers::Zeroed;

constexpr int64_t kMs = 1000000;

// A watch and what its callback saw, the callback being `on_run`.
struct Watched {
    work_watch w = {};
    std::function<void(work_watch *)> on_run;

    Watched() = default;
    Watched(const Watched &) = delete;
    Watched &operator=(const Watched &) = delete;
    // On every way out of a case, a failed assertion's included: a watch still watching is
    // stopped before its record and what its callback reads go.
    ~Watched()
    {
        if (work_queue *q = __atomic_load_n(&w.queue, __ATOMIC_ACQUIRE))
            work_watch_stop(q, &w);
    }
};

void run_watched(work_watch *w)
{
    // `w` is the first member of a Watched.
    reinterpret_cast<Watched *>(w)->on_run(w);
}

class KernelWatch : public ::testing::Test {
  protected:
    void SetUp() override
    {
        REQUIRE_KERNEL_INPUT();
        ASSERT_EQ(work_queue_init(q_.get(), "watcher", WQ_FLAG_WATCH), 0);
        started_ = true;
    }

    void TearDown() override
    {
        if (started_) {
            EXPECT_EQ(work_queue_kill(q_.get(), 1), 0);
        }
        if (ui_ != nullptr)
            libevdev_uinput_destroy(ui_);
        if (dev_ != nullptr)
            libevdev_free(dev_);
        stop_suspend_loop();
    }

    // A keyboard with KEY_POWER alone, as a power button is.
    void make_power_button()
    {
        dev_ = libevdev_new();
        libevdev_set_name(dev_, "plinth power button");
        libevdev_enable_event_type(dev_, EV_KEY);
        libevdev_enable_event_code(dev_, EV_KEY, KEY_POWER, nullptr);
        const int rc = libevdev_uinput_create_from_device(dev_, LIBEVDEV_UINPUT_OPEN_MANAGED, &ui_);
        ASSERT_EQ(rc, 0) << strerror(-rc);
        ASSERT_NE(libevdev_uinput_get_devnode(ui_), nullptr);
    }

    void press(int value)
    {
        ASSERT_EQ(libevdev_uinput_write_event(ui_, EV_KEY, KEY_POWER, value), 0);
        ASSERT_EQ(libevdev_uinput_write_event(ui_, EV_SYN, SYN_REPORT, 0), 0);
    }

    // The node of the power button, found as a service finds it: by its key code.
    int open_power_button()
    {
        char path[64] = "";
        EXPECT_EQ(input_dev_path_by_keycode(EV_KEY, KEY_POWER, path, sizeof(path)), 0);
        EXPECT_STREQ(path, libevdev_uinput_get_devnode(ui_));
        const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
        return fd;
    }

    void stop_suspend_loop()
    {
        if (loop_ <= 0)
            return;
        kill(loop_, SIGTERM); // it stops once a suspend under way has come back
        waitpid(loop_, nullptr, 0);
        if (HasFailure())
            std::cerr << "the suspend loop's log:\n" << read_file(log_);
        loop_ = -1;
    }

    // Starts the loop that suspends the machine whenever nothing holds it (see suspend_loop).
    void start_suspend_loop(const char *state)
    {
        log_ = "/tmp/suspend-loop-" + std::to_string(getpid()) + ".log";
        loop_ = fork();
        ASSERT_GE(loop_, 0);
        if (loop_ == 0) {
            // Each suspend ends 3 s after it began: these cases wait for no deadline, and the
            // kernel refuses a suspend only with an alarm less than 2 s away. After each resume
            // the machine stays up 300 ms: suspending again at once, the loop can freeze a thread
            // just woken before it runs (seen on arm64's suspend-to-idle), and a case whose
            // callback is frozen would not end.
            execl(SUSPEND_LOOP, SUSPEND_LOOP, "/sys/power", state, log_.c_str(), "3", "300",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
    }

    Zeroed<work_queue> q_;
    bool started_ = false;
    libevdev *dev_ = nullptr;
    libevdev_uinput *ui_ = nullptr;
    pid_t loop_ = -1;
    std::string log_;
};

// Reads every event the node holds; the key events' codes and values go to `keys`.
void read_keys(int fd, std::mutex &mu, std::vector<std::pair<int, int>> &keys)
{
    input_event ev[16];
    ssize_t n;
    while ((n = read(fd, ev, sizeof(ev))) > 0) {
        std::lock_guard<std::mutex> g(mu);
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(ev[0]); i++)
            if (ev[i].type == EV_KEY)
                keys.emplace_back(ev[i].code, ev[i].value);
    }
}

// The input lookup finds the node by its key code, a watch on it runs at each press, and its
// callback reads the press and the release, in whole input_event records of this process's ABI.
TEST_F(KernelWatch, AKeyPressIsFoundByItsCodeAndReadByAWatch)
{
    make_power_button();
    const int fd = open_power_button();
    ASSERT_GE(fd, 0);
    std::mutex mu;
    std::vector<std::pair<int, int>> keys;
    std::atomic<int> runs{0};
    Watched key;
    key.on_run = [&](work_watch *w) {
        EXPECT_EQ(w->revents, WORK_WATCH_IN);
        read_keys(w->fd, mu, keys);
        runs++;
    };
    work_watch_init(&key.w, "power", run_watched);
    ASSERT_EQ(work_watch_start(q_.get(), &key.w, fd, WORK_WATCH_IN), 0);
    press(1);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(mu);
        return keys.size() == 1;
    }));
    press(0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(mu);
        return keys.size() == 2;
    }));
    work_watch_stop(q_.get(), &key.w);
    close(fd);
    EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{{KEY_POWER, 1}, {KEY_POWER, 0}}));
    // The release may come while the run that read the press still reads.
    EXPECT_TRUE(runs == 1 || runs == 2) << runs;
}

// A uevent asked of a device through its `uevent` file reaches a watch on the kernel's uevent
// netlink socket, as a charger's plug reaches a power helper.
TEST_F(KernelWatch, AUeventWrittenToADeviceReachesAWatchOnTheNetlinkSocket)
{
    make_power_button();
    const std::string syspath = libevdev_uinput_get_syspath(ui_);
    ASSERT_FALSE(syspath.empty());
    const int sock =
        socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(sock, 0) << strerror(errno);
    sockaddr_nl addr = {};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1; // the kernel's own uevents
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0) << strerror(errno);

    // "change@/devices/virtual/input/inputN", then NUL-separated KEY=value pairs.
    const std::string want = "change@" + syspath.substr(strlen("/sys"));
    std::atomic<bool> seen{false};
    Watched uevents;
    uevents.on_run = [&](work_watch *w) {
        char msg[8192];
        ssize_t n;
        while ((n = recv(w->fd, msg, sizeof(msg) - 1, 0)) > 0) {
            msg[n] = '\0';
            if (want == msg)
                seen = true;
        }
    };
    work_watch_init(&uevents.w, "uevents", run_watched);
    ASSERT_EQ(work_watch_start(q_.get(), &uevents.w, sock, WORK_WATCH_IN), 0);
    {
        const int f = open((syspath + "/uevent").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(f, 0) << strerror(errno);
        ASSERT_EQ(write(f, "change", 6), 6) << strerror(errno);
        close(f);
    }
    EXPECT_TRUE(eventually([&] { return seen.load(); })) << "no " << want;
    work_watch_stop(q_.get(), &uevents.w);
    close(sock);
}

// The kernel's wakeup sources named `name` (an epoll registration's is named after its file) that
// are active now.
int active_wakeup_sources(const std::string &name)
{
    int active = 0;
    DIR *d = opendir("/sys/class/wakeup");
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d)) {
        const std::string dir = std::string("/sys/class/wakeup/") + e->d_name;
        if (e->d_name[0] == '.' || read_file(dir + "/name") != name + "\n")
            continue;
        if (atol(read_file(dir + "/active_time_ms").c_str()) > 0)
            active++;
    }
    closedir(d);
    return active;
}

long suspends()
{
    const std::string s = read_file("/sys/power/suspend_stats/success");
    return s.empty() ? -1 : atol(s.c_str());
}

// What one run of the key's callback saw, on CLOCK_BOOTTIME.
struct KeyRun {
    int64_t start = 0, end = 0;
    int64_t max_step = 0;      // its longest short sleep: seconds if frozen in a suspend
    int64_t count_read_at = 0; // when a read of wakeup_count begun in the run returned
    int sources_active = -1;   // the node's wakeup sources active during the run
    long suspends_at_end = -1;
};

struct SuspendCase {
    const char *label;
    uint32_t choice;
    bool held;
};

class KernelWatchSuspend : public KernelWatch, public ::testing::WithParamInterface<SuspendCase> {};

// A key press while the machine tries to suspend again and again, with a callback that takes
// 2 s. Held (WORK_WATCH_WAKEUP): no suspend begins before the callback returns -- wakeup_count
// blocks until then, and the node's wakeup source is active throughout -- and once it has
// returned the machine suspends. Not held (WORK_WATCH_NO_WAKEUP): the suspend comes at once,
// inside the callback.
TEST_P(KernelWatchSuspend, AKeyPressHoldsTheMachineUntilItsCallbackReturns)
{
    const char *state = getenv("PLINTH_SUSPEND_STATE");
    if (state == nullptr)
        GTEST_SKIP() << "suspends the machine it runs on: run in a guest by scripts/vm-test "
                        "(PLINTH_SUSPEND_STATE)";
    ASSERT_GE(suspends(), 0);
    make_power_button();
    const int fd = open_power_button();
    ASSERT_GE(fd, 0);
    const std::string node = strrchr(libevdev_uinput_get_devnode(ui_), '/') + 1;

    std::mutex mu;
    std::vector<std::pair<int, int>> keys;
    KeyRun run;
    std::atomic<bool> done{false};
    // Written by a thread that may outlive a failed case.
    auto count_read_at = std::make_shared<std::atomic<int64_t>>(0);
    Watched key;
    key.on_run = [&](work_watch *w) {
        read_keys(w->fd, mu, keys);
        run.start = clock_ns(CLOCK_BOOTTIME);
        std::thread([count_read_at] {
            // Blocks while any wakeup source is active.
            (void)read_file("/sys/power/wakeup_count");
            *count_read_at = clock_ns(CLOCK_BOOTTIME);
        }).detach();
        // 2 s, in short sleeps; a sleep that took seconds was frozen in a suspend, which ends
        // the run (the machine, suspending again and again, would give it a moment per resume).
        for (int i = 0; i < 100 && run.max_step < 1000 * kMs; i++) {
            const int64_t t0 = clock_ns(CLOCK_BOOTTIME);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            run.max_step = std::max(run.max_step, clock_ns(CLOCK_BOOTTIME) - t0);
            // Well inside the callback, and long after the source became active.
            if (i == 25)
                run.sources_active = active_wakeup_sources(node);
        }
        run.end = clock_ns(CLOCK_BOOTTIME);
        run.suspends_at_end = suspends();
        if (run.sources_active < 0)
            run.sources_active = active_wakeup_sources(node);
        done = true;
    };
    work_watch_init(&key.w, "power", run_watched);
    ASSERT_EQ(work_watch_start(q_.get(), &key.w, fd, WORK_WATCH_IN | GetParam().choice), 0);
    start_suspend_loop(state);
    // Let the loop begin its attempts, then press while it makes them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    press(1);
    if (!eventually([&] { return done.load(); }, std::chrono::seconds(90))) {
        // The callback still refers to this frame: let the machine stay up, and let it end.
        stop_suspend_loop();
        ASSERT_TRUE(eventually([&] { return done.load(); }, std::chrono::seconds(30)));
        FAIL() << "the callback did not end while the machine suspended";
    }
    ASSERT_TRUE(eventually([&] { return count_read_at->load() != 0; }, std::chrono::seconds(60)))
        << "wakeup_count never returned";
    run.count_read_at = count_read_at->load();
    std::cout << "note: " << GetParam().label << ": longest step " << run.max_step / kMs
              << " ms, wakeup_count read " << (run.count_read_at - run.end) / kMs
              << " ms after the callback's end, " << run.sources_active
              << " wakeup source(s) active\n";
    if (GetParam().held) {
        EXPECT_LT(run.max_step, 1000 * kMs) << "suspended during the callback";
        EXPECT_EQ(run.sources_active, 1) << "the node's wakeup source was not active";
        EXPECT_GE(run.count_read_at, run.end) << "wakeup_count did not block during the callback";
        // Let go of once the worker sleeps again: the machine suspends.
        EXPECT_TRUE(
            eventually([&] { return suspends() > run.suspends_at_end; }, std::chrono::seconds(60)))
            << "no suspend after the callback returned";
        stop_suspend_loop();
    } else {
        stop_suspend_loop();
        EXPECT_GT(run.max_step, 1000 * kMs) << "no suspend came during the callback";
        EXPECT_EQ(run.sources_active, 0);
    }
    work_watch_stop(q_.get(), &key.w);
    close(fd);
    // A suspend releases the keys held down: the release may follow.
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys[0], std::make_pair(KEY_POWER, 1));
}

INSTANTIATE_TEST_SUITE_P(Choices, KernelWatchSuspend,
                         ::testing::Values(SuspendCase{"Held", WORK_WATCH_WAKEUP, true},
                                           SuspendCase{"NotHeld", WORK_WATCH_NO_WAKEUP, false}),
                         [](const ::testing::TestParamInfo<SuspendCase> &c) {
                             return std::string(c.param.label);
                         });

} // namespace
