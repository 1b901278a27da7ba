// Response side of the user session: host responses delivered to the user they belong to (by
// trader id and login count), the sign-on and logoff answers that move a user's state, the
// secondary journal download, the box logoff fan-out, and the timer pass that queries the host
// about users whose logoff or query got no answer.
#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "common/transcodes.h"
#include "interface_module/vesk_event.h"
#include "logger.h"
#include "queue.h"
#include "session_layer/user_session/user_session_internal.h"
#include "zem_main/mkt_config.h"

namespace {

// Bundles the container, the outbound queues and the logger so each handler below receives one
// value instead of five arguments. client_side_queues must be laid out so that index 0 is the
// non-FIX client side and index 1 is the FIX side, because client_side picks by that index.
struct response_context {
    user_session_info_container_struct *container;
    queue_struct *request_queue;              // to request processing
    queue_struct *const *client_side_queues;  // by user type: queue 2, queue 21
    queue_struct *console_queue;              // queue 19
    logger_object_struct *logger;
};

unsigned long sequence_of(const message_struct *message) {
    return message->sequence_number;
}

// Returns KI_SUCCESS on purpose: the batch loop stops on any other status, so dropping one
// unwanted message must not end the batch.
int discard(message_struct *message) {
    message_destroy(message);
    return KI_SUCCESS;
}

// USER_TYPE_FIX users map to index 1 and every other user type maps to index 0. In the thread's
// client_sides array these are the FIX send queue and the client send queue.
queue_struct *client_side(const response_context &c, const user_session_info_struct *record) {
    return c.client_side_queues[record->user_type == USER_TYPE_FIX ? 1 : 0];
}

// A console event about the user; with_connection adds its connection.
int send_console_event(const response_context &c, uint16_t reason, const user_session_info_struct *record,
                       bool with_connection) {
    // If creation fails, KI_ERROR is passed back up and ends the whole batch, not only this user.
    message_struct *event = vesk_event_create(reason, record->user_id, VESK_EVENT_NO_EXTRA_INFO);
    if (event == nullptr) {
        KI_LOG(c.logger, SYSTEM_ERROR, "Message creation failed.");
        return KI_ERROR;
    }
    // Only the timer pass asks for the connection details. The logged-on event sent from
    // on_logon_answer goes without them.
    if (with_connection) {
        event->tws_nw_handle = record->tws_nw_handle;
        event->tws_index = user_session_slot_of(c.container, record);
        event->message_type = record->user_type;
    }
    return user_session_append(c.console_queue, event, c.logger);
}

// The user's closing flush, made afresh, to its client side.
int send_user_logoff_flush(const response_context &c, user_session_info_struct *record, uint16_t reason) {
    message_struct *flush = message_create(0, USER_LOGOFF_FLUSH);
    if (flush == nullptr) {
        KI_LOG(c.logger, SYSTEM_ERROR, "Error while creating message.");
        return KI_ERROR;
    }
    flush->tws_index = user_session_slot_of(c.container, record);
    flush->tws_nw_handle = record->tws_nw_handle;
    flush->message_type = record->user_type;
    flush->reason_code = reason;
    flush->user_id = record->user_id;
    // extra_info carries the host's sign-on error only for failed logins. For every other reason
    // it is left as message_create set it.
    if (reason == REASON_USER_LOGIN_FAILED)
        flush->extra_info = record->signon_error;
    // The record is marked before the append, so the mark holds even when the append fails and
    // KI_ERROR is returned.
    user_session_mark_final_flush(record);
    return user_session_append(client_side(c, record), flush, c.logger);
}

// A message carrying USER_SESSION_NO_LOGIN_COUNT matches any logon. Otherwise the counts must be
// equal. For example, record count 3 and message count 2 means the message belongs to an earlier
// logon and is rejected.
bool login_count_matches(const user_session_info_struct *record, const message_struct *message) {
    return message->login_count == USER_SESSION_NO_LOGIN_COUNT || message->login_count == record->login_count;
}

// While a status query is outstanding only its answer, with the query's time stamp, counts.
int on_query_answer(const response_context &c, user_session_info_struct *record, message_struct *message) {
    const user_header_layout &header = user_session_header(c.container);
    const long user_id = record->user_id;
    if (message->transcode != USER_QUERY_RESPONSE) {
        KI_LOG(c.logger, BUSINESS_ERROR,
               "Recieved message with transcode [%d] for user [%ld] having user type[%d] which is not a user "
               "query "
               "response. So discarding it. sequence number [%lu].",
               message->transcode, user_id, record->user_type, sequence_of(message));
        return discard(message);
    }
    // The answer counts only if a big-endian 32-bit stamp can be read at query_time_stamp and a
    // byte exists at query_state. buffer_length must exceed query_state so that data[query_state]
    // is in range.
    uint32_t stamp = 0;
    const bool readable = user_session_read_be32(message, header.query_time_stamp, &stamp) &&
                          message->buffer_length > header.query_state;
    // The stamp must equal request_sent_timer, which the timer pass set to its current time when
    // it queued the query. If a query was sent at 100 and re-sent at 130, a late answer stamped
    // 100 is dropped.
    if (!readable || stamp != record->request_sent_timer) {
        KI_LOG(
            c.logger, BUSINESS_ERROR,
            "Recieved a stale user query response with timestamp [%ld] for user [%ld] of user type[%d]. So "
            "discarding it. sequence number [%lu].",
            static_cast<long>(stamp), user_id, record->user_type, sequence_of(message));
        return discard(message);
    }
    // Clearing all three fields takes the user out of the timer pass until something sets them
    // again.
    record->status_query_flag = 0;
    record->request_sent_timer = 0;
    record->immediate_query = 0;
    KI_LOG(c.logger, EVENT, "status_query flag of user [%ld]having user type [%d] is  reset", user_id,
           record->user_type);

    // The host reports the user as logged off. The answer itself is reused as the closing flush:
    // only its tag, reason and extra_info are rewritten, and tws_index and the handle were already
    // stamped by on_normal_response.
    if (message->data[header.query_state] == USER_QUERY_STATE_LOGGED_OFF) {
        // A reason recorded earlier, such as a failed login, wins. Only without one is the logoff
        // blamed on the host.
        const uint16_t reason = record->logoff_reason != 0
                                    ? record->logoff_reason
                                    : static_cast<uint16_t>(REASON_USER_LOGGED_OFF_BY_HOST);
        message->tag = USER_LOGOFF_FLUSH;
        message->reason_code = reason;
        if (reason == REASON_USER_LOGIN_FAILED)
            message->extra_info = record->signon_error;
        user_session_mark_final_flush(record);
        KI_LOG(c.logger, EVENT,
               "User [%ld]of user type[%d] is logged off at host. So sent USER_LOGOFF_FLUSH message with nw "
               "handle "
               "[%d] and tws index [%u] with reason code [%d]",
               user_id, record->user_type, record->tws_nw_handle, message->tws_index, reason);
        return user_session_append(client_side(c, record), message, c.logger);
    }

    // The host still has the user logged on. The answer is dropped and a logoff request is sent
    // instead. Because status_query_flag is now 0, a timeout on that request is reported by the
    // timer pass as an unanswered logoff request.
    message_destroy(message);
    message_struct *request =
        user_session_info_container_create_user_logoff_message(c.container, record, c.logger);
    if (request == nullptr) {
        KI_LOG(c.logger, SYSTEM_ERROR, "create_user_logoff_message failed");
        return KI_ERROR;
    }
    if (user_session_append(c.request_queue, request, c.logger) != KI_SUCCESS)
        return KI_ERROR;
    // The timer is restarted only after the request was queued, so the timer pass measures
    // request_timeout from this send.
    record->request_sent_timer = user_session_now(c.container);
    KI_LOG(c.logger, EVENT,
           "User [%ld] of type[%d], is not logged off at host. So sent User Logoff Request to host.", user_id,
           record->user_type);
    return KI_SUCCESS;
}

// Sign-on and system information answers complete or fail a logon; the client gets them either way.
int on_logon_answer(const response_context &c, user_session_info_struct *record, message_struct *message) {
    const long user_id = record->user_id;
    uint16_t error_field = 0;
    if (!user_session_read_be16(message, user_session_header(c.container).error_code, &error_field)) {
        KI_LOG(
            c.logger, BUSINESS_ERROR,
            "Discarding message with transcode [%d] of [%u] bytes for user [%ld]: shorter than its header. "
            "Sequence number [%lu]",
            message->transcode, message->buffer_length, user_id, sequence_of(message));
        return discard(message);
    }
    const int16_t error_code = static_cast<int16_t>(error_field);
    const int16_t transcode = message->transcode;
    const int32_t login_count = message->login_count;
    KI_LOG(c.logger, EVENT,
           "Received message with transcode [%d] with error code [%d] for user [%ld] having user type "
           "[%d]link index "
           "[%u] and tws_nw_handle[%d], tws index [%u]",
           transcode, error_code, user_id, record->user_type, record->link_index, record->tws_nw_handle,
           message->tws_index);
    // The client receives the answer before any state change, and whatever the outcome. If the
    // user is not in USER_LOGON_IN_PROGRESS, forwarding is the only effect.
    if (user_session_append(client_side(c, record), message, c.logger) != KI_SUCCESS)
        return KI_ERROR;
    if (record->logon_status != USER_LOGON_IN_PROGRESS)
        return KI_SUCCESS;

    // A failed logon moves the user to logoff. The query fields are set so that the next timer
    // pass queries the host at once, without waiting for a timeout and without a console event.
    // The saved reason and error later go into the flush.
    if (error_code != 0) {
        user_session_mark_logoff(c.container, record);
        record->status_query_flag = 1;
        record->immediate_query = 1;
        record->logoff_reason = REASON_USER_LOGIN_FAILED;
        record->signon_error = error_code;
        KI_LOG(c.logger, EVENT,
               "Received unsuccessful response with transcode [%d] error code [%d]. Status of the user [%ld] "
               "having "
               "user type[%d] is set to LOGOFF_IN_PROGRESS. Also set the request sent timer",
               transcode, error_code, user_id, record->user_type);
        return KI_SUCCESS;
    }
    // A successful USER_SIGNON_RESPONSE leaves the logon in progress. Only SYSTEM_INFORMATION_OUT
    // completes it.
    if (transcode != SYSTEM_INFORMATION_OUT)
        return KI_SUCCESS;
    record->logon_status = USER_LOGGED_ON;
    // The login count comes from this message. Later responses are filtered against it by
    // login_count_matches.
    record->login_count = login_count;
    KI_LOG(c.logger, EVENT,
           "Status of user [%ld] having user type[%d]set to LOGGED_ON for link index [%u]. Login Count [%d]",
           user_id, record->user_type, record->link_index, login_count);
    if (send_console_event(c, REASON_USER_LOGGED_ON, record, false) != KI_SUCCESS)
        return KI_ERROR;
    KI_LOG(c.logger, EVENT, "Sent VESK_MESSAGE to Interface Thread for user id [%ld] and reason code [%d]",
           user_id, REASON_USER_LOGGED_ON);
    return KI_SUCCESS;
}

// The host's logoff answer closes the connection; the client never sees the answer itself.
int on_logoff_response(const response_context &c, user_session_info_struct *record, message_struct *message) {
    const long user_id = record->user_id;
    // Once the closing flush was sent, a second flush would be a duplicate, so the answer is
    // dropped.
    if (record->final_flush_sent == 1) {
        KI_LOG(
            c.logger, BUSINESS_ERROR,
            "Discarding Logoff Response for user [%ld] of type [%d]: its connection is already being closed. "
            "sequence number [%lu]",
            user_id, record->user_type, sequence_of(message));
        return discard(message);
    }
    uint16_t error_field = 0;
    // The read result is ignored: on a short message error_field stays 0 and the logoff proceeds
    // with error code 0.
    user_session_read_be16(message, user_session_header(c.container).error_code, &error_field);
    const int16_t error_code = static_cast<int16_t>(error_field);
    uint16_t reason = record->logoff_reason;
    // No recorded reason means the host ended the session on its own. The host's error code then
    // travels in extra_info. With a recorded reason, extra_info is left untouched.
    if (reason == 0) {
        reason = REASON_USER_LOGGED_OFF_BY_HOST;
        message->extra_info = error_code;
    }
    message->tag = USER_LOGOFF_FLUSH;
    message->reason_code = reason;
    record->logon_status = USER_LOGOFF_IN_PROGRESS;
    // tws_index is the record's slot, set by on_normal_response. The per-slot flag is written with
    // an atomic store.
    c.container->user_logoff_in_progress[message->tws_index].store(1);
    user_session_mark_final_flush(record);
    KI_LOG(c.logger, EVENT,
           "Received Logoff Response with error code [%d] for user [%ld] of type [%d], having link index "
           "[%u]. So sent "
           "USER_LOGOFF_FLUSH message with tws nw handle [%d], tws index [%u] and reason code [%d]",
           error_code, user_id, record->user_type, record->link_index, record->tws_nw_handle,
           message->tws_index, reason);
    if (user_session_append(client_side(c, record), message, c.logger) != KI_SUCCESS)
        return KI_ERROR;
    KI_LOG(c.logger, EVENT, "Status of user [%ld] having user type [%d] set to LOGOFF_IN_PROGRESS", user_id,
           record->user_type);
    return KI_SUCCESS;
}

// The host asks for a secondary journal download: it goes down behind the client's earlier
// messages and comes back up as a request.
int on_secondary_journal(const response_context &c, user_session_info_struct *record,
                         message_struct *message) {
    const long user_id = record->user_id;
    KI_LOG(
        c.logger, EVENT,
        "Received a SECONDARY_JOURNAL_DOWNLOAD message form Processing Layer for USER [%ld] having "
        "tws_nw_handle[%d] tws index [%u] over link index [%u] sequence number[%lu] from TH SESSION Module",
        user_id, record->tws_nw_handle, message->tws_index, record->link_index, sequence_of(message));
    // The request needs the user's current logon: it must be logged on, and the login count must
    // match.
    if (record->logon_status != USER_LOGGED_ON) {
        KI_LOG(c.logger, BUSINESS_ERROR,
               "Discarded message with transcode [%d] Sequence number [%lu]. as user [%ld] status is not "
               "LOGGED_ON "
               "having tws index [%u]",
               message->transcode, sequence_of(message), user_id, message->tws_index);
        return discard(message);
    }
    if (!login_count_matches(record, message)) {
        KI_LOG(c.logger, BUSINESS_ERROR,
               "Discarded message with transcode [%d] as login count[%ld] in the message does not match with "
               "login "
               "count [%ld] in user session info .Sequence number [%lu].",
               message->transcode, static_cast<long>(message->login_count),
               static_cast<long>(record->login_count), sequence_of(message));
        return discard(message);
    }
    // The message goes to the client-side queue, not the request queue, so it stays in order
    // behind what that client was already sent.
    message->tag = SECONDARY_JOURNAL_DOWNLOAD_REQUEST;
    KI_LOG(c.logger, EVENT,
           "Sending SECONDARY_JOURNAL_DOWNLOAD message to Validation Layer for USER [%ld] having "
           "tws_nw_handle[%d] "
           "and tws index [%u] over link index [%u] sequence number[%lu]",
           user_id, record->tws_nw_handle, message->tws_index, record->link_index, sequence_of(message));
    return user_session_append(client_side(c, record), message, c.logger);
}

// Everything else reaches a logged-on user of the same logon.
int on_other_response(const response_context &c, user_session_info_struct *record, message_struct *message) {
    if (record->logon_status != USER_LOGGED_ON) {
        KI_LOG(c.logger, BUSINESS_ERROR,
               "Discarded message with transcode [%d] Sequence number [%lu] as the user [%ld] of type[%d] "
               "status is "
               "not LOGGED_ON",
               message->transcode, sequence_of(message), static_cast<long>(record->user_id),
               record->user_type);
        return discard(message);
    }
    if (!login_count_matches(record, message)) {
        KI_LOG(c.logger, BUSINESS_ERROR,
               "Discarded message with transcode [%d] as login count in the message [%ld] does not match "
               "with login "
               "count in user session info [%ld]. Sequence number [%lu] for user [%ld] having user type[%d].",
               message->transcode, static_cast<long>(message->login_count),
               static_cast<long>(record->login_count), sequence_of(message),
               static_cast<long>(record->user_id), record->user_type);
        return discard(message);
    }
    return user_session_append(client_side(c, record), message, c.logger);
}

// Looks up the record by user id, then stamps the connection handle, user type and slot on the
// message so later queues can address the connection. An unknown user's message is dropped.
int on_normal_response(const response_context &c, message_struct *message) {
    KI_LOG(c.logger, ACTIVITY, "Received NORMAL_MESSAGE message from Processing Layer.");
    user_session_info_container_struct *container = c.container;
    int slot = -1;
    if (user_session_info_container_get_index(container, message->user_id, USERID_KEY, &slot, c.logger) != 0) {
        KI_LOG(c.logger, BUSINESS_ERROR, "User [%ld] not found. So discarding message, sequence number [%lu]",
               static_cast<long>(message->user_id), sequence_of(message));
        return discard(message);
    }
    user_session_info_struct *record = &container->user_session_info_list[slot];
    message->tws_nw_handle = record->tws_nw_handle;
    message->message_type = record->user_type;
    message->tws_index = static_cast<uint16_t>(slot);

    // An outstanding status query takes precedence over every transcode, including sign-on and
    // logoff answers.
    if (record->status_query_flag == 1)
        return on_query_answer(c, record, message);
    switch (message->transcode) {
        case SYSTEM_INFORMATION_OUT:
        case USER_SIGNON_RESPONSE:
            return on_logon_answer(c, record, message);
        case LOGOFF_RESPONSE:
            return on_logoff_response(c, record, message);
        // A query answer that arrives when no query is outstanding has no use and is dropped.
        case USER_QUERY_RESPONSE:
            KI_LOG(c.logger, BUSINESS_ERROR,
                   "Discarding Unneeded user_query_response for user [%ld] having user type [%d] and tws nw "
                   "handle [%d], "
                   "tws index [%u] sequence number [%lu]",
                   static_cast<long>(record->user_id), record->user_type, record->tws_nw_handle,
                   message->tws_index, sequence_of(message));
            return discard(message);
        default:
            break;
    }
    const mkt_config_info_struct *market = container->mkt_config_info;
    // The secondary journal transcode is configured per market. A missing config or a value of 0
    // disables the match, so such messages fall through to on_other_response.
    if (market != nullptr && market->secondary_jrnl_transcode != 0 &&
        message->transcode == static_cast<int>(market->secondary_jrnl_transcode)) {
        return on_secondary_journal(c, record, message);
    }
    return on_other_response(c, record, message);
}

// The box of the link was logged off: every user on it is closed with 11002, then the flush itself
// goes down the trader-workstation side behind their flushes.
int on_box_logoff_flush(const response_context &c, message_struct *message) {
    user_session_info_container_struct *container = c.container;
    const uint16_t link = message->link_index;
    KI_LOG(c.logger, EVENT,
           "Received a BOX_LOGOFF_FLUSH for link index [%u] with reason code [%d] from Processing Layer",
           link, message->reason_code);
    // Users on other links, and users whose closing flush already went out, are left alone.
    for (int i = 0; i < container->users; ++i) {
        user_session_info_struct *record = container->valid_user_session_info_list[i];
        if (record->link_index != link || record->final_flush_sent == 1)
            continue;
        const long user_id = record->user_id;
        // Clearing the query fields keeps the timer pass from querying the host about users this
        // loop is closing.
        record->status_query_flag = 0;
        record->request_sent_timer = 0;
        record->immediate_query = 0;
        KI_LOG(c.logger, EVENT, "status_query flag of user [%ld] having user type[%d] is reset", user_id,
               record->user_type);
        user_session_mark_logoff(container, record);
        record->logoff_reason = REASON_BOX_LOGGED_OFF;
        // On failure the box message is destroyed here, because it will never be appended and the
        // caller does not free it.
        if (send_user_logoff_flush(c, record, REASON_BOX_LOGGED_OFF) != KI_SUCCESS) {
            message_destroy(message);
            return KI_ERROR;
        }
        KI_LOG(c.logger, EVENT,
               "Sent USER_LOGOFF_FLUSH message for user [%ld] of user type[%d]with tws nw handle [%d], tws "
               "index [%u] "
               "and reason code [%d]",
               user_id, record->user_type, record->tws_nw_handle, user_session_slot_of(container, record),
               REASON_BOX_LOGGED_OFF);
    }
    // The box flush always goes to index 0, the non-FIX client side. It follows the per-user
    // flushes only on that queue. Flushes for FIX users go to index 1 and have no ordering against
    // it.
    message->message_type = USER_TYPE_TWS;
    const int reason = message->reason_code;
    if (user_session_append(c.client_side_queues[0], message, c.logger) != KI_SUCCESS)
        return KI_ERROR;
    KI_LOG(c.logger, EVENT,
           "Sent BOX_LOGOFF_FLUSH for link index [%u] with reason code [%d] to Tws NW HANDLE Module", link,
           reason);
    return KI_SUCCESS;
}

}  // namespace

// The records lock is held for the whole batch. The loop takes messages until the input queue is
// empty. On the first handler failure it returns KI_ERROR and leaves the rest of the messages in
// the input queue.
int user_session_info_container_process_input_response_messages(
    user_session_info_container_struct *container, queue_struct *input_queue, queue_struct *request_queue,
    queue_struct *const *client_side_queues, queue_struct *console_queue, logger_object_struct *logger) {
    user_session_records_guard guard(container->records_lock);
    if (!guard.held()) {
        KI_LOG(logger, SYSTEM_ERROR, "ki_sync_info_enter_critical_section failed");
        return KI_ERROR;
    }
    const response_context c{container, request_queue, client_side_queues, console_queue, logger};
    while (auto *message = static_cast<message_struct *>(queue_getnext(input_queue))) {
        int status;
        // Only NORMAL_MESSAGE and BOX_LOGOFF_FLUSH are handled. Any other tag is logged and
        // dropped, and the loop keeps going.
        if (message->tag == NORMAL_MESSAGE) {
            status = on_normal_response(c, message);
        } else if (message->tag == BOX_LOGOFF_FLUSH) {
            status = on_box_logoff_flush(c, message);
        } else {
            KI_LOG(logger, BUSINESS_ERROR,
                   "Invalid message tag [%d]. Discarding message with userid [%ld], sequence number [%lu]",
                   message->tag, static_cast<long>(message->user_id), sequence_of(message));
            status = discard(message);
        }
        if (status != KI_SUCCESS)
            return KI_ERROR;
    }
    return KI_SUCCESS;
}

// Runs the timer pass over every valid record under the records lock. It re-queries the host about
// users whose logoff request or status query timed out, or who are flagged for an immediate query.
// A user whose earlier query also went unanswered is closed instead.
int user_session_info_container_process_users(user_session_info_container_struct *container,
                                              queue_struct *request_queue,
                                              queue_struct *const *client_side_queues,
                                              queue_struct *console_queue, logger_object_struct *logger) {
    user_session_records_guard guard(container->records_lock);
    if (!guard.held()) {
        KI_LOG(logger, SYSTEM_ERROR, "ki_sync_info_enter_critical_section failed");
        return KI_ERROR;
    }
    const response_context c{container, request_queue, client_side_queues, console_queue, logger};
    const uint32_t now = user_session_now(container);
    const uint32_t timeout = static_cast<uint32_t>(container->request_timeout);
    for (int i = 0; i < container->users; ++i) {
        user_session_info_struct *record = container->valid_user_session_info_list[i];
        if (record->final_flush_sent == 1)
            continue;
        // A zero timer means nothing is outstanding. The subtraction is unsigned, so it stays
        // correct across wraparound. With timeout 30, a request sent at 100 times out at now 131
        // (31 > 30), but not at now 130.
        const bool timed_out = record->request_sent_timer != 0 && now - record->request_sent_timer > timeout;
        if (!timed_out && record->immediate_query != 1)
            continue;
        const long user_id = record->user_id;

        // The one status query went unanswered too: the gateway ends the session alone.
        if (record->status_query_count > 0) {
            if (send_console_event(c, REASON_STATUS_QUERY_TIMED_OUT, record, true) != KI_SUCCESS)
                return KI_ERROR;
            KI_LOG(logger, EVENT,
                   "MAX STATUS QUERY REQUEST COUNT reached so Sending VESK_MESSAGE to Interface Thread for "
                   "user [%ld] "
                   "having user type[%d] with tws nw handle [%d] and reason code [%d] to Validation Layer.",
                   user_id, record->user_type, record->tws_nw_handle, REASON_STATUS_QUERY_TIMED_OUT);
            if (send_user_logoff_flush(c, record, record->logoff_reason) != KI_SUCCESS)
                return KI_ERROR;
            KI_LOG(logger, EVENT,
                   "MAX STATUS QUERY REQUEST COUNT reached so Sending USER_LOGOFF_FLUSH message for user "
                   "[%ld] having "
                   "user type[%d] with tws nw handle [%d] and reason code [%d] to Validation Layer.",
                   user_id, record->user_type, record->tws_nw_handle, record->logoff_reason);
            continue;
        }

        // The console hears of the timeout except on the immediate query after a failed logon,
        // where both flags were set by on_logon_answer. Flag 0 means the logoff request sent by
        // on_query_answer went unanswered; flag 1 means the status query did.
        if (!(record->immediate_query == 1 && record->status_query_flag == 1)) {
            const uint16_t reason = record->status_query_flag == 0 ? REASON_LOGOFF_REQUEST_UNANSWERED
                                                                   : REASON_STATUS_QUERY_UNANSWERED;
            if (send_console_event(c, reason, record, false) != KI_SUCCESS)
                return KI_ERROR;
            KI_LOG(logger, EVENT, "Sent VESK_MESSAGE to Interface Thread  for user id [%ld] reason code [%d]",
                   user_id, reason);
        }
        record->immediate_query = 0;
        // on_query_answer compares the answer's stamp against this value, so a later answer to an
        // older query is ignored.
        record->request_sent_timer = now;
        record->status_query_flag = 1;
        KI_LOG(logger, EVENT,
               "status_query flag is set for user [%ld] having user type [%d]. Sent User Query Message to "
               "host with "
               "timestamp [%lu].",
               user_id, record->user_type, static_cast<unsigned long>(now));
        message_struct *query =
            user_session_info_container_create_user_query_message(container, record, logger);
        // The query fields are already set when creation or the append fails. The error ends the
        // pass with the user marked as queried.
        if (query == nullptr)
            return KI_ERROR;
        if (user_session_append(request_queue, query, logger) != KI_SUCCESS)
            return KI_ERROR;
        ++record->status_query_count;
    }
    return KI_SUCCESS;
}
