// Private circular queue of pointers, grown by doubling; used as a thread's batch.
#include "queue.h"

#include <cstdlib>
#include <cstring>

#include "ki_status.h"

namespace {

int queue_grow(queue_struct *queue) {
    // The new capacity is the old one plus capacity × growth_factor, truncated. With the factor
    // 1.0 from queue_create, 8 becomes 16. A result that exceeds the limit, or that adds nothing,
    // is refused.
    uint64_t grown = static_cast<uint64_t>(queue->capacity) +
                     static_cast<uint64_t>(static_cast<float>(queue->capacity) * queue->growth_factor);
    if (grown > QUEUE_MAXIMUM_CAPACITY || grown <= queue->capacity) {
        return KI_ERROR;
    }
    auto *items = static_cast<void **>(realloc(queue->items, grown * sizeof(void *)));
    // On a failed realloc the old array and every index are unchanged, so the append or prepend
    // fails with the queue intact.
    if (items == nullptr) {
        return KI_ERROR;
    }
    const uint32_t old_capacity = queue->capacity;
    queue->items = items;
    queue->capacity = static_cast<uint32_t>(grown);
    // A wrapped run from the head to the old end moves to the end of the new array.
    if (queue->count > 0 && queue->tail < queue->head) {
        const uint32_t run = old_capacity - static_cast<uint32_t>(queue->head);
        const uint32_t new_head = queue->capacity - run;
        memmove(items + new_head, items + queue->head, run * sizeof(void *));
        queue->head = static_cast<int>(new_head);
    }
    return KI_SUCCESS;
}

}  // namespace

queue_struct *queue_create() {
    auto *queue = static_cast<queue_struct *>(malloc(sizeof(queue_struct)));
    if (queue == nullptr) {
        return nullptr;
    }
    queue->items = static_cast<void **>(malloc(QUEUE_INITIAL_CAPACITY * sizeof(void *)));
    if (queue->items == nullptr) {
        free(queue);
        return nullptr;
    }
    queue->count = 0;
    // Head and tail are -1 only while the queue is empty.
    queue->head = -1;
    queue->tail = -1;
    queue->capacity = QUEUE_INITIAL_CAPACITY;
    queue->growth_factor = 1.0f;
    return queue;
}

void queue_destroy(queue_struct *queue) {
    if (queue == nullptr) {
        return;
    }
    free(queue->items);
    free(queue);
}

int queue_append(queue_struct *queue, void *element) {
    // A full queue grows before the slot is chosen, so the modulo below uses the new capacity.
    if (queue->count >= queue->capacity && queue_grow(queue) != KI_SUCCESS) {
        return KI_ERROR;
    }
    // An empty queue restarts at slot 0 whether it is appended to or prepended to.
    if (queue->count == 0) {
        queue->head = 0;
        queue->tail = 0;
    } else {
        queue->tail = static_cast<int>((static_cast<uint32_t>(queue->tail) + 1) % queue->capacity);
    }
    queue->items[queue->tail] = element;
    queue->count += 1;
    return KI_SUCCESS;
}

int queue_prepend(queue_struct *queue, void *element) {
    if (queue->count >= queue->capacity && queue_grow(queue) != KI_SUCCESS) {
        return KI_ERROR;
    }
    if (queue->count == 0) {
        queue->head = 0;
        queue->tail = 0;
    } else {
        // Head steps backwards, wrapping from slot 0 to the last slot.
        queue->head = queue->head == 0 ? static_cast<int>(queue->capacity) - 1 : queue->head - 1;
    }
    queue->items[queue->head] = element;
    queue->count += 1;
    return KI_SUCCESS;
}

void *queue_getnext(queue_struct *queue) {
    // An empty queue gives null, which cannot be told apart from a stored null element.
    if (queue->count == 0) {
        return nullptr;
    }
    void *element = queue->items[queue->head];
    queue->count -= 1;
    if (queue->count == 0) {
        queue->head = -1;
        queue->tail = -1;
    } else {
        queue->head = static_cast<int>((static_cast<uint32_t>(queue->head) + 1) % queue->capacity);
    }
    return element;
}

void *queue_getlast(queue_struct *queue) {
    if (queue->count == 0) {
        return nullptr;
    }
    void *element = queue->items[queue->tail];
    queue->count -= 1;
    if (queue->count == 0) {
        queue->head = -1;
        queue->tail = -1;
    } else {
        queue->tail = queue->tail == 0 ? static_cast<int>(queue->capacity) - 1 : queue->tail - 1;
    }
    return element;
}

// Here i counts from the head, so 0 is the element queue_getnext would return next. Nothing is
// removed.
void *queue_read_at(queue_struct *queue, uint32_t i) {
    if (i >= queue->count) {
        return nullptr;
    }
    return queue->items[(static_cast<uint32_t>(queue->head) + i) % queue->capacity];
}

void queue_destroy_with_elements(queue_struct *queue, void (*destroy_element)(void *)) {
    if (queue == nullptr) {
        return;
    }
    // The queue's elements are owned by the queue here. Each one taken is passed to
    // destroy_element, until queue_getnext gives null.
    while (void *element = queue_getnext(queue)) {
        destroy_element(element);
    }
    queue_destroy(queue);
}
