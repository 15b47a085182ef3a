// What the sandbox's parts share (tests/support/sandbox_*.cpp and sandbox.cpp): its state, under
// `mu` unless said otherwise, and the calls one part makes into another. Not for the cases: they
// use sandbox.h.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/wakeup_source.h"

struct fuse;
struct fuse_session;

namespace sandbox::internal {

// ---- sandbox_tree.cpp: The file tree every file system serves, with its faults, and the record of
// every request.

struct Entry {
    bool dir = false;
    bool vanished = false;
    bool hidden = false;
    int open_error = 0;
    int read_error = 0;
    int write_error = 0;
    int ioctl_error = 0;
    size_t write_limit = SIZE_MAX;
    std::string content;
    std::map<int, std::vector<uint8_t>> bits;
    bool capabilities = true; // an input node: sysfs publishes its bitmaps
};

extern std::mutex mu;

extern std::map<std::string, Entry> tree;

extern std::vector<Event> log;

extern std::map<std::string, Counts> tallies;

// Reads of `holding` wait in the server until it is cleared; `read_held` says one is waiting.
extern std::string holding;

extern bool read_held;

// Never destroyed: a process may exit while the server thread still waits on it.
extern std::condition_variable &hold_cv;

// What on_write() set: run at each write of the file, before it is answered. Never destroyed,
// as hold_cv.
extern std::map<std::string, std::function<void()>> &write_hooks;

void seed_tree();

std::string rel(const char *path);

// `caller` is the requesting process, 0 for the high-level file system's own context.
void record(Op op, const std::string &file, std::string data, unsigned cmd, long result,
            pid_t caller = 0);

// ---- sandbox_wake_locks.cpp: The wake-lock files: the kernel's rules imitated, or the kernel's
// own files answering.

inline constexpr char kWakeLock[] = "power/wake_lock";

inline constexpr char kWakeUnlock[] = "power/wake_unlock";

extern std::set<std::string> held;

// Names the kernel knows: every one it ever took, held or not (wake_unlock refuses others).
extern std::set<std::string> known;

// Locks taken with a timeout: when they let go by themselves (CLOCK_MONOTONIC ns).
extern std::map<std::string, int64_t> expiry;

// Each held lock is a real wakeup source, so that on a kernel that suspends, a held lock keeps it
// awake as the kernel's own wake locks do.
extern std::map<std::string, std::unique_ptr<WakeupSource>> sources;

// Whether the kernel's own wake-lock files answer the sandbox's (see kernel_wake_locks()).
extern bool kernel_locks;

// Locks whose timeout has run out let go, as the kernel's timers let them. Called with mu held.
void expire_locks();

// What the kernel makes of a write to wake_lock (kernel/power/wakelock.c): the name ends at the
// first blank; anything after it but a lone newline must be a decimal timeout in ns (blanks
// first, one newline after), or nothing is held; an empty name is refused; a timeout lets the
// lock go by itself, and a write without one keeps it until it is released. Called with mu held.
long kernel_wake_lock(const std::string &data);

// What the kernel makes of a write to wake_unlock: the whole string less one trailing newline
// names the lock; a name never taken is refused, a known one lets go. Called with mu held.
long kernel_wake_unlock(const std::string &data);

// A write passed on to the kernel's own file (`file` "power/wake_lock" or "power/wake_unlock"),
// answered as the kernel answered it: a byte count or a negated errno.
long kernel_write(const std::string &file, const std::string &data);

// The locks the kernel holds now, as its wake_lock lists them.
std::set<std::string> kernel_held();

// ---- sandbox_sys_fs.cpp: The file system of power/, class-input/ and the other trees (libfuse's
// high-level API).

void *loop(void *);

// The file system of power/, class-input/ and every other tree, on libfuse's high-level API,
// mounted at `fuse_root`.
bool mount_sys_fs();

// ---- sandbox_input_fs.cpp: The file system of /dev/input (libfuse's low-level API), and the
// capability files.

inline constexpr size_t kBitmapBytes = 96;

// /dev/input is a file system of its own, on libfuse's low-level API: only there can an ioctl be
// answered with fewer bytes than the caller's buffer holds, as evdev answers EVIOCGBIT. Its
// files are the tree's "input/..." entries; inode 1 is the folder, the others are numbered in
// the order their names are first looked up.
extern fuse_session *input_session;

extern pthread_t input_thread;

extern std::string input_mount;

void *input_loop(void *);

bool mount_input_fs();

// ---- sandbox_watcher.cpp: The watcher, which aborts the connections when the test process ends.

extern int connection_id;

extern int input_connection_id;

// The connections' abort files, opened while the numbers surely are ours. A number names a
// mount, not a connection: once this process's namespace is gone, the kernel frees it and may give
// it to the next process's file system at once, while the watcher still holds our connections.
// An abort file held open stays bound to the connection it was opened for, and a write to it
// after that connection left fusectl fails instead of reaching another's.
extern int abort_fds[2];

void abort_connection();

// The connection number of the FUSE mount at `mountpoint`. stat() would ask the file system,
// whose server may not run yet, so the number comes from the mount table.
int connection_of(const std::string &mountpoint);

// The file systems are served by threads of the very process that uses them. If that process ends
// -- it returns from main, a sanitizer reports, an assertion fails, a time-out kills it -- while
// one of its threads waits for an answer the server thread will never give, the kernel waits for
// it uninterruptibly and the process can never finish dying. A watcher process, forked before
// any thread exists, aborts the connection as soon as it sees the test process ending. It runs in
// a session of its own and is no descendant of the test process, so whoever kills the test's
// whole process tree (CTest on a time-out does) leaves it alive to do that. `fs_fd` and
// `input_fd` are the sessions' descriptors.
void start_guardian(int fs_fd, int input_fd);

// ---- sandbox.cpp: The namespace and the mounts.

extern std::string reason;

extern std::string base;

extern std::string fuse_root;

extern std::string real_power;

extern fuse *fs;

bool bind_input();

} // namespace sandbox::internal
