// Fuzz target of the client receive validator on one frame. The first input byte picks the user
// id width and whether the frame is taken as received, with a correct network header written
// over its first 22 bytes, or with a correct message length field as well (so every path is
// reached). The bytes past the frame are poisoned under AddressSanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_message.h"
#include "ki_status.h"
#include "common/message_tags.h"
#include "message.h"
#include "message_validators/message_validator.h"
#include "message_validators/network_header.h"
#include "message_validators/tws_validator.h"

namespace {

void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t form = data[0];
    const uint16_t user_id_size = (form & 4) != 0 ? 2 : 4;
    const bool fix_length = (form & 2) != 0;
    const bool fix_header = (form & 1) != 0 || fix_length;
    ++data;
    --size;
    if (size > MESSAGE_DATA_AREA_SIZE) size = MESSAGE_DATA_AREA_SIZE;
    const tws_message_layout_struct layout = tws_message_layout(user_id_size);
    const size_t minimum = NETWORK_HEADER_SIZE + layout.header_size;

    message_struct *message = fuzz_message_from(data, size);
    if (message == nullptr) return 0;
    bool length_fixed = false;
    if (fix_length && size >= minimum) {
        put_be16(message->data + NETWORK_HEADER_SIZE + layout.message_length_offset,
                 static_cast<uint16_t>(size - NETWORK_HEADER_SIZE));
        length_fixed = true;
    }
    const bool headed = fix_header && size >= NETWORK_HEADER_SIZE &&
                        network_header_apply(message->data, static_cast<int>(size), form) == KI_SUCCESS;

    fuzz_require(tws_receive_validate_message(message, user_id_size, nullptr) == KI_SUCCESS);
    if (message->tag == NORMAL_MESSAGE) {
        // Accepted: header gone, and the message length field names exactly what is left.
        fuzz_require(size >= minimum);
        fuzz_require(message->buffer_length == size - NETWORK_HEADER_SIZE);
        fuzz_require(get_be16(message->data + layout.message_length_offset) == message->buffer_length);
        if (headed) fuzz_require(message->client_sequence_number == form);
    } else {
        fuzz_require(message->tag == CLIENT_VALIDATION_FAILURE);
        fuzz_require(!(headed && length_fixed));
    }
    fuzz_message_destroy(message);
    return 0;
}
