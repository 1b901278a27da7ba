// The agent's build of the portable layer: linger option, blocking pipe writes, one-second mutex wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ki_portable.h"
#include "ki_variant.h"

namespace {

// Checks the agent build's constants first, then three platform behaviours in turn: the socket
// linger option, the blocking mode of each pipe end, and the timed mutex wait.
TEST(AgentVariant, LingerPipeAndMutexWait) {
    EXPECT_EQ(ki_agent_variant, 1);
    EXPECT_EQ(ki_config_line_length, 1023);

    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    // KI_LINGER must switch lingering on with a 5-second timeout, which getsockopt reads back from
    // the kernel.
    EXPECT_EQ(ki_setsockopt(s, KI_LINGER), 0);
    struct linger value {};
    socklen_t length = sizeof value;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_LINGER, &value, &length), 0);
    EXPECT_EQ(value.l_onoff, 1);
    EXPECT_EQ(value.l_linger, 5);
    close(s);

    ki_pipe_struct *p = ki_sync_info_create_pipe(3);
    ASSERT_NE(p, nullptr);
    // Only the read end is non-blocking; the write end stays blocking in this build.
    EXPECT_TRUE(fcntl(p->read_descriptor, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(fcntl(p->write_descriptor, F_GETFL) & O_NONBLOCK);
    ki_sync_info_destroy_pipe(p);

    ki_sync_info_struct *mutex = ki_sync_info_create(KI_MUTEX, 1);
    ASSERT_EQ(ki_sync_info_wait_for_mutex(mutex, 0), KI_SUCCESS);
    std::atomic<int> status{-1};
    auto start = std::chrono::steady_clock::now();
    // The first wait, with timeout 0, took the mutex, so this second wait from another thread must
    // time out; although 10 is passed, the check demands at least 950 ms, and joining before
    // reading the clock makes the measurement span the whole wait.
    std::thread([&] { status = ki_sync_info_wait_for_mutex(mutex, 10); }).join();
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(status.load(), KI_WAIT_TIME_OUT);
    EXPECT_GE(waited, 950);
    ki_sync_info_release_mutex(mutex);
    ki_sync_info_destroy(mutex);
}

}  // namespace
