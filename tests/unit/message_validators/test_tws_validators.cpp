// Client validators: the receive checks with their reason codes, the header of outgoing
// messages, the first invitation's bytes, both tag tables and the threads' start and stop.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "byte_order.h"
#include "common/message_tags.h"
#include "common/queue_plan.h"
#include "common/reason_codes.h"
#include "message_validators/tws_validator.h"
#include "pipeline_test_support.h"

namespace {

using namespace pipeline_test;
using namespace std::chrono_literals;

// Stands in for MESSAGE_TAG_COUNT on the last round of each tag loop; none of the tag sets below
// contains it.
constexpr uint16_t UNKNOWN_TAG = 200;

// A client frame: network header, untrimmed message of `length` bytes whose message length field
// (offset 38, or 36 with 2-byte user ids) holds length + field_delta.
std::vector<uint8_t> client_frame(uint16_t user_id_size, uint16_t length, uint32_t sequence,
                                  int field_delta = 0) {
    std::vector<uint8_t> body(length);
    // A varied body, so a strip or copy at the wrong offset changes the compared bytes.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i * 7 + 1);
    // The field is written only if the body reaches field + 2 bytes: 39 bytes with 4-byte ids or
    // 37 with 2-byte ids get none, which is how the too-short cases are made.
    const size_t field = user_id_size == 2 ? 36 : 38;
    if (field + 2 <= body.size())
        put_be16(body.data() + field, static_cast<uint16_t>(length + field_delta));
    // framed adds the 22-byte network header with the given sequence, so a 40-byte body becomes a
    // 62-byte frame.
    return framed(body, sequence);
}

struct ReceiveFixture {
    // user_id_size is handed to TestGlobal; the cases show that it changes the shortest body that
    // passes.
    explicit ReceiveFixture(uint16_t user_id_size) : g(user_id_size), input(queue_create()) {}
    ~ReceiveFixture() { message_queue_destroy(input); }
    int pass() { return tws_receive_validate_pass(g.records().tws_recv_validate, input); }
    TestGlobal g;
    queue_struct *input;
};

TEST(TwsReceiveValidator, LengthDigestAndLengthFieldChecks) {
    struct receive_case {
        const char *name;
        uint16_t user_id_size;
        std::vector<uint8_t> frame;
        uint16_t tag;
        uint16_t reason;
        uint16_t length_after;     // data length reaching the user session
        uint32_t client_sequence;  // copied from the header
    };
    // Offset 30 is body byte 8, so the length and the length field stay right while the digest
    // fails.
    std::vector<uint8_t> bad_digest = client_frame(4, 40, 9);
    bad_digest[30] ^= 0x01;
    // A 40-byte body passes with 4-byte ids and 39 fails, while 39 passes with 2-byte ids; short
    // frames and digest failures reach the session whole, header included, but a wrong length
    // field is found after the strip: it fails with 11025 at 100 bytes and keeps sequence 3.
    const receive_case cases[] = {
        {"62 bytes, 4-byte ids", 4, client_frame(4, 40, 9), NORMAL_MESSAGE, 0, 40, 9},
        {"61 bytes, 4-byte ids", 4, client_frame(4, 39, 9), CLIENT_VALIDATION_FAILURE, 11024, 61, 0},
        {"61 bytes, 2-byte ids", 2, client_frame(2, 39, 9), NORMAL_MESSAGE, 0, 39, 9},
        {"59 bytes, 2-byte ids", 2, client_frame(2, 37, 9), CLIENT_VALIDATION_FAILURE, 11024, 59, 0},
        {"shorter than the network header", 4, std::vector<uint8_t>(10, 0), CLIENT_VALIDATION_FAILURE, 11024,
         10, 0},
        {"wrong digest keeps its sequence number", 4, bad_digest, CLIENT_VALIDATION_FAILURE, 11014, 62, 9},
        {"length field one less", 4, client_frame(4, 100, 3, -1), CLIENT_VALIDATION_FAILURE, 11025, 100, 3},
        {"length field one more", 2, client_frame(2, 100, 3, +1), CLIENT_VALIDATION_FAILURE, 11025, 100, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveFixture f(c.user_id_size);
        f.g.put(QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR, make_message(c.frame));
        // Unlike the host side, each client failure here goes to the user session as
        // CLIENT_VALIDATION_FAILURE with the semaphore posted; nothing is dropped.
        ASSERT_EQ(f.pass(), KI_SUCCESS);

        auto out = f.g.take(QUEUE_CLIENT_RECV_VALIDATOR_TO_USER_SESSION);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(f.g.posted(SEMAPHORE_USER_SESSION));
        EXPECT_EQ(out[0]->tag, c.tag);
        EXPECT_EQ(out[0]->reason_code, c.reason);
        EXPECT_EQ(out[0]->buffer_length, c.length_after);
        EXPECT_EQ(out[0]->client_sequence_number, c.client_sequence);
        if (c.tag == NORMAL_MESSAGE) {
            // A passed message is the frame from offset 22 on.
            EXPECT_EQ(bytes_of(out[0].get()), std::vector<uint8_t>(c.frame.begin() + 22, c.frame.end()));
        }
    }
}

// NORMAL_MESSAGE is cut from 62 to 40 bytes, four tags pass untouched at 62, and any other tag
// fails the pass with nothing forwarded.
TEST(TwsReceiveValidator, TagTable) {
    const std::set<uint16_t> passed_on = {USER_LOGOFF_FLUSH, BOX_LOGOFF_FLUSH, CLIENT_DISCONNECTED,
                                          SECONDARY_JOURNAL_DOWNLOAD_REQUEST};
    ReceiveFixture f(4);
    for (uint16_t tag = 0; tag <= MESSAGE_TAG_COUNT; ++tag) {
        const uint16_t sent = tag == MESSAGE_TAG_COUNT ? UNKNOWN_TAG : tag;
        SCOPED_TRACE(message_tag_name(sent));
        f.g.put(QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR, make_message(client_frame(4, 40, 1), sent));
        const int status = f.pass();
        auto out = f.g.take(QUEUE_CLIENT_RECV_VALIDATOR_TO_USER_SESSION);
        if (sent == NORMAL_MESSAGE) {
            EXPECT_EQ(status, KI_SUCCESS);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0]->buffer_length, 40);
        } else if (passed_on.count(sent)) {
            EXPECT_EQ(status, KI_SUCCESS);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0]->tag, sent);
            EXPECT_EQ(out[0]->buffer_length, 62);  // untouched
        } else {
            EXPECT_EQ(status, KI_ERROR);
            EXPECT_TRUE(out.empty());
        }
    }
}

// Gives the send pass two private queues, one for each source, and a TestGlobal set up with the id
// size and FLOW_CONTROL_COUNT; both helper producers post the one SEMAPHORE_CLIENT_SEND_VALIDATOR.
struct SendFixture {
    explicit SendFixture(uint16_t user_id_size = 4, int16_t flow_control_count = 1)
        : g(user_id_size, flow_control_count), from_session(queue_create()), from_box(queue_create()) {}
    ~SendFixture() {
        message_queue_destroy(from_session);
        message_queue_destroy(from_box);
    }
    int pass() { return tws_send_validate_pass(g.records().tws_send_validate, from_session, from_box); }
    void to_session(message_ptr m) {
        g.put(QUEUE_USER_SESSION_TO_CLIENT_SEND_VALIDATOR, std::move(m), SEMAPHORE_CLIENT_SEND_VALIDATOR);
    }
    void to_box(message_ptr m) {
        g.put(QUEUE_BOX_CONTROLLER_TO_CLIENT_SEND_VALIDATOR, std::move(m), SEMAPHORE_CLIENT_SEND_VALIDATOR);
    }
    TestGlobal g;
    queue_struct *from_session;
    queue_struct *from_box;
};

TEST(TwsSendValidator, HeaderWithPlaceholderSequenceAndSessionBeforeBox) {
    SendFixture f;
    std::vector<uint8_t> body(40);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(0xA0 + i);
    // The box controller's message is queued first, yet it must leave last: one pass sends
    // everything from the user session ahead of it.
    f.to_box(make_message({}, CONNECTION_ACCEPT));
    f.to_session(make_message(body));
    f.to_session(make_message({1, 2, 3}, USER_LOGOFF_FLUSH));
    ASSERT_EQ(f.pass(), KI_SUCCESS);

    auto out = f.g.take(QUEUE_CLIENT_SEND_VALIDATOR_TO_CLIENT_NW);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(f.g.pipe_bytes(PIPE_CLIENT_NW_SEND), 1);  // written when queue 3 turned non-empty

    // Everything from the user session goes before the box controller's notification.
    EXPECT_EQ(bytes_of(out[0].get()), framed(body, 1));
    EXPECT_EQ(out[0]->tag, NORMAL_MESSAGE);
    const uint8_t *frame = out[0]->data;
    // The header opens with length 0x003e, that is 62 = 22 + 40, then a sequence of 1.
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + 6), hex("003e 00000001"));
    EXPECT_EQ(out[1]->tag, USER_LOGOFF_FLUSH);
    // A flush is not framed and keeps its three bytes.
    EXPECT_EQ(bytes_of(out[1].get()), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(out[2]->tag, CONNECTION_ACCEPT);
    // An empty CONNECTION_ACCEPT leaves as a full 64-byte frame that the validator builds itself.
    EXPECT_EQ(out[2]->buffer_length, 64);
}

TEST(TwsSendValidator, FirstInvitationBytes) {
    {
        SCOPED_TRACE("4-byte user ids, FLOW_CONTROL_COUNT 1");
        SendFixture f(4, 1);
        f.to_box(make_message({}, CONNECTION_ACCEPT));
        ASSERT_EQ(f.pass(), KI_SUCCESS);
        auto out = f.g.take(QUEUE_CLIENT_SEND_VALIDATOR_TO_CLIENT_NW);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]->tag, CONNECTION_ACCEPT);
        // A 42-byte body: 3a98 at body offset 10, the length field at 38 holding 002a (42) and
        // FLOW_CONTROL_COUNT 1 at 40; the second block expects the same 15000, 40 and count two
        // bytes earlier, for 2-byte ids.
        EXPECT_EQ(bytes_of(out[0].get()), hex("0040 00000001 03fce3c93fd09d43f783efee11b6e37b"
                                              "00000000000000000000 3a98"
                                              "0000000000000000000000000000000000000000000000000000"
                                              "002a 0001"));
        // The pass also writes this line to the send validator thread's log.
        EXPECT_TRUE(f.g.logged(TWS_SEND_VALIDATOR_THREAD_INDEX,
                               "Checksum applied successfully on CONNECTION ACCEPT message."));
    }
    {
        SCOPED_TRACE("2-byte user ids, FLOW_CONTROL_COUNT 300");
        SendFixture f(2, 300);
        f.to_box(make_message({}, CONNECTION_ACCEPT));
        ASSERT_EQ(f.pass(), KI_SUCCESS);
        auto out = f.g.take(QUEUE_CLIENT_SEND_VALIDATOR_TO_CLIENT_NW);
        ASSERT_EQ(out.size(), 1u);
        const std::vector<uint8_t> frame = bytes_of(out[0].get());
        // With 2-byte ids the invitation is 22 + 40 bytes, two shorter than the 64 above.
        ASSERT_EQ(frame.size(), 62u);
        std::vector<uint8_t> body(40, 0);
        put_be16(body.data() + 8, 15000);
        put_be16(body.data() + 36, 40);
        // FLOW_CONTROL_COUNT goes out as configured, here 300.
        put_be16(body.data() + 38, 300);
        EXPECT_EQ(frame, framed(body, 1));
    }
}

// Each tag goes first through the user session queue, where NORMAL_MESSAGE grows from 2 to 24
// bytes and five control tags pass at 2, then through the box controller queue, which takes only
// CONNECTION_ACCEPT and NEW_CONNECTION_REJECT; anything else fails that pass.
TEST(TwsSendValidator, TagTables) {
    const std::set<uint16_t> session_passed_on = {USER_LOGOFF_FLUSH, BOX_LOGOFF_FLUSH, DROP_CLIENT,
                                                  UPDATE_LINK_INDEX, SECONDARY_JOURNAL_DOWNLOAD_REQUEST};
    SendFixture f;
    for (uint16_t tag = 0; tag <= MESSAGE_TAG_COUNT; ++tag) {
        const uint16_t sent = tag == MESSAGE_TAG_COUNT ? UNKNOWN_TAG : tag;
        SCOPED_TRACE(message_tag_name(sent));

        f.to_session(make_message({9, 9}, sent));
        int status = f.pass();
        auto out = f.g.take(QUEUE_CLIENT_SEND_VALIDATOR_TO_CLIENT_NW);
        if (sent == NORMAL_MESSAGE || session_passed_on.count(sent)) {
            EXPECT_EQ(status, KI_SUCCESS);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0]->buffer_length, sent == NORMAL_MESSAGE ? 24 : 2);
        } else {
            EXPECT_EQ(status, KI_ERROR);
            EXPECT_TRUE(out.empty());
        }

        f.to_box(make_message({}, sent));
        status = f.pass();
        out = f.g.take(QUEUE_CLIENT_SEND_VALIDATOR_TO_CLIENT_NW);
        if (sent == CONNECTION_ACCEPT || sent == NEW_CONNECTION_REJECT) {
            EXPECT_EQ(status, KI_SUCCESS);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0]->tag, sent);
        } else {
            EXPECT_EQ(status, KI_ERROR);
            EXPECT_TRUE(out.empty());
        }
    }
}

// Same contract as the host validator threads: KI_ERROR for a null record, KI_EXITED after
// reset_flag is set, and KI_ERROR with reset_flag raised when a pass fails.
TEST(TwsValidatorThreads, RunUntilTheStopFlagAndStopTheGatewayOnAFault) {
    TestGlobal g;
    auto &reset = g.global()->reset_flag;
    EXPECT_EQ(tws_receive_validate_thread(nullptr), KI_ERROR);
    EXPECT_EQ(tws_send_validate_thread(nullptr), KI_ERROR);

    {
        SCOPED_TRACE("receive validator");
        auto run = std::async(std::launch::async,
                              [&] { return tws_receive_validate_thread(g.records().tws_recv_validate); });
        g.put(QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR, make_message(client_frame(4, 40, 1)));
        EXPECT_TRUE(wait_until([&] {
            return shared_queue_getcount(g.queue(QUEUE_CLIENT_RECV_VALIDATOR_TO_USER_SESSION)) == 1;
        }));
        // Set only after the first message is through, so the thread is known to be in its loop.
        reset = 1;
        ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(run.get(), KI_EXITED);
    }
    {
        SCOPED_TRACE("send validator: an unknown tag stops the gateway");
        // Cleared again, or the send thread would return KI_EXITED at once.
        reset = 0;
        auto run = std::async(std::launch::async,
                              [&] { return tws_send_validate_thread(g.records().tws_send_validate); });
        g.put(QUEUE_USER_SESSION_TO_CLIENT_SEND_VALIDATOR, make_message({1, 2}),
              SEMAPHORE_CLIENT_SEND_VALIDATOR);
        // Both inserts post SEMAPHORE_CLIENT_SEND_VALIDATOR as the user session does; the unknown
        // tag behind a good message must end the thread with KI_ERROR.
        g.put(QUEUE_USER_SESSION_TO_CLIENT_SEND_VALIDATOR, make_message({}, UNKNOWN_TAG),
              SEMAPHORE_CLIENT_SEND_VALIDATOR);
        ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(run.get(), KI_ERROR);
        EXPECT_EQ(reset.load(), 1);
    }
}

}  // namespace
