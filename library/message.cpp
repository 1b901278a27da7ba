// The gateway's message buffer and the clean-up of private queues of messages.
#include "message.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes free after the data, keeping the one byte of the area that always stays free.
inline int free_after(const message_struct *m) {
    return static_cast<int>(m->capacity) - 1 - static_cast<int>(m->data - m->buffer) - m->buffer_length;
}

void destroy_element(void *element) { message_destroy(static_cast<message_struct *>(element)); }

}  // namespace

message_struct *message_create(uint16_t length, uint16_t tag) {
    if (length > MESSAGE_DATA_AREA_SIZE) {
        return nullptr;
    }
    auto *m = static_cast<message_struct *>(calloc(1, sizeof(message_struct)));
    if (m == nullptr) {
        return nullptr;
    }
    m->tag = tag;
    m->buffer_length = length;
    m->extra_info = -1;
    m->capacity = MESSAGE_DATA_AREA_SIZE;
    m->buffer = m->data_area;
    m->data = m->data_area;
    return m;
}

void message_destroy(message_struct *message) { free(message); }

message_struct *message_copy(const message_struct *message) {
    if (message->capacity > MESSAGE_DATA_AREA_SIZE) {
        return nullptr;
    }
    auto *copy = static_cast<message_struct *>(malloc(sizeof(message_struct)));
    if (copy == nullptr) {
        return nullptr;
    }
    memcpy(copy, message, sizeof(message_struct));
    copy->buffer = copy->data_area;
    copy->data = copy->data_area + (message->data - message->buffer);
    return copy;
}

message_struct *message_ltrim(message_struct *message, uint16_t n) {
    if (n > message->buffer_length) {
        return nullptr;
    }
    message->buffer_length = static_cast<uint16_t>(message->buffer_length - n);
    message->data = message->buffer_length == 0 ? message->buffer : message->data + n;
    return message;
}

message_struct *message_rtrim(message_struct *message, uint16_t n) {
    if (n > message->buffer_length) {
        return nullptr;
    }
    message->buffer_length = static_cast<uint16_t>(message->buffer_length - n);
    if (message->buffer_length == 0) {
        message->data = message->buffer;
    }
    return message;
}

message_struct *message_lalloc(message_struct *message, uint16_t n) {
    if (static_cast<int>(n) > free_after(message)) {
        return nullptr;
    }
    memmove(message->data + n, message->data, message->buffer_length);
    message->buffer_length = static_cast<uint16_t>(message->buffer_length + n);
    return message;
}

message_struct *message_ralloc(message_struct *message, uint16_t n) {
    // Room at the end by moving the data towards the front of the area.
    const int front = static_cast<int>(message->data - message->buffer);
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
    if (n > message->data - message->buffer) {
        return nullptr;
    }
    message->data -= n;
    message->buffer_length = static_cast<uint16_t>(message->buffer_length + n);
    return message;
}

message_struct *message_rexpand(message_struct *message, uint16_t n) {
    if (static_cast<int>(n) > free_after(message)) {
        return nullptr;
    }
    message->buffer_length = static_cast<uint16_t>(message->buffer_length + n);
    return message;
}

void message_queue_destroy(queue_struct *queue) { queue_destroy_with_elements(queue, destroy_element); }

void multiple_message_queues_destroy(queue_struct **queues, int n) {
    for (int i = 0; i < n; ++i) {
        message_queue_destroy(queues[i]);
        queues[i] = nullptr;
    }
}
