// Host session message handling: one handler per message tag for each of the thread's inputs,
// and the routing of accepted host messages by transcode.
#include <cstddef>

#include "byte_order.h"
#include "common/message_tags.h"
#include "common/transcodes.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "session_layer/th_session/host_session.h"

namespace {

// Where a handler's messages may go.
struct host_session_outputs_struct {
    // Set for every input. It is the only output of request and box handling, so the other three
    // stay null there and the handlers of those inputs must not use them.
    queue_struct *send_validator;
    // This and the next two outputs are set only when draining host input.
    queue_struct *response;
    queue_struct *notification;
    queue_struct *box;
};

// Every handler takes over the message: it either forwards it or destroys it. It returns KI_ERROR
// only when forwarding fails, so the caller never touches the message again.
typedef int (*host_session_handler)(host_session_info_container_struct *container, message_struct *message,
                                    const host_session_outputs_struct *out, logger_object_struct *logger);

// One row of a handler table: messages with this tag go to this handler.
struct host_session_handler_rule_struct {
    uint16_t tag;
    host_session_handler handler;
};

// The message's sequence_number, not its network_sequence_number, widened to unsigned long to
// match the %lu of the log texts.
unsigned long receive_counter(const message_struct *message) {
    return message->sequence_number;
}

// Indexes without a bounds check; it is used only after link_index_valid has accepted the message.
host_session_info_struct *session_of(host_session_info_container_struct *container,
                                     const message_struct *message) {
    return &container->host_session_info_array[message->link_index];
}

// On failure the message is destroyed here, so after either result the caller no longer owns it.
int forward(queue_struct *queue, message_struct *message, logger_object_struct *logger) {
    if (queue_append(queue, message) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "queue_append failed");
        message_destroy(message);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

// Destroys a message whose link does not exist; true when the link is valid.
bool link_index_valid(const host_session_info_container_struct *container, message_struct *message,
                      logger_object_struct *logger) {
    // A link_index equal to number_of_links is already out of range, and with zero links every
    // message fails.
    if (message->link_index < container->number_of_links) {
        return true;
    }
    KI_LOG(logger, BUSINESS_ERROR, "The link index [%u] exceeds number of elements in array.",
           message->link_index);
    // Destroyed here so that process_with can just go on to the next message without ending the
    // drain.
    message_destroy(message);
    return false;
}

void stamp_connection_handle(const host_session_info_container_struct *container, message_struct *message) {
    // Both the records and the reader are needed; if either is null the message keeps the handle
    // it arrived with. Otherwise the box controller's current handle for the link replaces it.
    if (container->connection_handle_of != nullptr && container->box_comm_info_array != nullptr) {
        message->th_nw_handle =
            container->connection_handle_of(container->box_comm_info_array, message->link_index);
    }
}

// Linear search in table order: the first rule with the tag wins, and null means the tag has no
// handler.
host_session_handler handler_of(const host_session_handler_rule_struct *rules, int count, uint16_t tag) {
    for (int i = 0; i < count; ++i) {
        if (rules[i].tag == tag) {
            return rules[i].handler;
        }
    }
    return nullptr;
}

// Log texts of a client or box message on its way to the host; request processing's and the
// box controller's differ in small details.
struct numbered_message_texts {
    const char *received;    // link index, handle
    const char *discarded;   // link index, handle, receive counter
    const char *recovering;  // link index, handle
    const char *forwarded;   // link index, handle
};

// Dropped while the box logoff flush is on its way; otherwise stamped with the link's current
// connection and numbered, then dropped while the session is being recovered or sent on.
int send_numbered(host_session_info_container_struct *container, message_struct *message,
                  const host_session_outputs_struct *out, const numbered_message_texts &texts,
                  logger_object_struct *logger) {
    host_session_info_struct *session = session_of(container, message);
    KI_LOG(logger, ACTIVITY, texts.received, message->link_index, message->th_nw_handle);
    // Checked before numbering, so a message discarded between the two passes of the logoff flush
    // takes no sequence number.
    if (session->discard_flag != 0) {
        KI_LOG(logger, BUSINESS_ERROR, texts.discarded, message->link_index, message->th_nw_handle,
               receive_counter(message));
        message_destroy(message);
        return KI_SUCCESS;
    }
    // Numbering comes before the recovery check, so a message dropped while relogon_status_flag is
    // set still uses up a send_sequence_no.
    stamp_connection_handle(container, message);
    host_session_info_container_req_validate(container, message, logger);
    if (session->relogon_status_flag != 0) {
        KI_LOG(logger, EVENT, texts.recovering, message->link_index, message->th_nw_handle);
        message_destroy(message);
        return KI_SUCCESS;
    }
    KI_LOG(logger, ACTIVITY, texts.forwarded, message->link_index, message->th_nw_handle);
    return forward(out->send_validator, message, logger);
}

// ---- Requests from request processing (queue 5)

constexpr numbered_message_texts REQUEST_TEXTS = {
    "Received NORMAL_MESSAGE from link index [%u], host nw handle [%d]",
    "Message discarded for link index [%u], host nw handle [%d], as discard flag is set. Sequence Number [%lu].",
    " Message not forwaded to TH send validator for link index [%u], host nw handle [%d], Session recovery is in "
    "progress",
    "Message forwarded for link index [%u],host nw handle [%d].",
};

// Request processing's ordinary traffic, under the discard, numbering and recovery rules of
// send_numbered.
int on_request_normal(host_session_info_container_struct *container, message_struct *message,
                      const host_session_outputs_struct *out, logger_object_struct *logger) {
    return send_numbered(container, message, out, REQUEST_TEXTS, logger);
}

// The box logoff flush on its way down: the session starts afresh.
int on_request_box_logoff_flush(host_session_info_container_struct *container, message_struct *message,
                                const host_session_outputs_struct *out, logger_object_struct *logger) {
    KI_LOG(logger, EVENT,
           "Received BOX_LOGOFF_FLUSH message for link index [%u],  host nw handle [%d] from Request Data "
           "Processing "
           "Module.",
           message->link_index, message->th_nw_handle);
    // The reset comes before forwarding and clears discard_flag, so messages after the flush in
    // this same drain are sent again, numbered from 1.
    host_session_info_container_reset_session(container, message->link_index, message->th_nw_handle, logger);
    KI_LOG(logger, EVENT,
           "The BOX_LOGOFF_FLUSH message forwarded to TH send validator for link index [%u], host nw handle "
           "[%d]",
           message->link_index, message->th_nw_handle);
    return forward(out->send_validator, message, logger);
}

// Any other tag from request processing ends the drain with KI_ERROR through on_unexpected_tag.
constexpr host_session_handler_rule_struct REQUEST_HANDLERS[] = {
    {NORMAL_MESSAGE, on_request_normal},
    {BOX_LOGOFF_FLUSH, on_request_box_logoff_flush},
};

// ---- Messages of the box controller (queue 10)

constexpr numbered_message_texts BOX_TEXTS = {
    "Received NORMAL_MESSAGE message for link index [%u], host nw handle [%d].",
    "Message discarded for link index [%u], host nw handle [%d]as discard flag is set. Sequence Number [%lu].",
    " Message not forwaded to TH send validator for link index [%u], host nw handle [%d] Session recovery is in "
    "progress",
    "Message forwarded for link index [%u], host nw handle [%d]",
};

// The box controller's ordinary traffic, under the same rules as requests but with its own log
// texts.
int on_box_normal(host_session_info_container_struct *container, message_struct *message,
                  const host_session_outputs_struct *out, logger_object_struct *logger) {
    return send_numbered(container, message, out, BOX_TEXTS, logger);
}

// The gateway router is asked unnumbered; its answer comes back numbered 0.
int on_box_gateway_request(host_session_info_container_struct *, message_struct *message,
                           const host_session_outputs_struct *out, logger_object_struct *logger) {
    KI_LOG(logger, EVENT, "Received GATEWAY_REQUEST message for link index [%u], host nw handle [%d]",
           message->link_index, message->th_nw_handle);
    KI_LOG(logger, ACTIVITY,
           "Forwarded  GATEWAY_REQUEST message to th send validator for link index [%u], host nw handle [%d]",
           message->link_index, message->th_nw_handle);
    // Forwarded as it came: no numbering, no new handle and no check of discard_flag or
    // relogon_status_flag.
    return forward(out->send_validator, message, logger);
}

// Box sign-on (and relogon): numbered, the first message of a fresh session carries 1.
int on_box_logon_request(host_session_info_container_struct *container, message_struct *message,
                         const host_session_outputs_struct *out, logger_object_struct *logger) {
    KI_LOG(logger, EVENT, "Received %s message for link index [%u], host nw handle [%d].",
           message_tag_name(message->tag), message->link_index, message->th_nw_handle);
    // Unlike send_numbered, this ignores discard_flag and relogon_status_flag and keeps the
    // message's own handle, so sign-on still goes out while the session is being recovered.
    host_session_info_container_req_validate(container, message, logger);
    KI_LOG(logger, EVENT, "Forwarded %s to th send validator for link index [%u], host nw handle [%d]",
           message_tag_name(message->tag), message->link_index, message->th_nw_handle);
    return forward(out->send_validator, message, logger);
}

// Passes through untouched. Unlike DROP_HOST_SESSION, it leaves the link's sequence numbers and
// flags as they are.
int on_box_drop_host_connection(host_session_info_container_struct *, message_struct *message,
                                const host_session_outputs_struct *out, logger_object_struct *logger) {
    KI_LOG(logger, EVENT, "Received DROP_HOST_CONNECTION message for link index [%u], host nw handle [%d]",
           message->link_index, message->th_nw_handle);
    KI_LOG(logger, ACTIVITY,
           "Forwarded DROP_HOST_CONNECTION message to th send validator for link index [%u], host nw handle "
           "[%d]",
           message->link_index, message->th_nw_handle);
    return forward(out->send_validator, message, logger);
}

int on_box_drop_host_session(host_session_info_container_struct *container, message_struct *message,
                             const host_session_outputs_struct *out, logger_object_struct *logger) {
    KI_LOG(logger, EVENT, "Received DROP_HOST_SESSION message for link index [%u], host nw handle [%d].",
           message->link_index, message->th_nw_handle);
    // The reset comes before the message goes on, so the link's next host-bound message carries 1
    // and a failed session accepts host numbers from 1 again.
    host_session_info_container_reset_session(container, message->link_index, message->th_nw_handle, logger);
    KI_LOG(logger, EVENT,
           "Forwarded the message to TH send validator for link index [%u], host nw handle[%d]",
           message->link_index, message->th_nw_handle);
    return forward(out->send_validator, message, logger);
}

// Sign-on and relogon share one handler. A tag not listed ends the drain with KI_ERROR.
constexpr host_session_handler_rule_struct BOX_HANDLERS[] = {
    {NORMAL_MESSAGE, on_box_normal},
    {GATEWAY_REQUEST, on_box_gateway_request},
    {BOX_LOGON_REQUEST, on_box_logon_request},
    {BOX_RELOGON_REQUEST, on_box_logon_request},
    {DROP_HOST_CONNECTION, on_box_drop_host_connection},
    {DROP_HOST_SESSION, on_box_drop_host_session},
};

// ---- Host messages and flushes (queue 13)

enum host_message_route : int {
    // Any transcode that HOST_ROUTES does not list.
    ROUTE_RESPONSE_PROCESSING = 0,
    // Forwarded to out->box with the transcode stored on the message.
    ROUTE_BOX_CONTROLLER,
    // Destroyed with KI_SUCCESS and goes no further.
    ROUTE_DROP_HEART_BEAT,
    // Destroyed after its host and last-received numbers are logged.
    ROUTE_DROP_ACKNOWLEDGEMENT,
};

struct host_route_rule_struct {
    // Signed, matching the signed cast route_host_message applies to the big-endian bytes.
    int16_t transcode;
    host_message_route route;
};

// Transcodes not listed (compressed packets included) go to response processing.
constexpr host_route_rule_struct HOST_ROUTES[] = {
    {HOST_HEART_BEAT, ROUTE_DROP_HEART_BEAT},     {ACKNOWLEDGEMENT_RESPONSE, ROUTE_DROP_ACKNOWLEDGEMENT},
    {GR_RESPONSE, ROUTE_BOX_CONTROLLER},          {BOX_SIGN_OFF_RESPONSE, ROUTE_BOX_CONTROLLER},
    {BOX_SIGN_ON_RESPONSE, ROUTE_BOX_CONTROLLER}, {BOX_PARAMETERS_OUT, ROUTE_BOX_CONTROLLER},
    {BOX_RELOGON_RESPONSE, ROUTE_BOX_CONTROLLER}, {RATE_CONTROL_UPDATE, ROUTE_BOX_CONTROLLER},
};

// The first matching rule wins; no match means response processing.
host_message_route route_of(int16_t transcode) {
    for (const auto &rule : HOST_ROUTES) {
        if (rule.transcode == transcode) {
            return rule.route;
        }
    }
    return ROUTE_RESPONSE_PROCESSING;
}

int route_host_message(message_struct *message, const host_session_outputs_struct *out,
                       logger_object_struct *logger) {
    // A message too short to hold a transcode is destroyed without being fatal: KI_SUCCESS keeps
    // the drain going.
    if (message->buffer_length < HOST_MESSAGE_TRANSCODE_SIZE) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Discarding the message as the messagesize [%d] is less than expected [%d]. Sequence Number "
               "[%lu]",
               message->buffer_length, HOST_MESSAGE_TRANSCODE_SIZE, receive_counter(message));
        message_destroy(message);
        return KI_SUCCESS;
    }
    // The first two data bytes as a big-endian 16-bit value, cast to signed so that it compares
    // with the transcodes of HOST_ROUTES.
    const auto transcode = static_cast<int16_t>(get_be16(message->data));
    switch (route_of(transcode)) {
        case ROUTE_DROP_HEART_BEAT:
            KI_LOG(logger, ACTIVITY,
                   "Received host heart beat message. Discarding the message. Sequence Number [%lu]",
                   receive_counter(message));
            message_destroy(message);
            return KI_SUCCESS;
        case ROUTE_DROP_ACKNOWLEDGEMENT:
            KI_LOG(logger, ACTIVITY,
                   "Received acknowledgement response with host sequence number [%d] and last received "
                   "sequence number "
                   "[%d] from Th receive validator. Discarding the message. Sequence Number [%lu]",
                   message->network_sequence_number, message->last_sequence_number, receive_counter(message));
            message_destroy(message);
            return KI_SUCCESS;
        case ROUTE_BOX_CONTROLLER:
            // Only box-bound messages get the transcode stored on them.
            message->transcode = transcode;
            KI_LOG(logger, EVENT,
                   "Received Box related message with transcode [%d] from Th receive validator", transcode);
            KI_LOG(logger, ACTIVITY, "Message forwarded to BOX communication thread.");
            return forward(out->box, message, logger);
        default:
            KI_LOG(logger, ACTIVITY, "Message forwarded to response data processing thread.");
            return forward(out->response, message, logger);
    }
}

// Sequence checking comes before routing, so numbered heart beats and acknowledgements are counted
// against recv_sequence_no before they are dropped.
int on_host_normal(host_session_info_container_struct *container, message_struct *message,
                   const host_session_outputs_struct *out, logger_object_struct *logger) {
    KI_LOG(logger, ACTIVITY, "Received normal message from Validation Layer.");
    uint16_t reason = 0;
    switch (host_session_info_container_resp_validate(container, message, &reason, logger)) {
        // The rejected message is reused as the notification: its tag becomes
        // HOST_VALIDATION_FAILURE and its reason code the one resp_validate gave. It then goes to
        // the notification queue instead of response processing.
        case KI_REJECTED:
            message->tag = HOST_VALIDATION_FAILURE;
            message->reason_code = reason;
            KI_LOG(
                logger, EVENT,
                "Sent HOST_VALIDATION_FAILURE notification to Box communication thread, for link index [%u], "
                "host_nw_handle [%d] and reason code [%d]",
                message->link_index, message->th_nw_handle, message->reason_code);
            return forward(out->notification, message, logger);
        // Every message of a failed session ends here until the flag is cleared.
        case KI_DO_NOT_FORWARD:
            KI_LOG(logger, PREV_LEVEL,
                   "host_session_info_container_resp_validate() returned KI_DO_NOT_FORWARD");
            message_destroy(message);
            return KI_SUCCESS;
        default:
            return route_host_message(message, out, logger);
    }
}

// The box logoff flush on its way up: client traffic is dropped until it comes down again.
int on_host_box_logoff_flush(host_session_info_container_struct *container, message_struct *message,
                             const host_session_outputs_struct *out, logger_object_struct *logger) {
    KI_LOG(logger, EVENT,
           "Recieved BOX_LOGOFF_FLUSH message for link index [%u] host nw handle [%d] from TH Receive "
           "Validator.",
           message->link_index, message->th_nw_handle);
    // Set on the way up and cleared by reset_session when request processing sends the flush back
    // down. In between, send_numbered drops client and box traffic for the link.
    session_of(container, message)->discard_flag = 1;
    KI_LOG(logger, PREV_LEVEL, "Discard flag set for link index [%u], host nw handle [%d]",
           message->link_index, message->th_nw_handle);
    KI_LOG(logger, EVENT,
           "Forwarded BOX_LOGOFF_FLUSH message for link index [%u] host nw handle [%d] to Response Data "
           "Processing "
           "Module.",
           message->link_index, message->th_nw_handle);
    return forward(out->response, message, logger);
}

// The session-recovery flush: host-bound traffic dropped and invitations stopped until the reset.
int on_host_session_recovery_flush(host_session_info_container_struct *container, message_struct *message,
                                   const host_session_outputs_struct *out, logger_object_struct *logger) {
    const uint16_t link_index = message->link_index;
    const int32_t handle = message->th_nw_handle;
    host_session_info_struct *session = session_of(container, message);
    KI_LOG(logger, EVENT, "Recieved SESSION_RECOVERY_FLUSH message for link index [%u] host nw handle [%d].",
           link_index, handle);
    // The per-link atomics are raised here; only reset_session lowers them again.
    container->recovery_queue_overflow[link_index].store(1);
    KI_LOG(logger, PREV_LEVEL,
           "Recovery queue overflow flag set to TRUE for link index [%u], host nw handle [%d].", link_index,
           handle);
    container->session_recovery_flag[link_index].store(1);
    KI_LOG(logger, PREV_LEVEL, "Session recovery flag set to TRUE for link index [%u], host nw handle [%d].",
           link_index, handle);
    // Host messages are checked again, yet recv_sequence_no is not reset, so the expected number
    // continues from where it was.
    session->validation_failure_flag = KI_FORWARD_MESSAGE;
    KI_LOG(logger, PREV_LEVEL,
           "validation fail flag set to KI_FORWARD_MESSAGE for link index [%u], host nw handle [%d].",
           link_index, handle);
    // From here send_numbered drops every numbered message of the link until reset_session clears
    // this flag.
    session->relogon_status_flag = 1;
    KI_LOG(logger, PREV_LEVEL, "relogon status flag set to TRUE for link index [%u], host nw handle [%d].",
           link_index, handle);
    KI_LOG(
        logger, EVENT,
        "Sent SESSION_RECOVERY_FLUSH message for link index [%u] host nw handle [%d] to TH Send Validator.",
        link_index, handle);
    // Goes to the send validator, not to response processing as the logoff flush does.
    return forward(out->send_validator, message, logger);
}

// Tags without a handler are dropped through on_unexpected_host_tag, which is not fatal.
constexpr host_session_handler_rule_struct HOST_HANDLERS[] = {
    {NORMAL_MESSAGE, on_host_normal},
    {BOX_LOGOFF_FLUSH, on_host_box_logoff_flush},
    {SESSION_RECOVERY_FLUSH, on_host_session_recovery_flush},
};

// A tag without a handler from request processing or the box controller is a fault of the
// gateway and stops it.
int on_unexpected_tag(message_struct *message, logger_object_struct *logger) {
    // Its KI_ERROR is passed on by process_with and ends the drain.
    KI_LOG(logger, SYSTEM_ERROR,
           "Received message with invalid message tag [%d]. This message tag was not expected here.",
           message->tag);
    message_destroy(message);
    return KI_ERROR;
}

// Unexpected tags from the host side are dropped, not fatal.
int on_unexpected_host_tag(message_struct *message, logger_object_struct *logger) {
    // KI_SUCCESS lets the drain continue with the next message.
    KI_LOG(logger, BUSINESS_ERROR,
           "Invalid message tag [%d]. Discarding message with link index [%u], sequence number [%lu]",
           message->tag, message->link_index, receive_counter(message));
    message_destroy(message);
    return KI_SUCCESS;
}

// Drains input through the handlers; a tag without one goes to on_unexpected, whose KI_ERROR ends
// the drain.
template <size_t N>
int process_with(const host_session_handler_rule_struct (&rules)[N],
                 int (*on_unexpected)(message_struct *, logger_object_struct *),
                 host_session_info_container_struct *container, queue_struct *input,
                 const host_session_outputs_struct *out, logger_object_struct *logger) {
    // Takes messages until the queue is empty. A message with an invalid link is destroyed and
    // skipped without ending the drain.
    while (auto *message = static_cast<message_struct *>(queue_getnext(input))) {
        if (!link_index_valid(container, message, logger)) {
            continue;
        }
        host_session_handler handler = handler_of(rules, static_cast<int>(N), message->tag);
        const int status = handler != nullptr ? handler(container, message, out, logger)
                                              : on_unexpected(message, logger);
        // Any failure stops the drain at once and is reported as KI_ERROR; the messages still in
        // input stay there.
        if (status != KI_SUCCESS) {
            return KI_ERROR;
        }
    }
    return KI_SUCCESS;
}

}  // namespace

int host_session_info_container_process_request_messages(host_session_info_container_struct *container,
                                                         queue_struct *send_validator_queue,
                                                         queue_struct *input_queue,
                                                         logger_object_struct *logger) {
    // Only send_validator is given, which is all the request handlers use.
    const host_session_outputs_struct out{send_validator_queue, nullptr, nullptr, nullptr};
    return process_with(REQUEST_HANDLERS, on_unexpected_tag, container, input_queue, &out, logger);
}

int host_session_info_container_process_box_messages(host_session_info_container_struct *container,
                                                     queue_struct *send_validator_queue,
                                                     queue_struct *input_queue,
                                                     logger_object_struct *logger) {
    // Likewise for the box handlers, which forward only to the send validator.
    const host_session_outputs_struct out{send_validator_queue, nullptr, nullptr, nullptr};
    return process_with(BOX_HANDLERS, on_unexpected_tag, container, input_queue, &out, logger);
}

int host_session_info_container_process_response_messages(host_session_info_container_struct *container,
                                                          queue_struct *response_queue,
                                                          queue_struct *notification_queue,
                                                          queue_struct *send_validator_queue,
                                                          queue_struct *input_queue, queue_struct *box_queue,
                                                          logger_object_struct *logger) {
    // The only drain given all four outputs, which the host handlers and route_host_message need.
    const host_session_outputs_struct out{send_validator_queue, response_queue, notification_queue,
                                          box_queue};
    return process_with(HOST_HANDLERS, on_unexpected_host_tag, container, input_queue, &out, logger);
}

int host_session_info_container_process_heart_beat_requests(host_session_info_container_struct *container,
                                                            queue_struct *send_validator_queue,
                                                            queue_struct *input_queue,
                                                            logger_object_struct *logger) {
    while (auto *notification = static_cast<message_struct *>(queue_getnext(input_queue))) {
        // The tag is checked before the link: a wrong tag is fatal, while a bad link is only
        // dropped.
        if (notification->tag != GENERATE_HEART_BEAT_MESSAGE) {
            KI_LOG(logger, SYSTEM_ERROR, "Received invalid notification with tag [%d] for link index [%u]",
                   notification->tag, notification->link_index);
            message_destroy(notification);
            return KI_ERROR;
        }
        if (!link_index_valid(container, notification, logger)) {
            continue;
        }
        KI_LOG(
            logger, ACTIVITY,
            "Received GENERATE_HEART_BEAT_MESSAGE notification for link index [%u] and host nw handle [%d]",
            notification->link_index, notification->th_nw_handle);
        message_struct *heart_beat =
            host_session_info_container_generate_heart_beat_message(container, notification, logger);
        // The notification is freed before the result is checked, so it is gone on both paths. A
        // failed heart beat then ends the drain with KI_ERROR.
        message_destroy(notification);
        if (heart_beat == nullptr) {
            return KI_ERROR;
        }
        KI_LOG(logger, ACTIVITY, "Sent HEART_BEAT_MESSAGE for link index [%u] and host nw handle [%d]",
               heart_beat->link_index, heart_beat->th_nw_handle);
        // forward destroys the heart beat if the append fails.
        if (forward(send_validator_queue, heart_beat, logger) != KI_SUCCESS) {
            return KI_ERROR;
        }
    }
    return KI_SUCCESS;
}
