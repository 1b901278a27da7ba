// The agent's message: the unit that every thread of the agent passes through the shared queues.
// Its header is longer than the gateway's: it carries the fields of the text header exchanged
// with the QUELM server. Only the agent's build of the runtime library has it.
#pragma once

#include <cstdint>

#include "ki_portable.h"
#include "queue.h"

constexpr uint16_t AGENT_MESSAGE_DATA_AREA_SIZE = 2048;

// Message tags of the agent.
constexpr uint16_t NORMAL_MESSAGE = 0;
constexpr uint16_t HOST_CONNECTION_INITIATED = 13;
constexpr uint16_t HOST_CONNECTION_LOST = 14;
constexpr uint16_t HOST_CONNECTION_FAILED = 16;
constexpr uint16_t DROP_HOST_CONNECTION = 17;
constexpr uint16_t HEART_BEAT_MESSAGE = 26;
constexpr uint16_t DROP_HOST_SESSION = 28;
constexpr uint16_t AGENT_LOGOFF_FLUSH = 35;
constexpr uint16_t INITIATE_HOST_CONNECTION = 36;

struct message_struct {
    uint16_t tag;
    uint16_t link_index;
    int32_t fe_nw_handle;         // the header's front-end handle, 0 when its session id is -1
    int32_t agent_nw_handle;      // the link connection that received it or is to send it
    int32_t header_fe_nw_handle;  // front-end handle exactly as the text header carried it
    int32_t market_index;
    uint32_t receive_counter;  // "sequence number" in log lines
    uint32_t arrival_tick;
    ki_timestamp_struct arrival_stamp;
    uint32_t arrival_value;
    int16_t transcode;
    int32_t fe_thread_id;
    int32_t time;
    int32_t error_code;
    int32_t session_id;
    uint16_t reason_code;
    int32_t extra_info;
    uint8_t *buffer;  // start of the data area
    uint16_t capacity;
    uint8_t *data;  // first byte of the contents
    uint16_t buffer_length;
    uint16_t header_length;  // text header as the link re-printed it
    uint8_t data_area[AGENT_MESSAGE_DATA_AREA_SIZE];
};

// Null when length is above 2048 or memory is exhausted.
message_struct *message_create(uint16_t length, uint16_t tag);
void message_destroy(message_struct *message);
message_struct *message_copy(const message_struct *message);
// Null, the message unchanged, when the request does not fit.
message_struct *message_ltrim(message_struct *message, uint16_t n);
message_struct *message_rtrim(message_struct *message, uint16_t n);
// Room for n bytes in front of the contents; the last byte of the data area always stays free.
message_struct *message_lalloc(message_struct *message, uint16_t n);

// Clean-up of private queues of messages.
void message_queue_destroy(queue_struct *queue);
void multiple_message_queues_destroy(queue_struct **queues, int n);

// qsort comparator over 32-bit signed integers, ascending.
int sort(const void *a, const void *b);
