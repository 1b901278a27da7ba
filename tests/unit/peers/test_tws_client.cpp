// The scripted trader workstation against the simulator's passthrough form: the direct path per
// market, refusals, the client's checks of damaged frames, load mode and the script reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "exchange_sim_core.h"
#include "ki_status.h"
#include "peer_market.h"
#include "peer_messages.h"
#include "tws_load.h"
#include "tws_script.h"

namespace {

// Builds a passthrough simulator from the given config, starts it, and points the client at its
// first port with the simulator's market and user id width so both sides frame messages alike; if
// creation fails, sim stays null and the port is 0, which each test checks before use.
struct direct_path {
    exchange_sim_struct *sim = nullptr;
    tws_client_config_struct client = tws_client_default_config();

    explicit direct_path(exchange_sim_config_struct config) {
        config.passthrough = true;
        sim = exchange_sim_create(&config);
        if (sim) exchange_sim_start(sim);
        client.market_type = config.market_type;
        client.user_id_size = config.user_id_size;
        client.port = sim ? exchange_sim_port(sim, 0) : 0;
        client.timeout_ms = 5000;
    }
    ~direct_path() { exchange_sim_destroy(sim); }
    // Recorder counts are cumulative for the simulator's lifetime, so a second run on the same
    // direct_path adds to the first run's totals.
    uint64_t requests(uint16_t t) { return peer_recorder_requests(exchange_sim_recorder(sim), t); }
    uint64_t answers(uint16_t t) { return peer_recorder_responses(exchange_sim_recorder(sim), t); }
    uint64_t recorder_errors() {
        peer_recorder_totals_struct totals;
        peer_recorder_totals(exchange_sim_recorder(sim), &totals);
        return totals.error_total;
    }
};

exchange_sim_config_struct sim_config(int market, int width) {
    exchange_sim_config_struct c = exchange_sim_default_config();
    c.market_type = market;
    c.user_id_size = width;
    return c;
}

// Parses the script and records a test failure carrying the parser's error text when parsing
// fails; the returned count is what the parser reported.
int steps_of(const char *text, tws_step_struct *steps) {
    int count = 0;
    char error[128];
    EXPECT_EQ(tws_script_parse(text, steps, TWS_MAX_STEPS, &count, error, sizeof error), KI_SUCCESS) << error;
    return count;
}

// The CD market runs twice, once with a 4-byte and once with a 2-byte user id, so both widths of
// that market are exercised; the label printed on failure is market/width.
TEST(TwsClient, DemoScriptRunsTheDirectPathInEveryMarket) {
    const struct {
        int market;
        int width;
    } markets[] = {{PEER_MARKET_CM, 4}, {PEER_MARKET_SLBM, 4}, {PEER_MARKET_FO, 4},
                   {PEER_MARKET_CD, 4}, {PEER_MARKET_CD, 2},   {PEER_MARKET_RDM, 2}};
    tws_step_struct steps[TWS_MAX_STEPS];
    // The built-in demo script has seven steps, the basis for every per-step count below.
    const int count = tws_script_default(steps, TWS_MAX_STEPS);
    ASSERT_EQ(count, 7);
    for (const auto &mk : markets) {
        auto config = sim_config(mk.market, mk.width);
        // Every second order trades, and the flow control count of 3 decides how many requests
        // each invitation allows.
        config.trade_every = 2;
        config.flow_control_count = 3;
        direct_path d(config);
        ASSERT_NE(d.sim, nullptr);
        tws_script_result_struct r;
        const std::string name = std::to_string(mk.market) + "/" + std::to_string(mk.width);
        ASSERT_EQ(tws_client_run_script(&d.client, 1001, steps, count, &r), KI_SUCCESS) << name << ": "
                                                                                      << r.first_error;
        EXPECT_EQ(r.steps_done, 7) << name;
        EXPECT_EQ(r.orders_confirmed, 2) << name;
        EXPECT_EQ(r.modifications, 1) << name;
        EXPECT_EQ(r.cancellations, 1) << name;
        EXPECT_EQ(r.login_count, 1) << name;
        EXPECT_TRUE(r.closed_by_gateway) << name;
        // Seven requests with three per invitation: the admission and two further invitations.
        EXPECT_EQ(r.invitations, 3u) << name;
        EXPECT_EQ(d.requests(TC_ORDER_ENTRY_IN), 2u) << name;
        EXPECT_EQ(d.answers(TC_ORDER_CONFIRMATION_OUT), 2u) << name;
        EXPECT_EQ(d.answers(TC_ORDER_MOD_CONFIRMATION_OUT), 1u) << name;
        EXPECT_EQ(d.answers(TC_ORDER_CANCEL_CONFIRMATION_OUT), 1u) << name;
        EXPECT_EQ(d.recorder_errors(), 0u) << name;
    }
}

// The refusal rule makes the simulator refuse this user's sign-on with code 16042: a script that
// expects that code succeeds, while one that does not stops at its first step, with no steps done
// and the code in the first error.
TEST(TwsClient, RefusalsEndTheScriptUnlessExpected) {
    auto config = sim_config(PEER_MARKET_FO, 4);
    ASSERT_TRUE(exchange_sim_parse_refusal("user=16042", &config));
    direct_path d(config);
    ASSERT_NE(d.sim, nullptr);
    tws_step_struct steps[TWS_MAX_STEPS];
    tws_script_result_struct r;
    int count = steps_of("signon expect=16042\n", steps);
    EXPECT_EQ(tws_client_run_script(&d.client, 1001, steps, count, &r), KI_SUCCESS) << r.first_error;
    count = steps_of("signon\nsysinfo\n", steps);
    EXPECT_EQ(tws_client_run_script(&d.client, 1001, steps, count, &r), KI_ERROR);
    EXPECT_EQ(r.steps_done, 0);
    EXPECT_NE(std::strstr(r.first_error, "16042"), nullptr) << r.first_error;
}

// Each case injects one fault at the third frame and checks that the client's first error names
// what it detected: a sequence gap or a bad digest.
TEST(TwsClient, DetectsDamagedOrMisnumberedGatewayFrames) {
    const struct {
        const char *fault;
        const char *text;
    } cases[] = {{"seq-gap@3", "sequence"}, {"bad-md5@3", "digest"}};
    tws_step_struct steps[TWS_MAX_STEPS];
    const int count = tws_script_default(steps, TWS_MAX_STEPS);
    for (const auto &c : cases) {
        auto config = sim_config(PEER_MARKET_FO, 4);
        ASSERT_TRUE(exchange_sim_parse_fault(c.fault, &config.faults[0]));
        config.fault_count = 1;
        direct_path d(config);
        ASSERT_NE(d.sim, nullptr);
        // A shorter timeout so a run the client abandons after the fault ends sooner.
        d.client.timeout_ms = 1000;
        tws_script_result_struct r;
        EXPECT_EQ(tws_client_run_script(&d.client, 1001, steps, count, &r), KI_ERROR) << c.fault;
        EXPECT_NE(std::strstr(r.first_error, c.text), nullptr) << c.fault << ": " << r.first_error;
    }
}

// Closed-loop run first: 3 clients × 300 messages gives 900 sent and 900 answered; cycle sends
// entry, modification and cancellation in turn. The rate-paced second run adds 2 × 100 entries
// only, and since the recorder keeps counting, entries reach 300 + 200 = 500.
TEST(TwsClient, LoadCountsEveryAnswerInClosedLoopAndAtARate) {
    direct_path d(sim_config(PEER_MARKET_FO, 4));
    ASSERT_NE(d.sim, nullptr);
    tws_load_config_struct load = tws_load_default_config();
    load.clients = 3;
    load.messages_per_client = 300;
    load.window = 4;
    load.cycle = true;
    tws_load_report_struct report;
    ASSERT_EQ(tws_client_run_load(&d.client, &load, &report), KI_SUCCESS) << report.first_error;
    EXPECT_EQ(report.clients_ready, 3);
    EXPECT_EQ(report.sent, 900u);
    EXPECT_EQ(report.answered, 900u);
    EXPECT_EQ(report.lost + report.rejected + report.unexpected + report.errors, 0u);
    EXPECT_LE(report.p50_us, report.p99_us);
    EXPECT_LE(report.p99_us, report.max_us);
    // Entry, modification and cancellation in turn: 100 of each per client.
    EXPECT_EQ(d.requests(TC_ORDER_ENTRY_IN), 300u);
    EXPECT_EQ(d.requests(TC_ORDER_MOD_IN), 300u);
    EXPECT_EQ(d.answers(TC_ORDER_CANCEL_CONFIRMATION_OUT), 300u);

    load.clients = 2;
    load.messages_per_client = 100;
    load.rate = 4000;
    load.cycle = false;
    // The second run starts its users at 2001.
    load.first_user_id = 2001;
    ASSERT_EQ(tws_client_run_load(&d.client, &load, &report), KI_SUCCESS) << report.first_error;
    EXPECT_EQ(report.answered, 200u);
    EXPECT_EQ(d.requests(TC_ORDER_ENTRY_IN), 500u);
    EXPECT_EQ(d.recorder_errors(), 0u);
}

// The window lines of a timed run, added up.
struct window_sums {
    // Number of window lines that parsed.
    int lines = 0;
    // Sum of their counters, added with peer_window_add.
    peer_window_counts_struct counts{};
};

// Rewinds the file and reads it line by line; a line counts only when all eleven fields of the
// window format parse, anything else is skipped. The end time, length and percentiles are read but
// dropped, and the seven counters are added up.
window_sums read_windows(FILE *out) {
    window_sums sums;
    std::rewind(out);
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
        peer_window_counts_struct c{};
        unsigned long long v[7];
        double end = 0, seconds = 0, p50 = 0, p99 = 0;
        if (std::sscanf(line,
                        "window end=%lf seconds=%lf sent=%llu answered=%llu refused=%llu unanswered=%llu "
                        "doubled=%llu late=%llu closes=%llu p50_us=%lf p99_us=%lf",
                        &end, &seconds, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &p50, &p99) != 11) {
            continue;
        }
        // Aggregate initialization fills fields in declaration order, so this relies on
        // peer_window_counts_struct listing sent, answered, refused, unanswered, doubled, late and
        // closes first, in that order.
        c = {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
        peer_window_add(&sums.counts, &c);
        ++sums.lines;
    }
    return sums;
}

// A run of 1.5 s with a window line every 0.5 s into the file.
tws_load_config_struct timed_load(FILE *windows) {
    // Every other setting stays at tws_load_default_config's values.
    tws_load_config_struct load = tws_load_default_config();
    load.duration_ms = 1500;
    load.report_interval_ms = 500;
    load.report_out = windows;
    return load;
}

TEST(TwsClient, TimedLoadReportsWindowsAndSignsOnAgainAfterAClose) {
    auto config = sim_config(PEER_MARKET_FO, 4);
    ASSERT_TRUE(exchange_sim_parse_fault("close@40", &config.faults[0]));
    config.fault_count = 1;
    direct_path d(config);
    ASSERT_NE(d.sim, nullptr);
    FILE *windows = std::tmpfile();
    ASSERT_NE(windows, nullptr);
    tws_load_config_struct load = timed_load(windows);
    load.clients = 2;
    load.window = 4;
    load.reconnect = true;
    tws_load_report_struct report;
    ASSERT_EQ(tws_client_run_load(&d.client, &load, &report), KI_SUCCESS) << report.first_error;
    EXPECT_EQ(report.closes, 1u);
    EXPECT_EQ(report.reconnects, 1u);
    EXPECT_GT(report.back_max_ms, 0.0);
    // What was in flight at the close is given up, everything else answered once.
    EXPECT_GE(report.unanswered, 1u);
    EXPECT_LE(report.unanswered, 4u);
    EXPECT_EQ(report.sent, report.answered + report.unanswered);
    EXPECT_EQ(report.doubled + report.unexpected + report.lost + report.errors, 0u);
    EXPECT_GT(report.answered, 100u);

    const window_sums sums = read_windows(windows);
    std::fclose(windows);
    EXPECT_GE(sums.lines, 3);
    EXPECT_EQ(sums.counts.sent, report.sent);
    EXPECT_EQ(sums.counts.answered, report.answered);
    EXPECT_EQ(sums.counts.unanswered, report.unanswered);
    EXPECT_EQ(sums.counts.closes, 1u);
    EXPECT_EQ(d.recorder_errors(), 0u);
}

// At 200 messages a second, a helper thread waits up to 20 s for the first order confirmation and
// then makes the simulator confirm the first user's latest order again; the client counts that
// second answer as doubled, in both the report and the window lines, and the run returns KI_ERROR.
TEST(TwsClient, TimedLoadCountsASecondAnswerAsDoubledAndFails) {
    direct_path d(sim_config(PEER_MARKET_FO, 4));
    ASSERT_NE(d.sim, nullptr);
    FILE *windows = std::tmpfile();
    ASSERT_NE(windows, nullptr);
    tws_load_config_struct load = timed_load(windows);
    load.rate = 200;
    // Once the first order is confirmed, the exchange confirms the user's latest order once more.
    std::thread again([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (d.answers(TC_ORDER_CONFIRMATION_OUT) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        exchange_sim_send_event(d.sim, load.first_user_id, TC_ORDER_CONFIRMATION_OUT);
    });
    tws_load_report_struct report;
    EXPECT_EQ(tws_client_run_load(&d.client, &load, &report), KI_ERROR);
    again.join();
    EXPECT_EQ(report.doubled, 1u);
    EXPECT_EQ(report.unexpected + report.unanswered, 0u);
    EXPECT_EQ(read_windows(windows).counts.doubled, 1u);
    std::fclose(windows);
}

// An empty histogram gives 0 for any percentile. After it holds every value from 1 µs to 10000 µs,
// added in nanoseconds, each checked percentile must lie within 3.5 % of the exact value, e.g. the
// median within 5000 ± 175 µs. The maximum is 10000 µs × 1000 = 10,000,000 ns over 10000 samples.
TEST(TwsClient, LatencyHistogramKeepsPercentilesWithinItsResolution) {
    static peer_latency_histogram_struct h;
    peer_latency_clear(&h);
    EXPECT_EQ(peer_latency_percentile_us(&h, 0.5), 0.0);
    for (int us = 1; us <= 10000; ++us) peer_latency_add(&h, int64_t(us) * 1000);
    const struct {
        double p;
        double us;
    } cases[] = {{0.0, 1}, {0.5, 5000}, {0.99, 9900}, {1.0, 10000}};
    for (const auto &c : cases) {
        EXPECT_NEAR(peer_latency_percentile_us(&h, c.p), c.us, c.us * 0.035) << c.p;
    }
    EXPECT_EQ(h.max_ns, 10000000);
    EXPECT_EQ(h.total, 10000u);
}

// The comment line and the blank line yield no step, so ten lines give eight steps: signon, order,
// modify, cancel, wait, sysinfo, await and logoff. Prices are kept in hundredths, so 99.95 becomes
// 9995 and 100 becomes 10000, and sell is stored as 2.
TEST(TwsClient, ScriptReaderTakesStepsAndRefusesBadLines) {
    tws_step_struct steps[TWS_MAX_STEPS];
    int count = 0;
    char error[128];
    ASSERT_EQ(tws_script_parse("# demo\n\nsignon Secret1\norder sell 7 99.95 ZETAIDX\nmodify 1 8 100\n"
                               "cancel 1\nwait 10\nsysinfo expect=16100\nawait 2075\nlogoff\n",
                               steps, TWS_MAX_STEPS, &count, error, sizeof error),
              KI_SUCCESS)
        << error;
    ASSERT_EQ(count, 8);
    EXPECT_STREQ(steps[0].password, "Secret1");
    EXPECT_EQ(steps[1].buy_sell, 2);
    EXPECT_EQ(steps[1].volume, 7);
    EXPECT_EQ(steps[1].price, 9995);
    EXPECT_STREQ(steps[1].symbol, "ZETAIDX");
    EXPECT_EQ(steps[2].order, 1);
    EXPECT_EQ(steps[2].price, 10000);
    EXPECT_EQ(steps[4].wait_ms, 10);
    EXPECT_EQ(steps[5].expect_error, 16100);
    EXPECT_EQ(steps[6].kind, TWS_STEP_AWAIT);
    EXPECT_EQ(steps[6].await_transcode, 2075);
    // Each of these lines must be refused on its own.
    for (const char *bad : {"order hold 1 1\n", "modify 1 5 1.00\n", "order buy 0 1.00\n", "cancel x\n",
                            "signon a b\n", "fly\n", "sysinfo expect=abc\n", "await\n", "await 70000\n"}) {
        EXPECT_EQ(tws_script_parse(bad, steps, TWS_MAX_STEPS, &count, error, sizeof error), KI_ERROR) << bad;
    }
}

}  // namespace
