// The floor of libplinth's lock protocol: per item, the queue's mutex and then the work's, taken
// where the library takes them, and nothing else. The producer links the work under both and
// wakes the loop under the queue's; the loop takes the work off under both, runs it with neither
// held, and settles it under both again. An intrusive list, a state and a runner per work, as
// the library keeps them; no timers, no wake lock, no logging.
#include <vector>

#include <unistd.h>

#include "peer.h"

namespace bench {
namespace {

constexpr int kPending = 4, kRunning = 5, kIdle = 7;

struct Item {
    Item *next, *prev;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int state = kIdle;
    pid_t runner = 0;
};

class Protocol : public HandoffOnly {
  public:
    Protocol() : HandoffOnly("the lock protocol alone has no timers") {}
    const char *name() const override { return "protocol"; }

    void start(size_t slots, Callback cb, void *ctx) override
    {
        cb_ = cb;
        ctx_ = ctx;
        items_ = std::vector<Item>(slots);
        head_.next = head_.prev = &head_;
        quit_ = false;
        start_loop(loop);
    }

    void stop() override
    {
        pthread_mutex_lock(&mu_);
        quit_ = true;
        pthread_cond_broadcast(&cv_);
        pthread_mutex_unlock(&mu_);
        pthread_join(thread_, nullptr);
    }

    void post(size_t i) override
    {
        Item *w = &items_[i];
        pthread_mutex_lock(&mu_);
        pthread_mutex_lock(&w->lock);
        if (w->state == kIdle || w->state == kRunning) {
            w->state = kPending;
            w->prev = head_.prev;
            w->next = &head_;
            head_.prev->next = w;
            head_.prev = w;
            if (!pthread_equal(pthread_self(), thread_))
                pthread_cond_broadcast(&cv_);
        }
        pthread_mutex_unlock(&w->lock);
        pthread_mutex_unlock(&mu_);
    }

  private:
    static void unlink(Item *w)
    {
        w->prev->next = w->next;
        w->next->prev = w->prev;
        w->next = w->prev = w;
    }

    static void *loop(void *arg)
    {
        auto *p = static_cast<Protocol *>(arg);
        p->loop_started();
        const pid_t tid = gettid();
        pthread_mutex_lock(&p->mu_);
        for (;;) {
            while (p->head_.next == &p->head_ && !p->quit_)
                pthread_cond_wait(&p->cv_, &p->mu_);
            if (p->head_.next == &p->head_)
                break;
            Item *w = p->head_.next;
            pthread_mutex_lock(&w->lock);
            unlink(w);
            w->state = kRunning;
            w->runner = tid;
            pthread_mutex_unlock(&w->lock);
            pthread_mutex_unlock(&p->mu_);
            p->cb_(p->ctx_, static_cast<size_t>(w - p->items_.data()));
            pthread_mutex_lock(&p->mu_);
            pthread_mutex_lock(&w->lock);
            w->runner = 0;
            if (w->state == kRunning)
                w->state = kIdle;
            pthread_mutex_unlock(&w->lock);
        }
        pthread_mutex_unlock(&p->mu_);
        return nullptr;
    }

    Callback cb_ = nullptr;
    void *ctx_ = nullptr;
    pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv_ = PTHREAD_COND_INITIALIZER;
    std::vector<Item> items_;
    Item head_{};
    bool quit_ = false;
};

} // namespace

std::unique_ptr<Peer> make_protocol()
{
    return std::make_unique<Protocol>();
}

} // namespace bench
