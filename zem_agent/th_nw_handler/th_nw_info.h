// The agent's link to the QUELM server, owned by the link thread. On the processing thread's
// INITIATE_HOST_CONNECTION it connects from each installed market's WAN address in turn; it frames
// and sends in batches what the processing thread gives it, receives and checks frames, reports
// connection set-up, loss and failure, closes the link on AGENT_LOGOFF_FLUSH, and switches the
// upload's flow control by the length of its send queue.
#pragma once

#include <sys/select.h>

#include <atomic>
#include <cstdint>

#include "ki_portable.h"
#include "shared_queue.h"
#include "th_nw_handler/th_nw_handle.h"
#include "th_nw_handler/user_link_info.h"
#include "zem_agent_processor/agent_protocol.h"

struct logger_object_struct;
struct message_struct;
struct queue_struct;

constexpr int DEFAULT_UPPER_THRESHOLD = 1;
constexpr int DEFAULT_LOWER_THRESHOLD = 0;
// Waits of the connection procedure: before each attempt (QUELM_CONNECT_DELAY_SECONDS) and after it.
constexpr int DEFAULT_CONNECT_DELAY_SECONDS = 120;
constexpr int CONNECT_CHECK_SECONDS = 5;
// Slice of those waits: a stop is seen within it.
constexpr int CONNECT_WAIT_SLICE_MS = 100;
constexpr int LINK_THREAD_PRIVATE_QUEUES = 6;

struct th_nw_info_struct {
    std::atomic<int16_t> *allow_invitations_flag;  // by link index
    th_nw_handle_struct *th_nw_handle_list;
    fd_set master_read, master_write, master_except;
    fd_set work_read, work_write, work_except;
    int max_fd;
    uint16_t nclients;
    int32_t next_nw_handle;
    uint16_t last_serviced_index;
    uint32_t receive_counter;
    int32_t upper_threshold;
    int32_t lower_threshold;
    user_link_info_struct *user_link_info;
    uint32_t crc_table[CRC32_TABLE_SIZE];
    ki_sync_info_struct *flow_control_semaphore;                        // set by main
    std::atomic<int16_t> *stop_statistics_flag[ANALYSED_MARKET_COUNT];  // CM, FO, CD
    int32_t connect_delay_seconds;
};

struct th_nw_handler_thread_args {
    th_nw_info_struct *th_nw_info;
    shared_queue_struct *input_queue;   // 15
    shared_queue_struct *output_queue;  // 0
    std::atomic<int16_t> *reset_flag;
    std::atomic<int16_t> *day_change_flag;
    int timeout;
    ki_sync_info_struct *semaphore;  // 0, posted with every insert into queue 0
    logger_object_struct *logger;
    int max_messages_per_pass;  // 0: one frame per pass
    int pipe_read_descriptor;   // pipe 0
};

th_nw_info_struct *th_nw_info_create(const char *config_path, int count,
                                     user_link_info_struct *user_link_info, int pipe_read_descriptor,
                                     std::atomic<int16_t> *allow_invitations_flag,
                                     logger_object_struct *logger);
// Closes the sockets and frees the records with their queued messages (not the link table).
void th_nw_info_destroy(th_nw_info_struct *info);

int th_nw_info_connect(th_nw_info_struct *info, int index, int32_t *nw_handle, int link_record,
                       logger_object_struct *logger);
int th_nw_info_add_new_connection(th_nw_info_struct *info, int index, logger_object_struct *logger);
int th_nw_info_get_new_handle(th_nw_info_struct *info, int32_t *nw_handle, logger_object_struct *logger);
int th_nw_info_get_connection_status(th_nw_info_struct *info, int index, logger_object_struct *logger);
int th_nw_info_init_recv_list(th_nw_info_struct *info, int wait_ms, int pipe_read_descriptor,
                              logger_object_struct *logger);
int th_nw_info_recv_mesg(th_nw_info_struct *info, queue_struct *received, int limit,
                         queue_struct *notifications, int wait_ms, int pipe_read_descriptor,
                         logger_object_struct *logger);
int th_nw_info_get_elements(th_nw_info_struct *info, int limit, shared_queue_struct *input_queue, int wait_ms,
                            queue_struct *received, queue_struct *notifications, queue_struct *input_batch,
                            int pipe_read_descriptor, logger_object_struct *logger);
int th_nw_info_send_mesg(th_nw_info_struct *info, message_struct *message, logger_object_struct *logger);
int th_nw_info_send_pending(th_nw_info_struct *info, logger_object_struct *logger);
int th_nw_info_check_queue_thresholds(th_nw_info_struct *info, logger_object_struct *logger);
int th_nw_info_disconnect_link(th_nw_info_struct *info, int index, logger_object_struct *logger);
int th_nw_info_del_link(th_nw_info_struct *info, int index, logger_object_struct *logger);

// The connection procedure for an INITIATE_HOST_CONNECTION order (message owned by it from here).
// KI_SUCCESS, KI_EXITED when reset_flag rose during a wait, or KI_ERROR.
int th_nw_info_initiate_connection(th_nw_info_struct *info, message_struct *message,
                                   shared_queue_struct *output_queue, ki_sync_info_struct *semaphore,
                                   std::atomic<int16_t> *reset_flag, logger_object_struct *logger);
// One pass of the link thread: KI_SUCCESS, KI_EXITED or KI_ERROR.
int th_nw_handler_do_work(th_nw_handler_thread_args *args, queue_struct **queues);

int th_nw_handler_thread(void *argument);
