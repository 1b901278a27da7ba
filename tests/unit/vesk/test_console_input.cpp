// The console's buffered input: choices, type-ahead across line and character reads, end of input.
#include <unistd.h>

#include "console_input.h"
#include "vesk_test_support.h"
#include "vesk_unit_support.h"

namespace {

using vesk_test::PipedInput;

// Each case pipes its text into a fresh input and reads one choice. The choice starts at -100, so
// a case that leaves it alone expects -100. For example, "3x\n" stops at the x and gives 3.
// "99999999999\n" is past the int range and gives no_number. "" and "\n\n" both end as
// end_of_input, because empty lines are skipped until the input runs out.
TEST(VeskConsoleInput, ChoicesAsTheMenusReadThem) {
    const struct {
        const char *typed;
        vesk::ChoiceRead read;
        int choice;
    } cases[] = {
        {"3\n", vesk::ChoiceRead::number, 3},
        {"3x\n", vesk::ChoiceRead::number, 3},
        {"  7\n", vesk::ChoiceRead::number, 7},
        {"-1\n", vesk::ChoiceRead::number, -1},
        {"10\r\n", vesk::ChoiceRead::number, 10},
        {"\n\t\n\r\n4\n", vesk::ChoiceRead::number, 4},  // empty lines are read again
        {"abc\n", vesk::ChoiceRead::no_number, -100},
        {"   \n", vesk::ChoiceRead::no_number, -100},  // blanks are not removed
        {"99999999999\n", vesk::ChoiceRead::no_number, -100},
        {"2147483647\n", vesk::ChoiceRead::number, 2147483647},
        {"-2147483648\n", vesk::ChoiceRead::number, -2147483647 - 1},
        {"5", vesk::ChoiceRead::number, 5},  // a last line without a line feed
        {"", vesk::ChoiceRead::end_of_input, -100},
        {"\n\n", vesk::ChoiceRead::end_of_input, -100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        // Each case gets its own piped input, so no type-ahead carries over from the case before.
        PipedInput piped(c.typed);
        int choice = -100;
        EXPECT_EQ(vesk::ReadIntChoice(&choice, piped.input()), c.read);
        EXPECT_EQ(choice, c.choice);
    }
}

// Line reads and character reads share one buffer. After "8\n" is read as a choice, its line feed
// is used up, so ReadChar gets the 'y' of "yes". The next choice read then sees only "es".
TEST(VeskConsoleInput, TypeAheadStaysForTheNextRead) {
    PipedInput piped("8\nyes\n1\ny\n\n2 word rest\nlast");
    int choice = -100;
    EXPECT_EQ(vesk::ReadIntChoice(&choice, piped.input()), vesk::ChoiceRead::number);
    EXPECT_EQ(choice, 8);
    EXPECT_EQ(piped.input().ReadChar(), 'y');
    choice = -100;
    EXPECT_EQ(vesk::ReadIntChoice(&choice, piped.input()), vesk::ChoiceRead::no_number);  // "es"
    EXPECT_EQ(vesk::ReadIntChoice(&choice, piped.input()), vesk::ChoiceRead::number);
    EXPECT_EQ(choice, 1);
    // This 'y' comes from "y\n"; its line feed is still buffered for the next read.
    EXPECT_EQ(piped.input().ReadChar(), 'y');
    // The rest of "y\n", an empty line, then "2 word rest" taken whole.
    EXPECT_EQ(vesk::ReadIntChoice(&choice, piped.input()), vesk::ChoiceRead::number);
    EXPECT_EQ(choice, 2);
    // The choice read took "2 word rest" whole, so the next word comes from "last", which has no
    // closing line feed.
    std::string word;
    EXPECT_TRUE(piped.input().ReadWord(word));
    EXPECT_EQ(word, "last");
    // At the end ReadChar gives -1 and ReadWord fails, and AtEnd then reports the input as
    // exhausted.
    EXPECT_EQ(piped.input().ReadChar(), -1);
    EXPECT_FALSE(piped.input().ReadWord(word));
    EXPECT_TRUE(piped.input().AtEnd());
}

// ReadLine returns all 20000 characters without the line feed, and the next choice read still
// starts exactly at "42".
TEST(VeskConsoleInput, LongLinesAreReadWhole) {
    const std::string line(20000, 'a');
    PipedInput piped(line + "\n42\n");
    std::string read;
    EXPECT_TRUE(piped.input().ReadLine(read));
    EXPECT_EQ(read, line);
    int choice = 0;
    EXPECT_EQ(vesk::ReadIntChoice(&choice, piped.input()), vesk::ChoiceRead::number);
    EXPECT_EQ(choice, 42);
}

}  // namespace
