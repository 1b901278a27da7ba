// Client send validator thread: the network header in front of every message bound for a trader
// workstation, and the first invitation in place of each CONNECTION_ACCEPT of the box controller.
#include <iterator>

#include "byte_order.h"
#include "common/message_tags.h"
#include "common/transcodes.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "message_validators/tws_validator.h"
#include "message_validators/validator_thread.h"
#include "queue.h"
#include "zem_main/thread_args.h"

namespace {

// Messages from the user session: NORMAL_MESSAGE gets a header and the flushes and link commands
// pass unchanged. Any other tag stops the thread.
constexpr validator_tag_rule_struct SESSION_TAG_RULES[] = {
    {NORMAL_MESSAGE, VALIDATOR_ADD_HEADER}, {USER_LOGOFF_FLUSH, VALIDATOR_PASS_ON},
    {BOX_LOGOFF_FLUSH, VALIDATOR_PASS_ON},  {DROP_CLIENT, VALIDATOR_PASS_ON},
    {UPDATE_LINK_INDEX, VALIDATOR_PASS_ON}, {SECONDARY_JOURNAL_DOWNLOAD_REQUEST, VALIDATOR_PASS_ON},
};

// Notifications from the box controller: CONNECTION_ACCEPT is replaced by an invitation and
// NEW_CONNECTION_REJECT passes unchanged. Any other tag stops the thread.
constexpr validator_tag_rule_struct BOX_TAG_RULES[] = {
    {CONNECTION_ACCEPT, VALIDATOR_MAKE_INVITATION},
    {NEW_CONNECTION_REJECT, VALIDATOR_PASS_ON},
};

// Every outgoing message reaches queue 3 here, with a write to the send pipe. When the insertion
// fails, the message is destroyed inside the helper.
int pass_on(tws_send_validate_thread_args *args, message_struct *message) {
    return validator_pass_on_with_pipe(args->output_queue, message, args->send_pipe_write_descriptor,
                                       args->logger);
}

// Header with the placeholder sequence number; the client network side writes the real one.
int add_header(message_struct *message, logger_object_struct *logger) {
    // The header is written with the placeholder sequence number. The client network side puts in
    // the real number when it sends.
    return validator_add_header(message, TWS_SEND_SEQUENCE_PLACEHOLDER, logger);
}

// One message from the user session (queue 2) on to queue 3.
int send_validate_session_one(tws_send_validate_thread_args *args, message_struct *message) {
    // Both handled outcomes end in pass_on. Only a header failure or an unknown tag leaves early,
    // after destroying the message.
    switch (tws_send_validate_session_tag_action(message->tag)) {
        case VALIDATOR_ADD_HEADER:
            if (add_header(message, args->logger) != KI_SUCCESS) {
                message_destroy(message);
                return KI_ERROR;
            }
            break;
        case VALIDATOR_PASS_ON:
            KI_LOG(args->logger, EVENT, "Received %s message from session layer.",
                   message_tag_name(message->tag));
            break;
        default:
            KI_LOG(args->logger, SYSTEM_ERROR,
                   "UNKNOWN MESSAGE TAG :Message tag is [%d] Surely a Bug. tws nw handle [%d] user [%ld], "
                   "sequence "
                   "number [%lu]",
                   message->tag, message->tws_nw_handle, static_cast<long>(message->user_id),
                   static_cast<unsigned long>(message->sequence_number));
            message_destroy(message);
            return KI_ERROR;
    }
    return pass_on(args, message);
}

// One notification of the box controller (queue 15) on to queue 3.
int send_validate_box_one(tws_send_validate_thread_args *args, message_struct *message) {
    switch (tws_send_validate_box_tag_action(message->tag)) {
        case VALIDATOR_MAKE_INVITATION: {
            // The box controller's message is destroyed before the invitation is built. If
            // building fails, KI_ERROR is returned with no message left to free, and nothing goes
            // to queue 3 for it.
            message_destroy(message);
            message = tws_send_validate_create_invitation(args->FLOW_CONTROL_COUNT,
                                                          args->mkt_config_info->user_id_size, args->logger);
            if (message == nullptr) {
                return KI_ERROR;
            }
            KI_LOG(args->logger, EVENT, "Checksum applied successfully on CONNECTION ACCEPT message.");
            break;
        }
        // Unlike the session side, pass-on notifications are not logged here.
        case VALIDATOR_PASS_ON:
            break;
        default:
            KI_LOG(args->logger, SYSTEM_ERROR, "UNKNOWN MESSAGE TAG:Message tag is[%d] Surely a Bug",
                   message->tag);
            message_destroy(message);
            return KI_ERROR;
    }
    return pass_on(args, message);
}

}  // namespace

validator_action tws_send_validate_session_tag_action(uint16_t tag) {
    return validator_tag_action(SESSION_TAG_RULES, static_cast<int>(std::size(SESSION_TAG_RULES)), tag);
}

validator_action tws_send_validate_box_tag_action(uint16_t tag) {
    return validator_tag_action(BOX_TAG_RULES, static_cast<int>(std::size(BOX_TAG_RULES)), tag);
}

message_struct *tws_send_validate_create_invitation(int16_t flow_control_count, uint16_t user_id_size,
                                                    logger_object_struct *logger) {
    const tws_message_layout_struct layout = tws_message_layout(user_id_size);
    // With 4-byte ids the body is 42 bytes, and the framed message is 64 once the header is added.
    message_struct *invitation = message_create(layout.invitation_length, INVITATION_MESSAGE);
    if (invitation == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "message_create failed");
        return nullptr;
    }
    // Zero-filled: trader id, times and error code stay 0.
    uint8_t *body = invitation->data;
    // Each field is written big-endian at its layout offset. The length field holds the body size
    // without the network header.
    put_be16(body + layout.transcode_offset, static_cast<uint16_t>(INVITATION_TRANSCODE));
    put_be16(body + layout.message_length_offset, layout.invitation_length);
    put_be16(body + layout.flow_control_count_offset, static_cast<uint16_t>(flow_control_count));
    // The invitation goes on under the CONNECTION_ACCEPT tag, the same tag as the message it
    // replaces.
    invitation->tag = CONNECTION_ACCEPT;
    // The header goes on last, so the digest covers the finished fields.
    if (add_header(invitation, logger) != KI_SUCCESS) {
        message_destroy(invitation);
        return nullptr;
    }
    return invitation;
}

int tws_send_validate_pass(tws_send_validate_thread_args *args, queue_struct *from_session,
                           queue_struct *from_box) {
    // When the drain stage, reset flag or day change flag calls for it, the pass ends here with
    // that status before any queue is read.
    int status = zem_drain_pass_begin(args->drain_stage, args->reset_flag, args->day_change_flag, args->logger);
    if (status != KI_SUCCESS) {
        return status;
    }
    shared_queue_struct *inputs[] = {args->user_session_queue, args->box_comm_queue};
    queue_struct *batches[] = {from_session, from_box};
    // One semaphore wakes the thread for both queues, and each queue's elements land in its own
    // local batch. A timeout with nothing read counts as a normal empty pass.
    status = shared_queue_get_elements_from_multiple_queues_with_semwait(inputs, 2, batches, args->timeout,
                                                                         args->semaphore);
    if (status == KI_QUEUE_EMPTY) {
        return KI_SUCCESS;
    }
    if (status != KI_SUCCESS) {
        KI_LOG(args->logger, SYSTEM_ERROR,
               "shared_queue_get_elements_from_multiple_queues_with_semwait failed");
        return KI_ERROR;
    }
    // Everything taken from queue 2 is handled before anything from queue 15. If the session batch
    // fails, the box batch is not handled in this pass.
    status = validator_handle_all(args, from_session, send_validate_session_one, queue_getcount(from_box));
    if (status != KI_SUCCESS) {
        return status;
    }
    // A KI_ERROR from any box notification ends the pass with that status.
    return validator_handle_all(args, from_box, send_validate_box_one);
}

int tws_send_validate_thread(void *arguments) {
    return validator_thread_run(arguments, "creation of local queue failed", tws_send_validate_pass);
}
