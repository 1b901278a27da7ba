// Shared fixture of the logger tests: a temporary log directory, a configuration file and
// fake clocks (wall clock, tick and monotonic stamp) set by each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "logger.h"

namespace logger_test {

// 2018-04-23 09:15:00 UTC; 12:15:00 in the test's time zone (UTC+3), 14:45:00 on the reference clock.
constexpr time_t START_WALL = 1524474900;
// The starting value of the fake tick that SetUp restores.
constexpr uint32_t START_TICK = 1000;

// Inline variables give one shared copy to every test file that includes this header. SetUp resets
// each of them because tests advance them.
inline std::atomic<int64_t> wall_seconds{START_WALL};
inline std::atomic<int> wall_milliseconds{250};
inline std::atomic<uint32_t> tick{START_TICK};
inline std::atomic<int32_t> stamp_seconds{100};
inline std::atomic<int32_t> stamp_nanoseconds{0};

// Hands out whatever the test last stored, so time moves only when a test changes wall_seconds or
// wall_milliseconds.
inline void fake_wall_clock(time_t *seconds, uint16_t *milliseconds) {
    *seconds = static_cast<time_t>(wall_seconds.load());
    *milliseconds = static_cast<uint16_t>(wall_milliseconds.load());
}
inline uint32_t fake_tick() {
    return tick.load();
}
// Returns 0 on every call; the stamp holds whatever the test last stored.
inline int fake_micro_stamp(ki_timestamp_struct *stamp) {
    stamp->seconds = stamp_seconds.load();
    stamp->nanoseconds = stamp_nanoseconds.load();
    return 0;
}
// make() passes its address to logger_object_container_create_with_clock.
inline const logger_clock_struct fake_clocks{fake_wall_clock, fake_tick, fake_micro_stamp};

class LoggerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // XST-3 is a POSIX zone three hours ahead of UTC; tzset makes local-time conversions use
        // it.
        setenv("TZ", "XST-3", 1);
        tzset();
        // A fixed umask makes the mode of files the logger creates the same on every run.
        umask(022);
        wall_seconds = START_WALL;
        wall_milliseconds = 250;
        tick = START_TICK;
        stamp_seconds = 100;
        stamp_nanoseconds = 0;
        std::string pattern = ::testing::TempDir() + "logger_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        logs_ = root_ + "/logs";
        std::filesystem::create_directory(logs_);
    }
    void TearDown() override {
        logger_object_container_destroy(container_);
        // Removes any locator a test installed, so it cannot reach the next test.
        logger_set_sensitive_field_locator(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Writes the configuration: LOG_FILE_PATH (unless left out) and the extra lines.
    const char *config(const std::string &extra, bool with_log_path = true) {
        // The file is truncated on each call; config_path_ is a member, so the returned pointer
        // stays valid until the next call.
        config_path_ = root_ + "/zem.cfg";
        std::ofstream out(config_path_, std::ios::trunc);
        if (with_log_path)
            out << "LOG_FILE_PATH=" << logs_ << "\n";
        out << extra;
        return config_path_.c_str();
    }

    // A container with the fake clocks and the given loggers; logger(i) reaches them.
    logger_object_container_struct *make(const std::string &extra = "",
                                         std::vector<const char *> names = {"main"}) {
        // names.data() is read during the call, while the vector is alive.
        container_ = logger_object_container_create_with_clock(config(extra), names.data(),
                                                               static_cast<int>(names.size()), &fake_clocks);
        return container_;
    }
    logger_object_struct *logger(int i = 0) { return container_->loggers[i]; }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(logs_)) {
            names.push_back(entry.path().filename().string());
        }
        // directory_iterator order is unspecified, so the names are sorted before tests compare
        // them.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const std::string &name) const {
        std::ifstream in(logs_ + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void touch(const std::string &name, const std::string &content = "") const {
        std::ofstream(logs_ + "/" + name, std::ios::binary) << content;
    }

    std::string root_;
    std::string logs_;
    std::string config_path_;
    logger_object_container_struct *container_ = nullptr;
};

// Splits a text line at "|".
inline std::vector<std::string> fields_of(const std::string &line) {
    // When no bar is left, find gives npos and substr takes the rest of the line. So "a||b" gives
    // "a", "" and "b", and an empty line gives one empty field.
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = line.find('|', start);
        fields.push_back(line.substr(start, bar - start));
        if (bar == std::string::npos)
            return fields;
        start = bar + 1;
    }
}

}  // namespace logger_test
