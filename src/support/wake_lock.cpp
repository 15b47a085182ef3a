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

wake_lock_write plinth::write_wake_lock(const char *name, bool acquire)
{
    wake_lock_write r = {acquire ? kWakeLockPath : kWakeUnlockPath, 0, 0};

    const int fd = open(r.path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        r.open_err = errno;
        return r;
    }
    if (write(fd, name, strlen(name)) < 0)
        r.write_err = errno;
    close(fd);
    return r;
}

void plinth::log_wake_lock_open_failure(const char *path)
{
    PLINTH_LOG(ANDROID_LOG_ERROR, kSupportTag, PLINTH_FMT_WAKE_LOCK_OPEN, "power_wake_lock", path);
}

extern "C" PLINTH_EXPORT void power_wake_lock(const char *name, bool acquire) noexcept
{
    // A failed or short write (the kernel refusing to release a name it does not hold, say) is
    // deliberately not reported: callers cannot act on it, and this call keeps no state.
    const wake_lock_write r = write_wake_lock(name, acquire);
    if (r.open_err != 0)
        log_wake_lock_open_failure(r.path);
}
