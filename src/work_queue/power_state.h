// Whether the kernel suspends at all, from what /sys/power/state holds: the states it can
// suspend to, blank-separated and ended by a newline ("freeze mem\n"), or nothing where it can
// suspend to none. The dump reads it for the watches that keep the device awake.
#pragma once

#include <cstddef>

namespace plinth {

// Whether `text`, the first `len` bytes of the file, names any state: any byte that is not a
// blank (the kernel's isspace in the C locale) or a NUL.
inline bool lists_a_state(const char *text, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r' && c != '\0')
            return true;
    }
    return false;
}

} // namespace plinth
