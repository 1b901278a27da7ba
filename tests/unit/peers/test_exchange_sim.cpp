// The simulated exchange played against by a bare host link: logon answers, user and order answers
// per market, compression, refusals, injected faults, commands, and the recorder's checks.
#include <gtest/gtest.h>
#include <lzo/lzo1z.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exchange_sim_core.h"
#include "ki_status.h"
#include "peer_lzo.h"
#include "peer_market.h"
#include "peer_messages.h"
#include "peer_test_support.h"
#include "exchange_sim_test_support.h"
#include "tws_session.h"

namespace {

using namespace sim_test;

// The router answer is a 90-byte frame. Its length field 0x005A = 90 counts the 22-byte header
// plus the 68-byte body, and a router frame carries sequence 0.
TEST(ExchangeSim, LogonAnswersGoldenBytes) {
    running_sim s(exchange_sim_default_config());
    ASSERT_NE(s.sim, nullptr);
    test_link_struct router;
    ASSERT_TRUE(router.open(s.port()));
    router.send_frame(GR_REQUEST, 0);
    const auto answer = router.receive_frame();
    ASSERT_EQ(answer.size(), 90u);
    EXPECT_EQ(slice(answer, 0, 6), hex("005A 00000000"));
    EXPECT_EQ(peer_frame_verify(answer.data(), 90), PEER_FRAME_OK);
    EXPECT_EQ(body_of(answer), gr_response(s.port(), "0000"));

    // The host link opens on the same port here, because the default router answer names the
    // simulator's own port (gr_response is built from s.port()).
    test_link_struct host;
    ASSERT_TRUE(host.open(s.port()));
    host.send_frame(BOX_SIGNON, 1);
    const auto signon = host.receive_frame();
    // The sign-on answer is 0x0046 = 70 bytes, which is the 22-byte header plus a 48-byte body,
    // and it is numbered 1.
    EXPECT_EQ(slice(signon, 0, 6), hex("0046 00000001"));
    EXPECT_EQ(body_of(signon), hex("59D9 00000000000000000000 0000 000000000000000000000000000000000000000000000000 "
                                   "0030 0007 4142202020 00"));
    // Box parameters come unasked as the second frame. Its length 0x001E = 30 is 22 header bytes
    // plus the 8 body bytes, and it is numbered 2.
    const auto parameters = host.receive_frame();
    EXPECT_EQ(slice(parameters, 0, 6), hex("001E 00000002"));
    EXPECT_EQ(body_of(parameters), hex("59DF 03E8 0010 0007"));
    EXPECT_EQ(exchange_sim_box_logons(s.sim), 1);
}

TEST(ExchangeSim, RouterCanAnnounceASecondPortAndClose) {
    exchange_sim_config_struct config = exchange_sim_default_config();
    config.second_port = true;
    config.router_close = true;
    std::strcpy(config.announced_address, "10.1.2.3");
    running_sim s(config);
    ASSERT_NE(s.sim, nullptr);
    // With second_port the host link listens on port index 1. It must differ from index 0, which
    // is the router's port that port() returns.
    const uint16_t host_port = exchange_sim_port(s.sim, 1);
    ASSERT_NE(host_port, s.port());
    test_link_struct router;
    ASSERT_TRUE(router.open(s.port()));
    router.send_frame(GR_REQUEST, 0);
    const auto answer = body_of(router.receive_frame());
    ASSERT_EQ(answer.size(), 68u);
    // The router answer now carries the announced address, zero-padded to 16 bytes at body offset
    // 48, and the second port as a big-endian 32-bit value at offset 64, not the simulator's own
    // address and port.
    EXPECT_EQ(slice(answer, 48, 16), hex("31302E312E322E330000000000000000"));
    EXPECT_EQ(get_be32(answer.data() + 64), host_port);
    // router_close makes the simulator drop the router connection once it has answered;
    // closed_within skips any frames and waits for that close.
    EXPECT_TRUE(router.closed_within(3000));
    test_link_struct host;
    ASSERT_TRUE(host.open(host_port));
    host.send_frame(BOX_SIGNON, 1);
    // Offset 22 is the first byte past the header, so this reads the sign-on answer's transcode.
    EXPECT_EQ(slice(host.receive_frame(), 22, 2), hex("59D9"));
}

TEST(ExchangeSim, RefusesEachLogonStepWithItsCode) {
    const peer_market_struct *fo = peer_market_get(PEER_MARKET_FO, 4);
    struct {
        const char *refusal;
        int step;  // 0 router, 1 box, then user requests after a logon
        uint16_t answer;
        size_t error_offset;
    } cases[] = {{"router=16001", 0, 2401, 12}, {"box=16002", 1, 23001, 12}, {"user=16042", 2, 2301, 12},
                 {"sysinfo=16100", 3, 1601, 12}, {"logoff=16200", 4, 2321, 12}};
    // Each case starts a fresh simulator with one refusal parsed from its text. The refused answer
    // keeps its usual transcode and carries the refusal code 12 bytes into the body in all five
    // cases.
    for (const auto &c : cases) {
        exchange_sim_config_struct config = exchange_sim_default_config();
        ASSERT_TRUE(exchange_sim_parse_refusal(c.refusal, &config));
        running_sim s(config);
        ASSERT_NE(s.sim, nullptr);
        // The expected code is the number after '='; for example, "box=16002" gives 16002.
        const uint16_t code = uint16_t(std::atoi(std::strchr(c.refusal, '=') + 1));
        std::vector<uint8_t> answer;
        if (c.step == 0) {
            test_link_struct router;
            ASSERT_TRUE(router.open(s.port()));
            router.send_frame(GR_REQUEST, 0);
            answer = body_of(router.receive_frame());
        } else if (c.step == 1) {
            test_link_struct host;
            ASSERT_TRUE(host.open(s.port()));
            host.send_frame(BOX_SIGNON, 1);
            answer = body_of(host.receive_frame());
            // No box parameters follow a refused sign-on: the next frame answers the next request.
            host.send_frame(simple_request(fo, TC_SYSTEM_INFORMATION_IN, 1001), 2);
            const auto next = host.receive_frame();
            // The answer to the system information request has its transcode at frame offset 22.
            // Its sequence 2 shows that no parameters frame used up number 2 after the refused
            // sign-on.
            EXPECT_EQ(slice(next, 22, 2), hex("0641"));
            EXPECT_EQ(sequence_of(next), 2u);
        } else {
            // Steps 2 to 4 need a full logon first. The logon's sign-on went out as host sequence
            // 1, so the user request is sent as 2.
            auto host = logon(s);
            ASSERT_NE(host, nullptr);
            const std::vector<uint8_t> requests[] = {signon_request(fo, 1001),
                                                     simple_request(fo, TC_SYSTEM_INFORMATION_IN, 1001),
                                                     simple_request(fo, TC_LOGOFF_REQUEST, 1001)};
            // step - 2 picks the request: step 2 is the sign-on, 3 is system information, 4 is the
            // logoff.
            host->send_frame(requests[c.step - 2], 2);
            answer = body_of(host->receive_frame());
        }
        // Checking the size first keeps the two reads below inside the answer, even when a refused
        // answer comes back short or empty.
        ASSERT_GE(answer.size(), c.error_offset + 2) << c.refusal;
        EXPECT_EQ(get_be16(answer.data()), c.answer) << c.refusal;
        EXPECT_EQ(get_be16(answer.data() + c.error_offset), code) << c.refusal;
    }
}

TEST(ExchangeSim, RefusesALogonStepFromACommandUntilToldOtherwise) {
    int step = -1;
    int16_t code = 0;
    // The step name maps to its step constant and the text after '=' to the int16_t code.
    ASSERT_TRUE(exchange_sim_parse_step_refusal("box=16002", &step, &code));
    EXPECT_EQ(step, SIM_STEP_BOX_SIGNON);
    EXPECT_EQ(code, 16002);
    // Each is rejected: one has no '=', one has no value, one names an unknown step, and 70000
    // does not fit int16_t, whose maximum is 32767.
    for (const char *bad : {"box", "box=", "host=1", "box=70000"}) {
        EXPECT_FALSE(exchange_sim_parse_step_refusal(bad, &step, &code)) << bad;
    }
    running_sim s(exchange_sim_default_config());
    ASSERT_NE(s.sim, nullptr);
    // A refusal set by command on a running simulator takes effect on the next box sign-on; no
    // restart is needed.
    exchange_sim_refuse(s.sim, step, code);
    {
        test_link_struct host;
        ASSERT_TRUE(host.open(s.port()));
        host.send_frame(BOX_SIGNON, 1);
        const auto answer = body_of(host.receive_frame());
        ASSERT_GE(answer.size(), 14u);
        EXPECT_EQ(get_be16(answer.data()), 23001);
        EXPECT_EQ(get_be16(answer.data() + 12), 16002);
    }
    // Code 0 lifts the refusal for that step, so a full logon succeeds again on the same
    // simulator.
    exchange_sim_refuse(s.sim, SIM_STEP_BOX_SIGNON, 0);
    EXPECT_NE(logon(s), nullptr);
}

TEST(ExchangeSim, AnswersUsersOnTheHostLinkPerMarket) {
    struct {
        int market;
        int width;
        size_t error_offset;
        size_t login_count_offset;
        size_t state_offset;
        std::vector<uint8_t> trader;
    } cases[] = {{PEER_MARKET_FO, 4, 12, 18, 14, hex("000003E9")},
                 {PEER_MARKET_CM, 4, 12, 34, 14, hex("000003E9")},
                 {PEER_MARKET_RDM, 2, 10, 16, 12, hex("03E9")}};
    // Offsets differ by user id width. The 4-byte markets put the error at 12 and the state at 14;
    // RDM with 2-byte ids shifts both down by 2. Trader 1001 is 0x3E9 in either width.
    for (const auto &c : cases) {
        exchange_sim_config_struct config = exchange_sim_default_config();
        config.market_type = c.market;
        config.user_id_size = c.width;
        running_sim s(config);
        ASSERT_NE(s.sim, nullptr);
        const peer_market_struct *m = peer_market_get(c.market, c.width);
        auto host = logon(s);
        ASSERT_NE(host, nullptr);
        uint32_t sequence = 2;
        // ask numbers each request with the next host sequence, starting at 2 after the logon's 1,
        // and returns the next answer's body.
        auto ask = [&](const std::vector<uint8_t> &request) {
            host->send_frame(request, sequence++);
            return body_of(host->receive_frame());
        };
        // The same user signs on twice. The login count in the system information answer goes 1,
        // then 2, while users_signed_on stays 1, so a repeated sign-on adds no user.
        for (uint32_t login = 1; login <= 2; ++login) {
            const auto request = signon_request(m, 1001);
            const auto signon = ask(request);
            // The sign-on answer has the same trimmed length as its request.
            ASSERT_EQ(signon.size(), request.size()) << m->name;
            EXPECT_EQ(slice(signon, 0, 2), hex("08FD")) << m->name;
            EXPECT_EQ(slice(signon, 6, 2), hex("2020")) << m->name;
            EXPECT_EQ(slice(signon, 8, c.trader.size()), c.trader) << m->name;
            EXPECT_EQ(slice(signon, c.error_offset, 2), hex("0000")) << m->name;
            // The password field is at offset 48 for 2-byte ids and 52 for 4-byte ids. It comes
            // back as eight spaces, not the "Secret12" that was sent.
            EXPECT_EQ(slice(signon, c.width == 2 ? 48 : 52, 8), std::vector<uint8_t>(8, ' ')) << "password blanked";

            const auto info = ask(simple_request(m, TC_SYSTEM_INFORMATION_IN, 1001));
            EXPECT_EQ(slice(info, 0, 2), hex("0641")) << m->name;
            EXPECT_EQ(get_be32(info.data() + c.login_count_offset), login) << m->name;
            EXPECT_EQ(exchange_sim_users_signed_on(s.sim), 1);
        }
        // The user query is built from a logoff request by overwriting its transcode, which keeps
        // that request's layout and user.
        auto query = simple_request(m, TC_LOGOFF_REQUEST, 1001);
        put_be16(query.data(), TC_USER_QUERY_REQUEST);
        put_be32(query.data() + 2, 0x00ABCDEF);  // the query's time stamp rides in the log time and alpha char
        // The state byte is set to 'A' so that the 'L' (signed on) and later 'I' (logged off) in
        // the answers must come from the simulator, not from an echo of the request.
        query[c.state_offset] = 'A';
        const auto on = ask(query);
        EXPECT_EQ(slice(on, 0, 8), hex("59DB 00ABCDEF 2020")) << m->name;
        EXPECT_EQ(on[c.state_offset], 'L') << m->name;

        const auto logoff = ask(simple_request(m, TC_LOGOFF_REQUEST, 1001));
        EXPECT_EQ(slice(logoff, 0, 2), hex("0911")) << m->name;
        // The logoff answer is exactly the market's header size, with nothing after the header.
        EXPECT_EQ(logoff.size(), size_t(m->header_size)) << m->name;
        EXPECT_EQ(ask(query)[c.state_offset], 'I') << m->name;
        EXPECT_EQ(exchange_sim_users_signed_on(s.sim), 0);
    }
}

TEST(ExchangeSim, AnswersOrdersInTheirExactTrimmedLengths) {
    struct {
        int market;
        int width;
        size_t answer_length;
        size_t trade_length;
        size_t digit_offset;
        size_t order_number_offset;
        size_t reference_offset;
        size_t trade_order_number_offset;
    } cases[] = {{PEER_MARKET_FO, 4, 240, 229, 20, 56, 144, 34},
                 {PEER_MARKET_CD, 4, 240, 229, 20, 56, 144, 34},
                 {PEER_MARKET_CM, 4, 216, 192, 20, 36, 128, 26},
                 {PEER_MARKET_SLBM, 4, 140, 122, 20, 36, 136, 26},
                 {PEER_MARKET_RDM, 2, 152, 151, 18, 54, 140, 32},
                 {PEER_MARKET_CD, 2, 152, 151, 18, 54, 140, 32}};
    const auto first_order = hex("430c6bf526340008");  // 1000000000000001.0
    for (const auto &c : cases) {
        exchange_sim_config_struct config = exchange_sim_default_config();
        config.market_type = c.market;
        config.user_id_size = c.width;
        // trade_every = 1 makes each accepted order also produce a trade. machine_number 4 appears
        // as the character '4' at digit_offset of the confirmation.
        config.trade_every = 1;
        config.machine_number = 4;
        running_sim s(config);
        ASSERT_NE(s.sim, nullptr);
        const peer_market_struct *m = peer_market_get(c.market, c.width);
        const std::vector<uint8_t> trader = c.width == 2 ? hex("03E9") : hex("000003E9");
        const std::string name = std::string(m->name) + (c.width == 2 ? "-2" : "-4");
        auto host = logon(s);
        ASSERT_NE(host, nullptr);

        // A new entry carries order number 0.0. The simulator assigns the first order number, and
        // the reference 0xCAFE0001 is echoed at reference_offset.
        host->send_frame(order_request(m, TC_ORDER_ENTRY_IN, 1001, 0.0, 0xCAFE0001), 2);
        const auto confirmation = host->receive_frame();
        const auto answer = body_of(confirmation);
        // The confirmation is numbered 3, after the logon's sign-on answer (1) and parameters (2).
        EXPECT_EQ(sequence_of(confirmation), 3u);
        ASSERT_EQ(answer.size(), c.answer_length) << name;
        EXPECT_EQ(slice(answer, 0, 2), hex("4E69")) << name;
        EXPECT_EQ(slice(answer, 6, trader.size()), trader) << name;
        EXPECT_EQ(answer[c.digit_offset], '4') << name;
        EXPECT_EQ(slice(answer, c.order_number_offset, 8), first_order) << name;
        EXPECT_EQ(slice(answer, c.reference_offset, 4), hex("CAFE0001")) << name;

        // The trade follows the confirmation without another request and carries the same order
        // number at its own offset.
        const auto trade = body_of(host->receive_frame());
        ASSERT_EQ(trade.size(), c.trade_length) << name;
        EXPECT_EQ(slice(trade, 0, 2), hex("4EFE")) << name;
        EXPECT_EQ(slice(trade, 6, trader.size()), trader) << name;
        EXPECT_EQ(slice(trade, c.trade_order_number_offset, 8), first_order) << name;

        // The order traded in full: its modification and cancellation are refused, in the same layout.
        for (uint16_t request : {TC_ORDER_MOD_IN, TC_ORDER_CANCEL_IN}) {
            // The modification and cancellation go out as host sequences 3 and 4, continuing after
            // the entry's 2. Each uses the assigned order number and a new reference.
            host->send_frame(order_request(m, request, 1001, 1000000000000001.0, 0xCAFE0002),
                             request == TC_ORDER_MOD_IN ? 3 : 4);
            const auto next = body_of(host->receive_frame());
            ASSERT_EQ(next.size(), c.answer_length) << name << " " << request;
            // The refusal codes in the first two bytes differ by request: 20042 for a
            // modification, 20072 for a cancellation.
            EXPECT_EQ(get_be16(next.data()), request == TC_ORDER_MOD_IN ? 20042 : 20072) << name;
            EXPECT_EQ(slice(next, c.order_number_offset, 8), first_order) << name;
            EXPECT_EQ(slice(next, c.reference_offset, 4), hex("CAFE0002")) << name;
        }
    }
}

TEST(ExchangeSim, CompressesUserAnswersButNotBoxMessages) {
    exchange_sim_config_struct config = exchange_sim_default_config();
    // compress_every = 1 compresses every user answer. Box messages stay plain regardless.
    config.compress_every = 1;
    running_sim s(config);
    ASSERT_NE(s.sim, nullptr);
    auto host = logon(s);  // 23001 and 23007 arrive plain
    ASSERT_NE(host, nullptr);
    const peer_market_struct *fo = peer_market_get(PEER_MARKET_FO, 4);
    host->send_frame(simple_request(fo, TC_SYSTEM_INFORMATION_IN, 1001), 2);
    const auto packet = body_of(host->receive_frame());
    ASSERT_GE(packet.size(), 3u);
    // A compressed body starts with a signed 16-bit head whose negated value is the compressed
    // length. For example, a head of -30 means 30 LZO bytes after the 2-byte head, a 32-byte body.
    const int16_t head = int16_t(get_be16(packet.data()));
    ASSERT_LT(head, 0);
    EXPECT_EQ(packet.size(), size_t(2 - head));
    uint8_t out[2048];
    lzo_uint out_length = sizeof out;
    // The safe decompressor checks bounds against the out_length given, here the 2048-byte buffer.
    ASSERT_EQ(lzo1z_decompress_safe(packet.data() + 2, lzo_uint(-head), out, &out_length, nullptr), LZO_E_OK);
    // The unpacked message is the 48-byte trimmed system information answer, with login count 1 at
    // offset 18 after this single sign-on.
    ASSERT_EQ(out_length, 48u);
    EXPECT_EQ(get_be16(out), TC_SYSTEM_INFORMATION_OUT);
    EXPECT_EQ(get_be32(out + 18), 1u);
    peer_recorder_totals_struct totals;
    peer_recorder_totals(s.recorder(), &totals);
    // Only the one user answer counts as compressed. The two box messages from the logon are plain
    // and add nothing.
    EXPECT_EQ(totals.compressed_sent, 1u);
}

TEST(ExchangeSim, InjectsFaultsIntoItsFrames) {
    struct {
        const char *fault;
        const char *what;
    } cases[] = {{"bad-md5@1", "digest"},  {"bad-length@1", "length"}, {"short-frame@1", "short"},
                 {"seq-gap@2", "gap"},     {"close@1", "close"},       {"silence@2", "silence"},
                 {"silence@0", "router silence"}};
    for (const auto &c : cases) {
        exchange_sim_config_struct config = exchange_sim_default_config();
        // A fault text reads "kind@n". In these cases n matches the sequence of the frame it hits:
        // 0 is the router answer, 1 the sign-on answer, 2 the box parameters. Only faults[0] is
        // filled, and fault_count says so.
        ASSERT_TRUE(exchange_sim_parse_fault(c.fault, &config.faults[0]));
        config.fault_count = 1;
        running_sim s(config);
        ASSERT_NE(s.sim, nullptr);
        const std::string what = c.what;
        if (what == "router silence") {
            test_link_struct router;
            ASSERT_TRUE(router.open(s.port()));
            router.send_frame(GR_REQUEST, 0);
            // settle waits until the router request is counted, then stops the simulator, so a
            // response count of zero is final and not a race.
            settle(s, TC_GR_REQUEST, 1);
            EXPECT_EQ(peer_recorder_responses(s.recorder(), TC_GR_RESPONSE), 0u);
            continue;
        }
        test_link_struct host;
        ASSERT_TRUE(host.open(s.port()));
        host.send_frame(BOX_SIGNON, 1);
        if (what == "length") {
            // A length field of 2 is no frame at all: look at the raw bytes.
            while (host.reader.end - host.reader.begin < 2 && host.fill(3000)) {
            }
            ASSERT_GE(host.reader.end - host.reader.begin, 2);
            EXPECT_EQ(get_be16(host.reader.buffer + host.reader.begin), 2u);
            continue;
        }
        if (what == "close") {
            EXPECT_TRUE(host.closed_within(3000));
            // reader.end still 0 shows that the connection closed before a single byte arrived.
            EXPECT_EQ(host.reader.end, 0);
            continue;
        }
        const auto first = host.receive_frame();
        if (what == "digest") {
            // The corrupted sign-on answer keeps its 70-byte size; only its digest fails
            // verification.
            ASSERT_EQ(first.size(), 70u);
            EXPECT_EQ(peer_frame_verify(first.data(), 70), PEER_FRAME_BAD_CHECKSUM);
        } else if (what == "short") {
            // A bare 10-byte frame numbered 1 takes the sign-on answer's place, and the box
            // parameters still arrive numbered 2.
            EXPECT_EQ(first, hex("000A 00000001 00000000"));
            EXPECT_EQ(sequence_of(host.receive_frame()), 2u);
        } else if (what == "gap") {
            EXPECT_EQ(sequence_of(first), 1u);
            // With the gap the parameters are numbered 3, skipping 2.
            EXPECT_EQ(sequence_of(host.receive_frame()), 3u);
        } else if (what == "silence") {
            EXPECT_EQ(sequence_of(first), 1u);
            // silence@2 withholds the parameters, and nothing goes out after them either. The
            // following system information request is counted, but no answer of either kind is
            // recorded.
            host.send_frame(simple_request(peer_market_get(PEER_MARKET_FO, 4), TC_SYSTEM_INFORMATION_IN, 1001), 2);
            settle(s, TC_SYSTEM_INFORMATION_IN, 1);
            EXPECT_EQ(peer_recorder_responses(s.recorder(), TC_BOX_PARAMETERS_OUT), 0u);
            EXPECT_EQ(peer_recorder_responses(s.recorder(), TC_SYSTEM_INFORMATION_OUT), 0u);
        }
    }
}

// The expected error counts are as follows. Three sequence errors come from the router request
// numbered 3, the heart beat numbered 5, and the information request numbered 4 when 3 was due.
// One checksum error comes from the damaged frame. One length error comes from the 10-byte frame,
// shorter than the 22-byte header. Two message errors come from the 6-byte rate-control heart beat
// and the short entry.
TEST(ExchangeSim, RecorderChecksEveryFrameOfTheGateway) {
    running_sim s(exchange_sim_default_config());
    ASSERT_NE(s.sim, nullptr);
    const peer_market_struct *fo = peer_market_get(PEER_MARKET_FO, 4);
    {
        test_link_struct router;  // a router request must carry sequence 0
        ASSERT_TRUE(router.open(s.port()));
        router.send_frame(GR_REQUEST, 3);
        // The router still answers a request carrying the wrong sequence; the recorder only counts
        // the error.
        ASSERT_FALSE(router.receive_frame().empty());
    }
    auto host = logon(s);
    ASSERT_NE(host, nullptr);
    const auto heart_beat = hex("5BD2");
    const auto info = simple_request(fo, TC_SYSTEM_INFORMATION_IN, 1001);
    host->send_frame(heart_beat, 0);  // heart beats go unnumbered
    host->send_frame(info, 2);
    host->send_frame(heart_beat, 5);  // a numbered heart beat
    host->send_frame(info, 4);        // 3 was due
    std::vector<uint8_t> damaged(PEER_HEADER_SIZE + info.size());
    std::copy(info.begin(), info.end(), damaged.begin() + PEER_HEADER_SIZE);
    // The frame is sealed with sequence 5 and one body byte is flipped afterwards, so only its
    // checksum fails.
    peer_frame_seal(damaged.data(), int(info.size()), 5);
    damaged[PEER_HEADER_SIZE + 5] ^= 1;
    host->send_raw(damaged);
    host->send_raw(hex("000A 00000005 00000000"));    // shorter than the network header
    host->send_frame(hex("59DC 0000 0000"), 5);       // a rate-control heart beat of 6 bytes
    auto entry = order_request(fo, TC_ORDER_ENTRY_IN, 1001, 0.0, 1);
    entry.pop_back();
    host->send_frame(entry, 6);                       // one byte short of its layout
    // settle waits for the short entry to be counted. Its order-confirmation response count stays
    // zero, as checked below.
    settle(s, TC_ORDER_ENTRY_IN_TR, 1);
    peer_recorder_totals_struct totals;
    peer_recorder_totals(s.recorder(), &totals);
    EXPECT_EQ(totals.errors[PEER_ERROR_SEQUENCE], 3u);
    EXPECT_EQ(totals.errors[PEER_ERROR_CHECKSUM], 1u);
    EXPECT_EQ(totals.errors[PEER_ERROR_LENGTH], 1u);
    EXPECT_EQ(totals.errors[PEER_ERROR_MESSAGE], 2u);
    EXPECT_EQ(totals.errors[PEER_ERROR_PROTOCOL], 0u);
    // Two system information requests are counted, sequences 2 and 4; the damaged third one is
    // not.
    EXPECT_EQ(peer_recorder_requests(s.recorder(), TC_SYSTEM_INFORMATION_IN), 2u);
    EXPECT_EQ(peer_recorder_requests(s.recorder(), TC_HEART_BEAT), 2u);
    EXPECT_EQ(peer_recorder_responses(s.recorder(), TC_ORDER_CONFIRMATION_OUT_TR), 0u);
}

TEST(ExchangeSim, CommandsGoOutOnTheHostConnection) {
    running_sim s(exchange_sim_default_config());
    ASSERT_NE(s.sim, nullptr);
    auto host = logon(s);
    ASSERT_NE(host, nullptr);
    // Rate 40 goes out as 0x0028, and the sign-off's 5 sits 12 bytes into its body. The two
    // commands are numbered 3 and 4, continuing the host link's outgoing numbering after the
    // logon's 1 and 2.
    exchange_sim_send_rate_control(s.sim, 40);
    exchange_sim_send_box_signoff(s.sim, 5);
    const auto rate = host->receive_frame();
    EXPECT_EQ(sequence_of(rate), 3u);
    EXPECT_EQ(body_of(rate), hex("5BD0 0028"));
    const auto signoff = host->receive_frame();
    EXPECT_EQ(sequence_of(signoff), 4u);
    EXPECT_EQ(body_of(signoff), hex("4F62 00000000000000000000 0005 000000000000000000000000000000000000000000000000 "
                                    "0030 0007 4142202020 00"));
    // close_host drops the host connection from the simulator's side.
    exchange_sim_close_host(s.sim);
    EXPECT_TRUE(host->closed_within(3000));
}

// Held system information requests wait, one per user, until the release answers each; one the
// exchange has no room to hold is counted and said as a protocol error, never dropped unsaid.
TEST(ExchangeSim, HoldsEveryUsersSystemInformationUntilReleased) {
    const peer_market_struct *fo = peer_market_get(PEER_MARKET_FO, 4);
    // The user query is built from a logoff request by overwriting its transcode.
    auto query = simple_request(fo, TC_LOGOFF_REQUEST, 1001);
    put_be16(query.data(), TC_USER_QUERY_REQUEST);
    auto transcode_of = [](const std::vector<uint8_t> &m) { return m.size() < 2 ? 0 : get_be16(m.data()); };
    struct {
        int users;
        bool signed_on;
    } cases[] = {{20, true}, {5000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.users);
        exchange_sim_config_struct config = exchange_sim_default_config();
        config.hold_system_information = true;
        running_sim s(config);
        ASSERT_NE(s.sim, nullptr);
        auto host = logon(s);
        ASSERT_NE(host, nullptr);
        uint32_t sequence = 2;
        for (int32_t user = 1001; c.signed_on && user < 1001 + c.users; ++user) {
            host->send_frame(signon_request(fo, user), sequence++);
            ASSERT_EQ(transcode_of(body_of(host->receive_frame())), TC_USER_SIGNON_RESPONSE);
        }
        for (int32_t user = 1001; user < 1001 + c.users; ++user)
            host->send_frame(simple_request(fo, TC_SYSTEM_INFORMATION_IN, user), sequence++);
        // A second request from 1001 while held is not held again. The answers below expect
        // exactly one per held user.
        host->send_frame(simple_request(fo, TC_SYSTEM_INFORMATION_IN, 1001), sequence++);  // held once
        // The query's answer comes first: nothing was answered while held.
        host->send_frame(query, sequence++);
        // A 10-second wait covers the up to 5000 requests queued ahead of the query.
        ASSERT_EQ(transcode_of(body_of(host->receive_frame(10000))), TC_USER_QUERY_RESPONSE);
        peer_recorder_totals_struct totals;
        peer_recorder_totals(s.recorder(), &totals);
        const int unheld = int(totals.errors[PEER_ERROR_PROTOCOL]);
        // This guarantees at least one request was held, so the answer loop below reads a positive
        // count.
        ASSERT_LT(unheld, c.users);
        char first[256];
        peer_recorder_first_error(s.recorder(), first, sizeof first);
        if (c.signed_on) {
            EXPECT_EQ(totals.error_total, 0u) << first;
        } else {
            EXPECT_GT(unheld, 0);
            EXPECT_NE(std::string(first).find("system information requests held: user "), std::string::npos)
                << first;
        }

        exchange_sim_release_system_information(s.sim);
        std::map<int32_t, int> answered;
        // After the release exactly users - unheld answers are expected, each a system information
        // answer with login count 1.
        for (int i = 0; i < c.users - unheld; ++i) {
            const auto info = body_of(host->receive_frame(10000));
            ASSERT_EQ(transcode_of(info), TC_SYSTEM_INFORMATION_OUT) << i;
            EXPECT_EQ(get_be32(info.data() + 18), 1u) << "login count";
            ++answered[int32_t(get_be32(info.data() + 8))];
        }
        EXPECT_EQ(answered.size(), size_t(c.users - unheld)) << "each user once";
        // The answered users are distinct and run from 1001 to 1000 + users - unheld, so they are
        // consecutive. The requests without room are the highest-numbered ones.
        EXPECT_EQ(answered.begin()->first, 1001);
        EXPECT_EQ(answered.rbegin()->first, 1000 + c.users - unheld);
        // Released, a request is answered at once.
        host->send_frame(simple_request(fo, TC_SYSTEM_INFORMATION_IN, 1001), sequence++);
        const auto again = body_of(host->receive_frame(10000));
        ASSERT_EQ(transcode_of(again), TC_SYSTEM_INFORMATION_OUT);
        // The request sent after the release is answered immediately, with login count 2.
        EXPECT_EQ(get_be32(again.data() + 18), 2u);
    }
}

TEST(ExchangeSim, BurstSendsEverySignedOnUserItsNumberedTrades) {
    exchange_sim_config_struct config = exchange_sim_default_config();
    // compress_every = 2 compresses every second user answer. The 13 user answers here (3
    // sign-ons, a logoff, 8 trades, a query) give 6 compressed.
    config.compress_every = 2;
    running_sim s(config);
    ASSERT_NE(s.sim, nullptr);
    const peer_market_struct *fo = peer_market_get(PEER_MARKET_FO, 4);
    auto host = logon(s);
    ASSERT_NE(host, nullptr);
    uint32_t sequence = 2;
    // The host's outgoing numbering continues at 3 after the logon's frames 1 and 2.
    uint32_t expected_in = 3;
    // The next host message, checked and unpacked when compressed; empty when none came.
    auto next_message = [&]() -> std::vector<uint8_t> {
        const auto frame = host->receive_frame();
        if (frame.size() < PEER_HEADER_SIZE + 2) return {};
        EXPECT_EQ(peer_frame_verify(frame.data(), int(frame.size())), PEER_FRAME_OK);
        EXPECT_EQ(sequence_of(frame), expected_in++);
        const auto body = body_of(frame);
        // A non-negative head is a plain message. A negative head is unpacked, and a failed unpack
        // yields an empty message.
        if (int16_t(get_be16(body.data())) >= 0) return body;
        std::vector<uint8_t> out(2048);
        const int n = peer_lzo_unpack(body.data(), int(body.size()), out.data(), int(out.size()));
        out.resize(n > 0 ? size_t(n) : 0);
        return out;
    };
    auto transcode_of = [](const std::vector<uint8_t> &m) { return m.size() < 2 ? 0 : get_be16(m.data()); };
    for (int32_t user : {1001, 1002, 1003}) {
        host->send_frame(signon_request(fo, user), sequence++);
        EXPECT_EQ(transcode_of(next_message()), TC_USER_SIGNON_RESPONSE);
    }
    host->send_frame(simple_request(fo, TC_LOGOFF_REQUEST, 1002), sequence++);
    EXPECT_EQ(transcode_of(next_message()), TC_LOGOFF_RESPONSE);

    // 1002 has logged off: 1001 and 1003 get 4 trades each, numbered 1 to 4, stamped when sent.
    const int64_t before = peer_now_ns();
    // A burst of 4 gives 8 trades: 4 each for the two users still signed on.
    exchange_sim_send_burst(s.sim, 4);
    std::map<int32_t, int> numbers;
    for (int i = 0; i < 8; ++i) {
        const auto trade = next_message();
        // Trades arrive trimmed. Untrimming gives the full layout, which is where the trader, the
        // nanosecond stamp and the order number are read.
        ASSERT_EQ(trade.size(), size_t(fo->trade->trimmed_length)) << i;
        EXPECT_EQ(transcode_of(trade), TC_TRADE_CONFIRMATION_TR);
        uint8_t untrimmed[512];
        ASSERT_EQ(peer_untrim(fo, trade.data(), int(trade.size()), untrimmed, sizeof untrimmed), fo->trade_length);
        const int32_t user = peer_get_trader(fo, untrimmed);
        const int64_t stamp = int64_t(get_be64(untrimmed + fo->time_stamp2_offset));
        // A stamp between the time taken before the burst and now shows each trade was stamped
        // when sent.
        EXPECT_TRUE(stamp >= before && stamp <= peer_now_ns()) << stamp - before;
        // The order-number field carries each user's own count, 1 to 4, in the order that user's
        // trades arrive.
        EXPECT_EQ(peer_get_double(untrimmed + fo->trade_order_number_offset), ++numbers[user]) << user;
    }
    EXPECT_EQ(numbers, (std::map<int32_t, int>{{1001, 4}, {1003, 4}}));
    // Nothing follows the burst: the next frame answers a query.
    auto query = simple_request(fo, TC_LOGOFF_REQUEST, 1001);
    put_be16(query.data(), TC_USER_QUERY_REQUEST);
    host->send_frame(query, sequence++);
    EXPECT_EQ(transcode_of(next_message()), TC_USER_QUERY_RESPONSE);
    peer_recorder_totals_struct totals;
    peer_recorder_totals(s.recorder(), &totals);
    EXPECT_EQ(totals.compressed_sent, 6u);  // every second of the 13 user answers
    EXPECT_EQ(totals.error_total, 0u);
}

TEST(ExchangeSim, AcceptDelayHoldsNewConnections) {
    exchange_sim_config_struct config = exchange_sim_default_config();
    // A 300 ms accept delay means the router answer cannot arrive sooner than 300 ms after the
    // test started.
    config.accept_delay_ms = 300;
    running_sim s(config);
    ASSERT_NE(s.sim, nullptr);
    const int64_t started = peer_now_ms();
    test_link_struct router;
    ASSERT_TRUE(router.open(s.port()));
    router.send_frame(GR_REQUEST, 0);
    EXPECT_FALSE(router.receive_frame().empty());
    EXPECT_GE(peer_now_ms() - started, 300);
}

TEST(ExchangeSim, PassthroughSpeaksTheClientSide) {
    exchange_sim_config_struct config = exchange_sim_default_config();
    config.passthrough = true;
    // In passthrough the simulator plays the exchange to a client. It sends a 64-byte admission
    // frame first, unasked and numbered 1. flow_control_count = 2 sends an invitation after the
    // second client message.
    config.flow_control_count = 2;
    running_sim s(config);
    ASSERT_NE(s.sim, nullptr);
    const peer_market_struct *fo = peer_market_get(PEER_MARKET_FO, 4);
    test_link_struct client;
    ASSERT_TRUE(client.open(s.port()));
    const auto admission = client.receive_frame();
    ASSERT_EQ(admission.size(), 64u);
    EXPECT_EQ(slice(admission, 0, 6), hex("0040 00000001"));
    EXPECT_EQ(body_of(admission), hex("00000000 00000000 0000 3A98 0000 000000000000000000000000000000000000000000000000 "
                                      "002A 0002"));
    std::vector<uint8_t> m(512);
    // Client messages are sent untrimmed, unlike host-link requests, which go through trimmed().
    m.resize(peer_build_signon(fo, m.data(), 1001, "Secret12", "AB", 1));
    client.send_frame(m, 1);
    m.resize(512);
    m.resize(peer_build_system_information(fo, m.data(), 1001));
    client.send_frame(m, 2);
    // The second frame used the count: the invitation goes out ahead of its answer.
    const uint16_t expected[] = {TC_USER_SIGNON_RESPONSE, TC_INVITATION, TC_SYSTEM_INFORMATION_OUT};
    for (uint32_t i = 0; i < 3; ++i) {
        const auto frame = client.receive_frame();
        ASSERT_GE(frame.size(), 40u);
        // The answers are numbered 2 to 4, and the transcode sits 10 bytes into the body on this
        // side.
        EXPECT_EQ(sequence_of(frame), i + 2);
        EXPECT_EQ(get_be16(frame.data() + PEER_HEADER_SIZE + 10), expected[i]);
    }
    // The host's logoff answer is not passed on: the connection closes instead.
    m.resize(512);
    m.resize(peer_build_logoff(fo, m.data(), 1001));
    client.send_frame(m, 3);
    // After the logoff the connection closes with nothing left unread.
    EXPECT_TRUE(client.closed_within(3000));
    EXPECT_EQ(client.reader.end - client.reader.begin, 0);

    // A connection whose first message is not a sign-on is closed.
    test_link_struct rude;
    ASSERT_TRUE(rude.open(s.port()));
    // The rude connection still receives its admission frame before it sends anything.
    ASSERT_FALSE(rude.receive_frame().empty());
    m.resize(512);
    m.resize(peer_build_system_information(fo, m.data(), 1002));
    rude.send_frame(m, 1);
    EXPECT_TRUE(rude.closed_within(3000));
    peer_recorder_totals_struct totals;
    peer_recorder_totals(s.recorder(), &totals);
    // Only the rude connection counts as an error: one protocol error and one error in all.
    EXPECT_EQ(totals.errors[PEER_ERROR_PROTOCOL], 1u);
    EXPECT_EQ(totals.error_total, 1u);
}

}  // namespace
