// Burst listening against the simulator's passthrough form: every signed-on client gets its whole
// burst once and in order, a connection without a sign-on none, and what never came counts as lost.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "exchange_sim_core.h"
#include "ki_status.h"
#include "peer_messages.h"
#include "peer_test_support.h"
#include "tws_burst.h"

namespace {

// Polls every 5 ms until the file exists or timeout_ms has passed on peer_now_ms; the listener's
// ready file is the test's only sign that its clients are signed on, so the burst is sent only
// after it appears.
bool exists_within(const std::string &path, int timeout_ms) {
    const int64_t deadline = peer_now_ms() + timeout_ms;
    while (access(path.c_str(), F_OK) != 0) {
        if (peer_now_ms() >= deadline) return false;
        poll(nullptr, 0, 5);
    }
    return true;
}

// Two cases: with 50 sent and 50 due, each of the three clients gets all 50, so answered is 150
// and nothing is lost; with 4 sent and 5 due, sent counts the 15 expected, answered is 3 × 4 = 12,
// and the 3 × (5 − 4) = 3 that never came are lost and make the run return KI_ERROR.
TEST(TwsBurst, CountsEveryClientsBurstAndWhatNeverCame) {
    const struct {
        int sent;  // per user by the exchange
        int due;   // per user by the listener
        int rc;
        uint64_t lost;
    } cases[] = {{50, 50, KI_SUCCESS, 0}, {4, 5, KI_ERROR, 3}};
    for (const auto &c : cases) {
        exchange_sim_config_struct config = exchange_sim_default_config();
        config.passthrough = true;
        exchange_sim_struct *sim = exchange_sim_create(&config);
        ASSERT_NE(sim, nullptr);
        ASSERT_EQ(exchange_sim_start(sim), KI_SUCCESS);
        test_link_struct unsigned_on;
        // This connection never signs on; the trade confirmation total checked at the end is
        // exactly 3 × sent, which leaves no room for any of the burst to have gone to it.
        ASSERT_TRUE(unsigned_on.open(exchange_sim_port(sim, 0)));

        tws_client_config_struct client = tws_client_default_config();
        client.port = exchange_sim_port(sim, 0);
        tws_burst_config_struct burst = tws_burst_default_config();
        burst.clients = 3;
        burst.per_user = c.due;
        burst.idle_ms = 1000;  // ends the short burst
        // The name carries the process id and the burst size, so each case and each concurrent
        // test process uses its own file; the remove clears a stale file that would otherwise look
        // like an announcement at once.
        const std::string ready =
            testing::TempDir() + "tws_burst_ready." + std::to_string(getpid()) + "." + std::to_string(c.sent);
        std::remove(ready.c_str());
        burst.ready_file = ready.c_str();
        tws_burst_report_struct report{};
        int rc = KI_ERROR;
        // The listener runs on its own thread because it blocks until the burst ends; rc and
        // report are read only after join, which orders those writes before the checks.
        std::thread listener([&] { rc = tws_client_run_burst(&client, &burst, &report); });
        const bool announced = exists_within(ready, 5000);
        if (announced) exchange_sim_send_burst(sim, c.sent);
        listener.join();
        exchange_sim_stop(sim);

        EXPECT_TRUE(announced) << c.sent;
        EXPECT_EQ(rc, c.rc) << report.load.first_error;
        EXPECT_EQ(report.load.clients_ready, 3);
        EXPECT_EQ(report.load.sent, 3u * c.due);
        EXPECT_EQ(report.load.answered, 3u * std::min(c.sent, c.due));
        EXPECT_EQ(report.load.lost, c.lost);
        EXPECT_EQ(report.load.unexpected, 0u);
        EXPECT_GT(report.load.p50_us, 0.0);
        EXPECT_EQ(peer_recorder_responses(exchange_sim_recorder(sim), TC_TRADE_CONFIRMATION), 3u * c.sent);
        exchange_sim_destroy(sim);
        std::remove(ready.c_str());
    }
}

}  // namespace
