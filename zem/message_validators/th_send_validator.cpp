// Host send validator thread: the network header (digest, session sequence number, length) in
// front of every message bound for the host link; flushes and link commands pass unchanged.
#include <iterator>

#include "common/message_tags.h"
#include "common/thread_pass.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "message_validators/network_header.h"
#include "message_validators/th_validator.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_main/thread_args.h"

namespace {

constexpr validator_tag_rule_struct SEND_TAG_RULES[] = {
    {NORMAL_MESSAGE, VALIDATOR_ADD_HEADER},       {BOX_LOGON_REQUEST, VALIDATOR_ADD_HEADER},
    {HEART_BEAT_MESSAGE, VALIDATOR_ADD_HEADER},   {BOX_RELOGON_REQUEST, VALIDATOR_ADD_HEADER},
    {GATEWAY_REQUEST, VALIDATOR_ADD_HEADER},      {BOX_LOGOFF_FLUSH, VALIDATOR_PASS_ON},
    {DROP_HOST_CONNECTION, VALIDATOR_PASS_ON},    {SESSION_RECOVERY_FLUSH, VALIDATOR_PASS_ON},
    {SESSION_RECOVERED_FLUSH, VALIDATOR_PASS_ON}, {DROP_HOST_SESSION, VALIDATOR_PASS_ON},
};

// One message from queue 8 on to queue 11; KI_ERROR (message destroyed) stops the thread.
int send_validate_one(th_send_validator_thread_args *args, message_struct *message) {
    switch (th_send_validator_tag_action(message->tag)) {
        case VALIDATOR_ADD_HEADER:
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
    if (shared_queue_insert_single_element_with_pipe(args->output_queue, message,
                                                     args->send_pipe_write_descriptor) != KI_SUCCESS) {
        KI_LOG(args->logger, SYSTEM_ERROR, "shared_queue_insert failed");
        message_destroy(message);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

}  // namespace

validator_action th_send_validator_tag_action(uint16_t tag) {
    return validator_tag_action(SEND_TAG_RULES, static_cast<int>(std::size(SEND_TAG_RULES)), tag);
}

int th_send_validator_add_header(message_struct *message, logger_object_struct *logger) {
    if (network_header_open(message) == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "message_lalloc retrun NULL");
        return KI_ERROR;
    }
    // The gateway router is always asked with sequence number 0.
    const uint32_t sequence_number =
        message->tag == GATEWAY_REQUEST ? 0 : static_cast<uint32_t>(message->network_sequence_number);
    if (network_header_apply(message->data, message->buffer_length, sequence_number) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "Error in applying checksum.");
        return KI_ERROR;
    }
    KI_LOG(logger, ACTIVITY,
           "Applied checksum to the message received with network sequence number [%d] and last sequence "
           "number [%d].",
           message->network_sequence_number, message->last_sequence_number);
    return KI_SUCCESS;
}

int th_send_validator_pass(th_send_validator_thread_args *args, queue_struct *input) {
    int status = zem_thread_pass_begin(args->reset_flag, args->day_change_flag, args->logger);
    if (status != KI_SUCCESS) {
        return status;
    }
    status = shared_queue_get_elements_from_single_queue(args->input_queue, input, args->timeout);
    if (status == KI_QUEUE_EMPTY) {
        return KI_SUCCESS;
    }
    if (status != KI_SUCCESS) {
        KI_LOG(args->logger, SYSTEM_ERROR, "shared_queue_get_elements_from_single_queue failed");
        return KI_ERROR;
    }
    while (auto *message = static_cast<message_struct *>(queue_getnext(input))) {
        if (send_validate_one(args, message) != KI_SUCCESS) {
            return KI_ERROR;
        }
    }
    return KI_SUCCESS;
}

int th_send_validator_thread(void *arguments) {
    auto *args = static_cast<th_send_validator_thread_args *>(arguments);
    if (args == nullptr) {
        KI_LOG(nullptr, SYSTEM_ERROR, "Thread arguments not available");
        return KI_ERROR;
    }
    queue_struct *input = queue_create();
    if (input == nullptr) {
        KI_LOG(args->logger, SYSTEM_ERROR, "input local queue is not created");
        return zem_thread_end(KI_ERROR, args->reset_flag, &input, 1);
    }
    int status;
    do {
        status = th_send_validator_pass(args, input);
    } while (status == KI_SUCCESS);
    return zem_thread_end(status, args->reset_flag, &input, 1);
}
