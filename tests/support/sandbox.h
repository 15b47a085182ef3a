// The kernel files the library talks to, served for real at their fixed paths.
//
// Before any thread starts, the test process enters a private mount namespace and mounts two
// FUSE file systems of its own, served by two threads of the process:
//  - one on libfuse's high-level API (sandbox_sys_fs.cpp), whose folders are bound over
//    /sys/power (wake_lock, wake_unlock) and /sys/class/input (each input node's capability
//    files), and which serves any other tree a case builds below root();
//  - one on the low-level API (sandbox_input_fs.cpp), bound over /dev/input after a fresh tmpfs
//    is put on /dev with the device nodes a process needs bound back: there an EVIOCGBIT can be
//    answered with as many bytes as evdev copies.
// Both serve one file tree (sandbox_tree.cpp) and record every open, read, write, ioctl and
// release in it, and each request can be told to fail. The wake-lock files follow the kernel's
// rules, or pass each write on to the kernel's own files where the kernel has them
// (sandbox_wake_locks.cpp). A watcher process (sandbox_watcher.cpp) aborts both connections when
// the test process ends, so that no thread of it waits for ever on a server that is gone. The
// namespace and the mounts: sandbox.cpp; what the parts share: sandbox_internal.h.
//
// Where the namespace or FUSE cannot be had (not root, no /dev/fuse), available() is false and
// the tests that need it skip with the reason, unless required() says it must work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <linux/input.h>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace sandbox {

// Enters the namespace and mounts everything. Must run before any thread is started.
void enter();
void leave();
bool available();
const std::string &why_unavailable();

// The FUSE connection's number under /sys/fs/fuse/connections, and the watcher process that
// aborts it when this process ends (-1 when there is none).
int connection();
pid_t watcher();

// Whether the sandbox must work here: PLINTH_REQUIRE_SANDBOX is set (scripts/check sets it where
// it runs as root with /dev/fuse), and then a sandbox that cannot start fails its cases.
bool required();

#define REQUIRE_SANDBOX()                                                                          \
    do {                                                                                           \
        if (!::sandbox::available()) {                                                             \
            if (::sandbox::required())                                                             \
                FAIL() << "the kernel-file sandbox should work here (PLINTH_REQUIRE_SANDBOX) but " \
                          "did not start: "                                                        \
                       << ::sandbox::why_unavailable();                                            \
            GTEST_SKIP() << "needs the kernel-file sandbox: " << ::sandbox::why_unavailable();     \
        }                                                                                          \
    } while (0)

// Whether an EVIOCGBIT on a sandbox node reaches the file system (qemu-user, for one, answers
// requests it does not know itself).
bool evdev_ioctl_reaches();

#define REQUIRE_EVDEV_IOCTL()                                                                      \
    do {                                                                                           \
        REQUIRE_SANDBOX();                                                                         \
        if (!::sandbox::evdev_ioctl_reaches())                                                     \
            GTEST_SKIP() << "EVIOCGBIT does not reach the sandbox's file system here (an "         \
                            "emulator that does not pass the request through)";                    \
    } while (0)

enum class Op { Open, Read, Write, Ioctl, Release };

// One request as the file system saw it. `file` is the path inside the sandbox, such as
// "power/wake_lock" or "input/event3"; `data` holds a write's exact bytes; `result` is what the
// file system answered (a byte count, 0, or a negated errno).
struct Event {
    Op op;
    std::string file;
    std::string data;
    unsigned cmd;
    long result;
    // For a read, write or ioctl: whether the caller's descriptor of `file` was close-on-exec
    // then, as /proc shows it (Cloexec::Unknown when no descriptor of the caller names `file`).
    enum class Cloexec { Unknown, No, Yes } cloexec = Cloexec::Unknown;
    // For a read, write or ioctl: the thread that made it.
    pid_t tid = 0;
};

// Forgets every event, fault and input node, and every held wake lock.
void reset();
std::vector<Event> events();
std::vector<Event> events(Op op, const std::string &file);
// Writes of `file` in order, as strings.
std::vector<std::string> writes(const std::string &file);

// Wake locks the file system holds now, taken and let go as the kernel's own wake-lock files do
// (the name ends at the first blank, a tail must be a timeout in ns, an empty name is refused, a
// timeout lets go by itself, locks are not counted). Reading /sys/power/wake_lock lists them
// too, as on the kernel; each is backed by a real kernel wakeup source.
std::set<std::string> held_wake_locks();

// Whether the kernel's own wake-lock files answer instead: on a kernel that has them
// (CONFIG_PM_WAKELOCKS, as Android's), the sandbox passes each write of its wake_lock and
// wake_unlock on to the kernel's, after its own faults, and answers what the kernel answered;
// held_wake_locks() and a read of wake_lock show what the kernel holds, and reset() lets go of
// all of it. The kernel remembers every name it took, across processes: a release of a name
// "never taken" needs a name no earlier process used. PLINTH_SANDBOX_IMITATE keeps the imitation
// even there; PLINTH_REQUIRE_KERNEL_WAKE_LOCKS makes a kernel without the files fail the sandbox.
bool kernel_wake_locks();

// The descriptors behind those wakeup sources, which belong to the sandbox, not to the library.
std::set<int> own_descriptors();

// Whether the file system's tracing/trace_marker stands at /sys/kernel/tracing/trace_marker (bound
// over the kernel's tracefs folder, which must exist), so that every line a process writes there
// is an event, with the thread that wrote it.
bool trace_marker();
std::string why_no_trace_marker();
inline constexpr char kTraceMarker[] = "tracing/trace_marker";

// Where the kernel's own /sys/power stays reachable (its `state` and `wakeup_count`).
const std::string &kernel_power_dir();

// Faults. `file` is a path inside the sandbox ("power/wake_lock", "input/event1", ...).
void fail_open(const std::string &file, int err);
void fail_write(const std::string &file, int err);
// Accept at most `bytes` of each write of `file`.
void short_write(const std::string &file, size_t bytes);

// Input nodes under /dev/input. Each event node answers EVIOCGBIT(type, 96) with the bytes set
// for that type (as many as evdev copies for it), or ENOTTY when `ioctl_error` is set. Unless
// `capabilities` is false, /sys/class/input/<node>/device/capabilities/ publishes the same
// bitmaps, as sysfs does ("class-input/<node>/device/capabilities/key" inside the sandbox).
struct InputNode {
    std::string name;
    bool directory = false;
    int open_error = 0;
    int ioctl_error = 0;
    std::map<int, std::vector<uint8_t>> bits; // event type -> bitmap bytes
    bool capabilities = true;
};
void add_input_node(const InputNode &node);
// Sets bit `code` of type `type` on the named node (adding the node if needed).
void set_input_bit(const std::string &name, int type, int code);

// The capability files sysfs publishes for an input node, as the kernel writes them.
inline constexpr std::pair<unsigned, const char *> kCapabilityFiles[] = {
    {0, "ev"},     {EV_KEY, "key"}, {EV_REL, "rel"}, {EV_ABS, "abs"}, {EV_MSC, "msc"},
    {EV_SW, "sw"}, {EV_LED, "led"}, {EV_SND, "snd"}, {EV_FF, "ff"},
};
// What such a file holds for an EVIOCGBIT answer of these bytes, as this process reads it: words
// of its own `unsigned long` in hex, most significant first, blank-separated, leading zero words
// left out, "0" when all are zero, and a newline.
std::string capability_text(const std::vector<uint8_t> &answer);

struct Counts {
    int opens = 0;
    int ioctls = 0;
    int releases = 0;
};
Counts counts(const std::string &file);

// Takes /dev/input away (unmounts and removes it) and puts it back.
void remove_dev_input();
void restore_dev_input();

// Any other tree, for lookups that take a directory: files and folders below the file system's
// own mount point, which root() names ("<root>/sys/class/x/dev0/type", ...).
const std::string &root();
void add_dir(const std::string &file);
void add_file(const std::string &file, const std::string &content);
void fail_read(const std::string &file, int err);
// Listed by its folder but gone by the time it is looked up, like a device unplugged mid-scan.
void vanish(const std::string &file);
// There to be opened, but not listed by its folder.
void hide(const std::string &file);

// Runs `fn` in the file system's server at each write of `file`, before the write is handled
// (passed on to the kernel's own files, where they answer) and answered: the writer waits in its
// write() meanwhile, in whatever state it wrote from. Keep it short where the machine may
// suspend: a writer waiting on a server that a suspend has frozen cannot be frozen itself. `fn`
// must not touch the sandbox's files. An empty `fn` takes the hook away; reset() takes every hook
// away.
void on_write(const std::string &file, std::function<void()> fn);

// on_write() for a scope: the hook is taken away on every way out of it, a failed assertion's
// included, so that it never outlives what it refers to.
class WriteHook {
  public:
    WriteHook(std::string file, std::function<void()> fn) : file_(std::move(file))
    {
        on_write(file_, std::move(fn));
    }
    ~WriteHook() { on_write(file_, {}); }
    WriteHook(const WriteHook &) = delete;
    WriteHook &operator=(const WriteHook &) = delete;

  private:
    std::string file_;
};

// Reads of `file` wait in the file system's server until hold_reads("") (or another file);
// read_is_held() says whether one waits now.
void hold_reads(const std::string &file);
bool read_is_held();

} // namespace sandbox
