// The trace's lines against names of every kind: whatever a queue's, a work's or a lock's name
// holds, a slice's name keeps each byte but '|' and the control characters (made '_'), and each
// line has its fields where a trace reader looks for them: "B|<pid>|<name>", "E|<pid>",
// "S|<pid>|<name>|<cookie>", the cookie read back as given.
//
// Input: a queue's, a work's and a lock's name, split at NULs, then the pid and the cookie from
// the bytes that follow the third.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "input.h"
#include "work_queue/trace.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &line)
{
    fprintf(stderr, "trace_lines: %s: \"%s\"\n", what, line.c_str());
    abort();
}

// A name as a record holds it (31 bytes at most), then as a slice shows it.
std::string held(const std::string &name)
{
    return name.substr(0, 31);
}

std::string shown(std::string name)
{
    for (char &c : name)
        if (c == '|' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> in = split_at_nuls(data, size, 4);
    in.resize(4);
    const std::string queue = held(in[0]), work = held(in[1]), lock = held(in[2]);
    int32_t pid = 0, cookie = 0;
    memcpy(&pid, in[3].data(), std::min(in[3].size(), sizeof(pid)));
    if (in[3].size() > sizeof(pid))
        memcpy(&cookie, in[3].data() + sizeof(pid),
               std::min(in[3].size() - sizeof(pid), sizeof(cookie)));
    const std::string p = std::to_string(pid);

    char name[plinth::kTraceLineSize];
    char line[plinth::kTraceLineSize];
    plinth::trace_slice_name(name, {queue.c_str(), ": ", work.c_str()});
    if (name != shown(queue) + ": " + shown(work))
        fail("a callback's slice name", name);
    int n = plinth::trace_line(line, 'B', pid, name, 0);
    if (std::string(line, static_cast<size_t>(n)) != "B|" + p + "|" + name)
        fail("a begin line", line);

    n = plinth::trace_line(line, 'E', pid, "", 0);
    if (std::string(line, static_cast<size_t>(n)) != "E|" + p)
        fail("an end line", line);

    plinth::trace_slice_name(name, {"wake lock ", lock.c_str()});
    for (const char kind : {'S', 'F'}) {
        n = plinth::trace_line(line, kind, pid, name, cookie);
        const std::string l(line, static_cast<size_t>(n));
        if (l != std::string(1, kind) + "|" + p + "|wake lock " + shown(lock) + "|" +
                     std::to_string(cookie))
            fail("a hold's line", l);
        // A reader splits at the last '|' for the cookie, at the second for the name.
        if (atoll(l.c_str() + l.rfind('|') + 1) != cookie)
            fail("a hold's cookie", l);
    }
    return 0;
}
