// One connection to the QUELM server and its frames. A frame is a big-endian 2-byte total length,
// a 2-byte sequence number (1 to 32767, then 1 again; each direction on its own) and a 4-byte
// checksum of the payload, then the payload (text header and body). The checksum is a CRC-32
// variant shared with the server: seed 111, reflected table of 255 entries, index mask 0xFE, no
// inversion at either end.
#pragma once

#include <cstdint>

struct logger_object_struct;
struct message_struct;
struct queue_struct;

// Frame layout.
constexpr int FRAME_LENGTH_OFFSET = 0;
constexpr int FRAME_SEQUENCE_OFFSET = 2;
constexpr int FRAME_CHECKSUM_OFFSET = 4;
constexpr int FRAME_HEADER_SIZE = 8;
// After the length field: sequence number and checksum.
constexpr int FRAME_CHECK_SIZE = FRAME_HEADER_SIZE - 2;
constexpr uint16_t FRAME_MINIMUM_LENGTH = 3;
constexpr uint16_t FRAME_MAXIMUM_LENGTH = 2047;
static_assert(FRAME_CHECKSUM_OFFSET + 4 == FRAME_HEADER_SIZE, "checksum ends the frame header");

constexpr uint32_t CRC32_SEED = 111;
constexpr int CRC32_TABLE_SIZE = 255;
constexpr uint32_t CRC32_INDEX_MASK = 0xFE;
constexpr int16_t SEQUENCE_NUMBER_MAXIMUM = 32767;

// Modes of zem_agent_nw_handle_validate.
constexpr int FRAME_VALIDATE_SEND = 1;
constexpr int FRAME_VALIDATE_RECEIVE = 2;
// Result of a checksum mismatch in receive mode.
constexpr int FRAME_CHECKSUM_MISMATCH = 20;

// Operations of th_nw_handle_send.
constexpr int NW_SEND_QUEUE = 41;
constexpr int NW_SEND_FLUSH = 51;

constexpr int RECV_BUFFER_SIZE = 2050;
constexpr int SEND_BUFFER_SIZE = 2048;
constexpr int SEND_BATCH_MESSAGES = 10;

struct th_nw_handle_struct {
    int32_t nw_handle;          // -1 none
    int32_t connection_sockfd;  // -1 none
    uint16_t recv_length;       // total length of the frame being received, 0 while its length field is read
    uint8_t recv_mesgbuf[RECV_BUFFER_SIZE];
    uint8_t *recv_position;
    uint16_t recv_nleft;
    uint16_t send_length;
    uint8_t send_mesgbuf[SEND_BUFFER_SIZE];
    uint8_t *send_position;
    uint16_t send_nleft;
    int32_t pending_count;  // batch plus send queue, as of the last send step
    queue_struct *send_queue;
    message_struct *last_sent_message[SEND_BATCH_MESSAGES];
    uint16_t last_sent_count;
    int16_t connection_state;  // 0 attempt under way, 1 confirmed, -1 failed or reset
    uint16_t recv_sequence_no;
    uint16_t send_sequence_no;
};

void build_CRC32_table(uint32_t *table);
uint32_t generete_CRC32(const uint8_t *bytes, int count, uint32_t seed, const uint32_t *table);
int verify_CRC32(const uint8_t *bytes, int count, uint32_t seed, const uint32_t *table, uint32_t expected);

// Send mode frames the message in place (KI_ERROR, message unchanged, without room for the frame
// header). Receive mode checks a received frame that starts with its sequence number and strips
// sequence number and checksum: KI_SUCCESS, KI_REJECTED (sequence) or FRAME_CHECKSUM_MISMATCH
// (checksum, or too short to hold both).
int zem_agent_nw_handle_validate(th_nw_handle_struct *handle, const uint32_t *table, int mode,
                                 message_struct *message, logger_object_struct *logger);

// Receives at most one frame: KI_SUCCESS with *message, KI_INCOMPLETE, KI_DISCONNECT with
// *reason_code, or KI_ERROR.
int th_nw_handle_recv(th_nw_handle_struct *handle, message_struct **message, uint32_t *receive_counter,
                      uint16_t *reason_code, const uint32_t *table, logger_object_struct *logger);

// count zeroed records with empty send queues; null after a log line.
th_nw_handle_struct *th_nw_handle_create(int count, logger_object_struct *logger);
// Frees the records, their send queues and the messages in them.
void th_nw_handle_destroy(th_nw_handle_struct *records, int count);
// NW_SEND_QUEUE frames and queues message (KI_INCOMPLETE); NW_SEND_FLUSH sends the queue in
// batches of up to 10 frames and 2047 bytes (KI_SUCCESS, KI_INCOMPLETE, KI_DISCONNECT). KI_ERROR
// on a failure; *pending_count is written unless KI_ERROR.
int th_nw_handle_send(th_nw_handle_struct *handle, int operation, message_struct *message,
                      int32_t *pending_count, const uint32_t *table, logger_object_struct *logger);
