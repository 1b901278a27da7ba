// Per-slot count of the responses waiting for the FIX send thread.
#include "fix_network_handle/fix_waiting_responses.h"

#include "message.h"

const size_t FixWaitingResponses::RESPONSE_COST = sizeof(message_struct);

void FixWaitingResponses::add(uint16_t slot, int32_t handle) {
    // A slot at or beyond the size given to resize is ignored, and bytes reports 0 for it.
    if (slot >= slots_.size()) return;
    slot_count &s = slots_[slot];
    if (s.handle != handle) {
        // Example: the slot holds handle 7 with 3 counted. An add for 9 resets it to handle 9 with
        // 1; an add for 5 is dropped while any of 7's are still counted.
        if (s.responses != 0 && handle < s.handle) return;
        s.handle = handle;
        s.responses = 0;
    }
    ++s.responses;
}

void FixWaitingResponses::take(uint16_t slot, int32_t handle) {
    if (slot >= slots_.size()) return;
    slot_count &s = slots_[slot];
    // A take for a handle that does not hold the slot, or with nothing counted, changes nothing,
    // so the count never underflows.
    if (s.handle == handle && s.responses > 0) --s.responses;
}

size_t FixWaitingResponses::bytes(uint16_t slot, int32_t handle) const {
    if (slot >= slots_.size() || slots_[slot].handle != handle) return 0;
    return slots_[slot].responses * RESPONSE_COST;
}
