// The capability-bitmap text of sysfs, in both word widths, against a plain decode.
//
// Input: a first byte (bit 0: 64-bit words, else 32; bit 1: the text is printed here from
// bitmap bytes, as the kernel prints it), two bytes of event code, then the text or the bitmap.
// Text read as given must give the plain decode's verdict, and "cannot tell" for anything not of
// the kernel's form; text the kernel would print must give every code's own bit.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/capability_bitmap.h"

using plinth::Verdict;

namespace {

void fail(const char *what, const std::string &text, int code, int word_bits)
{
    fprintf(stderr, "capability bitmap: %s: code %d, %d-bit words, text '%s'\n", what, code,
            word_bits, text.c_str());
    abort();
}

// The plain reading: one trailing newline off, words split at each space, each word 1 to
// word_bits / 4 hex digits, most significant first.
Verdict plain(std::string t, int code, int word_bits)
{
    if (!t.empty() && t.back() == '\n')
        t.pop_back();
    if (t.empty())
        return Verdict::Unknown;
    std::vector<std::string> words;
    for (size_t start = 0;;) {
        const size_t space = t.find(' ', start);
        words.push_back(
            t.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos)
            break;
        start = space + 1;
    }
    for (const std::string &w : words) {
        if (w.empty() || w.size() > static_cast<size_t>(word_bits / 4))
            return Verdict::Unknown;
        for (const char c : w)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
                return Verdict::Unknown;
    }
    const size_t index = static_cast<size_t>(code / word_bits);
    if (index >= words.size())
        return Verdict::No;
    const unsigned long long value = strtoull(words[words.size() - 1 - index].c_str(), nullptr, 16);
    return (value >> (code % word_bits)) & 1 ? Verdict::Yes : Verdict::No;
}

// What the kernel prints for `bytes` (bit n in byte n / 8): the words from the highest that is not
// zero down to word 0, in hex, one space between, and a newline.
std::string kernel_print(const std::vector<uint8_t> &bytes, int word_bits)
{
    const size_t per_word = static_cast<size_t>(word_bits / 8);
    std::vector<unsigned long long> words((bytes.size() + per_word - 1) / per_word + 1, 0);
    for (size_t i = 0; i < bytes.size(); i++)
        words[i / per_word] |= static_cast<unsigned long long>(bytes[i]) << (8 * (i % per_word));
    size_t top = words.size() - 1;
    while (top > 0 && words[top] == 0)
        top--;
    std::string out;
    char buf[32];
    for (size_t i = top + 1; i-- > 0;) {
        snprintf(buf, sizeof(buf), "%llx%s", words[i], i > 0 ? " " : "");
        out += buf;
    }
    return out + "\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const int word_bits = (data[0] & 1) ? 64 : 32;
    const bool printed = (data[0] & 2) != 0;
    const int code = ((data[1] << 8) | data[2]) % 768;
    data += 3;
    size -= 3;

    if (!printed) {
        const std::string text(reinterpret_cast<const char *>(data), size);
        if (plinth::bitmap_has(text.data(), text.size(), code, word_bits) !=
            plain(text, code, word_bits))
            fail("disagrees with the plain decode", text, code, word_bits);
        return 0;
    }
    const std::vector<uint8_t> bytes(data, data + (size < 96 ? size : 96));
    const std::string text = kernel_print(bytes, word_bits);
    for (int c = 0; c < 768; c++) {
        const bool set =
            static_cast<size_t>(c / 8) < bytes.size() && ((bytes[c / 8] >> (c % 8)) & 1);
        if (plinth::bitmap_has(text.data(), text.size(), c, word_bits) !=
            (set ? Verdict::Yes : Verdict::No))
            fail("misreads the kernel's own text", text, c, word_bits);
    }
    return 0;
}
