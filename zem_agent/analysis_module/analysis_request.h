// One statistics request of a market, analysed from the gateway's logs of the day: the internal
// latency, the round trips and their summary, then by request the detail archive (2061) or the
// machine-wise summary (2065). The answer is a code and, with code 0, the report file's path.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "zem_agent_processor/agent_protocol.h"

struct analysis_market_struct;
struct analysis_user_list_struct;
struct logger_object_struct;

constexpr int32_t ANALYSIS_OLD_VERSION = 1210;

struct analysis_request_struct {
    const analysis_market_struct *market;
    double version;  // the gateway's registry VERSION: 8.0 and above reads the nnf flavour
    const char *log_directory;
    const char *output_directory;
    const char *date;
    uint16_t transcode;
    std::atomic<int16_t> *reset_flag;
    std::atomic<int16_t> *stop_statistics_flag;
    analysis_user_list_struct *users;
    logger_object_struct *logger;
    bool pace;  // the analysis sleeps 10 ms about once a second
};

struct analysis_answer_struct {
    int32_t error_code;
    std::string path;  // with code 0: the report file to upload
};

// The steps in order; KI_SUCCESS or KI_INCOMPLETE leave the answer (1200 when no step set a code),
// KI_EXITED and KI_ERROR end the analysis thread.
int analysis_run_request(const analysis_request_struct &request, analysis_answer_struct *answer);

// The steps after the day's round trips, for the tests and the thread.
int analysis_summary_step(const analysis_request_struct &request, int32_t record_count,
                          analysis_answer_struct *answer);
int analysis_machinewise_step(const analysis_request_struct &request, analysis_answer_struct *answer);
int analysis_compress_step(const analysis_request_struct &request, analysis_answer_struct *answer);

// "<output>/<MKT><kind>.<date>.repository<ending>", e.g. kind "_rtt_summary" with ".dat".
std::string analysis_report_path(const char *output_directory, const analysis_market_struct &market,
                                 const char *kind, const char *date, const char *ending = ".dat");
