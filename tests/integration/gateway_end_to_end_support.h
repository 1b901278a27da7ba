// A gateway run against the simulated exchange on loopback: the simulator in-process on a free
// port, the zem program as a child process in a temporary directory pointed at it, and readers of
// the gateway's event log. Both are stopped when the run ends.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/reason_codes.h"
#include "count_of.h"
#include "exchange_sim_core.h"
#include "interface_module/console_frame.h"
#include "interface_module/event_log.h"
#include "ki_status.h"
#include "peer_recorder.h"
#include "tws_load.h"
#include "tws_script.h"
#include "tws_session.h"
#include "zem_main_test_support.h"

namespace e2e {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr auto DEADLINE = 15s;

// True when something listens on the loopback TCP port (IPv4).
inline bool listening(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0)
            return true;
    }
    return false;
}

// Polls condition every few milliseconds until it holds or limit passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = DEADLINE) {
    const auto deadline = clock_type::now() + limit;
    while (!condition()) {
        if (clock_type::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// True when wanted appears in all, in order, other codes allowed in between.
inline bool in_order(const std::vector<uint16_t> &all, const std::vector<uint16_t> &wanted) {
    size_t next = 0;
    for (uint16_t code : all) {
        if (next < wanted.size() && code == wanted[next])
            ++next;
    }
    return next == wanted.size();
}

inline std::string codes_text(const std::vector<uint16_t> &codes) {
    std::string text;
    for (uint16_t code : codes)
        text += std::to_string(code) + " ";
    return text;
}

// The test's environment with TZ set to zone, made before the gateway's fork: in_child() then
// makes it the program's by a plain assignment, all that the child may do.
class ChildTimeZone {
  public:
    explicit ChildTimeZone(const std::string &zone) {
        for (char **entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "TZ=", 3) != 0)
                entries_.emplace_back(*entry);
        }
        entries_.push_back("TZ=" + zone);
        for (std::string &entry : entries_)
            pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }
    ChildTimeZone(const ChildTimeZone &) = delete;
    ChildTimeZone &operator=(const ChildTimeZone &) = delete;

    std::function<void()> in_child() {
        return [this] { environ = pointers_.data(); };
    }

  private:
    std::vector<std::string> entries_;
    std::vector<char *> pointers_;
};

struct market_case {
    const char *name;  // sample configuration: config/zem_<name>.cfg
    int market_type;
    int user_id_size;
    int compress_every;  // simulator: compress every Nth user response
};

// The simulator and the gateway, started in the constructor; check started() before use.
// in_child runs in the gateway's process just before the program starts; as the test process
// has threads, it may only make system calls (a failure: _exit(125)). Once stopped, the gateway
// can be started again on the same directory and simulator.
class GatewayRun {
  public:
    explicit GatewayRun(const market_case &market, void (*adjust)(exchange_sim_config_struct *) = nullptr,
                        const std::map<std::string, std::optional<std::string>> &changes = {},
                        const std::function<void()> &in_child = {})
        : market_(market), in_child_(in_child) {
        exchange_sim_config_struct config = exchange_sim_default_config();
        config.market_type = market.market_type;
        config.user_id_size = market.user_id_size;
        config.compress_every = market.compress_every;
        if (adjust)
            adjust(&config);
        sim_ = exchange_sim_create(&config);
        if (!sim_ || exchange_sim_start(sim_) != KI_SUCCESS) {
            ADD_FAILURE() << "simulator did not start";
            return;
        }
        sim_running_ = true;
        const std::string sim_port = std::to_string(exchange_sim_port(sim_, 0));
        client_port_ = zem_test::free_loopback_port();
        std::map<std::string, std::optional<std::string>> values = {
            {"PORT_NUMBER", std::to_string(client_port_)},
            {"HOST_MACHINE_IP", "127.0.0.1"},
            {"HOST_PORT_NUMBER", sim_port},
            {"PRIMARY_GATEWAY_ROUTER_IP", "127.0.0.1"},
            {"PRIMARY_GATEWAY_ROUTER_PORT_NO", sim_port},
        };
        for (const auto &[key, value] : changes)
            values[key] = value;
        dir_.write_config(market.name, values);
        started_ = start_gateway();
    }
    ~GatewayRun() {
        stop_gateway();
        if (sim_running_)
            exchange_sim_stop(sim_);
        if (sim_)
            exchange_sim_destroy(sim_);
    }
    GatewayRun(const GatewayRun &) = delete;
    GatewayRun &operator=(const GatewayRun &) = delete;

    bool started() const { return started_; }
    pid_t pid() const { return pid_; }
    exchange_sim_struct *sim() { return sim_; }
    peer_recorder_struct *recorder() { return exchange_sim_recorder(sim_); }

    bool zem_running() {
        if (pid_ <= 0 || reaped_)
            return false;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            reaped_ = true;
        return !reaped_;
    }
    void stop_gateway() {
        if (zem_running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            reaped_ = true;
        }
    }

    // Starts the gateway again after stop_gateway (or its own end), on the same directory,
    // configuration and simulator; false when it does not come to listen on its client port.
    bool restart_gateway() {
        if (!sim_running_ || zem_running())
            return false;
        reaped_ = false;
        started_ = start_gateway();
        return started_;
    }

    // Sends signo to the running gateway; false once it has ended.
    bool signal_gateway(int signo) { return zem_running() && kill(pid_, signo) == 0; }
    const zem_test::GatewayDir &dir() const { return dir_; }

    tws_client_config_struct client() const {
        tws_client_config_struct config = tws_client_default_config();
        config.port = static_cast<uint16_t>(client_port_);
        config.market_type = market_.market_type;
        config.user_id_size = market_.user_id_size;
        config.timeout_ms = 10000;
        return config;
    }

    // Reason codes of the event log, oldest first.
    std::vector<uint16_t> reasons() const {
        const console_layout_struct &layout =
            market_.user_id_size == 2 ? CONSOLE_SHORT_LAYOUT : CONSOLE_LONG_LAYOUT;
        const std::string bytes = zem_test::read_file(dir_.root() + "/vesk_events.dat");
        std::vector<uint16_t> codes;
        for (size_t at = EVENT_LOG_FIRST_FRAME_OFFSET; at + layout.event_frame_size <= bytes.size();
             at += layout.event_frame_size) {
            uint16_t transcode = 0, code = 0;
            std::memcpy(&transcode, bytes.data() + at + CONSOLE_FRAME_TRANSCODE_OFFSET, 2);
            std::memcpy(&code, bytes.data() + at + layout.event_reason_code, 2);
            if (transcode == VESK_LOG_MESSAGE)
                codes.push_back(code);
        }
        return codes;
    }
    // Waits until the event log holds wanted in order; the caller prints reasons() on failure.
    bool wait_reasons(const std::vector<uint16_t> &wanted, std::chrono::milliseconds limit = DEADLINE) const {
        return eventually([&] { return in_order(reasons(), wanted); }, limit);
    }

    // Every message of the named thread's text logs, one a line, for a failure's report.
    std::string log_text(const std::string &thread) const {
        std::string text;
        for (const auto &file : dir_.log_files_with(thread + "_text.")) {
            for (const auto &line : dir_.log_lines(file))
                text += line.message + "\n";
        }
        return text;
    }

    // The messages of every text log that hold text, one a line after the log's name.
    std::string log_lines_with(const std::string &text) const {
        std::string found;
        for (const auto &file : dir_.log_files_with("_text.")) {
            for (const auto &line : dir_.log_lines(file))
                if (line.message.find(text) != std::string::npos) found += file + ": " + line.message + "\n";
        }
        return found;
    }

    // True once a text log of the named thread holds the message.
    bool wait_log(const std::string &thread, const std::string &message) const {
        return eventually([&] {
            for (const auto &file : dir_.log_files_with(thread + "_text.")) {
                for (const auto &line : dir_.log_lines(file)) {
                    if (line.message == message)
                        return true;
                }
            }
            return false;
        });
    }

    // By user, the messages with this transcode that the user session discarded as not for a
    // LOGGED_ON user after that user asked to log off. Read once that many users are deleted from
    // the gateway, the last it logs of them; nullopt if that does not happen within the deadline.
    std::optional<std::map<long, uint64_t>> discarded_at_logoff(int transcode, size_t users) const {
        std::map<long, uint64_t> discarded;
        const bool deleted_all = eventually([&] {
            discarded.clear();
            std::set<long> logging_off;
            size_t deleted = 0;
            for (const auto &file : dir_.log_files_with("user_session_thread_text.")) {
                for (const auto &line : dir_.log_lines(file)) {
                    const char *text = line.message.c_str();
                    const int whole = static_cast<int>(line.message.size());
                    int type = 0, code = 0, handle = 0, end = -1;
                    long user = 0;
                    unsigned long sequence = 0;
                    unsigned slot = 0, link = 0;
                    if (std::sscanf(text,
                                    "Received Log off Message from user for user type [%d]. Status of user [%ld] "
                                    "set to LOGOFF_IN_PROGRESS.%n",
                                    &type, &user, &end) == 2 &&
                        end > 0) {
                        logging_off.insert(user);
                    } else if (std::sscanf(text,
                                           "Discarded message with transcode [%d] Sequence number [%lu] as the "
                                           "user [%ld] of type[%d] status is not LOGGED_ON%n",
                                           &code, &sequence, &user, &type, &end) == 4 &&
                               end == whole) {
                        if (code == transcode && logging_off.count(user) == 1)
                            ++discarded[user];
                    } else if (std::sscanf(text,
                                           "The user [%ld] having user type [%d] and tws_nw_handle[%d], tws index "
                                           "[%u] and link index [%u] is deleted from ZEM%n",
                                           &user, &type, &handle, &slot, &link, &end) == 5 &&
                               end > 0) {
                        logging_off.erase(user);
                        ++deleted;
                    }
                }
            }
            return deleted >= users;
        });
        if (!deleted_all)
            return std::nullopt;
        return discarded;
    }

    // Events of the event log as (user id, reason code), oldest first.
    std::vector<std::pair<int32_t, uint16_t>> events() const {
        const console_layout_struct &layout =
            market_.user_id_size == 2 ? CONSOLE_SHORT_LAYOUT : CONSOLE_LONG_LAYOUT;
        const std::string bytes = zem_test::read_file(dir_.root() + "/vesk_events.dat");
        std::vector<std::pair<int32_t, uint16_t>> all;
        for (size_t at = EVENT_LOG_FIRST_FRAME_OFFSET; at + layout.event_frame_size <= bytes.size();
             at += layout.event_frame_size) {
            uint16_t transcode = 0, code = 0, short_user = 0;
            int32_t user = 0;
            std::memcpy(&transcode, bytes.data() + at + CONSOLE_FRAME_TRANSCODE_OFFSET, 2);
            std::memcpy(&code, bytes.data() + at + layout.event_reason_code, 2);
            if (layout.user_id_size == 2) {
                std::memcpy(&short_user, bytes.data() + at + layout.event_user_id, 2);
                user = short_user;
            } else {
                std::memcpy(&user, bytes.data() + at + layout.event_user_id, 4);
            }
            if (transcode == VESK_LOG_MESSAGE)
                all.emplace_back(user, code);
        }
        return all;
    }

    // A connection to the gateway's interactive console port once it listens, or -1.
    int connect_console() const {
        const std::string text = zem_test::read_file(dir_.config_path());
        const std::string key = "\nINTERFACE_INTERACTIVE_PORT_NUMBER=";
        const size_t at = text.find(key);
        if (at == std::string::npos)
            return -1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(at + key.size()))));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int fd = -1;
        eventually([&] {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
                return true;
            if (fd >= 0)
                close(fd);
            fd = -1;
            return false;
        });
        return fd;
    }
    // Sends a console request that carries only its transcode (restart, terminate, listings).
    static bool console_command(int fd, uint16_t transcode) {
        uint8_t frame[CONSOLE_FRAME_BODY_OFFSET + 8] = {};
        const uint16_t length = sizeof frame;
        std::memcpy(frame + CONSOLE_FRAME_LENGTH_OFFSET, &length, 2);
        std::memcpy(frame + CONSOLE_FRAME_TRANSCODE_OFFSET, &transcode, 2);
        return send(fd, frame, sizeof frame, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof frame);
    }

    // Exit status of the gateway once it has ended within limit; -1 if it still runs (or was
    // already reaped by zem_running, which keeps no status), -2 if it died of a signal.
    int wait_exit(std::chrono::milliseconds limit) {
        int status = -1;
        const bool ended = eventually(
            [&] {
                if (pid_ <= 0 || reaped_)
                    return true;
                int raw = 0;
                if (waitpid(pid_, &raw, WNOHANG) != pid_)
                    return false;
                reaped_ = true;
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -2;
                return true;
            },
            limit);
        return ended ? status : -1;
    }

    std::string recorder_error() {
        char text[256];
        peer_recorder_first_error(recorder(), text, sizeof text);
        return text;
    }
    uint64_t recorder_errors() {
        peer_recorder_totals_struct totals{};
        peer_recorder_totals(recorder(), &totals);
        return totals.error_total;
    }

  private:
    // The zem program as a child process, until it listens on its client port.
    bool start_gateway() {
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir_.root().c_str()) != 0)
                _exit(126);
            if (in_child_)
                in_child_();
            // The start line goes to a file of the directory, not into the test's output.
            const int out = open("zem.out", O_WRONLY | O_CREAT | O_TRUNC, 0640);
            if (out >= 0)
                dup2(out, STDOUT_FILENO);
            execl(ZEM_BINARY, ZEM_BINARY, "-c", dir_.config_path().c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (!eventually([&] { return listening(client_port_) || !zem_running(); }) || !zem_running()) {
            ADD_FAILURE() << "the gateway does not listen on its client port " << client_port_;
            return false;
        }
        return true;
    }

    market_case market_;
    std::function<void()> in_child_;
    zem_test::GatewayDir dir_;
    exchange_sim_struct *sim_ = nullptr;
    bool sim_running_ = false;
    int client_port_ = 0;
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool started_ = false;
};

}  // namespace e2e
