// GLib: a GMainContext of its own, run by its own thread in a GMainLoop. Other threads hand work
// over with g_main_context_invoke (an idle source attached to the context); on the loop thread,
// which owns the context, invoke would call the function at once, so the loop attaches the same
// idle source itself. Timeout sources give delays; attaching and destroying sources is
// thread-safe.
#include <glib-unix.h>
#include <glib.h>
#include <vector>

#include <unistd.h>

#include "peer.h"

namespace bench {
namespace {

class Glib;

struct Slot {
    Glib *peer;
    size_t index;
};

class Glib : public Peer {
  public:
    const char *name() const override { return "glib"; }
    // Each arm costs time linear in the sources attached (about 150 us with 100,000): setting up
    // a million would take over ten minutes a round.
    const char *too_many_timers(size_t waiting) const override
    {
        return waiting > 100000 ? "arming is linear in the timers waiting: not set up" : nullptr;
    }

    void start(size_t slots, Callback cb, void *ctx) override
    {
        cb_ = cb;
        ctx_ = ctx;
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        slots_.resize(slots);
        sources_.assign(slots, nullptr);
        for (size_t i = 0; i < slots; i++)
            slots_[i] = {this, i};
        start_loop(run_loop);
        while (!g_main_loop_is_running(loop_))
            usleep(100);
    }

    // g_unix_fd_source_new, attached to the loop's context from this thread (attaching and
    // destroying are thread-safe); the callback returns G_SOURCE_CONTINUE to keep watching.
    const char *no_watch() const override { return nullptr; }
    void watch(size_t i, int fd) override
    {
        watched_ = g_unix_fd_source_new(fd, G_IO_IN);
        g_source_set_callback(watched_, G_SOURCE_FUNC(readable), &slots_[i], nullptr);
        g_source_attach(watched_, context_);
    }
    void unwatch(size_t) override
    {
        g_source_destroy(watched_);
        g_source_unref(watched_);
        watched_ = nullptr;
    }

    static gboolean readable(gint, GIOCondition, gpointer data)
    {
        auto *s = static_cast<Slot *>(data);
        s->peer->cb_(s->peer->ctx_, s->index);
        return G_SOURCE_CONTINUE;
    }

    void stop() override
    {
        g_main_loop_quit(loop_);
        pthread_join(thread_, nullptr);
        for (GSource *s : sources_)
            if (s) {
                g_source_destroy(s);
                g_source_unref(s);
            }
        for (GSource *s : pushed_) {
            if (s) {
                g_source_destroy(s);
                g_source_unref(s);
            }
        }
        pushed_.clear();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    void post(size_t i) override
    {
        if (gettid() != tid_) {
            g_main_context_invoke(context_, run, &slots_[i]);
            return;
        }
        GSource *s = g_idle_source_new();
        g_source_set_callback(s, run, &slots_[i], nullptr);
        g_source_attach(s, context_);
        g_source_unref(s);
    }

    void post_delayed(size_t i, int ms) override
    {
        GSource *s = g_timeout_source_new(static_cast<guint>(ms));
        g_source_set_callback(s, run, &slots_[i], nullptr);
        g_source_attach(s, context_);
        g_source_unref(s);
    }

    void arm_far(size_t i) override
    {
        GSource *s = g_timeout_source_new_seconds(3600);
        g_source_set_callback(s, run, &slots_[i], nullptr);
        g_source_attach(s, context_);
        sources_[i] = s;
    }

    void cancel_far(size_t i) override
    {
        g_source_destroy(sources_[i]);
        g_source_unref(sources_[i]);
        sources_[i] = nullptr;
    }

    // The documented periodic timer: a timeout source whose callback returns G_SOURCE_CONTINUE.
    void start_periodic(size_t i, int ms) override
    {
        GSource *s = g_timeout_source_new(static_cast<guint>(ms));
        g_source_set_callback(s, run_periodic, &slots_[i], nullptr);
        g_source_attach(s, context_);
        sources_[i] = s;
    }
    void stop_periodic(size_t i) override { cancel_far(i); }

    // A source of its own per slot, made on first use, whose ready time is moved
    // (g_source_set_ready_time, thread-safe): the way GLib moves a deadline.
    void push_back(size_t i, int ms) override
    {
        if (pushed_.size() <= i)
            pushed_.resize(i + 1, nullptr);
        if (pushed_[i] == nullptr) {
            static GSourceFuncs funcs = {nullptr, nullptr, dispatch_pushed,
                                         nullptr, nullptr, nullptr};
            pushed_[i] = g_source_new(&funcs, sizeof(GSource));
            g_source_set_callback(pushed_[i], run_pushed, &slots_[i], nullptr);
            g_source_attach(pushed_[i], context_);
        }
        g_source_set_ready_time(pushed_[i],
                                g_get_monotonic_time() + static_cast<gint64>(ms) * 1000);
    }

    void arm_and_cancel(size_t i, int ms) override
    {
        GSource *s = g_timeout_source_new(static_cast<guint>(ms));
        g_source_set_callback(s, run, &slots_[i], nullptr);
        g_source_attach(s, context_);
        g_source_destroy(s);
        g_source_unref(s);
    }

  private:
    static gboolean run(gpointer data)
    {
        auto *s = static_cast<Slot *>(data);
        s->peer->cb_(s->peer->ctx_, s->index);
        return G_SOURCE_REMOVE;
    }

    static gboolean dispatch_pushed(GSource *s, GSourceFunc f, gpointer data)
    {
        g_source_set_ready_time(s, -1); // one run per deadline
        return f(data);
    }

    static gboolean run_pushed(gpointer data)
    {
        auto *s = static_cast<Slot *>(data);
        s->peer->cb_(s->peer->ctx_, s->index);
        return G_SOURCE_CONTINUE;
    }

    static gboolean run_periodic(gpointer data)
    {
        auto *s = static_cast<Slot *>(data);
        s->peer->cb_(s->peer->ctx_, s->index);
        return G_SOURCE_CONTINUE;
    }

    static void *run_loop(void *arg)
    {
        auto *g = static_cast<Glib *>(arg);
        g_main_context_push_thread_default(g->context_);
        g->loop_started();
        g_main_loop_run(g->loop_);
        g_main_context_pop_thread_default(g->context_);
        return nullptr;
    }

    Callback cb_ = nullptr;
    void *ctx_ = nullptr;
    GMainContext *context_ = nullptr;
    GMainLoop *loop_ = nullptr;
    std::vector<Slot> slots_;
    std::vector<GSource *> sources_;
    GSource *watched_ = nullptr;    // one watched descriptor at a time
    std::vector<GSource *> pushed_; // push_back's own sources
};

} // namespace

std::unique_ptr<Peer> make_glib()
{
    return std::make_unique<Glib>();
}

} // namespace bench
