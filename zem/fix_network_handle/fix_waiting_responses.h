// What each FIX client slot has waiting for the FIX send thread: the exchange responses for its
// client in the thread's batch or still in its queue. They are counted for the client that holds
// the slot (its network handle), so that a new client starts at none and what is left of an old
// client's backlog is never charged to it. The FIX send thread's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class FixWaitingResponses {
  public:
    // What one waiting response holds of the gateway's memory: a whole message.
    static const size_t RESPONSE_COST;

    void resize(uint16_t slots) { slots_.assign(slots, slot_count()); }
    uint16_t slots() const { return static_cast<uint16_t>(slots_.size()); }
    // A response for the client of handle queued. Handles grow: a newer client, or any once the
    // slot has nothing counted, takes the slot's count over; an older one's is not counted. When
    // the handle counter wraps (after 2^31 log-ons) a new client's handle is smaller: its
    // responses go uncounted until the old client's have been taken, so it is charged less,
    // never more.
    void add(uint16_t slot, int32_t handle);
    // A response taken to be handed on.
    void take(uint16_t slot, int32_t handle);
    // Bytes of memory that the client of handle has waiting.
    size_t bytes(uint16_t slot, int32_t handle) const;

  private:
    struct slot_count {
        int32_t handle = -1;
        uint32_t responses = 0;
    };
    std::vector<slot_count> slots_;
};
