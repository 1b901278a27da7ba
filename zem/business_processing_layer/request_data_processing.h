// Request processing: each client request accepted by the user session (queue 4) is trimmed
// into its host link's packet buffer and held there until the host network pulls the link
// (PULL_NOTIFICATION, queue 17) or the link's next request pushes it out; packets go to the
// host session (queue 5). The container belongs to request_data_processing_thread alone.
#pragma once

#include <atomic>
#include <cstdint>

struct data_proc_info_struct;
struct logger_object_struct;
struct mkt_config_info_struct;
struct queue_struct;
struct request_data_processing_thread_args;

struct request_data_proc_info_container_struct {
    data_proc_info_struct **data_proc_info;        // one packet buffer per link
    uint16_t link_count;                           // NUMBER_OF_LINKS
    std::atomic<int16_t> *box_rate_control_count;  // the global per-link counts; not used by packing
    int32_t *pull_flags;      // per link, 1: the host network asked while the buffer was empty
    uint32_t packet_counter;  // last sequence number given to a packet
    const mkt_config_info_struct *mkt_config_info;  // set by the global object's creation
};

// One packet buffer per link, pull flags 0, counter 0; null (logged, everything freed) when
// memory runs out.
request_data_proc_info_container_struct *request_data_proc_info_container_create(
    uint16_t link_count, std::atomic<int16_t> *box_rate_control_count, logger_object_struct *logger);
// Frees the buffers (and any request still held in them) and the container; null is allowed.
void request_data_proc_info_container_destroy(request_data_proc_info_container_struct *container,
                                              logger_object_struct *logger);

// The requests the links' packet buffers hold for their next pull.
uint32_t request_data_proc_info_container_held(const request_data_proc_info_container_struct *container);

// Host network notifications (queue 17): a pull releases the link's held packet into output or,
// with the buffer empty, raises the link's pull flag. Every notification is destroyed.
// KI_SUCCESS, or KI_ERROR (no memory).
int request_data_proc_info_container_process_notifications(request_data_proc_info_container_struct *container,
                                                           queue_struct *input, queue_struct *output,
                                                           logger_object_struct *logger);

// Requests and flushes of the user session (queue 4), in order, into packets for output.
// A request that cannot be trimmed is logged and discarded. KI_SUCCESS, or KI_ERROR (no memory
// or a fault of the gateway; the rest of input stays for the caller to destroy).
int request_data_proc_info_container_process_request_messages(
    request_data_proc_info_container_struct *container, queue_struct *input, queue_struct *output,
    logger_object_struct *logger);

// The thread's private queues.
enum request_processing_local_queue : int {
    REQUEST_PROCESSING_NOTIFICATIONS = 0,  // from queue 17
    REQUEST_PROCESSING_REQUESTS,           // from queue 4
    REQUEST_PROCESSING_OUTPUT,             // to queue 5
    REQUEST_PROCESSING_LOCAL_QUEUE_COUNT,
};

// One pass of request_data_processing_thread: a wait on semaphore 3 for queues 17 and 4, the
// notifications and then the requests processed, each output handed to queue 5 (semaphore 1).
// KI_SUCCESS, KI_EXITED (stop flag) or KI_ERROR (the thread then raises the stop flag).
int request_data_processing_pass(request_data_processing_thread_args *args, queue_struct **local_queues);
