// The round trip of an order request: from the gateway's logging of the request to its logging
// of the answer. One session's request and response logs are read in batches of 96 qualifying
// records each; requests and answers are paired by the pairing rules and one 58-byte record per
// pair goes to the session's round-trip file. Unpaired entries wait in pending arrays until the
// session ends. One implementation for CM, FO and CD.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis_module/analysis_record.h"
#include "analysis_module/log_record_reader.h"

constexpr int32_t ANALYSIS_PENDING_FULL = 1204;

constexpr size_t RTT_RECORD_SIZE = 58;
constexpr int RTT_BATCH = 96;
constexpr size_t RTT_PENDING_LIMIT = 100000;
constexpr int RTT_HOST_TIME_SIZE = 10;
// Latest answer that still pairs (us): 30 minutes outlast a held-up host link, fit the 32-bit rtt
// and stay inside the summary's hour of late answers, so no pair starts a false exchange day.
constexpr double RTT_MAX_PAIRING_US = 30 * 60 * 1e6;
static_assert(RTT_MAX_PAIRING_US <= INT32_MAX, "a paired round trip fits the record's rtt");

struct rtt_entry_struct {
    double time;
    char host_time[RTT_HOST_TIME_SIZE];
    uint32_t tws_nw_handle;
    int32_t user_id;
    int16_t transcode;
    int32_t order_reference;
    double order_number;
    int32_t matched;
    uint8_t machine_number;
};

struct rtt_record_struct {
    int32_t rtt;
    char response_host_time[RTT_HOST_TIME_SIZE];
    int32_t user_id;
    int16_t request_transcode;
    int16_t response_transcode;
    int32_t order_reference;
    double order_number;
    int32_t login_key;
    int16_t login_number;
    double request_time;
    double response_time;
    uint8_t machine_number;
};

void rtt_record_encode(const rtt_record_struct &record, uint8_t *out);
rtt_record_struct rtt_record_decode(const uint8_t *in);

// Whether the request and the response pair by transcode and keys, the response logged no
// earlier than the request and at most RTT_MAX_PAIRING_US after it.
bool rtt_pairs(const rtt_entry_struct &request, const rtt_entry_struct &response);
// Whether the flavour takes a record of that transcode (and error code) as request or response.
bool rtt_request_taken(int flavour, uint16_t transcode);
bool rtt_response_taken(int flavour, uint16_t transcode, uint16_t error_code);

// The work arrays of a day and what the session passes share.
struct rtt_day_state_struct {
    analysis_reader_struct *reader;  // the market's, of the day's flavour
    std::atomic<int16_t> *reset_flag;
    std::atomic<int16_t> *stop_statistics_flag;
    const analysis_user_list_struct *users;
    bool pace;
    int32_t record_count;  // round-trip records of the day
    std::vector<rtt_entry_struct> current_requests, current_responses, pending_requests, pending_responses;
};

// One session: KI_SUCCESS; KI_INCOMPLETE with 1201, 1202, 1203 or 1204 in the code; KI_EXITED;
// KI_ERROR. Records go to the open round-trip file's buffer as pairs are found; the caller
// flushes it.
int rtt_session_pass(rtt_day_state_struct *state, const char *request_path, const char *response_path,
                     int32_t *error_code, int32_t session_number, FILE *rtt_file);

// ---- The day: every session whose log copies the internal latency step left in the output
// directory, joined in ascending session number.

constexpr int32_t ANALYSIS_TOO_MANY_SESSIONS = 1209;
constexpr int RTT_MAX_SESSIONS = 50;  // the 50th session is refused

// "<output>/<MKT>_rtt_all.<date>.repository.dat"
std::string rtt_day_file_path(const char *output_directory, const char *market_name, const char *date);

// Runs the session pass on each session's copies (removed afterwards) into a session round-trip
// file, then joins those into day_file. KI_SUCCESS; KI_INCOMPLETE with 1201, 1202, 1203, 1204,
// 1207, 1208 or 1209; KI_EXITED; KI_ERROR.
int rtt_all_sessions(rtt_day_state_struct *state, const char *output_directory, const char *date,
                     int32_t *error_code, FILE *day_file);

// The day round-trip file made afresh from the sessions (the step before the day summary); KI_ERROR
// when the work arrays cannot be had.
int rtt_make_day_file(rtt_day_state_struct *state, const char *output_directory, const char *date,
                      int32_t *error_code);
