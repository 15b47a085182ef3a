/*
 * Replaces pthread_create so that a test can make a creation fail or park the new thread before
 * its start routine. Arming sets a per-thread flag that a later creation on the same thread
 * consumes; other creations go straight to the real function. A parked thread waits at a gate
 * shared by the whole process until release_held_start() opens it.
 */
#include "support/thread_faults.h"

#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>

namespace {

thread_local int next_error = 0;
thread_local bool hold_next = false;

std::mutex gate_mu;
std::condition_variable gate_cv;
bool gate_open = true;

// What a held thread needs to start for real once the gate opens; one at a time.
struct HeldStart {
    void *(*start)(void *);
    void *arg;
} held;

void *start_when_released(void *)
{
    std::unique_lock<std::mutex> g(gate_mu);
    gate_cv.wait(g, [] { return gate_open; });
    const HeldStart s = held;
    g.unlock();
    return s.start(s.arg);
}

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

} // namespace

void thread_faults::fail_next_create(int err)
{
    next_error = err;
}

void thread_faults::hold_next_start()
{
    std::lock_guard<std::mutex> g(gate_mu);
    gate_open = false;
    hold_next = true;
}

void thread_faults::release_held_start()
{
    std::lock_guard<std::mutex> g(gate_mu);
    gate_open = true;
    gate_cv.notify_all();
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg) noexcept
{
    // Checked before the hold: with both armed, this call fails and the hold applies to the
    // following one.
    if (const int err = next_error) {
        next_error = 0;
        return err;
    }
    // RTLD_NEXT looks past this definition, which would otherwise call itself.
    static const auto real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (hold_next) {
        hold_next = false;
        {
            std::lock_guard<std::mutex> g(gate_mu);
            held = HeldStart{start, arg};
        }
        return real(thread, attr, start_when_released, nullptr);
    }
    return real(thread, attr, start, arg);
}
