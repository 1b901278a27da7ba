// A stop of the gateway's trading path in the middle of order traffic: the host closing the box's
// connection, the host signing the box off, and the console's terminate and restart. Four
// workstations keep a window of order requests outstanding until they are cut off; every request
// sent must then be answered exactly once or end with its connection closed by the gateway, and
// where the stop logs the users off, each closed user must carry the reason in the event log.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <vector>

#include "byte_order.h"
#include "common/stop_drain.h"
#include "gateway_end_to_end_support.h"
#include "peer_messages.h"

namespace {

using e2e::GatewayRun;
using namespace std::chrono_literals;

constexpr e2e::market_case FO = {"fo", PEER_MARKET_FO, 4, 0};
constexpr int TRADERS = 4;
constexpr int32_t FIRST_USER = 3001;
constexpr uint64_t WINDOW = 8;           // order requests outstanding per workstation
constexpr uint64_t ANSWERS_BEFORE_STOP = 40;  // per workstation, so that traffic flows everywhere
constexpr uint64_t REQUEST_CAP = 20000;  // per workstation: bounds the run if the stop never comes
constexpr auto STOP_LIMIT = 40s;         // covers the gateway's bounded final join with margin
constexpr uint16_t ORDER_ERROR_OUT = 2231;  // the exchange's refusal of an order request

enum trader_phase { ADMISSION, SIGNON, SYSTEM_INFORMATION_DUE, SYSTEM_INFORMATION, TRADING, CLOSED };

// One workstation of the run: its requests by order reference and what came back for each.
struct Trader {
    tws_session_struct *session = nullptr;
    int phase = ADMISSION;
    std::vector<uint8_t> answers{0};  // answers per order reference; reference 0 is never sent
    uint64_t sent = 0;
    uint64_t answered = 0;     // references answered at least once
    uint64_t duplicates = 0;   // answers beyond the first for a reference
    uint64_t strays = 0;       // answers for references never sent
    uint64_t refused = 0;      // answers that are not a confirmation
    uint64_t window = WINDOW;  // requests kept outstanding

    Trader() = default;
    Trader(const Trader &) = delete;
    Trader &operator=(const Trader &) = delete;
    ~Trader() { tws_session_close(session); }
    uint64_t outstanding() const { return sent - answered; }
};

// Queues the workstation's next messages as its phase, invitation credit and window allow.
void advance(Trader &t, const tws_client_config_struct &config) {
    tws_session_struct *s = t.session;
    uint8_t message[PEER_MAX_BODY];
    if (t.phase == ADMISSION && s->admitted && s->credit > 0) {
        const int n = peer_build_signon(s->market, message, s->user_id, config.password, config.broker_id,
                                        config.version);
        if (tws_session_queue(s, message, n, false) == KI_SUCCESS)
            t.phase = SIGNON;
    }
    if (t.phase == SYSTEM_INFORMATION_DUE && s->credit > 0) {
        const int n = peer_build_system_information(s->market, message, s->user_id);
        if (tws_session_queue(s, message, n, false) == KI_SUCCESS)
            t.phase = SYSTEM_INFORMATION;
    }
    while (t.phase == TRADING && s->credit > 0 && t.outstanding() < t.window && t.sent < REQUEST_CAP) {
        const uint32_t reference = static_cast<uint32_t>(t.answers.size());
        peer_order_struct order{};
        order.transcode = TC_ORDER_ENTRY_IN;
        order.user_id = s->user_id;
        order.reference = reference;
        order.buy_sell = (reference & 1) ? 1 : 2;
        order.volume = 10;
        order.price = 10000 + static_cast<int32_t>(reference % 100);
        order.security_id = 35001;
        order.symbol = "ACMEIDX";
        order.broker_id = config.broker_id;
        order.branch_id = config.branch_id;
        const int n = peer_build_order(s->market, message, &order);
        if (tws_session_queue(s, message, n, false) != KI_SUCCESS)
            break;
        t.answers.push_back(0);
        ++t.sent;
    }
}

void on_message(Trader &t, const uint8_t *m, int length) {
    const peer_market_struct *market = t.session->market;
    const uint16_t transcode = get_be16(m + market->transcode_offset);
    const int16_t error = int16_t(get_be16(m + market->error_offset));
    if (transcode == TC_USER_SIGNON_RESPONSE && t.phase == SIGNON && error == 0) {
        t.phase = SYSTEM_INFORMATION_DUE;
    } else if (transcode == TC_SYSTEM_INFORMATION_OUT && t.phase == SYSTEM_INFORMATION && error == 0) {
        t.phase = TRADING;
    } else if ((transcode == TC_ORDER_CONFIRMATION_OUT || transcode == ORDER_ERROR_OUT) && length >= market->order_length) {
        const uint32_t reference = peer_order_reference(market, m);
        if (reference == 0 || reference >= t.answers.size()) {
            ++t.strays;
            return;
        }
        if (t.answers[reference]++ != 0) {
            ++t.duplicates;
            return;
        }
        ++t.answered;
        if (transcode != TC_ORDER_CONFIRMATION_OUT || error != 0)
            ++t.refused;
    }
}

// One pass over the workstations: waits up to wait_ms for any of them, reads, answers, sends.
void pump(std::vector<Trader> &traders, const tws_client_config_struct &config, int wait_ms) {
    pollfd fds[TRADERS];
    for (size_t i = 0; i < traders.size(); ++i) {
        const Trader &t = traders[i];
        const bool open = t.phase != CLOSED;
        fds[i] = {open ? t.session->fd : -1,
                  short(POLLIN | (open && peer_send_buffer_pending(&t.session->out) > 0 ? POLLOUT : 0)), 0};
    }
    poll(fds, traders.size(), wait_ms);
    for (size_t i = 0; i < traders.size(); ++i) {
        Trader &t = traders[i];
        if (t.phase == CLOSED)
            continue;
        const int received = tws_session_receive(t.session, 0);
        const uint8_t *m = nullptr;
        int length = 0;
        while (tws_session_next(t.session, &m, &length) == KI_SUCCESS)
            on_message(t, m, length);
        if (received == KI_DISCONNECT || t.session->closed) {
            t.phase = CLOSED;
            continue;
        }
        advance(t, config);
        if (tws_session_flush(t.session) == KI_DISCONNECT)
            t.phase = CLOSED;
    }
}

// Runs passes until condition holds or limit passes.
template <typename Condition>
bool pump_until(std::vector<Trader> &traders, const tws_client_config_struct &config, Condition condition,
                std::chrono::milliseconds limit) {
    const auto deadline = e2e::clock_type::now() + limit;
    while (!condition()) {
        if (e2e::clock_type::now() > deadline)
            return false;
        pump(traders, config, 20);
    }
    return true;
}

struct stop_case {
    const char *name;
    // Stops the trading path; false when the stop could not be started.
    bool (*stop)(GatewayRun &, int console);
    uint16_t box_reason;   // in the event log after the stop; 0: not checked
    uint16_t user_reason;  // per closed user in the event log; 0: not checked
    int exit_status;       // the gateway's exit status; -1: it keeps running
};

bool host_closes(GatewayRun &run, int) {
    exchange_sim_close_host(run.sim());
    return true;
}
bool host_signs_the_box_off(GatewayRun &run, int) {
    exchange_sim_send_box_signoff(run.sim(), 0);
    return true;
}
bool console_terminate(GatewayRun &, int console) {
    return GatewayRun::console_command(console, ZEM_APPLICATION_TERMINATE_TRANSCODE);
}
bool console_restart(GatewayRun &, int console) {
    return GatewayRun::console_command(console, ZEM_APPLICATION_RESTART_TRANSCODE);
}

// A lost host link or a box sign-off logs the box off: every user of the link is logged off with
// 11002 and its connection closed. Terminate and restart end the process: its connections close
// with it, and only the exit status tells the operator's tools why.
const stop_case STOPS[] = {
    {"host_closes_the_connection", host_closes, REASON_HOST_DISCONNECTED, REASON_BOX_LOGGED_OFF, -1},
    {"host_signs_the_box_off", host_signs_the_box_off, REASON_BOX_LOGGED_OFF_BY_HOST, REASON_BOX_LOGGED_OFF, -1},
    {"console_terminate", console_terminate, 0, 0, 19},
    {"console_restart", console_restart, 0, 0, 17},
};

void PrintTo(const stop_case &c, std::ostream *out) {
    *out << c.name;
}

class StopUnderLoad : public ::testing::TestWithParam<stop_case> {};

TEST_P(StopUnderLoad, EveryRequestIsAnsweredOnceOrItsConnectionClosed) {
    const stop_case &c = GetParam();
    GatewayRun run(FO);
    ASSERT_TRUE(run.started());
    const int console = run.connect_console();
    ASSERT_GE(console, 0);
    const tws_client_config_struct config = run.client();

    std::vector<Trader> traders(TRADERS);
    for (int i = 0; i < TRADERS; ++i) {
        traders[i].session = tws_session_connect(&config, FIRST_USER + i);
        ASSERT_NE(traders[i].session, nullptr);
    }
    auto all = [&](auto predicate) {
        for (const auto &t : traders) {
            if (!predicate(t))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(pump_until(
        traders, config,
        [&] { return all([](const Trader &t) { return t.answered >= ANSWERS_BEFORE_STOP || t.phase == CLOSED; }); },
        e2e::DEADLINE))
        << e2e::codes_text(run.reasons());
    ASSERT_TRUE(all([](const Trader &t) { return t.phase != CLOSED; })) << e2e::codes_text(run.reasons());
    uint64_t in_flight_at_stop = 0;
    for (const auto &t : traders)
        in_flight_at_stop += t.outstanding();

    ASSERT_TRUE(c.stop(run, console));
    const bool all_closed =
        pump_until(traders, config, [&] { return all([](const Trader &t) { return t.phase == CLOSED; }); }, STOP_LIMIT);
    close(console);

    uint64_t sent = 0, answered = 0;
    for (const auto &t : traders) {
        SCOPED_TRACE(t.session->user_id);
        sent += t.sent;
        answered += t.answered;
        EXPECT_EQ(t.duplicates, 0u);
        EXPECT_EQ(t.strays, 0u);
        EXPECT_EQ(t.refused, 0u);
        EXPECT_EQ(t.session->errors, 0u) << t.session->first_error;
        // Answered, or cut off by the gateway closing the connection.
        EXPECT_TRUE(t.outstanding() == 0 || t.phase == CLOSED)
            << t.outstanding() << " of " << t.sent << " requests neither answered nor cut off";
    }
    // Every workstation of the stopped path is disconnected: none is left waiting on a dead link.
    EXPECT_TRUE(all_closed) << e2e::codes_text(run.reasons());

    // Nothing answered that the host did not see, nothing at the host that was not sent.
    const uint64_t host_bound = peer_recorder_requests(run.recorder(), TC_ORDER_ENTRY_IN_TR);
    EXPECT_LE(answered, host_bound);
    EXPECT_LE(host_bound, sent);
    EXPECT_EQ(run.recorder_errors(), 0u) << run.recorder_error();

    if (c.box_reason != 0) {
        EXPECT_TRUE(run.wait_reasons({REASON_BOX_LOGGED_ON, c.box_reason})) << e2e::codes_text(run.reasons());
    }
    if (c.user_reason != 0) {
        // Each user's logoff is reported once, with the box's reason for it.
        for (const auto &t : traders) {
            SCOPED_TRACE(t.session->user_id);
            const auto logged_off = [&] {
                int count = 0;
                for (const auto &[user, reason] : run.events())
                    count += user == t.session->user_id && reason == c.user_reason;
                return count;
            };
            EXPECT_TRUE(e2e::eventually([&] { return logged_off() > 0; })) << e2e::codes_text(run.reasons());
            EXPECT_EQ(logged_off(), 1);
        }
    }
    if (c.exit_status >= 0) {
        EXPECT_EQ(run.wait_exit(STOP_LIMIT), c.exit_status);
    } else {
        EXPECT_TRUE(run.zem_running());
    }
    EXPECT_GT(in_flight_at_stop, 0u);  // the stop came in the middle of traffic
    std::printf("[ stop     ] %s: in flight at the stop %llu; sent %llu, answered %llu, cut off %llu, at the host %llu\n",
                c.name, static_cast<unsigned long long>(in_flight_at_stop), static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(answered), static_cast<unsigned long long>(sent - answered),
                static_cast<unsigned long long>(host_bound));
}

INSTANTIATE_TEST_SUITE_P(Stops, StopUnderLoad, ::testing::ValuesIn(STOPS),
                         [](const ::testing::TestParamInfo<stop_case> &info) { return info.param.name; });

// The exchange answers each order 100 ms after taking it, so that a stop always finds answers on
// their way: SIGTERM, and every order at the exchange has its answer at its workstation before the
// gateway closes the connection.
TEST(StopAnswers, EveryOrderAtTheExchangeIsAnsweredAtItsWorkstationBeforeItIsClosed) {
    GatewayRun run(FO, [](exchange_sim_config_struct *config) {
        config->answer_delay_ms = 100;
        config->record_entry_references = true;
    });
    ASSERT_TRUE(run.started());
    const tws_client_config_struct config = run.client();
    std::vector<Trader> traders(TRADERS);
    for (int i = 0; i < TRADERS; ++i) {
        traders[i].session = tws_session_connect(&config, FIRST_USER + i);
        ASSERT_NE(traders[i].session, nullptr);
        traders[i].window = 32;  // an order every few milliseconds from each
    }
    const auto all = [&](auto predicate) {
        for (const auto &t : traders)
            if (!predicate(t)) return false;
        return true;
    };
    ASSERT_TRUE(pump_until(
        traders, config,
        [&] { return all([](const Trader &t) { return t.answered >= ANSWERS_BEFORE_STOP || t.phase == CLOSED; }); },
        e2e::DEADLINE))
        << e2e::codes_text(run.reasons());
    ASSERT_TRUE(all([](const Trader &t) { return t.phase != CLOSED; })) << e2e::codes_text(run.reasons());

    ASSERT_TRUE(run.signal_gateway(SIGTERM));
    EXPECT_TRUE(
        pump_until(traders, config, [&] { return all([](const Trader &t) { return t.phase == CLOSED; }); }, STOP_LIMIT));
    EXPECT_EQ(run.wait_exit(STOP_LIMIT), KI_TERMINATE & 0xFF);

    uint64_t at_exchange = 0, unanswered_at_stop = 0;
    for (const auto &t : traders) {
        SCOPED_TRACE(t.session->user_id);
        EXPECT_EQ(t.duplicates, 0u);
        EXPECT_EQ(t.strays, 0u);
        EXPECT_EQ(t.session->errors, 0u) << t.session->first_error;
        const std::vector<uint32_t> there = exchange_sim_entry_references(run.sim(), t.session->user_id);
        at_exchange += there.size();
        size_t unanswered = 0;
        uint32_t first = 0;
        for (uint32_t reference : there) {
            if (reference < t.answers.size() && t.answers[reference] != 0) continue;
            if (unanswered++ == 0) first = reference;
        }
        EXPECT_EQ(unanswered, 0u) << "first: reference " << first;
        unanswered_at_stop += t.outstanding();
    }
    EXPECT_EQ(run.log_lines_with("ms after the stop"), "");
    EXPECT_EQ(run.recorder_errors(), 0u) << run.recorder_error();
    std::printf("[ stop     ] answers: at the exchange %llu, all answered; sent and not taken %llu\n",
                static_cast<unsigned long long>(at_exchange), static_cast<unsigned long long>(unanswered_at_stop));
}

// The exchange answers 100 ms after taking an order and each answer at least 200 ms after the one
// before, so that after the stop the host keeps answering, well within the quiet time each, for
// seconds: every order at the exchange still has its answer at its workstation before the gateway
// closes the connection, and no thread ends with anything left.
TEST(StopAnswers, AHostTricklingItsAnswersPastTheQuietTimeHasEveryOneDelivered) {
    constexpr int SPACING_MS = 200;
    GatewayRun run(FO, [](exchange_sim_config_struct *config) {
        config->answer_delay_ms = 100;
        config->answer_spacing_ms = SPACING_MS;
        config->record_entry_references = true;
    });
    ASSERT_TRUE(run.started());
    const tws_client_config_struct config = run.client();
    std::vector<Trader> traders(TRADERS);
    for (int i = 0; i < TRADERS; ++i) {
        traders[i].session = tws_session_connect(&config, FIRST_USER + i);
        ASSERT_NE(traders[i].session, nullptr);
        traders[i].window = 3;  // a dozen orders at the exchange: the answers take seconds to come
    }
    const auto all = [&](auto predicate) {
        for (const auto &t : traders)
            if (!predicate(t)) return false;
        return true;
    };
    const auto answered = [&] {
        uint64_t count = 0;
        for (const auto &t : traders) count += t.answered;
        return count;
    };
    ASSERT_TRUE(pump_until(
        traders, config, [&] { return all([](const Trader &t) { return t.answered >= 2 || t.phase == CLOSED; }); },
        e2e::DEADLINE))
        << e2e::codes_text(run.reasons());
    ASSERT_TRUE(all([](const Trader &t) { return t.phase != CLOSED; })) << e2e::codes_text(run.reasons());

    ASSERT_TRUE(run.signal_gateway(SIGTERM));
    const auto signalled = e2e::clock_type::now();
    const uint64_t answered_at_stop = answered();
    auto last_answer = signalled;
    uint64_t seen = answered_at_stop;
    EXPECT_TRUE(pump_until(
        traders, config,
        [&] {
            if (answered() != seen) {
                seen = answered();
                last_answer = e2e::clock_type::now();
            }
            return all([](const Trader &t) { return t.phase == CLOSED; });
        },
        STOP_LIMIT));
    EXPECT_EQ(run.wait_exit(STOP_LIMIT), KI_TERMINATE & 0xFF);

    uint64_t at_exchange = 0;
    for (const auto &t : traders) {
        SCOPED_TRACE(t.session->user_id);
        EXPECT_EQ(t.duplicates, 0u);
        EXPECT_EQ(t.strays, 0u);
        EXPECT_EQ(t.session->errors, 0u) << t.session->first_error;
        const std::vector<uint32_t> there = exchange_sim_entry_references(run.sim(), t.session->user_id);
        at_exchange += there.size();
        size_t unanswered = 0;
        uint32_t first = 0;
        for (uint32_t reference : there) {
            if (reference < t.answers.size() && t.answers[reference] != 0) continue;
            if (unanswered++ == 0) first = reference;
        }
        EXPECT_EQ(unanswered, 0u) << "first: reference " << first;
    }
    // Eight or more answers after the stop, spaced by the exchange: they came over more than twice
    // the quiet time.
    const uint64_t after_stop = answered() - answered_at_stop;
    const auto trickled_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(last_answer - signalled).count();
    EXPECT_GE(after_stop, 8u);
    EXPECT_GE(trickled_ms, 2 * int64_t(ZEM_STOP_HOST_QUIET_MS));
    EXPECT_EQ(run.log_lines_with("ms after the stop"), "");
    EXPECT_EQ(run.recorder_errors(), 0u) << run.recorder_error();
    std::printf("[ stop     ] trickle: at the exchange %llu; %llu answered after the stop, the last %lld ms after it\n",
                static_cast<unsigned long long>(at_exchange), static_cast<unsigned long long>(after_stop),
                static_cast<long long>(trickled_ms));
}

}  // namespace
