// Test support for the pipeline threads: a small global object (the shared queues, semaphores,
// pipes, per-link flags and market record of the queue plan) with a logger per thread in a
// temporary directory, and the argument records main would build from it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_table.h"
#include "logger.h"
#include "md5.h"
#include "message.h"
#include "message_validators/network_header.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_main/ki_global.h"
#include "zem_main/thread_args.h"

namespace pipeline_test {

namespace fs = std::filesystem;

// Lets unique_ptr free a message through message_destroy.
struct message_deleter {
    void operator()(message_struct *message) const { message_destroy(message); }
};
using message_ptr = std::unique_ptr<message_struct, message_deleter>;

// The message is sized to the data with the given tag; the copy is skipped for empty data.
inline message_ptr make_message(const std::vector<uint8_t> &data, uint16_t tag = NORMAL_MESSAGE) {
    message_struct *message = message_create(static_cast<uint16_t>(data.size()), tag);
    if (!data.empty())
        std::copy(data.begin(), data.end(), message->data);
    return message_ptr(message);
}

// Copies exactly buffer_length bytes of the message's data.
inline std::vector<uint8_t> bytes_of(const message_struct *message) {
    return std::vector<uint8_t>(message->data, message->data + message->buffer_length);
}

// A frame: network header (length, sequence number, digest) and body.
inline std::vector<uint8_t> framed(const std::vector<uint8_t> &body, uint32_t sequence_number) {
    // The vector starts zeroed with room for the header, the body is copied after it, and
    // network_header_apply then fills the header over the whole frame.
    std::vector<uint8_t> frame(NETWORK_HEADER_SIZE + body.size());
    std::copy(body.begin(), body.end(), frame.begin() + NETWORK_HEADER_SIZE);
    network_header_apply(frame.data(), static_cast<int>(frame.size()), sequence_number);
    return frame;
}

// Reads pairs of hex digits and skips spaces; the loop needs two characters, so a lone trailing
// digit is dropped. For example, "0a ff" gives {0x0a, 0xff}.
inline std::vector<uint8_t> hex(const char *text) {
    std::vector<uint8_t> out;
    for (const char *p = text; p[0] && p[1];) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        unsigned value = 0;
        sscanf(p, "%2x", &value);
        out.push_back(static_cast<uint8_t>(value));
        p += 2;
    }
    return out;
}

// Polls every 5 ms until the predicate holds or the limit (10 s by default) passes, and returns
// false on time-out so a test can assert on it.
template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class TestGlobal {
  public:
    // Makes a temporary root with a logs directory and a config file; extra_config is added after
    // the two fixed lines so a test can add keys.
    explicit TestGlobal(uint16_t user_id_size = 4, int16_t flow_control_count = 1, uint16_t links = 1,
                        const std::string &extra_config = "") {
        std::string pattern = ::testing::TempDir() + "zem_pipeline_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
        fs::create_directory(root_ + "/logs");
        std::ofstream(config_path()) << "LOG_FILE_PATH=" << root_ << "/logs\nSYSTEM_LOGGING_LEVEL=DEBUG\n"
                                     << extra_config;
        // The ofstream temporary is destroyed at the end of the statement above, which flushes the
        // config file before the loggers read it.
        loggers_ = logger_object_container_create(config_path().c_str(), zem_logger_names, ZEM_LOGGER_COUNT);
        EXPECT_NE(loggers_, nullptr);

        // The global is value-initialised, so every field not set below starts at zero.
        g_ = new ki_global_struct();
        g_->max_messages_per_receive_pass = 1;
        g_->NUMBER_OF_LINKS = links;
        g_->MAX_TWS_CLIENTS = 4;
        g_->FLOW_CONTROL_COUNT = flow_control_count;
        for (auto &queue : g_->array_of_shared_queues)
            queue = shared_queue_create(0);
        for (auto &semaphore : g_->array_of_shared_semaphores)
            semaphore = ki_sync_info_create(KI_SEMAPHORE, 1);
        // Each pipe is created with its own index.
        for (int i = 0; i < ZEM_PIPE_COUNT; ++i)
            g_->array_of_pipe[i] = ki_sync_info_create_pipe(i);
        // The per-link atomic arrays are zeroed by the trailing ().
        g_->allow_invitations_flag = new std::atomic<int16_t>[links]();
        g_->box_rate_control_count = new std::atomic<int16_t>[links]();
        g_->recovery_queue_overflow = new std::atomic<int16_t>[links]();
        g_->session_recovery_flag = new std::atomic<int16_t>[links]();
        // Two entries per client, so 8 entries with MAX_TWS_CLIENTS at 4.
        g_->user_logoff_in_progress = new std::atomic<int16_t>[2 * g_->MAX_TWS_CLIENTS]();
        g_->mkt_config_info = new mkt_config_info_struct();
        g_->mkt_config_info->market_type = 2;
        g_->mkt_config_info->user_id_size = user_id_size;
        g_->mkt_config_info->max_message_length = 2048;
        // A thread under test has no running feeders: at the stop it ends once its inputs are empty.
        zem_stop_drain_init(&g_->stop_drain, g_->array_of_shared_queues, g_->array_of_shared_semaphores, nullptr,
                            nullptr);
        for (auto &ended : g_->stop_drain.ended)
            ended.store(1);
        // The thread records are built last because they take the finished global and the loggers.
        EXPECT_EQ(zem_thread_records_build(&records_, g_, loggers_->loggers, logger(MAIN_LOGGER_INDEX)),
                  KI_SUCCESS);
    }

    ~TestGlobal() {
        zem_thread_records_free(&records_);
        for (auto &queue : g_->array_of_shared_queues) {
            // Draining first hands any messages still queued to message_ptr, which destroys them
            // before the queue is destroyed.
            drain(queue);
            shared_queue_destroy(queue);
        }
        for (auto *semaphore : g_->array_of_shared_semaphores)
            ki_sync_info_destroy(semaphore);
        for (auto *pipe : g_->array_of_pipe)
            ki_sync_info_destroy_pipe(pipe);
        delete[] g_->allow_invitations_flag;
        delete[] g_->box_rate_control_count;
        delete[] g_->recovery_queue_overflow;
        delete[] g_->session_recovery_flag;
        delete[] g_->user_logoff_in_progress;
        delete g_->mkt_config_info;
        delete g_;
        logger_object_container_destroy(loggers_);
        std::error_code ignored;
        // The error_code overload reports a failure instead of throwing it out of the destructor.
        fs::remove_all(root_, ignored);
    }
    // Copying is deleted because the destructor frees the raw global and loggers.
    TestGlobal(const TestGlobal &) = delete;
    TestGlobal &operator=(const TestGlobal &) = delete;

    ki_global_struct *global() const { return g_; }
    zem_thread_records_struct &records() { return records_; }
    std::string config_path() const { return root_ + "/zem.cfg"; }
    logger_object_struct *logger(int index) const { return loggers_->loggers[index]; }
    shared_queue_struct *queue(int index) const { return g_->array_of_shared_queues[index]; }
    ki_sync_info_struct *semaphore(int index) const { return g_->array_of_shared_semaphores[index]; }

    // Queues a message as its producer would: posting the consumer's common semaphore if given.
    void put(int queue_index, message_ptr message, int semaphore_index = -1) {
        // Ownership passes to the shared queue, so the pointer is released before the insert.
        message_struct *raw = message.release();
        const int status = semaphore_index < 0 ? shared_queue_insert_single_element(queue(queue_index), raw)
                                               : shared_queue_insert_single_element_with_sempost(
                                                     queue(queue_index), raw, semaphore(semaphore_index));
        ASSERT_EQ(status, KI_SUCCESS);
    }

    // Everything queued on the shared queue now, oldest first.
    std::vector<message_ptr> take(int queue_index) { return drain(queue(queue_index)); }

    // True once when the semaphore was posted since the last look.
    bool posted(int semaphore_index) {
        // A zero time-out wait uses up one post, so each true answer takes one post.
        return ki_sync_info_wait_for_semaphore(semaphore(semaphore_index), 0) == KI_SUCCESS;
    }

    // Bytes written to a pipe since the last look.
    int pipe_bytes(int pipe_index) {
        char buffer[64];
        int total = 0;
        ssize_t n;
        // Reads until read returns 0 or less, adding up the bytes.
        while ((n = read(g_->array_of_pipe[pipe_index]->read_descriptor, buffer, sizeof buffer)) > 0)
            total += n;
        return total;
    }

    // Message fields of the text log of the thread's logger.
    std::vector<std::string> log_messages(int logger_index) const {
        std::vector<std::string> messages;
        // A logger's text log files are the ones whose names start with its name followed by
        // "_text.".
        const std::string prefix = std::string(zem_logger_names[logger_index]) + "_text.";
        for (const auto &entry : fs::directory_iterator(root_ + "/logs")) {
            if (entry.path().filename().string().rfind(prefix, 0) != 0)
                continue;
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                // The message field lies between the first and second '|'; lines without two bars
                // are skipped.
                const size_t first = line.find('|');
                const size_t second = line.find('|', first + 1);
                if (first != std::string::npos && second != std::string::npos) {
                    messages.push_back(line.substr(first + 1, second - first - 1));
                }
            }
        }
        return messages;
    }

    bool logged(int logger_index, const std::string &text) const {
        for (const auto &message : log_messages(logger_index)) {
            if (message == text)
                return true;
        }
        return false;
    }

  private:
    // Retrieves everything into a temporary batch and wraps each element in a message_ptr, so the
    // caller owns and frees the messages.
    static std::vector<message_ptr> drain(shared_queue_struct *shared) {
        std::vector<message_ptr> out;
        queue_struct *batch = queue_create();
        shared_queue_retrieve_elements(shared, batch);
        while (auto *message = static_cast<message_struct *>(queue_getnext(batch)))
            out.emplace_back(message);
        queue_destroy(batch);
        return out;
    }

    std::string root_;
    logger_object_container_struct *loggers_ = nullptr;
    ki_global_struct *g_ = nullptr;
    zem_thread_records_struct records_{};
};

}  // namespace pipeline_test
