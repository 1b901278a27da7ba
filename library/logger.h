// Per-thread loggers: one text log and, with binary logging on, a request and a response
// binary log per logger. A logger is used only by its own thread; no locks.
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
void logger_object_container_destroy(logger_object_container_struct *container);
void logger_object_container_update_log_file_time(logger_object_container_struct *container);
void logger_object_container_set_reference_time(logger_object_container_struct *container, uint32_t seconds,
                                                uint16_t milliseconds);

logger_object_struct *logger_object_init_log_message_info(logger_object_struct *logger, int level,
                                                          const char *function, const char *file, int line);
void log_message(logger_object_struct *logger, const char *format, ...) __attribute__((format(printf, 2, 3)));

int logger_object_log_binary_message(logger_object_struct *logger, message_struct *message, uint16_t source,
                                     int kind, uint32_t tick, uint32_t value, uint16_t count);
uint32_t logger_object_store_arrival_data(logger_object_struct *logger, message_struct *message, uint32_t value);
uint32_t logger_object_get_time(logger_object_struct *logger);
void logger_object_reinitialize(logger_object_struct *logger);
void logger_object_destroy(logger_object_struct *logger);
void logger_object_close_log_file_handles(logger_object_struct *logger);

// Logs one line through a logger: KI_LOG(logger, EVENT, "text %d", value).
#define KI_LOG(logger, level, ...) \
    log_message(logger_object_init_log_message_info((logger), (level), __func__, __FILE__, __LINE__), __VA_ARGS__)
