// The top of every worker thread's pass (the stop flag, then the day change of its log) and the
// end of the thread (private queues destroyed with their messages, the stop flag after an error).
#pragma once

#include <atomic>
#include <cstdint>

#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"

// KI_EXITED once the stop flag is 1; otherwise renews the thread's log files when its
// day-change flag is 1, clears that flag and returns KI_SUCCESS.
inline int zem_thread_pass_begin(const std::atomic<int16_t> *reset_flag,
                                 std::atomic<int16_t> *day_change_flag, logger_object_struct *logger) {
    if (reset_flag->load() == 1) {
        return KI_EXITED;
    }
    if (day_change_flag->load() == 1) {
        logger_object_reinitialize(logger);
        day_change_flag->store(0);
    }
    return KI_SUCCESS;
}

// Destroys the thread's private queues with the messages in them (null entries skipped); after
// KI_ERROR raises the stop flag, which stops the gateway. Returns status.
inline int zem_thread_end(int status, std::atomic<int16_t> *reset_flag, queue_struct **queues, int count) {
    multiple_message_queues_destroy(queues, count);
    if (status == KI_ERROR) {
        reset_flag->store(1);
    }
    return status;
}
