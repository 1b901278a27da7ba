// Network-header framing, stream reassembly and batched sending for the peers.
#include "peer_frame.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "ki_status.h"
#include "md5.h"

// The caller must already have the body at frame + 22. The length field covers header plus body,
// so a 100-byte body gives 122. Keep body_length at or below PEER_MAX_BODY so the total fits the
// 16-bit field and what peer_frame_verify and the reader accept.
void peer_frame_seal(uint8_t *frame, int body_length, uint32_t sequence) {
    put_be16(frame + PEER_LENGTH_OFFSET, static_cast<uint16_t>(body_length + PEER_HEADER_SIZE));
    put_be32(frame + PEER_SEQUENCE_OFFSET, sequence);
    MD5_apply(frame + PEER_HEADER_SIZE, body_length, frame + PEER_CHECKSUM_OFFSET, MD5_MODE_WRITE);
}

peer_frame_check peer_frame_verify(const uint8_t *frame, int length) {
    // The short-circuit order reads the length field only after the frame is known to hold a whole
    // header. The field must equal the received length exactly, so a frame with trailing or
    // missing bytes is refused before any hashing.
    if (length < PEER_HEADER_SIZE || length > PEER_MAX_FRAME || get_be16(frame + PEER_LENGTH_OFFSET) != length) {
        return PEER_FRAME_BAD_LENGTH;
    }
    uint8_t digest[MD5_DIGEST_BYTES];
    // The digest is compared against a local copy of the stored bytes, so the const frame is never
    // passed to the digest routine.
    std::memcpy(digest, frame + PEER_CHECKSUM_OFFSET, sizeof digest);
    return MD5_apply(frame + PEER_HEADER_SIZE, length - PEER_HEADER_SIZE, digest, MD5_MODE_COMPARE) == MD5_EQUAL
               ? PEER_FRAME_OK
               : PEER_FRAME_BAD_CHECKSUM;
}

int peer_frame_reader_init(peer_frame_reader_struct *reader, int capacity) {
    // On allocation failure the buffer is null but capacity is still set, so the caller must check
    // the result before using the reader.
    reader->buffer = static_cast<uint8_t *>(std::malloc(capacity));
    reader->capacity = capacity;
    reader->begin = reader->end = 0;
    return reader->buffer ? KI_SUCCESS : KI_ERROR;
}

void peer_frame_reader_free(peer_frame_reader_struct *reader) {
    std::free(reader->buffer);
    reader->buffer = nullptr;
}

uint8_t *peer_frame_reader_space(peer_frame_reader_struct *reader, int *room) {
    // Once everything has been consumed, both indexes rewind to zero, which costs nothing and
    // restores the full capacity.
    if (reader->begin == reader->end) {
        reader->begin = reader->end = 0;
    } else if (reader->capacity - reader->end < PEER_MAX_FRAME + 1) {
        std::memmove(reader->buffer, reader->buffer + reader->begin, reader->end - reader->begin);
        reader->end -= reader->begin;
        reader->begin = 0;
    }
    *room = reader->capacity - reader->end;
    return reader->buffer + reader->end;
}

// received must be at most the room last reported by peer_frame_reader_space.
void peer_frame_reader_commit(peer_frame_reader_struct *reader, int received) { reader->end += received; }

peer_next_result peer_frame_reader_next(peer_frame_reader_struct *reader, const uint8_t **frame, int *length) {
    const int available = reader->end - reader->begin;
    // Nothing can be decided until the 2-byte length field is present.
    if (available < 2) return PEER_NEXT_NEED_MORE;
    const int declared = get_be16(reader->buffer + reader->begin);
    // A bad length leaves begin where it is, so every later call returns the same result. Lengths
    // from 3 to 21 pass here, and peer_frame_verify refuses them later.
    if (declared < 3 || declared > PEER_MAX_FRAME) return PEER_NEXT_BAD_LENGTH;
    if (available < declared) return PEER_NEXT_NEED_MORE;
    *frame = reader->buffer + reader->begin;
    *length = declared;
    // The frame stays in the buffer and is handed out in place; the pointer is valid only until
    // the next peer_frame_reader_space call moves bytes or the reader is freed.
    reader->begin += declared;
    return PEER_NEXT_FRAME;
}

bool peer_frame_reader_has_frame(const peer_frame_reader_struct *reader) {
    const int available = reader->end - reader->begin;
    if (available < 2) return false;
    const int declared = get_be16(reader->buffer + reader->begin);
    // A bad length also counts as a frame, so a caller that loops on this check goes on to call
    // peer_frame_reader_next and sees the error instead of waiting for more bytes.
    return declared < 3 || declared > PEER_MAX_FRAME || available >= declared;
}

int peer_send_buffer_init(peer_send_buffer_struct *out, int capacity) {
    out->buffer = static_cast<uint8_t *>(std::malloc(capacity));
    out->capacity = capacity;
    out->begin = out->end = 0;
    return out->buffer ? KI_SUCCESS : KI_ERROR;
}

void peer_send_buffer_free(peer_send_buffer_struct *out) {
    std::free(out->buffer);
    out->buffer = nullptr;
}

uint8_t *peer_send_buffer_reserve(peer_send_buffer_struct *out, int length) {
    if (out->begin == out->end) out->begin = out->end = 0;
    if (out->capacity - out->end < length) {
        // Compacting helps only when bytes have already been sent from the front and the free
        // total is enough. With capacity 4096, begin 1000, end 4000 and length 500, the tail of 96
        // is too small, but 1096 bytes are free, so 3000 bytes move and the slot starts at 3000.
        if (out->begin == 0 || out->capacity - (out->end - out->begin) < length) return nullptr;
        std::memmove(out->buffer, out->buffer + out->begin, out->end - out->begin);
        out->end -= out->begin;
        out->begin = 0;
    }
    uint8_t *at = out->buffer + out->end;
    out->end += length;
    return at;
}

// unused must not exceed the length of the last reservation, and no reservation may follow before
// the trim.
void peer_send_buffer_trim(peer_send_buffer_struct *out, int unused) { out->end -= unused; }

int peer_send_buffer_pending(const peer_send_buffer_struct *out) { return out->end - out->begin; }

int peer_send_buffer_room(const peer_send_buffer_struct *out) {
    // The room includes free space in front of begin, which reserve can win back by compacting.
    return out->capacity - (out->end - out->begin);
}

int peer_send_buffer_flush(peer_send_buffer_struct *out, int fd) {
    while (out->begin < out->end) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // signal.
        ssize_t sent = send(fd, out->buffer + out->begin, out->end - out->begin, MSG_NOSIGNAL);
        if (sent > 0) {
            out->begin += static_cast<int>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Bytes already sent stay consumed through begin, so the next flush resumes where this
            // one stopped.
            return KI_INCOMPLETE;
        } else {
            // A send that returns 0 also ends up here and counts as a lost connection.
            return KI_DISCONNECT;
        }
    }
    out->begin = out->end = 0;
    return KI_SUCCESS;
}
