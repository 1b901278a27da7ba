// A whole run of the gateway in this process: start from a sample configuration, supervision,
// the day change, the stop through reset_flag, exit codes and the renaming of every log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/thread_table.h"
#include "ki_status.h"
#include "zem_main/gateway_run.h"
#include "zem_main/ki_global.h"
#include "zem_main_test_support.h"

namespace {

using namespace std::chrono_literals;
using zem_test::contains;

// What the hooks saw, and the fake calendar day.
struct run_observer {
    // Set by on_started on the run's thread and polled by the test thread; nullptr means the
    // started hook has not run yet, and start() waits on exactly that.
    std::atomic<ki_global_struct *> global{nullptr};
    std::atomic<int> running_at_start{0};
    // Counts fake_day calls so the first call returns first_day and every later call returns
    // later_day.
    std::atomic<int> day_calls{0};
    int first_day = 100;
    int later_day = 100;
};

// Started hook: adds up the running flags of the threads it is given and stores that sum before
// publishing global, so once the test sees a non-null global, running_at_start is already set.
void on_started(ki_global_struct *global, ki_thread_struct *const *threads, int count, void *context) {
    auto *observer = static_cast<run_observer *>(context);
    int running = 0;
    for (int i = 0; i < count; ++i) running += threads[i]->running.load();
    observer->running_at_start = running;
    observer->global = global;
}

// Day hook: with start(100, 101) the first reading is 100 and each later one is 101, which the run
// sees as a day change; with equal days it never changes.
int fake_day(void *context) {
    auto *observer = static_cast<run_observer *>(context);
    return observer->day_calls++ == 0 ? observer->first_day : observer->later_day;
}

// Polls every 10 ms; returns false only once the deadline has passed with the predicate still
// false, so a predicate that turns true late still counts.
template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class GatewayRun : public ::testing::Test {
  protected:
    // Starts a run in the background; returns once every worker thread runs.
    void start(int first_day, int later_day) {
        observer_.first_day = first_day;
        observer_.later_day = later_day;
        // hooks_ points at observer_, so observer_ must outlive the run; TearDown stops any run
        // still going before the members are destroyed.
        hooks_ = {on_started, fake_day, &observer_};
        path_ = dir_.write_config("fo");
        // The future from std::async blocks in its destructor until the run returns, so a run that
        // was never stopped would hang the test.
        run_ = std::async(std::launch::async, [this] { return zem_gateway_run(path_.c_str(), &hooks_); });
        // ASSERT inside a void helper returns from start only, not from the test body.
        ASSERT_TRUE(wait_until([this] { return observer_.global.load() != nullptr; }));
    }
    zem_gateway_result_struct stop() {
        // Raising reset_flag is the stop request; the run must return within 20 s.
        observer_.global.load()->reset_flag.store(1);
        EXPECT_EQ(run_.wait_for(20s), std::future_status::ready);
        // get() leaves the future invalid, so TearDown's valid() check skips a second stop after a
        // test already called stop().
        return run_.get();
    }
    void TearDown() override {
        if (run_.valid()) stop();
    }

    zem_test::GatewayDir dir_;
    std::string path_;
    run_observer observer_;
    zem_gateway_hooks_struct hooks_{};
    std::future<zem_gateway_result_struct> run_;
};

// Index of the first message equal to text, or -1.
int find(const std::vector<std::string> &messages, const std::string &text, size_t from = 0) {
    for (size_t i = from; i < messages.size(); ++i) {
        if (messages[i] == text) return static_cast<int>(i);
    }
    return -1;
}

// Starting with the same day twice means no day change happens, so the run's only way out is the
// stop flag this test sets.
TEST_F(GatewayRun, RunsEveryThreadAndStopsThroughTheStopFlag) {
    start(100, 100);
    EXPECT_EQ(observer_.running_at_start.load(), ZEM_WORKER_THREAD_COUNT);
    // Every thread keeps running until told to stop.
    std::this_thread::sleep_for(300ms);
    // Still 0 after 300 ms: nothing in the run raised the stop flag by itself.
    EXPECT_EQ(observer_.global.load()->reset_flag.load(), 0);
    EXPECT_FALSE(dir_.log_files_with(".current.").empty());

    const auto started = std::chrono::steady_clock::now();
    const zem_gateway_result_struct result = stop();
    // The workers must notice the stop flag and exit in well under 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.threads_may_run, 0);

    // Every log closed and renamed.
    EXPECT_TRUE(dir_.log_files_with(".current.").empty());
    for (const auto &name : dir_.log_files()) EXPECT_NE(name.find(".repository."), std::string::npos) << name;

    const auto messages = dir_.main_messages();
    const int block_start = find(messages, "============ ZEM Parameters [START] ============");
    const int block_end = find(messages, "============= ZEM Parameters [END] =============");
    ASSERT_GE(block_start, 0);
    ASSERT_GT(block_end, block_start);
    // 51 lines: the link table reports link 0, so the "connect to" section is there.
    const int block_lines = block_end - block_start + 1;
    EXPECT_EQ(block_lines, 51);
    for (const char *line : {"        ZEM Box version: 70202", "        Market Type: 2",
                             "        Base Box Rate Control Count: 100", "        Box Rate Control Time Interval: 1 sec",
                             "        Maximum TWS Connections Allowed: 100", "        Maximum Links Supported: 1",
                             "        Seconary Jrnl Transcode: 7003", "        Max Message Length Supported: 2048",
                             "        User Id Size supported: 4"}) {
        // The search starts at block_start and the match must lie strictly inside the block, so a
        // matching line elsewhere in the log does not count.
        const int at = find(messages, line, static_cast<size_t>(block_start));
        EXPECT_TRUE(at > block_start && at < block_end) << line;
    }

    // Threads started in index order, then one exit line each, in index order.
    int at = block_end;
    for (int i = 0; i < ZEM_WORKER_THREAD_COUNT; ++i) {
        const int created = find(messages, std::string("[") + zem_logger_names[i] + "] thread created",
                                 static_cast<size_t>(at));
        ASSERT_GT(created, at) << zem_logger_names[i];
        at = created;
    }
    for (int i = 0; i < ZEM_WORKER_THREAD_COUNT; ++i) {
        // "Thread routine[name] Thread id[digits] Exit value[204]"
        const std::string head = std::string("Thread routine[") + zem_logger_names[i] + "] Thread id[";
        const std::string tail = "] Exit value[204]";
        // Accepts a line only if it has the head, the tail and at least one character between
        // them, and that middle part is all digits.
        auto is_exit_line = [&](const std::string &line) {
            if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
                line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
                return false;
            }
            for (size_t k = head.size(); k < line.size() - tail.size(); ++k) {
                if (line[k] < '0' || line[k] > '9') return false;
            }
            return true;
        };
        bool found = false;
        // Scanning from at + 1 makes exit lines follow all creation lines and appear in thread
        // index order.
        for (size_t j = static_cast<size_t>(at) + 1; j < messages.size() && !found; ++j) {
            if (is_exit_line(messages[j])) {
                found = true;
                at = static_cast<int>(j);
            }
        }
        EXPECT_TRUE(found) << zem_logger_names[i];
    }
}

TEST_F(GatewayRun, DayChangeRenewsTheLogsAndRaisesEveryDayChangeFlag) {
    start(100, 101);
    ki_global_struct *global = observer_.global.load();
    // Each thread clears its own entry; entry 14 belongs to the FIX front end, not running here.
    EXPECT_TRUE(wait_until([global] {
        if (global->day_change_flag[FIX_NW_HANDLER_RECV_INDEX].load() != 1) return false;
        // Only worker entries are checked here; the FIX entry is checked separately above.
        for (int i = 0; i < ZEM_WORKER_THREAD_COUNT; ++i) {
            if (global->day_change_flag[i].load() != 0) return false;
        }
        return true;
    }));
    EXPECT_EQ(stop().exit_code, 0);

    // The first main log and the renewed one, each with the parameter block.
    const auto files = dir_.log_files_with("main_text.");
    // Exactly two main logs: the one opened at start and the one opened at the day change.
    ASSERT_EQ(files.size(), 2u);
    for (const auto &file : files) {
        int blocks = 0;
        // The comparison yields 0 or 1, so this counts the parameter block's start lines in each
        // file.
        for (const auto &line : dir_.log_lines(file)) blocks += line.message == "============ ZEM Parameters [START] ============";
        EXPECT_EQ(blocks, 1) << file;
    }
    EXPECT_TRUE(dir_.log_files_with(".current.").empty());
}

TEST(GatewayRunStartUp, ConfigurationFailuresEndWithTerminateAndLeaveNoCurrentLog) {
    zem_test::GatewayDir dir;
    // A nullopt value leaves the key out of the written configuration, which the run reports as
    // not found.
    const std::string path = dir.write_config("fo", {{"MAX_TWS_CLIENTS", std::nullopt}});
    // A null hooks pointer is allowed; the run goes on without the started hook or the fake day.
    const zem_gateway_result_struct result = zem_gateway_run(path.c_str(), nullptr);
    EXPECT_EQ(result.exit_code, KI_TERMINATE);
    EXPECT_EQ(result.threads_may_run, 0);
    EXPECT_TRUE(contains(dir.main_messages(), "[MAX_TWS_CLIENTS] parameter not found in config file [" + path + "]"));
    EXPECT_TRUE(dir.log_files_with(".current.").empty());

    // Without LOG_FILE_PATH the run also ends with KI_TERMINATE.
    const std::string no_logs = dir.write_config("fo", {{"LOG_FILE_PATH", std::nullopt}});
    EXPECT_EQ(zem_gateway_run(no_logs.c_str(), nullptr).exit_code, KI_TERMINATE);
}

// The cases show the fold: KI_TERMINATE and KI_RESTART replace the current value, so the later one
// wins; KI_ERROR stays once set; KI_EXITED, 0, KI_WAIT_TIME_OUT and KI_SUCCESS leave it unchanged.
TEST(GatewayExitCode, FoldsThreadExitCodesInIndexOrder) {
    const struct {
        std::vector<int> codes;
        int expected;
    } cases[] = {
        {{KI_EXITED, KI_EXITED, 0}, 0},
        {{KI_EXITED, KI_TERMINATE, KI_EXITED}, KI_TERMINATE},
        {{KI_RESTART, KI_EXITED}, KI_RESTART},
        {{KI_RESTART, KI_TERMINATE}, KI_TERMINATE},  // the later thread wins
        {{KI_TERMINATE, KI_RESTART}, KI_RESTART},
        {{KI_ERROR, KI_RESTART}, KI_ERROR},  // an error wins for good
        {{KI_RESTART, KI_ERROR, KI_TERMINATE}, KI_ERROR},
        {{KI_EXITED, KI_WAIT_TIME_OUT, KI_SUCCESS}, 0},
    };
    for (const auto &c : cases) {
        // Each fold starts from 0, as the last case shows, where no code changes it.
        int result = 0;
        for (int code : c.codes) result = zem_fold_exit_code(result, code);
        EXPECT_EQ(result, c.expected);
    }
}

}  // namespace
