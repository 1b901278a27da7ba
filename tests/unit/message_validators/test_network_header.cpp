// Network header golden bytes and digest checks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "message.h"
#include "message_validators/network_header.h"

namespace {

// Turns hex text into bytes two digits at a time with sscanf, stepping over single spaces so
// expected frames can be written in field groups such as "0018 00000000"; the loop needs two
// characters left, so a lone trailing digit is dropped.
std::vector<uint8_t> hex(const char *text) {
    std::vector<uint8_t> out;
    for (const char *p = text; p[0] && p[1];) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        unsigned v;
        sscanf(p, "%2x", &v);
        out.push_back(static_cast<uint8_t>(v));
        p += 2;
    }
    return out;
}

TEST(NetworkHeader, HeartBeatGoldenBytes) {
    // A 24-byte heart beat: body 5B D2, sequence 0.
    std::vector<uint8_t> frame(24, 0xEE);
    // Every other byte is 0xEE, so the expected bytes show that apply overwrote all 22 header
    // bytes: the two-byte length, the four-byte sequence and the 16-byte digest that come before
    // the body at offset 22.
    frame[22] = 0x5B;
    frame[23] = 0xD2;
    ASSERT_EQ(network_header_apply(frame.data(), 24, 0), 0);
    EXPECT_EQ(frame, hex("0018 00000000 99f7d71a44c5aed80caeb2e4053543fc 5BD2"));
    EXPECT_TRUE(network_header_checksum_ok(frame.data(), 24));
    EXPECT_EQ(network_header_get_length(frame.data()), 24);
    EXPECT_EQ(network_header_get_sequence(frame.data()), 0u);
}

TEST(NetworkHeader, DigestCoversOnlyTheBody) {
    std::vector<uint8_t> frame(30, 0);
    for (int i = 22; i < 30; ++i) frame[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(network_header_apply(frame.data(), 30, 1), 0);
    // The sequence number and length are rewritten after the digest without breaking it.
    network_header_set_sequence(frame.data(), 77);
    network_header_set_length(frame.data(), 999);
    EXPECT_TRUE(network_header_checksum_ok(frame.data(), 30));
    // One flipped body bit must make the stored digest fail.
    frame[29] ^= 1;
    EXPECT_FALSE(network_header_checksum_ok(frame.data(), 30));
    // A length of 21 is shorter than the 22-byte header and is rejected.
    EXPECT_FALSE(network_header_checksum_ok(frame.data(), 21));

    // An empty body carries the digest of zero bytes.
    std::vector<uint8_t> empty(22, 0);
    ASSERT_EQ(network_header_apply(empty.data(), 22, 5), 0);
    // Offsets 6 to 21 of a header-only frame are exactly the digest field.
    EXPECT_EQ(std::vector<uint8_t>(empty.begin() + 6, empty.end()), hex("d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_TRUE(network_header_checksum_ok(empty.data(), 22));
}

TEST(NetworkHeader, OpeningRoomInFrontOfAMessage) {
    struct open_case {
        const char *name;
        uint16_t length;
        uint16_t stripped_before;  // header bytes already removed from the front
        bool fits;
    };
    const open_case cases[] = {
        {"data at the start of the area", 40, 0, true},
        {"room left by a stripped header", 40, 22, true},
        {"room left by a shorter strip", 40, 10, true},
        {"a full area", 2047, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        message_struct *m = message_create(c.length, 0);
        for (uint16_t i = 0; i < c.length; ++i) m->data[i] = static_cast<uint8_t>(i);
        // Stripping first leaves the data at a different place in its area in each case, before
        // open has to find 22 bytes of room.
        ASSERT_NE(message_ltrim(m, c.stripped_before), nullptr);
        const std::vector<uint8_t> body(m->data, m->data + m->buffer_length);
        if (c.fits) {
            ASSERT_EQ(network_header_open(m), m);
            // On success the length grows by exactly the header size, and the old bytes follow it
            // unchanged.
            ASSERT_EQ(m->buffer_length, body.size() + 22);
            EXPECT_EQ(std::vector<uint8_t>(m->data + 22, m->data + m->buffer_length), body);
        } else {
            // When there is no room, open returns nullptr and leaves the data as it was.
            EXPECT_EQ(network_header_open(m), nullptr);
            EXPECT_EQ(std::vector<uint8_t>(m->data, m->data + m->buffer_length), body);
        }
        message_destroy(m);
    }
}

}  // namespace
