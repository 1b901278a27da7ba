// Key-value configuration file reader. Callers read each key once at start, so every call
// opens the file, searches from the top and closes it; no state is kept between calls.
#include "config_reader.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "ki_status.h"
#include "ki_variant.h"
#include "startup_failure.h"

namespace {

// Longest white-space separated word the integer reader looks at.
constexpr size_t config_word_length = 511;

struct config_file_closer {
    void operator()(FILE *file) const { std::fclose(file); }
};
using config_file = std::unique_ptr<FILE, config_file_closer>;

struct config_entry {
    std::string_view key;    // empty: the text has no key
    std::string_view value;  // empty: no value
};

// Leading '=' are skipped; the key runs to the next '=' (blanks included) and the value from
// there to the following '=' or the end. "KEY=", "KEY" and "KEY==x" all have no value.
config_entry config_split(std::string_view text) {
    const size_t start = text.find_first_not_of('=');
    if (start == std::string_view::npos) {
        return {};
    }
    text.remove_prefix(start);
    const size_t separator = text.find('=');
    if (separator == std::string_view::npos) {
        return {text, {}};
    }
    std::string_view value = text.substr(separator + 1);
    return {text.substr(0, separator), value.substr(0, value.find('='))};
}

// Next white-space separated word into word[0..config_word_length). A longer word comes back
// in pieces: its overflow is read as the following word(s), as a bounded %s scan would.
bool config_next_word(FILE *file, char *word, size_t &length) {
    int c;
    do {
        c = std::getc(file);
    } while (c != EOF && std::isspace(c));
    if (c == EOF) {
        return false;
    }
    length = 0;
    word[length++] = static_cast<char>(c);
    while (length < config_word_length && (c = std::getc(file)) != EOF) {
        if (std::isspace(c)) {
            break;
        }
        word[length++] = static_cast<char>(c);
    }
    return true;
}

// Decimal as strtol reads it: optional sign, leading digits, 0 without digits, clamped to the
// int range instead of overflowing.
int config_parse_int(std::string_view text) {
    constexpr long long limit = static_cast<long long>(INT_MAX) + 1;
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > limit) {
            magnitude = limit;
        }
    }
    if (negative) {
        return static_cast<int>(-magnitude);  // -limit is INT_MIN
    }
    return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

}  // namespace

int get_config_string_parameter(const char *path, const char *key, char *buffer, int size) {
    if (path == nullptr) {
        return KI_ERROR;
    }
    config_file file(std::fopen(path, "r"));
    if (!file) {
        return KI_ERROR;
    }
    if (key == nullptr || buffer == nullptr) {
        return KI_NOT_FOUND;
    }
    // Lines of at most ki_config_line_length characters; the rest of a longer line is read as
    // a line of its own.
    const int line_length = ki_config_line_length > 0 ? ki_config_line_length : 1;
    std::vector<char> line(static_cast<size_t>(line_length) + 1);
    const std::string_view wanted(key);
    while (std::fgets(line.data(), line_length + 1, file.get()) != nullptr) {
        std::string_view text(line.data());
        if (!text.empty() && text.back() == '\n') {
            text.remove_suffix(1);
        }
        const config_entry entry = config_split(text);
        if (entry.key.empty() || entry.key != wanted) {
            continue;
        }
        // First match decides. A value starting with a blank is cut to nothing: no value.
        const std::string_view value = entry.value.substr(0, entry.value.find_first_of(" \t"));
        // A value that runs to a CR LF line end keeps the CR: the start-up says so if it fails.
        if (!value.empty() && value.back() == '\r' &&
            value.data() + value.size() == text.data() + text.size()) {
            startup_failure_carriage_return(path);
        }
        if (value.empty() || size <= 0 || value.size() >= static_cast<size_t>(size)) {
            return KI_NOT_FOUND;
        }
        std::memcpy(buffer, value.data(), value.size());
        buffer[value.size()] = '\0';
        return KI_SUCCESS;
    }
    return std::ferror(file.get()) ? KI_ERROR : KI_NOT_FOUND;
}

int get_config_int_parameter(const char *path, const char *key, int *value) {
    if (path == nullptr) {
        return KI_ERROR;
    }
    config_file file(std::fopen(path, "r"));
    if (!file) {
        return KI_ERROR;
    }
    if (key == nullptr || value == nullptr) {
        return KI_NOT_FOUND;
    }
    char word[config_word_length];
    size_t length = 0;
    const std::string_view wanted(key);
    while (config_next_word(file.get(), word, length)) {
        const config_entry entry = config_split(std::string_view(word, length));
        if (entry.key.empty() || entry.key != wanted) {
            continue;
        }
        if (entry.value.empty()) {
            return KI_NOT_FOUND;
        }
        *value = config_parse_int(entry.value);
        return KI_SUCCESS;
    }
    return std::ferror(file.get()) ? KI_ERROR : KI_NOT_FOUND;
}
