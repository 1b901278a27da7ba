// The client network thread's pass with a small global object and real loopback clients:
// admission, frames going up, invitation flow control, disconnect reasons, the end of a client
// on the user session's word, link indexes and the client port's configuration.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "client_side_test_support.h"
#include "common/message_tags.h"
#include "common/queue_plan.h"
#include "common/reason_codes.h"
#include "tws_network_handle/tcp_nw_info.h"

namespace {

using namespace client_side_test;

// Drives the client network thread one pass at a time through ClientSideRig, using loopback
// sockets as clients. Each test builds a fresh rig, admits or connects clients, queues messages
// with to_network, and runs pass or pass_until. It then checks four things: what went up (rig.up),
// what landed on the notification and event queues (rig.take), the info and record counters, and
// what each socket received. Flags in the global object are set directly between passes to hold
// back invitations or start the stop, so their effect shows only on the next pass. The last test
// calls tcp_nw_info_read_configuration alone, against a fresh log directory per case.
constexpr int Q0 = QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR;
constexpr int Q14 = QUEUE_BOX_CONTROLLER_NOTIFICATIONS;
constexpr int Q19 = QUEUE_INTERFACE_EVENTS;

// Messages with the tag that have gone up queue 0 so far.
long count_up(ClientSideRig &rig, uint16_t tag) {
    // rig.up() keeps every message sent up since the rig was built unless a test clears it, so the
    // count is cumulative.
    const auto &up = rig.up();
    return std::count_if(up.begin(), up.end(), [tag](const message_ptr &m) { return m->tag == tag; });
}

// A client frame with the client's own sequence number.
bytes client_frame(uint32_t sequence, uint16_t length = 62) {
    bytes frame = frame_bytes(length, static_cast<uint8_t>(sequence));
    // Bytes 0–1 hold the length, as the golden frame below shows, so the sequence goes big-endian
    // into bytes 2–5; distinct sequences give frames that can be told apart once they arrive up.
    put_be32(frame.data() + 2, sequence);
    return frame;
}

TEST(TwsNwHandler, WaitingClientsAreAdmittedTogetherWithTheAdmissionFrame) {
    ClientSideRig rig;
    const int first = rig.connect_client();
    // Waiting for the first client before connecting the second fixes the arrival order, which the
    // slot and handle checks below depend on.
    ASSERT_TRUE(rig.pass_until([&] { return rig.info()->waiting_count == 1; }));
    const int second = rig.connect_client();
    ASSERT_TRUE(rig.pass_until([&] { return rig.info()->waiting_count == 2; }));
    // Extra passes give the thread every chance to send a second notification or admit early; the
    // checks that follow show it did neither.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.pass(), KI_SUCCESS);
    // One notification for both, and nothing admitted before the box controller answers.
    const auto notifications = rig.take(Q14);
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0]->tag, INCOMING_CLIENT_CONNECTION);
    EXPECT_EQ(rig.info()->count, 0);
    EXPECT_TRUE(read_available(first, 10ms).empty());

    // A single accept carrying the admission frame admits every waiting client, not just one.
    rig.to_network(message_of(admission_frame(1), CONNECTION_ACCEPT));
    ASSERT_TRUE(rig.pass_until([&] { return rig.info()->count == 2; }));
    EXPECT_EQ(rig.info()->waiting_count, 0);
    // In order of arrival: slots 0 and 1, handles 1 and 2; each gets its own admission frame.
    EXPECT_EQ(rig.record(0).handle, 1);
    EXPECT_EQ(rig.record(1).handle, 2);
    // Length 64, sequence number 1, the body's digest, transcode 15000, length 42, count 1.
    bytes golden(64, 0);
    const bytes header = {0x00, 0x40, 0x00, 0x00, 0x00, 0x01, 0x03, 0xfc, 0xe3, 0xc9, 0x3f,
                          0xd0, 0x9d, 0x43, 0xf7, 0x83, 0xef, 0xee, 0x11, 0xb6, 0xe3, 0x7b};
    std::copy(header.begin(), header.end(), golden.begin());
    // Every byte after the 22 header bytes is zero apart from these four, so any other change to
    // the admission body fails the comparison.
    golden[32] = 0x3a, golden[33] = 0x98, golden[61] = 0x2a, golden[63] = 0x01;
    for (const int fd : {first, second}) {
        const bytes frame = read_exactly(fd, 64);
        EXPECT_EQ(frame, golden);
        // Recomputing the digest over the body after NETWORK_HEADER_SIZE catches a body change
        // even if the golden bytes were edited to match.
        EXPECT_EQ(md5_hex(bytes(frame.begin() + NETWORK_HEADER_SIZE, frame.end())), "03fce3c93fd09d43f783efee11b6e37b");
    }
    // The accept's frame is kept as the template for later invitations, which is why invitations
    // below are 64 bytes.
    ASSERT_NE(rig.info()->invitation_template, nullptr);
    EXPECT_EQ(rig.info()->invitation_template->tag, INVITATION_MESSAGE);

    // Each connection numbers its own frames: 2, 3 after the admission frame's 1.
    for (uint16_t slot : {0, 1}) {
        // Two 40-byte responses per client, with fills 0 and 1, so each socket should receive
        // exactly 80 bytes.
        for (uint8_t i = 0; i < 2; ++i) rig.to_network(response_for(slot, rig.record(slot).handle, 40, i));
    }
    EXPECT_EQ(rig.pass(), KI_SUCCESS);
    for (const int fd : {first, second}) {
        const auto frames = split_frames(read_exactly(fd, 80));
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(sequence_of(frames[0]), 2u);
        EXPECT_EQ(sequence_of(frames[1]), 3u);
    }
}

TEST(TwsNwHandler, RejectClosesEveryWaitingClientAndReports11016Once) {
    ClientSideRig rig;
    const int first = rig.connect_client();
    // Both clients connect before any pass, so they end up waiting side by side when the reject
    // arrives.
    const int second = rig.connect_client();
    ASSERT_TRUE(rig.pass_until([&] { return rig.info()->waiting_count == 2; }));
    rig.to_network(message_create(0, NEW_CONNECTION_REJECT));
    ASSERT_TRUE(rig.pass_until([&] { return rig.info()->waiting_count == 0; }));
    EXPECT_TRUE(sees_close(first));
    EXPECT_TRUE(sees_close(second));
    const auto events = rig.take(Q19);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->tag, VESK_MESSAGE);
    EXPECT_EQ(events[0]->reason_code, REASON_BOX_LOGON_FAILED);
    // No user session exists for a refused client, so the single event carries user id -1 for
    // both.
    EXPECT_EQ(events[0]->user_id, -1);
    EXPECT_EQ(rig.info()->count, 0);
}

TEST(TwsNwHandler, AConnectionBeyondTheMaximumIsClosedAndReported) {
    rig_options options;
    options.max_tws_clients = 2;
    ClientSideRig rig(options);
    // One admitted client plus one waiting client fill the limit of 2, so waiting clients count
    // against the maximum.
    rig.admit(1);
    rig.connect_client();  // waits
    ASSERT_TRUE(rig.pass_until([&] { return rig.info()->waiting_count == 1; }));
    const int third = rig.connect_client();
    std::vector<message_ptr> events;
    // Each pass's events are taken inside the condition, so the vector holds the batch from the
    // first pass that produced any.
    ASSERT_TRUE(rig.pass_until([&] {
        events = rig.take(Q19);
        return !events.empty();
    }));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->tag, VESK_MESSAGE);
    EXPECT_EQ(events[0]->reason_code, REASON_MAX_CLIENTS_CONNECTED);
    EXPECT_TRUE(sees_close(third));
    // The refused third client leaves the admitted client and the waiting one untouched.
    EXPECT_EQ(rig.info()->waiting_count, 1);
    EXPECT_EQ(rig.info()->count, 1);
}

TEST(TwsNwHandler, FramesGoUpWithTheirClientAndOneBeyondTheInvitationDisconnects) {
    ClientSideRig rig;
    const int client = rig.admit(1)[0];
    write_all(client, client_frame(1));
    message_struct *frame = rig.pass_until_up(NORMAL_MESSAGE);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->tws_index, 0);
    EXPECT_EQ(frame->tws_nw_handle, rig.record(0).handle);
    // The client's frame goes up byte for byte, tagged with its slot and handle.
    EXPECT_EQ(bytes(frame->data, frame->data + frame->buffer_length), client_frame(1));
    // Its invitation went out in the same pass.
    EXPECT_EQ(read_exactly(client, 64).size(), 64u);

    // The next one is held back: the frame it allowed goes up, a further frame ends the client.
    rig.global()->allow_invitations_flag[0] = 0;
    write_all(client, client_frame(2));
    ASSERT_TRUE(rig.pass_until([&] { return count_up(rig, NORMAL_MESSAGE) == 2; }));
    EXPECT_EQ(rig.info()->invitation_pending, 1);
    // Clearing the up list makes the count below cover only what follows frame 3.
    rig.up().clear();
    write_all(client, client_frame(3));
    message_struct *gone = rig.pass_until_up(CLIENT_DISCONNECTED);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->reason_code, REASON_INVITATION_COUNT_EXCEEDED);
    EXPECT_EQ(gone->tws_index, 0);
    EXPECT_EQ(gone->tws_nw_handle, rig.record(0).handle);
    EXPECT_EQ(count_up(rig, NORMAL_MESSAGE), 0);
    EXPECT_TRUE(sees_close(client));
    // The socket is closed and its descriptor set to -1, but the record stays until the user
    // session's flush deletes it.
    EXPECT_EQ(rig.record(0).client_sockfd, -1);
    EXPECT_EQ(rig.info()->count, 1);  // the record waits for the user session
}

TEST(TwsNwHandler, InvitationWaitsForItsLinkAndLeavesAheadOfQueuedResponses) {
    rig_options options;
    options.config = {{"FLOW_CONTROL_COUNT", "3"}};
    ClientSideRig rig(options);
    const int client = rig.admit(1)[0];
    const int32_t handle = rig.record(0).handle;
    rig.global()->allow_invitations_flag[0] = 0;
    // With FLOW_CONTROL_COUNT at 3, all three frames fit in one invitation's allowance and go up;
    // none earns an invitation while the flag is 0.
    for (uint32_t s = 1; s <= 3; ++s) write_all(client, client_frame(s));
    ASSERT_TRUE(rig.pass_until([&] { return count_up(rig, NORMAL_MESSAGE) == 3; }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.pass(), KI_SUCCESS);
    EXPECT_TRUE(read_available(client, 20ms).empty());
    EXPECT_EQ(rig.info()->invitation_pending, 1);

    // Responses arrive, the host link allows traffic again and wakes the thread through pipe 3.
    rig.to_network(response_for(0, handle, 40, 0xA0));
    rig.to_network(response_for(0, handle, 50, 0xB0));
    rig.global()->allow_invitations_flag[0] = 1;
    // Raising the flag alone isn't enough here; one byte on the invitations pipe wakes the pass
    // that sends the held invitation.
    ASSERT_EQ(write(rig.pipe(PIPE_CLIENT_NW_INVITATIONS)->write_descriptor, "c", 1), 1);
    EXPECT_EQ(rig.pass(), KI_SUCCESS);
    // 64 + 40 + 50 = 154 bytes: the invitation is sent first, ahead of the two responses queued
    // before it, and they follow in queue order.
    const auto frames = split_frames(read_exactly(client, 64 + 40 + 50));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].size(), 64u);
    EXPECT_EQ(get_be16(frames[0].data() + NETWORK_HEADER_SIZE + 10), 15000);
    // The 16-bit value at body offset 40 carries the configured count, 3 here.
    EXPECT_EQ(get_be16(frames[0].data() + NETWORK_HEADER_SIZE + 40), 3);
    EXPECT_EQ(frames[1].size(), 40u);
    EXPECT_EQ(frames[2].size(), 50u);
    // No invitation went out earlier in this test, so the invitation takes sequence 2, right after
    // the admission frame's 1.
    EXPECT_EQ(sequence_of(frames[0]), 2u);
    char left;
    // The pass consumed the wake byte; expecting -1 rather than a hang relies on the pipe's read
    // end not blocking.
    EXPECT_EQ(read(rig.pipe(PIPE_CLIENT_NW_INVITATIONS)->read_descriptor, &left, 1), -1);
    EXPECT_EQ(rig.record(0).messages_since_invitation, 0);
}

TEST(TwsNwHandler, NoInvitationWhileTheLinkOrTheGatewayOrTheClientIsBusy) {
    struct blocker_case {
        const char *name;
        // Each case supplies an accessor returning a reference, so the same loop can set and clear
        // a different flag; abnormal_state_flag is the only one not indexed.
        std::atomic<int16_t> &(*flag)(ki_global_struct *);
    };
    const blocker_case cases[] = {
        {"recovery queue overflow", [](ki_global_struct *g) -> std::atomic<int16_t> & { return g->recovery_queue_overflow[0]; }},
        {"session recovery", [](ki_global_struct *g) -> std::atomic<int16_t> & { return g->session_recovery_flag[0]; }},
        {"abnormal state", [](ki_global_struct *g) -> std::atomic<int16_t> & { return g->abnormal_state_flag; }},
        {"user logoff in progress", [](ki_global_struct *g) -> std::atomic<int16_t> & { return g->user_logoff_in_progress[0]; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case keeps a flag set in one case from leaking into the next.
        ClientSideRig rig;
        const int client = rig.admit(1)[0];
        c.flag(rig.global()) = 1;
        write_all(client, client_frame(1));
        ASSERT_NE(rig.pass_until_up(NORMAL_MESSAGE), nullptr);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.pass(), KI_SUCCESS);
        EXPECT_TRUE(read_available(client, 20ms).empty());
        c.flag(rig.global()) = 0;
        EXPECT_EQ(rig.pass(), KI_SUCCESS);
        // Once the flag is cleared, the held invitation leaves on the next pass without any wake
        // byte.
        EXPECT_EQ(read_exactly(client, 64).size(), 64u);
    }
}

TEST(TwsNwHandler, PeerCloseIsReportedAndTheUserSessionsFlushDeletesTheClient) {
    ClientSideRig rig;
    const int client = rig.admit(1)[0];
    const int32_t handle = rig.record(0).handle;
    // Half-closing the client's write side gives the thread end-of-file on the socket, which it
    // reports as a client disconnect.
    shutdown(client, SHUT_WR);
    message_struct *gone = rig.pass_until_up(CLIENT_DISCONNECTED);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->reason_code, REASON_CLIENT_DISCONNECTED);
    EXPECT_EQ(gone->tws_nw_handle, handle);
    EXPECT_EQ(rig.info()->count, 1);

    // A response still on its way is discarded with the record.
    rig.to_network(response_for(0, handle, 40));
    // The response queued ahead of the flush is discarded when the record goes: total_pending is 0
    // afterwards and nothing reaches the client.
    rig.to_network(notification_for(USER_LOGOFF_FLUSH, 0, handle, REASON_CLIENT_DISCONNECTED, 1001));
    message_struct *flush = rig.pass_until_up(USER_LOGOFF_FLUSH);
    ASSERT_NE(flush, nullptr);
    EXPECT_EQ(flush->user_id, 1001);
    EXPECT_EQ(rig.info()->count, 0);
    EXPECT_EQ(rig.info()->total_pending, 0);
    // Deleting the client resets its slot, with handle -1 and no link, and the flush is sent on up
    // carrying the user id.
    EXPECT_EQ(rig.record(0).handle, -1);
    EXPECT_EQ(rig.record(0).link_index, TCP_NW_NO_LINK);
    const auto events = rig.take(Q19);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->tag, VESK_MESSAGE);
    EXPECT_EQ(events[0]->user_id, 1001);
    EXPECT_EQ(events[0]->reason_code, REASON_CLIENT_DISCONNECTED);
}

TEST(TwsNwHandler, TheGatewaysOwnRefusalReachesTheClientBeforeTheConnectionCloses) {
    for (const uint16_t tag : {USER_LOGOFF_FLUSH, DROP_CLIENT}) {
        SCOPED_TRACE(message_tag_name(tag));
        ClientSideRig rig;
        const int client = rig.admit(1)[0];
        const int32_t handle = rig.record(0).handle;
        // The client has already sent its next request, which nobody will read.
        write_all(client, client_frame(1));
        const bytes refusal = frame_bytes(300, 0x5A);
        message_struct *response = message_of(refusal);
        response->tws_index = 0;
        response->tws_nw_handle = handle;
        rig.to_network(response);
        rig.to_network(notification_for(tag, 0, handle, REASON_INVALID_USER_ID, 77));
        ASSERT_TRUE(rig.pass_until([&] { return rig.info()->count == 0; }));

        const bytes received = read_available(client, 200ms);
        ASSERT_EQ(received.size(), refusal.size());
        // Bytes 2–5 are skipped because the thread replaces the sequence with its own, 2 after the
        // admission frame's 1; the rest of the 300-byte refusal arrives unchanged before the
        // close.
        EXPECT_EQ(bytes(received.begin() + 6, received.end()), bytes(refusal.begin() + 6, refusal.end()));
        EXPECT_EQ(sequence_of(received), 2u);
        EXPECT_TRUE(sees_close(client));
        const auto events = rig.take(Q19);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->reason_code, REASON_INVALID_USER_ID);
        EXPECT_EQ(events[0]->user_id, 77);
        // Only USER_LOGOFF_FLUSH is passed on up after deleting the client; DROP_CLIENT is not.
        EXPECT_EQ(count_up(rig, USER_LOGOFF_FLUSH), tag == USER_LOGOFF_FLUSH ? 1 : 0);
    }
}

// At the stop it reads and admits no more, but writes what still comes for its clients, and ends
// once the thread that feeds it is done and nothing waits to be sent.
TEST(TwsNwHandler, AtTheStopItReadsNoMoreButWritesTheAnswersThatStillCome) {
    ClientSideRig rig;
    const int client = rig.admit(1)[0];
    const int32_t handle = rig.record(0).handle;
    // Marking the send validator as not ended means answers may still come, so the stop must keep
    // writing.
    rig.global()->stop_drain.ended[TWS_SEND_VALIDATOR_THREAD_INDEX] = 0;  // answers may still come
    rig.global()->reset_flag = 1;
    write_all(client, client_frame(1));
    // This connection, made after the stop began, is never admitted or announced: waiting stays 0
    // and no notification is queued.
    rig.connect_client();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.pass(), KI_SUCCESS);
    rig.to_network(response_for(0, handle, 300, 0x5A));
    EXPECT_EQ(rig.pass(), KI_SUCCESS);
    const bytes received = read_available(client, 200ms);
    EXPECT_EQ(received.size(), 300u);
    EXPECT_TRUE(rig.up().empty());  // the request sent at the stop was not read
    EXPECT_EQ(rig.info()->waiting_count, 0);
    EXPECT_TRUE(rig.take(QUEUE_BOX_CONTROLLER_NOTIFICATIONS).empty());

    rig.global()->stop_drain.ended[TWS_SEND_VALIDATOR_THREAD_INDEX] = 1;
    // Once the feeding thread has ended and nothing is left to send, the pass returns KI_EXITED.
    EXPECT_EQ(rig.pass(), KI_EXITED);
}

TEST(TwsNwHandler, ADropForAnotherHandleClosesNothingButIsReported) {
    ClientSideRig rig;
    const int client = rig.admit(1)[0];
    // The handle is off by one from the record's, so the drop closes nothing but still yields an
    // event.
    rig.to_network(notification_for(DROP_CLIENT, 0, rig.record(0).handle + 1, REASON_USER_ALREADY_SIGNED_ON, 5));
    ASSERT_TRUE(rig.pass_until([&] { return !rig.take(Q19).empty(); }));
    EXPECT_EQ(rig.info()->count, 1);
    EXPECT_GE(rig.record(0).client_sockfd, 0);
    // Nothing readable means neither data nor a close reached the client.
    EXPECT_FALSE(readable(client, 20ms));
}

TEST(TwsNwHandler, AClientThatDoesNotReadIsDisconnectedOnceOverThePendingLimit) {
    rig_options options;
    options.config = {{"MAX_CLIENT_PENDING_MESG_COUNT", "5"}};
    ClientSideRig rig(options);
    const int client = rig.admit(1)[0];
    int small = 4096;
    // Shrinking both buffers makes the writes stall early: 400 responses of 2000 bytes is 800000
    // bytes, far beyond what the buffers hold, so the pending count passes 5.
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(rig.record(0).client_sockfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    for (int i = 0; i < 400; ++i) rig.to_network(response_for(0, rig.record(0).handle, 2000));
    message_struct *gone = rig.pass_until_up(CLIENT_DISCONNECTED);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->reason_code, REASON_PENDING_MESSAGES_EXCEEDED);
    EXPECT_EQ(rig.record(0).client_sockfd, -1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.pass(), KI_SUCCESS);
    // Further passes don't report again, because the closed client is disconnected only once.
    EXPECT_EQ(count_up(rig, CLIENT_DISCONNECTED), 1);
    EXPECT_GT(rig.record(0).pending_count, 5);  // kept until the user session deletes the client
}

TEST(TwsNwHandler, LinkIndexChangesOnlyForAValidLinkAndTheRightClient) {
    rig_options options;
    options.links = 2;
    ClientSideRig rig(options);
    rig.admit(1);
    const int32_t handle = rig.record(0).handle;
    struct link_case {
        uint16_t link;
        int32_t handle;
        uint16_t expected;
    };
    // Cases run in order on one record, each starting from the last result. Link 1 is taken; link
    // 2 is past the two configured links and is ignored. Link 0 with a wrong handle is ignored,
    // and link 0 with the right handle is taken.
    const link_case cases[] = {{1, handle, 1}, {2, handle, 1}, {0, handle + 1, 1}, {0, handle, 0}};
    for (const auto &c : cases) {
        message_struct *m = notification_for(UPDATE_LINK_INDEX, 0, c.handle);
        m->link_index = c.link;
        rig.to_network(m);
        EXPECT_EQ(rig.pass(), KI_SUCCESS);
        EXPECT_EQ(rig.record(0).link_index, c.expected) << "link " << c.link << " handle " << c.handle;
    }
}

TEST(TwsNwHandler, HandlesAfterTheWrapSkipNumbersStillInUse) {
    ClientSideRig rig;
    rig.admit(2);
    ASSERT_EQ(rig.record(0).handle, 1);
    ASSERT_EQ(rig.record(1).handle, 2);
    // Forcing the counter to INT_MAX: that value is handed out, then numbering wraps and skips 1
    // and 2, still held by the two clients, to give 3.
    rig.info()->next_handle = INT_MAX;
    int32_t handle = 0;
    tcp_nw_info_get_new_handle(rig.info(), &handle, rig.logger());
    EXPECT_EQ(handle, INT_MAX);
    tcp_nw_info_get_new_handle(rig.info(), &handle, rig.logger());
    EXPECT_EQ(handle, 3);
    EXPECT_EQ(rig.info()->wrap_around_flag, 1);
}

TEST(TwsNwHandler, JournalRequestReturnsUpAfterTheFramesQueuedBeforeIt) {
    ClientSideRig rig;
    const int client = rig.admit(1)[0];
    const int32_t handle = rig.record(0).handle;
    rig.to_network(response_for(0, handle, 40));
    // The journal request queued after a 40-byte response goes up only after that response is
    // written; it is not itself sent to the client.
    rig.to_network(response_for(0, handle, 40, 0, SECONDARY_JOURNAL_DOWNLOAD_REQUEST));
    message_struct *journal = rig.pass_until_up(SECONDARY_JOURNAL_DOWNLOAD_REQUEST);
    ASSERT_NE(journal, nullptr);
    EXPECT_EQ(read_available(client, 50ms).size(), 40u);
}

TEST(TcpNwInfoConfiguration, ReadsTheClientPortKeysWithTheirDefaults) {
    struct config_case {
        const char *name;
        config_changes changes;
        uint16_t market_type;
        int status;
        uint16_t port;
        int32_t flow_control_count;
        int32_t max_pending;
        const char *address;
    };
    // A port of 1024, 70000 or none falls back to a default per market type, and WDM has none, so
    // reading fails. A case with port 0 leaves the port unchecked. Counts of 0 or -4 fall back to
    // 1 and 50000, a flow count of 40000 is capped at 32767, and a missing address defaults to
    // 127.0.0.1.
    const config_case cases[] = {
        {"all given", {{"PORT_NUMBER", "9999"}, {"FLOW_CONTROL_COUNT", "3"}, {"MAX_CLIENT_PENDING_MESG_COUNT", "7"}},
         MARKET_FO, KI_SUCCESS, 9999, 3, 7, "127.0.0.1"},
        {"FO port 1024", {{"PORT_NUMBER", "1024"}}, MARKET_FO, KI_SUCCESS, 9602, 1, 50000, "127.0.0.1"},
        {"CM port absent", {{"PORT_NUMBER", std::nullopt}}, MARKET_CM, KI_SUCCESS, 9601, 1, 50000, "127.0.0.1"},
        {"RDM port too large", {{"PORT_NUMBER", "70000"}}, MARKET_RDM, KI_SUCCESS, 9608, 1, 50000, "127.0.0.1"},
        {"no port for WDM", {{"PORT_NUMBER", std::nullopt}}, MARKET_WDM, KI_ERROR, 0, 0, 0, ""},
        {"counts of 0", {{"FLOW_CONTROL_COUNT", "0"}, {"MAX_CLIENT_PENDING_MESG_COUNT", "0"}}, MARKET_CD, KI_SUCCESS,
         0, 1, 50000, "127.0.0.1"},
        {"address absent", {{"MACHINE_LAN_IP", std::nullopt}, {"MAX_CLIENT_PENDING_MESG_COUNT", "-4"}}, MARKET_SLBM,
         KI_SUCCESS, 0, 1, 50000, "127.0.0.1"},
        {"address given", {{"MACHINE_LAN_IP", "10.1.2.3"}, {"FLOW_CONTROL_COUNT", "40000"}}, MARKET_CM, KI_SUCCESS, 0,
         32767, 50000, "10.1.2.3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogDir dir;
        const std::string path = dir.write(c.changes);
        dir.open_loggers();
        // Zero-initialising the struct means any field the reader does not set has a known value.
        tcp_nw_info_struct info{};
        ASSERT_EQ(tcp_nw_info_read_configuration(&info, path.c_str(), c.market_type, dir.logger()), c.status);
        if (c.status != KI_SUCCESS) continue;
        if (c.port != 0) {
            EXPECT_EQ(info.port, c.port);
        }
        EXPECT_EQ(info.FLOW_CONTROL_COUNT, c.flow_control_count);
        EXPECT_EQ(info.MAX_CLIENT_PENDING_MESG_COUNT, c.max_pending);
        EXPECT_STREQ(info.MACHINE_LAN_IP, c.address);
    }
}

}  // namespace
