// Shared queues: batch moves, one post per insert call, pipe byte on empty-to-non-empty,
// multi-queue draining, insertion tick, and no lost wake-up under concurrent producers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "shared_queue.h"

namespace {

void *as_element(uintptr_t v) { return reinterpret_cast<void *>(v); }
uintptr_t as_value(void *p) { return reinterpret_cast<uintptr_t>(p); }

// Whole milliseconds since start on the steady clock, used to tell a timed-out wait from an
// immediate return.
long elapsed_ms(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// Each test gets one shared queue of type 0, a batch to insert from and an out queue to receive
// into; the destructor frees all three even when an assertion ended the test early.
struct fixture : testing::Test {
    shared_queue_struct *shared = shared_queue_create(0);
    queue_struct *batch = queue_create();
    queue_struct *out = queue_create();
    ~fixture() override {
        shared_queue_destroy(shared);
        queue_destroy(batch);
        queue_destroy(out);
    }
    // sem_getvalue reads the semaphore's current value without taking it, so a test can count
    // posts without using them up.
    int semaphore_count(ki_sync_info_struct *sync) {
        int value = 0;
        sem_getvalue(&sync->semaphore, &value);
        return value;
    }
};

using SharedQueue = fixture;

TEST_F(SharedQueue, CreateRejectsUnknownType) {
    // Type 1 is refused with nullptr; the queue of type 0 reports its type and an insertion time
    // of 0 while it is empty.
    EXPECT_EQ(shared_queue_create(1), nullptr);
    EXPECT_EQ(shared_queue_get_type(shared), 0);
    EXPECT_EQ(shared_queue_get_insertion_time(shared), 0u);
}

TEST_F(SharedQueue, BatchPostsOnceAndDrainsWhole) {
    for (uintptr_t i = 1; i <= 500; ++i) queue_append(batch, as_element(i));
    // The whole batch moves in one call and the batch is left empty; 500 elements still give only
    // one post, and the insertion tick becomes non-zero.
    ASSERT_EQ(shared_queue_insert(shared, batch), KI_SUCCESS);
    EXPECT_EQ(batch->count, 0u);
    EXPECT_EQ(semaphore_count(shared->sync), 1);
    EXPECT_NE(shared_queue_get_insertion_time(shared), 0u);

    // One wait takes all 500 elements, not one per post, and draining resets the insertion time to
    // 0.
    ASSERT_EQ(shared_queue_get_elements_from_single_queue(shared, out, 100), KI_SUCCESS);
    ASSERT_EQ(out->count, 500u);
    for (uintptr_t i = 1; i <= 500; ++i) ASSERT_EQ(as_value(queue_getnext(out)), i);
    EXPECT_EQ(shared_queue_get_insertion_time(shared), 0u);

    // With the only post used up, a time-out argument of 100 is expected to wait at least 950 ms
    // before reporting KI_QUEUE_EMPTY.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(shared_queue_get_elements_from_single_queue(shared, out, 100), KI_QUEUE_EMPTY);
    EXPECT_GE(elapsed_ms(start), 950);

    // Nothing to insert: no post, no lock.
    EXPECT_EQ(shared_queue_insert(shared, batch), KI_SUCCESS);
    // A nullptr element also counts as nothing to insert: the call succeeds and posts nothing.
    EXPECT_EQ(shared_queue_insert_single_element(shared, nullptr), KI_SUCCESS);
    EXPECT_EQ(semaphore_count(shared->sync), 0);
}

// A consumer that visits from the count it was last given sees each element once, oldest first,
// and takes nothing: no post is used, the elements stay for the next take.
TEST_F(SharedQueue, VisitFromTheLastCountSeesOnlyNewElements) {
    std::vector<uintptr_t> seen;
    // The context is the seen vector, and each element pointer is turned back into its number.
    const auto record = [](const void *element, void *context) {
        static_cast<std::vector<uintptr_t> *>(context)->push_back(reinterpret_cast<uintptr_t>(element));
    };
    // Visiting an empty queue sees nothing and returns a count of 0.
    EXPECT_EQ(shared_queue_visit(shared, 0, record, &seen), 0u);
    for (uintptr_t i = 1; i <= 3; ++i) ASSERT_EQ(shared_queue_insert_single_element(shared, as_element(i)), KI_SUCCESS);
    // counted becomes 3 after the visit has seen 1, 2 and 3.
    uint32_t counted = shared_queue_visit(shared, 0, record, &seen);
    ASSERT_EQ(shared_queue_insert_single_element(shared, as_element(4)), KI_SUCCESS);
    // Starting from 3, the visit sees only 4 and returns 4.
    counted = shared_queue_visit(shared, counted, record, &seen);
    // Starting from 4, with 4 elements queued, nothing new is seen and the count stays 4.
    EXPECT_EQ(shared_queue_visit(shared, counted, record, &seen), 4u);
    EXPECT_EQ(seen, (std::vector<uintptr_t>{1, 2, 3, 4}));
    // Four single inserts gave four posts, and visiting took none of them.
    EXPECT_EQ(semaphore_count(shared->sync), 4);

    // Retrieving moves all four out; the queue is then empty, so a later visit returns 0 and
    // records nothing.
    ASSERT_EQ(shared_queue_retrieve_elements(shared, out), KI_SUCCESS);
    EXPECT_EQ(out->count, 4u);
    EXPECT_EQ(shared_queue_visit(shared, counted, record, &seen), 0u);
    EXPECT_EQ(seen.size(), 4u);
}

TEST_F(SharedQueue, TwoSingleInsertsPostTwice) {
    shared_queue_insert_single_element(shared, as_element(1));
    uint32_t first_tick = shared_queue_get_insertion_time(shared);
    shared_queue_insert_single_element(shared, as_element(2));
    EXPECT_EQ(shared_queue_get_insertion_time(shared), first_tick);  // set only when it turned non-empty
    // Each single insert posts once, so two inserts give a semaphore value of 2.
    EXPECT_EQ(semaphore_count(shared->sync), 2);
    // With a time-out of 0, the first wait uses one post and takes both elements.
    ASSERT_EQ(shared_queue_get_elements_from_single_queue(shared, out, 0), KI_SUCCESS);
    EXPECT_EQ(out->count, 2u);
    // The second wait uses the leftover post, finds nothing and still reports KI_SUCCESS.
    ASSERT_EQ(shared_queue_get_elements_from_single_queue(shared, out, 0), KI_SUCCESS);
    EXPECT_EQ(out->count, 2u);  // woken with nothing left
}

TEST_F(SharedQueue, SempostAlsoPostsCommonSemaphore) {
    // The common semaphore is posted in addition to the queue's own one.
    ki_sync_info_struct *common = ki_sync_info_create(KI_SEMAPHORE, 1);
    queue_append(batch, as_element(1));
    queue_append(batch, as_element(2));
    shared_queue_insert_with_sempost(shared, batch, common);
    shared_queue_insert_single_element_with_sempost(shared, as_element(3), common);
    // One common post per insert call: the batch of two gives one and the single element gives
    // one.
    EXPECT_EQ(semaphore_count(common), 2);
    EXPECT_EQ(semaphore_count(shared->sync), 2);
    ki_sync_info_destroy(common);
}

TEST_F(SharedQueue, FailedCommonPostGivesBatchBack) {
    // A critical section passed where a semaphore is needed makes the common post fail.
    ki_sync_info_struct *not_a_semaphore = ki_sync_info_create(KI_CRITICAL_SECTION, 1);
    queue_append(batch, as_element(1));
    queue_append(batch, as_element(2));
    // When the common post fails, the batch is given back in its original order and the shared
    // queue holds nothing.
    EXPECT_EQ(shared_queue_insert_with_sempost(shared, batch, not_a_semaphore), KI_ERROR);
    ASSERT_EQ(batch->count, 2u);
    EXPECT_EQ(as_value(queue_read_at(batch, 0)), 1u);
    EXPECT_EQ(shared->queue->count, 0u);
    // The single-element variant also leaves the shared queue empty when the post fails.
    EXPECT_EQ(shared_queue_insert_single_element_with_sempost(shared, as_element(5), not_a_semaphore), KI_ERROR);
    EXPECT_EQ(shared->queue->count, 0u);
    ki_sync_info_destroy(not_a_semaphore);
}

TEST_F(SharedQueue, PipeByteOnlyWhenEmptyBefore) {
    ki_pipe_struct *pipe = ki_sync_info_create_pipe(0);
    char bytes[8];
    queue_append(batch, as_element(1));
    // Only the first of these three inserts finds the queue empty, so one byte, 'c', is written
    // even though all three inserts use the pipe.
    shared_queue_insert_with_pipe(shared, batch, pipe->write_descriptor);
    shared_queue_insert_single_element_with_pipe(shared, as_element(2), pipe->write_descriptor);
    queue_append(batch, as_element(3));
    shared_queue_insert_with_pipe(shared, batch, pipe->write_descriptor);
    ASSERT_EQ(read(pipe->read_descriptor, bytes, sizeof bytes), 1);
    EXPECT_EQ(bytes[0], 'c');

    // Draining empties the queue, so the next single insert writes a new byte.
    ASSERT_EQ(shared_queue_get_elements_from_network_event_queue(shared, out), KI_SUCCESS);
    EXPECT_EQ(out->count, 3u);
    shared_queue_insert_single_element_with_pipe(shared, as_element(4), pipe->write_descriptor);
    EXPECT_EQ(read(pipe->read_descriptor, bytes, sizeof bytes), 1);
    ki_sync_info_destroy_pipe(pipe);
}

TEST_F(SharedQueue, DrainSignalledQueuesInIndexOrder) {
    shared_queue_struct *queues[3] = {shared_queue_create(0), shared_queue_create(0), shared_queue_create(0)};
    queue_struct *batches[3] = {queue_create(), queue_create(), queue_create()};
    ki_sync_info_struct *common = ki_sync_info_create(KI_SEMAPHORE, 1);

    // With no post on the common semaphore and a time-out of 0, the call returns KI_QUEUE_EMPTY at
    // once.
    EXPECT_EQ(shared_queue_get_elements_from_multiple_queues_with_semwait(queues, 3, batches, 0, common),
              KI_QUEUE_EMPTY);
    shared_queue_insert_single_element_with_sempost(queues[2], as_element(20), common);
    shared_queue_insert_single_element_with_sempost(queues[0], as_element(10), common);
    // One call drains every signalled queue into the batch with the same index: queues 0 and 2
    // give their element and queue 1 gives nothing.
    ASSERT_EQ(shared_queue_get_elements_from_multiple_queues_with_semwait(queues, 3, batches, 100, common),
              KI_SUCCESS);
    EXPECT_EQ(batches[0]->count, 1u);
    EXPECT_EQ(batches[1]->count, 0u);
    EXPECT_EQ(batches[2]->count, 1u);
    // The second post of the common semaphore finds nothing signalled.
    EXPECT_EQ(shared_queue_get_elements_from_multiple_queues_with_semwait(queues, 3, batches, 0, common),
              KI_QUEUE_EMPTY);

    // This insert posts only the queue's own semaphore; the call without a common semaphore checks
    // each queue directly.
    shared_queue_insert_single_element(queues[1], as_element(11));
    EXPECT_EQ(shared_queue_get_elements_from_multiple_queues(queues, 3, batches, 0), KI_SUCCESS);
    EXPECT_EQ(batches[1]->count, 1u);
    // A count of 65 queues is expected to be refused with KI_ERROR.
    EXPECT_EQ(shared_queue_get_elements_from_multiple_queues(queues, 65, batches, 0), KI_ERROR);

    // Only the first scan waits: once queue 0 is drained, queues 1 and 2 are only tried.
    shared_queue_insert_single_element(queues[0], as_element(12));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(shared_queue_get_elements_from_multiple_queues(queues, 3, batches, 100), KI_SUCCESS);
    EXPECT_LT(elapsed_ms(start), 900);  // no one-second wait on queues 1 and 2
    // batches[0] now holds 10 and 12.
    EXPECT_EQ(batches[0]->count, 2u);

    for (int i = 0; i < 3; ++i) {
        shared_queue_destroy(queues[i]);
        queue_destroy(batches[i]);
    }
    ki_sync_info_destroy(common);
}

// Several producers insert single elements and batches while one consumer drains through the
// common semaphore: every element arrives exactly once and in order per producer.
TEST(SharedQueueStress, NoLostWakeUp) {
    // Four producers of 20000 each make 80000 elements in all.
    constexpr int producers = 4;
    constexpr uintptr_t per_producer = 20000;
    shared_queue_struct *queues[producers];
    for (auto &q : queues) q = shared_queue_create(0);
    ki_sync_info_struct *common = ki_sync_info_create(KI_SEMAPHORE, 1);

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            queue_struct *batch = queue_create();
            for (uintptr_t i = 1; i <= per_producer;) {
                // Every third sequence number goes in as a single insert; the rest go in batches
                // of up to seven, so both posting paths run at once.
                if (i % 3 == 0) {
                    ASSERT_EQ(shared_queue_insert_single_element_with_sempost(
                                  queues[p], as_element((static_cast<uintptr_t>(p) << 32) | i), common),
                              KI_SUCCESS);
                    ++i;
                } else {
                    for (int k = 0; k < 7 && i <= per_producer; ++k, ++i) {
                        queue_append(batch, as_element((static_cast<uintptr_t>(p) << 32) | i));
                    }
                    ASSERT_EQ(shared_queue_insert_with_sempost(queues[p], batch, common), KI_SUCCESS);
                }
            }
            queue_destroy(batch);
        });
    }

    queue_struct *batches[producers];
    for (auto &b : batches) b = queue_create();
    // The next sequence number expected from each producer, starting at 1.
    uintptr_t expected[producers];
    for (auto &e : expected) e = 1;
    uintptr_t received = 0;
    // Five idle one-second waits end the loop, so a lost wake-up makes the test fail short instead
    // of hanging.
    int idle_waits = 0;
    while (received < producers * per_producer && idle_waits < 5) {
        auto start = std::chrono::steady_clock::now();
        int status = shared_queue_get_elements_from_multiple_queues_with_semwait(queues, producers, batches, 100,
                                                                                 common);
        // A wait may time out but must never report an error.
        ASSERT_NE(status, KI_ERROR);
        // One drain may take several queues' posts for one common post, so a later wake-up can
        // find nothing at once; only a full second without any post counts as idle.
        if (status == KI_QUEUE_EMPTY && elapsed_ms(start) >= 900) {
            ++idle_waits;
        }
        for (int p = 0; p < producers; ++p) {
            // Every batch is emptied on each round, checking both the producer and the order of
            // its elements.
            while (void *e = queue_getnext(batches[p])) {
                uintptr_t v = as_value(e);
                ASSERT_EQ(v >> 32, static_cast<uintptr_t>(p));
                ASSERT_EQ(v & 0xFFFFFFFFu, expected[p]);  // per-producer order kept
                ++expected[p];
                ++received;
            }
        }
    }
    // The producers are joined only after the consumer loop, because they must finish inserting
    // before the loop can see every element.
    for (auto &t : threads) t.join();
    // A lost wake-up leaves elements behind with no post: the consumer then idles out short.
    EXPECT_EQ(received, producers * per_producer);
    for (int p = 0; p < producers; ++p) {
        shared_queue_destroy(queues[p]);
        queue_destroy(batches[p]);
    }
    ki_sync_info_destroy(common);
}

}  // namespace
