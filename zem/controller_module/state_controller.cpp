// Queue watchdog: the check of the shared queues' insertion ticks and the state controller thread.
#include "controller_module/state_controller.h"

#include <new>

#include "common/reason_codes.h"
#include "interface_module/vesk_event.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_main/thread_args.h"

namespace {

// The transition's message to the interface thread, appended to outgoing.
int report(queue_struct *outgoing, uint16_t reason_code, logger_object_struct *logger) {
    // The event carries no user and no extra information, so the reason code alone tells the
    // interface thread which transition happened.
    message_struct *event = vesk_event_create(reason_code, VESK_EVENT_NO_USER, VESK_EVENT_NO_EXTRA_INFO);
    if (event == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Message creation failed.");
        return KI_ERROR;
    }
    if (queue_append(outgoing, event) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "Insertion to the queue failed.");
        // The event is destroyed here because a failed append leaves it owned by this function.
        message_destroy(event);
        return KI_ERROR;
    }
    KI_LOG(logger, PREV_LEVEL, "Sent VESK_MESSAGE to Interface Thread with reason code [%d]", reason_code);
    return KI_SUCCESS;
}

}  // namespace

state_controller_info_struct *state_controller_info_create(std::atomic<int16_t> *abnormal_state_flag,
                                                           std::atomic<int16_t> *base_box_rate_control_count,
                                                           shared_queue_struct *const *queues,
                                                           logger_object_struct *logger) {
    // With nothrow, a failed allocation gives null instead of throwing, which matches the null
    // return that callers check.
    auto *info = new (std::nothrow) state_controller_info_struct();
    if (info == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "malloc failed for state_controller_info.");
        return nullptr;
    }
    info->abnormal_state_flag = abnormal_state_flag;
    info->base_box_rate_control_count = base_box_rate_control_count;
    info->queues = queues;
    // This first threshold uses the count at creation time: a count of 5 gives 500 ms.
    info->threshold = base_box_rate_control_count->load() * STATE_CONTROLLER_THRESHOLD_FACTOR_MS;
    return info;
}

void state_controller_info_destroy(state_controller_info_struct *info, logger_object_struct *) { delete info; }

int state_controller_info_monitor_squeue(state_controller_info_struct *info, queue_struct *outgoing,
                                         logger_object_struct *logger) {
    // The check runs with the shared queues' tick clock; the _by variant takes any clock for the
    // same check.
    return state_controller_info_monitor_squeue_by(info, outgoing, SHARED_QUEUE_TICK_CLOCK, logger);
}

int state_controller_info_monitor_squeue_by(state_controller_info_struct *info, queue_struct *outgoing,
                                            const shared_queue_clock &clock, logger_object_struct *logger) {
    for (int index = 0; index < ZEM_SHARED_QUEUE_COUNT; ++index) {
        uint32_t inserted = 0;
        uint32_t age = 0;
        // A queue for which shared_queue_get_waiting_time reports nothing is skipped and can never
        // count as stalled.
        if (!shared_queue_get_waiting_time(info->queues[index], clock, &inserted, &age))
            continue;
        // Read at every check, so a count granted by the trading host counts at once.
        info->threshold = info->base_box_rate_control_count->load() * STATE_CONTROLLER_THRESHOLD_FACTOR_MS;
        // The comparison is done in 64 bits so an age above INT32_MAX is not read as negative.
        // With a count of 3 the threshold is 300 ms: an age of 300 passes and 301 counts as
        // stalled.
        if (static_cast<int64_t>(age) <= static_cast<int64_t>(info->threshold)) continue;

        // If the state is already abnormal, the function returns without a report, so the build-up
        // reason is sent once per episode and the remaining queues are not checked.
        if (info->abnormal_state_flag->load() == 1) return KI_SUCCESS;
        info->abnormal_state_flag->store(1);
        KI_LOG(logger, EVENT, "ZEM application is in Abnormal State");
        KI_LOG(logger, PREV_LEVEL,
               "Shared Queue [%d] is not functioning properly . Timestamp in the shared queue is [%uld]. Threshold "
               "Timestamp Value [%d]",
               index, inserted, info->threshold);
        // The scan stops at the first stalled queue; its VESK_MESSAGE goes into outgoing.
        return report(outgoing, REASON_QUEUE_BUILD_UP, logger);
    }
    // This point is reached only when no queue is over the threshold, so the normal report is sent
    // once, on the first clean check after an abnormal one.
    if (info->abnormal_state_flag->load() == 1) {
        info->abnormal_state_flag->store(0);
        KI_LOG(logger, EVENT, "ZEM application is now in Normal State");
        return report(outgoing, REASON_QUEUE_NORMAL, logger);
    }
    return KI_SUCCESS;
}

int state_controller_thread(void *arguments) {
    auto *a = static_cast<state_controller_thread_args *>(arguments);
    if (a == nullptr) return KI_ERROR;
    // The same outgoing queue is reused every round; shared_queue_insert hands its events to the
    // interface queue.
    queue_struct *outgoing = queue_create();
    if (outgoing == nullptr) {
        KI_LOG(a->logger, SYSTEM_ERROR, "Error while creating the queue object");
        // Sets the global reset flag, whose value 1 is also what ends this thread's own loop.
        a->global->reset_flag.store(1);
        return KI_ERROR;
    }
    for (;;) {
        // The reset flag is tested before each sleep, so a reset costs at most one sleep interval.
        if (a->global->reset_flag.load() == 1) {
            message_queue_destroy(outgoing);
            return KI_EXITED;
        }
        if (a->day_change_flag->load() == 1) {
            // On a day change the logger is reinitialized before the flag is cleared, so the next
            // round logs through the reinitialized logger.
            logger_object_reinitialize(a->logger);
            a->day_change_flag->store(0);
        }
        // The sleep lasts timeout x 100 in process_sleep's units.
        process_sleep(static_cast<unsigned long>(a->timeout) * 100UL);

        bool failed = false;
        if (state_controller_info_monitor_squeue(a->state_controller_info, outgoing, a->logger) == KI_ERROR) {
            KI_LOG(a->logger, SYSTEM_ERROR, "Could not perform shared queue monitoring");
            failed = true;
        } else if (shared_queue_insert(a->interface_queue, outgoing) == KI_ERROR) {
            KI_LOG(a->logger, SYSTEM_ERROR, "Error while inserting elements to shared queue");
            failed = true;
        }
        // Either failure destroys outgoing, raises the reset flag and ends the thread with
        // KI_ERROR.
        if (failed) {
            message_queue_destroy(outgoing);
            a->global->reset_flag.store(1);
            return KI_ERROR;
        }
    }
}
