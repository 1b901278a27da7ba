// The host session thread: waits on semaphore 1 for queues 18, 5, 10 and 13, runs each batch
// through the host session container and hands the results to queues 8, 14, 9 and 6.
#include "common/stop_drain.h"
#include "common/thread_pass.h"
#include "ki_status.h"
#include "logger.h"
#include "queue.h"
#include "session_layer/th_session/host_session.h"
#include "shared_queue.h"
#include "zem_main/thread_args.h"

namespace {

int insert_or_fail(int status, logger_object_struct *logger) {
    if (status != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "shared queue insert failed");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

int to_send_validator(th_session_module_thread_args *args, queue_struct **q) {
    return insert_or_fail(shared_queue_insert(args->send_validator_queue, q[TH_SESSION_TO_SEND_VALIDATOR]),
                          args->logger);
}

}  // namespace

// Runs one pass of the host session thread and returns KI_SUCCESS to keep the thread looping; any
// other status ends it. A non-success answer from zem_drain_pass_begin is returned unchanged,
// before anything is read.
int th_session_module_pass(th_session_module_thread_args *args, queue_struct **q) {
    int status = zem_drain_pass_begin(args->drain_stage, args->reset_flag, args->day_change_flag, args->logger);
    if (status != KI_SUCCESS) {
        return status;
    }
    host_session_info_container_struct *container = args->container;
    logger_object_struct *logger = args->logger;

    // inputs and batches pair up by position: heart beats go into FROM_HOST_NW, requests into
    // FROM_REQUEST, box requests into FROM_BOX and host responses into FROM_HOST. Reordering one
    // array without the other feeds a batch to the wrong processing step.
    shared_queue_struct *inputs[] = {args->heart_beat_queue, args->request_queue, args->box_request_queue,
                                     args->host_response_queue};
    queue_struct *batches[] = {q[TH_SESSION_FROM_HOST_NW], q[TH_SESSION_FROM_REQUEST], q[TH_SESSION_FROM_BOX],
                               q[TH_SESSION_FROM_HOST]};
    status = shared_queue_get_elements_from_multiple_queues_with_semwait(inputs, 4, batches, args->timeout,
                                                                         args->semaphore);
    // KI_QUEUE_EMPTY means the wait ran out of time with nothing read, so the pass counts as a
    // success and the thread simply waits again.
    if (status == KI_QUEUE_EMPTY) {
        return KI_SUCCESS;
    }
    if (status != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "shared queue get elements from multiple queues failed");
        return KI_ERROR;
    }

    // Heart beats go out ahead of the requests taken in the same pass.
    if (host_session_info_container_process_heart_beat_requests(
            container, q[TH_SESSION_TO_SEND_VALIDATOR], q[TH_SESSION_FROM_HOST_NW], logger) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR,
               "host_session_info_container_process_heart_beat_requests returned KI_ERROR.");
        return KI_ERROR;
    }
    // Each step's output is handed to the send validator queue before the next step starts, so
    // heart beats leave ahead of requests, and requests ahead of box messages.
    if (to_send_validator(args, q) != KI_SUCCESS) {
        return KI_ERROR;
    }

    if (host_session_info_container_process_request_messages(
            container, q[TH_SESSION_TO_SEND_VALIDATOR], q[TH_SESSION_FROM_REQUEST], logger) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR,
               "host_session_info_container_process_request_messages returned KI_ERROR.");
        return KI_ERROR;
    }
    if (to_send_validator(args, q) != KI_SUCCESS) {
        return KI_ERROR;
    }

    if (host_session_info_container_process_box_messages(container, q[TH_SESSION_TO_SEND_VALIDATOR],
                                                         q[TH_SESSION_FROM_BOX], logger) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "host_session_info_container_process_box_messages returned KI_ERROR.");
        return KI_ERROR;
    }
    if (to_send_validator(args, q) != KI_SUCCESS) {
        return KI_ERROR;
    }

    // The host's batch in slices, so that after the stop it looks at its time within a long one.
    bool out_of_time = false;
    // Each turn processes only the slice queue, which zem_drain_next_slice fills from the host
    // batch. The loop ends when it reports no more slices or when the time check after a slice
    // says stop.
    while (!out_of_time && zem_drain_next_slice(q[TH_SESSION_FROM_HOST], q[TH_SESSION_SLICE])) {
        if (host_session_info_container_process_response_messages(
                container, q[TH_SESSION_TO_RESPONSE], q[TH_SESSION_TO_NOTIFICATION],
                q[TH_SESSION_TO_SEND_VALIDATOR], q[TH_SESSION_SLICE], q[TH_SESSION_TO_BOX],
                logger) != KI_SUCCESS) {
            KI_LOG(logger, SYSTEM_ERROR,
                   "host_session_info_container_process_response_messages returned KI_ERROR.");
            return KI_ERROR;
        }
        // Checked only after a whole slice, so at most one slice runs past the limit.
        out_of_time = zem_drain_out_of_time(args->drain_stage, args->reset_flag);
    }
    // The four outputs are handed over even when time ran out, so processed work is never held
    // back. The || chain stops at the first failed insert and leaves the later outputs in their
    // local queues. The notification and box response inserts also post their semaphores.
    if (insert_or_fail(
            shared_queue_insert_with_sempost(args->notification_queue, q[TH_SESSION_TO_NOTIFICATION],
                                             args->notification_semaphore),
            logger) != KI_SUCCESS ||
        insert_or_fail(shared_queue_insert_with_sempost(args->box_response_queue, q[TH_SESSION_TO_BOX],
                                                        args->box_response_semaphore),
                       logger) != KI_SUCCESS ||
        insert_or_fail(shared_queue_insert(args->response_queue, q[TH_SESSION_TO_RESPONSE]), logger) !=
            KI_SUCCESS ||
        to_send_validator(args, q) != KI_SUCCESS) {
        return KI_ERROR;
    }
    // What it made is handed on; the rest of the host's batch is left.
    if (out_of_time) zem_drain_give_up(args->drain_stage, queue_getcount(q[TH_SESSION_FROM_HOST]), logger);
    // Response timers and recovery flags act only under session recovery, which is disabled.
    return KI_SUCCESS;
}

// Entry point of the host session thread. It creates the private queues, checks its arguments,
// then runs passes until one returns something other than KI_SUCCESS and ends through
// zem_thread_end with that status.
int th_session_module_thread(void *arguments) {
    auto *args = static_cast<th_session_module_thread_args *>(arguments);
    if (args == nullptr) {
        KI_LOG(nullptr, SYSTEM_ERROR, "Thread arguments not available");
        return KI_ERROR;
    }
    // Zero-initialised so the slots not yet created are null if a creation fails part way and the
    // thread ends early.
    queue_struct *local_queues[TH_SESSION_LOCAL_QUEUE_COUNT] = {};
    for (auto &queue : local_queues) {
        queue = queue_create();
        if (queue == nullptr) {
            KI_LOG(args->logger, SYSTEM_ERROR, "malloc failed for input local queues.");
            return zem_thread_end(KI_ERROR, args->reset_flag, local_queues, TH_SESSION_LOCAL_QUEUE_COUNT);
        }
    }
    // Checked after the queues exist, so zem_thread_end receives the full set of created queues
    // either way.
    if (args->container == nullptr) {
        KI_LOG(args->logger, SYSTEM_ERROR, "Thread arguments not available");
        return zem_thread_end(KI_ERROR, args->reset_flag, local_queues, TH_SESSION_LOCAL_QUEUE_COUNT);
    }
    int status;
    // Errors, and any non-success status from the drain check, leave this loop and reach
    // zem_thread_end.
    do {
        status = th_session_module_pass(args, local_queues);
    } while (status == KI_SUCCESS);
    return zem_thread_end(status, args->reset_flag, local_queues, TH_SESSION_LOCAL_QUEUE_COUNT);
}
