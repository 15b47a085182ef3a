// Counts heap allocations of the whole process, to report allocations per scheduled work.
// glibc's own entry points do the work; these only count.
#include <atomic>
#include <cstddef>

extern "C" {
// The wrappers below call these names because calling malloc or calloc from inside them would
// re-enter the wrapper without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace bench {
// Goes up on calls and is not lowered when memory is freed, so a measurement takes the difference
// of two readings. Relaxed order is enough for a bare tally that publishes no other data.
std::atomic<long> allocations{0};
}

extern "C" void *malloc(size_t n)
{
    bench::allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t m)
{
    bench::allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}

extern "C" void *realloc(void *p, size_t n)
{
    // Counts one per call, even where the block is resized in place.
    bench::allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

extern "C" void *memalign(size_t a, size_t n)
{
    bench::allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}

extern "C" int posix_memalign(void **out, size_t a, size_t n)
{
    bench::allocations.fetch_add(1, std::memory_order_relaxed);
    *out = __libc_memalign(a, n);
    // Failure is told through the return value, so a null result becomes a nonzero code.
    return *out ? 0 : 12;
}

extern "C" void *aligned_alloc(size_t a, size_t n)
{
    bench::allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
