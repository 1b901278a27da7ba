// The agent's message buffer, the clean-up of private queues of messages and the arrival stamp.
#include "agent_message.h"

#include <cstdlib>
#include <cstring>

#include "logger.h"
#include "logger_internal.h"
#include "message_buffer.h"

// Forwards creation, copying, ltrim, rtrim and lalloc of message_struct buffers to message_buffer,
// and releases a message with free. Queue clean-up passes message_buffer's message_struct destroy
// routine for each element, one queue or an array of n queues. logger_object_store_arrival_data
// stamps a message's arrival tick, optional micro stamp and value, and returns the value
// unchanged.
message_struct *message_create(uint16_t length, uint16_t tag) { return message_buffer::create<message_struct>(length, tag); }

void message_destroy(message_struct *message) { free(message); }

message_struct *message_copy(const message_struct *message) { return message_buffer::copy(message); }

message_struct *message_ltrim(message_struct *message, uint16_t n) { return message_buffer::ltrim(message, n); }

message_struct *message_rtrim(message_struct *message, uint16_t n) { return message_buffer::rtrim(message, n); }

message_struct *message_lalloc(message_struct *message, uint16_t n) { return message_buffer::lalloc(message, n); }

void message_queue_destroy(queue_struct *queue) {
    queue_destroy_with_elements(queue, message_buffer::destroy_element<message_struct>);
}

void multiple_message_queues_destroy(queue_struct **queues, int n) {
    message_buffer::destroy_queues<message_struct>(queues, n);
}

int sort(const void *a, const void *b) {
    const int32_t x = *static_cast<const int32_t *>(a);
    const int32_t y = *static_cast<const int32_t *>(b);
    // Compares instead of subtracting, so that x = INT32_MIN and y = 1 yields -1 instead of
    // overflowing.
    return x < y ? -1 : (x > y ? 1 : 0);
}

uint32_t logger_object_store_arrival_data(logger_object_struct *logger, message_struct *message,
                                          uint32_t value) {
    // A null message stores nothing, but the caller still gets value back.
    if (message == nullptr) {
        return value;
    }
    const logging_info_struct *info = logger != nullptr ? logger->logging_info : nullptr;
    // Uses the logger's clock when both logger and logging_info exist, and otherwise
    // ki_get_tick_count.
    message->arrival_tick = info != nullptr ? info->clock.tick() : ki_get_tick_count();
    // Only a micro_flag of exactly 1 writes arrival_stamp; otherwise the field keeps its earlier
    // contents.
    if (info != nullptr && info->micro_flag == 1) {
        info->clock.micro_stamp(&message->arrival_stamp);
    }
    message->arrival_value = value;
    return value;
}
