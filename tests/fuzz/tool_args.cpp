// The tool's reading of its numbers and event names, against a plain reading.
//
// Input: two arguments, split at the first NUL, as `plinth input TYPE CODE` gets them. Each is
// read as a number in three ranges and held against a plain decimal or 0x-hexadecimal reading;
// the two together are read as the command reads them, and whatever they name must be a type
// and code the lookup takes. Split at up to seven NULs, the same input is a command's argument
// list, whose request for help is held against a plain search.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "args.h"
#include "input.h"

using plinth_tool::Number;

namespace {

[[noreturn]] void fail(const char *what, const std::string &arg)
{
    fprintf(stderr, "tool arguments: %s: '%s'\n", what, arg.c_str());
    abort();
}

int digit(char c, bool hex)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (hex && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// -?(0[xX] hex digits | decimal digits), exactly; a value past any long is out of range.
Number plain(const std::string &s, long lo, long hi, long *value)
{
    size_t i = 0;
    const bool negative = !s.empty() && s[0] == '-';
    if (negative)
        i++;
    const bool hex = s.size() >= i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
    if (hex)
        i += 2;
    if (i == s.size())
        return Number::NotANumber;
    __int128 v = 0;
    bool huge = false;
    for (; i < s.size(); i++) {
        const int d = digit(s[i], hex);
        if (d < 0)
            return Number::NotANumber;
        v = v * (hex ? 16 : 10) + d;
        if (v > (static_cast<__int128>(1) << 70)) {
            huge = true;
            v = static_cast<__int128>(1) << 70;
        }
    }
    if (negative)
        v = -v;
    if (huge || v < lo || v > hi)
        return Number::OutOfRange;
    *value = static_cast<long>(v);
    return Number::Ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> args = split_at_nuls(data, size, 2);
    args.resize(2);
    const std::string &a = args[0], &b = args[1];

    const long ranges[][2] = {{0, 31}, {0, 767}, {300, 3600 * 1000}};
    for (const std::string &arg : {a, b}) {
        for (const auto &r : ranges) {
            long got = -12345, want = -12345;
            const Number n = plinth_tool::parse_number(arg.c_str(), r[0], r[1], &got);
            if (n != plain(arg, r[0], r[1], &want))
                fail("the verdict is not the plain reading's", arg);
            if (n == Number::Ok && got != want)
                fail("the value is not the plain reading's", arg);
        }
    }
    // The same input as a command's whole argument list: help is asked where a plain reading
    // finds the first "--help" or "-h", and nowhere else.
    std::vector<std::string> all = split_at_nuls(data, size, 8);
    std::vector<char *> argv;
    for (std::string &arg : all)
        argv.push_back(arg.data());
    int first = -1;
    for (size_t i = 0; i < all.size() && first < 0; i++)
        if (all[i] == "--help" || all[i] == "-h")
            first = static_cast<int>(i);
    if (plinth_tool::help_at(static_cast<int>(argv.size()), argv.data()) != first)
        fail("help is not asked where the arguments ask it", a + " " + b);
    long type = -1, code = -1;
    const std::string error = plinth_tool::input_args(a.c_str(), b.c_str(), &type, &code);
    if (error.empty() &&
        (type < 0 || type > plinth_tool::kMaxType || code < 0 || code > plinth_tool::kMaxCode))
        fail("a type or code out of the lookup's range was accepted", a + " " + b);
    return 0;
}
