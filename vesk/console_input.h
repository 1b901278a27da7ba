// The console's one buffered standard input: line, word and character reads share one buffer, so
// nothing typed ahead is lost ("yes" answered to a one-character question leaves "es" for the
// next read). Standard output is flushed before every read, so a prompt without a line end shows.
#pragma once

#include <string>

namespace vesk {

class ConsoleInput {
  public:
    explicit ConsoleInput(int descriptor = 0) : descriptor_(descriptor) {}

    // The next line without its line feed; false at the end of input with nothing read.
    bool ReadLine(std::string &line);
    // The next blank-separated word (the blank after it stays unread); false at the end of input.
    bool ReadWord(std::string &word);
    // The next character, or -1 at the end of input.
    int ReadChar();
    bool AtEnd() const { return at_end_ && position_ == buffer_.size(); }

  private:
    // Reads more into the buffer; false at the end of input.
    bool Fill();
    int Peek();

    int descriptor_;
    std::string buffer_;
    size_t position_ = 0;
    bool at_end_ = false;
};

// The console's standard input (descriptor 0).
ConsoleInput &StandardInput();

enum class ChoiceRead { number, no_number, end_of_input };

// Reads a choice: the next line that is not empty once trailing line feeds, carriage returns and
// tabs are removed, scanned like "%d". The choice is set only for ChoiceRead::number; a number
// that does not fit an int counts as no number.
ChoiceRead ReadIntChoice(int *choice, ConsoleInput &input = StandardInput());

// The number at the start of text (after white space) like "%d": false without one or on overflow.
bool ScanInt(const std::string &text, int *value);

}  // namespace vesk
