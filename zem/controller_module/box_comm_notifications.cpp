// Box controller: the notifications of queue 14 (client admission, host connections and their
// failures, the returning flushes), one handler per tag, and the per-pass work: the logon's
// reply time-out, rate-control heart beats and the answer to clients waiting for a logon.
#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "common/transcodes.h"
#include "controller_module/box_comm.h"
#include "controller_module/box_comm_internal.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"

namespace {

// A message_type of 1 marks an INCOMING_CLIENT_CONNECTION as coming from the FIX side; any other
// value is taken as the TWS side. The FIX answer built in answer_waiting_clients carries the same
// type.
constexpr int16_t FIX_CLIENT_MESSAGE_TYPE = 1;

// Each handler owns the notification it receives and must either destroy it or append it to an
// output queue. A result other than KI_SUCCESS makes the dispatcher stop at once and leave the
// rest of the batch unread.
typedef int (*notification_handler)(box_comm_info_container_struct *container, message_struct *notification,
                                    const box_comm_outputs_struct *out, logger_object_struct *logger);

// Maps one tag to its handler. When names_link is true, the dispatcher checks link_index before
// calling, so such handlers may index the link table straight away through box_of.
struct notification_rule_struct {
    uint16_t tag;
    bool names_link;  // the notification's link must be valid
    notification_handler handler;
};

// Has no bounds check of its own. It relies on the dispatcher having passed link_index through
// box_comm_link_valid for rules with names_link set.
box_comm_info_struct *box_of(box_comm_info_container_struct *container, const message_struct *message) {
    return &container->box_comm_info_array[message->link_index];
}

// ---- Admission of waiting clients

int on_incoming_client_connection(box_comm_info_container_struct *container, message_struct *notification,
                                  const box_comm_outputs_struct *out, logger_object_struct *logger) {
    // The side's flag is set first, even when the notification is then dropped below. That way a
    // side that arrives while an earlier admission is still waiting is answered together with it
    // by answer_waiting_clients.
    const bool fix_client = notification->message_type == FIX_CLIENT_MESSAGE_TYPE;
    if (fix_client) {
        KI_LOG(logger, EVENT,
               "Received INCOMING_CLIENT_CONNECTION Notification from FIX Nw Handler Send Thread");
        container->incoming_fix_client_response_pending = 1;
    } else {
        KI_LOG(logger, EVENT, "Received INCOMING_CLIENT_CONNECTION Notification from TWS Nw Handler");
        container->incoming_tws_client_response_pending = 1;
    }
    if (container->incoming_client_response_pending == 1) {
        KI_LOG(logger, EVENT,
               "Response to INCOMING_CLIENT_CONNECTION is pending. So discarding the notification.");
        message_destroy(notification);
        return KI_SUCCESS;
    }

    // Each valid LOGGED_OFF link gets a GR request on the host session queue and moves to
    // LOGON_IN_PROGRESS with one connection attempt. Any other status only counts as busy. The
    // inactivity timer is set only when it is zero, so an earlier start is kept.
    bool some_link_busy = false;
    for (int i = 0; i < container->number_of_links; ++i) {
        const auto link = static_cast<uint16_t>(i);
        if (!box_comm_link_valid(container, link))
            continue;
        box_comm_info_struct *box = &container->box_comm_info_array[link];
        if (box->box_status != BOX_STATUS_LOGGED_OFF) {
            some_link_busy = true;
            continue;
        }
        message_struct *request = box_comm_info_container_create_gr_request_message(container, link, logger);
        // On failure the notification is destroyed and KI_ERROR stops the notification loop. Links
        // moved to LOGON_IN_PROGRESS in earlier iterations keep that status. A failed append has
        // already destroyed the request.
        if (request == nullptr || box_comm_append(out->host_session, request, logger) != KI_SUCCESS) {
            message_destroy(notification);
            return KI_ERROR;
        }
        box->box_status = BOX_STATUS_LOGON_IN_PROGRESS;
        KI_LOG(logger, EVENT, "Box Status set to LOGON_IN_PROGRESS for link [%u]", link);
        box->connection_attempts = 1;
        if (box->link_inactivity_timer == 0) {
            box->link_inactivity_timer = box_comm_now(container);
            KI_LOG(logger, EVENT, "Set link_inactivity_timer for link [%u]", link);
        }
    }

    // This branch is also taken when there are no valid links at all. The pending flag is then
    // set, and the next process_box finds no logon in progress and sends NEW_CONNECTION_REJECT.
    if (!some_link_busy) {
        // Every logon was just started: the answer goes out when they have ended.
        container->incoming_client_response_pending = 1;
        message_destroy(notification);
        return KI_SUCCESS;
    }
    // When any valid link is not LOGGED_OFF, whatever its other status, the notification itself
    // becomes an immediate CONNECTION_ACCEPT. The FIX flag is tested first, and only the flag of
    // the side that receives the answer is cleared.
    notification->tag = CONNECTION_ACCEPT;
    if (container->incoming_fix_client_response_pending == 1) {
        container->incoming_fix_client_response_pending = 0;
        KI_LOG(logger, PREV_LEVEL, "Sent CONNECTION_ACCEPT notification to FIX nw handler");
        return box_comm_append(out->fix_send, notification, logger);
    }
    container->incoming_tws_client_response_pending = 0;
    KI_LOG(logger, PREV_LEVEL, "Sent CONNECTION_ACCEPT notification to TWS Session Validator");
    return box_comm_append(out->client_send, notification, logger);
}

// One answer per waiting side once no valid link is logging on or off.
int answer_waiting_clients(box_comm_info_container_struct *container, const box_comm_outputs_struct *out,
                           logger_object_struct *logger) {
    // Runs on every pass, but does nothing until a response is pending and no valid link is
    // logging on or off. The answer is CONNECTION_ACCEPT if at least one valid link is LOGGED_ON,
    // else NEW_CONNECTION_REJECT. For example, link 0 LOGGED_ON and link 1 LOGGED_OFF gives an
    // accept.
    if (container->incoming_client_response_pending != 1)
        return KI_SUCCESS;
    bool logged_on = false;
    for (int i = 0; i < container->number_of_links; ++i) {
        const auto link = static_cast<uint16_t>(i);
        if (!box_comm_link_valid(container, link))
            continue;
        const int16_t status = container->box_comm_info_array[link].box_status.load();
        if (status == BOX_STATUS_LOGOFF_IN_PROGRESS || status == BOX_STATUS_LOGON_IN_PROGRESS)
            return KI_SUCCESS;
        if (status == BOX_STATUS_LOGGED_ON)
            logged_on = true;
    }
    KI_LOG(logger, EVENT, "Box Logon activity completed on all links");
    KI_LOG(logger, PREV_LEVEL, "Box logon activity is completed successfully over %s links",
           logged_on ? "at least one of the" : "none of the");

    const uint16_t answer = logged_on ? CONNECTION_ACCEPT : NEW_CONNECTION_REJECT;
    // Each waiting side gets its own new message. A side's flag is cleared only after its append
    // succeeds. A failure returns KI_ERROR with incoming_client_response_pending still set.
    if (container->incoming_tws_client_response_pending == 1) {
        message_struct *message = message_create(0, answer);
        if (message == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "Message creation failed.");
            return KI_ERROR;
        }
        if (box_comm_append(out->client_send, message, logger) != KI_SUCCESS)
            return KI_ERROR;
        KI_LOG(logger, EVENT, "Sent %s notification to TWS Session Module", message_tag_name(answer));
        container->incoming_tws_client_response_pending = 0;
        KI_LOG(logger, EVENT, "Set incoming_tws_client_response_pending flag to FALSE.");
    }
    if (container->incoming_fix_client_response_pending == 1) {
        message_struct *message = message_create(0, answer);
        if (message == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "Message creation failed.");
            return KI_ERROR;
        }
        message->message_type = FIX_CLIENT_MESSAGE_TYPE;
        if (box_comm_append(out->fix_send, message, logger) != KI_SUCCESS)
            return KI_ERROR;
        KI_LOG(logger, EVENT, "Sent %s notification to FIX nw handler send Module", message_tag_name(answer));
        container->incoming_fix_client_response_pending = 0;
        KI_LOG(logger, EVENT, "Set incoming_fix_client_response_pending flag to FALSE.");
    }
    // Cleared only after both sides are answered. Until then, on_incoming_client_connection
    // discards every new client connection notification.
    container->incoming_client_response_pending = 0;
    KI_LOG(logger, PREV_LEVEL, "Set incoming_client_response_pending flag to FALSE.");
    return KI_SUCCESS;
}

// ---- Host connections

int on_host_connection_initiated(box_comm_info_container_struct *container, message_struct *notification,
                                 const box_comm_outputs_struct *, logger_object_struct *logger) {
    // The handle stored here is the one that on_link_failure compares later notifications against.
    // request_sent_timer is started only if it is zero, and process_timers measures reply_timeout
    // from it.
    box_comm_info_struct *box = box_of(container, notification);
    KI_LOG(logger, EVENT,
           "Received a HOST_CONNECTION_INITIATED notification from TH Nw Handler for link [%u] host network "
           "handle "
           "[%d]",
           notification->link_index, notification->th_nw_handle);
    box->th_nw_handle = notification->th_nw_handle;
    if (box->request_sent_timer == 0)
        box->request_sent_timer = box_comm_now(container);
    KI_LOG(logger, EVENT, "Updated the host network handle to [%d]. Request Sent Timer is set",
           notification->th_nw_handle);
    message_destroy(notification);
    return KI_SUCCESS;
}

// A lost or failed connection, a damaged frame or a sequence gap on a link.
int on_link_failure(box_comm_info_container_struct *container, message_struct *notification,
                    const box_comm_outputs_struct *out, logger_object_struct *logger) {
    // Shared by the four failure tags in the rule table. The link's box and session status decide
    // between a recovery flush, a relogon, a logoff and discarding the notification.
    box_comm_info_struct *box = box_of(container, notification);
    const uint16_t link = notification->link_index;
    const uint16_t reason = notification->reason_code;
    KI_LOG(logger, EVENT,
           "Received a %s notification for host network handle [%d] link [%u] reason code [%d].",
           message_tag_name(notification->tag), notification->th_nw_handle, link, reason);

    // Drops notifications about a connection other than the current one. For example, a stored
    // handle of 7 and a HOST_CONNECTION_LOST carrying 5 is discarded. HOST_CONNECTION_FAILED skips
    // this check and is acted on whatever handle it carries.
    if (notification->tag != HOST_CONNECTION_FAILED &&
        notification->th_nw_handle != box->th_nw_handle.load()) {
        KI_LOG(logger, EVENT,
               "th_nw_handle mismatch in Box Module [%d] and message [%d]. So disarding notification.",
               box->th_nw_handle.load(), notification->th_nw_handle);
        message_destroy(notification);
        return KI_SUCCESS;
    }

    // For a LOGGED_ON link with an established session, the session moves to cleanup and the
    // reason is kept. The notification is reused as INITIATE_SESSION_RECOVERY_FLUSH on the host
    // network queue. A link already in recovery gets a relogon attempt instead.
    const int16_t status = box->box_status.load();
    if (status == BOX_STATUS_LOGGED_ON) {
        KI_LOG(logger, PREV_LEVEL, "Box status is LOGGED_ON for link [%u]", link);
        if (box->session_status == BOX_SESSION_ESTABLISHED) {
            KI_LOG(logger, EVENT, "Session status is ESTABLISHED for link [%u]", link);
            box->session_status = BOX_SESSION_CLEANUP_IN_PROGRESS;
            KI_LOG(logger, EVENT, "Session Status set to CLEANUP_IN_PROGRESS for link [%u]", link);
            box->reason_code = reason;
            notification->tag = INITIATE_SESSION_RECOVERY_FLUSH;
            KI_LOG(logger, EVENT,
                   "Sent INITIATE_SESSION_RECOVERY_FLUSH notification for link [%u] host network handle [%d]",
                   link, notification->th_nw_handle);
            return box_comm_append(out->host_nw, notification, logger);
        }
        message_destroy(notification);
        if (box->session_status == BOX_SESSION_RECOVERY_IN_PROGRESS) {
            return box_comm_info_container_initiate_box_relogon_attempt(container, link, out->host_nw,
                                                                        logger);
        }
        KI_LOG(logger, PREV_LEVEL,
               "Session status is either CLEANUP_IN_PROGRESS orINACTIVE for link [%u]. So discarding the "
               "notification.",
               link);
        return KI_SUCCESS;
    }
    if (status == BOX_STATUS_LOGON_IN_PROGRESS) {
        KI_LOG(logger, EVENT, "Box Status is LOGON_IN_PROGRESS for link [%u]", link);
        // The handle and reason are read before message_destroy, because the notification must not
        // be touched after it is destroyed.
        const int32_t handle = notification->th_nw_handle;
        message_destroy(notification);
        return box_comm_info_container_logoff_box(container, link, handle, reason, out->host_session, logger);
    }
    KI_LOG(logger, EVENT,
           "Box Status for link [%u] is either LOGOFF_IN_PROGRESS or LOGGED_OFF. So discarding notification.",
           link);
    message_destroy(notification);
    return KI_SUCCESS;
}

// Acts only on a LOGGED_ON link. It marks the session as recovering, records when recovery began
// on the controller clock and starts a relogon through the host network queue.
int on_recvd_session_recovery_flush(box_comm_info_container_struct *container, message_struct *notification,
                                    const box_comm_outputs_struct *out, logger_object_struct *logger) {
    box_comm_info_struct *box = box_of(container, notification);
    const uint16_t link = notification->link_index;
    KI_LOG(logger, EVENT,
           "Received a RECVD_SESSION_RECOVERY_FLUSH notification for link [%u] host network handle [%d].",
           link, notification->th_nw_handle);
    message_destroy(notification);
    if (box->box_status != BOX_STATUS_LOGGED_ON) {
        KI_LOG(logger, EVENT, "Box status for link index [%u] is not LOGGED_ON. So discarding notification.",
               link);
        return KI_SUCCESS;
    }
    box->session_status = BOX_SESSION_RECOVERY_IN_PROGRESS;
    box->recovery_start_tick = box_comm_now(container);
    return box_comm_info_container_initiate_box_relogon_attempt(container, link, out->host_nw, logger);
}

// Puts the link back into its idle state whatever its current status. The stored handle becomes
// BOX_NO_CONNECTION, so notifications carrying the old handle no longer match in on_link_failure.
// Clearing the heart beat timer stops process_timers from sending heart beats until the timer is
// set again.
int on_recvd_box_logoff_flush(box_comm_info_container_struct *container, message_struct *notification,
                              const box_comm_outputs_struct *, logger_object_struct *logger) {
    box_comm_info_struct *box = box_of(container, notification);
    const uint16_t link = notification->link_index;
    KI_LOG(logger, EVENT,
           "Received a RECVD_BOX_LOGOFF_FLUSH notification for link [%u] host network handle [%d]", link,
           notification->th_nw_handle);
    message_destroy(notification);
    box->box_status = BOX_STATUS_LOGGED_OFF;
    KI_LOG(logger, EVENT, "Box Status set to LOGGED_OFF for link [%u]", link);
    box->session_status = BOX_SESSION_INACTIVE;
    KI_LOG(logger, EVENT, "Session Status set to INACTIVE for link [%u]", link);
    box->th_nw_handle = BOX_NO_CONNECTION;
    box->session_recovery_enabled = 0;
    KI_LOG(logger, EVENT, "Set session_recovery_enabled flag to FALSE for link [%u]", link);
    box->rate_control_per = BOX_RATE_CONTROL_FULL_PERCENT;
    box->rate_control_heart_beat_timer = 0;
    KI_LOG(logger, EVENT, "Reset rate_control_per value to [%d] for link [%u]", box->rate_control_per, link);
    return KI_SUCCESS;
}

// The router closes its connection after answering; nothing to do.
int on_gateway_connection_lost(box_comm_info_container_struct *, message_struct *notification,
                               const box_comm_outputs_struct *, logger_object_struct *logger) {
    KI_LOG(logger, EVENT,
           "Received a GATEWAY_CONNECTION_LOST notification for host network handle [%d] link [%u] reason "
           "code [%d].",
           notification->th_nw_handle, notification->link_index, notification->reason_code);
    message_destroy(notification);
    return KI_SUCCESS;
}

// Belongs to session recovery, which is disabled; nothing produces it.
int on_host_session_timed_out(box_comm_info_container_struct *, message_struct *notification,
                              const box_comm_outputs_struct *, logger_object_struct *logger) {
    KI_LOG(logger, EVENT,
           "Received a HOST_SESSION_TIMED_OUT notification for link [%u]. Discarding notification.",
           notification->link_index);
    message_destroy(notification);
    return KI_SUCCESS;
}

// Tags missing from this table are fatal in the dispatcher. Only INCOMING_CLIENT_CONNECTION is
// accepted without a valid link index.
constexpr notification_rule_struct NOTIFICATION_RULES[] = {
    {INCOMING_CLIENT_CONNECTION, false, on_incoming_client_connection},
    {HOST_CONNECTION_INITIATED, true, on_host_connection_initiated},
    {HOST_CONNECTION_LOST, true, on_link_failure},
    {HOST_VALIDATION_FAILURE, true, on_link_failure},
    {HOST_CONNECTION_FAILED, true, on_link_failure},
    {HOST_HEART_BEAT_TIMED_OUT, true, on_link_failure},
    {RECVD_SESSION_RECOVERY_FLUSH, true, on_recvd_session_recovery_flush},
    {RECVD_BOX_LOGOFF_FLUSH, true, on_recvd_box_logoff_flush},
    {GATEWAY_CONNECTION_LOST, true, on_gateway_connection_lost},
    {HOST_SESSION_TIMED_OUT, true, on_host_session_timed_out},
};

// A linear search where the first match wins, so a tag listed twice would only ever reach its
// first entry.
const notification_rule_struct *rule_of(uint16_t tag) {
    for (const auto &rule : NOTIFICATION_RULES) {
        if (rule.tag == tag)
            return &rule;
    }
    return nullptr;
}

// ---- Timers

int process_timers(box_comm_info_container_struct *container, const box_comm_outputs_struct *out,
                   logger_object_struct *logger) {
    // The current time is read once for all links. Elapsed times use unsigned subtraction, so a
    // clock wrap still gives the right answer: a timer at 0xFFFFFFF0 and now at 5 give 21.
    const uint32_t now = box_comm_now(container);
    for (int i = 0; i < container->number_of_links; ++i) {
        const auto link = static_cast<uint16_t>(i);
        if (!box_comm_link_valid(container, link))
            continue;
        box_comm_info_struct *box = &container->box_comm_info_array[link];

        // Expiry is strictly greater than reply_timeout. With a timeout of 3000 and a timer of
        // 1000, now 4001 expires but 4000 does not. More than one connection attempt also counts
        // as expired. Both counters are reset whatever the status, but only LOGON_IN_PROGRESS
        // links are logged off.
        if ((box->request_sent_timer != 0 &&
             now - box->request_sent_timer > static_cast<uint32_t>(container->reply_timeout)) ||
            box->connection_attempts > 1) {
            KI_LOG(logger, EVENT, "Box Request sent timer timed out or connection attempts for link [%u]",
                   link);
            box->request_sent_timer = 0;
            box->connection_attempts = 0;
            KI_LOG(logger, EVENT, "Box request_sent timer reset");
            if (box->box_status == BOX_STATUS_LOGON_IN_PROGRESS) {
                KI_LOG(logger, EVENT, "Box Status is LOGON_IN_PROGRESS for link [%u]", link);
                // The reason depends on what the logon was waiting for. Waiting for
                // BOX_PARAMETERS_OUT means the parameters failed; any other transcode means the
                // logon response is missing.
                const uint16_t reason = box->next_expected_transcode == BOX_PARAMETERS_OUT
                                            ? REASON_BOX_PARAMETERS_FAILED
                                            : REASON_BOX_LOGON_RESPONSE_MISSING;
                if (box_comm_info_container_logoff_box(container, link, box->th_nw_handle.load(), reason,
                                                       out->host_session, logger) != KI_SUCCESS) {
                    return KI_ERROR;
                }
            }
        }

        // A heart beat is sent only when its timer is armed and the link is logged on with an
        // established session. Restarting the timer at now spaces beats at least one interval
        // apart, and a failed create or append ends the pass.
        if (box->rate_control_heart_beat_timer != 0 && box->box_status == BOX_STATUS_LOGGED_ON &&
            box->session_status == BOX_SESSION_ESTABLISHED &&
            now - box->rate_control_heart_beat_timer >
                static_cast<uint32_t>(container->rate_control_heart_beat_interval)) {
            message_struct *beat =
                box_comm_info_container_create_rate_control_heart_beat(container, link, logger);
            if (beat == nullptr || box_comm_append(out->host_session, beat, logger) != KI_SUCCESS)
                return KI_ERROR;
            KI_LOG(logger, EVENT, "Sent RATE_CONTROL_HEART_BEAT for link [%u] to TH Session Module.", link);
            box->rate_control_heart_beat_timer = now;
        }
    }
    return KI_SUCCESS;
}

}  // namespace

// Drains the queue until it is empty. An unknown tag destroys that message and returns KI_ERROR,
// leaving later notifications in the queue. An invalid link for a link-naming rule is dropped and
// the loop goes on.
int box_comm_info_container_process_notifications(box_comm_info_container_struct *container,
                                                  queue_struct *notifications,
                                                  const box_comm_outputs_struct *out,
                                                  logger_object_struct *logger) {
    while (auto *notification = static_cast<message_struct *>(queue_getnext(notifications))) {
        const notification_rule_struct *rule = rule_of(notification->tag);
        if (rule == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "Invalid message tag [%d] link index [%u]", notification->tag,
                   notification->link_index);
            message_destroy(notification);
            return KI_ERROR;
        }
        if (rule->names_link && !box_comm_link_valid(container, notification->link_index)) {
            KI_LOG(logger, BUSINESS_ERROR,
                   "Notification contains invalid link index [%u]. So discarding notification.",
                   notification->link_index);
            message_destroy(notification);
            continue;
        }
        if (rule->handler(container, notification, out, logger) != KI_SUCCESS)
            return KI_ERROR;
    }
    return KI_SUCCESS;
}

// Timers run before the client answer, so answer_waiting_clients sees the statuses that the reply
// time-out handling left behind.
int box_comm_info_container_process_box(box_comm_info_container_struct *container,
                                        const box_comm_outputs_struct *out, logger_object_struct *logger) {
    if (process_timers(container, out, logger) != KI_SUCCESS)
        return KI_ERROR;
    return answer_waiting_clients(container, out, logger);
}
