#include "peer.h"

#include <ctime>
#include <unistd.h>

namespace bench {

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Peer::start_loop(void *(*run)(void *))
{
    __atomic_store_n(&tid_, 0, __ATOMIC_RELEASE);
    pthread_create(&thread_, nullptr, run, this);
    while (__atomic_load_n(&tid_, __ATOMIC_ACQUIRE) == 0)
        usleep(100);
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
