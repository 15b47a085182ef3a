/*
 * Supplies the monotonic clock, the CPU placement and the loop-thread start that the peers share.
 * place_threads records its choice in the file-wide placement, and start_loop later applies it to
 * the new thread through place_loop. A changed placement therefore reaches a loop thread only if
 * place_threads ran before that start.
 */
#include "peer.h"

#include <ctime>
#include <sched.h>
#include <unistd.h>

namespace bench {

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {
Placement placement;

bool pin(pid_t tid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(tid, sizeof(set), &set) == 0;
}
} // namespace

Placement place_threads(bool pinned)
{
    // Kept from the first successful read: pinning narrows the caller's own mask, so a later read
    // would return one CPU.
    static cpu_set_t allowed;
    static bool read = false;
    if (!read) {
        CPU_ZERO(&allowed);
        read = sched_getaffinity(0, sizeof(allowed), &allowed) == 0;
    }
    placement = Placement{};
    if (!read)
        return placement;
    if (!pinned || CPU_COUNT(&allowed) < 2) {
        (void)sched_setaffinity(0, sizeof(allowed), &allowed);
        return placement;
    }
    // The last two: the first CPUs are where the kernel tends to put its own housekeeping.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && placement.producer_cpu < 0; cpu--) {
        // Counts down, loop first: with CPUs 0 to 7 allowed, the loop gets 7 and the producer 6.
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        (placement.loop_cpu < 0 ? placement.loop_cpu : placement.producer_cpu) = cpu;
    }
    // Where the process may not move itself, say so rather than report a placement not made.
    if (!pin(0, placement.producer_cpu))
        placement = Placement{};
    return placement;
}

void place_loop(pid_t tid)
{
    if (placement.loop_cpu >= 0)
        (void)pin(tid, placement.loop_cpu);
}

void Peer::start_loop(void *(*run)(void *))
{
    // Cleared first, or a second start would see the previous thread's id and stop waiting at
    // once.
    __atomic_store_n(&tid_, 0, __ATOMIC_RELEASE);
    pthread_create(&thread_, nullptr, run, this);
    while (__atomic_load_n(&tid_, __ATOMIC_ACQUIRE) == 0)
        usleep(100);
    place_loop(tid_);
}

void Peer::loop_started()
{
    __atomic_store_n(&tid_, gettid(), __ATOMIC_RELEASE);
}

double Peer::time_arms(size_t first, size_t count)
{
    const int64_t t0 = now_ns();
    for (size_t i = first; i < first + count; i++)
        arm_far(i);
    return static_cast<double>(now_ns() - t0) / static_cast<double>(count);
}

} // namespace bench
