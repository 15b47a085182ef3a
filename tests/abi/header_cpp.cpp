// The C++ interface compiles warning-free, without exceptions or RTTI, in C++17 and C++20: built
// twice, with -Wall -Wextra -Wpedantic -Werror -fno-exceptions -fno-rtti. Each part of it is
// instantiated here, so that its templates are compiled too.
#include <plinth.hpp>

#include <memory>
#include <optional>

using namespace std::chrono_literals;

namespace {

// Takes one fractional and one whole-second duration, so the templates are instantiated for a
// floating-point count as well as an integer one.
void plain(plinth::work_ref self)
{
    (void)self.reschedule(std::chrono::duration<double>(0.25));
    (void)self.mod_delayed(std::chrono::seconds(10));
}

struct service {
    void tick(plinth::work_ref self) { (void)self.reschedule(std::chrono::seconds(1)); }
    // In C++17 noexcept is part of a function's type, so tick and tock give member_work two
    // different kinds of member pointer.
    void tock(plinth::work_ref) noexcept { toggles++; }
    plinth::queue lights{"lights", WQ_FLAG_WAKE_LOCK}; // first: the works go before it
    int toggles = 0;
    plinth::work<void (*)(plinth::work_ref)> by_function{"by-function", plain};
    plinth::member_work<&service::tick> ticker{"tick", this};
    plinth::member_work<&service::tock> tocker{"tock", this};
};

} // namespace

int plinth_cpp_interface_compiles()
{
    std::optional<service> s;
    // Built in place: ticker and tocker are given `this`, so a service must not be moved or copied
    // afterwards.
    s.emplace();
    auto blink = std::make_unique<plinth::work<void (*)(plinth::work_ref)>>("blink", plain);
    // The closure's type has no name, so work has to deduce it. Declared after `s`, ramp is
    // destroyed before the service it refers to.
    plinth::work ramp{"ramp", [&s](plinth::work_ref self) {
                          s->toggles++;
                          if (s->toggles < 3)
                              (void)self.reschedule(20ms);
                          else
                              self.cancel();
                      }};
    int refused = 0;
    refused += s->lights.schedule(ramp) != plinth::schedule_result::ok;
    refused += s->lights.schedule(*blink, 1min) != plinth::schedule_result::ok;
    refused += s->lights.schedule(s->by_function, 500us) != plinth::schedule_result::ok;
    refused += s->lights.schedule(s->ticker) != plinth::schedule_result::ok;
    refused += s->lights.schedule(s->tocker, 1s) != plinth::schedule_result::ok;
    // blink is still waiting out its minute, so the answer expected is `moved`, not `ok`.
    refused += s->lights.mod_delayed(*blink, 2min) != plinth::schedule_result::moved;
    s->lights.flush(s->by_function);
    s->lights.cancel(*blink);
    // Comes before the state is read: ramp reschedules itself, and could otherwise still be
    // waiting.
    s->lights.cancel_sync(ramp);
    const bool idle =
        ramp.state() == plinth::work_state::idle && s->lights.state() == plinth::queue_state::alive;
    {
        plinth::wake_lock_guard awake{"plinth-cpp"};
    }
    const auto dev = plinth::find_device("/sys/class/leds", "brightness", "0");
    const auto key = plinth::find_input_node(1 /* EV_KEY */, 116);
    (void)s->lights.kill(false);
    // Not a pass mark, since idle adds 1 when all is well: no refusals, idle, no device and a
    // 17-character key give 18.
    return refused + idle + (dev ? 1 : 0) + (key ? static_cast<int>(key->view().size()) : 0);
}
