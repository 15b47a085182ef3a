// The names queues' wake locks get: each one the kernel takes as it is (the kernel's reading of a
// write to /sys/power/wake_lock, modelled here), and two queues' locks share a name only when
// their names, cut to 31 bytes with each blank made '_' (and "plinth-queue" for none), are equal.
//
// Input: two queue names, split at the first NUL.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "input.h"
#include "work_queue/lock_name.h"

namespace {

// The kernel's isspace(): the C locale's blanks, and Latin-1's no-break space.
bool blank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0xa0;
}

// What the kernel holds after `written` reaches wake_lock, or "" when it refuses the write: the
// name ends at the first blank, and what follows, but for a lone newline, must be a decimal
// timeout after one blank; an empty name is refused.
std::string kernel_takes(const std::string &written)
{
    size_t end = 0;
    while (end < written.size() && !blank(static_cast<unsigned char>(written[end])))
        end++;
    if (end == 0)
        return "";
    const std::string rest = written.substr(end);
    if (!rest.empty() && rest != "\n") {
        if (rest.size() < 2)
            return "";
        for (size_t i = 1; i < rest.size(); i++)
            if (rest[i] < '0' || rest[i] > '9')
                return "";
    }
    return written.substr(0, end);
}

// The documented mapping, written plainly.
std::string documented(const std::string &queue)
{
    std::string n = queue.substr(0, 31);
    if (n.empty())
        n = "plinth-queue";
    for (char &c : n)
        if (blank(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

std::string derived(const std::string &queue)
{
    char field[PLINTH_NAME_SIZE];
    plinth::lock_name(field, queue.c_str());
    if (memchr(field, '\0', sizeof(field)) == nullptr) {
        fprintf(stderr, "lock name: not terminated for '%s'\n", queue.c_str());
        abort();
    }
    return field;
}

void fail(const char *what, const std::string &a, const std::string &b)
{
    fprintf(stderr, "lock name: %s: '%s', '%s'\n", what, a.c_str(), b.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> args = split_at_nuls(data, size, 2);
    args.resize(2);
    const std::string &a = args[0], &b = args[1];

    for (const std::string &q : {a, b}) {
        const std::string lock = derived(q);
        if (lock != documented(q))
            fail("not the documented name", q, lock);
        if (kernel_takes(lock) != lock)
            fail("the kernel would not take it as it is", q, lock);
        if (!(q.find_first_of(" \t\n\v\f\r\xa0") != std::string::npos || q.empty()) &&
            lock != q.substr(0, 31))
            fail("a name the kernel takes was changed", q, lock);
    }
    if ((derived(a) == derived(b)) != (documented(a) == documented(b)))
        fail("a collision not documented", a, b);
    return 0;
}
