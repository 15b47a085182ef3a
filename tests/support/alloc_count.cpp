// Heap allocations of the whole process. A sanitizer's allocator reports them through its hook;
// elsewhere this program's malloc family counts them on their way to glibc's own entry points.
#include "support/alloc_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLINTH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLINTH_SANITIZED 1
#endif
#endif

namespace {
std::atomic<long> count{0};

void add()
{
    count.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

#if defined(PLINTH_SANITIZED)
// The sanitizers' runtime has it; GCC ships no header that declares it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void *));
namespace {
void count_malloc(const volatile void *, size_t)
{
    add();
}
void ignore_free(const volatile void *) {}
const bool hooked = __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free) != 0;
} // namespace
#else
namespace {
const bool hooked = true;
}
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);

void *malloc(size_t n)
{
    add();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size)
{
    add();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n)
{
    add();
    return __libc_realloc(p, n);
}
void *memalign(size_t align, size_t n)
{
    add();
    return __libc_memalign(align, n);
}
int posix_memalign(void **out, size_t align, size_t n)
{
    add();
    void *p = __libc_memalign(align, n);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
void *aligned_alloc(size_t align, size_t n)
{
    add();
    return __libc_memalign(align, n);
}
}
#endif

long alloc_count::allocations()
{
    return count.load(std::memory_order_relaxed);
}

bool alloc_count::counting()
{
    return hooked;
}
