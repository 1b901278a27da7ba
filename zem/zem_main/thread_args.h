// The argument records of the gateway's fourteen worker threads and the thread routines.
// main builds one record per thread from the global object, owns it and frees it after the
// threads have ended. Every routine returns KI_EXITED when it sees reset_flag, KI_ERROR after
// a failure it cannot handle (having set reset_flag), or KI_RESTART / KI_TERMINATE (console).
#pragma once

#include <atomic>
#include <cstdint>

#include "common/stop_drain.h"
#include "ki_portable.h"
#include "shared_queue.h"
#include "zem_main/ki_global.h"
#include "zem_main/mkt_config.h"

struct logger_object_struct;

// Time-out that main passes to every thread for its waits, in milliseconds.
constexpr int ZEM_THREAD_WAIT_TIMEOUT = 100;

// Thread 0, client network.
struct tws_nw_handler_thread_args {
    tcp_nw_info_struct *tcp_nw_info;
    shared_queue_struct *input_queue;         // 3
    shared_queue_struct *output_queue;        // 0
    shared_queue_struct *box_comm_queue;      // 14
    shared_queue_struct *interface_queue;     // 19
    int timeout;
    int max_messages_per_receive_pass;
    uint16_t NUMBER_OF_LINKS;
    std::atomic<int16_t> *reset_flag;
    std::atomic<int16_t> *day_change_flag;
    ki_sync_info_struct *box_comm_semaphore;  // 2
    int send_pipe_read_descriptor;            // pipe 1
    int invitation_pipe_read_descriptor;      // pipe 3
    logger_object_struct *logger;
    zem_drain_stage_struct drain_stage;  // how it ends at the stop
};

// Thread 1, client receive validator.
struct tws_recv_validate_thread_args {
    int timeout;
    std::atomic<int16_t> *reset_flag;
    shared_queue_struct *input_queue;              // 0
    shared_queue_struct *output_queue;             // 1
    std::atomic<int16_t> *day_change_flag;
    ki_sync_info_struct *user_session_semaphore;   // 0
    logger_object_struct *logger;
    mkt_config_info_struct *mkt_config_info;
    zem_drain_stage_struct drain_stage;  // how it ends at the stop
};

// Thread 2, client send validator.
struct tws_send_validate_thread_args {
    int timeout;
    int16_t FLOW_CONTROL_COUNT;
    std::atomic<int16_t> *reset_flag;
    shared_queue_struct *user_session_queue;  // 2
    shared_queue_struct *box_comm_queue;      // 15
    shared_queue_struct *output_queue;        // 3
    std::atomic<int16_t> *day_change_flag;
    ki_sync_info_struct *semaphore;           // 5, its own wake-up
    int send_pipe_write_descriptor;           // pipe 1
    logger_object_struct *logger;
    mkt_config_info_struct *mkt_config_info;
    zem_drain_stage_struct drain_stage;  // how it ends at the stop
};

// Thread 3, user session.
struct user_session_thread_args {
    user_session_info_container_struct *container;
    shared_queue_struct *fix_request_queue;       // 20
    shared_queue_struct *fix_send_queue;          // 21
    shared_queue_struct *client_request_queue;    // 1
    shared_queue_struct *response_queue;          // 7
    shared_queue_struct *client_send_queue;       // 2
    shared_queue_struct *request_processing_queue;  // 4
    shared_queue_struct *interface_queue;         // 19
    int timeout;
    std::atomic<int16_t> *reset_flag;
    std::atomic<int16_t> *day_change_flag;
    ki_sync_info_struct *semaphore;                       // 0, its own wake-up
    ki_sync_info_struct *request_processing_semaphore;    // 3
    ki_sync_info_struct *fix_send_semaphore;              // 4
    ki_sync_info_struct *client_send_validator_semaphore;  // 5
    logger_object_struct *logger;
    zem_drain_stage_struct drain_stage;  // how it ends at the stop
};

// Thread 4, request processing.
struct request_data_processing_thread_args {
    shared_queue_struct *request_queue;       // 4
    shared_queue_struct *output_queue;        // 5
    shared_queue_struct *notification_queue;  // 17
    request_data_proc_info_container_struct *container;
    int timeout;
    std::atomic<int16_t> *reset_flag;
    std::atomic<int16_t> *day_change_flag;
    ki_sync_info_struct *semaphore;           // 3, its own wake-up
    ki_sync_info_struct *output_semaphore;    // 1
    logger_object_struct *logger;
    zem_drain_stage_struct drain_stage;  // how it ends at the stop
};

// Thread 5, host session.
struct th_session_module_thread_args {
    shared_queue_struct *request_queue;            // 5
    shared_queue_struct *host_response_queue;      // 13
    shared_queue_struct *heart_beat_queue;         // 18
    shared_queue_struct *send_validator_queue;     // 8
    shared_queue_struct *box_request_queue;        // 10
    shared_queue_struct *box_response_queue;       // 9
    shared_queue_struct *response_queue;           // 6
    shared_queue_struct *notification_queue;       // 14
    int timeout;
    host_session_info_container_struct *container;
    std::atomic<int16_t> *reset_flag;
    std::atomic<int16_t> *day_change_flag;
    ki_sync_info_struct *semaphore;                // 1, its own wake-up
    ki_sync_info_struct *box_response_semaphore;   // 2, for queue 9
    ki_sync_info_struct *notification_semaphore;   // 2, for queue 14
    logger_object_struct *logger;
    zem_drain_stage_struct drain_stage;  // how it ends at the stop
};

// Thread 6, response processing.
struct response_data_processing_thread_args {
    shared_queue_struct *input_queue;    // 6
    shared_queue_struct *output_queue;   // 7
    response_data_proc_info_container_struct *container;
    int timeout;
    std::atomic<int16_t> *reset_flag;
    std::atomic<int16_t> *day_change_flag;
    ki_sync_info_struct *output_semaphore;  // 0
    logger_object_struct *logger;
    zem_drain_stage_struct drain_stage;  // how it ends at the stop
};

// Thread 7, host send validator.
struct th_send_validator_thread_args {
    std::atomic<int16_t> *reset_flag;
    int timeout;
    shared_queue_struct *input_queue;    // 8
    shared_queue_struct *output_queue;   // 11
    std::atomic<int16_t> *day_change_flag;
    int send_pipe_write_descriptor;      // pipe 0
    logger_object_struct *logger;
    zem_drain_stage_struct drain_stage;  // how it ends at the stop
};

// Thread 8, host receive validator.
struct th_receive_validator_thread_args {
    std::atomic<int16_t> *reset_flag;
    int timeout;
    shared_queue_struct *input_queue;         // 12
    shared_queue_struct *output_queue;        // 13
    shared_queue_struct *notification_queue;  // 14
    std::atomic<int16_t> *day_change_flag;
    ki_sync_info_struct *host_session_semaphore;  // 1
    ki_sync_info_struct *box_comm_semaphore;      // 2
    logger_object_struct *logger;
    zem_drain_stage_struct drain_stage;  // how it ends at the stop
};

// Thread 9, host network.
struct th_nw_handler_thread_args {
    th_nw_info_struct *th_nw_info;
    shared_queue_struct *control_queue;        // 16
    shared_queue_struct *send_queue;           // 11
    shared_queue_struct *receive_queue;        // 12
    shared_queue_struct *box_comm_queue;       // 14
    shared_queue_struct *heart_beat_queue;     // 18
    shared_queue_struct *pull_queue;           // 17
    shared_queue_struct *interface_queue;      // 19
    std::atomic<int16_t> *reset_flag;
    std::atomic<int16_t> *day_change_flag;
    int timeout;
    ki_sync_info_struct *host_session_semaphore;        // 1
    ki_sync_info_struct *box_comm_semaphore;            // 2
    ki_sync_info_struct *request_processing_semaphore;  // 3
    logger_object_struct *logger;
    int max_messages_per_receive_pass;
    int send_pipe_read_descriptor;             // pipe 0
    int control_pipe_read_descriptor;          // pipe 2
    int invitation_pipe_write_descriptor;      // pipe 3
    zem_drain_stage_struct drain_stage;  // how it ends at the stop
};

// Thread 10, box controller.
struct box_comm_thread_args {
    box_comm_info_container_struct *container;
    shared_queue_struct *box_message_queue;    // 9
    shared_queue_struct *notification_queue;   // 14
    shared_queue_struct *host_session_queue;   // 10
    shared_queue_struct *client_send_queue;    // 15
    shared_queue_struct *fix_send_queue;       // 22
    shared_queue_struct *host_nw_queue;        // 16
    shared_queue_struct *interface_queue;      // 19
    int timeout;
    std::atomic<int16_t> *day_change_flag;
    std::atomic<int16_t> *reset_flag;
    ki_sync_info_struct *semaphore;                        // 2, its own wake-up
    ki_sync_info_struct *host_session_semaphore;           // 1
    ki_sync_info_struct *fix_send_semaphore;               // 4
    ki_sync_info_struct *client_send_validator_semaphore;  // 5
    int host_nw_pipe_write_descriptor;                     // pipe 2
    logger_object_struct *logger;
};

// Thread 11, queue watchdog.
struct state_controller_thread_args {
    state_controller_info_struct *state_controller_info;
    shared_queue_struct *interface_queue;  // 19
    int timeout;
    ki_global_struct *global;              // its reset_flag
    std::atomic<int16_t> *day_change_flag;
    logger_object_struct *logger;
};

// Thread 12, console interface.
struct interface_thread_args {
    interface_info_struct *interface_info;
    interface_nw_info_struct *interface_nw_info_realtime;
    interface_nw_info_struct *interface_nw_info_interactive;
    int receive_timeout;  // select wait of the receives, ms
    int queue_timeout;    // wait on queue 19
    int unused_timeout;
    shared_queue_struct *interface_queue;  // 19
    ki_global_struct *global;              // its reset_flag
    std::atomic<int16_t> *day_change_flag;
    logger_object_struct *logger;
};

// Thread 13, FIX send.
struct fix_nw_handler_send_thread_args {
    shared_queue_struct *user_session_queue;  // 21
    shared_queue_struct *interface_queue;     // 19
    shared_queue_struct *box_comm_queue;      // 22
    int timeout;
    std::atomic<int16_t> *day_change_flag;
    FixNwInfoClass *fix_nw_info;              // null when FIX is not configured
    uint16_t NUMBER_OF_LINKS;
    std::atomic<int16_t> *reset_flag;
    ki_sync_info_struct *semaphore;           // 4, its own wake-up
    logger_object_struct *logger;
    // Queue 20 and semaphore 0: where the box logoff flush goes back up when no FIX front end
    // is configured (with one, the FIX application object holds them).
    shared_queue_struct *user_session_return_queue;
    ki_sync_info_struct *user_session_semaphore;
    zem_drain_stage_struct drain_stage;  // how it ends at the stop
};

// The thread routines, each given its argument record. Defined by their modules.
int tws_nw_handler_thread(void *arguments);
int tws_receive_validate_thread(void *arguments);
int tws_send_validate_thread(void *arguments);
int user_session_thread(void *arguments);
int request_data_processing_thread(void *arguments);
int th_session_module_thread(void *arguments);
int response_data_processing_thread(void *arguments);
int th_send_validator_thread(void *arguments);
int th_receive_validator_thread(void *arguments);
int th_nw_handler_thread(void *arguments);
int box_comm_thread(void *arguments);
int state_controller_thread(void *arguments);
int interface_thread(void *arguments);
int fix_nw_handler_send_thread(void *arguments);

// The fourteen records of one gateway run, owned by main.
struct zem_thread_records_struct {
    tws_nw_handler_thread_args *tws_nw_handler;
    tws_recv_validate_thread_args *tws_recv_validate;
    tws_send_validate_thread_args *tws_send_validate;
    user_session_thread_args *user_session;
    request_data_processing_thread_args *request_data_processing;
    th_session_module_thread_args *th_session_module;
    response_data_processing_thread_args *response_data_processing;
    th_send_validator_thread_args *th_send_validator;
    th_receive_validator_thread_args *th_receive_validator;
    th_nw_handler_thread_args *th_nw_handler;
    box_comm_thread_args *box_comm;
    state_controller_thread_args *state_controller;
    interface_thread_args *interface;
    fix_nw_handler_send_thread_args *fix_nw_handler_send;
};

// Builds every record from the global object and the loggers (logger i for thread i).
// KI_ERROR after "<record name>:malloc fail."; the records made so far stay for the caller to free.
int zem_thread_records_build(zem_thread_records_struct *records, ki_global_struct *global,
                             logger_object_struct *const *loggers, logger_object_struct *main_logger);
void zem_thread_records_free(zem_thread_records_struct *records);

// Routine and record of thread index (0..13) in the order main starts them.
ki_thread_routine zem_thread_routine(int index);
void *zem_thread_record(const zem_thread_records_struct *records, int index);
