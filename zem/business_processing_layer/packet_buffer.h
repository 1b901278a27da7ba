// The packet buffer of one host link (data_proc_info): trims client requests into host
// packets, releases a link's held packet, and unpacks host packets (plain or LZO1Z-compressed)
// into untrimmed messages. Every conversion goes through the codec dispatch. An object belongs
// to one thread; nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>

struct logger_object_struct;
struct message_struct;
struct mkt_config_info_struct;
struct queue_struct;

struct data_proc_info_struct {
    // Request side: trimmed bytes in the packet buffer. Response side: offset of the next
    // unread byte of the host packet being unpacked.
    int32_t used_length;
    int16_t message_count;           // messages in the packet buffer: 0 or 1
    uint16_t capacity;               // of the packet buffer
    message_struct *packed_message;  // the packet buffer; null when its re-creation failed
};

// New object with an empty packet buffer of capacity bytes filled with spaces; null (logged)
// when memory runs out.
data_proc_info_struct *data_proc_info_create(uint16_t capacity, logger_object_struct *logger);
void data_proc_info_destroy(data_proc_info_struct *info, logger_object_struct *logger);

// Trims a request (NORMAL_MESSAGE, untrimmed data, transcode field set) into the packet buffer.
// KI_SUCCESS; KI_REJECTED when the buffer already holds a message or the trimmed message does
// not fit its free space; KI_INVALID_MESSAGE when the request cannot be trimmed (discard it);
// KI_ERROR for a fault of the gateway (no packet buffer, a codec called wrongly).
// The request itself is left to the caller.
int data_proc_info_pack(data_proc_info_struct *info, const message_struct *request,
                        const mkt_config_info_struct *mkt_config_info, logger_object_struct *logger);

// Releases the buffered packet (weight = its message count, sequence number = ++*packet_counter,
// data length = the trimmed bytes) and gives the object a fresh buffer; null when the buffer is
// empty. If the fresh buffer cannot be made the object is left without one (the next pack then
// fails with KI_ERROR).
message_struct *data_proc_info_get_packet(data_proc_info_struct *info, uint32_t *packet_counter,
                                          logger_object_struct *logger);

// Builds a packet of exactly the request's trimmed length for one request, numbered
// ++*packet_counter, with its rate-control weight. KI_SUCCESS (*packet set), KI_INVALID_MESSAGE
// (discard the request: it cannot be measured or trimmed), KI_ERROR (no memory).
int data_proc_info_pack_single_message(const message_struct *request, message_struct **packet,
                                       uint32_t *packet_counter,
                                       const mkt_config_info_struct *mkt_config_info,
                                       logger_object_struct *logger);

// Rate-control weight of a single-message packet of this untrimmed request (length bytes).
int16_t data_proc_info_single_message_weight(int transcode, const uint8_t *untrimmed, std::size_t length,
                                             int market_type);

// Unpacks the one message of a host packet (plain, or LZO1Z-compressed when its first
// big-endian i16 is negative, decompressed into the caller's buffer) and appends the untrimmed
// message to output. KI_SUCCESS; KI_INVALID_MESSAGE when the packet is short, its declared or
// decompressed size does not fit, decompression fails or the message cannot be measured or
// converted (logged; discard the packet); KI_ERROR (no memory, a failed untrim into the new
// message, a failed append). The packet itself is left to the caller.
int data_proc_info_unpack(data_proc_info_struct *info, const message_struct *packet, queue_struct *output,
                          uint32_t *unpack_counter, uint8_t *decompression_buffer,
                          std::size_t decompression_size, const mkt_config_info_struct *mkt_config_info,
                          logger_object_struct *logger);

// Initialises the LZO library; call once at start, before the response thread runs.
// KI_SUCCESS, or KI_ERROR (logged) when the library does not match its headers.
int data_proc_info_lzo_init(logger_object_struct *logger);
