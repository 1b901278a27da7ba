// Text log lines: fields and their formats, level thresholds, continuation lines, cutting,
// the null logger and container creation failures.
#include <set>
#include <sstream>

#include "logger_test_support.h"

using namespace logger_test;

namespace {

// The text file of logger "main" at the fixture's opening time.
constexpr const char *TEXT_FILE = "main_text.20180423.121500.current.txt";

// Splits on newlines; a final newline adds no empty entry.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class LoggerText : public LoggerFixture {};

// The fields are the level name, the message with '|' and newlines turned into commas, the
// function, the file's base name, the line, the wall time, the reference time and the stamp.
// 1234567 ns is shown as 1234.567.
TEST_F(LoggerText, LineCarriesEveryFieldInOrder) {
    ASSERT_NE(make(), nullptr);
    // The reference clock starts at 250 ms, so +1500 ticks reads 01:750.
    tick = START_TICK + 1500;
    stamp_nanoseconds = 1234567;
    log_message(
        logger_object_init_log_message_info(logger(), EVENT, "place_order", "/src/zem/user_session.cpp", 321),
        "order %d|x\ny", 7);
    // Same second, other milliseconds; then the next second, whose texts must be renewed.
    wall_milliseconds = 999;
    tick = START_TICK + 1501;
    KI_LOG(logger(), SYSTEM_ERROR, "%s", "second");
    // In the next wall second, the wall field reads 01:003 and the reference reads 250 + 2253 =
    // 2503 ms, shown as 02:503.
    wall_seconds = START_WALL + 1;
    wall_milliseconds = 3;
    tick = START_TICK + 2253;
    stamp_seconds = 98;
    KI_LOG(logger(), BUSINESS_ERROR, "%s", "third");

    std::string text = read(TEXT_FILE);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u);

    const std::vector<std::string> first = {"Event",
                                            "order 7,x,y",
                                            "place_order",
                                            "user_session.cpp",
                                            "321",
                                            "Mon Apr 23 2018 12:15:00:250",
                                            "Mon Apr 23 2018 14:45:01:750",
                                            "1234.567"};
    EXPECT_EQ(fields_of(lines[0]), first);
    std::vector<std::string> second = fields_of(lines[1]);
    ASSERT_EQ(second.size(), 8u);
    EXPECT_EQ(second[0], "System Error");
    EXPECT_EQ(second[5], "Mon Apr 23 2018 12:15:00:999");
    EXPECT_EQ(second[6], "Mon Apr 23 2018 14:45:01:751");
    std::vector<std::string> third = fields_of(lines[2]);
    ASSERT_EQ(third.size(), 8u);
    EXPECT_EQ(third[0], "Business Error");
    // KI_LOG takes the function and file from its call site, here gtest's TestBody.
    EXPECT_EQ(third[2], "TestBody");
    EXPECT_EQ(third[3], "test_logger_text.cpp");
    EXPECT_EQ(third[5], "Mon Apr 23 2018 12:15:01:003");
    EXPECT_EQ(third[6], "Mon Apr 23 2018 14:45:02:503");
    // With seconds at 98, the difference is −2000000 + 1234.567 = −1998765.433.
    EXPECT_EQ(third[7], "-1998765.433");  // stamp moved behind the reference stamp
}

// A 3000-character message is cut so the whole line, newline included, is 1023 bytes.
TEST_F(LoggerText, LongMessageIsCutAndTheLineKeepsItsNewline) {
    ASSERT_NE(make(), nullptr);
    std::string long_text(3000, 'x');
    KI_LOG(logger(), EVENT, "%s", long_text.c_str());
    KI_LOG(logger(), EVENT, "%s", "next");
    std::vector<std::string> lines = lines_of(read(TEXT_FILE));
    ASSERT_EQ(lines.size(), 2u);
    // One is added for the newline that lines_of removed.
    EXPECT_EQ(lines[0].size() + 1, 1023u);
    EXPECT_EQ(lines[0].substr(0, 7), "Event|x");
    EXPECT_EQ(fields_of(lines[1])[1], "next");
}

// A continuation line shows blanks as wide as the previous level's name. It is dropped when there
// is no previous line, or when the previous line was filtered out or had an unknown level.
TEST_F(LoggerText, ContinuationTakesThePreviousLevelWithBlanks) {
    ASSERT_NE(make(), nullptr);
    KI_LOG(logger(), PREV_LEVEL, "%s", "nothing before");
    // With no earlier line, nothing is written and no file is created.
    EXPECT_TRUE(files().empty());
    KI_LOG(logger(), EVENT, "%s", "head");
    KI_LOG(logger(), PREV_LEVEL, "%s", "tail");
    KI_LOG(logger(), BUSINESS_ERROR, "%s", "b");
    KI_LOG(logger(), PREV_LEVEL, "%s", "c");
    KI_LOG(logger(), DEBUG, "%s", "hidden");
    KI_LOG(logger(), PREV_LEVEL, "%s", "hidden too");
    KI_LOG(logger(), EVENT, "%s", "e");
    KI_LOG(logger(), 9, "%s", "no such level");
    KI_LOG(logger(), PREV_LEVEL, "%s", "continues level 9, filtered");

    std::vector<std::string> levels_and_messages;
    for (const std::string &line : lines_of(read(TEXT_FILE))) {
        std::vector<std::string> fields = fields_of(line);
        levels_and_messages.push_back(fields[0] + "|" + fields[1]);
    }
    const std::vector<std::string> expected = {"Event|head", "     |tail", "Business Error|b",
                                               std::string(14, ' ') + "|c", "Event|e"};
    EXPECT_EQ(levels_and_messages, expected);
}

// A logger configuration and the set of levels whose lines it lets through.
struct level_case {
    const char *name;
    const char *config;
    std::set<int> written;
};
// Gives gtest the case name to print instead of the raw bytes.
void PrintTo(const level_case &c, std::ostream *os) {
    *os << c.name;
}

class LoggerLevels : public LoggerFixture, public ::testing::WithParamInterface<level_case> {};

// Logs one line per level, messages "L0" and on; the digit at index 1 of the message identifies
// the level.
TEST_P(LoggerLevels, ThresholdFiltersLevels) {
    ASSERT_NE(make(GetParam().config), nullptr);
    for (int level = SYSTEM_ERROR; level <= DEBUG; ++level)
        KI_LOG(logger(), level, "L%d", level);
    std::set<int> written;
    for (const std::string &line : lines_of(files().empty() ? "" : read(TEXT_FILE))) {
        written.insert(fields_of(line)[1][1] - '0');
    }
    EXPECT_EQ(written, GetParam().written);
}

// With no key, levels 0 to 2 pass. An unknown or lower-case value passes only 0. The system key
// applies when the logger has no key of its own, and another logger's key has no effect.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerLevels,
    ::testing::Values(
        level_case{"no_keys", "", {0, 1, 2}},
        level_case{"unknown_value", "MAIN_LOGGING_LEVEL=WARNING\n", {0}},
        level_case{"value_case_matters", "MAIN_LOGGING_LEVEL=activity\n", {0}},
        level_case{"system_key", "SYSTEM_LOGGING_LEVEL=DEBUG\n", {0, 1, 2, 3, 4}},
        level_case{"own_key_wins", "SYSTEM_LOGGING_LEVEL=DEBUG\nMAIN_LOGGING_LEVEL=BUSINESS_ERROR\n", {0, 1}},
        level_case{
            "other_loggers_key", "TWS_LOGGING_LEVEL=DEBUG\nMAIN_LOGGING_LEVEL=ACTIVITY\n", {0, 1, 2, 3}}),
    [](const auto &info) { return std::string(info.param.name); });

// With no logger, only the formatted message goes to standard error, with no fields and no
// newline. Message info cannot be made.
TEST(LoggerNull, WritesTheBareMessageToStandardError) {
    ::testing::internal::CaptureStderr();
    KI_LOG(nullptr, DEBUG, "plain %d", 5);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "plain 5");
    EXPECT_EQ(logger_object_init_log_message_info(nullptr, EVENT, "f", "g", 1), nullptr);
}

class LoggerContainer : public LoggerFixture {};

// A missing key, an empty value and a missing configuration file each give no container and an
// error naming LOG_FILE_PATH_PARAM.
TEST_F(LoggerContainer, MissingLogFilePathIsRefused) {
    const std::string cases[] = {"SYSTEM_LOGGING_LEVEL=EVENT\n", "LOG_FILE_PATH=\n", "no file"};
    for (const std::string &content : cases) {
        const char *names[] = {"main"};
        const char *path = content == "no file" ? "/nonexistent/zem.cfg" : config(content, false);
        ::testing::internal::CaptureStderr();
        logger_object_container_struct *container = logger_object_container_create(path, names, 1);
        std::string error = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(container, nullptr) << content;
        EXPECT_NE(error.find("LOG_FILE_PATH_PARAM"), std::string::npos) << error;
        logger_object_container_destroy(container);
    }
}

// One logger name that fails takes the whole container with it.
TEST_F(LoggerContainer, BadLoggerNameFailsTheWholeContainer) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(make("", {"main", "../escape"}), nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Creation of a logger_object failed"),
              std::string::npos);
}

// get_file_name returns the text after the last '/', which is empty for a trailing slash.
// string_to_upper works in place and leaves digits and underscores as they are.
TEST(LoggerSupport, FileNameAndUpperCase) {
    EXPECT_STREQ(get_file_name("/a/b/c.cpp"), "c.cpp");
    EXPECT_STREQ(get_file_name("c.cpp"), "c.cpp");
    EXPECT_STREQ(get_file_name("dir/"), "");
    char text[] = "tws_network_handler_thread1";
    string_to_upper(text);
    EXPECT_STREQ(text, "TWS_NETWORK_HANDLER_THREAD1");
}

}  // namespace
