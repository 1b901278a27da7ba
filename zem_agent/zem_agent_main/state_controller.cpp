// The agent's queue watchdog.
#include "zem_agent_main/state_controller.h"

#include <cstdlib>

#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"

// The info only points at the caller's flag and queue array, so both must outlive it;
// state_controller_info_destroy frees the struct alone. The threshold is fixed at
// STATE_CONTROLLER_QUEUE_THRESHOLD_MS.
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

// One scan, the clock read after each queue's insertion time.
int monitor_squeue(state_controller_info_struct *info, const shared_queue_clock &clock,
                   logger_object_struct *logger) {
    // Stops at the first queue that has waited longer than the threshold. When the flag is already
    // raised, it returns without logging, so the abnormal lines are written once per transition.
    // Queues for which shared_queue_get_waiting_time returns false are skipped.
    for (int i = 0; i < STATE_CONTROLLER_QUEUE_COUNT; ++i) {
        uint32_t inserted = 0;
        uint32_t waited = 0;
        if (!shared_queue_get_waiting_time(info->array_of_shared_queues[i], clock, &inserted, &waited))
            continue;
        if (waited <= static_cast<uint32_t>(info->queue_threshold))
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
    // Getting here means no queue is over the threshold, so a raised flag is lowered with a single
    // log line.
    if (info->abnormal_state_flag->load() == 1) {
        info->abnormal_state_flag->store(0);
        KI_LOG(logger, EVENT, "ZEM Agent application is now in Normal State");
    }
    return 0;
}

}  // namespace

int state_controller_info_monitor_squeue(state_controller_info_struct *info, uint32_t now,
                                         logger_object_struct *logger) {
    // This clock returns the same given tick for every queue, so one call checks all queues
    // against a single reading.
    const shared_queue_clock fixed{[](void *at) { return *static_cast<uint32_t *>(at); }, &now};
    return monitor_squeue(info, fixed, logger);
}

int state_controller_thread(void *argument) {
    auto *args = static_cast<state_controller_thread_args *>(argument);
    KI_LOG(args->logger, ACTIVITY, "STATE CONTROLLER THREAD IS IN RUNNING STATE \n");
    // The reset flag is checked only between scans, so stopping can take up to one sleep period
    // plus one scan.
    while (args->reset_flag->load() == 0) {
        if (args->day_change_flag->load() == 1) {
            logger_object_reinitialize(args->logger);
            args->day_change_flag->store(0);
        }
        monitor_squeue(args->state_controller_info, SHARED_QUEUE_TICK_CLOCK, args->logger);
        process_sleep(static_cast<unsigned long>(args->period_ms) * 1000ul);
    }
    return KI_EXITED;
}
