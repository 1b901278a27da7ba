// The client port: the listening socket and its configuration, connections waiting for the box
// controller's answer, the records of admitted clients with their network handles and links,
// invitation flow control, and the per-pass network work of the client network thread (one wait
// over the listening socket, the wake-up pipes and every client; accept; receive; flush).
#pragma once

#include <atomic>
#include <cstdint>

#include "tws_network_handle/tcp_nw_handle.h"

struct logger_object_struct;
struct message_struct;
struct mkt_config_info_struct;
struct pollfd;
struct queue_struct;
struct shared_queue_struct;

constexpr int TCP_NW_IP_ADDRESS_SIZE = 16;
constexpr int TCP_NW_LISTEN_BACKLOG = 5;
constexpr int32_t TCP_NW_DEFAULT_FLOW_CONTROL_COUNT = 1;
constexpr int32_t TCP_NW_DEFAULT_MAX_PENDING = 50000;
constexpr uint16_t TCP_NW_NO_RESUME_INDEX = 0xFFFF;
constexpr int TCP_NW_WAKE_UP_PIPES = 2;  // pipe 1 (queue 3), pipe 3 (invitations allowed again)
// The wait list: the listening socket, the two pipes, then one entry per admitted client.
constexpr int TCP_NW_WAIT_LISTENER = 0;
constexpr int TCP_NW_WAIT_FIRST_PIPE = 1;
constexpr int TCP_NW_WAIT_FIRST_CLIENT = TCP_NW_WAIT_FIRST_PIPE + TCP_NW_WAKE_UP_PIPES;

struct tcp_nw_info_struct {
    char MACHINE_LAN_IP[TCP_NW_IP_ADDRESS_SIZE];
    uint16_t port;                                    // PORT_NUMBER
    int listening_socket;
    pollfd *wait_list;                                // the receive pass's wait
    int highest_descriptor;                           // largest descriptor seen; informational
    int *waiting_sockets;                             // accepted, not yet admitted, oldest first
    uint16_t waiting_count;
    tcp_nw_handle_struct *tcp_nw_handle_list;         // MAX_TWS_CLIENTS records; tws index = position
    tcp_nw_handle_struct **valid_client_list;         // records in use, in order of admission
    uint16_t count;                                   // records in use
    uint16_t MAX_TWS_CLIENTS;
    int32_t next_handle;                              // next network handle; 1 at start
    int32_t wrap_around_flag;                         // 1 once the handle numbers have wrapped
    int32_t total_pending;                            // sum of the records' pending counts
    int32_t MAX_CLIENT_PENDING_MESG_COUNT;
    uint16_t resume_index;                            // receive pass position; 0xFFFF at start
    int32_t FLOW_CONTROL_COUNT;
    uint32_t receive_counter;                         // numbers every received frame
    message_struct *invitation_template;              // first admission frame, tag INVITATION_MESSAGE
    std::atomic<int16_t> *recovery_queue_overflow;    // per link, written by the host session
    std::atomic<int16_t> *allow_invitations_flag;     // per link, written by the host network thread
    std::atomic<int16_t> *user_logoff_in_progress;    // per client slot, written by the user session
    std::atomic<int16_t> *session_recovery_flag;      // per link, written by the host session
    std::atomic<int16_t> *abnormal_state_flag;        // written by the queue watchdog
    int16_t invitation_pending;                       // 1 while some client may be owed an invitation
    int16_t listener_ready;                           // 1: the last wait found a connection to accept
    int16_t reading;                                  // 0 after the stop: no accepting, no receiving
    mkt_config_info_struct *mkt_config_info;          // set by the global object after creation
};

// Reads the configuration, creates the records and lists, and starts listening. Null after
// logging; the flag arrays stay the caller's.
tcp_nw_info_struct *tcp_nw_info_create(const char *config_path, uint16_t max_tws_clients,
                                       std::atomic<int16_t> *allow_invitations_flag,
                                       std::atomic<int16_t> *recovery_queue_overflow,
                                       std::atomic<int16_t> *abnormal_state_flag,
                                       std::atomic<int16_t> *user_logoff_in_progress,
                                       std::atomic<int16_t> *session_recovery_flag, int highest_pipe_descriptor,
                                       uint16_t market_type, logger_object_struct *logger);
// Closes every socket, destroys the records with their messages and the template (null allowed).
void tcp_nw_info_destroy(tcp_nw_info_struct *info, logger_object_struct *logger);

// MACHINE_LAN_IP, PORT_NUMBER (default by market type), FLOW_CONTROL_COUNT and
// MAX_CLIENT_PENDING_MESG_COUNT. KI_ERROR for a market type without a client port.
int tcp_nw_info_read_configuration(tcp_nw_info_struct *info, const char *config_path, uint16_t market_type,
                                   logger_object_struct *logger);
// Opens the non-blocking, address-reusing listening socket. KI_SUCCESS or KI_ERROR.
int tcp_nw_info_start(tcp_nw_info_struct *info, logger_object_struct *logger);

// ---- Clients

int tcp_nw_info_get_new_handle(tcp_nw_info_struct *info, int32_t *handle, logger_object_struct *logger);
// Admits one accepted socket into the first free record. KI_SUCCESS, or KI_INCOMPLETE with the
// socket closed.
int tcp_nw_info_add_new_client(tcp_nw_info_struct *info, int socket, int32_t *handle, uint16_t *tws_index,
                               logger_object_struct *logger);
// Discards the record's queued and in-flight messages, frees it and drops it from the valid list.
void tcp_nw_info_del_client(tcp_nw_info_struct *info, uint16_t tws_index, logger_object_struct *logger);
// Takes the socket of a record out of service (the record stays until deleted).
void tcp_nw_info_close_client_socket(tcp_nw_info_struct *info, tcp_nw_handle_struct *record);

// ACCEPT_INCOMING_CLIENTS admits every waiting connection, queueing a copy of the admission frame
// (message) for each; CLOSE_INCOMING_CLIENTS closes them all. Takes the message. KI_SUCCESS or
// KI_ERROR.
int tcp_nw_info_process_incoming_clients(tcp_nw_info_struct *info, int operation, message_struct *message,
                                         logger_object_struct *logger);
// Queues a message for the client it names (nothing is sent here). Takes the message:
// KI_INCOMPLETE (queued, or discarded for an unknown client) or KI_ERROR.
int tcp_nw_info_send_mesg(tcp_nw_info_struct *info, message_struct *message, logger_object_struct *logger);
// Queues an invitation for each client that is owed one and whose link allows it. KI_SUCCESS or
// KI_ERROR.
int tcp_nw_info_send_pending_invitations(tcp_nw_info_struct *info, logger_object_struct *logger);
// USER_LOGOFF_FLUSH or DROP_CLIENT: one non-blocking flush of what is queued for the client, then
// its connection is closed and its record deleted. KI_SUCCESS, KI_INCOMPLETE (no such client:
// nothing done) or KI_ERROR. Journal requests met by the flush go to journal_queue.
int tcp_nw_info_disconnect_client(tcp_nw_info_struct *info, const message_struct *message,
                                  queue_struct *journal_queue, logger_object_struct *logger);
// UPDATE_LINK_INDEX: KI_SUCCESS, KI_INCOMPLETE (no such client) or KI_NOT_FOUND (invalid link).
int tcp_nw_info_update_index(tcp_nw_info_struct *info, const message_struct *message, uint16_t number_of_links,
                             logger_object_struct *logger);

// ---- The network work of one pass

// One wait of at most timeout ms over the listening socket, the pipes and every client socket;
// each ready pipe is emptied and *ready gets the number of ready client sockets. KI_SUCCESS,
// KI_INCOMPLETE after an interrupted wait, KI_ERROR.
int tcp_nw_info_init_recv_list(tcp_nw_info_struct *info, int timeout, const int *pipe_descriptors, int *ready,
                               logger_object_struct *logger);
// Takes at most max_per_pass complete frames into message_queue, starting after the client served
// last; waits (tcp_nw_info_init_recv_list) only once every ready client has been visited.
// Disconnects go to notification_queue as CLIENT_DISCONNECTED. KI_SUCCESS when a frame was taken,
// KI_INCOMPLETE, KI_ERROR.
int tcp_nw_info_recv_mesg(tcp_nw_info_struct *info, queue_struct *message_queue, int max_per_pass,
                          queue_struct *notification_queue, int timeout, const int *pipe_descriptors,
                          logger_object_struct *logger);
// Accepts one connection when the last wait found one; *waiting_count gets the number of waiting
// connections whenever it accepted, refused or found none after all (else it is left alone).
// KI_SUCCESS (accepted, waiting), KI_REJECTED (closed at the connection maximum), KI_INCOMPLETE,
// KI_ERROR.
int tcp_nw_info_get_client(tcp_nw_info_struct *info, int *waiting_count, logger_object_struct *logger);
// One network step: accept check, receive pass, then everything in input_shared_queue moved to
// input_queue. KI_SUCCESS or KI_ERROR.
int tcp_nw_info_get_elements(tcp_nw_info_struct *info, int max_per_pass, shared_queue_struct *input_shared_queue,
                             int timeout, queue_struct *message_queue, queue_struct *notification_queue,
                             int *waiting_count, int *rejected_count, queue_struct *input_queue,
                             const int *pipe_descriptors, logger_object_struct *logger);
// Flushes every client with pending messages; a client over MAX_CLIENT_PENDING_MESG_COUNT, or
// whose send failed after part of a batch went out, is disconnected (CLIENT_DISCONNECTED to
// notification_queue). KI_SUCCESS (nothing pending), KI_INCOMPLETE (still pending), KI_ERROR.
int tcp_nw_info_send_pending(tcp_nw_info_struct *info, queue_struct *notification_queue, queue_struct *journal_queue,
                             logger_object_struct *logger);
// Messages not yet written in full to their clients: the pending queues and what remains of the
// batches, a frame only partly written among them (its client cannot use what it got of it).
uint32_t tcp_nw_info_unsent(const tcp_nw_info_struct *info);
