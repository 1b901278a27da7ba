// Byte-building helpers of the codec tests: patterned messages and expected messages written as
// a sequence of pieces (bytes of the source, zeros, spaces, constants).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace codec_test {

using bytes = std::vector<uint8_t>;

// Byte k is (31 k + seed) mod 256: distinct within every 256 bytes, different per seed.
inline bytes pattern(std::size_t n, uint8_t seed = 7) {
    bytes out(n);
    for (std::size_t k = 0; k < n; ++k)
        out[k] = static_cast<uint8_t>(k * 31 + seed);
    return out;
}

inline void put16(bytes &b, std::size_t offset, uint16_t v) {
    b[offset] = static_cast<uint8_t>(v >> 8);
    b[offset + 1] = static_cast<uint8_t>(v);
}

inline bytes be16(uint16_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
inline bytes zeros(std::size_t n) {
    return bytes(n, 0);
}
inline bytes blanks(std::size_t n) {
    return bytes(n, 0x20);
}
inline bytes one(uint8_t v) {
    return {v};
}
inline bytes slice(const bytes &src, std::size_t offset, std::size_t n) {
    return bytes(src.begin() + static_cast<std::ptrdiff_t>(offset),
                 src.begin() + static_cast<std::ptrdiff_t>(offset + n));
}
inline bytes cat(std::initializer_list<bytes> pieces) {
    bytes out;
    for (const bytes &p : pieces)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Parses "4E 20 00 01"; spaces between bytes are optional.
inline bytes hex(const char *text) {
    bytes out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (const char *p = text; *p != '\0';) {
        if (*p == ' ' || *p == '\n') {
            ++p;
            continue;
        }
        out.push_back(static_cast<uint8_t>(nibble(p[0]) * 16 + nibble(p[1])));
        p += 2;
    }
    return out;
}

inline std::span<uint8_t> span_of(bytes &b) {
    return {b.data(), b.size()};
}

}  // namespace codec_test
