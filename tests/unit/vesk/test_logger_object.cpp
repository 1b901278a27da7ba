// The console log: directory from the registry, file names and mode, start-up moves, date change,
// lines, and a log that can no longer be written.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "logger_object.h"
#include "vesk_registry.h"
#include "vesk_test_support.h"
#include "vesk_unit_support.h"

namespace {

using vesk_test::read_file;
using vesk_test::TempDir;
using vesk_test::write_file;

// Builds the clock value from UTC fields through timegm, so the result does not depend on the
// local zone. micro is in microseconds and becomes nanoseconds: 123 gives tv_nsec 123000, which
// the log prints as ".123".
timespec utc(int year, int month, int day, int hour, int minute, int second, long micro) {
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return timespec{timegm(&fields), micro * 1000};
}

// A registry naming dir/logs as the log directory, and a clock the test sets.
class VeskConsoleLog : public ::testing::Test {
  protected:
    void SetUp() override {
        // The logger formats local time, so TZ is set to UTC to make its stamps and file names
        // match the fields given to utc().
        setenv("TZ", "UTC", 1);
        tzset();
        // The registry directory must be set before make() builds a logger, because the logger
        // reads file B1 there to find its log directory.
        vesk::SetRegistryDirectory(dir.dir("reg"));
        logs = dir.dir("logs");
        write_file(dir.path("reg/B1"), "[ROOT]\nVESK_LOG_FILES_PATH=" + logs + "\n");
        now = utc(2024, 3, 5, 14, 7, 9, 123);
    }
    // The clock lambda reads now on every call, so a test can move the clock after construction.
    // It captures this, so the logger must not outlive the fixture.
    std::unique_ptr<vesk::CLoggerObject> make() {
        return std::make_unique<vesk::CLoggerObject>("B1", [this] { return now; });
    }

    TempDir dir;
    std::string logs;
    timespec now{};
};

TEST_F(VeskConsoleLog, NamesTheFileAndFormatsItsLines) {
    auto log = make();
    // The name comes from the clock: the date 20240305, the time 140709, then ".current.txt".
    const std::string file = logs + "/vesk.20240305.140709.current.txt";
    EXPECT_EQ(log->current_file_path(), file);
    // LogPrev writes no level word. It pads with as many spaces as the last level had: none before
    // any level, 8 after ACTIVITY and 12 after SYSTEM_ERROR. The file field keeps only the part
    // after the last slash. A '|' or newline inside a message is written as it is.
    log->LogPrev("before any level", "F0", "noslash.cpp", 1);
    log->LogActivity("one|two\nthree", "CVESKLinux::F", "/src/vesk/vesk_linux.cpp", 42);
    log->LogPrev("more", "F", "a/b.cpp", 7);
    log->LogSystemError("bad", "G", "c.cpp", 8);
    log->LogPrev("also", "G", "c.cpp", 9);
    log->LogError("e", "H", "d.cpp", 10);
    log->LogEvent("v", "H", "d.cpp", 11);
    log->LogBusinessError("b", "H", "d.cpp", 12);
    // The logger is destroyed first, so the file is read only after the logger is done with it.
    log.reset();

    // Stamp fields have no zero padding: 14:07:09 prints as 14:7:9, and 123 microseconds print as
    // 123.
    const std::string stamp = "Tuesday, March 5, 2024, 14:7:9.123";
    EXPECT_EQ(read_file(file),
              "\nLogger object initialized.|" + stamp + "\n" + "|before any level|noslash.cpp|F0|1|" + stamp +
                  "\n" + "ACTIVITY|one|two\nthree|vesk_linux.cpp|CVESKLinux::F|42|" + stamp + "\n" +
                  "        |more|b.cpp|F|7|" + stamp + "\n" + "SYSTEM_ERROR|bad|c.cpp|G|8|" + stamp + "\n" +
                  "            |also|c.cpp|G|9|" + stamp + "\n" + "ERROR|e|d.cpp|H|10|" + stamp + "\n" +
                  "EVENT|v|d.cpp|H|11|" + stamp + "\n" + "BUSINESS_ERROR|b|d.cpp|H|12|" + stamp + "\n");
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

// Every *.current.txt file that is not of today is renamed, whatever its prefix. The rename keeps
// the first three dot fields and adds ".repository.txt": a.b.current.txt becomes
// a.b.current.repository.txt. Today's file stays and takes the new lines after its old content, so
// no 140709 file is made. notes.txt is left alone.
TEST_F(VeskConsoleLog, StartMovesOldCurrentFilesAndKeepsTodays) {
    write_file(logs + "/vesk.20160101.101010.current.txt", "old\n");
    write_file(logs + "/a.b.current.txt", "other program\n");
    write_file(logs + "/vesk.20240305.080000.current.txt", "earlier run\n");
    write_file(logs + "/notes.txt", "stays\n");
    auto log = make();
    log->LogActivity("next", "F", "f.cpp", 1);
    log.reset();

    EXPECT_EQ(dir.names("logs"), (std::vector<std::string>{"a.b.current.repository.txt", "notes.txt",
                                                           "vesk.20160101.101010.repository.txt",
                                                           "vesk.20240305.080000.current.txt"}));
    EXPECT_EQ(read_file(logs + "/vesk.20160101.101010.repository.txt"), "old\n");
    const std::string today = read_file(logs + "/vesk.20240305.080000.current.txt");
    EXPECT_EQ(today.rfind("earlier run\n", 0), 0u);
    EXPECT_NE(today.find("\nCurrent log file vesk.20160101.101010.current.txt renamed to repository file.|"),
              std::string::npos);
    EXPECT_NE(today.find("\nCurrent log file a.b.current.txt renamed to repository file.|"),
              std::string::npos);
    EXPECT_NE(today.find("\nLogger object initialized.|"), std::string::npos);
    EXPECT_NE(today.find("ACTIVITY|next|f.cpp|F|1|"), std::string::npos);
}

// With two current files of today, exactly one survives as current. The test does not fix which
// one, so it follows the path from current_file_path().
TEST_F(VeskConsoleLog, OfTwoFilesOfTodayOneStays) {
    write_file(logs + "/vesk.20240305.080000.current.txt", "");
    write_file(logs + "/vesk.20240305.090000.current.txt", "");
    auto log = make();
    log->LogActivity("next", "F", "f.cpp", 1);
    const std::string kept = log->current_file_path();
    log.reset();
    const auto names = dir.names("logs");
    ASSERT_EQ(names.size(), 2u);
    int current = 0;
    for (const auto &name : names)
        current += name.find(".current.txt") != std::string::npos;
    EXPECT_EQ(current, 1);
    EXPECT_NE(read_file(kept).find("ACTIVITY|next|"), std::string::npos);
}

// A directory sits at the rename target, so the rename fails with errno 21 (EISDIR on Linux). The
// failure is logged to a new file named from the clock. The scan stops, and that file holds no
// "Logger object initialized." line.
TEST_F(VeskConsoleLog, FailedMoveEndsTheScan) {
    write_file(logs + "/x.y.current.txt", "");
    vesk_test::fs::create_directory(logs + "/x.y.current.repository.txt");
    auto log = make();
    log.reset();
    const std::string text = read_file(logs + "/vesk.20240305.140709.current.txt");
    EXPECT_NE(
        text.find("\nRenaming current file x.y.current.txt to repository file failed. Error Code : [21]|"),
        std::string::npos);
    EXPECT_EQ(text.find("Logger object initialized."), std::string::npos);
}

// The first line written after the date changes moves the old current file to repository. It
// starts a new file named from the new time, 000001. The new file holds only that line, with no
// initialized line, and 5 microseconds print as ".5".
TEST_F(VeskConsoleLog, FirstLineAfterMidnightStartsANewFile) {
    auto log = make();
    log->LogActivity("evening", "F", "f.cpp", 1);
    now = utc(2024, 3, 6, 0, 0, 1, 5);
    log->LogActivity("morning", "F", "f.cpp", 2);
    log.reset();
    EXPECT_EQ(dir.names("logs"), (std::vector<std::string>{"vesk.20240305.140709.repository.txt",
                                                           "vesk.20240306.000001.current.txt"}));
    EXPECT_EQ(read_file(logs + "/vesk.20240306.000001.current.txt"),
              "ACTIVITY|morning|f.cpp|F|2|Wednesday, March 6, 2024, 0:0:1.5\n");
    EXPECT_NE(read_file(logs + "/vesk.20240305.140709.repository.txt").find("ACTIVITY|evening|"),
              std::string::npos);
}

TEST_F(VeskConsoleLog, DirectoryFromTheRegistryOrTheWorkingDirectory) {
    // A directory that does not exist: nothing is written, nothing fails.
    write_file(dir.path("reg/B1"), "[ROOT]\nVESK_LOG_FILES_PATH=" + dir.path("absent") + "\n");
    // The logger does not create a missing directory.
    make()->LogActivity("lost", "F", "f.cpp", 1);
    EXPECT_FALSE(vesk_test::fs::exists(dir.path("absent")));

    // No registry file, no ROOT section, no key: the working directory.
    const auto here = vesk_test::fs::current_path();
    // Each case removes B1 first, so the null case has no registry file. The other cases lack the
    // ROOT section or the VESK_LOG_FILES_PATH key.
    const char *registries[] = {nullptr, "[1]\nCONFIG_FILE_PATH=x\n", "[ROOT]\nREPO_CONFIG_FILE_PATH=x\n"};
    for (const char *registry : registries) {
        SCOPED_TRACE(registry ? registry : "no registry");
        TempDir work;
        vesk_test::fs::remove(dir.path("reg/B1"));
        if (registry)
            write_file(dir.path("reg/B1"), registry);
        // The working directory is process-wide. It is switched to a fresh directory to receive
        // the log, then set back before the checks and before the next case.
        vesk_test::fs::current_path(work.root());
        auto log = make();
        log->LogActivity("here", "F", "f.cpp", 1);
        EXPECT_EQ(log->log_directory(), ".");
        log.reset();
        vesk_test::fs::current_path(here);
        EXPECT_EQ(work.names("."), std::vector<std::string>{"vesk.20240305.140709.current.txt"});
    }
}

TEST_F(VeskConsoleLog, ALogThatCannotBeWrittenIsSaidOnceOnStandardError) {
    // The exact notice written to standard error, naming the directory or file and the errno text.
    const auto notice = [](const std::string &path, const char *reason) {
        return "\nVESK cannot write its log [" + path + "]: " + reason + ". VESK works on without it.\n";
    };
    {
        SCOPED_TRACE("directory removed while the console runs");
        auto log = make();
        log->LogActivity("one", "F", "f.cpp", 1);
        const std::string file = log->current_file_path();
        vesk_test::fs::remove_all(logs);
        vesk_test::CapturedOutput err(STDERR_FILENO);
        // Both lines fail to be written, yet the notice appears only once.
        log->LogActivity("two", "F", "f.cpp", 2);
        log->LogActivity("three", "F", "f.cpp", 3);
        EXPECT_EQ(err.Stop(), notice(logs, "No such file or directory"));
        // Once the directory is back, lines go to a new current file.
        vesk_test::fs::create_directory(logs);
        // The clock has not moved, so the new current file gets the same name as before, and it
        // holds only "four".
        log->LogActivity("four", "F", "f.cpp", 4);
        EXPECT_EQ(vesk_test::log_messages(file), std::vector<std::string>{"four"});
    }
    {
        SCOPED_TRACE("directory missing from the start");
        write_file(dir.path("reg/B1"), "[ROOT]\nVESK_LOG_FILES_PATH=" + dir.path("absent") + "\n");
        vesk_test::CapturedOutput err(STDERR_FILENO);
        // Starting with the directory missing also gives a single notice for two lines, and it
        // names the directory.
        auto log = make();
        log->LogActivity("lost", "F", "f.cpp", 1);
        log->LogActivity("lost too", "F", "f.cpp", 2);
        EXPECT_EQ(err.Stop(), notice(dir.path("absent"), "No such file or directory"));
    }
    {
        SCOPED_TRACE("current file that cannot be opened");
        write_file(dir.path("reg/B1"), "[ROOT]\nVESK_LOG_FILES_PATH=" + logs + "\n");
        // A directory is named as a current file of today. The logger takes it as today's file,
        // and opening it fails with "Is a directory".
        const std::string today = logs + "/vesk.20240305.000000.current.txt";
        vesk_test::fs::create_directory(today);
        vesk_test::CapturedOutput err(STDERR_FILENO);
        auto log = make();
        log->LogActivity("lost", "F", "f.cpp", 1);
        EXPECT_EQ(err.Stop(), notice(today, "Is a directory"));
    }
}

}  // namespace
