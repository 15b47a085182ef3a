// Both headers compile clean in C++ under clang's -Weverything, but for the warnings that a C
// header read as C++ cannot avoid: -Wc++98-compat (the header's C++ is C++17's) and -Wpadded (the
// records' layout is the C ABI's). Each inline step of plinth.h is used, so its body is checked.
#include <plinth.h>
#include <plinth.hpp>

struct light {
    int led;
    struct work blink;
};

int plinth_header_inline_steps(struct light *l, struct work_queue *q);

int plinth_header_inline_steps(struct light *l, struct work_queue *q)
{
    struct light *back = PLINTH_CONTAINER_OF(&l->blink, struct light, blink);
    const int32_t refused = schedule_work(q, &l->blink) == PLINTH_REFUSED ? 1 : 0;
    return back->led + work_state_of(&l->blink) + work_queue_state_of(q) + refused +
           (work_of_entry(&l->blink.entry) == &l->blink ? 1 : 0);
}
