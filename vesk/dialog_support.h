// What the configuration dialogs share: their reads of the operator's entries, the menu line
// form and case-blind comparison.
#pragma once

#include <string>
#include <string_view>

#include "console_input.h"

namespace vesk {

// "\n" and four tabs: the start of every menu line.
constexpr const char *MENU_LINE = "\n\t\t\t\t";
constexpr const char *INVALID_CHOICE_TEXT = "\nPlease enter a valid choice";
// Appended to the line of the configuration in force.
constexpr const char *IN_FORCE_MARKER = "\t [Current Configuration].";

// Prints text as it stands.
void PrintText(const std::string &text);
// A menu line: MENU_LINE, the text, and '*' when marked.
void PrintMenuLine(const std::string &text, bool marked = false);
// "\nPlease enter a valid choice" and a line feed.
void PrintInvalidChoice();

// A number typed by the operator; *value keeps what the caller preset when the line holds no
// number. False at the end of input.
bool ReadNumber(ConsoleInput &input, int *value);
// One blank-delimited word; false at the end of input.
bool ReadText(ConsoleInput &input, std::string &word);
// One character for a yes/no question; -1 at the end of input.
int ReadAnswer(ConsoleInput &input);
inline bool IsYes(int answer) {
    return answer == 'Y' || answer == 'y';
}
// The answer as a log shows it ('?' at the end of input).
inline char AnswerText(int answer) {
    return answer < 0 ? '?' : static_cast<char>(answer);
}

bool SameText(std::string_view a, std::string_view b);

}  // namespace vesk
