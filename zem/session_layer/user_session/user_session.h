// User session: one record per client slot (trader workstations in slots 0 .. MAX_TWS_CLIENTS - 1,
// FIX clients after them). Binds a slot to its connection, checks client sequence numbers, admits
// sign-ons, stamps every request with the session's trader id and link, delivers host responses
// to the user they belong to, watches logoff requests and status queries, and runs every logoff
// until the client side confirms it. Owned by user_session_thread; the console reads copies of the
// records, taken under records_lock, which the thread holds while it works on them.
#pragma once

#include <atomic>
#include <cstdint>

struct box_comm_info_container_struct;
struct interface_user_record_struct;
struct ki_sync_info_struct;
struct logger_object_struct;
struct message_struct;
struct mkt_config_info_struct;
struct queue_struct;
struct user_link_info_struct;
struct user_session_thread_args;

enum user_logon_status : int16_t {
    USER_LOGGED_OFF = 0,
    USER_LOGOFF_IN_PROGRESS = 1,
    USER_LOGGED_ON = 2,
    USER_LOGON_IN_PROGRESS = 3,
};

// User type of a record and message type of a message.
enum user_type_code : int16_t {
    USER_TYPE_TWS = 0,
    USER_TYPE_FIX = 1,
};

// Key kinds of user_session_info_container_get_index.
enum user_session_key_kind : int {
    USERID_KEY = 1,
    TWS_NW_HANDLE_KEY = 2,
};

constexpr int32_t USER_SESSION_REQUEST_TIMEOUT_MS = 20000;   // logoff request or status query unanswered
constexpr uint32_t USER_SESSION_BOX_LOGON_WINDOW_MS = 9999;  // sign-ons wait this long for a box logon
constexpr int32_t USER_SESSION_NO_HANDLE = -1;
constexpr int32_t USER_SESSION_NO_LOGIN_COUNT = -1;
constexpr uint16_t USER_SESSION_NO_LINK = 0xFFFF;

// Error codes of the sign-on answers the gateway makes itself.
constexpr int16_t SIGNON_ERROR_ALREADY_SIGNED_ON = 16004;
constexpr int16_t SIGNON_ERROR_INVALID_USER = 16042;
constexpr int16_t SIGNON_ERROR_TRY_AGAIN = 16123;

// One client slot. Ticks are ki_get_tick_count values; 0 means "not running".
struct user_session_info_struct {
    int32_t recv_sequence_no;  // last client sequence number accepted on the bound connection
    int32_t validation_flag;   // KI_FORWARD_MESSAGE, or KI_DO_NOT_FORWARD: discard the connection's messages
    int32_t user_id;           // 0 until a sign-on is admitted (or while one is checked)
    int16_t user_type;         // user_type_code
    int16_t logon_status;      // user_logon_status
    int32_t tws_nw_handle;     // connection bound to the slot, or -1
    uint32_t request_sent_timer;  // logoff request or status query outstanding since
    int32_t immediate_query;      // 1: query the host at the next timer pass
    int16_t status_query_flag;    // 1 while a status query is outstanding
    int16_t status_query_count;   // status queries sent in this logon
    uint16_t link_index;          // host link the user was admitted on, or 0xFFFF
    uint16_t logoff_reason;       // reason code of the user's final USER_LOGOFF_FLUSH
    int32_t signon_error;         // error code of an unsuccessful sign-on answer
    int32_t login_count;          // of the user's SYSTEM_INFORMATION_OUT, or -1
    int16_t final_flush_sent;     // 1 once the closing USER_LOGOFF_FLUSH or DROP_CLIENT has gone out
    int32_t dropped_tws_nw_handle;  // connection of the slot's last DROP_CLIENT, or -1: its frames
                                    // still on their way up must not bind the free slot
};

struct user_session_info_container_struct {
    std::atomic<int16_t> *user_logoff_in_progress;            // global, one per slot; no invitations while 1
    int32_t users;                                            // entries of valid_user_session_info_list
    uint16_t MAX_TWS_CLIENTS;                                 // first FIX slot
    uint16_t slots;                                           // 2 x MAX_TWS_CLIENTS
    int32_t request_timeout;                                  // ms
    box_comm_info_container_struct *box_comm_info_container;  // link state and user limit per link
    user_link_info_struct *user_link_info;
    user_session_info_struct *user_session_info_list;         // one per slot
    user_session_info_struct **valid_user_session_info_list;  // signed-on users in order of addition
    std::atomic<int16_t> *box_rate_control_count;             // global, one per link
    uint16_t *connected_users_count;                          // users added per link
    uint16_t number_of_links;
    mkt_config_info_struct *mkt_config_info;  // set by the global object after creation
    ki_sync_info_struct *records_lock;        // held while records change and while they are copied
    // Open-addressed index of the valid users: user id (0: empty) -> slot.
    int32_t *user_index_keys;
    uint16_t *user_index_slots;
    uint32_t user_index_mask;
    uint32_t (*tick)();  // null: ki_get_tick_count; tests set a fake clock
};

// ---- Records and container

// count free records, or null.
user_session_info_struct *user_session_info_create(int count);
void user_session_info_destroy(user_session_info_struct *records);

// Every slot free, no users. Null after logging.
user_session_info_container_struct *user_session_info_container_create(
    uint16_t max_tws_clients, user_link_info_struct *user_link_info,
    box_comm_info_container_struct *box_comm_info_container, std::atomic<int16_t> *box_rate_control_count,
    std::atomic<int16_t> *user_logoff_in_progress, uint16_t number_of_links, logger_object_struct *logger);
void user_session_info_container_destroy(user_session_info_container_struct *container);

// A copy of all 2 x MAX_TWS_CLIENTS records and their number in *count, or null when memory is
// short; free it with user_session_info_destroy. Safe while the user session thread runs.
user_session_info_struct *user_session_info_container_get_user_session_info_array(
    user_session_info_container_struct *container, int *count);
// For the console interface's listing source (context: the container): user id and logon status
// of each slot, in slot order, into users[0 .. capacity); the number filled, or -1.
int user_session_info_container_listing_user_records(void *context, interface_user_record_struct *users,
                                                     int capacity);

// 0 and *slot for a signed-on user with that user id (USERID_KEY) or a record bound to that
// network handle (TWS_NW_HANDLE_KEY); -1 when there is none or the key is invalid.
int user_session_info_container_get_index(user_session_info_container_struct *container, long key,
                                          int key_kind, int *slot, logger_object_struct *logger);

// Binding and client sequence check of a request: 0 forward, KI_DO_NOT_FORWARD discard,
// KI_REJECTED sequence error (the connection's later messages are then discarded).
int user_session_info_req_network_validate(user_session_info_struct *record, message_struct *message,
                                           logger_object_struct *logger);

// The slot freed: every field back to its free value, the user out of the valid list and the index.
int user_session_info_container_delete_user(user_session_info_container_struct *container, uint16_t slot);

// ---- Request side: each drains input into the private output queues; 0 or KI_ERROR.

// Requests and notifications of one client side (queue 1 or queue 20). client_side_queue is the
// batch for that side's send path (queue 2 or queue 21), fix_send_queue the one for queue 21.
int user_session_info_container_process_input_request_messages(
    user_session_info_container_struct *container, queue_struct *input_queue, queue_struct *request_queue,
    queue_struct *client_side_queue, queue_struct *fix_send_queue, logger_object_struct *logger);

// Logs off the slot the message names (message: the request or notification that caused it,
// reason code set); takes the message.
int user_session_info_container_initiate_user_logoff(user_session_info_container_struct *container,
                                                     message_struct *message, queue_struct *request_queue,
                                                     queue_struct *client_side_queue,
                                                     logger_object_struct *logger);

// ---- Response side and timers

// Host responses and the box logoff flush (queue 7). client_side_queues[user type]: 0 the batch
// for queue 2, 1 the one for queue 21.
int user_session_info_container_process_input_response_messages(
    user_session_info_container_struct *container, queue_struct *input_queue, queue_struct *request_queue,
    queue_struct *const *client_side_queues, queue_struct *console_queue, logger_object_struct *logger);

// Once per pass: logoff requests and status queries left unanswered too long.
int user_session_info_container_process_users(user_session_info_container_struct *container,
                                              queue_struct *request_queue,
                                              queue_struct *const *client_side_queues,
                                              queue_struct *console_queue, logger_object_struct *logger);

// ---- Messages the user session makes; null after "message_create failed".

// LOGOFF_TRANSCODE (2320) for the record's user and link.
message_struct *user_session_info_container_create_user_logoff_message(
    user_session_info_container_struct *container, const user_session_info_struct *record,
    logger_object_struct *logger);
// USER_QUERY_REQUEST (23002) carrying the record's request sent timer as its time stamp.
message_struct *user_session_info_container_create_user_query_message(
    user_session_info_container_struct *container, const user_session_info_struct *record,
    logger_object_struct *logger);
// USER_SIGNON_RESPONSE (2301) refusing request with error_code, in each market's layout.
message_struct *cm_user_signon_response_create(const message_struct *request, int16_t error_code,
                                               const mkt_config_info_struct *mkt_config_info,
                                               logger_object_struct *logger);
message_struct *cd_user_signon_response_create(const message_struct *request, int16_t error_code,
                                               const mkt_config_info_struct *mkt_config_info,
                                               logger_object_struct *logger);
message_struct *fo_user_signon_response_create(const message_struct *request, int16_t error_code,
                                               const mkt_config_info_struct *mkt_config_info,
                                               logger_object_struct *logger);

// ---- The thread

// Private queues of the thread: its three inputs, four outputs and a slice of its responses.
enum user_session_local_queue : int {
    USER_SESSION_FROM_CLIENT = 0,  // queue 1
    USER_SESSION_FROM_FIX,         // queue 20
    USER_SESSION_FROM_RESPONSE,    // queue 7
    USER_SESSION_TO_CLIENT_SEND,   // queue 2
    USER_SESSION_TO_FIX_SEND,      // queue 21
    USER_SESSION_TO_REQUEST,       // queue 4
    USER_SESSION_TO_INTERFACE,     // queue 19
    USER_SESSION_SLICE,            // the part of the batch of responses in hand
    USER_SESSION_LOCAL_QUEUE_COUNT,
};

// One pass of user_session_thread: KI_SUCCESS, KI_EXITED (stop flag) or KI_ERROR.
int user_session_pass(user_session_thread_args *args, queue_struct **local_queues);
