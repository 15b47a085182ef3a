// Kernel wake locks through /sys/power. Nothing is kept between calls: each call opens the file,
// writes the name once and closes it, so calls from any threads are independent. The kernel
// holds a name written to wake_lock until it is written to wake_unlock, however often it was
// acquired, which is what lets the work queue acquire per queued work and release once.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "log.h"
#include "plinth.h"
#include "support/wake_lock.h"

using namespace plinth;

namespace {

constexpr char kWakeLockPath[] = "/sys/power/wake_lock";
constexpr char kWakeUnlockPath[] = "/sys/power/wake_unlock";

} // namespace

int plinth::write_wake_lock(const char *name, bool acquire)
{
    const char *path = acquire ? kWakeLockPath : kWakeUnlockPath;

    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        PLINTH_LOG(ANDROID_LOG_ERROR, kSupportTag, PLINTH_FMT_WAKE_LOCK_OPEN, "power_wake_lock",
                   path);
        return 0;
    }
    const ssize_t n = write(fd, name, strlen(name));
    const int err = n < 0 ? errno : 0;
    close(fd);
    return err;
}

extern "C" PLINTH_EXPORT void power_wake_lock(const char *name, bool acquire) noexcept
{
    // A failed or short write (the kernel refusing to release a name it does not hold, say) is
    // deliberately not reported: callers cannot act on it, and this call keeps no state.
    (void)write_wake_lock(name, acquire);
}
