// Finding the evdev node that reports an event code.
//
// One pass over /dev/input in directory order. Opening an evdev node is not free on a real
// kernel: the close waits for an RCU grace period (tens of milliseconds each), and opening a
// device nobody else holds open calls its driver's open, which may power a touch controller or a
// sensor up (and down again on close). So each node's own capability bitmap, which the kernel
// publishes in sysfs without opening anything
// ("/sys/class/input/<node>/device/capabilities/<ev|key|rel|abs|msc|sw|led|snd|ff>"), decides
// first: a node whose bitmap lacks the code is passed over unopened. A node whose bitmap says yes
// is still opened for one EVIOCGBIT, which stays the final word (the caller's permission to open
// it, and the kernel's answer); so is every node whose bitmap cannot be read (no sysfs, a name
// sysfs does not know, a refused read, a type without a file), exactly as if sysfs were not
// there. The node found is therefore the one that opening every node would find.
//
// The files hold the bitmap as hex words, most significant first, separated by blanks, each word
// one `unsigned long` of the reading process, leading zero words left out ("0" when all are zero).
//
// The EVIOCGBIT bitmap is cleared before every request because the kernel fills only as many
// bytes as its bitmap for the event type has: without it a bit reported by one node could leak
// into the test of the next. Nothing is logged: callers without access to input devices are the
// common case.

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "plinth.h"
#include "support/capability_bitmap.h"

using namespace plinth;

namespace {

constexpr char kInputDir[] = "/dev/input/";
constexpr char kEventPrefix[] = "event";
constexpr char kClassDir[] = "/sys/class/input/";
// 768 bits: one for every key code (KEY_CNT), the largest of the kernel's code spaces we query.
constexpr int kBitmapBytes = 96;
constexpr int32_t kMaxCode = kBitmapBytes * 8 - 1;
constexpr int32_t kMaxType = 31;

// The capability file of each event type that has one; null for the others.
const char *capability_file(int32_t type)
{
    switch (type) {
    case 0:
        return "ev";
    case EV_KEY:
        return "key";
    case EV_REL:
        return "rel";
    case EV_ABS:
        return "abs";
    case EV_MSC:
        return "msc";
    case EV_SW:
        return "sw";
    case EV_LED:
        return "led";
    case EV_SND:
        return "snd";
    case EV_FF:
        return "ff";
    default:
        return nullptr;
    }
}

// Bits in one word of the capability files: the reading process's own `unsigned long`. A 32-bit
// process on a 64-bit kernel reads them through a compat system call, and the kernel then prints
// each of its 64-bit words as two 32-bit ones, so the kernel's own width never shows.
constexpr int kWordBits = 8 * sizeof(unsigned long);

// What the kernel's published bitmap `file` of node `name` says of the code; `file` null when the
// type has none.
Verdict published(const char *name, const char *file, int32_t code)
{
    if (file == nullptr)
        return Verdict::Unknown;
    char caps[128];
    if (snprintf(caps, sizeof(caps), "%s%s/device/capabilities/%s", kClassDir, name, file) >=
        static_cast<int>(sizeof(caps)))
        return Verdict::Unknown;
    const int fd = open(caps, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Verdict::Unknown;
    // KEY_CNT bits: at most 12 words of 16 digits and their blanks, or 24 of 8.
    char text[256];
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof(text) - 1))
        return Verdict::Unknown;
    return bitmap_has(text, static_cast<size_t>(n), code, kWordBits);
}

} // namespace

extern "C" PLINTH_EXPORT int32_t input_dev_path_by_keycode(int32_t type, int32_t code, char *path,
                                                           int32_t size) noexcept
{
    if (type < 0 || type > kMaxType || code < 0 || code > kMaxCode || size < 1)
        return -1;

    DIR *d = opendir(kInputDir);
    if (d == nullptr)
        return -1;

    const char *caps_file = capability_file(type);
    unsigned char bits[kBitmapBytes];
    while (const dirent *de = readdir(d)) {
        if (strncmp(de->d_name, kEventPrefix, sizeof(kEventPrefix) - 1) != 0)
            continue;

        // Deliberate: the fit is not tested. A path cut short by the bound is opened as it
        // stands ("/dev/input/ev" for a size of 14), and on a match it is the node that answered.
        snprintf(path, static_cast<size_t>(size), "%s%s", kInputDir, de->d_name);

        // The node that is opened is the one the path names, cut or not.
        const char *node = path + sizeof(kInputDir) - 1;
        if (strncmp(path, kInputDir, sizeof(kInputDir) - 1) == 0 &&
            strncmp(node, kEventPrefix, sizeof(kEventPrefix) - 1) == 0 &&
            published(node, caps_file, code) == Verdict::No)
            continue;

        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        memset(bits, 0, sizeof(bits));
        const int rc = ioctl(fd, EVIOCGBIT(static_cast<unsigned>(type), kBitmapBytes), bits);
        close(fd);
        if (rc < 0)
            continue;

        if (bits[code / 8] & (1u << (code % 8))) {
            closedir(d);
            return 0;
        }
    }

    closedir(d);
    return -1;
}
