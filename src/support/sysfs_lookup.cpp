// Finding a device directory in sysfs by the beginning of one of its attribute files.
//
// One pass over the directory in the order it delivers entries; per eligible entry one open, one
// read of at most 31 bytes and one close, the descriptor closed before the next entry. Sysfs
// class directories hold symbolic links to device directories, hence DT_LNK.

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "log.h"
#include "plinth.h"

using namespace plinth;

namespace {

constexpr int kAttrReadMax = 31;

} // namespace

extern "C" PLINTH_EXPORT int32_t dev_phys_path_by_attr(const char *attr, const char *value,
                                                       const char *dir, char *path,
                                                       int32_t size) noexcept
{
    int32_t ret = 1;
    const auto value_len = static_cast<int32_t>(strlen(value));
    // A negative capacity is no capacity: nothing fits and nothing is written.
    const int32_t cap = size < 0 ? 0 : size;

    DIR *d = opendir(dir);
    if (d == nullptr) {
        PLINTH_LOG(ANDROID_LOG_ERROR, kSupportTag, PLINTH_FMT_ATTR_OPEN, "dev_phys_path_by_attr",
                   dir);
        return -1;
    }

    while (const dirent *de = readdir(d)) {
        if (de->d_type != DT_DIR && de->d_type != DT_LNK)
            continue;
        if (de->d_name[0] == '.')
            continue;

        // Deliberate: `dir` is joined as given, so "/sys/class/leds/" yields a doubled slash
        // ("/sys/class/leds//red/"); callers compare the paths they get back.
        const int32_t len =
            snprintf(path, static_cast<size_t>(cap), "%s/%s/%s", dir, de->d_name, attr);
        if (len < 0 || len >= cap)
            continue;

        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            PLINTH_LOG(ANDROID_LOG_ERROR, kSupportTag, PLINTH_FMT_ATTR_OPEN,
                       "dev_phys_path_by_attr", path);
            continue;
        }
        char buf[kAttrReadMax + 1];
        const ssize_t n = read(fd, buf, kAttrReadMax);
        close(fd);
        if (n < 0) {
            PLINTH_LOG(ANDROID_LOG_ERROR, kSupportTag, PLINTH_FMT_ATTR_READ,
                       "dev_phys_path_by_attr", path);
            continue;
        }
        buf[n] = '\0';

        // Deliberate: on no match the last comparison's strncmp() result is returned as it is
        // (any non-zero value, of either sign), not a fixed code.
        ret = strncmp(buf, value, static_cast<size_t>(value_len));
        if (ret == 0) {
            // The whole path fitted, so cutting `attr` leaves "<dir>/<entry>/".
            path[static_cast<size_t>(len) - strlen(attr)] = '\0';
            break;
        }
    }

    closedir(d);
    return ret;
}
