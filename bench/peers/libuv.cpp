// libuv: a loop thread in uv_run; work handed over through a locked queue and uv_async_send
// (uv_async_send is libuv's only thread-safe call, and coalesces); uv_timer_t for delays. Timers
// belong to the loop thread, so other threads post their arming and cancelling to it.
#include <mutex>
#include <uv.h>
#include <vector>

#include <unistd.h>

#include "peer.h"

namespace bench {
namespace {

// Turns calls made on other threads into requests that one loop thread carries out, since the
// loop's handles may be touched only there. Callers push a Request under mu_ and wake the loop;
// on_async takes the whole batch and performs it in order, and timers and polls then fire on that
// same thread. Results come back through timed_ns_ and unwatched_, which the caller polls. start
// must come first, and stop takes the loop over for teardown once its thread has been joined.
enum class Op { Run, Arm, Periodic, Disarm, TimeArms, Watch, Unwatch, Stop };

struct Request {
    Op op;
    size_t slot;
    int ms;
    // Read by TimeArms alone, as a run of slots: slot 10 with count 5 arms slots 10 to 14.
    size_t count;
};

class Libuv : public Peer {
  public:
    const char *name() const override { return "libuv"; }

    void start(size_t slots, Callback cb, void *ctx) override
    {
        cb_ = cb;
        ctx_ = ctx;
        uv_loop_init(&loop_);
        uv_async_init(&loop_, &async_, on_async);
        async_.data = this;
        // Sized once, before any handle is initialised: libuv keeps the handles' addresses, so a
        // later reallocation would leave the loop with dangling pointers.
        timers_.assign(slots, uv_timer_t{});
        for (size_t i = 0; i < slots; i++) {
            uv_timer_init(&loop_, &timers_[i]);
            timers_[i].data = this;
        }
        // on_async swaps the two vectors, so both get the room. Past slots + 16 waiting requests,
        // push_back reallocates under the lock.
        queue_.reserve(slots + 16);
        taken_.reserve(slots + 16);
        start_loop(run_loop);
    }

    void stop() override
    {
        // Queued like other work, so requests submitted earlier are handled before the loop ends.
        submit({Op::Stop, 0, 0, 0});
        pthread_join(thread_, nullptr);
        uv_close(reinterpret_cast<uv_handle_t *>(&async_), nullptr);
        for (auto &t : timers_)
            uv_close(reinterpret_cast<uv_handle_t *>(&t), nullptr);
        // uv_close only begins a close. This run completes them, without which uv_loop_close would
        // return UV_EBUSY.
        uv_run(&loop_, UV_RUN_DEFAULT);
        uv_loop_close(&loop_);
    }

    void post(size_t i) override { submit({Op::Run, i, 0, 0}); }
    void post_delayed(size_t i, int ms) override { submit({Op::Arm, i, ms, 0}); }
    void arm_far(size_t i) override { submit({Op::Arm, i, 3600 * 1000, 0}); }
    void cancel_far(size_t i) override { submit({Op::Disarm, i, 0, 0}); }
    // A repeating uv_timer_t.
    void start_periodic(size_t i, int ms) override { submit({Op::Periodic, i, ms, 0}); }
    void stop_periodic(size_t i) override { submit({Op::Disarm, i, 0, 0}); }

    double time_arms(size_t first, size_t count) override
    {
        // Negative means no answer yet, so it is reset before the request is queued. The wait
        // below would never end if made on the loop thread.
        timed_ns_ = -1;
        submit({Op::TimeArms, first, 0, count});
        while (__atomic_load_n(&timed_ns_, __ATOMIC_ACQUIRE) < 0)
            usleep(100);
        return static_cast<double>(timed_ns_) / static_cast<double>(count);
    }

    // A uv_poll_t for UV_READABLE, started and stopped on the loop thread, as every handle is.
    const char *no_watch() const override { return nullptr; }
    void watch(size_t i, int fd) override { submit({Op::Watch, i, fd, 0}); }
    void unwatch(size_t) override
    {
        // Returns once the loop thread has stopped the poll, so no callback for the descriptor is
        // running or will follow. Like time_arms, it must not be called from the loop thread.
        unwatched_ = false;
        submit({Op::Unwatch, 0, 0, 0});
        while (!__atomic_load_n(&unwatched_, __ATOMIC_ACQUIRE))
            usleep(100);
    }

    const char *no_cross_thread_cancel() const override
    {
        return "uv_timer_t is not thread-safe: arming and cancelling must be posted to the loop";
    }
    void arm_and_cancel(size_t, int) override {}

  private:
    void submit(const Request &r)
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            queue_.push_back(r);
        }
        // Sent after the push, so a wakeup finds the request. Five pushes may give a single
        // on_async call, which takes all five.
        uv_async_send(&async_);
    }

    static void *run_loop(void *arg)
    {
        auto *u = static_cast<Libuv *>(arg);
        u->loop_started();
        // async_ stays active and keeps the loop alive with no timer armed; uv_stop is what makes
        // this return.
        uv_run(&u->loop_, UV_RUN_DEFAULT);
        return nullptr;
    }

    static void on_timer(uv_timer_t *t)
    {
        auto *u = static_cast<Libuv *>(t->data);
        // The slot is the handle's position in the array: &timers_[3] minus data() gives 3.
        u->cb_(u->ctx_, static_cast<size_t>(t - u->timers_.data()));
    }

    static void on_poll(uv_poll_t *p, int status, int)
    {
        auto *u = static_cast<Libuv *>(p->data);
        if (status == 0)
            u->cb_(u->ctx_, u->watched_slot_);
    }

    static void on_async(uv_async_t *a)
    {
        auto *u = static_cast<Libuv *>(a->data);
        {
            // Held for the swap only. A callback run below may itself post, which would deadlock
            // on mu_ if it were still locked.
            std::lock_guard<std::mutex> g(u->mu_);
            u->taken_.swap(u->queue_);
        }
        for (const Request &r : u->taken_) {
            switch (r.op) {
            case Op::Run:
                u->cb_(u->ctx_, r.slot);
                break;
            case Op::Arm:
                // Starting a timer that is already armed replaces its deadline; the repeat of 0
                // makes it fire once.
                uv_timer_start(&u->timers_[r.slot], on_timer, static_cast<uint64_t>(r.ms), 0);
                break;
            case Op::Periodic:
                uv_timer_start(&u->timers_[r.slot], on_timer, static_cast<uint64_t>(r.ms),
                               static_cast<uint64_t>(r.ms));
                break;
            case Op::Disarm:
                uv_timer_stop(&u->timers_[r.slot]);
                break;
            case Op::TimeArms: {
                const int64_t t0 = now_ns();
                for (size_t i = r.slot; i < r.slot + r.count; i++)
                    uv_timer_start(&u->timers_[i], on_timer, 3600 * 1000, 0);
                __atomic_store_n(&u->timed_ns_, now_ns() - t0, __ATOMIC_RELEASE);
                break;
            }
            case Op::Watch:
                u->watched_slot_ = r.slot;
                uv_poll_init(&u->loop_, &u->poll_, r.ms);
                u->poll_.data = u;
                uv_poll_start(&u->poll_, UV_READABLE, on_poll);
                break;
            case Op::Unwatch:
                uv_poll_stop(&u->poll_);
                uv_close(reinterpret_cast<uv_handle_t *>(&u->poll_), nullptr);
                __atomic_store_n(&u->unwatched_, true, __ATOMIC_RELEASE);
                break;
            case Op::Stop:
                // Only flags the loop: the rest of this batch is still handled before uv_run
                // returns.
                uv_stop(&u->loop_);
                break;
            }
        }
        // Must be empty before the next swap, or these requests would be queued again; clearing
        // keeps the capacity.
        u->taken_.clear();
    }

    Callback cb_ = nullptr;
    void *ctx_ = nullptr;
    uv_loop_t loop_{};
    uv_async_t async_{};
    std::vector<uv_timer_t> timers_;
    std::mutex mu_;
    std::vector<Request> queue_, taken_;
    int64_t timed_ns_ = -1;
    uv_poll_t poll_{}; // one watched descriptor at a time (its fd travels in Request::ms)
    size_t watched_slot_ = 0;
    bool unwatched_ = false;
};

} // namespace

std::unique_ptr<Peer> make_libuv()
{
    return std::make_unique<Libuv>();
}

} // namespace bench
