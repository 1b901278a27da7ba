// One host-link connection record: receive framing by the 2-byte length at the head of every
// frame, and the link's send queue, sent in batches of at most 10 frames and 2047 bytes under
// the per-second rate rule.
#pragma once

#include <cstdint>

struct logger_object_struct;
struct message_struct;
struct mkt_config_info_struct;
struct queue_struct;

constexpr uint16_t TH_NW_BUFFER_SIZE = 2048;
constexpr uint16_t TH_NW_LENGTH_FIELD_SIZE = 2;    // big-endian length of the whole frame
constexpr uint16_t TH_NW_MIN_FRAME_LENGTH = 3;
constexpr uint16_t TH_NW_MAX_FRAME_LENGTH = 2047;
constexpr int TH_NW_BATCH_MAX_MESSAGES = 10;
constexpr uint16_t TH_NW_BATCH_MAX_BYTES = 2047;
constexpr uint16_t TH_NW_MIN_SEND_LENGTH = 2;
// Lengths of the frames last written on a connection, so that what the host has not yet taken
// can be counted in frames: enough for what a send buffer of 4 MiB holds in frames of 64 bytes.
constexpr uint32_t TH_NW_WRITTEN_RING_SIZE = 65536;
static_assert((TH_NW_WRITTEN_RING_SIZE & (TH_NW_WRITTEN_RING_SIZE - 1)) == 0, "a power of two");
static_assert(TH_NW_MAX_FRAME_LENGTH < TH_NW_BUFFER_SIZE, "a received frame fits the receive buffer");
static_assert(TH_NW_BATCH_MAX_BYTES <= TH_NW_BUFFER_SIZE, "a batch fits the send buffer");

enum th_nw_link_status : int16_t {
    TH_NW_LINK_DOWN = -1,        // no connection
    TH_NW_LINK_CONNECTING = 0,   // connect in progress
    TH_NW_LINK_CONNECTED = 1,
};

struct th_nw_handle_struct {
    int32_t handle;                    // network handle of the current connection; -1 when none
    int32_t connection_sockfd;         // -1 when none
    uint16_t link_index;               // position in the host-link object's list
    uint16_t expected_length;          // frame being received; 0 while its length field is incomplete
    uint8_t receive_buffer[TH_NW_BUFFER_SIZE];
    uint8_t *receive_position;         // where the next received bytes go
    uint16_t receive_remaining;        // bytes still missing of the current part
    uint16_t batch_length;
    uint8_t send_buffer[TH_NW_BUFFER_SIZE];
    uint8_t *send_position;            // first byte of the batch not yet sent
    uint16_t send_remaining;
    int32_t pending_count;             // pending queue plus batch, as of the last queue or flush
    int32_t messages_received;
    queue_struct *pending_queue;       // accepted for sending, oldest first; kept across resets
    message_struct *last_sent_message[TH_NW_BATCH_MAX_MESSAGES];  // the batch in flight
    uint16_t batch_count;
    uint16_t batch_logged;             // frames at the batch's head written in full, logged and freed
    uint16_t batch_logged_bytes;       // their bytes
    uint32_t batch_tick;               // ms tick when the batch was formed
    int64_t rate_second;               // second of the rate window (logger time)
    uint32_t last_send_tick;           // ms tick of the last completely sent batch; 0 before the first
    int16_t link_status;               // th_nw_link_status
    int16_t pull_sent;                 // 1 while a PULL_NOTIFICATION is outstanding
    int16_t heart_beat_requested;      // 1 from GENERATE_HEART_BEAT_MESSAGE until a heart beat went out
    int32_t weight_this_second;        // rate-control weights sent in the current rate second
    uint32_t connect_start_tick;       // ms tick of the current connect; 0 when none
    int16_t ready_events;              // poll result of the last receive-pass wait
    uint16_t *written_lengths;         // ring of TH_NW_WRITTEN_RING_SIZE; made at the first frame written
    uint32_t written_count;            // frames wholly written on the current connection
};

// One record per link, each empty with its own pending queue; null after logging.
th_nw_handle_struct *th_nw_handle_create(uint16_t number_of_links, logger_object_struct *logger);
// Destroys queued and in-flight messages, closes open sockets as th_nw_handle_close_all does
// (within ZEM_STOP_CLOSE_LIMIT_MS), frees the array.
void th_nw_handle_destroy(th_nw_handle_struct *list, uint16_t number_of_links, logger_object_struct *logger = nullptr);
// Closes every open connection in order (ki_sockets_close_sending_what_waits), all of them in one
// wait of at most limit_ms; a link whose host did not take everything gets an error line with
// the bytes it left. The records keep their messages; their sockets are -1.
void th_nw_handle_close_all(th_nw_handle_struct *list, uint16_t number_of_links, uint32_t limit_ms,
                            logger_object_struct *logger);

// Returns a record to its starting state (no connection, empty batch, fresh rate window),
// destroying the batch in flight and every queued message; the socket is not closed here.
void th_nw_handle_reset(th_nw_handle_struct *record, logger_object_struct *logger);

// Frames of the current connection whose last byte is among the newest unacknowledged bytes
// (SIOCOUTQ) of it: what the host has not wholly taken, in frames. Beyond what the ring
// remembers, frames are counted at the ring's mean length.
uint32_t th_nw_handle_frames_untaken(const th_nw_handle_struct *record, uint32_t unacknowledged);

// Reads at most the rest of the current frame. KI_SUCCESS with a complete frame in *message
// (tag NORMAL_MESSAGE, next receive counter, the record's handle); KI_INCOMPLETE; KI_DISCONNECT
// with *reason 12004 (bad length) or 12008 (closed or failed); KI_ERROR when no message can be made.
int th_nw_handle_recv(th_nw_handle_struct *record, message_struct **message, uint32_t *receive_counter,
                      uint16_t link_index, uint16_t *reason, const mkt_config_info_struct *mkt_config_info,
                      logger_object_struct *logger);

// NW_SEND_QUEUE accepts message (heart beats to the front): KI_INCOMPLETE, or KI_ERROR with the
// message destroyed. NW_SEND_FLUSH sends whole batches while the rate rule allows: KI_SUCCESS;
// KI_INCOMPLETE without a usable connection or when the socket would block (the batch stays; its
// frames already written in full are logged to the binary request log and freed then, as the host
// may get them whatever becomes of the rest);
// KI_DISCONNECT on a send error, with *reason 0 when nothing of the batch reached the stream (it
// is sent again from its first byte) or 12008 when part of it did and the link must be closed.
// *pending_count gets the messages still waiting. rate_count is the link's box_rate_control_count.
int th_nw_handle_send(th_nw_handle_struct *record, int operation, message_struct *message, int32_t *pending_count,
                      int16_t rate_count, uint16_t *reason, logger_object_struct *logger);
