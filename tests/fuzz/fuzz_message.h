// Messages for the fuzz targets: the input copied into a fresh message whose data area past
// the input is poisoned under AddressSanitizer, so reading beyond the bytes present trips it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_require.h"
#include "message.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define FUZZ_POISON(address, size) ASAN_POISON_MEMORY_REGION((address), (size))
#define FUZZ_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION((address), (size))
#endif
#endif
#ifndef FUZZ_POISON
#define FUZZ_POISON(address, size) ((void)(address), (void)(size))
#define FUZZ_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

// size must not exceed MESSAGE_DATA_AREA_SIZE; null when no message can be made.
inline message_struct *fuzz_message_from(const uint8_t *data, size_t size, uint16_t tag = NORMAL_MESSAGE) {
    message_struct *message = message_create(static_cast<uint16_t>(size), tag);
    if (message == nullptr) return nullptr;
    if (size > 0) std::memcpy(message->data, data, size);
    FUZZ_POISON(message->data_area + size, MESSAGE_DATA_AREA_SIZE - size);
    return message;
}

inline void fuzz_message_destroy(message_struct *message) {
    FUZZ_UNPOISON(message->data_area, MESSAGE_DATA_AREA_SIZE);
    message_destroy(message);
}
