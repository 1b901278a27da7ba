// The agent's queue watchdog: every 10 ms it scans the 23 shared queues and keeps the abnormal
// state flag and its log lines; it notifies no other thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "shared_queue.h"

struct logger_object_struct;

constexpr int STATE_CONTROLLER_QUEUE_COUNT = 23;
constexpr int32_t STATE_CONTROLLER_QUEUE_THRESHOLD_MS = 10000;
constexpr int STATE_CONTROLLER_PERIOD_MS = 10;

struct state_controller_info_struct {
    std::atomic<int16_t> *abnormal_state_flag;
    shared_queue_struct **array_of_shared_queues;
    int32_t queue_threshold;  // milliseconds
};

struct state_controller_thread_args {
    state_controller_info_struct *state_controller_info;
    int period_ms;
    std::atomic<int16_t> *reset_flag;
    std::atomic<int16_t> *day_change_flag;
    logger_object_struct *logger;
};

state_controller_info_struct *state_controller_info_create(std::atomic<int16_t> *abnormal_state_flag,
                                                           shared_queue_struct **queues,
                                                           logger_object_struct *logger);
void state_controller_info_destroy(state_controller_info_struct *info);
// One scan at the monotonic millisecond tick now (a queue filled after that reading counts as
// young); always 0. The thread reads the tick after each queue's insertion time instead.
int state_controller_info_monitor_squeue(state_controller_info_struct *info, uint32_t now,
                                         logger_object_struct *logger);
int state_controller_thread(void *argument);
