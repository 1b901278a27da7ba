// Temporary logger: writes every message to standard error until the full logger lands.
#include "logger.h"

#include <cstdarg>
#include <cstdio>

logger_object_struct *logger_object_init_log_message_info(logger_object_struct *logger, int, const char *,
                                                          const char *, int) {
    return logger;
}

void log_message(logger_object_struct *, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fflush(stderr);
}
