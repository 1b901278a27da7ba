// A thread's private growable circular queue of pointers; never locked, never owns its elements.
#pragma once

#include <cstdint>

struct queue_struct {
    uint32_t count;
    int head;  // slot of the oldest element, -1 when empty
    int tail;  // slot of the newest element, -1 when empty
    void **items;
    uint32_t capacity;
    float growth_factor;
};

constexpr uint32_t QUEUE_INITIAL_CAPACITY = 10000;
constexpr uint32_t QUEUE_MAXIMUM_CAPACITY = 0x3FFFFFFE;

queue_struct *queue_create();
void queue_destroy(queue_struct *queue);
int queue_append(queue_struct *queue, void *element);
int queue_prepend(queue_struct *queue, void *element);
void *queue_getnext(queue_struct *queue);
void *queue_getlast(queue_struct *queue);
void *queue_read_at(queue_struct *queue, uint32_t i);
inline uint32_t queue_getcount(const queue_struct *queue) { return queue->count; }

// Destroys every element with the given function, then the queue (null queue allowed).
void queue_destroy_with_elements(queue_struct *queue, void (*destroy_element)(void *));
