// Queue watchdog (state controller): every 10 ms it looks at the age of the oldest waiting
// element of each of the 23 shared queues. One older than base_box_rate_control_count x 100 ms
// puts the gateway into the abnormal state (abnormal_state_flag 1: no more client invitations)
// and reports 13001 to the console; the first check without a stalled queue clears the flag and
// reports 13002.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/queue_plan.h"

struct logger_object_struct;
struct queue_struct;
struct shared_queue_clock;
struct shared_queue_struct;

// Threshold = base box rate control count x this factor, in milliseconds.
constexpr int STATE_CONTROLLER_THRESHOLD_FACTOR_MS = 100;

struct state_controller_info_struct {
    std::atomic<int16_t> *abnormal_state_flag;
    shared_queue_struct *const *queues;  // the global object's 23 shared queues
    int threshold;                       // ms; recomputed at every check of a non-empty queue
    std::atomic<int16_t> *base_box_rate_control_count;
};

// Null after "malloc failed for state_controller_info.".
state_controller_info_struct *state_controller_info_create(std::atomic<int16_t> *abnormal_state_flag,
                                                           std::atomic<int16_t> *base_box_rate_control_count,
                                                           shared_queue_struct *const *queues,
                                                           logger_object_struct *logger);
void state_controller_info_destroy(state_controller_info_struct *info, logger_object_struct *logger);

// One check of all queues; a transition's VESK_MESSAGE is appended to outgoing. KI_SUCCESS or KI_ERROR.
int state_controller_info_monitor_squeue(state_controller_info_struct *info, queue_struct *outgoing,
                                         logger_object_struct *logger);
// The same check by the given clock, read after each queue's insertion tick.
int state_controller_info_monitor_squeue_by(state_controller_info_struct *info, queue_struct *outgoing,
                                            const shared_queue_clock &clock, logger_object_struct *logger);
