// Test rig of the client network side: a temporary configuration and log directory, a small
// global object (queues, wake-ups, per-link and per-slot flags, market record) with the client
// port object and thread 0's argument record built as main builds them, and plain loopback
// sockets that play trader workstations.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binary_log_layout.h"
#include "byte_order.h"
#include "common/message_tags.h"
#include "common/queue_plan.h"
#include "common/thread_table.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "md5.h"
#include "message.h"
#include "message_validators/network_header.h"
#include "peer_ports.h"
#include "queue.h"
#include "shared_queue.h"
#include "tws_network_handle/tcp_nw_info.h"
#include "tws_network_handle/tws_nw_handler_thread.h"
#include "zem_main/ki_global.h"
#include "zem_main/mkt_config.h"
#include "zem_main/thread_args.h"

namespace client_side_test {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

struct message_deleter {
    void operator()(message_struct *m) const { message_destroy(m); }
};
using message_ptr = std::unique_ptr<message_struct, message_deleter>;

// ---- Frames

// A frame as the client send validator builds it: network header (sequence placeholder 1,
// digest of the body) and a body of filler bytes numbered from mark.
inline bytes frame_bytes(uint16_t length, uint8_t mark = 0) {
    bytes frame(length);
    for (uint16_t i = NETWORK_HEADER_SIZE; i < length; ++i) frame[i] = static_cast<uint8_t>(mark + i);
    if (length >= NETWORK_HEADER_SIZE) network_header_apply(frame.data(), length, 1);
    else if (length >= 2) put_be16(frame.data(), length);
    return frame;
}

inline message_struct *message_of(const bytes &data, uint16_t tag = NORMAL_MESSAGE) {
    message_struct *m = message_create(static_cast<uint16_t>(data.size()), tag);
    if (!data.empty()) std::memcpy(m->data, data.data(), data.size());
    return m;
}

// A response for a client: the frame addressed to its slot and handle.
inline message_struct *response_for(uint16_t tws_index, int32_t handle, uint16_t length, uint8_t mark = 0,
                                    uint16_t tag = NORMAL_MESSAGE) {
    message_struct *m = message_of(frame_bytes(length, mark), tag);
    m->tws_index = tws_index;
    m->tws_nw_handle = handle;
    return m;
}

// A notification without data for a client (USER_LOGOFF_FLUSH, DROP_CLIENT, UPDATE_LINK_INDEX ...).
inline message_struct *notification_for(uint16_t tag, uint16_t tws_index, int32_t handle, uint16_t reason = 0,
                                        int32_t user_id = 0) {
    message_struct *m = message_create(0, tag);
    m->tws_index = tws_index;
    m->tws_nw_handle = handle;
    m->reason_code = reason;
    m->user_id = user_id;
    return m;
}

// The admission frame with 4-byte user ids: header and a 42-byte body with transcode 15000 at
// offset 10, message length 42 at offset 38 and the flow control count at offset 40.
inline bytes admission_frame(uint16_t flow_control_count) {
    bytes frame(NETWORK_HEADER_SIZE + 42, 0);
    uint8_t *body = frame.data() + NETWORK_HEADER_SIZE;
    put_be16(body + 10, 15000);
    put_be16(body + 38, 42);
    put_be16(body + 40, flow_control_count);
    network_header_apply(frame.data(), static_cast<int>(frame.size()), 1);
    return frame;
}

inline std::string md5_hex(const bytes &data) {
    uint8_t digest[MD5_DIGEST_BYTES];
    MD5_apply(data.data(), static_cast<int>(data.size()), digest, MD5_MODE_WRITE);
    std::string text;
    char pair[3];
    for (uint8_t b : digest) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

// Splits a byte stream into frames by their length fields.
inline std::vector<bytes> split_frames(const bytes &stream) {
    std::vector<bytes> frames;
    size_t at = 0;
    while (at + 2 <= stream.size()) {
        const size_t length = get_be16(stream.data() + at);
        if (length < 2 || at + length > stream.size()) break;
        frames.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + length));
        at += length;
    }
    return frames;
}

inline uint32_t sequence_of(const bytes &frame) { return get_be32(frame.data() + 2); }

// ---- Plain sockets

inline bool readable(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

inline void write_all(int fd, const bytes &data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            ADD_FAILURE() << "client send: " << strerror(errno);
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// What the client can read now and until no byte comes for `quiet`.
inline bytes read_available(int fd, std::chrono::milliseconds quiet = 50ms) {
    bytes data;
    uint8_t buffer[16384];
    while (readable(fd, quiet)) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

// Exactly n bytes (fewer if the connection ends or nothing comes within the limit).
inline bytes read_exactly(int fd, size_t n, std::chrono::milliseconds limit = 5s) {
    bytes data;
    uint8_t buffer[16384];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (data.size() < n && std::chrono::steady_clock::now() < deadline) {
        if (!readable(fd, 20ms)) continue;
        const ssize_t got = recv(fd, buffer, std::min(sizeof buffer, n - data.size()), 0);
        if (got <= 0) break;
        data.insert(data.end(), buffer, buffer + got);
    }
    return data;
}

// True once the gateway has closed the client's connection (end of stream or reset).
inline bool sees_close(int fd, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    uint8_t buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        if (!readable(fd, 20ms)) continue;
        if (recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
}

inline int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "connect: " << strerror(errno);
    }
    return fd;
}

// Two ends of a loopback TCP connection: the gateway's (non-blocking, no-delay) and the client's.
struct tcp_pair {
    int gateway = -1;
    int client = -1;
    tcp_pair() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        client = connect_to(ntohs(address.sin_port));
        gateway = accept(listener, nullptr, nullptr);
        close(listener);
        ki_setsockopt(gateway, KI_NON_BLOCKING);
        ki_setsockopt(gateway, KI_TCP_NODELAY);
    }
    ~tcp_pair() {
        if (gateway >= 0) close(gateway);
        if (client >= 0) close(client);
    }
    tcp_pair(const tcp_pair &) = delete;
    tcp_pair &operator=(const tcp_pair &) = delete;
};

inline uint16_t free_loopback_port() { return static_cast<uint16_t>(peer_ports::reserve()); }

// ---- A temporary directory with a configuration file and the client network thread's logs.

using config_changes = std::map<std::string, std::optional<std::string>>;

class LogDir {
  public:
    LogDir() {
        std::string pattern = ::testing::TempDir() + "client_side_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
        std::filesystem::create_directory(logs());
    }
    ~LogDir() {
        close_loggers();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    LogDir(const LogDir &) = delete;
    LogDir &operator=(const LogDir &) = delete;

    std::string logs() const { return root_ + "/logs"; }
    const std::string &path() const { return path_; }

    // Writes the configuration (the rig's defaults with the changes; nullopt removes a key) and
    // opens the gateway's sixteen loggers on it.
    const std::string &write(const config_changes &changes) {
        config_changes values = {
            {"LOG_FILE_PATH", logs()},
            {"SYSTEM_LOGGING_LEVEL", "DEBUG"},
            {"MACHINE_LAN_IP", "127.0.0.1"},
            {"PORT_NUMBER", std::to_string(free_loopback_port())},
        };
        for (const auto &[key, value] : changes) values[key] = value;
        path_ = root_ + "/zem.cfg";
        std::ofstream out(path_, std::ios::trunc);
        for (const auto &[key, value] : values) {
            if (value) out << key << "=" << *value << "\n";
        }
        return path_;
    }
    void open_loggers() {
        loggers_ = logger_object_container_create(path_.c_str(), zem_logger_names, ZEM_LOGGER_COUNT);
        EXPECT_NE(loggers_, nullptr);
    }
    logger_object_struct *logger(int index = TWS_NW_HANDLER_THREAD_INDEX) const {
        return loggers_ != nullptr ? loggers_->loggers[index] : nullptr;
    }
    logger_object_struct *const *all_loggers() const { return loggers_->loggers; }
    void close_loggers() {
        logger_object_container_destroy(loggers_);
        loggers_ = nullptr;
    }

    // Messages of the client network thread's text logs, in order; call after close_loggers.
    std::vector<std::string> messages() const {
        std::vector<std::string> lines;
        for (const auto &file : files_with("tws_network_handler_thread_text.")) {
            std::ifstream in(logs() + "/" + file);
            std::string line;
            while (std::getline(in, line)) {
                const size_t first = line.find('|');
                const size_t second = line.find('|', first + 1);
                if (first != std::string::npos && second != std::string::npos) {
                    lines.push_back(line.substr(first + 1, second - first - 1));
                }
            }
        }
        return lines;
    }

    // One record of a binary log: its count field and the logged bytes.
    struct binary_record {
        uint16_t count;
        bytes data;
    };
    // Records of the client network thread's binary request or response log; after close_loggers.
    std::vector<binary_record> binary_records(const std::string &kind) const {
        std::vector<binary_record> records;
        for (const auto &file : files_with("tws_network_handler_thread_" + kind + ".")) {
            std::ifstream in(logs() + "/" + file, std::ios::binary);
            const bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            size_t at = BINARY_LOG_FILE_HEADER_SIZE;
            while (at + BINARY_LOG_RECORD_HEADER_SIZE <= content.size()) {
                const uint8_t *record = content.data() + at;
                const size_t length = get_le16(record + BLRH_LENGTH);
                if (length < BINARY_LOG_RECORD_HEADER_SIZE || at + length > content.size()) break;
                records.push_back({get_le16(record + BLRH_COUNT),
                                   bytes(record + BINARY_LOG_RECORD_HEADER_SIZE, record + length)});
                at += length;
            }
        }
        return records;
    }

  private:
    std::vector<std::string> files_with(const std::string &part) const {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(logs())) {
            const std::string name = entry.path().filename();
            if (name.find(part) != std::string::npos) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string root_;
    std::string path_;
    logger_object_container_struct *loggers_ = nullptr;
};

inline bool contains(const std::vector<std::string> &lines, const std::string &text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// ---- The client network thread's surroundings: a small global object as ki_global_create
// would leave it for this thread, and thread 0's argument record built from it.

struct rig_options {
    uint16_t max_tws_clients = 4;
    uint16_t links = 1;
    uint16_t max_message_length = 2048;
    config_changes config;
};

class ClientSideRig {
  public:
    explicit ClientSideRig(const rig_options &options = {}) {
        g_ = new ki_global_struct();
        g_->max_messages_per_receive_pass = 1;
        g_->MAX_TWS_CLIENTS = options.max_tws_clients;
        g_->NUMBER_OF_LINKS = options.links;
        for (auto &q : g_->array_of_shared_queues) q = shared_queue_create(0);
        for (auto &s : g_->array_of_shared_semaphores) s = ki_sync_info_create(KI_SEMAPHORE, 1);
        for (int i = 0; i < ZEM_PIPE_COUNT; ++i) g_->array_of_pipe[i] = ki_sync_info_create_pipe(i);
        g_->allow_invitations_flag = new std::atomic<int16_t>[options.links]();
        g_->recovery_queue_overflow = new std::atomic<int16_t>[options.links]();
        g_->session_recovery_flag = new std::atomic<int16_t>[options.links]();
        g_->box_rate_control_count = new std::atomic<int16_t>[options.links]();
        g_->user_logoff_in_progress = new std::atomic<int16_t>[2 * options.max_tws_clients]();
        for (uint16_t i = 0; i < options.links; ++i) g_->allow_invitations_flag[i] = 1;
        // The thread under test has no running feeders: at the stop it ends once it has sent what it holds.
        zem_stop_drain_init(&g_->stop_drain, g_->array_of_shared_queues, g_->array_of_shared_semaphores, nullptr,
                            nullptr);
        for (auto &ended : g_->stop_drain.ended) ended.store(1);
        g_->mkt_config_info = new mkt_config_info_struct();
        g_->mkt_config_info->market_type = MARKET_FO;
        g_->mkt_config_info->user_id_size = 4;
        g_->mkt_config_info->max_message_length = options.max_message_length;

        // The port comes from a probe, so another process may take it first: try again.
        for (int attempt = 0; attempt < 5 && g_->tcp_nw_info_p == nullptr; ++attempt) {
            dir_.write(options.config);
            dir_.open_loggers();
            g_->tcp_nw_info_p = tcp_nw_info_create(
                dir_.path().c_str(), g_->MAX_TWS_CLIENTS, g_->allow_invitations_flag, g_->recovery_queue_overflow,
                &g_->abnormal_state_flag, g_->user_logoff_in_progress, g_->session_recovery_flag,
                std::max(pipe(PIPE_CLIENT_NW_SEND)->read_descriptor, pipe(PIPE_CLIENT_NW_INVITATIONS)->read_descriptor),
                MARKET_FO, logger());
            if (g_->tcp_nw_info_p == nullptr) dir_.close_loggers();
        }
        EXPECT_NE(g_->tcp_nw_info_p, nullptr);
        if (g_->tcp_nw_info_p != nullptr) g_->tcp_nw_info_p->mkt_config_info = g_->mkt_config_info;
        EXPECT_EQ(zem_thread_records_build(&records_, g_, dir_.all_loggers(), dir_.logger(MAIN_LOGGER_INDEX)), KI_SUCCESS);
        EXPECT_EQ(tws_nw_handler_state_init(&state_, args()), KI_SUCCESS);
    }
    ~ClientSideRig() {
        for (int fd : clients_) close(fd);
        tws_nw_handler_state_release(&state_);
        zem_thread_records_free(&records_);
        tcp_nw_info_destroy(g_->tcp_nw_info_p, logger());
        for (auto *q : g_->array_of_shared_queues) {
            queue_struct *left = queue_create();
            shared_queue_retrieve_elements(q, left);
            message_queue_destroy(left);
            shared_queue_destroy(q);
        }
        for (auto *s : g_->array_of_shared_semaphores) ki_sync_info_destroy(s);
        for (auto *p : g_->array_of_pipe) ki_sync_info_destroy_pipe(p);
        delete[] g_->allow_invitations_flag;
        delete[] g_->recovery_queue_overflow;
        delete[] g_->session_recovery_flag;
        delete[] g_->box_rate_control_count;
        delete[] g_->user_logoff_in_progress;
        delete g_->mkt_config_info;
        delete g_;
    }
    ClientSideRig(const ClientSideRig &) = delete;
    ClientSideRig &operator=(const ClientSideRig &) = delete;

    ki_global_struct *global() const { return g_; }
    tcp_nw_info_struct *info() const { return g_->tcp_nw_info_p; }
    tws_nw_handler_thread_args *args() const { return records_.tws_nw_handler; }
    logger_object_struct *logger() const { return dir_.logger(); }
    ki_pipe_struct *pipe(int index) const { return g_->array_of_pipe[index]; }
    tcp_nw_handle_struct &record(uint16_t tws_index) const { return info()->tcp_nw_handle_list[tws_index]; }

    int pass() { return tws_nw_handler_pass(args(), &state_); }

    // Runs passes until the predicate holds (true) or the limit passes (false).
    template <class Predicate>
    bool pass_until(Predicate predicate, std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            EXPECT_EQ(pass(), KI_SUCCESS);
        }
        return true;
    }

    // The client send validator's side: queue 3 and pipe 1.
    void to_network(message_struct *m) {
        EXPECT_EQ(shared_queue_insert_single_element_with_pipe(g_->array_of_shared_queues[QUEUE_CLIENT_SEND_VALIDATOR_TO_CLIENT_NW],
                                                               m, pipe(PIPE_CLIENT_NW_SEND)->write_descriptor),
                  KI_SUCCESS);
    }

    // Everything on one of the thread's output queues, taken by the test.
    std::vector<message_ptr> take(int queue_index) {
        queue_struct *batch = queue_create();
        EXPECT_EQ(shared_queue_retrieve_elements(g_->array_of_shared_queues[queue_index], batch), KI_SUCCESS);
        std::vector<message_ptr> messages;
        while (auto *m = static_cast<message_struct *>(queue_getnext(batch))) messages.emplace_back(m);
        queue_destroy(batch);
        return messages;
    }
    // Messages taken from queue 0 so far, kept for the test.
    std::vector<message_ptr> &up() {
        for (auto &m : take(QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR)) up_.push_back(std::move(m));
        return up_;
    }
    // Passes until a message with the tag has gone up queue 0; the first one, or null.
    message_struct *pass_until_up(uint16_t tag, std::chrono::milliseconds limit = 5s) {
        message_struct *found = nullptr;
        pass_until(
            [&] {
                for (auto &m : up()) {
                    if (m->tag == tag) {
                        found = m.get();
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }

    // A new client connection (kept open until the rig ends).
    int connect_client() {
        const int fd = connect_to(info()->port);
        clients_.push_back(fd);
        return fd;
    }

    // Connects n clients, lets them wait and admits them with the admission frame (carrying the
    // configured flow control count); each client's admission frame is read off its socket.
    // Returns the clients' sockets, in order of arrival.
    std::vector<int> admit(int n) {
        std::vector<int> fds;
        const uint16_t before = info()->count;
        for (int i = 0; i < n; ++i) {
            fds.push_back(connect_client());
            EXPECT_TRUE(pass_until([&] { return info()->waiting_count == i + 1; }));
        }
        take(QUEUE_BOX_CONTROLLER_NOTIFICATIONS);
        message_struct *accept =
            message_of(admission_frame(static_cast<uint16_t>(info()->FLOW_CONTROL_COUNT)), CONNECTION_ACCEPT);
        to_network(accept);
        EXPECT_TRUE(pass_until([&] { return info()->count == before + n; }));
        for (int fd : fds) EXPECT_EQ(read_exactly(fd, 64).size(), 64u);
        return fds;
    }

  private:
    LogDir dir_;
    ki_global_struct *g_ = nullptr;
    zem_thread_records_struct records_{};
    tws_nw_handler_state_struct state_{};
    std::vector<int> clients_;
    std::vector<message_ptr> up_;
};

}  // namespace client_side_test
