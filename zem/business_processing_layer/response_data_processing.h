// Response processing: each host packet that the host session passes on (queue 6) is
// decompressed when the trading host compressed it, untrimmed, and handed to the user session
// (queue 7); flushes pass unchanged. The container belongs to response_data_processing_thread.
#pragma once

#include <cstdint>

#include "business_processing_layer/packet_layout.h"

struct data_proc_info_struct;
struct logger_object_struct;
struct mkt_config_info_struct;
struct queue_struct;
struct response_data_processing_thread_args;

struct response_data_proc_info_container_struct {
    data_proc_info_struct *data_proc_info;
    uint32_t unpack_counter;                        // last sequence number given to an unpacked message
    const mkt_config_info_struct *mkt_config_info;  // set by the global object's creation
    uint8_t decompression_buffer[PACKET_DECOMPRESSION_BUFFER_SIZE];
};

// Null (logged) when memory runs out. The LZO library must have been initialised
// (data_proc_info_lzo_init) before the first packet is unpacked.
response_data_proc_info_container_struct *response_data_proc_info_container_create(
    logger_object_struct *logger);
void response_data_proc_info_container_destroy(response_data_proc_info_container_struct *container,
                                               logger_object_struct *logger);

// Host packets and flushes, in order: each packet is unpacked into output (or logged and
// discarded) and destroyed; other tags pass to output unchanged. KI_SUCCESS, or KI_ERROR (no
// memory or a fault of the gateway; the rest of input stays for the caller to destroy).
int response_data_proc_info_container_process_messages(response_data_proc_info_container_struct *container,
                                                       queue_struct *input, queue_struct *output,
                                                       logger_object_struct *logger);

// The thread's private queues.
enum response_processing_local_queue : int {
    RESPONSE_PROCESSING_INPUT = 0,  // from queue 6
    RESPONSE_PROCESSING_OUTPUT,     // to queue 7
    RESPONSE_PROCESSING_SLICE,      // the part of the input in hand
    RESPONSE_PROCESSING_LOCAL_QUEUE_COUNT,
};

// One pass of response_data_processing_thread: a wait on queue 6, its messages processed and
// handed to queue 7 (semaphore 0). KI_SUCCESS, KI_EXITED (stop flag) or KI_ERROR (the thread
// then raises the stop flag).
int response_data_processing_pass(response_data_processing_thread_args *args, queue_struct **local_queues);
