// The notification light of lights_demo.c, written against the C++ interface: a blinking
// pattern that reschedules itself, a one-shot timeout that ends it, and a queue stopped and
// joined by its destructor. No allocation, no trampoline, no cast.
//
//   lights-demo-cpp            about 0.6 s of blinking
#include <plinth.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Milliseconds since the demo started, for the timeline.
double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char **)
{
    if (argc > 1) {
        std::puts("usage: lights-demo-cpp\n\nBlinks a notification light for about 0.6 s with "
                  "libplinth's C++ interface.");
        return argc == 2 ? 0 : 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> led{false};
    std::atomic<int> toggles{0};

    plinth::queue lights{"lights"}; // first, so that the works below go before it
    if (!lights.valid()) {
        std::fprintf(stderr, "lights-demo-cpp: no worker thread (error %d)\n", lights.error());
        return 1;
    }
    plinth::work blink{"blink", [&](plinth::work_ref self) {
                           led = !led;
                           toggles++;
                           std::printf("%7.1f ms  blink    LED %s\n", since(t0),
                                       led ? "on" : "off");
                           (void)self.reschedule_every(100ms);
                       }};
    plinth::work timeout{"timeout", [&](plinth::work_ref) {
                             // From another work's callback on the same worker: blink is not
                             // running now, so the wait returns at once.
                             lights.cancel_sync(blink);
                             std::printf("%7.1f ms  timeout  pattern off: blink is %s\n", since(t0),
                                         blink.state() == plinth::work_state::idle ? "IDLE"
                                                                                   : "busy");
                         }};

    if (lights.schedule(blink) != plinth::schedule_result::ok ||
        lights.schedule(timeout, 650ms) != plinth::schedule_result::ok)
        return 1;
    if (lights.schedule(timeout, 10ms) == plinth::schedule_result::already_scheduled)
        std::printf("%7.1f ms  demo     timeout already DELAYED and keeps its deadline\n",
                    since(t0));

    while (timeout.state() != plinth::work_state::idle || blink.state() != plinth::work_state::idle)
        std::this_thread::sleep_for(10ms);
    std::printf("%7.1f ms  demo     blink stopped after %d toggles\n", since(t0), toggles.load());
    return 0; // the works are cancelled, then the queue is stopped and joined
}
