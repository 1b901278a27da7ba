// Host send validator thread: the network header (digest, session sequence number, length) in
// front of every message bound for the host link; flushes and link commands pass unchanged.
#include <iterator>

#include "common/message_tags.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "message_validators/th_validator.h"
#include "message_validators/validator_thread.h"
#include "queue.h"
#include "zem_main/thread_args.h"

namespace {

// Five tags get a header and the other five pass to queue 11 untouched. A tag outside this table
// stops the thread.
constexpr validator_tag_rule_struct SEND_TAG_RULES[] = {
    {NORMAL_MESSAGE, VALIDATOR_ADD_HEADER},       {BOX_LOGON_REQUEST, VALIDATOR_ADD_HEADER},
    {HEART_BEAT_MESSAGE, VALIDATOR_ADD_HEADER},   {BOX_RELOGON_REQUEST, VALIDATOR_ADD_HEADER},
    {GATEWAY_REQUEST, VALIDATOR_ADD_HEADER},      {BOX_LOGOFF_FLUSH, VALIDATOR_PASS_ON},
    {DROP_HOST_CONNECTION, VALIDATOR_PASS_ON},    {SESSION_RECOVERY_FLUSH, VALIDATOR_PASS_ON},
    {SESSION_RECOVERED_FLUSH, VALIDATOR_PASS_ON}, {DROP_HOST_SESSION, VALIDATOR_PASS_ON},
};

// One message from queue 8 on to queue 11; KI_ERROR (message destroyed) stops the thread.
int send_validate_one(th_send_validator_thread_args *args, message_struct *message) {
    // Both handled outcomes end in one insertion into queue 11 plus a write to the send pipe. Only
    // a header failure or an unknown tag leaves early, after destroying the message.
    switch (th_send_validator_tag_action(message->tag)) {
        case VALIDATOR_ADD_HEADER:
            // th_send_validator_add_header does not destroy the message on failure, so it is
            // destroyed here before the thread is stopped.
            if (th_send_validator_add_header(message, args->logger) != KI_SUCCESS) {
                message_destroy(message);
                return KI_ERROR;
            }
            break;
        case VALIDATOR_PASS_ON:
            KI_LOG(args->logger, EVENT, "Received %s message.", message_tag_name(message->tag));
            break;
        default:
            KI_LOG(args->logger, SYSTEM_ERROR,
                   "Received message is unknown message with invalid message tag [%d].", message->tag);
            message_destroy(message);
            return KI_ERROR;
    }
    return validator_pass_on_with_pipe(args->output_queue, message, args->send_pipe_write_descriptor,
                                       args->logger);
}

}  // namespace

validator_action th_send_validator_tag_action(uint16_t tag) {
    return validator_tag_action(SEND_TAG_RULES, static_cast<int>(std::size(SEND_TAG_RULES)), tag);
}

// The chosen number goes through validator_add_header. That call opens 22 bytes in front of the
// message, writes the digest first, then the sequence number and the total length.
int th_send_validator_add_header(message_struct *message, logger_object_struct *logger) {
    // The gateway router is always asked with sequence number 0.
    const uint32_t sequence_number =
        message->tag == GATEWAY_REQUEST ? 0 : static_cast<uint32_t>(message->network_sequence_number);
    // On failure the message is left to the caller, which destroys it.
    if (validator_add_header(message, sequence_number, logger) != KI_SUCCESS) {
        return KI_ERROR;
    }
    KI_LOG(logger, ACTIVITY,
           "Applied checksum to the message received with network sequence number [%d] and last sequence "
           "number [%d].",
           message->network_sequence_number, message->last_sequence_number);
    return KI_SUCCESS;
}

// All work for one message happens in send_validate_one. A KI_ERROR from it ends the pass with
// KI_ERROR.
int th_send_validator_pass(th_send_validator_thread_args *args, queue_struct *input) {
    return validator_single_queue_pass(args, input, "shared_queue_get_elements_from_single_queue failed",
                                       send_validate_one);
}

int th_send_validator_thread(void *arguments) {
    return validator_thread_run(arguments, "input local queue is not created", th_send_validator_pass);
}
