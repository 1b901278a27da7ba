// The start-up failure reason: one note from the failing site or the first System Error line of
// the failing step, recorded by the start-up thread and said once on the terminal.
#include "startup_failure.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

constexpr std::size_t REASON_SIZE = 1024;

struct startup_failure_state {
    std::mutex mutex;
    bool active = false;  // from begin until the start-up is over or said
    char program[64] = "";
    int descriptor = -1;
    char note[REASON_SIZE] = "";
    char line[REASON_SIZE] = "";  // first System Error line since the last passed step
};

startup_failure_state state;
// Only the start-up thread records; every other thread leaves at this test.
thread_local bool start_up_thread = false;

void copy_reason(char (&target)[REASON_SIZE], std::string_view text) {
    const std::size_t length = std::min(text.size(), REASON_SIZE - 1);
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

// The reason as said: no trailing blanks, newlines or full stops; control characters shown as '?'.
std::string_view clean_reason(char *reason) {
    std::size_t length = std::strlen(reason);
    while (length > 0 && (reason[length - 1] == '.' || reason[length - 1] == ' ' || reason[length - 1] == '\n' ||
                          reason[length - 1] == '\r' || reason[length - 1] == '\t')) {
        --length;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(reason[i]);
        if (c < 0x20 || c == 0x7f) reason[i] = '?';
    }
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

}  // namespace

void startup_failure_begin(const char *program, int descriptor) {
    std::lock_guard<std::mutex> lock(state.mutex);
    std::snprintf(state.program, sizeof state.program, "%s", program != nullptr ? program : "");
    state.descriptor = descriptor;
    state.note[0] = '\0';
    state.line[0] = '\0';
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
    if (state.active && state.note[0] == '\0') {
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
    if (state.active && state.line[0] == '\0') copy_reason(state.line, std::string_view(message, length));
}

void startup_failure_step_passed() {
    if (!start_up_thread) return;
    std::lock_guard<std::mutex> lock(state.mutex);
    state.line[0] = '\0';
}

void startup_failure_report() {
    start_up_thread = false;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.active) return;
    state.active = false;
    std::string_view reason = clean_reason(state.note[0] != '\0' ? state.note : state.line);
    if (reason.empty()) reason = "see its log files for the reason";
    char text[REASON_SIZE + 128];
    const int n = std::snprintf(text, sizeof text, "%s cannot start: %.*s.\n", state.program,
                                static_cast<int>(reason.size()), reason.data());
    if (n > 0 && state.descriptor >= 0) {
        write_fully(state.descriptor, text, std::min(static_cast<std::size_t>(n), sizeof text - 1));
    }
}
