// Host receive validator thread: digest check of every frame from the host link, header stripped
// and the host's sequence number copied for the host session; damaged frames become
// HOST_VALIDATION_FAILURE notifications for the box controller.
#include <iterator>

#include "common/message_tags.h"
#include "common/reason_codes.h"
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

constexpr validator_tag_rule_struct RECEIVE_TAG_RULES[] = {
    {NORMAL_MESSAGE, VALIDATOR_CHECK_HEADER},
    {BOX_LOGOFF_FLUSH, VALIDATOR_PASS_ON},
    {SESSION_RECOVERY_FLUSH, VALIDATOR_PASS_ON},
    {SESSION_RECOVERED_FLUSH, VALIDATOR_PASS_ON},
};

int insert_or_fail(shared_queue_struct *queue, message_struct *message, ki_sync_info_struct *semaphore,
                   logger_object_struct *logger) {
    if (shared_queue_insert_single_element_with_sempost(queue, message, semaphore) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "shared_queue_insert failed");
        message_destroy(message);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

int to_host_session(th_receive_validator_thread_args *args, message_struct *message) {
    return insert_or_fail(args->output_queue, message, args->host_session_semaphore, args->logger);
}

// One message from queue 12; KI_ERROR (message destroyed) stops the thread.
int receive_validate_one(th_receive_validator_thread_args *args, message_struct *message) {
    switch (th_receive_validator_tag_action(message->tag)) {
        case VALIDATOR_CHECK_HEADER:
            break;
        case VALIDATOR_PASS_ON:
            KI_LOG(args->logger, EVENT, "Received %s message.", message_tag_name(message->tag));
            return to_host_session(args, message);
        default:
            KI_LOG(args->logger, SYSTEM_ERROR,
                   "Received message is unknown message with invalid message tag [%d].", message->tag);
            message_destroy(message);
            return KI_ERROR;
    }
    switch (th_receive_validator_check(message, args->logger)) {
        case TH_RECEIVE_ACCEPTED:
            return to_host_session(args, message);
        case TH_RECEIVE_BLANK:
            message_destroy(message);
            return KI_SUCCESS;
        default:
            KI_LOG(args->logger, EVENT,
                   "Sent HOST_VALIDATION_FAILURE notification to Box Comm Module for link index [%u] host nw "
                   "handle "
                   "[%d] and reason code [%d]",
                   message->link_index, message->th_nw_handle, message->reason_code);
            return insert_or_fail(args->notification_queue, message, args->box_comm_semaphore, args->logger);
    }
}

}  // namespace

validator_action th_receive_validator_tag_action(uint16_t tag) {
    return validator_tag_action(RECEIVE_TAG_RULES, static_cast<int>(std::size(RECEIVE_TAG_RULES)), tag);
}

int th_receive_validator_check(message_struct *message, logger_object_struct *logger) {
    const unsigned long receive_counter = message->sequence_number;
    const int length = message->buffer_length;
    if (length < NETWORK_HEADER_SIZE) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Length of the received message buffer [%d] is less than expected [%d], Sequence Number [%lu]",
               length, NETWORK_HEADER_SIZE, receive_counter);
        message->tag = HOST_VALIDATION_FAILURE;
        message->reason_code = REASON_HOST_MESSAGE_TOO_SHORT;
        return TH_RECEIVE_FAILED;
    }
    if (network_header_checksum_ok(message->data, length)) {
        KI_LOG(logger, ACTIVITY, "Checksum verified for the received message. Sequence Number [%lu].",
               receive_counter);
        message->last_sequence_number = 0;
        message->network_sequence_number = static_cast<int32_t>(network_header_get_sequence(message->data));
        message_ltrim(message, NETWORK_HEADER_SIZE);  // cannot fail: length >= NETWORK_HEADER_SIZE
        return TH_RECEIVE_ACCEPTED;
    }
    if (network_frame_is_blank(message->data, length)) {
        KI_LOG(logger, EVENT, "Received blank message. Discarding the message. Sequence Number [%lu]",
               receive_counter);
        return TH_RECEIVE_BLANK;
    }
    KI_LOG(logger, BUSINESS_ERROR, "Checksum verification Failed. Sequence Number [%lu]", receive_counter);
    message->tag = HOST_VALIDATION_FAILURE;
    message->reason_code = REASON_HOST_CHECKSUM_FAILED;
    return TH_RECEIVE_FAILED;
}

int th_receive_validator_pass(th_receive_validator_thread_args *args, queue_struct *input) {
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
        if (receive_validate_one(args, message) != KI_SUCCESS) {
            return KI_ERROR;
        }
    }
    return KI_SUCCESS;
}

int th_receive_validator_thread(void *arguments) {
    auto *args = static_cast<th_receive_validator_thread_args *>(arguments);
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
        status = th_receive_validator_pass(args, input);
    } while (status == KI_SUCCESS);
    return zem_thread_end(status, args->reset_flag, &input, 1);
}
