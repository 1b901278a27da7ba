// Box controller: the host's answers that the host session routes to it (queue 9). Each is
// checked against a table (link, length, connection handle, box id) and then handled by
// transcode: router answer, sign-on response, box parameters, sign-off, rate control, relogon.
#include <cstring>

#include "byte_order.h"
#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "common/transcodes.h"
#include "controller_module/box_comm.h"
#include "controller_module/box_comm_internal.h"
#include "interface_module/user_link_info.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"

namespace {

// Marks a rule whose message carries no box id, so box_id_matches accepts the message without
// reading any field. Only the RATE_CONTROL_UPDATE row uses it.
constexpr int NO_BOX_ID = -1;

// A status check decides whether the box's current state admits the message. It logs its own
// reason for a refusal and never consumes the message; on false the caller destroys it.
typedef bool (*box_message_check)(box_comm_info_container_struct *container, const message_struct *message,
                                  logger_object_struct *logger);
// A handler takes over the message and, on every path, either destroys it or hands it on through
// end_logon or box_comm_send_vesk_event. Its KI_ERROR makes process_th_session_messages return at
// once.
typedef int (*box_message_handler)(box_comm_info_container_struct *container, message_struct *message,
                                   const box_comm_outputs_struct *out, logger_object_struct *logger);

// One row per accepted transcode. box_message_acceptable runs a row's checks in this order:
// length, status if status_check_first, connection handle, status otherwise, then box id.
struct box_message_rule_struct {
    int16_t transcode;
    const char *name;                // as the discard lines name the message
    // A shorter message is dropped before any field is read, so the handlers read their offsets
    // without further bound checks.
    uint16_t min_length;             // end of the last field read
    int box_id_offset;               // NO_BOX_ID: the message carries none
    // Only the BOX_SIGN_ON_RESPONSE row sets this. A row that sets it needs a non-null
    // status_check, because box_message_acceptable then calls it without a null test.
    bool status_check_first;         // the status check comes before the connection check
    box_message_check status_check;  // may be null
    box_message_handler handler;     // owns the message
};

// The sequence number is printed in every discard line so that the dropped message can be found
// again.
unsigned long receive_counter(const message_struct *message) {
    return message->sequence_number;
}

// Indexes the array without a bound check. Every message reaching here has passed
// box_comm_link_valid in process_th_session_messages.
box_comm_info_struct *box_of(box_comm_info_container_struct *container, const message_struct *message) {
    return &container->box_comm_info_array[message->link_index];
}

// Reads a big-endian 16-bit payload field as signed. For example, bytes 0x00 0x05 give 5 and 0xFF
// 0xFF give -1. The offset must lie within the rule's min_length.
int16_t field16(const message_struct *message, uint16_t offset) {
    return static_cast<int16_t>(get_be16(message->data + offset));
}

// The two states (0 and 1) in which a box that is already leaving ignores host answers.
bool logging_off_or_off(int16_t status) {
    return status == BOX_STATUS_LOGGED_OFF || status == BOX_STATUS_LOGOFF_IN_PROGRESS;
}

// Ends the logon at once with reason; the message is consumed.
int end_logon(box_comm_info_container_struct *container, message_struct *message, uint16_t reason,
              const box_comm_outputs_struct *out, logger_object_struct *logger) {
    // Link and handle are copied out first because the message is freed before logoff_box needs
    // them.
    const uint16_t link = message->link_index;
    const int32_t handle = message->th_nw_handle;
    message_destroy(message);
    // logoff_box queues DROP_HOST_SESSION and marks the box logged off. Its failure is a system
    // error, which stops the thread.
    if (box_comm_info_container_logoff_box(container, link, handle, reason, out->host_session, logger) !=
        KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "box_comm_info_container_logoff_box failed");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

// ---- GR_RESPONSE

int on_gr_response(box_comm_info_container_struct *container, message_struct *message,
                   const box_comm_outputs_struct *out, logger_object_struct *logger) {
    box_comm_info_struct *box = box_of(container, message);
    const uint16_t link = message->link_index;
    // A nonzero code means the router refused the request. A zero code means the payload carries
    // the host address, the port and the sign-on value.
    const int16_t error_code = field16(message, GR_RESPONSE_ERROR_CODE_OFFSET);
    if (error_code != 0) {
        // Only a logon still in progress ends here: a late refusal on the connection of a box
        // that is logged on or logging off would drop its session behind the users' backs.
        if (box->box_status != BOX_STATUS_LOGON_IN_PROGRESS) {
            KI_LOG(logger, EVENT,
                   "Received an Unsuccessful Gateway Router Response from host over link [%u]. error code "
                   "[%d]",
                   link, error_code);
            KI_LOG(logger, PREV_LEVEL,
                   "Received GR_RESPONSE when box is not logged off, hence discarding GR_RESPONSE message");
            message_destroy(message);
            return KI_SUCCESS;
        }
        // A tick of 0 means "not running", so the reply time-out of process_box no longer applies
        // to this ended logon.
        box->request_sent_timer = 0;
        KI_LOG(logger, EVENT, "Box request_sent timer reset for link [%u].", link);
        KI_LOG(logger, EVENT,
               "Received an Unsuccessful Gateway Router Response from host over link [%u]. error code [%d]",
               link, error_code);
        // The router's own code becomes the host error code reported with the failed logon.
        box->extra_info = error_code;
        return end_logon(container, message, REASON_BOX_LOGIN_FAILED, out, logger);
    }

    KI_LOG(logger, EVENT,
           "Received a Successful Gateway Router Response from host over link [%u], Host network handle [%d]",
           link, message->th_nw_handle);
    // The static_assert ties the local buffer to the wire field's size. The memcpy copies raw
    // bytes and adds no NUL.
    char host_ip[LINK_IP_ADDRESS_SIZE];
    static_assert(sizeof host_ip == GR_RESPONSE_HOST_IP_SIZE, "router answer address field");
    std::memcpy(host_ip, message->data + GR_RESPONSE_HOST_IP_OFFSET, sizeof host_ip);
    const auto port = static_cast<int32_t>(get_be32(message->data + GR_RESPONSE_HOST_PORT_OFFSET));
    // Records the learnt host address and port for this link, where the box sign-on goes next. A
    // missing link record is a system error (KI_ERROR), not a discard.
    if (user_link_info_get_link_info_for_host(container->user_link_info, link, host_ip, port, logger) !=
        KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "Link info record for link [%u] not found.", link);
        message_destroy(message);
        return KI_ERROR;
    }
    // The link table is updated before this test. A late successful answer for a box no longer
    // logging on still records the address, and is then dropped.
    if (box->box_status != BOX_STATUS_LOGON_IN_PROGRESS) {
        KI_LOG(logger, PREV_LEVEL,
               "Received GR_RESPONSE when box is not logged off, hence discarding GR_RESPONSE message");
        message_destroy(message);
        return KI_SUCCESS;
    }

    // The link's send budget restarts from the shared base count, which stays 100 until the box
    // parameters come.
    container->box_rate_control_count[link] = container->base_box_rate_control_count->load();
    // Copies the sign-on value into the container before the message is destroyed on the next
    // line. The sign-on request is built from this stored value.
    box_messages_take_sign_on_value(message->data, container->sign_on_value);
    message_destroy(message);
    // Building the sign-on sets the next expected transcode to 23001. A null message or a failed
    // append returns KI_ERROR with no further state change.
    message_struct *sign_on = box_comm_info_container_create_box_logon_message(container, link, logger);
    if (sign_on == nullptr || box_comm_append(out->host_session, sign_on, logger) != KI_SUCCESS)
        return KI_ERROR;
    KI_LOG(logger, EVENT, "Sent a BOX_LOGON_REQUEST Message to TH Session Module over link [%u]", link);
    box->box_status = BOX_STATUS_LOGON_IN_PROGRESS;
    KI_LOG(logger, EVENT, "Box Status set to LOGON_IN_PROGRESS for link [%u]", link);
    // Restarts the logon's inactivity tick at the time the sign-on is sent. The user session reads
    // this atomic without a lock.
    box->link_inactivity_timer = box_comm_now(container);
    KI_LOG(logger, EVENT, "Set link_inactivity_timer for link [%u]", link);
    return KI_SUCCESS;
}

// ---- BOX_SIGN_ON_RESPONSE

bool sign_on_response_expected(box_comm_info_container_struct *container, const message_struct *message,
                               logger_object_struct *logger) {
    // This row checks the status before the handle. A sign-on response arriving when no logon runs
    // is therefore logged as a status mismatch, not as a handle mismatch.
    const int16_t status = container->box_comm_info_array[message->link_index].box_status.load();
    if (status == BOX_STATUS_LOGON_IN_PROGRESS)
        return true;
    KI_LOG(logger, BUSINESS_ERROR,
           "Got Box_Sign_On_Response in status [%d], over link [%u]sequence number [%lu]. So discarding the "
           "message.",
           status, message->link_index, receive_counter(message));
    return false;
}

int on_sign_on_response(box_comm_info_container_struct *container, message_struct *message,
                        const box_comm_outputs_struct *out, logger_object_struct *logger) {
    box_comm_info_struct *box = box_of(container, message);
    const uint16_t link = message->link_index;
    const int16_t error_code = field16(message, BOX_SIGN_ON_RESPONSE_ERROR_CODE_OFFSET);
    // A refusal ends the logon the same way as a router refusal: the reply timer stops, the host
    // code is kept, and the session is dropped with REASON_BOX_LOGIN_FAILED.
    if (error_code != 0) {
        box->request_sent_timer = 0;
        KI_LOG(logger, EVENT, "Box request_sent timer reset for link [%u].", link);
        KI_LOG(logger, EVENT,
               "Received an Unsuccessful Box_Sign_On_Response from host over link [%u]. error code [%d]",
               link, error_code);
        box->extra_info = error_code;
        return end_logon(container, message, REASON_BOX_LOGIN_FAILED, out, logger);
    }
    KI_LOG(logger, EVENT,
           "Received a Successful Box_Sign_On_Response from host over link [%u]. Host network handle [%d]",
           link, message->th_nw_handle);
    // From now on, box_parameters_expected lets BOX_PARAMETERS_OUT through during this logon.
    box->next_expected_transcode = BOX_PARAMETERS_OUT;
    KI_LOG(logger, EVENT,
           "The next expected transcode is [%d] from host over link [%u]. Host network handle [%d]",
           box->next_expected_transcode, link, message->th_nw_handle);
    // Session recovery stays off, so a later relogon attempt goes straight to the box logoff flush
    // with the stored reason.
    box->session_recovery_enabled = 0;
    KI_LOG(logger, EVENT, "Session Recovery is disabled for this session.");
    // The response itself carries the REASON_BOX_PARAMETERS_EXPECTED event to the interface queue.
    // The box stays LOGON_IN_PROGRESS until the parameters arrive.
    return box_comm_send_vesk_event(message, link, REASON_BOX_PARAMETERS_EXPECTED, out->interface, logger);
}

// ---- BOX_PARAMETERS_OUT

bool box_parameters_expected(box_comm_info_container_struct *container, const message_struct *message,
                             logger_object_struct *logger) {
    const box_comm_info_struct *box = &container->box_comm_info_array[message->link_index];
    const int16_t status = box->box_status.load();
    // Parameters are ignored for a box that is logged off or logging off.
    if (logging_off_or_off(status)) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Box Status is either LOGOFF_IN_PROGRESS or LOGGED_OFF for link [%u]. Hence discarding the "
               "BOX_PARAMETERS_OUT message. Sequence number [%lu]",
               message->link_index, receive_counter(message));
        return false;
    }
    // When the box is logged on, any BOX_PARAMETERS_OUT passes as an update. During a logon it
    // passes only after a successful sign-on response, so parameters arriving ahead of the sign-on
    // answer are dropped.
    if (status == BOX_STATUS_LOGON_IN_PROGRESS && box->next_expected_transcode != BOX_PARAMETERS_OUT) {
        KI_LOG(logger, BUSINESS_ERROR,
               "BOX status is LOGON_IN_PROGRES. Received [%d] transcode when the expected transcode by ZEM "
               "is [%d], "
               "over link [%u] sequence number[%lu]. So discarding the message.",
               message->transcode, box->next_expected_transcode, message->link_index,
               receive_counter(message));
        return false;
    }
    return true;
}

// The base count is one global atomic shared by all links. After storing it,
// box_comm_update_rate_count refreshes this link's count from it.
void set_base_rate(box_comm_info_container_struct *container, uint16_t link, int16_t base_rate,
                   logger_object_struct *logger) {
    container->base_box_rate_control_count->store(base_rate);
    KI_LOG(logger, EVENT, "Set the Base rate control to [%d], for link [%u]", base_rate, link);
    box_comm_update_rate_count(container, link, logger);
}

void set_max_users(box_comm_info_struct *box, uint16_t link, int16_t max_users,
                   logger_object_struct *logger) {
    // The user session reads this atomic without a lock.
    box->max_users_per_box = max_users;
    KI_LOG(logger, EVENT, "Set the max users per BOX to [%d], over link [%u]", max_users, link);
}

int on_box_parameters(box_comm_info_container_struct *container, message_struct *message,
                      const box_comm_outputs_struct *out, logger_object_struct *logger) {
    box_comm_info_struct *box = box_of(container, message);
    const uint16_t link = message->link_index;
    const int16_t base_rate = field16(message, BOX_PARAMETERS_BASE_RATE_OFFSET);
    const int16_t max_users = field16(message, BOX_PARAMETERS_MAX_USERS_OFFSET);
    KI_LOG(logger, EVENT, "Received BOX_PARAMETERS_OUT message over link [%u],", link);

    // During a logon the parameters are all or nothing and complete the logon. Otherwise each
    // field is a separate update.
    if (box->box_status == BOX_STATUS_LOGON_IN_PROGRESS) {
        // The logon's last step.
        if (base_rate <= 0 || max_users <= 0 || max_users > container->max_clients) {
            KI_LOG(logger, BUSINESS_ERROR,
                   "Validation failed for BOX_PARAMETERS_OUT message with values, Base rate [%d], max users "
                   "per box "
                   "[%d],over link [%u], with max clients set to [%d]. Hence discarding the message. "
                   "Sequence number "
                   "[%lu].",
                   base_rate, max_users, link, container->max_clients, receive_counter(message));
            message_destroy(message);
            return KI_SUCCESS;
        }
        // The base rate and user limit are stored before the box goes active, so other threads
        // never see an active link without its budget.
        set_base_rate(container, link, base_rate, logger);
        set_max_users(box, link, max_users, logger);
        // The parameters message is consumed by this event. logon_box then marks the session
        // established and the link active, and sends event 12010.
        if (box_comm_send_vesk_event(message, link, REASON_BOX_PARAMETERS_UPDATED, out->interface, logger) !=
            KI_SUCCESS) {
            return KI_ERROR;
        }
        if (box_comm_info_container_logon_box(container, link, out->interface, logger) != KI_SUCCESS) {
            KI_LOG(logger, SYSTEM_ERROR, "box_comm_info_container_logon_box failed");
            return KI_ERROR;
        }
        return KI_SUCCESS;
    }

    // An update while logged on.
    uint16_t reason = REASON_BOX_PARAMETERS_FAILED;
    // A base rate below 1 keeps the current shared base count unchanged.
    if (base_rate < 1) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Got Invalid Base rate control value [%d] in the BOX_PARAMETERS_OUT message, over link [%u] "
               "with base "
               "rate [%d], Hence discarding the new value",
               base_rate, link, container->base_box_rate_control_count->load());
    } else {
        set_base_rate(container, link, base_rate, logger);
        reason = REASON_BOX_PARAMETERS_UPDATED;
    }
    // The user limit may only grow within max_clients. For example, with a current limit of 30, a
    // new value of 25 is refused and 30 or 40 is taken.
    if (max_users < 1 || max_users > container->max_clients || max_users < box->max_users_per_box.load()) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Got Invalid max users per box value [%d] in the BOX_PARAMETERS_OUT message, over link [%u] "
               "with max "
               "users limit [%d], Hence discarding the new value",
               max_users, link, box->max_users_per_box.load());
    } else {
        set_max_users(box, link, max_users, logger);
        reason = REASON_BOX_PARAMETERS_UPDATED;
    }
    // Exactly one event goes out per update message, whichever fields were taken.
    return box_comm_send_vesk_event(message, link, reason, out->interface, logger);
}

// ---- BOX_SIGN_OFF_RESPONSE: the host ends the box's logon.

int on_sign_off_response(box_comm_info_container_struct *container, message_struct *message,
                         const box_comm_outputs_struct *out, logger_object_struct *logger) {
    box_comm_info_struct *box = box_of(container, message);
    const uint16_t link = message->link_index;
    // The host's code is only logged here, and it is kept as extra_info when the box is logged on.
    const int16_t error_code = field16(message, BOX_SIGN_OFF_ERROR_CODE_OFFSET);
    KI_LOG(logger, EVENT,
           "Received successful Box Logoff Response for link [%u] Host network handle [%d]. Error code [%d]",
           link, message->th_nw_handle, error_code);

    const int16_t status = box->box_status.load();
    // A logged-on box has users on it, so it leaves through the box logoff flush rather than by
    // dropping the session at once.
    if (status == BOX_STATUS_LOGGED_ON) {
        KI_LOG(logger, EVENT, "Box status is LOGGED_ON for link [%u]", link);
        box->extra_info = error_code;
        message_destroy(message);
        if (box_comm_info_container_initiate_box_logoff(container, link, REASON_BOX_LOGGED_OFF_BY_HOST,
                                                        out->host_nw, logger) != KI_SUCCESS) {
            KI_LOG(logger, SYSTEM_ERROR, "box_comm_info_container_initiate_box_logoff failed");
            return KI_ERROR;
        }
        return KI_SUCCESS;
    }
    // During a logon there is nothing to flush, so the session is dropped at once with the same
    // reason.
    if (status == BOX_STATUS_LOGON_IN_PROGRESS) {
        KI_LOG(logger, EVENT, "Box status is LOGON_IN_PROGRESS for link [%u]", link);
        return end_logon(container, message, REASON_BOX_LOGGED_OFF_BY_HOST, out, logger);
    }
    KI_LOG(logger, EVENT,
           "Box status is either LOGOFF_IN_PROGRESS or LOGGED_OFF for link [%u]. Sequence number [%lu].Hence "
           "discarding the message.",
           link, receive_counter(message));
    message_destroy(message);
    return KI_SUCCESS;
}

// ---- RATE_CONTROL_UPDATE

bool rate_control_update_expected(box_comm_info_container_struct *container, const message_struct *message,
                                  logger_object_struct *logger) {
    // Rate control is taken only from a logged-on box. This check runs after the connection handle
    // matched.
    if (container->box_comm_info_array[message->link_index].box_status == BOX_STATUS_LOGGED_ON)
        return true;
    KI_LOG(logger, BUSINESS_ERROR,
           "Got Rate Control Updation request when box status is not LOGGED_ON, over link [%u] sequence "
           "number[%lu]. "
           "So discarding the message.",
           message->link_index, receive_counter(message));
    return false;
}

int on_rate_control_update(box_comm_info_container_struct *container, message_struct *message,
                           const box_comm_outputs_struct *out, logger_object_struct *logger) {
    box_comm_info_struct *box = box_of(container, message);
    const uint16_t link = message->link_index;
    // The percentage of the base rate the host grants. Negative values are refused; 0 means the
    // host allows no sending.
    const int16_t percent = field16(message, RATE_CONTROL_UPDATE_PERCENT_OFFSET);
    if (percent < 0) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Got Rate Control Updation request with rate control percenetage [%d]%% over link [%u]. Hence "
               "discarding the message. Sequence number [%lu].",
               percent, link, receive_counter(message));
        message_destroy(message);
        return KI_SUCCESS;
    }
    KI_LOG(logger, EVENT, "Received rate control updation request over link [%u].", link);
    box->rate_control_per = percent;
    KI_LOG(logger, EVENT, "Set the rate control percentage value to [%d], over link [%u].", percent, link);
    // The count is read before the refresh so that a change from 0 to a nonzero count can be
    // detected below.
    const int16_t previous_count = container->box_rate_control_count[link].load();
    box_comm_update_rate_count(container, link, logger);

    // At 0% the heart beat timer starts, so process_box sends RATE_CONTROL_HEART_BEAT while
    // sending is halted. Each 0% update also sends REASON_SYSTEM_NOT_READY.
    if (percent == 0) {
        box->rate_control_heart_beat_timer = box_comm_now(container);
        KI_LOG(logger, EVENT, "Set box rate control timer for link [%u]", link);
        return box_comm_send_vesk_event(message, link, REASON_SYSTEM_NOT_READY, out->interface, logger);
    }
    box->rate_control_heart_beat_timer = 0;
    KI_LOG(logger, EVENT, "Reset box rate control timer for link [%u]", link);
    // Example: if the link's count was 0 and the host now grants 50%, SYSTEM_READY is sent. If the
    // count was already nonzero, the message is simply destroyed.
    if (previous_count == 0) {
        return box_comm_send_vesk_event(message, link, REASON_SYSTEM_READY, out->interface, logger);
    }
    message_destroy(message);
    return KI_SUCCESS;
}

// ---- BOX_RELOGON_RESPONSE: the box never asks for a relogon.

int on_relogon_response(box_comm_info_container_struct *container, message_struct *message,
                        const box_comm_outputs_struct *out, logger_object_struct *logger) {
    box_comm_info_struct *box = box_of(container, message);
    const uint16_t link = message->link_index;
    const int16_t status = box->box_status.load();
    // The box never asks for a relogon, so this answer ends a running logon as failed. extra_info
    // is set to 15000, and the response's own error code is only logged.
    if (status == BOX_STATUS_LOGON_IN_PROGRESS) {
        KI_LOG(logger, EVENT,
               "Received Box relogin response for link [%u]. host network handle [%d]. error code [%d]", link,
               message->th_nw_handle, field16(message, BOX_RELOGON_RESPONSE_ERROR_CODE_OFFSET));
        box->extra_info = BOX_RELOGON_REFUSED_EXTRA_INFO;
        return end_logon(container, message, REASON_BOX_LOGIN_FAILED, out, logger);
    }
    // Outside a logon the response changes nothing and is dropped.
    if (logging_off_or_off(status)) {
        KI_LOG(logger, EVENT,
               "Box Status is either LOGOFF_IN_PROGRESS or LOGGED_OFF for link [%u]. Hence discarding the "
               "Box Relogon "
               "Response. Sequence number [%lu]",
               link, receive_counter(message));
    } else {
        KI_LOG(logger, EVENT,
               "Box Status is LOGGED_ON for link [%u] and no session is being recovered. Hence discarding "
               "the Box "
               "Relogon Response. Sequence number [%lu]",
               link, receive_counter(message));
    }
    message_destroy(message);
    return KI_SUCCESS;
}

// Row order does not matter, because rule_of matches the transcode exactly. The rows with a null
// status check (GR_RESPONSE, sign-off, relogon) have handlers that branch on the box status
// themselves.
constexpr box_message_rule_struct BOX_MESSAGE_RULES[] = {
    {GR_RESPONSE, "GR response", GR_RESPONSE_MIN_SIZE, GR_RESPONSE_BOX_ID_OFFSET, false, nullptr,
     on_gr_response},
    {BOX_SIGN_ON_RESPONSE, "Box sign on response", BOX_SIGN_ON_RESPONSE_MIN_SIZE,
     BOX_SIGN_ON_RESPONSE_BOX_ID_OFFSET, true, sign_on_response_expected, on_sign_on_response},
    {BOX_PARAMETERS_OUT, "BOX_PARAMETERS_OUT", BOX_PARAMETERS_MIN_SIZE, BOX_PARAMETERS_BOX_ID_OFFSET, false,
     box_parameters_expected, on_box_parameters},
    {BOX_SIGN_OFF_RESPONSE, "Box sign off response", BOX_SIGN_OFF_MIN_SIZE, BOX_SIGN_OFF_BOX_ID_OFFSET, false,
     nullptr, on_sign_off_response},
    {RATE_CONTROL_UPDATE, "update BOX rate control", RATE_CONTROL_UPDATE_MIN_SIZE, NO_BOX_ID, false,
     rate_control_update_expected, on_rate_control_update},
    {BOX_RELOGON_RESPONSE, "Box relogon response", BOX_RELOGON_RESPONSE_MIN_SIZE,
     BOX_RELOGON_RESPONSE_BOX_ID_OFFSET, false, nullptr, on_relogon_response},
};

// Linear search over the six rows. Null makes the caller discard the message as an unknown
// transcode.
const box_message_rule_struct *rule_of(int16_t transcode) {
    for (const auto &rule : BOX_MESSAGE_RULES) {
        if (rule.transcode == transcode)
            return &rule;
    }
    return nullptr;
}

bool connection_matches(box_comm_info_container_struct *container, const box_message_rule_struct *rule,
                        const message_struct *message, logger_object_struct *logger) {
    // Compares against the link's current connection handle. An answer from a connection that has
    // since been replaced is dropped.
    const int32_t handle = container->box_comm_info_array[message->link_index].th_nw_handle.load();
    if (message->th_nw_handle == handle)
        return true;
    KI_LOG(logger, BUSINESS_ERROR,
           "Th_nw_handle for link [%u] in module [%d] and in %s message [%d] do not match, sequence number "
           "[%lu]. So "
           "discarding the message.",
           message->link_index, handle, rule->name, message->th_nw_handle, receive_counter(message));
    return false;
}

bool box_id_matches(const box_comm_info_container_struct *container, const box_message_rule_struct *rule,
                    const message_struct *message, logger_object_struct *logger) {
    if (rule->box_id_offset == NO_BOX_ID)
        return true;
    // The offset comes from the rule and lies within min_length, which was checked first. The box
    // id must equal BOX_ID from the configuration.
    const int16_t box_id = field16(message, static_cast<uint16_t>(rule->box_id_offset));
    if (box_id == container->box_id)
        return true;
    KI_LOG(logger, BUSINESS_ERROR,
           "Box_id mismatch for link [%u] in Box Module [%d] and %s message [%d], sequence number[%lu]. So "
           "discarding "
           "message.",
           message->link_index, container->box_id, rule->name, box_id, receive_counter(message));
    return false;
}

// The checks every box message passes before its handler; false: discard it.
bool box_message_acceptable(box_comm_info_container_struct *container, const box_message_rule_struct *rule,
                            const message_struct *message, logger_object_struct *logger) {
    // Example: with a min_length of 12, a 10-byte message is dropped here before any handler reads
    // beyond its end.
    if (message->buffer_length < rule->min_length) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Received %s message of [%u] bytes over link [%u], shorter than the [%u] bytes read from it. "
               "Sequence "
               "number [%lu]. So discarding the message.",
               rule->name, message->buffer_length, message->link_index, rule->min_length,
               receive_counter(message));
        return false;
    }
    // For the sign-on response the state is checked before the connection handle.
    if (rule->status_check_first && !rule->status_check(container, message, logger))
        return false;
    if (!connection_matches(container, rule, message, logger))
        return false;
    // For every other row with a status check, the state is checked only after the handle matched.
    if (!rule->status_check_first && rule->status_check != nullptr &&
        !rule->status_check(container, message, logger)) {
        return false;
    }
    return box_id_matches(container, rule, message, logger);
}

}  // namespace

// Drains queue 9 until queue_getnext returns null. Each message is either destroyed here as a
// discard or handed to its handler, which then owns it.
int box_comm_info_container_process_th_session_messages(box_comm_info_container_struct *container,
                                                        queue_struct *box_messages,
                                                        const box_comm_outputs_struct *out,
                                                        logger_object_struct *logger) {
    while (auto *message = static_cast<message_struct *>(queue_getnext(box_messages))) {
        // The link is checked first because every later step indexes box_comm_info_array by
        // link_index.
        if (!box_comm_link_valid(container, message->link_index)) {
            KI_LOG(logger, BUSINESS_ERROR,
                   "Received message with invalid link index [%u]. and transcode [%d] and message tag [%d]. "
                   "Sequence "
                   "number [%lu]. So discarding the message.",
                   message->link_index, message->transcode, message->tag, receive_counter(message));
            message_destroy(message);
            continue;
        }
        const box_message_rule_struct *rule = rule_of(message->transcode);
        if (rule == nullptr) {
            KI_LOG(logger, BUSINESS_ERROR,
                   "Invalid transcode [%d] from TH Session Module over th_nw_handle [%d] and link [%u]. "
                   "Sequence number "
                   "[%lu]. So discarding the message.",
                   message->transcode, message->th_nw_handle, message->link_index, receive_counter(message));
            message_destroy(message);
            continue;
        }
        if (!box_message_acceptable(container, rule, message, logger)) {
            message_destroy(message);
            continue;
        }
        // A handler's KI_ERROR stops the loop at once, and the messages still in the queue stay
        // unread.
        if (rule->handler(container, message, out, logger) != KI_SUCCESS)
            return KI_ERROR;
    }
    return KI_SUCCESS;
}
