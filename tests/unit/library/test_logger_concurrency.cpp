// Day-change updates by one thread while another reads the reference clock: the reader must
// never combine a new base time with an old anchor tick or the reverse.
#include <thread>

#include "logger_test_support.h"

using namespace logger_test;

namespace {

// Each thread has its own tick, so a consistent reading gives the reader a constant time.
thread_local uint32_t thread_tick = START_TICK;
uint32_t thread_fake_tick() {
    return thread_tick;
}

class LoggerConcurrency : public LoggerFixture {};

TEST_F(LoggerConcurrency, ReaderNeverSeesATornDayChange) {
    const logger_clock_struct clocks{fake_wall_clock, thread_fake_tick, fake_micro_stamp};
    const char *names[] = {"main"};
    container_ = logger_object_container_create_with_clock(config(""), names, 1, &clocks);
    ASSERT_NE(container_, nullptr);
    // The reader reads until the writer has made enough updates; the writer stops early enough
    // that the signed tick difference cannot overflow.
    constexpr int wanted_updates = 300000;
    constexpr int max_updates = 1000000;
    std::atomic<bool> done{false};
    std::atomic<int> updates{0};
    std::thread writer([&] {
        thread_tick = START_TICK;
        while (!done.load(std::memory_order_relaxed) &&
               updates.load(std::memory_order_relaxed) < max_updates) {
            thread_tick += 1000;  // each update moves the base by one second
            logger_object_container_update_log_file_time(container_);
            updates.fetch_add(1, std::memory_order_relaxed);
        }
    });
    thread_tick = START_TICK + 300;
    const uint32_t expected = START_WALL + 19800;
    int torn = 0;
    long readings = 0;
    for (; updates.load(std::memory_order_relaxed) < wanted_updates; ++readings) {
        if (logger_object_get_time(logger()) != expected)
            ++torn;
    }
    done = true;
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << readings << " readings during " << updates.load() << " updates";
    EXPECT_EQ(logger_object_get_time(logger()), expected);
}

}  // namespace
