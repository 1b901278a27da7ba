// The host network thread: its pass, the handlers of the messages it takes from queues 11 and
// 16, and the thin loop around the pass.
#include "th_network_handle/th_nw_handler_thread.h"

#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "common/stop_drain.h"
#include "common/thread_pass.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "shared_queue.h"
#include "th_network_handle/th_nw_info.h"
#include "zem_main/thread_args.h"

namespace {

// Everything one pass needs, built afresh each pass; local maps a th_nw_handler_local_queue value
// to the thread's private queue at that index.
struct pass_context {
    const th_nw_handler_thread_args *args;
    th_nw_handler_state_struct *state;
    th_nw_info_struct *info;
    logger_object_struct *logger;

    queue_struct *local(th_nw_handler_local_queue index) const { return state->queues[index]; }
};

// Puts a message on a private queue that the pass delivers later, as deliver_notifications does
// for notifications; a failure destroys the message.
int appended(const pass_context &c, th_nw_handler_local_queue index, message_struct *m) {
    if (queue_append(c.local(index), m) == KI_SUCCESS) return KI_SUCCESS;
    KI_LOG(c.logger, SYSTEM_ERROR, "Shared queue insertion operation failed");
    message_destroy(m);
    return KI_ERROR;
}

// One message straight to a shared queue without a common wake-up; destroyed if it cannot go.
int inserted(const pass_context &c, shared_queue_struct *queue, message_struct *m) {
    if (shared_queue_insert_single_element(queue, m) == KI_SUCCESS) return KI_SUCCESS;
    KI_LOG(c.logger, SYSTEM_ERROR, "shared_queue_insert failed");
    message_destroy(m);
    return KI_ERROR;
}

int queued_for_sending(const pass_context &c, message_struct *m) {
    // Any result other than KI_ERROR counts as success, so a message that was only queued to its
    // link is handled.
    if (th_nw_info_send_mesg(c.info, m, c.logger) != KI_ERROR) return KI_SUCCESS;
    KI_LOG(c.logger, SYSTEM_ERROR, "th_nw_info_send_mesg() returned KI_ERROR");
    return KI_ERROR;
}

void stamp_arrival(const pass_context &c, message_struct *m) {
    // Arrival data is stored with the number of send-input messages still waiting behind this one
    // in the private queue.
    logger_object_store_arrival_data(c.logger, m, queue_getcount(c.local(TH_NW_LOCAL_SEND_INPUT)));
}

// GATEWAY_REQUEST, BOX_LOGON_REQUEST, BOX_RELOGON_REQUEST: a new connection for the link, and
// the request waits in its queue until the connection is confirmed.
int on_connect_request(const pass_context &c, message_struct *m) {
    const uint16_t link = m->link_index;
    stamp_arrival(c, m);
    KI_LOG(c.logger, EVENT, "Received %s message for nw handle [%d] having link index [%u]", message_tag_name(m->tag),
           m->th_nw_handle, link);
    const th_nw_handle_struct *r = &c.info->th_nw_handle_list[link];
    // A link has one connection at a time: any handle or socket left from before is dropped first.
    if (r->handle != -1 || r->connection_sockfd >= 0) th_nw_info_disconnect_link(c.info, link, c.logger);
    // Every connect request sets the flag, so it reflects the latest request.
    c.info->box_logon_flag = m->tag == BOX_LOGON_REQUEST ? 1 : 0;

    int32_t handle = -1;
    const int status = th_nw_info_connect(c.info, m->tag, link, &handle, c.logger);
    // KI_ERROR is fatal to the pass. Any other failure is reported to the box controller by
    // reusing the request as the HOST_CONNECTION_FAILED notification.
    if (status == KI_ERROR) {
        KI_LOG(c.logger, SYSTEM_ERROR, "th_nw_info_connect() returned KI_ERROR");
        message_destroy(m);
        return KI_ERROR;
    }
    if (status != KI_SUCCESS) {
        m->tag = HOST_CONNECTION_FAILED;
        m->reason_code = REASON_HOST_CONNECT_FAILED;
        KI_LOG(c.logger, EVENT,
               "Sending HOST_CONNECTION_FAILED message to box_comm_module for nw handle [%d] having link index [%u] with reason code [%d]",
               m->th_nw_handle, link, m->reason_code);
        return appended(c, TH_NW_LOCAL_NOTIFICATIONS, m);
    }
    // The request gets the new handle and is queued to the link, where it waits while the connect
    // is in progress.
    m->th_nw_handle = handle;
    if (queued_for_sending(c, m) != KI_SUCCESS) return KI_ERROR;
    // The initiated notice is created only after the request is queued; if creation fails, the
    // pass fails with the request still queued.
    message_struct *initiated = message_create(0, HOST_CONNECTION_INITIATED);
    if (initiated == nullptr) {
        KI_LOG(c.logger, SYSTEM_ERROR, "Error while creating message.");
        return KI_ERROR;
    }
    initiated->link_index = link;
    initiated->th_nw_handle = handle;
    KI_LOG(c.logger, EVENT,
           "Sending HOST_CONNECTION_INITIATED message to box_comm_module for nw handle [%d] having link index [%u]",
           handle, link);
    return appended(c, TH_NW_LOCAL_NOTIFICATIONS, initiated);
}

// DROP_HOST_CONNECTION, DROP_HOST_SESSION: the link is closed; a dropped session is an event
// for the console.
int on_drop(const pass_context &c, message_struct *m) {
    const uint16_t link = m->link_index;
    KI_LOG(c.logger, EVENT, "Received %s message for nw handle [%d] having link index [%u]", message_tag_name(m->tag),
           m->th_nw_handle, link);
    th_nw_info_disconnect_link(c.info, link, c.logger);
    // A dropped connection needs no notice. A dropped session becomes a console event with no
    // user, keeping its reason code.
    if (m->tag == DROP_HOST_CONNECTION) {
        message_destroy(m);
        return KI_SUCCESS;
    }
    m->tag = VESK_MESSAGE;
    m->user_id = -1;
    KI_LOG(c.logger, EVENT, "Sending VESK_MESSAGE to Interface Thread having link index [%u] and reason code [%d]", link,
           m->reason_code);
    return inserted(c, c.args->interface_queue, m);
}

// BOX_LOGOFF_FLUSH, SESSION_RECOVERY_FLUSH back from their way through the pipeline.
int on_flush_returned(const pass_context &c, message_struct *m) {
    KI_LOG(c.logger, EVENT, "Received %s message for nw handle [%d] having link index [%u]", message_tag_name(m->tag),
           m->th_nw_handle, m->link_index);
    // Only these two tags reach this handler, each mapped to its RECVD_ form for the box
    // controller.
    m->tag = m->tag == BOX_LOGOFF_FLUSH ? RECVD_BOX_LOGOFF_FLUSH : RECVD_SESSION_RECOVERY_FLUSH;
    KI_LOG(c.logger, EVENT, "Sending %s message for nw handle [%d] having link index [%u]", message_tag_name(m->tag),
           m->th_nw_handle, m->link_index);
    return appended(c, TH_NW_LOCAL_NOTIFICATIONS, m);
}

int on_send_input(const pass_context &c, message_struct *m) {
    switch (m->tag) {
        case HEART_BEAT_MESSAGE:
            KI_LOG(c.logger, ACTIVITY, "Received HEART_BEAT_MESSAGE for nw handle [%d] having link index [%u]",
                   m->th_nw_handle, m->link_index);
            // After logging, a heart beat takes the same path as a normal message.
            [[fallthrough]];
        case NORMAL_MESSAGE:
            stamp_arrival(c, m);
            return queued_for_sending(c, m);
        case GATEWAY_REQUEST:
        case BOX_LOGON_REQUEST:
        case BOX_RELOGON_REQUEST: return on_connect_request(c, m);
        case DROP_HOST_CONNECTION:
        case DROP_HOST_SESSION: return on_drop(c, m);
        case BOX_LOGOFF_FLUSH:
        case SESSION_RECOVERY_FLUSH: return on_flush_returned(c, m);
        // Unknown tags are discarded without failing the pass.
        default:
            KI_LOG(c.logger, SYSTEM_ERROR, "Unexpected message received. Message tag [%d]. Discarding message", m->tag);
            message_destroy(m);
            return KI_SUCCESS;
    }
}

// INITIATE_BOX_LOGOFF_FLUSH: the link is closed, the console told, and the flush starts up the
// host side.
int on_initiate_box_logoff(const pass_context &c, message_struct *m) {
    const uint16_t link = m->link_index;
    KI_LOG(c.logger, EVENT,
           "Received INITIATE_BOX_LOGOFF_FLUSH message for nw handle [%d] having link index [%u] and reason code [%d]",
           m->th_nw_handle, link, m->reason_code);
    // The link is closed first; the original message then becomes the flush and a copy becomes the
    // console event.
    th_nw_info_disconnect_link(c.info, link, c.logger);
    message_struct *event = message_copy(m);
    // If the copy or its insert fails, the original is destroyed too and no flush starts.
    if (event == nullptr) {
        KI_LOG(c.logger, SYSTEM_ERROR, "Message copying failed.");
        message_destroy(m);
        return KI_ERROR;
    }
    event->tag = VESK_MESSAGE;
    event->user_id = -1;
    KI_LOG(c.logger, PREV_LEVEL, "Sending VESK_MESSAGE message for link index [%u] reason code [%d]", link,
           event->reason_code);
    if (inserted(c, c.args->interface_queue, event) != KI_SUCCESS) {
        message_destroy(m);
        return KI_ERROR;
    }
    // The console event is inserted before the flush goes down the receive queue.
    m->tag = BOX_LOGOFF_FLUSH;
    KI_LOG(c.logger, EVENT, "Sending BOX_LOGOFF_FLUSH message for nw handle [%d] having link index [%u] reason code [%d]",
           m->th_nw_handle, link, m->reason_code);
    return inserted(c, c.args->receive_queue, m);
}

int on_control_input(const pass_context &c, message_struct *m) {
    switch (m->tag) {
        case INITIATE_BOX_LOGOFF_FLUSH: return on_initiate_box_logoff(c, m);
        case INITIATE_SESSION_RECOVERY_FLUSH:
            KI_LOG(c.logger, EVENT,
                   "Received INITIATE_SESSION_RECOVERY_FLUSH message for nw handle [%d] having link index [%u]",
                   m->th_nw_handle, m->link_index);
            // Session recovery closes the link, whereas a recovered session below only forwards
            // its flush and leaves the link as it is.
            th_nw_info_disconnect_link(c.info, m->link_index, c.logger);
            m->tag = SESSION_RECOVERY_FLUSH;
            KI_LOG(c.logger, EVENT, "Sending SESSION_RECOVERY_FLUSH message for nw handle [%d] having link index [%u]",
                   m->th_nw_handle, m->link_index);
            return inserted(c, c.args->receive_queue, m);
        case INITIATE_SESSION_RECOVERED_FLUSH:
            KI_LOG(c.logger, EVENT, "Sending SESSION_RECOVERED_FLUSH message for nw handle [%d] having link index [%u]",
                   m->th_nw_handle, m->link_index);
            m->tag = SESSION_RECOVERED_FLUSH;
            return inserted(c, c.args->receive_queue, m);
        default:
            KI_LOG(c.logger, SYSTEM_ERROR, "Unexpected message received. Message tag [%d]. Discarding message", m->tag);
            message_destroy(m);
            return KI_SUCCESS;
    }
}

// Runs the handler on every message of a private input queue whose link exists.
int drain_input(const pass_context &c, th_nw_handler_local_queue index,
                int (*handler)(const pass_context &, message_struct *)) {
    while (auto *m = static_cast<message_struct *>(queue_getnext(c.local(index)))) {
        // A message whose link index is outside the list is destroyed and skipped, so handlers can
        // index th_nw_handle_list without checking.
        if (m->link_index >= c.info->nclients) {
            KI_LOG(c.logger, DEBUG, "Invalid link_index [%d]. th_nw_info->nclients is [%d]", m->link_index,
                   c.info->nclients);
            message_destroy(m);
            continue;
        }
        // The first handler failure ends the drain and fails the pass, leaving later messages in
        // the private queue.
        if (handler(c, m) != KI_SUCCESS) return KI_ERROR;
    }
    return KI_SUCCESS;
}

// Connection events to the box controller, one insert and one wake-up each.
int deliver_notifications(const pass_context &c) {
    while (auto *m = static_cast<message_struct *>(queue_getnext(c.local(TH_NW_LOCAL_NOTIFICATIONS)))) {
        // Each notification is inserted with its own semaphore post. On failure, that one
        // notification is destroyed and the rest stay queued.
        if (shared_queue_insert_single_element_with_sempost(c.args->box_comm_queue, m, c.args->box_comm_semaphore) !=
            KI_SUCCESS) {
            KI_LOG(c.logger, SYSTEM_ERROR, "insertion to shared queue failed.");
            message_destroy(m);
            return KI_ERROR;
        }
    }
    return KI_SUCCESS;
}

int deliver_batch(const pass_context &c, th_nw_handler_local_queue index, shared_queue_struct *queue,
                  ki_sync_info_struct *semaphore) {
    // The whole private queue goes over in one insert with one post.
    if (shared_queue_insert_with_sempost(queue, c.local(index), semaphore) == KI_SUCCESS) return KI_SUCCESS;
    KI_LOG(c.logger, SYSTEM_ERROR, "Shared queue insertion operation failed");
    return KI_ERROR;
}

int check_thresholds(const pass_context &c) {
    // The invitation pipe's write end is passed to the threshold check.
    if (th_nw_info_check_queue_thresholds(c.info, c.args->invitation_pipe_write_descriptor, c.logger) == KI_SUCCESS) {
        return KI_SUCCESS;
    }
    KI_LOG(c.logger, SYSTEM_ERROR, "th_nw_info_check_queue_thresholds() failed");
    return KI_ERROR;
}

// After the stop: when the host's answers began to be awaited, and when it last sent a frame.
void note_answers_awaited(const pass_context &c) {
    th_nw_handler_state_struct *s = c.state;
    const uint32_t now = ki_get_tick_count();
    // still_on_its_way receives only the state as its context, so the link info is kept there.
    s->info = c.info;
    // heard_tick becomes the tick of the first pass that saw the receive counter change, so it
    // tracks when the host last sent something.
    if (s->heard_tick == 0 || s->heard_counter != c.info->receive_counter) {
        s->heard_counter = c.info->receive_counter;
        s->heard_tick = now;
    }
    // Set once, at the first pass after the drain toward the host is done.
    if (s->answers_from_tick == 0 && zem_drain_done(c.args->drain_stage, ZEM_DRAIN_TO_HOST)) s->answers_from_tick = now;
}

// To the host: frames not yet written on a connected link, or written and not yet taken by the
// host. Back: the host may still answer while a link is up and it has sent something (then it is
// still sending), or was last given something, within the quiet time.
bool still_on_its_way(const void *context, int way, zem_drain_held_struct *held) {
    const auto *s = static_cast<const th_nw_handler_state_struct *>(context);
    // Toward the host, two counts are reported in held: frames not yet written, and frames written
    // but not yet taken by the host.
    if (way == ZEM_DRAIN_TO_HOST) {
        const th_nw_on_the_way_struct on_the_way = th_nw_info_on_the_way(s->info);
        held->count[0] = on_the_way.unwritten;
        held->what[0] = "frames not yet written";
        held->count[1] = on_the_way.untaken;
        held->what[1] = "written and not taken by the host";
        return on_the_way.unwritten + on_the_way.untaken > 0;
    }
    // With no link connected, nothing can come back; until the drain toward the host is done,
    // answers are still awaited.
    if (th_nw_info_connected_links(s->info) == 0) return false;
    if (s->answers_from_tick == 0) return true;
    const uint32_t now = ki_get_tick_count();
    // Picks the later of the two ticks by comparing elapsed times, so the unsigned differences
    // stay right across a tick wrap. Example: answers awaited from 1000, host heard at 1800, now
    // 2000 gives 1000 and 200 elapsed, so since is 1800 and 200 ms of quiet are measured.
    const uint32_t since = now - s->answers_from_tick < now - s->heard_tick ? s->answers_from_tick : s->heard_tick;
    // How long ago the host sent is reported only while that is within the quiet time.
    if (now - s->heard_tick < ZEM_STOP_HOST_QUIET_MS) held->host_sending_ms = static_cast<int32_t>(now - s->heard_tick);
    return now - since < ZEM_STOP_HOST_QUIET_MS;
}

}  // namespace

// The state is value-initialised first, so its ticks start at 0, which the drain checks read as
// not yet set.
int th_nw_handler_state_init(th_nw_handler_state_struct *state, const th_nw_handler_thread_args *args) {
    *state = th_nw_handler_state_struct{};
    state->info = args->th_nw_info;
    for (int i = 0; i < TH_NW_LOCAL_QUEUE_COUNT; ++i) {
        state->queues[i] = queue_create();
        if (state->queues[i] == nullptr) {
            // Queues already made are released before the function fails.
            KI_LOG(args->logger, SYSTEM_ERROR, "Local queue creation failed for queue [%d]", i);
            th_nw_handler_state_release(state);
            return KI_ERROR;
        }
    }
    return KI_SUCCESS;
}

void th_nw_handler_state_release(th_nw_handler_state_struct *state) {
    multiple_message_queues_destroy(state->queues, TH_NW_LOCAL_QUEUE_COUNT);
}

int th_nw_handler_pass(const th_nw_handler_thread_args *args, th_nw_handler_state_struct *state) {
    const pass_context c{args, state, args->th_nw_info, args->logger};
    // Once the reset flag is 1, the stop has begun, and each pass updates the drain ticks before
    // the drain check.
    if (args->reset_flag->load() == 1) note_answers_awaited(c);
    // KI_EXITED ends the pass loop, which then closes all links.
    if (zem_drain_pass_begin(args->drain_stage, args->reset_flag, args->day_change_flag, c.logger, still_on_its_way,
                             state) == KI_EXITED)
        return KI_EXITED;

    // The two shared inputs, their private queues and their wake-up pipes line up by position,
    // send first and control second; the count of 2 passed below matches them.
    shared_queue_struct *inputs[] = {args->send_queue, args->control_queue};
    queue_struct *local_inputs[] = {c.local(TH_NW_LOCAL_SEND_INPUT), c.local(TH_NW_LOCAL_CONTROL_INPUT)};
    const int pipes[TH_NW_WAKE_UP_PIPES] = {args->send_pipe_read_descriptor, args->control_pipe_read_descriptor};
    if (th_nw_info_get_elements(c.info, args->max_messages_per_receive_pass, inputs, 2, args->timeout,
                                c.local(TH_NW_LOCAL_RECEIVED), c.local(TH_NW_LOCAL_NOTIFICATIONS), local_inputs,
                                pipes, c.logger) != KI_SUCCESS) {
        KI_LOG(c.logger, SYSTEM_ERROR, "th_nw_info_get_elements returns ERROR");
        return KI_ERROR;
    }
    // Received frames go to the receive queue as one batch before any input is handled.
    if (shared_queue_insert(args->receive_queue, c.local(TH_NW_LOCAL_RECEIVED)) != KI_SUCCESS) {
        KI_LOG(c.logger, SYSTEM_ERROR, "shared_queue_insert() failed");
        return KI_ERROR;
    }
    // Send input is handled before control input, and the notifications both produce are delivered
    // before anything is sent.
    if (drain_input(c, TH_NW_LOCAL_SEND_INPUT, on_send_input) != KI_SUCCESS) return KI_ERROR;
    if (drain_input(c, TH_NW_LOCAL_CONTROL_INPUT, on_control_input) != KI_SUCCESS) return KI_ERROR;
    if (deliver_notifications(c) != KI_SUCCESS) return KI_ERROR;

    // Queue thresholds are checked both before and after th_nw_info_send_pending.
    if (check_thresholds(c) != KI_SUCCESS) return KI_ERROR;
    // Heart beats are delivered here, and again after th_nw_info_process_links, which adds to the
    // same private queue.
    if (deliver_batch(c, TH_NW_LOCAL_HEART_BEATS, args->heart_beat_queue, args->host_session_semaphore) != KI_SUCCESS) {
        return KI_ERROR;
    }
    // Pending frames are sent; what this yields for the pull queue and for the box controller goes
    // into those private queues.
    if (th_nw_info_send_pending(c.info, c.local(TH_NW_LOCAL_PULL), c.local(TH_NW_LOCAL_NOTIFICATIONS), c.logger) !=
        KI_SUCCESS) {
        KI_LOG(c.logger, SYSTEM_ERROR, "th_nw_info_send_pending() failed");
        return KI_ERROR;
    }
    if (deliver_batch(c, TH_NW_LOCAL_PULL, args->pull_queue, args->request_processing_semaphore) != KI_SUCCESS) {
        return KI_ERROR;
    }
    if (check_thresholds(c) != KI_SUCCESS) return KI_ERROR;

    // Per-link work fills the heart-beat and notification queues, which are delivered at the end
    // of the pass.
    if (th_nw_info_process_links(c.info, c.local(TH_NW_LOCAL_HEART_BEATS), c.local(TH_NW_LOCAL_NOTIFICATIONS),
                                 c.logger) != KI_SUCCESS) {
        KI_LOG(c.logger, SYSTEM_ERROR, "th_nw_info_process_links() failed");
        return KI_ERROR;
    }
    if (deliver_batch(c, TH_NW_LOCAL_HEART_BEATS, args->heart_beat_queue, args->host_session_semaphore) != KI_SUCCESS) {
        return KI_ERROR;
    }
    return deliver_notifications(c);
}

int th_nw_handler_thread(void *arguments) {
    const auto *args = static_cast<const th_nw_handler_thread_args *>(arguments);
    // With no arguments there is no logger either, so the error is logged without one.
    if (args == nullptr) {
        KI_LOG(nullptr, SYSTEM_ERROR, "Thread arguments not available");
        return KI_ERROR;
    }
    th_nw_handler_state_struct state;
    if (th_nw_handler_state_init(&state, args) != KI_SUCCESS) {
        // The reset flag, which the pass reads as the stop, is raised when the thread cannot
        // start.
        args->reset_flag->store(1);
        return KI_ERROR;
    }
    int status;
    // Passes run until one returns anything other than KI_SUCCESS.
    do {
        status = th_nw_handler_pass(args, &state);
    } while (status == KI_SUCCESS);
    // Done at the stop: the host is given the links' end and the time to take what still waits.
    if (status == KI_EXITED) {
        // Only a stop closes the links here; after an error, the links are not closed in this
        // function.
        th_nw_handle_close_all(args->th_nw_info->th_nw_handle_list, args->th_nw_info->nclients,
                               ZEM_STOP_CLOSE_LIMIT_MS, args->logger);
    }
    // The status, the reset flag and the private queues go to zem_thread_end.
    return zem_thread_end(status, args->reset_flag, state.queues, TH_NW_LOCAL_QUEUE_COUNT);
}
