// The processing thread: the only consumer of what the QUELM server sends and the only producer
// of what the agent sends it. It owns the processing state: the session, the requester record,
// the box status and the per-market state of a statistics transaction. Each pass takes the
// server's messages and the link's notifications (queue 0) and the analyses' answers (queues 8,
// 9, 12), handles them, and runs the daily logon schedule.
#pragma once

#include <atomic>
#include <cstdint>

#include "ki_portable.h"
#include "shared_queue.h"
#include "zem_agent_processor/agent_protocol.h"

struct box_status_struct;
struct fe_client_session_info_struct;
struct log_file_transfer_struct;
struct logger_object_struct;
struct message_struct;
struct queue_struct;
struct zem_agent_session_info_struct;
struct zem_info_container_struct;

enum statistics_request_state : int32_t {
    STATISTICS_NONE = 0,
    STATISTICS_REQUESTED = 1,
    STATISTICS_DONE = 2,
    STATISTICS_FAILED = 3,
};

// The daily logon window, by the QUELM clock less QUELM_TIME_OFFSET_SECONDS in local time:
// [18:00, 19:30).
constexpr int LOGON_WINDOW_START_MINUTE = 18 * 60;
constexpr int LOGON_WINDOW_END_MINUTE = 19 * 60 + 30;

// Bounds of the waits on the server, in seconds: the answers to the logon and to the market list
// (QUELM_LOGON_ANSWER_SECONDS) and the confirmation of an upload (QUELM_UPLOAD_CONFIRMATION_SECONDS).
constexpr int DEFAULT_SERVER_ANSWER_SECONDS = 60;
constexpr int MAXIMUM_SERVER_ANSWER_SECONDS = 86400;

constexpr int PROCESSING_INPUT_QUEUE_COUNT = 6;    // shared queues 0, 8, 9, 10, 11, 12
constexpr int PROCESSING_REQUEST_QUEUE_COUNT = 5;  // by market index 0 to 4

// The header fields of a statistic response that the transaction's final answer repeats.
struct statistics_answer_origin_struct {
    int16_t transcode;
    int32_t session_id;
    int32_t fe_thread_id;
    int32_t header_fe_nw_handle;
    int32_t time;
};

// A bounded wait on the server: since is the monotonic millisecond tick it began at, 0 when none.
struct server_wait_struct {
    uint32_t limit_ms;
    uint32_t since;
};

struct zem_agent_data_proc_info_struct {
    std::atomic<int16_t> *allow_invitations_flag;
    fe_client_session_info_struct *fe_client_session_info;
    log_file_transfer_struct *log_file_transfer;
    box_status_struct *box_status;
    zem_agent_session_info_struct *zem_agent_session_info;
    zem_info_container_struct *zem_info_container;  // set by the global object
    int32_t market_request_state[ZEM_AGENT_MARKET_COUNT];
    int32_t market_error_code[ZEM_AGENT_MARKET_COUNT];
    int32_t pending_response_count;
    queue_struct *response_queue;
    int32_t file_upload_confirmation_flag;
    ki_sync_info_struct *flow_control_semaphore;  // set by main
    std::atomic<int16_t> *reset_flag;             // set by the global object
    server_wait_struct logon_answer_wait;         // from the connection (or the market list) to its answer
    server_wait_struct upload_confirmation_wait;  // from an upload's end to its confirmation
    int32_t unconfirmed_market_index;             // the market whose upload awaits its confirmation
    statistics_answer_origin_struct unconfirmed_origin;
};

struct zem_agent_processing_thread_args {
    std::atomic<int16_t> *reset_flag;
    std::atomic<int16_t> *day_change_flag;
    int timeout;
    zem_agent_data_proc_info_struct *zem_agent_data_proc_info;
    shared_queue_struct *input_queues[PROCESSING_INPUT_QUEUE_COUNT];
    shared_queue_struct *output_queue;  // 15
    shared_queue_struct *request_queues[PROCESSING_REQUEST_QUEUE_COUNT];
    ki_sync_info_struct *semaphore;  // 0
    int pipe_write_descriptor;       // pipe 0
    logger_object_struct *logger;
};

// Reads QUELM_SEND_KEY and QUELM_RECEIVE_KEY from the configuration (both required; a missing
// one is logged by name, never by value) and the bounds QUELM_LOGON_ANSWER_SECONDS and
// QUELM_UPLOAD_CONFIRMATION_SECONDS (1 to 86400, default 60), and builds the object; null after a
// log line. The session id is kept in session_file.
zem_agent_data_proc_info_struct *zem_agent_data_proc_info_create(const char *config_path,
                                                                 std::atomic<int16_t> *allow_invitations_flag,
                                                                 const char *session_file,
                                                                 logger_object_struct *logger);
void zem_agent_data_proc_info_destroy(zem_agent_data_proc_info_struct *proc, logger_object_struct *logger);

// Handles every message of input (oldest first); answers go to output, accepted statistics
// requests to request_queues by market index (0 to 4). 0 when input is empty, KI_RESTART on the
// server's restart request, KI_ERROR on a failure.
int zem_agent_data_proc_info_input_request_messages(zem_agent_data_proc_info_struct *proc,
                                                    queue_struct *input, queue_struct *output,
                                                    shared_queue_struct *const *request_queues,
                                                    logger_object_struct *logger);
// The statistic responses of the analyses; 0 or KI_ERROR.
int zem_agent_data_proc_info_input_response_messages(zem_agent_data_proc_info_struct *proc,
                                                     queue_struct *input, logger_object_struct *logger);
// The step of each pass: a wait on the server that has run out, the next response, then the
// logon schedule. 0, KI_EXITED or KI_ERROR.
int zem_agent_data_proc_info_process_transactions(zem_agent_data_proc_info_struct *proc,
                                                  shared_queue_struct *output_queue,
                                                  int pipe_write_descriptor, logger_object_struct *logger);
// Back to no transaction: counts, states and codes cleared, waiting responses freed. The
// requester record is reset separately.
void zem_agent_data_proc_info_reset_transaction(zem_agent_data_proc_info_struct *proc,
                                                logger_object_struct *logger);
// The waits on the server alone: a logon or market list answer that has not come in time drops
// the link (the session goes back to idle); an upload confirmation that has not come fails that
// market and ends the transaction with its final answer. 0 or KI_ERROR.
int zem_agent_data_proc_info_check_server_waits(zem_agent_data_proc_info_struct *proc,
                                                shared_queue_struct *output_queue, int pipe_write_descriptor,
                                                logger_object_struct *logger);
// The daily logon schedule alone; 0 or KI_ERROR.
int zem_agent_data_proc_info_logon_schedule(zem_agent_data_proc_info_struct *proc,
                                            shared_queue_struct *output_queue, int pipe_write_descriptor,
                                            logger_object_struct *logger);
// A new AGENT_BOX_STATUS message (header added) into *message; 0 or KI_ERROR.
int zem_agent_data_proc_info_get_box_status(zem_agent_data_proc_info_struct *proc, message_struct **message,
                                            logger_object_struct *logger);
// True when the local time of QUELM seconds lies in the logon window.
bool zem_agent_logon_window_open(int32_t quelm_seconds);

int zem_agent_processing_thread(void *argument);
