// The floor: a bare handoff to a thread sleeping on one pthread condition variable, which no
// mechanism that sleeps that way can beat. It has no timers. With use_watch, the floor for a
// descriptor instead: a bare thread in epoll_wait on the descriptors watched, calling each one's
// callback as it comes back, with nothing between.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>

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
        // One entry more than slots, because head_ == tail_ means empty. With 2 slots the ring has
        // 3 entries: two pending posts leave head_ 0 and tail_ 2, while a third would wrap tail_
        // to 0 and look empty. post() does not check, so at most `slots` posts may be pending.
        ring_.assign(slots + 1, 0);
        head_ = tail_ = 0;
        quit_ = false;
        if (!watch_) {
            start_loop(loop);
            return;
        }
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        quit_fd_ = eventfd(0, EFD_CLOEXEC);
        epoll_event ev = {};
        ev.events = EPOLLIN;
        // Marks the quit descriptor; slot indexes share this field and must stay below it.
        ev.data.u64 = UINT64_MAX;
        epoll_ctl(ep_, EPOLL_CTL_ADD, quit_fd_, &ev);
        start_loop(epoll_loop);
    }

    const char *no_watch() const override { return nullptr; }
    // start() and stop() both branch on this flag, so it must not change between them.
    void use_watch(bool on) override { watch_ = on; }
    void watch(size_t i, int fd) override
    {
        epoll_event ev = {};
        // Level-triggered: until the callback reads the descriptor, epoll_wait keeps reporting it.
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
        // Gaps are filled with -1: watching slot 3 first makes four entries, 0 to 2 unset.
        // unwatch() needs the descriptor again to remove it.
        fds_.resize(std::max(fds_.size(), i + 1), -1);
        fds_[i] = fd;
    }
    void unwatch(size_t i) override { epoll_ctl(ep_, EPOLL_CTL_DEL, fds_[i], nullptr); }

    void stop() override
    {
        if (watch_) {
            // A nonzero count makes the eventfd readable, which ends the endless epoll_wait. Both
            // descriptors are closed after the join, since the loop uses them until then.
            const uint64_t one = 1;
            (void)!write(quit_fd_, &one, sizeof(one));
            pthread_join(thread_, nullptr);
            close(quit_fd_);
            close(ep_);
            return;
        }
        pthread_mutex_lock(&mu_);
        // Set under the mutex, so the change cannot fall between the loop's test and its sleep,
        // where the signal would be lost.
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
    static void *epoll_loop(void *arg)
    {
        auto *f = static_cast<Floor *>(arg);
        f->loop_started();
        for (;;) {
            epoll_event ev[16];
            const int n = epoll_wait(f->ep_, ev, 16, -1);
            for (int i = 0; i < n; i++) {
                if (ev[i].data.u64 == UINT64_MAX)
                    return nullptr;
                f->cb_(f->ctx_, static_cast<size_t>(ev[i].data.u64));
            }
        }
    }

    static void *loop(void *arg)
    {
        auto *f = static_cast<Floor *>(arg);
        f->loop_started();
        pthread_mutex_lock(&f->mu_);
        for (;;) {
            // Tests again after each wakeup, as a condition wait may return without a signal.
            while (f->head_ == f->tail_ && !f->quit_)
                pthread_cond_wait(&f->cv_, &f->mu_);
            // Quit comes before pending work: slots still in the ring are dropped.
            if (f->quit_)
                break;
            const size_t i = f->ring_[f->head_];
            f->head_ = (f->head_ + 1) % f->ring_.size();
            // The slot is already out of the ring, so the callback can run unlocked and post
            // again, even its own slot, without deadlock.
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
    bool watch_ = false;
    int ep_ = -1, quit_fd_ = -1;
    std::vector<int> fds_;
};

} // namespace

std::unique_ptr<Peer> make_floor()
{
    return std::make_unique<Floor>();
}

} // namespace bench
