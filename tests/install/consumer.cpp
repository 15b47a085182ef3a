// A C++ client of the installed library, through its C++ interface: a queue, a work that
// reschedules itself twice, and the C header usable from C++ as it is.
#include <plinth.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace std::chrono_literals;

int main()
{
    static_assert(noexcept(schedule_work(nullptr, nullptr)), "the C API does not throw");
    std::atomic<int> runs{0};
    {
        plinth::queue q{"consumer-cpp"};
        if (!q.valid())
            return 1;
        plinth::work tick{"tick", [&](plinth::work_ref self) {
                              if (++runs < 3 &&
                                  self.reschedule(10ms) != plinth::schedule_result::ok)
                                  runs = 100;
                          }};
        if (q.schedule(tick) != plinth::schedule_result::ok)
            return 1;
        for (int i = 0; i < 2000 && runs < 3; i++)
            std::this_thread::sleep_for(1ms);
        if (!q.kill(true))
            return 1;
    }
    if (runs != 3)
        return 1;
    std::puts("consumer-cpp: ok");
    return 0;
}
