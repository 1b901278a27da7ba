// The start-up failure reason: which note or log line is said, by whom it is recorded, and that
// nothing is said once the start-up is over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "logger.h"
#include "startup_failure.h"

namespace {

// The terminal of the test: a pipe whose read end gives what was said.
class StartupFailure : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(terminal_, O_CLOEXEC | O_NONBLOCK), 0);
        startup_failure_begin("ZEM", terminal_[1]);
    }
    void TearDown() override {
        startup_failure_end();
        close(terminal_[0]);
        close(terminal_[1]);
    }
    std::string said() {
        std::string text;
        char buffer[2048];
        ssize_t n;
        while ((n = read(terminal_[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        return text;
    }

    int terminal_[2] = {-1, -1};
};

TEST_F(StartupFailure, TheFailingSitesNoteWinsOverLogLinesAndLaterNotes) {
    KI_LOG(nullptr, SYSTEM_ERROR, "first error line\n");
    startup_failure_note_port("client", "127.0.0.1", 9602, EADDRINUSE);
    startup_failure_note_file("configuration file", "/x/y.cfg", ENOENT);
    startup_failure_report();
    startup_failure_report();  // said once
    EXPECT_EQ(said(), "ZEM cannot start: the client port [127.0.0.1:9602] cannot be bound (Address already in use).\n");
}

TEST_F(StartupFailure, WithoutANoteTheFirstErrorLineOfTheFailingStep) {
    KI_LOG(nullptr, EVENT, "an event\n");
    KI_LOG(nullptr, SYSTEM_ERROR, "[KEY] parameter found in config file\n");
    startup_failure_step_passed();
    KI_LOG(nullptr, SYSTEM_ERROR, "Checksum failed on\tthe file.\n");
    KI_LOG(nullptr, SYSTEM_ERROR, "a later line\n");
    startup_failure_report();
    EXPECT_EQ(said(), "ZEM cannot start: Checksum failed on?the file.\n");
}

TEST_F(StartupFailure, OnlyTheStartUpThreadRecords) {
    std::thread other([] {
        KI_LOG(nullptr, SYSTEM_ERROR, "a worker's line\n");
        startup_failure_note("a worker's note");
    });
    other.join();
    startup_failure_report();
    EXPECT_EQ(said(), "ZEM cannot start: see its log files for the reason.\n");
}

TEST_F(StartupFailure, NothingIsSaidOnceTheStartUpIsOver) {
    startup_failure_end();
    startup_failure_note("too late");
    startup_failure_report();
    EXPECT_EQ(said(), "");
}

}  // namespace
