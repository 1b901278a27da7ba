// Helpers of the simulator's tests: a simulator on its own thread, the gateway's logon played by
// hand on a bare host link, user requests in their host-link form, and a link with users signed on.
#pragma once

#include <poll.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "exchange_sim_core.h"
#include "peer_market.h"
#include "peer_messages.h"
#include "peer_test_support.h"

namespace sim_test {

// A simulator running on its own thread for the length of a test.
struct running_sim {
    exchange_sim_struct *sim = nullptr;
    explicit running_sim(const exchange_sim_config_struct &config) {
        sim = exchange_sim_create(&config);
        if (sim) exchange_sim_start(sim);
    }
    ~running_sim() { exchange_sim_destroy(sim); }
    uint16_t port() const { return exchange_sim_port(sim, 0); }
    peer_recorder_struct *recorder() const { return exchange_sim_recorder(sim); }
};

// Waits until the simulator counted n requests of the transcode, then stops it: an answer is made
// in the same pass that counts its request, so after the stop every answer exists or never will.
inline void settle(running_sim &s, uint16_t transcode, uint64_t n) {
    const int64_t deadline = peer_now_ms() + 5000;
    while (peer_recorder_requests(s.recorder(), transcode) < n && peer_now_ms() < deadline) {
        poll(nullptr, 0, 1);
    }
    exchange_sim_stop(s.sim);
    EXPECT_EQ(peer_recorder_requests(s.recorder(), transcode), n);
}

inline std::vector<uint8_t> body_of(const std::vector<uint8_t> &frame) {
    return frame.size() < PEER_HEADER_SIZE ? std::vector<uint8_t>{}
                                           : std::vector<uint8_t>(frame.begin() + PEER_HEADER_SIZE, frame.end());
}

inline uint32_t sequence_of(const std::vector<uint8_t> &frame) { return get_be32(frame.data() + PEER_SEQUENCE_OFFSET); }

// The gateway's requests written out byte by byte: box id 7, broker "AB", version 1, sign-on value SIMKEY01.
inline const std::vector<uint8_t> GR_REQUEST = hex(
    "0960 000000000000000000000000000000000000000000000000000000000000000000000000 0030 0007 4142000000 00");
inline const std::vector<uint8_t> BOX_SIGNON = hex(
    "59D8 0000000000000000000000000000000000000000000000000000000000000000000000000000 0007 4142202020 41 "
    "00000001 53494D4B45593031");

inline std::vector<uint8_t> gr_response(uint16_t port, const char *error) {
    char port_hex[9];
    std::snprintf(port_hex, sizeof port_hex, "%08X", port);
    const std::string text = std::string("0961 00000000000000000000 ") + error +
                             " 0000 53494D4B45593031 0000000000000000000000000000 0044 0007 000000000000"
                             " 3132372E302E302E3100000000000000 " +
                             port_hex;
    return hex(text.c_str());
}

// Router request and box sign-on; returns the host link after 23001 and 23007 (or null when the
// test has failed).
inline std::unique_ptr<test_link_struct> logon(running_sim &s) {
    test_link_struct router;
    EXPECT_TRUE(router.open(s.port()));
    router.send_frame(GR_REQUEST, 0);
    const auto answer = router.receive_frame();
    EXPECT_EQ(body_of(answer), gr_response(s.port(), "0000"));
    auto host = std::make_unique<test_link_struct>();
    EXPECT_TRUE(host->open(s.port()));
    host->send_frame(BOX_SIGNON, 1);
    const auto signon = host->receive_frame();
    const auto parameters = host->receive_frame();
    if (signon.empty() || parameters.empty()) return nullptr;
    EXPECT_EQ(sequence_of(signon), 1u);
    EXPECT_EQ(sequence_of(parameters), 2u);
    return host;
}

inline std::vector<uint8_t> trimmed(const peer_market_struct *m, const std::vector<uint8_t> &untrimmed) {
    std::vector<uint8_t> out(2048);
    out.resize(peer_trim(m, untrimmed.data(), int(untrimmed.size()), out.data(), 2048));
    return out;
}

inline std::vector<uint8_t> signon_request(const peer_market_struct *m, int32_t user) {
    std::vector<uint8_t> u(512);
    u.resize(peer_build_signon(m, u.data(), user, "Secret12", "AB", 1));
    return trimmed(m, u);
}

inline std::vector<uint8_t> simple_request(const peer_market_struct *m, uint16_t transcode, int32_t user) {
    std::vector<uint8_t> u(64);
    u.resize(transcode == TC_SYSTEM_INFORMATION_IN ? peer_build_system_information(m, u.data(), user)
                                                   : peer_build_logoff(m, u.data(), user));
    return trimmed(m, u);
}

inline std::vector<uint8_t> order_request(const peer_market_struct *m, uint16_t transcode, int32_t user, double number,
                                   uint32_t reference) {
    peer_order_struct o{};
    o.transcode = transcode;
    o.user_id = user;
    o.reference = reference;
    o.order_number = number;
    o.buy_sell = 2;
    o.volume = 25;
    o.price = 10050;
    o.security_id = 35001;
    o.symbol = "ACMEIDX";
    o.broker_id = "AB";
    o.branch_id = 3;
    std::vector<uint8_t> u(512);
    u.resize(peer_build_order(m, u.data(), &o));
    return trimmed(m, u);
}

// A host link with user 1001 signed on (sign-on and system information answered; the last
// user's answers kept).
struct signed_on_link {
    const peer_market_struct *m;
    std::unique_ptr<test_link_struct> host;
    uint32_t sequence = 2;
    std::vector<uint8_t> signon;
    std::vector<uint8_t> system_information;

    signed_on_link(running_sim &s, const peer_market_struct *market, std::vector<int32_t> users = {1001}) : m(market) {
        host = logon(s);
        if (!host) return;
        for (int32_t user : users) {
            signon = ask(signon_request(m, user));
            EXPECT_EQ(signon.size() < 2 ? 0 : get_be16(signon.data()), TC_USER_SIGNON_RESPONSE);
            system_information = ask(simple_request(m, TC_SYSTEM_INFORMATION_IN, user));
        }
    }
    std::vector<uint8_t> next() { return body_of(host->receive_frame()); }
    std::vector<uint8_t> ask(const std::vector<uint8_t> &request) {
        host->send_frame(request, sequence++);
        return next();
    }
    // The next host message in untrimmed form (compact layouts untrimmed, the header form too).
    std::vector<uint8_t> next_untrimmed() { return untrimmed(next()); }
    std::vector<uint8_t> untrimmed(const std::vector<uint8_t> &trimmed) const {
        std::vector<uint8_t> out(4096);
        const int n = trimmed.empty() ? -1 : peer_untrim(m, trimmed.data(), int(trimmed.size()), out.data(), 4096);
        out.resize(n < 0 ? 0 : size_t(n));
        return out;
    }
};

}  // namespace sim_test
