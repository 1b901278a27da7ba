// The agent's message buffer, the clean-up of private queues of messages and the arrival stamp.
#include "agent_message.h"

#include <cstdlib>
#include <cstring>

#include "logger.h"
#include "logger_internal.h"

namespace {

inline int free_space(const message_struct *m) {
    return static_cast<int>(m->capacity) - 1 - static_cast<int>(m->data - m->buffer) - m->buffer_length;
}

void destroy_element(void *element) {
    message_destroy(static_cast<message_struct *>(element));
}

}  // namespace

message_struct *message_create(uint16_t length, uint16_t tag) {
    if (length > AGENT_MESSAGE_DATA_AREA_SIZE) {
        return nullptr;
    }
    auto *m = static_cast<message_struct *>(calloc(1, sizeof(message_struct)));
    if (m == nullptr) {
        return nullptr;
    }
    m->tag = tag;
    m->buffer_length = length;
    m->extra_info = -1;
    m->capacity = AGENT_MESSAGE_DATA_AREA_SIZE;
    m->buffer = m->data_area;
    m->data = m->data_area;
    return m;
}

void message_destroy(message_struct *message) {
    free(message);
}

message_struct *message_copy(const message_struct *message) {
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
    if (static_cast<int>(n) > free_space(message)) {
        return nullptr;
    }
    memmove(message->data + n, message->data, message->buffer_length);
    message->buffer_length = static_cast<uint16_t>(message->buffer_length + n);
    return message;
}

void message_queue_destroy(queue_struct *queue) {
    queue_destroy_with_elements(queue, destroy_element);
}

void multiple_message_queues_destroy(queue_struct **queues, int n) {
    for (int i = 0; i < n; ++i) {
        message_queue_destroy(queues[i]);
        queues[i] = nullptr;
    }
}

int sort(const void *a, const void *b) {
    const int32_t x = *static_cast<const int32_t *>(a);
    const int32_t y = *static_cast<const int32_t *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

uint32_t logger_object_store_arrival_data(logger_object_struct *logger, message_struct *message,
                                          uint32_t value) {
    if (message == nullptr) {
        return value;
    }
    const logging_info_struct *info = logger != nullptr ? logger->logging_info : nullptr;
    message->arrival_tick = info != nullptr ? info->clock.tick() : ki_get_tick_count();
    if (info != nullptr && info->micro_flag == 1) {
        info->clock.micro_stamp(&message->arrival_stamp);
    }
    message->arrival_value = value;
    return value;
}
