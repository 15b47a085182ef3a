#include "peer.h"

#include <ctime>

namespace bench {

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double Peer::time_arms(size_t first, size_t count)
{
    const int64_t t0 = now_ns();
    for (size_t i = first; i < first + count; i++)
        arm_far(i);
    return static_cast<double>(now_ns() - t0) / static_cast<double>(count);
}

} // namespace bench
