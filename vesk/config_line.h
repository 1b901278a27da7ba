// Line access shared by the console's configuration readers and writer.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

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

// Opens path for reading (close-on-exec; without following a final link when asked); null on failure.
FILE *open_for_reading(const std::string &path, bool follow_links = true);
// The next line with its line feed, if it has one; false at the end of the file.
bool read_line(FILE *file, std::string &line);

}  // namespace vesk::config_line
