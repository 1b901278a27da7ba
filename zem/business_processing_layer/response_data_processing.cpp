// Response processing: the container, its handling of host packets and flushes, and
// response_data_processing_thread with its pass.
#include "business_processing_layer/response_data_processing.h"

#include <new>

#include "business_processing_layer/packet_buffer.h"
#include "common/stop_drain.h"
#include "common/thread_pass.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_main/thread_args.h"

namespace {

// Turns host packets into the messages they carry and passes them to the user session. Each pass
// takes a batch from one shared queue and processes it in slices. It checks the drain stage's time
// between slices, then hands the output to another shared queue and posts its semaphore.
// NORMAL_MESSAGE packets are unpacked into output using the container's single buffer, counter and
// decompression buffer; every other tag passes unchanged. Here, only KI_ERROR from
// data_proc_info_unpack stops the batch. Any other failure is logged, and the caller still
// destroys the packet.
int response_on_host_packet(response_data_proc_info_container_struct *container, const message_struct *packet,
                            queue_struct *output, logger_object_struct *logger) {
    const int status =
        data_proc_info_unpack(container->data_proc_info, packet, output, &container->unpack_counter,
                              container->decompression_buffer, sizeof container->decompression_buffer,
                              container->mkt_config_info, logger);
    if (status == KI_SUCCESS) {
        KI_LOG(logger, ACTIVITY, "Unpacked messages forwarded to User Session Module.");
        return KI_SUCCESS;
    }
    if (status == KI_ERROR) {
        KI_LOG(logger, PREV_LEVEL, "data_proc_info_unpack() failed.");
        return KI_ERROR;
    }
    KI_LOG(logger, PREV_LEVEL, "data_proc_info_unpack() couldn't unpack the message.");
    return KI_SUCCESS;
}

// Flushes and other notifications of the host session pass unchanged.
int response_on_box_message(message_struct *message, queue_struct *output, logger_object_struct *logger) {
    // On failure the message is destroyed here, so the caller never touches it again whatever the
    // result.
    if (queue_append(output, message) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL, "queue_append() failed.");
        message_destroy(message);
        return KI_ERROR;
    }
    KI_LOG(logger, ACTIVITY, "Forwarded Box related message to User Session Module.");
    return KI_SUCCESS;
}

}  // namespace

response_data_proc_info_container_struct *response_data_proc_info_container_create(
    logger_object_struct *logger) {
    // Value-initialisation leaves mkt_config_info null and the counter 0.
    // response_data_processing_thread will not start until mkt_config_info is set.
    auto *container = new (std::nothrow) response_data_proc_info_container_struct();
    if (container == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Malloc failed for response data proc info container.");
        return nullptr;
    }
    // There is only one buffer, unlike the per-link buffers on the request side; every host packet
    // is unpacked through it.
    container->data_proc_info = data_proc_info_create(PACKET_BUFFER_CAPACITY, logger);
    if (container->data_proc_info == nullptr) {
        KI_LOG(logger, PREV_LEVEL, "data_proc_info_create() failed.");
        delete container;
        return nullptr;
    }
    return container;
}

void response_data_proc_info_container_destroy(response_data_proc_info_container_struct *container,
                                               logger_object_struct *logger) {
    if (container == nullptr) {
        return;
    }
    data_proc_info_destroy(container->data_proc_info, logger);
    delete container;
}

int response_data_proc_info_container_process_messages(response_data_proc_info_container_struct *container,
                                                       queue_struct *input, queue_struct *output,
                                                       logger_object_struct *logger) {
    // Messages that are not NORMAL_MESSAGE belong to output once appended. Host packets are
    // destroyed after unpacking, even when unpacking failed. On KI_ERROR the rest of input stays
    // there.
    while (auto *message = static_cast<message_struct *>(queue_getnext(input))) {
        if (message->tag != NORMAL_MESSAGE) {
            if (response_on_box_message(message, output, logger) != KI_SUCCESS) {
                return KI_ERROR;
            }
            continue;
        }
        const int status = response_on_host_packet(container, message, output, logger);
        message_destroy(message);
        if (status != KI_SUCCESS) {
            return KI_ERROR;
        }
    }
    return KI_SUCCESS;
}

int response_data_processing_pass(response_data_processing_thread_args *args, queue_struct **local_queues) {
    // No held-count callback is passed, unlike the request pass. A status other than KI_SUCCESS
    // ends the pass before any queue is read.
    int status = zem_drain_pass_begin(args->drain_stage, args->reset_flag, args->day_change_flag, args->logger);
    if (status != KI_SUCCESS) {
        return status;
    }
    logger_object_struct *logger = args->logger;
    queue_struct *input = local_queues[RESPONSE_PROCESSING_INPUT];
    queue_struct *output = local_queues[RESPONSE_PROCESSING_OUTPUT];

    // Only one queue is read, with a timeout and no semaphore. When it ends with nothing the pass
    // returns KI_SUCCESS and the loop runs again.
    status = shared_queue_get_elements_from_single_queue(args->input_queue, input, args->timeout);
    if (status == KI_QUEUE_EMPTY) {
        return KI_SUCCESS;
    }
    if (status != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "retreival from shared queue failed.");
        return KI_ERROR;
    }
    // In slices, so that after the stop it looks at its time within a long batch.
    queue_struct *slice = local_queues[RESPONSE_PROCESSING_SLICE];
    bool out_of_time = false;
    // After each slice the drain stage is asked whether time has run out. So at most one slice is
    // processed after the limit is reached.
    while (!out_of_time && zem_drain_next_slice(input, slice)) {
        if (response_data_proc_info_container_process_messages(args->container, slice, output, logger) !=
            KI_SUCCESS) {
            KI_LOG(logger, PREV_LEVEL, "response_data_proc_info_container_process_messages returned KI_ERROR.");
            return KI_ERROR;
        }
        out_of_time = zem_drain_out_of_time(args->drain_stage, args->reset_flag);
    }
    // Output is handed on even when time ran out, so messages already unpacked are not held back
    // with the rest of the batch.
    if (queue_getcount(output) > 0 &&
        shared_queue_insert_with_sempost(args->output_queue, output, args->output_semaphore) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "shared queue insert failed.");
        return KI_ERROR;
    }
    // What it made is handed on; the rest of the batch is left.
    if (out_of_time) zem_drain_give_up(args->drain_stage, queue_getcount(input), logger);
    return KI_SUCCESS;
}

int response_data_processing_thread(void *arguments) {
    auto *args = static_cast<response_data_processing_thread_args *>(arguments);
    if (args == nullptr) {
        KI_LOG(nullptr, SYSTEM_ERROR, "Thread arguments not available");
        return KI_ERROR;
    }
    // The array starts all null, so zem_thread_end gets a valid array even when queue creation
    // fails partway.
    queue_struct *local_queues[RESPONSE_PROCESSING_LOCAL_QUEUE_COUNT] = {};
    for (auto &queue : local_queues) {
        queue = queue_create();
        if (queue == nullptr) {
            KI_LOG(args->logger, SYSTEM_ERROR, "malloc failed for input local queue.");
            return zem_thread_end(KI_ERROR, args->reset_flag, local_queues,
                                  RESPONSE_PROCESSING_LOCAL_QUEUE_COUNT);
        }
    }
    // The check comes after queue creation, so the queues are released through zem_thread_end on
    // this path too.
    if (args->container == nullptr || args->container->mkt_config_info == nullptr) {
        KI_LOG(args->logger, SYSTEM_ERROR, "Thread arguments not available");
        return zem_thread_end(KI_ERROR, args->reset_flag, local_queues,
                              RESPONSE_PROCESSING_LOCAL_QUEUE_COUNT);
    }
    int status;
    // Passes repeat until the first status other than KI_SUCCESS, which goes to zem_thread_end
    // with reset_flag.
    do {
        status = response_data_processing_pass(args, local_queues);
    } while (status == KI_SUCCESS);
    return zem_thread_end(status, args->reset_flag, local_queues, RESPONSE_PROCESSING_LOCAL_QUEUE_COUNT);
}
