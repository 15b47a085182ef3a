// Works with a test body. A Job is a `work` followed by a pointer to its test context, allocated
// zero-filled with zalloc as callers do; its callback records each run in a log shared by all
// jobs of a test, then runs the job's body on the worker thread.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plinth.h"
#include "support/helpers.h"

namespace helpers {

struct Job;

struct JobContext {
    std::function<void(Job *)> body;
    std::atomic<int> runs{0};
    std::atomic<int64_t> last_start_ns{0};
    std::atomic<pid_t> last_tid{0};
};

struct Job {
    work w; // first: the callback gets &w and turns it back into the Job
    JobContext *ctx;
    int runs() const { return ctx->runs.load(); }
};

// The order of runs of every job of the process (one test case per process).
inline std::mutex run_log_mu;
inline std::vector<std::string> run_log;

class Jobs {
  public:
    Jobs()
    {
        std::lock_guard<std::mutex> g(run_log_mu);
        run_log.clear();
    }
    ~Jobs()
    {
        for (Job *j : all_) {
            delete j->ctx;
            free(j);
        }
    }

    Job *make(const char *name, std::function<void(Job *)> body = {})
    {
        auto *j = static_cast<Job *>(zalloc(sizeof(Job)));
        j->ctx = new JobContext;
        j->ctx->body = std::move(body);
        work_init(&j->w, name, &Jobs::trampoline);
        all_.push_back(j);
        return j;
    }

    // Names of the jobs in the order their callbacks started.
    static std::vector<std::string> order()
    {
        std::lock_guard<std::mutex> g(run_log_mu);
        return run_log;
    }

  private:
    static void trampoline(work *w)
    {
        Job *j = reinterpret_cast<Job *>(w);
        j->ctx->last_start_ns = now_ns();
        j->ctx->last_tid = gettid();
        {
            std::lock_guard<std::mutex> g(run_log_mu);
            run_log.push_back(w->name);
        }
        j->ctx->runs++;
        if (j->ctx->body)
            j->ctx->body(j);
    }

    std::vector<Job *> all_;
};

} // namespace helpers
