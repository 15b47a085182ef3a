// A battery service in miniature, on libplinth's C++ interface: one file to copy.
//
// It finds the battery and the mains supply below /sys/class/power_supply by their `type`
// attribute, watches the kernel's uevent socket and reacts to the power_supply subsystem's
// changes alone, and reads the battery's `capacity` and `status` and the mains' `online`:
//  - at once after a burst of uevents (debounced: the first of a burst queues one read a little
//    later, and the others of the burst find it queued);
//  - and on a wake alarm every 60 s on mains, every 10 minutes on battery (a change of period
//    moves the poll with mod_delayed_work), so that the device sleeps between polls and is woken
//    for each.
// The device is held from each uevent until the callback that read it has returned (the watch's
// wakeup source), and then by the alarm set for the debounced read; nothing is held while idle.
// SIGUSR1 dumps its queue and its own state to stdout; SIGTERM (or SIGINT) stops it: the watch
// first (no uevent reaches it any more), then the works, then the queue, which is joined. Its
// members are declared in that order's reverse, so that destroying the service does the same.
//
//   battery-service [--supplies DIR] [--mains-period MS] [--battery-period MS] [--debounce MS]
//
// What it prints, one line each: "found battery <path>", "found mains <path>", then
// "read (<why>): capacity <n>%, <status>, on <mains|battery>, polling every <ms> ms (at <t> ms)"
// for each read, <why> being "start", "uevent" or "poll", and <t> CLOCK_BOOTTIME's milliseconds.
//
// It needs CAP_WAKE_ALARM and CAP_BLOCK_SUSPEND for the alarm and the wakeup source (without them
// the library says so and holds its wake lock instead), and read access to the supplies' sysfs
// files and to a NETLINK_KOBJECT_UEVENT socket.
#include <plinth.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace battery {

// A decimal number of milliseconds in [lo, hi], or -1.
inline long parse_ms(const char *s, long lo, long hi)
{
    if (s == nullptr || *s < '0' || *s > '9')
        return -1;
    errno = 0;
    char *end = nullptr;
    const long v = strtol(s, &end, 10);
    return errno == 0 && *end == '\0' && v >= lo && v <= hi ? v : -1;
}

// A supply's `capacity` as sysfs gives it ("42\n"): 0 to 100, or -1.
inline int parse_capacity(const char *text, size_t len)
{
    int v = 0;
    size_t i = 0;
    for (; i < len && i < 4 && text[i] >= '0' && text[i] <= '9'; i++)
        v = v * 10 + (text[i] - '0');
    if (i == 0 || v > 100 || (i < len && text[i] != '\n'))
        return -1;
    return v;
}

// Whether a uevent datagram is a change of the power_supply subsystem. A kernel uevent is
// "<action>@<devpath>", then NUL-separated KEY=value pairs, ACTION and SUBSYSTEM among them;
// messages of udev's own (they begin "libudev") are not the kernel's and are passed over.
inline bool is_power_supply_change(const char *msg, size_t len)
{
    if (len == 0 || memchr(msg, '@', strnlen(msg, len)) == nullptr)
        return false;
    static const char kAction[] = "ACTION=change";
    static const char kSubsystem[] = "SUBSYSTEM=power_supply";
    bool change = false, power_supply = false;
    for (size_t at = 0; at < len;) {
        const char *field = msg + at;
        const size_t n = strnlen(field, len - at);
        change = change || (n == sizeof(kAction) - 1 && memcmp(field, kAction, n) == 0);
        power_supply =
            power_supply || (n == sizeof(kSubsystem) - 1 && memcmp(field, kSubsystem, n) == 0);
        at += n + 1;
    }
    return change && power_supply;
}

struct options {
    const char *supplies = "/sys/class/power_supply";
    long mains_period_ms = 60 * 1000;
    long battery_period_ms = 10 * 60 * 1000;
    long debounce_ms = 20;
};

// Milliseconds since boot, the time suspended included, as the poll's alarm counts.
inline int64_t boottime_ms()
{
    timespec t;
    clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The first line of a sysfs file below `dir`, without its newline ("" when it cannot be read).
inline std::string read_attr(const std::string &dir, const char *attr)
{
    const int fd = open((dir + attr).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return "";
    std::string s(buf, static_cast<size_t>(n));
    return s.substr(0, s.find('\n'));
}

// Keeps every uevent but a "change@..." off the socket, in the kernel: a device added or removed
// never makes it ready, and so never wakes the device through the watch's wakeup source. That
// matters: a suspend to RAM takes the other CPUs down and up again, and on x86 each CPU's msr,
// cpuid and machinecheck devices are removed and added with their uevents, which would abort every
// suspend (seen in the amd64 guest: five uevents per attempt). A classic BPF program: the first 7
// bytes of the datagram, big-endian, against "change@".
inline bool only_changes(int sock)
{
    static sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x6368616e, 0, 5), // "chan"
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x6765, 0, 3), // "ge"
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, '@', 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff), // the whole datagram
        BPF_STMT(BPF_RET | BPF_K, 0),          // dropped
    };
    sock_fprog prog = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
    return setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) == 0;
}

class service {
  public:
    explicit service(const options &o) : o_(o) {}
    service(const service &) = delete;
    service &operator=(const service &) = delete;
    ~service() { stop(); }

    // Finds the supplies, opens the uevent socket, watches it, and reads once. False, with a
    // line on stderr, when any of it cannot be done.
    bool start()
    {
        if (!queue_.valid()) {
            std::fprintf(stderr, "battery-service: no worker (error %d)\n", queue_.error());
            return false;
        }
        const auto battery = plinth::find_device(o_.supplies, "type", "Battery");
        const auto mains = plinth::find_device(o_.supplies, "type", "Mains");
        if (!battery) {
            std::fprintf(stderr, "battery-service: no battery below %s\n", o_.supplies);
            return false;
        }
        battery_ = battery->c_str();
        std::printf("found battery %s\n", battery_.c_str());
        if (mains) {
            mains_ = mains->c_str();
            std::printf("found mains %s\n", mains_.c_str());
        }
        std::fflush(stdout);
        sock_ =
            socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
        sockaddr_nl addr = {};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = 1; // the kernel's own uevents
        if (sock_ < 0 || !only_changes(sock_) ||
            bind(sock_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            std::fprintf(stderr, "battery-service: no uevent socket: %s\n", strerror(errno));
            return false;
        }
        if (uevents_.start(queue_, sock_) != plinth::watch_result::ok) {
            std::fprintf(stderr, "battery-service: cannot watch the uevent socket\n");
            return false;
        }
        read_why_ = "start";
        return queue_.schedule(read_) == plinth::schedule_result::ok;
    }

    // The order a service stops in: no uevent reaches the watch once its stop has returned, no
    // read or poll runs once their cancels have, and the queue's worker is then joined.
    void stop()
    {
        uevents_.stop();
        queue_.cancel_sync(read_);
        queue_.cancel_sync(poll_);
        queue_.kill(true);
        if (sock_ >= 0)
            close(sock_);
        sock_ = -1;
    }

    // The queue's dump, then the service's own state, to `fd`.
    void dump(int fd)
    {
        std::fflush(stdout);
        (void)queue_.dump(fd);
        std::lock_guard<std::mutex> g(state_lock_);
        dprintf(fd,
                "battery service:\n  capacity: %d%%\n  status: %s\n  on: %s\n  poll: every %ld "
                "ms\n  reads: %d (%d after uevents)\n  uevents: %d power_supply of %d\n",
                capacity_, status_.c_str(), on_mains_ ? "mains" : "battery", period_ms_, reads_,
                uevent_reads_, supply_uevents_.load(), uevents_seen_.load());
    }

  private:
    // On the worker, the device held by the socket's wakeup source until it returns: reads every
    // datagram there is, and queues one read for a burst of power_supply changes.
    void on_uevent(plinth::watch_ref ready) noexcept
    {
        if (ready.broken()) {
            std::fprintf(stderr, "battery-service: the uevent socket failed\n");
            ready.stop();
            return;
        }
        char msg[8192];
        bool changed = false;
        ssize_t n;
        while ((n = recv(ready.fd(), msg, sizeof(msg), 0)) > 0) {
            uevents_seen_++;
            if (is_power_supply_change(msg, static_cast<size_t>(n))) {
                supply_uevents_++;
                changed = true;
            }
        }
        // The socket overran (a storm of uevents): what was lost may have been a supply's, so
        // read them all the same.
        if (n < 0 && errno == ENOBUFS)
            changed = true;
        // Queued once for a burst: the uevents after the first find it delayed, and it keeps its
        // deadline. On a wake-alarm queue the alarm holds the device until it runs.
        if (changed && queue_.schedule(read_, std::chrono::milliseconds(o_.debounce_ms)) ==
                           plinth::schedule_result::ok)
            read_why_ = "uevent";
    }

    // The debounced read, and the poll: each reads the supplies.
    void read(plinth::work_ref) noexcept { read_supplies(read_why_); }
    void poll(plinth::work_ref) noexcept { read_supplies("poll"); }

    // Reads the supplies, and polls again one period from now: the period the supply now asks.
    void read_supplies(const char *why) noexcept
    {
        const std::string cap = read_attr(battery_, "capacity");
        const std::string status = read_attr(battery_, "status");
        const bool on_mains = !mains_.empty() && read_attr(mains_, "online") == "1";
        const long period = on_mains ? o_.mains_period_ms : o_.battery_period_ms;
        // The poll moves before the line is printed: whoever reads the line and then asks for a
        // dump finds the poll where the line says.
        (void)queue_.mod_delayed(poll_, std::chrono::milliseconds(period));
        {
            std::lock_guard<std::mutex> g(state_lock_);
            capacity_ = parse_capacity(cap.data(), cap.size());
            status_ = status.empty() ? "Unknown" : status;
            on_mains_ = on_mains;
            period_ms_ = period;
            reads_++;
            uevent_reads_ += std::strcmp(why, "uevent") == 0 ? 1 : 0;
            std::printf("read (%s): capacity %d%%, %s, on %s, polling every %ld ms (at %lld ms)\n",
                        why, capacity_, status_.c_str(), on_mains ? "mains" : "battery", period,
                        static_cast<long long>(boottime_ms()));
        }
        std::fflush(stdout);
    }

    const options o_;
    std::string battery_, mains_;
    int sock_ = -1;
    const char *read_why_ = "start"; // what queued the debounced read: the worker's, but at start
    // What the last read found, for the dump: written by the worker, read by the dump's thread.
    std::mutex state_lock_;
    int capacity_ = -1;
    std::string status_ = "Unknown";
    bool on_mains_ = false;
    long period_ms_ = 0;
    int reads_ = 0, uevent_reads_ = 0;
    std::atomic<int> supply_uevents_{0}, uevents_seen_{0}; // the worker's, read by the dump
    // The member functions come first, then the queue, then its works and its watch: members are
    // destroyed in reverse order, so the watch stops and the works are cancelled before the
    // queue goes.
    plinth::queue queue_{"battery", WQ_FLAG_WAKE_ALARM | WQ_FLAG_WAKE_LOCK};
    plinth::member_work<&service::read> read_{"read", this};
    plinth::member_work<&service::poll> poll_{"poll", this};
    plinth::member_watch<&service::on_uevent> uevents_{"uevents", this};
};

} // namespace battery

#ifndef BATTERY_SERVICE_NO_MAIN
int main(int argc, char **argv)
{
    battery::options o;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        long *ms = arg == "--mains-period"     ? &o.mains_period_ms
                   : arg == "--battery-period" ? &o.battery_period_ms
                   : arg == "--debounce"       ? &o.debounce_ms
                                               : nullptr;
        if (arg == "--supplies" && value != nullptr) {
            o.supplies = value;
            i++;
        } else if (ms != nullptr && (*ms = battery::parse_ms(value, 10, 24L * 3600 * 1000)) > 0) {
            i++;
        } else {
            std::fprintf(stderr,
                         "usage: battery-service [--supplies DIR] [--mains-period MS] "
                         "[--battery-period MS] [--debounce MS]\n(each MS from 10 to 86400000)\n");
            return 2;
        }
    }
    // The signals it waits for, blocked in this thread (the library's workers block them too),
    // so that sigwait takes each.
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1})
        sigaddset(&wanted, sig);
    pthread_sigmask(SIG_BLOCK, &wanted, nullptr);

    battery::service s(o);
    if (!s.start())
        return 1;
    for (int sig = 0; sigwait(&wanted, &sig) == 0 && sig == SIGUSR1;)
        s.dump(STDOUT_FILENO);
    s.stop();
    std::printf("stopped\n");
    return 0;
}
#endif
