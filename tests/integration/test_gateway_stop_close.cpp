// At the stop the gateway closes its workstations' connections and its host link in order: a peer
// that still sends after the close has begun, and reads late, gets everything the gateway wrote to
// it and then the end of the stream, not a reset.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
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
#include "peer_net.h"

namespace {

using e2e::GatewayRun;
using namespace std::chrono_literals;

constexpr e2e::market_case FO = {"fo", PEER_MARKET_FO, 4, 0};
constexpr int32_t TRADER = 3001;
constexpr auto FLOW_LIMIT = 60s;
constexpr auto STOP_LIMIT = 40s;  // the orderly stop takes a few seconds; margin for a busy machine
constexpr int TCP_ESTABLISHED_STATE = 0x01;
constexpr int TCP_CLOSE_WAIT_STATE = 0x08;

// State of the loopback connection from local_port to remote_port in /proc/net/tcp; 0 when none.
int tcp_state(int local_port, int remote_port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char local[8], remote[8];
    std::snprintf(local, sizeof local, ":%04X", local_port);
    std::snprintf(remote, sizeof remote, ":%04X", remote_port);
    const auto ends_with = [](const std::string &text, const char *end) {
        return text.size() >= 5 && text.compare(text.size() - 5, 5, end) == 0;
    };
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state;
        fields >> slot >> from >> to >> state;
        if (ends_with(from, local) && ends_with(to, remote)) return std::stoi(state, nullptr, 16);
    }
    return 0;
}

// Whether the end at local_port of its connection to remote_port has begun to close: it has sent
// its end, or is gone.
bool close_begun(int local_port, int remote_port) {
    const int state = tcp_state(local_port, remote_port);
    return state != TCP_ESTABLISHED_STATE && state != TCP_CLOSE_WAIT_STATE;
}

int local_port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// A workstation connection offering a window of at most 4 KiB from its first segment on.
tws_session_struct *connect_small_window(const tws_client_config_struct &config, int32_t user_id) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(config.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    peer_set_non_blocking(fd);
    auto *s = new tws_session_struct{};
    peer_frame_reader_init(&s->in, 256 * 1024);
    peer_send_buffer_init(&s->out, 256 * 1024);
    s->fd = fd;
    s->market = peer_market_get(config.market_type, config.user_id_size);
    s->user_id = user_id;
    s->expected_sequence = 1;
    return s;
}

// Waits for a message of the transcode (invitations and others pass by); false on a time-out or
// the end of the connection, or when it carries an error.
bool await(tws_session_struct *s, uint16_t transcode, int timeout_ms) {
    for (;;) {
        const uint8_t *m = nullptr;
        int length = 0;
        if (tws_session_wait(s, &m, &length, timeout_ms) != KI_SUCCESS) return false;
        if (get_be16(m + s->market->transcode_offset) == transcode) return get_be16(m + s->market->error_offset) == 0;
    }
}

// Sends the request once an invitation allows it.
bool send_invited(tws_session_struct *s, const uint8_t *message, int length, int timeout_ms) {
    const uint8_t *m = nullptr;
    int ignored = 0;
    while (s->credit <= 0) {
        if (tws_session_wait(s, &m, &ignored, timeout_ms) != KI_SUCCESS) return false;
    }
    return tws_session_send(s, message, length, false, timeout_ms) == KI_SUCCESS;
}

// Admission, sign-on and system information, then one order confirmed: the user trades.
bool start_trading(tws_session_struct *s, const tws_client_config_struct &config) {
    uint8_t message[PEER_MAX_BODY];
    int n = peer_build_signon(s->market, message, s->user_id, config.password, config.broker_id, config.version);
    if (!send_invited(s, message, n, config.timeout_ms) || !await(s, TC_USER_SIGNON_RESPONSE, config.timeout_ms))
        return false;
    n = peer_build_system_information(s->market, message, s->user_id);
    if (!send_invited(s, message, n, config.timeout_ms) || !await(s, TC_SYSTEM_INFORMATION_OUT, config.timeout_ms))
        return false;
    return true;
}

// An order entry of the user with the reference.
int order_entry(const tws_session_struct *s, const tws_client_config_struct &config, uint32_t reference,
                uint8_t *message) {
    peer_order_struct order{};
    order.transcode = TC_ORDER_ENTRY_IN;
    order.user_id = s->user_id;
    order.reference = reference;
    order.buy_sell = 1;
    order.volume = 10;
    order.price = 10000;
    order.security_id = 35001;
    order.symbol = "ACMEIDX";
    order.broker_id = config.broker_id;
    order.branch_id = config.branch_id;
    return peer_build_order(s->market, message, &order);
}

// Reads what the socket holds now into the session and takes every whole frame (checked by the
// session: length, digest, sequence numbers without gaps). False once the stream has ended;
// *reset then tells whether it ended with an error (a reset) rather than the gateway's end.
bool read_now(tws_session_struct *s, bool *reset) {
    for (;;) {
        int room = 0;
        uint8_t *space = peer_frame_reader_space(&s->in, &room);
        if (room == 0) break;
        const ssize_t n = recv(s->fd, space, room, MSG_DONTWAIT);
        if (n > 0) {
            peer_frame_reader_commit(&s->in, static_cast<int>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        *reset = n < 0;
        s->closed = true;
        break;
    }
    const uint8_t *m = nullptr;
    int length = 0;
    while (tws_session_next(s, &m, &length) == KI_SUCCESS) {
    }
    return !s->closed;
}

// Every binary log of the run, once the gateway has ended.
std::vector<binary_log> binary_logs(const GatewayRun &run) {
    std::vector<binary_log> logs;
    for (const auto &name : run.dir().log_files()) {
        log_file_name_struct parsed{};
        if (log_file_name_parse(name.c_str(), &parsed) != KI_SUCCESS || parsed.kind == LOG_KIND_TEXT) continue;
        logs.push_back(read_binary_log(run.dir().logs() + "/" + name, name, parsed.kind));
    }
    return logs;
}

// Records of the thread's binary logs of the kind and source whose message has the transcode
// (0: any), read at offset in the message after the network header.
uint64_t logged(const std::vector<binary_log> &logs, const std::string &thread, int kind, uint16_t source,
                uint16_t transcode = 0, int transcode_offset = 0) {
    uint64_t count = 0;
    for (const auto &log : logs) {
        if (log.kind != kind || log.name.rfind(thread + "_", 0) != 0) continue;
        for (size_t i = 0; i < log.headers.size(); ++i) {
            const std::string &data = log.data[i];
            const size_t at = PEER_HEADER_SIZE + transcode_offset;
            if (log.headers[i].source != source) continue;
            count += transcode == 0 ||
                     (data.size() >= at + 2 && get_be16(reinterpret_cast<const uint8_t *>(data.data()) + at) == transcode);
        }
    }
    return count;
}

// How a workstation reading slowly through the stop ended.
struct slow_read_end {
    bool closing = false;  // the gateway's close of the connection was seen begun
    bool reset = false;    // the stream ended with a reset rather than the gateway's end
    uint64_t frames_before_close = 0;
};

// Reads a little at a time until the gateway begins to close the connection, then all that comes
// as fast as it comes, to the end of the stream, with while_closing() before every read.
slow_read_end read_slowly_through_the_close(tws_session_struct *s, int gateway_port,
                                            const std::function<void()> &while_closing) {
    slow_read_end end;
    const int own_port = local_port_of(s->fd);
    const auto limit = e2e::clock_type::now() + STOP_LIMIT;
    while (e2e::clock_type::now() < limit) {
        if (!end.closing && close_begun(gateway_port, own_port)) {
            end.closing = true;
            end.frames_before_close = s->frames_in;
            // The gateway writes nothing more: a wider window lets the system deliver what it holds
            // without the tiny window's stalls, seen to last beyond the test's time on a busy machine.
            const int wide = 1 << 20;
            setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &wide, sizeof wide);
        }
        if (end.closing) {
            while_closing();
            pollfd p{s->fd, POLLIN, 0};
            poll(&p, 1, 5);
            if (!read_now(s, &end.reset)) break;
            continue;
        }
        std::this_thread::sleep_for(20ms);
        uint8_t a_little[512];
        const ssize_t n = recv(s->fd, a_little, sizeof a_little, MSG_DONTWAIT);
        if (n > 0) {
            int room = 0;
            uint8_t *space = peer_frame_reader_space(&s->in, &room);
            if (room < n) break;  // the session's reader is full: the checks tell
            std::memcpy(space, a_little, static_cast<size_t>(n));
            peer_frame_reader_commit(&s->in, static_cast<int>(n));
            const uint8_t *m = nullptr;
            int length = 0;
            while (tws_session_next(s, &m, &length) == KI_SUCCESS) {
            }
        } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            end.reset = n < 0;
            break;  // ended before its close was seen: the checks tell how
        }
    }
    return end;
}

const std::map<std::string, std::optional<std::string>> BINARY_LOGS = {{"SYSTEM_BINARY_LOGGING_ENABLED", "TRUE"}};

// A workstation with a receive buffer of 4 KiB gets a burst of trades and reads slowly, so that
// most of them wait at the gateway when it stops. Once the gateway begins to close its connection
// it goes on sending requests between reads: it still gets every frame the gateway logged as
// written to it, whole and in sequence, and then the end of the stream.
TEST(StopClose, AWorkstationThatKeepsSendingAfterTheCloseBeganGetsEverythingWrittenToIt) {
    GatewayRun run(FO, nullptr, BINARY_LOGS);
    ASSERT_TRUE(run.started());
    const tws_client_config_struct config = run.client();
    tws_session_struct *s = connect_small_window(config, TRADER);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(start_trading(s, config)) << s->first_error << "\n" << run.log_text("user_session_thread");
    uint8_t message[PEER_MAX_BODY];
    ASSERT_TRUE(send_invited(s, message, order_entry(s, config, 1, message), config.timeout_ms));
    ASSERT_TRUE(await(s, TC_ORDER_CONFIRMATION_OUT, config.timeout_ms));

    constexpr int TRADES = 3000;
    exchange_sim_send_burst(run.sim(), TRADES, TRADER);
    ASSERT_TRUE(e2e::eventually(
        [&] { return peer_recorder_responses(run.recorder(), TC_TRADE_CONFIRMATION_TR) >= uint64_t(TRADES); },
        FLOW_LIMIT));
    ASSERT_TRUE(run.signal_gateway(SIGTERM));

    // A little at a time until the gateway begins its close, then as fast as it comes, with a
    // request sent (unasked, as the gateway no longer reads) before every read.
    uint32_t reference = 2;
    const slow_read_end end = read_slowly_through_the_close(s, config.port, [&] {
        tws_session_queue(s, message, order_entry(s, config, reference++, message), true);
        tws_session_flush(s);
    });
    const uint64_t frames_before_close = end.frames_before_close;
    EXPECT_TRUE(end.closing);
    EXPECT_FALSE(end.reset);
    EXPECT_TRUE(s->closed);
    EXPECT_EQ(run.wait_exit(STOP_LIMIT), KI_TERMINATE & 0xFF) << run.log_text("main");
    EXPECT_EQ(s->errors, 0u) << s->first_error;

    const std::vector<binary_log> logs = binary_logs(run);
    const uint64_t written = logged(logs, "tws_network_handler_thread", LOG_KIND_RESPONSE, LOG_SOURCE_CLIENT);
    const uint64_t trades = logged(logs, "tws_network_handler_thread", LOG_KIND_RESPONSE, LOG_SOURCE_CLIENT,
                                   TC_TRADE_CONFIRMATION, s->market->transcode_offset);
    EXPECT_EQ(s->frames_in, written);
    EXPECT_GT(trades, 0u);
    EXPECT_EQ(run.log_lines_with("Closed the connection of tws nw handle"), "");
    std::printf("[ close    ] a workstation sending while it read late got %llu of the %llu frames written to it "
                "(%llu trades), %llu of them once the close began, sending %llu requests meanwhile\n",
                static_cast<unsigned long long>(s->frames_in), static_cast<unsigned long long>(written),
                static_cast<unsigned long long>(trades),
                static_cast<unsigned long long>(s->frames_in - frames_before_close),
                static_cast<unsigned long long>(reference - 2));
    tws_session_close(s);
}

// A workstation reading slowly has more trades waiting for it than the way back's time lets the
// gateway write: the client network thread gives up at its time, partly through a batch. Every
// frame the client then gets, to the end of the stream, is one the response log holds; what was
// not written in full is counted in the thread's line.
TEST(StopClose, AWorkstationReadingSlowlyThroughTheStopGetsExactlyTheFramesInTheResponseLog) {
    GatewayRun run(FO, nullptr, BINARY_LOGS);
    ASSERT_TRUE(run.started());
    const tws_client_config_struct config = run.client();
    tws_session_struct *s = connect_small_window(config, TRADER);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(start_trading(s, config)) << s->first_error << "\n" << run.log_text("user_session_thread");
    uint8_t message[PEER_MAX_BODY];
    ASSERT_TRUE(send_invited(s, message, order_entry(s, config, 1, message), config.timeout_ms));
    ASSERT_TRUE(await(s, TC_ORDER_CONFIRMATION_OUT, config.timeout_ms));

    // Far more than the system holds for the connection and the client takes in the stop's time,
    // and fewer than the pending limit that would cut the client.
    constexpr int TRADES = 40000;
    const uint64_t before = s->frames_in;
    exchange_sim_send_burst(run.sim(), TRADES, TRADER);
    ASSERT_TRUE(e2e::eventually(
        [&] { return peer_recorder_responses(run.recorder(), TC_TRADE_CONFIRMATION_TR) >= uint64_t(TRADES); },
        FLOW_LIMIT));
    ASSERT_TRUE(run.signal_gateway(SIGTERM));

    // A little at a time until the gateway begins its close, then all that comes, to the end.
    const slow_read_end end = read_slowly_through_the_close(s, config.port, [] {});
    EXPECT_TRUE(end.closing);
    EXPECT_FALSE(end.reset);
    EXPECT_TRUE(s->closed);
    EXPECT_EQ(run.wait_exit(STOP_LIMIT), KI_TERMINATE & 0xFF) << run.log_text("main");
    EXPECT_EQ(s->errors, 0u) << s->first_error;

    const std::vector<binary_log> logs = binary_logs(run);
    const uint64_t written = logged(logs, "tws_network_handler_thread", LOG_KIND_RESPONSE, LOG_SOURCE_CLIENT);
    EXPECT_EQ(s->frames_in, written);
    const std::string left = run.log_lines_with("not yet sent to their clients");
    std::smatch unsent;
    ASSERT_TRUE(std::regex_search(left, unsent, std::regex(R"(\[(\d+)\] not yet sent to their clients)"))) << left;
    EXPECT_GT(std::stoul(unsent[1]), 0u) << left;
    // Every trade is one the client got or one a thread's line counts as left.
    const std::string lines = run.log_lines_with("not yet passed on to the clients");
    uint64_t counted = 0;
    const std::regex figure(R"(\[(\d+)\] (in its|not yet|held))");
    for (std::sregex_iterator f(lines.begin(), lines.end(), figure), end; f != end; ++f)
        counted += std::stoull((*f)[1]);
    EXPECT_EQ(s->frames_in - before + counted, uint64_t(TRADES)) << lines;
    std::printf("[ close    ] a workstation reading slowly got %llu frames, all of them logged; %s left unsent\n",
                static_cast<unsigned long long>(s->frames_in), unsent[1].str().c_str());
    tws_session_close(s);
}

// The host stops reading with orders waiting for it at the gateway's end of the link, and goes on
// sending trades through the stop; once the gateway begins to close the link it reads again: it
// gets every order the gateway logged as written to it.
TEST(StopClose, AHostThatKeepsSendingAfterTheCloseBeganGetsEverythingWrittenToIt) {
    GatewayRun run(
        FO,
        [](exchange_sim_config_struct *config) {
            config->second_port = true;  // the host link on a port of its own
            config->host_receive_buffer = 4096;
        },
        BINARY_LOGS);
    ASSERT_TRUE(run.started());
    const tws_client_config_struct config = run.client();
    tws_session_struct *s = tws_session_connect(&config, TRADER);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(start_trading(s, config)) << s->first_error << "\n" << run.log_text("user_session_thread");
    uint8_t message[PEER_MAX_BODY];
    uint32_t reference = 1;
    ASSERT_TRUE(send_invited(s, message, order_entry(s, config, reference++, message), config.timeout_ms));
    ASSERT_TRUE(await(s, TC_ORDER_CONFIRMATION_OUT, config.timeout_ms));

    // The workstation sends orders as invitations allow and reads all that comes, all along.
    bool reset = false;
    const auto pump = [&](std::chrono::milliseconds wait) {
        while (s->credit > 0 && tws_session_queue(s, message, order_entry(s, config, reference, message), false) ==
                                    KI_SUCCESS)
            ++reference;
        tws_session_flush(s);
        pollfd p{s->fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(wait.count()));
        return read_now(s, &reset);
    };
    exchange_sim_pause_reading(run.sim());
    const auto paused = e2e::clock_type::now();
    while (e2e::clock_type::now() - paused < 300ms) pump(5ms);
    exchange_sim_send_burst(run.sim(), 2000000, TRADER);  // far more than passes in the stop's time
    ASSERT_TRUE(e2e::eventually(
        [&] {
            pump(5ms);
            return peer_recorder_responses(run.recorder(), TC_TRADE_CONFIRMATION_TR) > 0;
        },
        FLOW_LIMIT));

    // The gateway's end of the host link: the one connection to the host port.
    const int host_port = exchange_sim_port(run.sim(), 1);
    int link_port = 0;
    {
        std::ifstream in("/proc/net/tcp");
        std::string line;
        char wanted[8];
        std::snprintf(wanted, sizeof wanted, ":%04X", host_port);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, from, to;
            fields >> slot >> from >> to;
            std::string state;
            fields >> state;
            if (to.size() >= 5 && to.compare(to.size() - 5, 5, wanted) == 0 &&
                std::stoi(state, nullptr, 16) == TCP_ESTABLISHED_STATE)
                link_port = std::stoi(from.substr(from.size() - 4), nullptr, 16);
        }
    }
    ASSERT_NE(link_port, 0);
    ASSERT_EQ(tcp_state(link_port, host_port), TCP_ESTABLISHED_STATE);

    ASSERT_TRUE(run.signal_gateway(SIGTERM));
    EXPECT_TRUE(e2e::eventually(
        [&] {
            pump(5ms);
            return close_begun(link_port, host_port);
        },
        STOP_LIMIT));
    exchange_sim_resume_reading(run.sim());
    const auto limit = e2e::clock_type::now() + STOP_LIMIT;
    while (pump(5ms) && e2e::clock_type::now() < limit) {
    }
    EXPECT_EQ(run.wait_exit(STOP_LIMIT), KI_TERMINATE & 0xFF) << run.log_text("main");

    const std::vector<binary_log> logs = binary_logs(run);
    const uint64_t written =
        logged(logs, "th_network_handler_thread", LOG_KIND_REQUEST, LOG_SOURCE_HOST, TC_ORDER_ENTRY_IN_TR);
    const auto at_host = [&] { return peer_recorder_requests(run.recorder(), TC_ORDER_ENTRY_IN_TR); };
    // The host reads the link to its end.
    EXPECT_TRUE(e2e::eventually([&] { return at_host() == written; }, 5s))
        << "written " << written << ", at the host " << at_host();
    EXPECT_EQ(run.log_lines_with("Closed the connection of link index"), "");
    // Orders waited at the gateway's end when its time for the host link was up.
    const std::string left = run.log_lines_with("written and not taken by the host");
    std::smatch untaken;
    ASSERT_TRUE(std::regex_search(left, untaken, std::regex(R"(\[(\d+)\] written and not taken by the host)"))) << left;
    EXPECT_GT(std::stoul(untaken[1]), 0u) << left;
    std::printf("[ close    ] a host sending while it read late got %llu of the %llu orders written to it; "
                "trades it sent %llu\n",
                static_cast<unsigned long long>(at_host()), static_cast<unsigned long long>(written),
                static_cast<unsigned long long>(peer_recorder_responses(run.recorder(), TC_TRADE_CONFIRMATION_TR)));
    tws_session_close(s);
}

}  // namespace
