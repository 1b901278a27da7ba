// One trader-workstation connection: receive framing by the 2-byte length at the head of every
// frame, and the client's pending queue, sent in batches of at most 10 frames and 2047 bytes with
// the client's own send sequence numbers written as each batch is formed.
#pragma once

#include <cstdint>

struct logger_object_struct;
struct message_struct;
struct mkt_config_info_struct;
struct queue_struct;

constexpr uint16_t TCP_NW_BUFFER_SIZE = 2048;
constexpr uint16_t TCP_NW_LENGTH_FIELD_SIZE = 2;  // big-endian length of the whole frame
constexpr uint16_t TCP_NW_MIN_FRAME_LENGTH = 3;
constexpr uint16_t TCP_NW_MAX_FRAME_LENGTH = 2047;
constexpr int TCP_NW_BATCH_MAX_MESSAGES = 10;
constexpr uint16_t TCP_NW_BATCH_MAX_BYTES = 2047;
// A frame to send carries the whole network header: its sequence number is written at bytes 2..5.
constexpr uint16_t TCP_NW_MIN_SEND_LENGTH = 22;
constexpr uint16_t TCP_NW_SEQUENCE_OFFSET = 2;
constexpr int32_t TCP_NW_MAX_SEND_SEQUENCE = 2147483647;
constexpr uint16_t TCP_NW_NO_LINK = 0xFFFF;
static_assert(TCP_NW_MAX_FRAME_LENGTH < TCP_NW_BUFFER_SIZE, "a received frame fits the receive buffer");
static_assert(TCP_NW_BATCH_MAX_BYTES <= TCP_NW_BUFFER_SIZE, "a batch fits the send buffer");

struct tcp_nw_handle_struct {
    int32_t handle;                 // network handle of the connection in this slot; -1 when free
    int32_t client_sockfd;          // -1 when there is none
    uint16_t link_index;            // host link of the slot's user; TCP_NW_NO_LINK when free
    uint16_t expected_length;       // frame being received; 0 while its length field is incomplete
    uint8_t receive_buffer[TCP_NW_BUFFER_SIZE];
    uint8_t *receive_position;      // where the next received bytes go
    uint16_t receive_remaining;     // bytes still missing of the current part
    uint16_t batch_length;
    uint8_t send_buffer[TCP_NW_BUFFER_SIZE];
    uint8_t *send_position;         // first byte of the batch not yet sent
    uint16_t send_remaining;
    int32_t pending_count;          // pending queue plus batch, as of the last queue or flush
    int32_t messages_since_invitation;
    int32_t send_sequence_no;       // last sequence number written for this client; 0 at admission
    queue_struct *pending_queue;    // accepted for sending, oldest first; kept across resets
    message_struct *last_sent_message[TCP_NW_BATCH_MAX_MESSAGES];  // the batch in flight
    uint16_t batch_count;
    uint16_t batch_logged;          // frames at the batch's head written in full, logged and freed
    uint16_t batch_logged_bytes;    // their bytes
    uint32_t batch_tick;            // ms tick when the batch was formed
    int16_t ready;                  // 1: the last receive wait found the socket readable
};

// count records, each free with its own pending queue; null after logging.
tcp_nw_handle_struct *tcp_nw_handle_create(uint16_t count, logger_object_struct *logger);
// Destroys queued and in-flight messages, closes open sockets as tcp_nw_handle_close_all does
// (within ZEM_STOP_CLOSE_LIMIT_MS), frees the array (null allowed).
void tcp_nw_handle_destroy(tcp_nw_handle_struct *records, uint16_t count, logger_object_struct *logger);
// Closes every open connection in order (ki_sockets_close_sending_what_waits), all of them in one
// wait of at most limit_ms; a client that did not take everything gets an error line with the
// bytes it left. The records keep their messages; their sockets are -1.
void tcp_nw_handle_close_all(tcp_nw_handle_struct *records, uint16_t count, uint32_t limit_ms,
                             logger_object_struct *logger);

// Clears a record for a new connection or after a deletion, keeping its pending queue object:
// handle and socket -1, the given link index, counters 0, buffers empty. Queued messages must
// have been taken out before.
void tcp_nw_handle_reset(tcp_nw_handle_struct *record, uint16_t link_index);

// Messages waiting for the client as queueing counts them: the pending queue and the frames of
// the batch not yet written in full.
int32_t tcp_nw_handle_pending(const tcp_nw_handle_struct *record);

// Reads at most the rest of the current frame. KI_SUCCESS with a complete frame in *message (tag
// NORMAL_MESSAGE, next receive counter as sequence number, the record's handle), logged to the
// binary request log; KI_INCOMPLETE; KI_DISCONNECT with *reason 11011 (bad length) or 11009
// (closed or failed); KI_ERROR when no message can be made.
int tcp_nw_handle_recv(tcp_nw_handle_struct *record, message_struct **message, uint32_t *receive_counter,
                       uint16_t *reason, const mkt_config_info_struct *mkt_config_info,
                       logger_object_struct *logger);

// NW_SEND_QUEUE takes message (an INVITATION_MESSAGE to the front): KI_INCOMPLETE, or KI_ERROR
// with the message destroyed; a null message flushes instead. NW_SEND_FLUSH sends whole batches
// until the queue is empty (KI_SUCCESS) or the socket would block (KI_INCOMPLETE, the batch
// resumes where it stopped; its frames already written in full are logged to the binary response
// log and freed then, as the client may get them whatever becomes of the rest); KI_INCOMPLETE
// without a socket; KI_DISCONNECT on a send error, with
// *reason 0 when nothing of the batch reached the stream (it stays, to be sent from its start) or
// 11009 when part of it did and the connection must go. SECONDARY_JOURNAL_DOWNLOAD_REQUEST
// messages are never sent: a flush hands them to journal_queue in their queue order. KI_ERROR on
// a queue failure. *pending_count gets the messages still waiting: after queueing the queue plus
// the batch's messages, after a flush the queue plus 1 for a batch not completely sent.
int tcp_nw_handle_send(tcp_nw_handle_struct *record, int operation, message_struct *message, int32_t *pending_count,
                       queue_struct *journal_queue, uint16_t *reason, logger_object_struct *logger);
