// Configuration reader: string and integer lookups over small files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config_reader.h"
#include "ki_status.h"
#include "ki_variant.h"

namespace {

// One temporary file per test, removed afterwards.
class ConfigFile : public ::testing::Test {
  protected:
    // Unlinks only if write was ever called, so a test that never writes leaves nothing to remove.
    void TearDown() override {
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }
    // Creates the temporary file on the first call and reuses that path afterwards; each later
    // call truncates and rewrites it, so one test can feed several contents in turn. Binary mode
    // keeps "\r\n" byte for byte, which the carriage_return cases depend on.
    const char *write(const std::string &content) {
        if (path_.empty()) {
            std::string pattern = ::testing::TempDir() + "config_XXXXXX";
            int fd = mkstemp(pattern.data());
            // EXPECT rather than ASSERT because gtest's fatal assertions can only be used in
            // functions returning void.
            EXPECT_GE(fd, 0);
            close(fd);
            path_ = pattern;
        }
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
        return path_.c_str();
    }
    std::string path_;
};

struct string_case {
    const char *name;
    const char *content;
    const char *key;
    int rc;
    const char *value;  // expected buffer content when rc is KI_SUCCESS
};

// Lets gtest name a failing case by its name field instead of printing raw pointer members.
void PrintTo(const string_case &c, std::ostream *os) {
    *os << c.name;
}

// The first line whose key matches decides, even when it has an empty value or no '=' (a later
// KEY=x is never reached). The value ends at a blank, a tab or another '=', while a carriage
// return stays in it. Keys compare case-sensitively and whole, and a blank before '=' belongs to
// the key.
const string_case string_cases[] = {
    {"first_match_wins", "PORT_NUMBER=9601\nPORT_NUMBER=9700\n", "PORT_NUMBER", KI_SUCCESS, "9601"},
    {"case_sensitive_key", "port_number=1\nPORT_NUMBER=2\n", "PORT_NUMBER", KI_SUCCESS, "2"},
    {"case_sensitive_miss", "PORT_NUMBER=2\n", "Port_Number", -1, nullptr},
    {"key_is_not_a_prefix", "KEYS=1\nKEY=2\n", "KEY", KI_SUCCESS, "2"},
    {"cut_at_blank", "MACHINE_LAN_IP=10.1.1.1 # office\n", "MACHINE_LAN_IP", KI_SUCCESS, "10.1.1.1"},
    {"cut_at_tab", "KEY=x\ty\n", "KEY", KI_SUCCESS, "x"},
    {"carriage_return_kept", "KEY=abc\r\n", "KEY", KI_SUCCESS, "abc\r"},
    {"value_ends_at_next_equals", "KEY=a=b\n", "KEY", KI_SUCCESS, "a"},
    {"leading_equals_skipped", "==KEY=v\n", "KEY", KI_SUCCESS, "v"},
    {"last_line_without_newline", "A=1\nKEY=last", "KEY", KI_SUCCESS, "last"},
    {"missing_key", "A=1\nB=2\n", "KEY", -1, nullptr},
    {"empty_value_decides", "KEY=\nKEY=x\n", "KEY", -1, nullptr},
    {"key_without_equals_decides", "KEY\nKEY=x\n", "KEY", -1, nullptr},
    {"blank_value_is_no_value", "KEY= 5\n", "KEY", -1, nullptr},
    {"blank_belongs_to_key", "KEY =5\n", "KEY", -1, nullptr},
    {"blank_key_matches_itself", "KEY =5\n", "KEY ", KI_SUCCESS, "5"},
    {"empty_file", "", "KEY", -1, nullptr},
};

class ConfigStringCase : public ConfigFile, public ::testing::WithParamInterface<string_case> {};

TEST_P(ConfigStringCase, Reads) {
    const string_case &c = GetParam();
    // Prefilled so a failed lookup can be shown to leave the buffer untouched.
    char buffer[64] = "untouched";
    ASSERT_EQ(get_config_string_parameter(write(c.content), c.key, buffer, sizeof buffer), c.rc);
    EXPECT_STREQ(buffer, c.rc == KI_SUCCESS ? c.value : "untouched");
}

INSTANTIATE_TEST_SUITE_P(ConfigReader, ConfigStringCase, ::testing::ValuesIn(string_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigFile, StringValueMustBeShorterThanBuffer) {
    const char *path = write("KEY=12345\n");
    char buffer[8] = "keep";
    // A 5-character value needs a buffer of 6 for its terminator; size 5 fails without writing
    // anything, and size 0 also fails.
    EXPECT_EQ(get_config_string_parameter(path, "KEY", buffer, 5), -1);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(get_config_string_parameter(path, "KEY", buffer, 6), KI_SUCCESS);
    EXPECT_STREQ(buffer, "12345");
    EXPECT_EQ(get_config_string_parameter(path, "KEY", buffer, 0), -1);
}

TEST_F(ConfigFile, MissingFileIsAnError) {
    char buffer[8];
    int value = 0;
    // The directory does not exist, so opening fails; both readers then report KI_ERROR, unlike
    // the -1 they return for a missing key.
    const std::string path = ::testing::TempDir() + "no_such_dir_for_config/zem.cfg";
    EXPECT_EQ(get_config_string_parameter(path.c_str(), "KEY", buffer, sizeof buffer), KI_ERROR);
    EXPECT_EQ(get_config_int_parameter(path.c_str(), "KEY", &value), KI_ERROR);
}

// Lines are read in pieces of ki_config_line_length characters; each piece is a line of its own.
TEST_F(ConfigFile, LongLinesAreReadInPieces) {
    const size_t length = static_cast<size_t>(ki_config_line_length);
    // Twice the line limit, so the buffer size is never what cuts a value.
    std::string buffer(2 * length, '\0');
    const int size = static_cast<int>(buffer.size());

    // A line of exactly the limit is read whole.
    const std::string full_value(length - 4, 'v');
    // "KEY=" plus length-4 characters is exactly one piece; with a limit of 1023 that is 1019
    // value characters, and the second KEY line must not be reached.
    ASSERT_EQ(
        get_config_string_parameter(write("KEY=" + full_value + "\nKEY=x\n"), "KEY", buffer.data(), size),
        KI_SUCCESS);
    EXPECT_EQ(std::string(buffer.c_str()), full_value);

    // A longer value is cut at the limit.
    ASSERT_EQ(get_config_string_parameter(write("KEY=" + full_value + "tail\n"), "KEY", buffer.data(), size),
              KI_SUCCESS);
    EXPECT_EQ(std::string(buffer.c_str()), full_value);

    // The overflow of a long line is read as a line, so a key can start there.
    ASSERT_EQ(get_config_string_parameter(write(std::string(length, 'x') + "KEY=found\n"), "KEY",
                                          buffer.data(), size),
              KI_SUCCESS);
    EXPECT_STREQ(buffer.c_str(), "found");
}

struct int_case {
    const char *name;
    const char *content;
    int rc;
    int value;  // expected when rc is KI_SUCCESS
};

void PrintTo(const int_case &c, std::ostream *os) {
    *os << c.name;
}

// The integer reader splits on blanks and tabs, not lines, and needs "KEY=" within one word.
// Values take leading digits with an optional sign, give 0 with success when not numeric, and
// clamp to INT_MAX or INT_MIN when out of range.
const int_case int_cases[] = {
    {"plain", "NUMBER_OF_LINKS=3\n", KI_SUCCESS, 3},
    {"non_numeric_is_zero", "NUMBER_OF_LINKS=abc\n", KI_SUCCESS, 0},
    {"spaced_equals_has_no_value", "NUMBER_OF_LINKS = 2\n", -1, 0},
    {"empty_value", "NUMBER_OF_LINKS=\nNUMBER_OF_LINKS=4\n", -1, 0},
    {"first_match_wins", "NUMBER_OF_LINKS=1\nNUMBER_OF_LINKS=2\n", KI_SUCCESS, 1},
    {"words_not_lines", "A=1 NUMBER_OF_LINKS=7\tB=2\n", KI_SUCCESS, 7},
    {"lone_equals_skipped", "= NUMBER_OF_LINKS=4\n", KI_SUCCESS, 4},
    {"case_sensitive", "number_of_links=4\n", -1, 0},
    {"prefix_is_not_a_match", "NUMBER_OF_LINKS_MAX=9 NUMBER_OF_LINKS=5\n", KI_SUCCESS, 5},
    {"leading_digits", "NUMBER_OF_LINKS=-12abc\n", KI_SUCCESS, -12},
    {"plus_sign", "NUMBER_OF_LINKS=+7\n", KI_SUCCESS, 7},
    {"carriage_return", "NUMBER_OF_LINKS=6\r\n", KI_SUCCESS, 6},
    {"int_max", "NUMBER_OF_LINKS=2147483647\n", KI_SUCCESS, INT_MAX},
    {"int_min", "NUMBER_OF_LINKS=-2147483648\n", KI_SUCCESS, INT_MIN},
    {"clamped_high", "NUMBER_OF_LINKS=2147483648\n", KI_SUCCESS, INT_MAX},
    {"clamped_low", "NUMBER_OF_LINKS=-99999999999999999999\n", KI_SUCCESS, INT_MIN},
    {"missing", "OTHER=1\n", -1, 0},
};

class ConfigIntCase : public ConfigFile, public ::testing::WithParamInterface<int_case> {};

TEST_P(ConfigIntCase, Reads) {
    const int_case &c = GetParam();
    // A sentinel that must survive every lookup that fails.
    int value = 12345;
    ASSERT_EQ(get_config_int_parameter(write(c.content), "NUMBER_OF_LINKS", &value), c.rc);
    EXPECT_EQ(value, c.rc == KI_SUCCESS ? c.value : 12345);
}

INSTANTIATE_TEST_SUITE_P(ConfigReader, ConfigIntCase, ::testing::ValuesIn(int_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Words are read 511 characters at a time; the overflow of a longer word counts as the next word.
TEST_F(ConfigFile, IntReaderSplitsLongWords) {
    int value = 0;
    // 511 x's fill one word read, so "KEY=5" is read as the next word and still matches.
    EXPECT_EQ(get_config_int_parameter(write(std::string(511, 'x') + "KEY=5\n"), "KEY", &value), KI_SUCCESS);
    EXPECT_EQ(value, 5);

    // The first word read is "KEY=" plus 507 nines, which overflows and clamps to INT_MAX; the
    // leftover digits form later words, and the first match has already decided.
    EXPECT_EQ(get_config_int_parameter(write("KEY=" + std::string(5000, '9') + "\n"), "KEY", &value),
              KI_SUCCESS);
    EXPECT_EQ(value, INT_MAX);
}

}  // namespace
