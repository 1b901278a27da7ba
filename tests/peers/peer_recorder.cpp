// Frame checks and request/answer counters of the peers.
#include "peer_recorder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "byte_order.h"
#include "peer_frame.h"
#include "peer_messages.h"

peer_recorder_struct *peer_recorder_create() {
    // The nothrow form returns null when the two 65536-entry counter arrays (about 1 MiB) cannot
    // be allocated. The () value-initialises the struct, so every counter starts at zero.
    auto *recorder = new (std::nothrow) peer_recorder_struct();
    if (recorder) recorder->first_error[0] = 0;
    return recorder;
}

void peer_recorder_destroy(peer_recorder_struct *recorder) { delete recorder; }

bool peer_recorder_check_frame(peer_recorder_struct *recorder, peer_link_kind link, uint32_t *expected,
                               const uint8_t *frame, int length) {
    // Every frame is counted, including those rejected below.
    recorder->frames_received.fetch_add(1, std::memory_order_relaxed);
    const peer_frame_check check = peer_frame_verify(frame, length);
    // A bad length or digest returns false before *expected is touched, so a damaged frame does
    // not move the sequence.
    if (check == PEER_FRAME_BAD_LENGTH) {
        peer_recorder_error(recorder, PEER_ERROR_LENGTH, "frame of %d bytes with length field %u", length,
                            length >= 2 ? get_be16(frame) : 0);
        return false;
    }
    if (check == PEER_FRAME_BAD_CHECKSUM) {
        peer_recorder_error(recorder, PEER_ERROR_CHECKSUM, "digest mismatch on a frame of %d bytes, sequence %u",
                            length, get_be32(frame + PEER_SEQUENCE_OFFSET));
        return false;
    }
    const uint32_t sequence = get_be32(frame + PEER_SEQUENCE_OFFSET);
    // The transcode is read only when at least two bytes follow the header; otherwise it is 0.
    const uint16_t transcode = length >= PEER_HEADER_SIZE + 2 ? get_be16(frame + PEER_HEADER_SIZE) : 0;
    uint32_t want = *expected;
    // Router frames and host heart beats must carry 0 and leave *expected alone. For any other
    // frame, expected 5 and a received 7 report "7 where 5" and set expected to 8, so a following
    // 8 passes.
    if (link == PEER_LINK_ROUTER || (link == PEER_LINK_HOST && transcode == TC_HEART_BEAT)) {
        want = 0;
    } else {
        // Resynchronise on the received number so that one gap is reported once.
        *expected = sequence + 1;
    }
    // A sequence mismatch is recorded but still returns true, because the frame itself is
    // readable.
    if (sequence != want) {
        peer_recorder_error(recorder, PEER_ERROR_SEQUENCE, "sequence %u where %u was due (transcode %u)", sequence,
                            want, transcode);
    }
    return true;
}

void peer_recorder_count_request(peer_recorder_struct *recorder, uint16_t transcode) {
    // A uint16_t transcode can index any of the 65536 slots. Relaxed order is enough because these
    // are independent counters.
    recorder->requests[transcode].fetch_add(1, std::memory_order_relaxed);
}

void peer_recorder_count_response(peer_recorder_struct *recorder, uint16_t transcode, bool compressed) {
    // Each answer also counts as one frame sent.
    recorder->responses[transcode].fetch_add(1, std::memory_order_relaxed);
    recorder->frames_sent.fetch_add(1, std::memory_order_relaxed);
    if (compressed) recorder->compressed_sent.fetch_add(1, std::memory_order_relaxed);
}

void peer_recorder_error(peer_recorder_struct *recorder, peer_error_kind kind, const char *format, ...) {
    // fetch_add returns the earlier count, so only the first error of each kind goes on to the
    // text.
    if (recorder->errors[kind].fetch_add(1, std::memory_order_relaxed) != 0) return;
    std::lock_guard<std::mutex> lock(recorder->text_mutex);
    // Under the mutex, only the first text of any kind is kept; vsnprintf cuts it to 255
    // characters.
    if (recorder->first_error[0] != 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(recorder->first_error, sizeof recorder->first_error, format, args);
    va_end(args);
}

uint64_t peer_recorder_requests(const peer_recorder_struct *recorder, uint16_t transcode) {
    return recorder->requests[transcode].load(std::memory_order_relaxed);
}

uint64_t peer_recorder_responses(const peer_recorder_struct *recorder, uint16_t transcode) {
    return recorder->responses[transcode].load(std::memory_order_relaxed);
}

// Each counter is loaded on its own, so while the peer runs the totals are not one consistent
// snapshot. error_total is the sum of the values loaded here.
void peer_recorder_totals(const peer_recorder_struct *recorder, peer_recorder_totals_struct *totals) {
    totals->frames_received = recorder->frames_received.load(std::memory_order_relaxed);
    totals->frames_sent = recorder->frames_sent.load(std::memory_order_relaxed);
    totals->compressed_sent = recorder->compressed_sent.load(std::memory_order_relaxed);
    totals->error_total = 0;
    for (int i = 0; i < PEER_ERROR_KINDS; ++i) {
        totals->errors[i] = recorder->errors[i].load(std::memory_order_relaxed);
        totals->error_total += totals->errors[i];
    }
}

void peer_recorder_first_error(peer_recorder_struct *recorder, char *out, int size) {
    // Taking the mutex keeps a reader from copying text that peer_recorder_error is still writing.
    std::lock_guard<std::mutex> lock(recorder->text_mutex);
    std::snprintf(out, size, "%s", recorder->first_error);
}
