// The agent's message buffer, its queue clean-up, the comparator and the QUELM clock.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent_message.h"
#include "agent_test_support.h"
#include "logger.h"
#include "queue.h"

namespace {

TEST(AgentMessage, CreateBoundsAndFreshFields) {
    message_struct *full = message_create(2048, INITIATE_HOST_CONNECTION);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->buffer_length, 2048);
    EXPECT_EQ(full->data, full->buffer);
    EXPECT_EQ(full->capacity, 2048);
    EXPECT_EQ(full->tag, INITIATE_HOST_CONNECTION);
    EXPECT_EQ(full->extra_info, -1);
    EXPECT_EQ(full->session_id, 0);
    EXPECT_EQ(full->header_fe_nw_handle, 0);
    message_destroy(full);
    EXPECT_EQ(message_create(2049, NORMAL_MESSAGE), nullptr);
}

TEST(AgentMessage, TrimsAndRoomInFront) {
    message_struct *m = message_create(10, NORMAL_MESSAGE);
    for (int i = 0; i < 10; ++i)
        m->data[i] = static_cast<uint8_t>('a' + i);

    // A fresh message of length L has room for 2047 - L bytes in front.
    EXPECT_EQ(message_lalloc(m, 2038), nullptr);
    EXPECT_EQ(m->buffer_length, 10);

    // The space freed in front by a left trim is not reused; a right trim gives its bytes back.
    ASSERT_NE(message_ltrim(m, 3), nullptr);
    EXPECT_EQ(m->data[0], 'd');
    EXPECT_EQ(message_lalloc(m, 2038), nullptr);
    ASSERT_NE(message_rtrim(m, 2), nullptr);
    EXPECT_EQ(m->buffer_length, 5);
    EXPECT_EQ(message_lalloc(m, 2040), nullptr);
    ASSERT_NE(message_lalloc(m, 2039), nullptr);
    EXPECT_EQ(m->buffer_length, 2044);
    EXPECT_EQ(m->data[2039], 'd');  // the contents moved behind the new room
    EXPECT_EQ(m->data[2043], 'h');

    // By exactly the length: empty, data back at the start; one byte more changes nothing.
    EXPECT_EQ(message_ltrim(m, 2045), nullptr);
    EXPECT_EQ(message_rtrim(m, 2045), nullptr);
    ASSERT_NE(message_ltrim(m, 2044), nullptr);
    EXPECT_EQ(m->buffer_length, 0);
    EXPECT_EQ(m->data, m->buffer);
    message_destroy(m);

    message_struct *r = message_create(4, NORMAL_MESSAGE);
    ASSERT_NE(message_rtrim(r, 4), nullptr);
    EXPECT_EQ(r->data, r->buffer);
    message_destroy(r);
}

TEST(AgentMessage, CopyKeepsTheOffsetInItsOwnArea) {
    message_struct *m = message_create(20, HOST_CONNECTION_LOST);
    for (int i = 0; i < 20; ++i)
        m->data[i] = static_cast<uint8_t>(i);
    m->session_id = 77;
    m->reason_code = 12008;
    message_ltrim(m, 6);
    message_struct *copy = message_copy(m);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->buffer, copy->data_area);
    EXPECT_EQ(copy->data - copy->buffer, 6);
    EXPECT_EQ(copy->buffer_length, 14);
    EXPECT_EQ(copy->data[0], 6);
    EXPECT_EQ(copy->session_id, 77);
    EXPECT_EQ(copy->reason_code, 12008);
    EXPECT_EQ(copy->tag, HOST_CONNECTION_LOST);
    message_destroy(copy);
    message_destroy(m);
}

TEST(AgentMessage, QueuesOfMessagesAreFreedWholeAndSortOrders) {
    queue_struct *queues[2] = {queue_create(), nullptr};
    for (int i = 0; i < 3; ++i)
        queue_append(queues[0], message_create(100, NORMAL_MESSAGE));
    multiple_message_queues_destroy(queues, 2);  // the sanitizer build sees any leak
    EXPECT_EQ(queues[0], nullptr);

    int32_t values[] = {-5, 3, 0, INT32_MIN, INT32_MAX};
    qsort(values, 5, sizeof values[0], sort);
    EXPECT_EQ(values[0], INT32_MIN);
    EXPECT_EQ(values[1], -5);
    EXPECT_EQ(values[2], 0);
    EXPECT_EQ(values[3], 3);
    EXPECT_EQ(values[4], INT32_MAX);
}

// The QUELM clock with fake clocks: wall clock and monotonic tick set by each test.
namespace fake {
constexpr time_t START_WALL = 1524474900;
constexpr uint32_t START_TICK = 1000;
std::atomic<int64_t> wall_seconds{START_WALL};
std::atomic<int> wall_milliseconds{250};
std::atomic<uint32_t> tick{START_TICK};
void wall_clock(time_t *seconds, uint16_t *milliseconds) {
    *seconds = static_cast<time_t>(wall_seconds.load());
    *milliseconds = static_cast<uint16_t>(wall_milliseconds.load());
}
uint32_t tick_count() {
    return tick.load();
}
}  // namespace fake

class QuelmClock : public agent_test::AgentDir {
  protected:
    void SetUp() override {
        AgentDir::SetUp();
        fake::wall_seconds = fake::START_WALL;
        fake::wall_milliseconds = 250;
        fake::tick = fake::START_TICK;
    }
    void TearDown() override {
        logger_object_container_destroy(clocked_);
        AgentDir::TearDown();
    }
    logger_object_container_struct *make() {
        const logger_clock_struct clocks{fake::wall_clock, fake::tick_count, nullptr};
        const char *names[] = {"clocked"};
        clocked_ = logger_object_container_create_with_clock(path("logger.cfg").c_str(), names, 1, &clocks);
        return clocked_;
    }
    logger_object_struct *logger() const { return clocked_->loggers[0]; }
    logger_object_container_struct *clocked_ = nullptr;
};

TEST_F(QuelmClock, StartsOnTheReferenceAndCarriesMilliseconds) {
    fake::wall_milliseconds = 999;
    ASSERT_NE(make(), nullptr);
    const int32_t base = static_cast<int32_t>(fake::START_WALL + 19800);
    EXPECT_EQ(logger_object_get_quelm_time(logger()), base);
    fake::tick = fake::START_TICK + 1;  // 999 ms + 1 ms
    EXPECT_EQ(logger_object_get_quelm_time(logger()), base + 1);
    fake::tick = fake::START_TICK + 2000;
    EXPECT_EQ(logger_object_get_quelm_time(logger()), base + 2);
    EXPECT_EQ(logger_object_get_quelm_time(nullptr), 0);
}

TEST_F(QuelmClock, ServerTimeReplacesTheSecondsAndRunsOnAcrossADayChange) {
    ASSERT_NE(make(), nullptr);
    fake::tick = fake::START_TICK + 5000;
    // Adopted seconds run on from the container's base moment, not from the adoption.
    logger_object_set_quelm_seconds(logger(), 1000000);
    EXPECT_EQ(logger_object_get_quelm_time(logger()), 1000005);
    const uint32_t reference = logger_object_get_time(logger());

    fake::tick = fake::START_TICK + 7250;
    const int32_t before = logger_object_get_quelm_time(logger());
    fake::wall_seconds = fake::START_WALL + 86400;
    logger_object_container_update_log_file_time(clocked_);
    EXPECT_EQ(logger_object_get_quelm_time(logger()), before);
    fake::tick = fake::START_TICK + 8000;
    EXPECT_EQ(logger_object_get_quelm_time(logger()), 1000008);
    // The reference time is not touched by the adoption.
    EXPECT_EQ(logger_object_get_time(logger()), reference + 3);
}

}  // namespace
