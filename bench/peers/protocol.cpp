// The floor of libplinth's lock protocol: per item, the queue's mutex and then the work's, taken
// where the library takes them, and nothing else. The producer links the work under both and
// wakes the loop under the queue's; the loop takes the work off under both, runs it with neither
// held, and settles it under both again. It keeps them in the library's own records, a
// `work_queue` and one `work` per slot laid out as the libplinth peer lays out its slots, so
// that the cache lines the two threads pass between them are the library's: only the fields
// the protocol needs are used, and no library function is called. No timers, no wake lock, no
// logging.
#include <cstdlib>

#include <unistd.h>

#include "peer.h"
#include "plinth.h"

namespace bench {
namespace {

class Protocol;

// As the libplinth peer's slot, field for field, so that both fall on cache lines alike.
struct Slot {
    work w;
    Protocol *peer;
    size_t index;
    int32_t period_ms; // unused: the same size as the libplinth peer's slot
    bool every;        // unused
};

class Protocol : public HandoffOnly {
  public:
    Protocol() : HandoffOnly("the lock protocol alone has no timers") {}
    const char *name() const override { return "protocol"; }

    void start(size_t slots, Callback cb, void *ctx) override
    {
        cb_ = cb;
        ctx_ = ctx;
        q_ = static_cast<work_queue *>(calloc(1, sizeof(work_queue)));
        pthread_mutex_init(&q_->lock, nullptr);
        pthread_cond_init(&q_->cond, nullptr);
        q_->pending.next = q_->pending.prev = &q_->pending;
        slots_ = static_cast<Slot *>(calloc(slots, sizeof(Slot)));
        for (size_t i = 0; i < slots; i++) {
            work *w = &slots_[i].w;
            pthread_mutex_init(&w->lock, nullptr);
            w->entry.next = w->entry.prev = &w->entry;
            w->state = WORK_STATE_IDLE;
            slots_[i].peer = this;
            slots_[i].index = i;
        }
        quit_ = false;
        start_loop(loop);
    }

    void stop() override
    {
        pthread_mutex_lock(&q_->lock);
        quit_ = true;
        pthread_cond_broadcast(&q_->cond);
        pthread_mutex_unlock(&q_->lock);
        pthread_join(thread_, nullptr);
        free(slots_);
        free(q_);
    }

    void post(size_t i) override
    {
        work *w = &slots_[i].w;
        node *head = &q_->pending;
        pthread_mutex_lock(&q_->lock);
        pthread_mutex_lock(&w->lock);
        if (w->state == WORK_STATE_IDLE || w->state == WORK_STATE_RUNNING) {
            w->state = WORK_STATE_PENDING;
            w->entry.next = head;
            w->entry.prev = head->prev;
            head->prev = &w->entry;
            w->entry.prev->next = &w->entry;
            if (!pthread_equal(pthread_self(), thread_))
                pthread_cond_broadcast(&q_->cond);
        }
        pthread_mutex_unlock(&w->lock);
        pthread_mutex_unlock(&q_->lock);
    }

  private:
    static void unlink(work *w)
    {
        w->entry.prev->next = w->entry.next;
        w->entry.next->prev = w->entry.prev;
        w->entry.next = w->entry.prev = &w->entry;
    }

    static void *loop(void *arg)
    {
        auto *p = static_cast<Protocol *>(arg);
        work_queue *q = p->q_;
        p->loop_started();
        const pid_t tid = gettid();
        pthread_mutex_lock(&q->lock);
        for (;;) {
            while (q->pending.next == &q->pending && !p->quit_)
                pthread_cond_wait(&q->cond, &q->lock);
            if (q->pending.next == &q->pending)
                break;
            work *w = work_of_entry(q->pending.next);
            pthread_mutex_lock(&w->lock);
            unlink(w);
            w->state = WORK_STATE_RUNNING;
            w->runner = tid;
            pthread_mutex_unlock(&w->lock);
            pthread_mutex_unlock(&q->lock);
            const Slot *s = reinterpret_cast<const Slot *>(w);
            s->peer->cb_(s->peer->ctx_, s->index);
            pthread_mutex_lock(&q->lock);
            pthread_mutex_lock(&w->lock);
            w->runner = 0;
            if (w->state == WORK_STATE_RUNNING)
                w->state = WORK_STATE_IDLE;
            pthread_mutex_unlock(&w->lock);
        }
        pthread_mutex_unlock(&q->lock);
        return nullptr;
    }

    Callback cb_ = nullptr;
    void *ctx_ = nullptr;
    work_queue *q_ = nullptr;
    Slot *slots_ = nullptr;
    bool quit_ = false;
};

} // namespace

std::unique_ptr<Peer> make_protocol()
{
    return std::make_unique<Protocol>();
}

} // namespace bench
