// A logged-on box: rate control with its keep-alives, box parameter updates, the host's
// sign-off, failures of the host link ending in the box logoff flush, and the checks that
// discard short, stale or foreign box messages.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "box_test_support.h"

namespace {

using namespace box_test;

// Adds nothing to BoxBench; it only groups the logged-on session tests under one suite name.
class BoxSession : public BoxBench {};

// A zero rate reports system-not-ready on Q19 and sets the rate count to 0. Keep-alives then go to
// Q10 once per interval, and only after the interval has fully passed. A later positive rate
// reports system-ready and stops them.
TEST_F(BoxSession, RateZeroSendsKeepAlivesUntilTheHostAllowsTrafficAgain) {
    logon_and_clear();
    host_sends(rate_control_update(0), HOST_HANDLE);
    pass();
    EXPECT_EQ(reasons_on(Q19), (std::vector<uint16_t>{REASON_SYSTEM_NOT_READY}));
    EXPECT_EQ(rate_count(), 0);
    // Every keep-alive time below is measured from this moment.
    const uint32_t zero_at = now.load();

    // At exactly one interval nothing is sent, so the first beat needs the interval exceeded by at
    // least one tick.
    pass_at(zero_at + HEART_BEAT_INTERVAL);
    EXPECT_EQ(shared_queue_getcount(shared_[Q10]), 0u);
    pass_at(zero_at + HEART_BEAT_INTERVAL + 1);
    auto beats = taken(Q10);
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0]->tag, NORMAL_MESSAGE);
    EXPECT_EQ(beats[0]->transcode, RATE_CONTROL_HEART_BEAT_TRANSCODE);
    EXPECT_EQ(beats[0]->link_index, 0);
    // The keep-alive goes out on link 0 as a normal message with this exact four-byte body.
    EXPECT_EQ(body_of(beats[0].get()), (std::vector<uint8_t>{0x59, 0xDC, 0, 0}));
    // The second beat is timed from the first one, sent at zero_at + interval + 1, so at zero_at +
    // 2 intervals + 1 it is still due.
    pass_at(zero_at + 2 * HEART_BEAT_INTERVAL + 1);
    EXPECT_EQ(shared_queue_getcount(shared_[Q10]), 0u) << "the next one only an interval after the last";
    pass_at(zero_at + 2 * HEART_BEAT_INTERVAL + 2);
    EXPECT_EQ(tags_on(Q10), (std::vector<uint16_t>{NORMAL_MESSAGE}));

    host_sends(rate_control_update(100), HOST_HANDLE);
    pass();
    EXPECT_EQ(reasons_on(Q19), (std::vector<uint16_t>{REASON_SYSTEM_READY}));
    // 100% of the base rate 50 gives 50.
    EXPECT_EQ(rate_count(), 50);
    // Three quiet intervals produce nothing, so a positive rate cancels the keep-alives.
    EXPECT_TRUE(idle(3 * HEART_BEAT_INTERVAL).empty());

    // A second positive update reports nothing; 40% of the base rate 50 is 20; negative is refused.
    host_sends(rate_control_update(100), HOST_HANDLE);
    host_sends(rate_control_update(40), HOST_HANDLE);
    host_sends(rate_control_update(-5), HOST_HANDLE);
    pass();
    EXPECT_TRUE(all_outputs_empty());
    EXPECT_EQ(rate_count(), 20);
    // The refused -5 leaves the percentage at the 40 of the previous update.
    EXPECT_EQ(link0().rate_control_per, 40);
    // The expected text must match the logged string exactly, spelling included.
    EXPECT_TRUE(logged("Business Error", "rate control percenetage [-5]%"));
}

// Keep-alives armed by a zero rate must not survive a sign-off and the logoff flush that follows.
// A fresh logon comes back at full rate, and three idle intervals produce no beat.
TEST_F(BoxSession, KeepAlivesDoNotOutliveTheLogoff) {
    logon_and_clear();
    host_sends(rate_control_update(0), HOST_HANDLE);
    host_sends(sign_off_response(0), HOST_HANDLE);
    pass();
    // Delivering the logoff flush completes the logoff, so the box can log on again.
    notify(RECVD_BOX_LOGOFF_FLUSH, HOST_HANDLE);
    pass();
    logon_and_clear();
    EXPECT_EQ(rate_count(), 50);
    EXPECT_TRUE(idle(3 * HEART_BEAT_INTERVAL).empty());
}

// One box-parameters update: the values sent, the reason expected on Q19, and the base rate and
// user limit expected afterwards.
struct parameters_step {
    int base_rate;
    int max_users;
    uint16_t reason;
    int16_t base_after;
    int16_t max_users_after;
};

// The steps run in order, each starting from the state the previous one left. In the fourth step
// 20 users is refused because 38, taken in the third step, is the current limit.
TEST_F(BoxSession, BoxParametersUpdateWhileLoggedOn) {
    logon_and_clear();  // base 50, 30 users
    const parameters_step steps[] = {
        {80, 35, REASON_BOX_PARAMETERS_UPDATED, 80, 35},
        {0, 20, REASON_BOX_PARAMETERS_FAILED, 80, 35},                 // both refused
        {0, 38, REASON_BOX_PARAMETERS_UPDATED, 80, 38},                // users taken, base refused
        {60, 20, REASON_BOX_PARAMETERS_UPDATED, 60, 38},               // fewer users than before refused
        {70, MAX_CLIENTS + 1, REASON_BOX_PARAMETERS_UPDATED, 70, 38},  // more users than clients refused
    };
    for (const auto &step : steps) {
        // Failures are labelled as "base/users", for example "0/38".
        SCOPED_TRACE(std::to_string(step.base_rate) + "/" + std::to_string(step.max_users));
        host_sends(box_parameters(step.base_rate, step.max_users), HOST_HANDLE);
        pass();
        EXPECT_EQ(reasons_on(Q19), (std::vector<uint16_t>{step.reason}));
        EXPECT_EQ(base_rate_.load(), step.base_after);
        // The rate count equals the base rate because the percentage stays at 100.
        EXPECT_EQ(rate_count(), step.base_after);  // rate_control_per 100
        EXPECT_EQ(link0().max_users_per_box.load(), step.max_users_after);
    }
    // After the last step the base rate is 70, and 40% of 70 is 28.
    host_sends(rate_control_update(40), HOST_HANDLE);
    pass();
    EXPECT_EQ(rate_count(), 28);
}

// A sign-off response with extra info 9 sends one INITIATE_BOX_LOGOFF_FLUSH to Q16 carrying the
// by-host reason, the 9 and the host handle. It also puts the box into logoff-in-progress with the
// link inactive and the rate at 0.
TEST_F(BoxSession, HostSignOffFlushesTheBoxAndOnlyTheNextClientStartsALogon) {
    logon_and_clear();
    host_sends(sign_off_response(9), HOST_HANDLE);
    pass();
    auto to_host_nw = taken(Q16);
    ASSERT_EQ(to_host_nw.size(), 1u);
    EXPECT_EQ(to_host_nw[0]->tag, INITIATE_BOX_LOGOFF_FLUSH);
    EXPECT_EQ(to_host_nw[0]->reason_code, REASON_BOX_LOGGED_OFF_BY_HOST);
    EXPECT_EQ(to_host_nw[0]->extra_info, 9);
    EXPECT_EQ(to_host_nw[0]->th_nw_handle, HOST_HANDLE);
    EXPECT_EQ(link0().box_status.load(), BOX_STATUS_LOGOFF_IN_PROGRESS);
    EXPECT_EQ(link0().link_active_flag.load(), 0);
    EXPECT_EQ(rate_count(), 0);

    // A client that connects while the box is logging off is accepted at once.
    client_connects();
    // The client is accepted on Q15, but no gateway request reaches Q10 while the logoff is in
    // progress.
    pass();
    EXPECT_EQ(tags_on(Q15), (std::vector<uint16_t>{CONNECTION_ACCEPT}));
    EXPECT_EQ(shared_queue_getcount(shared_[Q10]), 0u);

    // Once the flush completes, the box is logged off, the session inactive, the handle cleared
    // and the percentage back to 100. The box then stays silent for 15000 ticks, so it makes no
    // reconnection attempt.
    notify(RECVD_BOX_LOGOFF_FLUSH, HOST_HANDLE);
    pass();
    EXPECT_EQ(link0().box_status.load(), BOX_STATUS_LOGGED_OFF);
    EXPECT_EQ(link0().session_status, BOX_SESSION_INACTIVE);
    EXPECT_EQ(link0().th_nw_handle.load(), BOX_NO_CONNECTION);
    EXPECT_EQ(link0().rate_control_per, 100);
    EXPECT_TRUE(idle(15000).empty());
    EXPECT_TRUE(all_outputs_empty());

    // Only a client arriving after the logoff has completed starts a new logon, with a
    // GATEWAY_REQUEST on Q10.
    client_connects();
    pass();
    EXPECT_EQ(tags_on(Q10), (std::vector<uint16_t>{GATEWAY_REQUEST}));
}

// ---- Failures of a logged-on box's host link

struct failure_case {
    // This becomes the test's name suffix and is what PrintTo prints.
    const char *name;
    // The notification tag that is delivered.
    uint16_t tag;
    // The reason the notification carries; it is expected unchanged on both flushes.
    uint16_t reason;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const failure_case &c, std::ostream *os) {
    *os << c.name;
}

// Runs the same failure sequence once for each failure_case in the instantiation below.
class BoxLinkFailure : public BoxBench, public ::testing::WithParamInterface<failure_case> {};

// The first host-link failure starts a session recovery flush, and a repeated failure is ignored.
// Receipt of that flush starts the box logoff flush with the same reason, and receipt of the
// logoff flush leaves the box logged off with no reconnection.
TEST_P(BoxLinkFailure, SessionRecoveryFlushThenBoxLogoffFlushWithTheReason) {
    const failure_case &c = GetParam();
    logon_and_clear();
    // Notifications of an earlier connection and the router's closing change nothing.
    notify(c.tag, ROUTER_HANDLE, c.reason);
    notify(GATEWAY_CONNECTION_LOST, ROUTER_HANDLE, REASON_HOST_DISCONNECTED);
    pass();
    EXPECT_TRUE(all_outputs_empty());
    EXPECT_EQ(link0().session_status, BOX_SESSION_ESTABLISHED);

    notify(c.tag, HOST_HANDLE, c.reason);
    notify(c.tag, HOST_HANDLE, c.reason);  // a failure already being handled
    pass();
    auto to_host_nw = taken(Q16);
    // Two failure notices produce only one flush.
    ASSERT_EQ(to_host_nw.size(), 1u);
    EXPECT_EQ(to_host_nw[0]->tag, INITIATE_SESSION_RECOVERY_FLUSH);
    EXPECT_EQ(to_host_nw[0]->reason_code, c.reason);
    EXPECT_EQ(to_host_nw[0]->th_nw_handle, HOST_HANDLE);
    EXPECT_EQ(link0().session_status, BOX_SESSION_CLEANUP_IN_PROGRESS);
    // The box stays logged on during session cleanup; only the session status changes.
    EXPECT_EQ(link0().box_status.load(), BOX_STATUS_LOGGED_ON);

    notify(RECVD_SESSION_RECOVERY_FLUSH, HOST_HANDLE);
    pass();
    to_host_nw = taken(Q16);
    ASSERT_EQ(to_host_nw.size(), 1u);
    EXPECT_EQ(to_host_nw[0]->tag, INITIATE_BOX_LOGOFF_FLUSH);
    // The reason of the original failure is carried into the logoff flush.
    EXPECT_EQ(to_host_nw[0]->reason_code, c.reason);
    EXPECT_EQ(link0().box_status.load(), BOX_STATUS_LOGOFF_IN_PROGRESS);
    EXPECT_EQ(link0().link_active_flag.load(), 0);
    EXPECT_EQ(rate_count(), 0);

    notify(RECVD_BOX_LOGOFF_FLUSH, HOST_HANDLE);
    pass();
    EXPECT_EQ(link0().box_status.load(), BOX_STATUS_LOGGED_OFF);
    EXPECT_TRUE(idle(15000).empty()) << "no reconnection";
    EXPECT_TRUE(all_outputs_empty());
}

// There are four cases: two use the HOST_CONNECTION_LOST tag and two the HOST_VALIDATION_FAILURE
// tag, each with a different reason. The lambda turns each name into the case's test-name suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoxLinkFailure,
    ::testing::Values(failure_case{"connection_lost", HOST_CONNECTION_LOST, REASON_HOST_DISCONNECTED},
                      failure_case{"bad_frame_length", HOST_CONNECTION_LOST,
                                   REASON_HOST_INVALID_MESSAGE_LENGTH},
                      failure_case{"digest_mismatch", HOST_VALIDATION_FAILURE, REASON_HOST_CHECKSUM_FAILED},
                      failure_case{"sequence_gap", HOST_VALIDATION_FAILURE, REASON_HOST_SEQUENCE_FAILED}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Box messages that are discarded

struct short_case {
    const char *name;  // as the discard line names the message
    // A well-formed host message; its body is cut before sending.
    host_answer answer;
};

// Each message is sent one byte short, and each must be dropped with a log line giving both
// lengths. Afterwards the link must be unchanged.
TEST_F(BoxSession, MessagesShorterThanTheirLastFieldAreDiscarded) {
    logon_and_clear();
    const short_case cases[] = {
        {"GR response", gr_response(0, BOX_ID, "10.7.7.7")}, {"Box sign on response", sign_on_response(0)},
        {"BOX_PARAMETERS_OUT", box_parameters(80, 35)},      {"Box sign off response", sign_off_response(0)},
        {"update BOX rate control", rate_control_update(0)}, {"Box relogon response", relogon_response(0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host_answer cut = c.answer;
        // The full size is taken before the cut. A body of N bytes is sent as N-1 and logged as
        // "[N-1] bytes ... shorter than the [N]".
        const auto full = static_cast<unsigned>(cut.body.size());
        cut.body.pop_back();
        host_sends(cut, HOST_HANDLE);
        pass();
        EXPECT_TRUE(all_outputs_empty());
        EXPECT_TRUE(logged("Business Error", std::string("Received ") + c.name + " message of [" +
                                                 std::to_string(full - 1) +
                                                 "] bytes over link [0], shorter than the [" +
                                                 std::to_string(full) + "] bytes read from it."));
    }
    // None of the six cut messages took effect. The host address is still the logon one rather
    // than the GR response's, the box is still logged on, and the zero-rate update left the rate
    // at 50.
    link_info_struct record{};
    ASSERT_EQ(user_link_info_get_link_info(links_, 0, &record, logger()), KI_SUCCESS);
    EXPECT_STREQ(record.host_ip_address, "10.1.2.3");
    EXPECT_EQ(link0().box_status.load(), BOX_STATUS_LOGGED_ON);
    EXPECT_EQ(rate_count(), 50);
}

TEST_F(BoxSession, BoxIdIsCheckedOnlyOnMessagesThatCarryOne) {
    logon_and_clear();
    // Both messages carry BOX_ID + 1; the log shows the module's id as 17 and the message's as 18.
    host_sends(box_parameters(80, 35, BOX_ID + 1), HOST_HANDLE);
    host_sends(sign_off_response(0, BOX_ID + 1), HOST_HANDLE);
    pass();
    EXPECT_TRUE(all_outputs_empty());
    EXPECT_TRUE(
        logged("Business Error",
               "Box_id mismatch for link [0] in Box Module [17] and BOX_PARAMETERS_OUT message [18]"));
    EXPECT_TRUE(
        logged("Business Error",
               "Box_id mismatch for link [0] in Box Module [17] and Box sign off response message [18]"));
    // The rate-control update carries no box id.
    host_sends(rate_control_update(40), HOST_HANDLE);
    pass();
    // 40% of 50 is 20, so the update without a box id was applied.
    EXPECT_EQ(rate_count(), 20);
}

TEST_F(BoxSession, WhatCannotBePlacedIsDroppedAndAnUnknownNotificationStopsTheGateway) {
    logon_and_clear();
    // A box message or a notification for a link that does not exist, an unknown transcode.
    host_sends(rate_control_update(0), HOST_HANDLE, 5);
    host_sends({HOST_HEART_BEAT, {0x59, 0xDE}}, HOST_HANDLE);
    // The notification is built by hand so that its link index can be set to 5. It is put on Q14
    // with a post of S2, so the next pass picks it up.
    message_struct *stray = message_create(0, HOST_CONNECTION_LOST);
    stray->link_index = 5;
    stray->th_nw_handle = HOST_HANDLE;
    shared_queue_insert_single_element_with_sempost(shared_[Q14], stray, semaphores_[S2]);
    pass();
    EXPECT_TRUE(all_outputs_empty());
    // None of the three misplaced inputs changed the rate or the box state.
    EXPECT_EQ(rate_count(), 50);
    EXPECT_EQ(link0().box_status.load(), BOX_STATUS_LOGGED_ON);
    EXPECT_TRUE(logged("Business Error", "Received message with invalid link index [5]."));
    EXPECT_TRUE(logged("Business Error", "Invalid transcode [23006] from TH Session Module"));
    EXPECT_TRUE(logged("Business Error",
                       "Notification contains invalid link index [5]. So discarding notification."));

    // box_comm_pass is called directly rather than through pass(), so the KI_ERROR it returns for
    // this notification can be checked.
    notify(PULL_NOTIFICATION, HOST_HANDLE);
    EXPECT_EQ(box_comm_pass(&args_, local_), KI_ERROR);
    EXPECT_TRUE(logged("System Error", "Invalid message tag [17] link index [0]"));
}

}  // namespace
