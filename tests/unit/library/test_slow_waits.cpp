// Bounded thread joins: a finite join of a running thread lasts 50 seconds whatever the time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ki_portable.h"

namespace {

// Polls the flag every 5 ms and returns 0 once it is set, so the thread keeps running until the
// test releases it.
int wait_for_flag(void *argument) {
    auto *flag = static_cast<std::atomic<bool> *>(argument);
    while (!flag->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

TEST(ThreadJoinBound, RunningThreadTimesOutAfterFiftySeconds) {
    std::atomic<bool> release{false};
    ki_thread_struct *thread = ki_thread_create(wait_for_flag, &release, 0, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    auto start = std::chrono::steady_clock::now();
    // A time-out of 15000 is asked for, but the join is expected to give KI_WAIT_TIME_OUT only
    // after 49 to 55 seconds.
    EXPECT_EQ(ki_thread_join(thread, 15000, nullptr), KI_WAIT_TIME_OUT);
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 49);
    EXPECT_LE(waited, 55);
    // After the flag is released, an infinite join must succeed, so the thread has ended before it
    // is destroyed.
    release = true;
    EXPECT_EQ(ki_thread_join(thread, KI_INFINITE_TIME, nullptr), KI_SUCCESS);
    ki_thread_destroy(thread);
}

}  // namespace
