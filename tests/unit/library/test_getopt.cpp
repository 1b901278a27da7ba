// Option parser: "-" and "/" options, groups, arguments, and where the options end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ki_getopt.h"

namespace {

// Holds everything the parser returned before -1, and where optind stood at the end.
struct parse_result {
    std::string events;  // "c(arg)" for an option with an argument, else the letter
    int optind;
};

// Runs the parser to -1 over a fresh state and records what each call returned.
parse_result parse(const char *optstring, std::vector<std::string> words, int opterr = 1) {
    // The parser keeps its position in globals between calls, so each run starts from a reset;
    // otherwise one case's optind would carry into the next.
    ki::getopt_reset();
    ki::opterr = opterr;
    std::vector<char *> argv;
    for (auto &word : words) {
        // argv points into the strings of words, which is passed by value and lives until the
        // function returns.
        argv.push_back(word.data());
    }
    // A null terminator as in a real argv; argc counts only the words.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    parse_result result;
    // Caps the run at 32 calls, so a parser that never returns -1 fails the case instead of
    // hanging.
    for (int guard = 0; guard < 32; ++guard) {
        const int c = ki::getopt(argc, argv.data(), optstring);
        if (c == -1) {
            break;
        }
        result.events += static_cast<char>(c);
        // The expected strings, such as "vpv", hold only if optarg is null after an option that
        // takes no argument.
        if (ki::optarg != nullptr) {
            result.events.append("(").append(ki::optarg).append(")");
        }
    }
    result.optind = ki::optind;
    return result;
}

struct getopt_case {
    const char *name;
    const char *optstring;
    std::vector<std::string> words;  // words[0] is the program name
    int opterr;
    const char *events;
    int optind;
};

void PrintTo(const getopt_case &c, std::ostream *os) {
    *os << c.name;
}

// A leading ':' in optstring makes a missing argument return ':' instead of '?'. The "-:" cases
// return '?' with opterr set and ':' with it clear. Parsing stops at the first plain word and
// leaves optind on it, while "--" and a lone "-" are consumed.
const getopt_case getopt_cases[] = {
    {"slash_argument_next_word", ":vpc:", {"gw", "/c", "gw.cfg"}, 1, "c(gw.cfg)", 3},
    {"dash_argument_same_word", ":vpc:", {"gw", "-cgw.cfg"}, 1, "c(gw.cfg)", 2},
    {"grouped_letters", ":vpc:", {"gw", "-vp", "/v"}, 1, "vpv", 3},
    {"group_ends_in_argument", ":vpc:", {"gw", "-vcfile", "-p"}, 1, "vc(file)p", 3},
    {"argument_may_look_like_option", ":vpc:", {"gw", "-c", "-v"}, 1, "c(-v)", 3},
    {"missing_argument_colon", ":vpc:", {"gw", "-c"}, 1, ":", 2},
    {"missing_argument_question", "vpc:", {"gw", "-c"}, 1, "?", 2},
    {"unknown_letter", ":vpc:", {"gw", "-x"}, 1, "?", 2},
    {"unknown_letter_keeps_group", ":vpc:", {"gw", "-xv"}, 1, "?v", 2},
    {"colon_letter_opterr_set", ":vpc:", {"gw", "-:"}, 1, "?", 2},
    {"colon_letter_opterr_clear", ":vpc:", {"gw", "-:"}, 0, ":", 2},
    {"stops_at_plain_word", ":vpc:", {"gw", "-v", "file", "-p"}, 1, "v", 2},
    {"double_dash_consumed", ":vpc:", {"gw", "-v", "--", "-p"}, 1, "v", 3},
    {"single_dash_consumed", ":vpc:", {"gw", "-", "-p"}, 1, "", 2},
    {"no_words", ":vpc:", {"gw"}, 1, "", 1},
};

class GetoptCase : public ::testing::TestWithParam<getopt_case> {};

TEST_P(GetoptCase, Parses) {
    const getopt_case &c = GetParam();
    const parse_result result = parse(c.optstring, c.words, c.opterr);
    EXPECT_EQ(result.events, c.events);
    EXPECT_EQ(result.optind, c.optind);
}

INSTANTIATE_TEST_SUITE_P(Getopt, GetoptCase, ::testing::ValuesIn(getopt_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Getopt, ReportsUnknownLetterInOptopt) {
    // After 'v' succeeds, the unknown 'x' must be left in optopt.
    parse(":vpc:", {"gw", "-vx"});
    EXPECT_EQ(ki::optopt, 'x');
}

}  // namespace
