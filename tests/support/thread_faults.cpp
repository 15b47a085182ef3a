#include "support/thread_faults.h"

#include <dlfcn.h>
#include <pthread.h>

namespace {

thread_local int next_error = 0;

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

} // namespace

void thread_faults::fail_next_create(int err)
{
    next_error = err;
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg) noexcept
{
    if (const int err = next_error) {
        next_error = 0;
        return err;
    }
    static const auto real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attr, start, arg);
}
