// A C++ client of the installed library: the header is usable from C++ as it is.
#include <plinth.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<int> runs{0};

struct Tick {
    work w;
    work_queue *q;
};

void tick(work *w) noexcept
{
    auto *t = reinterpret_cast<Tick *>(w);
    if (++runs < 3)
        schedule_delayed_work(t->q, w, 10);
}

} // namespace

int main()
{
    static_assert(noexcept(schedule_work(nullptr, nullptr)), "the API does not throw");
    auto *q = static_cast<work_queue *>(zalloc(sizeof(work_queue)));
    auto *t = static_cast<Tick *>(zalloc(sizeof(Tick)));
    if (!q || !t || work_queue_init(q, "consumer-cpp", 0) != 0)
        return 1;
    t->q = q;
    work_init(&t->w, "tick", tick);
    if (schedule_work(q, &t->w) != 0)
        return 1;
    for (int i = 0; i < 2000 && runs < 3; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (work_queue_kill(q, 1) != 0 || runs != 3)
        return 1;
    std::free(t);
    std::free(q);
    std::puts("consumer-cpp: ok");
    return 0;
}
