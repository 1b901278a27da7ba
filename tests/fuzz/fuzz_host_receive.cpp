// Fuzz target of the host receive validator's check on one frame. The first input byte picks the
// form: as received, or with a correct network header written over the first 22 bytes (so the
// accepted path is reached too). The frame sits in a message whose bytes past the frame are
// poisoned under AddressSanitizer, so a read beyond the frame trips it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_message.h"
#include "ki_status.h"
#include "message.h"
#include "message_validators/network_header.h"
#include "message_validators/th_validator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool fix_header = (data[0] & 1) != 0;
    const uint32_t sequence = data[0];
    ++data;
    --size;
    if (size > MESSAGE_DATA_AREA_SIZE) size = MESSAGE_DATA_AREA_SIZE;

    message_struct *message = fuzz_message_from(data, size);
    if (message == nullptr) return 0;
    const bool headed = fix_header && size >= NETWORK_HEADER_SIZE &&
                        network_header_apply(message->data, static_cast<int>(size), sequence) == KI_SUCCESS;
    const int result = th_receive_validator_check(message, nullptr);
    switch (result) {
        case TH_RECEIVE_ACCEPTED:
            fuzz_require(size >= NETWORK_HEADER_SIZE);
            fuzz_require(message->buffer_length == size - NETWORK_HEADER_SIZE);
            break;
        case TH_RECEIVE_FAILED:
        case TH_RECEIVE_BLANK:
            fuzz_require(!headed);
            fuzz_require(message->buffer_length == size);
            break;
        default:
            std::abort();
    }
    if (headed) fuzz_require(message->network_sequence_number == static_cast<int32_t>(sequence));
    fuzz_message_destroy(message);
    return 0;
}
