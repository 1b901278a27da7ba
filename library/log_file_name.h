// Names of log files: loggername_kind.YYYYMMDD.HHMMSS.state[.N].ext, with kind text, request or
// response, state current (being written) or repository (closed), ext txt (text) or dat (binary).
// The logger builds them; the agent parses the gateway's names with the same code.
#pragma once

#include <cstddef>
#include <ctime>

constexpr int LOG_FILE_NAME_LOGGER_SIZE = 500;  // logger name with terminator
constexpr int LOG_FILE_NAME_MAX_COUNTER = 999999;

enum log_file_state : int {
    LOG_FILE_CURRENT = 0,
    LOG_FILE_REPOSITORY = 1,
};

struct log_file_name_struct {
    char logger_name[LOG_FILE_NAME_LOGGER_SIZE];
    int kind;           // LOG_KIND_TEXT, LOG_KIND_REQUEST or LOG_KIND_RESPONSE
    char date_text[9];  // "YYYYMMDD"
    char time_text[7];  // "HHMMSS"
    int year, month, day, hour, minute, second;
    int state;    // log_file_state
    int counter;  // 0 when the name has no ".N"
};

// "text", "request", "response"; null for another kind.
const char *log_file_kind_name(int kind);
// "txt" for text, "dat" for the binary kinds; null for another kind.
const char *log_file_kind_extension(int kind);
// A logger name usable in file names and search patterns: 1 to 499 characters, none of "/.*?[]\\".
bool log_file_name_valid_logger(const char *logger_name);

// Writes the file name (no directory) for the broken-down time; the counter is used only
// for repository names and only when above 0. KI_SUCCESS, KI_BUFFER_TOO_SMALL, or KI_ERROR
// for an invalid logger name, kind, state, counter or time.
int log_file_name_build(char *buffer, std::size_t size, const char *logger_name, int kind,
                        const struct tm *time, int state, int counter);

// Splits a file name (no directory) into its parts; KI_SUCCESS, or KI_INVALID_MESSAGE when the
// name is not a log file name (out then holds nothing of use).
int log_file_name_parse(const char *file_name, log_file_name_struct *out);
