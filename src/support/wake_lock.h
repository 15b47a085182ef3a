// The one writer of the kernel's wake-lock files, for power_wake_lock and for the work queue's
// own locks, which must know whether the kernel took a write.
#pragma once

namespace plinth {

struct wake_lock_write {
    const char *path; // the file written, or that could not be opened
    int open_err;     // errno of a failed open, else 0
    int write_err;    // errno of a write the kernel refused, else 0
};

// Writes `name` whole to /sys/power/wake_lock (`acquire`) or wake_unlock, opened and closed
// within the call. Logs nothing: a caller that holds a lock a logger may need logs afterwards.
wake_lock_write write_wake_lock(const char *name, bool acquire);

// The line power_wake_lock logs for a file that cannot be opened.
void log_wake_lock_open_failure(const char *path);

} // namespace plinth
