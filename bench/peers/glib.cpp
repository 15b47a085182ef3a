// GLib: a GMainContext of its own, run by its own thread in a GMainLoop. Other threads hand work
// over with g_main_context_invoke (an idle source attached to the context); on the loop thread,
// which owns the context, invoke would call the function at once, so the loop attaches the same
// idle source itself. Timeout sources give delays; attaching and destroying sources is
// thread-safe.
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

    void stop() override
    {
        g_main_loop_quit(loop_);
        pthread_join(thread_, nullptr);
        for (GSource *s : sources_)
            if (s) {
                g_source_destroy(s);
                g_source_unref(s);
            }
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
};

} // namespace

std::unique_ptr<Peer> make_glib()
{
    return std::make_unique<Glib>();
}

} // namespace bench
