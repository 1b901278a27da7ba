// The agent's queue watchdog.
#include "zem_agent_main/state_controller.h"

#include <cstdlib>

#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"

state_controller_info_struct *state_controller_info_create(std::atomic<int16_t> *abnormal_state_flag,
                                                           shared_queue_struct **queues,
                                                           logger_object_struct *logger) {
    auto *info = static_cast<state_controller_info_struct *>(malloc(sizeof(state_controller_info_struct)));
    if (info == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "malloc failed for state_controller_info.");
        return nullptr;
    }
    info->abnormal_state_flag = abnormal_state_flag;
    info->array_of_shared_queues = queues;
    info->queue_threshold = STATE_CONTROLLER_QUEUE_THRESHOLD_MS;
    return info;
}

void state_controller_info_destroy(state_controller_info_struct *info) {
    free(info);
}

namespace {

// One scan; clock(inserted) gives the tick against which a queue's insertion time is measured.
template <typename Clock>
int monitor_squeue(state_controller_info_struct *info, Clock clock, logger_object_struct *logger) {
    for (int i = 0; i < STATE_CONTROLLER_QUEUE_COUNT; ++i) {
        const uint32_t inserted = shared_queue_get_insertion_time(info->array_of_shared_queues[i]);
        if (inserted == 0)
            continue;
        const uint32_t now = clock(inserted);
        if (now - inserted <= static_cast<uint32_t>(info->queue_threshold))
            continue;
        if (info->abnormal_state_flag->load() == 1)
            return 0;
        info->abnormal_state_flag->store(1);
        KI_LOG(logger, EVENT, "ZEM Agent application is in Abnormal State");
        KI_LOG(logger, PREV_LEVEL,
               "Shared Queue [%d] is not functioning properly . Timestamp in the shared queue is [%d]. "
               "Threshold "
               "Timestamp Value [%d]",
               i, static_cast<int>(inserted), info->queue_threshold);
        return 0;
    }
    if (info->abnormal_state_flag->load() == 1) {
        info->abnormal_state_flag->store(0);
        KI_LOG(logger, EVENT, "ZEM Agent application is now in Normal State");
    }
    return 0;
}

}  // namespace

int state_controller_info_monitor_squeue(state_controller_info_struct *info, uint32_t now,
                                         logger_object_struct *logger) {
    // A queue that became non-empty after the reading is young, not 2^32 ms old.
    return monitor_squeue(
        info, [now](uint32_t inserted) { return static_cast<int32_t>(now - inserted) < 0 ? inserted : now; },
        logger);
}

int state_controller_thread(void *argument) {
    auto *args = static_cast<state_controller_thread_args *>(argument);
    KI_LOG(args->logger, ACTIVITY, "STATE CONTROLLER THREAD IS IN RUNNING STATE \n");
    while (args->reset_flag->load() == 0) {
        if (args->day_change_flag->load() == 1) {
            logger_object_reinitialize(args->logger);
            args->day_change_flag->store(0);
        }
        // The clock is read after each insertion time, so a queue filled during the scan is young.
        monitor_squeue(
            args->state_controller_info, [](uint32_t) { return ki_get_tick_count(); }, args->logger);
        process_sleep(static_cast<unsigned long>(args->period_ms) * 1000ul);
    }
    return KI_EXITED;
}
