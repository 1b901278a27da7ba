// The console's key-value and section readers and its key-value writer.
#include <sys/stat.h>

#include <array>
#include <string>

#include "config_access.h"
#include "vesk_markets.h"
#include "vesk_test_support.h"

namespace {

using vesk_test::read_file;
using vesk_test::TempDir;
using vesk_test::write_file;

TEST(VeskConfigReaders, StringFileReaderCasesFromOneFile) {
    TempDir dir;
    const std::string path = dir.path("zem.cfg");
    write_file(path,
               "SPACED = 5\n"
               "LEADING= 5\n"
               "TWO=a=b\n"
               "EMPTY=\n"
               "CR=value\r\n"
               "BLANKS=a b\t c\n"
               "==SKIPPED=lead\n"
               "BARE\n"
               "DUP=first\n"
               "DUP=second\n"
               "LONG=0123456789\n"
               "LAST=no line feed");
    const struct {
        const char *key;
        size_t capacity;
        int result;
        const char *value;
    } cases[] = {
        {"SPACED", 100, -1, ""},  // the line's key is "SPACED " with its blank
        {"SPACED ", 100, 0, " 5"},     {"LEADING", 100, 0, " 5"},
        {"TWO", 100, 0, "a"},          {"EMPTY", 100, -2, ""},
        {"BARE", 100, -2, ""},  // a key standing alone has no value
        {"CR", 100, 0, "value"},       {"BLANKS", 100, 0, "a b\t c"},
        {"SKIPPED", 100, 0, "lead"},   {"DUP", 100, 0, "first"},
        {"LONG", 10, -3, ""},  // 10 characters need a capacity of 11
        {"LONG", 11, 0, "0123456789"}, {"LAST", 100, 0, "no line feed"},
        {"MISSING", 100, -1, ""},      {"dup", 100, -1, ""},  // case counts
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        std::string value;
        EXPECT_EQ(vesk::get_config_string_parameter(path, c.key, value, c.capacity), c.result);
        EXPECT_EQ(value, c.value);
    }
    std::string value;
    EXPECT_EQ(vesk::get_config_string_parameter(dir.path("none.cfg"), "A", value, 10), 300);
}

TEST(VeskConfigReaders, IntegerFileReaderReadsWords) {
    TempDir dir;
    const std::string path = dir.path("zem.cfg");
    write_file(path,
               "# PORT is set below\n"
               "SPACED = 5\n"
               "LEADING= 5\n"
               "PLAIN=9602\n"
               "NEG=-12x\n"
               "TEXT=abc\n"
               "PORT=7702\n"
               "EMPTY=\n");
    const struct {
        const char *key;
        int result;
        int value;
    } cases[] = {
        {"PLAIN", 0, 9602},  {"NEG", 0, -12},     {"TEXT", 0, 0}, {"SPACED", -1, 77},
        {"LEADING", -1, 77}, {"PORT", -1, 77},  // the comment's word PORT stands alone first
        {"EMPTY", -1, 77},   {"MISSING", -1, 77},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        int value = 77;
        EXPECT_EQ(vesk::get_config_int_parameter(path, c.key, &value), c.result);
        EXPECT_EQ(value, c.value);
    }
    int value = 77;
    EXPECT_EQ(vesk::get_config_int_parameter(dir.path("none.cfg"), "A", &value), 300);
    EXPECT_EQ(value, 77);
}

TEST(VeskConfigReaders, SectionReaderFindsTheFirstSectionWithoutRegardToCase) {
    TempDir dir;
    const std::string path = dir.path("registry");
    write_file(path,
               "stray=1\n"
               "[root]\r\n"
               "REPO_CONFIG_FILE_PATH=/opt/common.cfg\r\n"
               "\n"
               "# comment\n"
               "[1]\n"
               "CONFIG_FILE_PATH=/opt/cm.cfg\n"
               "[ROOT]\n"
               "REPO_CONFIG_FILE_PATH=/second\n"
               "[2]\n"
               "VERSION=7.02");
    std::string text;
    ASSERT_EQ(vesk::get_section_contents_into_string(path, "ROOT", text, 5000), 0);
    // The header and lines as written, carriage returns kept, one line feed each.
    EXPECT_EQ(text, "[root]\r\nREPO_CONFIG_FILE_PATH=/opt/common.cfg\r\n\n# comment\n");
    std::string value;
    EXPECT_EQ(vesk::get_config_string_parameter_from_string(text, "REPO_CONFIG_FILE_PATH", value, 1024), 0);
    EXPECT_EQ(value, "/opt/common.cfg");

    // The last line has no line feed: section 2 holds only its header.
    std::string second;
    EXPECT_EQ(vesk::get_section_contents_into_string(path, "2", second, 5000), 0);
    EXPECT_EQ(second, "[2]\n");
    EXPECT_EQ(vesk::get_config_string_parameter_from_string(second, "VERSION", value, 1024), -1);

    std::string none;
    EXPECT_EQ(vesk::get_section_contents_into_string(path, "3", none, 5000), -1);
    EXPECT_EQ(vesk::get_section_contents_into_string(dir.path("missing"), "ROOT", none, 5000), 300);

    // "[1]\n" and "CONFIG_FILE_PATH=/opt/cm.cfg\n" are 4 + 29 bytes, and the NUL makes 34.
    std::string fits;
    EXPECT_EQ(vesk::get_section_contents_into_string(path, "1", fits, 34), 0);
    std::string too_small;
    EXPECT_EQ(vesk::get_section_contents_into_string(path, "1", too_small, 33), 302);
}

TEST(VeskConfigReaders, TextReadersOverSectionText) {
    const std::string text = "[1]\nKEY=\nCR=x\r\nNUM=42\r\nLONG=abcd\nA=b=c\n";
    std::string value;
    EXPECT_EQ(vesk::get_config_string_parameter_from_string(text, "KEY", value, 100), -1);
    EXPECT_EQ(vesk::get_config_string_parameter_from_string(text, "CR", value, 100), 0);
    EXPECT_EQ(value, "x");
    EXPECT_EQ(vesk::get_config_string_parameter_from_string(text, "LONG", value, 4), -1);
    EXPECT_EQ(vesk::get_config_string_parameter_from_string(text, "A", value, 100), 0);
    EXPECT_EQ(value, "b");
    int number = 0;
    EXPECT_EQ(vesk::get_config_int_parameter_from_string(text, "NUM", &number), 0);
    EXPECT_EQ(number, 42);
    EXPECT_EQ(vesk::get_config_int_parameter_from_string(text, "KEY", &number), -1);
}

struct rewrite_case {
    const char *name;
    const char *before;
    std::vector<std::string> keys;
    std::vector<std::string> values;
    int result;
    const char *after;
    const char *message;
};

TEST(VeskConfigWriter, RewritesAddsAndDeletesKeys) {
    const rewrite_case cases[] = {
        {"no final line feed",
         "A=1\nB=2",
         {"B"},
         {"3"},
         9000,
         "A=1\nB=3\n",
         "Value of B written to config file"},
        {"empty value deletes every line",
         "A=1\nB=2\nA=3\n",
         {"A"},
         {""},
         9001,
         "B=2\n",
         "Value of A deleted from config file"},
        {"missing key added", "A=1\n", {"C"}, {"9"}, 9002, "A=1\nC=9\n", ""},
        {"both lines of a key",
         "K=1\nX=0\nK=2\n",
         {"K"},
         {"5"},
         9000,
         "K=5\nX=0\nK=5\n",
         "Value of K written to config file"},
        {"additions come last",
         "A=1\n",
         {"Z", "A"},
         {"2", "7"},
         9002,
         "A=7\nZ=2\n",
         "Value of A written to config file"},
        {"nothing to change", "A=1\n# note\n", {"B"}, {""}, 1, "A=1\n# note\n", ""},
        {"blank key never matches", "A =1\n", {"A"}, {"2"}, 9002, "A =1\nA=2\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.path("zem.cfg");
        write_file(path, c.before);
        std::string message;
        EXPECT_EQ(vesk::configure_param(path, c.keys, c.values, message, nullptr), c.result);
        EXPECT_EQ(read_file(path), c.after);
        if (std::string(c.message).size() > 0) {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_FALSE(vesk_test::fs::exists(path + ".tmp"));
    }
}

TEST(VeskConfigWriter, LongLinesUntouchedAndModeKept) {
    TempDir dir;
    const std::string path = dir.path("zem.cfg");
    const std::string long_line = "NOTE=" + std::string(3000, 'x') + "=" + std::string(2000, 'y');
    write_file(path, long_line + "\nPORT=1\n");
    chmod(path.c_str(), 0640);
    const std::array<std::string, 1> keys = {"PORT"};
    const std::array<std::string, 1> values = {"2"};
    std::string message;
    EXPECT_EQ(vesk::configure_param(path, keys, values, message, nullptr), 9000);
    EXPECT_EQ(read_file(path), long_line + "\nPORT=2\n");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST(VeskConfigWriter, FailuresLeaveTheFileAlone) {
    TempDir dir;
    const std::array<std::string, 1> keys = {"A"};
    const std::array<std::string, 1> values = {"2"};
    std::string message;
    EXPECT_EQ(vesk::configure_param(dir.path("missing.cfg"), keys, values, message, nullptr), 300);
    EXPECT_EQ(message, "Couldn't open file [" + dir.path("missing.cfg") + "] in read mode.");

    // A link planted at the temporary name is not followed.
    const std::string path = dir.path("zem.cfg");
    write_file(path, "A=1\n");
    write_file(dir.path("victim"), "keep\n");
    ASSERT_EQ(symlink(dir.path("victim").c_str(), (path + ".tmp").c_str()), 0);
    EXPECT_EQ(vesk::configure_param(path, keys, values, message, nullptr), 200);
    EXPECT_EQ(message, "Couldn't open temporary file [" + path + ".tmp] in write mode.");
    EXPECT_EQ(read_file(path), "A=1\n");
    EXPECT_EQ(read_file(dir.path("victim")), "keep\n");

    // A file that opens but cannot be read (here a directory) is not replaced by what was read.
    const std::string unreadable = dir.dir("unreadable");
    write_file(unreadable + "/inside", "x\n");
    EXPECT_EQ(vesk::configure_param(unreadable, keys, values, message, nullptr), 200);
    EXPECT_EQ(message, "Reading the configuration file [" + unreadable + "] failed. Error Code : [21]");
    EXPECT_EQ(read_file(unreadable + "/inside"), "x\n");
    EXPECT_FALSE(vesk_test::fs::exists(unreadable + ".tmp"));
}

}  // namespace
