// What the four validator threads share: the thread routine around its passes, the pass over a
// single input queue, passing a message on, and opening and writing the network header.
#pragma once

#include <cstdint>

#include "common/stop_drain.h"
#include "common/thread_pass.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"

// Inserts message into queue and wakes its consumer through semaphore, or through the pipe when
// the queue was empty. KI_SUCCESS, or KI_ERROR with the message destroyed.
int validator_pass_on_with_sempost(shared_queue_struct *queue, message_struct *message,
                                   ki_sync_info_struct *semaphore, logger_object_struct *logger);
int validator_pass_on_with_pipe(shared_queue_struct *queue, message_struct *message, int pipe_write_descriptor,
                                logger_object_struct *logger);

// Opens the network header in front of the message's data and writes it with sequence_number.
// KI_SUCCESS, or KI_ERROR (logged) when it does not fit or the digest cannot be made.
int validator_add_header(message_struct *message, uint32_t sequence_number, logger_object_struct *logger);

// handle_one(args, message) for every message taken into input, in order; KI_ERROR as soon as
// one fails. KI_EXITED once the thread's time after the stop is up: the rest of input, and later
// messages of the pass's other batches, are left (counted in its line) and handed on no more.
template <typename Args>
int validator_handle_all(Args *args, queue_struct *input, int (*handle_one)(Args *, message_struct *),
                         uint32_t later = 0) {
    uint32_t handled = 0;
    while (auto *message = static_cast<message_struct *>(queue_getnext(input))) {
        if (handle_one(args, message) != KI_SUCCESS) {
            return KI_ERROR;
        }
        if (++handled % ZEM_DRAIN_CHECK_INTERVAL == 0 && zem_drain_out_of_time(args->drain_stage, args->reset_flag)) {
            zem_drain_give_up(args->drain_stage, queue_getcount(input) + later, args->logger);
            return KI_EXITED;
        }
    }
    return KI_SUCCESS;
}

// One pass over args->input_queue: KI_EXITED once the thread may end at the stop; otherwise the day
// change, one wait for input (nothing within the time-out is a pass like any other) and
// handle_one(args, message) for every message taken, in order. KI_ERROR when the wait fails (a
// result other than KI_ERROR is logged as unexpected_wait_text) or a message's handling does.
template <typename Args>
int validator_single_queue_pass(Args *args, queue_struct *input, const char *unexpected_wait_text,
                                int (*handle_one)(Args *, message_struct *)) {
    int status = zem_drain_pass_begin(args->drain_stage, args->reset_flag, args->day_change_flag, args->logger);
    if (status != KI_SUCCESS) {
        return status;
    }
    status = shared_queue_get_elements_from_single_queue(args->input_queue, input, args->timeout);
    if (status == KI_QUEUE_EMPTY) {
        return KI_SUCCESS;
    }
    if (status != KI_SUCCESS) {
        KI_LOG(args->logger, SYSTEM_ERROR, "%s",
               status == KI_ERROR ? "shared_queue_get_elements_from_single_queue failed" : unexpected_wait_text);
        return KI_ERROR;
    }
    return validator_handle_all(args, input, handle_one);
}

// A validator thread's routine: with its argument record, creates its QueueCount private input
// queues (queue_failure_text when it cannot) and runs pass(args, queues) until a pass ends with
// anything but KI_SUCCESS; the queues are destroyed with their messages on the way out, and
// KI_ERROR raises the stop flag.
template <typename Args, int QueueCount, typename Pass>
int validator_thread_run_with_queues(void *arguments, const char *queue_failure_text, Pass pass) {
    auto *args = static_cast<Args *>(arguments);
    if (args == nullptr) {
        KI_LOG(nullptr, SYSTEM_ERROR, "Thread arguments not available");
        return KI_ERROR;
    }
    queue_struct *inputs[QueueCount];
    bool created = true;
    for (queue_struct *&input : inputs) {
        input = queue_create();
        created = created && input != nullptr;
    }
    if (!created) {
        KI_LOG(args->logger, SYSTEM_ERROR, "%s", queue_failure_text);
        return zem_thread_end(KI_ERROR, args->reset_flag, inputs, QueueCount);
    }
    int status;
    do {
        status = pass(args, inputs);
    } while (status == KI_SUCCESS);
    return zem_thread_end(status, args->reset_flag, inputs, QueueCount);
}

// The routine of a thread with one private input queue, and of one with two.
template <typename Args>
int validator_thread_run(void *arguments, const char *queue_failure_text,
                         int (*pass)(Args *, queue_struct *)) {
    return validator_thread_run_with_queues<Args, 1>(
        arguments, queue_failure_text,
        [pass](Args *args, queue_struct **inputs) { return pass(args, inputs[0]); });
}

template <typename Args>
int validator_thread_run(void *arguments, const char *queue_failure_text,
                         int (*pass)(Args *, queue_struct *, queue_struct *)) {
    return validator_thread_run_with_queues<Args, 2>(
        arguments, queue_failure_text,
        [pass](Args *args, queue_struct **inputs) { return pass(args, inputs[0], inputs[1]); });
}
