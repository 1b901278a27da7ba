// The gateway's global object: what the worker threads share (stop and state flags, per-link
// and per-client flags, the shared queues, semaphores and pipes, every module object, the
// market configuration record and the clock offset). Built before the threads start and
// destroyed after they have ended.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/queue_plan.h"
#include "common/stop_drain.h"
#include "common/thread_table.h"
#include "ki_portable.h"
#include "shared_queue.h"
#include "zem_main/mkt_config.h"

struct logger_object_struct;

// Module objects; each module defines its own.
struct tcp_nw_info_struct;
struct th_nw_info_struct;
struct user_session_info_container_struct;
struct host_session_info_container_struct;
struct box_comm_info_container_struct;
struct user_link_info_struct;
struct interface_info_struct;
struct interface_nw_info_struct;
struct state_controller_info_struct;
struct request_data_proc_info_container_struct;
struct response_data_proc_info_container_struct;
class FixNwInfoClass;

constexpr int MKTCONFIG_FILE_PATH_SIZE = 260;
constexpr int FIX_CONFIG_FILE_PATH_SIZE = 1024;

// Upper bounds of configuration values kept in 16-bit fields.
constexpr int ZEM_MAX_TWS_CLIENTS_LIMIT = 16383;  // 2 x MAX_TWS_CLIENTS client slots fit a u16 index
constexpr int ZEM_NUMBER_OF_LINKS_LIMIT = 65535;
constexpr int ZEM_PORT_NUMBER_LIMIT = 65535;
constexpr int ZEM_FLOW_CONTROL_COUNT_LIMIT = 32767;

constexpr int16_t ZEM_INITIAL_BASE_BOX_RATE_CONTROL_COUNT = 100;

// Flags written by one thread and read by others without a lock are atomics of the field's width.
struct ki_global_struct {
    std::atomic<int16_t> reset_flag;           // 1: every worker thread ends
    std::atomic<int16_t> abnormal_state_flag;  // 1 while a shared queue is stalled
    int max_messages_per_receive_pass;         // 1
    uint16_t MAX_TWS_CLIENTS;
    std::atomic<int16_t> base_box_rate_control_count;
    std::atomic<int16_t> day_change_flag[ZEM_DAY_CHANGE_FLAG_COUNT];
    uint16_t NUMBER_OF_LINKS;
    int16_t FLOW_CONTROL_COUNT;
    std::atomic<int16_t> *allow_invitations_flag;   // one per link
    std::atomic<int16_t> *user_logoff_in_progress;  // 2 x MAX_TWS_CLIENTS: client slots, then FIX slots
    std::atomic<int16_t> *box_rate_control_count;   // one per link
    std::atomic<int16_t> *recovery_queue_overflow;  // one per link
    std::atomic<int16_t> *session_recovery_flag;    // one per link
    shared_queue_struct *array_of_shared_queues[ZEM_SHARED_QUEUE_COUNT];
    ki_sync_info_struct *array_of_shared_semaphores[ZEM_SHARED_SEMAPHORE_COUNT];
    tcp_nw_info_struct *tcp_nw_info_p;
    th_nw_info_struct *th_nw_info;
    user_session_info_container_struct *user_session_info_container_p;
    host_session_info_container_struct *host_session_container_p;
    box_comm_info_container_struct *box_com_info_container_p;
    user_link_info_struct *user_link_info;
    interface_info_struct *interface_info;
    interface_nw_info_struct *interface_nw_info_realtime;
    interface_nw_info_struct *interface_nw_info_interactive;
    state_controller_info_struct *state_controller_info;
    request_data_proc_info_container_struct *request_data_proc_info_container;
    response_data_proc_info_container_struct *response_data_proc_info_container;
    FixNwInfoClass *fix_nw_info;  // null unless FIX_CONFIG_FILE_PATH is configured
    mkt_config_info_struct *mkt_config_info;
    ki_pipe_struct *array_of_pipe[ZEM_PIPE_COUNT];
    int clock_offset_seconds;  // wall clock minus monotonic clock at creation
    int clock_offset_nanoseconds;

    // Read from the configuration for the console port servers.
    uint16_t INTERFACE_REALTIME_PORT_NUMBER;
    uint16_t INTERFACE_INTERACTIVE_PORT_NUMBER;
    // FIX settings file of the FIX front end; empty when FIX is not configured.
    char fix_config_file_path[FIX_CONFIG_FILE_PATH_SIZE];
    // How the threads on the way to the host link end at the stop.
    zem_stop_drain_struct stop_drain;
};

// Reads the gateway's keys from the configuration file, checks the market configuration file,
// makes the queues, semaphores, pipes, flag arrays and modules. Null after logging the failure.
ki_global_struct *ki_global_create(const char *config_path, logger_object_struct *main_logger,
                                   logger_object_struct *fix_logger);

// Frees everything the object holds, then the object; parts not built are skipped. Messages
// still in the shared queues are not freed here.
void ki_global_destroy(ki_global_struct *global, logger_object_struct *logger);
