// The time a message spent inside the gateway. Plain flavour: the client-side and host-side
// records of one message lie in two logs of a session and are paired by their keys (response
// pass, request pass); nnf flavour: one record holds both time stamps. One record of 28 bytes
// per measured message goes to the day's _Request or _Response report file, flushed at the end
// of the pass.
// One implementation for CM, FO and CD: the reader's market record carries the differences.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "analysis_module/analysis_record.h"
#include "analysis_module/log_record_reader.h"

constexpr int32_t ANALYSIS_FILE_OPEN_ERROR = 1202;
constexpr int32_t ANALYSIS_FILE_HEADER_ERROR = 1203;

constexpr size_t INTERNAL_LATENCY_RECORD_SIZE = 28;
constexpr int INTERNAL_LATENCY_REQUEST = 1;
constexpr int INTERNAL_LATENCY_RESPONSE = 2;

// The pending table's limits: full at 100,000 entries; the oldest 10,000 go at the next lookup.
constexpr size_t INTERNAL_LATENCY_TABLE_LIMIT = 100000;
constexpr size_t INTERNAL_LATENCY_TABLE_DROP = 10000;

// Report records go out through the file's stdio buffer; the step that wrote a file asks once, at
// its end, whether every record reached it. false after logging the path and the system error,
// with 1202 in the code.
bool analysis_report_written(FILE *report, const char *path, int32_t *error_code, struct logger_object_struct *logger);

struct internal_latency_record_struct {
    uint32_t latency;  // microseconds, low 32 bits of the truncated absolute difference
    int32_t order_field;
    uint16_t transcode;
    int32_t user_id;
    uint32_t login_key;
    uint16_t login_number;
    double time;
};

// The 28 little-endian bytes of a report record, and back.
void internal_latency_record_encode(const internal_latency_record_struct &record, uint8_t *out);
internal_latency_record_struct internal_latency_record_decode(const uint8_t *in);

// The login of the user with that client network handle in the session: key and number, both 0
// when not found (a user id of 0 finds nothing).
struct analysis_login_lookup_struct {
    uint32_t login_key;
    uint16_t login_number;
};
analysis_login_lookup_struct analysis_user_list_lookup(const analysis_user_list_struct *users, int32_t user_id,
                                                       uint32_t tws_nw_handle, int32_t session_number);

// What a pass needs besides its files: the market's reader, the two flags set by other threads,
// the answer code (out), the logged-in users, the session number.
struct internal_latency_context_struct {
    analysis_reader_struct *reader;
    std::atomic<int16_t> *reset_flag;
    std::atomic<int16_t> *stop_statistics_flag;
    int32_t *error_code;
    analysis_user_list_struct *users;
    int32_t session_number;
    bool pace;  // false leaves out the pacing sleeps (tests)
};

// Record computation, plain flavour: the client-side and host-side records with their files'
// base times. Nothing is written when the client-side sequence number is 0.
void internal_latency_write_plain(const analysis_record_struct &client, const analysis_record_struct &host,
                                  int32_t client_base_seconds, int32_t client_base_nanoseconds,
                                  int32_t host_base_seconds, int32_t host_base_nanoseconds, FILE *report,
                                  const analysis_user_list_struct *users, int32_t session_number);
// Record computation, nnf flavour, with the kind (request 1, response 2).
void internal_latency_write_nnf(const analysis_record_struct &record, FILE *report, int kind,
                                const analysis_user_list_struct *users, int32_t session_number);

// The passes: KI_SUCCESS; KI_INCOMPLETE with 1201, 1202 or 1203 in the code (1202 also when a
// record could not be written); KI_EXITED when the reset flag was raised; KI_ERROR. Each appends
// its records to the report.
int internal_latency_response_pass(internal_latency_context_struct *context, const char *host_path,
                                   const char *client_path, const char *report_path);
int internal_latency_request_pass(internal_latency_context_struct *context, const char *client_path,
                                  const char *host_path, const char *report_path);
int internal_latency_nnf_pass(internal_latency_context_struct *context, const char *log_path,
                              const char *report_path, int kind);

// ---- The day: every production run of the market's gateway on the date

constexpr int32_t ANALYSIS_NO_PRODUCTION_SESSION = 1207;
constexpr int32_t ANALYSIS_DIRECTORY_ERROR = 1208;

struct internal_latency_day_struct {
    analysis_reader_struct *reader;  // the market's, of the flavour the gateway's version gives
    std::atomic<int16_t> *reset_flag;
    std::atomic<int16_t> *stop_statistics_flag;
    int32_t *error_code;
    analysis_user_list_struct *users;  // cleared, then refilled from the client-side response logs
    const char *log_directory;         // the gateway's
    const char *output_directory;      // the agent's
    const char *date;                  // as received ("%Y%m%d" finds runs)
    bool pace;
};

// Removes the day's earlier reports, round-trip files and log copies, then analyses each
// production run of the date in ascending session-time order: its logs are copied into the
// output directory, measured, and the client-side copies (nnf: both) are left for the round-trip
// analysis. KI_SUCCESS when a run was analysed; KI_INCOMPLETE with 1201, 1202, 1203, 1207 or
// 1208; KI_EXITED; KI_ERROR.
int internal_latency_day(const internal_latency_day_struct &day);

// The report paths of the day: "<output>/<MKT>_Request.<date>.repository.dat" and _Response.
std::string internal_latency_report_path(const char *output_directory, const char *market_name, const char *date,
                                         int kind);
