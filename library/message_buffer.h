// Buffer operations of a message type with a fixed data area, a data pointer and a length: the
// gateway's message_struct and the agent's (a longer header, a different area) share them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "queue.h"

namespace message_buffer {

// Bytes free after the data, keeping the one byte of the area that always stays free.
template <typename M>
inline int free_after(const M *m) {
    return static_cast<int>(m->capacity) - 1 - static_cast<int>(m->data - m->buffer) - m->buffer_length;
}

template <typename M>
M *create(uint16_t length, uint16_t tag) {
    if (length > sizeof(M::data_area))
        return nullptr;
    auto *m = static_cast<M *>(calloc(1, sizeof(M)));
    if (m == nullptr)
        return nullptr;
    m->tag = tag;
    m->buffer_length = length;
    m->extra_info = -1;
    m->capacity = sizeof(M::data_area);
    m->buffer = m->data_area;
    m->data = m->data_area;
    return m;
}

template <typename M>
M *copy(const M *message) {
    if (message->capacity > sizeof(M::data_area))
        return nullptr;
    auto *duplicate = static_cast<M *>(malloc(sizeof(M)));
    if (duplicate == nullptr)
        return nullptr;
    memcpy(duplicate, message, sizeof(M));
    duplicate->buffer = duplicate->data_area;
    duplicate->data = duplicate->data_area + (message->data - message->buffer);
    return duplicate;
}

template <typename M>
M *ltrim(M *message, uint16_t n) {
    if (n > message->buffer_length)
        return nullptr;
    message->buffer_length = static_cast<uint16_t>(message->buffer_length - n);
    message->data = message->buffer_length == 0 ? message->buffer : message->data + n;
    return message;
}

template <typename M>
M *rtrim(M *message, uint16_t n) {
    if (n > message->buffer_length)
        return nullptr;
    message->buffer_length = static_cast<uint16_t>(message->buffer_length - n);
    if (message->buffer_length == 0)
        message->data = message->buffer;
    return message;
}

template <typename M>
M *lalloc(M *message, uint16_t n) {
    if (static_cast<int>(n) > free_after(message))
        return nullptr;
    memmove(message->data + n, message->data, message->buffer_length);
    message->buffer_length = static_cast<uint16_t>(message->buffer_length + n);
    return message;
}

template <typename M>
void destroy_element(void *element) {
    free(static_cast<M *>(element));
}

template <typename M>
void destroy_queues(queue_struct **queues, int n) {
    for (int i = 0; i < n; ++i) {
        queue_destroy_with_elements(queues[i], destroy_element<M>);
        queues[i] = nullptr;
    }
}

}  // namespace message_buffer
