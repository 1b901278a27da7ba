// The stop of the threads on the two ways through the gateway: what it took from its clients is
// carried on to the host link, and the host's answers and the gateway's own refusals are carried
// back to the clients, before those threads end. On each way a thread is done once the stop flag
// is 1, the threads that feed it on that way are done, its input queues on it are empty and it
// keeps nothing of its own on it; or, whatever it still has, once the way's time is up, looked at
// between passes and within a long one (said in its log as what is left). A thread on both ways
// is done on the way back only once it is done on the way to the host, and ends once done on
// both. Every other thread ends at the stop.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/thread_table.h"

struct ki_sync_info_struct;
struct logger_object_struct;
struct queue_struct;
struct shared_queue_struct;

enum zem_drain_way : int {
    ZEM_DRAIN_TO_HOST = 0,     // requests taken before the stop, towards the host link
    ZEM_DRAIN_TO_CLIENTS = 1,  // the host's answers and the gateway's refusals, towards the clients
};
constexpr int ZEM_DRAIN_WAYS = 2;

// Time from the stop for the way to the host link, and for the host to keep answering.
constexpr uint32_t ZEM_STOP_DRAIN_LIMIT_MS = 5000;
// What the host link passed on in its last moment still reaches the clients: the way back has
// this much longer beyond the host link's time (the host network thread, the host's quiet time).
constexpr uint32_t ZEM_STOP_ANSWER_MARGIN_MS = 1000;
// The host has answered what it was given once it has sent nothing for this long.
constexpr uint32_t ZEM_STOP_HOST_QUIET_MS = 500;
// A thread whose time on a way is up waits this much longer for the threads that feed it there to
// be done, so that nothing they still hand on is left uncounted; a feeder that is not done by then
// is said to be running in its line.
constexpr uint32_t ZEM_STOP_FEEDER_GRACE_MS = 500;
// Connections closed at the stop have this long, all of one closer together, for their peers to
// take what still waits to be sent.
constexpr uint32_t ZEM_STOP_CLOSE_LIMIT_MS = 1000;

// Messages a pass hands on between two looks at its time (zem_drain_out_of_time).
constexpr uint32_t ZEM_DRAIN_CHECK_INTERVAL = 64;

// What a thread keeps of its own on a way, by kind, in messages: what[i] names count[i]
// (null: no such kind). Kept without a count (the host may still answer) is not counted.
struct zem_drain_held_struct {
    uint32_t count[2];
    const char *what[2];
    // Kept because the host is still sending: its last frame this many ms ago; -1 when quiet.
    int32_t host_sending_ms = -1;
};
// Whether the thread still keeps something of its own on the way; held gets what it can count.
using zem_drain_holds_fn = bool (*)(const void *context, int way, zem_drain_held_struct *held);

struct zem_stop_drain_struct {
    // 1 once the worker thread of that index has ended; at FIX_NW_HANDLER_RECV_INDEX, once the
    // FIX front end can queue no more requests for the user session.
    std::atomic<int16_t> ended[ZEM_DAY_CHANGE_FLAG_COUNT];
    // done[way][i]: 1 once thread i passes nothing more on that way.
    std::atomic<int16_t> done[ZEM_DRAIN_WAYS][ZEM_DAY_CHANGE_FLAG_COUNT];
    shared_queue_struct *const *queues;       // the gateway's shared queues, by zem_queue_index
    ki_sync_info_struct *const *semaphores;   // its common wake-ups, by zem_semaphore_index
    int wake_pipes[4];                        // write ends of its wake-up pipes, by zem_pipe_index; -1 none
    // Returns once the FIX front end, which refuses requests after the stop, can no longer queue
    // one taken before it; null without a front end.
    void (*close_fix_intake)(void *context);
    void *fix_intake;
    // Messages the user session gave the FIX send thread, and those it has handled: only while the
    // two differ can the FIX send thread still put something back for the user session.
    std::atomic<uint32_t> fix_send_given;
    std::atomic<uint32_t> fix_send_handled;
    uint32_t stop_seen_tick[ZEM_WORKER_THREAD_COUNT];  // each entry written by its own thread only
};

// A thread's part in the drain: null drain, or a thread off both ways, ends at the stop.
struct zem_drain_stage_struct {
    zem_stop_drain_struct *drain;
    int thread;
};

// Every thread running, nothing seen, no wake-up pipes; queues and semaphores are the gateway's.
void zem_stop_drain_init(zem_stop_drain_struct *drain, shared_queue_struct *const *queues,
                         ki_sync_info_struct *const *semaphores, void (*close_fix_intake)(void *context),
                         void *fix_intake);

// The worker thread of that index has ended: the threads it feeds are woken to see it.
void zem_stop_drain_thread_ended(zem_stop_drain_struct *drain, int thread);

// As zem_thread_pass_begin, except that after the stop a thread on a way gets KI_EXITED only once
// it is done on every way it is on (above): holds(context, way, held), when given, tells whether
// it still keeps something of its own on that way.
int zem_drain_pass_begin(const zem_drain_stage_struct &stage, const std::atomic<int16_t> *reset_flag,
                         std::atomic<int16_t> *day_change_flag, logger_object_struct *logger,
                         zem_drain_holds_fn holds = nullptr, const void *context = nullptr);

// Looked at within a pass every ZEM_DRAIN_CHECK_INTERVAL messages: whether the stop has come and
// the thread's time is up on every way it is still on (a load of the stop flag; after the stop a
// tick read too). The thread then hands on what it has made so far and calls zem_drain_give_up.
bool zem_drain_out_of_time(const zem_drain_stage_struct &stage, const std::atomic<int16_t> *reset_flag);

// The thread hands on nothing more: each way it is still on gets its line and is done, left (what
// remains of the batches it took) counted with its input queues on the last of them. What it
// leaves is freed with its private queues as it ends: its next zem_drain_pass_begin is KI_EXITED.
void zem_drain_give_up(const zem_drain_stage_struct &stage, uint32_t left, logger_object_struct *logger,
                       zem_drain_holds_fn holds = nullptr, const void *context = nullptr);

// Moves the next ZEM_DRAIN_CHECK_INTERVAL messages of batch (or the rest) into slice, so that a
// pass over a long batch can look at its time between slices; false once batch is empty.
bool zem_drain_next_slice(queue_struct *batch, queue_struct *slice);

// Whether the thread is done on the way (always, for a null drain or a thread off it).
bool zem_drain_done(const zem_drain_stage_struct &stage, int way);

// The user session gave the FIX send thread count messages.
inline void zem_drain_fix_send_given(const zem_drain_stage_struct &stage, uint32_t count) {
    if (stage.drain != nullptr && count > 0) stage.drain->fix_send_given.fetch_add(count, std::memory_order_release);
}
// The FIX send thread has handled count of them; after the stop the user session is woken to see it.
void zem_drain_fix_send_handled(const zem_drain_stage_struct &stage, uint32_t count);
