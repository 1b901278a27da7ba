// The analysis threads of the installed CM, FO and CD gateways, as main starts them. Each takes
// its market's statistics requests (2055, 2061, 2065), analyses the requested day from the
// gateway's binary logs and answers with the report file's path or an analysis code; the reset
// and day-change flags are polled every pass, waits are bounded.
#pragma once

#include <atomic>
#include <cstdint>

#include "ki_portable.h"
#include "shared_queue.h"

struct logger_object_struct;
struct message_struct;
struct zem_info_struct;

constexpr int ANALYSIS_LOG_DIRECTORY_SIZE = 1024;

struct processing_thread_args_struct {
    shared_queue_struct *request_queue;   // 1, 2 or 5
    shared_queue_struct *response_queue;  // 8, 9 or 12
    std::atomic<int16_t> *reset_flag;
    std::atomic<int16_t> *day_change_flag;
    int timeout;
    zem_info_struct *zem_info;
    char log_file_path[ANALYSIS_LOG_DIRECTORY_SIZE];  // the agent's own log directory
    ki_sync_info_struct *semaphore;  // 0
    logger_object_struct *logger;
    std::atomic<int16_t> *stop_statistics_flag;  // the market's entry of the global's array
};

// The statistic response to a request (routing fields copied, transcode plus one, the code, an
// empty body), or null when it cannot be made.
message_struct *analysis_statistic_response(const message_struct *request, int32_t error_code);

int cm_processing_thread(void *argument);
int fo_processing_thread(void *argument);
int cd_processing_thread(void *argument);
