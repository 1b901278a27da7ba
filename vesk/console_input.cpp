// Buffered standard input and the menus' choice reader.
#include "console_input.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace vesk {

// Flushing first makes a pending prompt visible before read blocks. A fully consumed buffer is
// reset so it does not grow over the session. EINTR is retried; end of input or an error sets
// at_end_ for good, so later calls return false without reading.
bool ConsoleInput::Fill() {
    if (at_end_)
        return false;
    std::fflush(stdout);
    if (position_ == buffer_.size()) {
        buffer_.clear();
        position_ = 0;
    }
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(descriptor_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            at_end_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

int ConsoleInput::Peek() {
    if (position_ == buffer_.size() && !Fill())
        return -1;
    // The cast through unsigned char keeps a byte 0xFF from being mistaken for the -1 end value.
    return static_cast<unsigned char>(buffer_[position_]);
}

bool ConsoleInput::ReadLine(std::string &line) {
    line.clear();
    std::fflush(stdout);
    bool any = false;
    for (;;) {
        const size_t end = buffer_.find('\n', position_);
        if (end != std::string::npos) {
            line.append(buffer_, position_, end - position_);
            position_ = end + 1;
            return true;
        }
        // any records that this call consumed something, so input "ab" followed by the end of
        // input yields line "ab" and true.
        if (position_ < buffer_.size())
            any = true;
        line.append(buffer_, position_, std::string::npos);
        position_ = buffer_.size();
        if (!Fill())
            return any;
    }
}

bool ConsoleInput::ReadWord(std::string &word) {
    word.clear();
    std::fflush(stdout);
    int c;
    // Leading white space, including a line feed left after an earlier word or character read, is
    // skipped.
    while ((c = Peek()) >= 0 && std::isspace(c))
        ++position_;
    while ((c = Peek()) >= 0 && !std::isspace(c)) {
        word.push_back(static_cast<char>(c));
        ++position_;
    }
    return !word.empty();
}

int ConsoleInput::ReadChar() {
    std::fflush(stdout);
    const int c = Peek();
    if (c >= 0)
        ++position_;
    return c;
}

ConsoleInput &StandardInput() {
    // One function-local instance, so every caller shares the same buffer and type-ahead survives
    // from one dialog to the next.
    static ConsoleInput input(0);
    return input;
}

bool ScanInt(const std::string &text, int *value) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at])))
        return false;
    // Accumulating in long long and stopping once past INT_MAX + 1 keeps long digit runs from
    // overflowing; INT_MAX + 1 is allowed so "-2147483648" negates to INT_MIN, while "2147483648"
    // fails the range check below. Text after the digits is ignored: "12abc" gives 12.
    long long number = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        number = number * 10 + (text[at++] - '0');
        if (number > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    if (negative)
        number = -number;
    if (number < INT_MIN || number > INT_MAX)
        return false;
    *value = static_cast<int>(number);
    return true;
}

ChoiceRead ReadIntChoice(int *choice, ConsoleInput &input) {
    std::string line;
    for (;;) {
        if (!input.ReadLine(line))
            return ChoiceRead::end_of_input;
        // Only line feeds, carriage returns and tabs are stripped; a line of spaces is not empty
        // and so gives no_number.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == '\t'))
            line.pop_back();
        if (!line.empty())
            break;
    }
    return ScanInt(line, choice) ? ChoiceRead::number : ChoiceRead::no_number;
}

}  // namespace vesk
