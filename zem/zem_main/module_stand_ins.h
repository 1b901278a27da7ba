// Stand-ins for worker threads whose modules have not landed yet. Each stand-in is defined in
// module_stand_ins.cpp under the name of the real thread routine (declared in thread_args.h);
// when a module lands, its stand-in is deleted from that file. A stand-in keeps the thread's
// contract with main: it polls the stop flag and its day-change flag at least once a second,
// waits on its inputs by the queue plan, and destroys whatever reaches its input queues.
#pragma once

#include <atomic>
#include <cstdint>

#include "ki_portable.h"
#include "shared_queue.h"

struct logger_object_struct;

constexpr int MODULE_STAND_IN_MAX_QUEUES = 4;
constexpr int MODULE_STAND_IN_MAX_PIPES = 2;

// What a stand-in waits on: queues woken by a common semaphore, by pipes (select), by the
// queue's own semaphore (a single queue and no semaphore), or nothing at all (a timed sleep).
struct module_stand_in_inputs_struct {
    shared_queue_struct *queues[MODULE_STAND_IN_MAX_QUEUES];
    int queue_count;
    ki_sync_info_struct *semaphore;
    int pipe_read_descriptors[MODULE_STAND_IN_MAX_PIPES];
    int pipe_count;
};

// The stand-in loop: KI_EXITED once reset_flag is 1; KI_ERROR (reset_flag set) when a wait fails.
int module_stand_in_run(const char *module, std::atomic<int16_t> *reset_flag,
                        std::atomic<int16_t> *day_change_flag, int timeout,
                        const module_stand_in_inputs_struct *inputs, logger_object_struct *logger);
