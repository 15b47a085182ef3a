// The name the kernel holds a queue's wake lock by (see queue_lock.cpp).
#pragma once

#include <cstddef>
#include <cstring>

#include "plinth.h"

namespace plinth {

inline constexpr char kUnnamedLock[] = "plinth-queue";

// What the kernel's isspace() takes for a blank: the C locale's, and Latin-1's no-break space.
static inline bool kernel_blank(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0;
}

// The lock of a queue named `queue`: the name itself when the kernel takes it as it is (not
// empty, no blank), else each blank made '_' and an empty name made kUnnamedLock; at most 31
// bytes, terminated.
static inline void lock_name(char (&out)[PLINTH_NAME_SIZE], const char *queue)
{
    const char *from = queue[0] != '\0' ? queue : kUnnamedLock;
    size_t i = 0;
    for (; i < PLINTH_NAME_SIZE - 1 && from[i] != '\0'; i++)
        out[i] = kernel_blank(static_cast<unsigned char>(from[i])) ? '_' : from[i];
    memset(out + i, 0, PLINTH_NAME_SIZE - i);
}

} // namespace plinth
