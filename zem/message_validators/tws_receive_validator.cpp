// Client receive validator thread: length and digest checks of every frame a trader workstation
// sent, header stripped, on to the user session. Failures travel on as CLIENT_VALIDATION_FAILURE.
#include <iterator>

#include "byte_order.h"
#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "message_validators/network_header.h"
#include "message_validators/tws_validator.h"
#include "message_validators/validator_thread.h"
#include "queue.h"
#include "zem_main/thread_args.h"

namespace {

// Only NORMAL_MESSAGE frames are checked. The flushes, disconnect and journal download request
// reach the user session unchanged. Any other tag stops the thread.
constexpr validator_tag_rule_struct RECEIVE_TAG_RULES[] = {
    {NORMAL_MESSAGE, VALIDATOR_CHECK_HEADER},
    {USER_LOGOFF_FLUSH, VALIDATOR_PASS_ON},
    {BOX_LOGOFF_FLUSH, VALIDATOR_PASS_ON},
    {CLIENT_DISCONNECTED, VALIDATOR_PASS_ON},
    {SECONDARY_JOURNAL_DOWNLOAD_REQUEST, VALIDATOR_PASS_ON},
};

// Only tag and reason change. The buffer travels on exactly as it stood when the check failed.
void validation_failed(message_struct *message, uint16_t reason) {
    message->tag = CLIENT_VALIDATION_FAILURE;
    message->reason_code = reason;
}

// One message from queue 0 on to queue 1; KI_ERROR (message destroyed) stops the thread.
int receive_validate_one(tws_recv_validate_thread_args *args, message_struct *message) {
    switch (tws_receive_validate_tag_action(message->tag)) {
        case VALIDATOR_CHECK_HEADER:
            // Failed checks return KI_SUCCESS and the retagged message still goes to queue 1. Only
            // KI_ERROR, from a failed trim, destroys the message and stops the thread.
            if (tws_receive_validate_message(message, args->mkt_config_info->user_id_size, args->logger) !=
                KI_SUCCESS) {
                message_destroy(message);
                return KI_ERROR;
            }
            break;
        case VALIDATOR_PASS_ON:
            KI_LOG(args->logger, EVENT, "Received %s message from network layer.",
                   message_tag_name(message->tag));
            break;
        default:
            KI_LOG(args->logger, SYSTEM_ERROR,
                   "UNKNOWN MESSAGE TAG [%d]. Surely a Bug: tws nw handle [%d], sequence number [%lu]",
                   message->tag, message->tws_nw_handle,
                   static_cast<unsigned long>(message->sequence_number));
            message_destroy(message);
            return KI_ERROR;
    }
    return validator_pass_on_with_sempost(args->output_queue, message, args->user_session_semaphore,
                                          args->logger);
}

}  // namespace

validator_action tws_receive_validate_tag_action(uint16_t tag) {
    return validator_tag_action(RECEIVE_TAG_RULES, static_cast<int>(std::size(RECEIVE_TAG_RULES)), tag);
}

int tws_receive_validate_message(message_struct *message, uint16_t user_id_size,
                                 logger_object_struct *logger) {
    // user_id_size 2 selects the 38-byte header layout. Any other size selects the 40-byte one.
    const tws_message_layout_struct layout = tws_message_layout(user_id_size);
    const unsigned long receive_counter = message->sequence_number;

    // With 4-byte user ids the minimum is 22 + 40 = 62 bytes; with 2-byte ids it is 22 + 38 = 60.
    const int minimum = NETWORK_HEADER_SIZE + layout.header_size;
    if (static_cast<int>(message->buffer_length) < minimum) {
        KI_LOG(logger, BUSINESS_ERROR,
               "For tws index [%u] Length of the received message buffer [%u] is less than expected [%d], "
               "Sequence "
               "Number [%lu]",
               message->tws_index, message->buffer_length, minimum, receive_counter);
        validation_failed(message, REASON_INVALID_PACKET_LENGTH);
        return KI_SUCCESS;
    }

    // Copied before the digest check, so a failed frame still names its sequence number.
    message->client_sequence_number = network_header_get_sequence(message->data);

    // The digest is checked over the whole received buffer, header included in the length. It is
    // compared against bytes 6..21.
    if (!network_header_checksum_ok(message->data, message->buffer_length)) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Checksum Error for tws nw handle [%d] having tws index [%u], sequence number [%lu]",
               message->tws_nw_handle, message->tws_index, receive_counter);
        validation_failed(message, REASON_CLIENT_CHECKSUM_FAILED);
        return KI_SUCCESS;
    }

    // After the trim, data starts at the client message header, where the layout offsets are
    // counted from.
    if (message_ltrim(message, NETWORK_HEADER_SIZE) == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "message_ltrim failed");
        return KI_ERROR;
    }

    // With 4-byte ids, bytes 38..39 of the stripped message are read here. A 100-byte frame must
    // therefore say 78.
    const uint16_t message_length = get_be16(message->data + layout.message_length_offset);
    // Unlike the two failures above, this one travels on with the network header already stripped.
    if (message_length != message->buffer_length) {
        KI_LOG(logger, BUSINESS_ERROR,
               "For tws index [%u] Length of the message buffer [%u] is less than the message length [%u] in "
               "the tws "
               "message header of the received message",
               message->tws_index, message->buffer_length, message_length);
        validation_failed(message, REASON_INVALID_HEADER_LENGTH);
    }
    return KI_SUCCESS;
}

// All work for one message happens in receive_validate_one. A KI_ERROR from it ends the pass with
// KI_ERROR.
int tws_receive_validate_pass(tws_recv_validate_thread_args *args, queue_struct *input) {
    return validator_single_queue_pass(args, input, "Default case occurs: Surely a Bug",
                                       receive_validate_one);
}

int tws_receive_validate_thread(void *arguments) {
    return validator_thread_run(arguments, "creation of local queue failed", tws_receive_validate_pass);
}
