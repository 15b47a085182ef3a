// The namespace and the mounts.

#define FUSE_USE_VERSION 35

#include "support/sandbox_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <linux/input.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sandbox {

using namespace internal;

namespace {

bool ready = false;

bool ioctl_ok = false;

} // namespace

namespace internal {

std::string reason = "not set up";

std::string base;

std::string fuse_root;

std::string real_power;

struct fuse *fs = nullptr;

} // namespace internal

namespace {

bool marker_bound = false;
std::string marker_refused; // why the marker could not be bound, where the folder exists

pthread_t loop_thread;

bool fail(const std::string &what)
{
    reason = what + ": " + strerror(errno);
    return false;
}

bool bind_node(const std::string &old_dev, const char *name)
{
    const std::string from = old_dev + "/" + name;
    const std::string to = std::string("/dev/") + name;
    struct stat st;
    if (stat(from.c_str(), &st) != 0)
        return true;
    const int fd = open(to.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd < 0)
        return fail("create " + to);
    close(fd);
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return fail("bind " + to);
    return true;
}

} // namespace

namespace internal {

bool bind_input()
{
    if (mkdir("/dev/input", 0755) != 0 && errno != EEXIST)
        return fail("mkdir /dev/input");
    if (mount(input_mount.c_str(), "/dev/input", nullptr, MS_BIND, nullptr) != 0)
        return fail("bind /dev/input");
    return true;
}

} // namespace internal

namespace {

// Whether an EVIOCGBIT on a node under /dev/input reaches the file system. An emulator that does
// not know the request answers it itself.
bool probe_ioctl()
{
    const char probe[] = "input/.ioctl-probe";
    {
        std::lock_guard<std::mutex> g(mu);
        tree[probe].hidden = true;
    }
    const int fd = open("/dev/input/.ioctl-probe", O_RDONLY);
    if (fd < 0)
        return false;
    unsigned char bits[kBitmapBytes];
    ioctl(fd, EVIOCGBIT(0, kBitmapBytes), bits);
    close(fd);
    // The release comes after close() returns; wait for it, so no test sees it.
    for (int i = 0; i < 10000; i++) {
        {
            std::lock_guard<std::mutex> g(mu);
            if (tallies[probe].releases == 1)
                break;
        }
        usleep(100);
    }
    std::lock_guard<std::mutex> g(mu);
    const bool reached = tallies[probe].ioctls == 1;
    tree.erase(probe);
    tallies.erase(probe);
    log.clear();
    return reached;
}

bool setup()
{
    if (geteuid() != 0) {
        reason = "not running as root";
        return false;
    }
    if (unshare(CLONE_NEWNS) != 0)
        return fail("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("make / private");

    char tmpl[] = "/tmp/plinth-sandbox.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return fail("mkdtemp");
    base = tmpl;
    // A tmpfs of our own, so nothing we create outlives the namespace.
    if (mount("none", base.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return fail("tmpfs on " + base);
    fuse_root = base + "/fs";
    const std::string old_dev = base + "/dev";
    if (mkdir(fuse_root.c_str(), 0755) != 0 || mkdir(old_dev.c_str(), 0755) != 0)
        return fail("mkdir in " + base);

    seed_tree();
    if (!mount_sys_fs())
        return false;
    if (!mount_input_fs())
        return false;
    connection_id = connection_of(fuse_root);
    input_connection_id = connection_of(input_mount);
    start_guardian(fuse_session_fd(fuse_get_session(fs)), fuse_session_fd(input_session));
    // A process that exits with a thread still waiting in a request would wait for ever, and
    // before exit_group() the watcher cannot see it ending (a sanitizer's exit-time leak check
    // stops every thread first, and waits for that one in vain): abort the connections first.
    atexit(abort_connection);
    if (pthread_create(&loop_thread, nullptr, loop, nullptr) != 0 ||
        pthread_create(&input_thread, nullptr, input_loop, nullptr) != 0)
        return fail("start the file systems' threads");

    if (mount("/dev", old_dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return fail("bind the old /dev");
    if (mount("none", "/dev", "tmpfs", 0, "mode=0755") != 0)
        return fail("tmpfs on /dev");
    for (const char *n : {"null", "zero", "full", "random", "urandom", "tty", "fuse"})
        if (!bind_node(old_dev, n))
            return false;
    if (mkdir("/dev/shm", 01777) != 0 || mount("none", "/dev/shm", "tmpfs", 0, nullptr) != 0)
        return fail("/dev/shm");
    if (!bind_input())
        return false;
    if (mount((fuse_root + "/class-input").c_str(), "/sys/class/input", nullptr, MS_BIND,
              nullptr) != 0)
        return fail("bind /sys/class/input");
    // The trace marker, where the kernel's tracefs folder is (a kernel built with tracing); or,
    // for a case that reads the kernel's own trace, the kernel's tracefs itself.
    struct stat tracing;
    if (getenv("PLINTH_KERNEL_TRACE") != nullptr) {
        if (mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr) != 0)
            return fail("mount the kernel's tracefs (PLINTH_KERNEL_TRACE)");
    } else if (stat("/sys/kernel/tracing", &tracing) == 0 && S_ISDIR(tracing.st_mode)) {
        // Only the trace cases need it: where the bind is refused, they say why and skip.
        marker_bound = mount((fuse_root + "/tracing").c_str(), "/sys/kernel/tracing", nullptr,
                             MS_BIND, nullptr) == 0;
        if (!marker_bound)
            marker_refused = strerror(errno);
    }
    // The kernel's own folder stays reachable, for a suspend loop and the kernel's own wake-lock
    // files.
    const bool kernel_has_locks = access("/sys/power/wake_lock", W_OK) == 0;
    if (getenv("PLINTH_REQUIRE_KERNEL_WAKE_LOCKS") != nullptr && !kernel_has_locks) {
        reason = "this kernel has no wake-lock files (PLINTH_REQUIRE_KERNEL_WAKE_LOCKS)";
        return false;
    }
    kernel_locks = kernel_has_locks && getenv("PLINTH_SANDBOX_IMITATE") == nullptr;
    real_power = base + "/real-power";
    if (mkdir(real_power.c_str(), 0755) != 0 ||
        mount("/sys/power", real_power.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return fail("bind the kernel's /sys/power");
    if (mount((fuse_root + "/power").c_str(), "/sys/power", nullptr, MS_BIND, nullptr) != 0)
        return fail("bind /sys/power");
    ioctl_ok = probe_ioctl();
    return true;
}

} // namespace

void enter()
{
    if (getenv("PLINTH_NO_SANDBOX") != nullptr) {
        reason = "turned off by PLINTH_NO_SANDBOX";
        return;
    }
    ready = setup();
}

void leave()
{
    if (fs == nullptr)
        return;
    // Once the last mount of it is gone the kernel ends the connection, which ends the loop;
    // only then is the session's descriptor closed.
    umount2("/sys/power", MNT_DETACH);
    umount2("/dev/input", MNT_DETACH);
    fuse_exit(fs);
    umount2(fuse_root.c_str(), MNT_DETACH);
    // A thread of a faulty case may still hold a file open, or wait in a request: the
    // connection would outlive the unmount and the loop would never end. Aborting it fails
    // whatever waits and ends the loop.
    abort_connection();
    // Done with them: nothing aborts them again.
    connection_id = input_connection_id = -1;
    for (int &fd : abort_fds) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    pthread_join(loop_thread, nullptr);
    if (input_session != nullptr) {
        fuse_session_exit(input_session);
        umount2(input_mount.c_str(), MNT_DETACH);
        pthread_join(input_thread, nullptr);
        fuse_session_unmount(input_session);
        fuse_session_destroy(input_session);
        input_session = nullptr;
    }
    fuse_unmount(fs);
    fuse_destroy(fs);
    fs = nullptr;
}

bool available()
{
    return ready;
}

bool trace_marker()
{
    return ready && marker_bound;
}

std::string why_no_trace_marker()
{
    if (!marker_refused.empty())
        return "binding the sandbox's marker over /sys/kernel/tracing was refused: " +
               marker_refused;
    return "this kernel has no /sys/kernel/tracing for the sandbox's marker";
}

bool required()
{
    return getenv("PLINTH_REQUIRE_SANDBOX") != nullptr && getenv("PLINTH_NO_SANDBOX") == nullptr;
}

bool evdev_ioctl_reaches()
{
    return ioctl_ok;
}

const std::string &why_unavailable()
{
    return reason;
}

} // namespace sandbox
