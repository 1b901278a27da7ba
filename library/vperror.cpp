// Diagnostic printer used by the hash table; silent unless VPERROR_PRINT asks for output.
#include "vperror.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Non-zero integer in VPERROR_PRINT switches printing on; decided once per process.
bool vperror_enabled() {
    static const bool enabled = [] {
        const char *text = std::getenv("VPERROR_PRINT");
        if (text == nullptr) {
            return false;
        }
        char *end = nullptr;
        long value = std::strtol(text, &end, 10);
        return end != text && value != 0;
    }();
    return enabled;
}

// strerror_r comes in two flavours (XSI returns int, GNU returns the text); accept either.
[[maybe_unused]] const char *strerror_result(int result, const char *buffer) {
    return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char *strerror_result(const char *result, const char *) {
    return result;
}

}  // namespace

void vperror(const char *format, ...) {
    const int saved_errno = errno;
    if (vperror_enabled() && format != nullptr) {
        char buffer[256] = "";
        const char *errno_text =
            saved_errno < 0 ? "invalid ERRNO code"
                            : strerror_result(strerror_r(saved_errno, buffer, sizeof buffer), buffer);
        // Hold the stream so the text and its errno line stay together between threads.
        flockfile(stderr);
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
        std::fprintf(stderr, "%s\n", errno_text);
        funlockfile(stderr);
    }
    errno = saved_errno;
}
