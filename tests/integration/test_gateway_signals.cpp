// SIGTERM and SIGINT in the middle of order traffic stop the gateway as the console's terminate
// does: exit status 19, every log closed and renamed to its repository name, every binary record
// whole, and the binary logs agreeing with what the workstations and the host saw. Every order the
// gateway took, from a workstation or a FIX client, reaches the exchange or is answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "binary_log_test_support.h"
#include "common/stop_drain.h"
#include "byte_order.h"
#include "fix_gateway_settings.h"
#include "fix_trading_support.h"
#include "fix_network_handle/fix_nw_info_api.h"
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

// The exchange keeps every order entry's reference, to be checked against what the gateway took.
void record_entries(exchange_sim_config_struct *config) { config->record_entry_references = true; }

// (trader, order reference) of the order entries the client network thread logged as received.
std::set<std::pair<int32_t, uint32_t>> client_entries(const std::vector<binary_log> &logs,
                                                     const peer_market_struct *market) {
    std::set<std::pair<int32_t, uint32_t>> entries;
    for (const auto &log : logs) {
        if (log.kind != LOG_KIND_REQUEST || log.name.rfind("tws_network_handler_thread_", 0) != 0)
            continue;
        for (size_t i = 0; i < log.headers.size(); ++i) {
            const auto *message = reinterpret_cast<const uint8_t *>(log.data[i].data()) + PEER_HEADER_SIZE;
            if (log.headers[i].source != LOG_SOURCE_CLIENT ||
                log.data[i].size() < PEER_HEADER_SIZE + static_cast<size_t>(market->order_length) ||
                get_be16(message + market->transcode_offset) != TC_ORDER_ENTRY_IN)
                continue;
            entries.emplace(peer_get_trader(market, message), peer_order_reference(market, message));
        }
    }
    return entries;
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
    GatewayRun run(FO, record_entries, {{"SYSTEM_BINARY_LOGGING_ENABLED", "TRUE"}});
    ASSERT_TRUE(run.started());
    const peer_market_struct *market = peer_market_get(FO.market_type, FO.user_id_size);
    ASSERT_NE(market, nullptr);

    Traffic traffic(run);
    ASSERT_TRUE(e2e::eventually(
        [&] { return peer_recorder_requests(run.recorder(), TC_ORDER_ENTRY_IN_TR) >= ORDERS_BEFORE_STOP; },
        FLOW_LIMIT))
        << e2e::codes_text(run.reasons());

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.signal_gateway(GetParam().signo));
    EXPECT_EQ(run.wait_exit(STOP_LIMIT), KI_TERMINATE & 0xFF) << run.log_text("main");
    const auto stop_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count();
    // With a host that takes and answers everything, no thread is left holding anything at its time.
    EXPECT_EQ(run.log_lines_with("ms after the stop"), "");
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
    // What the gateway took before the stop went on to the host: none is lost in the gateway.
    size_t lost = 0;
    std::string first_lost;
    const auto taken = client_entries(logs, market);
    EXPECT_EQ(taken.size(), client_orders);
    for (int32_t user = 3001; user <= 3004; ++user) {
        const std::vector<uint32_t> seen = exchange_sim_entry_references(run.sim(), user);
        const std::set<uint32_t> at_exchange(seen.begin(), seen.end());
        for (auto it = taken.lower_bound({user, 0}); it != taken.end() && it->first == user; ++it) {
            if (at_exchange.count(it->second)) continue;
            if (lost++ == 0) first_lost = std::to_string(user) + "/" + std::to_string(it->second);
        }
    }
    EXPECT_EQ(lost, 0u) << "first: " << first_lost;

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
        "host orders %llu answers %llu; stopped in %lld ms\n",
        GetParam().name, static_cast<unsigned long long>(report.sent),
        static_cast<unsigned long long>(report.answered), static_cast<unsigned long long>(client_orders),
        static_cast<unsigned long long>(client_answers), static_cast<unsigned long long>(host_orders),
        static_cast<unsigned long long>(host_answers), static_cast<long long>(stop_ms));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::ValuesIn(SIGNALS),
                         [](const ::testing::TestParamInfo<signal_case> &info) { return info.param.name; });

// A FIX client sending an order every few milliseconds, reading what comes back without waiting.
struct PacedFixClient {
    PacedFixClient(int port, std::string comp_id, int first_clordid)
        : client(port, comp_id), comp_id(std::move(comp_id)), next_clordid(first_clordid) {}

    // One order when its time has come, then whatever arrived.
    void pump(std::chrono::steady_clock::time_point now) {
        if (client.connected() && now >= next_send) {
            const int seq = client.next_seq();
            if (client.send("D", fixtrade::order(next_clordid))) clordid_of_seq[seq] = next_clordid++;
            next_send = now + 2ms;
        }
        client.receive_now(1 << 20);
        for (std::string message = client.read(0); !message.empty(); message = client.read(0)) {
            const std::string type = fixwire::field(message, 35);
            if (type == "8") answered.insert(std::atoi(fixwire::field(message, 11).c_str()));
            if (type == "j" || type == "3") {
                const auto sent = clordid_of_seq.find(std::atoi(fixwire::field(message, 45).c_str()));
                if (sent != clordid_of_seq.end()) answered.insert(sent->second);
            }
        }
    }

    fixwire::Client client;
    std::string comp_id;
    int next_clordid;
    std::chrono::steady_clock::time_point next_send{};
    std::map<int, int> clordid_of_seq;
    std::set<int> answered;  // ClOrdIDs with an ExecutionReport, or a reject of their message
};

// ClOrdIDs of the orders from comp_id that the gateway's FIX message logs show it read: before
// its Logout at the stop, or (after) once that Logout had gone, when they are set aside.
std::set<int> orders_read(const std::string &log_dir, const std::string &comp_id, bool after = false) {
    std::set<int> read;
    for (const auto &entry : std::filesystem::directory_iterator(log_dir)) {
        if (entry.path().filename().string().find(".messages.") == std::string::npos) continue;
        std::ifstream in(entry.path());
        bool logged_out = false;
        for (std::string line; std::getline(in, line);) {
            for (char &c : line)
                if (c == '\001') c = '|';
            if (fixwire::field(line, 35) == "5" && fixwire::field(line, 56) == comp_id &&
                fixwire::field(line, 58) == FIX_STOP_LOGOUT_TEXT)
                logged_out = true;
            if (fixwire::field(line, 35) == "D" && fixwire::field(line, 49) == comp_id && logged_out == after)
                read.insert(std::atoi(fixwire::field(line, 11).c_str()));
        }
    }
    return read;
}

// The exchange reads the ClOrdID in the 4 bytes the gateway writes it in, in this machine's order.
uint32_t exchange_reference(int clordid) {
    const uint32_t value = static_cast<uint32_t>(clordid);
    uint8_t bytes[4];
    std::memcpy(bytes, &value, sizeof bytes);
    return get_be32(bytes);
}

// Two FIX clients each sending an order every 2 ms, logged on and trading.
struct FixTraders {
    static constexpr struct {
        int32_t user;
        const char *comp_id;
    } USERS[] = {{2001, "2001,12345,1"}, {2002, "2002,12345,1"}};

    explicit FixTraders(GatewayRun &run, int port) : run_(run) {
        for (const auto &user : USERS) {
            clients.push_back(std::make_unique<PacedFixClient>(port, user.comp_id, 1 + 100000 * int(clients.size())));
            opened = opened && fixtrade::open_trading(clients.back()->client).empty();
        }
    }
    size_t at_exchange() {
        size_t count = 0;
        for (const auto &user : USERS) count += exchange_sim_entry_references(run_.sim(), user.user).size();
        return count;
    }
    void pump() {
        const auto now = std::chrono::steady_clock::now();
        for (auto &client : clients) client->pump(now);
        std::this_thread::sleep_for(200us);
    }
    bool open() const {
        for (const auto &client : clients)
            if (client->client.connected()) return true;
        return false;
    }
    // Pumps until cond holds or limit passes.
    template <typename Condition>
    bool pump_until(Condition cond, std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pump();
        }
        return true;
    }
    // Each order the gateway's FIX message log shows it read, with what became of it.
    struct outcome {
        size_t read = 0, answered = 0, at_exchange = 0, neither = 0, unanswered_at_exchange = 0;
        size_t set_aside = 0, set_aside_taken = 0;  // read after the gateway's Logout; of those, answered or traded
        std::string first_neither, first_unanswered;
    };
    outcome outcomes(const std::string &log_dir) {
        outcome o;
        for (size_t i = 0; i < clients.size(); ++i) {
            const PacedFixClient &c = *clients[i];
            const std::vector<uint32_t> seen = exchange_sim_entry_references(run_.sim(), USERS[i].user);
            const std::set<uint32_t> there(seen.begin(), seen.end());
            for (int clordid : orders_read(log_dir, c.comp_id)) {
                ++o.read;
                const bool answered = c.answered.count(clordid) != 0;
                const bool at_exchange = there.count(exchange_reference(clordid)) != 0;
                o.answered += answered;
                o.at_exchange += at_exchange;
                const std::string name = c.comp_id + " ClOrdID " + std::to_string(clordid);
                if (!answered && !at_exchange && o.neither++ == 0) o.first_neither = name;
                if (!answered && at_exchange && o.unanswered_at_exchange++ == 0) o.first_unanswered = name;
            }
            for (int clordid : orders_read(log_dir, c.comp_id, true)) {
                ++o.set_aside;
                o.set_aside_taken += c.answered.count(clordid) != 0 || there.count(exchange_reference(clordid)) != 0;
            }
        }
        return o;
    }

    GatewayRun &run_;
    std::vector<std::unique_ptr<PacedFixClient>> clients;
    bool opened = true;
};

size_t refused_at_stop(const std::string &recv_log) {
    const std::string refusal = "The gateway is stopping: refusing the message of type [D]";
    size_t count = 0;
    for (size_t at = recv_log.find(refusal); at != std::string::npos; at = recv_log.find(refusal, at + 1)) ++count;
    return count;
}

// The exchange answers each order 100 ms after taking it, and its end of the host link holds
// little, so that once it stops reading, orders soon wait in the gateway.
void host_slow_to_answer(exchange_sim_config_struct *config) {
    config->record_entry_references = true;
    config->answer_delay_ms = 100;
    config->host_receive_buffer = 4096;
}

// The exchange answers each order 100 ms after taking it and its link carries 100 orders a second,
// so that at the stop orders wait at the host link for the next second (at most 100, the sample
// settings' upper threshold) and answers are on their way.
void host_link_held(exchange_sim_config_struct *config) {
    config->record_entry_references = true;
    config->answer_delay_ms = 100;
    config->base_rate = 100;
}

// Orders that reach the FIX front end while the gateway stops are refused, not taken in silence,
// and those it took before, some waiting at the host link, are carried on to the exchange and
// their answers back: none is left unanswered. A Logon once it refuses orders gets the Logout.
TEST(StopSignalFix, EveryOrderTheGatewayReadIsAnsweredBeforeTheSessionEnds) {
    fixgw::FixSettings fix("", 3);
    GatewayRun run(FO, host_link_held, {{"FIX_CONFIG_FILE_PATH", fix.path()}});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(e2e::eventually([&] { return e2e::listening(fix.port()); }));
    FixTraders traders(run, fix.port());
    ASSERT_TRUE(traders.opened) << run.log_text("fix_network_handler_recv_thread");
    ASSERT_TRUE(traders.pump_until([&] { return traders.at_exchange() >= 100; }, FLOW_LIMIT));
    // Orders keep coming and none reaches the exchange for a while: the link holds them for the
    // next second.
    size_t there = traders.at_exchange();
    auto moved = std::chrono::steady_clock::now();
    ASSERT_TRUE(traders.pump_until(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (traders.at_exchange() != there) {
                there = traders.at_exchange();
                moved = now;
            }
            return now - moved >= 100ms;
        },
        FLOW_LIMIT));

    ASSERT_TRUE(run.signal_gateway(SIGTERM));
    const auto stop_limit = std::chrono::steady_clock::now() + STOP_LIMIT;
    const char *const stopping = "The gateway is stopping: refusing the message of type [D]";
    traders.pump_until(
        [&] { return !traders.open() || run.log_text("fix_network_handler_recv_thread").find(stopping) != std::string::npos; },
        STOP_LIMIT);
    // The FIX port stays open while the gateway carries what it took: a Logon now is refused.
    fixwire::Client late(fix.port(), "2003,12345,1");
    ASSERT_TRUE(late.send("A", fixtrade::LOGON));
    const std::string late_answer = late.read(fixtrade::WAIT_MS);
    EXPECT_EQ(fixwire::field(late_answer, 35), "5") << late_answer;
    EXPECT_EQ(fixwire::field(late_answer, 58), "System is not ready to accept requests.") << late_answer;
    traders.pump_until([&] { return !traders.open(); }, stop_limit - std::chrono::steady_clock::now());
    EXPECT_FALSE(traders.open());
    EXPECT_EQ(run.wait_exit(STOP_LIMIT), KI_TERMINATE & 0xFF) << run.log_text("main");
    EXPECT_EQ(run.log_lines_with("ms after the stop"), "");

    const auto o = traders.outcomes(fix.root() + "/log");
    EXPECT_EQ(o.neither, 0u) << "first: " << o.first_neither;
    EXPECT_EQ(o.unanswered_at_exchange, 0u) << "first: " << o.first_unanswered;
    EXPECT_EQ(o.set_aside_taken, 0u);
    EXPECT_GT(refused_at_stop(run.log_text("fix_network_handler_recv_thread")), 0u);  // orders came while it stopped
    EXPECT_EQ(run.recorder_errors(), 0u) << run.recorder_error();
    std::printf("[ signal   ] FIX: read %zu, answered %zu, at the exchange %zu, %zu after the Logout; a Logon then got %s\n", o.read,
                o.answered, o.at_exchange, o.set_aside, fixwire::field(late_answer, 58).c_str());
}

// The figures of the lines of threads that ended with something left on the way to the host link.
uint64_t counted_left(const std::string &lines) {
    uint64_t counted = 0;
    const std::regex line(R"(not yet passed on to the host link: (.*))");
    const std::regex figure(R"(\[(\d+)\])");
    for (std::sregex_iterator l(lines.begin(), lines.end(), line), end; l != end; ++l) {
        const std::string rest = (*l)[1];
        for (std::sregex_iterator f(rest.begin(), rest.end(), figure); f != end; ++f) counted += std::stoull((*f)[1]);
    }
    return counted;
}

// The host stops reading and the gateway is told to stop: it ends within its time, counting in
// its log what it could not pass on; then the host reads to the end. Every order the gateway read
// is answered, at the exchange, or counted.
TEST(StopSignalFix, AHostThatTakesNothingAtTheStopLosesOnlyWhatTheLogCounts) {
    fixgw::FixSettings fix("", 3);
    GatewayRun run(FO, host_slow_to_answer, {{"FIX_CONFIG_FILE_PATH", fix.path()}});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(e2e::eventually([&] { return e2e::listening(fix.port()); }));
    FixTraders traders(run, fix.port());
    ASSERT_TRUE(traders.opened) << run.log_text("fix_network_handler_recv_thread");
    ASSERT_TRUE(traders.pump_until([&] { return traders.at_exchange() >= 100; }, FLOW_LIMIT));
    exchange_sim_pause_reading(run.sim());
    traders.pump_until([] { return false; }, 300ms);

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.signal_gateway(SIGTERM));
    // The signal is logged as it comes, long before the host link's time is up.
    const char *const taken = "Stop signal [15] received: terminating";
    EXPECT_TRUE(traders.pump_until([&] { return run.log_text("main").find(taken) != std::string::npos; }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(ZEM_STOP_DRAIN_LIMIT_MS));
    traders.pump_until([&] { return !traders.open(); }, STOP_LIMIT);
    EXPECT_FALSE(traders.open());
    EXPECT_EQ(run.wait_exit(STOP_LIMIT), KI_TERMINATE & 0xFF) << run.log_text("main");
    const auto stop_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count();
    // The host link's thread gave up at its time, saying what it still had.
    const std::string host_lines = run.log_lines_with("ms after the stop with messages not yet passed on to the host link");
    std::smatch at;
    const std::string host_link = run.log_lines_with("frames not yet written");
    ASSERT_TRUE(std::regex_search(host_link, at, std::regex(R"(Ending \[(\d+)\] ms after the stop)"))) << host_lines;
    EXPECT_GE(std::stoul(at[1]), ZEM_STOP_DRAIN_LIMIT_MS);
    EXPECT_LT(std::stoul(at[1]), ZEM_STOP_DRAIN_LIMIT_MS + ZEM_STOP_HOST_QUIET_MS);
    const uint64_t counted = counted_left(host_lines);
    EXPECT_GT(counted, 0u) << host_lines;

    // The host reads what the gateway left on the link to its end.
    exchange_sim_resume_reading(run.sim());
    size_t there = traders.at_exchange();
    for (int quiet = 0; quiet < 10;) {
        std::this_thread::sleep_for(100ms);
        const size_t now = traders.at_exchange();
        quiet = now == there ? quiet + 1 : 0;
        there = now;
    }
    const auto o = traders.outcomes(fix.root() + "/log");
    EXPECT_LE(o.neither, counted) << "first: " << o.first_neither << "\n" << host_lines;
    EXPECT_EQ(o.set_aside_taken, 0u);
    EXPECT_EQ(run.recorder_errors(), 0u) << run.recorder_error();
    std::printf("[ signal   ] FIX, the host taking nothing: read %zu, answered %zu, at the exchange %zu, neither %zu, "
                "counted %llu; stopped in %lld ms\n%s",
                o.read, o.answered, o.at_exchange, o.neither, static_cast<unsigned long long>(counted),
                static_cast<long long>(stop_ms), run.log_lines_with("ms after the stop").c_str());
}

// The exchange answers each order 100 ms after taking it, so that the stop finds answers on their
// way: every order at the exchange has its ExecutionReport at its client before the session ends,
// and every other order the gateway read is refused.
TEST(StopSignalFix, EveryOrderAtTheExchangeIsReportedBeforeTheSessionEnds) {
    fixgw::FixSettings fix("", 3);
    GatewayRun run(
        FO,
        [](exchange_sim_config_struct *config) {
            config->record_entry_references = true;
            config->answer_delay_ms = 100;
        },
        {{"FIX_CONFIG_FILE_PATH", fix.path()}});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(e2e::eventually([&] { return e2e::listening(fix.port()); }));
    FixTraders traders(run, fix.port());
    ASSERT_TRUE(traders.opened) << run.log_text("fix_network_handler_recv_thread");
    ASSERT_TRUE(traders.pump_until([&] { return traders.at_exchange() >= 100; }, FLOW_LIMIT));

    ASSERT_TRUE(run.signal_gateway(SIGTERM));
    traders.pump_until([&] { return !traders.open(); }, STOP_LIMIT);
    EXPECT_FALSE(traders.open());
    EXPECT_EQ(run.wait_exit(STOP_LIMIT), KI_TERMINATE & 0xFF) << run.log_text("main");
    EXPECT_EQ(run.log_lines_with("ms after the stop"), "");

    const auto o = traders.outcomes(fix.root() + "/log");
    EXPECT_EQ(o.unanswered_at_exchange, 0u) << "first: " << o.first_unanswered;
    EXPECT_EQ(o.neither, 0u) << "first: " << o.first_neither;
    EXPECT_EQ(o.set_aside_taken, 0u);
    EXPECT_EQ(run.recorder_errors(), 0u) << run.recorder_error();
    std::printf("[ signal   ] FIX answers: read %zu, answered %zu, at the exchange %zu, %zu after the Logout\n", o.read, o.answered,
                o.at_exchange, o.set_aside);
}


// Each "Ending [N] ms after the stop" line: its thread's log, whether it is the way back, and N.
struct ending_line {
    std::string thread;
    bool back;
    uint32_t ms;
};
std::vector<ending_line> ending_lines(const std::string &lines) {
    std::vector<ending_line> found;
    const std::regex line(R"(([a-z_]+)_text\.[^:]*: Ending \[(\d+)\] ms after the stop with ([^\n]*))");
    for (std::sregex_iterator l(lines.begin(), lines.end(), line), end; l != end; ++l) {
        const bool back = (*l)[3].str().find("the host link") == std::string::npos;
        found.push_back({(*l)[1], back, static_cast<uint32_t>(std::stoul((*l)[2]))});
    }
    return found;
}

// The figures of the lines of threads that ended with something left on the way to the clients.
uint64_t counted_back(const std::string &lines) {
    uint64_t counted = 0;
    const std::regex line(R"(not yet passed on to the clients: ([^\n]*))");
    const std::regex figure(R"(\[(\d+)\])");
    for (std::sregex_iterator l(lines.begin(), lines.end(), line), end; l != end; ++l) {
        const std::string rest = (*l)[1];
        for (std::sregex_iterator f(rest.begin(), rest.end(), figure); f != end; ++f) counted += std::stoull((*f)[1]);
    }
    return counted;
}

// The exchange sends the FIX users trades as fast as the link takes them, on through the stop:
// each thread on the way back gives up at its time, within a pass of it, counting what it leaves,
// the host network thread saying that the host was still sending; the gateway ends within its
// bound (the way back's time, the FIX Logouts' and the closes').
TEST(StopSignalFix, AHostStillSendingThroughTheStopHasTheGatewayEndInItsTime) {
    constexpr uint32_t PASS_SLACK_MS = 500;
    constexpr auto BOUND = std::chrono::milliseconds(ZEM_STOP_DRAIN_LIMIT_MS + ZEM_STOP_ANSWER_MARGIN_MS +
                                                     ZEM_STOP_FEEDER_GRACE_MS + FIX_STOP_LOGOUT_WAIT_MS +
                                                     ZEM_STOP_CLOSE_LIMIT_MS);
    // Measured at 7.1-8.0 s, also on two busy cores; a thread that stays in a long pass past its
    // time, delivering its batch whole, takes the stop seconds past the bound.
    constexpr auto STOP_MARGIN = 1s;
    fixgw::FixSettings fix("", 3);
    GatewayRun run(FO, nullptr, {{"FIX_CONFIG_FILE_PATH", fix.path()}});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(e2e::eventually([&] { return e2e::listening(fix.port()); }));
    FixTraders traders(run, fix.port());
    ASSERT_TRUE(traders.opened) << run.log_text("fix_network_handler_recv_thread");
    for (auto &client : traders.clients) client->next_send = std::chrono::steady_clock::time_point::max();
    exchange_sim_send_burst(run.sim(), 2000000);  // far more than the gateway passes on in the stop's time
    ASSERT_TRUE(traders.pump_until(
        [&] { return peer_recorder_responses(run.recorder(), TC_TRADE_CONFIRMATION_TR) >= 20000; }, FLOW_LIMIT));

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.signal_gateway(SIGTERM));
    traders.pump_until([&] { return !traders.open(); }, STOP_LIMIT);
    EXPECT_EQ(run.wait_exit(STOP_LIMIT), KI_TERMINATE & 0xFF) << run.log_text("main");
    const auto stop_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    EXPECT_LT(stop_ms, BOUND + STOP_MARGIN);

    const std::string lines = run.log_lines_with("ms after the stop");
    EXPECT_NE(run.log_lines_with("with the host still sending: its last frame ["), "") << lines;
    // What the threads behind the host link still held at their time is counted in their lines; a
    // machine fast enough delivers all the host link passed on, and then there is nothing to count.
    for (const ending_line &line : ending_lines(lines)) {
        SCOPED_TRACE(line.thread);
        uint32_t limit = ZEM_STOP_DRAIN_LIMIT_MS;
        if (line.back)
            limit += line.thread == "th_network_handler_thread" ? ZEM_STOP_HOST_QUIET_MS : ZEM_STOP_ANSWER_MARGIN_MS;
        // A thread whose feeders overran their time waits for them at most the grace.
        EXPECT_LT(line.ms, limit + ZEM_STOP_FEEDER_GRACE_MS + PASS_SLACK_MS) << lines;
    }
    std::printf("[ signal   ] host still sending: stopped in %lld ms, %llu trades sent, %llu counted left\n%s",
                static_cast<long long>(stop_ms.count()),
                static_cast<unsigned long long>(peer_recorder_responses(run.recorder(), TC_TRADE_CONFIRMATION_TR)),
                static_cast<unsigned long long>(counted_back(lines)), lines.c_str());
}

}  // namespace
