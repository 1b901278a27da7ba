// Indexes of the gateway's 23 shared queues, 6 wake-up semaphores and 4 wake-up pipes
// (ki_global_struct arrays), named producer -> consumer.
#pragma once

enum zem_queue_index : int {
    QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR = 0,
    QUEUE_CLIENT_RECV_VALIDATOR_TO_USER_SESSION = 1,    // semaphore 0
    QUEUE_USER_SESSION_TO_CLIENT_SEND_VALIDATOR = 2,    // semaphore 5
    QUEUE_CLIENT_SEND_VALIDATOR_TO_CLIENT_NW = 3,       // pipe 1
    QUEUE_USER_SESSION_TO_REQUEST_PROCESSING = 4,       // semaphore 3
    QUEUE_REQUEST_PROCESSING_TO_HOST_SESSION = 5,       // semaphore 1
    QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING = 6,
    QUEUE_RESPONSE_PROCESSING_TO_USER_SESSION = 7,      // semaphore 0
    QUEUE_HOST_SESSION_TO_HOST_SEND_VALIDATOR = 8,
    QUEUE_HOST_SESSION_TO_BOX_CONTROLLER = 9,           // semaphore 2
    QUEUE_BOX_CONTROLLER_TO_HOST_SESSION = 10,          // semaphore 1
    QUEUE_HOST_SEND_VALIDATOR_TO_HOST_NW = 11,          // pipe 0
    QUEUE_HOST_NW_TO_HOST_RECV_VALIDATOR = 12,
    QUEUE_HOST_RECV_VALIDATOR_TO_HOST_SESSION = 13,     // semaphore 1
    QUEUE_BOX_CONTROLLER_NOTIFICATIONS = 14,            // semaphore 2
    QUEUE_BOX_CONTROLLER_TO_CLIENT_SEND_VALIDATOR = 15,  // semaphore 5
    QUEUE_BOX_CONTROLLER_TO_HOST_NW = 16,               // pipe 2
    QUEUE_HOST_NW_TO_REQUEST_PROCESSING = 17,           // semaphore 3
    QUEUE_HOST_NW_TO_HOST_SESSION = 18,                 // semaphore 1
    QUEUE_INTERFACE_EVENTS = 19,
    QUEUE_FIX_TO_USER_SESSION = 20,                     // semaphore 0
    QUEUE_USER_SESSION_TO_FIX_SEND = 21,                // semaphore 4
    QUEUE_BOX_CONTROLLER_TO_FIX_SEND = 22,              // semaphore 4
};
constexpr int ZEM_SHARED_QUEUE_COUNT = 23;

// Common wake-ups of consumers of several queues, named after the thread that waits.
enum zem_semaphore_index : int {
    SEMAPHORE_USER_SESSION = 0,           // queues 1, 7, 20
    SEMAPHORE_HOST_SESSION = 1,           // queues 5, 10, 13, 18
    SEMAPHORE_BOX_CONTROLLER = 2,         // queues 9, 14
    SEMAPHORE_REQUEST_PROCESSING = 3,     // queues 4, 17
    SEMAPHORE_FIX_SEND = 4,               // queues 21, 22
    SEMAPHORE_CLIENT_SEND_VALIDATOR = 5,  // queues 2, 15
};
constexpr int ZEM_SHARED_SEMAPHORE_COUNT = 6;

// Wake-ups of the threads that sleep in a socket wait; pipe i is created with mode i.
enum zem_pipe_index : int {
    PIPE_HOST_NW_SEND = 0,           // queue 11 -> host network thread
    PIPE_CLIENT_NW_SEND = 1,         // queue 3 -> client network thread
    PIPE_HOST_NW_CONTROL = 2,        // queue 16 -> host network thread
    PIPE_CLIENT_NW_INVITATIONS = 3,  // a link's invitations allowed again -> client network thread
};
constexpr int ZEM_PIPE_COUNT = 4;
