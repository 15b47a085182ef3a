// Android's Looper: a thread that prepares a Looper and polls it; sendMessage and
// sendMessageDelayed to a MessageHandler from any thread, removeMessages to cancel. The slot
// travels as the message's `what`.
#include <atomic>
#include <utils/Looper.h>

#include <unistd.h>

#include "peer.h"

namespace bench {
namespace {

using android::Looper;
using android::Message;
using android::MessageHandler;
using android::sp;

class LooperPeer;

class Handler : public MessageHandler {
  public:
    explicit Handler(LooperPeer *peer) : peer_(peer) {}
    void handleMessage(const Message &m) override;

  private:
    LooperPeer *peer_;
};

class LooperPeer : public Peer {
  public:
    const char *name() const override { return "looper"; }
    // Each message is inserted into a sorted list (about 32 us with 100,000 waiting): setting up
    // a million would take minutes a round.
    const char *too_many_timers(size_t waiting) const override
    {
        return waiting > 100000 ? "arming is linear in the timers waiting: not set up" : nullptr;
    }

    void start(size_t, Callback cb, void *ctx) override
    {
        cb_ = cb;
        ctx_ = ctx;
        quit_ = false;
        handler_ = new Handler(this);
        start_loop(run_loop);
    }

    void stop() override
    {
        quit_ = true;
        looper_->wake();
        pthread_join(thread_, nullptr);
        looper_->removeMessages(handler_);
        handler_.clear();
        looper_.clear();
    }

    void post(size_t i) override { looper_->sendMessage(handler_, Message(static_cast<int>(i))); }

    void post_delayed(size_t i, int ms) override
    {
        looper_->sendMessageDelayed(static_cast<nsecs_t>(ms) * 1000000, handler_,
                                    Message(static_cast<int>(i)));
    }
    // A message's time cannot be changed: remove it, then send it again.
    void push_back(size_t i, int ms) override
    {
        looper_->removeMessages(handler_, static_cast<int>(i));
        post_delayed(i, ms);
    }

    void arm_far(size_t i) override
    {
        looper_->sendMessageDelayed(3600LL * 1000000000, handler_, Message(static_cast<int>(i)));
    }

    void cancel_far(size_t i) override { looper_->removeMessages(handler_, static_cast<int>(i)); }

    void arm_and_cancel(size_t i, int ms) override
    {
        post_delayed(i, ms);
        looper_->removeMessages(handler_, static_cast<int>(i));
    }

    // A handler that sends its message again, delayed, from handleMessage. The stop is a message
    // too, so that it never races the handler's own resend.
    void start_periodic(size_t i, int ms) override
    {
        period_ms_ = ms;
        post_delayed(i, ms);
    }
    void stop_periodic(size_t i) override
    {
        looper_->sendMessage(handler_, Message(kStopPeriodic - static_cast<int>(i)));
    }

    void deliver(int what)
    {
        if (what <= kStopPeriodic) {
            period_ms_ = 0;
            looper_->removeMessages(handler_, kStopPeriodic - what);
            return;
        }
        cb_(ctx_, static_cast<size_t>(what));
        if (period_ms_ != 0)
            post_delayed(static_cast<size_t>(what), period_ms_);
    }

    // addFd with a callback that returns 1 to keep watching; removeFd from another thread.
    const char *no_watch() const override { return nullptr; }
    void watch(size_t i, int fd) override
    {
        watched_slot_ = i;
        looper_->addFd(fd, 0, Looper::EVENT_INPUT, readable, this);
        watched_fd_ = fd;
    }
    void unwatch(size_t) override { looper_->removeFd(watched_fd_); }

  private:
    static int readable(int, int, void *data)
    {
        auto *l = static_cast<LooperPeer *>(data);
        l->cb_(l->ctx_, l->watched_slot_);
        return 1;
    }

    static void *run_loop(void *arg)
    {
        auto *l = static_cast<LooperPeer *>(arg);
        l->looper_ = Looper::prepare(0);
        l->loop_started();
        while (!l->quit_)
            l->looper_->pollOnce(-1);
        return nullptr;
    }

    Callback cb_ = nullptr;
    void *ctx_ = nullptr;
    sp<Looper> looper_;
    sp<Handler> handler_;
    std::atomic<bool> quit_{false};
    static constexpr int kStopPeriodic = -1; // -1 - slot: stop that slot's periodic message
    int period_ms_ = 0;                      // one periodic message at a time
    size_t watched_slot_ = 0;                // one watched descriptor at a time
    int watched_fd_ = -1;
};

void Handler::handleMessage(const Message &m)
{
    peer_->deliver(m.what);
}

} // namespace

std::unique_ptr<Peer> make_looper()
{
    return std::make_unique<LooperPeer>();
}

} // namespace bench
