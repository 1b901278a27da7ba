// Integer access at explicit offsets: big-endian (wire), little-endian (binary logs)
// and machine order (console frames). Never cast a byte buffer to a struct.
#pragma once

#include <cstdint>
#include <cstring>

// The operands are promoted to int before the shift, so p[0] << 8 cannot lose its high bits before
// the result is narrowed back to 16 bits.
inline uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get_be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
// The high 32-bit word comes first, as big-endian requires. The cast to 64 bits before shifting
// keeps the shift by 32 well defined.
inline uint64_t get_be64(const uint8_t *p) {
    return (static_cast<uint64_t>(get_be32(p)) << 32) | get_be32(p + 4);
}
inline void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
// Mirror of get_be64: the high half is written first, into p[0..3].
inline void put_be64(uint8_t *p, uint64_t v) {
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}

// Mirror of get_be16 with the byte roles swapped: p[0] is the low byte.
inline uint16_t get_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void put_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
// An IEEE double, little-endian.
inline void put_le_double(uint8_t *p, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put_le32(p, static_cast<uint32_t>(bits));
    put_le32(p + 4, static_cast<uint32_t>(bits >> 32));
}
inline double get_le_double(const uint8_t *p) {
    // This reassembles the same 64 bits that put_le_double split, low word first. A value written
    // by put_le_double reads back unchanged.
    const uint64_t bits = static_cast<uint64_t>(get_le32(p)) | (static_cast<uint64_t>(get_le32(p + 4)) << 32);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// memcpy reads the bytes in the machine's own order and at any alignment, where a pointer cast
// could fault on an odd address.
inline uint16_t get_host16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t get_host32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void put_host16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
// Bytes written here only match a reader on a machine of the same byte order.
inline void put_host32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
