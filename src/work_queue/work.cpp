// Preparing a work item. Nothing here locks: a work is initialised before it is shared.

#include "plinth.h"
#include "work_queue/list.h"
#include "work_queue/name.h"

using namespace plinth;

extern "C" PLINTH_EXPORT void work_init(work *w, const char *name, work_fn func) noexcept
{
    pthread_mutex_init(&w->lock, nullptr);
    node_init(&w->entry);
    pthread_condattr_init(&w->cond_attr);
    pthread_condattr_setclock(&w->cond_attr, CLOCK_MONOTONIC);
    pthread_cond_init(&w->cond, &w->cond_attr);
    w->state = WORK_STATE_IDLE;
    w->runner = 0;
    copy_name(w->name, name);
    w->func = func;
}
