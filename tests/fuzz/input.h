// What the fuzz targets make of their input: strings, split at NULs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Up to `most` strings; the last takes the rest of the input, up to its own first NUL. An input
// without a NUL is one string, and the others are empty.
inline std::vector<std::string> split_at_nuls(const uint8_t *data, size_t size, size_t most)
{
    const std::string in(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> out;
    for (size_t start = 0; out.size() < most;) {
        const size_t nul = in.find('\0', start);
        out.push_back(in.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos)
            break;
        start = nul + 1;
    }
    return out;
}
