// The agent's global object: the shared queues, semaphores, pipe and flags through which its
// threads meet, and every module object, built from the configuration file and the registry.
#pragma once

#include <atomic>
#include <cstdint>

#include "ki_portable.h"
#include "shared_queue.h"
#include "zem_agent_processor/agent_protocol.h"

struct logger_object_struct;
struct state_controller_info_struct;
struct th_nw_info_struct;
struct user_link_info_struct;
struct zem_agent_data_proc_info_struct;
struct zem_info_container_struct;

constexpr int ZEM_AGENT_SHARED_QUEUE_COUNT = 23;
constexpr int ZEM_AGENT_SEMAPHORE_COUNT = 2;
constexpr int ZEM_AGENT_PIPE_COUNT = 1;
constexpr int ZEM_AGENT_DAY_CHANGE_SLOTS = 15;
constexpr int ZEM_AGENT_BROKER_ID_SIZE = 6;

// Shared queues by index.
constexpr int QUEUE_LINK_TO_PROCESSING = 0;
constexpr int QUEUE_CM_REQUESTS = 1;
constexpr int QUEUE_FO_REQUESTS = 2;
constexpr int QUEUE_CD_REQUESTS = 5;
constexpr int QUEUE_CM_RESPONSES = 8;
constexpr int QUEUE_FO_RESPONSES = 9;
constexpr int QUEUE_CD_RESPONSES = 12;
constexpr int QUEUE_PROCESSING_TO_LINK = 15;

// Semaphores: wake-up of the processing thread, flow control of the upload.
constexpr int SEMAPHORE_PROCESSING = 0;
constexpr int SEMAPHORE_FLOW_CONTROL = 1;

struct zem_agent_global_struct {
    std::atomic<int16_t> *allow_invitations_flag;  // one per link record
    shared_queue_struct *array_of_shared_queues[ZEM_AGENT_SHARED_QUEUE_COUNT];
    zem_agent_data_proc_info_struct *zem_agent_data_proc_info;
    zem_info_container_struct *zem_info_container;
    th_nw_info_struct *th_nw_info;
    user_link_info_struct *user_link_info;
    state_controller_info_struct *state_controller_info;
    int32_t installed_market_flag[ZEM_AGENT_MARKET_COUNT];
    std::atomic<int16_t> reset_flag;
    std::atomic<int16_t> stop_statistics_flag[ZEM_AGENT_MARKET_COUNT];
    std::atomic<int16_t> day_change_flag[ZEM_AGENT_DAY_CHANGE_SLOTS];
    std::atomic<int16_t> abnormal_state_flag;
    int offset_seconds;
    int offset_nanoseconds;
    ki_sync_info_struct *array_of_shared_semaphores[ZEM_AGENT_SEMAPHORE_COUNT];
    ki_pipe_struct *array_of_pipe[ZEM_AGENT_PIPE_COUNT];
};

// Builds everything in order (see the creation steps); null after a log line, with what was
// built destroyed. session_file: where the session id is kept.
zem_agent_global_struct *zem_agent_global_create(const char *config_path, const char *session_file,
                                                 logger_object_struct *logger);
// Frees the module objects, queues (not their messages), semaphores, pipe and the object.
void zem_agent_global_destroy(zem_agent_global_struct *global, logger_object_struct *logger);

// The three start lines of the main log.
void print_runtime_parameters(const zem_agent_global_struct *global, logger_object_struct *logger);
