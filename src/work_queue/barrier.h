// A flush's barrier: a work of the flushing thread's own, on its stack, queued behind the runs it
// waits for (flush_work, schedule.cpp). The worker runs it as any work; a dump leaves it out.
#pragma once

#include "plinth.h"

namespace plinth {

bool is_barrier(const work *w);

} // namespace plinth
