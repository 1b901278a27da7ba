// The console's key-value and section readers, its key-value writers over files and text, its
// section writer, the rewrite of a file reached through a link, the one rewrite through a
// temporary file that every writer shares (on the disk before it takes the file's name), and the
// temporary files that interrupted rewrites leave.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "config_access.h"
#include "file_replace.h"
#include "logger_object.h"
#include "vesk_markets.h"
#include "vesk_registry.h"
#include "vesk_test_support.h"
#include "vesk_unit_support.h"

namespace {

using vesk_test::read_file;
using vesk_test::TempDir;
using vesk_test::write_file;

// The key is the text before the first '=' (leading '=' skipped) and is compared exactly, blanks
// and case included. The value runs to the next '=' or the line end, and a closing carriage return
// is dropped. The first matching line wins. An empty value or a bare key gives -2, a value too
// long for capacity with its NUL gives -3, and an absent key gives -1.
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
        // value starts empty on each pass, so every failing case also shows that the reader writes
        // nothing into it.
        EXPECT_EQ(value, c.value);
    }
    std::string value;
    // A file that cannot be opened gives 300, kept apart from the negative codes that describe
    // keys.
    EXPECT_EQ(vesk::get_config_string_parameter(dir.path("none.cfg"), "A", value, 10), 300);
}

// This reader splits the file on whitespace into words, not lines. A word must be the key followed
// directly by '=', and its number is parsed from the start, so "-12x" gives -12 and "abc" gives 0.
// On any failure the output keeps its earlier 77.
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
        // The first word that names the key decides. "PORT" in the comment line has no '=' after
        // it, so PORT=7702 further down is never reached and the result is -1.
        EXPECT_EQ(vesk::get_config_int_parameter(path, c.key, &value), c.result);
        EXPECT_EQ(value, c.value);
    }
    int value = 77;
    // A missing file also leaves the output untouched.
    EXPECT_EQ(vesk::get_config_int_parameter(dir.path("none.cfg"), "A", &value), 300);
    EXPECT_EQ(value, 77);
}

// Section headers are matched without regard to case and the first match is taken, so the later
// [ROOT] is never returned. A section runs up to the next header.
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
    // The last argument is a capacity in bytes for the section text plus its NUL; the 34 and 33
    // calls below probe that limit.
    ASSERT_EQ(vesk::get_section_contents_into_string(path, "ROOT", text, 5000), 0);
    // The header and lines as written, carriage returns kept, one line feed each.
    EXPECT_EQ(text, "[root]\r\nREPO_CONFIG_FILE_PATH=/opt/common.cfg\r\n\n# comment\n");
    std::string value;
    // The string reader applies the file reader's rules to section text, so a CRLF line still
    // gives a value without the carriage return.
    EXPECT_EQ(vesk::get_config_string_parameter_from_string(text, "REPO_CONFIG_FILE_PATH", value, 1024), 0);
    EXPECT_EQ(value, "/opt/common.cfg");

    // The last line has no line feed: section 2 holds only its header.
    std::string second;
    // A final line that has no line feed is not taken into the section, so VERSION is missing from
    // the text that comes back.
    EXPECT_EQ(vesk::get_section_contents_into_string(path, "2", second, 5000), 0);
    EXPECT_EQ(second, "[2]\n");
    EXPECT_EQ(vesk::get_config_string_parameter_from_string(second, "VERSION", value, 1024), -1);

    std::string none;
    // An absent section gives -1, and a missing file gives 300.
    EXPECT_EQ(vesk::get_section_contents_into_string(path, "3", none, 5000), -1);
    EXPECT_EQ(vesk::get_section_contents_into_string(dir.path("missing"), "ROOT", none, 5000), 300);

    // "[1]\n" and "CONFIG_FILE_PATH=/opt/cm.cfg\n" are 4 + 29 bytes, and the NUL makes 34.
    std::string fits;
    EXPECT_EQ(vesk::get_section_contents_into_string(path, "1", fits, 34), 0);
    std::string too_small;
    // One byte too few fails with 302 instead of returning cut-off text.
    EXPECT_EQ(vesk::get_section_contents_into_string(path, "1", too_small, 33), 302);
}

// The string reader returns -1 for an empty value where the file reader gives -2. It also returns
// -1 for a value too long for its capacity where the file reader gives -3: "abcd" needs 5 bytes
// with its NUL, and capacity is 4.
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
    // The carriage return after "42" does not disturb the number.
    EXPECT_EQ(vesk::get_config_int_parameter_from_string(text, "NUM", &number), 0);
    EXPECT_EQ(number, 42);
    EXPECT_EQ(vesk::get_config_int_parameter_from_string(text, "KEY", &number), -1);
}

// One run of configure_param. keys and values are paired by index, and message is checked only
// when the expected one is non-empty.
struct rewrite_case {
    const char *name;
    const char *before;
    std::vector<std::string> keys;
    std::vector<std::string> values;
    int result;
    const char *after;
    const char *message;
};

// The return code shows what was done: 9000 when a value was written, 9001 when a key was deleted,
// 9002 when a key had to be appended (even if another key was replaced in the same call), and 1
// when nothing changed. Every line of a key is replaced or deleted. Appended keys go at the end in
// the order given. A last line without a line feed gets one. "A =1" has the key "A " and so never
// matches "A".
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
        // Cases that append or change nothing leave the message unchecked.
        if (std::string(c.message).size() > 0) {
            EXPECT_EQ(message, c.message);
        }
        // No temporary file is left behind.
        EXPECT_EQ(dir.names(""), std::vector<std::string>{"zem.cfg"});
    }
}

// An unchanged 5006-character line with a second '=' is copied byte for byte, and the rewritten
// file keeps the original's 0640 bits.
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
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits of st_mode.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// Each failure gives a code, a message, and a rewrite_failure naming the step, the file and errno;
// the original file is never changed.
TEST(VeskConfigWriter, FailuresLeaveTheFileAlone) {
    using step = vesk::rewrite_failure::step;
    TempDir dir;
    const std::array<std::string, 1> keys = {"A"};
    const std::array<std::string, 1> values = {"2"};
    std::string message;
    vesk::rewrite_failure failure;
    EXPECT_EQ(vesk::configure_param(dir.path("missing.cfg"), keys, values, message, nullptr, &failure), 300);
    EXPECT_EQ(message, "Couldn't open file [" + dir.path("missing.cfg") + "] in read mode.");
    EXPECT_EQ(failure.at, step::reading);
    EXPECT_EQ(failure.file, dir.path("missing.cfg"));
    EXPECT_EQ(failure.error, ENOENT);

    // No temporary file can be named beside a file whose name leaves no room for its ending.
    const std::string long_name = dir.path(std::string(250, 'n'));
    write_file(long_name, "A=1\n");
    failure = {};
    // A 250-character name plus ".tmp.XXXXXX" (11 more) is 261 characters, longer than the usual
    // 255-byte limit for one name, so the temporary file cannot be created: the result is 200 with
    // ENAMETOOLONG.
    EXPECT_EQ(vesk::configure_param(long_name, keys, values, message, nullptr, &failure), 200);
    EXPECT_EQ(message, "Couldn't open temporary file [" + long_name + ".tmp.XXXXXX] in write mode.");
    EXPECT_EQ(failure.at, step::writing);
    EXPECT_EQ(failure.file, long_name);
    EXPECT_EQ(failure.error, ENAMETOOLONG);
    EXPECT_EQ(read_file(long_name), "A=1\n");

    // A file that opens but cannot be read (here a directory) is not replaced by what was read.
    const std::string unreadable = dir.dir("unreadable");
    write_file(unreadable + "/inside", "x\n");
    failure = {};
    // A directory opens for reading but the read fails with EISDIR, which is 21 in the message;
    // the result is 200.
    EXPECT_EQ(vesk::configure_param(unreadable, keys, values, message, nullptr, &failure), 200);
    EXPECT_EQ(message, "Reading the configuration file [" + unreadable + "] failed. Error Code : [21]");
    EXPECT_EQ(failure.at, step::reading);
    EXPECT_EQ(failure.error, EISDIR);
    EXPECT_EQ(read_file(unreadable + "/inside"), "x\n");
    // Only the two entries made here remain, so neither failed rewrite left a temporary file
    // behind.
    EXPECT_EQ(dir.names(""), (std::vector<std::string>{std::string(250, 'n'), "unreadable"}));
}

}  // namespace

namespace {

// A console log in its own directory, for the writers' log lines.
struct LoggedDir {
    TempDir dir;
    std::unique_ptr<vesk::CLoggerObject> log;
    LoggedDir() {
        // The registry file W1 written next points VESK_LOG_FILES_PATH at a logs directory inside
        // the temporary directory, for the logger made with the name W1.
        vesk::SetRegistryDirectory(dir.dir("reg"));
        write_file(dir.path("reg/W1"), "[ROOT]\nVESK_LOG_FILES_PATH=" + dir.dir("logs") + "\n");
        log = std::make_unique<vesk::CLoggerObject>("W1");
    }
    std::vector<std::string> messages() const { return vesk_test::log_messages(log->current_file_path()); }
};

// lstat does not follow the last link, so this tells whether path itself is a symbolic link; a
// path that does not exist gives false.
bool is_link(const std::string &path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

}  // namespace

// The string writer appends its result to destination rather than replacing it, and never touches
// message. Lines it changes or adds end with a bare line feed, while untouched lines keep their
// own endings. Additions go before the closing run of empty lines, which stays last, but blank
// lines inside the text stay in place. A source that is only line ends is all closing run, so
// "\n\n" becomes "A=1\n\n\n".
TEST(VeskConfigWriter, TextRewriteKeepsTheClosingLineEndsLast) {
    const struct {
        const char *name;
        std::string source;
        std::vector<std::string> keys;
        std::vector<std::string> values;
        int result;
        std::string after;
    } cases[] = {
        {"replaced", "A=1\nB=2\n", {"B"}, {"3"}, 9000, "A=1\nB=3\n"},
        {"every line of the key", "B=1\nA=1\nB=2\n", {"B"}, {"3"}, 9000, "B=3\nA=1\nB=3\n"},
        {"deleted", "A=1\nB=2\n", {"B"}, {""}, 9001, "A=1\n"},
        {"added after a last line without line feed", "A=1\nB=2", {"C"}, {"3"}, 9002, "A=1\nB=2\nC=3\n"},
        {"added before the closing run", "A=1\n\n\r\n", {"C"}, {"3"}, 9002, "A=1\nC=3\n\n\r\n"},
        {"blank lines inside stay", "A=1\n\nB=2\n\n", {"C"}, {"3"}, 9002, "A=1\n\nB=2\nC=3\n\n"},
        {"carriage return line ends", "A=1\r\nB=2\r\n", {"A"}, {"5"}, 9000, "A=5\nB=2\r\n"},
        {"additions come last", "A=1\n", {"Z", "A"}, {"2", "7"}, 9002, "A=7\nZ=2\n"},
        {"nothing changed, line feed added", "A=1", {"B"}, {""}, 1, "A=1\n"},
        {"empty source", "", {"A"}, {"1"}, 9002, "A=1\n"},
        {"only line ends", "\n\n", {"A"}, {"1"}, 9002, "A=1\n\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The "kept|" prefix shows that earlier content in destination survives.
        std::string destination = "kept|";
        // message stays "untouched" in every case; the string writer reports only through its
        // return code.
        std::string message = "untouched";
        EXPECT_EQ(vesk::configure_param_in_string(c.source, destination, c.keys, c.values, message),
                  c.result);
        EXPECT_EQ(destination, "kept|" + c.after);
        EXPECT_EQ(message, "untouched");
    }
    // The source is taken up to its given length.
    std::string destination;
    std::string message;
    const std::vector<std::string> keys = {"B"}, values = {"3"};
    // Cut to "A=1\n", the source no longer holds B=2, so B=3 is appended (9002) instead of
    // replacing a line past the given length.
    EXPECT_EQ(vesk::configure_param_in_string(std::string_view("A=1\nB=2\n").substr(0, 4), destination, keys,
                                              values, message),
              9002);
    EXPECT_EQ(destination, "A=1\nB=3\n");
}

// The first section whose header matches without regard to case is replaced by the given text up
// to the next header. It is deleted when remove is set, in which case the text is ignored. When it
// is absent, the text is appended and the result is 10001. Deleting an absent section gives -1.
// Later sections with the same name, and other sections' CRLF lines, stay as they were.
TEST(VeskSectionWriter, ReplacesDeletesOrAddsTheFirstSectionOfTheName) {
    const std::string registry = "[ROOT]\nA=1\n[2]\nCONFIG_FILE_PATH=x\r\nVERSION=7.00\n[3]\nB=2\n[2]\nC=3";
    const struct {
        const char *name;
        std::string section;
        std::string text;
        bool remove;
        int result;
        std::string after;
    } cases[] = {
        {"replaced, the later namesake kept", "2", "[2]\nCONFIG_FILE_PATH=y\n", false, 0,
         "[ROOT]\nA=1\n[2]\nCONFIG_FILE_PATH=y\n[3]\nB=2\n[2]\nC=3\n"},
        {"name without regard to case", "root", "[ROOT]\nA=9\n", false, 0,
         "[ROOT]\nA=9\n[2]\nCONFIG_FILE_PATH=x\r\nVERSION=7.00\n[3]\nB=2\n[2]\nC=3\n"},
        {"deleted", "3", "ignored", true, 0,
         "[ROOT]\nA=1\n[2]\nCONFIG_FILE_PATH=x\r\nVERSION=7.00\n[2]\nC=3\n"},
        {"added at the end", "4", "[4]\nD=4\n", false, 10001,
         "[ROOT]\nA=1\n[2]\nCONFIG_FILE_PATH=x\r\nVERSION=7.00\n[3]\nB=2\n[2]\nC=3\n[4]\nD=4\n"},
        {"not found to delete", "4", "", true, -1,
         "[ROOT]\nA=1\n[2]\nCONFIG_FILE_PATH=x\r\nVERSION=7.00\n[3]\nB=2\n[2]\nC=3\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoggedDir site;
        const std::string path = site.dir.path("registry");
        write_file(path, registry);
        chmod(path.c_str(), 0604);
        EXPECT_EQ(vesk::replace_section_from_string_containing_section(path, c.section, c.text,
                                                                       site.log.get(), c.remove),
                  c.result);
        // Every outcome rewrites the file, even -1: the closing "C=3" gains a line feed, mode 0604
        // is kept, the log ends with "Temp file renamed", and only logs, reg and registry remain.
        EXPECT_EQ(read_file(path), c.after);
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0604u);
        EXPECT_EQ(site.dir.names(""), (std::vector<std::string>{"logs", "reg", "registry"}));
        const auto logged = site.messages();
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back(), "Temp file renamed");
        // An added section is logged, its text as a continuation line.
        const std::string text = read_file(site.log->current_file_path());
        // Only the 10001 case logs the added section: an ACTIVITY line naming the file, then the
        // text on an indented continuation line tagged with write_config_section.cpp.
        EXPECT_EQ(text.find("ACTIVITY|Following added to [" + path + "].|") != std::string::npos &&
                      text.find("\n        |[4]\nD=4\n|write_config_section.cpp|") != std::string::npos,
                  c.result == 10001)
            << text;
    }
}

// Here both failures return 300, unlike configure_param's 200 for the long name, and each
// failure's message is the last thing logged.
TEST(VeskSectionWriter, FailuresLeaveTheFileAlone) {
    LoggedDir site;
    EXPECT_EQ(vesk::replace_section_from_string_containing_section(site.dir.path("none"), "1", "[1]\n",
                                                                   site.log.get(), false),
              300);
    EXPECT_EQ(site.messages().back(), "Couldn't open file [" + site.dir.path("none") + "] in read mode.");

    // No temporary file can be named beside the file: its name leaves no room for the ending.
    const std::string path = site.dir.path(std::string(250, 'r'));
    write_file(path, "[1]\nA=1\n");
    EXPECT_EQ(
        vesk::replace_section_from_string_containing_section(path, "1", "[1]\nA=2\n", site.log.get(), false),
        300);
    EXPECT_EQ(site.messages().back(),
              "Couldn't open temporary file [" + path + ".tmp.XXXXXX] in write mode.");
    EXPECT_EQ(read_file(path), "[1]\nA=1\n");
}

// Both writers, given a path that is a symbolic link, rewrite the file at the end of the links,
// keep its mode, and leave the link in place. A relative link text is logged joined to its link's
// directory with the ".." kept, while absolute targets, including a link to a link, are logged as
// the final file.
TEST(VeskConfigWriters, AFileReachedThroughALinkIsWrittenWhereTheLinkLeads) {
    LoggedDir site;
    const std::string real = site.dir.dir("real");
    const std::string links = site.dir.dir("links");
    const std::vector<std::string> keys = {"A"}, values = {"2"};
    const struct {
        const char *name;
        std::string target;  // the link's text
        std::string file;    // where it leads
        std::string logged;  // as the log names it
    } cases[] = {
        {"absolute", real + "/abs.cfg", real + "/abs.cfg", real + "/abs.cfg"},
        {"relative to the link's directory", "../real/rel.cfg", real + "/rel.cfg",
         links + "/../real/rel.cfg"},
        {"a link to a link", links + "/hop", real + "/hop.cfg", real + "/hop.cfg"},
    };
    // hop is made once and left for all cases; only the "a link to a link" case uses it.
    ASSERT_EQ(symlink((real + "/hop.cfg").c_str(), (links + "/hop").c_str()), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string link = links + "/zem.cfg";
        // The previous case's link is removed so symlink can make the new one; on the first pass
        // there is nothing to remove, and the failed unlink is ignored.
        unlink(link.c_str());
        write_file(c.file, "A=1\n[1]\nB=1\n");
        chmod(c.file.c_str(), 0640);
        ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
        std::string message;
        EXPECT_EQ(vesk::configure_param(link, keys, values, message, site.log.get()), 9000);
        EXPECT_EQ(vesk::replace_section_from_string_containing_section(link, "1", "[1]\nB=2\n",
                                                                       site.log.get(), false),
                  0);
        EXPECT_TRUE(is_link(link));
        EXPECT_EQ(read_file(c.file), "A=2\n[1]\nB=2\n");
        struct stat status {};
        ASSERT_EQ(stat(c.file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        // The section writer ran last, so its message about the kept link is the newest in the
        // log.
        EXPECT_EQ(site.messages().back(),
                  "[" + link + "] is a link: [" + c.logged + "] written, the link kept.");
        // The link's directory holds only the two links, with no temporary file left there.
        EXPECT_EQ(site.dir.names("links"), (std::vector<std::string>{"hop", "zem.cfg"}));
    }
    // A link that leads nowhere is a file that cannot be opened.
    unlink((links + "/zem.cfg").c_str());
    ASSERT_EQ(symlink((real + "/gone.cfg").c_str(), (links + "/zem.cfg").c_str()), 0);
    std::string message;
    // A link that leads to no file fails like a missing file with 300, and its target is not
    // created.
    EXPECT_EQ(vesk::configure_param(links + "/zem.cfg", keys, values, message, site.log.get()), 300);
    EXPECT_FALSE(vesk_test::fs::exists(real + "/gone.cfg"));
}

namespace {

using vesk::FileRewrite;

// The permission bits of the file at the end of path's links.
mode_t mode_of(const std::string &path) {
    // stat follows links, so this reports the final file's bits; if stat fails, status stays
    // zeroed and 0 is returned.
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// A fatal assertion inside a void helper only returns from the helper, so a failed link ends the
// setup lambda, not the test.
void make_link(const std::string &text, const std::string &at) {
    ASSERT_EQ(symlink(text.c_str(), at.c_str()), 0) << at;
}

// For a path that is not a link, read_symlink with an error_code gives an empty path; entries()
// relies on that empty string to tell files from links.
std::string link_text(const std::string &path) {
    std::error_code error;
    return vesk_test::fs::read_symlink(path, error).string();
}

// A console log, a directory "etc" where the rewritten path is named and "real" where files live.
struct Site : LoggedDir {
    std::string etc = dir.dir("etc");
    std::string real = dir.dir("real");
    // Every entry of both directories with what it holds: a link's text or a file's content.
    std::vector<std::string> entries() const {
        std::vector<std::string> all;
        for (const char *sub : {"etc", "real"}) {
            for (const auto &name : dir.names(sub)) {
                const std::string path = dir.path(std::string(sub) + "/" + name);
                const std::string text = link_text(path);
                all.push_back(std::string(sub) + "/" + name +
                              (text.empty() ? "=" + read_file(path) : "->" + text));
            }
        }
        return all;
    }
};

// Open follows the path's links to a real file and creates a temporary file with a name of its own
// beside it. It reports a link it cannot follow, an unreadable file, or a temporary file that
// cannot be written. Commit writes the content and renames the temporary file over the file. Any
// failure is kept in failure(), and SayRewriteFailure prints it on the terminal and logs it.
TEST(VeskFileRewrite, OneRewriteForEveryWriter) {
    using step = vesk::rewrite_failure::step;
    const std::string long_name(250, 'n');  // no room left for the temporary file's ending
    const struct {
        const char *name;
        // Lays out the files; the path to rewrite is etc/<file>.
        std::function<void(Site &)> setup;
        FileRewrite::opened opened;
        FileRewrite::committed committed;  // when ready
        // The directories afterwards (etc, then real).
        std::vector<std::string> after;
        // Said on the terminal by the rewrite and then by SayRewriteFailure; %d is the site's directory.
        std::string said;
        // failed stays none for cases that succeed; file is overridden only for the long name.
        step failed = step::none;
        std::string file = "zem.cfg";
    } cases[] = {
        {"plain file",
         [](Site &s) {
             write_file(s.etc + "/zem.cfg", "OLD\n");
             chmod((s.etc + "/zem.cfg").c_str(), 0640);
         },
         FileRewrite::opened::ready,
         FileRewrite::committed::done,
         {"etc/zem.cfg=NEW\n"},
         ""},
        {"a relative link to a link",
         [](Site &s) {
             write_file(s.real + "/zem.cfg", "OLD\n");
             chmod((s.real + "/zem.cfg").c_str(), 0604);
             make_link("zem.cfg", s.real + "/hop");
             // etc/zem.cfg leads through real/hop to real/zem.cfg, and both links are relative to
             // their own directories.
             make_link("../real/hop", s.etc + "/zem.cfg");
         },
         FileRewrite::opened::ready,
         FileRewrite::committed::done,
         {"etc/zem.cfg->../real/hop", "real/hop->zem.cfg", "real/zem.cfg=NEW\n"},
         ""},
        {"a link loop",
         [](Site &s) {
             make_link(s.real + "/b", s.etc + "/zem.cfg");
             // The two links lead to each other, so they cannot be followed, and nothing is
             // written.
             make_link(s.etc + "/zem.cfg", s.real + "/b");
         },
         FileRewrite::opened::links_unfollowed,
         FileRewrite::committed::done,
         {},
         "\n[%d/etc/zem.cfg] is a symbolic link that cannot be followed to a file (Too many levels of "
         "symbolic links): nothing was written.\n",
         step::unfollowed_links},
        {"a dangling chain",
         [](Site &s) {
             // The failure names real/gone, the end of the chain, not the path that was given.
             make_link("gone", s.real + "/hop");
             make_link(s.real + "/hop", s.etc + "/zem.cfg");
         },
         FileRewrite::opened::file_unreadable,
         FileRewrite::committed::done,
         {},
         "\nVESK could not read [%d/real/gone]: No such file or directory.\n",
         step::reading},
        {"a file left at the old temporary name",
         [](Site &s) {
             write_file(s.etc + "/zem.cfg", "OLD\n");
             // A file at the fixed ".tmp" name is neither used nor removed, because the rewrite
             // makes its own longer name.
             write_file(s.etc + "/zem.cfg.tmp", "LEFT\n");
         },
         FileRewrite::opened::ready,
         FileRewrite::committed::done,
         {"etc/zem.cfg=NEW\n", "etc/zem.cfg.tmp=LEFT\n"},
         ""},
        {"a link planted at the old temporary name",
         [](Site &s) {
             write_file(s.etc + "/zem.cfg", "OLD\n");
             write_file(s.real + "/victim", "KEEP\n");
             // A link planted at that name is not written through: victim still holds KEEP.
             make_link("../real/victim", s.etc + "/zem.cfg.tmp");
         },
         FileRewrite::opened::ready,
         FileRewrite::committed::done,
         {"etc/zem.cfg=NEW\n", "etc/zem.cfg.tmp->../real/victim", "real/victim=KEEP\n"},
         ""},
        {"a name with no room for the temporary file's",
         [&](Site &s) { write_file(s.etc + "/" + long_name, "OLD\n"); },
         FileRewrite::opened::temporary_unwritable,
         FileRewrite::committed::done,
         {},
         "\nVESK could not write [%d/etc/" + long_name + "]: File name too long.\n",
         step::writing,
         long_name},
        {"a rename that fails",
         [](Site &s) { write_file(s.etc + "/zem.cfg", "OLD\n"); },
         FileRewrite::opened::ready,
         FileRewrite::committed::rename_failed,
         {},
         "\nVESK could not write [%d/etc/zem.cfg]: Is a directory.\n",
         step::writing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        c.setup(site);
        const std::string path = site.etc + "/" + c.file;
        const std::vector<std::string> before = site.entries();
        const mode_t mode = mode_of(path);
        vesk_test::CapturedOutput out;
        {
            FileRewrite rewrite(path, site.log.get(), "test");
            // The temporary name is the base, then '.', then six characters, which is 11 more than
            // the file's name, as checked next.
            ASSERT_EQ(rewrite.Open(rewrite.file() + ".tmp"), c.opened);
            if (c.opened == FileRewrite::opened::ready) {
                // A name of its own beside the file, empty so far.
                EXPECT_EQ(rewrite.temporary_path().rfind(rewrite.file() + ".tmp.", 0), 0u);
                EXPECT_EQ(rewrite.temporary_path().size(), rewrite.file().size() + 11);
                EXPECT_EQ(read_file(rewrite.temporary_path()), "");
                if (c.committed == FileRewrite::committed::rename_failed) {
                    // The file's name taken by a directory that holds a file: rename cannot replace it.
                    unlink(path.c_str());
                    write_file(site.dir.dir("etc/zem.cfg") + "/inside", "x");
                }
                int error = 0;
                // Commit reports errno through its out parameter, which here is EISDIR when the
                // rename fails.
                EXPECT_EQ(rewrite.Commit("NEW\n", &error), c.committed);
                if (c.committed == FileRewrite::committed::done)
                    rewrite.LogLinkKept();
                else
                    EXPECT_EQ(error, EISDIR);
            }
            EXPECT_EQ(rewrite.failure().at, c.failed);
            // This is called in every case; a failure at step none prints nothing, which the empty
            // expected said strings show.
            vesk::SayRewriteFailure(rewrite.failure(), site.log.get(), "test");
        }
        // The block has closed, so the rewrite object is destroyed before the captured output is
        // collected.
        const std::string said = out.Stop();
        // Nothing but the new content changed; no temporary file is left behind.
        if (c.committed == FileRewrite::committed::done && c.opened == FileRewrite::opened::ready) {
            EXPECT_EQ(site.entries(), c.after);
            EXPECT_EQ(mode_of(path), mode);
        } else if (c.committed == FileRewrite::committed::rename_failed) {
            // After a failed rename, etc holds only the directory standing at zem.cfg, so the
            // temporary file was removed.
            EXPECT_EQ(site.dir.names("etc"), std::vector<std::string>{"zem.cfg"});
        } else {
            // A failed Open changes nothing in etc or real.
            EXPECT_EQ(site.entries(), before);
        }
        // A link is logged as kept; what is said is logged too.
        const auto logged = site.messages();
        const bool through_link = std::string(c.name) == "a relative link to a link";
        EXPECT_EQ(vesk_test::contains(logged, "[" + path + "] is a link: [" + site.etc +
                                                  "/../real/zem.cfg] written, the link kept."),
                  through_link);
        std::string expected = c.said;
        // Each %d is replaced by the site's root directory.
        for (size_t at; (at = expected.find("%d")) != std::string::npos;)
            expected.replace(at, 2, site.dir.root());
        EXPECT_EQ(said, expected);
        if (!expected.empty()) {
            // The log holds the same text without the line feeds that surround it on the terminal.
            EXPECT_TRUE(vesk_test::contains(logged, expected.substr(1, expected.size() - 2)));
        }
    }
}

TEST(VeskFileRewrite, TheCopyRefusesLinksThatLeadToNoFile) {
    Site site;
    const std::string source = site.real + "/mock.dat";
    const std::string link = site.etc + "/market.dat";
    write_file(source, "MOCK");
    // The link points at itself, so it cannot be followed to any file.
    ASSERT_EQ(symlink(link.c_str(), link.c_str()), 0);
    vesk_test::CapturedOutput out;
    vesk::rewrite_failure failure;
    // The copy fails with ELOOP, prints the same refusal as the rewrite, and leaves the link and
    // the etc directory as they were.
    EXPECT_FALSE(vesk::CopyFileReplacing(source, link, failure, site.log.get()));
    EXPECT_EQ(failure.at, vesk::rewrite_failure::step::unfollowed_links);
    EXPECT_EQ(failure.error, ELOOP);
    EXPECT_EQ(out.Stop(), "\n[" + link +
                              "] is a symbolic link that cannot be followed to a file (Too many levels of "
                              "symbolic links): nothing was written.\n");
    EXPECT_EQ(link_text(link), link);
    EXPECT_EQ(site.dir.names("etc"), std::vector<std::string>{"market.dat"});
}

// What the rewrite's flush saw at each call: a file's content read through the descriptor, or a
// directory, with what the rewritten file's name held at that moment.
struct sync_seen {
    bool directory;
    std::string flushed;  // the new file's content; empty for the directory
    std::string at_name;
};
std::vector<sync_seen> syncs_seen;
std::string sync_watched;
int sync_failure = 0;  // errno the flush of a file (not the directory) fails with, if not 0
bool sync_directory_fails = false;

// This replaces fsync. It records whether the descriptor is a directory and what the watched name
// holds right now, and for a file it records up to 256 bytes read with pread from offset 0, which
// leaves the descriptor's position alone. It then fails with the configured errno or returns 0.
int observing_sync(int descriptor) {
    struct stat status {};
    fstat(descriptor, &status);
    sync_seen seen{S_ISDIR(status.st_mode), "", read_file(sync_watched)};
    if (!seen.directory) {
        char buffer[256];
        const ssize_t n = pread(descriptor, buffer, sizeof buffer, 0);
        seen.flushed.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    }
    syncs_seen.push_back(seen);
    // A directory flush fails with EIO when sync_directory_fails is set; a file flush fails with
    // sync_failure when that is non-zero.
    if (seen.directory ? sync_directory_fails : sync_failure != 0) {
        errno = seen.directory ? EIO : sync_failure;
        return -1;
    }
    return 0;
}

// rewrite_sync is called in place of fsync. The temporary file is flushed before the rename and
// the directory after it. A failed file flush stops the rename and returns 200, while a failed
// directory flush only logs a warning and the result stays 9000.
TEST(VeskFileRewrite, TheNewFileReachesTheDiskBeforeItTakesTheFilesName) {
    using step = vesk::rewrite_failure::step;
    const std::array<std::string, 1> keys = {"A"};
    const std::array<std::string, 1> values = {"2"};
    const struct {
        const char *name;
        int file_failure;
        bool directory_fails;
        int result;
        std::string after;
        std::vector<bool> synced;  // directory or not, in call order
    } cases[] = {
        {"flushed, renamed, directory flushed", 0, false, 9000, "A=2\n", {false, true}},
        {"the flush fails: no rename", EIO, false, 200, "A=1\n", {false}},
        {"the directory's flush fails: the file is written", 0, true, 9000, "A=2\n", {false, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoggedDir site;
        const std::string path = site.dir.path("zem.cfg");
        write_file(path, "A=1\n");
        sync_watched = path;
        syncs_seen.clear();
        sync_failure = c.file_failure;
        sync_directory_fails = c.directory_fails;
        vesk::rewrite_sync = observing_sync;
        std::string message;
        vesk::rewrite_failure failure;
        const int result = vesk::configure_param(path, keys, values, message, site.log.get(), &failure);
        // The real fsync is put back straight after the call, before any assertion can end the
        // case early.
        vesk::rewrite_sync = fsync;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(read_file(path), c.after);
        ASSERT_EQ(syncs_seen.size(), c.synced.size());
        // The new file is flushed whole while the name still holds the old one; the directory
        // only once the name holds the new one.
        EXPECT_FALSE(syncs_seen[0].directory);
        EXPECT_EQ(syncs_seen[0].flushed, "A=2\n");
        // The name still held "A=1\n" during the file flush, so the new content was on the disk
        // before it took the name.
        EXPECT_EQ(syncs_seen[0].at_name, "A=1\n");
        if (c.synced.size() > 1) {
            EXPECT_TRUE(syncs_seen[1].directory);
            EXPECT_EQ(syncs_seen[1].at_name, "A=2\n");
        }
        if (c.file_failure != 0) {
            EXPECT_EQ(failure.at, step::writing);
            EXPECT_EQ(failure.error, EIO);
        }
        // The warning that the directory could not be flushed is logged only in the case whose
        // directory flush fails.
        EXPECT_EQ(vesk_test::contains(site.messages(),
                                      "[" + path + "] written, but its directory [" + site.dir.root() +
                                          "] could not be flushed to the disk. Error Code : [5]"),
                  c.directory_fails);
        // No temporary file is left.
        EXPECT_EQ(site.dir.names(""), (std::vector<std::string>{"logs", "reg", "zem.cfg"}));
    }
}

// Only names made of the base, '.', and exactly six letters or digits are listed, in sorted order.
// Five or seven characters, an underscore, the bare base, the file itself and other prefixes are
// skipped.
TEST(VeskFileRewrite, LeftoverTemporaryFilesAreNamedInTheLog) {
    LoggedDir site;
    const std::string base = site.dir.path("zem.cfg.tmp");
    for (const char *name :
         {"zem.cfg.tmp.Ab12Cd", "zem.cfg.tmp.000000", "zem.cfg.tmp.Ab12C", "zem.cfg.tmp.Ab12Cde",
          "zem.cfg.tmp.Ab_2Cd", "zem.cfg.tmp", "zem.cfg", "xzem.cfg.tmp.Ab12Cd"}) {
        write_file(site.dir.path(name), "12345");
    }
    EXPECT_EQ(
        vesk::LeftoverTemporaryFiles(base),
        (std::vector<std::string>{site.dir.path("zem.cfg.tmp.000000"), site.dir.path("zem.cfg.tmp.Ab12Cd")}));
    // Each leftover is logged with its size in bytes and a note that it may be removed.
    vesk::LogLeftoverTemporaryFiles(base, site.log.get(), "test");
    EXPECT_TRUE(
        vesk_test::contains(site.messages(), "[" + site.dir.path("zem.cfg.tmp.Ab12Cd") +
                                                 "] (5 bytes) was left by an interrupted save and may "
                                                 "be removed."));
    // Named, not removed; nothing for a base whose links lead nowhere or a directory not there.
    EXPECT_TRUE(vesk_test::fs::exists(site.dir.path("zem.cfg.tmp.Ab12Cd")));
    // The base is the file's path plus ".tmp"; it is empty when the path's links cannot be
    // followed, as for a link pointing at itself.
    EXPECT_EQ(vesk::RewriteTemporaryBase(site.dir.path("zem.cfg")), base);
    ASSERT_EQ(symlink("loop", site.dir.path("loop").c_str()), 0);
    EXPECT_EQ(vesk::RewriteTemporaryBase(site.dir.path("loop")), "");
    // An empty base, or a directory that does not exist, gives no leftovers instead of an error.
    EXPECT_TRUE(vesk::LeftoverTemporaryFiles("").empty());
    EXPECT_TRUE(vesk::LeftoverTemporaryFiles(site.dir.path("none/zem.cfg.tmp")).empty());
}

}  // namespace
