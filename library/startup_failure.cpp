// The start-up failure reason: one note from the failing site or the first System Error line of
// the failing step, recorded by the start-up thread, said once on the terminal and in the log,
// with the configuration file's CR LF line ends when a value that carried one is involved.
#include "startup_failure.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "logger.h"

namespace {

constexpr std::size_t REASON_SIZE = 1024;
constexpr std::size_t SAID_SIZE = 2 * REASON_SIZE + 128;

struct startup_failure_state {
    std::mutex mutex;
    bool active = false;  // from begin until the start-up is over or said
    bool fixed = false;   // the failure's line is composed: nothing recorded changes it
    bool warning = false;  // a warning is being logged: its line is not recorded
    char program[64] = "";
    int descriptor = -1;
    // Files whose values were read with a carriage return: the first since the last passed step,
    // and the first of the whole start-up.
    char step_carriage_return[REASON_SIZE] = "";
    char first_carriage_return[REASON_SIZE] = "";
    char note[REASON_SIZE] = "";
    char line[REASON_SIZE] = "";  // first System Error line since the last passed step
    char said[SAID_SIZE] = "";    // the failure's line once fixed, without its newline
};

startup_failure_state state;
// Only the start-up thread records; every other thread leaves at this test.
thread_local bool start_up_thread = false;

void copy_reason(char (&target)[REASON_SIZE], std::string_view text) {
    const std::size_t length = std::min(text.size(), REASON_SIZE - 1);
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

// Control characters shown as '?'.
void show_control_characters(char *text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) text[i] = '?';
    }
}

// The reason as said: no trailing blanks, newlines or full stops; control characters shown as '?'.
std::string_view clean_reason(char *reason) {
    std::size_t length = std::strlen(reason);
    while (length > 0 && (reason[length - 1] == '.' || reason[length - 1] == ' ' || reason[length - 1] == '\n' ||
                          reason[length - 1] == '\r' || reason[length - 1] == '\t')) {
        --length;
    }
    show_control_characters(reason, length);
    return std::string_view(reason, length);
}

void write_fully(int descriptor, const char *data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = write(descriptor, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

// The file whose CR LF line ends text involves: for a failure one the failing step read a value
// of, else one whose value (its carriage return kept) text quotes; null when none is.
const char *carriage_return_file(const char *text, bool failure) {
    if (failure && state.step_carriage_return[0] != '\0') return state.step_carriage_return;
    if (state.first_carriage_return[0] != '\0' && std::strchr(text, '\r') != nullptr) {
        return state.first_carriage_return;
    }
    return nullptr;
}

// Caller holds the mutex. "<program> <verb>: <text>[; the CR LF line ends]." into said.
void compose(char (&said)[SAID_SIZE], const char *verb, const char *text, bool failure) {
    const char *file = carriage_return_file(text, failure);
    char reason[REASON_SIZE];
    std::snprintf(reason, sizeof reason, "%s", text);
    std::string_view cleaned = clean_reason(reason);
    if (cleaned.empty()) cleaned = "see its log files for the reason";
    char file_name[REASON_SIZE];
    if (file == nullptr) {
        std::snprintf(said, sizeof said, "%s %s: %.*s.", state.program, verb,
                      static_cast<int>(cleaned.size()), cleaned.data());
    } else {
        std::snprintf(file_name, sizeof file_name, "%s", file);
        show_control_characters(file_name, std::strlen(file_name));
        std::snprintf(
            said, sizeof said,
            "%s %s: %.*s; the configuration file [%s] has lines that end in a carriage return (CR LF).",
            state.program, verb, static_cast<int>(cleaned.size()), cleaned.data(), file_name);
    }
}

// Caller holds the mutex. The failure's line, composed at the first call.
const char *fixed_line() {
    if (!state.fixed) {
        compose(state.said, "cannot start", state.note[0] != '\0' ? state.note : state.line, true);
        state.fixed = true;
    }
    return state.said;
}

void say(int descriptor, const char *line) {
    if (descriptor < 0) return;
    char text[SAID_SIZE + 1];
    const int n = std::snprintf(text, sizeof text, "%s\n", line);
    if (n > 0) write_fully(descriptor, text, std::min(static_cast<std::size_t>(n), sizeof text - 1));
}

// A line of the start-up in the log; a null logger writes raw text to standard error.
void write_to_log(logger_object_struct *logger, const char *line) {
    if (logger != nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "%s", line);
    } else {
        KI_LOG(nullptr, SYSTEM_ERROR, "%s\n", line);
    }
}

}  // namespace

void startup_failure_begin(const char *program, int descriptor) {
    std::lock_guard<std::mutex> lock(state.mutex);
    std::snprintf(state.program, sizeof state.program, "%s", program != nullptr ? program : "");
    state.descriptor = descriptor;
    state.step_carriage_return[0] = '\0';
    state.first_carriage_return[0] = '\0';
    state.note[0] = '\0';
    state.line[0] = '\0';
    state.said[0] = '\0';
    state.fixed = false;
    state.warning = false;
    state.active = true;
    start_up_thread = true;
}

void startup_failure_end() {
    if (!start_up_thread) return;
    start_up_thread = false;
    std::lock_guard<std::mutex> lock(state.mutex);
    state.active = false;
}

void startup_failure_note(const char *format, ...) {
    if (!start_up_thread) return;
    const int saved_errno = errno;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.active && !state.fixed && state.note[0] == '\0') {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(state.note, sizeof state.note, format, arguments);
        va_end(arguments);
    }
    errno = saved_errno;
}

void startup_failure_note_file(const char *what, const char *path, int error) {
    startup_failure_note("the %s [%s] cannot be opened (%s)", what, path != nullptr ? path : "", std::strerror(error));
}

void startup_failure_note_port(const char *listener, const char *address, int port, int error) {
    startup_failure_note("the %s port [%s:%d] cannot be bound (%s)", listener,
                         address != nullptr && address[0] != '\0' ? address : "0.0.0.0", port, std::strerror(error));
}

void startup_failure_note_key(const char *key, const char *path) {
    startup_failure_note("the key [%s] is missing or invalid in the configuration file [%s]", key,
                         path != nullptr ? path : "");
}

void startup_failure_log_line(const char *message, std::size_t length) {
    if (!start_up_thread) return;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.active && !state.fixed && !state.warning && state.line[0] == '\0') {
        copy_reason(state.line, std::string_view(message, length));
    }
}

void startup_failure_step_passed() {
    if (!start_up_thread) return;
    std::lock_guard<std::mutex> lock(state.mutex);
    state.line[0] = '\0';
    state.step_carriage_return[0] = '\0';
}

void startup_failure_carriage_return(const char *path) {
    if (!start_up_thread || path == nullptr) return;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.active || state.fixed) return;
    if (state.step_carriage_return[0] == '\0') copy_reason(state.step_carriage_return, path);
    if (state.first_carriage_return[0] == '\0') copy_reason(state.first_carriage_return, path);
}

void startup_failure_log(logger_object_struct *logger) {
    if (!start_up_thread) return;
    char line[SAID_SIZE];
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.active) return;
        std::snprintf(line, sizeof line, "%s", fixed_line());
    }
    write_to_log(logger, line);
}

void startup_failure_report() {
    start_up_thread = false;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.active) return;
    state.active = false;
    say(state.descriptor, fixed_line());
}

void startup_failure_warn(logger_object_struct *logger, const char *format, ...) {
    if (!start_up_thread) return;
    char text[REASON_SIZE];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    char line[SAID_SIZE];
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.active) return;
        compose(line, "warning", text, false);
        say(state.descriptor, line);
        state.warning = true;
    }
    write_to_log(logger, line);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.warning = false;
}
