// Shared queue between threads: whole batches move under one lock and one semaphore post.
#include "shared_queue.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace {

// Linux reports a semaphore at its maximum as EOVERFLOW; both count as a successful post.
bool post_ok(int status) { return status == KI_SUCCESS || errno == ERANGE || errno == EOVERFLOW; }

// none posts only the queue's own semaphore; semaphore also posts a common semaphore that a
// consumer of several queues waits on first; pipe writes one byte, but only when the insert made
// an empty queue non-empty.
enum class insert_wakeup { none, semaphore, pipe };

bool can_post(const ki_sync_info_struct *object) { return object != nullptr && (object->flags & KI_SEMAPHORE) != 0; }

// Posts and the pipe byte come after the lock is left, so a woken consumer never finds the
// producer still holding it. A common semaphore that cannot be posted at all is known before
// anything moves; the insert is then undone under the lock.
int wake_consumer(shared_queue_struct *shared, insert_wakeup wakeup, ki_sync_info_struct *common,
                  int pipe_descriptor, bool was_empty) {
    // The common semaphore is posted only after the queue's own post succeeded, so a consumer
    // woken through the common one finds this queue signalled too.
    bool posted = post_ok(ki_sync_info_release_semaphore(shared->sync, 1));
    if (posted && wakeup == insert_wakeup::semaphore) {
        posted = post_ok(ki_sync_info_release_semaphore(common, 1));
    }
    // One byte per empty-to-non-empty change suffices because a successful retrieval empties the
    // queue; a failed write never fails the insert.
    if (wakeup == insert_wakeup::pipe && was_empty) {
        const char byte = 'c';
        ssize_t ignored = write(pipe_descriptor, &byte, 1);
        (void)ignored;
    }
    return posted ? KI_SUCCESS : KI_ERROR;
}

// A post failed after the lock was left. If the inserted run [first .. last] of n elements is
// still the tail of the queue, it goes back to the front of the batch (or is dropped from the
// queue for a single element, batch null) and the insert fails as a whole. Otherwise the consumer
// has taken it, or later inserts whose posts wake the consumer follow it: it is delivered.
int take_back(shared_queue_struct *shared, queue_struct *batch, void *first, void *last, uint32_t n) {
    if (ki_sync_info_enter_critical_section(shared->sync) != KI_SUCCESS) {
        return KI_ERROR;
    }
    // Positions count from the head: with 2 elements already queued and a run of n = 3, first must
    // sit at 2 and last at 4 of a count of 5.
    const uint32_t count = shared->queue->count;
    if (count < n || queue_read_at(shared->queue, count - n) != first ||
        queue_read_at(shared->queue, count - 1) != last) {
        ki_sync_info_leave_critical_section(shared->sync);
        return KI_SUCCESS;
    }
    // Each element popped from the tail goes in front of the one popped before it, so afterwards
    // the batch starts with first through last in their inserted order.
    for (uint32_t i = 0; i < n; ++i) {
        void *element = queue_getlast(shared->queue);
        if (batch != nullptr) {
            queue_prepend(batch, element);
        }
    }
    // An emptied queue gets tick 0 so the watchdog stops measuring a wait for it.
    if (shared->queue->count == 0) {
        shared->insertion_tick.store(0, std::memory_order_relaxed);
    }
    ki_sync_info_leave_critical_section(shared->sync);
    return KI_ERROR;
}

// Moves the batch into the shared queue and wakes its consumer.
int insert_batch(shared_queue_struct *shared, queue_struct *batch, insert_wakeup wakeup,
                 ki_sync_info_struct *common, int pipe_descriptor) {
    // Nothing to move: success without posting, so consumers are not woken for nothing.
    if (batch == nullptr || batch->count == 0) {
        return KI_SUCCESS;
    }
    if (ki_sync_info_enter_critical_section(shared->sync) != KI_SUCCESS) {
        return KI_ERROR;
    }
    // Set only on the empty-to-non-empty change, so the tick dates the oldest waiting element.
    const bool was_empty = shared->queue->count == 0;
    if (was_empty) {
        shared->insertion_tick.store(ki_get_tick_count(), std::memory_order_relaxed);
    }
    // first, last and n let take_back recognise this run after the lock is left.
    void *const first = queue_read_at(batch, 0);
    const uint32_t n = batch->count;
    // Elements leave the batch from its front and join the queue at its tail, keeping their order;
    // a null element ends the loop early.
    while (void *element = queue_getnext(batch)) {
        if (queue_append(shared->queue, element) != KI_SUCCESS) {
            queue_prepend(batch, element);
            ki_sync_info_leave_critical_section(shared->sync);
            return KI_ERROR;
        }
    }
    if (wakeup == insert_wakeup::semaphore && !can_post(common)) {
        // Give everything back to the caller, in order, ahead of what is left in the batch.
        post_ok(ki_sync_info_release_semaphore(shared->sync, 1));
        while (void *element = queue_getlast(shared->queue)) {
            queue_prepend(batch, element);
        }
        // The loop above ran until the queue was empty, so no element is waiting and the tick
        // returns to 0.
        shared->insertion_tick.store(0, std::memory_order_relaxed);
        ki_sync_info_leave_critical_section(shared->sync);
        return KI_ERROR;
    }
    void *const last = queue_read_at(shared->queue, shared->queue->count - 1);
    if (ki_sync_info_leave_critical_section(shared->sync) != KI_SUCCESS) {
        return KI_ERROR;
    }
    if (wake_consumer(shared, wakeup, common, pipe_descriptor, was_empty) == KI_SUCCESS) {
        return KI_SUCCESS;
    }
    // A failed post leaves the run queued without a wake-up; take_back removes it if no consumer
    // has touched it.
    return take_back(shared, batch, first, last, n);
}

int insert_single(shared_queue_struct *shared, void *element, insert_wakeup wakeup, ki_sync_info_struct *common,
                  int pipe_descriptor) {
    if (element == nullptr) {
        return KI_SUCCESS;
    }
    if (ki_sync_info_enter_critical_section(shared->sync) != KI_SUCCESS) {
        return KI_ERROR;
    }
    const bool was_empty = shared->queue->count == 0;
    // Checked before the append, so a failure here leaves the queue untouched.
    if (wakeup == insert_wakeup::semaphore && !can_post(common)) {
        post_ok(ki_sync_info_release_semaphore(shared->sync, 1));
        ki_sync_info_leave_critical_section(shared->sync);
        return KI_ERROR;
    }
    if (queue_append(shared->queue, element) != KI_SUCCESS) {
        ki_sync_info_leave_critical_section(shared->sync);
        return KI_ERROR;
    }
    // Stamped after the append succeeded, so a failed append never starts a wait for an empty
    // queue.
    if (was_empty) {
        shared->insertion_tick.store(ki_get_tick_count(), std::memory_order_relaxed);
    }
    if (ki_sync_info_leave_critical_section(shared->sync) != KI_SUCCESS) {
        return KI_ERROR;
    }
    if (wake_consumer(shared, wakeup, common, pipe_descriptor, was_empty) == KI_SUCCESS) {
        return KI_SUCCESS;
    }
    // With a null batch and n = 1, take_back drops the element only while it is still the queue's
    // tail.
    return take_back(shared, nullptr, element, element, 1);
}

// Drains the queues [from, n) whose own semaphore can be taken, first wait with `first_timeout`.
int drain_signalled(shared_queue_struct **shared, int n, queue_struct **batches, int first_timeout) {
    // Sized for the largest allowed n; both callers reject n above
    // SHARED_QUEUE_MAXIMUM_WAIT_OBJECTS before calling.
    ki_sync_info_struct *objects[SHARED_QUEUE_MAXIMUM_WAIT_OBJECTS];
    int kinds[SHARED_QUEUE_MAXIMUM_WAIT_OBJECTS];
    for (int i = 0; i < n; ++i) {
        objects[i] = shared[i]->sync;
        kinds[i] = KI_SEMAPHORE;
    }
    bool drained = false;
    int position = 0;
    int timeout = first_timeout;
    // Each pass waits only on queues after the last one drained, so each is drained at most once
    // per call, in index order: if index 1 fires first, the next wait covers queues 2 and 3.
    while (position < n) {
        int index = -1;
        int status = ki_sync_info_wait_for_multiple_objects(objects + position, kinds + position, n - position, 0,
                                                            timeout, &index);
        // Only the first wait may block; later ones poll, so the call ends as soon as no further
        // queue is signalled.
        timeout = 0;
        if (status == KI_ERROR) {
            return KI_ERROR;
        }
        // A time-out or no index ends the scan: success when something was drained, KI_QUEUE_EMPTY
        // when nothing was.
        if (status != KI_SUCCESS || index < 0) {
            return drained ? KI_SUCCESS : KI_QUEUE_EMPTY;
        }
        const int queue_index = position + index;
        if (shared_queue_retrieve_elements(shared[queue_index], batches[queue_index]) != KI_SUCCESS) {
            return KI_ERROR;
        }
        drained = true;
        position = queue_index + 1;
    }
    return KI_SUCCESS;
}

}  // namespace

shared_queue_struct *shared_queue_create(int type) {
    if (type != 0) {
        return nullptr;
    }
    // malloc runs no constructor, so the atomic is constructed in place below and every other
    // field assigned before use.
    auto *shared = static_cast<shared_queue_struct *>(malloc(sizeof(shared_queue_struct)));
    if (shared == nullptr) {
        return nullptr;
    }
    new (&shared->insertion_tick) std::atomic<uint32_t>(0);
    shared->type = type;
    shared->sync = ki_sync_info_create(KI_SEMAPHORE | KI_CRITICAL_SECTION, 1);
    shared->queue = queue_create();
    // On a partial failure the part that was created is released with the shell.
    if (shared->sync == nullptr || shared->queue == nullptr) {
        ki_sync_info_destroy(shared->sync);
        queue_destroy(shared->queue);
        free(shared);
        return nullptr;
    }
    return shared;
}

void shared_queue_destroy(shared_queue_struct *shared) {
    if (shared == nullptr) {
        return;
    }
    // Elements still queued are not freed; a caller that owns them must drain the queue first.
    queue_destroy(shared->queue);
    ki_sync_info_destroy(shared->sync);
    free(shared);
}

int shared_queue_insert(shared_queue_struct *shared, queue_struct *batch) {
    return insert_batch(shared, batch, insert_wakeup::none, nullptr, -1);
}

int shared_queue_insert_with_sempost(shared_queue_struct *shared, queue_struct *batch,
                                     ki_sync_info_struct *common_semaphore) {
    return insert_batch(shared, batch, insert_wakeup::semaphore, common_semaphore, -1);
}

int shared_queue_insert_with_pipe(shared_queue_struct *shared, queue_struct *batch, int pipe_write_descriptor) {
    return insert_batch(shared, batch, insert_wakeup::pipe, nullptr, pipe_write_descriptor);
}

int shared_queue_insert_single_element(shared_queue_struct *shared, void *element) {
    return insert_single(shared, element, insert_wakeup::none, nullptr, -1);
}

int shared_queue_insert_single_element_with_sempost(shared_queue_struct *shared, void *element,
                                                    ki_sync_info_struct *common_semaphore) {
    return insert_single(shared, element, insert_wakeup::semaphore, common_semaphore, -1);
}

int shared_queue_insert_single_element_with_pipe(shared_queue_struct *shared, void *element,
                                                 int pipe_write_descriptor) {
    return insert_single(shared, element, insert_wakeup::pipe, nullptr, pipe_write_descriptor);
}

// Moves the whole queue into batch in order without waiting, succeeding with nothing moved when
// empty; the tick is cleared first because a completed drain leaves nothing waiting.
int shared_queue_retrieve_elements(shared_queue_struct *shared, queue_struct *batch) {
    if (ki_sync_info_enter_critical_section(shared->sync) != KI_SUCCESS) {
        return KI_ERROR;
    }
    shared->insertion_tick.store(0, std::memory_order_relaxed);
    while (void *element = queue_getnext(shared->queue)) {
        // The element that batch could not take goes back to the queue front, ahead of those not
        // yet moved, and the call fails.
        if (queue_append(batch, element) != KI_SUCCESS) {
            queue_prepend(shared->queue, element);
            ki_sync_info_leave_critical_section(shared->sync);
            return KI_ERROR;
        }
    }
    return ki_sync_info_leave_critical_section(shared->sync) == KI_SUCCESS ? KI_SUCCESS : KI_ERROR;
}

int shared_queue_get_elements_from_network_event_queue(shared_queue_struct *shared, queue_struct *batch) {
    return shared_queue_retrieve_elements(shared, batch);
}

// The semaphore holds at most one post, so one wait covers several inserts, and a post left after
// an earlier retrieval yields KI_SUCCESS with nothing added.
int shared_queue_get_elements_from_single_queue(shared_queue_struct *shared, queue_struct *batch, int timeout) {
    int status = ki_sync_info_wait_for_semaphore(shared->sync, timeout);
    if (status == KI_WAIT_TIME_OUT) {
        return KI_QUEUE_EMPTY;
    }
    if (status != KI_SUCCESS) {
        return KI_ERROR;
    }
    return shared_queue_retrieve_elements(shared, batch);
}

int shared_queue_get_elements_from_multiple_queues_with_semwait(shared_queue_struct **shared, int n,
                                                                 queue_struct **batches, int timeout,
                                                                 ki_sync_info_struct *common_semaphore) {
    // Only after the common semaphore fires are the queues polled with zero wait; since posts to
    // the queues can merge, the drain can still find nothing and return KI_QUEUE_EMPTY.
    int status = ki_sync_info_wait_for_semaphore(common_semaphore, timeout);
    if (status == KI_WAIT_TIME_OUT) {
        return KI_QUEUE_EMPTY;
    }
    if (status != KI_SUCCESS) {
        return KI_ERROR;
    }
    if (n > SHARED_QUEUE_MAXIMUM_WAIT_OBJECTS || n < 0) {
        return KI_ERROR;
    }
    if (n == 0) {
        return KI_SUCCESS;
    }
    return drain_signalled(shared, n, batches, 0);
}

int shared_queue_get_elements_from_multiple_queues(shared_queue_struct **shared, int n, queue_struct **batches,
                                                   int timeout) {
    if (n > SHARED_QUEUE_MAXIMUM_WAIT_OBJECTS || n < 0) {
        return KI_ERROR;
    }
    if (n == 0) {
        return KI_SUCCESS;
    }
    return drain_signalled(shared, n, batches, timeout);
}

uint32_t shared_queue_get_insertion_time(shared_queue_struct *shared) {
    return shared->insertion_tick.load(std::memory_order_relaxed);
}

bool shared_queue_get_waiting_time(shared_queue_struct *shared, const shared_queue_clock &clock,
                                   uint32_t *inserted, uint32_t *waited) {
    *inserted = shared->insertion_tick.load(std::memory_order_relaxed);
    if (*inserted == 0) {
        return false;
    }
    const uint32_t now = clock.read != nullptr ? clock.read(clock.context) : ki_get_tick_count();
    // Unsigned subtraction survives the tick wrapping: inserted 4294967000 and now 200 give age
    // 496.
    const uint32_t age = now - *inserted;
    *waited = static_cast<int32_t>(age) < 0 ? 0 : age;
    return true;
}

int shared_queue_get_type(shared_queue_struct *shared) { return shared->type; }

ki_sync_info_struct *shared_queue_get_sync_object(shared_queue_struct *shared) { return shared->sync; }

// A lock failure reads as 0, the same as an empty queue.
uint32_t shared_queue_getcount(shared_queue_struct *shared) {
    if (ki_sync_info_enter_critical_section(shared->sync) != KI_SUCCESS) {
        return 0;
    }
    uint32_t count = shared->queue->count;
    ki_sync_info_leave_critical_section(shared->sync);
    return count;
}

// visit runs with the lock held, so this queue's producers and consumers wait until it returns;
// from 5 with 3 queued visits nothing and returns 3.
uint32_t shared_queue_visit(shared_queue_struct *shared, uint32_t from, void (*visit)(const void *element, void *context),
                            void *context) {
    if (ki_sync_info_enter_critical_section(shared->sync) != KI_SUCCESS) {
        return from;
    }
    const uint32_t count = shared->queue->count;
    for (uint32_t i = from; i < count; ++i) {
        visit(queue_read_at(shared->queue, i), context);
    }
    ki_sync_info_leave_critical_section(shared->sync);
    return count;
}
