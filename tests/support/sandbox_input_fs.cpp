// The file system of /dev/input (libfuse's low-level API), and the capability files.

#define FUSE_USE_VERSION 35

#include "support/sandbox_internal.h"

#include <cerrno>
#include <cstring>
#include <fuse_lowlevel.h>
#include <linux/input.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sandbox {

using namespace internal;

namespace internal {

// Answers open, release and the capability ioctl for a small FUSE folder out of the shared tree,
// and writes the same bitmaps as hex text under class-input. mount_input_fs must succeed before
// input_loop runs, since the loop serves the session left in input_session. Each ll_ handler takes
// mu, turns a name or inode into a tree entry and replies; opens, ioctls and releases are also
// logged and tallied. Tests change the entries through add_input_node and set_input_bit under the
// same lock.
struct fuse_session *input_session = nullptr;

pthread_t input_thread;

std::string input_mount;

} // namespace internal

namespace {

std::map<std::string, fuse_ino_t> input_inodes;

// The inverse of input_inodes, so the two must grow together: index 0 is inode 2, index 1 is inode
// 3. Nothing here removes a name, so a number the kernel still remembers keeps meaning the same
// leaf.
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
    // The name is already in *file here, so a request for a vanished entry is still logged under
    // it; for the folder itself *file stays as the caller left it.
    auto it = tree.find(*file);
    return it == tree.end() || it->second.vanished ? nullptr : &it->second;
}

// A null entry is described as a folder, so names that are gone must be turned away first, as
// ll_getattr does.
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
    // Only vanished is tested, not hidden: a hidden entry is left out of the listing yet found by
    // name, while a vanished one is listed and not found.
    if (parent != FUSE_ROOT_ID || it == tree.end() || it->second.vanished) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // The zeroed timeouts keep the kernel from caching the name or its attributes, so a later
    // vanish() shows at the next lookup.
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
        // Without a buffer, fuse_add_direntry only returns the padded size of the entry. "." takes
        // 24 bytes of header and 1 of name, padded to 32, so its offset is 32, and ".." ends at
        // 64.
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
    // An offset at or past the end gives an empty reply, which tells the kernel that the listing
    // is over.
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
        // Built from input_names and not from the tree, since a file can be released after its
        // entry vanished.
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
    // max is the highest code, so max + 1 bits are rounded up to whole longs. With 64-bit longs
    // KEY_MAX, 767, gives (767 + 64) / 64 = 12 longs or 96 bytes, which is kBitmapBytes; EV_MAX,
    // 31, gives 1 long or 8 bytes.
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
    // The callers already hold mu, so it must not be locked again here. The reference stays good
    // while entries are added below, because inserting into a std::map does not move the others.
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

// Answers EVIOCGBIT alone, whose number is 0x20 plus the event type: 0x21 asks for the EV_KEY
// bitmap. The size must be exactly kBitmapBytes, or the caller gets ENOTTY. A fault set on the
// entry wins over these checks, and success returns the number of bytes copied.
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
    // The pid is passed along because record() would otherwise ask fuse_get_context(), which
    // belongs to the high-level API.
    record(Op::Ioctl, file, {}, cmd, rc, fuse_req_ctx(req)->pid);
    if (rc < 0)
        fuse_reply_err(req, static_cast<int>(-rc));
    else
        fuse_reply_ioctl(req, static_cast<int>(rc), answer, static_cast<size_t>(rc));
}

} // namespace

namespace internal {

void *input_loop(void *)
{
    fuse_session_loop(input_session);
    return nullptr;
}

// Prepares the session without serving it; requests wait until input_loop runs. The folder base
// must exist already. On failure the cause is left in reason.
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

} // namespace internal

// As the kernel prints a bitmap to the reading process: words of that process's own
// `unsigned long` (a 32-bit reader on a 64-bit kernel gets each kernel word as two), most
// significant first, leading zero words left out.
std::string capability_text(const std::vector<uint8_t> &answer)
{
    constexpr size_t kWordBytes = sizeof(unsigned long);
    std::string text;
    // With 8-byte words and only code 330 set, byte 41 of the 96 is 0x04. Words 11 to 6 are
    // skipped as leading zeros, word 5 prints as 400 and the five below it as 0: "400 0 0 0 0 0".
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

// Adding a name again replaces its faults and bitmaps but leaves vanished and hidden as they were.
// The capability files are rebuilt under the same lock, so no request runs between the two steps.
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
    // Code 330 lands in byte 330 / 8 = 41 at bit 330 % 8 = 2; a shorter bitmap grows to 42 bytes
    // and keeps its earlier bits.
    const size_t byte = static_cast<size_t>(code / 8);
    if (bits.size() <= byte)
        bits.resize(byte + 1);
    bits[byte] = static_cast<uint8_t>(bits[byte] | (1u << (code % 8)));
    publish_capabilities(name);
}

void remove_dev_input()
{
    // The unmount comes first, as rmdir fails on a mount point. MNT_DETACH lets it go through even
    // while files in it are open.
    umount2("/dev/input", MNT_DETACH);
    rmdir("/dev/input");
}

void restore_dev_input()
{
    struct stat st;
    if (stat("/dev/input", &st) != 0)
        bind_input();
}

} // namespace sandbox
