// The start-up failure reason: which note or log line is said, by whom it is recorded, its copy in
// the log, a configuration file with CR LF line ends, warnings, and that nothing is said once the
// start-up is over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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
        startup_failure_begin("ZEM", "", terminal_[1]);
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

TEST_F(StartupFailure, ConfigurationLinesEndingInACarriageReturnAreTheReason) {
    const struct {
        const char *name;
        const char *contents;
        bool said;
    } cases[] = {
        {"CR LF", "LOG_FILE_PATH=/logs\r\nBOX_ID=1\r\n", true},
        {"a last line with CR and no LF", "LOG_FILE_PATH=/logs\nBOX_ID=1\r", true},
        {"LF", "LOG_FILE_PATH=/logs\nBOX_ID=1\n", false},
        {"a CR inside a line", "LOG_FILE_PATH=/lo\rgs\nBOX_ID=1\n", false},
    };
    std::string path = ::testing::TempDir() + "startup_failure_XXXXXX";
    const int descriptor = mkstemp(path.data());
    ASSERT_GE(descriptor, 0);
    close(descriptor);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.contents;
        startup_failure_begin("ZEM", path.c_str(), terminal_[1]);
        startup_failure_note_key("BOX_ID", path.c_str());
        startup_failure_report();
        EXPECT_EQ(said(), "ZEM cannot start: " +
                              (c.said ? "the configuration file [" + path +
                                            "] has lines that end in a carriage return (CR LF)"
                                      : "the key [BOX_ID] is missing or invalid in the configuration file [" + path +
                                            "]") +
                              ".\n");
    }
    unlink(path.c_str());
}

TEST_F(StartupFailure, TheLogCopyIsTheLineSaidAndNothingLaterChangesIt) {
    ::testing::internal::CaptureStderr();
    KI_LOG(nullptr, SYSTEM_ERROR, "Checksum failed\n");
    startup_failure_log(nullptr);  // no logger: standard error, the default output file
    // The clean-up after the copy logs more; the terminal says what the log said.
    KI_LOG(nullptr, SYSTEM_ERROR, "Thread routine ended\n");
    startup_failure_note("a later note");
    startup_failure_report();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Checksum failed\nZEM cannot start: Checksum failed.\nThread routine ended\n");
    EXPECT_EQ(said(), "ZEM cannot start: Checksum failed.\n");
}

TEST_F(StartupFailure, AWarningIsSaidAtOnceAndIsNeverTheReason) {
    ::testing::internal::CaptureStderr();
    startup_failure_warn(nullptr, "the log directory [%s] cannot be written", "/x\r");
    EXPECT_EQ(said(), "ZEM warning: the log directory [/x?] cannot be written.\n");
    startup_failure_report();
    EXPECT_EQ(said(), "ZEM cannot start: see its log files for the reason.\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ZEM warning: the log directory [/x?] cannot be written.\n");
}

}  // namespace
