// The tool's reading of its arguments: numbers, and the event types and codes of `plinth input`.
// Apart from the commands so that a fuzzer can hold each against a plain reading of the same text.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <libevdev/libevdev.h>
#include <string>

namespace plinth_tool {

enum class Number { Ok, NotANumber, OutOfRange };

// A whole number from lo to hi: decimal (a leading zero included, so 010 is ten), or hexadecimal
// after 0x or 0X, with an optional '-' before either.
inline Number parse_number(const char *s, long lo, long hi, long *out)
{
    const char *digits = *s == '-' ? s + 1 : s;
    const bool hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    // strtol would take a blank or a sign of its own after the prefix, and "0x" alone as 0.
    const char *first = hex ? digits + 2 : digits;
    if (!(*first >= '0' && *first <= '9') && !(hex && isxdigit(static_cast<unsigned char>(*first))))
        return Number::NotANumber;
    char *end = nullptr;
    errno = 0;
    const long v = strtol(s, &end, hex ? 16 : 10);
    if (*end != '\0')
        return Number::NotANumber;
    if (errno != 0 || v < lo || v > hi)
        return Number::OutOfRange;
    *out = v;
    return Number::Ok;
}

// 'text', as a message quotes what the user typed.
inline std::string quoted(const char *text)
{
    return std::string("'") + text + "'";
}

// "event type '32' is out of range 0..31": the usage error for a number that did not parse, or "".
inline std::string number_error(Number n, const char *what, long lo, long hi, const char *arg)
{
    if (n == Number::NotANumber)
        return std::string(what) + " " + quoted(arg) + " is not a number";
    if (n == Number::OutOfRange)
        return std::string(what) + " " + quoted(arg) + " is out of range " + std::to_string(lo) +
               ".." + std::to_string(hi);
    return {};
}

inline bool is_numeric(const char *s)
{
    return (*s >= '0' && *s <= '9') || (*s == '-' && s[1] >= '0' && s[1] <= '9');
}

inline constexpr long kMaxType = 31;
inline constexpr long kMaxCode = 767;

// The event type and code of `plinth input TYPE CODE`, each a number or a name of the kernel's
// input headers: "" and both set, or the usage error.
inline std::string input_args(const char *type_arg, const char *code_arg, long *type, long *code)
{
    if (is_numeric(type_arg)) {
        const Number n = parse_number(type_arg, 0, kMaxType, type);
        if (n != Number::Ok)
            return number_error(n, "event type", 0, kMaxType, type_arg);
    } else if ((*type = libevdev_event_type_from_name(type_arg)) < 0) {
        return "unknown event type " + quoted(type_arg);
    }
    if (is_numeric(code_arg)) {
        const Number n = parse_number(code_arg, 0, kMaxCode, code);
        if (n != Number::Ok)
            return number_error(n, "event code", 0, kMaxCode, code_arg);
    } else if ((*code = libevdev_event_code_from_name(static_cast<unsigned>(*type), code_arg)) <
               0) {
        return "unknown code " + quoted(code_arg) + " for event type " + type_arg;
    }
    return {};
}

// Where a command's arguments ask for its help: the index of the first `--help` or `-h`, or -1.
// Help is given only when it stands alone; with other arguments it is a usage error.
inline int help_at(int argc, char *const *argv)
{
    for (int i = 0; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return i;
    }
    return -1;
}

} // namespace plinth_tool
