// The notification light of lights_demo.c, written against the C++ interface as a service holds
// it: a class whose works are its own members (plinth::member_work), calling its member
// functions. A blinking pattern that reschedules itself, a one-shot timeout that ends it, and a
// queue stopped and joined by its destructor. No allocation, no trampoline, no cast.
//
//   lights-demo-cpp            about 0.6 s of blinking
#include <plinth.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace std::chrono_literals;

namespace {

class light_service {
  public:
    light_service() : t0_(std::chrono::steady_clock::now()) {}

    // Starts the pattern, to end on its own after `length`.
    bool start(std::chrono::milliseconds length)
    {
        if (!queue_.valid()) {
            std::fprintf(stderr, "lights-demo-cpp: no worker thread (error %d)\n", queue_.error());
            return false;
        }
        if (queue_.schedule(blink_) != plinth::schedule_result::ok ||
            queue_.schedule(timeout_, length) != plinth::schedule_result::ok)
            return false;
        if (queue_.schedule(timeout_, 10ms) == plinth::schedule_result::already_scheduled)
            std::printf("%7.1f ms  demo     timeout already DELAYED and keeps its deadline\n",
                        since_start());
        return true;
    }

    bool over() const
    {
        return timeout_.state() == plinth::work_state::idle &&
               blink_.state() == plinth::work_state::idle;
    }
    int toggles() const { return toggles_; }
    double since_start() const
    {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_)
            .count();
    }

  private:
    void blink(plinth::work_ref self)
    {
        led_ = !led_;
        toggles_++;
        std::printf("%7.1f ms  blink    LED %s\n", since_start(), led_ ? "on" : "off");
        (void)self.reschedule_every(100ms);
    }

    void timeout(plinth::work_ref)
    {
        // From another work's callback on the same worker: blink is not running now, so the
        // wait returns at once.
        queue_.cancel_sync(blink_);
        std::printf("%7.1f ms  timeout  pattern off: blink is %s\n", since_start(),
                    blink_.state() == plinth::work_state::idle ? "IDLE" : "busy");
    }

    const std::chrono::steady_clock::time_point t0_;
    std::atomic<bool> led_{false};
    std::atomic<int> toggles_{0};
    // The member functions come first, then the queue, then its works: members are destroyed in
    // reverse order, so the works are cancelled and waited for before the queue stops.
    plinth::queue queue_{"lights"};
    plinth::member_work<&light_service::blink> blink_{"blink", this};
    plinth::member_work<&light_service::timeout> timeout_{"timeout", this};
};

} // namespace

int main(int argc, char **)
{
    if (argc > 1) {
        std::puts("usage: lights-demo-cpp\n\nBlinks a notification light for about 0.6 s with "
                  "libplinth's C++ interface.");
        return argc == 2 ? 0 : 2;
    }
    light_service lights;
    if (!lights.start(650ms))
        return 1;
    while (!lights.over())
        std::this_thread::sleep_for(10ms);
    std::printf("%7.1f ms  demo     blink stopped after %d toggles\n", lights.since_start(),
                lights.toggles());
    return 0; // the works are cancelled, then the queue is stopped and joined
}
