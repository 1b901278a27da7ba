// Test rig of the host network side: a temporary configuration and log directory, a logger
// whose clock the test steps (it drives the rate window), the queues, wake-ups and flags of the
// global object that the host network thread uses, and a plain-socket loopback peer that plays
// the gateway router and the trading host.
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "byte_order.h"
#include "common/message_tags.h"
#include "interface_module/user_link_info.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"
#include "th_network_handle/th_nw_handler_thread.h"
#include "th_network_handle/th_nw_info.h"
#include "zem_main/mkt_config.h"
#include "zem_main/thread_args.h"

namespace host_link_test {

using namespace std::chrono_literals;

// ---- Logger clock: the rate window follows this tick, which moves only when a test says so.
inline std::atomic<uint32_t> logger_tick{1000};
// Every logger built with the stepped clock reads this one atomic, so a step made in one test
// stays in effect for later tests in the same process.
inline uint32_t fake_logger_tick() { return logger_tick.load(); }
// Adds 1000 ticks, moving the logger's rate window into its next second.
inline void next_rate_second() { logger_tick += 1000; }

// Lets message_ptr free a message with message_destroy instead of delete.
struct message_deleter {
    void operator()(message_struct *m) const { message_destroy(m); }
};
using message_ptr = std::unique_ptr<message_struct, message_deleter>;

// A host-bound frame: big-endian length, then filler bytes numbered from `mark`.
inline message_struct *frame_message(uint16_t length, uint16_t tag, int32_t handle, int16_t weight = 1,
                                     uint8_t mark = 0) {
    // Fills byte i with mark + i, wrapping at 256, then overwrites the first two bytes with the
    // length when there are at least two. Example: length 40 and mark 0x40 give 00 28, then 0x42
    // up to 0x67. Returns null if the message cannot be created.
    message_struct *m = message_create(length, tag);
    if (m == nullptr) return nullptr;
    for (uint16_t i = 0; i < length; ++i) m->data[i] = static_cast<uint8_t>(mark + i);
    if (length >= 2) put_be16(m->data, length);
    m->link_index = 0;
    m->th_nw_handle = handle;
    m->weight = weight;
    return m;
}

// The bytes a peer should receive for frame_message with the same length and mark; the message is
// freed on return and only its data is kept.
inline std::vector<uint8_t> frame_bytes(uint16_t length, uint8_t mark = 0) {
    message_ptr m(frame_message(length, NORMAL_MESSAGE, 0, 0, mark));
    return std::vector<uint8_t>(m->data, m->data + length);
}

// ---- Plain sockets

inline void set_non_blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// True when poll reports an event within the wait; a socket whose other end has closed also polls
// readable, and a later recv then returns 0.
inline bool readable(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// A listening loopback socket on a free port.
class Listener {
  public:
    // The address is zeroed, so its port is 0 and the kernel picks a free one, which getsockname
    // reads back. A failure is recorded as a test failure and construction goes on, so port() may
    // then be 0.
    explicit Listener(int backlog = 8) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd_, backlog) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            ADD_FAILURE() << "listener: " << strerror(errno);
        }
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(fd_); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    // The next connection, or -1 when none arrives in time.
    int accept_one(std::chrono::milliseconds wait = 5s) const {
        // Waits for the listening socket to become readable first, so accept does not block past
        // the wait.
        if (!readable(fd_, wait)) return -1;
        return accept(fd_, nullptr, nullptr);
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A blocking connect to the loopback port; the descriptor is returned even when connect fails,
// after the failure is recorded.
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

// Two ends of a loopback TCP connection: the gateway's (non-blocking) and the peer's.
struct tcp_pair {
    int gateway = -1;
    int peer = -1;
    // The listener lives only inside this constructor; the connection is accepted before it
    // closes. The gateway end is made non-blocking after the connect has completed, and
    // TCP_NODELAY keeps small frames from being held back by Nagle's algorithm.
    tcp_pair() {
        Listener listener;
        gateway = connect_to(listener.port());
        peer = listener.accept_one();
        set_non_blocking(gateway);
        int one = 1;
        setsockopt(gateway, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~tcp_pair() {
        if (gateway >= 0) close(gateway);
        if (peer >= 0) close(peer);
    }
    tcp_pair(const tcp_pair &) = delete;
    tcp_pair &operator=(const tcp_pair &) = delete;
};

// Loops over partial sends until every byte is out; MSG_NOSIGNAL turns a send on a closed
// connection into an error return instead of SIGPIPE, and the first failure stops the write.
inline void write_all(int fd, const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            ADD_FAILURE() << "peer send: " << strerror(errno);
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Everything the peer can read without waiting longer than `quiet` for more.
inline std::vector<uint8_t> read_available(int fd, std::chrono::milliseconds quiet = 50ms) {
    std::vector<uint8_t> bytes;
    uint8_t buffer[8192];
    while (readable(fd, quiet)) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

// Splits a byte stream into frames by their length fields.
inline std::vector<std::vector<uint8_t>> split_frames(const std::vector<uint8_t> &bytes) {
    std::vector<std::vector<uint8_t>> frames;
    size_t at = 0;
    while (at + 2 <= bytes.size()) {
        const size_t length = get_be16(bytes.data() + at);
        if (length < 2 || at + length > bytes.size()) break;
        frames.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + length));
        at += length;
    }
    return frames;
}

// True once the peer's end has been closed by the gateway.
inline bool peer_sees_close(int fd, std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    uint8_t buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        if (!readable(fd, 100ms)) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
    return false;
}

// ---- A temporary directory with a configuration file and logs.

class TempConfig {
  public:
    // mkdtemp replaces the XXXXXX in place, which works because std::string::data() is writable;
    // the logs subdirectory is where the default LOG_FILE_PATH points.
    TempConfig() {
        std::string pattern = ::testing::TempDir() + "host_link_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
        std::filesystem::create_directory(root_ + "/logs");
    }
    ~TempConfig() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempConfig(const TempConfig &) = delete;
    TempConfig &operator=(const TempConfig &) = delete;

    // Writes the configuration: the defaults of the rig with the changes (nullopt removes a key).
    const std::string &write(const std::map<std::string, std::optional<std::string>> &changes) {
        // The rig's defaults; a change with a value replaces or adds a key, and one holding
        // nullopt is skipped when writing, so the key is left out of the file. The map writes keys
        // in sorted order, and trunc replaces any earlier file.
        std::map<std::string, std::optional<std::string>> values = {
            {"LOG_FILE_PATH", root_ + "/logs"},
            {"SYSTEM_LOGGING_LEVEL", "DEBUG"},
            {"MACHINE_WAN_IP", "127.0.0.1"},
            {"CURRENT_CONFIG", "DEV"},
            {"HOST_MACHINE_IP", "127.0.0.1"},
            {"HOST_PORT_NUMBER", "1"},
            {"CONNECTION_TYPE", "0"},
        };
        for (const auto &[key, value] : changes) values[key] = value;
        path_ = root_ + "/zem.cfg";
        std::ofstream out(path_, std::ios::trunc);
        for (const auto &[key, value] : values) {
            if (value) out << key << "=" << *value << "\n";
        }
        return path_;
    }
    const std::string &path() const { return path_; }

    // Messages of every text log, in order; call after the loggers are closed.
    std::vector<std::string> messages() const {
        std::vector<std::string> lines;
        for (const auto &entry : std::filesystem::directory_iterator(root_ + "/logs")) {
            if (entry.path().filename().string().find("_text.") == std::string::npos) continue;
            std::ifstream in(entry.path());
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

  private:
    std::string root_;
    std::string path_;
};

// Matches a whole line exactly, not a substring.
inline bool contains(const std::vector<std::string> &lines, const std::string &text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// A logger container with one logger on the stepped clock.
struct test_logger {
    logger_object_container_struct *container = nullptr;
    // The clock struct is static so it outlives the container; only its tick function is set. The
    // container holds one logger, named th_network_handler_thread, which get() returns.
    explicit test_logger(const std::string &config_path) {
        static const logger_clock_struct clock{nullptr, fake_logger_tick, nullptr};
        const char *names[] = {"th_network_handler_thread"};
        container = logger_object_container_create_with_clock(config_path.c_str(), names, 1, &clock);
        EXPECT_NE(container, nullptr);
    }
    ~test_logger() { close(); }
    // Sets container to null after destroying it, so the destructor passes null rather than a
    // destroyed container.
    void close() {
        logger_object_container_destroy(container);
        container = nullptr;
    }
    logger_object_struct *get() const { return container->loggers[0]; }
};

// ---- The host network thread's surroundings, as the global object would build them.

class HostLinkRig {
  public:
    // Members are built in declaration order, and config_ comes before logger_, so the
    // configuration file is written before the logger reads it. Each link's rate count starts at
    // 100, and the invitation counts start at zero because make_unique value-initializes arrays.
    explicit HostLinkRig(const std::map<std::string, std::optional<std::string>> &changes = {}, uint16_t links = 1)
        : links_(links), logger_(config_.write(changes)) {
        mkt_.max_message_length = 2048;
        rate_counts_ = std::make_unique<std::atomic<int16_t>[]>(links);
        invitations_ = std::make_unique<std::atomic<int16_t>[]>(links);
        for (uint16_t i = 0; i < links; ++i) rate_counts_[i] = 100;
        for (auto &q : queues_) q = shared_queue_create(0);
        for (auto &s : semaphores_) s = ki_sync_info_create(KI_SEMAPHORE, 1);
        pipes_[0] = ki_sync_info_create_pipe(0);
        pipes_[1] = ki_sync_info_create_pipe(2);
        pipes_[2] = ki_sync_info_create_pipe(3);
        table_ = user_link_info_create(config_.path().c_str(), links, &mkt_, logger());
        EXPECT_NE(table_, nullptr);
        // th_nw_info receives the larger of the send and control pipe read descriptors, next to
        // the rate counts, the link table and the invitation counts, which the rig owns.
        info_ = th_nw_info_create(config_.path().c_str(), links, rate_counts_.get(), table_, invitations_.get(),
                                  std::max(pipes_[0]->read_descriptor, pipes_[1]->read_descriptor), logger());
        EXPECT_NE(info_, nullptr);
        // info keeps a pointer to the rig's market configuration, so it is valid only while the
        // rig lives.
        if (info_ != nullptr) info_->mkt_config_info = &mkt_;

        // Wires the thread's arguments: send queue Q11, control Q16, receive Q12, box comm Q14,
        // pull Q17, heartbeat Q18 and interface Q19; all queues, semaphores, pipes and flags
        // belong to the rig.
        args_.th_nw_info = info_;
        args_.control_queue = queues_[Q16];
        args_.send_queue = queues_[Q11];
        args_.receive_queue = queues_[Q12];
        args_.box_comm_queue = queues_[Q14];
        args_.heart_beat_queue = queues_[Q18];
        args_.pull_queue = queues_[Q17];
        args_.interface_queue = queues_[Q19];
        args_.reset_flag = &reset_flag_;
        args_.day_change_flag = &day_change_flag_;
        args_.timeout = 100;
        args_.host_session_semaphore = semaphores_[0];
        args_.box_comm_semaphore = semaphores_[1];
        args_.request_processing_semaphore = semaphores_[2];
        args_.logger = logger();
        // One message per receive pass, so each pass() handles at most one incoming message.
        args_.max_messages_per_receive_pass = 1;
        args_.send_pipe_read_descriptor = pipes_[0]->read_descriptor;
        args_.control_pipe_read_descriptor = pipes_[1]->read_descriptor;
        args_.invitation_pipe_write_descriptor = pipes_[2]->write_descriptor;
        // Runs only after every argument is set.
        EXPECT_EQ(th_nw_handler_state_init(&state_, &args_), KI_SUCCESS);
    }
    // Tears down in reverse of construction: handler state first, then info and table. Each shared
    // queue is drained into a plain queue and message_queue_destroy disposes of what the thread or
    // test left in it, so leftover messages are freed with their queue.
    ~HostLinkRig() {
        th_nw_handler_state_release(&state_);
        th_nw_info_destroy(info_);
        user_link_info_destroy(table_);
        for (auto *q : queues_) {
            queue_struct *left = queue_create();
            shared_queue_retrieve_elements(q, left);
            message_queue_destroy(left);
            shared_queue_destroy(q);
        }
        for (auto *s : semaphores_) ki_sync_info_destroy(s);
        for (auto *p : pipes_) ki_sync_info_destroy_pipe(p);
    }
    HostLinkRig(const HostLinkRig &) = delete;
    HostLinkRig &operator=(const HostLinkRig &) = delete;

    // The enumerators index queues_, Q11 being 0 and Q16 1, and QUEUE_COUNT sizes the array at
    // seven.
    enum queue_name { Q11, Q16, Q12, Q14, Q17, Q18, Q19, QUEUE_COUNT };

    logger_object_struct *logger() const { return logger_.get(); }
    th_nw_info_struct *info() const { return info_; }
    user_link_info_struct *table() const { return table_; }
    th_nw_handle_struct &link(uint16_t i = 0) const { return info_->th_nw_handle_list[i]; }
    std::atomic<int16_t> &rate_count(uint16_t i = 0) { return rate_counts_[i]; }
    std::atomic<int16_t> &invitations(uint16_t i = 0) { return invitations_[i]; }
    std::atomic<int16_t> &reset_flag() { return reset_flag_; }
    th_nw_handler_thread_args *args() { return &args_; }
    ki_sync_info_struct *semaphore(int i) const { return semaphores_[i]; }
    int invitation_pipe_read() const { return pipes_[2]->read_descriptor; }
    TempConfig &config() { return config_; }
    // Closes the logger so that its text log can be read.
    std::vector<std::string> log_messages() {
        logger_.close();
        return config_.messages();
    }

    // The host send validator's and the box controller's side.
    void to_send_queue(message_struct *m) {
        EXPECT_EQ(shared_queue_insert_single_element_with_pipe(queues_[Q11], m, pipes_[0]->write_descriptor),
                  KI_SUCCESS);
    }
    void to_control_queue(message_struct *m) {
        EXPECT_EQ(shared_queue_insert_single_element_with_pipe(queues_[Q16], m, pipes_[1]->write_descriptor),
                  KI_SUCCESS);
    }
    // Copies at most LINK_IP_ADDRESS_SIZE bytes into a zeroed buffer and registers that address
    // and port for link 0, so a host connect request knows where to go.
    void learn_host_address(uint16_t port, const char *address = "127.0.0.1") {
        char bytes[LINK_IP_ADDRESS_SIZE] = {};
        std::memcpy(bytes, address, std::min(std::strlen(address), sizeof bytes));
        EXPECT_EQ(user_link_info_get_link_info_for_host(table_, 0, bytes, port, logger()), KI_SUCCESS);
    }

    // Runs one iteration of the host network thread's loop on the rig's arguments and state.
    int pass() { return th_nw_handler_pass(&args_, &state_); }

    // Everything queued on one of the thread's output queues, taken by the test.
    std::vector<message_ptr> take(queue_name name) {
        queue_struct *batch = queue_create();
        EXPECT_EQ(shared_queue_retrieve_elements(queues_[name], batch), KI_SUCCESS);
        std::vector<message_ptr> messages;
        while (auto *m = static_cast<message_struct *>(queue_getnext(batch))) messages.emplace_back(m);
        queue_destroy(batch);
        return messages;
    }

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
    // Passes until a message with the tag shows on the queue; the first such message or null.
    message_struct *pass_until_message(queue_name name, uint16_t tag, std::chrono::milliseconds limit = 5s) {
        message_struct *found = nullptr;
        pass_until(
            [&] {
                for (auto &m : take(name)) kept_.push_back(std::move(m));
                for (auto &m : kept_) {
                    if (m && m->tag == tag) {
                        found = m.get();
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    // Messages seen by pass_until_message, kept alive for the test.
    std::vector<message_ptr> &seen() { return kept_; }
    void forget_seen() { kept_.clear(); }

    // Connects link 0 to the listener with a connect request and returns the peer's end of the
    // connection once the request has reached it.
    int connect_link(Listener &listener, uint16_t tag, std::vector<uint8_t> *request_bytes = nullptr) {
        if (tag != GATEWAY_REQUEST) learn_host_address(listener.port());
        to_send_queue(frame_message(40, tag, -1, 0, 0x40));
        message_struct *initiated = pass_until_message(Q14, HOST_CONNECTION_INITIATED);
        EXPECT_NE(initiated, nullptr);
        const int peer = listener.accept_one();
        EXPECT_GE(peer, 0);
        std::vector<uint8_t> bytes;
        pass_until([&] {
            // Reads with a 10 ms quiet between passes, because the thread may write the request
            // over several passes.
            const auto more = read_available(peer, 10ms);
            bytes.insert(bytes.end(), more.begin(), more.end());
            return bytes.size() >= 40;
        });
        EXPECT_EQ(bytes, frame_bytes(40, 0x40));
        if (request_bytes != nullptr) *request_bytes = bytes;
        // Drops the messages kept while waiting, including the initiated notice, whose pointer is
        // then no longer valid.
        forget_seen();
        return peer;
    }

  private:
    uint16_t links_;
    TempConfig config_;
    test_logger logger_;
    mkt_config_info_struct mkt_{};
    std::unique_ptr<std::atomic<int16_t>[]> rate_counts_;
    std::unique_ptr<std::atomic<int16_t>[]> invitations_;
    shared_queue_struct *queues_[QUEUE_COUNT] = {};
    ki_sync_info_struct *semaphores_[3] = {};
    ki_pipe_struct *pipes_[3] = {};
    user_link_info_struct *table_ = nullptr;
    th_nw_info_struct *info_ = nullptr;
    std::atomic<int16_t> reset_flag_{0};
    std::atomic<int16_t> day_change_flag_{0};
    th_nw_handler_thread_args args_{};
    th_nw_handler_state_struct state_{};
    // Owners of the messages gathered by pass_until_message.
    std::vector<message_ptr> kept_;
};

}  // namespace host_link_test
