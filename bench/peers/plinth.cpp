// libplinth: one queue, one work per slot.
#include <cstdlib>
#include <unistd.h>

#include "peer.h"
#include "plinth.h"

namespace bench {
namespace {

// Maps each slot to one work item on a single work queue, whose own thread runs the callbacks.
// Posting, delaying and cancelling go straight to the library from the calling thread, with no
// request queue in between. run and readable get from the library's record back to its Slot, and
// through that to the peer and its callback. The wake lock, wake alarm and watch settings are read
// in start, so they must be chosen before it.
class Plinth;

struct Slot {
    work w;           // first: the callback turns &w back into the slot
    work_watch watch; // with use_watch
    Plinth *peer;
    size_t index;
    int32_t period_ms; // periodic: the callback schedules its work again with this delay
    bool every;        // ... or for its next period, with schedule_periodic_work
};

class Plinth : public Peer {
  public:
    const char *name() const override { return "libplinth"; }

    void start(size_t slots, Callback cb, void *ctx) override
    {
        cb_ = cb;
        ctx_ = ctx;
        q_ = static_cast<work_queue *>(zalloc(sizeof(work_queue)));
        // Zeroed memory matters: period_ms of 0 tells run not to schedule the work again, so a
        // slot stays one-shot until start_periodic.
        slots_ = static_cast<Slot *>(calloc(slots, sizeof(Slot)));
        for (size_t i = 0; i < slots; i++) {
            slots_[i].peer = this;
            slots_[i].index = i;
            work_init(&slots_[i].w, "bench", run);
            if (watch_)
                work_watch_init(&slots_[i].watch, "bench", readable);
        }
        work_queue_init(q_, "bench",
                        (wake_lock_ ? WQ_FLAG_WAKE_LOCK : 0u) |
                            (wake_alarm_ ? WQ_FLAG_WAKE_ALARM : 0u) |
                            (watch_ ? WQ_FLAG_WATCH : 0u));
        // The queue's thread is not created through start_loop here, so its id is read from the
        // queue, under its lock, every 100 us until it is nonzero. place_loop needs that id.
        for (;;) {
            pthread_mutex_lock(&q_->lock);
            tid_ = q_->tid;
            pthread_mutex_unlock(&q_->lock);
            if (tid_ != 0)
                break;
            usleep(100);
        }
        thread_ = q_->thread;
        place_loop(tid_);
    }

    void stop() override
    {
        // Comes before the frees, because the works lie inside slots_ and the queue itself is q_.
        work_queue_kill(q_, 1);
        free(slots_);
        free(q_);
    }

    void post(size_t i) override { schedule_work(q_, &slots_[i].w); }
    void post_delayed(size_t i, int ms) override { schedule_delayed_work(q_, &slots_[i].w, ms); }
    void arm_far(size_t i) override { schedule_delayed_work(q_, &slots_[i].w, 3600 * 1000); }
    void cancel_far(size_t i) override { cancel_work(q_, &slots_[i].w); }
    void start_periodic(size_t i, int ms) override
    {
        slots_[i].period_ms = ms;
        // Copied into the slot, so a later use_periodic_form affects only the next start_periodic.
        slots_[i].every = every_;
        schedule_delayed_work(q_, &slots_[i].w, ms);
    }
    void stop_periodic(size_t i) override
    {
        // Cancelled before period_ms is cleared, since run reads that field on the queue's thread.
        // With it at 0, a later post of this slot runs once.
        cancel_work_sync(q_, &slots_[i].w);
        slots_[i].period_ms = 0;
    }
    const char *no_wake_lock() const override { return nullptr; }
    void use_wake_lock(bool on) override { wake_lock_ = on; }
    const char *no_wake_alarm() const override { return nullptr; }
    void use_wake_alarm(bool on) override { wake_alarm_ = on; }
    const char *no_periodic_form() const override { return nullptr; }
    void use_periodic_form(bool on) override { every_ = on; }

    // mod_delayed_work; the second form is the two calls it replaces.
    void push_back(size_t i, int ms) override
    {
        if (cancel_first_) {
            cancel_work(q_, &slots_[i].w);
            schedule_delayed_work(q_, &slots_[i].w, ms);
        } else {
            mod_delayed_work(q_, &slots_[i].w, ms);
        }
    }
    const char *no_push_back_form() const override { return nullptr; }
    void use_push_back_form(bool on) override { cancel_first_ = on; }

    // work_watch_start on a queue made with WQ_FLAG_WATCH.
    const char *no_watch() const override { return nullptr; }
    void use_watch(bool on) override { watch_ = on; }
    void watch(size_t i, int fd) override
    {
        // Needs use_watch(true) before start; otherwise the slot's watch was never initialised and
        // the queue lacks WQ_FLAG_WATCH.
        work_watch_start(q_, &slots_[i].watch, fd, WORK_WATCH_IN);
    }
    void unwatch(size_t i) override { work_watch_stop(q_, &slots_[i].watch); }

    void arm_and_cancel(size_t i, int ms) override
    {
        schedule_delayed_work(q_, &slots_[i].w, ms);
        cancel_work(q_, &slots_[i].w);
    }

  private:
    static void readable(work_watch *w)
    {
        // watch is not the first member, so its offset has to be subtracted to reach the slot; a
        // plain cast as in run would give a wrong address.
        auto *s = PLINTH_CONTAINER_OF(w, Slot, watch);
        s->peer->cb_(s->peer->ctx_, s->index);
    }

    static void run(work *w)
    {
        auto *s = reinterpret_cast<Slot *>(w);
        s->peer->cb_(s->peer->ctx_, s->index);
        // Scheduled after the callback, so in the delayed form the callback's own time adds to the
        // interval: a period of 10 ms and a callback of 3 ms start about 13 ms apart.
        if (s->period_ms != 0 && s->every)
            schedule_periodic_work(s->peer->q_, w, s->period_ms);
        else if (s->period_ms != 0)
            schedule_delayed_work(s->peer->q_, w, s->period_ms);
    }

    Callback cb_ = nullptr;
    void *ctx_ = nullptr;
    work_queue *q_ = nullptr;
    Slot *slots_ = nullptr;
    bool cancel_first_ = false;
    bool wake_lock_ = false;
    bool wake_alarm_ = false;
    bool every_ = false;
    bool watch_ = false;
};

} // namespace

std::unique_ptr<Peer> make_plinth()
{
    return std::make_unique<Plinth>();
}

} // namespace bench
