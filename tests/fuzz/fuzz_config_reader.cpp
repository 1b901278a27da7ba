// Fuzz target of the configuration reader: the input (after two bytes that pick the key and the
// buffer size) is the whole configuration file. Both readers run on it; a value comes back only
// if the file holds it after its key, it never reaches past the bytes it needs in a buffer of
// exactly the given size, and the string reader's answer for a small buffer follows from its
// answer for a large one.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config_reader.h"
#include "fuzz_message.h"
#include "fuzz_temp_dir.h"
#include "ki_status.h"

namespace {

constexpr const char *KEYS[] = {
    "MKTCONFIG_FILE_PATH",
    "NUMBER_OF_LINKS",
    "MAX_TWS_CLIENTS",
    "FLOW_CONTROL_COUNT",
    "BROKER_ID",
    "BOX_ID",
    "PORT_NUMBER",
    "KEY",
    "K",
    "",
    "A B",
    "A=B",
};
constexpr size_t KEY_COUNT = sizeof KEYS / sizeof KEYS[0];
constexpr int LARGE_BUFFER = 1024;  // above the longest line the reader takes
constexpr uint8_t SENTINEL = 0xA5;

// The string reader into a heap buffer of exactly size bytes, first filled with SENTINEL.
int read_string(const char *path, const std::string &key, int size, std::string *value) {
    auto *buffer = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
    fuzz_require(buffer != nullptr);
    std::memset(buffer, SENTINEL, static_cast<size_t>(size));
    const int status = get_config_string_parameter(path, key.c_str(), buffer, size);
    if (status == KI_SUCCESS) {
        const size_t length = strnlen(buffer, static_cast<size_t>(size));
        fuzz_require(length < static_cast<size_t>(size));  // terminated inside the buffer
        value->assign(buffer, length);
        // Nothing written past the value's terminator.
        for (size_t i = length + 1; i < static_cast<size_t>(size); ++i)
            fuzz_require(buffer[i] == char(SENTINEL));
    } else {
        // A refusal leaves the buffer as it was.
        for (int i = 0; i < size; ++i)
            fuzz_require(buffer[i] == char(SENTINEL));
    }
    std::free(buffer);
    return status;
}

constexpr size_t LINE_PIECE = 511;  // the string reader's longest line; words are cut the same

// Where a value may end: a blank, tab, newline, '=' or NUL, the end of the file, or the end of
// a piece of a long line.
bool is_value_end(const std::string &content, size_t at) {
    if (at == content.size() || content[at] == '\n' || content[at] == ' ' || content[at] == '\t' ||
        content[at] == '=' || content[at] == '\0') {
        return true;
    }
    const size_t newline = content.rfind('\n', at - 1);
    const size_t line_start = newline == std::string::npos ? 0 : newline + 1;
    return (at - line_start) % LINE_PIECE == 0;
}

// Whether value is the reading of the decimal at `at` (optional sign, its digits, clamped to
// the int range) or of a prefix of it, since a long word is read in pieces.
bool reads_as(const std::string &content, size_t at, int value) {
    bool negative = false;
    if (at < content.size() && (content[at] == '+' || content[at] == '-')) {
        negative = content[at] == '-';
        ++at;
    }
    if (value == 0 && (at == content.size() || content[at] < '0' || content[at] > '9'))
        return true;
    long long magnitude = 0;
    for (; at < content.size() && content[at] >= '0' && content[at] <= '9'; ++at) {
        magnitude = std::min(magnitude * 10 + (content[at] - '0'), static_cast<long long>(INT_MAX) + 1);
        const long long read = negative ? -magnitude : std::min(magnitude, static_cast<long long>(INT_MAX));
        if (read == value)
            return true;
    }
    return false;
}

}  // namespace

// Input: key selector (an index into KEYS, or from 0xF0 on a key of the next (b & 15) + 1 bytes),
// buffer size selector (1 to 256), then the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = fuzz_temp_dir() + "/zem.cfg";
    if (size < 2)
        return 0;
    std::string key;
    const uint8_t key_selector = data[0];
    const int buffer_size = data[1] + 1;
    data += 2;
    size -= 2;
    if (key_selector >= 0xF0) {
        const size_t length = (key_selector & 15u) + 1;
        if (size < length)
            return 0;
        key.assign(reinterpret_cast<const char *>(data), length);
        if (key.find('\0') != std::string::npos)
            return 0;  // a C string key ends at its first NUL
        data += length;
        size -= length;
    } else {
        key = KEYS[key_selector % KEY_COUNT];
    }
    const std::string content(reinterpret_cast<const char *>(data), size);

    FILE *f = std::fopen(path.c_str(), "wb");
    fuzz_require(f != nullptr);
    if (size > 0)
        fuzz_require(std::fwrite(data, 1, size, f) == size);
    fuzz_require(std::fclose(f) == 0);

    // String reader: a value only as written after "key=", cut before a blank, tab, newline or '='.
    std::string value;
    const int status = read_string(path.c_str(), key, buffer_size, &value);
    fuzz_require(status == KI_SUCCESS || status == KI_NOT_FOUND);
    std::string large_value;
    const int large_status = read_string(path.c_str(), key, LARGE_BUFFER, &large_value);
    fuzz_require(large_status == KI_SUCCESS || large_status == KI_NOT_FOUND);
    if (large_status == KI_SUCCESS) {
        fuzz_require(!key.empty() && key.find('=') == std::string::npos);
        fuzz_require(!large_value.empty());
        fuzz_require(large_value.find_first_of(" \t\n=") == std::string::npos);
        bool found = false;
        for (size_t at = content.find(key + "=" + large_value); at != std::string::npos && !found;
             at = content.find(key + "=" + large_value, at + 1)) {
            found = is_value_end(content, at + key.size() + 1 + large_value.size());
        }
        fuzz_require(found);
    }
    // The buffer size only decides whether the value found fits.
    if (large_status == KI_SUCCESS && large_value.size() < static_cast<size_t>(buffer_size)) {
        fuzz_require(status == KI_SUCCESS && value == large_value);
    } else {
        fuzz_require(status == KI_NOT_FOUND);
    }

    // Integer reader: white-space separated words, so a key with a blank never matches.
    const int untouched = 0x5A5A5A5A;
    int number = untouched;
    const int int_status = get_config_int_parameter(path.c_str(), key.c_str(), &number);
    fuzz_require(int_status == KI_SUCCESS || int_status == KI_NOT_FOUND);
    if (int_status == KI_SUCCESS) {
        fuzz_require(!key.empty() && key.find_first_of("= \t\n\r\v\f") == std::string::npos);
        bool found = false;
        for (size_t at = content.find(key + "="); at != std::string::npos && !found;
             at = content.find(key + "=", at + 1)) {
            found = reads_as(content, at + key.size() + 1, number);
        }
        fuzz_require(found);
    } else {
        fuzz_require(number == untouched);
    }

    // An unreadable file is the one error.
    int ignored = 0;
    char small[4];
    fuzz_require(get_config_int_parameter((path + ".missing").c_str(), key.c_str(), &ignored) == KI_ERROR);
    fuzz_require(get_config_string_parameter((path + ".missing").c_str(), key.c_str(), small, sizeof small) ==
                 KI_ERROR);
    return 0;
}
