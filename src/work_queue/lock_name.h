// The name the kernel holds a queue's wake lock by (see queue_lock.cpp).
#pragma once

#include "plinth.h"
#include "work_queue/name.h"

namespace plinth {

inline constexpr char kUnnamedLock[] = "plinth-queue";

// What the kernel's isspace() takes for a blank: the C locale's, and Latin-1's no-break space.
static inline bool kernel_blank(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0;
}

// The lock of a queue named `queue`: the name itself when the kernel takes it as it is (not
// empty, no blank), else each blank made '_' and an empty name made kUnnamedLock.
static inline void lock_name(char (&out)[PLINTH_NAME_SIZE], const char *queue)
{
    copy_name(out, queue[0] != '\0' ? queue : kUnnamedLock);
    for (char *c = out; *c != '\0'; c++)
        if (kernel_blank(static_cast<unsigned char>(*c)))
            *c = '_';
}

} // namespace plinth
