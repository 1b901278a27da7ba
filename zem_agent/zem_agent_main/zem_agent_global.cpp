// The agent's global object.
#include "zem_agent_main/zem_agent_global.h"

#include <new>

#include "config_reader.h"
#include "ki_status.h"
#include "logger.h"
#include "startup_failure.h"
#include "th_nw_handler/th_nw_info.h"
#include "th_nw_handler/user_link_info.h"
#include "zem_agent_main/agent_version.h"
#include "zem_agent_main/state_controller.h"
#include "zem_agent_processor/zem_agent_data_proc.h"
#include "zem_agent_processor/zem_agent_session.h"
#include "zem_agent_processor/zem_info_container.h"

namespace {

constexpr int LINK_RECORD_COUNT = 1;

// Every creation failure hands the half-built global to zem_agent_global_destroy, which frees
// whatever was created so far.
zem_agent_global_struct *create_failed(zem_agent_global_struct *global, logger_object_struct *logger) {
    zem_agent_global_destroy(global, logger);
    return nullptr;
}

}  // namespace

// The global is not read; only the version text and this build's date and time are logged.
void print_runtime_parameters(const zem_agent_global_struct * /*global*/, logger_object_struct *logger) {
    KI_LOG(logger, EVENT, "============ ZEM Agent [START] ============");
    KI_LOG(logger, EVENT, "    ZEM Agent versions");
    KI_LOG(logger, PREV_LEVEL, "        Zem Agent Application Version: %s\nCompiled on %s at %s",
           ZEM_AGENT_VERSION_TEXT, zem_agent_build_date(), zem_agent_build_time());
}

zem_agent_global_struct *zem_agent_global_create(const char *config_path, const char *session_file,
                                                 logger_object_struct *logger) {
    // Value-initialised, so every member pointer starts null; this lets destroy skip queues,
    // semaphores and pipes that were never created.
    auto *global = new (std::nothrow) zem_agent_global_struct{};
    if (global == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Malloc failed for zem_agent_global object.");
        return nullptr;
    }
    char broker_id[ZEM_AGENT_BROKER_ID_SIZE] = "";
    // BROKER_ID is required; the missing key and the config path are recorded for the startup
    // failure report before clean-up.
    if (get_config_string_parameter(config_path, "BROKER_ID", broker_id, sizeof broker_id) != KI_SUCCESS) {
        startup_failure_note_key("BROKER_ID", config_path);
        KI_LOG(logger, SYSTEM_ERROR, "Parameter BROKER_ID_PARAM not found in config file.\n");
        return create_failed(global, logger);
    }
    // The clock offset is read once and copied into every queue's sync and every semaphore, so all
    // of them use the same offset.
    if (get_offset_time(&global->offset_seconds, &global->offset_nanoseconds) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "get_offset_time fail");
        return create_failed(global, logger);
    }
    for (int i = 0; i < ZEM_AGENT_SHARED_QUEUE_COUNT; ++i) {
        global->array_of_shared_queues[i] = shared_queue_create(0);
        if (global->array_of_shared_queues[i] == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "shared_queue_create fail for array_of_shared_queues[%d]", i);
            return create_failed(global, logger);
        }
        global->array_of_shared_queues[i]->sync->clock_offset_seconds = global->offset_seconds;
        global->array_of_shared_queues[i]->sync->clock_offset_nanoseconds = global->offset_nanoseconds;
    }
    for (int i = 0; i < ZEM_AGENT_SEMAPHORE_COUNT; ++i) {
        global->array_of_shared_semaphores[i] = ki_sync_info_create(KI_SEMAPHORE, 1);
        if (global->array_of_shared_semaphores[i] == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "ki_sync_info_create fail for array_of_shared_semaphores[%d]", i);
            return create_failed(global, logger);
        }
        global->array_of_shared_semaphores[i]->clock_offset_seconds = global->offset_seconds;
        global->array_of_shared_semaphores[i]->clock_offset_nanoseconds = global->offset_nanoseconds;
    }
    global->array_of_pipe[0] = ki_sync_info_create_pipe();
    if (global->array_of_pipe[0] == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "ki_sync_info_create_pipe failed for array_of_pipe[%d]", 0);
        return create_failed(global, logger);
    }
    // Allocates one zeroed flag per link record; data processing and th_nw_info share this array,
    // and the global owns it.
    global->allow_invitations_flag = new (std::nothrow) std::atomic<int16_t>[LINK_RECORD_COUNT] {};
    if (global->allow_invitations_flag == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "memory allocation failed for allow_invitations_flag");
        return create_failed(global, logger);
    }
    // Takes the addresses of the global's stop flags, picked through ANALYSED_MARKET_INDEX, so the
    // session info, th_nw_info and the analysis threads all share the same atomics.
    std::atomic<int16_t> *stop_flags[ANALYSED_MARKET_COUNT];
    for (int i = 0; i < ANALYSED_MARKET_COUNT; ++i) {
        stop_flags[i] = &global->stop_statistics_flag[ANALYSED_MARKET_INDEX[i]];
    }

    global->zem_agent_data_proc_info =
        zem_agent_data_proc_info_create(config_path, global->allow_invitations_flag, session_file, logger);
    if (global->zem_agent_data_proc_info == nullptr) {
        KI_LOG(logger, PREV_LEVEL, "zem_agent_data_proc_info_create() failed.");
        return create_failed(global, logger);
    }
    startup_failure_step_passed();
    // These links are set only after creation succeeds, so zem_agent_data_proc_info_create cannot
    // use them.
    global->zem_agent_data_proc_info->reset_flag = &global->reset_flag;
    for (int i = 0; i < ANALYSED_MARKET_COUNT; ++i) {
        global->zem_agent_data_proc_info->zem_agent_session_info->stop_statistics_flag[i] = stop_flags[i];
    }

    global->zem_info_container =
        zem_info_container_create(global->installed_market_flag, ZEM_AGENT_MARKET_COUNT, broker_id, logger);
    if (global->zem_info_container == nullptr) {
        KI_LOG(logger, PREV_LEVEL, "zem_info_container_create() failed.");
        return create_failed(global, logger);
    }
    startup_failure_step_passed();
    global->zem_agent_data_proc_info->zem_info_container = global->zem_info_container;

    global->state_controller_info =
        state_controller_info_create(&global->abnormal_state_flag, global->array_of_shared_queues, logger);
    if (global->state_controller_info == nullptr) {
        KI_LOG(logger, PREV_LEVEL, "state_controller_info_create() failed.");
        return create_failed(global, logger);
    }
    // The creation order follows the dependencies: user_link_info reads the container's zem_info,
    // and th_nw_info needs user_link_info, the pipe's read end and the invitation flags.
    global->user_link_info = user_link_info_create(config_path, ZEM_AGENT_MARKET_COUNT,
                                                   global->zem_info_container->zem_info, logger);
    if (global->user_link_info == nullptr) {
        KI_LOG(logger, PREV_LEVEL, "zem_agent_global->user_link_info: is NULL.");
        return create_failed(global, logger);
    }
    startup_failure_step_passed();
    global->th_nw_info =
        th_nw_info_create(config_path, LINK_RECORD_COUNT, global->user_link_info,
                          global->array_of_pipe[0]->read_descriptor, global->allow_invitations_flag, logger);
    if (global->th_nw_info == nullptr) {
        KI_LOG(logger, PREV_LEVEL, "zem_agent_global->th_nw_info: is NULL.");
        return create_failed(global, logger);
    }
    for (int i = 0; i < ANALYSED_MARKET_COUNT; ++i) {
        global->th_nw_info->stop_statistics_flag[i] = stop_flags[i];
    }
    return global;
}

// A null global is ignored. Each freed queue, semaphore and pipe slot is set back to null, and the
// global itself is deleted last.
void zem_agent_global_destroy(zem_agent_global_struct *global, logger_object_struct *logger) {
    if (global == nullptr)
        return;
    for (shared_queue_struct *&queue : global->array_of_shared_queues) {
        if (queue != nullptr)
            shared_queue_destroy(queue);
        queue = nullptr;
    }
    zem_agent_data_proc_info_destroy(global->zem_agent_data_proc_info, logger);
    zem_info_container_destroy(global->zem_info_container);
    state_controller_info_destroy(global->state_controller_info);
    th_nw_info_destroy(global->th_nw_info);
    user_link_info_destroy(global->user_link_info);
    for (ki_sync_info_struct *&semaphore : global->array_of_shared_semaphores) {
        if (semaphore != nullptr)
            ki_sync_info_destroy(semaphore);
        semaphore = nullptr;
    }
    for (ki_pipe_struct *&pipe : global->array_of_pipe) {
        if (pipe != nullptr)
            ki_sync_info_destroy_pipe(pipe);
        pipe = nullptr;
    }
    // Freed with delete[] to match its allocation with new[].
    delete[] global->allow_invitations_flag;
    delete global;
}
