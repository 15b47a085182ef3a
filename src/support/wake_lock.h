// The one writer of the kernel's wake-lock files, for power_wake_lock and for the work queue's
// own locks, which must know whether the kernel took a write.
#pragma once

namespace plinth {

// Writes `name` whole to /sys/power/wake_lock (`acquire`) or wake_unlock, opened and closed
// within the call. Returns 0, or the errno of a write the kernel refused; a file that cannot be
// opened is logged, as power_wake_lock documents, and returns 0 (the line already says it).
int write_wake_lock(const char *name, bool acquire);

} // namespace plinth
