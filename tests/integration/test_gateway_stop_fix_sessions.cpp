// At the stop every FIX session ends in order: what its client sent before the gateway's Logout
// is answered before that Logout, the Logout says why, nothing is answered after it, and the
// connection closes only once its client has taken everything written to it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "byte_order.h"
#include "fix_client.h"
#include "fix_gateway_settings.h"
#include "fix_trading_support.h"
#include "fix_wire_client.h"
#include "fix_network_handle/fix_nw_info_api.h"
#include "gateway_end_to_end_support.h"
#include "peer_market.h"

namespace {

using e2e::GatewayRun;
using namespace std::chrono_literals;

constexpr e2e::market_case FO = {"fo", PEER_MARKET_FO, 4, 0};
constexpr auto FLOW_LIMIT = 60s;
constexpr auto STOP_LIMIT = 40s;  // the orderly stop takes a few seconds; margin for a busy machine
const std::string STOPPING = FIX_STOP_LOGOUT_TEXT;

std::string comp_id(int user) { return std::to_string(user) + ",12345,1"; }

// One message of a session's FIX message log: from the client, or to it.
struct logged_message {
    bool incoming;
    std::string text;  // '|' between the fields
};

// The gateway's FIX message log of the session with comp_id, in the order written.
std::vector<logged_message> session_log(const std::string &log_dir, const std::string &comp) {
    std::vector<logged_message> messages;
    for (const auto &entry : std::filesystem::directory_iterator(log_dir)) {
        const std::string name = entry.path().filename().string();
        if (name.find("-ZEM-" + comp + ".messages.") == std::string::npos) continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find(" : 8=FIX");
            if (at == std::string::npos) continue;
            std::string text = line.substr(at + 3);
            for (char &c : text)
                if (c == '\001') c = '|';
            messages.push_back({fixwire::field(text, 49) == comp, text});
        }
    }
    return messages;
}

bool is_stop_logout(const logged_message &m) {
    return !m.incoming && fixwire::field(m.text, 35) == "5" && fixwire::field(m.text, 58) == STOPPING;
}

// An answer to an order: its report, or a reject of its message.
bool is_answer(const logged_message &m) {
    const std::string type = fixwire::field(m.text, 35);
    return !m.incoming && (type == "8" || type == "j" || type == "3");
}

// The exchange reads the ClOrdID in the 4 bytes the gateway writes it in, in this machine's order.
uint32_t exchange_reference(int clordid) {
    const uint32_t value = static_cast<uint32_t>(clordid);
    uint8_t bytes[4];
    std::memcpy(bytes, &value, sizeof bytes);
    return get_be32(bytes);
}

// What the gateway's log shows of one session's end.
struct session_end {
    bool logout = false;          // the gateway's Logout with its reason
    size_t answers_before = 0;    // answers written before it
    size_t read_before = 0;       // orders read before it
    size_t unanswered = 0;        // of those, without an answer before the Logout
    std::string first_unanswered;
    size_t read_after = 0;        // orders read after it
    size_t answered_after = 0;    // anything but session messages written after it
    std::set<int> set_aside;      // ClOrdIDs of the orders read after it
};

session_end end_of(const std::vector<logged_message> &log) {
    session_end end;
    std::set<std::string> answered_ids, answered_seqs;
    size_t logout_at = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
        if (is_stop_logout(log[i])) {
            end.logout = true;
            logout_at = i;
            break;
        }
        if (is_answer(log[i])) {
            ++end.answers_before;
            const std::string type = fixwire::field(log[i].text, 35);
            if (type == "8") answered_ids.insert(fixwire::field(log[i].text, 11));
            else answered_seqs.insert(fixwire::field(log[i].text, 45));
        }
    }
    for (size_t i = 0; i < log.size(); ++i) {
        const logged_message &m = log[i];
        if (i > logout_at && !m.incoming && !is_stop_logout(m) && fixwire::field(m.text, 35) != "5" &&
            fixwire::field(m.text, 35) != "0")
            ++end.answered_after;
        if (!m.incoming || fixwire::field(m.text, 35) != "D") continue;
        if (i > logout_at) {
            ++end.read_after;
            end.set_aside.insert(std::atoi(fixwire::field(m.text, 11).c_str()));
            continue;
        }
        ++end.read_before;
        if (answered_ids.count(fixwire::field(m.text, 11)) == 0 && answered_seqs.count(fixwire::field(m.text, 34)) == 0 &&
            end.unanswered++ == 0)
            end.first_unanswered = m.text;
    }
    return end;
}

// A client of the engine's own initiator, which answers the gateway's Logout and ends its session.
class EngineClient {
  public:
    EngineClient(int port, int user) : user_(user) {
        const std::string settings =
            "[DEFAULT]\nConnectionType=initiator\nSocketConnectHost=127.0.0.1\nSocketConnectPort=" +
            std::to_string(port) +
            "\nStartTime=00:00:00\nEndTime=00:00:00\nHeartBtInt=30\nReconnectInterval=600\nResetOnLogon=Y\n"
            "SocketNodelay=Y\nUseDataDictionary=Y\nDataDictionary=" +
            std::string(ZEM_SOURCE_DIR) + "/config/zem_fix42.xml\nValidateFieldsHaveValues=N\n\n[SESSION]\n"
            "BeginString=FIX.4.2\nSenderCompID=" + comp_id(user) + "\nTargetCompID=ZEM\n";
        client_ = fix_client_start(settings.c_str(), "95=6|96=100000|554=secret1");
    }
    ~EngineClient() {
        stop_sending();
        fix_client_stop(client_);
    }
    EngineClient(const EngineClient &) = delete;
    EngineClient &operator=(const EngineClient &) = delete;

    // Logged on with trading open.
    bool open() {
        if (client_ == nullptr) return false;
        static thread_local char text[16384];
        if (!fix_client_wait(client_, "A", text, sizeof text, fixtrade::WAIT_MS)) return false;
        return fix_client_send(client_, "g", "335=1|263=0|6015=0") &&
               fix_client_wait(client_, "h", text, sizeof text, fixtrade::WAIT_MS);
    }
    // Orders as fast as the engine takes them, for as long as the session is logged on.
    void start_sending(int first_clordid) {
        sender_ = std::thread([this, first_clordid] {
            for (int clordid = first_clordid; !stop_.load() && fix_client_logged_on(client_); ++clordid) {
                if (fix_client_send(client_, "D", fixtrade::order(clordid).c_str())) ++sent_;
            }
        });
    }
    void stop_sending() {
        stop_.store(true);
        if (sender_.joinable()) sender_.join();
    }
    // The answers received before the gateway's Logout, and that Logout ("" when none came).
    std::pair<size_t, std::string> answers_then_logout() {
        static thread_local char text[16384];
        size_t answers = 0;
        while (fix_client_wait(client_, "8,j,3,5", text, sizeof text, 0)) {
            const std::string message(text);
            if (fixwire::field(message, 35) == "5") return {answers, message};
            ++answers;
        }
        return {answers, ""};
    }
    int user() const { return user_; }
    size_t sent() const { return sent_.load(); }

  private:
    int user_;
    fix_client_struct *client_ = nullptr;
    std::thread sender_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> sent_{0};
};

// Clients of the engine's own initiator send orders as fast as they can through SIGTERM, and end
// their sessions on the gateway's Logout, as such engines do. Each gets the Logout, saying the
// gateway is stopping, after the answers to every order the gateway read from it before; what the
// gateway reads after it is neither answered nor taken.
TEST(StopFixSessions, EverySessionGetsALogoutSayingWhyAfterTheAnswersToWhatItsClientSentBefore) {
    constexpr int CLIENTS = 3;
    fixgw::FixSettings fix("", CLIENTS);
    GatewayRun run(
        FO,
        [](exchange_sim_config_struct *config) {
            config->record_entry_references = true;
            config->base_rate = 30000;  // nothing waits at the host link for the next second
        },
        {{"FIX_CONFIG_FILE_PATH", fix.path()}});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(e2e::eventually([&] { return e2e::listening(fix.port()); }));
    std::vector<std::unique_ptr<EngineClient>> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(std::make_unique<EngineClient>(fix.port(), 2001 + i));
        ASSERT_TRUE(clients.back()->open()) << run.log_text("fix_network_handler_recv_thread");
    }
    for (size_t i = 0; i < clients.size(); ++i) clients[i]->start_sending(1 + 1000000 * static_cast<int>(i));
    const auto at_exchange = [&](int user) { return exchange_sim_entry_references(run.sim(), user); };
    ASSERT_TRUE(e2e::eventually(
        [&] {
            for (const auto &client : clients)
                if (at_exchange(client->user()).size() < 100) return false;
            return true;
        },
        FLOW_LIMIT));

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.signal_gateway(SIGTERM));
    EXPECT_EQ(run.wait_exit(STOP_LIMIT), KI_TERMINATE & 0xFF) << run.log_text("main");
    const auto stop_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count();
    for (auto &client : clients) client->stop_sending();
    EXPECT_EQ(run.log_lines_with("ms after the stop"), "");
    EXPECT_EQ(run.log_lines_with("Closed FIX connection"), "");

    for (auto &client : clients) {
        const std::string comp = comp_id(client->user());
        const session_end end = end_of(session_log(fix.root() + "/log", comp));
        EXPECT_TRUE(end.logout) << comp;
        EXPECT_EQ(end.unanswered, 0u) << comp << " first: " << end.first_unanswered;
        EXPECT_EQ(end.answered_after, 0u) << comp;
        // On the wire: the Logout with its reason, after every answer written before it.
        const auto [answers, logout] = client->answers_then_logout();
        EXPECT_EQ(fixwire::field(logout, 58), STOPPING) << comp << ": " << logout;
        EXPECT_EQ(answers, end.answers_before) << comp;
        // Orders read after the Logout are set aside, never at the exchange.
        const std::vector<uint32_t> there = at_exchange(client->user());
        const std::set<uint32_t> taken(there.begin(), there.end());
        for (int clordid : end.set_aside) EXPECT_EQ(taken.count(exchange_reference(clordid)), 0u) << clordid;
        std::printf("[ fix stop ] %s: sent %zu, read %zu before the Logout (all answered), %zu after it (set "
                    "aside), %zu at the exchange\n",
                    comp.c_str(), client->sent(), end.read_before, end.read_after, there.size());
    }
    std::printf("[ fix stop ] the gateway ended %lld ms after SIGTERM\n%s", static_cast<long long>(stop_ms),
                run.log_lines_with("after the gateway's Logout").c_str());
    EXPECT_EQ(run.recorder_errors(), 0u) << run.recorder_error();
}

// A raw client with a small receive buffer that reads only when told, keeping every byte it got.
class SlowReader {
  public:
    explicit SlowReader(int port) : client_(port, fixtrade::COMP_ID, "ZEM", 4096) {}
    bool send(const std::string &type, const std::string &fields) { return client_.send(type, fields); }
    int fd() const { return client_.fd(); }

    // Reads what has arrived; false once the stream has ended (its end or a reset).
    bool read_now() {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(client_.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                bytes_.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
            reset_ = n < 0;
            return false;
        }
    }
    // Reads until a message of type has come; false after timeout_ms.
    bool read_until(const std::string &type, std::chrono::milliseconds timeout) {
        const auto limit = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < limit) {
            if (!read_now()) return false;
            for (const std::string &message : messages())
                if (fixwire::field(message, 35) == type && taken_.insert(message).second) return true;
            pollfd p{client_.fd(), POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        return false;
    }
    // The messages received, '|' between the fields.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        size_t at = 0;
        for (;;) {
            const size_t checksum = bytes_.find("\00110=", at);
            if (checksum == std::string::npos) break;
            const size_t end = bytes_.find('\001', checksum + 4);
            if (end == std::string::npos) break;
            std::string message = bytes_.substr(at, end + 1 - at);
            for (char &c : message)
                if (c == '\001') c = '|';
            out.push_back(message);
            at = end + 1;
        }
        return out;
    }
    bool reset() const { return reset_; }

  private:
    fixwire::Client client_;
    std::string bytes_;
    std::set<std::string> taken_;
    bool reset_ = false;
};

// MsgType and MsgSeqNum of each message, in order.
std::vector<std::string> numbered(const std::vector<std::string> &messages) {
    std::vector<std::string> out;
    for (const std::string &m : messages) out.push_back(fixwire::field(m, 35) + "/" + fixwire::field(m, 34));
    return out;
}

// A client that reads nothing through the stop while it goes on sending, with trades waiting for
// it, and reads again only once the gateway closes its connection: it still gets everything the
// gateway wrote to it, its Logout last, and then the end of the stream, not a reset.
TEST(StopFixSessions, AClientThatKeepsSendingWhileItReadsLateGetsEverythingWrittenToIt) {
    fixgw::FixSettings fix("", 1);
    GatewayRun run(FO, nullptr, {{"FIX_CONFIG_FILE_PATH", fix.path()}});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(e2e::eventually([&] { return e2e::listening(fix.port()); }));
    SlowReader reader(fix.port());
    const auto wait = std::chrono::milliseconds(fixtrade::WAIT_MS);
    ASSERT_TRUE(reader.send("A", fixtrade::LOGON) && reader.read_until("A", wait))
        << run.log_text("fix_network_handler_recv_thread");
    ASSERT_TRUE(reader.send("g", "335=1|263=0|6015=0") && reader.read_until("h", wait));
    ASSERT_TRUE(reader.send("D", fixtrade::order(1)) && reader.read_until("8", wait));

    // Trades pile up at its connection while it reads nothing.
    constexpr int TRADES = 600;
    exchange_sim_send_burst(run.sim(), TRADES, 2001);
    const auto reports_written = [&] {
        size_t count = 0;
        for (const logged_message &m : session_log(fix.root() + "/log", fixtrade::COMP_ID))
            count += !m.incoming && fixwire::field(m.text, 35) == "8";
        return count;
    };
    ASSERT_TRUE(e2e::eventually([&] { return reports_written() > TRADES; }, FLOW_LIMIT));

    ASSERT_TRUE(run.signal_gateway(SIGTERM));
    // It goes on sending and does not read until the gateway gives up waiting for its Logout.
    const char *const closing = "FIX connections whose clients did not answer the gateway's Logout";
    int clordid = 2;
    const bool close_begun = e2e::eventually(
        [&] {
            reader.send("D", fixtrade::order(clordid++));
            return run.log_lines_with(closing) != "";
        },
        STOP_LIMIT);
    ASSERT_TRUE(close_begun) << run.log_text("fix_network_handler_recv_thread");
    // Now it reads as fast as it can, still sending between reads, to the end of the stream.
    const auto limit = std::chrono::steady_clock::now() + STOP_LIMIT;
    while (reader.read_now() && std::chrono::steady_clock::now() < limit) {
        reader.send("D", fixtrade::order(clordid++));
        pollfd p{reader.fd(), POLLIN, 0};
        ::poll(&p, 1, 5);
    }
    EXPECT_FALSE(reader.reset());
    EXPECT_EQ(run.wait_exit(STOP_LIMIT), KI_TERMINATE & 0xFF) << run.log_text("main");

    std::vector<std::string> sent;
    for (const logged_message &m : session_log(fix.root() + "/log", fixtrade::COMP_ID))
        if (!m.incoming) sent.push_back(m.text);
    const std::vector<std::string> received = reader.messages();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(numbered(received), numbered(sent));
    EXPECT_EQ(fixwire::field(received.back(), 58), STOPPING) << received.back();
    EXPECT_EQ(run.log_lines_with("Closed FIX connection"), "");
    std::printf("[ fix stop ] a client reading late got %zu of the %zu messages written to it\n", received.size(),
                sent.size());
}

}  // namespace
