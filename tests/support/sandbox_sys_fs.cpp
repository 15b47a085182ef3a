// The file system of power/, class-input/ and the other trees (libfuse's high-level API).

#define FUSE_USE_VERSION 35

#include "support/sandbox_internal.h"

#include <cerrno>
#include <cstring>
#include <fuse.h>
#include <sys/stat.h>

namespace sandbox {

using namespace internal;

namespace {

// FUSE operations. Each holds `mu` for its whole run and touches nothing else, so a test thread
// must never hold `mu` while it calls into the file system.

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    std::lock_guard<std::mutex> g(mu);
    memset(st, 0, sizeof(*st));
    const std::string p = rel(path);
    // The root of the mount has no entry in tree, so it is answered here.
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
    // This is the size of the stored content, not of the lock names fs_read builds for wake_lock;
    // direct_io lets a read go past it.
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
    // Only direct children are listed. For "class-input" the prefix is "class-input/":
    // "class-input/event0" leaves "event0", while "class-input/event0/device" leaves a name with a
    // slash and is skipped. A vanished entry is still listed and fails only when looked up.
    const std::string prefix = p.empty() ? "" : p + "/";
    struct stat st = {};
    st.st_mode = S_IFDIR;
    // Offset 0 tells libfuse to gather the whole listing in one call and do the slicing itself.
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

int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    // A unique_lock, since the wait below must let go of mu for hold_reads() and read_is_held() to
    // run. fuse_loop serves one request at a time, so a held read also holds up the other requests
    // to this file system.
    std::unique_lock<std::mutex> g(mu);
    const std::string p = rel(path);
    if (!holding.empty() && p == holding) {
        read_held = true;
        hold_cv.notify_all();
        hold_cv.wait(g, [&] { return holding != p; });
        read_held = false;
    }
    // Looked up after the wait, because the tree may have changed while mu was free. vanished is
    // not tested: a descriptor opened earlier can still be read.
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
            // With a and b held the text is "a b" and a newline; with none held it is the newline
            // alone.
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
    // The hook runs with mu held, so it must not call anything that locks mu or enters this file
    // system, or the server would wait for itself.
    if (const auto hook = write_hooks.find(p); hook != write_hooks.end())
        hook->second();
    auto it = tree.find(p);
    std::string data(buf, size);
    long rc;
    if (it == tree.end()) {
        rc = -ENOENT;
    } else if (it->second.write_error) {
        rc = -it->second.write_error;
    } else {
        // With a write_limit of 3, writing "abcdef" returns 3 and a lock file acts on "abc" alone,
        // yet the log keeps all six bytes. The entry's content does not change, so later reads do
        // not show what was written.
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

// Succeeds without touching the content, so what a test put in a file outlasts a truncation.
int fs_truncate(const char *, off_t, struct fuse_file_info *)
{
    return 0;
}

// The kernel sends this once the last copy of a descriptor is closed, not at each close(), and
// close() does not wait for it, so the tally can lag a little behind.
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

} // namespace

namespace internal {

void *loop(void *)
{
    fuse_loop(fs);
    return nullptr;
}

// Needs fuse_root to exist already. On failure the cause is in reason and fs is null, so that
// nothing uses a destroyed handle.
bool mount_sys_fs()
{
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
    return true;
}

} // namespace internal

} // namespace sandbox
