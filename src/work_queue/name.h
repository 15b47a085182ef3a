// Names of works and queues: at most 31 bytes in a 32-byte field.
#pragma once

#include <cstring>

#include "plinth.h"

namespace plinth {

// Copies at most 31 bytes, padding a shorter name with NULs, and terminates the field itself so
// that a record which was not zero-filled still holds a terminated name.
static inline void copy_name(char (&field)[PLINTH_NAME_SIZE], const char *name)
{
    strncpy(field, name, PLINTH_NAME_SIZE - 1);
    field[PLINTH_NAME_SIZE - 1] = '\0';
}

} // namespace plinth
