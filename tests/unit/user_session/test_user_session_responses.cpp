// User session, response side: delivery by trader id and login count, the logoff answers, the
// status queries of the timer pass, the secondary journal download and the box logoff fan-out.
#include "user_session_test_support.h"

namespace {

using namespace user_session_test;

constexpr uint32_t TIMEOUT = USER_SESSION_REQUEST_TIMEOUT_MS;

void advance(uint32_t ms) {
    fake_now += ms;
}

TEST(UserSessionResponses, ReachTheirUserByTraderIdAndLoginCount) {
    Bench b;
    b.logon(0, 1001, 6);
    b.logon(MAX_CLIENTS + 1, 2002, 3);
    b.from_client(b.signon(1, 3003));  // still logging on
    b.pass();
    b.drain_outputs();

    struct delivery_case {
        const char *name;
        int32_t user_id;
        int32_t login_count;
        int side;  // -1: dropped
        uint16_t slot;
    };
    const delivery_case cases[] = {
        {"trader workstation, same logon", 1001, 6, USER_TYPE_TWS, 0},
        {"trader workstation, no login count", 1001, -1, USER_TYPE_TWS, 0},
        {"trader workstation, earlier logon", 1001, 5, -1, 0},
        {"FIX client", 2002, -1, USER_TYPE_FIX, MAX_CLIENTS + 1},
        {"user still logging on", 3003, -1, -1, 1},
        {"unknown user", 4004, -1, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        b.from_host(b.response(c.user_id, 2073, 0, c.login_count));
        b.pass();
        auto tws = b.to_client();
        auto fix = b.to_fix();
        EXPECT_EQ(tws.size(), c.side == USER_TYPE_TWS ? 1u : 0u);
        EXPECT_EQ(fix.size(), c.side == USER_TYPE_FIX ? 1u : 0u);
        if (c.side < 0)
            continue;
        const message_ptr &m = c.side == USER_TYPE_FIX ? fix[0] : tws[0];
        EXPECT_EQ(m->tws_index, c.slot);
        EXPECT_EQ(m->tws_nw_handle, b.handle_of(c.slot));
        EXPECT_EQ(m->message_type, c.side);
        EXPECT_EQ(m->transcode, 2073);
    }
}

TEST(UserSessionLogoff, ByRequestClosesOnTheHostsAnswer) {
    Bench b;
    b.logon(0, 1001);
    b.from_client(b.request(0, LOGOFF_TRANSCODE));
    b.pass();
    auto host = b.to_host();
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0]->transcode, LOGOFF_TRANSCODE);
    EXPECT_EQ(b.record(0).logon_status, USER_LOGOFF_IN_PROGRESS);
    EXPECT_EQ(b.logoff_in_progress(0), 1);

    b.from_client(b.request(0, 2000));
    b.from_host(b.response(1001, LOGOFF_RESPONSE));
    b.pass();
    EXPECT_TRUE(b.to_host().empty());
    auto client = b.to_client();
    ASSERT_EQ(client.size(), 1u);  // the answer became the closing flush; the client never sees it
    EXPECT_EQ(client[0]->tag, USER_LOGOFF_FLUSH);
    EXPECT_EQ(client[0]->reason_code, REASON_USER_LOGOFF_REQUESTED);
    EXPECT_EQ(client[0]->tws_nw_handle, b.handle_of(0));

    // A late second answer closes nothing twice, and no timer fires for the closed user.
    b.from_host(b.response(1001, LOGOFF_RESPONSE));
    b.pass();
    advance(3 * TIMEOUT);
    b.pass();
    EXPECT_TRUE(b.to_client().empty());
    EXPECT_TRUE(b.to_host().empty());
    EXPECT_TRUE(b.to_console().empty());

    b.confirm_close(std::move(client[0]));
    EXPECT_EQ(b.record(0).user_id, 0);
    EXPECT_EQ(b.logoff_in_progress(0), 0);
    EXPECT_EQ(b.container()->users, 0);
    b.logon(1, 1001);  // the user may sign on again
}

TEST(UserSessionLogoff, HostLogsTheUserOffUnasked) {
    Bench b;
    b.logon(0, 1001);
    b.from_host(b.response(1001, LOGOFF_RESPONSE, 16001));
    b.pass();
    auto client = b.to_client();
    ASSERT_EQ(client.size(), 1u);
    EXPECT_EQ(client[0]->tag, USER_LOGOFF_FLUSH);
    EXPECT_EQ(client[0]->reason_code, REASON_USER_LOGGED_OFF_BY_HOST);
    EXPECT_EQ(client[0]->extra_info, 16001);
    EXPECT_EQ(b.record(0).logon_status, USER_LOGOFF_IN_PROGRESS);
    EXPECT_EQ(b.logoff_in_progress(0), 1);
    EXPECT_EQ(b.record(0).validation_flag, KI_FORWARD_MESSAGE);  // later requests meet the status
}

// The 23002 the gateway sends when a logoff or query goes unanswered.
std::vector<uint8_t> expected_query(uint16_t user_id_size, int32_t user_id, uint32_t stamp) {
    const uint16_t length = user_id_size == 2 ? 38 : 40;
    const uint16_t shift = user_id_size == 2 ? 2 : 0;
    std::vector<uint8_t> bytes(length, ' ');
    if (shift == 0) {
        put_be32(bytes.data(), static_cast<uint32_t>(user_id));
    } else {
        put_be16(bytes.data(), static_cast<uint16_t>(user_id));
    }
    put_be16(bytes.data() + 4 - shift, BOX_ID);
    put_be32(bytes.data() + 6 - shift, stamp);
    put_be16(bytes.data() + 10 - shift, USER_QUERY_REQUEST);
    put_be16(bytes.data() + 12 - shift, 0);
    bytes[14 - shift] = 'A';
    put_be16(bytes.data() + 38 - shift, length);
    return bytes;
}

TEST(UserSessionLogoff, SilentHostIsQueriedAfterTwentySecondsAndTheSessionEndsAfterForty) {
    for (uint16_t user_id_size : {4, 2}) {
        SCOPED_TRACE(user_id_size);
        Bench b(user_id_size);
        b.logon(0, 1001);
        b.from_client(b.request(0, LOGOFF_TRANSCODE));
        b.pass();
        b.drain_outputs();

        advance(TIMEOUT);
        b.pass();
        EXPECT_TRUE(b.to_host().empty());
        EXPECT_TRUE(b.to_console().empty());

        advance(1);
        b.pass();
        auto events = b.to_console();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->reason_code, REASON_LOGOFF_REQUEST_UNANSWERED);
        EXPECT_EQ(events[0]->user_id, 1001);
        auto host = b.to_host();
        ASSERT_EQ(host.size(), 1u);
        EXPECT_EQ(host[0]->transcode, USER_QUERY_REQUEST);
        EXPECT_EQ(host[0]->link_index, 0);
        EXPECT_EQ(pipeline_test::bytes_of(host[0].get()), expected_query(user_id_size, 1001, fake_now));
        EXPECT_TRUE(b.to_client().empty());

        advance(TIMEOUT + 1);
        b.pass();
        events = b.to_console();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->reason_code, REASON_STATUS_QUERY_TIMED_OUT);
        EXPECT_EQ(events[0]->tws_nw_handle, b.handle_of(0));
        auto client = b.to_client();
        ASSERT_EQ(client.size(), 1u);
        EXPECT_EQ(client[0]->tag, USER_LOGOFF_FLUSH);
        EXPECT_EQ(client[0]->reason_code, REASON_USER_LOGOFF_REQUESTED);
        EXPECT_TRUE(b.to_host().empty());

        // Answers arriving after the close change nothing.
        b.from_host(b.query_answer(1001, fake_now - TIMEOUT - 1, USER_QUERY_STATE_LOGGED_OFF));
        b.from_host(b.response(1001, LOGOFF_RESPONSE));
        advance(3 * TIMEOUT);
        b.pass();
        EXPECT_TRUE(b.to_client().empty());
        EXPECT_TRUE(b.to_console().empty());
        EXPECT_TRUE(b.to_host().empty());
    }
}

TEST(UserSessionLogoff, OnlyTheAnswerToTheQueryCounts) {
    struct answer_case {
        const char *name;
        uint8_t state;
    };
    for (const answer_case &c : {answer_case{"logged off at the host", USER_QUERY_STATE_LOGGED_OFF},
                                 answer_case{"still logged on at the host", 'A'}}) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.logon(0, 1001);
        b.from_client(b.request(0, LOGOFF_TRANSCODE));
        b.pass();
        advance(TIMEOUT + 1);
        b.pass();
        const uint32_t stamp = fake_now;
        b.drain_outputs();

        // While the query is outstanding a logoff answer and a stale query answer are ignored.
        b.from_host(b.response(1001, LOGOFF_RESPONSE));
        b.from_host(b.query_answer(1001, stamp - 1, c.state));
        b.pass();
        EXPECT_TRUE(b.to_client().empty());
        EXPECT_TRUE(b.to_host().empty());

        b.from_host(b.query_answer(1001, stamp, c.state));
        b.pass();
        auto client = b.to_client();
        auto host = b.to_host();
        if (c.state == USER_QUERY_STATE_LOGGED_OFF) {
            ASSERT_EQ(client.size(), 1u);
            EXPECT_EQ(client[0]->tag, USER_LOGOFF_FLUSH);
            EXPECT_EQ(client[0]->reason_code, REASON_USER_LOGOFF_REQUESTED);
            EXPECT_TRUE(host.empty());
        } else {
            // Asked again to log the user off; the next silence ends the session.
            EXPECT_TRUE(client.empty());
            ASSERT_EQ(host.size(), 1u);
            EXPECT_EQ(host[0]->transcode, LOGOFF_TRANSCODE);
            advance(TIMEOUT + 1);
            b.pass();
            client = b.to_client();
            ASSERT_EQ(client.size(), 1u);
            EXPECT_EQ(client[0]->reason_code, REASON_USER_LOGOFF_REQUESTED);
            auto events = b.to_console();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0]->reason_code, REASON_STATUS_QUERY_TIMED_OUT);
        }
    }
}

TEST(UserSessionLogoff, DuringLogonTheHostIsQueriedAtOnce) {
    struct logon_case {
        const char *name;
        bool refused;  // the host refuses the sign-on; else the user asks to log off
    };
    for (const logon_case &c :
         {logon_case{"unsuccessful sign-on", true}, logon_case{"logoff request", false}}) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.from_client(b.signon(0, 1001));
        b.pass();
        b.drain_outputs();
        if (c.refused) {
            b.from_host(b.response(1001, USER_SIGNON_RESPONSE, 16053));
        } else {
            b.from_client(b.request(0, LOGOFF_TRANSCODE));
        }
        b.pass();  // the refusal reaches the client; the logoff request is not sent
        EXPECT_EQ(b.to_client().size(), c.refused ? 1u : 0u);
        auto host = b.to_host();
        ASSERT_EQ(host.size(), 1u);  // the query of the same pass's timer round, without an event
        EXPECT_EQ(host[0]->transcode, USER_QUERY_REQUEST);
        EXPECT_TRUE(b.to_console().empty());

        b.from_host(b.query_answer(1001, fake_now, USER_QUERY_STATE_LOGGED_OFF));
        b.pass();
        auto client = b.to_client();
        ASSERT_EQ(client.size(), 1u);
        EXPECT_EQ(client[0]->tag, USER_LOGOFF_FLUSH);
        EXPECT_EQ(client[0]->reason_code,
                  c.refused ? REASON_USER_LOGIN_FAILED : REASON_USER_LOGOFF_REQUESTED);
        if (c.refused) {
            EXPECT_EQ(client[0]->extra_info, 16053);
        }
    }
}

TEST(UserSessionJournal, SecondaryDownloadGoesDownBehindTheClientsMessagesAndBackUp) {
    Bench b;
    b.market().secondary_jrnl_transcode = 7003;
    b.logon(0, 1001, 6);
    b.logon(MAX_CLIENTS, 2002, 3);

    b.from_host(b.response(1001, 7003, 0, 5));  // an earlier logon's download
    b.from_host(b.response(1001, 7003, 0, 6));
    b.from_host(b.response(2002, 7003, 0, -1));
    b.pass();
    auto client = b.to_client();
    auto fix = b.to_fix();
    ASSERT_EQ(client.size(), 1u);
    ASSERT_EQ(fix.size(), 1u);
    for (const auto *m : {client[0].get(), fix[0].get()})
        EXPECT_EQ(m->tag, SECONDARY_JOURNAL_DOWNLOAD_REQUEST);
    EXPECT_EQ(client[0]->tws_nw_handle, b.handle_of(0));

    // Back up from both sides, it goes to the host as a request; one from a closed connection does not.
    message_ptr stale = pipeline_test::make_message(pipeline_test::bytes_of(client[0].get()),
                                                    SECONDARY_JOURNAL_DOWNLOAD_REQUEST);
    stale->tws_index = 0;
    stale->tws_nw_handle = 4242;
    b.from_client(std::move(client[0]));
    b.from_client(std::move(fix[0]));
    b.from_client(std::move(stale));
    b.pass();
    auto host = b.to_host();
    ASSERT_EQ(host.size(), 2u);
    for (const auto &m : host) {
        EXPECT_EQ(m->tag, NORMAL_MESSAGE);
        EXPECT_EQ(m->transcode, 7003);
        EXPECT_EQ(m->link_index, 0);
    }
}

TEST(UserSessionBoxLogoff, ClosesEveryUserOfTheLinkThenPassesTheFlushDown) {
    Bench b(4, 2);
    b.logon(0, 1001);
    b.logon(MAX_CLIENTS, 2002);
    b.logon(1, 3003);
    b.record(1).link_index = 1;                     // a user of the other link
    b.from_client(b.request(0, LOGOFF_TRANSCODE));  // a logoff under way is closed as well
    b.pass();
    b.drain_outputs();

    message_ptr flush = pipeline_test::make_message({}, BOX_LOGOFF_FLUSH);
    flush->link_index = 0;
    flush->reason_code = REASON_HOST_DISCONNECTED;
    flush->message_type = USER_TYPE_FIX;
    b.from_host(std::move(flush));
    b.pass();

    auto client = b.to_client();
    ASSERT_EQ(client.size(), 2u);
    EXPECT_EQ(client[0]->tag, USER_LOGOFF_FLUSH);
    EXPECT_EQ(client[0]->reason_code, REASON_BOX_LOGGED_OFF);
    EXPECT_EQ(client[0]->user_id, 1001);
    EXPECT_EQ(client[1]->tag, BOX_LOGOFF_FLUSH);
    EXPECT_EQ(client[1]->message_type, USER_TYPE_TWS);
    auto fix = b.to_fix();
    ASSERT_EQ(fix.size(), 1u);
    EXPECT_EQ(fix[0]->tag, USER_LOGOFF_FLUSH);
    EXPECT_EQ(fix[0]->reason_code, REASON_BOX_LOGGED_OFF);
    EXPECT_EQ(fix[0]->user_id, 2002);
    EXPECT_EQ(fix[0]->tws_index, MAX_CLIENTS);
    EXPECT_EQ(b.record(1).logon_status, USER_LOGGED_ON);
    for (uint16_t slot : {uint16_t{0}, MAX_CLIENTS}) {
        EXPECT_EQ(b.record(slot).logon_status, USER_LOGOFF_IN_PROGRESS);
        EXPECT_EQ(b.logoff_in_progress(slot), 1);
    }

    // The closed users' late answers and timers send nothing more.
    b.from_host(b.response(1001, LOGOFF_RESPONSE));
    advance(3 * TIMEOUT);
    b.pass();
    EXPECT_TRUE(b.to_client().empty());
    EXPECT_TRUE(b.to_console().empty());
    EXPECT_TRUE(b.to_host().empty());

    // The flush returns from the trader-workstation side, goes to the FIX side, and from there on
    // towards the host network.
    b.from_client(std::move(client[1]));
    b.pass();
    fix = b.to_fix();
    ASSERT_EQ(fix.size(), 1u);
    EXPECT_EQ(fix[0]->tag, BOX_LOGOFF_FLUSH);
    EXPECT_EQ(fix[0]->message_type, USER_TYPE_FIX);
    b.from_client(std::move(fix[0]));
    b.pass();
    auto host = b.to_host();
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0]->tag, BOX_LOGOFF_FLUSH);
    EXPECT_EQ(host[0]->link_index, 0);
}

}  // namespace
