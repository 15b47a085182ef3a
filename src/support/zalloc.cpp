// Zero-filled allocation for callers' records.

#include <cstdlib>
#include <cstring>

#include "plinth.h"

extern "C" PLINTH_EXPORT void *zalloc(int32_t size) noexcept
{
    // Sign-extended on purpose: a negative size is a request no allocator can meet, so it fails
    // in malloc instead of being mistaken for a small one.
    const auto bytes = static_cast<size_t>(static_cast<int64_t>(size));
    void *p = malloc(bytes);
    if (p == nullptr)
        return nullptr;
    // Compilers fold malloc + memset into calloc; the fill is meant to be ours, after a plain
    // allocation, so the block escapes into an empty asm first.
    asm volatile("" : : "r"(p) : "memory");
    memset(p, 0, bytes);
    return p;
}
