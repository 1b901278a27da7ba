// How a module reports an event to the console: a VESK_MESSAGE with a reason code, the user id
// it concerns (-1: none, 0: a connection without a user yet) and extra information (-1: none),
// appended to the module's outgoing batch and inserted into queue 19 with shared_queue_insert
// (which wakes the interface thread through the queue's own semaphore).
#pragma once

#include <cstdint>

#include "common/message_tags.h"
#include "message.h"

constexpr int32_t VESK_EVENT_NO_USER = -1;
constexpr int32_t VESK_EVENT_NO_EXTRA_INFO = -1;

// A data-less VESK_MESSAGE carrying the event; null when no message can be made.
inline message_struct *vesk_event_create(uint16_t reason_code, int32_t user_id, int32_t extra_info) {
    message_struct *event = message_create(0, VESK_MESSAGE);
    if (event == nullptr) return nullptr;
    event->reason_code = reason_code;
    event->user_id = user_id;
    event->extra_info = extra_info;
    return event;
}
