// Entry reads and menu lines of the configuration dialogs.
#include "dialog_support.h"

#include <strings.h>

#include <cstdio>

namespace vesk {

void PrintText(const std::string &text) {
    // fwrite copies the bytes untouched, so a '%' in the operator's text prints as itself.
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void PrintMenuLine(const std::string &text, bool marked) {
    // The '*' follows the text with no line feed; the next MENU_LINE starts the next line.
    PrintText(MENU_LINE + text + (marked ? "*" : ""));
}

void PrintInvalidChoice() {
    PrintText(std::string(INVALID_CHOICE_TEXT) + "\n");
}

bool ReadNumber(ConsoleInput &input, int *value) {
    return ReadIntChoice(value, input) != ChoiceRead::end_of_input;
}

bool ReadText(ConsoleInput &input, std::string &word) {
    return input.ReadWord(word);
}

int ReadAnswer(ConsoleInput &input) {
    return input.ReadChar();
}

bool SameText(std::string_view a, std::string_view b) {
    // The lengths are compared first so a prefix never matches the longer text.
    if (a.size() != b.size())
        return false;
    return strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vesk
