// work_queue_dump against names of every kind: whatever the names, the dump has exactly its
// lines, and each name, read back from between its quotes, is the name the record holds (cut to
// 31 bytes, each byte outside printable ASCII shown as '?').
//
// Input: a queue's name and up to four works' names, split at NULs. Each input starts a queue,
// delays its works an hour, dumps it into a pipe, and stops it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "input.h"
#include "plinth.h"
#include "support/dump_text.h"

namespace {

void noop(struct work *) {}

[[noreturn]] void fail(const char *what, const std::string &dump)
{
    fprintf(stderr, "dump: %s:\n%s\n", what, dump.c_str());
    abort();
}

// The name as a record holds it, as the dump shows it once unescaped.
std::string shown(const std::string &name)
{
    std::string s = name.substr(0, 31);
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    return s;
}

// Reads a quoted, escaped name at the start of `s` and returns it; `rest` gets what follows
// its closing quote. False when `s` holds no such name.
bool unquote(const std::string &s, std::string *name, std::string *rest)
{
    if (s.empty() || s[0] != '\'')
        return false;
    name->clear();
    for (size_t i = 1; i < s.size(); i++) {
        if (s[i] == '\\') {
            if (i + 1 == s.size() || (s[i + 1] != '\\' && s[i + 1] != '\''))
                return false;
            *name += s[++i];
        } else if (s[i] == '\'') {
            *rest = s.substr(i + 1);
            return true;
        } else {
            *name += s[i];
        }
    }
    return false;
}

bool is_due_tail(const std::string &rest)
{
    const std::string head = ", due in ", tail = " ms";
    if (rest.size() <= head.size() + tail.size() || rest.compare(0, head.size(), head) != 0 ||
        rest.compare(rest.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    for (size_t i = head.size(); i < rest.size() - tail.size(); i++)
        if (rest[i] < '0' || rest[i] > '9')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<std::string> names = split_at_nuls(data, size, 5);

    static work_queue q;
    static work works[4];
    memset(&q, 0, sizeof(q));
    if (work_queue_init(&q, names[0].c_str(), 0) != 0)
        abort();
    const size_t n_works = names.size() - 1;
    for (size_t i = 0; i < n_works; i++) {
        memset(&works[i], 0, sizeof(works[i]));
        work_init(&works[i], names[i + 1].c_str(), noop);
        if (schedule_delayed_work(&q, &works[i], 3600 * 1000) != 0)
            abort();
    }
    int32_t ret = 0;
    const std::string text = helpers::dump_text(&q, &ret);
    for (size_t i = 0; i < n_works; i++)
        cancel_work(&q, &works[i]);
    work_queue_kill(&q, 1);

    if (ret != 0)
        fail("the dump failed", text);
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            fail("the last line has no newline", text);
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    // The queue's line, flags, sleep, worker, running, the counters' three lines (no wake lock),
    // pending, delayed, then each work.
    if (lines.size() != 10 + n_works)
        fail("not the lines a queue with these works has", text);
    std::string name, rest;
    const std::string head = "work queue ";
    if (lines[0].compare(0, head.size(), head) != 0 ||
        !unquote(lines[0].substr(head.size()), &name, &rest) || rest != ": alive" ||
        name != shown(names[0]))
        fail("the queue's line does not name the queue", text);
    if (lines[9] != "  delayed: " + std::to_string(n_works))
        fail("the delayed count is wrong", text);
    for (size_t i = 0; i < n_works; i++) {
        const std::string &l = lines[10 + i];
        if (l.compare(0, 4, "    ") != 0 || !unquote(l.substr(4), &name, &rest) ||
            !is_due_tail(rest) || name != shown(names[i + 1]))
            fail("a work's line does not name the work", text);
    }
    return 0;
}
