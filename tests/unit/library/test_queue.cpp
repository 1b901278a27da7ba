// Private queue: order at both ends, growth by doubling with wrapped content kept in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>

#include "queue.h"

namespace {

// Elements are plain integers carried in the pointer itself, so nothing has to be allocated or
// freed for them; as_value turns a taken element back into its number for comparison.
void *as_element(uintptr_t v) { return reinterpret_cast<void *>(v); }
uintptr_t as_value(void *p) { return reinterpret_cast<uintptr_t>(p); }

TEST(Queue, EndsAndReadAt) {
    queue_struct *q = queue_create();
    ASSERT_NE(q, nullptr);
    // A fresh queue is expected to start with 10000 slots; the growth tests below fill exactly
    // this many to force a doubling.
    EXPECT_EQ(q->capacity, 10000u);
    // An empty queue gives nullptr from either end instead of failing.
    EXPECT_EQ(queue_getnext(q), nullptr);
    EXPECT_EQ(queue_getlast(q), nullptr);

    queue_prepend(q, as_element(9));
    EXPECT_EQ(as_value(queue_getlast(q)), 9u);
    // Taking the only element empties the queue, and head and tail both return to -1, the empty
    // marker.
    EXPECT_EQ(q->head, -1);
    EXPECT_EQ(q->tail, -1);

    queue_append(q, as_element(2));
    queue_append(q, as_element(3));
    queue_prepend(q, as_element(1));  // steps back from slot 0 to the end of the array
    EXPECT_EQ(q->count, 3u);
    // read_at counts from the head: index 0 is the prepended 1 and index 2 the last appended 3;
    // index 3 equals count, so it is out of range and gives nullptr.
    EXPECT_EQ(as_value(queue_read_at(q, 0)), 1u);
    EXPECT_EQ(as_value(queue_read_at(q, 2)), 3u);
    EXPECT_EQ(queue_read_at(q, 3), nullptr);
    // getnext takes from the head and getlast from the tail, so after 1 and 3 are taken only 2 is
    // left.
    EXPECT_EQ(as_value(queue_getnext(q)), 1u);
    EXPECT_EQ(as_value(queue_getlast(q)), 3u);
    EXPECT_EQ(as_value(queue_getnext(q)), 2u);
    EXPECT_EQ(q->count, 0u);
    queue_destroy(q);
}

TEST(Queue, GrowthKeepsWrappedOrder) {
    queue_struct *q = queue_create();
    // The deque mirrors every operation, so each position can be checked against it.
    std::deque<uintptr_t> model;
    uintptr_t next = 1;
    // Move head into the middle so the content wraps around the array's end.
    for (int i = 0; i < 6000; ++i) {
        queue_append(q, as_element(next));
        model.push_back(next++);
    }
    // Taking 5000 of the 6000 moves head to the middle; appending from 1000 back up to 10000 fills
    // the array with content that runs past its end.
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(as_value(queue_getnext(q)), model.front());
        model.pop_front();
    }
    while (model.size() < 10000) {
        queue_append(q, as_element(next));
        model.push_back(next++);
    }
    ASSERT_LT(q->tail, q->head);  // wrapped and full
    EXPECT_EQ(q->capacity, 10000u);
    // The 10001st append must double the capacity to 20000 and keep the wrapped part in order.
    queue_append(q, as_element(next));
    model.push_back(next++);
    EXPECT_EQ(q->capacity, 20000u);
    // A prepend after growth checks that head can still step back in the larger array.
    queue_prepend(q, as_element(next));
    model.push_front(next++);
    for (uint32_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(as_value(queue_read_at(q, i)), model[i]) << i;
    }
    while (!model.empty()) {
        ASSERT_EQ(as_value(queue_getnext(q)), model.front());
        model.pop_front();
    }
    // Emptying the grown queue resets head to -1 as well.
    EXPECT_EQ(q->head, -1);
    queue_destroy(q);
}

TEST(Queue, PrependGrowthFromFullQueue) {
    queue_struct *q = queue_create();
    for (uintptr_t i = 1; i <= 10000; ++i) queue_append(q, as_element(i));
    // A prepend on a full, unwrapped queue also doubles, and 99999 must come out before 1 to
    // 10000.
    queue_prepend(q, as_element(99999));
    EXPECT_EQ(q->capacity, 20000u);
    EXPECT_EQ(as_value(queue_getnext(q)), 99999u);
    for (uintptr_t i = 1; i <= 10000; ++i) ASSERT_EQ(as_value(queue_getnext(q)), i);
    queue_destroy(q);
}

TEST(Queue, GrowthLimitRefused) {
    queue_struct *q = queue_create();
    // Pretend the queue is full at the largest size it may have.
    const uint32_t real_capacity = q->capacity;
    // Capacity just over half the maximum means a doubling would pass QUEUE_MAXIMUM_CAPACITY;
    // count equal to capacity makes the queue look full, so append must try to grow.
    q->capacity = QUEUE_MAXIMUM_CAPACITY / 2 + 1;
    q->count = q->capacity;
    // The append is refused and the capacity is left as it was.
    EXPECT_EQ(queue_append(q, as_element(1)), 10000);  // KI_ERROR
    EXPECT_EQ(q->capacity, QUEUE_MAXIMUM_CAPACITY / 2 + 1);
    // The real capacity and a count of 0 are restored so queue_destroy works on the array that was
    // actually allocated.
    q->capacity = real_capacity;
    q->count = 0;
    queue_destroy(q);
}

}  // namespace
