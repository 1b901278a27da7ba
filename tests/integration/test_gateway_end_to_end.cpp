// The gateway end to end over loopback: the zem program between the simulated exchange (router
// and trading host) and scripted trader workstations. Box logon, a whole trading session per
// market, no loss under load, and the failures of the host link and of clients, each proven by
// the event log's reason codes and by the peers' checks of every frame they received.
#include <gtest/gtest.h>

#include <cctype>

#include "gateway_end_to_end_support.h"
#include "peer_frame.h"
#include "peer_messages.h"

namespace {

using e2e::GatewayRun;
using e2e::market_case;

constexpr market_case FO = {"fo", PEER_MARKET_FO, 4, 0};

// Transcodes of the logon requests as the simulator counts them.
constexpr uint16_t ROUTER_REQUEST = 2400;
constexpr uint16_t BOX_SIGNON = 23000;

class EndToEndSession : public ::testing::TestWithParam<market_case> {};

// First client connection: box logon through router and host, then the default script answered
// step by step, every frame intact and in sequence on both sides.
TEST_P(EndToEndSession, BoxLogonAndAWholeTradingSession) {
    GatewayRun run(GetParam());
    ASSERT_TRUE(run.started());

    tws_step_struct steps[TWS_MAX_STEPS];
    const int count = tws_script_default(steps, TWS_MAX_STEPS);
    ASSERT_GT(count, 0);
    const tws_client_config_struct client = run.client();
    tws_script_result_struct result{};
    EXPECT_EQ(tws_client_run_script(&client, 1001, steps, count, &result), KI_SUCCESS) << result.first_error;
    EXPECT_EQ(result.steps_done, count);
    EXPECT_EQ(result.errors, 0u) << result.first_error;
    EXPECT_EQ(result.orders_confirmed, 2);
    EXPECT_EQ(result.modifications, 1);
    EXPECT_EQ(result.cancellations, 1);
    EXPECT_TRUE(result.closed_by_gateway);

    EXPECT_TRUE(run.wait_reasons(
        {REASON_BOX_PARAMETERS_EXPECTED, REASON_BOX_PARAMETERS_UPDATED, REASON_BOX_LOGGED_ON}))
        << e2e::codes_text(run.reasons());

    // The router saw exactly one request (numbered 0), the host one box sign-on (numbered 1);
    // the recorder checked every number, length and digest.
    EXPECT_EQ(run.recorder_errors(), 0u) << run.recorder_error();
    EXPECT_EQ(peer_recorder_requests(run.recorder(), ROUTER_REQUEST), 1u);
    EXPECT_EQ(peer_recorder_requests(run.recorder(), BOX_SIGNON), 1u);
    EXPECT_EQ(exchange_sim_box_logons(run.sim()), 1);

    // Each client request reached the host once, in its host-link form, and was answered once.
    const struct {
        uint16_t request, response;
        uint64_t count;
    } exchanges[] = {
        {2300, 2301, 1},    // user sign-on
        {1600, 1601, 1},    // system information
        {20000, 20073, 2},  // order entry, confirmation
        {20040, 20074, 1},  // modification
        {20070, 20075, 1},  // cancellation
        {2320, 2321, 1},    // logoff
    };
    for (const auto &e : exchanges) {
        SCOPED_TRACE(e.request);
        EXPECT_EQ(peer_recorder_requests(run.recorder(), e.request), e.count);
        EXPECT_EQ(peer_recorder_responses(run.recorder(), e.response), e.count);
    }
    peer_recorder_totals_struct totals{};
    peer_recorder_totals(run.recorder(), &totals);
    if (GetParam().compress_every > 0) {
        EXPECT_GE(totals.compressed_sent, 6u);  // every user response went out compressed
    } else {
        EXPECT_EQ(totals.compressed_sent, 0u);
    }
}

// A change of an order the exchange has cancelled or filled in full reaches the workstation as
// the exchange's refusal (2042, 2072) with its error code, in every market's host-link form, and
// brings nothing back: the cancelled order is refused again after a refused modification.
TEST_P(EndToEndSession, ChangesOfOrdersThatAreGoneAreRefused) {
    GatewayRun run(GetParam(), [](exchange_sim_config_struct *config) { config->trade_every = 2; });
    ASSERT_TRUE(run.started());
    const std::string gone = " expect=" + std::to_string(SIM_NO_SUCH_ORDER_ERROR) + "\n";
    // The first order stays open until cancelled; the second trades in full at once.
    const std::string script = "signon\nsysinfo\norder buy 10 100.00\norder sell 5 101.50\ncancel 1\ncancel 1" + gone +
                               "modify 1 20 100.25" + gone + "cancel 1" + gone + "modify 2 20 101.50" + gone +
                               "cancel 2" + gone + "logoff\n";
    tws_step_struct steps[TWS_MAX_STEPS];
    int count = 0;
    char error[128];
    ASSERT_EQ(tws_script_parse(script.c_str(), steps, TWS_MAX_STEPS, &count, error, sizeof error), KI_SUCCESS) << error;
    const tws_client_config_struct client = run.client();
    tws_script_result_struct result{};
    EXPECT_EQ(tws_client_run_script(&client, 1001, steps, count, &result), KI_SUCCESS) << result.first_error;
    EXPECT_EQ(result.steps_done, count);
    EXPECT_EQ(result.orders_confirmed, 2);
    EXPECT_EQ(result.cancellations, 1);
    EXPECT_EQ(result.trades, 1);
    const struct {
        uint16_t response;
        uint64_t count;
    } answers[] = {{20075, 1}, {20072, 3}, {20042, 2}, {20074, 0}};
    for (const auto &a : answers)
        EXPECT_EQ(peer_recorder_responses(run.recorder(), a.response), a.count) << a.response;
    EXPECT_EQ(run.recorder_errors(), 0u) << run.recorder_error();
}

INSTANTIATE_TEST_SUITE_P(Markets, EndToEndSession,
                         ::testing::Values(FO, market_case{"cm", PEER_MARKET_CM, 4, 0},
                                           market_case{"rdm", PEER_MARKET_RDM, 2, 0},
                                           market_case{"cd", PEER_MARKET_CD, 4, 0},
                                           market_case{"slbm", PEER_MARKET_SLBM, 4, 0},
                                           market_case{"fo", PEER_MARKET_FO, 4, 1}),
                         [](const ::testing::TestParamInfo<market_case> &info) {
                             return std::string(info.param.name) + (info.param.compress_every ? "_lzo" : "");
                         });

// Four workstations with 200 orders each through one box: every request answered exactly once,
// and the host saw exactly as many requests as the workstations sent. The cycling runs modify and
// cancel each order too, while the exchange fills every third entry: a change of a filled order is
// not sent, or, sent before its fill came, refused and counted as such. Every trade the exchange
// sent reaches its workstation, except the one behind a client's last answer that finds its user
// logging off: the gateway discards that one and logs it.
struct load_case {
    market_case market;
    bool cycle;
};

class EndToEndLoad : public ::testing::TestWithParam<load_case> {};

TEST_P(EndToEndLoad, NothingLostOrDuplicated) {
    void (*fill_every_third)(exchange_sim_config_struct *) = [](exchange_sim_config_struct *config) {
        config->trade_every = 3;
    };
    GatewayRun run(GetParam().market, GetParam().cycle ? fill_every_third : nullptr);
    ASSERT_TRUE(run.started());

    const tws_client_config_struct client = run.client();
    tws_load_config_struct load = tws_load_default_config();
    load.clients = 4;
    load.messages_per_client = 200;
    load.first_user_id = 2001;
    load.window = 4;
    load.cycle = GetParam().cycle;
    tws_load_report_struct report{};
    EXPECT_EQ(tws_client_run_load(&client, &load, &report), KI_SUCCESS) << report.first_error;
    EXPECT_EQ(report.clients_ready, 4);
    EXPECT_EQ(report.sent, 800u);
    EXPECT_EQ(report.answered, 800u);
    EXPECT_EQ(report.lost, 0u);
    EXPECT_EQ(report.unexpected, 0u);
    EXPECT_EQ(report.rejected, 0u);
    EXPECT_EQ(report.errors, 0u) << report.first_error;

    EXPECT_EQ(run.recorder_errors(), 0u) << run.recorder_error();
    EXPECT_EQ(peer_recorder_requests(run.recorder(), 2300), 4u);
    EXPECT_EQ(peer_recorder_requests(run.recorder(), 2320), 4u);
    EXPECT_EQ(exchange_sim_box_logons(run.sim()), 1);
    const uint64_t entries = peer_recorder_requests(run.recorder(), 20000);
    const uint64_t modifications = peer_recorder_requests(run.recorder(), 20040);
    const uint64_t cancellations = peer_recorder_requests(run.recorder(), 20070);
    EXPECT_EQ(entries + modifications + cancellations, 800u);
    const uint64_t refused_modifications = peer_recorder_responses(run.recorder(), 20042);
    const uint64_t refused_cancellations = peer_recorder_responses(run.recorder(), 20072);
    EXPECT_EQ(peer_recorder_responses(run.recorder(), 20073), entries);
    EXPECT_EQ(peer_recorder_responses(run.recorder(), 20074) + refused_modifications, modifications);
    EXPECT_EQ(peer_recorder_responses(run.recorder(), 20075) + refused_cancellations, cancellations);
    EXPECT_EQ(report.traded_refused, refused_modifications + refused_cancellations);
    if (GetParam().cycle) {
        EXPECT_GT(modifications, 0u);
        EXPECT_GT(cancellations, 0u);
        // Answers and trades come up in the order the exchange sent them, so at most one trade per
        // user, sent after its last answer, can meet the logoff that answer set off.
        const auto discarded = run.discarded_at_logoff(TC_TRADE_CONFIRMATION, 4);
        ASSERT_TRUE(discarded) << run.log_text("user_session_thread");
        uint64_t trades_discarded = 0;
        for (const auto &[user, count] : *discarded) {
            EXPECT_EQ(count, 1u) << "user " << user;
            trades_discarded += count;
        }
        EXPECT_EQ(report.trades + trades_discarded, peer_recorder_responses(run.recorder(), 20222))
            << "trades received " << report.trades << ", discarded at logoff " << trades_discarded << "\n"
            << run.log_text("user_session_thread");
        EXPECT_GT(report.trades, 0u);
    } else {
        EXPECT_EQ(entries, 800u);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, EndToEndLoad,
                         ::testing::Values(load_case{FO, false},
                                           load_case{{"fo", PEER_MARKET_FO, 4, 1}, true},
                                           load_case{{"rdm", PEER_MARKET_RDM, 2, 0}, true}),
                         [](const ::testing::TestParamInfo<load_case> &info) {
                             const market_case &m = info.param.market;
                             return std::string(m.name) + (m.compress_every ? "_lzo" : "") +
                                    (info.param.cycle ? "_cycle" : "_entries");
                         });

// A workstation connected to the gateway; waits for its admission on demand.
struct Workstation {
    tws_session_struct *session;
    const peer_market_struct *market;

    explicit Workstation(const tws_client_config_struct &config)
        : session(tws_session_connect(&config, 1001)),
          market(peer_market_get(config.market_type, config.user_id_size)) {}
    ~Workstation() {
        if (session)
            tws_session_close(session);
    }
    Workstation(const Workstation &) = delete;
    Workstation &operator=(const Workstation &) = delete;

    bool admitted() {
        return e2e::eventually([&] {
            const uint8_t *message;
            int length;
            if (!session->admitted)
                tws_session_wait(session, &message, &length, 50);
            return session->admitted;
        });
    }
    // Waits until an invitation allows the next frame.
    bool invited() {
        return e2e::eventually([&] {
            const uint8_t *message;
            int length;
            if (session->credit <= 0)
                tws_session_wait(session, &message, &length, 50);
            return session->credit > 0;
        });
    }
    // Sends the request on an invitation and waits for the answer with the given transcode.
    bool request(const uint8_t *message, int length, uint16_t answer) {
        if (!invited() || tws_session_send(session, message, length, false, 5000) != KI_SUCCESS)
            return false;
        return e2e::eventually([&] {
            const uint8_t *in;
            int in_length;
            if (tws_session_wait(session, &in, &in_length, 50) != KI_SUCCESS)
                return false;
            return in_length >= market->header_size &&
                   ((in[market->transcode_offset] << 8) | in[market->transcode_offset + 1]) == answer;
        });
    }
    // True once the gateway has closed the connection; messages before that are passed over.
    bool dropped() {
        return e2e::eventually([&] {
            const uint8_t *message;
            int length;
            return tws_session_wait(session, &message, &length, 50) == KI_DISCONNECT;
        });
    }
    int signon(uint8_t *out) const { return peer_build_signon(market, out, 1001, "Pass@123", "BRK01", 1); }
};

struct failure_case {
    const char *name;
    void (*adjust)(exchange_sim_config_struct *);
    const char *log_level;  // of the gateway's text logs; null keeps the sample's
    // Drives the failure once a workstation is connected; false when a step could not be taken.
    bool (*act)(GatewayRun &, Workstation &);
    std::vector<uint16_t> reasons;  // expected in this order in the event log
    bool box_logs_on;               // false: 12010 must not be among them
    bool client_dropped;            // the gateway closes the workstation's connection
};

bool nothing(GatewayRun &, Workstation &) {
    return true;
}

bool box_logged_on(GatewayRun &run) {
    return run.wait_reasons({REASON_BOX_LOGGED_ON});
}

bool rate_zero_then_positive(GatewayRun &run, Workstation &) {
    if (!box_logged_on(run))
        return false;
    exchange_sim_send_rate_control(run.sim(), 0);
    if (!run.wait_reasons({REASON_BOX_LOGGED_ON, REASON_SYSTEM_NOT_READY}))
        return false;
    exchange_sim_send_rate_control(run.sim(), 100);
    return true;
}

bool host_signs_the_box_off(GatewayRun &run, Workstation &) {
    if (!box_logged_on(run))
        return false;
    exchange_sim_send_box_signoff(run.sim(), 0);
    return true;
}

bool host_closes(GatewayRun &run, Workstation &) {
    if (!box_logged_on(run))
        return false;
    exchange_sim_close_host(run.sim());
    return true;
}

// A signed-on user writes two system information requests together on an invitation for one
// frame, while rate control 0 holds the next invitation back (else the gateway may invite between
// its reads of the two frames).
bool frame_over_the_invitation(GatewayRun &run, Workstation &ws) {
    uint8_t message[PEER_MAX_BODY];
    if (!ws.request(message, ws.signon(message), 2301))
        return false;
    if (!ws.request(message, peer_build_system_information(ws.market, message, 1001), 1601))
        return false;
    exchange_sim_send_rate_control(run.sim(), 0);
    if (!run.wait_log(
            "th_network_handler_thread",
            "Setting allow_invitation_flag to FALSE of link index [0] as rate control count is [0]") ||
        !ws.invited()) {
        return false;
    }
    const int length = peer_build_system_information(ws.market, message, 1001);
    if (tws_session_queue(ws.session, message, length, false) != KI_SUCCESS)
        return false;
    if (tws_session_queue(ws.session, message, length, true) != KI_SUCCESS)
        return false;
    return tws_session_flush(ws.session) == KI_SUCCESS;
}

// A sign-on whose digest has one byte flipped.
bool bad_digest(GatewayRun &, Workstation &ws) {
    if (!ws.admitted())
        return false;
    uint8_t message[PEER_MAX_BODY];
    const int begin = ws.session->out.end;
    if (tws_session_queue(ws.session, message, ws.signon(message), false) != KI_SUCCESS)
        return false;
    ws.session->out.buffer[begin + PEER_CHECKSUM_OFFSET] ^= 0x5A;
    return tws_session_flush(ws.session) == KI_SUCCESS;
}

void refuse_router(exchange_sim_config_struct *c) {
    c->refusal[SIM_STEP_ROUTER] = 16001;
}
void refuse_box_signon(exchange_sim_config_struct *c) {
    c->refusal[SIM_STEP_BOX_SIGNON] = 16001;
}
// The host's first frame, its answer to the box sign-on, is damaged.
template <int kind>
void damage_first_host_frame(exchange_sim_config_struct *c) {
    c->faults[c->fault_count++] = {kind, 1};
}

// clang-format off
const failure_case FAILURES[] = {
    {"router refuses", refuse_router, nullptr, nothing, {REASON_BOX_LOGIN_FAILED}, false, false},
    {"host refuses the box sign-on", refuse_box_signon, nullptr, nothing, {REASON_BOX_LOGIN_FAILED}, false, false},
    {"host frame with a bad digest", damage_first_host_frame<SIM_FAULT_BAD_CHECKSUM>, nullptr, nothing,
     {REASON_HOST_CHECKSUM_FAILED}, false, false},
    {"host frame out of sequence", damage_first_host_frame<SIM_FAULT_SEQUENCE_GAP>, nullptr, nothing,
     {REASON_HOST_SEQUENCE_FAILED}, false, false},
    {"host frame with a bad length", damage_first_host_frame<SIM_FAULT_BAD_LENGTH>, nullptr, nothing,
     {REASON_HOST_INVALID_MESSAGE_LENGTH}, false, false},
    {"rate 0 then positive", nullptr, nullptr, rate_zero_then_positive,
     {REASON_BOX_LOGGED_ON, REASON_SYSTEM_NOT_READY, REASON_SYSTEM_READY}, true, false},
    {"host signs the box off", nullptr, nullptr, host_signs_the_box_off,
     {REASON_BOX_LOGGED_ON, REASON_BOX_LOGGED_OFF_BY_HOST}, true, false},
    {"host closes the connection", nullptr, nullptr, host_closes,
     {REASON_BOX_LOGGED_ON, REASON_HOST_DISCONNECTED}, true, false},
    {"client frame over the invitation", nullptr, "ACTIVITY", frame_over_the_invitation,
     {REASON_INVITATION_COUNT_EXCEEDED}, true, true},
    {"client frame with a bad digest", nullptr, nullptr, bad_digest,
     {REASON_CLIENT_CHECKSUM_FAILED}, true, true},
};
// clang-format on

void PrintTo(const failure_case &c, std::ostream *out) {
    *out << c.name;
}

class EndToEndFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(EndToEndFailure, IsReportedWithItsReasonCode) {
    const failure_case &c = GetParam();
    std::map<std::string, std::optional<std::string>> changes;
    if (c.log_level)
        changes["SYSTEM_LOGGING_LEVEL"] = c.log_level;
    GatewayRun run(FO, c.adjust, changes);
    ASSERT_TRUE(run.started());
    Workstation ws(run.client());
    ASSERT_NE(ws.session, nullptr);
    ASSERT_TRUE(c.act(run, ws)) << e2e::codes_text(run.reasons());
    EXPECT_TRUE(run.wait_reasons(c.reasons)) << e2e::codes_text(run.reasons()) << "\n"
                                             << run.log_text("tws_network_handler_thread");
    if (!c.box_logs_on) {
        EXPECT_FALSE(e2e::in_order(run.reasons(), {REASON_BOX_LOGGED_ON}));
    }
    if (c.client_dropped) {
        EXPECT_TRUE(ws.dropped());
    }
    EXPECT_TRUE(run.zem_running());
}

INSTANTIATE_TEST_SUITE_P(Table, EndToEndFailure, ::testing::ValuesIn(FAILURES),
                         [](const ::testing::TestParamInfo<failure_case> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name) {
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             }
                             return name;
                         });

// After the interruption is reported and lifted, a new workstation trades a whole session.
struct recovery_case {
    const char *name;
    bool (*interrupt)(GatewayRun &, Workstation &);
    std::vector<uint16_t> reasons;  // the interruption and its end, in order
    int box_logons;                 // at the host, the first included
};

const recovery_case RECOVERIES[] = {
    {"rate_0_then_positive",
     rate_zero_then_positive,
     {REASON_BOX_LOGGED_ON, REASON_SYSTEM_NOT_READY, REASON_SYSTEM_READY},
     1},
    {"host_closes_the_connection", host_closes, {REASON_BOX_LOGGED_ON, REASON_HOST_DISCONNECTED}, 2},
    {"host_signs_the_box_off",
     host_signs_the_box_off,
     {REASON_BOX_LOGGED_ON, REASON_BOX_LOGGED_OFF_BY_HOST},
     2},
};

void PrintTo(const recovery_case &c, std::ostream *out) {
    *out << c.name;
}

class EndToEndRecovery : public ::testing::TestWithParam<recovery_case> {};

TEST_P(EndToEndRecovery, TradingResumes) {
    GatewayRun run(FO);
    ASSERT_TRUE(run.started());
    {
        Workstation first(run.client());
        ASSERT_NE(first.session, nullptr);
        ASSERT_TRUE(GetParam().interrupt(run, first)) << e2e::codes_text(run.reasons());
        ASSERT_TRUE(run.wait_reasons(GetParam().reasons)) << e2e::codes_text(run.reasons());
    }
    tws_step_struct steps[TWS_MAX_STEPS];
    const int count = tws_script_default(steps, TWS_MAX_STEPS);
    const tws_client_config_struct client = run.client();
    tws_script_result_struct result{};
    EXPECT_EQ(tws_client_run_script(&client, 1002, steps, count, &result), KI_SUCCESS)
        << result.first_error << "\n"
        << e2e::codes_text(run.reasons());
    EXPECT_EQ(result.errors, 0u) << result.first_error;
    EXPECT_EQ(run.recorder_errors(), 0u) << run.recorder_error();
    EXPECT_EQ(exchange_sim_box_logons(run.sim()), GetParam().box_logons);
}

INSTANTIATE_TEST_SUITE_P(Interruptions, EndToEndRecovery, ::testing::ValuesIn(RECOVERIES),
                         [](const ::testing::TestParamInfo<recovery_case> &info) { return info.param.name; });

}  // namespace
