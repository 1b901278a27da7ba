// Summaries of a day's latencies: per minute and for the whole day from the round-trip file, and
// per gateway machine and response transcode plus the internal request and response latencies.
// Shared by CM, FO and CD.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

constexpr int32_t ANALYSIS_TOO_MANY_RECORDS = 1205;
constexpr int32_t ANALYSIS_INVALID_MACHINE = 1211;
constexpr int32_t ANALYSIS_INVALID_TRANSCODE = 1213;
constexpr int32_t ANALYSIS_COUNT_MISMATCH = 1214;
constexpr int32_t ANALYSIS_NO_RECORDS = 1215;

constexpr size_t MINUTE_SUMMARY_RECORD_SIZE = 118;
constexpr size_t LATENCY_SUMMARY_RECORD_SIZE = 96;
constexpr int SUMMARY_PERCENTILES = 8;
constexpr int32_t RTT_SUMMARY_MAX_RECORDS = 10000000;
constexpr int32_t RTT_SUMMARY_MAX_PER_MINUTE = 180000;
constexpr int16_t INTERNAL_REQUEST_KIND = 100;
constexpr int16_t INTERNAL_RESPONSE_KIND = 200;

// The levels 50, 85, 90, 95, 98, 99, 99.9 and 100, in single precision.
extern const float SUMMARY_PERCENTILE_LEVELS[SUMMARY_PERCENTILES];

// The value at trunc(n * level / 100) - 1 (at least 0) of the ascending values.
double summary_percentile(const std::vector<double> &sorted, float level);

struct minute_summary_record_struct {
    char from[9];
    char to[9];
    int32_t count;
    double minimum, maximum, mean, deviation;
    double percentiles[SUMMARY_PERCENTILES];
};
struct latency_summary_record_struct {
    int16_t machine;  // 1 to 10, or the kind 100 or 200
    int16_t transcode;
    int32_t count;
    double mean, minimum, maximum;
    double percentiles[SUMMARY_PERCENTILES];
};
void minute_summary_record_encode(const minute_summary_record_struct &r, uint8_t *out);
minute_summary_record_struct minute_summary_record_decode(const uint8_t *in);
void latency_summary_record_encode(const latency_summary_record_struct &r, uint8_t *out);
latency_summary_record_struct latency_summary_record_decode(const uint8_t *in);

struct summary_context_struct {
    std::atomic<int16_t> *reset_flag;
    std::atomic<int16_t> *stop_statistics_flag;
    int32_t *error_code;
    struct logger_object_struct *logger;
};

// The minute records and the day record of the round-trip file (read from its position) into the
// summary file; record_count is the number of round-trip records. KI_SUCCESS; KI_INCOMPLETE with
// 1201 or 1205; KI_EXITED; KI_ERROR when the value arrays cannot be had.
int rtt_day_summary(const summary_context_struct &context, FILE *rtt_all, FILE *summary, int32_t record_count);

// The machine and transcode records of the round-trip file, then one record of an internal
// latency report of the kind. Each counts its records in a first pass and keeps the values in a
// second over the same file. KI_SUCCESS; KI_INCOMPLETE with 1201, 1205, 1211, 1213, 1214 or
// 1215; KI_EXITED; KI_ERROR when the value arrays cannot be had.
int machinewise_summary(const summary_context_struct &context, FILE *rtt_all, FILE *out);
int internal_latency_summary(const summary_context_struct &context, FILE *report, FILE *out, int16_t kind);
