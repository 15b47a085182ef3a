// libevent: an event_base run by its own thread, with pthread locking enabled
// (evthread_use_pthreads) so that other threads may activate and add events; event_active hands
// work over, evtimer events give delays.
#include <event2/event.h>
#include <event2/thread.h>
#include <vector>

#include <unistd.h>

#include "peer.h"

namespace bench {
namespace {

class Libevent;

struct Slot {
    Libevent *peer;
    size_t index;
};

class Libevent : public Peer {
  public:
    const char *name() const override { return "libevent"; }

    void start(size_t slots, Callback cb, void *ctx) override
    {
        static const int threads_on = evthread_use_pthreads();
        (void)threads_on;
        cb_ = cb;
        ctx_ = ctx;
        base_ = event_base_new();
        slots_.resize(slots);
        events_.resize(slots);
        timers_.resize(slots);
        for (size_t i = 0; i < slots; i++) {
            slots_[i] = {this, i};
            events_[i] = event_new(base_, -1, 0, run, &slots_[i]);
            timers_[i] = evtimer_new(base_, run, &slots_[i]);
        }
        start_loop(run_loop);
    }

    void stop() override
    {
        event_base_loopbreak(base_);
        pthread_join(thread_, nullptr);
        for (size_t i = 0; i < events_.size(); i++) {
            event_free(events_[i]);
            event_free(timers_[i]);
        }
        event_base_free(base_);
    }

    void post(size_t i) override { event_active(events_[i], EV_READ, 0); }

    void post_delayed(size_t i, int ms) override
    {
        const timeval tv = {ms / 1000, (ms % 1000) * 1000};
        evtimer_add(timers_[i], &tv);
    }

    void arm_far(size_t i) override
    {
        const timeval tv = {3600, 0};
        evtimer_add(timers_[i], &tv);
    }

    void cancel_far(size_t i) override { evtimer_del(timers_[i]); }

    // The documented periodic timer: a persistent timeout event, re-armed by libevent itself.
    void start_periodic(size_t i, int ms) override
    {
        periodic_ = event_new(base_, -1, EV_PERSIST, run, &slots_[i]);
        const timeval tv = {ms / 1000, (ms % 1000) * 1000};
        event_add(periodic_, &tv);
    }
    void stop_periodic(size_t) override
    {
        event_del(periodic_);
        event_free(periodic_);
        periodic_ = nullptr;
    }

    void arm_and_cancel(size_t i, int ms) override
    {
        post_delayed(i, ms);
        evtimer_del(timers_[i]);
    }

    // A persistent read event, added from this thread (pthread locking is on); event_del waits
    // for a callback under way.
    const char *no_watch() const override { return nullptr; }
    void watch(size_t i, int fd) override
    {
        watched_ = event_new(base_, fd, EV_READ | EV_PERSIST, run, &slots_[i]);
        event_add(watched_, nullptr);
    }
    void unwatch(size_t) override
    {
        event_del(watched_);
        event_free(watched_);
        watched_ = nullptr;
    }

  private:
    static void run(evutil_socket_t, short, void *arg)
    {
        auto *s = static_cast<Slot *>(arg);
        s->peer->cb_(s->peer->ctx_, s->index);
    }

    static void *run_loop(void *arg)
    {
        auto *e = static_cast<Libevent *>(arg);
        e->loop_started();
        event_base_loop(e->base_, EVLOOP_NO_EXIT_ON_EMPTY);
        return nullptr;
    }

    Callback cb_ = nullptr;
    void *ctx_ = nullptr;
    event_base *base_ = nullptr;
    std::vector<Slot> slots_;
    std::vector<event *> events_, timers_;
    event *periodic_ = nullptr; // one periodic timer at a time
    event *watched_ = nullptr;  // one watched descriptor at a time
};

} // namespace

std::unique_ptr<Peer> make_libevent()
{
    return std::make_unique<Libevent>();
}

} // namespace bench
