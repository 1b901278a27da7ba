// The body of the server's statistics requests ("date|count|index|index|...") and of the answers
// that repeat its indexes ("count|" then "index|code|" per index): reading, checks and writing.
// Pure functions, shared by the processing thread and the analysis threads.
#pragma once

#include <cstddef>
#include <cstdint>

// Answer codes of the statistics requests.
constexpr int32_t AGENT_BUSY = 505;
constexpr int32_t UPLOAD_FAILED = 1000;
constexpr int32_t ANALYSIS_ERROR = 1200;
constexpr int32_t ANALYSIS_STOPPED = 1201;
constexpr int32_t ANALYSIS_REPLY_FIRST = 1200;
constexpr int32_t ANALYSIS_REPLY_LAST = 1215;
constexpr int32_t ANALYSIS_REPLY_UNUSED = 1212;
constexpr int32_t UPLOAD_FILE_OPEN_ERROR = 10115;
constexpr int32_t UPLOAD_FILE_READ_ERROR = 10120;
constexpr int32_t MARKET_NOT_INSTALLED = 10141;
constexpr int32_t INVALID_MARKET_INDEX = 10142;
constexpr int32_t INVALID_REQUEST_FORMAT = 10143;

// A request names at most this many indexes that are kept; more are read and counted only.
constexpr int STATISTICS_MAX_INDEXES = 16;
constexpr int STATISTICS_DATE_SIZE = 17;  // up to 16 characters and the end
constexpr int STATISTICS_DATE_DIGITS = 8;

struct statistics_request_struct {
    char date[STATISTICS_DATE_SIZE];  // the first field, cut at 16 characters
    size_t date_length;               // the first field's length as received
    int32_t count;                    // the second field; 0 when it could not be read
    int fields;                       // fields read of date and count: 0 (also for an empty date), 1 or 2
    int32_t indexes[STATISTICS_MAX_INDEXES];
    int32_t index_count;  // indexes read, up to count (may exceed the kept ones)
};

// Reads the body (bounded by length; a zero byte ends it too). Never fails: what could not be
// read is left out (fields, index_count).
void statistics_request_parse(const uint8_t *body, size_t length, statistics_request_struct *request);

// True when the date field is exactly 8 decimal digits.
bool statistics_date_valid(const statistics_request_struct &request);

// "count|" (the count as read, 0 when unread) then "index|code|" for each index read (at most
// count); a count above the 16 kept indexes is written as the number listed. The text's length,
// or -1 when it does not fit size (text is then cut, NUL-terminated).
int statistics_answer_body(const statistics_request_struct &request, int32_t code, char *text, size_t size);

// True for the codes an analysis thread answers with (1200 to 1215 but 1212).
bool statistics_analysis_reply_code(int32_t code);
