// The gateway's message buffer and the clean-up of private queues of messages.
#include "message.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "message_buffer.h"

using message_buffer::free_after;

message_struct *message_create(uint16_t length, uint16_t tag) { return message_buffer::create<message_struct>(length, tag); }

// create allocates with calloc, so free releases the whole message, header and area together.
void message_destroy(message_struct *message) { free(message); }

// The copy's buffer and data pointers are moved into the copy's own area. The data keeps the same
// offset it had in the original.
message_struct *message_copy(const message_struct *message) { return message_buffer::copy(message); }

message_struct *message_ltrim(message_struct *message, uint16_t n) { return message_buffer::ltrim(message, n); }

message_struct *message_rtrim(message_struct *message, uint16_t n) { return message_buffer::rtrim(message, n); }

message_struct *message_lalloc(message_struct *message, uint16_t n) { return message_buffer::lalloc(message, n); }

message_struct *message_ralloc(message_struct *message, uint16_t n) {
    // Room at the end by moving the data towards the front of the area.
    const int front = static_cast<int>(message->data - message->buffer);
    // The request may use the free bytes after the data plus the bytes before it. Example:
    // capacity 2048, data at offset 100, length 1900, free after 47. A request of 60 passes (60 ≤
    // 147), shifts the data 13 bytes forward to offset 87, and leaves 0 bytes free after.
    if (static_cast<int>(n) > free_after(message) + front) {
        return nullptr;
    }
    const int shift = static_cast<int>(n) > free_after(message) ? static_cast<int>(n) - free_after(message) : 0;
    if (shift > 0) {
        memmove(message->data - shift, message->data, message->buffer_length);
        message->data -= shift;
    }
    message->buffer_length = static_cast<uint16_t>(message->buffer_length + n);
    return message;
}

message_struct *message_lexpand(message_struct *message, uint16_t n) {
    // Only room already in front of the data can be taken back. Those bytes keep whatever the area
    // held there, such as a header stripped earlier by ltrim.
    if (n > message->data - message->buffer) {
        return nullptr;
    }
    message->data -= n;
    message->buffer_length = static_cast<uint16_t>(message->buffer_length + n);
    return message;
}

message_struct *message_rexpand(message_struct *message, uint16_t n) {
    // Unlike ralloc, the data is never moved here, so only the room after it counts.
    if (static_cast<int>(n) > free_after(message)) {
        return nullptr;
    }
    message->buffer_length = static_cast<uint16_t>(message->buffer_length + n);
    return message;
}

void message_queue_destroy(queue_struct *queue) {
    // Each queued message is freed before the queue itself.
    queue_destroy_with_elements(queue, message_buffer::destroy_element<message_struct>);
}

void multiple_message_queues_destroy(queue_struct **queues, int n) {
    // Each slot is set to null after its queue is freed.
    message_buffer::destroy_queues<message_struct>(queues, n);
}
