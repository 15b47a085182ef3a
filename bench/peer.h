// One deferred-work mechanism under measurement: a loop thread of its own that runs callbacks
// handed to it, and timers. Every peer is used the way its own documentation recommends for
// handing work to one loop thread and for delays.
#pragma once

#include <cstddef>
#include <memory>
#include <pthread.h>
#include <sys/types.h>
#include <vector>

namespace bench {

// Runs on the loop thread for slot `slot`.
using Callback = void (*)(void *ctx, size_t slot);

class Peer {
  public:
    virtual ~Peer() = default;
    virtual const char *name() const = 0;

    // Starts the loop thread with `slots` slots, each of which can be posted or armed; nothing
    // is allocated per slot after this.
    virtual void start(size_t slots, Callback cb, void *ctx) = 0;
    // Stops the loop thread and frees everything.
    virtual void stop() = 0;

    // Hands slot i to the loop thread, to run as soon as possible; from any thread, the loop's
    // own included.
    virtual void post(size_t i) = 0;

    // Timers. Null when the peer has them; otherwise why not.
    virtual const char *no_timers() const { return nullptr; }
    // Null when the scale workload can set up `waiting` timers on the peer in reasonable time;
    // otherwise why not.
    virtual const char *too_many_timers(size_t) const { return nullptr; }
    // Runs slot i after `ms` milliseconds; called from a thread other than the loop's.
    virtual void post_delayed(size_t i, int ms) = 0;
    // Arms slot i's timer for an hour, and cancels it (setup of the scale workload).
    virtual void arm_far(size_t i) = 0;
    virtual void cancel_far(size_t i) = 0;
    // Nanoseconds per arm of slots [first, first + count) for an hour, timed where the arming
    // happens: on the caller for peers that arm from any thread, in a loop task for the others.
    virtual double time_arms(size_t first, size_t count);

    // A periodic timer on slot i, every `ms` milliseconds from now, made the way the peer's own
    // documentation makes one, until stop_periodic(i); both from a thread other than the loop's.
    // Peers without timers say so through no_timers().
    virtual void start_periodic(size_t i, int ms) = 0;
    virtual void stop_periodic(size_t i) = 0;

    // Null when the peer can hold a kernel wake lock while work is outstanding; otherwise why
    // not. use_wake_lock applies from the next start().
    virtual const char *no_wake_lock() const { return "no wake-lock support"; }
    virtual void use_wake_lock(bool) {}
    // Likewise for a wake alarm: deadlines that wake the device from suspend, with the wake lock
    // held only while work is due. use_wake_alarm applies from the next start().
    virtual const char *no_wake_alarm() const { return "no wake-alarm support"; }
    virtual void use_wake_alarm(bool) {}
    // Likewise for a periodic form that keeps the period from one deadline to the next, where
    // the peer's plain form counts each period from the callback; applies from the next
    // start_periodic().
    virtual const char *no_periodic_form() const { return "no second periodic form"; }
    virtual void use_periodic_form(bool) {}

    // Moves slot i's timer to `ms` from now, armed or not, from a thread other than the loop's:
    // a timeout that activity pushes back, the way the peer's documentation moves a deadline.
    // For most peers arming an armed timer again is that way.
    virtual void push_back(size_t i, int ms) { post_delayed(i, ms); }
    // Null when the peer has a second way to push a deadline back (libplinth: a cancel, then a
    // scheduling); otherwise why not. use_push_back_form applies from the next push_back().
    virtual const char *no_push_back_form() const { return "no second push-back form"; }
    virtual void use_push_back_form(bool) {}

    // Descriptors. Null when the peer can wait on one; otherwise why not. With use_watch (from the
    // next start()), watch(i, fd) from a thread other than the loop's makes slot i's callback run
    // on the loop whenever `fd` is readable, the way the peer's own documentation watches a
    // descriptor; the callback reads it. unwatch(i) returns once it is no longer watched, before
    // stop().
    virtual const char *no_watch() const { return "cannot wait on a descriptor"; }
    virtual void use_watch(bool) {}
    virtual void watch(size_t, int) {}
    virtual void unwatch(size_t) {}

    // Null when a timer can be armed and cancelled from another thread; otherwise why not.
    virtual const char *no_cross_thread_cancel() const { return nullptr; }
    virtual void arm_and_cancel(size_t i, int ms) = 0;

    pid_t loop_tid() const { return tid_; }
    pthread_t loop_thread() const { return thread_; }

  protected:
    // Starts the loop thread on `run` (whose argument is this peer) and returns once that thread
    // has called loop_started().
    void start_loop(void *(*run)(void *));
    void loop_started();

    pid_t tid_ = 0;
    pthread_t thread_{};
};

// A peer that only hands works over, as the floors do: it has no timers, and says why once, for
// every timer workload to report.
class HandoffOnly : public Peer {
  public:
    explicit HandoffOnly(const char *why) : why_(why) {}
    const char *no_timers() const override { return why_; }
    void post_delayed(size_t, int) override {}
    void start_periodic(size_t, int) override {}
    void stop_periodic(size_t) override {}
    void arm_far(size_t) override {}
    void cancel_far(size_t) override {}
    const char *no_cross_thread_cancel() const override { return "no timers"; }
    void arm_and_cancel(size_t, int) override {}

  private:
    const char *why_;
};

std::unique_ptr<Peer> make_plinth();
std::unique_ptr<Peer> make_libuv();
std::unique_ptr<Peer> make_asio();
std::unique_ptr<Peer> make_glib();
std::unique_ptr<Peer> make_libevent();
std::unique_ptr<Peer> make_looper();
std::unique_ptr<Peer> make_floor();

int64_t now_ns();

// Where the measuring thread and every loop thread run. Unpinned, wherever the scheduler puts
// them, as in a service. Pinned, each on a CPU of its own, the same two for every peer and every
// workload: left to the scheduler, two threads that hand work over share a CPU in one run and
// sit on distant cores in the next, and that moves a throughput or a latency as much as the peer
// under measurement does. A run measures both, in turns (see plinth_bench.cpp).
struct Placement {
    int producer_cpu = -1; // -1: not pinned
    int loop_cpu = -1;
};
// Pinned: the last two CPUs this process may use, the calling thread on one of them (nothing
// with fewer than two, or where the kernel refuses). Unpinned: the calling thread may run on
// every CPU the process could use at its first call, and loop threads, which inherit that, are
// left alone. Returns what it chose.
Placement place_threads(bool pinned);
// Pins a loop thread, by kernel thread id, to the loop CPU chosen by place_threads.
void place_loop(pid_t tid);
std::unique_ptr<Peer> make_protocol();

} // namespace bench
