// Request processing: the container of the links' packet buffers, its handlers per message tag
// and request_data_processing_thread with its pass.
#include "business_processing_layer/request_data_processing.h"

#include <cstdio>
#include <new>
#include <span>

#include "business_processing_layer/codec_dispatch.h"
#include "business_processing_layer/packet_buffer.h"
#include "business_processing_layer/packet_layout.h"
#include "common/message_tags.h"
#include "common/thread_pass.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_main/mkt_config.h"
#include "zem_main/thread_args.h"

namespace {

// Turns client requests into packets for the host, one packet buffer per link, and releases each
// packet when the host pulls that link. Each pass waits on one semaphore for two shared queues. It
// handles the pull notifications first and hands their packets on, then handles the requests and
// hands those packets on. The container is the state shared across passes: one buffer per link,
// one pull flag per link, and one packet counter that passes to packing for every link. A request
// small enough for the buffer is held there, or sent at once when its link was pulled while empty;
// a larger one goes in a packet of its own. The thread repeats passes until one returns anything
// but KI_SUCCESS.
unsigned long sequence_of(const message_struct *message) {
    return message->sequence_number;
}

// Appends to the output batch; on failure the message is destroyed and KI_ERROR returned.
int output_append(queue_struct *output, message_struct *message, logger_object_struct *logger) {
    if (queue_append(output, message) == KI_SUCCESS) {
        return KI_SUCCESS;
    }
    KI_LOG(logger, SYSTEM_ERROR, "queue_append() failed.");
    message_destroy(message);
    return KI_ERROR;
}

// Releases the link's held packet, if any, into the output batch; text takes the link index
// and the packet's sequence number.
int release_packet(request_data_proc_info_container_struct *container, uint16_t link, queue_struct *output,
                   const char *text, bool *released, logger_object_struct *logger) {
    // The container-wide counter is passed along, so packets of every link are numbered from the
    // same counter and not per link.
    message_struct *packet =
        data_proc_info_get_packet(container->data_proc_info[link], &container->packet_counter, logger);
    *released = packet != nullptr;
    if (packet == nullptr) {
        return KI_SUCCESS;
    }
    packet->link_index = link;
    // The sequence number is read here because, once appended, the packet belongs to the output
    // batch.
    const unsigned long sequence = sequence_of(packet);
    if (output_append(output, packet, logger) != KI_SUCCESS) {
        return KI_ERROR;
    }
    KI_LOG(logger, ACTIVITY, text, static_cast<unsigned>(link), sequence);
    return KI_SUCCESS;
}

// ---- Notifications; the caller destroys each.

int request_on_notification(request_data_proc_info_container_struct *container,
                            const message_struct *notification, queue_struct *output,
                            logger_object_struct *logger) {
    const uint16_t link = notification->link_index;
    // The link is checked before it indexes data_proc_info or pull_flags. An out-of-range
    // notification is dropped with KI_SUCCESS, so one bad notification does not stop the thread.
    if (link >= container->link_count) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Received a notification with invalid link index [%u]. Hence discarding.",
               static_cast<unsigned>(link));
        return KI_SUCCESS;
    }
    // Only PULL_NOTIFICATION has an effect; any other tag is logged and left for the caller to
    // destroy.
    if (notification->tag != PULL_NOTIFICATION) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Received a notification with tag [%d] for link index [%u]. Hence discarding.",
               notification->tag, static_cast<unsigned>(link));
        return KI_SUCCESS;
    }
    KI_LOG(logger, ACTIVITY, "Received PULL_NOTIFICATION for link index [%u]", static_cast<unsigned>(link));
    bool released = false;
    if (release_packet(
            container, link, output,
            "Packed message forwarded to TH Session Module for link index [%u]. Sequence Number [%lu]",
            &released, logger) != KI_SUCCESS) {
        return KI_ERROR;
    }
    // A pull that found the buffer empty is remembered in the flag. request_pack then sends the
    // link's next packed request without waiting for another pull.
    if (!released) {
        // The next request of the link goes out as soon as it is packed.
        container->pull_flags[link] = 1;
        KI_LOG(logger, DEBUG, "Data Proc Info object for link index [%u] is empty.",
               static_cast<unsigned>(link));
    }
    return KI_SUCCESS;
}

// ---- Requests; each handler forwards or destroys its message, also on KI_ERROR.

int request_on_box_logoff_flush(request_data_proc_info_container_struct *container, message_struct *flush,
                                queue_struct *output, logger_object_struct *logger) {
    const uint16_t link = flush->link_index;
    KI_LOG(logger, EVENT, "Received BOX_LOGOFF_FLUSH message for link index [%u].",
           static_cast<unsigned>(link));
    // The link index is not checked here, because
    // request_data_proc_info_container_process_request_messages has already discarded out-of-range
    // links.
    message_struct *held =
        data_proc_info_get_packet(container->data_proc_info[link], &container->packet_counter, logger);
    // A request held for this link is dropped, not sent, so nothing of the session goes to the
    // host after its logoff flush.
    if (held != nullptr) {
        KI_LOG(logger, BUSINESS_ERROR, "Discarding message with sequence number [%lu] for link index [%u]",
               sequence_of(held), static_cast<unsigned>(link));
        message_destroy(held);
    }
    // The flush is forwarded whether or not a packet was discarded. Ownership passes to output, as
    // with every other append.
    if (output_append(output, flush, logger) != KI_SUCCESS) {
        return KI_ERROR;
    }
    KI_LOG(logger, EVENT, "The BOX_LOGOFF_FLUSH message forwarded to TH Session Module for link index [%u].",
           static_cast<unsigned>(link));
    return KI_SUCCESS;
}

// Any other notification of the user session passes unchanged; a held packet stays held.
int request_on_box_message(message_struct *message, queue_struct *output, logger_object_struct *logger) {
    // Nothing is packed or released here, and the pull flag is left as it is.
    const unsigned link = message->link_index;
    KI_LOG(logger, EVENT, "Received message with message tag [%d] for link index [%u].", message->tag, link);
    if (output_append(output, message, logger) != KI_SUCCESS) {
        return KI_ERROR;
    }
    KI_LOG(logger, ACTIVITY, "The box related message forwarded to TH Session Module for link index [%u].",
           link);
    return KI_SUCCESS;
}

// A request too long for the packet buffer: the link's held packet first, then the request in a
// packet of its own, whatever the pull flag.
int request_send_single(request_data_proc_info_container_struct *container, message_struct *request,
                        queue_struct *output, logger_object_struct *logger) {
    const uint16_t link = request->link_index;
    bool released = false;
    // Releasing the held packet first keeps the link's packets in the order their requests
    // arrived. If that release fails, the oversized request is destroyed too.
    if (release_packet(
            container, link, output,
            "Forwarded packed message to TH Session Module for link index [%u] Sequence Number [%lu]",
            &released, logger) != KI_SUCCESS) {
        message_destroy(request);
        return KI_ERROR;
    }
    message_struct *packet = nullptr;
    // On success the request goes into a new packet of its own. The pull flag is never read or
    // cleared on this path. For example, with the flag at 1 and an empty buffer, this packet goes
    // out and the flag stays 1, so the next packed request still goes at once.
    const int status = data_proc_info_pack_single_message(request, &packet, &container->packet_counter,
                                                          container->mkt_config_info, logger);
    if (status == KI_ERROR) {
        KI_LOG(logger, PREV_LEVEL, "data_proc_info_pack_single_message() returned KI_ERROR");
        message_destroy(request);
        return KI_ERROR;
    }
    // Any status other than KI_SUCCESS or KI_ERROR means the request itself could not be packed.
    // It is dropped with KI_SUCCESS so the rest of the batch goes on.
    if (status != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL,
               "data_proc_info_pack_single_message() couldn't handle the message. So discarding. sequence "
               "number [%lu].",
               sequence_of(request));
        message_destroy(request);
        return KI_SUCCESS;
    }
    // From here only packet is used; the request message is destroyed.
    message_destroy(request);
    packet->link_index = link;
    const unsigned long sequence = sequence_of(packet);
    if (output_append(output, packet, logger) != KI_SUCCESS) {
        return KI_ERROR;
    }
    KI_LOG(logger, ACTIVITY,
           "Forwarded packed message to TH Session Module for link index [%u].Sequence Number [%lu]",
           static_cast<unsigned>(link), sequence);
    return KI_SUCCESS;
}

// A request that fits the packet buffer: held there, unless the link was pulled while empty
// (it goes at once) or the buffer holds the link's earlier request (that one goes, this one
// waits).
int request_pack(request_data_proc_info_container_struct *container, message_struct *request,
                 queue_struct *output, logger_object_struct *logger) {
    const uint16_t link = request->link_index;
    data_proc_info_struct *info = container->data_proc_info[link];
    // A reference, so the writes below change the container's flag for this link.
    int32_t &pull_flag = container->pull_flags[link];

    // Results used below: KI_ERROR and KI_INVALID_MESSAGE end the request. KI_SUCCESS means it now
    // sits in the buffer. Any other result leaves it out because the buffer already holds the
    // link's earlier request.
    int status = data_proc_info_pack(info, request, container->mkt_config_info, logger);
    if (status == KI_ERROR) {
        KI_LOG(logger, PREV_LEVEL, "data_proc_info_pack() failed.");
        message_destroy(request);
        return KI_ERROR;
    }
    if (status == KI_INVALID_MESSAGE) {
        KI_LOG(logger, PREV_LEVEL,
               "data_proc_info_pack() couldn't handle the message. So discarding. Sequence Number [%lu]",
               sequence_of(request));
        message_destroy(request);
        return KI_SUCCESS;
    }
    // This is the usual case: the request is held and the message is destroyed. For example, with
    // flag 0 and an empty buffer, the request waits there for the next pull or the link's next
    // request.
    if (status == KI_SUCCESS && pull_flag != 1) {
        message_destroy(request);
        return KI_SUCCESS;
    }

    bool released = false;
    // Two cases reach this release. Either the flag is 1 and the buffer holds only this request,
    // or the pack was refused and the buffer holds the earlier request, which goes now.
    if (release_packet(
            container, link, output,
            "Forwarded packed message to TH Session Module for link index [%u] Sequence Number [%lu]",
            &released, logger) != KI_SUCCESS) {
        message_destroy(request);
        return KI_ERROR;
    }
    // The pull has now been answered with this packet, so the flag drops to 0 and later requests
    // wait again.
    if (status == KI_SUCCESS) {
        pull_flag = 0;
        message_destroy(request);
        return KI_SUCCESS;
    }

    // KI_REJECTED: the earlier request has gone; this one waits in the now empty buffer.
    status = data_proc_info_pack(info, request, container->mkt_config_info, logger);
    // The sequence number is taken before the destroy, because the logs below still need it.
    const unsigned long sequence = sequence_of(request);
    message_destroy(request);
    if (status == KI_INVALID_MESSAGE) {
        KI_LOG(logger, PREV_LEVEL,
               "data_proc_info_pack couldn't process the message.So discarding it. Sequence Number[%lu]",
               sequence);
        return KI_SUCCESS;
    }
    if (status != KI_SUCCESS) {
        // An empty buffer refusing a request that fits it is a fault of the gateway, not lost traffic.
        KI_LOG(logger, status == KI_ERROR ? PREV_LEVEL : SYSTEM_ERROR,
               "data_proc_info_pack function failed.");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

int request_on_normal_message(request_data_proc_info_container_struct *container, message_struct *request,
                              queue_struct *output, logger_object_struct *logger) {
    const mkt_config_info_struct *mkt = container->mkt_config_info;
    int64_t trimmed_length = 0;
    // This call only measures the request: CODEC_OP_TRIMMED_LENGTH asks the codec for the trimmed
    // length, and the empty span means nothing is written. The market type and user id size come
    // from the container's market config.
    const int status = data_proc_info_process_messages(
        request->transcode, {request->data, request->buffer_length}, {}, CODEC_OP_TRIMMED_LENGTH,
        &trimmed_length, mkt->market_type, mkt->user_id_size, logger);
    if (status != KI_SUCCESS) {
        // A malformed request (already logged by the codec) is discarded; KI_ERROR is our fault.
        KI_LOG(logger, status == KI_ERROR ? SYSTEM_ERROR : BUSINESS_ERROR,
               "data_proc_info_process() couldn't handle the message. So discarding. sequence number [%lu].",
               sequence_of(request));
        message_destroy(request);
        // KI_ERROR stops the batch. Any other failure counts as a bad request and lets processing
        // go on.
        return status == KI_ERROR ? KI_ERROR : KI_SUCCESS;
    }
    // A request of exactly PACKET_BUFFER_CAPACITY still goes to request_pack; only a strictly
    // longer one is packed on its own.
    if (trimmed_length > PACKET_BUFFER_CAPACITY) {
        return request_send_single(container, request, output, logger);
    }
    return request_pack(container, request, output, logger);
}

// Hands a non-empty output batch to the host session.
int hand_over(request_data_processing_thread_args *args, queue_struct *output) {
    // An empty batch is not inserted, so the host session's semaphore is posted only when there
    // are packets.
    if (queue_getcount(output) == 0) {
        return KI_SUCCESS;
    }
    // The batch goes to args->output_queue, and args->output_semaphore is posted to signal the
    // host session.
    if (shared_queue_insert_with_sempost(args->output_queue, output, args->output_semaphore) != KI_SUCCESS) {
        KI_LOG(args->logger, SYSTEM_ERROR, "Insertion to shared queue failed.");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

}  // namespace

// Each failure path hands the partly built container to request_data_proc_info_container_destroy,
// which copes with null slots. mkt_config_info is left null here, and
// request_data_processing_thread will not run until it is set. box_rate_control_count is only
// stored.
request_data_proc_info_container_struct *request_data_proc_info_container_create(
    uint16_t link_count, std::atomic<int16_t> *box_rate_control_count, logger_object_struct *logger) {
    // Value-initialisation makes every pointer null and the counter 0, so a failure before an
    // array is allocated leaves it null for destroy.
    auto *container = new (std::nothrow) request_data_proc_info_container_struct();
    if (container == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Malloc failed for request data proc info container");
        return nullptr;
    }
    container->link_count = link_count;
    container->box_rate_control_count = box_rate_control_count;
    // The trailing () zeroes the slots, so slots after a failed data_proc_info_create stay null.
    container->data_proc_info = new (std::nothrow) data_proc_info_struct *[link_count]();
    if (container->data_proc_info == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "calloc failed for request data proc info");
        request_data_proc_info_container_destroy(container, logger);
        return nullptr;
    }
    for (uint16_t link = 0; link < link_count; ++link) {
        container->data_proc_info[link] = data_proc_info_create(PACKET_BUFFER_CAPACITY, logger);
        if (container->data_proc_info[link] == nullptr) {
            KI_LOG(logger, PREV_LEVEL, "data_proc_info_create() failed");
            request_data_proc_info_container_destroy(container, logger);
            return nullptr;
        }
    }
    // All pull flags start at 0: no link counts as pulled until its first PULL_NOTIFICATION.
    container->pull_flags = new (std::nothrow) int32_t[link_count]();
    if (container->pull_flags == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "malloc failed for pull notification flag array.");
        request_data_proc_info_container_destroy(container, logger);
        return nullptr;
    }
    return container;
}

void request_data_proc_info_container_destroy(request_data_proc_info_container_struct *container,
                                              logger_object_struct *logger) {
    if (container == nullptr) {
        return;
    }
    // This branch is also taken after a failed allocation in
    // request_data_proc_info_container_create. It writes to stderr because no logger is used here,
    // and it still frees the flags and the container.
    if (container->data_proc_info == nullptr) {
        std::fprintf(
            stderr,
            "request_data_proc_info_container->data_proc_info is already NULL. File [%s], line [%d]\n",
            __FILE__, __LINE__);
    } else {
        for (uint16_t link = 0; link < container->link_count; ++link) {
            // Links after a failed creation have no object yet.
            if (container->data_proc_info[link] != nullptr) {
                data_proc_info_destroy(container->data_proc_info[link], logger);
            }
        }
        delete[] container->data_proc_info;
    }
    // delete[] on a null pull_flags does nothing, so a container that failed earlier is still
    // freed.
    delete[] container->pull_flags;
    delete container;
}

// The sum only counts; it changes no state. Null slots and counts of 0 or less add nothing; for
// example, links holding 1, 0 and 2 messages give 3.
uint32_t request_data_proc_info_container_held(const request_data_proc_info_container_struct *container) {
    uint32_t held = 0;
    for (uint16_t link = 0; link < container->link_count; ++link) {
        const data_proc_info_struct *info = container->data_proc_info[link];
        if (info != nullptr && info->message_count > 0) held += static_cast<uint32_t>(info->message_count);
    }
    return held;
}

int request_data_proc_info_container_process_notifications(request_data_proc_info_container_struct *container,
                                                           queue_struct *input, queue_struct *output,
                                                           logger_object_struct *logger) {
    // The loop ends when queue_getnext returns null. Each notification is destroyed after
    // handling, even when handling failed. On KI_ERROR the notifications not yet read stay in
    // input.
    while (auto *notification = static_cast<message_struct *>(queue_getnext(input))) {
        const int status = request_on_notification(container, notification, output, logger);
        message_destroy(notification);
        if (status != KI_SUCCESS) {
            return KI_ERROR;
        }
    }
    return KI_SUCCESS;
}

int request_data_proc_info_container_process_request_messages(
    request_data_proc_info_container_struct *container, queue_struct *input, queue_struct *output,
    logger_object_struct *logger) {
    while (auto *message = static_cast<message_struct *>(queue_getnext(input))) {
        // This is the only link check on the request path; every handler below relies on it when
        // it indexes per-link arrays.
        if (message->link_index >= container->link_count) {
            KI_LOG(logger, BUSINESS_ERROR,
                   "Received a message with tag [%d] with invalid link index [%u]. Hence discarding.",
                   message->tag, static_cast<unsigned>(message->link_index));
            message_destroy(message);
            continue;
        }
        int status;
        // Every tag other than NORMAL_MESSAGE and BOX_LOGOFF_FLUSH goes to request_on_box_message
        // and passes unchanged.
        switch (message->tag) {
            case NORMAL_MESSAGE:
                status = request_on_normal_message(container, message, output, logger);
                break;
            case BOX_LOGOFF_FLUSH:
                status = request_on_box_logoff_flush(container, message, output, logger);
                break;
            default:
                status = request_on_box_message(message, output, logger);
                break;
        }
        // Each handler has already forwarded or destroyed its message, so returning here leaks
        // nothing of it; later messages stay in input.
        if (status != KI_SUCCESS) {
            return KI_ERROR;
        }
    }
    return KI_SUCCESS;
}

int request_data_processing_pass(request_data_processing_thread_args *args, queue_struct **local_queues) {
    // A request held for its link's next pull is still on its way.
    int status = zem_drain_pass_begin(
        args->drain_stage, args->reset_flag, args->day_change_flag, args->logger,
        [](const void *container, int, zem_drain_held_struct *held) {
            // Only slot 0 is filled and the int argument is ignored. The callback returns true
            // while any link still holds a request.
            held->count[0] = request_data_proc_info_container_held(
                static_cast<const request_data_proc_info_container_struct *>(container));
            held->what[0] = "held for their link's pull";
            return held->count[0] > 0;
        },
        args->container);
    if (status != KI_SUCCESS) {
        return status;
    }
    logger_object_struct *logger = args->logger;
    queue_struct *notifications = local_queues[REQUEST_PROCESSING_NOTIFICATIONS];
    queue_struct *requests = local_queues[REQUEST_PROCESSING_REQUESTS];
    queue_struct *output = local_queues[REQUEST_PROCESSING_OUTPUT];

    shared_queue_struct *inputs[] = {args->notification_queue, args->request_queue};
    queue_struct *batches[] = {notifications, requests};
    // One wait on args->semaphore covers both shared queues. inputs and batches pair by index, so
    // notifications fill notifications and requests fill requests; the 2 is the length of both
    // arrays.
    status = shared_queue_get_elements_from_multiple_queues_with_semwait(inputs, 2, batches, args->timeout,
                                                                         args->semaphore);
    // A wait that ends with nothing is not an error. The pass returns KI_SUCCESS, so the next pass
    // checks the drain state again.
    if (status == KI_QUEUE_EMPTY) {
        return KI_SUCCESS;
    }
    if (status != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "retreival from shared queue failed.");
        return KI_ERROR;
    }

    // Pulls first, so that a pull and a request of one pass send the request at once.
    if (request_data_proc_info_container_process_notifications(args->container, notifications, output,
                                                               logger) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL,
               "request_data_proc_info_container_process_notifications returned KI_ERROR.");
        return KI_ERROR;
    }
    // The packets released by pulls are handed over before any request is handled. So they reach
    // the host in a separate insertion ahead of the request packets.
    if (hand_over(args, output) != KI_SUCCESS) {
        return KI_ERROR;
    }
    if (request_data_proc_info_container_process_request_messages(args->container, requests, output,
                                                                  logger) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL,
               "request_data_proc_info_container_process_request_messages returned KI_ERROR.");
        return KI_ERROR;
    }
    return hand_over(args, output);
}

int request_data_processing_thread(void *arguments) {
    auto *args = static_cast<request_data_processing_thread_args *>(arguments);
    if (args == nullptr) {
        // No logger is available yet, so the message is logged with a null logger.
        KI_LOG(nullptr, SYSTEM_ERROR, "Thread arguments not available");
        return KI_ERROR;
    }
    // The array starts all null, so zem_thread_end gets a valid array even when queue creation
    // fails partway.
    queue_struct *local_queues[REQUEST_PROCESSING_LOCAL_QUEUE_COUNT] = {};
    for (auto &queue : local_queues) {
        queue = queue_create();
        if (queue == nullptr) {
            KI_LOG(args->logger, SYSTEM_ERROR, "malloc failed for input local queue.");
            return zem_thread_end(KI_ERROR, args->reset_flag, local_queues,
                                  REQUEST_PROCESSING_LOCAL_QUEUE_COUNT);
        }
    }
    // This check runs after the queues exist, so they are released through zem_thread_end. A
    // container without market config would fail in request_on_normal_message.
    if (args->container == nullptr || args->container->mkt_config_info == nullptr) {
        KI_LOG(args->logger, SYSTEM_ERROR, "Thread arguments not available");
        return zem_thread_end(KI_ERROR, args->reset_flag, local_queues, REQUEST_PROCESSING_LOCAL_QUEUE_COUNT);
    }
    int status;
    // Passes repeat until the first status other than KI_SUCCESS, and that status is passed to
    // zem_thread_end with reset_flag.
    do {
        status = request_data_processing_pass(args, local_queues);
    } while (status == KI_SUCCESS);
    return zem_thread_end(status, args->reset_flag, local_queues, REQUEST_PROCESSING_LOCAL_QUEUE_COUNT);
}
