// The processing thread, its state object, the dispatch of server messages and notifications,
// the box status message and the daily logon schedule.
#include "zem_agent_processor/zem_agent_data_proc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "agent_message.h"
#include "config_reader.h"
#include "ki_status.h"
#include "logger.h"
#include "queue.h"
#include "startup_failure.h"
#include "zem_agent_processor/box_status.h"
#include "zem_agent_processor/fe_client_session_info.h"
#include "zem_agent_processor/log_file_transfer.h"
#include "zem_agent_processor/statistics_request.h"
#include "zem_agent_processor/zem_agent_header.h"
#include "zem_agent_processor/zem_agent_session.h"
#include "zem_agent_processor/zem_info_container.h"

namespace {

// These are the configuration keys read by the processing object; the key values are never logged.
constexpr const char *SEND_KEY_PARAMETER = "QUELM_SEND_KEY";
constexpr const char *RECEIVE_KEY_PARAMETER = "QUELM_RECEIVE_KEY";
constexpr const char *LOGON_ANSWER_PARAMETER = "QUELM_LOGON_ANSWER_SECONDS";
constexpr const char *UPLOAD_CONFIRMATION_PARAMETER = "QUELM_UPLOAD_CONFIRMATION_SECONDS";
// The box status text is built in this buffer before being copied into a message of its exact
// size.
constexpr int BOX_STATUS_BODY_SIZE = 2048;
constexpr int TIME_TEXT_SIZE = 64;
constexpr const char *STATISTICS_IN_PROGRESS_TEXT = "Statistics Analysis is in progress";

// A key string of the configuration; false after a line naming the key (never its value).
bool read_key(const char *config_path, const char *key, char *value, int size, logger_object_struct *logger) {
    // An empty value counts as missing. The startup failure note and the log record only the key
    // name.
    if (get_config_string_parameter(config_path, key, value, size) != KI_SUCCESS || value[0] == '\0') {
        startup_failure_note_key(key, config_path);
        KI_LOG(logger, SYSTEM_ERROR, "Parameter [%s] not found in config file [%s]", key, config_path);
        return false;
    }
    return true;
}

// A bound of a wait on the server in milliseconds: the setting's seconds, or the default.
uint32_t read_wait_limit(const char *config_path, const char *key, logger_object_struct *logger) {
    // The default is used when the setting is absent; a setting outside 1 to
    // MAXIMUM_SERVER_ANSWER_SECONDS is logged and also replaced by the default.
    int seconds = DEFAULT_SERVER_ANSWER_SECONDS;
    if (get_config_int_parameter(config_path, key, &seconds) != KI_SUCCESS) {
        seconds = DEFAULT_SERVER_ANSWER_SECONDS;
    } else if (seconds < 1 || seconds > MAXIMUM_SERVER_ANSWER_SECONDS) {
        KI_LOG(logger, SYSTEM_ERROR, "%s is [%d] so taking default value[%d]", key, seconds,
               DEFAULT_SERVER_ANSWER_SECONDS);
        seconds = DEFAULT_SERVER_ANSWER_SECONDS;
    }
    // Seconds become milliseconds, so 30 gives 30000.
    return static_cast<uint32_t>(seconds) * 1000u;
}

void wait_start(server_wait_struct *wait) {
    // since holds the tick at which the wait started; 0 means no wait is running.
    wait->since = ki_get_tick_count();
}
void wait_stop(server_wait_struct *wait) {
    wait->since = 0;
}
bool wait_over(const server_wait_struct &wait) {
    // A wait is over only while it runs and once more than limit_ms has passed; exactly limit_ms
    // is not yet over.
    return wait.since != 0 && ki_get_tick_count() - wait.since > wait.limit_ms;
}

void format_time(time_t seconds, bool local, char (&text)[TIME_TEXT_SIZE]) {
    struct tm broken;
    if ((local ? ki_localtime_r(&seconds, &broken) : ki_gmtime_r(&seconds, &broken)) == nullptr ||
        std::strftime(text, sizeof text, "%a %b %d %Y %H:%M:%S", &broken) == 0) {
        text[0] = '\0';
    }
}

// The session goes back to idle and waits for a logon answer again.
void session_to_idle(zem_agent_session_info_struct *session) {
    session->session_state = SESSION_IDLE;
    // Resetting expected_transcode makes the logon answer the next answer the session accepts.
    session->expected_transcode = AGENT_LOGON_RESPONSE;
}

// Header added, message appended to the output; KI_ERROR (message freed) on a failure.
int send_to_output(message_struct *message, queue_struct *output, logger_object_struct *logger) {
    // Both failure paths free the message, so the caller owns nothing after a call to this
    // function, whatever its result.
    if (zem_agent_extract_message(message, ZEM_AGENT_HEADER_ADD, logger) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL, "zem_agent_extract_message failed");
        message_destroy(message);
        return KI_ERROR;
    }
    if (queue_append(output, message) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "queue_append.");
        message_destroy(message);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

// The message becomes the order to close the link, which reads no body of it: what the server
// sent is dropped, so the header has room whatever its length.
int logoff_flush(zem_agent_data_proc_info_struct *proc, message_struct *message, queue_struct *output,
                 logger_object_struct *logger) {
    // The tag is changed and the body emptied, so the same message object travels to the link as
    // the order to close it.
    message->tag = AGENT_LOGOFF_FLUSH;
    session_to_idle(proc->zem_agent_session_info);
    // Stopping the logon wait keeps the wait check from sending a second flush for a link that is
    // already closing.
    wait_stop(&proc->logon_answer_wait);
    message->data = message->buffer;
    message->buffer_length = 0;
    return send_to_output(message, output, logger);
}

int handle_notification(zem_agent_data_proc_info_struct *proc, message_struct *message, queue_struct *output,
                        logger_object_struct *logger) {
    zem_agent_session_info_struct *session = proc->zem_agent_session_info;
    switch (message->tag) {
        case HOST_CONNECTION_INITIATED:
            // The link's handle is kept on the session and later stamped on the box status and the
            // final answers.
            session->agent_nw_handle = message->agent_nw_handle;
            // The logon is on its way: its answer is awaited from now on.
            if (session->session_state == SESSION_LOGON_SENT)
                wait_start(&proc->logon_answer_wait);
            message_destroy(message);
            return KI_SUCCESS;
        case HOST_CONNECTION_LOST:
        case HOST_CONNECTION_FAILED:
            KI_LOG(logger, EVENT, "Received a %s notification for host network handle [%d].",
                   "HOST_CONNECTION_FAILED", message->agent_nw_handle);
            // Stop flags are set to 1 before the link is closed.
            zem_agent_session_set_stop_flags(session, 1);
            return logoff_flush(proc, message, output, logger);
        // Every tag other than the two connection notifications is only freed.
        default:  // AGENT_LOGOFF_FLUSH back from the link: it is closed
            message_destroy(message);
            return KI_SUCCESS;
    }
}

bool is_statistics_request(int16_t transcode) {
    return transcode == SUMMARY_STATISTICS_DOWNLOAD_REQUEST ||
           transcode == DETAILED_STATISTICS_DOWNLOAD_REQUEST ||
           transcode == MACHINEWISE_STATISTICS_DOWNLOAD_REQUEST;
}

// The message's contents become text (length bytes, no terminator counted unless included).
void replace_body(message_struct *message, const char *text, int length) {
    // The text is copied to the start of the buffer. The caller keeps length within the buffer and
    // within uint16.
    message->data = message->buffer;
    std::memcpy(message->data, text, static_cast<size_t>(length));
    message->buffer_length = static_cast<uint16_t>(length);
}

// A request's own body going back with its refusal: moved to the front of the area, where the
// header taken off left room, and cut when even then the answer's header would not fit before
// it, so that a request that filled the area is answered all the same.
void keep_room_for_header(message_struct *message) {
    if (message->data != message->buffer) {
        // memmove is used because the body and the front of the buffer may overlap.
        std::memmove(message->buffer, message->data, message->buffer_length);
        message->data = message->buffer;
    }
    // room is the space left after the body and one byte. When room is below
    // ZEM_AGENT_HEADER_SCAN_LIMIT, the body is shortened by the shortfall, so room becomes exactly
    // ZEM_AGENT_HEADER_SCAN_LIMIT.
    const int room = static_cast<int>(message->capacity) - 1 - static_cast<int>(message->buffer_length);
    if (room < ZEM_AGENT_HEADER_SCAN_LIMIT)
        message->buffer_length = static_cast<uint16_t>(message->buffer_length - (ZEM_AGENT_HEADER_SCAN_LIMIT - room));
}

// The answer to a refused request: its own transcode plus one, the code, the body given (none:
// the request's own).
int refuse_request(message_struct *message, int32_t code, const char *body, int body_length,
                   queue_struct *output, logger_object_struct *logger) {
    // The refusal carries the request's transcode plus one, the same numbering that responses from
    // the analyses are checked against.
    message->transcode = static_cast<int16_t>(message->transcode + 1);
    message->error_code = code;
    if (body != nullptr)
        replace_body(message, body, body_length);
    else
        keep_room_for_header(message);
    return send_to_output(message, output, logger);
}

// The validation body of the request with one code for every index, and its zero byte.
int answer_body_with_zero(const statistics_request_struct &request, int32_t code, char *text, size_t size) {
    // One byte is kept back for the zero, and the returned length counts it. For count 1, index 0
    // and code 505, the text "1|0|505|" has 8 characters and 9 is returned.
    const int n = statistics_answer_body(request, code, text, size - 1);
    if (n < 0)
        return -1;
    text[n] = '\0';
    return n + 1;
}

// A statistics request that arrives while a transaction runs: answered 505 at once.
int answer_busy(message_struct *message, queue_struct *output, logger_object_struct *logger) {
    zem_agent_header_fields_struct fields{};
    int consumed = 0;
    statistics_request_struct request{};
    // The header is still on the message here, because this path runs before header removal. If
    // parsing fails, request stays zeroed, fields is 0 and the answer body is "0|".
    if (zem_agent_header_parse(message->data, message->buffer_length, &fields, &consumed)) {
        statistics_request_parse(message->data + consumed,
                                 static_cast<size_t>(message->buffer_length - consumed), &request);
    }
    int32_t code = AGENT_BUSY;
    // A request without both a date and a count gets 10143 instead of 505.
    if (request.fields < 2) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Error in parsing or invalid value received for transcode [%d]  market count received is [%d], "
               "session id [%d]",
               message->transcode, request.count, message->session_id);
        code = INVALID_REQUEST_FORMAT;
    }
    char body[AGENT_MESSAGE_DATA_AREA_SIZE / 2];
    const int length = answer_body_with_zero(request, code, body, sizeof body);
    if (length < 0) {
        message_destroy(message);
        return KI_ERROR;
    }
    message->transcode = static_cast<int16_t>(message->transcode + 1);
    message->error_code = code;
    message->time = static_cast<int32_t>(std::time(nullptr));
    replace_body(message, body, length);
    // These fields are read before the send, because send_to_output either hands the message on or
    // frees it.
    const int32_t nw_handle = message->header_fe_nw_handle;
    const int32_t thread_id = message->fe_thread_id;
    const int16_t transcode = message->transcode;
    if (send_to_output(message, output, logger) != KI_SUCCESS)
        return KI_ERROR;
    KI_LOG(logger, BUSINESS_ERROR,
           "Sent response with transcode [%d] error code [%d] to network handle [%d] client thread ID [%d] as "
           "zem agent is busy.",
           transcode, code, nw_handle, thread_id);
    return KI_SUCCESS;
}

// A statistics request (header removed) while no transaction runs: checked, then one copy per
// market to the analyses, or refused.
int handle_statistics_request(zem_agent_data_proc_info_struct *proc, message_struct *message,
                              queue_struct *output, shared_queue_struct *const *request_queues,
                              logger_object_struct *logger) {
    zem_agent_session_info_struct *session = proc->zem_agent_session_info;
    // A statistics request while not logged on is dropped without an answer.
    if (session->session_state != SESSION_LOGGED_ON) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Received message with session id [%d], transcode [%d] when agent is not logged on, So discarding "
               "the message.",
               message->session_id, message->transcode);
        message_destroy(message);
        return KI_SUCCESS;
    }
    statistics_request_struct request{};
    statistics_request_parse(message->data, message->buffer_length, &request);
    // A request is refused with its own body when fields are missing, the count is below 1, or
    // fewer indexes arrived than were counted.
    if (request.fields < 2 || request.count < 1 || request.index_count < request.count) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Error in parsing or invalid value received for transcode [%d]  market count received is [%d], "
               "session id [%d]",
               message->transcode, request.count, message->session_id);
        return refuse_request(message, INVALID_REQUEST_FORMAT, nullptr, 0, output, logger);
    }
    // Only eight digits name a day; nothing else reaches an analysis or a file name.
    int32_t code = statistics_date_valid(request) ? 0 : ANALYSIS_ERROR;
    if (code != 0) {
        KI_LOG(logger, BUSINESS_ERROR, "Invalid date [%s] received for transcode [%d], session id [%d]",
               request.date, message->transcode, message->session_id);
    }
    // Only the kept indexes are checked, and the first bad one decides the code.
    const int32_t kept = request.count < STATISTICS_MAX_INDEXES ? request.count : STATISTICS_MAX_INDEXES;
    for (int32_t i = 0; code == 0 && i < kept; ++i) {
        const int32_t index = request.indexes[i];
        // The index must be one of the three market constants before it is used to subscript
        // zem_info, so a number from the server never reaches the array unchecked.
        if (index != MARKET_INDEX_CM && index != MARKET_INDEX_FO && index != MARKET_INDEX_CD) {
            code = INVALID_MARKET_INDEX;
        } else if (proc->zem_info_container == nullptr ||
                   proc->zem_info_container->zem_info[index].market_index == -1 ||
                   proc->zem_info_container->zem_info[index].installed != 1) {
            code = MARKET_NOT_INSTALLED;
        }
    }
    // A count above 16 is refused only after the kept indexes pass, so a bad market index takes
    // precedence over the format error.
    if (code == 0 && request.count > STATISTICS_MAX_INDEXES)
        code = INVALID_REQUEST_FORMAT;
    if (code != 0) {
        char body[AGENT_MESSAGE_DATA_AREA_SIZE / 2];
        const int length = answer_body_with_zero(request, code, body, sizeof body);
        // The requester is forgotten on a refusal, so no transaction is left marked active.
        fe_client_session_info_reset(proc->fe_client_session_info, logger);
        if (length < 0) {
            message_destroy(message);
            return KI_ERROR;
        }
        return refuse_request(message, code, body, length, output, logger);
    }

    // The pending count is rebuilt from the number of distinct markets actually queued below.
    proc->pending_response_count = 0;
    // A market named twice gets one request and is awaited once; its second answer would never come.
    bool requested[ZEM_AGENT_MARKET_COUNT] = {};
    for (int32_t i = 0; i < kept; ++i) {
        const int32_t index = request.indexes[i];
        if (requested[index])
            continue;
        requested[index] = true;
        // market_index is set on the original before each copy, so each copy carries its own
        // market.
        message->market_index = index;
        message_struct *copy = message_copy(message);
        if (copy == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "Malloc failed for zem_agent_data_proc_info object.");
            message_destroy(message);
            return KI_ERROR;
        }
        if (request_queues == nullptr || request_queues[index] == nullptr ||
            shared_queue_insert_single_element(request_queues[index], copy) != KI_SUCCESS) {
            KI_LOG(logger, SYSTEM_ERROR, "Queue insertion failed.");
            message_destroy(copy);
            message_destroy(message);
            return KI_ERROR;
        }
        proc->pending_response_count += 1;
        proc->market_request_state[index] = STATISTICS_REQUESTED;
    }
    // Recording the requester makes it active. Later statistics requests are then answered busy,
    // and responses are accepted only for its network handle.
    fe_client_session_info_set(proc->fe_client_session_info, message->fe_thread_id, message->header_fe_nw_handle,
                               logger);
    // Code 0 with the in-progress text is shown for the requested markets in the box status built
    // next.
    box_status_set(proc->box_status, 0, STATISTICS_IN_PROGRESS_TEXT);
    // The original is freed only after every copy has been queued.
    message_destroy(message);
    message_struct *status = nullptr;
    if (zem_agent_data_proc_info_get_box_status(proc, &status, logger) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL, "box_status_get() failed");
        return KI_ERROR;
    }
    // The box status goes to the local output, which the thread moves to the shared output queue
    // after the batch.
    if (queue_append(output, status) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "queue_append.");
        message_destroy(status);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

// A server message with its header removed, by transcode.
int handle_server_message(zem_agent_data_proc_info_struct *proc, message_struct *message,
                          queue_struct *output, shared_queue_struct *const *request_queues,
                          logger_object_struct *logger) {
    zem_agent_session_info_struct *session = proc->zem_agent_session_info;
    switch (message->transcode) {
        case FILE_UPLOAD_CONFIRMATION:
            // Setting the flag lets process_transactions take up the next accepted response.
            proc->file_upload_confirmation_flag = 1;
            wait_stop(&proc->upload_confirmation_wait);
            KI_LOG(logger, EVENT, "file upload confirmation flag set to TRUE");
            message_destroy(message);
            return KI_SUCCESS;
        case AGENT_LOGON_RESPONSE:
        case AGENT_MARKET_DETAILS_RESPONSE: {
            const int status = zem_agent_session_info_process_message(session, proc->zem_info_container,
                                                                      message, output, logger);
            if (status == KI_ERROR) {
                KI_LOG(logger, PREV_LEVEL, "zem_agent_extract_message failed");
                message_destroy(message);
                return KI_ERROR;
            }
            // Once market details have been sent, the logon wait is restarted, so the answer to
            // them is bounded as well.
            if (status == KI_SUCCESS && session->session_state == SESSION_MARKET_DETAILS_SENT)
                wait_start(&proc->logon_answer_wait);
            if (status == KI_LOGGED_ON) {
                wait_stop(&proc->logon_answer_wait);
                message_destroy(message);
                // The default status text is restored before the box status is built, so a logon
                // reports every installed market with the default text.
                box_status_reset_default(proc->box_status);
                message_struct *status_message = nullptr;
                if (zem_agent_data_proc_info_get_box_status(proc, &status_message, logger) != KI_SUCCESS) {
                    KI_LOG(logger, PREV_LEVEL, "zem_agent_data_proc_info_get_box_status() failed.");
                    return KI_ERROR;
                }
                if (queue_append(output, status_message) != KI_SUCCESS) {
                    KI_LOG(logger, SYSTEM_ERROR, "queue_append.");
                    message_destroy(status_message);
                    return KI_ERROR;
                }
                return KI_SUCCESS;
            }
            // On KI_DISCONNECT the session is closed through a flush rather than waiting on the
            // server.
            if (status == KI_DISCONNECT) {
                KI_LOG(logger, EVENT,
                       "Received error code [%d] from QUELM server hence sending AGENT_LOGOFF_FLUSH message "
                       "with "
                       "session id [%d]",
                       message->error_code, message->session_id);
                return logoff_flush(proc, message, output, logger);
            }
            message_destroy(message);
            return KI_SUCCESS;
        }
        case AGENT_LOGOFF_REQUEST:
            KI_LOG(logger, EVENT,
                   "Received agent logoff request from QUELM server hence sending AGENT_LOGOFF_FLUSH message "
                   "with "
                   "session id [%d]",
                   message->session_id);
            // logged_off_today keeps the logon schedule from logging on again until the logon
            // window has closed once.
            session->logged_off_today = 1;
            zem_agent_session_set_stop_flags(session, 1);
            return logoff_flush(proc, message, output, logger);
        case AGENT_RESTART_REQUEST:
            KI_LOG(logger, EVENT, "Received restart zem agent message");
            message_destroy(message);
            // KI_RESTART travels up through the input loop to the thread, which sets the reset
            // flag and returns.
            return KI_RESTART;
        case STOP_STATISTICS_REQUEST:
            KI_LOG(logger, EVENT, "Received stop statistics calculation message");
            // Stopping sends no answer; the stop flags are set to 1 for the running work.
            zem_agent_session_set_stop_flags(session, 1);
            message_destroy(message);
            return KI_SUCCESS;
        default:
            // Transcodes other than the statistics requests are dropped without an answer.
            if (is_statistics_request(message->transcode))
                return handle_statistics_request(proc, message, output, request_queues, logger);
            message_destroy(message);
            return KI_SUCCESS;
    }
}

}  // namespace

bool zem_agent_logon_window_open(int32_t quelm_seconds) {
    // QUELM_TIME_OFFSET_SECONDS is subtracted before conversion to local time. The minute of the
    // day is then tested against the half-open window, so 09:30 is minute 570.
    const time_t t = static_cast<time_t>(quelm_seconds) - QUELM_TIME_OFFSET_SECONDS;
    struct tm local;
    if (ki_localtime_r(&t, &local) == nullptr)
        return false;
    const int minute = local.tm_hour * 60 + local.tm_min;
    return minute >= LOGON_WINDOW_START_MINUTE && minute < LOGON_WINDOW_END_MINUTE;
}

zem_agent_data_proc_info_struct *zem_agent_data_proc_info_create(const char *config_path,
                                                                 std::atomic<int16_t> *allow_invitations_flag,
                                                                 const char *session_file,
                                                                 logger_object_struct *logger) {
    // calloc leaves every member zero or null until it is set, and each failure below hands the
    // partly built object to destroy.
    auto *proc =
        static_cast<zem_agent_data_proc_info_struct *>(calloc(1, sizeof(zem_agent_data_proc_info_struct)));
    if (proc == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Malloc failed for zem_agent_data_proc_info object.");
        return nullptr;
    }
    proc->allow_invitations_flag = allow_invitations_flag;
    proc->response_queue = queue_create();
    if (proc->response_queue == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "queue_create() failed.");
        zem_agent_data_proc_info_destroy(proc, logger);
        return nullptr;
    }
    // The flag starts at 1, meaning no upload is awaiting confirmation, so the first response can
    // be taken up.
    proc->file_upload_confirmation_flag = 1;
    proc->logon_answer_wait.limit_ms = read_wait_limit(config_path, LOGON_ANSWER_PARAMETER, logger);
    proc->upload_confirmation_wait.limit_ms =
        read_wait_limit(config_path, UPLOAD_CONFIRMATION_PARAMETER, logger);
    proc->fe_client_session_info = fe_client_session_info_create(logger);
    if (proc->fe_client_session_info == nullptr) {
        KI_LOG(logger, PREV_LEVEL, "fe_client_session_info_create() failed.");
        zem_agent_data_proc_info_destroy(proc, logger);
        return nullptr;
    }
    char send_key[QUELM_KEY_STRING_SIZE] = "";
    char receive_key[QUELM_KEY_STRING_SIZE] = "";
    // The receive key is read only when the send key was found, so at most one missing key is
    // reported.
    const bool keys = read_key(config_path, SEND_KEY_PARAMETER, send_key, sizeof send_key, logger) &&
                      read_key(config_path, RECEIVE_KEY_PARAMETER, receive_key, sizeof receive_key, logger);
    proc->zem_agent_session_info =
        keys ? zem_agent_session_info_create(send_key, receive_key, session_file, logger) : nullptr;
    // The keys are wiped from the stack once they have been handed to the session.
    std::memset(send_key, 0, sizeof send_key);
    std::memset(receive_key, 0, sizeof receive_key);
    if (proc->zem_agent_session_info == nullptr) {
        KI_LOG(logger, PREV_LEVEL, "zem_agent_session_info_create() failed.");
        zem_agent_data_proc_info_destroy(proc, logger);
        return nullptr;
    }
    proc->box_status = box_status_create(logger);
    if (proc->box_status == nullptr) {
        KI_LOG(logger, PREV_LEVEL, "box_status_create() failed.");
        zem_agent_data_proc_info_destroy(proc, logger);
        return nullptr;
    }
    proc->log_file_transfer = log_file_transfer_create(config_path, logger);
    if (proc->log_file_transfer == nullptr) {
        KI_LOG(logger, PREV_LEVEL, "log_file_transfer_create() failed.");
        zem_agent_data_proc_info_destroy(proc, logger);
        return nullptr;
    }
    return proc;
}

void zem_agent_data_proc_info_destroy(zem_agent_data_proc_info_struct *proc,
                                      logger_object_struct * /*logger*/) {
    // A null object is accepted and nothing is done.
    if (proc == nullptr)
        return;
    message_queue_destroy(proc->response_queue);
    fe_client_session_info_destroy(proc->fe_client_session_info);
    box_status_destroy(proc->box_status);
    zem_agent_session_info_destroy(proc->zem_agent_session_info);
    log_file_transfer_destroy(proc->log_file_transfer);
    free(proc);
}

int zem_agent_data_proc_info_get_box_status(zem_agent_data_proc_info_struct *proc, message_struct **message,
                                            logger_object_struct *logger) {
    box_status_struct *status = proc->box_status;
    char text[BOX_STATUS_TEXT_SIZE] = "";
    int32_t code = 0;
    // A set text is sent once.
    if (status->status_updated_flag == 1) {
        std::memcpy(text, status->status_text, sizeof text);
        code = status->status_code;
        status->status_updated_flag = 0;
        status->status_code = 0;
        status->status_text[0] = '\0';
    }
    const zem_info_container_struct *markets = proc->zem_info_container;
    char body[BOX_STATUS_BODY_SIZE];
    // The body is the installed count, then "|index|box_id|0|0|0|0|0|0|text|code" for each
    // installed market, then a closing bar. One installed market, index 1 on box 7, gives
    // "1|1|7|0|0|0|0|0|0|<text>|0|".
    int used =
        std::snprintf(body, sizeof body, "%d", markets != nullptr ? markets->installed_market_count : 0);
    for (int i = 0;
         markets != nullptr && i < markets->market_count && used >= 0 && used < static_cast<int>(sizeof body);
         ++i) {
        const zem_info_struct &m = markets->zem_info[i];
        if (m.installed != 1)
            continue;
        // A market with a request in progress shows the text taken above, and every other market
        // shows the default text.
        const char *market_text =
            proc->market_request_state[i] == STATISTICS_REQUESTED ? text : status->default_status_text;
        const int n = std::snprintf(body + used, sizeof body - static_cast<size_t>(used),
                                    "|%d|%d|%lu|%lu|%lu|%lld|%lld|%lld|%s|%d", m.market_index, m.box_id, 0ul,
                                    0ul, 0ul, 0ll, 0ll, 0ll, market_text, code);
        used = n < 0 ? -1 : used + n;
    }
    // The closing bar needs room for itself and for the zero after it. An overflow makes used -1,
    // so no message is made and KI_ERROR is returned.
    if (used >= 0 && used + 1 < static_cast<int>(sizeof body)) {
        body[used++] = '|';
    } else {
        used = -1;
    }
    // The message is one byte longer than the body so that it can hold the terminating zero.
    message_struct *m = used >= 0 ? message_create(static_cast<uint16_t>(used + 1), NORMAL_MESSAGE) : nullptr;
    if (m == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Message creation failed.");
        return KI_ERROR;
    }
    const zem_agent_session_info_struct *session = proc->zem_agent_session_info;
    m->transcode = AGENT_BOX_STATUS;
    m->error_code = 0;
    m->fe_nw_handle = 0;
    m->session_id = session->session_id;
    m->agent_nw_handle = session->agent_nw_handle;
    m->header_fe_nw_handle = proc->fe_client_session_info->fe_nw_handle;
    m->fe_thread_id = proc->fe_client_session_info->fe_thread_id;
    m->time = static_cast<int32_t>(std::time(nullptr));
    std::memcpy(m->data, body, static_cast<size_t>(used));
    m->data[used] = 0;
    if (zem_agent_extract_message(m, ZEM_AGENT_HEADER_ADD, logger) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL, "zem_agent_extract_message failed");
        message_destroy(m);
        return KI_ERROR;
    }
    *message = m;
    return KI_SUCCESS;
}

int zem_agent_data_proc_info_input_request_messages(zem_agent_data_proc_info_struct *proc,
                                                    queue_struct *input, queue_struct *output,
                                                    shared_queue_struct *const *request_queues,
                                                    logger_object_struct *logger) {
    zem_agent_session_info_struct *session = proc->zem_agent_session_info;
    // The input is drained fully unless a restart or an error returns early, which leaves the rest
    // of the messages in the queue.
    while (auto *message = static_cast<message_struct *>(queue_getnext(input))) {
        int status = KI_SUCCESS;
        // The busy test comes before every other check, so a statistics request during a
        // transaction is answered 505 with its header still on.
        if (message->tag == NORMAL_MESSAGE && is_statistics_request(message->transcode) &&
            proc->fe_client_session_info->active == 1) {
            status = answer_busy(message, output, logger);
        } else if (message->tag != NORMAL_MESSAGE) {
            status = handle_notification(proc, message, output, logger);
        } else if (session->session_state == SESSION_LOGGED_ON &&
                   message->session_id != session->session_id) {
            KI_LOG(logger, BUSINESS_ERROR,
                   "Received message with session id [%d], transcode [%d] which is different from current "
                   "session id "
                   "[%d] So discarding the message.",
                   message->session_id, message->transcode, session->session_id);
            message_destroy(message);
        } else if (zem_agent_extract_message(message, ZEM_AGENT_HEADER_REMOVE, logger) == KI_SUCCESS) {
            status = handle_server_message(proc, message, output, request_queues, logger);
        }
        // Any other status keeps the loop going.
        if (status == KI_RESTART || status == KI_ERROR) {
            return status;
        }
    }
    return 0;
}

int zem_agent_data_proc_info_input_response_messages(zem_agent_data_proc_info_struct *proc,
                                                     queue_struct *input, logger_object_struct *logger) {
    while (auto *message = static_cast<message_struct *>(queue_getnext(input))) {
        const int index = message->market_index;
        // A response is accepted only for the active requester's handle, for a market in range,
        // with a request transcode plus one, and while that market still awaits its answer.
        // Everything else is freed.
        const bool awaited = proc->fe_client_session_info->active == 1 &&
                             message->header_fe_nw_handle == proc->fe_client_session_info->fe_nw_handle &&
                             index >= 0 && index < ZEM_AGENT_MARKET_COUNT &&
                             (message->transcode == SUMMARY_STATISTICS_DOWNLOAD_REQUEST + 1 ||
                              message->transcode == DETAILED_STATISTICS_DOWNLOAD_REQUEST + 1 ||
                              message->transcode == MACHINEWISE_STATISTICS_DOWNLOAD_REQUEST + 1) &&
                             proc->pending_response_count > 0 &&
                             proc->market_request_state[index] == STATISTICS_REQUESTED;
        if (!awaited) {
            message_destroy(message);
            continue;
        }
        // Accepted responses wait in order for take_up_response, which handles one per pass.
        if (queue_append(proc->response_queue, message) != KI_SUCCESS) {
            KI_LOG(logger, PREV_LEVEL, "queue_append() failed.");
            message_destroy(message);
            return KI_ERROR;
        }
    }
    return 0;
}

void zem_agent_data_proc_info_reset_transaction(zem_agent_data_proc_info_struct *proc,
                                                logger_object_struct *logger) {
    // Market states and codes are cleared and unhandled responses freed. The requester record is
    // left to the callers.
    proc->pending_response_count = 0;
    for (int i = 0; i < ZEM_AGENT_MARKET_COUNT; ++i) {
        proc->market_request_state[i] = STATISTICS_NONE;
        proc->market_error_code[i] = 0;
    }
    while (auto *message = static_cast<message_struct *>(queue_getnext(proc->response_queue)))
        message_destroy(message);
    KI_LOG(logger, EVENT, "Transaction reset successfully for agent session id [%d].",
           proc->zem_agent_session_info->session_id);
}

namespace {

// The origin keeps the fields needed to answer after the response itself has been freed.
statistics_answer_origin_struct origin_of(const message_struct *response) {
    return statistics_answer_origin_struct{response->transcode, response->session_id, response->fe_thread_id,
                                           response->header_fe_nw_handle, response->time};
}

// The final answer of the transaction that the response of origin completed, then the box
// status; the requester is forgotten. 0 or KI_ERROR.
int send_final_answer(zem_agent_data_proc_info_struct *proc, const statistics_answer_origin_struct &origin,
                      int32_t final_code, shared_queue_struct *output_queue, int pipe_write_descriptor,
                      logger_object_struct *logger) {
    char list[AGENT_MESSAGE_DATA_AREA_SIZE / 2] = "";
    int listed = 0;
    int used = 0;
    for (int i = 0; i < ZEM_AGENT_MARKET_COUNT; ++i) {
        // Only finished markets are listed, in index order. Market 0 done and market 2 failed with
        // 1205 give "0|0|2|1205|" and a body of "2|0|0|2|1205|".
        if (proc->market_request_state[i] != STATISTICS_DONE && proc->market_request_state[i] != STATISTICS_FAILED)
            continue;
        used += std::snprintf(list + used, sizeof list - static_cast<size_t>(used), "%d|%d|", i,
                              proc->market_error_code[i]);
        ++listed;
    }
    char body[AGENT_MESSAGE_DATA_AREA_SIZE / 2];
    const int length = std::snprintf(body, sizeof body, "%d|%s", listed, list);
    zem_agent_session_info_struct *session = proc->zem_agent_session_info;
    // The final answer's length leaves out the zero that snprintf wrote.
    message_struct *answer = message_create(static_cast<uint16_t>(length), NORMAL_MESSAGE);
    if (answer == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "message_lalloc failed.");
        return KI_ERROR;
    }
    // The answer takes the response's transcode, which is the request's transcode plus one.
    answer->transcode = origin.transcode;
    answer->session_id = origin.session_id;
    answer->fe_thread_id = origin.fe_thread_id;
    answer->header_fe_nw_handle = origin.header_fe_nw_handle;
    answer->time = origin.time;
    answer->agent_nw_handle = session->agent_nw_handle;
    answer->error_code = final_code;
    // The reset comes after the body was built from the states it clears.
    zem_agent_data_proc_info_reset_transaction(proc, logger);
    std::memcpy(answer->data, body, static_cast<size_t>(length));
    if (zem_agent_extract_message(answer, ZEM_AGENT_HEADER_ADD, logger) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL, "zem_agent_extract_message failed");
        message_destroy(answer);
        return KI_ERROR;
    }
    if (shared_queue_insert_single_element_with_pipe(output_queue, answer, pipe_write_descriptor) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL, "Queue insertion failed.");
        message_destroy(answer);
        return KI_ERROR;
    }
    // No upload is pending once the transaction ends, so the flag is set and the confirmation wait
    // stopped.
    proc->file_upload_confirmation_flag = 1;
    wait_stop(&proc->upload_confirmation_wait);
    KI_LOG(logger, EVENT,
           "Sent STATISTICS_DOWNLOAD_FROM_AGENT_FINAL_RESPONSE_TRANSCODE to QUELM for session id [%d], agent "
           "network handle [%d],. fe network handle [%d]. File upload flag is set to TRUE",
           origin.session_id, session->agent_nw_handle, proc->fe_client_session_info->fe_nw_handle);
    // The box status follows the answer with the default text. The requester is forgotten on both
    // of its paths.
    box_status_reset_default(proc->box_status);
    message_struct *status = nullptr;
    if (zem_agent_data_proc_info_get_box_status(proc, &status, logger) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL, "zem_agent_data_proc_info_get_box_status() failed.");
        fe_client_session_info_reset(proc->fe_client_session_info, logger);
        return KI_ERROR;
    }
    fe_client_session_info_reset(proc->fe_client_session_info, logger);
    if (shared_queue_insert_single_element_with_pipe(output_queue, status, pipe_write_descriptor) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL, "Queue insertion failed.");
        message_destroy(status);
        return KI_ERROR;
    }
    return 0;
}

// Takes up the oldest accepted response: a failed analysis, or an upload of its report.
int take_up_response(zem_agent_data_proc_info_struct *proc, shared_queue_struct *output_queue,
                     int pipe_write_descriptor, logger_object_struct *logger) {
    // The queue is non-empty here, because the caller checks its count first.
    auto *response = static_cast<message_struct *>(queue_getnext(proc->response_queue));
    const int index = response->market_index;
    int32_t final_code = response->error_code;
    // A second answer of a market, accepted before the first was taken up.
    if (proc->market_request_state[index] != STATISTICS_REQUESTED) {
        message_destroy(response);
        return 0;
    }
    // An analysis failure marks the market failed with its own code, and that code becomes the
    // final code.
    if (statistics_analysis_reply_code(response->error_code)) {
        proc->market_request_state[index] = STATISTICS_FAILED;
        proc->market_error_code[index] = response->error_code;
        proc->pending_response_count -= 1;
    } else if (response->error_code == 0) {
        proc->file_upload_confirmation_flag = 0;
        // The report's path: the body up to its first blank.
        int length = 0;
        // The path runs to the first blank or zero within buffer_length, so "/tmp/a.txt 12" gives
        // a length of 10.
        while (length < response->buffer_length && response->data[length] != ' ' && response->data[length] != 0)
            ++length;
        int32_t upload_code = 0;
        int status = UPLOAD_FAILED;
        // A path that does not fit fails with 10115 and no transfer is attempted.
        if (log_file_transfer_set_path(proc->log_file_transfer, reinterpret_cast<const char *>(response->data),
                                       length)) {
            status = zem_agent_data_proc_info_file_transfer_start(proc, output_queue, index, &upload_code,
                                                                  pipe_write_descriptor, logger);
        } else {
            KI_LOG(logger, SYSTEM_ERROR, "Can not open log file [%.*s].", length,
                   reinterpret_cast<const char *>(response->data));
            upload_code = UPLOAD_FILE_OPEN_ERROR;
        }
        // KI_ERROR and KI_EXITED end the pass without touching the pending count or the market
        // state.
        if (status == KI_ERROR) {
            KI_LOG(logger, PREV_LEVEL, "zem_agent_data_proc_info_file_transfer_start() failed.");
            message_destroy(response);
            return KI_ERROR;
        }
        if (status == KI_EXITED) {
            KI_LOG(logger, SYSTEM_ERROR, "zem_agent_data_proc_info_file_transfer_start() returned KI_EXITED.");
            message_destroy(response);
            return KI_EXITED;
        }
        // Both a sent upload and a failed one settle the market.
        proc->pending_response_count -= 1;
        if (status == UPLOAD_FAILED) {
            proc->market_request_state[index] = STATISTICS_FAILED;
            proc->market_error_code[index] = upload_code;
            final_code = upload_code;
            // Nothing was sent, or the server confirms no failed upload: the next may go.
            proc->file_upload_confirmation_flag = 1;
        } else {
            proc->market_request_state[index] = STATISTICS_DONE;
        }
        KI_LOG(logger, EVENT,
               "Statistics download for the market index [%d] completed for session id [%d], agent network "
               "handle [%d],. fe network handle [%d].",
               index, response->session_id, proc->zem_agent_session_info->agent_nw_handle,
               proc->fe_client_session_info->fe_nw_handle);
    }
    const statistics_answer_origin_struct origin = origin_of(response);
    message_destroy(response);
    // While markets remain, a sent upload starts the confirmation wait. Its market and origin are
    // kept so that a timeout can finish the transaction.
    if (proc->pending_response_count != 0) {
        // The next response waits for the server's confirmation of this upload, for a bounded time.
        if (proc->file_upload_confirmation_flag == 0) {
            wait_start(&proc->upload_confirmation_wait);
            proc->unconfirmed_market_index = index;
            proc->unconfirmed_origin = origin;
        }
        return 0;
    }
    // The last pending market ends the transaction, with the response's code or the upload's code
    // as the final code.
    return send_final_answer(proc, origin, final_code, output_queue, pipe_write_descriptor, logger);
}

}  // namespace

int zem_agent_data_proc_info_check_server_waits(zem_agent_data_proc_info_struct *proc,
                                                shared_queue_struct *output_queue, int pipe_write_descriptor,
                                                logger_object_struct *logger) {
    zem_agent_session_info_struct *session = proc->zem_agent_session_info;
    // The logon wait applies only while a logon or market details answer is awaited.
    if (session->session_state != SESSION_LOGON_SENT && session->session_state != SESSION_MARKET_DETAILS_SENT)
        wait_stop(&proc->logon_answer_wait);
    if (wait_over(proc->logon_answer_wait)) {
        KI_LOG(logger, EVENT,
               "No answer to transcode [%d] from QUELM server within [%u] seconds hence sending "
               "AGENT_LOGOFF_FLUSH message for network handle [%d].",
               session->session_state == SESSION_LOGON_SENT ? AGENT_LOGON_REQUEST : AGENT_MARKET_DETAILS,
               proc->logon_answer_wait.limit_ms / 1000u, session->agent_nw_handle);
        message_struct *flush = message_create(0, AGENT_LOGOFF_FLUSH);
        if (flush == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "Message creation failed.");
            return KI_ERROR;
        }
        flush->agent_nw_handle = session->agent_nw_handle;
        flush->session_id = session->session_id;
        // The session is set idle so the schedule can log on again while the window is still open.
        session_to_idle(session);
        wait_stop(&proc->logon_answer_wait);
        if (zem_agent_extract_message(flush, ZEM_AGENT_HEADER_ADD, logger) != KI_SUCCESS) {
            KI_LOG(logger, PREV_LEVEL, "zem_agent_extract_message failed");
            message_destroy(flush);
            return KI_ERROR;
        }
        if (shared_queue_insert_single_element_with_pipe(output_queue, flush, pipe_write_descriptor) !=
            KI_SUCCESS) {
            KI_LOG(logger, PREV_LEVEL, "Queue insertion failed.");
            message_destroy(flush);
            return KI_ERROR;
        }
    }
    // The upload wait runs only while an upload is unconfirmed.
    if (proc->file_upload_confirmation_flag != 0)
        wait_stop(&proc->upload_confirmation_wait);
    if (wait_over(proc->upload_confirmation_wait)) {
        const int32_t index = proc->unconfirmed_market_index;
        KI_LOG(logger, EVENT,
               "No FILE_UPLOAD_CONFIRMATION from QUELM server within [%u] seconds for the market index [%d] "
               "hence the statistics download fails with error code [%d].",
               proc->upload_confirmation_wait.limit_ms / 1000u, index, UPLOAD_FAILED);
        wait_stop(&proc->upload_confirmation_wait);
        // The unconfirmed market fails with 1000 and the transaction ends at once. Later responses
        // of other markets are then rejected, because the reset sets their states to none.
        proc->market_request_state[index] = STATISTICS_FAILED;
        proc->market_error_code[index] = UPLOAD_FAILED;
        return send_final_answer(proc, proc->unconfirmed_origin, UPLOAD_FAILED, output_queue,
                                 pipe_write_descriptor, logger);
    }
    return 0;
}

int zem_agent_data_proc_info_logon_schedule(zem_agent_data_proc_info_struct *proc,
                                            shared_queue_struct *output_queue, int pipe_write_descriptor,
                                            logger_object_struct *logger) {
    zem_agent_session_info_struct *session = proc->zem_agent_session_info;
    // The schedule goes on only when the session is idle or has been logged off today.
    if (session->session_state != SESSION_IDLE && session->logged_off_today != 1) {
        return 0;
    }
    const int32_t quelm = logger_object_get_quelm_time(logger);
    // Outside the window the logoff mark is cleared, so the next window logs on again.
    if (!zem_agent_logon_window_open(quelm)) {
        session->logged_off_today = 0;
        return 0;
    }
    // A nonzero server_time is logged beside the agent's time, passed to the logger and cleared,
    // and this pass sends no logon.
    if (session->server_time != 0) {
        char agent_text[TIME_TEXT_SIZE];
        char server_text[TIME_TEXT_SIZE];
        // The agent's time is shown in local time, while the server's is shown in UTC.
        format_time(static_cast<time_t>(quelm) - QUELM_TIME_OFFSET_SECONDS, true, agent_text);
        format_time(static_cast<time_t>(session->server_time), false, server_text);
        KI_LOG(logger, EVENT, "Agent Time is [%s]", agent_text);
        KI_LOG(logger, EVENT, "QUELM server Time is [%s]", server_text);
        logger_object_set_quelm_seconds(logger, session->server_time);
        session->server_time = 0;
        return 0;
    }
    // After a logoff within the window, no logon is sent until the window has closed and opened
    // again.
    if (session->logged_off_today == 1) {
        return 0;
    }
    message_struct *logon = zem_agent_session_info_create_logon(session, logger);
    if (logon == nullptr) {
        KI_LOG(logger, PREV_LEVEL, "zem_agent_session_info_create_logon() failed.");
        return KI_ERROR;
    }
    if (shared_queue_insert_single_element_with_pipe(output_queue, logon, pipe_write_descriptor) !=
        KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL, "Queue insertion failed.");
        message_destroy(logon);
        return KI_ERROR;
    }
    KI_LOG(logger, EVENT, "Sent INITIATE_HOST_CONNECTION to the network handler.");
    // The logon answer wait starts only when HOST_CONNECTION_INITIATED arrives for this state.
    session->session_state = SESSION_LOGON_SENT;
    return 0;
}

int zem_agent_data_proc_info_process_transactions(zem_agent_data_proc_info_struct *proc,
                                                  shared_queue_struct *output_queue,
                                                  int pipe_write_descriptor, logger_object_struct *logger) {
    // The waits are checked first, and any nonzero result from them ends the pass as KI_ERROR.
    if (zem_agent_data_proc_info_check_server_waits(proc, output_queue, pipe_write_descriptor, logger) != 0)
        return KI_ERROR;
    // At most one response per pass, and the next upload only once the server confirmed the last.
    if (proc->file_upload_confirmation_flag != 0 && queue_getcount(proc->response_queue) > 0) {
        // A nonzero status is KI_ERROR or KI_EXITED, and the logon schedule is skipped for that
        // pass.
        const int status = take_up_response(proc, output_queue, pipe_write_descriptor, logger);
        if (status != 0)
            return status;
    }
    return zem_agent_data_proc_info_logon_schedule(proc, output_queue, pipe_write_descriptor, logger);
}

int zem_agent_processing_thread(void *argument) {
    auto *args = static_cast<zem_agent_processing_thread_args *>(argument);
    logger_object_struct *logger = args->logger;
    zem_agent_data_proc_info_struct *proc = args->zem_agent_data_proc_info;
    // Input queue 0 carries messages from the link, and the others carry responses from the
    // analyses.
    queue_struct *inputs[PROCESSING_INPUT_QUEUE_COUNT] = {};
    queue_struct *output = queue_create();
    bool created = output != nullptr;
    for (auto &queue : inputs) {
        queue = queue_create();
        // Every queue is still created after one fails, and free_queues releases whatever was
        // made.
        created = created && queue != nullptr;
    }
    auto free_queues = [&] {
        multiple_message_queues_destroy(inputs, PROCESSING_INPUT_QUEUE_COUNT);
        message_queue_destroy(output);
        // output is nulled after destruction, since the lambda captures it by reference.
        output = nullptr;
    };
    if (!created) {
        KI_LOG(logger, SYSTEM_ERROR, "creation of local queue failed");
        free_queues();
        // The reset flag is set to 1 on the thread's own failure. A flag set by another thread
        // makes this thread leave with KI_EXITED.
        args->reset_flag->store(1);
        return KI_ERROR;
    }
    for (;;) {
        if (args->reset_flag->load() == 1) {
            free_queues();
            return KI_EXITED;
        }
        // On a day change the logger is reinitialized and the flag cleared.
        if (args->day_change_flag->load() == 1) {
            logger_object_reinitialize(logger);
            args->day_change_flag->store(0);
        }
        // The call waits on the semaphore up to the timeout and moves the elements from the shared
        // inputs into the local queues.
        const int status = shared_queue_get_elements_from_multiple_queues_with_semwait(
            args->input_queues, PROCESSING_INPUT_QUEUE_COUNT, inputs, args->timeout, args->semaphore);
        if (status == KI_ERROR) {
            KI_LOG(logger, SYSTEM_ERROR, "shared_queue_get_elements_from_multiple_queues returned KI_ERROR");
            free_queues();
            args->reset_flag->store(1);
            return KI_ERROR;
        }
        // process_transactions runs on every pass, even after a timeout, so that the waits and the
        // logon schedule are checked.
        if (status != KI_QUEUE_EMPTY) {
            for (int i = 0; i < PROCESSING_INPUT_QUEUE_COUNT; ++i) {
                if (queue_getcount(inputs[i]) == 0)
                    continue;
                if (i == 0) {
                    const int handled = zem_agent_data_proc_info_input_request_messages(
                        proc, inputs[0], output, args->request_queues, logger);
                    if (handled == KI_RESTART) {
                        KI_LOG(logger, EVENT, "Restarting ZEM agent");
                        free_queues();
                        args->reset_flag->store(1);
                        return KI_RESTART;
                    }
                    if (handled == KI_ERROR) {
                        KI_LOG(logger, PREV_LEVEL, "zem_agent_data_proc_info_input_request_messages");
                        // break leaves only the queue loop. The other local queues are handled on
                        // a later pass, and the thread goes on.
                        break;
                    }
                    // The batch of answers built in output is moved to the shared output queue,
                    // and the pipe is written.
                    if (shared_queue_insert_with_pipe(args->output_queue, output,
                                                      args->pipe_write_descriptor) != KI_SUCCESS) {
                        KI_LOG(logger, SYSTEM_ERROR, "Queue insertion failed");
                        break;
                    }
                } else if (zem_agent_data_proc_info_input_response_messages(proc, inputs[i], logger) ==
                           KI_ERROR) {
                    KI_LOG(logger, PREV_LEVEL, "zem_agent_data_proc_info_input_response_messages");
                    break;
                }
            }
        }
        const int step = zem_agent_data_proc_info_process_transactions(proc, args->output_queue,
                                                                       args->pipe_write_descriptor, logger);
        // Only an error or KI_EXITED ends the thread; every other result starts another pass.
        if (step == KI_ERROR || step == KI_EXITED) {
            KI_LOG(logger, SYSTEM_ERROR,
                   step == KI_ERROR ? "zem_agent_data_proc_info_process_transactions() failed"
                                    : "zem_agent_data_proc_info_process_transactions return KI_EXITED");
            free_queues();
            args->reset_flag->store(1);
            return step;
        }
    }
}
