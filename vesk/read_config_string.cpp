// Key-value readers over text already read, such as a registry section.
#include <cstdlib>

#include "config_access.h"
#include "config_line.h"

namespace vesk {

namespace {

// The first line of text whose key is key, with or without its carriage return dropped.
bool find_line(std::string_view text, std::string_view key, bool drop_carriage_return,
               config_line::key_value &pair) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (drop_carriage_return)
            line = config_line::drop_last(line, '\r');
        pair = config_line::split(line);
        if (pair.has_key && pair.key == key)
            return true;
    }
    return false;
}

}  // namespace

int get_config_string_parameter_from_string(std::string_view text, std::string_view key, std::string &value,
                                            size_t capacity) {
    config_line::key_value pair;
    if (!find_line(text, key, true, pair) || !pair.has_value || pair.value.size() >= capacity)
        return CONFIG_NOT_FOUND;
    value.assign(pair.value);
    return CONFIG_FOUND;
}

int get_config_int_parameter_from_string(std::string_view text, std::string_view key, int *value) {
    config_line::key_value pair;
    if (!find_line(text, key, false, pair) || !pair.has_value)
        return CONFIG_NOT_FOUND;
    *value = std::atoi(std::string(pair.value).c_str());
    return CONFIG_FOUND;
}

}  // namespace vesk
