// User session, request side: sign-on admission and its refusals, the client sequence check and
// the validation failures, the trader id stamp, the logon handshake, the closing of connections
// that never signed on, and the user index.
#include <map>
#include <random>

#include "session_layer/user_session/user_session_internal.h"
#include "user_session_test_support.h"

namespace {

using namespace user_session_test;

TEST(UserSessionSignOn, AdmitsTheUserAndTheSystemInformationAnswerLogsItOn) {
    Bench b;
    b.global().global()->user_logoff_in_progress[0] = 1;  // left over from the slot's last connection
    b.from_client(b.signon(0, 1001));
    b.pass();

    auto client = b.to_client();
    ASSERT_EQ(client.size(), 1u);
    EXPECT_EQ(client[0]->tag, UPDATE_LINK_INDEX);
    EXPECT_EQ(client[0]->link_index, 0);
    EXPECT_EQ(client[0]->tws_nw_handle, b.handle_of(0));
    EXPECT_EQ(client[0]->tws_index, 0);
    auto host = b.to_host();
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0]->tag, NORMAL_MESSAGE);
    EXPECT_EQ(host[0]->transcode, USER_SIGNON_REQUEST);
    EXPECT_EQ(host[0]->user_id, 1001);
    EXPECT_EQ(be32_at(host[0].get(), 0), 1001u);  // trader id from the body
    EXPECT_EQ(host[0]->data[199], 'T');
    EXPECT_EQ(b.record(0).logon_status, USER_LOGON_IN_PROGRESS);
    EXPECT_EQ(b.logoff_in_progress(0), 0);

    // The sign-on answer alone does not log the user on; nor may it send orders yet.
    b.from_host(b.response(1001, USER_SIGNON_RESPONSE, 0));
    b.from_client(b.request(0, 2000));
    b.pass();
    EXPECT_EQ(b.to_client().size(), 1u);
    EXPECT_TRUE(b.to_host().empty());
    EXPECT_EQ(b.record(0).logon_status, USER_LOGON_IN_PROGRESS);

    b.from_client(b.request(0, SYSTEM_INFORMATION_IN));
    b.pass();
    host = b.to_host();
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(get_be64(host[0]->data + UNTRIMMED_TIME_STAMP_3_OFFSET), 0u);  // 0.0: a trader workstation

    b.from_host(b.response(1001, SYSTEM_INFORMATION_OUT, 0, 6));
    b.pass();
    client = b.to_client();
    ASSERT_EQ(client.size(), 1u);
    EXPECT_EQ(client[0]->transcode, SYSTEM_INFORMATION_OUT);
    EXPECT_EQ(b.record(0).logon_status, USER_LOGGED_ON);
    EXPECT_EQ(b.record(0).login_count, 6);
    auto events = b.to_console();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->tag, VESK_MESSAGE);
    EXPECT_EQ(events[0]->reason_code, REASON_USER_LOGGED_ON);
    EXPECT_EQ(events[0]->user_id, 1001);

    // What the console's user listing reads.
    interface_user_record_struct users[2 * MAX_CLIENTS] = {};
    ASSERT_EQ(user_session_info_container_listing_user_records(b.container(), users, 2 * MAX_CLIENTS),
              2 * MAX_CLIENTS);
    EXPECT_EQ(users[0].user_id, 1001);
    EXPECT_EQ(users[0].logon_status, USER_LOGGED_ON);
    EXPECT_EQ(users[1].user_id, 0);
}

TEST(UserSessionSignOn, FixClientsAreNotSequenceCheckedAndAnsweredOnTheirSide) {
    Bench b;
    const uint16_t slot = MAX_CLIENTS + 1;
    b.from_client(b.signon(slot, 2002));  // FIX messages carry no client sequence number
    b.pass();
    auto fix = b.to_fix();
    ASSERT_EQ(fix.size(), 1u);
    EXPECT_EQ(fix[0]->tag, UPDATE_LINK_INDEX);
    EXPECT_EQ(fix[0]->message_type, USER_TYPE_FIX);
    EXPECT_EQ(b.to_host().size(), 1u);
    EXPECT_TRUE(b.to_client().empty());
    EXPECT_EQ(b.record(slot).user_type, USER_TYPE_FIX);

    b.from_client(b.request(slot, SYSTEM_INFORMATION_IN));
    b.pass();
    auto host = b.to_host();
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(get_be64(host[0]->data + UNTRIMMED_TIME_STAMP_3_OFFSET), 0x3FF0000000000000u);  // 1.0: FIX

    b.from_host(b.response(2002, SYSTEM_INFORMATION_OUT, 0, 3));
    b.pass();
    fix = b.to_fix();
    ASSERT_EQ(fix.size(), 1u);
    EXPECT_EQ(fix[0]->tws_index, slot);
    EXPECT_EQ(b.record(slot).logon_status, USER_LOGGED_ON);
}

struct refusal_case {
    const char *name;
    void (*setup)(Bench &b);
    int32_t user_id;
    uint16_t length;    // 0: a full sign-on
    int16_t transcode;  // of the first message
    int16_t answer;     // error code of the gateway's sign-on answer, 0: no answer
    uint16_t reason;
};

TEST(UserSessionSignOn, RefusalsAnswerAndLogTheConnectionOff) {
    const refusal_case cases[] = {
        {"user id 0", [](Bench &) {}, 0, 0, USER_SIGNON_REQUEST, SIGNON_ERROR_INVALID_USER,
         REASON_INVALID_USER_ID},
        {"negative user id", [](Bench &) {}, -5, 0, USER_SIGNON_REQUEST, SIGNON_ERROR_INVALID_USER,
         REASON_INVALID_USER_ID},
        {"too short for its marker", [](Bench &) {}, 1001, 199, USER_SIGNON_REQUEST,
         SIGNON_ERROR_INVALID_USER, REASON_INVALID_USER_ID},
        {"too short for its user id", [](Bench &) {}, 1001, 42, USER_SIGNON_REQUEST,
         SIGNON_ERROR_INVALID_USER, REASON_INVALID_USER_ID},
        {"duplicate user", [](Bench &b) { b.logon(2, 1001); }, 1001, 0, USER_SIGNON_REQUEST,
         SIGNON_ERROR_ALREADY_SIGNED_ON, REASON_USER_ALREADY_SIGNED_ON},
        {"no rate granted", [](Bench &b) { b.global().global()->box_rate_control_count[0] = 0; }, 1001, 0,
         USER_SIGNON_REQUEST, SIGNON_ERROR_TRY_AGAIN, REASON_LOGON_NOT_ALLOWED},
        {"box user limit",
         [](Bench &b) {
             b.box().max_users_per_box = 1;
             b.logon(2, 3003);
         },
         1001, 0, USER_SIGNON_REQUEST, 0, REASON_MAX_USERS_PER_BOX},
        {"box logging on",
         [](Bench &b) {
             b.box().link_active_flag = 0;
             b.box().link_inactivity_timer = fake_now - USER_SESSION_BOX_LOGON_WINDOW_MS;
         },
         1001, 0, USER_SIGNON_REQUEST, 0, REASON_BOX_LOGON_IN_PROGRESS},
        {"box down",
         [](Bench &b) {
             b.box().link_active_flag = 0;
             b.box().link_inactivity_timer = fake_now - USER_SESSION_BOX_LOGON_WINDOW_MS - 1;
         },
         1001, 0, USER_SIGNON_REQUEST, 0, REASON_ALL_LINKS_DOWN},
        {"first message not a sign-on", [](Bench &) {}, 1001, 0, 2000, 0, REASON_FIRST_MESSAGE_NOT_SIGNON},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        c.setup(b);
        message_ptr first =
            c.transcode == USER_SIGNON_REQUEST ? b.signon(0, c.user_id, c.length) : b.request(0, c.transcode);
        b.from_client(std::move(first));
        b.pass();

        auto client = b.to_client();
        ASSERT_EQ(client.size(), c.answer != 0 ? 2u : 1u);
        if (c.answer != 0) {
            EXPECT_EQ(client[0]->tag, NORMAL_MESSAGE);
            EXPECT_EQ(client[0]->transcode, USER_SIGNON_RESPONSE);
            EXPECT_EQ(be16_at(client[0].get(), UNTRIMMED_TRANSCODE_OFFSET), USER_SIGNON_RESPONSE);
            EXPECT_EQ(static_cast<int16_t>(be16_at(client[0].get(), UNTRIMMED_ERROR_CODE_OFFSET)), c.answer);
            EXPECT_EQ(client[0]->tws_nw_handle, b.handle_of(0));
        }
        const message_ptr &flush = client.back();
        EXPECT_EQ(flush->tag, USER_LOGOFF_FLUSH);
        EXPECT_EQ(flush->reason_code, c.reason);
        EXPECT_TRUE(b.to_host().empty());
        EXPECT_EQ(b.record(0).logon_status, USER_LOGOFF_IN_PROGRESS);
        EXPECT_EQ(b.logoff_in_progress(0), 1);
        if (c.reason == REASON_USER_ALREADY_SIGNED_ON) {
            EXPECT_EQ(b.record(2).logon_status, USER_LOGGED_ON);
        }

        // The connection's later messages are discarded; the returning flush frees the slot.
        b.from_client(b.request(0, 2000));
        b.pass();
        EXPECT_TRUE(b.to_client().empty());
        EXPECT_TRUE(b.to_host().empty());
        b.confirm_close(std::move(client.back()));
        EXPECT_EQ(b.record(0).tws_nw_handle, USER_SESSION_NO_HANDLE);
        EXPECT_EQ(b.record(0).user_id, 0);
        EXPECT_EQ(b.logoff_in_progress(0), 0);
    }
}

TEST(UserSessionSignOn, InvalidUserAnswerNamesTheUserIdOnTheDerivativeMarkets) {
    Bench b;  // FO
    b.from_client(b.signon(0, 0));
    b.pass();
    auto client = b.to_client();
    ASSERT_EQ(client.size(), 2u);
    ASSERT_EQ(client[0]->buffer_length, 182);
    EXPECT_STREQ(reinterpret_cast<const char *>(client[0]->data + 54),
                 "Dealer does not exist in the VORL system.User id 0 is invalid");
}

// A connection that is to end gets one close: the client side answers each close with one event.
TEST(UserSessionConnections, CloseTheConnectionOnEveryCause) {
    Bench b;
    // Disconnected before it sent anything: the slot never bound, so the connection is dropped.
    b.from_client(b.notification(1, CLIENT_DISCONNECTED, REASON_CLIENT_DISCONNECTED));
    b.pass();
    auto client = b.to_client();
    ASSERT_EQ(client.size(), 1u);
    EXPECT_EQ(client[0]->tag, DROP_CLIENT);
    EXPECT_EQ(client[0]->reason_code, REASON_CLIENT_DISCONNECTED);
    EXPECT_EQ(b.logoff_in_progress(1), 1);

    // A bad first message, then the disconnection of the same connection before the flush came
    // back: each cause closes the connection (the client side ignores the second).
    b.from_client(b.request(0, 2000));
    b.from_client(b.notification(0, CLIENT_DISCONNECTED, REASON_CLIENT_DISCONNECTED));
    b.pass();
    client = b.to_client();
    ASSERT_EQ(client.size(), 2u);
    EXPECT_EQ(client[0]->tag, USER_LOGOFF_FLUSH);
    EXPECT_EQ(client[0]->reason_code, REASON_FIRST_MESSAGE_NOT_SIGNON);
    EXPECT_EQ(client[1]->tag, USER_LOGOFF_FLUSH);
    EXPECT_EQ(client[1]->reason_code, REASON_CLIENT_DISCONNECTED);

    // A flush of another connection leaves the record alone.
    message_ptr stale = b.notification(0, USER_LOGOFF_FLUSH);
    stale->tws_nw_handle = 4242;
    b.from_client(std::move(stale));
    b.pass();
    EXPECT_EQ(b.record(0).tws_nw_handle, b.handle_of(0));
    EXPECT_EQ(b.record(0).logon_status, USER_LOGOFF_IN_PROGRESS);

    // Wrong slots and unknown tags go no further.
    message_ptr fix_in_tws_slot = b.request(0, 2000);
    fix_in_tws_slot->message_type = USER_TYPE_FIX;
    b.from_client(std::move(fix_in_tws_slot));
    b.from_client(b.notification(2, 200));
    b.pass();
    EXPECT_TRUE(b.to_client().empty());
    EXPECT_TRUE(b.to_host().empty());
    EXPECT_EQ(b.record(2).tws_nw_handle, USER_SESSION_NO_HANDLE);
}

struct failure_case {
    const char *name;
    uint16_t reason;
    bool sequence_gap;  // else the client receive validator's CLIENT_VALIDATION_FAILURE
};

constexpr failure_case FAILURES[] = {
    {"sequence gap", REASON_CLIENT_SEQUENCE_FAILED, true},
    {"checksum", REASON_CLIENT_CHECKSUM_FAILED, false},
    {"short frame", REASON_INVALID_PACKET_LENGTH, false},
    {"length field", REASON_INVALID_HEADER_LENGTH, false},
};

message_ptr failing_message(Bench &b, uint16_t slot, const failure_case &c) {
    if (!c.sequence_gap)
        return b.notification(slot, CLIENT_VALIDATION_FAILURE, c.reason);
    message_ptr m = b.request(slot, 2000);
    ++m->client_sequence_number;  // one skipped
    return m;
}

TEST(UserSessionFailures, LogTheUserOffWithTheirReason) {
    for (const auto &c : FAILURES) {
        SCOPED_TRACE(c.name);
        Bench b;
        // A logged-on user: the gateway logs it off at the host first; the answer closes it.
        b.logon(0, 1001);
        b.from_client(failing_message(b, 0, c));
        b.pass();
        EXPECT_TRUE(b.to_client().empty());
        auto host = b.to_host();
        ASSERT_EQ(host.size(), 1u);
        EXPECT_EQ(host[0]->transcode, LOGOFF_TRANSCODE);
        EXPECT_EQ(b.record(0).logon_status, USER_LOGOFF_IN_PROGRESS);
        EXPECT_EQ(b.logoff_in_progress(0), 1);

        b.from_client(b.request(0, 2000));  // discarded from now on
        b.from_host(b.response(1001, LOGOFF_RESPONSE));
        b.pass();
        EXPECT_TRUE(b.to_host().empty());
        auto client = b.to_client();
        ASSERT_EQ(client.size(), 1u);
        EXPECT_EQ(client[0]->tag, USER_LOGOFF_FLUSH);
        EXPECT_EQ(client[0]->reason_code, c.reason);
        EXPECT_EQ(client[0]->user_id, 1001);
        b.confirm_close(std::move(client[0]));
        EXPECT_EQ(b.record(0).user_id, 0);

        // The first message of a connection fails: it is closed at once, a connection without a
        // bound slot by a drop.
        b.from_client(failing_message(b, 1, c));
        b.pass();
        EXPECT_TRUE(b.to_host().empty());
        client = b.to_client();
        ASSERT_EQ(client.size(), 1u);
        EXPECT_EQ(client[0]->tag, c.sequence_gap ? USER_LOGOFF_FLUSH : DROP_CLIENT);
        EXPECT_EQ(client[0]->reason_code, c.reason);
        EXPECT_EQ(b.logoff_in_progress(1), 1);
    }
}

TEST(UserSessionFailures, FramesBehindADroppedConnectionDoNotBindTheSlot) {
    Bench b;
    // The first frame fails validation; the connection's sign-on, already on its way up, follows.
    b.from_client(b.notification(1, CLIENT_VALIDATION_FAILURE, REASON_CLIENT_CHECKSUM_FAILED));
    b.from_client(b.signon(1, 1001));
    b.pass();
    EXPECT_TRUE(b.to_host().empty());
    auto client = b.to_client();
    ASSERT_EQ(client.size(), 1u);
    EXPECT_EQ(client[0]->tag, DROP_CLIENT);
    EXPECT_EQ(b.record(1).tws_nw_handle, USER_SESSION_NO_HANDLE);
    EXPECT_EQ(b.record(1).user_id, 0);

    // The client side closed it and gives the slot to a new connection: the same user signs on.
    b.reconnect(1);
    b.logon(1, 1001);
}

TEST(UserSessionRequests, LeaveWithTheSessionTraderIdAndLink) {
    Bench b;
    b.logon(0, 1001);
    b.logon(MAX_CLIENTS, 2002);
    b.from_client(b.request(0, 2000, 0, 9999));  // claims another trader
    b.from_client(b.request(MAX_CLIENTS, 2000, 0, 9999));
    b.pass();
    auto host = b.to_host();
    ASSERT_EQ(host.size(), 2u);
    for (const auto &[m, user] : {std::pair{host[0].get(), 1001}, std::pair{host[1].get(), 2002}}) {
        EXPECT_EQ(be32_at(m, 0), static_cast<uint32_t>(user));
        EXPECT_EQ(m->user_id, user);
        EXPECT_EQ(m->link_index, 0);
        EXPECT_EQ(m->transcode, 2000);
    }

    // Nothing travels while the user's box link is down, nor while a query is outstanding.
    b.box().link_active_flag = 0;
    b.from_client(b.request(0, 2000));
    b.pass();
    EXPECT_TRUE(b.to_host().empty());
    b.box().link_active_flag = 1;
    b.record(0).status_query_flag = 1;
    b.from_client(b.request(0, 2000));
    b.pass();
    EXPECT_TRUE(b.to_host().empty());
}

TEST(UserSessionRequests, TwoByteUserIdsUseTheShortForms) {
    Bench b(2);
    b.market().market_type = MARKET_CD;
    b.from_client(b.signon(0, 0x1234));
    b.pass();
    auto host = b.to_host();
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(be16_at(host[0].get(), 0), 0x1234);
    EXPECT_EQ(host[0]->data[195], 'T');
    EXPECT_EQ(host[0]->user_id, 0x1234);

    b.from_client(b.signon(1, 0));
    b.pass();
    auto client = b.to_client();
    ASSERT_EQ(client.size(), 3u);  // link update of the first, refusal and flush of the second
    const message_struct *answer = client[1].get();
    ASSERT_EQ(answer->buffer_length, 180);
    EXPECT_EQ(be16_at(answer, SHORT_UNTRIMMED_TRANSCODE_OFFSET), USER_SIGNON_RESPONSE);
    EXPECT_EQ(be16_at(answer, SHORT_UNTRIMMED_ERROR_CODE_OFFSET), SIGNON_ERROR_INVALID_USER);
    EXPECT_STREQ(reinterpret_cast<const char *>(answer->data + 52),
                 "Dealer does not exist in the VORL system.User id 0 is invalid");
}

// Golden bytes of the gateway's own sign-on answers.
TEST(UserSessionMessages, SignOnRefusalLayouts) {
    struct layout_case {
        const char *name;
        message_struct *(*build)(const message_struct *, int16_t, const mkt_config_info_struct *,
                                 logger_object_struct *);
        uint16_t market_type;
        uint16_t length;
        uint16_t header;  // 40 or 38
        uint16_t text;
        int16_t error_code;
        const char *expected_text;
    };
    const layout_case cases[] = {
        {"cm", cm_user_signon_response_create, MARKET_CM, 180, 40, 52, SIGNON_ERROR_INVALID_USER,
         "Dealer does not exist in the VORL system."},
        {"cd", cd_user_signon_response_create, MARKET_CD, 180, 38, 52, SIGNON_ERROR_ALREADY_SIGNED_ON,
         "The user is already signed on."},
        {"fo", fo_user_signon_response_create, MARKET_FO, 182, 40, 54, SIGNON_ERROR_TRY_AGAIN,
         "System not able to complete your request. Please try again."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mkt_config_info_struct market{};
        market.market_type = c.market_type;
        message_ptr request = pipeline_test::make_message({});
        request->user_id = 0x0102;
        request->tws_nw_handle = 55;
        request->tws_index = 3;
        request->link_index = 0;
        message_ptr answer(c.build(request.get(), c.error_code, &market, nullptr));
        ASSERT_NE(answer, nullptr);
        ASSERT_EQ(answer->buffer_length, c.length);
        std::vector<uint8_t> expected(c.length, 0);
        const uint16_t shift = c.header == 40 ? 0 : 2;
        if (shift == 0) {
            put_be32(expected.data(), 0x0102);
        } else {
            put_be16(expected.data(), 0x0102);
        }
        expected[8 - shift] = ' ';
        expected[9 - shift] = ' ';
        put_be16(expected.data() + 10 - shift, USER_SIGNON_RESPONSE);
        put_be16(expected.data() + 12 - shift, static_cast<uint16_t>(c.error_code));
        put_be16(expected.data() + 38 - shift, c.length);
        std::fill(expected.begin() + c.header, expected.begin() + c.text, ' ');
        std::memcpy(expected.data() + c.text, c.expected_text, std::strlen(c.expected_text));
        EXPECT_EQ(pipeline_test::bytes_of(answer.get()), expected);
        EXPECT_EQ(answer->transcode, USER_SIGNON_RESPONSE);
        EXPECT_EQ(answer->tws_nw_handle, 55);
        EXPECT_EQ(answer->tws_index, 3);
    }
}

// The user index against a map, with ids chosen to collide in the open-addressed table.
TEST(UserSessionIndex, FindsEveryUserThroughInsertsAndErases) {
    Bench b;
    user_session_info_container_struct *c = b.container();
    const uint32_t stride = c->user_index_mask + 1;
    std::map<int32_t, uint16_t> expected;
    std::mt19937 random(7);
    for (int step = 0; step < 5000; ++step) {
        const int32_t id = static_cast<int32_t>(1 + (random() % 6) * stride + random() % 3);
        if (expected.count(id) != 0 && random() % 2 == 0) {
            user_session_index_erase(c, id);
            expected.erase(id);
        } else if (expected.count(id) == 0 && expected.size() < c->slots) {
            const auto slot = static_cast<uint16_t>(random() % c->slots);
            user_session_index_insert(c, id, slot);
            expected[id] = slot;
        }
        for (int32_t probe = 1; probe < static_cast<int32_t>(6 * stride + 3); probe += stride) {
            for (int32_t k = probe; k < probe + 3; ++k) {
                const auto found = expected.find(k);
                ASSERT_EQ(user_session_index_find(c, k), found == expected.end() ? -1 : found->second) << k;
            }
        }
    }
}

}  // namespace
