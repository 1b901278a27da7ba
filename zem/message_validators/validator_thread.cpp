// Passing messages on and writing the network header, shared by the validator threads.
#include "message_validators/validator_thread.h"

#include "message_validators/network_header.h"

// On failure the message is destroyed here. A caller must not touch it again after KI_ERROR.
int validator_pass_on_with_sempost(shared_queue_struct *queue, message_struct *message,
                                   ki_sync_info_struct *semaphore, logger_object_struct *logger) {
    if (shared_queue_insert_single_element_with_sempost(queue, message, semaphore) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "shared_queue_insert failed");
        message_destroy(message);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

// The same ownership rule as above applies. The reader is woken by a pipe write instead of a
// semaphore post.
int validator_pass_on_with_pipe(shared_queue_struct *queue, message_struct *message, int pipe_write_descriptor,
                                logger_object_struct *logger) {
    if (shared_queue_insert_single_element_with_pipe(queue, message, pipe_write_descriptor) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "shared_queue_insert failed");
        message_destroy(message);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

// On failure the message is not destroyed here; callers do that. After opening, buffer_length
// includes the 22 new bytes, so the length field counts the whole frame. For example, a 40-byte
// message gets 62.
int validator_add_header(message_struct *message, uint32_t sequence_number, logger_object_struct *logger) {
    if (network_header_open(message) == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "message_lalloc retrun NULL");
        return KI_ERROR;
    }
    if (network_header_apply(message->data, message->buffer_length, sequence_number) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "Error in applying checksum.");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}
