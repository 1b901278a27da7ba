// Occurrences of one text in another, for tests that count what a log or a screen shows.
#pragma once

#include <cstddef>
#include <string>

inline size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}
