// Network header: length, sequence number and the MD5 digest of the message behind it.
#include "network_header.h"

#include "byte_order.h"
#include "ki_status.h"
#include "md5.h"
#include "message.h"

// The digest covers only the bytes behind the 22-byte header. A frame of exactly 22 bytes gets the
// digest of an empty body. A length under 22 is refused before the frame is touched.
int network_header_apply_checksum(uint8_t *frame, int length) {
    const int body = length - NETWORK_HEADER_SIZE;
    if (body < 0) {
        return KI_ERROR;
    }
    int rc = MD5_apply(frame + NETWORK_HEADER_SIZE, body, frame + NETWORK_HEADER_CHECKSUM_OFFSET, MD5_MODE_WRITE);
    return rc == MD5_WRITTEN ? KI_SUCCESS : KI_ERROR;
}

// Length is stored in a 16-bit field, so anything above 0xFFFF is refused. The digest is written
// before the sequence and length fields. That order does not matter, because those fields lie
// outside the digested bytes.
int network_header_apply(uint8_t *frame, int length, uint32_t sequence_number) {
    if (length > 0xFFFF || network_header_apply_checksum(frame, length) != KI_SUCCESS) {
        return KI_ERROR;
    }
    put_be32(frame + NETWORK_HEADER_SEQUENCE_OFFSET, sequence_number);
    put_be16(frame + NETWORK_HEADER_LENGTH_OFFSET, static_cast<uint16_t>(length));
    return KI_SUCCESS;
}

bool network_header_checksum_ok(const uint8_t *frame, int length) {
    const int body = length - NETWORK_HEADER_SIZE;
    if (body < 0) {
        return false;
    }
    // The stored digest is copied into a local array. MD5_apply in compare mode then checks the
    // freshly computed digest of the body against it, answering MD5_EQUAL on a match.
    uint8_t expected[NETWORK_HEADER_CHECKSUM_SIZE];
    for (int i = 0; i < NETWORK_HEADER_CHECKSUM_SIZE; ++i) {
        expected[i] = frame[NETWORK_HEADER_CHECKSUM_OFFSET + i];
    }
    return MD5_apply(frame + NETWORK_HEADER_SIZE, body, expected, MD5_MODE_COMPARE) == MD5_EQUAL;
}

uint16_t network_header_get_length(const uint8_t *frame) { return get_be16(frame + NETWORK_HEADER_LENGTH_OFFSET); }

uint32_t network_header_get_sequence(const uint8_t *frame) {
    return get_be32(frame + NETWORK_HEADER_SEQUENCE_OFFSET);
}

void network_header_set_length(uint8_t *frame, uint16_t length) {
    put_be16(frame + NETWORK_HEADER_LENGTH_OFFSET, length);
}

void network_header_set_sequence(uint8_t *frame, uint32_t sequence_number) {
    put_be32(frame + NETWORK_HEADER_SEQUENCE_OFFSET, sequence_number);
}

message_struct *network_header_open(message_struct *message) {
    // When at least 22 bytes of room already lie before data, the data start is simply moved back.
    // For example, 30 spare bytes means message_lexpand. With less room, message_lalloc is used
    // instead.
    if (message->data - message->buffer >= NETWORK_HEADER_SIZE) {
        return message_lexpand(message, NETWORK_HEADER_SIZE);
    }
    return message_lalloc(message, NETWORK_HEADER_SIZE);
}

// A zero length counts as blank, because the loop never finds a byte that is not a space.
bool network_frame_is_blank(const uint8_t *frame, int length) {
    for (int i = 0; i < length; ++i) {
        if (frame[i] != ' ') {
            return false;
        }
    }
    return true;
}
