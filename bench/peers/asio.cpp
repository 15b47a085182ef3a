// Boost.Asio: one thread in io_context::run, kept alive by a work guard; post() hands work over
// and steady_timer gives delays. A timer object is not safe to share between threads, so arming
// and cancelling are posted to the loop thread, as the documentation recommends.
#include <boost/asio.hpp>
#include <deque>
#include <optional>

#include <unistd.h>

#include "peer.h"

namespace bench {
namespace {

namespace asio = boost::asio;

class Asio : public Peer {
  public:
    const char *name() const override { return "asio"; }

    void start(size_t slots, Callback cb, void *ctx) override
    {
        cb_ = cb;
        ctx_ = ctx;
        io_.emplace();
        guard_.emplace(asio::make_work_guard(*io_));
        timers_.clear();
        for (size_t i = 0; i < slots; i++)
            timers_.emplace_back(*io_);
        start_loop(run_loop);
    }

    void stop() override
    {
        guard_.reset();
        io_->stop();
        pthread_join(thread_, nullptr);
        timers_.clear();
        io_.reset();
    }

    void post(size_t i) override
    {
        asio::post(*io_, [this, i] { cb_(ctx_, i); });
    }

    void post_delayed(size_t i, int ms) override
    {
        asio::post(*io_, [this, i, ms] { arm(i, std::chrono::milliseconds(ms)); });
    }

    void arm_far(size_t i) override
    {
        asio::post(*io_, [this, i] { arm(i, std::chrono::hours(1)); });
    }

    void cancel_far(size_t i) override
    {
        asio::post(*io_, [this, i] { timers_[i].cancel(); });
    }

    // The documented periodic timer: each expiry moves the deadline on by one period from the
    // last deadline, not from now, and waits again.
    void start_periodic(size_t i, int ms) override
    {
        asio::post(*io_, [this, i, ms] {
            timers_[i].expires_after(std::chrono::milliseconds(ms));
            tick(i, std::chrono::milliseconds(ms));
        });
    }
    void stop_periodic(size_t i) override
    {
        asio::post(*io_, [this, i] { timers_[i].cancel(); });
    }

    double time_arms(size_t first, size_t count) override
    {
        int64_t ns = -1;
        asio::post(*io_, [&, first, count] {
            const int64_t t0 = now_ns();
            for (size_t i = first; i < first + count; i++)
                arm(i, std::chrono::hours(1));
            __atomic_store_n(&ns, now_ns() - t0, __ATOMIC_RELEASE);
        });
        while (__atomic_load_n(&ns, __ATOMIC_ACQUIRE) < 0)
            usleep(100);
        return static_cast<double>(ns) / static_cast<double>(count);
    }

    const char *no_cross_thread_cancel() const override
    {
        return "steady_timer is not safe to share between threads: post arm and cancel to the loop";
    }
    void arm_and_cancel(size_t, int) override {}

    // A posix::stream_descriptor, its async_wait(wait_read) made again after each callback; made,
    // cancelled and released on the loop thread, which the descriptor belongs to. release()
    // leaves the descriptor open: it is the caller's.
    const char *no_watch() const override { return nullptr; }
    void watch(size_t i, int fd) override
    {
        asio::post(*io_, [this, i, fd] {
            watched_.emplace(*io_, fd);
            wait_readable(i);
        });
    }
    void unwatch(size_t) override
    {
        bool done = false;
        asio::post(*io_, [this, &done] {
            watched_->cancel();
            watched_->release();
            watched_.reset();
            __atomic_store_n(&done, true, __ATOMIC_RELEASE);
        });
        while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE))
            usleep(100);
    }

  private:
    void wait_readable(size_t i)
    {
        watched_->async_wait(asio::posix::stream_descriptor::wait_read,
                             [this, i](const boost::system::error_code &ec) {
                                 if (ec)
                                     return;
                                 cb_(ctx_, i);
                                 wait_readable(i);
                             });
    }

    template <typename D> void arm(size_t i, D d)
    {
        timers_[i].expires_after(d);
        timers_[i].async_wait([this, i](const boost::system::error_code &ec) {
            if (!ec)
                cb_(ctx_, i);
        });
    }

    void tick(size_t i, std::chrono::milliseconds period)
    {
        timers_[i].async_wait([this, i, period](const boost::system::error_code &ec) {
            if (ec)
                return;
            cb_(ctx_, i);
            timers_[i].expires_at(timers_[i].expiry() + period);
            tick(i, period);
        });
    }

    static void *run_loop(void *arg)
    {
        auto *a = static_cast<Asio *>(arg);
        a->loop_started();
        a->io_->run();
        return nullptr;
    }

    Callback cb_ = nullptr;
    void *ctx_ = nullptr;
    std::optional<asio::io_context> io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::deque<asio::steady_timer> timers_;
    std::optional<asio::posix::stream_descriptor> watched_; // one at a time
};

} // namespace

std::unique_ptr<Peer> make_asio()
{
    return std::make_unique<Asio>();
}

} // namespace bench
