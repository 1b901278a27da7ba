// Fuzz target of the console tool's file readers: the section reader of the registry with the
// key readers over a section's text, the key-value readers of the configuration files (string
// by line, integer by word), and the FIX settings file as the FIX dialogs read and rewrite it.
// The first input byte picks the file and the capacity the string readers are given; the rest
// is the file. Each reader is checked against a plain model of its rules: a line's key runs to
// the first "=" after any leading "=", its value to the next "="; the first line (or word) of
// the key decides; a section runs from its header (name compared without case) to the next one
// and a last line without a line feed is not read; a FIX user is a TargetCompID line of four
// pieces other than the placeholder session. Rewriting the FIX settings file keeps its users.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "config_access.h"
#include "fix_config_file.h"
#include "fix_configuration.h"
#include "fix_user_sessions.h"
#include "fuzz_require.h"
#include "fuzz_temp_dir.h"
#include "vesk_markets.h"

namespace {

constexpr size_t MAX_FILE_SIZE = 8192;
constexpr size_t CAPACITIES[] = {1, 5, 16, 1024};
constexpr const char *KEYS[] = {"BROKER_ID", "MAX_TWS_CLIENTS", "FIX_LOGGING", "INTERFACE_INTERACTIVE_PORT_NUMBER",
                                "CONFIG_FILE_PATH", "VERSION", "PATH", "PersistMessages", "KEY", "K", "KEY ", " KEY"};
constexpr const char *SECTIONS[] = {"1", "2", "5", "8", "ROOT", "root", "1 ", "[1]"};

// ---- The model

struct key_value {
    bool has_key = false;
    std::string key;
    bool has_value = false;
    std::string value;
};

key_value split_line(std::string_view line) {
    key_value pair;
    size_t at = 0;
    while (at < line.size() && line[at] == '=') ++at;
    if (at == line.size())
        return pair;
    pair.has_key = true;
    while (at < line.size() && line[at] != '=') pair.key += line[at++];
    while (at < line.size() && line[at] == '=') ++at;
    if (at == line.size())
        return pair;
    pair.has_value = true;
    while (at < line.size() && line[at] != '=') pair.value += line[at++];
    return pair;
}

std::string_view drop_last(std::string_view text, char c) {
    return !text.empty() && text.back() == c ? text.substr(0, text.size() - 1) : text;
}

// The file's lines with their line feeds (a last one may have none).
std::vector<std::string_view> file_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const size_t length = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return lines;
}

// String file reader: 0 with the value, -1, -2 (no value), -3 (too long).
int model_string(std::string_view file, const std::string &key, size_t capacity, std::string *value) {
    for (std::string_view line : file_lines(file)) {
        const key_value pair = split_line(drop_last(drop_last(line, '\n'), '\r'));
        if (!pair.has_key || pair.key != key)
            continue;
        if (!pair.has_value)
            return vesk::CONFIG_NO_VALUE;
        if (pair.value.size() >= capacity)
            return vesk::CONFIG_VALUE_TOO_LONG;
        *value = pair.value;
        return vesk::CONFIG_FOUND;
    }
    return vesk::CONFIG_NOT_FOUND;
}

// Integer file reader: the first blank-separated word of the key decides.
int model_int(std::string_view file, const std::string &key, int *value) {
    size_t at = 0;
    for (;;) {
        while (at < file.size() && std::isspace(static_cast<unsigned char>(file[at]))) ++at;
        if (at == file.size())
            return vesk::CONFIG_NOT_FOUND;
        const size_t start = at;
        while (at < file.size() && !std::isspace(static_cast<unsigned char>(file[at]))) ++at;
        const key_value pair = split_line(file.substr(start, at - start));
        if (!pair.has_key || pair.key != key)
            continue;
        if (!pair.has_value)
            return vesk::CONFIG_NOT_FOUND;
        *value = std::atoi(pair.value.c_str());
        return vesk::CONFIG_FOUND;
    }
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Section reader: 0 with the text, -1, or 302 when text and NUL would pass the capacity.
int model_section(std::string_view file, std::string_view name, size_t capacity, std::string *text) {
    bool found = false;
    for (std::string_view line : file_lines(file)) {
        if (line.back() != '\n')
            break;
        const std::string_view copy = drop_last(line, '\n');
        const std::string_view tested = drop_last(copy, '\r');
        const bool header = tested.size() >= 2 && tested.front() == '[' && tested.back() == ']';
        if (header) {
            if (found)
                break;
            if (!same_name(tested.substr(1, tested.size() - 2), name))
                continue;
            found = true;
        } else if (!found) {
            continue;
        }
        if (text->size() + copy.size() + 2 > capacity)
            return vesk::VESK_BUFFER_TOO_SMALL;
        text->append(copy);
        text->push_back('\n');
    }
    return found ? vesk::CONFIG_FOUND : vesk::CONFIG_NOT_FOUND;
}

// Text readers: lines end at line feeds; the string reader drops one carriage return.
int model_text(std::string_view text, const std::string &key, bool drop_cr, size_t capacity, std::string *value) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const key_value pair = split_line(drop_cr ? drop_last(line, '\r') : line);
        if (!pair.has_key || pair.key != key)
            continue;
        if (!pair.has_value || pair.value.size() >= capacity)
            return vesk::CONFIG_NOT_FOUND;
        *value = pair.value;
        return vesk::CONFIG_FOUND;
    }
    return vesk::CONFIG_NOT_FOUND;
}

// FIX users: TargetCompID (any case) = user "," broker "," branch, each piece of one character
// or more (the branch after its leading blanks), not the placeholder session.
std::vector<std::string> model_fix_users(std::string_view file) {
    std::vector<std::string> users;
    for (std::string_view line : file_lines(file)) {
        line = drop_last(drop_last(line, '\n'), '\r');
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0 || !same_name(line.substr(0, equals), "TargetCompID"))
            continue;
        const std::string_view value = line.substr(equals + 1);
        const size_t first = value.find(',');
        const size_t second = first == std::string_view::npos ? first : value.find(',', first + 1);
        if (first == 0 || second == std::string_view::npos || second == first + 1 ||
            value.find_first_not_of(" \t\n\v\f\r", second + 1) == std::string_view::npos ||
            value == vesk::FIX_PLACEHOLDER_SESSION)
            continue;
        users.emplace_back(value.substr(0, first));
    }
    return users;
}

// ---- The readers against it

void write_file(const std::string &path, std::string_view content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    fuzz_require(file.good());
}

// String and integer readers on the text of a section (or any text).
void check_text_readers(const std::string &text, size_t capacity) {
    for (const char *key : KEYS) {
        std::string value = "untouched", expected;
        const int status = vesk::get_config_string_parameter_from_string(text, key, value, capacity);
        fuzz_require(status == model_text(text, key, true, capacity, &expected));
        fuzz_require(status == vesk::CONFIG_FOUND ? value == expected : value == "untouched");
        std::string ignored;
        int number = -12345, expected_number = -12345;
        const int int_status = vesk::get_config_int_parameter_from_string(text, key, &number);
        const int model_status = model_text(text, key, false, std::string::npos, &ignored);
        fuzz_require(int_status == model_status);
        if (model_status == vesk::CONFIG_FOUND)
            expected_number = std::atoi(ignored.c_str());
        fuzz_require(number == expected_number);
    }
}

void check_registry(const std::string &path, std::string_view file, const char *section, size_t capacity) {
    for (size_t size : {capacity, size_t{5000}}) {
        std::string text, expected;
        const int status = vesk::get_section_contents_into_string(path, section, text, size);
        fuzz_require(status == model_section(file, section, size, &expected));
        fuzz_require(status == vesk::CONFIG_FOUND ? text == expected : true);
        if (status == vesk::CONFIG_FOUND)
            check_text_readers(text, capacity);
    }
}

void check_key_values(const std::string &path, std::string_view file, size_t capacity) {
    for (const char *key : KEYS) {
        std::string value = "untouched", expected;
        const int status = vesk::get_config_string_parameter(path, key, value, capacity);
        fuzz_require(status == model_string(file, key, capacity, &expected));
        fuzz_require(status == vesk::CONFIG_FOUND ? value == expected : value == "untouched");
        int number = -12345, expected_number = -12345;
        const int int_status = vesk::get_config_int_parameter(path, key, &number);
        fuzz_require(int_status == model_int(file, key, &expected_number) && number == expected_number);
    }
}

void check_fix_settings(const std::string &fix_path, const std::string &zem_path, std::string_view file) {
    const std::vector<std::string> users = model_fix_users(file);
    vesk::CFixUserSessions sessions(vesk::FO, zem_path, fix_path, 0, nullptr);
    fuzz_require(sessions.RefreshList() == 0 && sessions.user_count() == static_cast<int>(users.size()));

    vesk::CFixConfiguration configuration(vesk::FO, zem_path, fix_path, 0, nullptr);
    fuzz_require(configuration.ReadFixConfigurationParameters() == 0);
    std::string persist;
    if (model_string(file, "PersistMessages", 5, &persist) != vesk::CONFIG_FOUND)
        persist.clear();
    fuzz_require(configuration.persist_messages() == persist && configuration.fix_logging() == "Y");

    // The rewrite that follows the gateway's settings keeps every user, in order. (A zero byte
    // in a user line cuts it when it is written again.)
    if (file.find('\0') != std::string_view::npos)
        return;
    sessions.OnFixConfigParamsChanged("12345", "9652", "127.0.0.1");
    std::ifstream in(fix_path, std::ios::binary);
    const std::string rewritten((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fuzz_require(model_fix_users(rewritten) == users);
    fuzz_require(sessions.RefreshList() == 0 && sessions.user_count() == static_cast<int>(users.size()));
}

}  // namespace

// Input: form byte (bits 0-1: the registry, a key-value file, the FIX settings file, a key-value
// file; bits 2-4 the section asked for; bits 5-6 the string readers' capacity), then the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = fuzz_temp_dir() + "/vesk_file.cfg";
    static const std::string zem_path = [] {
        const std::string zem = fuzz_temp_dir() + "/zem_fo.cfg";
        write_file(zem, "FIX_CONFIG_FILE_PATH=" + path + "\nFIX_LOGGING=Y\n");
        return zem;
    }();
    if (size < 1 || size > MAX_FILE_SIZE)
        return 0;
    const uint8_t form = data[0];
    const std::string_view file(reinterpret_cast<const char *>(data + 1), size - 1);
    write_file(path, file);
    const size_t capacity = CAPACITIES[(form >> 5) & 3];
    switch (form & 3) {
        case 0:
            check_registry(path, file, SECTIONS[(form >> 2) & 7], capacity);
            break;
        case 2:
            check_fix_settings(path, zem_path, file);
            break;
        default:
            check_key_values(path, file, capacity);
            break;
    }
    return 0;
}
