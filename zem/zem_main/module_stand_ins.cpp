// Stand-in thread routines for the modules still to come; delete a routine from this file
// when its module lands (its real definition then takes its place).
#include "zem_main/module_stand_ins.h"

#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"

namespace {

// Caps a single select wait or sleep, so on those paths the flags are looked at again within a
// second, even when a longer timeout is passed.
constexpr int STAND_IN_LONGEST_WAIT_MS = 1000;

// Empties a non-blocking wake-up pipe.
void pipe_drain(int descriptor) {
    char bytes[64];
    // Stops when read returns 0 or fails; on an emptied non-blocking pipe, that failure is the
    // would-block error.
    while (read(descriptor, bytes, sizeof bytes) > 0) {
    }
}

// One wait on the inputs; the messages taken end up in batches. KI_SUCCESS or KI_ERROR.
int stand_in_wait(const module_stand_in_inputs_struct *in, int timeout, queue_struct **batches,
                  logger_object_struct *logger) {
    // Example: -5 becomes 0 and 5000 becomes 1000. The clamped value is used by select and by the
    // sleep; the semaphore and single-queue waits get the timeout unchanged.
    const int wait_ms = std::clamp(timeout, 0, STAND_IN_LONGEST_WAIT_MS);
    if (in->pipe_count > 0) {
        fd_set readable;
        FD_ZERO(&readable);
        int highest = -1;
        for (int i = 0; i < in->pipe_count; ++i) {
            FD_SET(in->pipe_read_descriptors[i], &readable);
            highest = std::max(highest, in->pipe_read_descriptors[i]);
        }
        // Splits milliseconds into seconds and microseconds: 1000 gives {1, 0} and 250 gives {0,
        // 250000}.
        timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
        int ready = select(highest + 1, &readable, nullptr, nullptr, &tv);
        // EINTR counts as an ordinary wake-up; the ready count is not used otherwise, so the pipes
        // are drained and the queues read after a timeout as well.
        if (ready < 0 && errno != EINTR) {
            KI_LOG(logger, SYSTEM_ERROR, "select failed with error [%d] - [%s]", errno, strerror(errno));
            return KI_ERROR;
        }
        // The pipes are drained before the queues are read, so a byte written after this point
        // wakes the next select instead of being lost.
        for (int i = 0; i < in->pipe_count; ++i) pipe_drain(in->pipe_read_descriptors[i]);
        // A pipe byte is written only when a queue turns non-empty, so every queue is looked at.
        for (int i = 0; i < in->queue_count; ++i) {
            if (shared_queue_get_elements_from_network_event_queue(in->queues[i], batches[i]) != KI_SUCCESS) {
                KI_LOG(logger, SYSTEM_ERROR, "retrieval from shared queue failed.");
                return KI_ERROR;
            }
        }
        return KI_SUCCESS;
    }
    int status = KI_SUCCESS;
    if (in->semaphore != nullptr) {
        shared_queue_struct *queues[MODULE_STAND_IN_MAX_QUEUES];
        // The queue pointers are copied into a non-const local array, because inputs is reached
        // through a const pointer.
        std::copy(in->queues, in->queues + in->queue_count, queues);
        status = shared_queue_get_elements_from_multiple_queues_with_semwait(queues, in->queue_count, batches, timeout,
                                                                            in->semaphore);
    } else if (in->queue_count == 1) {
        status = shared_queue_get_elements_from_single_queue(in->queues[0], batches[0], timeout);
    } else {
        // This branch is reached with no semaphore, no pipes and zero or several queues; it only
        // sleeps, which keeps the loop's pace of flag checks.
        process_sleep(static_cast<unsigned long>(wait_ms) * 1000UL);
    }
    // Only KI_ERROR is a failure; any other status, such as a wait that ended with nothing taken,
    // continues the loop.
    if (status == KI_ERROR) {
        KI_LOG(logger, SYSTEM_ERROR, "retrieval from shared queue failed.");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

void batches_destroy(queue_struct **batches, int count) { multiple_message_queues_destroy(batches, count); }

}  // namespace

int module_stand_in_run(const char *module, std::atomic<int16_t> *reset_flag,
                        std::atomic<int16_t> *day_change_flag, int timeout,
                        const module_stand_in_inputs_struct *inputs, logger_object_struct *logger) {
    // Zero-initialized, so the slots past queue_count, and any slot not reached when a create
    // fails, are null.
    queue_struct *batches[MODULE_STAND_IN_MAX_QUEUES] = {};
    for (int i = 0; i < inputs->queue_count; ++i) {
        batches[i] = queue_create();
        if (batches[i] == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "malloc failed for input local queue.");
            // The batches made so far are destroyed, and reset_flag is set so that the other
            // threads end as well.
            batches_destroy(batches, MODULE_STAND_IN_MAX_QUEUES);
            reset_flag->store(1);
            return KI_ERROR;
        }
    }
    KI_LOG(logger, EVENT, "Stand-in of the %s module running: messages reaching its input queues are discarded",
           module);

    for (;;) {
        // Checked at the top of every pass, before the next wait.
        if (reset_flag->load() == 1) {
            batches_destroy(batches, MODULE_STAND_IN_MAX_QUEUES);
            return KI_EXITED;
        }
        if (day_change_flag->load() == 1) {
            // The logger is renewed before the flag is cleared, so the log line below goes to the
            // new files.
            logger_object_reinitialize(logger);
            day_change_flag->store(0);
            KI_LOG(logger, EVENT, "Day changed: log files renewed");
        }
        if (stand_in_wait(inputs, timeout, batches, logger) != KI_SUCCESS) {
            batches_destroy(batches, MODULE_STAND_IN_MAX_QUEUES);
            reset_flag->store(1);
            return KI_ERROR;
        }
        for (int i = 0; i < inputs->queue_count; ++i) {
            // The count is taken before the batch is emptied, because queue_getnext removes each
            // message and the count is needed for the log line.
            const uint32_t count = queue_getcount(batches[i]);
            if (count == 0) continue;
            // Each message taken is destroyed; the inner loop ends when queue_getnext returns
            // null.
            while (auto *message = static_cast<message_struct *>(queue_getnext(batches[i]))) {
                message_destroy(message);
            }
            KI_LOG(logger, ACTIVITY, "Discarded [%u] messages", count);
        }
    }
}
