// The recorder: checks every frame a peer receives (length, digest, sequence numbers) and counts
// requests and answers by transcode, so that a test can prove that nothing was lost, duplicated
// or damaged. Counters may be read from any thread while the peer runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// Kind of connection whose frames are checked; each numbers its frames differently.
enum peer_link_kind : int {
    PEER_LINK_UNKNOWN = 0,
    PEER_LINK_ROUTER = 1,  // every frame carries 0
    PEER_LINK_HOST = 2,    // 1, 2, 3 ... with heart beats at 0
    PEER_LINK_CLIENT = 3,  // 1, 2, 3 ...
};

enum peer_error_kind : int {
    PEER_ERROR_LENGTH = 0,
    PEER_ERROR_CHECKSUM = 1,
    PEER_ERROR_SEQUENCE = 2,
    PEER_ERROR_MESSAGE = 3,   // wrong length for its transcode, unexpected content or order
    PEER_ERROR_PROTOCOL = 4,  // flow control or logon rules broken
    PEER_ERROR_KINDS = 5,
};

struct peer_recorder_struct {
    std::atomic<uint64_t> requests[65536];
    std::atomic<uint64_t> responses[65536];
    std::atomic<uint64_t> frames_received;
    std::atomic<uint64_t> frames_sent;
    std::atomic<uint64_t> compressed_sent;
    std::atomic<uint64_t> errors[PEER_ERROR_KINDS];
    std::mutex text_mutex;
    char first_error[256];
};

struct peer_recorder_totals_struct {
    uint64_t frames_received;
    uint64_t frames_sent;
    uint64_t compressed_sent;
    uint64_t errors[PEER_ERROR_KINDS];
    uint64_t error_total;
};

peer_recorder_struct *peer_recorder_create();
void peer_recorder_destroy(peer_recorder_struct *recorder);

// Checks one received frame: its length and digest, then its sequence number against the
// connection's rule (expected is the connection's next number, advanced here). Returns true when
// the frame is intact enough to be read.
bool peer_recorder_check_frame(peer_recorder_struct *recorder, peer_link_kind link, uint32_t *expected,
                               const uint8_t *frame, int length);
void peer_recorder_count_request(peer_recorder_struct *recorder, uint16_t transcode);
void peer_recorder_count_response(peer_recorder_struct *recorder, uint16_t transcode, bool compressed);
void peer_recorder_error(peer_recorder_struct *recorder, peer_error_kind kind, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

uint64_t peer_recorder_requests(const peer_recorder_struct *recorder, uint16_t transcode);
uint64_t peer_recorder_responses(const peer_recorder_struct *recorder, uint16_t transcode);
void peer_recorder_totals(const peer_recorder_struct *recorder, peer_recorder_totals_struct *totals);
// The first error seen, or an empty text.
void peer_recorder_first_error(peer_recorder_struct *recorder, char *out, int size);
