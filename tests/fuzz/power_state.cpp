// What /sys/power/state holds, read as the dump reads it: a file names a state exactly when,
// with its blanks and NULs taken out, something is left.
//
// Input: the file's bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "work_queue/power_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const bool reference =
        text.find_first_not_of(std::string(" \t\n\v\f\r\0", 7)) != std::string::npos;
    if (plinth::lists_a_state(text.data(), text.size()) != reference) {
        fprintf(stderr, "power_state: %zu bytes read as %s\n", size,
                reference ? "no state" : "a state");
        abort();
    }
    return 0;
}
