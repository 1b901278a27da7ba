// The client network thread: its pass, the handlers of the messages it takes from queue 3, and
// the thin loop around the pass.
#include "tws_network_handle/tws_nw_handler_thread.h"

#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "common/stop_drain.h"
#include "common/thread_pass.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "shared_queue.h"
#include "tws_network_handle/tcp_nw_info.h"
#include "zem_main/thread_args.h"

namespace {

// Bundles what every handler of one pass needs: the thread's arguments, its private queues, the
// client connection table and the logger.
struct pass_context {
    const tws_nw_handler_thread_args *args;
    tws_nw_handler_state_struct *state;
    tcp_nw_info_struct *info;
    logger_object_struct *logger;

    // Maps a tws_nw_handler_local_queue value to the thread's own queue, so the index must stay
    // below TWS_NW_LOCAL_QUEUE_COUNT.
    queue_struct *local(tws_nw_handler_local_queue index) const { return state->queues[index]; }
};

// One message to a shared queue that needs no common wake-up; destroyed if it cannot go.
int inserted(const pass_context &c, shared_queue_struct *queue, message_struct *m) {
    // On success the queue holds the message; on failure it is destroyed here, so a caller must
    // not touch m after KI_ERROR.
    if (shared_queue_insert_single_element(queue, m) == KI_SUCCESS) return KI_SUCCESS;
    KI_LOG(c.logger, SYSTEM_ERROR, "shared_queue_insert_single_element failed");
    message_destroy(m);
    return KI_ERROR;
}

// A console event without a user.
int console_event(const pass_context &c, uint16_t reason) {
    message_struct *event = message_create(0, VESK_MESSAGE);
    if (event == nullptr) {
        KI_LOG(c.logger, SYSTEM_ERROR, "Message creation failed");
        return KI_ERROR;
    }
    // A user_id of -1 marks an event that belongs to no user.
    event->user_id = -1;
    event->reason_code = reason;
    if (inserted(c, c.args->interface_queue, event) != KI_SUCCESS) return KI_ERROR;
    KI_LOG(c.logger, EVENT, "Sent VESK_MESSAGE to Interface Thread with reason code [%d].", reason);
    return KI_SUCCESS;
}

// The first connection to wait asks the box controller to admit; refused ones are console events.
int report_connections(const pass_context &c, int waiting_count, int rejected_count) {
    // Only a count of exactly 1 sends the request. A count of 0, 2 or more, or the -1 the pass
    // starts with, sends nothing.
    if (waiting_count == 1) {
        message_struct *m = message_create(0, INCOMING_CLIENT_CONNECTION);
        if (m == nullptr) {
            KI_LOG(c.logger, SYSTEM_ERROR, "Message creation failed");
            return KI_ERROR;
        }
        // The box controller's semaphore is posted with the insert. A failed insert leaves the
        // message here, so it is destroyed.
        if (shared_queue_insert_single_element_with_sempost(c.args->box_comm_queue, m, c.args->box_comm_semaphore) !=
            KI_SUCCESS) {
            KI_LOG(c.logger, SYSTEM_ERROR, "shared_queue_insert_single_element failed");
            message_destroy(m);
            return KI_ERROR;
        }
        KI_LOG(c.logger, EVENT, "Sent INCOMING_CLIENT_CONNECTION notification to Box Communication Module.");
    }
    // Each refused connection gives its own console event: a rejected_count of 3 sends three. The
    // first event that fails stops the rest.
    for (int i = 0; i < rejected_count; ++i) {
        if (console_event(c, REASON_MAX_CLIENTS_CONNECTED) != KI_SUCCESS) return KI_ERROR;
    }
    return KI_SUCCESS;
}

int routed(const pass_context &c, message_struct *m) {
    // Any status from the send other than KI_ERROR counts as success.
    return tcp_nw_info_send_mesg(c.info, m, c.logger) == KI_ERROR ? KI_ERROR : KI_SUCCESS;
}

int on_normal_message(const pass_context &c, message_struct *m) {
    // Arrival data is stored with the number of messages still waiting in the input queue, before
    // the message is sent.
    logger_object_store_arrival_data(c.logger, m, queue_getcount(c.local(TWS_NW_LOCAL_INPUT)));
    return routed(c, m);
}

// USER_LOGOFF_FLUSH, DROP_CLIENT: the client goes, the console hears why, and the user session
// gets its flush back to delete the user.
int on_client_end(const pass_context &c, message_struct *m) {
    KI_LOG(c.logger, EVENT, "Received %s message for tws nw handle [%d] and tws index [%u] with reason code [%d].",
           message_tag_name(m->tag), m->tws_nw_handle, m->tws_index, m->reason_code);
    // The journal queue is handed to the disconnect, and the pass later delivers that queue up to
    // queue 0.
    if (tcp_nw_info_disconnect_client(c.info, m, c.local(TWS_NW_LOCAL_JOURNAL), c.logger) == KI_ERROR) {
        KI_LOG(c.logger, SYSTEM_ERROR, "tcp_nw_info_disconnect_client failed");
        message_destroy(m);
        return KI_ERROR;
    }
    // The copy keeps user_id and reason_code for the console, while the original can still go on
    // to the output queue.
    message_struct *event = message_copy(m);
    if (event == nullptr) {
        KI_LOG(c.logger, SYSTEM_ERROR, "creation of notification_message_ptr failed");
        message_destroy(m);
        return KI_ERROR;
    }
    event->tag = VESK_MESSAGE;
    if (inserted(c, c.args->interface_queue, event) != KI_SUCCESS) {
        message_destroy(m);
        return KI_ERROR;
    }
    // m is still owned here, because only the copy went to the interface queue.
    KI_LOG(c.logger, EVENT, "Sent VESK_MESSAGE to Interface Thread with user id [%ld] and reason code [%d].",
           static_cast<long>(m->user_id), m->reason_code);
    // A DROP_CLIENT ends here. Only USER_LOGOFF_FLUSH returns to the output queue.
    if (m->tag == DROP_CLIENT) {
        message_destroy(m);
        return KI_SUCCESS;
    }
    return inserted(c, c.args->output_queue, m);
}

int on_box_logoff_flush(const pass_context &c, message_struct *m) {
    KI_LOG(c.logger, EVENT, "Received BOX_LOGOFF_FLUSH message for link index [%u]. Forwarding the same.",
           m->link_index);
    return inserted(c, c.args->output_queue, m);
}

// CONNECTION_ACCEPT admits every waiting connection; NEW_CONNECTION_REJECT closes them all.
int on_admission_answer(const pass_context &c, message_struct *m) {
    KI_LOG(c.logger, EVENT, "Received %s message.", message_tag_name(m->tag));
    // Any tag other than NEW_CONNECTION_REJECT, which means CONNECTION_ACCEPT here, admits the
    // waiting connections.
    int operation = ACCEPT_INCOMING_CLIENTS;
    if (m->tag == NEW_CONNECTION_REJECT) {
        // If the console event fails, m is destroyed and the waiting connections stay untouched
        // this pass.
        if (console_event(c, REASON_BOX_LOGON_FAILED) != KI_SUCCESS) {
            message_destroy(m);
            return KI_ERROR;
        }
        operation = CLOSE_INCOMING_CLIENTS;
    }
    // m is handed to the connection table and is not destroyed here, even when the call fails.
    if (tcp_nw_info_process_incoming_clients(c.info, operation, m, c.logger) != KI_SUCCESS) {
        KI_LOG(c.logger, PREV_LEVEL, "tcp_nw_info_process_incoming_clients failed");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

int on_update_link_index(const pass_context &c, message_struct *m) {
    KI_LOG(c.logger, EVENT,
           "Received UPDATE_LINK_INDEX notification for tws network handle [%d] and tws index [%u] with link index [%u].",
           m->tws_nw_handle, m->tws_index, m->link_index);
    // The update's result is not checked, and m is destroyed either way.
    tcp_nw_info_update_index(c.info, m, c.args->NUMBER_OF_LINKS, c.logger);
    message_destroy(m);
    return KI_SUCCESS;
}

int on_input(const pass_context &c, message_struct *m) {
    // Each handler takes ownership of m. An unknown tag is destroyed and answered with KI_SUCCESS,
    // so the pass goes on.
    switch (m->tag) {
        case NORMAL_MESSAGE: return on_normal_message(c, m);
        case SECONDARY_JOURNAL_DOWNLOAD_REQUEST: return routed(c, m);
        case USER_LOGOFF_FLUSH:
        case DROP_CLIENT: return on_client_end(c, m);
        case BOX_LOGOFF_FLUSH: return on_box_logoff_flush(c, m);
        case CONNECTION_ACCEPT:
        case NEW_CONNECTION_REJECT: return on_admission_answer(c, m);
        case UPDATE_LINK_INDEX: return on_update_link_index(c, m);
        default:
            KI_LOG(c.logger, SYSTEM_ERROR, "Invalid message tag [%d]", m->tag);
            message_destroy(m);
            return KI_SUCCESS;
    }
}

// Everything gathered for queue 0 in one insert (the receive validator waits on its own semaphore).
int deliver_up(const pass_context &c, tws_nw_handler_local_queue index) {
    // The whole private queue moves to queue 0 in one insert, with no semaphore post.
    if (shared_queue_insert(c.args->output_queue, c.local(index)) == KI_SUCCESS) return KI_SUCCESS;
    KI_LOG(c.logger, SYSTEM_ERROR, "shared_queue_insert failed");
    return KI_ERROR;
}

// Back to the clients: the messages waiting to be sent on their connections.
bool answers_unsent(const void *context, int way, zem_drain_held_struct *held) {
    // Only the direction back to the clients reports held messages. Any other direction reports
    // none.
    if (way != ZEM_DRAIN_TO_CLIENTS) return false;
    const auto *info = static_cast<const tcp_nw_info_struct *>(context);
    // Unsent messages are counted only while total_pending is positive. The result is true exactly
    // when the count is above 0.
    held->count[0] = info->total_pending > 0 ? tcp_nw_info_unsent(info) : 0;
    held->what[0] = "not yet sent to their clients";
    return held->count[0] > 0;
}

}  // namespace

// The state is zeroed first, so a queue not yet created is null when release runs after a failure
// at some index i.
int tws_nw_handler_state_init(tws_nw_handler_state_struct *state, const tws_nw_handler_thread_args *args) {
    *state = tws_nw_handler_state_struct{};
    for (int i = 0; i < TWS_NW_LOCAL_QUEUE_COUNT; ++i) {
        state->queues[i] = queue_create();
        if (state->queues[i] == nullptr) {
            KI_LOG(args->logger, SYSTEM_ERROR, "local mesg queue creation failed");
            tws_nw_handler_state_release(state);
            return KI_ERROR;
        }
    }
    return KI_SUCCESS;
}

void tws_nw_handler_state_release(tws_nw_handler_state_struct *state) {
    multiple_message_queues_destroy(state->queues, TWS_NW_LOCAL_QUEUE_COUNT);
}

int tws_nw_handler_pass(const tws_nw_handler_thread_args *args, tws_nw_handler_state_struct *state) {
    // The context is rebuilt on each pass from args and state and holds nothing between passes.
    const pass_context c{args, state, args->tcp_nw_info, args->logger};
    // After the stop it reads and admits no more; it writes on until its clients have their answers.
    if (zem_drain_pass_begin(args->drain_stage, args->reset_flag, args->day_change_flag, c.logger, answers_unsent,
                             c.info) == KI_EXITED)
        return KI_EXITED;
    // Once the reset flag is 1, reading is cleared. After that, invitations below are skipped.
    if (args->reset_flag->load() == 1) c.info->reading = 0;

    int waiting_count = -1;
    int rejected_count = 0;
    // The send pipe comes first and the invitation pipe second.
    const int pipes[TCP_NW_WAKE_UP_PIPES] = {args->send_pipe_read_descriptor, args->invitation_pipe_read_descriptor};
    // Fills the received, notifications and input queues and sets both connection counts for this
    // pass.
    if (tcp_nw_info_get_elements(c.info, args->max_messages_per_receive_pass, args->input_queue, args->timeout,
                                 c.local(TWS_NW_LOCAL_RECEIVED), c.local(TWS_NW_LOCAL_NOTIFICATIONS), &waiting_count,
                                 &rejected_count, c.local(TWS_NW_LOCAL_INPUT), pipes, c.logger) != KI_SUCCESS) {
        KI_LOG(c.logger, SYSTEM_ERROR, "tcp_nw_info_get_client failed");
        return KI_ERROR;
    }
    // Connections are reported and received frames go up before any input from queue 3 is handled.
    if (report_connections(c, waiting_count, rejected_count) != KI_SUCCESS) return KI_ERROR;
    if (deliver_up(c, TWS_NW_LOCAL_RECEIVED) != KI_SUCCESS) return KI_ERROR;

    uint32_t taken = 0;
    // Runs until the input queue is empty. A handler error ends the pass with KI_ERROR and leaves
    // the rest queued.
    while (auto *m = static_cast<message_struct *>(queue_getnext(c.local(TWS_NW_LOCAL_INPUT)))) {
        if (on_input(c, m) != KI_SUCCESS) return KI_ERROR;
        // Its time after the stop is up: the rest of its input is left to be counted and freed.
        if (++taken % ZEM_DRAIN_CHECK_INTERVAL == 0 && zem_drain_out_of_time(args->drain_stage, args->reset_flag)) {
            // The count still queued goes to the give-up. The pass then returns KI_SUCCESS without
            // sending or delivering the journal and notification queues.
            zem_drain_give_up(args->drain_stage, queue_getcount(c.local(TWS_NW_LOCAL_INPUT)), c.logger,
                              answers_unsent, c.info);
            return KI_SUCCESS;
        }
    }

    // Invitations go out only while reading is set. A failure here ends the pass with KI_ERROR.
    if (c.info->reading && tcp_nw_info_send_pending_invitations(c.info, c.logger) != KI_SUCCESS) {
        KI_LOG(c.logger, PREV_LEVEL, "tcp_nw_info_send_pending_invitations failed");
        return KI_ERROR;
    }
    // The flush may add to the notifications and journal queues, which are delivered after it: the
    // journal first, then the notifications.
    if (tcp_nw_info_send_pending(c.info, c.local(TWS_NW_LOCAL_NOTIFICATIONS), c.local(TWS_NW_LOCAL_JOURNAL),
                                 c.logger) == KI_ERROR) {
        KI_LOG(c.logger, PREV_LEVEL, "tcp_nw_info_send_pending failed");
        return KI_ERROR;
    }
    if (deliver_up(c, TWS_NW_LOCAL_JOURNAL) != KI_SUCCESS) return KI_ERROR;
    return deliver_up(c, TWS_NW_LOCAL_NOTIFICATIONS);
}

int tws_nw_handler_thread(void *arguments) {
    const auto *args = static_cast<const tws_nw_handler_thread_args *>(arguments);
    if (args == nullptr) {
        KI_LOG(nullptr, SYSTEM_ERROR, "Thread arguments not available");
        return KI_ERROR;
    }
    tws_nw_handler_state_struct state;
    // A failed init raises the reset flag so that the other threads stop too.
    if (tws_nw_handler_state_init(&state, args) != KI_SUCCESS) {
        args->reset_flag->store(1);
        return KI_ERROR;
    }
    int status;
    // The loop repeats passes until one returns KI_EXITED or KI_ERROR.
    do {
        status = tws_nw_handler_pass(args, &state);
    } while (status == KI_SUCCESS);
    // Done at the stop: its clients are given their end and the time to take what still waits.
    if (status == KI_EXITED) {
        // Clients are closed with a time limit only after a stop. After KI_ERROR this step is
        // skipped.
        tcp_nw_handle_close_all(args->tcp_nw_info->tcp_nw_handle_list, args->tcp_nw_info->MAX_TWS_CLIENTS,
                                ZEM_STOP_CLOSE_LIMIT_MS, args->logger);
    }
    // The final status, the reset flag and the private queues go to zem_thread_end, which gives
    // the thread's exit code.
    return zem_thread_end(status, args->reset_flag, state.queues, TWS_NW_LOCAL_QUEUE_COUNT);
}
