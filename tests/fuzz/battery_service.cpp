// The battery service example's readings of outside text, each held against a plain reference:
// a uevent datagram is a power_supply change exactly when its first field names a device path
// ("<action>@<devpath>") and its NUL-separated fields include ACTION=change and
// SUBSYSTEM=power_supply; a `capacity` file's first line is one to four digits worth at most
// 100; a command-line number of milliseconds is all digits, within its range.
//
// Input: the bytes, read as each of the three.

#define BATTERY_SERVICE_NO_MAIN
#include "../../examples/battery_service.cpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool uevent_reference(const std::string &msg)
{
    std::vector<std::string> fields;
    for (size_t at = 0; at < msg.size();) {
        const size_t nul = msg.find('\0', at);
        const size_t end = nul == std::string::npos ? msg.size() : nul;
        fields.push_back(msg.substr(at, end - at));
        at = end + 1;
    }
    if (fields.empty() || fields[0].find('@') == std::string::npos)
        return false;
    bool change = false, power_supply = false;
    for (const std::string &f : fields) {
        change = change || f == "ACTION=change";
        power_supply = power_supply || f == "SUBSYSTEM=power_supply";
    }
    return change && power_supply;
}

int capacity_reference(const std::string &text)
{
    const std::string line = text.substr(0, text.find('\n'));
    if (line.empty() || line.size() > 4 ||
        line.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const int v = std::stoi(line);
    return v <= 100 ? v : -1;
}

long ms_reference(const std::string &s, long lo, long hi)
{
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const long long v = std::stoll(s);
    return v >= lo && v <= hi ? static_cast<long>(v) : -1;
}

[[noreturn]] void fail(const char *what, const std::string &in)
{
    fprintf(stderr, "battery_service: %s, on %zu bytes\n", what, in.size());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string in(reinterpret_cast<const char *>(data), size);
    if (battery::is_power_supply_change(in.data(), in.size()) != uevent_reference(in))
        fail("a uevent read otherwise", in);
    if (battery::parse_capacity(in.data(), in.size()) != capacity_reference(in))
        fail("a capacity read otherwise", in);
    // As the command line gives it: a NUL-terminated argument, the input up to its first NUL.
    const std::string arg = in.substr(0, in.find('\0'));
    if (arg.size() <= 18 || arg.find_first_not_of("0123456789") != std::string::npos)
        if (battery::parse_ms(arg.c_str(), 10, 24L * 3600 * 1000) !=
            ms_reference(arg, 10, 24L * 3600 * 1000))
            fail("a number of milliseconds read otherwise", in);
    return 0;
}
