// Reading a capability bitmap as the kernel publishes it in sysfs
// ("/sys/class/input/<node>/device/capabilities/<type>"): hex words, most significant first,
// separated by one space, leading zero words left out ("0" when all are zero), and a newline.
// Each word is one `unsigned long` of the reading process: a 32-bit process on a 64-bit kernel
// reads each kernel word as two.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plinth {

enum class Verdict { No, Yes, Unknown };

static inline int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// What the `len` bytes of bitmap text at `s` say of bit `code` (>= 0), words being `word_bits`
// wide (32 or 64). Unknown for any text not of that form, wherever the fault lies: a file that
// cannot be read is no answer.
static inline Verdict bitmap_has(const char *s, size_t len, int32_t code, int word_bits)
{
    const size_t digits_per_word = static_cast<size_t>(word_bits / 4);
    if (len > 0 && s[len - 1] == '\n')
        len--;
    // The whole text is checked first: a word that holds the bit tells nothing when another
    // word is not a word.
    size_t words = 0;
    for (size_t i = 0; i < len;) {
        size_t j = i;
        while (j < len && hex_digit(s[j]) >= 0)
            j++;
        if (j == i || j - i > digits_per_word)
            return Verdict::Unknown;
        words++;
        if (j == len)
            break;
        if (s[j] != ' ' || j + 1 == len)
            return Verdict::Unknown;
        i = j + 1;
    }
    if (words == 0)
        return Verdict::Unknown;

    const size_t word = static_cast<size_t>(code) / static_cast<size_t>(word_bits);
    if (word >= words)
        return Verdict::No; // leading zero words are left out
    // The word's end: `word` separators from the text's end.
    size_t end = len;
    for (size_t k = 0; k < word; k++) {
        while (s[end - 1] != ' ')
            end--;
        end--;
    }
    size_t start = end;
    while (start > 0 && s[start - 1] != ' ')
        start--;
    const int bit = code % word_bits;
    const size_t back = static_cast<size_t>(bit / 4); // digits from the word's right end
    if (back >= end - start)
        return Verdict::No;
    return (hex_digit(s[end - 1 - back]) >> (bit % 4)) & 1 ? Verdict::Yes : Verdict::No;
}

} // namespace plinth
