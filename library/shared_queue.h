// Thread-safe queue between threads: a critical section, a semaphore posted once per insert
// call and the tick at which the queue last turned non-empty (read by the queue watchdog).
#pragma once

#include <atomic>
#include <cstdint>

#include "ki_portable.h"
#include "queue.h"

struct shared_queue_struct {
    ki_sync_info_struct *sync;  // kind 3, maximum count 1
    std::atomic<uint32_t> insertion_tick;
    queue_struct *queue;
    int type;  // 0, the only type
};

constexpr int SHARED_QUEUE_MAXIMUM_WAIT_OBJECTS = 64;

shared_queue_struct *shared_queue_create(int type);
void shared_queue_destroy(shared_queue_struct *shared);

int shared_queue_insert(shared_queue_struct *shared, queue_struct *batch);
int shared_queue_insert_with_sempost(shared_queue_struct *shared, queue_struct *batch,
                                     ki_sync_info_struct *common_semaphore);
int shared_queue_insert_with_pipe(shared_queue_struct *shared, queue_struct *batch, int pipe_write_descriptor);
int shared_queue_insert_single_element(shared_queue_struct *shared, void *element);
int shared_queue_insert_single_element_with_sempost(shared_queue_struct *shared, void *element,
                                                    ki_sync_info_struct *common_semaphore);
int shared_queue_insert_single_element_with_pipe(shared_queue_struct *shared, void *element,
                                                 int pipe_write_descriptor);

int shared_queue_retrieve_elements(shared_queue_struct *shared, queue_struct *batch);
int shared_queue_get_elements_from_network_event_queue(shared_queue_struct *shared, queue_struct *batch);
int shared_queue_get_elements_from_single_queue(shared_queue_struct *shared, queue_struct *batch, int timeout);
int shared_queue_get_elements_from_multiple_queues_with_semwait(shared_queue_struct **shared, int n,
                                                                 queue_struct **batches, int timeout,
                                                                 ki_sync_info_struct *common_semaphore);
int shared_queue_get_elements_from_multiple_queues(shared_queue_struct **shared, int n, queue_struct **batches,
                                                   int timeout);

uint32_t shared_queue_get_insertion_time(shared_queue_struct *shared);

// The millisecond tick a queue watchdog measures by: ki_get_tick_count when read is null, or a
// clock of the caller's (a test's).
struct shared_queue_clock {
    uint32_t (*read)(void *context);
    void *context;
};
constexpr shared_queue_clock SHARED_QUEUE_TICK_CLOCK{nullptr, nullptr};

// How long the oldest element has waited, in ms, with its insertion tick; false when the queue
// holds nothing. The clock is read after the insertion tick, so an element inserted while a
// watchdog scans is young, never 2^32 ms old; a tick still ahead of the reading counts as 0.
bool shared_queue_get_waiting_time(shared_queue_struct *shared, const shared_queue_clock &clock,
                                   uint32_t *inserted, uint32_t *waited);
int shared_queue_get_type(shared_queue_struct *shared);
ki_sync_info_struct *shared_queue_get_sync_object(shared_queue_struct *shared);
uint32_t shared_queue_getcount(shared_queue_struct *shared);
// Calls visit for the elements from position from on, oldest first, under the queue's lock, and
// gives the count they end at (from when the lock fails). A single consumer that has not taken
// since can pass the last count again and sees only what was inserted meanwhile.
uint32_t shared_queue_visit(shared_queue_struct *shared, uint32_t from, void (*visit)(const void *element, void *context),
                            void *context);
