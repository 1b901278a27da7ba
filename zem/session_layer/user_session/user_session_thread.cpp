// The user session thread: waits on semaphore 0 for client requests (queue 1), FIX requests
// (queue 20) and responses (queue 7), runs each batch through the container, then the timer pass,
// and hands the results to request processing (queue 4), the client send validator (queue 2), the
// FIX send thread (queue 21) and the console (queue 19).
#include "common/stop_drain.h"
#include "common/thread_pass.h"
#include "ki_status.h"
#include "logger.h"
#include "queue.h"
#include "session_layer/user_session/user_session.h"
#include "shared_queue.h"
#include "zem_main/thread_args.h"

namespace {

// Turns a failed insert into a logged KI_ERROR so the callers can chain the checks with ||.
int inserted(int status, logger_object_struct *logger) {
    if (status != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "shared_queue_insert failed");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

// Request processing, the client send validator and the FIX send thread, in this order.
int hand_on(user_session_thread_args *args, queue_struct **q) {
    // The FIX send count is taken before the inserts so the drain stage can be told how many
    // messages went to the FIX send thread. The || chain stops at the first failed insert, and
    // then the drain stage is not told.
    const uint32_t to_fix_send = queue_getcount(q[USER_SESSION_TO_FIX_SEND]);
    if (inserted(shared_queue_insert_with_sempost(args->request_processing_queue, q[USER_SESSION_TO_REQUEST],
                                                  args->request_processing_semaphore),
                 args->logger) != KI_SUCCESS ||
        inserted(shared_queue_insert_with_sempost(args->client_send_queue, q[USER_SESSION_TO_CLIENT_SEND],
                                                  args->client_send_validator_semaphore),
                 args->logger) != KI_SUCCESS ||
        inserted(shared_queue_insert_with_sempost(args->fix_send_queue, q[USER_SESSION_TO_FIX_SEND],
                                                  args->fix_send_semaphore),
                 args->logger) != KI_SUCCESS) {
        return KI_ERROR;
    }
    zem_drain_fix_send_given(args->drain_stage, to_fix_send);
    return KI_SUCCESS;
}

// Console events are inserted without a semaphore post, unlike the three queues in hand_on.
int hand_on_events(user_session_thread_args *args, queue_struct **q) {
    return inserted(shared_queue_insert(args->interface_queue, q[USER_SESSION_TO_INTERFACE]), args->logger);
}

}  // namespace

int user_session_pass(user_session_thread_args *args, queue_struct **q) {
    // A non-success status from the drain stage ends the pass and is returned as it stands. The
    // thread loop then stops.
    int status = zem_drain_pass_begin(args->drain_stage, args->reset_flag, args->day_change_flag, args->logger);
    if (status != KI_SUCCESS)
        return status;
    user_session_info_container_struct *container = args->container;
    logger_object_struct *logger = args->logger;
    // The order must match client_side in the response code: index 0 for non-FIX users, index 1
    // for FIX users.
    queue_struct *client_sides[] = {q[USER_SESSION_TO_CLIENT_SEND], q[USER_SESSION_TO_FIX_SEND]};

    shared_queue_struct *inputs[] = {args->client_request_queue, args->fix_request_queue,
                                     args->response_queue};
    queue_struct *batches[] = {q[USER_SESSION_FROM_CLIENT], q[USER_SESSION_FROM_FIX],
                               q[USER_SESSION_FROM_RESPONSE]};
    // Returns KI_SUCCESS when messages were taken. Any other status except KI_ERROR, such as a
    // timed-out wait, skips batch processing and goes straight to the timer pass.
    status = shared_queue_get_elements_from_multiple_queues_with_semwait(inputs, 3, batches, args->timeout,
                                                                         args->semaphore);
    if (status == KI_ERROR) {
        KI_LOG(logger, SYSTEM_ERROR, "shared_queue_get_elements_from_multiple_queues returned KI_ERROR");
        return KI_ERROR;
    }

    if (status == KI_SUCCESS) {
        const struct {
            int input;
            int client_side;
        } request_batches[] = {{USER_SESSION_FROM_CLIENT, USER_SESSION_TO_CLIENT_SEND},
                               {USER_SESSION_FROM_FIX, USER_SESSION_TO_FIX_SEND}};
        // Client requests are processed before FIX requests, and each batch's output is handed on
        // before the next batch runs.
        for (const auto &batch : request_batches) {
            if (user_session_info_container_process_input_request_messages(
                    container, q[batch.input], q[USER_SESSION_TO_REQUEST], q[batch.client_side],
                    q[USER_SESSION_TO_FIX_SEND], logger) != KI_SUCCESS) {
                KI_LOG(logger, SYSTEM_ERROR,
                       "user_session_info_container_process_input_request_messages returned KI_ERROR");
                return KI_ERROR;
            }
            if (hand_on(args, q) != KI_SUCCESS)
                return KI_ERROR;
        }

        // Responses in slices, so that after the stop it looks at its time within a long batch.
        bool out_of_time = false;
        while (!out_of_time && zem_drain_next_slice(q[USER_SESSION_FROM_RESPONSE], q[USER_SESSION_SLICE])) {
            if (user_session_info_container_process_input_response_messages(
                    container, q[USER_SESSION_SLICE], q[USER_SESSION_TO_REQUEST], client_sides,
                    q[USER_SESSION_TO_INTERFACE], logger) != KI_SUCCESS) {
                KI_LOG(logger, SYSTEM_ERROR,
                       "user_session_info_container_process_input_response_messages returned KI_ERROR");
                return KI_ERROR;
            }
            // The drain stage is checked after each slice. When it reports no time left, the
            // remaining slices stay in the local response batch.
            out_of_time = zem_drain_out_of_time(args->drain_stage, args->reset_flag);
        }
        if (hand_on(args, q) != KI_SUCCESS || hand_on_events(args, q) != KI_SUCCESS)
            return KI_ERROR;
        // What it made is handed on; the rest of the batch is left.
        if (out_of_time) {
            // The timer pass is skipped on this early return. The drain stage is told how many
            // responses were left unprocessed.
            zem_drain_give_up(args->drain_stage, queue_getcount(q[USER_SESSION_FROM_RESPONSE]), logger);
            return KI_SUCCESS;
        }
    }

    // This runs on every pass that was not cut short, including passes where the wait returned no
    // messages, so timeouts are noticed even when the queues are idle.
    if (user_session_info_container_process_users(container, q[USER_SESSION_TO_REQUEST], client_sides,
                                                  q[USER_SESSION_TO_INTERFACE], logger) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "process_users returned KI_ERROR");
        return KI_ERROR;
    }
    if (hand_on(args, q) != KI_SUCCESS || hand_on_events(args, q) != KI_SUCCESS)
        return KI_ERROR;
    return KI_SUCCESS;
}

int user_session_thread(void *arguments) {
    auto *args = static_cast<user_session_thread_args *>(arguments);
    // Without arguments there is no reset flag to raise. With arguments but no container, the
    // reset flag is raised so the failure is signalled outside this thread.
    if (args == nullptr || args->container == nullptr) {
        KI_LOG(args != nullptr ? args->logger : nullptr, SYSTEM_ERROR, "Thread arguments not available");
        if (args != nullptr)
            args->reset_flag->store(1);
        return KI_ERROR;
    }
    // The array is zero-initialised, so when creation fails partway, zem_thread_end receives null
    // entries for the queues not yet created.
    queue_struct *local_queues[USER_SESSION_LOCAL_QUEUE_COUNT] = {};
    for (auto &queue : local_queues) {
        queue = queue_create();
        if (queue == nullptr) {
            KI_LOG(args->logger, SYSTEM_ERROR, "creation of local queue failed");
            return zem_thread_end(KI_ERROR, args->reset_flag, local_queues, USER_SESSION_LOCAL_QUEUE_COUNT);
        }
    }
    int status;
    // Passes repeat until one returns anything other than KI_SUCCESS. That status is passed to
    // zem_thread_end along with the local queues.
    do {
        status = user_session_pass(args, local_queues);
    } while (status == KI_SUCCESS);
    return zem_thread_end(status, args->reset_flag, local_queues, USER_SESSION_LOCAL_QUEUE_COUNT);
}
