// Line access shared by the console's configuration readers and writer.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config_access.h"
#include "file_replace.h"

namespace vesk::config_line {

struct key_value {
    bool has_key = false;
    std::string_view key;
    bool has_value = false;
    std::string_view value;
};

// Key and value of a line: the first two runs of characters other than "=".
key_value split(std::string_view line);

// Drops one trailing character c, if present.
inline std::string_view drop_last(std::string_view text, char c) {
    if (!text.empty() && text.back() == c)
        text.remove_suffix(1);
    return text;
}

// The name inside a "[name]" section header line (line feed and carriage return already
// dropped), or false when the line is no header.
bool header_name(std::string_view line, std::string_view &name);
// Section names compare without regard to case; blanks count.
bool same_name(std::string_view a, std::string_view b);

// The key-value writer's rule over a run of lines: each line whose key is one of the keys is
// written as key=value (an empty value drops it), every line that carries none is kept with a
// line feed, and the keys that no line carried and that have a value are added at the end.
class key_rewrite {
  public:
    key_rewrite(std::span<const std::string> keys, std::span<const std::string> values);

    // Appends to text what takes the place of line (as read, with its line feed if it has one);
    // changed(i, deleted) is told of each entry that the line matched.
    template <typename Changed>
    void line(std::string_view line, std::string &text, Changed changed);
    // Appends the keys not met to text.
    void additions(std::string &text);
    // The code of the last change made (9000, 9001, 9002), or 1 when nothing changed.
    int result() const { return result_; }

  private:
    std::span<const std::string> keys_;
    std::span<const std::string> values_;
    std::vector<bool> handled_;
    int result_;
};

// The writers' last step: text committed by the rewrite, "Temp file renamed" and a link kept
// logged. A failure is logged, its text put in message, and false returned.
bool commit_rewrite(FileRewrite &rewrite, const std::string &text, CLoggerObject *logger,
                    const char *function, std::string &message);

// Opens path for reading (close-on-exec; without following a final link when asked); null on failure.
FILE *open_for_reading(const std::string &path, bool follow_links = true);
// The next line with its line feed, if it has one; false at the end of the file.
bool read_line(FILE *file, std::string &line);

template <typename Changed>
void key_rewrite::line(std::string_view line, std::string &text, Changed changed) {
    // A line without "=" keeps its line feed in its key and so matches no key.
    const key_value pair = split(line);
    bool matched = false;
    for (size_t i = 0; i < handled_.size() && pair.has_key; ++i) {
        if (pair.key != keys_[i])
            continue;
        matched = true;
        handled_[i] = true;
        const bool deleted = values_[i].empty();
        if (!deleted)
            text += keys_[i] + "=" + values_[i] + "\n";
        result_ = deleted ? CONFIG_KEY_DELETED : CONFIG_VALUE_REPLACED;
        changed(i, deleted);
    }
    if (!matched && !line.empty()) {
        text += line;
        if (line.back() != '\n')
            text.push_back('\n');
    }
}

}  // namespace vesk::config_line
