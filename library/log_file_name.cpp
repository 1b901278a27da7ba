// Builds and parses log file names (see log_file_name.h).
#include "log_file_name.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "ki_status.h"
#include "logger.h"

// Parsed and built names use a buffer the size of the logger's own name field, so a name valid
// here fits either.
static_assert(LOG_FILE_NAME_LOGGER_SIZE == LOGGER_NAME_SIZE, "logger names of the logger and of file names");

namespace {

// Indexed directly by a kind that valid_kind accepted and by a log_file_state value. The two
// binary kinds share the dat extension.
constexpr const char *kind_names[] = {"text", "request", "response"};
constexpr const char *kind_extensions[] = {"txt", "dat", "dat"};
constexpr const char *state_names[] = {"current", "repository"};

bool valid_kind(int kind) {
    return kind >= LOG_KIND_TEXT && kind <= LOG_KIND_RESPONSE;
}

// Reads exactly n decimal digits.
bool read_digits(std::string_view text, std::size_t n, int *value) {
    // The length must be exactly n, so asking for three digits and getting two fails. No sign or
    // space is accepted.
    if (text.size() != n)
        return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

// Splits text at every "."; false when it has more than max parts.
bool split_parts(std::string_view text, std::string_view *parts, std::size_t max, std::size_t *count) {
    std::size_t n = 0;
    for (;;) {
        // Checked before each store, so parts never gets more than max entries. With max 6, a name
        // of seven dot-separated parts is refused.
        if (n == max)
            return false;
        std::size_t dot = text.find('.');
        parts[n++] = text.substr(0, dot);
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    *count = n;
    return true;
}

}  // namespace

const char *log_file_kind_name(int kind) {
    return valid_kind(kind) ? kind_names[kind] : nullptr;
}

const char *log_file_kind_extension(int kind) {
    return valid_kind(kind) ? kind_extensions[kind] : nullptr;
}

bool log_file_name_valid_logger(const char *logger_name) {
    if (logger_name == nullptr)
        return false;
    // strnlen stops at the buffer size, so a name with no terminator in its first 500 bytes gives
    // 500 and is refused.
    std::size_t length = strnlen(logger_name, LOG_FILE_NAME_LOGGER_SIZE);
    if (length == 0 || length >= static_cast<std::size_t>(LOG_FILE_NAME_LOGGER_SIZE))
        return false;
    // Refusing '.' keeps the logger name inside the first dot-separated part when parsed. The
    // other characters would act as wildcards or a path separator in search patterns.
    return std::strpbrk(logger_name, "/.*?[]\\") == nullptr;
}

int log_file_name_build(char *buffer, std::size_t size, const char *logger_name, int kind,
                        const struct tm *time, int state, int counter) {
    if (buffer == nullptr || time == nullptr || !log_file_name_valid_logger(logger_name) ||
        !valid_kind(kind) || (state != LOG_FILE_CURRENT && state != LOG_FILE_REPOSITORY) || counter < 0 ||
        counter > LOG_FILE_NAME_MAX_COUNTER || (counter > 0 && state != LOG_FILE_REPOSITORY)) {
        return KI_ERROR;
    }
    char stamp[32];
    // The format gives 15 characters only for a four-digit year. Any other length is refused, so
    // the parser, which wants 8 and 6 digits, can read the name back.
    if (std::strftime(stamp, sizeof stamp, "%Y%m%d.%H%M%S", time) != 15)
        return KI_ERROR;
    int written;
    if (counter > 0) {
        written = std::snprintf(buffer, size, "%s_%s.%s.%s.%d.%s", logger_name, kind_names[kind], stamp,
                                state_names[state], counter, kind_extensions[kind]);
    } else {
        written = std::snprintf(buffer, size, "%s_%s.%s.%s.%s", logger_name, kind_names[kind], stamp,
                                state_names[state], kind_extensions[kind]);
    }
    if (written < 0)
        return KI_ERROR;
    // snprintf gives the length it wanted, so a value equal to or over size means the name was cut
    // short.
    return static_cast<std::size_t>(written) < size ? KI_SUCCESS : KI_BUFFER_TOO_SMALL;
}

int log_file_name_parse(const char *file_name, log_file_name_struct *out) {
    if (file_name == nullptr || out == nullptr)
        return KI_INVALID_MESSAGE;
    std::size_t length = strnlen(file_name, 1024);
    if (length >= 1024)
        return KI_INVALID_MESSAGE;

    // stem.date.time.state[.counter].extension
    std::string_view parts[6];
    std::size_t count = 0;
    // Five parts mean no counter and six mean one. Fewer are refused here; more were already
    // refused by the split.
    if (!split_parts(std::string_view(file_name, length), parts, 6, &count) || count < 5)
        return KI_INVALID_MESSAGE;
    std::string_view stem = parts[0], date = parts[1], time = parts[2], state = parts[3];
    std::string_view extension = parts[count - 1];

    // loggername_kind: the kind follows the last "_" of the stem.
    std::size_t underscore = stem.rfind('_');
    if (underscore == std::string_view::npos || underscore == 0)
        return KI_INVALID_MESSAGE;
    std::string_view logger = stem.substr(0, underscore);
    std::string_view kind = stem.substr(underscore + 1);
    // The size is checked before the copy, so the name and its terminator fit in out->logger_name.
    if (logger.size() >= sizeof out->logger_name || logger.find('/') != std::string_view::npos) {
        return KI_INVALID_MESSAGE;
    }
    out->kind = -1;
    for (int k = LOG_KIND_TEXT; k <= LOG_KIND_RESPONSE; ++k) {
        if (kind == kind_names[k])
            out->kind = k;
    }
    // A kind matching no name leaves -1. The extension must also suit the kind, so a text name
    // ending in dat is refused.
    if (out->kind < 0 || extension != kind_extensions[out->kind])
        return KI_INVALID_MESSAGE;
    logger.copy(out->logger_name, logger.size());
    out->logger_name[logger.size()] = '\0';

    // The size checks come first, so every substr below stays inside the text.
    if (date.size() != 8 || time.size() != 6 || !read_digits(date.substr(0, 4), 4, &out->year) ||
        !read_digits(date.substr(4, 2), 2, &out->month) || !read_digits(date.substr(6, 2), 2, &out->day) ||
        !read_digits(time.substr(0, 2), 2, &out->hour) || !read_digits(time.substr(2, 2), 2, &out->minute) ||
        !read_digits(time.substr(4, 2), 2, &out->second)) {
        return KI_INVALID_MESSAGE;
    }
    // Second may be 60, as strftime allows for a leap second.
    if (out->month < 1 || out->month > 12 || out->day < 1 || out->day > 31 || out->hour > 23 ||
        out->minute > 59 || out->second > 60) {
        return KI_INVALID_MESSAGE;
    }
    date.copy(out->date_text, 8);
    out->date_text[8] = '\0';
    time.copy(out->time_text, 6);
    out->time_text[6] = '\0';

    if (state == state_names[LOG_FILE_CURRENT]) {
        out->state = LOG_FILE_CURRENT;
    } else if (state == state_names[LOG_FILE_REPOSITORY]) {
        out->state = LOG_FILE_REPOSITORY;
    } else {
        return KI_INVALID_MESSAGE;
    }

    // ".N": repository names only, 1 to 999999 without a leading zero.
    out->counter = 0;
    if (count == 6) {
        std::string_view counter = parts[4];
        // Refusing a leading zero gives each counter one spelling and also refuses 0. Six digits
        // cap it at 999999, matching LOG_FILE_NAME_MAX_COUNTER.
        if (out->state != LOG_FILE_REPOSITORY || counter.empty() || counter.size() > 6 || counter[0] == '0' ||
            !read_digits(counter, counter.size(), &out->counter)) {
            return KI_INVALID_MESSAGE;
        }
    }
    return KI_SUCCESS;
}
