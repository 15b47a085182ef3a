// Finding the evdev node that reports an event code.
//
// One pass over /dev/input in directory order; per node one open, one EVIOCGBIT and one close.
// The bitmap is cleared before every request because the kernel fills only as many bytes as its
// bitmap for the event type has: without it a bit reported by one node could leak into the test
// of the next. Nothing is logged: callers without access to input devices are the common case.

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "plinth.h"

namespace {

constexpr char kInputDir[] = "/dev/input/";
constexpr char kEventPrefix[] = "event";
// 768 bits: one for every key code (KEY_CNT), the largest of the kernel's code spaces we query.
constexpr int kBitmapBytes = 96;
constexpr int32_t kMaxCode = kBitmapBytes * 8 - 1;
constexpr int32_t kMaxType = 31;

} // namespace

extern "C" PLINTH_EXPORT int32_t input_dev_path_by_keycode(int32_t type, int32_t code, char *path,
                                                           int32_t size) noexcept
{
    if (type < 0 || type > kMaxType || code < 0 || code > kMaxCode || size < 1)
        return -1;

    DIR *d = opendir(kInputDir);
    if (d == nullptr)
        return -1;

    unsigned char bits[kBitmapBytes];
    while (const dirent *de = readdir(d)) {
        if (strncmp(de->d_name, kEventPrefix, sizeof(kEventPrefix) - 1) != 0)
            continue;

        // Deliberate: the fit is not tested. A path cut short by the bound is opened as it
        // stands ("/dev/input/ev" for a size of 14), and on a match it is the node that answered.
        snprintf(path, static_cast<size_t>(size), "%s%s", kInputDir, de->d_name);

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
