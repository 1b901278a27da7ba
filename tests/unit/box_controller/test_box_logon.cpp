// Box logon started by a client: the full logon with its console events and the admission of
// every waiting client; the ways a logon ends early (refusals, lost connections, the reply
// time-out) with the rejection of the waiting clients; and no new logon until a client connects.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "box_test_support.h"

namespace {

using namespace box_test;

// Adds nothing to BoxBench; the separate name only groups these TEST_F cases.
class BoxLogon : public BoxBench {};

// Traces one logon from start to finish: clients that arrive mid-logon wait unanswered, then
// router, sign-on and parameter answers complete it. Each waiting side then gets exactly one
// accept, and later clients are accepted at once.
TEST_F(BoxLogon, FullLogonReportsItsEventsInOrderAndAdmitsEveryWaitingSide) {
    EXPECT_TRUE(all_outputs_empty()) << "nothing is sent before a client connects";
    start_logon();
    // A FIX client and a second trader workstation arrive while the logon runs: no answer yet,
    // no second router request.
    client_connects(FIX_CLIENT);
    client_connects();
    pass();
    EXPECT_EQ(shared_queue_getcount(shared_[Q15]), 0u);
    EXPECT_EQ(shared_queue_getcount(shared_[Q22]), 0u);
    EXPECT_NE(link0().link_inactivity_timer.load(), 0u);

    router_answers();
    // Result code 0 is an accepted sign-on; the early-end cases use nonzero codes such as 7 as
    // refusals.
    host_sends(sign_on_response(0), HOST_HANDLE);
    // The two values come back below: 50 becomes both the base rate and the rate count, and 30
    // becomes max_users_per_box.
    host_sends(box_parameters(50, 30), HOST_HANDLE);
    pass();

    // Q10 was not drained since the logon started, so exactly one router request and one sign-on
    // show that the clients arriving mid-logon triggered no extra request.
    EXPECT_EQ(tags_on(Q10), (std::vector<uint16_t>{GATEWAY_REQUEST, BOX_LOGON_REQUEST}));
    // Each console event is a box-level VESK_MESSAGE (user_id -1, link 0); only its reason code
    // varies, collected in arrival order.
    const auto events = taken(Q19);
    std::vector<uint16_t> reasons;
    for (const auto &event : events) {
        EXPECT_EQ(event->tag, VESK_MESSAGE);
        EXPECT_EQ(event->user_id, -1);
        EXPECT_EQ(event->link_index, 0);
        reasons.push_back(event->reason_code);
    }
    // The order follows the logon: parameters are expected once the sign-on is accepted, then
    // updated when they arrive, and only then is the box logged on.
    EXPECT_EQ(reasons, (std::vector<uint16_t>{REASON_BOX_PARAMETERS_EXPECTED, REASON_BOX_PARAMETERS_UPDATED,
                                              REASON_BOX_LOGGED_ON}));
    // One answer per waiting side.
    EXPECT_EQ(tags_on(Q15), (std::vector<uint16_t>{CONNECTION_ACCEPT}));
    EXPECT_EQ(tags_on(Q22), (std::vector<uint16_t>{CONNECTION_ACCEPT}));
    EXPECT_EQ(shared_queue_getcount(shared_[Q16]), 0u);

    // After logon the link uses the host connection, not the router's, and every per-logon wait is
    // cleared: both timers, the expected transcode and the pending-client count.
    box_comm_info_struct &box = link0();
    EXPECT_EQ(box.box_status.load(), BOX_STATUS_LOGGED_ON);
    EXPECT_EQ(box.session_status, BOX_SESSION_ESTABLISHED);
    EXPECT_EQ(box.link_active_flag.load(), 1);
    EXPECT_EQ(box.th_nw_handle.load(), HOST_HANDLE);
    EXPECT_EQ(box.link_inactivity_timer.load(), 0u);
    EXPECT_EQ(box.request_sent_timer, 0u);
    EXPECT_EQ(box.next_expected_transcode, BOX_NO_EXPECTED_TRANSCODE);
    EXPECT_EQ(base_rate_.load(), 50);
    EXPECT_EQ(rate_count(), 50);
    EXPECT_EQ(box.max_users_per_box.load(), 30);
    // Zero here means every client that waited during the logon has been answered.
    EXPECT_EQ(box_->incoming_client_response_pending, 0);

    // Clients that connect to a logged-on box are admitted at once, each on its own side.
    client_connects();
    client_connects(FIX_CLIENT);
    pass();
    EXPECT_EQ(tags_on(Q15), (std::vector<uint16_t>{CONNECTION_ACCEPT}));
    EXPECT_EQ(tags_on(Q22), (std::vector<uint16_t>{CONNECTION_ACCEPT}));
    // Admitting clients to a logged-on box sends nothing towards the host session.
    EXPECT_EQ(shared_queue_getcount(shared_[Q10]), 0u);
}

// A router answer on the logged-on box's connection still stores its host address in the link
// record, but it triggers no new sign-on; the following sign-on response is logged as a business
// error and dropped.
TEST_F(BoxLogon, LateRouterAnswerUpdatesTheHostAddressButStartsNoSignOn) {
    logon_and_clear();
    // The logged-on box's own connection carries a second router answer naming another host.
    host_sends(gr_response(0, BOX_ID, "10.9.9.9", 9900), HOST_HANDLE);
    host_sends(sign_on_response(0), HOST_HANDLE);
    pass();
    EXPECT_TRUE(all_outputs_empty());
    link_info_struct record{};
    // The address change is visible only in link 0's record in the shared link table, because
    // nothing is sent.
    ASSERT_EQ(user_link_info_get_link_info(links_, 0, &record, logger()), KI_SUCCESS);
    EXPECT_STREQ(record.host_ip_address, "10.9.9.9");
    EXPECT_EQ(link0().box_status.load(), BOX_STATUS_LOGGED_ON);
    EXPECT_TRUE(
        logged("Business Error", "Got Box_Sign_On_Response in status [2], over link [0]sequence number"));
}

// A router refusal on an established session is logged and discarded: status, connection, active
// flag and the rate count from the logon all stay as they were.
TEST_F(BoxLogon, LateRouterRefusalLeavesTheLoggedOnBoxAlone) {
    logon_and_clear();
    // A refusal from the router on the logged-on box's connection ends no logon: the session stays.
    host_sends(gr_response(16001), HOST_HANDLE);
    pass();
    EXPECT_TRUE(all_outputs_empty());
    EXPECT_EQ(link0().box_status.load(), BOX_STATUS_LOGGED_ON);
    EXPECT_EQ(link0().link_active_flag.load(), 1);
    EXPECT_EQ(link0().th_nw_handle.load(), HOST_HANDLE);
    EXPECT_EQ(rate_count(), 50);
    EXPECT_TRUE(
        logged("", "Received GR_RESPONSE when box is not logged off, hence discarding GR_RESPONSE message"));
}

// ---- A logon that ends early: logged off at once with the reason, waiting clients rejected.

struct early_end_case {
    // Printed by PrintTo and used as the generated test name, so it must be a valid identifier.
    const char *name;
    bool router_answered;  // the sign-on is out on the host connection
    // Runs on the bench after the router request, and the sign-on if any, have been drained from
    // Q10.
    std::function<void(BoxBench &)> event;
    // Expected both in the DROP_HOST_SESSION and in the link's reason_code.
    uint16_t reason;
    // Refusals carry the code from the answer, e.g. 5 from gr_response(5); relogon uses a fixed
    // value instead of its own code 4.
    int32_t extra_info;  // -1: none
    int32_t handle;      // of the DROP_HOST_SESSION
};

// Found by argument-dependent lookup, this lets gtest print a failing case by name instead of
// dumping the struct's bytes.
void PrintTo(const early_end_case &c, std::ostream *os) {
    *os << c.name;
}

// Adds the parameter interface, so GetParam returns the early_end_case being run.
class BoxLogonEnds : public BoxBench, public ::testing::WithParamInterface<early_end_case> {};

// Each early end must drop the host session exactly once and reject the waiting client. It must
// also log the link off with the cause and not retry until a new client connects, which then gets
// a fresh 10 s deadline.
TEST_P(BoxLogonEnds, DropsTheHostSessionRejectsTheClientsAndWaitsForTheNextClient) {
    const early_end_case &c = GetParam();
    start_logon();
    // Only cases that end on the host connection need the router's answer; a router refusal
    // arrives while the router request is still pending.
    if (c.router_answered)
        router_answers();
    // Drains the logon's own requests, so the drop is the only Q10 output checked below.
    taken(Q10);
    c.event(*this);
    pass();

    const auto to_host_session = taken(Q10);
    ASSERT_EQ(to_host_session.size(), 1u);
    const message_struct *drop = to_host_session[0].get();
    EXPECT_EQ(drop->tag, DROP_HOST_SESSION);
    EXPECT_EQ(drop->link_index, 0);
    EXPECT_EQ(drop->reason_code, c.reason);
    EXPECT_EQ(drop->extra_info, c.extra_info);
    // Names the connection the end came on: ROUTER_HANDLE for the router refusal, 7 for the failed
    // connect, HOST_HANDLE otherwise.
    EXPECT_EQ(drop->th_nw_handle, c.handle);
    EXPECT_EQ(tags_on(Q15), (std::vector<uint16_t>{NEW_CONNECTION_REJECT}));
    EXPECT_EQ(link0().box_status.load(), BOX_STATUS_LOGGED_OFF);
    EXPECT_EQ(link0().th_nw_handle.load(), BOX_NO_CONNECTION);
    EXPECT_EQ(link0().link_active_flag.load(), 0);
    EXPECT_EQ(link0().reason_code, c.reason);

    // No new logon until a client connects; the next logon has its own 10 seconds.
    EXPECT_TRUE(idle(2000).empty());
    EXPECT_TRUE(all_outputs_empty());
    // The new deadline counts from this client's arrival, not from the first logon's START_TICK.
    const uint32_t again = now.load();
    client_connects();
    pass();
    EXPECT_EQ(tags_on(Q10), (std::vector<uint16_t>{GATEWAY_REQUEST}));
    EXPECT_EQ(link0().box_status.load(), BOX_STATUS_LOGON_IN_PROGRESS);
    // The new router connection gets a different handle from the one the earlier logon used.
    notify(HOST_CONNECTION_INITIATED, ROUTER_HANDLE + 10);
    pass();
    // The limit is strictly more than 10000: if again were 20000, nothing is sent at 30000 and the
    // drop comes at 30001.
    pass_at(again + 10000);
    EXPECT_EQ(shared_queue_getcount(shared_[Q10]), 0u);
    pass_at(again + 10001);
    EXPECT_EQ(reasons_on(Q10), (std::vector<uint16_t>{REASON_BOX_LOGON_RESPONSE_MISSING}));
}

// The name generator turns each case's name into its test name, e.g.
// Cases/BoxLogonEnds.router_refuses/...
INSTANTIATE_TEST_SUITE_P(
    Cases, BoxLogonEnds,
    ::testing::Values(
        early_end_case{"router_refuses", false,
                       [](BoxBench &b) { b.host_sends(gr_response(5), ROUTER_HANDLE); },
                       REASON_BOX_LOGIN_FAILED, 5, ROUTER_HANDLE},
        early_end_case{"host_refuses_sign_on", true,
                       [](BoxBench &b) { b.host_sends(sign_on_response(7), HOST_HANDLE); },
                       REASON_BOX_LOGIN_FAILED, 7, HOST_HANDLE},
        early_end_case{"host_signs_off", true,
                       [](BoxBench &b) { b.host_sends(sign_off_response(9), HOST_HANDLE); },
                       REASON_BOX_LOGGED_OFF_BY_HOST, -1, HOST_HANDLE},
        early_end_case{"relogon_response", true,
                       [](BoxBench &b) { b.host_sends(relogon_response(4), HOST_HANDLE); },
                       REASON_BOX_LOGIN_FAILED, BOX_RELOGON_REFUSED_EXTRA_INFO, HOST_HANDLE},
        early_end_case{
            "host_connection_lost", true,
            [](BoxBench &b) { b.notify(HOST_CONNECTION_LOST, HOST_HANDLE, REASON_HOST_DISCONNECTED); },
            REASON_HOST_DISCONNECTED, -1, HOST_HANDLE},
        early_end_case{"host_connect_failed", true,
                       [](BoxBench &b) { b.notify(HOST_CONNECTION_FAILED, 7, REASON_HOST_CONNECT_FAILED); },
                       REASON_HOST_CONNECT_FAILED, -1, 7}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The reply time-out: the whole logon must end within 10 s of its first connection.

struct time_out_case {
    const char *name;
    std::function<void(BoxBench &)> during_logon;  // at START_TICK + 3000
    uint16_t reason;
    // ROUTER_HANDLE while the router has not accepted, HOST_HANDLE once the logon has moved to the
    // host connection.
    int32_t handle;
    const char *log_part;  // a line the discarded answer leaves, or null
};

// Same role as the PrintTo for early_end_case: failures show the case name.
void PrintTo(const time_out_case &c, std::ostream *os) {
    *os << c.name;
}

// Parameterized fixture whose GetParam returns the time_out_case.
class BoxLogonTimesOut : public BoxBench, public ::testing::WithParamInterface<time_out_case> {};

// Moves the clock 3 s in before the case's messages, yet the deadline stays START_TICK + 10000.
// Answers that do not complete the logon, or are discarded, do not restart the clock.
TEST_P(BoxLogonTimesOut, EndsTenSecondsAfterTheFirstConnection) {
    const time_out_case &c = GetParam();
    start_logon();  // the router connection starts the timer at START_TICK
    now = START_TICK + 3000;
    c.during_logon(*this);
    pass();
    // Drains what the case's messages produced, so only the time-out's own output is checked.
    taken(Q10);
    taken(Q19);

    // Exactly 10000 ticks after the first connection is still inside the limit; one tick later the
    // logon ends.
    pass_at(START_TICK + 10000);
    EXPECT_TRUE(all_outputs_empty());
    pass_at(START_TICK + 10001);
    const auto to_host_session = taken(Q10);
    ASSERT_EQ(to_host_session.size(), 1u);
    EXPECT_EQ(to_host_session[0]->tag, DROP_HOST_SESSION);
    EXPECT_EQ(to_host_session[0]->reason_code, c.reason);
    EXPECT_EQ(to_host_session[0]->th_nw_handle, c.handle);
    EXPECT_EQ(tags_on(Q15), (std::vector<uint16_t>{NEW_CONNECTION_REJECT}));
    EXPECT_EQ(link0().box_status.load(), BOX_STATUS_LOGGED_OFF);
    if (c.log_part != nullptr) {
        EXPECT_TRUE(logged("Business Error", c.log_part)) << c.log_part;
    }
}

// Leaves the logon waiting only for box parameters: the router answer is processed before the host
// connection is announced and the sign-on is accepted.
void router_and_sign_on_answered(BoxBench &b) {
    b.host_sends(gr_response(0), ROUTER_HANDLE);
    b.pass();
    b.notify(HOST_CONNECTION_INITIATED, HOST_HANDLE);
    b.host_sends(sign_on_response(0), HOST_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoxLogonTimesOut,
    ::testing::Values(
        time_out_case{"router_silent", [](BoxBench &) {}, REASON_BOX_LOGON_RESPONSE_MISSING, ROUTER_HANDLE,
                      nullptr},
        time_out_case{"router_answers_another_box",
                      [](BoxBench &b) { b.host_sends(gr_response(0, BOX_ID + 1), ROUTER_HANDLE); },
                      REASON_BOX_LOGON_RESPONSE_MISSING, ROUTER_HANDLE,
                      "Box_id mismatch for link [0] in Box Module [17] and GR response message [18]"},
        time_out_case{"router_answer_on_a_stale_connection",
                      [](BoxBench &b) { b.host_sends(gr_response(0), ROUTER_HANDLE + 10); },
                      REASON_BOX_LOGON_RESPONSE_MISSING, ROUTER_HANDLE,
                      "Th_nw_handle for link [0] in module [1] and in GR response message [11] do not match"},
        time_out_case{"sign_on_unanswered",
                      [](BoxBench &b) {
                          // Same steps as router_and_sign_on_answered without the sign-on answer,
                          // so the logon waits on the host's reply.
                          b.host_sends(gr_response(0), ROUTER_HANDLE);
                          b.pass();
                          b.notify(HOST_CONNECTION_INITIATED, HOST_HANDLE);
                      },
                      REASON_BOX_LOGON_RESPONSE_MISSING, HOST_HANDLE, nullptr},
        time_out_case{"parameters_missing", router_and_sign_on_answered, REASON_BOX_PARAMETERS_FAILED,
                      HOST_HANDLE, nullptr},
        time_out_case{"parameters_refused",
                      [](BoxBench &b) {
                          router_and_sign_on_answered(b);
                          // A base rate of 0 fails validation; the refused parameters do not end
                          // the logon at once, only the deadline does, with the parameters reason.
                          b.host_sends(box_parameters(0, 30), HOST_HANDLE);
                      },
                      REASON_BOX_PARAMETERS_FAILED, HOST_HANDLE,
                      "Validation failed for BOX_PARAMETERS_OUT message"},
        time_out_case{"more_users_than_clients",
                      [](BoxBench &b) {
                          router_and_sign_on_answered(b);
                          // One more user than MAX_CLIENTS fails the same validation as a zero
                          // rate.
                          b.host_sends(box_parameters(50, MAX_CLIENTS + 1), HOST_HANDLE);
                      },
                      REASON_BOX_PARAMETERS_FAILED, HOST_HANDLE,
                      "Validation failed for BOX_PARAMETERS_OUT message"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
