// Key-value file readers: a string value by line, an integer value by blank-separated word.
#include <cctype>
#include <cstdlib>

#include "config_access.h"
#include "config_line.h"
#include "vesk_markets.h"

namespace vesk {

// Only the first line with the key decides, and no later line is tried: no value gives
// CONFIG_NO_VALUE, and a value of capacity characters or more gives CONFIG_VALUE_TOO_LONG, so a
// capacity of 16 takes at most 15.
int get_config_string_parameter(const std::string &path, std::string_view key, std::string &value,
                                size_t capacity) {
    FILE *file = config_line::open_for_reading(path);
    if (file == nullptr)
        return VESK_FILE_OPEN_FAILED;
    int result = CONFIG_NOT_FOUND;
    std::string line;
    while (config_line::read_line(file, line)) {
        // The line feed and then the carriage return are dropped, so CRLF files give the same
        // values.
        const std::string_view text = config_line::drop_last(config_line::drop_last(line, '\n'), '\r');
        const config_line::key_value pair = config_line::split(text);
        if (!pair.has_key || pair.key != key)
            continue;
        if (!pair.has_value) {
            result = CONFIG_NO_VALUE;
        } else if (pair.value.size() >= capacity) {
            result = CONFIG_VALUE_TOO_LONG;
        } else {
            value.assign(pair.value);
            result = CONFIG_FOUND;
        }
        break;
    }
    std::fclose(file);
    return result;
}

namespace {

// The next word of blank-separated text (line ends count as blanks); false at the end.
bool read_word(FILE *file, std::string &word) {
    word.clear();
    int c;
    // Blanks and line ends before the word are skipped; a value holding a blank is cut at it.
    while ((c = std::getc(file)) != EOF && std::isspace(c)) {
    }
    while (c != EOF && !std::isspace(c)) {
        word.push_back(static_cast<char>(c));
        c = std::getc(file);
    }
    return !word.empty();
}

}  // namespace

// Scans words, not lines; the first word with the key ends the search, and one without a value
// returns CONFIG_NOT_FOUND and leaves *value as it was.
int get_config_int_parameter(const std::string &path, std::string_view key, int *value) {
    FILE *file = config_line::open_for_reading(path);
    if (file == nullptr)
        return VESK_FILE_OPEN_FAILED;
    int result = CONFIG_NOT_FOUND;
    std::string word;
    while (read_word(file, word)) {
        const config_line::key_value pair = config_line::split(word);
        if (!pair.has_key || pair.key != key)
            continue;
        if (pair.has_value) {
            *value = std::atoi(std::string(pair.value).c_str());
            result = CONFIG_FOUND;
        }
        break;
    }
    std::fclose(file);
    return result;
}

}  // namespace vesk
