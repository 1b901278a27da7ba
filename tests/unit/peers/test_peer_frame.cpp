// Framing of the peers: golden network headers, stream reassembly and the send buffer.
#include <gtest/gtest.h>

#include <vector>

#include "ki_status.h"
#include "peer_frame.h"
#include "peer_test_support.h"

namespace {

TEST(PeerFrame, SealWritesGoldenHeader) {
    // A heart beat (23506 = 5B D2) with sequence 0, and an empty body with sequence 7.
    std::vector<uint8_t> frame(24);
    // The frame's body follows a 22-byte header: a 2-byte length that counts the whole frame
    // (0x0018 = 24 here), a 4-byte sequence, then a 16-byte digest. The body bytes are placed
    // first because sealing writes only the header.
    frame[22] = 0x5B;
    frame[23] = 0xD2;
    // Sealing works in place on a buffer already sized header plus body (22 + 2), so a frame
    // sealed this way passes verify on its own bytes.
    peer_frame_seal(frame.data(), 2, 0);
    EXPECT_EQ(frame, hex("0018 00000000 99f7d71a44c5aed80caeb2e4053543fc 5BD2"));
    EXPECT_EQ(peer_frame_verify(frame.data(), 24), PEER_FRAME_OK);

    // With no body the frame is just the header, and the length field reads 0x0016 = 22.
    std::vector<uint8_t> empty(22);
    peer_frame_seal(empty.data(), 0, 7);
    EXPECT_EQ(empty, hex("0016 00000007 d41d8cd98f00b204e9800998ecf8427e"));
}

TEST(PeerFrame, VerifyRefusesDamagedFrames) {
    // 30 bytes are 22 of header and 8 of body, all 0x41 until the seal overwrites the header.
    std::vector<uint8_t> frame(30, 0x41);
    peer_frame_seal(frame.data(), 8, 3);
    std::vector<uint8_t> bad_digest = frame;
    // Flipping the last body byte keeps the length right but breaks the digest, so only the
    // checksum result can explain the refusal.
    bad_digest[29] ^= 1;
    std::vector<uint8_t> bad_length = frame;
    // A length field of 31 against a 30-byte buffer is reported as a bad length, not a bad
    // checksum.
    put_be16(bad_length.data(), 31);
    EXPECT_EQ(peer_frame_verify(frame.data(), 30), PEER_FRAME_OK);
    EXPECT_EQ(peer_frame_verify(bad_digest.data(), 30), PEER_FRAME_BAD_CHECKSUM);
    EXPECT_EQ(peer_frame_verify(bad_length.data(), 30), PEER_FRAME_BAD_LENGTH);
    // 21 bytes are shorter than the 22-byte header, so even an intact frame is refused for its
    // length.
    EXPECT_EQ(peer_frame_verify(frame.data(), 21), PEER_FRAME_BAD_LENGTH);
}

TEST(PeerFrame, ReaderReassemblesFramesFromAnyCut) {
    std::vector<uint8_t> stream;
    // Bodies of 2, 0 and 300 bytes give frames of 24, 22 and 322 bytes, each filled with its body
    // size and sealed with that size as sequence.
    for (int body : {2, 0, 300}) {
        std::vector<uint8_t> frame(PEER_HEADER_SIZE + body, static_cast<uint8_t>(body));
        peer_frame_seal(frame.data(), body, static_cast<uint32_t>(body));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // Cuts of 1 byte, of 7 bytes (which split headers and bodies mid-field) and of the whole
    // 368-byte stream must all yield the same frames.
    for (size_t chunk : {size_t(1), size_t(7), stream.size()}) {
        peer_frame_reader_struct reader;
        ASSERT_EQ(peer_frame_reader_init(&reader, 4096), KI_SUCCESS);
        std::vector<int> lengths;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            int room = 0;
            // The room can cover any chunk here because the 4096-byte reader holds the whole
            // 368-byte stream even if no consumed byte is reclaimed.
            uint8_t *space = peer_frame_reader_space(&reader, &room);
            const size_t n = std::min(chunk, stream.size() - at);
            ASSERT_GE(size_t(room), n);
            std::copy(stream.begin() + at, stream.begin() + at + n, space);
            // Bytes copied into the space count for the reader only once committed.
            peer_frame_reader_commit(&reader, static_cast<int>(n));
            const uint8_t *frame = nullptr;
            int length = 0;
            // Each commit is followed by draining every complete frame; a partial frame stops the
            // loop until more bytes arrive.
            while (peer_frame_reader_next(&reader, &frame, &length) == PEER_NEXT_FRAME) {
                EXPECT_EQ(peer_frame_verify(frame, length), PEER_FRAME_OK);
                lengths.push_back(length);
            }
        }
        // The same three lengths must come out in stream order whatever the cut.
        EXPECT_EQ(lengths, (std::vector<int>{24, 22, 322})) << "chunk " << chunk;
        peer_frame_reader_free(&reader);
    }
}

// The cases show the length-field bounds: 3 and 2047 are accepted, while 2 and 2048 are refused.
TEST(PeerFrame, ReaderLengthFieldLimits) {
    struct {
        uint16_t length;
        peer_next_result result;
    } cases[] = {{2, PEER_NEXT_BAD_LENGTH}, {3, PEER_NEXT_FRAME}, {2047, PEER_NEXT_FRAME},
                 {2048, PEER_NEXT_BAD_LENGTH}};
    for (const auto &c : cases) {
        peer_frame_reader_struct reader;
        ASSERT_EQ(peer_frame_reader_init(&reader, 8192), KI_SUCCESS);
        int room = 0;
        uint8_t *space = peer_frame_reader_space(&reader, &room);
        // Zero-filling 4096 bytes means that even a 2047-byte frame is complete in the buffer, so
        // an accepted length yields a frame rather than a wait for more bytes.
        std::fill(space, space + 4096, 0);
        put_be16(space, c.length);
        peer_frame_reader_commit(&reader, 4096);
        const uint8_t *frame = nullptr;
        int length = 0;
        EXPECT_EQ(peer_frame_reader_next(&reader, &frame, &length), c.result) << c.length;
        peer_frame_reader_free(&reader);
    }
}

// With a 100-byte capacity, a reservation of 60 leaves 40. A reservation of 41 would reach 101 and
// is refused, while 40 fills the buffer exactly.
TEST(PeerFrame, SendBufferRefusesWhatDoesNotFit) {
    peer_send_buffer_struct out;
    ASSERT_EQ(peer_send_buffer_init(&out, 100), KI_SUCCESS);
    EXPECT_NE(peer_send_buffer_reserve(&out, 60), nullptr);
    EXPECT_EQ(peer_send_buffer_reserve(&out, 41), nullptr);
    EXPECT_NE(peer_send_buffer_reserve(&out, 40), nullptr);
    // Pending is 60 + 40, so the refused reservation of 41 added nothing.
    EXPECT_EQ(peer_send_buffer_pending(&out), 100);
    peer_send_buffer_free(&out);
}

}  // namespace
