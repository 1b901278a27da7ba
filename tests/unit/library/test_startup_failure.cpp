// The start-up failure reason: which note or log line is said, by whom it is recorded, its copy in
// the log, the CR LF line ends of a value the failure involves, warnings, and that nothing is said
// once the start-up is over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "config_reader.h"
#include "ki_status.h"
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

// The configuration reader tells which values kept the CR of a CR LF line end; the failure says
// the file's line ends after its own reason when its step read one, or its reason quotes one.
TEST_F(StartupFailure, TheCarriageReturnOfAValueTheFailureInvolvesIsSaidAfterItsReason) {
    enum class read { text, text_in_a_small_buffer, number };
    const struct {
        const char *name;
        const char *contents;
        read how;     // LOG_FILE_PATH read so, then BOX_ID as a number
        bool passed;  // the step that read them passed before the failure
        bool quoted;  // the failure's reason quotes the value read
        bool said;    // the CR LF is said
    } cases[] = {
        {"CR LF, read by the failing step", "LOG_FILE_PATH=/logs\r\nBOX_ID=1\r\n", read::text, false, false,
         true},
        {"a last line with CR and no LF", "BOX_ID=1\nLOG_FILE_PATH=/logs\r", read::text, false, false, true},
        {"a value too long for its buffer", "LOG_FILE_PATH=/logs\r\n", read::text_in_a_small_buffer, false,
         false, true},
        {"LF", "LOG_FILE_PATH=/logs\nBOX_ID=1\n", read::text, false, false, false},
        {"a CR inside a line", "LOG_FILE_PATH=/lo\rgs\nBOX_ID=1\n", read::text, false, false, false},
        {"a CR after a blank", "LOG_FILE_PATH=/logs \r\nBOX_ID=1\n", read::text, false, false, false},
        {"only numbers read", "LOG_FILE_PATH=/logs\r\nBOX_ID=1\r\n", read::number, false, false, false},
        {"read by a step that passed", "LOG_FILE_PATH=/logs\r\nBOX_ID=1\r\n", read::text, true, false, false},
        {"read by a step that passed, quoted by the reason", "LOG_FILE_PATH=/logs\r\n", read::text, true,
         true, true},
    };
    std::string path = ::testing::TempDir() + "startup_failure_XXXXXX";
    const int descriptor = mkstemp(path.data());
    ASSERT_GE(descriptor, 0);
    close(descriptor);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.contents;
        startup_failure_begin("ZEM", terminal_[1]);
        char value[64] = "";
        int number = 0;
        if (c.how != read::number) {
            get_config_string_parameter(path.c_str(), "LOG_FILE_PATH", value,
                                        c.how == read::text_in_a_small_buffer ? 6 : sizeof value);
        }
        get_config_int_parameter(path.c_str(), "BOX_ID", &number);
        if (c.passed) startup_failure_step_passed();
        if (c.quoted) {
            startup_failure_note_file("market configuration file", value, ENOENT);
        } else {
            startup_failure_note_key("BOX_ID", path.c_str());
        }
        startup_failure_report();
        const std::string reason =
            c.quoted ? "the market configuration file [/logs?] cannot be opened (No such file or directory)"
                     : "the key [BOX_ID] is missing or invalid in the configuration file [" + path + "]";
        EXPECT_EQ(said(), "ZEM cannot start: " + reason +
                              (c.said ? "; the configuration file [" + path +
                                            "] has lines that end in a carriage return (CR LF)"
                                      : "") +
                              ".\n");
    }
    // A warning says it only when it quotes such a value: it belongs to no step.
    ::testing::internal::CaptureStderr();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "LOG_FILE_PATH=/logs\r\n";
    startup_failure_begin("ZEM", terminal_[1]);
    char value[64] = "";
    ASSERT_EQ(get_config_string_parameter(path.c_str(), "LOG_FILE_PATH", value, sizeof value), KI_SUCCESS);
    startup_failure_warn(nullptr, "ZEM_REGISTRY_DIR [x] is not used");
    startup_failure_warn(nullptr, "the log directory [%s] cannot be written", value);
    EXPECT_EQ(said(), "ZEM warning: ZEM_REGISTRY_DIR [x] is not used.\n"
                      "ZEM warning: the log directory [/logs?] cannot be written; the configuration file [" +
                          path + "] has lines that end in a carriage return (CR LF).\n");
    ::testing::internal::GetCapturedStderr();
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
