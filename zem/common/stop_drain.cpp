// The drain of the request path at the stop: which threads feed which, through which queues.
#include "common/stop_drain.h"

#include "common/queue_plan.h"
#include "common/thread_pass.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "shared_queue.h"


namespace {

constexpr int NONE = -1;

struct drain_rule {
    int thread;
    int feeders[2];  // thread indexes (FIX_NW_HANDLER_RECV_INDEX: the FIX front end)
    int inputs[2];   // shared queues the feeders fill
    int semaphore;   // the thread's wake-up: a common semaphore, or
    int own_queue;   // the semaphore of its single input queue (NONE: it polls)
};

// Client network -> client receive validator -> user session (with the FIX front end) ->
// request processing -> host session -> host send validator -> host network.
constexpr drain_rule RULES[] = {
    {TWS_RECEIVE_VALIDATOR_THREAD_INDEX, {TWS_NW_HANDLER_THREAD_INDEX, NONE},
     {QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR, NONE}, NONE, QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR},
    {USER_SESSION_THREAD_INDEX, {TWS_RECEIVE_VALIDATOR_THREAD_INDEX, FIX_NW_HANDLER_RECV_INDEX},
     {QUEUE_CLIENT_RECV_VALIDATOR_TO_USER_SESSION, QUEUE_FIX_TO_USER_SESSION}, SEMAPHORE_USER_SESSION, NONE},
    {REQUEST_DATA_PROCESSING_THREAD_INDEX, {USER_SESSION_THREAD_INDEX, NONE},
     {QUEUE_USER_SESSION_TO_REQUEST_PROCESSING, NONE}, SEMAPHORE_REQUEST_PROCESSING, NONE},
    {TH_SESSION_MODULE_THREAD_INDEX, {REQUEST_DATA_PROCESSING_THREAD_INDEX, NONE},
     {QUEUE_REQUEST_PROCESSING_TO_HOST_SESSION, NONE}, SEMAPHORE_HOST_SESSION, NONE},
    {TH_SEND_VALIDATOR_THREAD_INDEX, {TH_SESSION_MODULE_THREAD_INDEX, NONE},
     {QUEUE_HOST_SESSION_TO_HOST_SEND_VALIDATOR, NONE}, NONE, QUEUE_HOST_SESSION_TO_HOST_SEND_VALIDATOR},
    {TH_NW_HANDLER_THREAD_INDEX, {TH_SEND_VALIDATOR_THREAD_INDEX, NONE},
     {QUEUE_HOST_SEND_VALIDATOR_TO_HOST_NW, NONE}, NONE, NONE},
};

const drain_rule *rule_of(int thread) {
    for (const drain_rule &rule : RULES) {
        if (rule.thread == thread) return &rule;
    }
    return nullptr;
}

}  // namespace

void zem_stop_drain_init(zem_stop_drain_struct *drain, shared_queue_struct *const *queues,
                         ki_sync_info_struct *const *semaphores, void (*close_fix_intake)(void *context),
                         void *fix_intake) {
    for (auto &ended : drain->ended) ended.store(0);
    for (auto &tick : drain->stop_seen_tick) tick = 0;
    drain->queues = queues;
    drain->semaphores = semaphores;
    drain->close_fix_intake = close_fix_intake;
    drain->fix_intake = fix_intake;
}

void zem_stop_drain_thread_ended(zem_stop_drain_struct *drain, int thread) {
    drain->ended[thread].store(1);
    // Its consumer may wait up to a second for input that no longer comes.
    for (const drain_rule &rule : RULES) {
        if (rule.feeders[0] != thread && rule.feeders[1] != thread) continue;
        ki_sync_info_struct *wake = nullptr;
        if (rule.semaphore != NONE && drain->semaphores != nullptr) wake = drain->semaphores[rule.semaphore];
        if (rule.own_queue != NONE) wake = shared_queue_get_sync_object(drain->queues[rule.own_queue]);
        if (wake != nullptr) ki_sync_info_release_semaphore(wake, 1);
    }
}

int zem_drain_pass_begin(const zem_drain_stage_struct &stage, const std::atomic<int16_t> *reset_flag,
                         std::atomic<int16_t> *day_change_flag, logger_object_struct *logger,
                         bool (*holds)(const void *context), const void *context) {
    if (reset_flag->load() != 1) return zem_thread_pass_begin(reset_flag, day_change_flag, logger);
    zem_stop_drain_struct *drain = stage.drain;
    const drain_rule *rule = drain != nullptr ? rule_of(stage.thread) : nullptr;
    if (rule == nullptr) return KI_EXITED;

    const uint32_t now = ki_get_tick_count();
    uint32_t &seen = drain->stop_seen_tick[stage.thread];
    if (seen == 0) {
        seen = now;
        for (int feeder : rule->feeders) {
            if (feeder != FIX_NW_HANDLER_RECV_INDEX) continue;
            if (drain->close_fix_intake != nullptr) drain->close_fix_intake(drain->fix_intake);
            drain->ended[FIX_NW_HANDLER_RECV_INDEX].store(1);
        }
    }
    // Feeders first: once they have ended, everything they queued is in sight.
    bool fed = true;
    for (int feeder : rule->feeders) {
        if (feeder != NONE && drain->ended[feeder].load() != 1) fed = false;
    }
    uint32_t queued = 0;
    for (int input : rule->inputs) {
        if (input != NONE) queued += shared_queue_getcount(drain->queues[input]);
    }
    const bool kept = holds != nullptr && holds(context);
    if (fed && queued == 0 && !kept) return KI_EXITED;
    if (now - seen < ZEM_STOP_DRAIN_LIMIT_MS) return KI_SUCCESS;
    KI_LOG(logger, SYSTEM_ERROR,
           "Ending [%u] ms after the stop with messages not yet passed on to the host link: [%u] in its input "
           "queues%s%s",
           now - seen, queued, kept ? ", more of its own" : "", fed ? "" : ", its feeders still running");
    return KI_EXITED;
}
