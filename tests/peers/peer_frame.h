// Frames of the client port and the host link as the peers see them: the 22-byte network header
// (length, sequence number, MD5 of the body), a stream reader that cuts frames out of received
// bytes, and a send buffer that collects frames for one batched write.
#pragma once

#include <cstdint>

constexpr int PEER_HEADER_SIZE = 22;
constexpr int PEER_LENGTH_OFFSET = 0;
constexpr int PEER_SEQUENCE_OFFSET = 2;
constexpr int PEER_CHECKSUM_OFFSET = 6;
// Largest frame either side accepts (a length field must be below 2048).
constexpr int PEER_MAX_FRAME = 2047;
constexpr int PEER_MAX_BODY = PEER_MAX_FRAME - PEER_HEADER_SIZE;

// Writes length, sequence number and digest in front of the body at frame + 22.
void peer_frame_seal(uint8_t *frame, int body_length, uint32_t sequence);

enum peer_frame_check : int {
    PEER_FRAME_OK = 0,
    PEER_FRAME_BAD_LENGTH = 1,    // length field differs from the frame or is out of range
    PEER_FRAME_BAD_CHECKSUM = 2,  // digest does not cover the body
};
peer_frame_check peer_frame_verify(const uint8_t *frame, int length);

// Received bytes of one connection; frames are handed out in place.
struct peer_frame_reader_struct {
    uint8_t *buffer;
    int capacity;
    int begin;  // first unconsumed byte
    int end;    // one past the last received byte
};

int peer_frame_reader_init(peer_frame_reader_struct *reader, int capacity);
void peer_frame_reader_free(peer_frame_reader_struct *reader);
// Space for the next recv, after moving unconsumed bytes to the front when needed.
uint8_t *peer_frame_reader_space(peer_frame_reader_struct *reader, int *room);
void peer_frame_reader_commit(peer_frame_reader_struct *reader, int received);

enum peer_next_result : int {
    PEER_NEXT_FRAME = 0,   // *frame / *length hold one whole frame
    PEER_NEXT_NEED_MORE = 1,
    PEER_NEXT_BAD_LENGTH = 2,  // length field below 3 or above PEER_MAX_FRAME: the stream is lost
};
peer_next_result peer_frame_reader_next(peer_frame_reader_struct *reader, const uint8_t **frame, int *length);
bool peer_frame_reader_has_frame(const peer_frame_reader_struct *reader);

// Frames waiting to be written, sent with as few send calls as the socket allows.
struct peer_send_buffer_struct {
    uint8_t *buffer;
    int capacity;
    int begin;
    int end;
};

int peer_send_buffer_init(peer_send_buffer_struct *out, int capacity);
void peer_send_buffer_free(peer_send_buffer_struct *out);
// Reserves length bytes at the end; null when they do not fit.
uint8_t *peer_send_buffer_reserve(peer_send_buffer_struct *out, int length);
// Gives back the unused tail of the last reservation.
void peer_send_buffer_trim(peer_send_buffer_struct *out, int unused);
int peer_send_buffer_pending(const peer_send_buffer_struct *out);
int peer_send_buffer_room(const peer_send_buffer_struct *out);
// KI_SUCCESS (all sent), KI_INCOMPLETE (socket full) or KI_DISCONNECT.
int peer_send_buffer_flush(peer_send_buffer_struct *out, int fd);
