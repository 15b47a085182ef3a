#define FUSE_USE_VERSION 35

#include "support/sandbox.h"
#include "support/wakeup_source.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <linux/input.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sandbox {
namespace {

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

constexpr char kWakeLock[] = "power/wake_lock";
constexpr char kWakeUnlock[] = "power/wake_unlock";
constexpr size_t kBitmapBytes = 96;

std::mutex mu;
std::map<std::string, Entry> tree;
std::vector<Event> log;
std::set<std::string> held;
// Names the kernel knows: every one it ever took, held or not (wake_unlock refuses others).
std::set<std::string> known;
// Locks taken with a timeout: when they let go by themselves (CLOCK_MONOTONIC ns).
std::map<std::string, int64_t> expiry;
// Each held lock is a real wakeup source, so that on a kernel that suspends, a held lock keeps it
// awake as the kernel's own wake locks do.
std::map<std::string, std::unique_ptr<WakeupSource>> sources;
std::map<std::string, Counts> tallies;
// Reads of `holding` wait in the server until it is cleared; `read_held` says one is waiting.
std::string holding;
bool read_held = false;
// Never destroyed: a process may exit while the server thread still waits on it.
std::condition_variable &hold_cv = *new std::condition_variable;

bool ready = false;
bool ioctl_ok = false;
// Whether the kernel's own wake-lock files answer the sandbox's (see kernel_wake_locks()).
bool kernel_locks = false;
std::string reason = "not set up";
std::string base;
std::string fuse_root;
std::string real_power;
struct fuse *fs = nullptr;
pthread_t loop_thread;
int connection_id = -1;       // the file system of power/ and the other trees
int input_connection_id = -1; // the one of /dev/input
pid_t watcher_pid = -1;

void seed_tree()
{
    tree.clear();
    tree["power"].dir = true;
    tree[kWakeLock] = Entry{};
    tree[kWakeUnlock] = Entry{};
    tree["input"].dir = true;
    tree["class-input"].dir = true;
}

std::string rel(const char *path)
{
    return std::string(path[0] == '/' ? path + 1 : path);
}

// Whether the descriptor through which the calling thread reached `file` is close-on-exec. The
// request is still being served, so the descriptor is open: find it among the caller's by the
// path it links to, and read its flags, which show O_CLOEXEC for a close-on-exec descriptor.
Event::Cloexec caller_cloexec(const std::string &file, pid_t caller)
{
    const std::string fds = "/proc/" + std::to_string(caller) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (d == nullptr)
        return Event::Cloexec::Unknown;
    // Files of the sysfs tree are reached through their bind over /sys/class/input.
    const std::string suffix =
        file.compare(0, 12, "class-input/") == 0 ? "/input/" + file.substr(12) : "/" + file;
    Event::Cloexec found = Event::Cloexec::Unknown;
    while (const dirent *de = readdir(d)) {
        char target[PATH_MAX];
        const ssize_t n = readlink((fds + "/" + de->d_name).c_str(), target, sizeof(target) - 1);
        if (de->d_name[0] == '.' || n < static_cast<ssize_t>(suffix.size()))
            continue;
        target[n] = '\0';
        if (suffix.compare(0, suffix.size(), target + n - suffix.size()) != 0)
            continue;
        const std::string info = "/proc/" + std::to_string(caller) + "/fdinfo/" + de->d_name;
        if (FILE *f = fopen(info.c_str(), "r")) {
            char line[128];
            unsigned long flags;
            while (fgets(line, sizeof(line), f))
                if (sscanf(line, "flags: %lo", &flags) == 1)
                    found = (flags & O_CLOEXEC) ? Event::Cloexec::Yes : Event::Cloexec::No;
            fclose(f);
        }
        // Any descriptor without the flag is the one that counts.
        if (found == Event::Cloexec::No)
            break;
    }
    closedir(d);
    return found;
}

// `caller` is the requesting process, 0 for the high-level file system's own context.
void record(Op op, const std::string &file, std::string data, unsigned cmd, long result,
            pid_t caller = 0)
{
    Event e{op, file, std::move(data), cmd, result};
    if (op == Op::Read || op == Op::Write || op == Op::Ioctl)
        e.cloexec = caller_cloexec(file, caller != 0 ? caller : fuse_get_context()->pid);
    log.push_back(std::move(e));
}

// FUSE operations. Each holds `mu` for its whole run and touches nothing else, so a test thread
// must never hold `mu` while it calls into the file system.

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    std::lock_guard<std::mutex> g(mu);
    memset(st, 0, sizeof(*st));
    const std::string p = rel(path);
    if (p.empty()) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    auto it = tree.find(p);
    if (it == tree.end() || it->second.vanished)
        return -ENOENT;
    st->st_mode = it->second.dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    st->st_nlink = it->second.dir ? 2 : 1;
    st->st_size = static_cast<off_t>(it->second.content.size());
    return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
               enum fuse_readdir_flags)
{
    std::lock_guard<std::mutex> g(mu);
    const std::string p = rel(path);
    if (!p.empty()) {
        auto it = tree.find(p);
        if (it == tree.end() || !it->second.dir)
            return -ENOTDIR;
    }
    const std::string prefix = p.empty() ? "" : p + "/";
    struct stat st = {};
    st.st_mode = S_IFDIR;
    fill(buf, ".", &st, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", &st, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto &[name, e] : tree) {
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string leaf = name.substr(prefix.size());
        if (leaf.empty() || leaf.find('/') != std::string::npos || e.hidden)
            continue;
        st.st_mode = e.dir ? S_IFDIR : S_IFREG;
        fill(buf, leaf.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int fs_open(const char *path, struct fuse_file_info *fi)
{
    std::lock_guard<std::mutex> g(mu);
    const std::string p = rel(path);
    auto it = tree.find(p);
    int rc = 0;
    if (it == tree.end() || it->second.vanished)
        rc = -ENOENT;
    else if (it->second.open_error)
        rc = -it->second.open_error;
    record(Op::Open, p, {}, static_cast<unsigned>(fi->flags), rc);
    if (rc == 0) {
        tallies[p].opens++;
        fi->direct_io = 1;
        fi->keep_cache = 0;
    }
    return rc;
}

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Locks whose timeout has run out let go, as the kernel's timers let them. Called with mu held.
void expire_locks()
{
    const int64_t now = monotonic_ns();
    for (auto it = expiry.begin(); it != expiry.end();) {
        if (it->second <= now) {
            held.erase(it->first);
            sources.erase(it->first);
            it = expiry.erase(it);
        } else {
            ++it;
        }
    }
}

// The kernel's isspace(): the C locale's blanks and Latin-1's no-break space.
bool kernel_blank(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0;
}

// What the kernel makes of a write to wake_lock (kernel/power/wakelock.c): the name ends at the
// first blank; anything after it but a lone newline must be a decimal timeout in ns (blanks
// first, one newline after), or nothing is held; an empty name is refused; a timeout lets the
// lock go by itself, and a write without one keeps it until it is released. Called with mu held.
long kernel_wake_lock(const std::string &data)
{
    size_t end = 0;
    while (end < data.size() && data[end] != '\0' &&
           !kernel_blank(static_cast<unsigned char>(data[end])))
        end++;
    if (end == 0)
        return -EINVAL;
    const std::string name = data.substr(0, end);
    uint64_t timeout_ns = 0;
    if (end < data.size() && data.compare(end, std::string::npos, "\n") != 0) {
        size_t at = end;
        while (at < data.size() && kernel_blank(static_cast<unsigned char>(data[at])))
            at++;
        std::string digits = data.substr(at);
        if (!digits.empty() && digits.back() == '\n')
            digits.pop_back();
        if (!digits.empty() && digits[0] == '+')
            digits.erase(0, 1);
        if (digits.empty() || digits.size() > 19 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return -EINVAL;
        timeout_ns = std::stoull(digits);
    }
    known.insert(name);
    if (held.insert(name).second)
        sources[name] = std::make_unique<WakeupSource>();
    if (timeout_ns == 0) {
        expiry.erase(name);
    } else {
        // Rounded up to whole milliseconds, as the kernel does; a later deadline wins.
        const int64_t at =
            monotonic_ns() + static_cast<int64_t>((timeout_ns + 999999) / 1000000) * 1000000;
        auto it = expiry.find(name);
        if (it == expiry.end() || it->second < at)
            expiry[name] = at;
    }
    return static_cast<long>(data.size());
}

// What the kernel makes of a write to wake_unlock: the whole string less one trailing newline
// names the lock; a name never taken is refused, a known one lets go. Called with mu held.
long kernel_wake_unlock(const std::string &data)
{
    std::string name = data;
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    if (name.empty() || known.count(name) == 0)
        return -EINVAL;
    held.erase(name);
    sources.erase(name);
    expiry.erase(name);
    return static_cast<long>(data.size());
}

// A write passed on to the kernel's own file (`file` "power/wake_lock" or "power/wake_unlock"),
// answered as the kernel answered it: a byte count or a negated errno.
long kernel_write(const std::string &file, const std::string &data)
{
    const int fd = open((real_power + file.substr(5)).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    const ssize_t n = write(fd, data.data(), data.size());
    const long rc = n < 0 ? -errno : static_cast<long>(n);
    close(fd);
    return rc;
}

// The locks the kernel holds now, as its wake_lock lists them.
std::set<std::string> kernel_held()
{
    std::set<std::string> names;
    if (FILE *f = fopen((real_power + "/wake_lock").c_str(), "r")) {
        char name[256];
        while (fscanf(f, "%255s", name) == 1)
            names.insert(name);
        fclose(f);
    }
    return names;
}

int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    std::unique_lock<std::mutex> g(mu);
    const std::string p = rel(path);
    if (!holding.empty() && p == holding) {
        read_held = true;
        hold_cv.notify_all();
        hold_cv.wait(g, [&] { return holding != p; });
        read_held = false;
    }
    auto it = tree.find(p);
    long rc;
    if (it == tree.end()) {
        rc = -ENOENT;
    } else if (it->second.read_error) {
        rc = -it->second.read_error;
    } else {
        // Like the kernel, wake_lock reads as the held locks' names, separated by blanks.
        std::string locks;
        if (p == kWakeLock) {
            expire_locks();
            for (const std::string &name : kernel_locks ? kernel_held() : held)
                locks += (locks.empty() ? "" : " ") + name;
            locks += "\n";
        }
        const std::string &c = p == kWakeLock ? locks : it->second.content;
        const size_t start = std::min(static_cast<size_t>(off), c.size());
        const size_t n = std::min(size, c.size() - start);
        memcpy(buf, c.data() + start, n);
        rc = static_cast<long>(n);
    }
    record(Op::Read, p, {}, 0, rc);
    return static_cast<int>(rc);
}

int fs_write(const char *path, const char *buf, size_t size, off_t, struct fuse_file_info *)
{
    std::lock_guard<std::mutex> g(mu);
    const std::string p = rel(path);
    auto it = tree.find(p);
    std::string data(buf, size);
    long rc;
    if (it == tree.end()) {
        rc = -ENOENT;
    } else if (it->second.write_error) {
        rc = -it->second.write_error;
    } else {
        const size_t taken = std::min(size, it->second.write_limit);
        rc = static_cast<long>(taken);
        // As the kernel reads them: a lock is held until its name is released, however often
        // it was taken.
        if (p == kWakeLock || p == kWakeUnlock) {
            expire_locks();
            const std::string part = data.substr(0, taken);
            const long r = kernel_locks     ? kernel_write(p, part)
                           : p == kWakeLock ? kernel_wake_lock(part)
                                            : kernel_wake_unlock(part);
            if (r < 0)
                rc = r;
        }
    }
    record(Op::Write, p, std::move(data), 0, rc);
    return static_cast<int>(rc);
}

int fs_truncate(const char *, off_t, struct fuse_file_info *)
{
    return 0;
}

int fs_release(const char *path, struct fuse_file_info *)
{
    std::lock_guard<std::mutex> g(mu);
    const std::string p = rel(path);
    tallies[p].releases++;
    record(Op::Release, p, {}, 0, 0);
    return 0;
}

void *fs_init(struct fuse_conn_info *, struct fuse_config *cfg)
{
    // Nothing cached: every lookup and every read reaches us, so faults set by a test apply to
    // the very next call.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    return nullptr;
}

// /dev/input is a file system of its own, on libfuse's low-level API: only there can an ioctl be
// answered with fewer bytes than the caller's buffer holds, as evdev answers EVIOCGBIT. Its
// files are the tree's "input/..." entries; inode 1 is the folder, the others are numbered in
// the order their names are first looked up.
struct fuse_session *input_session = nullptr;
pthread_t input_thread;
std::string input_mount;
std::map<std::string, fuse_ino_t> input_inodes;
std::vector<std::string> input_names; // inode - 2 -> leaf name

fuse_ino_t inode_of(const std::string &leaf)
{
    auto it = input_inodes.find(leaf);
    if (it != input_inodes.end())
        return it->second;
    input_names.push_back(leaf);
    const fuse_ino_t ino = input_names.size() + 1;
    input_inodes[leaf] = ino;
    return ino;
}

// The tree's entry for an inode, or nullptr (the folder itself, or a name that is gone).
Entry *input_entry(fuse_ino_t ino, std::string *file)
{
    if (ino < 2 || ino - 2 >= input_names.size())
        return nullptr;
    *file = "input/" + input_names[ino - 2];
    auto it = tree.find(*file);
    return it == tree.end() || it->second.vanished ? nullptr : &it->second;
}

void input_attr(fuse_ino_t ino, const Entry *e, struct stat *st)
{
    memset(st, 0, sizeof(*st));
    st->st_ino = ino;
    const bool dir = e == nullptr || e->dir;
    st->st_mode = dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    st->st_nlink = dir ? 2 : 1;
}

void ll_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    std::lock_guard<std::mutex> g(mu);
    auto it = tree.find(std::string("input/") + name);
    if (parent != FUSE_ROOT_ID || it == tree.end() || it->second.vanished) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param ep = {};
    ep.ino = inode_of(name);
    input_attr(ep.ino, &it->second, &ep.attr);
    fuse_reply_entry(req, &ep);
}

void ll_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
    std::lock_guard<std::mutex> g(mu);
    std::string file;
    const Entry *e = input_entry(ino, &file);
    if (ino != FUSE_ROOT_ID && e == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    input_attr(ino, e, &st);
    fuse_reply_attr(req, &st, 0);
}

void ll_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
    std::lock_guard<std::mutex> g(mu);
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    // The whole listing, then the slice asked for; each entry's offset is the next one's start.
    std::string buf;
    auto add = [&](const std::string &leaf, fuse_ino_t n, mode_t mode) {
        struct stat st = {};
        st.st_ino = n;
        st.st_mode = mode;
        const size_t need = fuse_add_direntry(req, nullptr, 0, leaf.c_str(), nullptr, 0);
        const size_t at = buf.size();
        buf.resize(at + need);
        fuse_add_direntry(req, &buf[at], need, leaf.c_str(), &st, static_cast<off_t>(at + need));
    };
    add(".", FUSE_ROOT_ID, S_IFDIR);
    add("..", FUSE_ROOT_ID, S_IFDIR);
    for (const auto &[name, e] : tree) {
        if (name.compare(0, 6, "input/") != 0 || e.hidden)
            continue;
        const std::string leaf = name.substr(6);
        if (leaf.empty() || leaf.find('/') != std::string::npos)
            continue;
        add(leaf, inode_of(leaf), e.dir ? S_IFDIR : S_IFREG);
    }
    const size_t start = std::min(static_cast<size_t>(off), buf.size());
    fuse_reply_buf(req, buf.data() + start, std::min(size, buf.size() - start));
}

void ll_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    std::lock_guard<std::mutex> g(mu);
    std::string file;
    const Entry *e = input_entry(ino, &file);
    int rc = 0;
    if (e == nullptr)
        rc = -ENOENT;
    else if (e->open_error)
        rc = -e->open_error;
    record(Op::Open, file, {}, static_cast<unsigned>(fi->flags), rc, fuse_req_ctx(req)->pid);
    if (rc != 0) {
        fuse_reply_err(req, -rc);
        return;
    }
    tallies[file].opens++;
    fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

void ll_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
    {
        std::lock_guard<std::mutex> g(mu);
        const std::string file = ino >= 2 && ino - 2 < input_names.size()
                                     ? "input/" + input_names[ino - 2]
                                     : std::string("input");
        tallies[file].releases++;
        record(Op::Release, file, {}, 0, 0);
    }
    fuse_reply_err(req, 0);
}

// How many bytes evdev copies for EVIOCGBIT(type, ...): whole longs of the type's own range, as
// the kernel was seen to do, the caller's longs (a 32-bit caller on a 64-bit kernel gets 32-bit
// ones); 0 for a type it refuses (EINVAL).
size_t evdev_bitmap_bytes(unsigned type)
{
    const auto longs = [](unsigned max) {
        constexpr unsigned kBits = 8 * sizeof(unsigned long);
        return ((max + kBits) / kBits) * sizeof(unsigned long);
    };
    switch (type) {
    case 0:
        return longs(EV_MAX);
    case EV_KEY:
        return longs(KEY_MAX);
    case EV_REL:
        return longs(REL_MAX);
    case EV_ABS:
        return longs(ABS_MAX);
    case EV_MSC:
        return longs(MSC_MAX);
    case EV_LED:
        return longs(LED_MAX);
    case EV_SND:
        return longs(SND_MAX);
    case EV_FF:
        return longs(FF_MAX);
    case EV_SW:
        return longs(SW_MAX);
    default:
        return 0;
    }
}

// The capability files sysfs publishes for an input node, from the same bitmaps its EVIOCGBIT
// answers with: "class-input/<node>/device/capabilities/<type>" (see capability_text).
void publish_capabilities(const std::string &node)
{
    const Entry &e = tree["input/" + node];
    const std::string dir = "class-input/" + node;
    if (node.compare(0, 5, "event") != 0 || e.dir || !e.capabilities) {
        for (auto it = tree.lower_bound(dir);
             it != tree.end() && it->first.compare(0, dir.size(), dir) == 0;)
            it = tree.erase(it);
        return;
    }
    for (const char *d : {"", "/device", "/device/capabilities"})
        tree[dir + d].dir = true;
    for (const auto &[type, name] : kCapabilityFiles) {
        std::vector<uint8_t> answer(evdev_bitmap_bytes(type), 0);
        auto it = e.bits.find(static_cast<int>(type));
        if (it != e.bits.end())
            memcpy(answer.data(), it->second.data(), std::min(it->second.size(), answer.size()));
        tree[dir + "/device/capabilities/" + name].content = capability_text(answer);
    }
}

void ll_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *, struct fuse_file_info *,
              unsigned, const void *, size_t, size_t out_size)
{
    std::lock_guard<std::mutex> g(mu);
    std::string file;
    const Entry *e = input_entry(ino, &file);
    tallies[file].ioctls++;
    const unsigned nr = _IOC_NR(cmd);
    uint8_t answer[kBitmapBytes] = {};
    long rc;
    if (e == nullptr)
        rc = -ENOENT;
    else if (e->ioctl_error)
        rc = -e->ioctl_error;
    else if (_IOC_TYPE(cmd) != 'E' || _IOC_DIR(cmd) != _IOC_READ || nr < 0x20 || nr > 0x3f ||
             _IOC_SIZE(cmd) != kBitmapBytes || out_size < kBitmapBytes)
        rc = -ENOTTY;
    else if (evdev_bitmap_bytes(nr - 0x20) == 0)
        rc = -EINVAL;
    else {
        // Only the type's own bytes come back; whatever the caller's buffer held past them stays.
        const size_t n = evdev_bitmap_bytes(nr - 0x20);
        auto it = e->bits.find(static_cast<int>(nr - 0x20));
        if (it != e->bits.end())
            memcpy(answer, it->second.data(), std::min(it->second.size(), n));
        rc = static_cast<long>(n);
    }
    record(Op::Ioctl, file, {}, cmd, rc, fuse_req_ctx(req)->pid);
    if (rc < 0)
        fuse_reply_err(req, static_cast<int>(-rc));
    else
        fuse_reply_ioctl(req, static_cast<int>(rc), answer, static_cast<size_t>(rc));
}

void *input_loop(void *)
{
    fuse_session_loop(input_session);
    return nullptr;
}

bool mount_input_fs()
{
    static struct fuse_lowlevel_ops ops = {};
    ops.lookup = ll_lookup;
    ops.getattr = ll_getattr;
    ops.readdir = ll_readdir;
    ops.open = ll_open;
    ops.release = ll_release;
    ops.ioctl = ll_ioctl;
    input_mount = base + "/input-fs";
    if (mkdir(input_mount.c_str(), 0755) != 0) {
        reason = "mkdir " + input_mount + ": " + strerror(errno);
        return false;
    }
    char arg0[] = "plinth-sandbox-input";
    char *argv[] = {arg0, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(1, argv);
    input_session = fuse_session_new(&args, &ops, sizeof(ops), nullptr);
    fuse_opt_free_args(&args);
    if (input_session == nullptr) {
        reason = "fuse_session_new failed";
        return false;
    }
    if (fuse_session_mount(input_session, input_mount.c_str()) != 0) {
        reason = "fuse_session_mount failed";
        fuse_session_destroy(input_session);
        input_session = nullptr;
        return false;
    }
    return true;
}

void *loop(void *)
{
    fuse_loop(fs);
    return nullptr;
}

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

// The connections' abort files, opened while the numbers surely are ours. A number names a
// mount, not a connection: once this process's namespace is gone, the kernel frees it and may give
// it to the next process's file system at once, while the watcher still holds our connections.
// An abort file held open stays bound to the connection it was opened for, and a write to it
// after that connection left fusectl fails instead of reaching another's.
int abort_fds[2] = {-1, -1};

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

void abort_connection()
{
    for (const int fd : abort_fds)
        if (fd >= 0)
            (void)!write(fd, "1", 1);
}

// The connection number of the FUSE mount at `mountpoint`. stat() would ask the file system,
// whose server may not run yet, so the number comes from the mount table.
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

// The file systems are served by threads of the very process that uses them. If that process ends
// -- it returns from main, a sanitizer reports, an assertion fails, a time-out kills it -- while
// one of its threads waits for an answer the server thread will never give, the kernel waits for
// it uninterruptibly and the process can never finish dying. A watcher process, forked before
// any thread exists, aborts the connection as soon as it sees the test process ending. It runs in
// a session of its own and is no descendant of the test process, so whoever kills the test's
// whole process tree (CTest on a time-out does) leaves it alive to do that. `fs_fd` and
// `input_fd` are the sessions' descriptors.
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

bool bind_input()
{
    if (mkdir("/dev/input", 0755) != 0 && errno != EEXIST)
        return fail("mkdir /dev/input");
    if (mount(input_mount.c_str(), "/dev/input", nullptr, MS_BIND, nullptr) != 0)
        return fail("bind /dev/input");
    return true;
}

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
    static struct fuse_operations ops = {};
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.truncate = fs_truncate;
    ops.release = fs_release;
    ops.init = fs_init;
    char arg0[] = "plinth-sandbox";
    char *argv[] = {arg0, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(1, argv);
    fs = fuse_new(&args, &ops, sizeof(ops), nullptr);
    fuse_opt_free_args(&args);
    if (fs == nullptr) {
        reason = "fuse_new failed";
        return false;
    }
    if (fuse_mount(fs, fuse_root.c_str()) != 0) {
        reason = "fuse_mount failed (is /dev/fuse there?)";
        fuse_destroy(fs);
        fs = nullptr;
        return false;
    }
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

// As the kernel prints a bitmap to the reading process: words of that process's own
// `unsigned long` (a 32-bit reader on a 64-bit kernel gets each kernel word as two), most
// significant first, leading zero words left out.
std::string capability_text(const std::vector<uint8_t> &answer)
{
    constexpr size_t kWordBytes = sizeof(unsigned long);
    std::string text;
    for (size_t w = (answer.size() + kWordBytes - 1) / kWordBytes; w-- > 0;) {
        unsigned long word = 0;
        for (size_t b = 0; b < kWordBytes && w * kWordBytes + b < answer.size(); b++)
            word |= static_cast<unsigned long>(answer[w * kWordBytes + b]) << (8 * b);
        if (word == 0 && text.empty())
            continue;
        char hex[24];
        snprintf(hex, sizeof(hex), "%s%lx", text.empty() ? "" : " ", word);
        text += hex;
    }
    return (text.empty() ? "0" : text) + "\n";
}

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

bool required()
{
    return getenv("PLINTH_REQUIRE_SANDBOX") != nullptr && getenv("PLINTH_NO_SANDBOX") == nullptr;
}

int connection()
{
    return connection_id;
}

pid_t watcher()
{
    return watcher_pid;
}

void hold_reads(const std::string &file)
{
    std::lock_guard<std::mutex> g(mu);
    holding = file;
    hold_cv.notify_all();
}

bool read_is_held()
{
    std::lock_guard<std::mutex> g(mu);
    return read_held;
}

bool evdev_ioctl_reaches()
{
    return ioctl_ok;
}

const std::string &why_unavailable()
{
    return reason;
}

const std::string &root()
{
    return fuse_root;
}

void reset()
{
    std::lock_guard<std::mutex> g(mu);
    // The kernel keeps its locks across processes: let go of whatever an earlier case held.
    if (kernel_locks)
        for (const std::string &name : kernel_held())
            kernel_write(kWakeUnlock, name);
    seed_tree();
    log.clear();
    held.clear();
    known.clear();
    expiry.clear();
    sources.clear();
    tallies.clear();
}

std::vector<Event> events()
{
    std::lock_guard<std::mutex> g(mu);
    return log;
}

std::vector<Event> events(Op op, const std::string &file)
{
    std::vector<Event> out;
    for (const Event &e : events())
        if (e.op == op && e.file == file)
            out.push_back(e);
    return out;
}

std::vector<std::string> writes(const std::string &file)
{
    std::vector<std::string> out;
    for (const Event &e : events(Op::Write, file))
        out.push_back(e.data);
    return out;
}

std::set<int> own_descriptors()
{
    std::lock_guard<std::mutex> g(mu);
    std::set<int> fds;
    for (const auto &[name, source] : sources)
        fds.insert({source->epoll_fd(), source->event_fd()});
    return fds;
}

const std::string &kernel_power_dir()
{
    return real_power;
}

std::set<std::string> held_wake_locks()
{
    std::lock_guard<std::mutex> g(mu);
    expire_locks();
    return kernel_locks ? kernel_held() : held;
}

bool kernel_wake_locks()
{
    return kernel_locks;
}

void fail_open(const std::string &file, int err)
{
    std::lock_guard<std::mutex> g(mu);
    tree[file].open_error = err;
}

void fail_write(const std::string &file, int err)
{
    std::lock_guard<std::mutex> g(mu);
    tree[file].write_error = err;
}

void short_write(const std::string &file, size_t bytes)
{
    std::lock_guard<std::mutex> g(mu);
    tree[file].write_limit = bytes;
}

void add_input_node(const InputNode &node)
{
    std::lock_guard<std::mutex> g(mu);
    Entry &e = tree["input/" + node.name];
    e.dir = node.directory;
    e.open_error = node.open_error;
    e.ioctl_error = node.ioctl_error;
    e.bits = node.bits;
    e.capabilities = node.capabilities;
    publish_capabilities(node.name);
}

void set_input_bit(const std::string &name, int type, int code)
{
    std::lock_guard<std::mutex> g(mu);
    auto &bits = tree["input/" + name].bits[type];
    const size_t byte = static_cast<size_t>(code / 8);
    if (bits.size() <= byte)
        bits.resize(byte + 1);
    bits[byte] = static_cast<uint8_t>(bits[byte] | (1u << (code % 8)));
    publish_capabilities(name);
}

Counts counts(const std::string &file)
{
    std::lock_guard<std::mutex> g(mu);
    auto it = tallies.find(file);
    return it == tallies.end() ? Counts{} : it->second;
}

void remove_dev_input()
{
    umount2("/dev/input", MNT_DETACH);
    rmdir("/dev/input");
}

void restore_dev_input()
{
    struct stat st;
    if (stat("/dev/input", &st) != 0)
        bind_input();
}

void add_dir(const std::string &file)
{
    std::lock_guard<std::mutex> g(mu);
    tree[file].dir = true;
}

void add_file(const std::string &file, const std::string &content)
{
    std::lock_guard<std::mutex> g(mu);
    tree[file].content = content;
}

void fail_read(const std::string &file, int err)
{
    std::lock_guard<std::mutex> g(mu);
    tree[file].read_error = err;
}

void hide(const std::string &file)
{
    std::lock_guard<std::mutex> g(mu);
    tree[file].hidden = true;
}

void vanish(const std::string &file)
{
    std::lock_guard<std::mutex> g(mu);
    tree[file].vanished = true;
}

} // namespace sandbox
