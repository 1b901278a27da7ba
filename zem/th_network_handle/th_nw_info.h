// The host-link object: every link's connection record, the connection control (connect bound
// to MACHINE_WAN_IP, disconnect, reset, network handles), the receive pass over all links and the
// two wake-up pipes, and the per-pass duties of the host network thread: flushing and pulling,
// invitation flags by send-queue length, heart beats after idle and connect time-outs.
#pragma once

#include <atomic>
#include <cstdint>

#include "th_network_handle/th_nw_handle.h"

struct logger_object_struct;
struct message_struct;
struct mkt_config_info_struct;
struct pollfd;
struct queue_struct;
struct shared_queue_struct;
struct user_link_info_struct;

constexpr uint32_t TH_NW_DEFAULT_HEART_BEAT_INTERVAL_MS = 30000;
constexpr int32_t TH_NW_LEASE_LINE_CONNECT_TIMEOUT_MS = 1000;
constexpr int32_t TH_NW_VSAT_CONNECT_TIMEOUT_MS = 2000;
constexpr int32_t TH_NW_DEFAULT_UPPER_THRESHOLD = 1;
constexpr int32_t TH_NW_DEFAULT_LOWER_THRESHOLD = 0;
constexpr uint16_t TH_NW_NO_RESUME_INDEX = 0xFFFF;
constexpr int TH_NW_WAKE_UP_PIPES = 2;

struct th_nw_info_struct {
    std::atomic<int16_t> *box_rate_control_count;  // per link, written by the box controller
    std::atomic<int16_t> *allow_invitations_flag;  // per link, written here, read by the client side
    th_nw_handle_struct *th_nw_handle_list;        // one record per link
    int highest_descriptor;                        // largest pipe or link descriptor so far (poll needs no bound)
    uint16_t nclients;                             // NUMBER_OF_LINKS
    int32_t next_handle;                           // next network handle to give out; from 1
    int32_t wrap_around_flag;                      // 1 once the handle numbers have wrapped
    uint16_t resume_index;                         // link after which the receive pass goes on
    uint32_t receive_counter;                      // numbers every received message
    uint32_t heart_beat_interval;                  // ms of send idleness before a heart beat
    int32_t connect_timeout;                       // ms a box sign-on connect may take
    int32_t box_logon_flag;                        // 1 while the current connect is for a box sign-on
    int32_t upper_threshold;                       // pending messages that stop a link's invitations
    int32_t lower_threshold;                       // pending messages that allow them again
    user_link_info_struct *user_link_info;
    mkt_config_info_struct *mkt_config_info;       // set by the global object after creation
    pollfd *wait_list;                             // the receive pass's wait: pipes, then link sockets
    uint16_t *wait_links;                          // link of each socket entry of wait_list
};

// Builds the object and reads CONNECTION_TYPE, HEART_BEAT_TIME_INTERVAL and the two
// TRIMMED_MESG_*_THRESHOLD keys (none fatal). Null after logging.
th_nw_info_struct *th_nw_info_create(const char *config_path, uint16_t number_of_links,
                                     std::atomic<int16_t> *box_rate_control_count,
                                     user_link_info_struct *user_link_info,
                                     std::atomic<int16_t> *allow_invitations_flag, int highest_descriptor,
                                     logger_object_struct *logger);
// Closes the open links in order (th_nw_handle_destroy), their untaken bytes logged to logger.
void th_nw_info_destroy(th_nw_info_struct *info, logger_object_struct *logger = nullptr);

// ---- Connection control

// Starts a non-blocking connect of link_index: to the router address for GATEWAY_REQUEST, to the
// learnt trading-host address for every other tag. 0 with *handle set; KI_CONNECTION_FAILED;
// KI_INCOMPLETE when the new socket could not be prepared; KI_ERROR when no socket can be made.
int th_nw_info_connect(th_nw_info_struct *info, uint16_t tag, uint16_t link_index, int32_t *handle,
                       logger_object_struct *logger);
// Makes the link's new socket non-blocking and no-delay and gives it a handle. 0 or KI_INCOMPLETE.
int th_nw_info_add_new_connection(th_nw_info_struct *info, uint16_t link_index, logger_object_struct *logger);
int th_nw_info_get_new_handle(th_nw_info_struct *info, int32_t *handle, logger_object_struct *logger);
// Closes the link's connection, if any, and resets the link. 0.
int th_nw_info_disconnect_link(th_nw_info_struct *info, uint16_t link_index, logger_object_struct *logger);
// Resets a link record (queued messages discarded, invitations off, box logon flag 0); the
// socket is not closed here. 0, or KI_INCOMPLETE for a link index beyond the last.
int th_nw_info_del_link(th_nw_info_struct *info, uint16_t link_index, logger_object_struct *logger);

// ---- Receiving

// 0 when the link is connected and readable; KI_EVENT when its connect has just completed;
// KI_CONNECTION_FAILED when its connect failed; KI_INCOMPLETE otherwise.
int th_nw_info_get_connection_status(th_nw_info_struct *info, uint16_t link_index, logger_object_struct *logger);
// One wait (timeout ms) over every link and the two pipes, then up to max_messages frames into
// receive_queue; lost connections become notifications. 0 when a message came, KI_INCOMPLETE, KI_ERROR.
int th_nw_info_recv_mesg(th_nw_info_struct *info, queue_struct *receive_queue, int max_messages,
                         queue_struct *notification_queue, int timeout, const int *pipe_read_descriptors,
                         logger_object_struct *logger);
// The receive pass, then everything on the input shared queues into the local input queues
// without waiting. KI_SUCCESS or KI_ERROR.
int th_nw_info_get_elements(th_nw_info_struct *info, int max_messages, shared_queue_struct **input_queues,
                            int input_count, int timeout, queue_struct *receive_queue,
                            queue_struct *notification_queue, queue_struct **local_input_queues,
                            const int *pipe_read_descriptors, logger_object_struct *logger);

// ---- Sending and the per-pass duties

// Queues a framed message on its link: KI_INCOMPLETE (accepted), KI_NOT_FOUND (its handle is not
// the link's current one; destroyed) or KI_ERROR.
int th_nw_info_send_mesg(th_nw_info_struct *info, message_struct *message, logger_object_struct *logger);
// Flushes every connected link; a link whose queue is empty gets one PULL_NOTIFICATION in
// pull_queue. A link whose batch broke off on the stream is closed with a notification. 0 or KI_ERROR.
int th_nw_info_send_pending(th_nw_info_struct *info, queue_struct *pull_queue, queue_struct *notification_queue,
                            logger_object_struct *logger);
// What is still on its way to the host on connected links, in frames: those queued or in a batch
// not yet written in full, and those written that the host's end has not yet acknowledged.
struct th_nw_on_the_way_struct {
    uint32_t unwritten;
    uint32_t untaken;
};
th_nw_on_the_way_struct th_nw_info_on_the_way(const th_nw_info_struct *info);
// Links whose connection is up.
uint16_t th_nw_info_connected_links(const th_nw_info_struct *info);
// Sets each connected link's allow_invitations_flag by its pending count and rate count; one
// byte "c" on the pipe each time a link's invitations are allowed again. 0.
int th_nw_info_check_queue_thresholds(th_nw_info_struct *info, int invitation_pipe_write_descriptor,
                                      logger_object_struct *logger);
// GENERATE_HEART_BEAT_MESSAGE for idle links, HOST_CONNECTION_LOST (12009) for box sign-on
// connects past the connect time-out. 0 or KI_ERROR.
int th_nw_info_process_links(th_nw_info_struct *info, queue_struct *heart_beat_queue,
                             queue_struct *notification_queue, logger_object_struct *logger);
