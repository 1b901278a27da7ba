// Host validators: the receive checks (12013, 12006, the silent blank frame), the sequence
// number written on the way out (0 for the gateway request), both tag tables and the threads.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "common/message_tags.h"
#include "common/queue_plan.h"
#include "message_validators/th_validator.h"
#include "pipeline_test_support.h"

namespace {

using namespace pipeline_test;
using namespace std::chrono_literals;

// Sent in place of MESSAGE_TAG_COUNT on the last round of each tag loop; no table here lists it,
// so every validator must refuse it.
constexpr uint16_t UNKNOWN_TAG = 200;

// Gives each receive pass a TestGlobal and a private queue_struct of its own; the queue is
// destroyed with the fixture, and pass runs one sweep of the validator over whatever was put in
// the input shared queue.
struct ReceiveFixture {
    ReceiveFixture() : input(queue_create()) {}
    ~ReceiveFixture() { message_queue_destroy(input); }
    int pass() { return th_receive_validator_pass(g.records().th_receive_validator, input); }
    TestGlobal g;
    queue_struct *input;
};

TEST(ThReceiveValidator, ChecksStripsOrReports) {
    enum outcome { TO_HOST_SESSION, TO_BOX_CONTROLLER, DISCARDED };
    struct receive_case {
        const char *name;
        std::vector<uint8_t> frame;
        outcome where;
        uint16_t reason;
        std::vector<uint8_t> data_after;
        int32_t network_sequence;
    };
    // Thirty spaces with one 'x' at offset 25: unlike exactly 22 spaces, this frame is reported
    // with 12006.
    std::vector<uint8_t> one_non_blank(30, ' ');
    one_non_blank[25] = 'x';
    // Sequence 8 and body 1..4; offset 23 is the second body byte after the 22-byte header, so the
    // length still fits but the digest fails.
    std::vector<uint8_t> damaged = framed({1, 2, 3, 4}, 8);
    damaged[23] ^= 0x40;
    // Fewer than 22 bytes give 12013 even when blank, a frame whose digest fails gives 12006,
    // exactly 22 spaces vanish, and each reported frame reaches the box controller byte for byte
    // as it arrived.
    const receive_case cases[] = {
        {"22 bytes with the digest of nothing", framed({}, 5), TO_HOST_SESSION, 0, {}, 5},
        {"frame with a body", framed({0x4E, 0x20, 7}, 2), TO_HOST_SESSION, 0, {0x4E, 0x20, 7}, 2},
        {"22 spaces", std::vector<uint8_t>(22, ' '), DISCARDED, 0, {}, 0},
        {"one non-space among spaces", one_non_blank, TO_BOX_CONTROLLER, 12006, one_non_blank, 0},
        {"damaged body", damaged, TO_BOX_CONTROLLER, 12006, damaged, 0},
        {"21 bytes", std::vector<uint8_t>(21, 0), TO_BOX_CONTROLLER, 12013, std::vector<uint8_t>(21, 0), 0},
        {"21 spaces", std::vector<uint8_t>(21, ' '), TO_BOX_CONTROLLER, 12013, std::vector<uint8_t>(21, ' '),
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveFixture f;
        message_ptr message = make_message(c.frame);
        // Nonzero markers: a passed frame must come out with last_sequence_number reset to 0 and
        // the header's sequence in network_sequence_number, and a failed one must still carry
        // th_nw_handle 4.
        message->last_sequence_number = 99;
        message->link_index = 0;
        message->th_nw_handle = 4;
        f.g.put(QUEUE_HOST_NW_TO_HOST_RECV_VALIDATOR, std::move(message));
        ASSERT_EQ(f.pass(), KI_SUCCESS);

        auto session = f.g.take(QUEUE_HOST_RECV_VALIDATOR_TO_HOST_SESSION);
        auto box = f.g.take(QUEUE_BOX_CONTROLLER_NOTIFICATIONS);
        // A semaphore is posted only together with a message on its queue, so the discarded frame
        // wakes nobody.
        EXPECT_EQ(f.g.posted(SEMAPHORE_HOST_SESSION), c.where == TO_HOST_SESSION);
        EXPECT_EQ(f.g.posted(SEMAPHORE_BOX_CONTROLLER), c.where == TO_BOX_CONTROLLER);
        if (c.where == DISCARDED) {
            EXPECT_TRUE(session.empty());
            EXPECT_TRUE(box.empty());
            continue;
        }
        auto &out = c.where == TO_HOST_SESSION ? session : box;
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE((c.where == TO_HOST_SESSION ? box : session).empty());
        // Passed frames lose the 22 header bytes; failed ones keep every byte.
        EXPECT_EQ(bytes_of(out[0].get()), c.data_after);
        if (c.where == TO_HOST_SESSION) {
            EXPECT_EQ(out[0]->tag, NORMAL_MESSAGE);
            EXPECT_EQ(out[0]->network_sequence_number, c.network_sequence);
            EXPECT_EQ(out[0]->last_sequence_number, 0);
        } else {
            EXPECT_EQ(out[0]->tag, HOST_VALIDATION_FAILURE);
            EXPECT_EQ(out[0]->reason_code, c.reason);
            EXPECT_EQ(out[0]->th_nw_handle, 4);
        }
    }
}

// One fixture takes every tag in turn: NORMAL_MESSAGE is checked and cut to its one-byte body, the
// three flush tags pass at their full 23 bytes, and any other tag makes the pass return KI_ERROR
// with nothing sent on.
TEST(ThReceiveValidator, TagTable) {
    const std::set<uint16_t> passed_on = {BOX_LOGOFF_FLUSH, SESSION_RECOVERY_FLUSH, SESSION_RECOVERED_FLUSH};
    ReceiveFixture f;
    for (uint16_t tag = 0; tag <= MESSAGE_TAG_COUNT; ++tag) {
        const uint16_t sent = tag == MESSAGE_TAG_COUNT ? UNKNOWN_TAG : tag;
        SCOPED_TRACE(message_tag_name(sent));
        f.g.put(QUEUE_HOST_NW_TO_HOST_RECV_VALIDATOR, make_message(framed({5}, 1), sent));
        const int status = f.pass();
        auto out = f.g.take(QUEUE_HOST_RECV_VALIDATOR_TO_HOST_SESSION);
        if (sent == NORMAL_MESSAGE || passed_on.count(sent)) {
            EXPECT_EQ(status, KI_SUCCESS);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0]->tag, sent);
            EXPECT_EQ(out[0]->buffer_length, sent == NORMAL_MESSAGE ? 1 : 23);
        } else {
            EXPECT_EQ(status, KI_ERROR);
            EXPECT_TRUE(out.empty());
        }
        EXPECT_TRUE(f.g.take(QUEUE_BOX_CONTROLLER_NOTIFICATIONS).empty());
    }
}

struct SendFixture {
    SendFixture() : input(queue_create()) {}
    ~SendFixture() { message_queue_destroy(input); }
    int pass() { return th_send_validator_pass(g.records().th_send_validator, input); }
    TestGlobal g;
    queue_struct *input;
};

TEST(ThSendValidator, WritesTheSessionSequenceNumberAndZeroForTheGatewayRequest) {
    struct send_case {
        uint16_t tag;
        int32_t network_sequence;
        uint32_t on_the_wire;
    };
    // on_the_wire is the sequence the header must hold: the message's network_sequence_number,
    // except that GATEWAY_REQUEST goes out with 0 although it carried 7.
    const send_case cases[] = {
        {NORMAL_MESSAGE, 5, 5},      {BOX_LOGON_REQUEST, 1, 1}, {HEART_BEAT_MESSAGE, 0, 0},
        {BOX_RELOGON_REQUEST, 3, 3}, {GATEWAY_REQUEST, 7, 0},
    };
    SendFixture f;
    const std::vector<uint8_t> body = {0x09, 0x60, 1, 2, 3};
    // All five messages are queued before one pass, so a single sweep must frame the whole batch
    // in order.
    for (const auto &c : cases) {
        message_ptr message = make_message(body, c.tag);
        message->network_sequence_number = c.network_sequence;
        f.g.put(QUEUE_HOST_SESSION_TO_HOST_SEND_VALIDATOR, std::move(message));
    }
    ASSERT_EQ(f.pass(), KI_SUCCESS);
    // One byte on the network thread's pipe for the whole batch, not one per message.
    EXPECT_EQ(f.g.pipe_bytes(PIPE_HOST_NW_SEND), 1);

    auto out = f.g.take(QUEUE_HOST_SEND_VALIDATOR_TO_HOST_NW);
    ASSERT_EQ(out.size(), std::size(cases));
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(message_tag_name(cases[i].tag));
        EXPECT_EQ(out[i]->tag, cases[i].tag);
        EXPECT_EQ(bytes_of(out[i].get()), framed(body, cases[i].on_the_wire));
    }
}

TEST(ThSendValidator, TagTable) {
    // Framed tags grow from 3 to 25 bytes by the header; the five passed_on tags go through at 3
    // bytes; every other tag fails the pass.
    const std::set<uint16_t> framed_tags = {NORMAL_MESSAGE, BOX_LOGON_REQUEST, HEART_BEAT_MESSAGE,
                                            BOX_RELOGON_REQUEST, GATEWAY_REQUEST};
    const std::set<uint16_t> passed_on = {BOX_LOGOFF_FLUSH, DROP_HOST_CONNECTION, SESSION_RECOVERY_FLUSH,
                                          SESSION_RECOVERED_FLUSH, DROP_HOST_SESSION};
    SendFixture f;
    for (uint16_t tag = 0; tag <= MESSAGE_TAG_COUNT; ++tag) {
        const uint16_t sent = tag == MESSAGE_TAG_COUNT ? UNKNOWN_TAG : tag;
        SCOPED_TRACE(message_tag_name(sent));
        f.g.put(QUEUE_HOST_SESSION_TO_HOST_SEND_VALIDATOR, make_message({1, 2, 3}, sent));
        const int status = f.pass();
        auto out = f.g.take(QUEUE_HOST_SEND_VALIDATOR_TO_HOST_NW);
        if (framed_tags.count(sent) || passed_on.count(sent)) {
            EXPECT_EQ(status, KI_SUCCESS);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0]->buffer_length, framed_tags.count(sent) ? 25 : 3);
        } else {
            EXPECT_EQ(status, KI_ERROR);
            EXPECT_TRUE(out.empty());
        }
    }
}

// Both thread functions return KI_ERROR for a null argument record, KI_EXITED once reset_flag is
// set from outside, and KI_ERROR after raising reset_flag themselves when a pass fails.
TEST(ThValidatorThreads, RunUntilTheStopFlagAndStopTheGatewayOnAFault) {
    TestGlobal g;
    auto &reset = g.global()->reset_flag;
    EXPECT_EQ(th_receive_validator_thread(nullptr), KI_ERROR);
    EXPECT_EQ(th_send_validator_thread(nullptr), KI_ERROR);

    {
        SCOPED_TRACE("send validator");
        auto run = std::async(std::launch::async,
                              [&] { return th_send_validator_thread(g.records().th_send_validator); });
        g.put(QUEUE_HOST_SESSION_TO_HOST_SEND_VALIDATOR, make_message({1, 2}));
        EXPECT_TRUE(wait_until(
            [&] { return shared_queue_getcount(g.queue(QUEUE_HOST_SEND_VALIDATOR_TO_HOST_NW)) == 1; }));
        // The thread sees the flag on a later round of its loop; waiting at most five seconds
        // turns a hang into a failure instead of a stuck test.
        reset = 1;
        ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(run.get(), KI_EXITED);
    }
    {
        SCOPED_TRACE("receive validator: a good frame passes, an unknown tag stops the gateway");
        // Clear the flag left by the first block, or this thread would return at once.
        reset = 0;
        auto run = std::async(std::launch::async,
                              [&] { return th_receive_validator_thread(g.records().th_receive_validator); });
        g.put(QUEUE_HOST_NW_TO_HOST_RECV_VALIDATOR, make_message(framed({1}, 0)));
        EXPECT_TRUE(wait_until(
            [&] { return shared_queue_getcount(g.queue(QUEUE_HOST_RECV_VALIDATOR_TO_HOST_SESSION)) == 1; }));
        // An unknown tag fails the pass, so the thread must return KI_ERROR and leave reset_flag
        // at 1 for the rest of the gateway to see.
        g.put(QUEUE_HOST_NW_TO_HOST_RECV_VALIDATOR, make_message({}, UNKNOWN_TAG));
        ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(run.get(), KI_ERROR);
        EXPECT_EQ(reset.load(), 1);
    }
}

}  // namespace
