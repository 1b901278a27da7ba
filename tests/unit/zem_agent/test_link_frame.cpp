// The link frame: checksum vectors, framing of outgoing messages, and the receipt and checks of
// one frame from a socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent_test_support.h"
#include "byte_order.h"
#include "ki_status.h"
#include "th_nw_handler/th_nw_handle.h"
#include "zem_agent_processor/agent_protocol.h"

namespace {

using agent_test::bytes_of;
using agent_test::contents;
using agent_test::from_hex;
using agent_test::message_of;

struct Crc {
    uint32_t table[CRC32_TABLE_SIZE];
    Crc() { build_CRC32_table(table); }
    uint32_t of(const std::string &text) const {
        return generete_CRC32(reinterpret_cast<const uint8_t *>(text.data()), static_cast<int>(text.size()),
                              CRC32_SEED, table);
    }
};

TEST(LinkChecksum, Vectors) {
    const Crc crc;
    EXPECT_EQ(crc.table[1], 0x77073096u);  // the reflected CRC-32 table
    EXPECT_EQ(crc.table[254], 0x5A05DF1Bu);
    EXPECT_EQ(crc.of(""), 111u);
    EXPECT_EQ(crc.of("abc"), 0xE7F2151Au);
    // The mask drops the lowest bit of every index: abc and acb, a and ` agree.
    EXPECT_EQ(crc.of("acb"), 0xE7F2151Au);
    EXPECT_EQ(crc.of("a"), crc.of("`"));
    EXPECT_NE(crc.of("a"), crc.of("c"));
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(verify_CRC32(abc, 3, CRC32_SEED, crc.table, 0xE7F2151Au), 1);
    EXPECT_EQ(verify_CRC32(abc, 3, CRC32_SEED, crc.table, 0xE7F2151Bu), 0);
}

class LinkFrame : public agent_test::AgentDir {
  protected:
    void SetUp() override {
        AgentDir::SetUp();
        handle_ = th_nw_handle_create(1, logger());
        ASSERT_NE(handle_, nullptr);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // Non-blocking, so a receive with nothing waiting returns KI_INCOMPLETE at once and logs
        // "would have blocked" instead of hanging the test.
        fcntl(pair[0], F_SETFL, O_NONBLOCK);
        // The handle talks on one end of the socket pair and the test plays the server on the
        // other end through peer_.
        handle_->connection_sockfd = pair[0];
        // The handle number 7 shows up in the wraparound alert and as agent_nw_handle on each
        // received message.
        handle_->nw_handle = 7;
        // State 1 lets a flush write queued frames; the last test sets 0 to show that frames then
        // stay queued.
        handle_->connection_state = 1;
        peer_ = pair[1];
    }
    // Closes the handle's socket and the peer only while they are open; a test that closes the
    // peer itself sets peer_ to -1 so it is not closed twice.
    void TearDown() override {
        if (handle_ != nullptr && handle_->connection_sockfd >= 0)
            close(handle_->connection_sockfd);
        if (peer_ >= 0)
            close(peer_);
        th_nw_handle_destroy(handle_, 1);
        AgentDir::TearDown();
    }

    // A frame as the server would send it: length, sequence number, checksum of the payload.
    std::vector<uint8_t> frame(const std::string &payload, uint16_t sequence) const {
        // Header layout: a 2-byte big-endian total length that counts the 8 header bytes, a 2-byte
        // sequence number and a 4-byte checksum of the payload alone, so "ab" gives a 10-byte
        // frame.
        std::vector<uint8_t> bytes(8 + payload.size());
        put_be16(bytes.data(), static_cast<uint16_t>(bytes.size()));
        put_be16(bytes.data() + 2, sequence);
        put_be32(bytes.data() + 4, crc_.of(payload));
        std::copy(payload.begin(), payload.end(), bytes.begin() + 8);
        return bytes;
    }
    void deliver(const std::vector<uint8_t> &bytes) const {
        ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Receive-mode validation is handed the frame with its length field already removed, so the
    // cases build their input through this.
    static std::vector<uint8_t> after_length(const std::vector<uint8_t> &bytes) {
        return std::vector<uint8_t>(bytes.begin() + 2, bytes.end());
    }
    // counter_ lives in the fixture so its value carries over between receives; the first frame
    // leaves it at 1 and the unparsed second frame is stamped with 2.
    int receive(message_struct **message, uint16_t *reason) {
        return th_nw_handle_recv(handle_, message, &counter_, reason, crc_.table, logger());
    }

    Crc crc_;
    th_nw_handle_struct *handle_ = nullptr;
    int peer_ = -1;
    uint32_t counter_ = 0;
};

// Send mode writes the 8-byte header in front of the payload inside the message's own buffer and
// moves send_sequence_no on.
TEST_F(LinkFrame, OutgoingFramesGoldenBytes) {
    // The first frame of a connection: the logon with the test key's cipher text.
    std::vector<uint8_t> payload = bytes_of("3000|-1|0|0|0|0|16|");
    const std::vector<uint8_t> cipher = from_hex("480c7ccb812ac6848141bfd58a155166");
    payload.insert(payload.end(), cipher.begin(), cipher.end());
    // A logon payload of 19 text bytes plus 16 cipher bytes, 35 bytes in all, sent as
    // INITIATE_HOST_CONNECTION.
    message_struct *logon = message_of(payload, INITIATE_HOST_CONNECTION);
    ASSERT_EQ(zem_agent_nw_handle_validate(handle_, crc_.table, FRAME_VALIDATE_SEND, logon, logger()),
              KI_SUCCESS);
    // The expected bytes are a length of 8 + 35 = 43, sequence 1 as the connection's first frame,
    // the payload's checksum, then the payload as given.
    EXPECT_EQ(contents(logon),
              from_hex("002b00019be6e8f8333030307c2d317c307c307c307c307c31367c480c7ccb812ac6848141bfd"
                       "58a155166"));
    message_destroy(logon);

    // An empty payload: 8 bytes, checksum 111; the counter moved on to 2.
    message_struct *empty = message_create(0, NORMAL_MESSAGE);
    // A zero-length message still gets a full header, so the frame is the 8 header bytes alone.
    ASSERT_EQ(zem_agent_nw_handle_validate(handle_, crc_.table, FRAME_VALIDATE_SEND, empty, logger()),
              KI_SUCCESS);
    EXPECT_EQ(contents(empty), from_hex("000800020000006f"));
    message_destroy(empty);

    // After 32767 the next frame carries 1.
    handle_->send_sequence_no = 32767;
    // A one-byte payload is enough here; only the sequence field is read back.
    message_struct *wrapped = message_of(bytes_of("x"));
    ASSERT_EQ(zem_agent_nw_handle_validate(handle_, crc_.table, FRAME_VALIDATE_SEND, wrapped, logger()),
              KI_SUCCESS);
    // The sequence sits at bytes 2 and 3, behind the length.
    EXPECT_EQ(get_be16(wrapped->data + 2), 1);
    EXPECT_TRUE(logged("ALERT: send_sequence_no wraparound for client nw_handle [7]"));
    message_destroy(wrapped);

    // No room for the frame header: refused, message unchanged.
    message_struct *full = message_create(2042, NORMAL_MESSAGE);
    // 2042 payload bytes plus the 8-byte header would make a 2050-byte frame, which send
    // validation refuses.
    EXPECT_EQ(zem_agent_nw_handle_validate(handle_, crc_.table, FRAME_VALIDATE_SEND, full, logger()),
              KI_ERROR);
    // The length is unchanged, so no part of the header was written before the refusal.
    EXPECT_EQ(full->buffer_length, 2042);
    message_destroy(full);
}

// Receive mode checks the sequence first and then the checksum; only a frame that passes both has
// its header stripped.
TEST_F(LinkFrame, ReceiveModeChecks) {
    // The expected sequence is the counter plus one, and 32767 is followed by 1, so 32768 never
    // matches. Frames too short to hold a checksum are reported as checksum mismatches.
    const struct {
        const char *name;
        uint16_t counter;            // recv_sequence_no before the check
        std::vector<uint8_t> bytes;  // the frame after its length field
        int result;
    } cases[] = {
        {"in sequence", 0, after_length(frame("ab", 1)), KI_SUCCESS},
        {"sequence 2 for 1", 0, after_length(frame("ab", 2)), KI_REJECTED},
        {"1 after 32767", 32767, after_length(frame("ab", 1)), KI_SUCCESS},
        {"32768 never matches", 32767, after_length(frame("ab", 32768)), KI_REJECTED},
        {"checksum", 0, {0, 1, 0, 0, 0, 0, 'a', 'b'}, FRAME_CHECKSUM_MISMATCH},
        {"too short for the checksum", 0, {0, 1, 0, 0, 0}, FRAME_CHECKSUM_MISMATCH},
        {"one byte", 0, {0}, FRAME_CHECKSUM_MISMATCH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Validation moves the counter on every time, so each case sets it again before its check.
        handle_->recv_sequence_no = c.counter;
        message_struct *m = message_of(c.bytes);
        EXPECT_EQ(zem_agent_nw_handle_validate(handle_, crc_.table, FRAME_VALIDATE_RECEIVE, m, logger()),
                  c.result);
        EXPECT_NE(handle_->recv_sequence_no, c.counter);  // the counter moves whatever the outcome
        // On success only the payload "ab" is left in the message; failed messages are not checked
        // for content.
        if (c.result == KI_SUCCESS) {
            EXPECT_EQ(contents(m), bytes_of("ab"));
        }
        message_destroy(m);
    }
    // A lowest-bit change of a payload byte passes the check.
    handle_->recv_sequence_no = 0;
    // Byte 8 is the first payload byte of the full frame; after_length later drops the 2-byte
    // length in front of it.
    std::vector<uint8_t> bytes = frame("ab", 1);
    bytes[8] ^= 0x01;
    message_struct *m = message_of(after_length(bytes));
    EXPECT_EQ(zem_agent_nw_handle_validate(handle_, crc_.table, FRAME_VALIDATE_RECEIVE, m, logger()),
              KI_SUCCESS);
    message_destroy(m);
}

TEST_F(LinkFrame, ReceivesAFrameInPiecesAndParsesItsHeader) {
    // The header fields run to the seventh '|'; "8004|4711|12|3|0|0|5|" is 21 bytes, which is the
    // header_length expected below.
    const std::vector<uint8_t> bytes = frame(std::string("8004|4711|12|3|0|0|5|body") + '\0', 1);
    message_struct *m = nullptr;
    uint16_t reason = 0;
    EXPECT_EQ(receive(&m, &reason), KI_INCOMPLETE);  // nothing there
    EXPECT_TRUE(logged("ki_recv would have blocked or was interrupted"));
    // That line needs at least one byte of the length field, so an empty socket must not produce
    // it.
    EXPECT_FALSE(logged("Length field not read yet"));
    deliver({bytes[0]});
    // One byte arrived: the length field is still half read, so the receive waits for more.
    EXPECT_EQ(receive(&m, &reason), KI_INCOMPLETE);  // half of the length field
    EXPECT_TRUE(logged("Length field not read yet"));
    // Bytes 1 to 9 complete the length field and part of the rest; the next receive picks up from
    // where this one stopped.
    deliver(std::vector<uint8_t>(bytes.begin() + 1, bytes.begin() + 10));
    EXPECT_EQ(receive(&m, &reason), KI_INCOMPLETE);
    deliver(std::vector<uint8_t>(bytes.begin() + 10, bytes.end()));
    // The last part completes the frame, so the message is returned whole.
    ASSERT_EQ(receive(&m, &reason), KI_SUCCESS);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(contents(m), bytes_of(std::string("8004|4711|12|3|0|0|5|body") + '\0'));
    EXPECT_EQ(m->transcode, 8004);
    EXPECT_EQ(m->session_id, 4711);
    EXPECT_EQ(m->header_fe_nw_handle, 12);
    EXPECT_EQ(m->fe_thread_id, 3);
    EXPECT_EQ(m->header_length, 21);
    // agent_nw_handle is taken from the handle's nw_handle (7), not from the payload.
    EXPECT_EQ(m->agent_nw_handle, 7);
    EXPECT_EQ(m->receive_counter, 0u);  // cleared with the header parse
    // One frame taken so far.
    EXPECT_EQ(counter_, 1u);
    message_destroy(m);

    // A payload whose header does not parse is still delivered, with its fields untouched.
    deliver(frame("garbage", 2));
    // The frame has sequence 2, which matches the counter left at 1 by the first frame.
    ASSERT_EQ(receive(&m, &reason), KI_SUCCESS);
    // The header did not parse, so transcode keeps its zero and receive_counter is not cleared,
    // keeping the value 2 from the counter.
    EXPECT_EQ(m->transcode, 0);
    EXPECT_EQ(m->receive_counter, 2u);
    message_destroy(m);
}

// Each bad frame drops the connection with a reason code, and no message is handed out.
TEST_F(LinkFrame, LengthsAndFailuresThatDropTheConnection) {
    // The longest frame is taken.
    std::string payload = "9|1|0|0|0|0|2019|";
    // A 2039-byte payload makes a 2047-byte frame, the largest length accepted; 2048 is refused
    // below.
    payload.resize(2047 - 8, 'p');
    deliver(frame(payload, 1));
    message_struct *m = nullptr;
    uint16_t reason = 0;
    ASSERT_EQ(receive(&m, &reason), KI_SUCCESS);
    // The header is stripped, leaving only the 2039 payload bytes.
    EXPECT_EQ(m->buffer_length, 2039);
    message_destroy(m);

    // Length 2 is below the 8-byte header and 2048 is over the largest frame. With the counter at
    // 1, sequence 2 is expected, so frame 3 fails. The 5-byte frame has the right sequence 2 but
    // no room for a checksum.
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        uint16_t reason;
    } cases[] = {
        {"length 2", {0x00, 0x02}, REASON_INVALID_LENGTH},
        {"length 2048", {0x08, 0x00}, REASON_INVALID_LENGTH},
        {"wrong sequence", frame("x", 3), REASON_VALIDATION_FAILURE},
        {"5-byte frame", {0x00, 0x05, 0x00, 0x02, 0x00}, REASON_VALIDATION_FAILURE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        handle_->recv_sequence_no = 1;
        deliver(c.bytes);
        reason = 0;
        // Every case ends the same way, with only the reason code differing.
        EXPECT_EQ(receive(&m, &reason), KI_DISCONNECT);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(m, nullptr);
        // These three fields hold a partly read frame; left set, they would mix the next case's
        // bytes into the failed one.
        handle_->recv_length = 0;  // the link resets the record after a drop
        handle_->recv_position = handle_->recv_mesgbuf;
        handle_->recv_nleft = 0;
    }
    // With the peer closed, the handle's socket reads end of stream, which the handle reports as a
    // reset connection.
    close(peer_);
    peer_ = -1;
    EXPECT_EQ(receive(&m, &reason), KI_DISCONNECT);
    EXPECT_EQ(reason, REASON_CONNECTION_RESET);
}

// Frames are queued and then written together by one flush.
TEST_F(LinkFrame, QueuedFramesLeaveInOrderInBatches) {
    // Eleven frames of 100 bytes and two of 1500 bytes: all arrive, whole and in order.
    std::vector<uint8_t> expected;
    int32_t pending = 0;
    for (int i = 0; i < 13; ++i) {
        // Payloads of 92 and 1492 bytes become 100-byte and 1500-byte frames once the 8-byte
        // header is added.
        const size_t size = i < 11 ? 92 : 1492;
        message_struct *m = message_create(static_cast<uint16_t>(size), NORMAL_MESSAGE);
        std::fill(m->data, m->data + size, static_cast<uint8_t>('A' + i));
        // Queuing frames the message at once and reports KI_INCOMPLETE while it waits; pending
        // counts the frames waiting.
        ASSERT_EQ(th_nw_handle_send(handle_, NW_SEND_QUEUE, m, &pending, crc_.table, logger()),
                  KI_INCOMPLETE);
        // The message already carries its header here, so expected collects whole frames in the
        // order they were queued.
        expected.insert(expected.end(), m->data, m->data + m->buffer_length);
    }
    EXPECT_EQ(pending, 13);
    // The flush writes everything on the queue and brings pending back to 0.
    ASSERT_EQ(th_nw_handle_send(handle_, NW_SEND_FLUSH, nullptr, &pending, crc_.table, logger()), KI_SUCCESS);
    EXPECT_EQ(pending, 0);
    // Spare room, so extra bytes written by the flush would be read and make the comparison fail.
    std::vector<uint8_t> received(expected.size() + 16);
    size_t have = 0;
    while (have < expected.size()) {
        // A stream socket can hand the bytes over in several pieces, so reads go on until the
        // expected total has arrived.
        const ssize_t n = read(peer_, received.data() + have, received.size() - have);
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
    }
    received.resize(have);
    EXPECT_EQ(received, expected);
    // Each frame is found through its own length field; the frames must carry sequences 1 to 13 in
    // order. The 4100 bytes in total fit in a uint16_t offset.
    for (uint16_t sequence = 1, at = 0; at < received.size(); ++sequence) {
        EXPECT_EQ(get_be16(received.data() + at + 2), sequence);
        at = static_cast<uint16_t>(at + get_be16(received.data() + at));
    }

    // Nothing goes out while the connection is under way.
    handle_->connection_state = 0;
    // With connection_state at 0 the queued frame cannot leave.
    message_struct *m = message_create(10, NORMAL_MESSAGE);
    th_nw_handle_send(handle_, NW_SEND_QUEUE, m, &pending, crc_.table, logger());
    // The flush returns KI_INCOMPLETE and the frame stays on the queue, so pending stays at 1.
    EXPECT_EQ(th_nw_handle_send(handle_, NW_SEND_FLUSH, nullptr, &pending, crc_.table, logger()),
              KI_INCOMPLETE);
    EXPECT_EQ(pending, 1);
}

}  // namespace
