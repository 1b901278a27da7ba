// Host receive validator thread: digest check of every frame from the host link, header stripped
// and the host's sequence number copied for the host session; damaged frames become
// HOST_VALIDATION_FAILURE notifications for the box controller.
#include <iterator>

#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "message_validators/network_header.h"
#include "message_validators/th_validator.h"
#include "message_validators/validator_thread.h"
#include "queue.h"
#include "zem_main/thread_args.h"

namespace {

// Only NORMAL_MESSAGE frames carry a network header to check. The three flushes go to the host
// session as they came. Any other tag stops the thread.
constexpr validator_tag_rule_struct RECEIVE_TAG_RULES[] = {
    {NORMAL_MESSAGE, VALIDATOR_CHECK_HEADER},
    {BOX_LOGOFF_FLUSH, VALIDATOR_PASS_ON},
    {SESSION_RECOVERY_FLUSH, VALIDATOR_PASS_ON},
    {SESSION_RECOVERED_FLUSH, VALIDATOR_PASS_ON},
};

// Accepted frames and flushes share this route to the host session's queue, and the semaphore post
// wakes the host session.
int to_host_session(th_receive_validator_thread_args *args, message_struct *message) {
    return validator_pass_on_with_sempost(args->output_queue, message, args->host_session_semaphore, args->logger);
}

// One message from queue 12; KI_ERROR (message destroyed) stops the thread.
int receive_validate_one(th_receive_validator_thread_args *args, message_struct *message) {
    // This first switch only sorts by tag, so flushes never reach the digest check below.
    switch (th_receive_validator_tag_action(message->tag)) {
        case VALIDATOR_CHECK_HEADER:
            break;
        case VALIDATOR_PASS_ON:
            KI_LOG(args->logger, EVENT, "Received %s message.", message_tag_name(message->tag));
            return to_host_session(args, message);
        default:
            KI_LOG(args->logger, SYSTEM_ERROR,
                   "Received message is unknown message with invalid message tag [%d].", message->tag);
            // The message is destroyed here because the caller treats KI_ERROR as the end of the
            // thread and does not touch the message again.
            message_destroy(message);
            return KI_ERROR;
    }
    // The check has already changed the message in place as its result says: stripped, untouched,
    // or retagged with a reason.
    switch (th_receive_validator_check(message, args->logger)) {
        case TH_RECEIVE_ACCEPTED:
            return to_host_session(args, message);
        // Blank frames are dropped with KI_SUCCESS, so the thread keeps running and no one is
        // told.
        case TH_RECEIVE_BLANK:
            message_destroy(message);
            return KI_SUCCESS;
        // A failed frame keeps its buffer but now carries HOST_VALIDATION_FAILURE and the reason
        // set by the check. It goes to the notification queue, and the box controller's semaphore
        // is posted instead of the host session's.
        default:
            KI_LOG(args->logger, EVENT,
                   "Sent HOST_VALIDATION_FAILURE notification to Box Comm Module for link index [%u] host nw "
                   "handle "
                   "[%d] and reason code [%d]",
                   message->link_index, message->th_nw_handle, message->reason_code);
            return validator_pass_on_with_sempost(args->notification_queue, message, args->box_comm_semaphore,
                                                  args->logger);
    }
}

}  // namespace

validator_action th_receive_validator_tag_action(uint16_t tag) {
    return validator_tag_action(RECEIVE_TAG_RULES, static_cast<int>(std::size(RECEIVE_TAG_RULES)), tag);
}

int th_receive_validator_check(message_struct *message, logger_object_struct *logger) {
    // This counter is the message's own sequence number and is used only in log lines. The host's
    // sequence number is read from the header further down.
    const unsigned long receive_counter = message->sequence_number;
    const int length = message->buffer_length;
    // A frame shorter than 22 bytes cannot even hold the header, so it fails with
    // REASON_HOST_MESSAGE_TOO_SHORT before any digest is computed.
    if (length < NETWORK_HEADER_SIZE) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Length of the received message buffer [%d] is less than expected [%d], Sequence Number [%lu]",
               length, NETWORK_HEADER_SIZE, receive_counter);
        message->tag = HOST_VALIDATION_FAILURE;
        message->reason_code = REASON_HOST_MESSAGE_TOO_SHORT;
        return TH_RECEIVE_FAILED;
    }
    // The header's sequence number must be copied before the trim, because the trim drops the
    // bytes it is read from. last_sequence_number is also cleared for every accepted frame.
    if (network_header_checksum_ok(message->data, length)) {
        KI_LOG(logger, ACTIVITY, "Checksum verified for the received message. Sequence Number [%lu].",
               receive_counter);
        message->last_sequence_number = 0;
        message->network_sequence_number = static_cast<int32_t>(network_header_get_sequence(message->data));
        message_ltrim(message, NETWORK_HEADER_SIZE);  // cannot fail: length >= NETWORK_HEADER_SIZE
        return TH_RECEIVE_ACCEPTED;
    }
    // Only a frame whose digest failed is tested for blanks. So a frame of spaces is never
    // reported as a checksum failure.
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
    return validator_single_queue_pass(args, input, "shared_queue_get_elements_from_single_queue failed",
                                       receive_validate_one);
}

int th_receive_validator_thread(void *arguments) {
    return validator_thread_run(arguments, "input local queue is not created", th_receive_validator_pass);
}
