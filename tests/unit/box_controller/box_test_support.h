// Test bench of the box controller: a small global object (the queues, wake-ups, flags and link
// table the box controller thread touches), a fake millisecond clock, builders of the host's
// answers, and a driver that feeds queues 14 and 9 and runs one pass of the thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "byte_order.h"
#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "common/transcodes.h"
#include "controller_module/box_comm.h"
#include "interface_module/user_link_info.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_main/thread_args.h"

namespace box_test {

// BOX_ID is written into the configuration and is the default box id of every host answer, so
// answers match the configured box unless a test passes another id.
constexpr int16_t BOX_ID = 17;
constexpr int32_t BOX_VERSION = 70202;
constexpr uint16_t MAX_CLIENTS = 40;
constexpr int32_t HEART_BEAT_INTERVAL = 2000;
constexpr uint32_t START_TICK = 50000;
constexpr int32_t ROUTER_HANDLE = 1;
constexpr int32_t HOST_HANDLE = 2;
constexpr int16_t FIX_CLIENT = 1;

// The clock the box controller reads through box_->tick; SetUp resets it to START_TICK, and
// pass_at and idle move it forward.
inline std::atomic<uint32_t> now{START_TICK};
inline uint32_t fake_tick() {
    return now.load();
}

// Lets taken() hand out owned messages that are freed with message_destroy when the vector goes.
struct message_deleter {
    void operator()(message_struct *message) const { message_destroy(message); }
};
using message_ptr = std::unique_ptr<message_struct, message_deleter>;

inline std::vector<uint8_t> body_of(const message_struct *message) {
    return std::vector<uint8_t>(message->data, message->data + message->buffer_length);
}

// ---- The host's answers, laid out as the exchange sends them (big-endian).

struct host_answer {
    // Also written as the first two bytes of body by each builder.
    int16_t transcode;
    std::vector<uint8_t> body;
};

// The body must already hold offset + 2 bytes; the value is cut to 16 bits, so a negative error
// code goes in as its two's complement.
inline void put16(std::vector<uint8_t> &body, uint16_t offset, int v) {
    put_be16(body.data() + offset, static_cast<uint16_t>(v));
}

inline host_answer gr_response(int error_code, int16_t box_id = BOX_ID, const char *ip = "10.1.2.3",
                               int32_t port = 9802,
                               const std::vector<uint8_t> &sign_on_value = {'K', 'E', 'Y', '1', 0, 'X', 'Y',
                                                                            'Z'}) {
    // The body is zero-filled at its minimum size, so the IP copied without its terminator is
    // followed by zeros, and the port is written as a big-endian 32-bit field.
    std::vector<uint8_t> body(GR_RESPONSE_MIN_SIZE, 0);
    put16(body, 0, GR_RESPONSE);
    put16(body, GR_RESPONSE_ERROR_CODE_OFFSET, error_code);
    std::copy(sign_on_value.begin(), sign_on_value.end(), body.begin() + GR_RESPONSE_SIGN_ON_VALUE_OFFSET);
    put16(body, GR_RESPONSE_BOX_ID_OFFSET, box_id);
    std::memcpy(body.data() + GR_RESPONSE_HOST_IP_OFFSET, ip, std::strlen(ip));
    put_be32(body.data() + GR_RESPONSE_HOST_PORT_OFFSET, static_cast<uint32_t>(port));
    return {GR_RESPONSE, body};
}

inline host_answer sign_on_response(int error_code, int16_t box_id = BOX_ID) {
    std::vector<uint8_t> body(BOX_SIGN_ON_RESPONSE_MIN_SIZE, 0);
    put16(body, 0, BOX_SIGN_ON_RESPONSE);
    put16(body, BOX_SIGN_ON_RESPONSE_ERROR_CODE_OFFSET, error_code);
    put16(body, BOX_SIGN_ON_RESPONSE_BOX_ID_OFFSET, box_id);
    return {BOX_SIGN_ON_RESPONSE, body};
}

inline host_answer box_parameters(int base_rate, int max_users, int16_t box_id = BOX_ID) {
    // logon() uses base rate 50 and 30 users per box.
    std::vector<uint8_t> body(BOX_PARAMETERS_MIN_SIZE, 0);
    put16(body, 0, BOX_PARAMETERS_OUT);
    put16(body, BOX_PARAMETERS_BASE_RATE_OFFSET, base_rate);
    put16(body, BOX_PARAMETERS_MAX_USERS_OFFSET, max_users);
    put16(body, BOX_PARAMETERS_BOX_ID_OFFSET, box_id);
    return {BOX_PARAMETERS_OUT, body};
}

inline host_answer sign_off_response(int error_code, int16_t box_id = BOX_ID) {
    std::vector<uint8_t> body(BOX_SIGN_OFF_MIN_SIZE, 0);
    put16(body, 0, BOX_SIGN_OFF_RESPONSE);
    put16(body, BOX_SIGN_OFF_ERROR_CODE_OFFSET, error_code);
    put16(body, BOX_SIGN_OFF_BOX_ID_OFFSET, box_id);
    return {BOX_SIGN_OFF_RESPONSE, body};
}

inline host_answer rate_control_update(int percent) {
    std::vector<uint8_t> body(RATE_CONTROL_UPDATE_MIN_SIZE, 0);
    put16(body, 0, RATE_CONTROL_UPDATE);
    put16(body, RATE_CONTROL_UPDATE_PERCENT_OFFSET, percent);
    return {RATE_CONTROL_UPDATE, body};
}

inline host_answer relogon_response(int error_code, int16_t box_id = BOX_ID) {
    std::vector<uint8_t> body(BOX_RELOGON_RESPONSE_MIN_SIZE, 0);
    put16(body, 0, BOX_RELOGON_RESPONSE);
    put16(body, BOX_RELOGON_RESPONSE_BOX_ID_OFFSET, box_id);
    put16(body, BOX_RELOGON_RESPONSE_ERROR_CODE_OFFSET, error_code);
    return {BOX_RELOGON_RESPONSE, body};
}

// ---- The bench

class BoxBench : public ::testing::Test {
  public:
    void SetUp() override {
        // The clock is reset before anything reads it. The configuration is written before the
        // loggers, link table and box container are created, since each is given config_path_.
        now = START_TICK;
        std::string pattern = ::testing::TempDir() + "box_controller_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        std::filesystem::create_directory(root_ + "/logs");
        write_config({});

        const char *names[] = {"box_communication_thread"};
        loggers_ = logger_object_container_create(config_path_.c_str(), names, 1);
        ASSERT_NE(loggers_, nullptr);
        links_ = user_link_info_create(config_path_.c_str(), 1, nullptr, logger());
        ASSERT_NE(links_, nullptr);
        box_ = box_comm_info_container_create(config_path_.c_str(), 1, rate_counts_, links_, &base_rate_,
                                              MAX_CLIENTS, BOX_VERSION, logger());
        ASSERT_NE(box_, nullptr);
        // Replacing the tick function makes every pass see the tests' clock instead of real time.
        box_->tick = fake_tick;

        for (auto &queue : shared_)
            queue = shared_queue_create(0);
        for (auto &semaphore : semaphores_)
            semaphore = ki_sync_info_create(KI_SEMAPHORE, 1);
        pipe_ = ki_sync_info_create_pipe(2);
        for (auto &queue : local_)
            queue = queue_create();

        // The arguments point at the same queues the helpers use: host answers go into Q9 and
        // notifications into Q14, both posted with S2, which is the thread's semaphore. Q10, Q15,
        // Q16, Q19 and Q22 are the outputs that taken() reads.
        args_.container = box_;
        args_.box_message_queue = shared_[Q9];
        args_.notification_queue = shared_[Q14];
        args_.host_session_queue = shared_[Q10];
        args_.client_send_queue = shared_[Q15];
        args_.fix_send_queue = shared_[Q22];
        args_.host_nw_queue = shared_[Q16];
        args_.interface_queue = shared_[Q19];
        args_.timeout = 0;
        args_.day_change_flag = &day_change_flag_;
        args_.reset_flag = &reset_flag_;
        args_.semaphore = semaphores_[S2];
        args_.host_session_semaphore = semaphores_[S1];
        args_.fix_send_semaphore = semaphores_[S4];
        args_.client_send_validator_semaphore = semaphores_[S5];
        args_.host_nw_pipe_write_descriptor = pipe_->write_descriptor;
        args_.logger = logger();
    }

    void TearDown() override {
        // The null checks cover a SetUp that stopped at a failed assertion. Each shared queue is
        // emptied into a temporary queue that is destroyed, so messages no test took are freed
        // too.
        multiple_message_queues_destroy(local_, BOX_COMM_LOCAL_QUEUE_COUNT);
        for (auto *queue : shared_) {
            if (queue == nullptr)
                continue;
            queue_struct *left = queue_create();
            shared_queue_retrieve_elements(queue, left);
            message_queue_destroy(left);
            shared_queue_destroy(queue);
        }
        for (auto *semaphore : semaphores_) {
            if (semaphore != nullptr)
                ki_sync_info_destroy(semaphore);
        }
        if (pipe_ != nullptr)
            ki_sync_info_destroy_pipe(pipe_);
        box_comm_info_container_destroy(box_, logger());
        user_link_info_destroy(links_);
        logger_object_container_destroy(loggers_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // The configuration: link table keys, the box keys and the given extra lines.
    void write_config(const std::vector<std::string> &box_lines) {
        // An empty list writes the default BROKER_ID, BOX_ID and heart-beat interval; any
        // non-empty list replaces all three, so a test can leave out or change any of them.
        config_path_ = root_ + "/zem.cfg";
        std::ofstream out(config_path_, std::ios::trunc);
        out << "LOG_FILE_PATH=" << root_ << "/logs\nSYSTEM_LOGGING_LEVEL=DEBUG\n"
            << "SYSTEM_BINARY_LOGGING_ENABLED=FALSE\nMACHINE_WAN_IP=127.0.0.1\nCURRENT_CONFIG=PRIMARY\n"
            << "PRIMARY_GATEWAY_ROUTER_PORT_NO=9702\nPRIMARY_GATEWAY_ROUTER_IP=127.0.0.1\n";
        if (box_lines.empty()) {
            out << "BROKER_ID=AB\nBOX_ID=" << BOX_ID
                << "\nRATE_CONTROL_HEART_BEAT_TIME_INTERVAL=" << HEART_BEAT_INTERVAL << "\n";
        }
        for (const auto &line : box_lines)
            out << line << "\n";
    }

    // Index 0 is the only logger SetUp names.
    logger_object_struct *logger() const { return loggers_->loggers[0]; }
    box_comm_info_struct &link0() const { return box_->box_comm_info_array[0]; }
    int16_t rate_count() const { return rate_counts_[0].load(); }

    // ---- Feeding the thread

    void notify(uint16_t tag, int32_t handle = BOX_NO_CONNECTION, uint16_t reason = 0,
                int16_t message_type = 0) {
        // A tag-only message with an empty body; handle, reason and message type are the only
        // fields the thread is given.
        message_struct *notification = message_create(0, tag);
        notification->th_nw_handle = handle;
        notification->reason_code = reason;
        notification->message_type = message_type;
        shared_queue_insert_single_element_with_sempost(shared_[Q14], notification, semaphores_[S2]);
    }
    void client_connects(int16_t message_type = 0) {
        notify(INCOMING_CLIENT_CONNECTION, BOX_NO_CONNECTION, 0, message_type);
    }

    // A host answer as the host session routes it: data from the transcode on, transcode copied.
    void host_sends(const host_answer &answer, int32_t handle, uint16_t link = 0) {
        message_struct *message = message_create(static_cast<uint16_t>(answer.body.size()), NORMAL_MESSAGE);
        std::memcpy(message->data, answer.body.data(), answer.body.size());
        message->transcode = answer.transcode;
        message->th_nw_handle = handle;
        message->link_index = link;
        // The counter gives each answer a sequence number that increases across the whole test.
        message->sequence_number = ++receive_counter_;
        shared_queue_insert_single_element_with_sempost(shared_[Q9], message, semaphores_[S2]);
    }

    // One pass of the thread.
    void pass() { ASSERT_EQ(box_comm_pass(&args_, local_), KI_SUCCESS); }
    void pass_at(uint32_t tick) {
        // A failed ASSERT inside pass() ends only that helper, so callers continue after it.
        now = tick;
        pass();
    }

    // Passes over the given span of time, one per second; returns the tags sent to the host session.
    std::vector<uint16_t> idle(uint32_t milliseconds) {
        // Passes fall at start + 1000, + 2000 and so on, up to the span; from 50000, idle(2500)
        // runs passes at 51000 and 52000 and leaves the clock at 52000. Reading Q10 also empties
        // it, including anything queued before idle.
        const uint32_t start = now.load();
        for (uint32_t t = 1000; t <= milliseconds; t += 1000)
            pass_at(start + t);
        return tags_on(Q10);
    }

    // Everything the box controller handed to one output queue so far.
    std::vector<message_ptr> taken(int index) {
        queue_struct *batch = queue_create();
        // The queue is emptied, so a second call returns only what arrived since the first.
        shared_queue_retrieve_elements(shared_[index], batch);
        std::vector<message_ptr> messages;
        while (auto *message = static_cast<message_struct *>(queue_getnext(batch)))
            messages.emplace_back(message);
        queue_destroy(batch);
        return messages;
    }
    std::vector<uint16_t> tags_on(int index) {
        std::vector<uint16_t> tags;
        for (const auto &message : taken(index))
            tags.push_back(message->tag);
        return tags;
    }
    std::vector<uint16_t> reasons_on(int index) {
        std::vector<uint16_t> reasons;
        for (const auto &message : taken(index))
            reasons.push_back(message->reason_code);
        return reasons;
    }
    bool all_outputs_empty() {
        // Only the outputs are checked; the input queues Q9 and Q14 are left out.
        for (int index : {Q10, Q15, Q16, Q19, Q22}) {
            if (shared_queue_getcount(shared_[index]) != 0)
                return false;
        }
        return true;
    }

    // ---- Logon steps

    // A client connects: the router request goes out on a new router connection.
    void start_logon(int16_t message_type = 0) {
        client_connects(message_type);
        // The first pass handles the client's connection, and the second handles the router
        // connection being reported on ROUTER_HANDLE.
        pass();
        notify(HOST_CONNECTION_INITIATED, ROUTER_HANDLE);
        pass();
    }
    // The router answers: the sign-on goes out on a new connection to the trading host.
    void router_answers() {
        host_sends(gr_response(0), ROUTER_HANDLE);
        pass();
        notify(HOST_CONNECTION_INITIATED, HOST_HANDLE);
        pass();
    }
    // A whole logon with base rate 50 and 30 users per box; the outputs are left in the queues.
    void logon() {
        start_logon();
        router_answers();
        // The sign-on response and the box parameters are queued together and handled in one pass.
        host_sends(sign_on_response(0), HOST_HANDLE);
        host_sends(box_parameters(50, 30), HOST_HANDLE);
        pass();
        ASSERT_EQ(link0().box_status.load(), BOX_STATUS_LOGGED_ON);
    }
    void logon_and_clear() {
        logon();
        // Draining the outputs lets a test start from empty queues after a completed logon.
        for (int index : {Q10, Q15, Q16, Q19, Q22})
            taken(index);
    }

    // ---- Text log

    std::vector<std::string> log_lines_at(const std::string &level) const {
        // Only files whose names contain "_text." are read. Each line is split at its first two
        // bars, the level field before the first bar is trimmed of trailing spaces, and the text
        // between the bars is kept; "INFO   |box up|x" gives "box up" for INFO. An empty level
        // keeps every line, and lines with fewer than two bars are skipped.
        std::vector<std::string> lines;
        for (const auto &entry : std::filesystem::directory_iterator(root_ + "/logs")) {
            if (entry.path().filename().string().find("_text.") == std::string::npos)
                continue;
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                const size_t first = line.find('|');
                const size_t second = line.find('|', first + 1);
                if (first == std::string::npos || second == std::string::npos)
                    continue;
                std::string field = line.substr(0, first);
                field.erase(field.find_last_not_of(' ') + 1);
                if (level.empty() || field == level)
                    lines.push_back(line.substr(first + 1, second - first - 1));
            }
        }
        return lines;
    }
    bool logged(const std::string &level, const std::string &part) const {
        for (const auto &line : log_lines_at(level)) {
            if (line.find(part) != std::string::npos)
                return true;
        }
        return false;
    }

    // Indexes into shared_, in the order SetUp creates the queues; the semaphore enum indexes
    // semaphores_ the same way.
    enum { Q9, Q10, Q14, Q15, Q16, Q19, Q22, QUEUE_COUNT };
    enum { S1, S2, S4, S5, SEMAPHORE_COUNT };

    std::string root_;
    std::string config_path_;
    logger_object_container_struct *loggers_ = nullptr;
    user_link_info_struct *links_ = nullptr;
    box_comm_info_container_struct *box_ = nullptr;
    // One counter per link, given to the box container along with base_rate_, which starts at 100.
    std::atomic<int16_t> rate_counts_[1] = {};
    std::atomic<int16_t> base_rate_{100};
    std::atomic<int16_t> reset_flag_{0};
    std::atomic<int16_t> day_change_flag_{0};
    shared_queue_struct *shared_[QUEUE_COUNT] = {};
    ki_sync_info_struct *semaphores_[SEMAPHORE_COUNT] = {};
    ki_pipe_struct *pipe_ = nullptr;
    queue_struct *local_[BOX_COMM_LOCAL_QUEUE_COUNT] = {};
    box_comm_thread_args args_{};
    // Source of the sequence numbers given by host_sends.
    uint32_t receive_counter_ = 0;
};

}  // namespace box_test
