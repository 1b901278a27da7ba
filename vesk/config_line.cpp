// Splitting key=value lines and reading whole lines.
#include "config_line.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "logger_object.h"

namespace vesk::config_line {

// Trace of "==A=1=2": key_start 2 and key_end 3 give key "A"; value_start 4 and value_end 5 give
// value "1"; the text after the second '=' is ignored.
key_value split(std::string_view line) {
    key_value result;
    const size_t key_start = line.find_first_not_of('=');
    if (key_start == std::string_view::npos)
        return result;
    const size_t key_end = line.find('=', key_start);
    result.has_key = true;
    result.key = line.substr(
        key_start, key_end == std::string_view::npos ? std::string_view::npos : key_end - key_start);
    if (key_end == std::string_view::npos)
        return result;
    // find_first_not_of skips the whole run of '=' after the key, so "A==1" also gives value "1",
    // while "A=" or "A===" end below with a key and has_value false.
    const size_t value_start = line.find_first_not_of('=', key_end);
    if (value_start == std::string_view::npos)
        return result;
    const size_t value_end = line.find('=', value_start);
    result.has_value = true;
    result.value = line.substr(
        value_start, value_end == std::string_view::npos ? std::string_view::npos : value_end - value_start);
    return result;
}

// Both brackets are required and nothing may follow the ']', so "[a] " is no header, and "[]"
// yields an empty name.
bool header_name(std::string_view line, std::string_view &name) {
    if (line.size() < 2 || line.front() != '[' || line.back() != ']')
        return false;
    name = line.substr(1, line.size() - 2);
    return true;
}

// The sizes are compared first so that "abc" does not match "ABCD" on their common prefix.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// handled_ is sized to the shorter span, so a key without a value, or a value without a key, is
// ignored throughout.
key_rewrite::key_rewrite(std::span<const std::string> keys, std::span<const std::string> values)
    : keys_(keys),
      values_(values),
      handled_(std::min(keys.size(), values.size()), false),
      result_(CONFIG_UNCHANGED) {}

// Call only after every line went through line(), since handled_ then marks the keys already
// written. Example: keys {A, B}, values {"5", ""}, neither in the file: "A=5\n" is appended, B is
// skipped, and result() becomes 9002.
void key_rewrite::additions(std::string &text) {
    for (size_t i = 0; i < handled_.size(); ++i) {
        if (handled_[i] || values_[i].empty())
            continue;
        text += keys_[i] + "=" + values_[i] + "\n";
        result_ = CONFIG_KEY_ADDED;
    }
}

bool commit_rewrite(FileRewrite &rewrite, const std::string &text, CLoggerObject *logger,
                    const char *function, std::string &message) {
    int error = 0;
    // Each failing case fills message and falls out of the switch to the shared log and false;
    // only done returns true.
    switch (rewrite.Commit(text, &error)) {
        case FileRewrite::committed::write_failed:
            message = Format("Writing the temporary file [%s] failed. Error Code : [%d]",
                             rewrite.temporary_path().c_str(), error);
            break;
        case FileRewrite::committed::rename_failed:
            message = Format("Renaming the temporary file failed. Error Code : [%d]", error);
            break;
        case FileRewrite::committed::done:
            VESK_LOG(logger, LogActivity, function, "Temp file renamed");
            rewrite.LogLinkKept();
            return true;
    }
    VESK_LOG(logger, LogActivity, function, "%s", message.c_str());
    return false;
}

FILE *open_for_reading(const std::string &path, bool follow_links) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (descriptor < 0)
        return nullptr;
    FILE *file = fdopen(descriptor, "r");
    // The descriptor is closed so it does not leak, and errno is restored because close may
    // overwrite the reason fdopen failed.
    if (file == nullptr) {
        const int error = errno;
        close(descriptor);
        errno = error;
    }
    return file;
}

// Reads byte by byte, so a line has no length limit; a last line without a line feed is still
// returned, and false comes only when nothing at all was read.
bool read_line(FILE *file, std::string &line) {
    line.clear();
    int c;
    while ((c = std::getc(file)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n')
            break;
    }
    return !line.empty();
}

}  // namespace vesk::config_line
