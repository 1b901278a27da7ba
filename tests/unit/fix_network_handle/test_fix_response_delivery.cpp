// FIX response delivery: the logon handshake (sign-on response held, system information
// completing the Logon, journal trailers ending in TradingSessionStatus), the checks that
// discard a message, the refusals of the send, and the journal download hand-back.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fix_network_handle/fix_engine_session_ext.h"
#include "fix_network_handle/fix_send_thread.h"
#include "fix_send_test_support.h"

namespace fix_send_test {
namespace {

constexpr int16_t kSignonResponse = 2301;
constexpr int16_t kSystemInformationOut = 1601;
constexpr int16_t kSecondaryJournal = 7003;
constexpr int16_t kJournalHeader = 7011;
constexpr int16_t kJournalRecord = 7021;
constexpr int16_t kJournalTrailer = 7031;

class FixResponseDelivery : public FixSendFixture {
protected:
    // Every case hands its response to the delivery through this, with the fixture's network
    // object and logger. KI_SUCCESS comes back when the message was sent, held or consumed, and
    // KI_INCOMPLETE when nothing reached the client.
    int deliver(message_struct *m) { return fix_nw_info_send_mesg(object_, m, logger()); }

    // An accepted sign-on response with the fields that the Logon reply carries.
    message_struct *signon_response(uint16_t slot, uint16_t length = 278, int16_t error_code = 0) {
        // The full response is 278 bytes. The short test shows that 182 bytes is also accepted,
        // and the discard test shows that 277 is refused.
        message_struct *m = response(kSignonResponse, length, slot, error_code);
        // These offsets come back in the Logon reply as tags 554, 6004 and 6003 (see the expected
        // fields of the handshake case).
        std::memcpy(m->data + 52, "secret12", 8);  // password, all 8 bytes used
        std::memcpy(m->data + 76, "LAST PASSWORD CHANGE", 20);
        std::memcpy(m->data + 205, "BROKER NAME", 11);
        // Written big-endian. The same value is read back into signon_host_time once the 1601
        // arrives.
        put_be64(m->data + 176, 0x0000123456789ABCULL);
        // Bytes 198 to 204 exist only in a response longer than 204 bytes. The 'C' becomes tag
        // 6002 and the 2 becomes tag 6005.
        if (length > 204) {
            m->data[198] = 'C';
            put_be16(m->data + 202, 2);
            m->data[204] = 'X';  // not a clearing status: 6006 absent
        }
        return m;
    }
    // Builds a 44-byte 1601. Byte 8 carries the stream count, and bytes 40 and 41 carry the market
    // status big-endian. A nonzero error travels in the response's error code and turns the Logon
    // into a Logout.
    message_struct *system_information(uint16_t slot, uint8_t streams, int16_t market_status, int16_t error = 0) {
        message_struct *m = response(kSystemInformationOut, 44, slot, error);
        m->data[8] = streams;
        put_be16(m->data + 40, static_cast<uint16_t>(market_status));
        return m;
    }
    // Signs the client of slot on through 2301 and 1601; the 1600 request is taken off queue 20.
    void sign_on(uint16_t slot, uint8_t streams, int16_t market_status) {
        // The 1600 request is destroyed here so that later drains of queue 20 see only what the
        // case itself causes.
        ASSERT_EQ(deliver(signon_response(slot)), KI_SUCCESS);
        std::vector<message_struct *> requests = drain(queues_[Q20]);
        ASSERT_EQ(requests.size(), 1u);
        destroy(requests);
        ASSERT_EQ(deliver(system_information(slot, streams, market_status)), KI_SUCCESS);
    }
};

TEST_F(FixResponseDelivery, LogonHandshakeFromSignOnResponseToTradingSessionStatus) {
    const uint16_t slot = add_client("C1", 4711);
    add_client("C2", 4712);  // a second client, never addressed
    record(slot).link_index = 1;

    // 2301: held, the 1600 request goes to the user session module, the client gets nothing.
    message_struct *signon = signon_response(slot);
    ASSERT_EQ(deliver(signon), KI_SUCCESS);
    // The record keeps the very pointer rather than a copy, so the delivery does not free a held
    // response.
    EXPECT_EQ(record(slot).user_logon_resp_msg, signon);
    EXPECT_EQ(app_.total(), 0u);
    // A zero-timeout wait succeeds only if the delivery already posted the user session module's
    // semaphore.
    EXPECT_EQ(ki_sync_info_wait_for_semaphore(user_session_semaphore_, 0), KI_SUCCESS);
    std::vector<message_struct *> requests = drain(queues_[Q20]);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->transcode, 1600);
    EXPECT_EQ(requests[0]->buffer_length, 44);
    EXPECT_EQ(requests[0]->message_type, 1);
    EXPECT_EQ(requests[0]->tws_index, client_index(slot));
    EXPECT_EQ(requests[0]->tws_nw_handle, record(slot).fix_nw_handle);
    EXPECT_EQ(requests[0]->link_index, 1);
    EXPECT_EQ(requests[0]->sequence_number, 1u);  // first FIX-side binary record
    destroy(requests);

    // 1601: the Logon reply, marked for release; the held response is gone.
    ASSERT_EQ(deliver(system_information(slot, 2, 1)), KI_SUCCESS);
    // Completing the Logon clears the held pointer.
    EXPECT_EQ(record(slot).user_logon_resp_msg, nullptr);
    EXPECT_EQ(record(slot).state, FIX_CLIENT_SIGNED_ON);
    EXPECT_EQ(record(slot).stream_count, 2);
    EXPECT_EQ(record(slot).market_status, 1);
    // Matches the 64-bit value that signon_response wrote at offset 176.
    EXPECT_EQ(record(slot).signon_host_time, 0x0000123456789ABCLL);
    // A successful send stamps last_send_tick, so it is no longer zero.
    EXPECT_NE(table().last_send_tick, 0u);
    std::vector<FIX::Message> out = sent("C1");
    ASSERT_EQ(out.size(), 1u);
    const FIX::Message &logon = out[0];
    EXPECT_EQ(header_field(logon, 35), "A");
    EXPECT_EQ(header_field(logon, 99999), "VALID_LOGON");
    // "<absent>" is what body_field yields for a tag that the message lacks. Tag 925 is never
    // filled, and 6006 stays out because byte 204 is not a clearing status.
    const std::vector<std::pair<int, std::string>> fields = {
        {98, "0"},    {108, "30"},        {554, "secret12"}, {925, "<absent>"}, {6004, "LAST PASSWORD CHANGE"},
        {6003, "BROKER NAME"}, {6002, "C"}, {6006, "<absent>"}, {6005, "2"}, {6014, "2"},
    };
    for (const auto &field : fields) EXPECT_EQ(body_field(logon, field.first), field.second) << field.first;

    // Journal header and the first trailer are consumed; the last trailer ends the download.
    ASSERT_EQ(deliver(response(kJournalHeader, 40, slot)), KI_SUCCESS);
    // Each trailer counts one stream down. Here the count goes from 2 to 1, so there is no reply
    // yet.
    ASSERT_EQ(deliver(response(kJournalTrailer, 40, slot)), KI_SUCCESS);
    EXPECT_EQ(sent("C1").size(), 1u);
    EXPECT_EQ(record(slot).stream_count, 1);
    // The trailer that brings the count to zero sends TradingSessionStatus (35=h). Its login_count
    // of 3 becomes tag 336, and market status 1 becomes tag 340 "2".
    message_struct *last = response(kJournalTrailer, 40, slot);
    last->login_count = 3;
    ASSERT_EQ(deliver(last), KI_SUCCESS);
    out = sent("C1");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(header_field(out[1], 35), "h");
    EXPECT_EQ(body_field(out[1], 336), "3");
    EXPECT_EQ(body_field(out[1], 340), "2");
    // The download is over, so the client moves from signed on to ready.
    EXPECT_EQ(record(slot).state, FIX_CLIENT_READY);

    // A further trailer only counts below zero.
    ASSERT_EQ(deliver(response(kJournalTrailer, 40, slot)), KI_SUCCESS);
    // The count goes from 0 to -1. Only the step that reaches zero sends a status, so nothing new
    // goes out.
    EXPECT_EQ(record(slot).stream_count, -1);
    EXPECT_EQ(sent("C1").size(), 2u);
    EXPECT_TRUE(sent("C2").empty());
    // Records: the 1600 request, the 1601, the header, two trailers, the extra trailer.
    EXPECT_EQ(table().binary_log_counter, 6u);
}

// A 182-byte sign-on response with none of the optional fields written still completes the Logon,
// and each missing field leaves its tag out.
TEST_F(FixResponseDelivery, LogonOfTheShortResponseAndEmptyFields) {
    const uint16_t slot = add_client("C1", 4711);
    message_struct *signon = response(kSignonResponse, 182, slot);
    ASSERT_EQ(deliver(signon), KI_SUCCESS);
    std::vector<message_struct *> requests = drain(queues_[Q20]);
    destroy(requests);
    ASSERT_EQ(deliver(system_information(slot, 0, 5)), KI_SUCCESS);
    std::vector<FIX::Message> out = sent("C1");
    ASSERT_EQ(out.size(), 1u);
    const std::vector<std::pair<int, std::string>> fields = {
        {554, " "},          {925, "<absent>"}, {6004, "<absent>"}, {6003, "<absent>"},
        {6002, "<absent>"}, {6006, "<absent>"}, {6005, "<absent>"}, {6014, "0"},
    };
    for (const auto &field : fields) EXPECT_EQ(body_field(out[0], field.first), field.second) << field.first;
    // A stream count of 0 from the 1601 is stored as it is, and it is reported as 6014 "0".
    EXPECT_EQ(record(slot).stream_count, 0);
}

// A nonzero error code in either response sends a Logout whose tag 58 is the error code as
// unsigned text.
TEST_F(FixResponseDelivery, RefusedSignOnAndSystemInformationSendLogoutWithTheErrorCode) {
    const uint16_t slot = add_client("C1", 4711);
    // The refused sign-on response is neither held nor answered by a 1600 request.
    ASSERT_EQ(deliver(signon_response(slot, 278, 16053)), KI_SUCCESS);
    EXPECT_EQ(record(slot).user_logon_resp_msg, nullptr);
    EXPECT_TRUE(drain(queues_[Q20]).empty());

    message_struct *held = signon_response(slot);
    ASSERT_EQ(deliver(held), KI_SUCCESS);
    std::vector<message_struct *> requests = drain(queues_[Q20]);
    destroy(requests);
    ASSERT_EQ(deliver(system_information(slot, 1, 1, -1)), KI_SUCCESS);  // 65535 as unsigned text
    // A refused 1601 keeps the held sign-on response and leaves the client in logon.
    EXPECT_EQ(record(slot).user_logon_resp_msg, held);
    EXPECT_EQ(record(slot).state, FIX_CLIENT_LOGON_IN_PROGRESS);

    std::vector<FIX::Message> out = sent("C1");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(header_field(out[0], 35), "5");
    EXPECT_EQ(body_field(out[0], 58), "16053");
    EXPECT_EQ(header_field(out[1], 35), "5");
    EXPECT_EQ(body_field(out[1], 58), "65535");
}

// Maps the market status to tag 340: 0 to 4, 1 to 2, 2 to 3, 3 to 7 and 4 to 8. Any other status,
// 5 and -1 among them, gives 0.
TEST_F(FixResponseDelivery, TradSesStatusFollowsTheMarketStatus) {
    const uint16_t slot = add_client("C1", 4711);
    const std::pair<int16_t, const char *> cases[] = {{0, "4"}, {1, "2"}, {2, "3"}, {3, "7"},
                                                      {4, "8"}, {5, "0"}, {-1, "0"}};
    size_t expected = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        record(slot).market_status = c.first;
        // Setting the count back to 1 makes each trailer the last one, so each case adds exactly
        // one status message.
        record(slot).stream_count = 1;
        ASSERT_EQ(deliver(response(kJournalTrailer, 40, slot)), KI_SUCCESS);
        std::vector<FIX::Message> out = sent("C1");
        ASSERT_EQ(out.size(), ++expected);
        EXPECT_EQ(body_field(out.back(), 340), c.second);
    }
}

// Trailers of 12 and 0 bytes are not length-checked. Both count down from 2, and the second one
// reaches zero and sends the status.
TEST_F(FixResponseDelivery, ShortJournalTrailerStillCountsItsStreamDown) {
    const uint16_t slot = add_client("C1", 4711);
    record(slot).stream_count = 2;
    record(slot).market_status = 1;
    for (uint16_t length : {uint16_t(12), uint16_t(0)}) ASSERT_EQ(deliver(response(kJournalTrailer, length, slot)), KI_SUCCESS);
    EXPECT_EQ(record(slot).stream_count, 0);
    EXPECT_EQ(record(slot).state, FIX_CLIENT_READY);
    std::vector<FIX::Message> out = sent("C1");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(header_field(out[0], 35), "h");
    EXPECT_EQ(body_field(out[0], 340), "2");
}

// Each case returns KI_INCOMPLETE and leaves no trace: nothing is sent, no binary record is
// written, no 1600 request goes out, the stream count stays the same and the reset flag stays
// down.
TEST_F(FixResponseDelivery, MessagesThatNoClientMayReceiveAreDiscarded) {
    const uint16_t slot = add_client("C1", 4711);
    const uint16_t waiting = add_waiting_client("C2", 4712);
    const uint16_t leaving = add_client("C3", 4713);
    record(leaving).cleanup_in_progress = 1;
    struct discard_case {
        const char *name;
        message_struct *message;
    };
    message_struct *below = response(kJournalTrailer, 40, slot);
    // The log line below reports this index as 65535.
    below->tws_index = kClients - 1;  // a trader workstation's index wraps to a large slot
    message_struct *beyond = response(kJournalTrailer, 40, slot);
    beyond->tws_index = 2 * kClients;
    message_struct *old_handle = response(kJournalTrailer, 40, slot);
    // The index is right but the handle is not the one recorded for the slot, so the message
    // belongs to an earlier client.
    old_handle->tws_nw_handle += 100;
    message_struct *free_slot = response(kJournalTrailer, 40, slot);
    free_slot->tws_index = client_index(3);
    free_slot->tws_nw_handle = -1;
    message_struct *inner_unknown = response(kJournalRecord, 80, slot);
    // A journal record carries an inner message after its 40-byte header, with the inner transcode
    // 10 bytes into it. The direct 2001 case shows that this transcode has no conversion.
    put_be16(inner_unknown->data + 40 + 10, 2001);
    message_struct *inner_short = response(kJournalRecord, 60, slot);
    // This record is 60 bytes, which leaves 20 bytes for the inner order report. That is too
    // short, and the third log line reports it as length [20] against [316].
    put_be16(inner_short->data + 40 + 10, 2073);
    const discard_case cases[] = {
        {"index below the FIX clients", below},
        {"index beyond the table", beyond},
        {"handle of an earlier client", old_handle},
        {"free slot", free_slot},
        {"sign-on still held", response(kJournalTrailer, 40, waiting)},
        {"client being cleaned up", response(kJournalTrailer, 40, leaving)},
        {"sign-on response of 277 bytes", response(kSignonResponse, 277, slot)},
        {"system information before any sign-on response", system_information(slot, 1, 1)},
        {"transcode without conversion", response(2001, 316, slot)},
        {"journal record of an unconverted message", inner_unknown},
        {"journal record without a recorded message", response(kJournalRecord, 40, slot)},
        {"journal record of a truncated order report", inner_short},
        {"journal record shorter than its header", response(kJournalRecord, 30, slot)},
        {"order report shorter than the header", response(2073, 12, slot)},
    };
    record(slot).stream_count = 1;
    for (const discard_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deliver(c.message), KI_INCOMPLETE);
    }
    EXPECT_EQ(app_.total(), 0u);
    EXPECT_EQ(record(slot).stream_count, 1);
    EXPECT_EQ(table().binary_log_counter, 0u);
    EXPECT_TRUE(drain(queues_[Q20]).empty());
    EXPECT_EQ(reset_flag_.load(), 0);

    const std::vector<std::string> lines = log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Discarding message with transcode[2301] having invalid length[277]. Actual length is "
                        "[182]for user[4711] having fix_nw_handle[1]"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Received message with invalid tws index [65535]. Maximum tws index is [4]. Hence "
                        "discarding the message. "),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Discarding the Message with transcode [2073] having invalid length [20] Actual length is "
                        "[316] for nw_handle [1] tws_index [4]"),
              lines.end());
}

TEST_F(FixResponseDelivery, SendRefusedByTheEngineDiscardsWithoutBinaryRecord) {
    const uint16_t replaced = add_client("C1", 4711);
    const uint16_t missing = add_client("C2", 4712);
    // The engine session of C1 now serves another client; C2's session is gone.
    FIX::setSessionNwHandle(session_id("C1"), 99);
    sessions_.erase("C2");
    record(replaced).stream_count = 1;
    record(missing).stream_count = 1;
    // The engine refuses both sends, so neither is recorded as sent, and the reset flag is not
    // raised.
    EXPECT_EQ(deliver(response(kJournalTrailer, 40, replaced)), KI_INCOMPLETE);
    EXPECT_EQ(deliver(response(kJournalTrailer, 40, missing)), KI_INCOMPLETE);
    EXPECT_EQ(app_.total(), 0u);
    EXPECT_EQ(table().binary_log_counter, 0u);
    EXPECT_EQ(reset_flag_.load(), 0);
}

// When the message store refuses the write, the delivery fails, the binary record is skipped and
// the client's connection is marked to be dropped.
TEST_F(FixResponseDelivery, AnswerTheStoreCannotTakeIsAFailedDeliveryThatLogsTheClientOut) {
    const uint16_t slot = add_client("C1", 4711);
    record(slot).stream_count = 1;
    stores_.fail_writes = true;
    EXPECT_EQ(deliver(response(kJournalTrailer, 40, slot)), KI_INCOMPLETE);
    EXPECT_EQ(table().binary_log_counter, 0u);  // not recorded as sent
    EXPECT_EQ(reset_flag_.load(), 0);
    // The engine's expected sender number is still 1, so the refused message did not use up a
    // sequence number.
    EXPECT_EQ(FIX::Session::lookupSession(session_id("C1"))->getExpectedSenderNum(), 1);
    // The acceptor drops the client's connection at its next pass, and only this client's.
    const auto rec = FIX::ext::sessionExtFind(session_id("C1"), false);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(FIX::ext::dropRequested(*rec));
    // The drop request is tied to the network handle. Once another client's handle holds the
    // session, it no longer asks for a drop, so the next client is not cut.
    FIX::setSessionNwHandle(session_id("C1"), record(slot).fix_nw_handle + 1);
    EXPECT_FALSE(FIX::ext::dropRequested(*rec));
    const std::vector<std::string> lines = log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Delivery of transcode [7031] failed for session [FIX.4.2:ZEM->C1], nw handle [1], reason [the "
                        "engine did not send it]. Logging the client out."),
              lines.end());
}

// A secondary journal download is not answered here: the same message goes back to queue 20 with
// message_type 1, and the semaphore is posted.
TEST_F(FixResponseDelivery, SecondaryJournalDownloadGoesBackToTheUserSession) {
    const uint16_t slot = add_client("C1", 4711);
    message_struct *m = response(kSecondaryJournal, 60, slot);
    m->message_type = 0;
    EXPECT_EQ(deliver(m), KI_INCOMPLETE);
    EXPECT_EQ(ki_sync_info_wait_for_semaphore(user_session_semaphore_, 0), KI_SUCCESS);
    std::vector<message_struct *> back = drain(queues_[Q20]);
    ASSERT_EQ(back.size(), 1u);
    // The pointer itself comes back, so the user session module now owns it and the delivery must
    // not free it.
    EXPECT_EQ(back[0], m);
    EXPECT_EQ(back[0]->message_type, 1);
    destroy(back);
    EXPECT_EQ(app_.total(), 0u);
}

TEST_F(FixResponseDelivery, UncopyableSessionIdIsCaughtAsAnException) {
    const uint16_t slot = add_client("C1", 4711);
    // A SenderCompID that the copy refuses: the delivery logs the exception and discards.
    delete record(slot).session_id;
    record(slot).session_id = new FIX::SessionID("FIX.4.2", "", "C1");
    record(slot).stream_count = 1;
    // An empty SenderCompID makes the session id copy throw. The delivery catches the exception,
    // logs its message and returns KI_INCOMPLETE.
    EXPECT_EQ(deliver(response(kJournalTrailer, 40, slot)), KI_INCOMPLETE);
    EXPECT_EQ(app_.total(), 0u);
    const std::vector<std::string> lines = log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Found exception for session [FIX.4.2:->C1], exception message [Session Id is Invalid]"),
              lines.end());
}

// A response that the Logon gate held is recorded as sent once it has gone, and only then; one
// dropped is said and freed without a record.
TEST_F(FixResponseDelivery, HeldResponsesAreRecordedOnlyOnceSent) {
    const uint16_t slot = add_client("C1", 4711);
    const auto sent_later = std::make_shared<FIX::HeldMessageFate>();
    const auto never_sent = std::make_shared<FIX::HeldMessageFate>();
    object_->held_responses.push_back({sent_later, response(2073, 60, slot)});
    object_->held_responses.push_back({never_sent, response(2074, 60, slot)});
    // Neither fate is settled yet, so both responses stay queued and nothing is recorded.
    object_->fixNwInfoSettleHeldResponses(logger());
    EXPECT_EQ(table().binary_log_counter, 0u);
    EXPECT_EQ(object_->held_responses.size(), 2u);

    sent_later->settle(FIX::HeldMessageFate::SENT);
    never_sent->settle(FIX::HeldMessageFate::DROPPED);
    // The response that was sent gets its binary record. The dropped one is logged and freed, and
    // both leave the list.
    object_->fixNwInfoSettleHeldResponses(logger());
    EXPECT_EQ(table().binary_log_counter, 1u);
    EXPECT_TRUE(object_->held_responses.empty());
    const std::vector<std::string> lines = log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Response of transcode [2074] for fix nw handle [" +
                            std::to_string(record(slot).fix_nw_handle) +
                            "] was held for the Logon reply and dropped; not logged as sent"),
              lines.end());
    EXPECT_EQ(reset_flag_.load(), 0);
}

}  // namespace
}  // namespace fix_send_test
