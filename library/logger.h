// Per-thread loggers: one text log and, with binary logging on, a request and a response
// binary log per logger. A logger is used only by its own thread; no locks. The container's
// times (file time, reference base, anchor tick) change at a day change and are read by every
// logger as one consistent snapshot without blocking.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "ki_portable.h"

struct message_struct;

enum logging_level : int {
    SYSTEM_ERROR = 0,
    BUSINESS_ERROR = 1,
    EVENT = 2,
    ACTIVITY = 3,
    DEBUG = 4,
    PREV_LEVEL = 5,
};

enum log_kind : int {
    LOG_KIND_TEXT = 0,
    LOG_KIND_REQUEST = 1,
    LOG_KIND_RESPONSE = 2,
};

// Sources written into binary log records.
constexpr uint16_t LOG_SOURCE_CLIENT = 0;
constexpr uint16_t LOG_SOURCE_FIX = 1;
constexpr uint16_t LOG_SOURCE_HOST = 3;

constexpr int LOG_PATH_SIZE = 1024;
constexpr int LOG_LEVEL_NAME_SIZE = 256;
constexpr int LOGGER_NAME_SIZE = 500;
constexpr int LOG_LEVEL_COUNT = 5;

struct logging_info_struct;
struct logger_object_struct;

// Clocks a container reads; a null member keeps the system clock. Tests pass fakes.
struct logger_clock_struct {
    void (*wall_clock)(time_t *seconds, uint16_t *milliseconds);  // default: get_log_time
    uint32_t (*tick)();                                           // default: ki_get_tick_count
    int (*micro_stamp)(ki_timestamp_struct *stamp);               // default: ki_get_micro_timestamp
};

// A byte range of a logged message that is blanked in the binary log's copy.
struct log_byte_range_struct {
    uint16_t offset;
    uint16_t length;
};

// Names the sensitive byte ranges of a message about to be logged (data as logged, source
// LOG_SOURCE_*); returns how many of at most max_ranges it filled.
typedef int (*logger_sensitive_field_locator)(uint16_t source, const uint8_t *data, uint16_t length,
                                              log_byte_range_struct *ranges, int max_ranges);

struct log_message_info_struct {
    int level;
    const char *function;
    const char *file;
    int line;
    logger_object_struct *logger;
};

struct logger_object_container_struct {
    logging_info_struct *logging_info;
    int count;
    logger_object_struct **loggers;
};

// Creates the container and one logger per name, reading LOG_FILE_PATH and the per-logger
// keys from the configuration file. Null (after a message on standard error) on failure.
logger_object_container_struct *logger_object_container_create(const char *config_path, const char *const *names,
                                                               int count);
// As logger_object_container_create with the given clocks (null: the system clocks).
logger_object_container_struct *logger_object_container_create_with_clock(const char *config_path,
                                                                          const char *const *names, int count,
                                                                          const logger_clock_struct *clock);
void logger_object_container_destroy(logger_object_container_struct *container);
void logger_object_container_update_log_file_time(logger_object_container_struct *container);
void logger_object_container_set_reference_time(logger_object_container_struct *container, uint32_t seconds,
                                                uint16_t milliseconds);

logger_object_struct *logger_object_init_log_message_info(logger_object_struct *logger, int level,
                                                          const char *function, const char *file, int line);
void log_message(logger_object_struct *logger, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Appends one record (kind LOG_KIND_REQUEST or LOG_KIND_RESPONSE) and sets the message's
// MESSAGE_FLAG_NO_REFERENCE_TIME unless a reference time was set. KI_SUCCESS (also when the logger
// is null or its binary logging off), KI_FILE_OPEN_FAILED, or KI_ERROR for a failed write, a bad
// kind or data outside the message's data area.
int logger_object_log_binary_message(logger_object_struct *logger, message_struct *message, uint16_t source,
                                     int kind, uint32_t tick, uint32_t value, uint16_t count);
uint32_t logger_object_store_arrival_data(logger_object_struct *logger, message_struct *message, uint32_t value);
uint32_t logger_object_get_time(logger_object_struct *logger);

// The agent's QUELM clock: a second base time of the container that starts like the reference
// time, runs on across a day change and takes the seconds a server supplies. Its base moment is
// the reference time's; the day change and set_quelm_seconds share one lock.
int32_t logger_object_get_quelm_time(logger_object_struct *logger);
// Replaces the QUELM base seconds; the base milliseconds and the base moment stay.
void logger_object_set_quelm_seconds(logger_object_struct *logger, int32_t seconds);
// LOG_FILE_PATH as the container read it.
const char *logger_object_container_log_directory(const logger_object_container_struct *container);
void logger_object_reinitialize(logger_object_struct *logger);
void logger_object_destroy(logger_object_struct *logger);
void logger_object_close_log_file_handles(logger_object_struct *logger);

// Says that a log file cannot be written, naming it and the system error: one line on standard
// error and, with a logger (from its own thread only), a System Error line in its text log. The
// caller says it once per kind of failure; the program goes on.
void logger_report_unwritable_file(logger_object_struct *logger, const char *path, int error);

// Replaces the locator of sensitive fields in binary records; null restores the default, which
// blanks the password and new password of a sign-on request (2300, 4- or 2-byte user ids):
// untrimmed as the client side (behind the 22-byte network header) and the FIX side log it,
// trimmed as the host side logs it (behind the network header). Set it before the logging
// threads start.
void logger_set_sensitive_field_locator(logger_sensitive_field_locator locator);
int logger_default_sensitive_field_locator(uint16_t source, const uint8_t *data, uint16_t length,
                                           log_byte_range_struct *ranges, int max_ranges);

// Whether lines logged through a null logger are written to standard error (the default).
void logger_set_null_logger_output(bool on);

// ---- Support functions

// out = seconds.milliseconds + elapsed milliseconds (elapsed may be negative).
void add_timeval_to_timestamp(uint32_t *out_seconds, uint16_t *out_milliseconds, uint32_t seconds,
                              uint16_t milliseconds, int64_t elapsed_milliseconds);
// Wall clock in seconds and milliseconds.
void get_log_time(time_t *seconds, uint16_t *milliseconds);
// The part of path after its last "/".
const char *get_file_name(const char *path);
void string_to_upper(char *text);
// Lists the names of the entries of pattern_path's directory that match its last component
// (shell wildcards) into names[0 .. *count-1]; *count is the capacity on entry and the number
// listed on return. KI_SUCCESS at the end of the directory, KI_INCOMPLETE when the buffers
// filled first, KI_ERROR when the directory cannot be read or its path is too long.
int search_files(const char *pattern_path, char (*names)[LOG_PATH_SIZE], int *count);

// Logs one line through a logger: KI_LOG(logger, EVENT, "text %d", value).
#define KI_LOG(logger, level, ...) \
    log_message(logger_object_init_log_message_info((logger), (level), __func__, __FILE__, __LINE__), __VA_ARGS__)
