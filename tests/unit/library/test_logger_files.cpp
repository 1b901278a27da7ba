// Log files: names, renaming of "current" files at creation, close and day change, directory
// search, creation modes, symbolic links, appending, and file-name building and parsing.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "log_file_name.h"
#include "logger_test_support.h"
#include "message.h"

using namespace logger_test;

namespace {

class LoggerFiles : public LoggerFixture {};

// Builds a zeroed message whose buffer holds one byte and logs it as a client request record. It
// returns the logger's status, so callers count failures by comparing with KI_SUCCESS.
int log_one_record(logger_object_struct *logger) {
    auto message = std::make_unique<message_struct>();
    // Zeroing first leaves every field that is not set below at zero.
    std::memset(message.get(), 0, sizeof *message);
    // The data pointer is aimed at the message's own area, so the one logged byte comes from
    // inside the message.
    message->data = message->data_area;
    message->buffer_length = 1;
    return logger_object_log_binary_message(logger, message.get(), LOG_SOURCE_CLIENT, LOG_KIND_REQUEST, 0, 1, 0);
}

// A name is the logger name, an underscore, the kind, the opening date and time, the state and an
// extension: .txt for text, .dat for binary kinds. Each logger writes only one kind here. The
// expected list holds only those two files, so a file appears only once its kind is written.
TEST_F(LoggerFiles, FilesAreNamedAfterLoggerKindAndOpeningTime) {
    ASSERT_NE(make("", {"main", "th_network_handler_thread"}), nullptr);
    KI_LOG(logger(0), EVENT, "%s", "x");
    log_one_record(logger(1));
    const std::vector<std::string> expected = {
        "main_text.20180423.121500.current.txt",
        "th_network_handler_thread_request.20180423.121500.current.dat"};
    EXPECT_EQ(files(), expected);
}

// Every leftover current file of this logger, of any date or kind, becomes a repository file. One
// whose repository name is already taken gets the counter 1.
TEST_F(LoggerFiles, LeftoverCurrentFilesAreRenamedAtCreation) {
    for (const char *day : {"20", "21", "22", "23"}) {
        touch(std::string("main_text.201804") + day + ".091500.current.txt", day);
    }
    touch("main_text.20180423.091500.repository.txt", "older");
    touch("main_request.20180422.080000.current.dat");
    // Only exact logger names count: "mainx" and "tws_main" contain "main" but their files stay
    // current.
    touch("mainx_text.20180423.091500.current.txt");  // other loggers' files stay
    touch("tws_main_text.20180423.091500.current.txt");
    ASSERT_NE(make(), nullptr);
    const std::vector<std::string> expected = {
        "main_request.20180422.080000.repository.dat", "main_text.20180420.091500.repository.txt",
        "main_text.20180421.091500.repository.txt",    "main_text.20180422.091500.repository.txt",
        "main_text.20180423.091500.repository.1.txt",  "main_text.20180423.091500.repository.txt",
        "mainx_text.20180423.091500.current.txt",      "tws_main_text.20180423.091500.current.txt"};
    EXPECT_EQ(files(), expected);
    // The clashing file from the 23rd gets counter 1, and the existing repository file keeps its
    // name and its content.
    EXPECT_EQ(read("main_text.20180423.091500.repository.1.txt"), "23");
    EXPECT_EQ(read("main_text.20180423.091500.repository.txt"), "older");
}

// At destroy the current text file takes the first repository name not in use. The plain name and
// counter 1 are taken, so it gets counter 2.
TEST_F(LoggerFiles, ClosingTakesTheNextFreeRepositoryName) {
    ASSERT_NE(make(), nullptr);
    KI_LOG(logger(), EVENT, "%s", "mine");
    touch("main_text.20180423.121500.repository.txt", "a");
    touch("main_text.20180423.121500.repository.1.txt", "b");
    // The pointer is cleared after destroy so it no longer names the freed container.
    logger_object_container_destroy(container_);
    container_ = nullptr;
    const std::vector<std::string> expected = {"main_text.20180423.121500.repository.1.txt",
                                               "main_text.20180423.121500.repository.2.txt",
                                               "main_text.20180423.121500.repository.txt"};
    EXPECT_EQ(files(), expected);
    // Field 1 of a line is the message, so the renamed file holds the line written before the
    // close.
    EXPECT_EQ(fields_of(read("main_text.20180423.121500.repository.2.txt"))[1], "mine");
    EXPECT_EQ(read("main_text.20180423.121500.repository.txt"), "a");
}

// A day change keeps the reference clock running from its old anchor, and the file switch waits
// for reinitialize. The wall clock starts at 250 ms, so the reference clock reads 5.250 s past its
// start at tick +5000 and 6.000 s at +5750. That makes get_time one more than before.
TEST_F(LoggerFiles, DayChangeReopensUnderTheNewDateAndKeepsTheReferenceClock) {
    ASSERT_NE(make(), nullptr);
    KI_LOG(logger(), EVENT, "%s", "day one");
    tick = START_TICK + 5000;
    uint32_t before = logger_object_get_time(logger());
    EXPECT_EQ(before, START_WALL + 19800 + 5);
    // Moving the wall clock a day and updating must not change the reference reading.
    wall_seconds = START_WALL + 86400;
    logger_object_container_update_log_file_time(container_);
    EXPECT_EQ(logger_object_get_time(logger()), before);
    // Before reinitialize, lines still go to the first day's file.
    KI_LOG(logger(), EVENT, "%s", "until the thread renews");
    // Reinitialize renames the old file to repository and opens a current file under the new date.
    logger_object_reinitialize(logger());
    tick = START_TICK + 5750;
    KI_LOG(logger(), EVENT, "%s", "day two");
    EXPECT_EQ(logger_object_get_time(logger()), before + 1);

    const std::vector<std::string> expected = {"main_text.20180423.121500.repository.txt",
                                               "main_text.20180424.121500.current.txt"};
    ASSERT_EQ(files(), expected);
    EXPECT_EQ(read(expected[0]).find("day two"), std::string::npos);
    EXPECT_NE(read(expected[0]).find("until the thread renews"), std::string::npos);
    std::vector<std::string> fields = fields_of(read(expected[1]));
    EXPECT_EQ(fields[1], "day two");
    // Field 5 is the wall time on the new day; field 6 is the reference clock, still counted from
    // the first day's anchor.
    EXPECT_EQ(fields[5], "Tue Apr 24 2018 12:15:00:250");
    EXPECT_EQ(fields[6], "Mon Apr 23 2018 14:45:06:000");
}

// count goes in as the capacity of names and comes back as the number filled. Names come back
// without the directory.
TEST_F(LoggerFiles, SearchListsMatchesThreeAtATime) {
    for (const char *name : {"a1.x", "a2.x", "a3.x", "a4.x", "a5.x", "b1.x", "a1.y"})
        touch(name);
    std::string pattern = logs_ + "/a*.x";
    char names[8][LOG_PATH_SIZE];
    int count = 3;
    // Five files match and only three fit, so three are filled and the call reports KI_INCOMPLETE.
    EXPECT_EQ(search_files(pattern.c_str(), names, &count), KI_INCOMPLETE);
    EXPECT_EQ(count, 3);
    count = 8;
    EXPECT_EQ(search_files(pattern.c_str(), names, &count), KI_SUCCESS);
    ASSERT_EQ(count, 5);
    std::vector<std::string> listed(names, names + count);
    // The test sorts the names, since it does not rely on directory order.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"a1.x", "a2.x", "a3.x", "a4.x", "a5.x"}));

    count = 3;
    // A missing directory and a 1100-character directory name both give KI_ERROR.
    EXPECT_EQ(search_files((root_ + "/missing/a*").c_str(), names, &count), KI_ERROR);
    std::string too_long = "/" + std::string(1100, 'd') + "/a*";
    EXPECT_EQ(search_files(too_long.c_str(), names, &count), KI_ERROR);
}

// New files get mode 0640, and an existing current file is appended to. A symbolic link at a log
// file's name is not written through, so its target keeps its content.
TEST_F(LoggerFiles, FilesAreCreated0640AppendedAndNeverFollowedThroughLinks) {
    ASSERT_NE(make("", {"main", "linked", "kept"}), nullptr);
    std::string target = root_ + "/target";
    std::ofstream(target) << "keep";
    // Both files of the "linked" logger are links to the target, so each open meets a link.
    ASSERT_EQ(symlink(target.c_str(), (logs_ + "/linked_text.20180423.121500.current.txt").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (logs_ + "/linked_request.20180423.121500.current.dat").c_str()), 0);
    touch("kept_text.20180423.121500.current.txt", "old line\n");

    KI_LOG(logger(0), EVENT, "%s", "text");
    log_one_record(logger(0));
    ::testing::internal::CaptureStderr();
    // The text file cannot be opened through the link, so the line goes to standard error; it is
    // checked further down.
    KI_LOG(logger(1), EVENT, "%s", "not through the link");
    std::string error = ::testing::internal::GetCapturedStderr();
    log_one_record(logger(1));
    KI_LOG(logger(2), EVENT, "%s", "appended");

    for (const char *name :
         {"main_text.20180423.121500.current.txt", "main_request.20180423.121500.current.dat"}) {
        struct stat status;
        ASSERT_EQ(stat((logs_ + "/" + name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_mode & 07777, 0640u) << name;
    }
    // The target still holds only what the test wrote.
    EXPECT_EQ(read("../target"), "keep");
    EXPECT_NE(error.find("not through the link"), std::string::npos);
    std::string kept = read("kept_text.20180423.121500.current.txt");
    // The old content stays at the start and the new line follows it.
    EXPECT_EQ(kept.substr(0, 9), "old line\n");
    EXPECT_NE(kept.find("|appended|"), std::string::npos);
}

// Removing the directory makes every open fail with ENOENT.
TEST_F(LoggerFiles, UnopenableTextFileSendsLinesToStandardErrorUntilItOpens) {
    ASSERT_NE(make(), nullptr);
    std::filesystem::remove(logs_);
    ::testing::internal::CaptureStderr();
    KI_LOG(logger(), EVENT, "%s", "to stderr");
    KI_LOG(logger(), EVENT, "%s", "again to stderr");
    std::string error = ::testing::internal::GetCapturedStderr();
    // Said once, before the first line that it sends there.
    const std::string notice = "Log file [" + logs_ + "/main_text.20180423.121500.current.txt] cannot be written: " +
                               std::strerror(ENOENT) + ". The program goes on; further failures of this kind are " +
                               "not reported until the day changes.\n";
    // The notice comes once, ahead of the first line sent to standard error.
    ASSERT_EQ(error.substr(0, notice.size()), notice);
    error = error.substr(notice.size());
    EXPECT_EQ(fields_of(error)[1], "to stderr");
    EXPECT_NE(error.find("|again to stderr|"), std::string::npos);
    // No second notice follows for the second line.
    EXPECT_EQ(error.find("Log file ["), std::string::npos);
    // After the directory is back, the next line opens the file. Opening is tried again per line
    // rather than given up.
    std::filesystem::create_directory(logs_);
    KI_LOG(logger(), EVENT, "%s", "to the file");
    EXPECT_EQ(fields_of(read("main_text.20180423.121500.current.txt"))[1], "to the file");
}

// Counts occurrences, not lines. Each search resumes one character past the previous match's
// start, so overlapping matches count too.
int lines_with(const std::string &text, const std::string &part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Logs that stop taking writes (a file size limit here, as a full disk would) are said once per
// kind of log and day: on standard error, and a binary log's also in the text log; the records
// and lines that cannot be written are dropped and the program goes on. Run in a child, which
// alone has the limit.
TEST_F(LoggerFiles, UnwritableLogIsSaidOncePerKindAndDay) {
    ASSERT_NE(make(), nullptr);
    // The text file is written in the parent before the fork, so the child starts with it already
    // open.
    KI_LOG(logger(), EVENT, "%s", "before the limit");
    const std::string error_path = root_ + "/stderr.txt";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's standard error goes to a file the parent reads after the child exits.
        const int error = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        if (error < 0 || dup2(error, STDERR_FILENO) < 0)
            _exit(2);
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the
        // process.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(3);
        // 200 records of 103 bytes: every flush past 4 KB fails; then text lines past 4 KB.
        int failed = 0;
        for (int i = 0; i < 200; ++i)
            failed += log_one_record(logger()) != KI_SUCCESS;
        for (int i = 0; i < 60; ++i)
            KI_LOG(logger(), EVENT, "line %d of a text log that grows past its limit", i);
        // The next day's files: a failure is said again.
        wall_seconds = START_WALL + 86400;
        logger_object_container_update_log_file_time(container_);
        // Reinitialize after the day change opens the second day's files, whose failures are
        // reported again.
        logger_object_reinitialize(logger());
        for (int i = 0; i < 200; ++i)
            failed += log_one_record(logger()) != KI_SUCCESS;
        // This call leaves the second day's text file under its repository name, which the parent
        // reads.
        logger_object_reinitialize(logger());
        // _exit skips atexit handlers in the child. Status 0 only if some record failed, which
        // shows the limit took effect.
        _exit(failed > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const std::string tail = "] cannot be written: " + std::string(std::strerror(EFBIG)) +
                             ". The program goes on; further failures of this kind are not reported until the day "
                             "changes.";
    std::ifstream in(error_path);
    const std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Three notices in all: both days' binary logs and the first day's text log, each said exactly
    // once.
    EXPECT_EQ(lines_with(errors, "Log file ["), 3) << errors;
    for (const char *file : {"main_request.20180423.121500.current.dat", "main_text.20180423.121500.current.txt",
                             "main_request.20180424.121500.current.dat"})
        EXPECT_EQ(lines_with(errors, "Log file [" + logs_ + "/" + file + tail + "\n"), 1) << file << "\n" << errors;
    // Each day's text log says its binary log's failure once, as a System Error of the logger.
    for (const char *day : {"20180423", "20180424"}) {
        // Each day's text log names that day's binary file once, in a System Error line.
        const std::string text = read(std::string("main_text.") + day + ".121500.repository.txt");
        EXPECT_EQ(lines_with(text, "System Error|Log file ["), 1) << day;
        EXPECT_EQ(lines_with(text, "/main_request." + std::string(day) + ".121500.current.dat" + tail + "|"), 1) << day;
    }
}

// The expected status for a name; the remaining fields matter only when the status is KI_SUCCESS.
struct parse_case {
    const char *name;
    int status;
    const char *logger = nullptr;
    int kind = 0;
    const char *date = nullptr;
    const char *time = nullptr;
    int state = 0;
    int counter = 0;
};

// Counters must be positive and written without a leading zero, and only repository files carry
// them. Date, time, state, kind and extension must all agree, and the logger name must not be
// empty.
TEST(LoggerFileName, ParsesTheNamesTheLoggerWrites) {
    const parse_case cases[] = {
        {"main_text.20180423.091500.current.txt", KI_SUCCESS, "main", LOG_KIND_TEXT, "20180423", "091500",
         LOG_FILE_CURRENT, 0},
        {"tws_network_handler_thread_request.20180423.091500.repository.dat", KI_SUCCESS,
         "tws_network_handler_thread", LOG_KIND_REQUEST, "20180423", "091500", LOG_FILE_REPOSITORY, 0},
        {"th_network_handler_thread_response.20181231.235959.repository.12.dat", KI_SUCCESS,
         "th_network_handler_thread", LOG_KIND_RESPONSE, "20181231", "235959", LOG_FILE_REPOSITORY, 12},
        {"main_text.20180423.091500.current.1.txt", KI_INVALID_MESSAGE},  // counter on a current file
        {"main_text.20180423.091500.repository.0.txt", KI_INVALID_MESSAGE},
        {"main_text.20180423.091500.repository.01.txt", KI_INVALID_MESSAGE},
        {"main_text.20180423.091500.current.dat", KI_INVALID_MESSAGE},  // extension of another kind
        {"main_report.20180423.091500.current.txt", KI_INVALID_MESSAGE},
        {"main_text.2018042.091500.current.txt", KI_INVALID_MESSAGE},
        {"main_text.20181323.091500.current.txt", KI_INVALID_MESSAGE},
        {"main_text.20180423.091x00.current.txt", KI_INVALID_MESSAGE},
        {"main_text.20180423.091500.open.txt", KI_INVALID_MESSAGE},
        {"main_text.20180423.091500.current.txt.", KI_INVALID_MESSAGE},
        {"main_text.20180423.091500.current", KI_INVALID_MESSAGE},
        {"_text.20180423.091500.current.txt", KI_INVALID_MESSAGE},
        {"text.20180423.091500.current.txt", KI_INVALID_MESSAGE},
        {"", KI_INVALID_MESSAGE},
    };
    for (const parse_case &c : cases) {
        log_file_name_struct parsed{};
        // ASSERT stops the test at the first wrong status, so the field checks only run on parsed
        // names.
        ASSERT_EQ(log_file_name_parse(c.name, &parsed), c.status) << c.name;
        if (c.status != KI_SUCCESS)
            continue;
        EXPECT_STREQ(parsed.logger_name, c.logger) << c.name;
        EXPECT_EQ(parsed.kind, c.kind) << c.name;
        EXPECT_STREQ(parsed.date_text, c.date) << c.name;
        EXPECT_STREQ(parsed.time_text, c.time) << c.name;
        EXPECT_EQ(parsed.state, c.state) << c.name;
        EXPECT_EQ(parsed.counter, c.counter) << c.name;
    }
}

TEST(LoggerFileName, BuildsWhatItParses) {
    // struct tm counts years from 1900 and months from 0: 118 and 3 give April 2018. The seconds
    // stay zero, giving "091500".
    struct tm time {};
    time.tm_year = 118;
    time.tm_mon = 3;
    time.tm_mday = 23;
    time.tm_hour = 9;
    time.tm_min = 15;
    char name[128];
    ASSERT_EQ(
        log_file_name_build(name, sizeof name, "main", LOG_KIND_RESPONSE, &time, LOG_FILE_REPOSITORY, 3),
        KI_SUCCESS);
    EXPECT_STREQ(name, "main_response.20180423.091500.repository.3.dat");
    log_file_name_struct parsed{};
    ASSERT_EQ(log_file_name_parse(name, &parsed), KI_SUCCESS);
    EXPECT_EQ(parsed.counter, 3);
    // 09:15 gives 9 * 100 + 15 = 915.
    EXPECT_EQ(parsed.hour * 100 + parsed.minute, 915);

    // The 37-character current text name does not fit in 20 bytes.
    EXPECT_EQ(log_file_name_build(name, 20, "main", LOG_KIND_TEXT, &time, LOG_FILE_CURRENT, 0),
              KI_BUFFER_TOO_SMALL);
    // Empty names and names with '.', '/', '*' or '[' are refused.
    for (const char *bad : {"", "a.b", "a/b", "a*", "a[1]"}) {
        EXPECT_EQ(log_file_name_build(name, sizeof name, bad, LOG_KIND_TEXT, &time, LOG_FILE_CURRENT, 0),
                  KI_ERROR)
            << bad;
    }
    // Kind 3 is refused, and so is a counter on a current file.
    EXPECT_EQ(log_file_name_build(name, sizeof name, "main", 3, &time, LOG_FILE_CURRENT, 0), KI_ERROR);
    EXPECT_EQ(log_file_name_build(name, sizeof name, "main", LOG_KIND_TEXT, &time, LOG_FILE_CURRENT, 1),
              KI_ERROR);
}

}  // namespace
