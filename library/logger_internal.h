// Inside of the logger: the container's time record and the logger object, shared by
// logger.cpp (text logs, files, clocks) and logger_binary.cpp (binary records).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "binary_log_layout.h"
#include "exchange_clock.h"
#include "logger.h"

constexpr int LOG_LINE_SIZE = 1024;
constexpr int LOG_KIND_COUNT = 3;

// The time values that change together at a day change or a new reference time.
struct logger_time_values_struct {
    int64_t file_time;      // wall seconds that name new files
    uint32_t base_seconds;  // reference clock at the anchor tick
    uint16_t base_milliseconds;
    uint32_t anchor_tick;
    int reference_flag;  // 1 once an external reference time was set
    // The agent's QUELM clock at the anchor tick; the gateway leaves it running unused.
    uint32_t quelm_seconds;
    uint16_t quelm_milliseconds;
};

// Seqlock over logger_time_values_struct: readers on any thread never block and never see a
// mix of old and new values; writers serialise on the mutex.
struct logger_time_publication_struct {
    std::atomic<uint32_t> sequence{0};
    std::atomic<int64_t> file_time{0};
    std::atomic<uint32_t> base_seconds{0};
    std::atomic<uint32_t> base_milliseconds{0};
    std::atomic<uint32_t> anchor_tick{0};
    std::atomic<int> reference_flag{0};
    std::atomic<uint32_t> quelm_seconds{0};
    std::atomic<uint32_t> quelm_milliseconds{0};
    std::mutex writer;
};

struct logging_info_struct {
    logger_time_publication_struct times;
    char log_directory[LOG_PATH_SIZE];
    ki_timestamp_struct reference_stamp;
    int micro_flag;
    logger_clock_struct clock;  // every member set
    // File time of the last day whose text (0) or binary (1) log could not be written and said
    // so; later failures of files of that day are not said again. 0: none yet.
    std::atomic<int64_t> unwritable_said[2];
};

struct logger_object_struct {
    time_t file_time;
    char name[LOGGER_NAME_SIZE];
    int16_t level_threshold;
    int16_t binary_logging;
    int last_level;
    int descriptors[LOG_KIND_COUNT];  // text file at LOG_KIND_TEXT
    FILE *streams[LOG_KIND_COUNT];    // binary files at LOG_KIND_REQUEST and LOG_KIND_RESPONSE
    logging_info_struct *logging_info;
    log_message_info_struct message_info;

    // Date-time texts of the last wall and reference second written.
    int64_t local_text_second;
    int64_t reference_text_second;
    char local_text[32];
    char reference_text[32];

    uint8_t record[BINARY_LOG_MAX_RECORD_SIZE];
};

logger_time_values_struct logging_info_read_times(const logging_info_struct *info);
// Reference clock at tick: base + (tick - anchor), the difference taken as signed.
void logger_reference_time(const logger_time_values_struct &times, uint32_t tick, uint32_t *seconds,
                           uint16_t *milliseconds);
// Says once per kind of log (text, binary) and day that the logger's file of that kind cannot be
// written, with the system error: on standard error and, for a binary log, in the text log.
void logger_object_say_unwritable(logger_object_struct *logger, int kind, int error);
// The open stream of a binary kind, opened (with its file header) on first use; null when the
// file cannot be opened.
FILE *logger_object_binary_stream(logger_object_struct *logger, int kind);
