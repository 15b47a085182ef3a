// The floor: a bare handoff to a thread sleeping on one pthread condition variable, which no
// mechanism that sleeps that way can beat. It has no timers.
#include <vector>

#include <unistd.h>

#include "peer.h"

namespace bench {
namespace {

class Floor : public HandoffOnly {
  public:
    Floor() : HandoffOnly("a bare handoff has no timers") {}
    const char *name() const override { return "floor"; }

    void start(size_t slots, Callback cb, void *ctx) override
    {
        cb_ = cb;
        ctx_ = ctx;
        ring_.assign(slots + 1, 0);
        head_ = tail_ = 0;
        quit_ = false;
        start_loop(loop);
    }

    void stop() override
    {
        pthread_mutex_lock(&mu_);
        quit_ = true;
        pthread_cond_signal(&cv_);
        pthread_mutex_unlock(&mu_);
        pthread_join(thread_, nullptr);
    }

    void post(size_t i) override
    {
        pthread_mutex_lock(&mu_);
        ring_[tail_] = i;
        tail_ = (tail_ + 1) % ring_.size();
        pthread_cond_signal(&cv_);
        pthread_mutex_unlock(&mu_);
    }

  private:
    static void *loop(void *arg)
    {
        auto *f = static_cast<Floor *>(arg);
        f->loop_started();
        pthread_mutex_lock(&f->mu_);
        for (;;) {
            while (f->head_ == f->tail_ && !f->quit_)
                pthread_cond_wait(&f->cv_, &f->mu_);
            if (f->quit_)
                break;
            const size_t i = f->ring_[f->head_];
            f->head_ = (f->head_ + 1) % f->ring_.size();
            pthread_mutex_unlock(&f->mu_);
            f->cb_(f->ctx_, i);
            pthread_mutex_lock(&f->mu_);
        }
        pthread_mutex_unlock(&f->mu_);
        return nullptr;
    }

    Callback cb_ = nullptr;
    void *ctx_ = nullptr;
    pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv_ = PTHREAD_COND_INITIALIZER;
    std::vector<size_t> ring_;
    size_t head_ = 0, tail_ = 0;
    bool quit_ = false;
};

} // namespace

std::unique_ptr<Peer> make_floor()
{
    return std::make_unique<Floor>();
}

} // namespace bench
