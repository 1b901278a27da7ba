// Host session: per host link, the session sequence numbers between the box and the trading
// host. Numbers host-bound messages, checks the host's numbers, routes host messages by
// transcode (box messages to the box controller, the rest to response processing), builds heart
// beats, and drops traffic while the session fails, is being recovered or is being logged off.
// Owned by th_session_module_thread; nothing here is locked.
#pragma once

#include <atomic>
#include <cstdint>

struct box_comm_info_struct;
struct logger_object_struct;
struct message_struct;
struct queue_struct;
struct th_session_module_thread_args;

// The largest sequence number; the one after it is 1, in both directions.
constexpr int32_t HOST_SESSION_SEQUENCE_LIMIT = 2147400000;
constexpr int32_t HOST_SESSION_FIRST_SEQUENCE = 1;
// A host message numbered 0 is not checked (the gateway router numbers nothing).
constexpr int32_t HOST_SESSION_UNNUMBERED = 0;
constexpr int32_t HOST_RESPONSE_TIMEOUT_DEFAULT_MS = 190000;
// A host message is routed by its first two bytes, its big-endian transcode.
constexpr uint16_t HOST_MESSAGE_TRANSCODE_SIZE = 2;

// The current connection handle of a link as the box controller keeps it in its box records
// (read without a lock; the box controller writes it).
typedef int32_t (*host_session_connection_handle_reader)(const box_comm_info_struct *box_records,
                                                         uint16_t link_index);

struct host_session_info_struct {
    int32_t send_sequence_no;         // for the next host-bound message
    int32_t recv_sequence_no;         // expected next from the host
    int32_t host_last_received;       // last host sequence number accepted
    int16_t send_wrap_around_flag;    // 1 once send_sequence_no wrapped
    uint32_t discard_flag;            // 1 while the box logoff flush is between its two passes
    int16_t validation_failure_flag;  // KI_FORWARD_MESSAGE, or KI_DO_NOT_FORWARD after a host sequence gap
    int16_t relogon_status_flag;      // 1 from the session-recovery flush until the reset
};

struct host_session_info_container_struct {
    host_session_info_struct *host_session_info_array;  // one per link
    const box_comm_info_struct *box_comm_info_array;    // null: messages keep their own handle
    host_session_connection_handle_reader connection_handle_of;
    int32_t host_response_timeout;  // ms; acts only under session recovery, which is disabled
    int32_t number_of_links;
    std::atomic<int16_t> *recovery_queue_overflow;  // global per-link arrays; no invitations while set
    std::atomic<int16_t> *session_recovery_flag;
    std::atomic<int16_t> *base_box_rate_control_count;
};

// Reads HOST_RESPONSE_TIMEOUT and starts every link's session fresh. box_comm_info_array and
// connection_handle_of give each link's current connection handle (both may be null). Null
// after logging when memory runs out.
host_session_info_container_struct *host_session_info_container_create(
    const char *config_path, uint16_t number_of_links, const box_comm_info_struct *box_comm_info_array,
    host_session_connection_handle_reader connection_handle_of, std::atomic<int16_t> *recovery_queue_overflow,
    std::atomic<int16_t> *base_box_rate_control_count, std::atomic<int16_t> *session_recovery_flag,
    logger_object_struct *logger);
void host_session_info_container_destroy(host_session_info_container_struct *container);

// Both sequence numbers back to 1, every flag cleared, and the link's recovery_queue_overflow
// and session_recovery_flag 0. Done at DROP_HOST_SESSION and when the box logoff flush comes down.
void host_session_info_container_reset_session(host_session_info_container_struct *container,
                                               uint16_t link_index, int32_t th_nw_handle,
                                               logger_object_struct *logger);

// Stamps the link's send_sequence_no as the message's network sequence number and advances it.
int host_session_info_container_req_validate(host_session_info_container_struct *container,
                                             message_struct *message, logger_object_struct *logger);

// Checks the host's network sequence number of a message: 0 accepted (or unnumbered);
// KI_REJECTED with *reason 12007 at the first gap, after which the session has failed;
// KI_DO_NOT_FORWARD for everything the failed session receives afterwards.
int host_session_info_container_resp_validate(host_session_info_container_struct *container,
                                              message_struct *message, uint16_t *reason,
                                              logger_object_struct *logger);

// A new HEART_BEAT_MESSAGE (transcode 23506, unnumbered) for the notification's link and
// connection; null when no message can be made.
message_struct *host_session_info_container_generate_heart_beat_message(
    host_session_info_container_struct *container, const message_struct *notification,
    logger_object_struct *logger);

// Each drains its private input queue into the private output queues: 0 or KI_ERROR (a fault
// of the gateway or no memory; the thread then stops the gateway).
// Requests of request processing (queue 5) -> send_validator_queue.
int host_session_info_container_process_request_messages(host_session_info_container_struct *container,
                                                         queue_struct *send_validator_queue,
                                                         queue_struct *input_queue,
                                                         logger_object_struct *logger);
// The box controller's messages (queue 10) -> send_validator_queue.
int host_session_info_container_process_box_messages(host_session_info_container_struct *container,
                                                     queue_struct *send_validator_queue,
                                                     queue_struct *input_queue, logger_object_struct *logger);
// Host messages and flushes (queue 13) -> response processing, box controller notifications
// (HOST_VALIDATION_FAILURE), the send validator (session-recovery flush) or box messages.
int host_session_info_container_process_response_messages(host_session_info_container_struct *container,
                                                          queue_struct *response_queue,
                                                          queue_struct *notification_queue,
                                                          queue_struct *send_validator_queue,
                                                          queue_struct *input_queue, queue_struct *box_queue,
                                                          logger_object_struct *logger);
// Heart-beat requests of the host network thread (queue 18): each GENERATE_HEART_BEAT_MESSAGE
// becomes a heart beat for send_validator_queue.
int host_session_info_container_process_heart_beat_requests(host_session_info_container_struct *container,
                                                            queue_struct *send_validator_queue,
                                                            queue_struct *input_queue,
                                                            logger_object_struct *logger);

// The thread's private queues: its four inputs, its four outputs and a slice of the host's batch.
enum th_session_local_queue : int {
    TH_SESSION_FROM_HOST_NW = 0,   // queue 18
    TH_SESSION_FROM_REQUEST,       // queue 5
    TH_SESSION_FROM_BOX,           // queue 10
    TH_SESSION_FROM_HOST,          // queue 13
    TH_SESSION_TO_SEND_VALIDATOR,  // queue 8
    TH_SESSION_TO_RESPONSE,        // queue 6
    TH_SESSION_TO_BOX,             // queue 9
    TH_SESSION_TO_NOTIFICATION,    // queue 14
    TH_SESSION_SLICE,              // the part of the host's batch in hand
    TH_SESSION_LOCAL_QUEUE_COUNT,
};

// One pass of th_session_module_thread: KI_SUCCESS, KI_EXITED (stop flag) or KI_ERROR (the
// thread then raises the stop flag).
int th_session_module_pass(th_session_module_thread_args *args, queue_struct **local_queues);
