// The host network thread's pass over loopback, with the queues and flags of a small global
// object and plain-socket peers in the parts of the gateway router and the trading host:
// connect and confirm, pulls, received frames, peer close, connect failures and time-outs,
// heart beats after idle, invitations at the send-queue thresholds, the flush and drop tags, and
// the end at the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "common/queue_plan.h"
#include "common/reason_codes.h"
#include "common/stop_drain.h"
#include "host_link_test_support.h"
#include "peer_ports.h"

namespace {

using namespace host_link_test;
using Q = HostLinkRig;

// Listener ports go into the rig's configuration as text, since its entries map names to strings.
std::string port_text(const Listener &listener) { return std::to_string(listener.port()); }

// Keeps the tags in the order the messages came, so a whole sequence of notifications can be
// compared as one vector.
std::vector<uint16_t> tags_of(const std::vector<message_ptr> &messages) {
    std::vector<uint16_t> tags;
    for (const auto &m : messages) tags.push_back(m->tag);
    return tags;
}

// A timeout of 0 makes the wait return at once, so this is true only if the semaphore was already
// posted when it is called.
bool semaphore_posted(ki_sync_info_struct *semaphore) {
    return ki_sync_info_wait_for_semaphore(semaphore, 0) == KI_SUCCESS;
}

class HostLink : public ::testing::Test {
  protected:
    // Every test starts from the same logger_tick of 1000, whatever an earlier test left in it.
    void SetUp() override { logger_tick = 1000; }
};

// A router connect is started by a GATEWAY_REQUEST on the send queue; the very first pass already
// reports HOST_CONNECTION_INITIATED on queue 14 for link 0 with the first handle, 1, and a router
// request leaves box_logon_flag at 0.
TEST_F(HostLink, RouterConnectSendsTheRequestFirstThenPullsOncePerEmptiedQueue) {
    Listener router;
    HostLinkRig rig({{"HOST_PORT_NUMBER", port_text(router)}});

    // Handle -1 because no connection exists yet to carry one; the last argument is the fill byte,
    // so frame_bytes(40, 0x40) below is this same frame.
    rig.to_send_queue(frame_message(40, GATEWAY_REQUEST, -1, 0, 0x40));
    ASSERT_EQ(rig.pass(), KI_SUCCESS);
    auto events = rig.take(Q::Q14);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->tag, HOST_CONNECTION_INITIATED);
    EXPECT_EQ(events[0]->link_index, 0);
    EXPECT_EQ(events[0]->th_nw_handle, 1);
    EXPECT_TRUE(semaphore_posted(rig.semaphore(1)));
    EXPECT_EQ(rig.info()->box_logon_flag, 0);

    // The request waits in the link's queue until the connect is confirmed, then goes first.
    const int peer = router.accept_one();
    ASSERT_GE(peer, 0);
    std::vector<uint8_t> received;
    // Each pass reads what arrived within 10 ms, and the loop stops once all 40 bytes are in,
    // since TCP may deliver them in pieces.
    ASSERT_TRUE(rig.pass_until([&] {
        const auto more = read_available(peer, 10ms);
        received.insert(received.end(), more.begin(), more.end());
        return received.size() >= 40;
    }));
    // The request reaches the router byte for byte as queued, length field included.
    EXPECT_EQ(received, frame_bytes(40, 0x40));

    // One pull for the emptied queue, none more until something else was sent.
    message_struct *pull = rig.pass_until_message(Q::Q17, PULL_NOTIFICATION);
    ASSERT_NE(pull, nullptr);
    EXPECT_EQ(pull->link_index, 0);
    EXPECT_EQ(pull->th_nw_handle, 1);
    // Semaphore 2 is posted along with the pull on queue 17.
    EXPECT_TRUE(semaphore_posted(rig.semaphore(2)));
    // Three more passes with the queue still empty must add no second pull.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(rig.pass(), KI_SUCCESS);
    EXPECT_TRUE(rig.take(Q::Q17).empty());

    rig.to_send_queue(frame_message(30, NORMAL_MESSAGE, 1, 1, 0x50));
    // Clears the messages the rig has already recorded, so the wait below finds a new pull rather
    // than the first one.
    rig.forget_seen();
    ASSERT_NE(rig.pass_until_message(Q::Q17, PULL_NOTIFICATION), nullptr);
    // A pull means the queue was emptied, so the frame is already at the router.
    EXPECT_EQ(read_available(peer), frame_bytes(30, 0x50));

    // A frame made for an earlier connection never reaches this one.
    message_struct *stale = frame_message(30, NORMAL_MESSAGE, 7);
    // Handle 7 does not match the link's handle 1; the sequence number lets the log line identify
    // this very message.
    stale->sequence_number = 4242;
    rig.to_send_queue(stale);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(rig.pass(), KI_SUCCESS);
    // Nothing arrives at the router; the message is dropped with a log line and the passes still
    // succeed.
    EXPECT_TRUE(read_available(peer).empty());
    close(peer);
    EXPECT_TRUE(
        contains(rig.log_messages(), "th_nw_handle [7] not found. So discarding the message. sequence number [4242]"));
}

// The flush finds the stream broken in the middle of a batch: the link cannot go on, so it is
// closed and reported like any lost connection.
TEST_F(HostLink, BatchBrokenOffOnTheStreamClosesTheLinkWith12008) {
    Listener router;
    HostLinkRig rig({{"HOST_PORT_NUMBER", port_text(router)}});
    int peer = rig.connect_link(router, GATEWAY_REQUEST);
    // A 4096-byte send buffer fills quickly, so a flush can stop part-way through a batch.
    int small = 4096;
    setsockopt(rig.link().connection_sockfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // With a rate count this high the rate rule never holds a batch back, so only the socket
    // limits the flush.
    rig.rate_count() = 32767;
    // 600 frames of 1000 bytes: two share each batch, since a batch holds at most 2047 bytes.
    for (int i = 0; i < 600; ++i) rig.to_send_queue(frame_message(1000, NORMAL_MESSAGE, 1, 0));
    uint8_t sink[700];
    // Stops once the current batch has been started but not finished; until then the peer reads
    // 700 bytes at a time, keeping the stream moving slowly.
    ASSERT_TRUE(rig.pass_until([&] {
        if (rig.link().send_remaining > 0 && rig.link().send_position != rig.link().send_buffer) return true;
        if (readable(peer, 0ms)) recv(peer, sink, sizeof sink, 0);
        return false;
    }));

    // Linger on with a zero timeout makes close reset the connection instead of ending it
    // normally, so the link's next send fails.
    linger abort{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(peer);
    // Waits until the reset has reached the link's socket, so the flush below meets it.
    ASSERT_TRUE(readable(rig.link().connection_sockfd, 1s));
    queue_struct *pulls = queue_create();
    queue_struct *events = queue_create();
    // Calling the flush step directly with fresh queues shows exactly what one call reports: one
    // lost connection, no pull, and the record emptied of its socket, batch and pending frames.
    ASSERT_EQ(th_nw_info_send_pending(rig.info(), pulls, events, rig.logger()), KI_SUCCESS);
    ASSERT_EQ(queue_getcount(events), 1u);
    message_ptr lost(static_cast<message_struct *>(queue_getnext(events)));
    EXPECT_EQ(lost->tag, GATEWAY_CONNECTION_LOST);
    EXPECT_EQ(lost->reason_code, REASON_HOST_DISCONNECTED);
    EXPECT_EQ(lost->th_nw_handle, 1);
    EXPECT_EQ(queue_getcount(pulls), 0u);
    EXPECT_EQ(rig.link().connection_sockfd, -1);
    EXPECT_EQ(rig.link().batch_count, 0);
    EXPECT_EQ(queue_getcount(rig.link().pending_queue), 0u);
    queue_destroy(pulls);
    queue_destroy(events);
}

// What a peer close is reported as, depending on the tag that opened the connection.
struct peer_close_case {
    uint16_t connect_tag;
    uint16_t lost_tag;
};

// Frames split across reads reach queue 12 whole; a closed peer becomes a lost connection for
// the box controller: the host's during a box sign-on, the router's otherwise.
TEST_F(HostLink, ReceivedFramesGoUpAndPeerCloseIsReportedWith12008) {
    const peer_close_case cases[] = {{GATEWAY_REQUEST, GATEWAY_CONNECTION_LOST},
                                     {BOX_LOGON_REQUEST, HOST_CONNECTION_LOST}};
    for (const auto &c : cases) {
        SCOPED_TRACE(message_tag_name(c.connect_tag));
        // A new listener and rig for each case, so no state from the first case reaches the
        // second.
        Listener exchange;
        HostLinkRig rig({{"HOST_PORT_NUMBER", port_text(exchange)}});
        const int peer = rig.connect_link(exchange, c.connect_tag);
        // Kept here because the lost report must carry the handle after the record has dropped it.
        const int32_t handle = rig.link().handle;

        const std::vector<uint8_t> frame = frame_bytes(50, 0x60);
        // One byte is not yet a whole length field, so three passes must put nothing on queue 12.
        write_all(peer, {frame[0]});
        for (int i = 0; i < 3; ++i) ASSERT_EQ(rig.pass(), KI_SUCCESS);
        EXPECT_TRUE(rig.take(Q::Q12).empty());
        write_all(peer, std::vector<uint8_t>(frame.begin() + 1, frame.end()));
        message_struct *up = rig.pass_until_message(Q::Q12, NORMAL_MESSAGE);
        ASSERT_NE(up, nullptr);
        // The message carries the whole frame as received, its length field included.
        EXPECT_EQ(std::vector<uint8_t>(up->data, up->data + up->buffer_length), frame);
        EXPECT_EQ(up->link_index, 0);
        EXPECT_EQ(up->th_nw_handle, handle);

        close(peer);
        message_struct *lost = rig.pass_until_message(Q::Q14, c.lost_tag);
        ASSERT_NE(lost, nullptr);
        EXPECT_EQ(lost->reason_code, REASON_HOST_DISCONNECTED);
        EXPECT_EQ(lost->th_nw_handle, handle);
        // After the close the record has no handle and no socket, invitations are off, and
        // box_logon_flag is 0 again even after a BOX_LOGON_REQUEST set it.
        EXPECT_EQ(rig.link().handle, -1);
        EXPECT_EQ(rig.link().connection_sockfd, -1);
        EXPECT_EQ(rig.invitations().load(), 0);
        EXPECT_EQ(rig.info()->box_logon_flag, 0);
    }
}

TEST_F(HostLink, SignOnReplacesTheRouterConnectionAndDiscardsWhatWasQueuedOnIt) {
    Listener router;
    Listener host;
    HostLinkRig rig({{"HOST_PORT_NUMBER", port_text(router)}});
    const int router_peer = rig.connect_link(router, GATEWAY_REQUEST);

    // Held by the rate rule: the first ten go, two wait.
    rig.rate_count() = 0;
    // With rate count 0 only the first batch of the second goes, ten frames, so the last two,
    // numbered 510 and 511, stay pending.
    for (int i = 0; i < 12; ++i) {
        message_struct *m = frame_message(30, NORMAL_MESSAGE, 1);
        m->sequence_number = static_cast<uint32_t>(500 + i);
        rig.to_send_queue(m);
    }
    ASSERT_EQ(rig.pass(), KI_SUCCESS);
    ASSERT_EQ(queue_getcount(rig.link().pending_queue), 2u);

    rig.rate_count() = 100;
    // The sign-on connection closes the router's: its peer sees the close, the new connection gets
    // handle 2, box_logon_flag is set and the second's weight starts again from 0.
    const int host_peer = rig.connect_link(host, BOX_LOGON_REQUEST);
    EXPECT_TRUE(peer_sees_close(router_peer));
    EXPECT_EQ(rig.link().handle, 2);
    EXPECT_EQ(rig.info()->box_logon_flag, 1);
    EXPECT_EQ(rig.link().weight_this_second, 0);
    close(router_peer);
    close(host_peer);
    const auto lines = rig.log_messages();
    // The two frames held for the router connection are logged as discarded under their old handle
    // instead of going out on the new connection.
    EXPECT_TRUE(contains(lines, "Discarding message with th nw handle [1], sequence number [510]"));
    EXPECT_TRUE(contains(lines, "Discarding message with th nw handle [1], sequence number [511]"));
}

// One way a connect can fail, with the notification and log line expected for it.
struct connect_failure_case {
    const char *name;
    std::map<std::string, std::optional<std::string>> config;
    uint16_t tag;
    const char *learnt_address;  // null: nothing learnt from the router
    uint16_t notification;       // HOST_CONNECTION_FAILED: the connect could not start at all
    const char *log_start;       // beginning of the line that names the cause
};

// rfind with a start position of 0 can only match at the beginning, so this is a prefix test over
// every logged line.
bool logged_line_starting(const std::vector<std::string> &lines, const std::string &start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &line) { return line.rfind(start, 0) == 0; });
}

TEST_F(HostLink, ConnectFailuresAreReportedWith12009) {
    // Reserved for this test and never bound: nothing listens on it.
    const uint16_t closed_port = static_cast<uint16_t>(peer_ports::reserve());
    // Used as the router's port and as the learnt host port, so any connect that reaches the
    // network is refused.
    const std::string closed = std::to_string(closed_port);
    const connect_failure_case cases[] = {
        {"nothing listens", {{"HOST_PORT_NUMBER", closed}}, GATEWAY_REQUEST, nullptr, HOST_CONNECTION_LOST,
         "Coonection Failed with Error["},
        {"nothing learnt yet", {}, BOX_LOGON_REQUEST, nullptr, HOST_CONNECTION_FAILED,
         "Error in ki_inet_addr due to invalid destination IP Address []"},
        {"learnt address not a dotted quad", {}, BOX_LOGON_REQUEST, "10.7.7", HOST_CONNECTION_FAILED,
         "Error in ki_inet_addr due to invalid destination IP Address []"},
        {"router address not a dotted quad", {{"HOST_MACHINE_IP", "localhost"}}, GATEWAY_REQUEST, nullptr,
         HOST_CONNECTION_FAILED, "Error in ki_inet_addr due to invalid destination IP Address [localhost]"},
        {"WAN address not a dotted quad", {{"MACHINE_WAN_IP", "999.0.0.1"}}, GATEWAY_REQUEST, nullptr,
         HOST_CONNECTION_FAILED, "Error in ki_inet_addr due to invalid source IP Address [999.0.0.1]"},
        {"WAN address not on this machine", {{"MACHINE_WAN_IP", "192.0.2.1"}}, GATEWAY_REQUEST, nullptr,
         HOST_CONNECTION_FAILED, "Error while binding to Source IP Address [192.0.2.1]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a rig with only its own configuration entries changed.
        HostLinkRig rig(c.config);
        // Gives the rig a host address as if learnt from the router, on the closed port; a box
        // sign-on connects to this address.
        if (c.learnt_address != nullptr) rig.learn_host_address(closed_port, c.learnt_address);
        message_struct *request = frame_message(40, c.tag, -1, 0, 0x40);
        // The sequence number shows whether the message sent back is the request itself.
        request->sequence_number = 77;
        rig.to_send_queue(request);
        message_struct *failed = rig.pass_until_message(Q::Q14, c.notification);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->reason_code, REASON_HOST_CONNECT_FAILED);
        EXPECT_EQ(failed->link_index, 0);
        // HOST_CONNECTION_FAILED means the connect never started; otherwise it was announced with
        // handle 1 and then lost.
        if (c.notification == HOST_CONNECTION_FAILED) {
            // The request itself comes back, and no connect was announced.
            EXPECT_EQ(failed->sequence_number, 77u);
            EXPECT_EQ(tags_of(rig.seen()), std::vector<uint16_t>{HOST_CONNECTION_FAILED});
        } else {
            EXPECT_EQ(tags_of(rig.seen()), (std::vector<uint16_t>{HOST_CONNECTION_INITIATED, HOST_CONNECTION_LOST}));
            EXPECT_EQ(failed->th_nw_handle, 1);
        }
        // Whichever way it failed, the record ends with no socket and the link down.
        EXPECT_EQ(rig.link().connection_sockfd, -1);
        EXPECT_EQ(rig.link().link_status, TH_NW_LINK_DOWN);
        EXPECT_TRUE(logged_line_starting(rig.log_messages(), c.log_start));
    }
}

struct time_out_case {
    uint16_t tag;
    bool timed_out;
};

// A listener whose accept queue is full drops further connection requests, so a connect to it
// stays in progress. Only a box sign-on connect is timed out here (1000 ms on a lease line).
TEST_F(HostLink, BoxSignOnConnectTimesOutRouterConnectIsLeftToTheBoxController) {
    // The same kind of full listener in both cases; only the tag decides whether a time-out
    // applies.
    for (const auto &c : {time_out_case{BOX_LOGON_REQUEST, true}, time_out_case{GATEWAY_REQUEST, false}}) {
        SCOPED_TRACE(message_tag_name(c.tag));
        Listener full(0);
        // This connection fills the listener's accept queue, so the rig's connect that follows
        // stays in progress.
        const int filler = connect_to(full.port());
        HostLinkRig rig({{"HOST_PORT_NUMBER", port_text(full)}});
        // A box sign-on connects to the learnt host address, so that is pointed at the full
        // listener too.
        if (c.tag == BOX_LOGON_REQUEST) rig.learn_host_address(full.port());
        rig.to_send_queue(frame_message(40, c.tag, -1, 0));
        ASSERT_NE(rig.pass_until_message(Q::Q14, HOST_CONNECTION_INITIATED), nullptr);
        const auto started = std::chrono::steady_clock::now();

        // 5 s leaves room for the 1000 ms time-out; 1500 ms is long enough that a time-out, had
        // there been one, would have shown.
        message_struct *lost = rig.pass_until_message(Q::Q14, HOST_CONNECTION_LOST, c.timed_out ? 5s : 1500ms);
        if (c.timed_out) {
            ASSERT_NE(lost, nullptr);
            // The bound allows 50 ms of slack below the 1000 ms time-out.
            EXPECT_GE(std::chrono::steady_clock::now() - started, 950ms);
            EXPECT_EQ(lost->reason_code, REASON_HOST_CONNECT_FAILED);
            EXPECT_EQ(lost->th_nw_handle, 1);
            EXPECT_EQ(rig.link().connection_sockfd, -1);
            EXPECT_EQ(rig.link().handle, -1);
        } else {
            EXPECT_EQ(lost, nullptr);
            // The router connect is still pending and no lost report was made.
            EXPECT_EQ(rig.link().link_status, TH_NW_LINK_CONNECTING);
        }
        close(filler);
    }
}

TEST_F(HostLink, IdleLinkAsksTheHostSessionForOneHeartBeatAtATime) {
    Listener router;
    // The interval is in milliseconds, so the first heart beat request is due after about 300 ms
    // of idle link.
    HostLinkRig rig({{"HOST_PORT_NUMBER", port_text(router)}, {"HEART_BEAT_TIME_INTERVAL", "300"}});
    const int peer = rig.connect_link(router, GATEWAY_REQUEST);
    const auto sent = std::chrono::steady_clock::now();

    message_struct *request = rig.pass_until_message(Q::Q18, GENERATE_HEART_BEAT_MESSAGE);
    ASSERT_NE(request, nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 250ms);
    EXPECT_EQ(request->link_index, 0);
    EXPECT_EQ(request->th_nw_handle, 1);
    // Semaphore 0 is posted with the request on queue 18.
    EXPECT_TRUE(semaphore_posted(rig.semaphore(0)));

    // Asked once until a heart beat has gone out.
    rig.forget_seen();
    // For 700 ms, more than twice the interval, no second request comes while the first is
    // unanswered.
    EXPECT_EQ(rig.pass_until_message(Q::Q18, GENERATE_HEART_BEAT_MESSAGE, 700ms), nullptr);

    // Writing this heart beat frame clears heart_beat_requested, which lets the idle timer ask
    // again.
    rig.to_send_queue(frame_message(24, HEART_BEAT_MESSAGE, 1, 0, 0x90));
    ASSERT_TRUE(rig.pass_until([&] { return rig.link().heart_beat_requested == 0; }));
    EXPECT_EQ(read_available(peer), frame_bytes(24, 0x90));
    EXPECT_NE(rig.pass_until_message(Q::Q18, GENERATE_HEART_BEAT_MESSAGE), nullptr);
    close(peer);
}

// Reads what the host-link side wrote to the client side's invitation pipe.
std::string invitation_bytes(int pipe_read) {
    // Reads one byte at a time until read stops returning one; the empty result expected below
    // relies on the read end not blocking.
    std::string bytes;
    char byte;
    while (read(pipe_read, &byte, 1) == 1) bytes += byte;
    return bytes;
}

TEST_F(HostLink, InvitationsStopAtTheUpperThresholdAndResumeAtTheLower) {
    Listener router;
    // An upper threshold of 3 and a lower of 1 pending frames switch invitations off and on.
    HostLinkRig rig({{"HOST_PORT_NUMBER", port_text(router)},
                     {"TRIMMED_MESG_UPPER_THRESHOLD", "3"},
                     {"TRIMMED_MESG_LOWER_THRESHOLD", "1"}});
    // With rate count 1 only one batch goes each second, so frames stay pending long enough to
    // cross the thresholds.
    rig.rate_count() = 1;
    const int peer = rig.connect_link(router, GATEWAY_REQUEST);
    // Once connected with an empty queue invitations are allowed, and one 'c' goes to the client
    // side's pipe.
    ASSERT_TRUE(rig.pass_until([&] { return rig.invitations().load() == 1; }));
    EXPECT_EQ(invitation_bytes(rig.invitation_pipe_read()), "c");

    // Fifteen queued: off; the first batch of the second leaves five, still at the threshold.
    for (int i = 0; i < 15; ++i) rig.to_send_queue(frame_message(30, NORMAL_MESSAGE, 1, 1));
    // The upper-threshold check sees all 15 pending, as the log line below records, before the
    // batch of ten goes.
    ASSERT_EQ(rig.pass(), KI_SUCCESS);
    EXPECT_EQ(rig.invitations().load(), 0);
    EXPECT_EQ(queue_getcount(rig.link().pending_queue), 5u);
    // A second pass in the same second sends nothing, so five stay and no byte is written.
    ASSERT_EQ(rig.pass(), KI_SUCCESS);
    EXPECT_EQ(rig.invitations().load(), 0);
    EXPECT_EQ(invitation_bytes(rig.invitation_pipe_read()), "");

    // Next second the rest goes: on again, with one byte for the client side.
    next_rate_second();
    // With the last five gone the count, 0, is at or below the lower threshold of 1, so
    // invitations come back on.
    ASSERT_EQ(rig.pass(), KI_SUCCESS);
    EXPECT_EQ(queue_getcount(rig.link().pending_queue), 0u);
    EXPECT_EQ(rig.invitations().load(), 1);
    EXPECT_EQ(invitation_bytes(rig.invitation_pipe_read()), "c");
    EXPECT_EQ(split_frames(read_available(peer)).size(), 15u);

    // No rate count, no invitations, however short the queue.
    rig.rate_count() = 0;
    // A rate count of 0 turns invitations off even with nothing pending; 1 turns them on again.
    ASSERT_EQ(rig.pass(), KI_SUCCESS);
    EXPECT_EQ(rig.invitations().load(), 0);
    rig.rate_count() = 1;
    ASSERT_EQ(rig.pass(), KI_SUCCESS);
    EXPECT_EQ(rig.invitations().load(), 1);
    EXPECT_EQ(invitation_bytes(rig.invitation_pipe_read()), "c");
    close(peer);

    const auto lines = rig.log_messages();
    EXPECT_TRUE(contains(lines, "Setting allow_invitation_flag  to FALSE of link index [0] as pending message count "
                                "[15] reached upper threshold [3]"));
    // The first expected line has two spaces after the flag name; it must match the log exactly.
    EXPECT_TRUE(contains(lines, "Setting allow_invitation_flag to FALSE of link index [0] as rate control count is [0]"));
}

// At the stop the thread ends only once the host has what it was given: frames the rate rule
// holds back keep it running into the next second, and it ends once they have gone.
TEST_F(HostLink, AtTheStopItEndsOnlyOnceItsFramesHaveGoneToTheHost) {
    Listener router;
    HostLinkRig rig({{"HOST_PORT_NUMBER", port_text(router)}});
    rig.rate_count() = 1;
    const int peer = rig.connect_link(router, GATEWAY_REQUEST);
    // Every slot gets a queue of its own except the host send queue, which is the rig's, so the
    // drain watches the queue the thread reads.
    shared_queue_struct *queues[ZEM_SHARED_QUEUE_COUNT] = {};
    for (auto &queue : queues) queue = shared_queue_create(0);
    // The queue made for that slot is destroyed before the rig's takes its place, and the final
    // loop skips that slot since the rig still owns it.
    shared_queue_destroy(queues[QUEUE_HOST_SEND_VALIDATOR_TO_HOST_NW]);
    queues[QUEUE_HOST_SEND_VALIDATOR_TO_HOST_NW] = rig.args()->send_queue;
    zem_stop_drain_struct drain{};
    zem_stop_drain_init(&drain, queues, nullptr, nullptr, nullptr);
    // Marking the send validator ended leaves the host-link thread, named by its index below, as
    // the stage being drained.
    drain.ended[TH_SEND_VALIDATOR_THREAD_INDEX] = 1;
    rig.args()->drain_stage = {&drain, TH_NW_HANDLER_THREAD_INDEX};

    for (int i = 0; i < 15; ++i) rig.to_send_queue(frame_message(30, NORMAL_MESSAGE, 1, 1));
    // The stop is raised with 15 frames queued and rate count 1.
    rig.reset_flag() = 1;
    ASSERT_EQ(rig.pass(), KI_SUCCESS);  // one batch goes; five wait for the next second
    EXPECT_EQ(queue_getcount(rig.link().pending_queue), 5u);
    // A second pass in the same second sends nothing, and the thread does not end with frames
    // held.
    EXPECT_EQ(rig.pass(), KI_SUCCESS);
    next_rate_second();
    // Then it waits for the host's answers until the host has been quiet for a while.
    int status = KI_SUCCESS;
    // Passes until the thread reports something other than KI_SUCCESS, with 10 s as an upper
    // bound.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (status == KI_SUCCESS && std::chrono::steady_clock::now() < limit) status = rig.pass();
    EXPECT_EQ(status, KI_EXITED);
    EXPECT_EQ(queue_getcount(rig.link().pending_queue), 0u);
    // All 15 frames reached the router before the thread ended.
    EXPECT_EQ(split_frames(read_available(peer)).size(), 15u);
    close(peer);
    for (int i = 0; i < ZEM_SHARED_QUEUE_COUNT; ++i)
        if (i != QUEUE_HOST_SEND_VALIDATOR_TO_HOST_NW) shared_queue_destroy(queues[i]);
}

// A host that has stopped reading holds the thread at the stop: what it has not taken is counted
// in frames, those not yet written and those written but not acknowledged, which add up to what
// the host lacks; once it reads again it gets every frame and the thread ends.
TEST_F(HostLink, AtTheStopAHostThatTakesNothingHoldsItAndWhatItLacksIsCountedInFrames) {
    Listener router;
    const int small = 4096;
    // Set on the listening socket, so the accepted connection inherits the small receive buffer
    // and the host's window fills early.
    setsockopt(router.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    HostLinkRig rig({{"HOST_PORT_NUMBER", port_text(router)}});
    // SHRT_MAX keeps the rate rule from holding anything back.
    rig.rate_count() = SHRT_MAX;
    const int peer = rig.connect_link(router, GATEWAY_REQUEST);
    const int send_buffer = 65536;  // so that the link's own buffer fills too
    setsockopt(rig.link().connection_sockfd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    shared_queue_struct *queues[ZEM_SHARED_QUEUE_COUNT] = {};
    for (auto &queue : queues) queue = shared_queue_create(0);
    shared_queue_destroy(queues[QUEUE_HOST_SEND_VALIDATOR_TO_HOST_NW]);
    queues[QUEUE_HOST_SEND_VALIDATOR_TO_HOST_NW] = rig.args()->send_queue;
    zem_stop_drain_struct drain{};
    zem_stop_drain_init(&drain, queues, nullptr, nullptr, nullptr);
    drain.ended[TH_SEND_VALIDATOR_THREAD_INDEX] = 1;
    rig.args()->drain_stage = {&drain, TH_NW_HANDLER_THREAD_INDEX};

    constexpr uint32_t FRAMES = 600;
    constexpr uint16_t LENGTH = 1000;
    // 600 frames of 1000 bytes are far more than both buffers can hold, so some stay unwritten.
    for (uint32_t i = 0; i < FRAMES; ++i) rig.to_send_queue(frame_message(LENGTH, NORMAL_MESSAGE, 1, 1));
    rig.reset_flag() = 1;
    // Passes until nothing more goes: the host's window and the link's send buffer are full.
    th_nw_on_the_way_struct before{}, after = th_nw_info_on_the_way(rig.info());
    // Five passes at a time until neither count changes, meaning nothing more can move while the
    // host does not read.
    do {
        before = after;
        for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.pass(), KI_SUCCESS);
        after = th_nw_info_on_the_way(rig.info());
    } while (after.unwritten != before.unwritten || after.untaken != before.untaken);
    EXPECT_GT(after.unwritten, 0u);
    EXPECT_GT(after.untaken, 0u);
    // The host's end holds what it acknowledged; the rest of what was written is untaken.
    int acknowledged = 0;
    // FIONREAD gives the bytes waiting unread at the host's end: its system took and acknowledged
    // them.
    ASSERT_EQ(ioctl(peer, FIONREAD, &acknowledged), 0);
    const uint32_t written = FRAMES - after.unwritten;
    // Example: with 300 frames written and 150500 bytes held at the host, 150500 / 1000 is 150
    // whole frames taken, so 150 are untaken, the one partly held counting as untaken.
    EXPECT_EQ(after.untaken, written - static_cast<uint32_t>(acknowledged) / LENGTH);

    std::vector<uint8_t> bytes;
    int status = KI_SUCCESS;
    const auto limit = std::chrono::steady_clock::now() + 10s;
    // Now the host reads: each pass is followed by a read of whatever arrives within 1 ms, until
    // the thread exits.
    while (status == KI_SUCCESS && std::chrono::steady_clock::now() < limit) {
        status = rig.pass();
        const auto more = read_available(peer, 1ms);
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    EXPECT_EQ(status, KI_EXITED);
    const auto more = read_available(peer);
    bytes.insert(bytes.end(), more.begin(), more.end());
    // Every frame arrives once, none lost or repeated at the stop.
    EXPECT_EQ(split_frames(bytes).size(), FRAMES);
    close(peer);
    for (int i = 0; i < ZEM_SHARED_QUEUE_COUNT; ++i)
        if (i != QUEUE_HOST_SEND_VALIDATOR_TO_HOST_NW) shared_queue_destroy(queues[i]);
}

// Frames on a link that is not up hold nothing: they cannot reach the host.
TEST_F(HostLink, FramesOnALinkThatIsNotUpAreNotOnTheirWay) {
    HostLinkRig rig;
    th_nw_handle_struct &link = rig.link();
    // Three frames put straight on the record's pending queue under handle 7, with no connection
    // behind them.
    for (int i = 0; i < 3; ++i) queue_append(link.pending_queue, frame_message(30, NORMAL_MESSAGE, 7, 1));
    link.handle = 7;
    // Down or connecting, the frames count neither as unwritten nor as untaken, and the link is
    // not counted as connected.
    for (int16_t status : {TH_NW_LINK_DOWN, TH_NW_LINK_CONNECTING}) {
        link.link_status = status;
        const th_nw_on_the_way_struct way = th_nw_info_on_the_way(rig.info());
        EXPECT_EQ(way.unwritten, 0u) << status;
        EXPECT_EQ(way.untaken, 0u) << status;
    }
    EXPECT_EQ(th_nw_info_connected_links(rig.info()), 0u);
    // Only the connected status makes the same three frames count as unwritten.
    link.link_status = TH_NW_LINK_CONNECTED;
    EXPECT_EQ(th_nw_info_on_the_way(rig.info()).unwritten, 3u);
    EXPECT_EQ(th_nw_info_connected_links(rig.info()), 1u);
    // The record is put back to down with no handle before the rig goes away.
    link.link_status = TH_NW_LINK_DOWN;
    link.handle = -1;
}

// One control or send-queue tag and what each queue should show after it.
struct control_case {
    const char *name;
    bool to_control_queue;  // queue 16, else queue 11
    uint16_t tag;
    bool closes_link;
    uint16_t up_tag;      // on queue 12, 0 for none
    uint16_t box_tag;     // on queue 14, 0 for none
    bool console_event;   // VESK_MESSAGE on queue 19
};

// Starting a box logoff or session recovery comes on queue 16 and goes up on queue 12 as the flush
// tag; drops come on queue 11 and only close the link; flushes coming back on queue 11 become
// RECVD_ tags on queue 14; only the logoff start and the session drop reach the console.
TEST_F(HostLink, FlushAndDropTagsCloseTheLinkAndTravelOn) {
    const control_case cases[] = {
        {"box logoff starts", true, INITIATE_BOX_LOGOFF_FLUSH, true, BOX_LOGOFF_FLUSH, 0, true},
        {"session recovery starts", true, INITIATE_SESSION_RECOVERY_FLUSH, true, SESSION_RECOVERY_FLUSH, 0, false},
        {"session recovered", true, INITIATE_SESSION_RECOVERED_FLUSH, false, SESSION_RECOVERED_FLUSH, 0, false},
        {"session dropped", false, DROP_HOST_SESSION, true, 0, 0, true},
        {"connection dropped", false, DROP_HOST_CONNECTION, true, 0, 0, false},
        {"box logoff back", false, BOX_LOGOFF_FLUSH, false, 0, RECVD_BOX_LOGOFF_FLUSH, false},
        {"session recovery back", false, SESSION_RECOVERY_FLUSH, false, 0, RECVD_SESSION_RECOVERY_FLUSH, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Listener router;
        HostLinkRig rig({{"HOST_PORT_NUMBER", port_text(router)}});
        const int peer = rig.connect_link(router, GATEWAY_REQUEST);
        // The connect's own reports on queues 14 and 17 are cleared, so only what the tag causes
        // is left.
        rig.take(Q::Q14);
        rig.take(Q::Q17);

        // A message with no data: its tag, link index and handle are all it carries.
        message_struct *m = message_create(0, c.tag);
        m->link_index = 0;
        m->th_nw_handle = 1;
        m->reason_code = REASON_BOX_LOGGED_OFF_BY_HOST;
        c.to_control_queue ? rig.to_control_queue(m) : rig.to_send_queue(m);
        for (int i = 0; i < 2; ++i) ASSERT_EQ(rig.pass(), KI_SUCCESS);

        // Only the tags that close the link leave the record without a socket; the peer then sees
        // the close.
        EXPECT_EQ(rig.link().connection_sockfd == -1, c.closes_link);
        if (c.closes_link) {
            EXPECT_TRUE(peer_sees_close(peer));
        }
        const auto up = rig.take(Q::Q12);
        EXPECT_EQ(tags_of(up), c.up_tag ? std::vector<uint16_t>{c.up_tag} : std::vector<uint16_t>{});
        const auto box = rig.take(Q::Q14);
        EXPECT_EQ(tags_of(box), c.box_tag ? std::vector<uint16_t>{c.box_tag} : std::vector<uint16_t>{});
        const auto console = rig.take(Q::Q19);
        ASSERT_EQ(console.size(), c.console_event ? 1u : 0u);
        if (c.console_event) {
            EXPECT_EQ(console[0]->tag, VESK_MESSAGE);
            EXPECT_EQ(console[0]->user_id, -1);
            EXPECT_EQ(console[0]->reason_code, REASON_BOX_LOGGED_OFF_BY_HOST);
        }
        // Every message sent up or to the box controller carries the reason code of the message
        // that caused it.
        for (const auto *list : {&up, &box}) {
            for (const auto &out : *list) EXPECT_EQ(out->reason_code, REASON_BOX_LOGGED_OFF_BY_HOST);
        }
        close(peer);
    }
}

// Three messages the thread cannot act on: a tag it does not take on the send queue, a link index
// beyond the one client, and a control tag put on the send queue.
TEST_F(HostLink, UnknownTagsAndLinksAreDiscardedWithoutStopping) {
    HostLinkRig rig;
    message_struct *unknown = message_create(0, PULL_NOTIFICATION);
    rig.to_send_queue(unknown);
    message_struct *far = message_create(0, DROP_HOST_SESSION);
    far->link_index = 3;
    rig.to_control_queue(far);
    message_struct *wrong_queue = message_create(0, INITIATE_BOX_LOGOFF_FLUSH);
    rig.to_send_queue(wrong_queue);
    // The pass still succeeds and nothing reaches queues 12, 14 or 19; each message is only
    // logged.
    ASSERT_EQ(rig.pass(), KI_SUCCESS);
    for (auto name : {Q::Q12, Q::Q14, Q::Q19}) EXPECT_TRUE(rig.take(name).empty());
    const auto lines = rig.log_messages();
    EXPECT_TRUE(contains(lines, "Unexpected message received. Message tag [17]. Discarding message"));
    EXPECT_TRUE(contains(lines, "Unexpected message received. Message tag [24]. Discarding message"));
    EXPECT_TRUE(contains(lines, "Invalid link_index [3]. th_nw_info->nclients is [1]"));
}

TEST_F(HostLink, HandlesWrapAroundPastLiveConnections) {
    HostLinkRig rig;
    // The next handle to give is the largest int32_t while the link holds handle 1.
    rig.info()->next_handle = INT32_MAX;
    rig.link().handle = 1;
    int32_t handle = 0;
    th_nw_info_get_new_handle(rig.info(), &handle, rig.logger());
    EXPECT_EQ(handle, INT32_MAX);
    // After INT32_MAX the count wraps; 1 is held by a live link, so it is passed over and 2 is
    // given, with wrap_around_flag set.
    th_nw_info_get_new_handle(rig.info(), &handle, rig.logger());
    EXPECT_EQ(handle, 2);
    EXPECT_EQ(rig.info()->wrap_around_flag, 1);
    // The handle is given back so the rig's record is left without one.
    rig.link().handle = -1;
    EXPECT_TRUE(contains(rig.log_messages(), "Wrap_around occurred"));
}

// Configuration entries and the four settings expected from them.
struct setting_case {
    std::map<std::string, std::optional<std::string>> config;
    int32_t connect_timeout;
    uint32_t heart_beat_interval;
    int32_t upper;
    int32_t lower;
};

TEST_F(HostLink, SettingsFromTheConfiguration) {
    // Without a CONNECTION_TYPE entry, or with 0, the connect time-out is 1000 ms; 5 or a removed
    // entry give 2000. A heart beat interval of 0 or 65536 falls back to 30000, while 65537 gives
    // 1. A lower threshold not below the upper, or an upper of 0, gives 1 and 0; a negative lower
    // alone becomes 0.
    const setting_case cases[] = {
        {{{"CONNECTION_TYPE", "0"}}, 1000, 30000, 1, 0},
        {{{"CONNECTION_TYPE", "5"}}, 2000, 30000, 1, 0},
        {{{"CONNECTION_TYPE", std::nullopt}}, 2000, 30000, 1, 0},
        {{{"HEART_BEAT_TIME_INTERVAL", "0"}}, 1000, 30000, 1, 0},
        {{{"HEART_BEAT_TIME_INTERVAL", "65536"}}, 1000, 30000, 1, 0},
        {{{"HEART_BEAT_TIME_INTERVAL", "40000"}}, 1000, 40000, 1, 0},
        {{{"HEART_BEAT_TIME_INTERVAL", "65537"}}, 1000, 1, 1, 0},
        {{{"TRIMMED_MESG_UPPER_THRESHOLD", "100"}, {"TRIMMED_MESG_LOWER_THRESHOLD", "50"}}, 1000, 30000, 100, 50},
        {{{"TRIMMED_MESG_UPPER_THRESHOLD", "3"}, {"TRIMMED_MESG_LOWER_THRESHOLD", "3"}}, 1000, 30000, 1, 0},
        {{{"TRIMMED_MESG_UPPER_THRESHOLD", "0"}, {"TRIMMED_MESG_LOWER_THRESHOLD", "-2"}}, 1000, 30000, 1, 0},
        {{{"TRIMMED_MESG_UPPER_THRESHOLD", "5"}, {"TRIMMED_MESG_LOWER_THRESHOLD", "-2"}}, 1000, 30000, 5, 0},
    };
    for (const auto &c : cases) {
        // Names the case by its first entry only; a nullopt value shows as "(missing)".
        SCOPED_TRACE(c.config.begin()->first + "=" + c.config.begin()->second.value_or("(missing)"));
        HostLinkRig rig(c.config);
        EXPECT_EQ(rig.info()->connect_timeout, c.connect_timeout);
        EXPECT_EQ(rig.info()->heart_beat_interval, c.heart_beat_interval);
        EXPECT_EQ(rig.info()->upper_threshold, c.upper);
        EXPECT_EQ(rig.info()->lower_threshold, c.lower);
    }
}

}  // namespace
