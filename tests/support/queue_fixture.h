// A test case with queues and jobs: starts queues zero-filled, clears the log capture and the
// sandbox's records first, and stops every queue it started at the end, so no worker outlives the
// records it can reach.
#pragma once

#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "plinth.h"
#include "support/helpers.h"
#include "support/jobs.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace helpers {

class QueueTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (sandbox::available())
            sandbox::reset();
        log_capture::clear();
    }

    void TearDown() override
    {
        for (auto &q : queues_) {
            if (work_queue_kill(q->get(), 1) != 0) {
                EXPECT_TRUE(eventually([&] { return queue_state(q->get()) == WQ_STATE_DEAD; }));
            }
        }
    }

    // A zero-filled queue record started with `flags`; the start must succeed.
    work_queue *start(const char *name, uint32_t flags = 0)
    {
        queues_.push_back(std::make_unique<Zeroed<work_queue>>());
        work_queue *q = queues_.back()->get();
        EXPECT_EQ(work_queue_init(q, name, flags), 0);
        return q;
    }

    // Runs `body` on `q`'s worker and returns once it runs there; the worker stays in it until
    // the returned latch is opened.
    std::shared_ptr<Latch> hold_worker(work_queue *q, Job *&holder)
    {
        auto entered = std::make_shared<Latch>();
        auto release = std::make_shared<Latch>();
        holder = jobs.make("holder", [entered, release](Job *) {
            entered->open();
            release->wait();
        });
        EXPECT_EQ(schedule_work(q, &holder->w), 0);
        entered->wait();
        return release;
    }

    std::vector<log_capture::Line> worker_lines() { return log_capture::lines("lights-worker"); }

    Jobs jobs;

  private:
    std::vector<std::unique_ptr<Zeroed<work_queue>>> queues_;
};

} // namespace helpers
