// The gateway's message: a fixed header filled in as the message passes the modules,
// followed by a 2048-byte data area in which protocol headers are stripped and prepended in place.
#pragma once

#include <cstdint>

#include "ki_portable.h"
#include "queue.h"

constexpr uint16_t MESSAGE_DATA_AREA_SIZE = 2048;
constexpr int MESSAGE_PACKET_SLOTS = 5;

// Flag bits of message_struct::flags.
constexpr uint16_t MESSAGE_FLAG_RESENT = 0x0001;
constexpr uint16_t MESSAGE_FLAG_NO_REFERENCE_TIME = 0x0002;

constexpr uint16_t NORMAL_MESSAGE = 0;

struct message_struct {
    uint16_t tag;
    int16_t message_type;  // 0 trader workstation, 1 FIX client
    int32_t network_sequence_number;
    int32_t last_sequence_number;
    int32_t send_tick;
    uint16_t tws_index;
    uint16_t link_index;
    int32_t tws_nw_handle;
    int32_t th_nw_handle;
    uint32_t client_sequence_number;
    uint32_t sequence_number;
    uint32_t packet_sequence_numbers[MESSAGE_PACKET_SLOTS];
    uint32_t packet_message_types[MESSAGE_PACKET_SLOTS];
    uint32_t arrival_tick;
    ki_timestamp_struct arrival_stamp;
    uint16_t flags;
    uint32_t arrival_value;
    int32_t user_id;
    int16_t transcode;
    int16_t weight;
    int32_t login_count;
    uint16_t reason_code;
    int32_t extra_info;
    uint8_t *buffer;  // start of the data area
    uint16_t capacity;
    uint8_t *data;  // first byte of the current data
    uint16_t buffer_length;
    uint8_t data_area[MESSAGE_DATA_AREA_SIZE];
};

message_struct *message_create(uint16_t length, uint16_t tag);
void message_destroy(message_struct *message);
message_struct *message_copy(const message_struct *message);
// Data-area operations: null when the request does not fit, the message unchanged.
message_struct *message_ltrim(message_struct *message, uint16_t n);
message_struct *message_rtrim(message_struct *message, uint16_t n);
message_struct *message_lalloc(message_struct *message, uint16_t n);
message_struct *message_ralloc(message_struct *message, uint16_t n);
message_struct *message_lexpand(message_struct *message, uint16_t n);
message_struct *message_rexpand(message_struct *message, uint16_t n);

// Clean-up of private queues of messages at a thread's end.
void message_queue_destroy(queue_struct *queue);
void multiple_message_queues_destroy(queue_struct **queues, int n);
