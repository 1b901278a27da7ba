// A FIX client recovers, from the exchange's journal, the answers it lost when the gateway was
// killed: the gateway is started again against the same exchange, the client logs on again and
// asks for the journal from its last host message time, and every order of it that reached the
// exchange has been reported to it, live before the kill or replayed as a resend after.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "byte_order.h"
#include "fix_gateway_settings.h"
#include "fix_trading_support.h"
#include "fix_wire_client.h"
#include "gateway_end_to_end_support.h"

namespace {

using e2e::GatewayRun;
using namespace std::chrono_literals;

constexpr e2e::market_case FO = {"fo", PEER_MARKET_FO, 4, 0};
constexpr int32_t USER = 2001;
constexpr auto FLOW_LIMIT = 60s;
constexpr size_t AT_EXCHANGE_BEFORE_KILL = 150;
// Trading before the kill lasts long enough that a journal asked from about the last host time
// leaves the first answers out.
constexpr auto TRADING_BEFORE_KILL = 3s;

// The exchange keeps every entry's reference and the answers for its journal, and holds each
// answer long enough that the kill cuts some off.
void recoverable_exchange(exchange_sim_config_struct *config) {
    config->record_entry_references = true;
    config->journal_streams = 1;
    config->answer_delay_ms = 250;
}

// The exchange reads the ClOrdID in the 4 bytes the gateway writes it in, in this machine's order.
uint32_t exchange_reference(int clordid) {
    const uint32_t value = static_cast<uint32_t>(clordid);
    uint8_t bytes[4];
    std::memcpy(bytes, &value, sizeof bytes);
    return get_be32(bytes);
}

// What a client learnt from the execution reports it read: the ClOrdIDs reported, live or as
// resends, and the latest host time (OnBehalfOfSendingTime) of a live one.
struct reports_seen {
    std::set<int> live;
    std::set<int> resent;
    std::string last_host_time;

    void take(const std::string &message) {
        if (fixwire::field(message, 35) != "8") return;
        const int clordid = std::atoi(fixwire::field(message, 11).c_str());
        if (fixwire::field(message, 97) == "Y") {
            resent.insert(clordid);
            return;
        }
        live.insert(clordid);
        const std::string host_time = fixwire::field(message, 370);
        if (host_time != "<unset>" && host_time > last_host_time) last_host_time = host_time;
    }
};

TEST(FixJournalRecovery, EveryOrderAtTheExchangeIsReportedLiveOrReplayedAfterTheGatewayIsKilled) {
    fixgw::FixSettings fix;
    GatewayRun run(FO, recoverable_exchange, {{"FIX_CONFIG_FILE_PATH", fix.path()}});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(e2e::eventually([&] { return e2e::listening(fix.port()); }));
    const auto at_exchange = [&] { return exchange_sim_entry_references(run.sim(), USER); };

    // Orders at a steady pace, reports read as they come, until enough are at the exchange, for
    // long enough, and some of those are still unanswered; then the gateway is killed.
    reports_seen reports;
    std::map<uint32_t, int> clordid_of;  // by the exchange's order reference
    {
        fixwire::Client client(fix.port(), fixtrade::COMP_ID);
        ASSERT_EQ(fixtrade::open_trading(client), "") << run.log_text("fix_network_handler_recv_thread");
        const auto read_now = [&] {
            client.receive_now(1 << 20);
            for (std::string message = client.read(0); !message.empty(); message = client.read(0)) reports.take(message);
        };
        const auto began = std::chrono::steady_clock::now();
        const auto limit = began + FLOW_LIMIT;
        int next_clordid = 1;
        auto next_send = began;
        for (;;) {
            const size_t there = at_exchange().size();
            if (there >= AT_EXCHANGE_BEFORE_KILL && there > reports.live.size() && !reports.live.empty() &&
                std::chrono::steady_clock::now() - began >= TRADING_BEFORE_KILL)
                break;
            ASSERT_LT(std::chrono::steady_clock::now(), limit)
                << "at the exchange " << there << ", reported " << reports.live.size();
            if (std::chrono::steady_clock::now() >= next_send) {
                ASSERT_TRUE(client.send("D", fixtrade::order(next_clordid)));
                clordid_of[exchange_reference(next_clordid)] = next_clordid;
                ++next_clordid;
                next_send += 3ms;
            }
            read_now();
            std::this_thread::sleep_for(500us);
        }
        run.stop_gateway();
        // What the gateway wrote before it died is still there to read.
        while (client.connected()) {
            const std::string message = client.read(1000);
            if (!message.empty()) reports.take(message);
            read_now();
        }
    }
    // The exchange reads the dead gateway's link to its end and drops it.
    ASSERT_TRUE(e2e::eventually([&] { return exchange_sim_users_signed_on(run.sim()) == 0; }));
    const std::vector<uint32_t> taken = at_exchange();
    size_t unanswered = 0;
    for (uint32_t reference : taken) unanswered += reports.live.count(clordid_of[reference]) == 0;
    EXPECT_GT(unanswered, 0u) << "the kill cut no answer off";

    // The same client after the restart: Logon, then the journal from its last host message time.
    ASSERT_TRUE(run.restart_gateway());
    ASSERT_TRUE(e2e::eventually([&] { return e2e::listening(fix.port()); }));
    fixwire::Client client(fix.port(), fixtrade::COMP_ID);
    ASSERT_TRUE(client.send("A", fixtrade::LOGON));
    const std::string logon = client.read_type("A", fixtrade::WAIT_MS);
    ASSERT_EQ(fixwire::field(logon, 6014), "1") << logon << run.log_text("fix_network_handler_send_thread");
    const std::string since = reports.last_host_time.empty() ? "19800101-00:00:00" : reports.last_host_time;
    ASSERT_TRUE(client.send("g", "335=1|263=0|6015=1|6001=" + since));
    for (;;) {
        const std::string message = client.read(fixtrade::WAIT_MS);
        ASSERT_FALSE(message.empty()) << "no trading session status; resent " << reports.resent.size()
                                      << run.log_text("fix_network_handler_send_thread");
        if (fixwire::field(message, 35) == "h") break;
        reports.take(message);
    }

    size_t lost = 0;
    std::string first_lost;
    for (uint32_t reference : taken) {
        const int clordid = clordid_of[reference];
        if (reports.live.count(clordid) || reports.resent.count(clordid)) continue;
        if (lost++ == 0) first_lost = "ClOrdID " + std::to_string(clordid);
    }
    EXPECT_EQ(lost, 0u) << "first: " << first_lost << "; asked from " << since;
    // The journal started about the last host time, not at the day's first answer.
    EXPECT_GT(reports.resent.size(), 0u);
    EXPECT_LT(reports.resent.size(), taken.size());
    EXPECT_EQ(run.recorder_errors(), 0u) << run.recorder_error();
    std::printf("[ recovery ] at the exchange %zu, reported live %zu, unanswered at the kill %zu, resent %zu\n",
                taken.size(), reports.live.size(), unanswered, reports.resent.size());
}

}  // namespace
