// The agent against the simulated QUELM monitoring server on loopback, in a time zone that opens
// the daily logon window: logon, session file, market list and box status; faulty frames and a
// lost connection each drop the link, which the agent logs on again; the server's logoff,
// restart, server time and refusals; the logon answer's leading id; a server silent after the
// logon or the market list; a session file that cannot be written; a stop during the wait before
// a connection attempt.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "agent_program_support.h"
#include "quelm_sim_core.h"

namespace {

using namespace agent_program;

// The simulated server on its own thread, with the agent's keys.
class Server {
  public:
    explicit Server(const std::vector<quelm_logon_answer_struct> &answers = {},
                    bool answer_market_details = true) {
        quelm_sim_config_struct config = quelm_sim_default_config();
        std::snprintf(config.send_key, sizeof config.send_key, "%s", SEND_KEY);
        std::snprintf(config.receive_key, sizeof config.receive_key, "%s", RECEIVE_KEY);
        config.answer_market_details = answer_market_details;
        for (const auto &answer : answers)
            config.logon_answers[config.logon_answer_count++] = answer;
        sim_ = quelm_sim_create(&config);
        if (sim_ == nullptr)
            ADD_FAILURE() << "quelm_sim_create failed";
        quelm_sim_start(sim_);
    }
    ~Server() { quelm_sim_destroy(sim_); }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    quelm_sim_struct *sim() const { return sim_; }
    uint16_t port() const { return quelm_sim_port(sim_); }
    std::vector<quelm_received_struct> received(int16_t transcode) const {
        std::vector<quelm_received_struct> selected;
        for (auto &r : quelm_sim_received(sim_)) {
            if (r.header_ok && r.header.transcode == transcode)
                selected.push_back(std::move(r));
        }
        return selected;
    }
    size_t count(int16_t transcode) const { return received(transcode).size(); }
    int connections() const { return quelm_sim_counts(sim_).connections; }
    // Waits for the n-th box status: the agent is logged on for the n-th time.
    bool logged_on(size_t n, std::chrono::milliseconds limit = 45s) const {
        return wait_until([&] { return count(3040) >= n; }, limit);
    }

  private:
    quelm_sim_struct *sim_ = nullptr;
};

// A logon answer with error 0 and this plain text; "silent" for none at all.
quelm_logon_answer_struct logon_answer(const char *text) {
    quelm_logon_answer_struct answer{};
    if (!quelm_sim_parse_logon_answer(text, &answer))
        ADD_FAILURE() << "bad logon answer " << text;
    return answer;
}

std::vector<uint8_t> from_hex(const std::string &hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string body_text(const quelm_received_struct &r) {
    return std::string(r.body.begin(), r.body.end());
}

std::string utc_text(time_t seconds) {
    struct tm broken {};
    gmtime_r(&seconds, &broken);
    char text[64];
    std::strftime(text, sizeof text, "%a %b %d %Y %H:%M:%S", &broken);
    return text;
}

class AgentLink : public ::testing::Test {
  protected:
    // CM (whose WAN address is not on this machine) and CD, both reaching the server.
    void start(Server &server, const std::map<std::string, std::string> &changes = {}) {
        installation_.install(1, "10.255.255.1", "7.5", 11);
        installation_.install(5, "127.0.0.1", "8.0", 15);
        installation_.configure(server.port(), changes);
        agent_ = std::make_unique<AgentProcess>(
            installation_, std::vector<std::string>{"-c", installation_.config_path()}, open_window());
    }
    bool link_logged(const std::string &part) const {
        return installation_.logged("th_network_handler_thread", part);
    }
    bool processing_logged(const std::string &part) const {
        return installation_.logged("zem_agent_processing_thread", part);
    }

    Installation installation_;
    std::unique_ptr<AgentProcess> agent_;
};

TEST_F(AgentLink, LogonMarketListBoxStatusThenDropsAndReconnects) {
    Server server;
    start(server);
    ASSERT_TRUE(server.logged_on(1)) << installation_.log("th_network_handler_thread");

    // The first frame byte for byte: no session yet, "-1|10106|" under the send key.
    const std::vector<quelm_received_struct> logons = server.received(3000);
    ASSERT_EQ(logons.size(), 1u);
    EXPECT_EQ(logons[0].frame,
              from_hex("002b00019be6e8f8333030307c2d317c307c307c307c307c31367c480c7ccb812ac6848141bfd"
                       "58a155166"));
    EXPECT_EQ(logons[0].plain, "-1|10106|");
    // The CM address cannot be bound here: the connection came from the CD address, with the
    // second network handle.
    EXPECT_TRUE(link_logged("Error while binding to Source IP Address [10.255.255.1]"));
    EXPECT_TRUE(link_logged("Bind operation to source IP address [127.0.0.1] successful"));

    // The session file: the id 4711 in one block under the receive key, private.
    const std::string stored = read_file(installation_.session_file());
    ASSERT_EQ(stored.size(), 16u);
    EXPECT_EQ(quelm_decipher_text(RECEIVE_KEY, reinterpret_cast<const uint8_t *>(stored.data()), 16), "4711");
    struct stat status {};
    ASSERT_EQ(stat(installation_.session_file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // The market list, then the box status with every installed market running.
    const std::vector<quelm_received_struct> lists = server.received(5000);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(std::string(lists[0].frame.begin() + 8, lists[0].frame.begin() + 30), "5000|4711|-1|0|0|0|64|");
    EXPECT_EQ(lists[0].plain, "2|0|11|12345|10.255.255.1|7.5|4|15|12345|127.0.0.1|8.0|");
    const quelm_received_struct status_report = server.received(3040).at(0);
    EXPECT_EQ(status_report.header.session_id, 4711);
    EXPECT_EQ(status_report.header.fe_nw_handle, -1);
    EXPECT_EQ(status_report.header.fe_thread_id, -1);
    EXPECT_EQ(body_text(status_report),
              std::string("2|0|11|0|0|0|0|0|0|Running|0|4|15|0|0|0|0|0|0|Running|0|") + '\0');
    EXPECT_EQ(quelm_sim_counts(server.sim()).errors, 0u) << quelm_sim_counts(server.sim()).first_error;

    // Each faulty frame, and a closed connection, drops the link with its reason; the agent logs
    // on again with the session id it keeps.
    const struct {
        const char *name;
        int fault;  // -1: the server closes the connection
        const char *reason;
    } drops[] = {
        {"wrong sequence number", QUELM_FAULT_SEQUENCE, "with reason code [11014]."},
        {"wrong checksum", QUELM_FAULT_CHECKSUM, "with reason code [11014]."},
        {"length 2048", QUELM_FAULT_LENGTH, "with reason code [12004]."},
        {"closed by the server", -1, "with reason code [12008]."},
    };
    size_t logged_on = 1;
    for (const auto &drop : drops) {
        SCOPED_TRACE(drop.name);
        const int connections = server.connections();
        if (drop.fault < 0) {
            quelm_sim_close(server.sim());
        } else {
            quelm_sim_send_fault(server.sim(), drop.fault);
        }
        ASSERT_TRUE(server.logged_on(++logged_on)) << installation_.log("th_network_handler_thread");
        EXPECT_EQ(server.connections(), connections + 1);
        EXPECT_TRUE(link_logged(drop.reason));
        EXPECT_EQ(server.received(3000).back().plain, "4711|10106|");
        EXPECT_EQ(server.received(3000).back().frame[3], 1);  // every connection numbers from 1
    }
    EXPECT_TRUE(
        processing_logged("Received a HOST_CONNECTION_FAILED notification for host network handle [2]."));
    EXPECT_EQ(quelm_sim_counts(server.sim()).errors, 0u) << quelm_sim_counts(server.sim()).first_error;

    // The server's restart request ends the agent with its own exit code.
    quelm_sim_send(server.sim(), 8002, 0, "");
    EXPECT_EQ(agent_->finish(20s), EXIT_RESTART);
    EXPECT_TRUE(processing_logged("Received restart zem agent message"));
    EXPECT_TRUE(installation_.logged("main", "Thread routine[zem_agent_processor_thread]"));
    EXPECT_TRUE(installation_.logged("main", "Exit value[10001]"));
    EXPECT_EQ(installation_.current_logs(), 0u);
}

TEST_F(AgentLink, LogoffRequestKeepsTheAgentOffForTheDay) {
    Server server;
    start(server);
    ASSERT_TRUE(server.logged_on(1));
    quelm_sim_send(server.sim(), 8001, 0, "");
    ASSERT_TRUE(wait_until([&] { return quelm_sim_open_connections(server.sim()) == 0; }));
    EXPECT_TRUE(
        processing_logged("Received agent logoff request from QUELM server hence sending AGENT_LOGOFF_FLUSH "
                          "message with session id "
                          "[4711]"));
    // The schedule runs at least once a second and a connection attempt reaches the server at once.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(installation_.count("zem_agent_processing_thread", "Sent INITIATE_HOST_CONNECTION"), 1u);
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->finish(20s), 0);
}

TEST_F(AgentLink, PendingServerTimeIsAdoptedThenTheAgentLogsOnAgain) {
    // The server's time, on the QUELM clock: ten minutes ahead of the agent's, still in the window.
    const int32_t server_time = static_cast<int32_t>(time(nullptr)) + 19800 + 600;
    Server server({{QUELM_LOGON_TIME_PENDING, server_time, {}}, {QUELM_LOGON_REFUSE, 10001, {}}});
    start(server);
    ASSERT_TRUE(server.logged_on(1));
    EXPECT_EQ(server.count(3000), 3u);
    EXPECT_TRUE(processing_logged("QUELM server Time is [" + utc_text(server_time) + "]"));
    EXPECT_TRUE(processing_logged("Received error code [10006] from QUELM server"));
    EXPECT_TRUE(processing_logged("Received error code [10001] from QUELM server"));
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->finish(20s), 0);
}

TEST_F(AgentLink, LoggedOffForTodayStaysOff) {
    Server server({logon_answer("garbled"), logon_answer("off")});
    start(server);
    ASSERT_TRUE(
        wait_until([&] { return processing_logged("Received error code [10002] from QUELM server"); }, 45s));
    ASSERT_TRUE(wait_until([&] { return quelm_sim_open_connections(server.sim()) == 0; }));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(server.count(3000), 2u);
    EXPECT_EQ(server.count(5000), 0u);
    EXPECT_TRUE(processing_logged("Invalid logon answer of [16] bytes received from QUELM server."));
    EXPECT_FALSE(fs::exists(installation_.session_file()));
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->finish(20s), 0);
}

// The answer's plain text begins with the id: what follows it does not matter. No leading digits,
// or an id beyond 32 bits, drops the link and the agent logs on again.
TEST_F(AgentLink, LogonAnswerIsTheLeadingDecimalId) {
    Server server({logon_answer("text:ab12"), logon_answer("text:4294967296|"), logon_answer("text:4711|")});
    start(server);
    ASSERT_TRUE(server.logged_on(1, 90s)) << installation_.log("zem_agent_processing_thread");
    EXPECT_EQ(server.count(3000), 3u);
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(installation_.count("zem_agent_processing_thread",
                                  "Invalid logon answer of [16] bytes received from QUELM server."),
              2u);
    const std::string stored = read_file(installation_.session_file());
    EXPECT_EQ(
        quelm_decipher_text(RECEIVE_KEY, reinterpret_cast<const uint8_t *>(stored.data()), stored.size()),
        "4711");
    EXPECT_EQ(server.received(5000).at(0).header.session_id, 4711);
    EXPECT_EQ(quelm_sim_counts(server.sim()).errors, 0u) << quelm_sim_counts(server.sim()).first_error;
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->finish(20s), 0);
}

// A server that takes the connection and then says nothing, to the logon or to the market list:
// after QUELM_LOGON_ANSWER_SECONDS the agent drops the link and logs on again.
TEST_F(AgentLink, SilentServerAfterTheLogonOrTheMarketListIsLeft) {
    Server server({logon_answer("silent")}, false);
    start(server, {{"QUELM_LOGON_ANSWER_SECONDS", "2"}});
    // Silent logon on the first connection, silent market list on the second, a third logon.
    // The market list of the third follows its logon answer: both are awaited, and a fourth
    // connection may have begun by then.
    ASSERT_TRUE(wait_until([&] { return server.count(3000) >= 3 && server.count(5000) >= 2; }, 90s))
        << installation_.log("zem_agent_processing_thread");
    EXPECT_GE(server.connections(), 3);
    EXPECT_LE(quelm_sim_open_connections(server.sim()), 1);
    EXPECT_TRUE(
        processing_logged("No answer to transcode [3000] from QUELM server within [2] seconds hence sending "
                          "AGENT_LOGOFF_FLUSH message for network handle [2]."));
    EXPECT_TRUE(processing_logged("No answer to transcode [5000] from QUELM server within [2] seconds"));
    EXPECT_TRUE(link_logged("Received AGENT_LOGOFF_FLUSH message for nw handle [2]"));
    EXPECT_EQ(server.count(3040), 0u);
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->finish(20s), 0);
}

// A session file that cannot be written is logged; the id is kept and the logon goes on.
TEST_F(AgentLink, UnwritableSessionFileIsLoggedAndTheLogonGoesOn) {
    Server server;
    fs::create_directories(installation_.session_file());  // no file can be written there
    start(server);
    ASSERT_TRUE(server.logged_on(1)) << installation_.log("zem_agent_processing_thread");
    EXPECT_EQ(server.received(5000).at(0).header.session_id, 4711);
    EXPECT_EQ(server.received(3040).at(0).header.session_id, 4711);
    EXPECT_TRUE(processing_logged("encrypt_write_to_file() failed"));
    EXPECT_TRUE(
        processing_logged("Session file [zem_agent_session.dat] could not be written, session id [4711] is "
                          "kept in memory only."));
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->finish(20s), 0);
}

TEST_F(AgentLink, StopDuringTheWaitBeforeAConnectionAttempt) {
    Server server;
    start(server, {{"QUELM_CONNECT_DELAY_SECONDS", ""}});  // the full 120 seconds
    ASSERT_TRUE(wait_until([&] { return link_logged("Received INITIATE_HOST_CONNECTION message"); }));
    const auto stop = std::chrono::steady_clock::now();
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->finish(20s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 15s);
    EXPECT_EQ(server.connections(), 0);
    EXPECT_TRUE(installation_.logged("main", "Received signal [15], stopping ZEM agent"));
    EXPECT_EQ(installation_.current_logs(), 0u);
}

// The simulated server as a program ends with 0 only when what it was asked to wait for came: with
// --statistics, stopped before the third answer, it says so and ends with 1.
TEST(QuelmSimulatorProgram, ExitStatusSaysWhetherEveryAnswerCame) {
    const struct {
        const char *name;
        std::vector<std::string> arguments;
        int status;
        const char *said;  // on standard error
    } cases[] = {
        {"serving only", {"--port", "0"}, 0, ""},
        {"asked for the reports", {"--port", "0", "--statistics", "20261213|1|1|"}, 1,
         "quelm_sim: stopped before every answer came (0 of 3)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Installation installation;
        AgentProcess sim(installation, c.arguments, "UTC", nullptr, QUELM_SIM_BINARY);
        const std::string out = installation.agent_dir() + "/child_stdout.txt";
        ASSERT_TRUE(wait_until([&] { return read_file(out).find("listening on ") == 0; }));
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.finish(), c.status);
        EXPECT_NE(read_file(out).find("\nconnections 0 logons 0 frames 0 errors 0\n"), std::string::npos)
            << read_file(out);
        EXPECT_EQ(read_file(installation.agent_dir() + "/child_stderr.txt"), c.said);
    }
}

}  // namespace
