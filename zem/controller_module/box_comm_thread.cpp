// The box controller thread: waits on semaphore 2 for queues 14 and 9, runs notifications, box
// messages and the per-pass timers through the box controller and hands the results to queues
// 10, 16, 15, 22 and 19 with their wake-ups.
#include <initializer_list>

#include "common/thread_pass.h"
#include "controller_module/box_comm.h"
#include "ki_status.h"
#include "logger.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_main/thread_args.h"

namespace {

// Aggregate initialisation is positional, so this order must match the field order of
// box_comm_outputs_struct. Every handler then writes into these same local queues.
box_comm_outputs_struct outputs_of(queue_struct **q) {
    return box_comm_outputs_struct{q[BOX_COMM_TO_HOST_SESSION], q[BOX_COMM_TO_HOST_NW],
                                   q[BOX_COMM_TO_CLIENT_SEND], q[BOX_COMM_TO_FIX_SEND],
                                   q[BOX_COMM_TO_INTERFACE]};
}

// Moves one private output queue to its shared queue with the consumer's wake-up.
int hand_over(box_comm_thread_args *args, queue_struct **q, box_comm_local_queue output) {
    // Host session, client send and FIX send are woken by a semaphore post, and host network by a
    // pipe write. The interface queue is inserted without any wake-up. An unknown output gives
    // KI_ERROR, and every failure logs the same message.
    queue_struct *batch = q[output];
    int status = KI_SUCCESS;
    switch (output) {
        case BOX_COMM_TO_HOST_SESSION:
            status = shared_queue_insert_with_sempost(args->host_session_queue, batch,
                                                      args->host_session_semaphore);
            break;
        case BOX_COMM_TO_HOST_NW:
            status = shared_queue_insert_with_pipe(args->host_nw_queue, batch,
                                                   args->host_nw_pipe_write_descriptor);
            break;
        case BOX_COMM_TO_CLIENT_SEND:
            status = shared_queue_insert_with_sempost(args->client_send_queue, batch,
                                                      args->client_send_validator_semaphore);
            break;
        case BOX_COMM_TO_FIX_SEND:
            status = shared_queue_insert_with_sempost(args->fix_send_queue, batch, args->fix_send_semaphore);
            break;
        case BOX_COMM_TO_INTERFACE:
            status = shared_queue_insert(args->interface_queue, batch);
            break;
        default:
            status = KI_ERROR;
            break;
    }
    if (status != KI_SUCCESS) {
        KI_LOG(args->logger, SYSTEM_ERROR, "shared_queue_insert failed");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

// Hands over in the given order and stops at the first failure, so the queues after it are not
// handed over.
int hand_over_all(box_comm_thread_args *args, queue_struct **q,
                  std::initializer_list<box_comm_local_queue> order) {
    for (box_comm_local_queue output : order) {
        if (hand_over(args, q, output) != KI_SUCCESS)
            return KI_ERROR;
    }
    return KI_SUCCESS;
}

}  // namespace

// One pass of the thread loop. If zem_thread_pass_begin returns anything but KI_SUCCESS, that
// status is returned as it is and ends the loop in box_comm_thread.
int box_comm_pass(box_comm_thread_args *args, queue_struct **q) {
    int status = zem_thread_pass_begin(args->reset_flag, args->day_change_flag, args->logger);
    if (status != KI_SUCCESS)
        return status;
    box_comm_info_container_struct *container = args->container;
    logger_object_struct *logger = args->logger;
    const box_comm_outputs_struct out = outputs_of(q);

    // Inputs and batches are paired by position, notifications at index 0 and box messages at
    // index 1. The count 2 passed below must match both arrays.
    shared_queue_struct *inputs[] = {args->notification_queue, args->box_message_queue};
    queue_struct *batches[] = {q[BOX_COMM_FROM_NOTIFICATIONS], q[BOX_COMM_FROM_TH_SESSION]};
    status = shared_queue_get_elements_from_multiple_queues_with_semwait(inputs, 2, batches, args->timeout,
                                                                         args->semaphore);
    if (status == KI_ERROR) {
        KI_LOG(logger, SYSTEM_ERROR, "shared_queue_get_elements_from_multiple_queues returned KI_ERROR");
        return KI_ERROR;
    }
    // Inputs are processed only on KI_SUCCESS. Any other status apart from KI_ERROR falls through,
    // so timers and client answers still run on passes where nothing arrived.
    if (status == KI_SUCCESS) {
        if (box_comm_info_container_process_notifications(container, q[BOX_COMM_FROM_NOTIFICATIONS], &out,
                                                          logger) != KI_SUCCESS) {
            KI_LOG(logger, SYSTEM_ERROR, "process_notifications returned KI_ERROR");
            return KI_ERROR;
        }
        // All five outputs go out here because notification handlers can write to any of them.
        // This happens before box messages are processed.
        if (hand_over_all(args, q,
                          {BOX_COMM_TO_HOST_SESSION, BOX_COMM_TO_HOST_NW, BOX_COMM_TO_CLIENT_SEND,
                           BOX_COMM_TO_FIX_SEND, BOX_COMM_TO_INTERFACE}) != KI_SUCCESS) {
            return KI_ERROR;
        }
        if (box_comm_info_container_process_th_session_messages(container, q[BOX_COMM_FROM_TH_SESSION], &out,
                                                                logger) != KI_SUCCESS) {
            KI_LOG(logger, SYSTEM_ERROR, "process_th_session_messages returned KI_ERROR");
            return KI_ERROR;
        }
        // The client and FIX queues are not handed over after box messages; whatever they hold
        // goes out with the final hand-over of the pass.
        if (hand_over_all(args, q, {BOX_COMM_TO_HOST_NW, BOX_COMM_TO_HOST_SESSION, BOX_COMM_TO_INTERFACE}) !=
            KI_SUCCESS) {
            return KI_ERROR;
        }
    }

    if (box_comm_info_container_process_box(container, &out, logger) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "process_box returned KI_ERROR");
        return KI_ERROR;
    }
    // After the timers and client answers, all five outputs are handed over again in this order.
    return hand_over_all(args, q,
                         {BOX_COMM_TO_HOST_NW, BOX_COMM_TO_CLIENT_SEND, BOX_COMM_TO_FIX_SEND,
                          BOX_COMM_TO_HOST_SESSION, BOX_COMM_TO_INTERFACE});
}

// A null argument pointer returns before any queue is created, logging with a null logger. The
// local queues are created once and reused by every pass until a pass returns something other than
// KI_SUCCESS.
int box_comm_thread(void *arguments) {
    auto *args = static_cast<box_comm_thread_args *>(arguments);
    if (args == nullptr) {
        KI_LOG(nullptr, SYSTEM_ERROR, "Thread arguments not available");
        return KI_ERROR;
    }
    // Value-initialised to nullptr, so if creation stops partway zem_thread_end sees nullptr for
    // the queues that were never made.
    queue_struct *local_queues[BOX_COMM_LOCAL_QUEUE_COUNT] = {};
    for (auto &queue : local_queues) {
        queue = queue_create();
        if (queue == nullptr) {
            KI_LOG(args->logger, SYSTEM_ERROR, "creation of local queue failed");
            return zem_thread_end(KI_ERROR, args->reset_flag, local_queues, BOX_COMM_LOCAL_QUEUE_COUNT);
        }
    }
    // Checked only after the local queues exist, so they are passed to zem_thread_end on this
    // error path too.
    if (args->container == nullptr) {
        KI_LOG(args->logger, SYSTEM_ERROR, "Thread arguments not available");
        return zem_thread_end(KI_ERROR, args->reset_flag, local_queues, BOX_COMM_LOCAL_QUEUE_COUNT);
    }
    int status;
    do {
        status = box_comm_pass(args, local_queues);
    } while (status == KI_SUCCESS);
    return zem_thread_end(status, args->reset_flag, local_queues, BOX_COMM_LOCAL_QUEUE_COUNT);
}
