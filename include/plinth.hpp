// libplinth for C++: the work queue and the support routines of plinth.h as C++17 types.
//
// Header-only, over the C functions of plinth.h and the records' fields (a work's `state`,
// `runner` and `delayed` list, a queue's `state` and `tid`, each read under the locks plinth.h
// names): it adds no symbol to the library, allocates nothing, needs neither exceptions nor
// RTTI, and every member is noexcept. The C records live
// inside the objects, so the objects own them:
//
//   plinth::queue lights{"lights", WQ_FLAG_WAKE_LOCK};
//   plinth::work blink{"blink", [&](plinth::work_ref self) {
//       toggle_led();
//       (void)self.reschedule_every(250ms);         // keeps the period
//   }};
//   if (!lights.valid()) ...;                       // the worker did not start: lights.error()
//   if (lights.schedule(blink) != plinth::schedule_result::ok) ...;
//   ...
//   lights.cancel_sync(blink);                      // returns once no callback of it runs
//
// Holding them. A queue's worker reaches the records through their addresses, so neither type
// can be copied or moved. Hold them as members, as locals, in a std::unique_ptr, or in a
// std::optional (constructed in place with emplace). Declare a queue before the works scheduled
// on it, so that the works go first: a work's destructor cancels it (with a wait) if it is still
// queued or running, on the queue it was last scheduled on; a queue's destructor stops its
// worker, lets it drain `pending`, joins it, and cancels the works still delayed on it. Never
// destroy a queue from one of its own callbacks, nor a work from its own callback. Schedule a work
// on another queue only once it is idle: while one queue has it, others are refused.
//
// Delays are std::chrono durations, passed to the library in milliseconds as the C call takes
// them: a positive delay is rounded up to whole milliseconds (it never becomes "at once"), a
// negative one down, and both are clamped into the signed 32-bit range; the library then raises
// any delay from -infinity to 9 ms, other than 0, to 10 ms.
#ifndef PLINTH_HPP
#define PLINTH_HPP

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "plinth.hpp needs C++17 or later (-std=c++17); C programs include plinth.h"
#else // the rest of the file: nothing more to say to an older compiler

#include <plinth.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace plinth {

// The milliseconds the C call is given for a delay `d` (see above).
template <typename Rep, typename Period>
constexpr int32_t delay_ms(std::chrono::duration<Rep, Period> d) noexcept
{
    const double ms = std::chrono::duration<double, std::milli>(d).count();
    if (!(ms == ms))
        return 0; // NaN: no delay at all
    if (ms >= static_cast<double>(INT32_MAX))
        return INT32_MAX;
    if (ms <= static_cast<double>(INT32_MIN))
        return INT32_MIN;
    if (ms > 0)
        return static_cast<int32_t>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
    return static_cast<int32_t>(std::chrono::floor<std::chrono::milliseconds>(d).count());
}

// What a scheduling did. The C call answers -38 for three refusals; which one it was is read
// under the library's locks right after the refusal, in the order the library tests them.
enum class schedule_result {
    ok,                       // queued, or dropped because the work is being cancelled
    queue_not_alive,          // the queue is stopping or dead, or its worker never started
    running_on_another_queue, // its callback executes on another queue's worker
    already_scheduled,        // it is delayed or pending: its first deadline stands (for
                              // mod_delayed: it is queued on another queue)
    moved,                    // mod_delayed: it was queued, and its deadline changed
    being_cancelled,          // mod_delayed: it is being cancelled, and the cancel wins
};

// A work's state, as plinth.h's WORK_STATE_* codes.
enum class work_state {
    delayed = WORK_STATE_DELAYED,
    pending = WORK_STATE_PENDING,
    running = WORK_STATE_RUNNING,
    canceling = WORK_STATE_CANCELING,
    idle = WORK_STATE_IDLE,
};

// A queue's state, as plinth.h's WQ_STATE_* codes.
enum class queue_state {
    stopping = WQ_STATE_STOPPING,
    dead = WQ_STATE_DEAD,
    alive = WQ_STATE_ALIVE,
};

class queue;
class work_ref;

// What every work is, whatever its callable: the C record first, so that the record's address is
// the object's, and the queue it was last scheduled on.
class work_base {
  public:
    work_base(const work_base &) = delete;
    work_base &operator=(const work_base &) = delete;

    // The work's name, as work_init stored it (at most 31 bytes). Any thread.
    const char *name() const noexcept { return w_.name; }
    // The work's state now, read under its mutex, under which (with the queue's) the library
    // writes it, and atomically: the worker takes a work queued again while it ran back with the
    // queue's mutex alone (see `state` in plinth.h). Any thread; it may change as soon as read.
    work_state state() const noexcept
    {
        pthread_mutex_lock(&w_.lock);
        const int32_t s = __atomic_load_n(&w_.state, __ATOMIC_RELAXED);
        pthread_mutex_unlock(&w_.lock);
        return static_cast<work_state>(s);
    }
    // The C record, for the C calls of plinth.h. Its fields are the library's: read them only
    // under its locks.
    ::work *native() noexcept { return &w_; }

  protected:
    // Delayed or pending, on whichever queue has it.
    bool queued() const noexcept
    {
        const work_state s = state();
        return s == work_state::delayed || s == work_state::pending;
    }

    // An idle work named `name` whose C callback is `fn`, for the classes below.
    work_base(const char *name, work_fn fn) noexcept { work_init(&w_, name, fn); }
    ~work_base()
    {
        pthread_mutex_lock(&w_.lock);
        const bool settled =
            __atomic_load_n(&w_.state, __ATOMIC_RELAXED) == WORK_STATE_IDLE && w_.runner == 0;
        pthread_mutex_unlock(&w_.lock);
        if (!settled)
            cancel_on(nullptr, true);
    }
    // The object whose C record `w` is, in a callback.
    static work_base *from(::work *w) noexcept { return reinterpret_cast<work_base *>(w); }

  private:
    friend class queue;
    friend class work_ref;
    // Cancels the work on the queue that took it last (see queue::schedule_on), provided that
    // is `only` (null: whichever it is): a work is never cancelled on a queue that does not have
    // it, whose mutex does not guard the list the work is on. A cancel without a wait holds
    // `scheduling_` throughout, so no scheduling can move the work meanwhile. A synchronous one
    // cannot (the callback it waits for may reschedule the work): while it waits, schedulings
    // of the work on any other queue are dropped, as the library drops those of a work being
    // cancelled.
    void cancel_on(::work_queue *only, bool sync) noexcept
    {
        pthread_mutex_lock(&scheduling_);
        ::work_queue *q = queue_;
        if (q == nullptr || (only != nullptr && q != only)) {
            pthread_mutex_unlock(&scheduling_);
            return;
        }
        if (!sync) {
            cancel_work(q, &w_);
            pthread_mutex_unlock(&scheduling_);
            return;
        }
        syncing_++;
        pthread_mutex_unlock(&scheduling_);
        cancel_work_sync(q, &w_);
        pthread_mutex_lock(&scheduling_);
        syncing_--;
        pthread_mutex_unlock(&scheduling_);
    }
    // Flushes the work on the queue that took it last, provided that is `only` (null: whichever
    // it is). The work must stay on that queue until flush_work has found it there, which
    // `scheduling_` cannot ensure (the runs waited for may reschedule the work): while a flush
    // waits, schedulings of the work on any other queue are refused.
    void flush_on(::work_queue *only) noexcept
    {
        pthread_mutex_lock(&scheduling_);
        ::work_queue *q = queue_;
        if (q == nullptr || (only != nullptr && q != only)) {
            pthread_mutex_unlock(&scheduling_);
            return;
        }
        flushing_++;
        pthread_mutex_unlock(&scheduling_);
        flush_work(q, &w_);
        pthread_mutex_lock(&scheduling_);
        flushing_--;
        pthread_mutex_unlock(&scheduling_);
    }
    mutable ::work w_ = {};
    ::work_queue *queue_ = nullptr;
    int syncing_ = 0;  // synchronous cancels under way
    int flushing_ = 0; // flushes under way
    // Held around a scheduling and its naming, and around a cancel that does not wait; never
    // while waiting.
    mutable pthread_mutex_t scheduling_ = PTHREAD_MUTEX_INITIALIZER;
};

// A work's callback receives this: its own work, to reschedule or cancel itself on the queue
// that runs it.
class work_ref {
  public:
    // The library makes one for each run; a callback may copy it for the run's duration.
    explicit work_ref(work_base &w) noexcept : w_(&w) {}
    // The work's name (work_base::name).
    const char *name() const noexcept { return w_->name(); }
    // The work itself, to hand to a queue's members.
    work_base &base() const noexcept { return *w_; }

    // Queues the work again on the queue that runs it, at once (no delay) or `delay` from now:
    // it runs once more after this callback returns, at the earliest. Answers as queue::schedule
    // does: ok, or already_scheduled when the callback queued it already (its first deadline
    // stands), or queue_not_alive when the queue is stopping. From the work's own callback.
    template <typename Rep = int64_t, typename Period = std::milli>
    [[nodiscard]] schedule_result reschedule(
        std::chrono::duration<Rep, Period> delay = std::chrono::milliseconds(0)) const noexcept;
    // Queues the work again one period after the deadline of the run now executing, so that the
    // period is kept whatever each run's lateness and running time (schedule_periodic_work): a
    // run more than a period late skips the periods it missed and keeps the phase. A run of a
    // work queued at once counts from this call. The period is rounded up to whole milliseconds
    // and raised to 10 ms; deadlines are on the queue's clock.
    template <typename Rep, typename Period>
    [[nodiscard]] schedule_result
    reschedule_every(std::chrono::duration<Rep, Period> period) const noexcept;
    // Queues the work to run `delay` from now on the queue that runs it, whatever its state: a
    // reschedule made earlier in this callback has its deadline moved (see queue::mod_delayed).
    template <typename Rep, typename Period>
    [[nodiscard]] schedule_result
    mod_delayed(std::chrono::duration<Rep, Period> delay) const noexcept;
    // Stops it: a reschedule made earlier in this callback is undone, later ones are dropped
    // until the callback returns.
    void cancel() const noexcept { w_->cancel_on(nullptr, false); }
    // From the work's own callback a flush cannot wait for itself: it logs that, and returns.
    // It waits for the work's runs from any other thread that holds a work_ref (queue::flush).
    void flush() const noexcept { w_->flush_on(nullptr); }

  private:
    work_base *w_;
};

// A work that holds its callable inline: any callable taking a work_ref, a lambda with captures
// included. plinth::work blink{"blink", [&](plinth::work_ref) { ... }} deduces the type.
template <typename F> class work final : public work_base {
  public:
    // An idle work named `name` (cut to 31 bytes) whose callback is `fn`, held inline and called
    // on the worker with a work_ref. Any thread; nothing is allocated.
    work(const char *name, F fn) noexcept : work_base(name, &work::run), fn_(std::move(fn)) {}

  private:
    static void run(::work *w) noexcept
    {
        work_base *base = from(w);
        static_cast<work *>(base)->fn_(work_ref(*base));
    }
    F fn_;
};

// plinth::work{"name", callable} deduces the callable's type.
template <typename F> work(const char *, F) -> work<F>;

namespace detail {
// The class of a member function `void T::method(A)`, noexcept or not: a work's (A is work_ref)
// or a watch's (A is watch_ref).
template <typename M> struct member_owner;
// Of `void T::method(A)`.
template <typename T, typename A> struct member_owner<void (T::*)(A)> {
    using type = T; // the class
};
// Of `void T::method(A) noexcept`.
template <typename T, typename A> struct member_owner<void (T::*)(A) noexcept> {
    using type = T; // the class
};
} // namespace detail

// A work whose callback is a member function of the object that holds it: how a service keeps
// its works as members of its own class, with no callable's type to name and nothing allocated.
// The member function takes a work_ref and is declared before the work:
//
//   class lights {
//       void blink(plinth::work_ref self);
//       plinth::queue queue_{"lights", WQ_FLAG_WAKE_LOCK};
//       plinth::member_work<&lights::blink> blink_{"blink", this};
//   };
//
// `owner` must outlive the work's last run: a work declared after the queue in its class is
// destroyed (cancelled and waited for) before it.
template <auto Method> class member_work final : public work_base {
  public:
    // The class whose member function `Method` is.
    using owner_type = typename detail::member_owner<decltype(Method)>::type;

    // An idle work named `name` (cut to 31 bytes) that calls `(owner->*Method)(work_ref)` on the
    // worker. Any thread; nothing is allocated.
    member_work(const char *name, owner_type *owner) noexcept
        : work_base(name, &member_work::run), owner_(owner)
    {
    }

  private:
    static void run(::work *w) noexcept
    {
        work_base *base = from(w);
        (static_cast<member_work *>(base)->owner_->*Method)(work_ref(*base));
    }
    owner_type *owner_;
};

// A queue and its worker thread, started by the constructor and joined by the destructor.
// `flags` are work_queue_init's:
//   WQ_FLAG_WAKE_LOCK    hold the kernel wake lock named after the queue while work is queued;
//   WQ_FLAG_WAKE_ALARM   time deadlines on CLOCK_BOOTTIME (so a work's expire_ns holds
//                        CLOCK_BOOTTIME nanoseconds) and sleep for them on a wake alarm that
//                        brings the device out of suspend; with WQ_FLAG_WAKE_LOCK as well, the
//                        lock is held only while work is due, not while the worker waits for a
//                        deadline, and a callback rescheduling its own work writes nothing.
//                        Needs CAP_WAKE_ALARM and CAP_BLOCK_SUSPEND; without them the queue
//                        still starts, logs why, and keeps the lock as WQ_FLAG_WAKE_LOCK alone.
//   WQ_FLAG_WATCH        sleep in epoll, so that plinth::watch can watch descriptors on the
//                        queue (a wake-alarm queue can without it).
// Delays given to schedule() count on the queue's clock either way.
class queue {
  public:
    // Starts the queue named `name` (cut to 31 bytes) and its worker thread, with `flags`
    // (work_queue_init). A queue whose worker could not start is not valid(): error() says why,
    // and every scheduling on it answers queue_not_alive. Any thread.
    explicit queue(const char *name, uint32_t flags = 0) noexcept
        : error_(work_queue_init(&q_, name, flags))
    {
    }
    queue(const queue &) = delete;
    queue &operator=(const queue &) = delete;
    // Stops the worker, lets it run what is pending, joins it, and makes the works still delayed
    // on it idle, so that none refers to the queue once it is gone. Never from one of the
    // queue's own callbacks.
    ~queue()
    {
        if (error_ != 0)
            return;
        kill(true);
        // Works left on `delayed` never run now; make them idle so that no work refers to this
        // queue once it is gone. Each is taken out of the tree and made idle under the same two
        // mutexes as cancel_work, in the one hold of the queue's mutex that found it: let go of
        // in between, another thread could cancel the work and schedule it elsewhere, or free
        // it. The tree is emptied whole (its layout: plinth.h, at `delayed`): the root goes once
        // it has no left child, its right subtree becoming the tree; until then it is rotated
        // right. Each work is rotated at most once per work left of it on the root's spine, so
        // the whole costs time linear in the works left.
        pthread_mutex_lock(&q_.lock);
        node *t = q_.delayed.next;
        while (t != &q_.delayed && t != nullptr) {
            node *l = t->prev;
            if (l != nullptr) {
                t->prev = delayed_right(l);
                l->next = reinterpret_cast<node *>(reinterpret_cast<uintptr_t>(t) | 1);
                t = l;
                continue;
            }
            node *right = delayed_right(t);
            ::work *w = work_of_entry(t);
            pthread_mutex_lock(&w->lock);
            t->next = t;
            t->prev = t;
            w->state = WORK_STATE_IDLE;
            pthread_mutex_unlock(&w->lock);
            t = right;
        }
        q_.delayed.next = &q_.delayed;
        q_.delayed.prev = &q_.delayed;
        pthread_mutex_unlock(&q_.lock);
    }

    // Whether the worker started. Any thread.
    bool valid() const noexcept { return error_ == 0; }
    // 0 when the worker started; otherwise the thread library's error (EAGAIN, say, also past
    // the limit of live wake-lock and wake-alarm queues: see work_queue_init). Any thread.
    int error() const noexcept { return error_; }
    // The queue's name, as stored (at most 31 bytes): its worker thread's and its wake lock's.
    // Any thread.
    const char *name() const noexcept { return q_.name; }
    // alive until a kill; then stopping while the worker drains `pending`, and dead once it has
    // ended (or when it never started). Read under the queue's mutex; any thread.
    queue_state state() const noexcept
    {
        pthread_mutex_lock(&q_.lock);
        const int32_t s = q_.state;
        pthread_mutex_unlock(&q_.lock);
        return static_cast<queue_state>(s);
    }
    // The C record, for the C calls of plinth.h. Its fields are the library's: read them only
    // under its locks.
    ::work_queue *native() noexcept { return &q_; }
    // Writes a snapshot of the queue to `fd` (work_queue_dump): 0, or -errno of a failed write.
    // Any thread, the queue's callbacks included.
    int dump(int fd) noexcept { return work_queue_dump(&q_, fd); }
    // What the queue has done since it started (work_queue_read_counters): zero-filled once it
    // is dead.
    ::work_queue_counters counters() noexcept
    {
        ::work_queue_counters c;
        (void)work_queue_read_counters(&q_, &c);
        return c;
    }
    // How long a callback may run before the worker logs it as slow (work_queue_set_slow_ms):
    // 100 ms to begin with, 0 to log nothing. False when `threshold` is negative (or the queue
    // not alive); a threshold past 24 days is taken as 24 days.
    template <typename Rep, typename Period>
    bool set_slow_threshold(std::chrono::duration<Rep, Period> threshold) noexcept
    {
        return work_queue_set_slow_ms(&q_, delay_ms(threshold)) == 0;
    }

    // Queues `w` to run at once (no delay) or `delay` from now (schedule_delayed_work: a delay
    // below 10 ms becomes 10, and a due work may run up to 10 ms early). Answers ok when it is
    // queued, or dropped because it is being cancelled; already_scheduled when it is delayed or
    // pending (its first deadline stands: use mod_delayed to move it); running_on_another_queue
    // while its callback executes on another queue's worker; queue_not_alive once the queue is
    // stopping or dead. Any thread, the queue's own callbacks included.
    template <typename Rep = int64_t, typename Period = std::milli>
    [[nodiscard]] schedule_result
    schedule(work_base &w,
             std::chrono::duration<Rep, Period> delay = std::chrono::milliseconds(0)) noexcept
    {
        return schedule_on(&q_, w, delay_ms(delay));
    }

    // Queues the work to run `delay` from now, whatever its state, in one step
    // (mod_delayed_work): a timeout that activity pushes back. Answers ok when it was idle (or
    // executing, not queued again) and is now queued; moved when it was delayed or pending and
    // its deadline changed (a pending work given no delay keeps its turn); being_cancelled,
    // queue_not_alive or running_on_another_queue when refused; already_scheduled when it is
    // queued on another queue, which the call leaves alone. A deadline moved later wakes
    // nobody. Any thread, the queue's own callbacks included.
    template <typename Rep, typename Period>
    [[nodiscard]] schedule_result mod_delayed(work_base &w,
                                              std::chrono::duration<Rep, Period> delay) noexcept
    {
        return mod_on(&q_, w, delay_ms(delay));
    }

    // Waits until every run of the work that was queued or executing on this queue has returned,
    // a delayed one being run now (flush_work). A work that this queue does not have is left
    // alone. From one of this queue's callbacks it cannot wait: the library logs that, and it
    // returns.
    void flush(work_base &w) noexcept { w.flush_on(&q_); }

    // Unschedules without waiting (cancel_work).
    // A work that this queue does not have (idle, or last scheduled on another queue) is left
    // alone.
    void cancel(work_base &w) noexcept { w.cancel_on(&q_, false); }
    // Unschedules and, from any thread but the work's own callback, waits until no callback of
    // it executes (cancel_work_sync).
    // A work that this queue does not have is left alone, and nothing waits for it.
    void cancel_sync(work_base &w) noexcept { w.cancel_on(&q_, true); }

    // Stops the queue: the worker runs what is pending and ends. With `join`, waits for it to
    // end, except from one of the queue's own callbacks, where the library logs that it cannot
    // and the destructor joins later. True when this call stopped an alive queue.
    bool kill(bool join = true) noexcept
    {
        if (error_ != 0)
            return false;
        if (join && on_worker())
            return work_queue_kill(&q_, 1) == 0;
        const bool stopped = work_queue_kill(&q_, 0) == 0;
        if (join)
            std::call_once(joined_, [this] { pthread_join(q_.thread, nullptr); });
        return stopped;
    }

  private:
    friend class work_ref;

    static schedule_result schedule_on(::work_queue *q, work_base &w, int32_t ms,
                                       int32_t (*how)(::work_queue *, ::work *,
                                                      int32_t) = schedule_delayed_work) noexcept
    {
        // The work names the queue that took it last, set in the same step as the scheduling:
        // one scheduling of a work at a time, and every reader of the name waits for it. So the
        // name never changes to a queue that refused the work (two schedulings on two queues at
        // once: the loser's), and a callback that runs before the scheduling has returned reads
        // the name it set. A null `q` is the queue the work names (a callback's reschedule).
        pthread_mutex_lock(&w.scheduling_);
        if (q == nullptr)
            q = w.queue_;
        if (w.syncing_ > 0 && q != w.queue_) {
            // Being cancelled with a wait on the queue that has it (see work_base::cancel_on).
            pthread_mutex_unlock(&w.scheduling_);
            return schedule_result::ok;
        }
        if (w.flushing_ > 0 && q != w.queue_) {
            // Being flushed on the queue that has it (see work_base::flush_on).
            pthread_mutex_unlock(&w.scheduling_);
            return schedule_result::already_scheduled;
        }
        const bool made = how(q, &w.w_, ms) == 0;
        if (made)
            w.queue_ = q;
        pthread_mutex_unlock(&w.scheduling_);
        if (made)
            return schedule_result::ok;
        return refusal(q, w, schedule_result::already_scheduled);
    }

    // As schedule_on, for mod_delayed_work, which would take a work queued on another queue
    // off that queue's list under this queue's mutex: such a work is left alone.
    static schedule_result mod_on(::work_queue *q, work_base &w, int32_t ms) noexcept
    {
        pthread_mutex_lock(&w.scheduling_);
        if (q == nullptr)
            q = w.queue_;
        if (q != w.queue_ && (w.syncing_ > 0 || w.flushing_ > 0 || w.queued())) {
            const bool cancelling = w.syncing_ > 0;
            pthread_mutex_unlock(&w.scheduling_);
            return cancelling ? schedule_result::being_cancelled
                              : schedule_result::already_scheduled;
        }
        const int32_t r = mod_delayed_work(q, &w.w_, ms);
        if (r >= 0)
            w.queue_ = q;
        pthread_mutex_unlock(&w.scheduling_);
        if (r >= 0)
            return r == 0 ? schedule_result::ok : schedule_result::moved;
        return refusal(q, w, schedule_result::being_cancelled);
    }

    // Which refusal the C call's -38 was, read under the library's locks right after it, in the
    // order the library tests them; `last` is the one left when neither of the first two holds.
    static schedule_result refusal(::work_queue *q, work_base &w, schedule_result last) noexcept
    {
        pthread_mutex_lock(&q->lock);
        pthread_mutex_lock(&w.w_.lock);
        const schedule_result why = q->state != WQ_STATE_ALIVE ? schedule_result::queue_not_alive
                                    : w.w_.runner != 0 && w.w_.runner != q->tid
                                        ? schedule_result::running_on_another_queue
                                        : last;
        pthread_mutex_unlock(&w.w_.lock);
        pthread_mutex_unlock(&q->lock);
        return why;
    }

    bool on_worker() const noexcept
    {
        pthread_mutex_lock(&q_.lock);
        const pid_t tid = q_.tid;
        pthread_mutex_unlock(&q_.lock);
        return tid != 0 && tid == gettid();
    }

    mutable ::work_queue q_ = {};
    int error_;
    std::once_flag joined_;
};

template <typename Rep, typename Period>
schedule_result work_ref::reschedule(std::chrono::duration<Rep, Period> delay) const noexcept
{
    return queue::schedule_on(nullptr, *w_, delay_ms(delay));
}

template <typename Rep, typename Period>
schedule_result work_ref::mod_delayed(std::chrono::duration<Rep, Period> delay) const noexcept
{
    return queue::mod_on(nullptr, *w_, delay_ms(delay));
}

template <typename Rep, typename Period>
schedule_result work_ref::reschedule_every(std::chrono::duration<Rep, Period> period) const noexcept
{
    return queue::schedule_on(nullptr, *w_, delay_ms(period), schedule_periodic_work);
}

// What a watch's start answered: work_watch_start's refusals, each its own answer.
enum class watch_result {
    ok,                 // watching
    bad_events,         // events other than in/pri/out, or both wake-up choices (-EINVAL)
    queue_not_alive,    // the queue is stopping or dead, or never started (-ENOSYS)
    in_use,             // the watch already watches, or its callback runs elsewhere, or (from
                        // its own callback) another thread's stop waits for it (-EBUSY)
    queue_cannot_watch, // the queue does not sleep in epoll: no WQ_FLAG_WATCH (-EOPNOTSUPP)
    not_pollable,       // a regular file or a directory (-EPERM)
    bad_descriptor,     // not an open descriptor (-EBADF)
    already_watched,    // the descriptor is watched on this queue already (-EEXIST)
    no_room,            // the kernel's limit on epoll watches, or its memory (-ENOSPC, -ENOMEM)
};

// A watch's callback receives this: what was ready, on which descriptor.
class watch_ref {
  public:
    // The library makes one for each run; a callback may copy it for the run's duration.
    explicit watch_ref(::work_watch &w) noexcept : w_(&w) {}
    // The descriptor watched.
    int fd() const noexcept { return w_->fd; }
    // What was ready (WORK_WATCH_IN, _PRI, _OUT, _ERR, _HUP).
    uint32_t revents() const noexcept { return w_->revents; }
    // Readable: read it, or the callback runs again as soon as it returns.
    bool readable() const noexcept { return (w_->revents & WORK_WATCH_IN) != 0; }
    // An error or a hang-up: the other end is gone, or the device went away.
    bool broken() const noexcept { return (w_->revents & (WORK_WATCH_ERR | WORK_WATCH_HUP)) != 0; }
    // Stops watching, from the callback: no wait, and no run after this one (work_watch_stop).
    void stop() const noexcept { work_watch_stop(queue_of(), w_); }

  private:
    ::work_queue *queue_of() const noexcept;
    ::work_watch *w_;
};

// What every watch is, whatever its callable: the C record first, and the queue it watches on.
class watch_base {
  public:
    watch_base(const watch_base &) = delete;
    watch_base &operator=(const watch_base &) = delete;

    // The watch's name, as work_watch_init stored it (at most 31 bytes). Any thread.
    const char *name() const noexcept { return w_.work.name; }
    // Whether it watches now (on a queue that is alive). Any thread.
    bool watching() const noexcept
    {
        return __atomic_load_n(&w_.queue, __ATOMIC_ACQUIRE) != nullptr;
    }
    // The C record, for the C calls of plinth.h.
    ::work_watch *native() noexcept { return &w_; }

    // Watches `fd` on `q` for `events` (WORK_WATCH_IN, _PRI, _OUT, with WORK_WATCH_WAKEUP or
    // WORK_WATCH_NO_WAKEUP): from then on the callback runs on q's worker whenever `fd` is ready
    // (work_watch_start). Any thread.
    [[nodiscard]] watch_result start(queue &q, int fd, uint32_t events = WORK_WATCH_IN) noexcept
    {
        const int32_t r = work_watch_start(q.native(), &w_, fd, events);
        if (r == 0)
            queue_ = q.native();
        return answer(r);
    }
    // Stops watching and waits until no run of the callback is queued or executing
    // (work_watch_stop); from the watch's own callback it does not wait. Then the descriptor may be
    // closed. Safe on a watch that never started. Any thread.
    void stop() noexcept
    {
        if (queue_ != nullptr)
            work_watch_stop(queue_, &w_);
    }

  protected:
    // A watch named `name` whose C callback is `fn`, watching on no queue, for the class below.
    watch_base(const char *name, work_watch_fn fn) noexcept { work_watch_init(&w_, name, fn); }
    // Stops the watch and waits for its callback: declare the queue before its watches, so that
    // the watches go first.
    ~watch_base() { stop(); }
    // The object whose C record `w` is, in a callback.
    static watch_base *from(::work_watch *w) noexcept { return reinterpret_cast<watch_base *>(w); }

  private:
    friend class watch_ref;
    static watch_result answer(int32_t r) noexcept
    {
        switch (-r) {
        case 0:
            return watch_result::ok;
        case EINVAL:
            return watch_result::bad_events;
        case ENOSYS:
            return watch_result::queue_not_alive;
        case EBUSY:
            return watch_result::in_use;
        case EOPNOTSUPP:
            return watch_result::queue_cannot_watch;
        case EPERM:
            return watch_result::not_pollable;
        case EBADF:
            return watch_result::bad_descriptor;
        case EEXIST:
            return watch_result::already_watched;
        default:
            return watch_result::no_room;
        }
    }
    mutable ::work_watch w_ = {};
    ::work_queue *queue_ = nullptr; // the queue it last started on
};

inline ::work_queue *watch_ref::queue_of() const noexcept
{
    return watch_base::from(w_)->queue_;
}

// A watch that holds its callable inline: any callable taking a watch_ref.
// plinth::watch key{"key", [&](plinth::watch_ref ready) { ... }} deduces the type.
template <typename F> class watch final : public watch_base {
  public:
    // A watch named `name` (cut to 31 bytes) whose callback is `fn`, held inline and called on
    // the worker with a watch_ref. Any thread; nothing is allocated.
    watch(const char *name, F fn) noexcept : watch_base(name, &watch::run), fn_(std::move(fn)) {}

  private:
    static void run(::work_watch *w) noexcept { static_cast<watch *>(from(w))->fn_(watch_ref(*w)); }
    F fn_;
};

// plinth::watch{"name", callable} deduces the callable's type.
template <typename F> watch(const char *, F) -> watch<F>;

// A watch whose callback is a member function of the object that holds it, as member_work is
// for a work: no callable's type to name, no std::function, nothing allocated. The member
// function takes a watch_ref and is declared before the watch:
//
//   class keys {
//       void on_key(plinth::watch_ref ready);
//       plinth::queue queue_{"keys", WQ_FLAG_WATCH | WQ_FLAG_WAKE_LOCK};
//       plinth::member_watch<&keys::on_key> key_{"key", this};
//   };
//
// `owner` must outlive the watch's last run: a watch declared after the queue in its class is
// stopped (and its callback waited for) before the queue goes.
template <auto Method> class member_watch final : public watch_base {
  public:
    // The class whose member function `Method` is.
    using owner_type = typename detail::member_owner<decltype(Method)>::type;

    // A watch named `name` (cut to 31 bytes) that calls `(owner->*Method)(watch_ref)` on the
    // worker. Any thread; nothing is allocated.
    member_watch(const char *name, owner_type *owner) noexcept
        : watch_base(name, &member_watch::run), owner_(owner)
    {
    }

  private:
    static void run(::work_watch *w) noexcept
    {
        (static_cast<member_watch *>(from(w))->owner_->*Method)(watch_ref(*w));
    }
    owner_type *owner_;
};

// Holds the kernel wake lock `name` for its lifetime: acquired by the constructor, released by
// the destructor (power_wake_lock). `name` must outlive the guard; failures are logged by the
// library, as the C call does.
class wake_lock_guard {
  public:
    // Acquires the lock. Any thread.
    explicit wake_lock_guard(const char *name) noexcept : name_(name)
    {
        power_wake_lock(name_, true);
    }
    wake_lock_guard(const wake_lock_guard &) = delete;
    wake_lock_guard &operator=(const wake_lock_guard &) = delete;
    // Releases the lock (one release undoes every acquire of the name: the kernel does not count).
    ~wake_lock_guard() { power_wake_lock(name_, false); }

  private:
    const char *name_;
};

// Acquires the kernel wake lock `name` (power_wake_lock); a failure is logged. Any thread.
inline void acquire_wake_lock(const char *name) noexcept
{
    power_wake_lock(name, true);
}
// Releases the kernel wake lock `name` (power_wake_lock). Any thread.
inline void release_wake_lock(const char *name) noexcept
{
    power_wake_lock(name, false);
}

// A path the lookups found, held inline (no allocation).
class path {
  public:
    // The longest path it holds, its terminating NUL included.
    static constexpr int32_t capacity = 4096;
    // The path, NUL-terminated.
    const char *c_str() const noexcept { return buf_; }
    // The path, without its NUL.
    std::string_view view() const noexcept { return buf_; }

  private:
    friend std::optional<path> find_device(const char *, const char *, const char *) noexcept;
    friend std::optional<path> find_input_node(int32_t, int32_t) noexcept;
    char buf_[capacity] = {};
};

// The device directory below `dir` whose attribute file `attr` begins with `value`, as
// "<dir>/<entry>/" (dev_phys_path_by_attr); nothing when none matches or `dir` cannot be read.
// The arguments come in the order the lookup reads (below `dir`, the device whose `attr` is
// `value`); dev_phys_path_by_attr takes `dir` after the attribute and its value, just before
// the path buffer it fills, which this call holds itself.
inline std::optional<path> find_device(const char *dir, const char *attr,
                                       const char *value) noexcept
{
    path p;
    if (dev_phys_path_by_attr(attr, value, dir, p.buf_, path::capacity) != 0)
        return std::nullopt;
    return p;
}

// The /dev/input/event* node that reports event `code` of `type` (input_dev_path_by_keycode).
inline std::optional<path> find_input_node(int32_t type, int32_t code) noexcept
{
    path p;
    if (input_dev_path_by_keycode(type, code, p.buf_, path::capacity) != 0)
        return std::nullopt;
    return p;
}

} // namespace plinth

#endif // C++17

#endif
