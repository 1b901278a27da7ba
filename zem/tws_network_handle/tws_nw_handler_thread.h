// The client network thread: one pass accepts and receives on the client port, takes what the
// client send validator queued (queue 3), handles it by tag, sends invitations, flushes every
// client, and hands received frames, disconnects and returned flushes up to queue 0.
// tws_nw_handler_thread (declared in zem_main/thread_args.h) loops over the pass.
#pragma once

#include "queue.h"

struct tws_nw_handler_thread_args;

// The thread's private queues, by what they gather in a pass.
enum tws_nw_handler_local_queue : int {
    TWS_NW_LOCAL_INPUT = 0,          // from queue 3
    TWS_NW_LOCAL_RECEIVED = 1,       // frames for queue 0
    TWS_NW_LOCAL_NOTIFICATIONS = 2,  // CLIENT_DISCONNECTED for queue 0
    TWS_NW_LOCAL_JOURNAL = 3,        // secondary journal requests back from the flush, for queue 0
    TWS_NW_LOCAL_QUEUE_COUNT = 4,
};

struct tws_nw_handler_state_struct {
    queue_struct *queues[TWS_NW_LOCAL_QUEUE_COUNT];
};

// Creates the private queues. KI_SUCCESS, or KI_ERROR after "local mesg queue creation failed".
int tws_nw_handler_state_init(tws_nw_handler_state_struct *state, const tws_nw_handler_thread_args *args);
// Destroys the private queues with the messages left in them.
void tws_nw_handler_state_release(tws_nw_handler_state_struct *state);

// One pass of the thread. KI_SUCCESS to go on, KI_EXITED once the stop flag is seen, KI_ERROR
// after a failure that must stop the gateway (the thread then raises the stop flag).
int tws_nw_handler_pass(const tws_nw_handler_thread_args *args, tws_nw_handler_state_struct *state);
