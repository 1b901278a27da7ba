// The stop of the threads on the way from the clients to the host link: what the gateway has
// taken from its clients is carried on to the host link before they end. Such a thread ends once
// the stop flag is 1, the threads that feed it have ended, its input queues are empty and it
// keeps nothing of its own that is still on that way; or, whatever it still has, once it has seen
// the stop for ZEM_STOP_DRAIN_LIMIT_MS (said in its log). Every other thread ends at the stop.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/thread_table.h"

struct ki_sync_info_struct;
struct logger_object_struct;
struct shared_queue_struct;

constexpr uint32_t ZEM_STOP_DRAIN_LIMIT_MS = 5000;

struct zem_stop_drain_struct {
    // 1 once the worker thread of that index has ended; at FIX_NW_HANDLER_RECV_INDEX, once the
    // FIX front end can queue no more requests for the user session.
    std::atomic<int16_t> ended[ZEM_DAY_CHANGE_FLAG_COUNT];
    shared_queue_struct *const *queues;       // the gateway's shared queues, by zem_queue_index
    ki_sync_info_struct *const *semaphores;   // its common wake-ups, by zem_semaphore_index
    // Returns once the FIX front end, which refuses requests after the stop, can no longer queue
    // one taken before it; null without a front end.
    void (*close_fix_intake)(void *context);
    void *fix_intake;
    uint32_t stop_seen_tick[ZEM_WORKER_THREAD_COUNT];  // each entry written by its own thread only
};

// A thread's part in the drain: null drain, or a thread off the way, ends at the stop.
struct zem_drain_stage_struct {
    zem_stop_drain_struct *drain;
    int thread;
};

// Every thread running, nothing seen; queues and semaphores are the gateway's.
void zem_stop_drain_init(zem_stop_drain_struct *drain, shared_queue_struct *const *queues,
                         ki_sync_info_struct *const *semaphores, void (*close_fix_intake)(void *context),
                         void *fix_intake);

// The worker thread of that index has ended: the thread it feeds is woken to see it.
void zem_stop_drain_thread_ended(zem_stop_drain_struct *drain, int thread);

// As zem_thread_pass_begin, except that after the stop a thread on the way to the host link gets
// KI_EXITED only once it may end (above): holds(context), when given, tells whether it still
// keeps something of its own on that way.
int zem_drain_pass_begin(const zem_drain_stage_struct &stage, const std::atomic<int16_t> *reset_flag,
                         std::atomic<int16_t> *day_change_flag, logger_object_struct *logger,
                         bool (*holds)(const void *context) = nullptr, const void *context = nullptr);
