// What work_queue_dump writes, read back whole through a pipe.
#pragma once

#include <cstdint>
#include <string>
#include <unistd.h>

#include "plinth.h"

namespace helpers {

// The dump's text; `ret` gets its result (-1 when no pipe could be made).
inline std::string dump_text(work_queue *q, int32_t *ret)
{
    int p[2];
    if (pipe(p) != 0) {
        *ret = -1;
        return {};
    }
    *ret = work_queue_dump(q, p[1]);
    close(p[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof(buf))) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(p[0]);
    return text;
}

// The dump's text, or what its failure was.
inline std::string dump_text(work_queue *q)
{
    int32_t ret = 0;
    const std::string text = dump_text(q, &ret);
    return ret == 0 ? text : "work_queue_dump failed: " + std::to_string(ret);
}

} // namespace helpers
