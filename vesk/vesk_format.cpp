/*
 * Formats printf-style arguments into a std::string: it measures the output first, then writes
 * into a string of exactly that size.
 */
#include "vesk_format.h"

#include <cstdarg>
#include <cstdio>

namespace vesk {

std::string Format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The second list is needed because the measuring call uses up args; a negative length or
    // empty output leaves the string empty.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length));
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

}  // namespace vesk
