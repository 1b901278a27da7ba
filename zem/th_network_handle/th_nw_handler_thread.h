// The host network thread: one pass receives from every host link, takes the framed messages
// (queue 11) and the box controller's requests (queue 16), connects, drops and flushes links,
// and hands out what it has gathered to the host receive validator, the box controller, the
// host session, request processing and the console. th_nw_handler_thread loops over the pass.
#pragma once

#include "queue.h"

struct th_nw_handler_thread_args;
struct th_nw_info_struct;

// The thread's private queues, by what they gather in a pass.
enum th_nw_handler_local_queue : int {
    TH_NW_LOCAL_SEND_INPUT = 0,     // from queue 11
    TH_NW_LOCAL_CONTROL_INPUT = 1,  // from queue 16
    TH_NW_LOCAL_RECEIVED = 2,       // frames for queue 12
    TH_NW_LOCAL_PULL = 3,           // PULL_NOTIFICATION for queue 17
    TH_NW_LOCAL_NOTIFICATIONS = 4,  // connection events for queue 14
    TH_NW_LOCAL_HEART_BEATS = 5,    // GENERATE_HEART_BEAT_MESSAGE for queue 18
    TH_NW_LOCAL_QUEUE_COUNT = 6,
};

struct th_nw_handler_state_struct {
    queue_struct *queues[TH_NW_LOCAL_QUEUE_COUNT];
    // After the stop: the host's answers are awaited from answers_from_tick (0: not yet) until it
    // has sent nothing for a while; heard_tick is when a frame last came (receive counter heard).
    const th_nw_info_struct *info;
    uint32_t answers_from_tick;
    uint32_t heard_counter;
    uint32_t heard_tick;
};

// Creates the private queues. KI_SUCCESS, or KI_ERROR after logging.
int th_nw_handler_state_init(th_nw_handler_state_struct *state, const th_nw_handler_thread_args *args);
// Destroys the private queues with the messages left in them.
void th_nw_handler_state_release(th_nw_handler_state_struct *state);

// One pass of the thread. KI_SUCCESS to go on, KI_EXITED once the stop flag is seen, KI_ERROR
// after a failure that must stop the gateway (the caller sets the stop flag).
int th_nw_handler_pass(const th_nw_handler_thread_args *args, th_nw_handler_state_struct *state);
