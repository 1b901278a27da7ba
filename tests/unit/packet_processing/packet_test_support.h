// Test support for packet processing: a small global object with the queues, semaphores and
// flags of the request and response threads, both containers and argument records, loggers
// that write every level into a temporary directory; and builders of requests and host packets.
#pragma once

#include <gtest/gtest.h>
#include <lzo/lzo1z.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "business_processing_layer/codec_dispatch.h"
#include "business_processing_layer/packet_buffer.h"
#include "business_processing_layer/request_data_processing.h"
#include "business_processing_layer/response_data_processing.h"
#include "business_processing_layer/untrimmed_header.h"
#include "byte_order.h"
#include "common/queue_plan.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_main/ki_global.h"
#include "zem_main/mkt_config.h"
#include "zem_main/thread_args.h"

namespace packet_test {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// Byte k is (31 k + seed) mod 256.
inline bytes pattern(std::size_t n, uint8_t seed) {
    // For example pattern(3, 7) is 7, 38, 69; the uint8_t cast wraps any value past 255.
    bytes out(n);
    for (std::size_t k = 0; k < n; ++k)
        out[k] = static_cast<uint8_t>(k * 31 + seed);
    return out;
}

// An untrimmed message in the long header form (4-byte user ids) with a patterned body: what a
// header converter serves.
inline bytes untrimmed_message(int transcode, uint16_t length, int32_t trader_id, uint8_t seed = 7) {
    // At least UNTRIMMED_HEADER_SIZE bytes, so the header writes stay in bounds; a smaller length
    // is still written as given, leaving the field shorter than the buffer.
    bytes out = pattern(std::max<std::size_t>(length, UNTRIMMED_HEADER_SIZE), seed);
    put_be32(out.data() + UNTRIMMED_TRADER_ID_OFFSET, static_cast<uint32_t>(trader_id));
    put_be16(out.data() + UNTRIMMED_TRANSCODE_OFFSET, static_cast<uint16_t>(transcode));
    put_be16(out.data() + UNTRIMMED_MESSAGE_LENGTH_OFFSET, length);
    return out;
}

// A trimmed host message of a header converter (4-byte user ids) with a patterned body.
inline bytes trimmed_message(int transcode, uint16_t length, int32_t trader_id, uint8_t seed = 9) {
    // Same rule with TRIMMED_HEADER_SIZE; the trimmed form puts the transcode and trader id at its
    // own offsets.
    bytes out = pattern(std::max<std::size_t>(length, TRIMMED_HEADER_SIZE), seed);
    put_be16(out.data() + TRIMMED_TRANSCODE_OFFSET, static_cast<uint16_t>(transcode));
    put_be32(out.data() + TRIMMED_TRADER_ID_OFFSET, static_cast<uint32_t>(trader_id));
    put_be16(out.data() + TRIMMED_MESSAGE_LENGTH_OFFSET, length);
    return out;
}

// -N and N bytes of lzo1z_999 output, as the trading host compresses a packet.
inline bytes compressed_packet(const bytes &plain) {
    // Scratch memory of the size lzo1z_999 compression requires.
    std::vector<uint8_t> work(LZO1Z_999_MEM_COMPRESS);
    // Two prefix bytes plus room for the worst case, in which the data grows instead of shrinking.
    bytes out(2 + plain.size() + plain.size() / 16 + 64 + 3);
    lzo_uint packed = 0;
    EXPECT_EQ(lzo1z_999_compress(plain.data(), plain.size(), out.data() + 2, &packed, work.data()), LZO_E_OK);
    // The prefix is the negated compressed size in big-endian: 100 packed bytes give -100, stored
    // as FF 9C.
    put_be16(out.data(), static_cast<uint16_t>(-static_cast<int16_t>(packed)));
    // Cut the buffer to the prefix and the bytes actually produced.
    out.resize(2 + packed);
    return out;
}

// A message sized to the bytes and tagged NORMAL_MESSAGE by default; the caller owns it and frees
// it with message_destroy or hands it to a queue.
inline message_struct *message_of(const bytes &data, uint16_t tag = NORMAL_MESSAGE) {
    message_struct *m = message_create(static_cast<uint16_t>(data.size()), tag);
    std::copy(data.begin(), data.end(), m->data);
    return m;
}

inline bytes data_of(const message_struct *m) {
    return bytes(m->data, m->data + m->buffer_length);
}

// A client request as the user session passes it on: transcode field, user id, link, sequence.
inline message_struct *request_of(const bytes &untrimmed, uint16_t link, uint32_t sequence,
                                  int16_t message_type = 0) {
    message_struct *m = message_of(untrimmed);
    // Fields are read from the long header form: the transcode at UNTRIMMED_TRANSCODE_OFFSET and
    // the user id from the first four bytes, both big-endian.
    m->transcode = static_cast<int16_t>(get_be16(untrimmed.data() + UNTRIMMED_TRANSCODE_OFFSET));
    m->user_id = static_cast<int32_t>(get_be32(untrimmed.data()));
    m->link_index = link;
    m->sequence_number = sequence;
    m->message_type = message_type;
    return m;
}

// An empty message carrying just a tag and a link index.
inline message_struct *notification_of(uint16_t tag, uint16_t link) {
    message_struct *m = message_create(0, tag);
    m->link_index = link;
    return m;
}

inline message_struct *host_packet_of(const bytes &data, uint32_t sequence) {
    message_struct *m = message_of(data);
    m->sequence_number = sequence;
    return m;
}

// One line of a text log: level and message fields.
struct log_line {
    std::string level;
    std::string message;
};

// The small global object of the two threads, for market_type and user_id_size.
class PacketRig {
  public:
    // The loggers come first because both containers and data_proc_info_lzo_init take the request
    // or response logger; mkdtemp fills in the XXXXXX of pattern_path in place, so root_ names the
    // created directory.
    explicit PacketRig(uint16_t market_type = MARKET_FO, uint16_t user_id_size = 4, uint16_t links = 2) {
        std::string pattern_path = ::testing::TempDir() + "packet_processing_XXXXXX";
        if (mkdtemp(pattern_path.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern_path;
        const std::string config = root_ + "/zem.cfg";
        // DEBUG level lets every message of both threads reach the text files that log() reads
        // back.
        std::ofstream(config) << "LOG_FILE_PATH=" << root_ << "\nSYSTEM_LOGGING_LEVEL=DEBUG\n"
                              << "SYSTEM_BINARY_LOGGING_ENABLED=FALSE\n";
        // The order of names fixes the logger indices: 0 for requests, 1 for responses.
        const char *names[] = {"request_data_processing_thread", "response_data_processing_thread"};
        loggers_ = logger_object_container_create(config.c_str(), names, 2);
        EXPECT_NE(loggers_, nullptr);
        EXPECT_EQ(data_proc_info_lzo_init(request_logger()), KI_SUCCESS);

        global = new ki_global_struct();
        global->NUMBER_OF_LINKS = links;
        // One zeroed counter per link, shared with the request container below.
        global->box_rate_control_count = new std::atomic<int16_t>[links]();
        // Every shared queue and semaphore slot is filled, so any index a thread uses exists.
        for (auto &queue : global->array_of_shared_queues)
            queue = shared_queue_create(0);
        for (auto &semaphore : global->array_of_shared_semaphores)
            semaphore = ki_sync_info_create(KI_SEMAPHORE, 1);
        global->mkt_config_info = new mkt_config_info_struct();
        global->mkt_config_info->market_type = market_type;
        global->mkt_config_info->user_id_size = user_id_size;
        // Each container gets mkt_config_info after creation, pointing at the rig's one config, so
        // a change to market_type or user_id_size through global reaches both.
        global->request_data_proc_info_container =
            request_data_proc_info_container_create(links, global->box_rate_control_count, request_logger());
        global->request_data_proc_info_container->mkt_config_info = global->mkt_config_info;
        global->response_data_proc_info_container =
            response_data_proc_info_container_create(response_logger());
        global->response_data_proc_info_container->mkt_config_info = global->mkt_config_info;

        shared_queue_struct *const *q = global->array_of_shared_queues;
        ki_sync_info_struct *const *sem = global->array_of_shared_semaphores;
        // Positional initializers, so their order must match the fields of
        // request_data_processing_thread_args; the request thread gets three queues, two
        // semaphores and its own day_change_flag slot.
        request_args = {q[QUEUE_USER_SESSION_TO_REQUEST_PROCESSING],
                        q[QUEUE_REQUEST_PROCESSING_TO_HOST_SESSION],
                        q[QUEUE_HOST_NW_TO_REQUEST_PROCESSING],
                        global->request_data_proc_info_container,
                        ZEM_THREAD_WAIT_TIMEOUT,
                        &global->reset_flag,
                        &global->day_change_flag[REQUEST_DATA_PROCESSING_THREAD_INDEX],
                        sem[SEMAPHORE_REQUEST_PROCESSING],
                        sem[SEMAPHORE_HOST_SESSION],
                        request_logger(),
                        {}};
        // The response thread gets two queues and only the user session's semaphore.
        response_args = {q[QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING],
                         q[QUEUE_RESPONSE_PROCESSING_TO_USER_SESSION],
                         global->response_data_proc_info_container,
                         ZEM_THREAD_WAIT_TIMEOUT,
                         &global->reset_flag,
                         &global->day_change_flag[RESPONSE_DATA_PROCESSING_THREAD_INDEX],
                         sem[SEMAPHORE_USER_SESSION],
                         response_logger(),
                         {}};
        // Local queues owned by the rig and destroyed with it.
        for (auto &queue : request_queues)
            queue = queue_create();
        for (auto &queue : response_queues)
            queue = queue_create();
    }

    ~PacketRig() {
        multiple_message_queues_destroy(request_queues, REQUEST_PROCESSING_LOCAL_QUEUE_COUNT);
        multiple_message_queues_destroy(response_queues, RESPONSE_PROCESSING_LOCAL_QUEUE_COUNT);
        // Messages still in a shared queue are freed before the queue itself, so a test that
        // leaves output behind does not leak.
        for (auto &queue : global->array_of_shared_queues) {
            for (message_struct *m : take(queue))
                message_destroy(m);
            shared_queue_destroy(queue);
        }
        for (auto *semaphore : global->array_of_shared_semaphores)
            ki_sync_info_destroy(semaphore);
        // Containers are destroyed while their loggers still exist; the logger container goes
        // last.
        request_data_proc_info_container_destroy(global->request_data_proc_info_container, request_logger());
        response_data_proc_info_container_destroy(global->response_data_proc_info_container,
                                                  response_logger());
        delete global->mkt_config_info;
        delete[] global->box_rate_control_count;
        delete global;
        logger_object_container_destroy(loggers_);
        // The error_code overload keeps a failed removal from throwing inside a destructor.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // Not copyable: a copy would free the same global, queues and directory twice.
    PacketRig(const PacketRig &) = delete;
    PacketRig &operator=(const PacketRig &) = delete;

    logger_object_struct *request_logger() const { return loggers_->loggers[0]; }
    logger_object_struct *response_logger() const { return loggers_->loggers[1]; }
    request_data_proc_info_container_struct *requests() const {
        return global->request_data_proc_info_container;
    }
    response_data_proc_info_container_struct *responses() const {
        return global->response_data_proc_info_container;
    }
    const mkt_config_info_struct *mkt() const { return global->mkt_config_info; }
    shared_queue_struct *queue(int index) const { return global->array_of_shared_queues[index]; }

    // Inserts as the producer of the queue does (with the consumer's common semaphore, if any).
    void put(int index, message_struct *m) const {
        // Both inputs of the request thread share SEMAPHORE_REQUEST_PROCESSING, so inserting into
        // either posts it; every other queue is filled without a post.
        if (index == QUEUE_USER_SESSION_TO_REQUEST_PROCESSING ||
            index == QUEUE_HOST_NW_TO_REQUEST_PROCESSING) {
            shared_queue_insert_single_element_with_sempost(
                queue(index), m, global->array_of_shared_semaphores[SEMAPHORE_REQUEST_PROCESSING]);
        } else {
            shared_queue_insert_single_element(queue(index), m);
        }
    }

    // Everything in a shared queue now, oldest first; the caller owns the messages.
    static std::vector<message_struct *> take(shared_queue_struct *shared) {
        // One retrieve moves everything into a temporary batch, which is then emptied in order and
        // destroyed.
        queue_struct *batch = queue_create();
        shared_queue_retrieve_elements(shared, batch);
        std::vector<message_struct *> out;
        while (auto *m = static_cast<message_struct *>(queue_getnext(batch)))
            out.push_back(m);
        queue_destroy(batch);
        return out;
    }
    std::vector<message_struct *> take(int index) const { return take(queue(index)); }

    // Like take, but from a local queue that stays with the caller.
    static std::vector<message_struct *> drain(queue_struct *batch) {
        std::vector<message_struct *> out;
        while (auto *m = static_cast<message_struct *>(queue_getnext(batch)))
            out.push_back(m);
        return out;
    }

    // The codec's own trim of an untrimmed request and untrim of a trimmed message, as oracles.
    bytes trim(const bytes &untrimmed) const {
        // A copy, because the codec works on mutable spans; the first call, with an empty trimmed
        // span, only reports the trimmed length, and the second writes into a buffer of exactly
        // that size.
        bytes request = untrimmed;
        const int transcode = get_be16(request.data() + transcode_offset());
        int64_t length = 0;
        EXPECT_EQ(codec(transcode, request, {}, CODEC_OP_TRIMMED_LENGTH, &length), KI_SUCCESS);
        bytes out(static_cast<std::size_t>(length));
        EXPECT_EQ(codec(transcode, request, out, CODEC_OP_TRIM, nullptr), KI_SUCCESS);
        return out;
    }
    bytes untrim(const bytes &trimmed) const {
        bytes message = trimmed;
        // A trimmed message starts with its transcode, read as signed 16-bit.
        const int transcode = static_cast<int16_t>(get_be16(message.data()));
        int64_t length = 0;
        EXPECT_EQ(codec(transcode, {}, message, CODEC_OP_UNTRIMMED_LENGTH, &length), KI_SUCCESS);
        bytes out(static_cast<std::size_t>(length));
        EXPECT_EQ(codec(transcode, out, message, CODEC_OP_UNTRIM, nullptr), KI_SUCCESS);
        return out;
    }

    // Level and message of every line that a logger wrote ("request" or "response").
    std::vector<log_line> log(const std::string &side) const {
        std::vector<log_line> lines;
        // Every file in root_ whose name starts with side followed by
        // "_data_processing_thread_text" is read, in directory order.
        for (const auto &entry : fs::directory_iterator(root_)) {
            const std::string name = entry.path().filename();
            if (name.rfind(side + "_data_processing_thread_text", 0) != 0)
                continue;
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                // A line splits at its first two '|': for "DEBUG   |hello|rest" the level is
                // "DEBUG" with trailing spaces removed and the message is "hello"; lines with
                // fewer than two bars are skipped.
                const size_t first = line.find('|');
                const size_t second = line.find('|', first + 1);
                if (first == std::string::npos || second == std::string::npos)
                    continue;
                std::string level = line.substr(0, first);
                // If the level field is all spaces, find_last_not_of gives npos, npos + 1 is 0,
                // and the whole field is erased.
                level.erase(level.find_last_not_of(' ') + 1);
                lines.push_back({level, line.substr(first + 1, second - first - 1)});
            }
        }
        return lines;
    }
    // The level of the line with exactly this message, or "absent".
    std::string level_of(const std::string &side, const std::string &message) const {
        // Returns the first exact match in log() order; a message logged twice reports only its
        // first level.
        for (const auto &line : log(side)) {
            if (line.message == message)
                return line.level;
        }
        return "absent";
    }

    // Owned by the rig and public, so tests can set flags and reach any queue or semaphore
    // directly.
    ki_global_struct *global = nullptr;
    // Ready-made argument records for the request and response thread functions.
    request_data_processing_thread_args request_args{};
    response_data_processing_thread_args response_args{};
    queue_struct *request_queues[REQUEST_PROCESSING_LOCAL_QUEUE_COUNT] = {};
    queue_struct *response_queues[RESPONSE_PROCESSING_LOCAL_QUEUE_COUNT] = {};

  private:
    int transcode_offset() const {
        // 2-byte user ids use the short untrimmed form with its own transcode offset.
        return mkt()->user_id_size == 2 ? SHORT_UNTRIMMED_TRANSCODE_OFFSET : UNTRIMMED_TRANSCODE_OFFSET;
    }
    int codec(int transcode, std::span<uint8_t> untrimmed, std::span<uint8_t> trimmed, int op,
              int64_t *out) const {
        // Every codec call takes market type and user id size from the rig's config, so the
        // oracles follow whatever a test set there.
        return data_proc_info_process_messages(transcode, untrimmed, trimmed, op, out, mkt()->market_type,
                                               mkt()->user_id_size, nullptr);
    }

    // The temporary directory holding the config and every log file; removed in the destructor.
    std::string root_;
    logger_object_container_struct *loggers_ = nullptr;
};

}  // namespace packet_test
