// SIGTERM and SIGINT in the middle of order traffic stop the gateway as the console's terminate
// does: exit status 19, every log closed and renamed to its repository name, every binary record
// whole, and the binary logs agreeing with what the workstations and the host saw.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "binary_log_test_support.h"
#include "byte_order.h"
#include "gateway_end_to_end_support.h"
#include "log_file_name.h"
#include "logger.h"
#include "peer_frame.h"
#include "peer_market.h"
#include "peer_messages.h"

namespace {

using e2e::GatewayRun;
using namespace std::chrono_literals;

constexpr e2e::market_case FO = {"fo", PEER_MARKET_FO, 4, 0};
constexpr uint64_t ORDERS_BEFORE_STOP = 200;  // at the host, so that traffic flows everywhere
constexpr auto FLOW_LIMIT = 60s;
constexpr auto STOP_LIMIT = 40s;  // the orderly stop takes a few seconds; margin for a busy machine

// Records of the named thread's binary logs of one kind whose message has one of the transcodes.
// The message follows the network header; untrimmed on the client side, trimmed on the host side.
uint64_t count_records(const std::vector<binary_log> &logs, const std::string &thread, int kind,
                       uint16_t source, std::initializer_list<uint16_t> transcodes, int transcode_offset) {
    uint64_t count = 0;
    for (const auto &log : logs) {
        if (log.kind != kind || log.name.rfind(thread + "_", 0) != 0)
            continue;
        for (size_t i = 0; i < log.headers.size(); ++i) {
            const std::string &data = log.data[i];
            const size_t at = PEER_HEADER_SIZE + transcode_offset;
            if (log.headers[i].source != source || data.size() < at + 2)
                continue;
            const uint16_t transcode = get_be16(reinterpret_cast<const uint8_t *>(data.data()) + at);
            for (uint16_t wanted : transcodes)
                count += transcode == wanted;
        }
    }
    return count;
}

// Closed-loop order traffic from four workstations on its own thread; it ends when the gateway
// closes their connections. The destructor ends a run that never saw the stop.
class Traffic {
  public:
    explicit Traffic(GatewayRun &run) : run_(run), config_(run.client()) {
        load_ = tws_load_default_config();
        load_.clients = 4;
        load_.first_user_id = 3001;
        load_.messages_per_client = 200000;  // bounds the run if the stop never comes
        load_.window = 8;
        load_.drain_ms = 60000;
        load_.logoff = false;
        thread_ = std::thread([this] { tws_client_run_load(&config_, &load_, &report_); });
    }
    ~Traffic() {
        if (thread_.joinable()) {
            run_.stop_gateway();
            thread_.join();
        }
    }
    Traffic(const Traffic &) = delete;
    Traffic &operator=(const Traffic &) = delete;

    // Waits for the workstations to finish and gives their totals.
    const tws_load_report_struct &finish() {
        thread_.join();
        return report_;
    }

  private:
    GatewayRun &run_;
    tws_client_config_struct config_;
    tws_load_config_struct load_{};
    tws_load_report_struct report_{};
    std::thread thread_;
};

struct signal_case {
    const char *name;
    int signo;
};

const signal_case SIGNALS[] = {
    {"sigterm", SIGTERM},
    {"sigint", SIGINT},
};

void PrintTo(const signal_case &c, std::ostream *out) {
    *out << c.name;
}

class StopSignal : public ::testing::TestWithParam<signal_case> {};

TEST_P(StopSignal, EndsAsConsoleTerminateWithEveryBinaryLogWholeAndRenamed) {
    GatewayRun run(FO, nullptr, {{"SYSTEM_BINARY_LOGGING_ENABLED", "TRUE"}});
    ASSERT_TRUE(run.started());
    const peer_market_struct *market = peer_market_get(FO.market_type, FO.user_id_size);
    ASSERT_NE(market, nullptr);

    Traffic traffic(run);
    ASSERT_TRUE(e2e::eventually(
        [&] { return peer_recorder_requests(run.recorder(), TC_ORDER_ENTRY_IN_TR) >= ORDERS_BEFORE_STOP; },
        FLOW_LIMIT))
        << e2e::codes_text(run.reasons());

    ASSERT_TRUE(run.signal_gateway(GetParam().signo));
    EXPECT_EQ(run.wait_exit(STOP_LIMIT), KI_TERMINATE & 0xFF) << run.log_text("main");
    const tws_load_report_struct &report = traffic.finish();
    EXPECT_GT(report.answered, 0u);
    EXPECT_EQ(report.unexpected, 0u);

    // Every file carries its repository name; every binary one is whole.
    std::vector<binary_log> logs;
    const std::vector<std::string> files = run.dir().log_files();
    ASSERT_FALSE(files.empty());
    for (const auto &name : files) {
        SCOPED_TRACE(name);
        log_file_name_struct parsed{};
        ASSERT_EQ(log_file_name_parse(name.c_str(), &parsed), KI_SUCCESS);
        EXPECT_EQ(parsed.state, LOG_FILE_REPOSITORY);
        if (parsed.kind == LOG_KIND_TEXT)
            continue;
        logs.push_back(read_binary_log(run.dir().logs() + "/" + name, name, parsed.kind));
        EXPECT_EQ(logs.back().fault, "");
    }

    // Client side: every answer a workstation read was logged as sent, after its request was
    // logged as received; nothing logged that the workstations did not send.
    const int untrimmed = market->transcode_offset;
    const uint64_t client_orders = count_records(logs, "tws_network_handler_thread", LOG_KIND_REQUEST,
                                                 LOG_SOURCE_CLIENT, {TC_ORDER_ENTRY_IN}, untrimmed);
    const uint64_t client_answers =
        count_records(logs, "tws_network_handler_thread", LOG_KIND_RESPONSE, LOG_SOURCE_CLIENT,
                      {TC_ORDER_CONFIRMATION_OUT, TC_ORDER_ERROR_OUT}, untrimmed);
    EXPECT_LE(report.answered, client_answers);
    EXPECT_LE(client_answers, client_orders);
    EXPECT_LE(client_orders, report.sent);

    // Host side: a batch is logged once it is wholly on the wire, so the host took exactly the
    // orders logged (it reads the link to its end); the answers logged came from the host.
    const uint64_t host_orders = count_records(logs, "th_network_handler_thread", LOG_KIND_REQUEST,
                                               LOG_SOURCE_HOST, {TC_ORDER_ENTRY_IN_TR}, 0);
    const uint64_t host_answers =
        count_records(logs, "th_network_handler_thread", LOG_KIND_RESPONSE, LOG_SOURCE_HOST,
                      {TC_ORDER_CONFIRMATION_OUT_TR, TC_ORDER_ERROR_OUT_TR}, 0);
    const auto at_host = [&] { return peer_recorder_requests(run.recorder(), TC_ORDER_ENTRY_IN_TR); };
    EXPECT_TRUE(e2e::eventually([&] { return at_host() == host_orders; }))
        << "logged " << host_orders << ", at the host " << at_host();
    EXPECT_LE(client_answers, host_answers);
    EXPECT_LE(host_answers, peer_recorder_responses(run.recorder(), TC_ORDER_CONFIRMATION_OUT_TR) +
                                peer_recorder_responses(run.recorder(), TC_ORDER_ERROR_OUT_TR));
    EXPECT_EQ(run.recorder_errors(), 0u) << run.recorder_error();

    std::printf(
        "[ signal   ] %s: sent %llu, answered %llu; logged: client orders %llu answers %llu, "
        "host orders %llu answers %llu\n",
        GetParam().name, static_cast<unsigned long long>(report.sent),
        static_cast<unsigned long long>(report.answered), static_cast<unsigned long long>(client_orders),
        static_cast<unsigned long long>(client_answers), static_cast<unsigned long long>(host_orders),
        static_cast<unsigned long long>(host_answers));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::ValuesIn(SIGNALS),
                         [](const ::testing::TestParamInfo<signal_case> &info) { return info.param.name; });

}  // namespace
