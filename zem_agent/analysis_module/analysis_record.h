// What the log reader leaves of one binary log record for the latency analysis: the record's
// log header (plain 102-byte or nnf 62-byte flavour), the logged message's header in host byte
// order, the fields taken from its body, and per message of a host packet one slot. Also the
// market's table of logged-in users that the reader fills from the 1601 messages.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "binary_log_layout.h"
#include "ki_status.h"
#include "zem_agent_processor/statistics_request.h"

constexpr int ANALYSIS_PACKET_SLOTS = 5;
constexpr int ANALYSIS_HOST_TIME_SIZE = 12;
constexpr size_t ANALYSIS_DATA_SIZE = 2048;  // a record's data, a batch, a batch message

// The nnf flavour's record header (62 bytes, little-endian); no program of the suite writes it.
constexpr size_t NNF_LRH_LENGTH = 0;               // u16, header included
constexpr size_t NNF_LRH_SOURCE = 2;               // u16
constexpr size_t NNF_LRH_MESSAGE_KEY = 6;          // u32
constexpr size_t NNF_LRH_RESPONSE_SECONDS = 18;    // i32
constexpr size_t NNF_LRH_RESPONSE_NANOSECONDS = 22;
constexpr size_t NNF_LRH_REQUEST_SECONDS = 26;     // i32
constexpr size_t NNF_LRH_REQUEST_NANOSECONDS = 30;
constexpr size_t NNF_LRH_TWS_NW_HANDLE = 44;       // u32
constexpr size_t NNF_LOG_RECORD_HEADER_SIZE = 62;
static_assert(NNF_LRH_TWS_NW_HANDLE + 4 + 14 == NNF_LOG_RECORD_HEADER_SIZE, "nnf record header size");

// Bytes in front of the logged message of a record, by source.
constexpr size_t LOG_NETWORK_HEADER_SIZE = 22;     // sources 0 (plain) and 3
constexpr size_t NNF_CLIENT_PREFIX_SIZE = 26;      // source 0, nnf flavour
// The stdio buffer of a log copy that a pass reads forward.
constexpr size_t ANALYSIS_READ_BUFFER_SIZE = 64 * 1024;
constexpr uint16_t LOG_SOURCE_BARE_HOST_PACKET = 2;

// A logged message's 40-byte header in host byte order, by field.
struct analysis_message_header_struct {
    int32_t user_id;  // the header's trader id
    uint32_t log_time;
    uint8_t alpha_char[2];
    uint16_t transcode;
    uint16_t error_code;
    double time_stamps[3];
    uint16_t message_length;
};

struct analysis_packet_slot_struct {
    int32_t order_reference;
    uint16_t transcode;
    int32_t user_id;
    double order_number;
    uint8_t machine_number;
};

struct analysis_record_struct {
    int32_t last_packet_message;  // index of the last message taken from a host packet
    uint8_t plain_log_header[BINARY_LOG_RECORD_HEADER_SIZE];
    uint8_t nnf_log_header[NNF_LOG_RECORD_HEADER_SIZE];
    analysis_message_header_struct plain_message_header;  // untrimmed order (plain flavour)
    analysis_message_header_struct nnf_message_header;    // trimmed order (nnf flavour)
    analysis_packet_slot_struct packet_message_slots[ANALYSIS_PACKET_SLOTS];
    int32_t order_reference;  // 4 bytes as logged, no change of byte order
    char host_time[ANALYSIS_HOST_TIME_SIZE];
    double order_number;
    uint16_t packet_message_count;  // packet mode 6: 1 to 5, else 1
    uint8_t machine_number;
    // The reader's own notes.
    uint16_t packet_messages;  // messages decoded from a host packet (may exceed the slots)
    uint16_t batch_messages;   // messages decoded from a 7777 batch
};

// The log header fields the analysis uses, taken from either flavour's copy.
struct analysis_log_fields_struct {
    uint16_t length;
    uint16_t source;
    uint32_t sequence_number;        // plain: the message's; nnf: the message key
    uint32_t packed_sequence_number; // plain: the first packed sequence number
    int32_t stamp_seconds;           // plain: logging stamp; nnf: response stamp
    int32_t stamp_nanoseconds;
    int32_t request_seconds;         // nnf only: request stamp
    int32_t request_nanoseconds;
    uint32_t tws_nw_handle;
};
analysis_log_fields_struct analysis_plain_log_fields(const analysis_record_struct &record);
analysis_log_fields_struct analysis_nnf_log_fields(const analysis_record_struct &record);

// ---- Logged-in users: 1000 users, 200 logins each (a user with more continues in a further entry).
constexpr int ANALYSIS_MAX_USERS = 1000;
constexpr int ANALYSIS_MAX_LOGINS = 200;

struct analysis_login_struct {
    uint32_t login_key;  // the client network handle; 0 marks a free entry
    int16_t login_number;
    int32_t session_number;
};
struct analysis_user_struct {
    int32_t user_id;  // 0 marks a free entry
    int16_t login_count;
    analysis_login_struct logins[ANALYSIS_MAX_LOGINS];
};
struct analysis_user_list_struct {
    analysis_user_struct users[ANALYSIS_MAX_USERS];
};

// A cleared table, or null when memory runs out.
analysis_user_list_struct *analysis_user_list_create();
void analysis_user_list_destroy(analysis_user_list_struct *list);
void analysis_user_list_clear(analysis_user_list_struct *list);
// Records one login of the user with the key; false when the table is full.
bool analysis_user_list_record_login(analysis_user_list_struct *list, int32_t user_id, uint32_t login_key,
                                     int32_t session_number);

// The flag check of every analysis loop: KI_EXITED when the agent is resetting; KI_INCOMPLETE
// with 1201 (the flag lowered again) when the market's statistics were stopped; else KI_SUCCESS.
inline int analysis_check_flags(std::atomic<int16_t> *reset_flag, std::atomic<int16_t> *stop_statistics_flag,
                                int32_t *error_code) {
    if (reset_flag && reset_flag->load() == 1)
        return KI_EXITED;
    if (stop_statistics_flag && stop_statistics_flag->load() == 1) {
        stop_statistics_flag->store(0);
        *error_code = ANALYSIS_STOPPED;
        return KI_INCOMPLETE;
    }
    return KI_SUCCESS;
}
