// Box controller: the gateway's own logon to the trading host as one "box". Its thread takes
// every connection, validation and time-out notification of both network sides (queue 14) and
// the box messages that the host session routes to it (queue 9). A box logon starts only when a
// client connects: gateway-router request, box sign-on on the learnt host address, box
// parameters; waiting clients are then admitted or refused. It keeps each link's send budget
// (box_rate_control_count), sends rate-control heart beats while the host allows 0, logs the
// box off on failure with the box logoff flush, and reports every box event to the console.
// One thread owns the container; other threads read the atomics of the link records.
#pragma once

#include <atomic>
#include <cstdint>

#include "controller_module/box_messages.h"

struct logger_object_struct;
struct message_struct;
struct queue_struct;
struct user_link_info_struct;
struct mkt_config_info_struct;
struct box_comm_thread_args;

constexpr int BOX_BROKER_ID_SIZE = BOX_BROKER_ID_WIRE_SIZE + 1;  // BROKER_ID and its NUL
constexpr int32_t BOX_REPLY_TIMEOUT_MS = 10000;                  // the whole logon must end within it
constexpr int32_t BOX_RATE_CONTROL_HEART_BEAT_DEFAULT_MS = 30000;
constexpr int16_t BOX_RATE_CONTROL_FULL_PERCENT = 100;
constexpr int16_t BOX_NO_EXPECTED_TRANSCODE = -1;
constexpr int32_t BOX_NO_CONNECTION = -1;
constexpr int32_t BOX_RELOGON_REFUSED_EXTRA_INFO =
    15000;  // extra info of a logon ended by a relogon response

enum box_status_code : int16_t {
    BOX_STATUS_LOGGED_OFF = 0,
    BOX_STATUS_LOGOFF_IN_PROGRESS = 1,
    BOX_STATUS_LOGGED_ON = 2,
    BOX_STATUS_LOGON_IN_PROGRESS = 3,
};

enum box_session_status_code : int16_t {
    BOX_SESSION_INACTIVE = 0,
    BOX_SESSION_CLEANUP_IN_PROGRESS = 1,
    BOX_SESSION_RECOVERY_IN_PROGRESS = 2,
    BOX_SESSION_ESTABLISHED = 3,
};

// The box on one host link. Ticks are ki_get_tick_count values; 0 means "not running".
// The atomics are read by other threads without a lock: the host session reads th_nw_handle,
// the user session link_active_flag, link_inactivity_timer and max_users_per_box, the console
// interface box_status.
struct box_comm_info_struct {
    int16_t link_valid;                           // 1 when the link table knows the link
    std::atomic<int16_t> link_active_flag;        // 1 while the box is logged on
    std::atomic<int16_t> box_status;              // box_status_code
    int16_t session_status;                       // box_session_status_code
    std::atomic<int32_t> th_nw_handle;            // host network handle of the current connection, or -1
    uint32_t request_sent_timer;                  // from the logon's first connection
    uint32_t recovery_start_tick;                 // when the last session-recovery flush came back
    std::atomic<uint32_t> link_inactivity_timer;  // from the start of a logon until the box is logged on
    uint16_t reason_code;                         // of the last logoff or failure
    int32_t extra_info;                           // host error code going with 12001 and 12002
    int16_t session_recovery_enabled;             // always 0
    uint32_t rate_control_heart_beat_timer;       // running while the rate-control percentage is 0
    int16_t rate_control_per;                     // percentage of the base rate granted by the host
    int16_t next_expected_transcode;              // 2401, 23001, 23007, or -1 when logged on
    std::atomic<int16_t> max_users_per_box;
    uint16_t connection_attempts;  // 1 from the start of a logon
};

struct box_comm_info_container_struct {
    int16_t box_id;                                     // BOX_ID
    char broker_id[BOX_BROKER_ID_SIZE];                 // BROKER_ID, NUL padded
    int32_t box_version;                                // of the market configuration file
    std::atomic<int16_t> *base_box_rate_control_count;  // global; 100 until the box parameters come
    std::atomic<int16_t> *box_rate_control_count;       // global, one per link
    int32_t incoming_client_response_pending;           // 1 while a logon started by a client runs
    int32_t incoming_fix_client_response_pending;       // a FIX client awaits the answer
    int32_t incoming_tws_client_response_pending;       // a trader workstation awaits the answer
    int32_t number_of_links;
    int32_t reply_timeout;                      // ms
    box_comm_info_struct *box_comm_info_array;  // one per link
    user_link_info_struct *user_link_info;
    int32_t rate_control_heart_beat_interval;  // ms
    int32_t max_clients;                       // MAX_TWS_CLIENTS
    mkt_config_info_struct *mkt_config_info;
    uint8_t sign_on_value[BOX_SIGN_ON_VALUE_SIZE];  // from the last successful router answer
    uint32_t (*tick)();                             // null: ki_get_tick_count; tests set a fake
};

// Where the processing functions put what they produce, by destination queue.
struct box_comm_outputs_struct {
    queue_struct *host_session;  // queue 10
    queue_struct *host_nw;       // queue 16
    queue_struct *client_send;   // queue 15
    queue_struct *fix_send;      // queue 22
    queue_struct *interface;     // queue 19
};

// Reads BROKER_ID, BOX_ID and RATE_CONTROL_HEART_BEAT_TIME_INTERVAL, asks the link table which
// links are valid and starts every link logged off with a rate count of 0. Null after logging.
box_comm_info_container_struct *box_comm_info_container_create(
    const char *config_path, uint16_t number_of_links, std::atomic<int16_t> *box_rate_control_count,
    user_link_info_struct *user_link_info, std::atomic<int16_t> *base_box_rate_control_count,
    uint16_t max_clients, int32_t box_version, logger_object_struct *logger);
void box_comm_info_container_destroy(box_comm_info_container_struct *container, logger_object_struct *logger);

// The current connection handle of a link, for the host session (its connection handle reader).
int32_t box_comm_info_connection_handle(const box_comm_info_struct *box_records, uint16_t link_index);

// For the console interface's listing source (context: the container).
int16_t box_comm_info_container_listing_box_id(void *context);
int box_comm_info_container_listing_box_statuses(void *context, int16_t *statuses, int capacity);

// ---- Box operations on one link; KI_SUCCESS, or KI_ERROR when a message cannot be made or queued.

// The box is logged on: session established, link active; VESK event 12010 to interface_queue.
int box_comm_info_container_logon_box(box_comm_info_container_struct *container, uint16_t link,
                                      queue_struct *interface_queue, logger_object_struct *logger);
// Ends a logon at once: DROP_HOST_SESSION with the reason to host_session_queue, box logged off.
int box_comm_info_container_logoff_box(box_comm_info_container_struct *container, uint16_t link,
                                       int32_t th_nw_handle, uint16_t reason,
                                       queue_struct *host_session_queue, logger_object_struct *logger);
// Starts the box logoff flush of a logged-on box: INITIATE_BOX_LOGOFF_FLUSH to host_nw_queue.
int box_comm_info_container_initiate_box_logoff(box_comm_info_container_struct *container, uint16_t link,
                                                uint16_t reason, queue_struct *host_nw_queue,
                                                logger_object_struct *logger);
// Session recovery is disabled: the box logoff flush starts with the link's stored reason.
int box_comm_info_container_initiate_box_relogon_attempt(box_comm_info_container_struct *container,
                                                         uint16_t link, queue_struct *host_nw_queue,
                                                         logger_object_struct *logger);

// ---- Messages the box sends; null when no message can be made.

// GR_REQUEST for the router (tag GATEWAY_REQUEST, weight 0, handle -1); next expected 2401.
message_struct *box_comm_info_container_create_gr_request_message(box_comm_info_container_struct *container,
                                                                  uint16_t link,
                                                                  logger_object_struct *logger);
// BOX_SIGN_ON_REQUEST (tag BOX_LOGON_REQUEST, weight 1, handle -1); next expected 23001.
message_struct *box_comm_info_container_create_box_logon_message(box_comm_info_container_struct *container,
                                                                 uint16_t link, logger_object_struct *logger);
// RATE_CONTROL_HEART_BEAT (tag NORMAL_MESSAGE, weight 1, handle -1).
message_struct *box_comm_info_container_create_rate_control_heart_beat(
    box_comm_info_container_struct *container, uint16_t link, logger_object_struct *logger);

// ---- Processing; each drains its input queue: KI_SUCCESS or KI_ERROR (the gateway stops).

// Notifications of queue 14.
int box_comm_info_container_process_notifications(box_comm_info_container_struct *container,
                                                  queue_struct *notifications,
                                                  const box_comm_outputs_struct *out,
                                                  logger_object_struct *logger);
// Box messages of queue 9.
int box_comm_info_container_process_th_session_messages(box_comm_info_container_struct *container,
                                                        queue_struct *box_messages,
                                                        const box_comm_outputs_struct *out,
                                                        logger_object_struct *logger);
// Once per pass: the reply time-out, rate-control heart beats and the answer to waiting clients.
int box_comm_info_container_process_box(box_comm_info_container_struct *container,
                                        const box_comm_outputs_struct *out, logger_object_struct *logger);

// ---- The thread

// Private queues of the thread: its two inputs and five outputs.
enum box_comm_local_queue : int {
    BOX_COMM_FROM_NOTIFICATIONS = 0,  // queue 14
    BOX_COMM_FROM_TH_SESSION,         // queue 9
    BOX_COMM_TO_HOST_SESSION,         // queue 10
    BOX_COMM_TO_HOST_NW,              // queue 16
    BOX_COMM_TO_CLIENT_SEND,          // queue 15
    BOX_COMM_TO_FIX_SEND,             // queue 22
    BOX_COMM_TO_INTERFACE,            // queue 19
    BOX_COMM_LOCAL_QUEUE_COUNT,
};

// One pass of box_comm_thread: KI_SUCCESS, KI_EXITED (stop flag) or KI_ERROR.
int box_comm_pass(box_comm_thread_args *args, queue_struct **local_queues);
