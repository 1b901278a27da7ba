// The drain of both ways at the stop: which threads feed which, through which queues, and how
// each is woken when a thread that feeds it is done.
#include "common/stop_drain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/queue_plan.h"
#include "common/thread_pass.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "queue.h"
#include "shared_queue.h"

namespace {

constexpr int NONE = -1;

struct way_rule {
    bool on;
    int feeders[2];  // threads that feed it on this way (FIX_NW_HANDLER_RECV_INDEX: the FIX front end)
    int inputs[3];   // shared queues they fill
};

struct drain_rule {
    int thread;
    way_rule ways[ZEM_DRAIN_WAYS];
    int semaphore;  // the thread's wake-up: a common semaphore, or
    int own_queue;  // the semaphore of its single input queue, or
    int pipe;       // a wake-up pipe of its socket wait
    // The user session, on the way back: the FIX send thread may hand it something back while it
    // has not handled all it was given.
    bool takes_back_from_fix_send;
};

constexpr way_rule OFF = {false, {NONE, NONE}, {NONE, NONE, NONE}};

// To the host: client network -> client receive validator -> user session (with the FIX front
// end) -> request processing -> host session -> host send validator -> host network.
// Back: host network -> host receive validator -> host session -> response processing -> user
// session -> client send validator -> client network, and the FIX send thread.
constexpr drain_rule RULES[] = {
    {TWS_NW_HANDLER_THREAD_INDEX,
     {{true, {NONE, NONE}, {NONE, NONE, NONE}},
      {true, {TWS_SEND_VALIDATOR_THREAD_INDEX, NONE}, {QUEUE_CLIENT_SEND_VALIDATOR_TO_CLIENT_NW, NONE, NONE}}},
     NONE, NONE, PIPE_CLIENT_NW_SEND, false},
    {TWS_RECEIVE_VALIDATOR_THREAD_INDEX,
     {{true, {TWS_NW_HANDLER_THREAD_INDEX, NONE}, {QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR, NONE, NONE}}, OFF},
     NONE, QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR, NONE, false},
    {TWS_SEND_VALIDATOR_THREAD_INDEX,
     {OFF,
      {true, {USER_SESSION_THREAD_INDEX, NONE},
       {QUEUE_USER_SESSION_TO_CLIENT_SEND_VALIDATOR, QUEUE_BOX_CONTROLLER_TO_CLIENT_SEND_VALIDATOR, NONE}}},
     SEMAPHORE_CLIENT_SEND_VALIDATOR, NONE, NONE, false},
    {USER_SESSION_THREAD_INDEX,
     {{true, {TWS_RECEIVE_VALIDATOR_THREAD_INDEX, FIX_NW_HANDLER_RECV_INDEX},
       {QUEUE_CLIENT_RECV_VALIDATOR_TO_USER_SESSION, QUEUE_FIX_TO_USER_SESSION, NONE}},
      {true, {RESPONSE_DATA_PROCESSING_THREAD_INDEX, NONE}, {QUEUE_RESPONSE_PROCESSING_TO_USER_SESSION, NONE, NONE}}},
     SEMAPHORE_USER_SESSION, NONE, NONE, true},
    {REQUEST_DATA_PROCESSING_THREAD_INDEX,
     {{true, {USER_SESSION_THREAD_INDEX, NONE}, {QUEUE_USER_SESSION_TO_REQUEST_PROCESSING, NONE, NONE}}, OFF},
     SEMAPHORE_REQUEST_PROCESSING, NONE, NONE, false},
    {TH_SESSION_MODULE_THREAD_INDEX,
     {{true, {REQUEST_DATA_PROCESSING_THREAD_INDEX, NONE}, {QUEUE_REQUEST_PROCESSING_TO_HOST_SESSION, NONE, NONE}},
      {true, {TH_RECEIVE_VALIDATOR_THREAD_INDEX, TH_NW_HANDLER_THREAD_INDEX},
       {QUEUE_HOST_RECV_VALIDATOR_TO_HOST_SESSION, QUEUE_HOST_NW_TO_HOST_SESSION, NONE}}},
     SEMAPHORE_HOST_SESSION, NONE, NONE, false},
    {RESPONSE_DATA_PROCESSING_THREAD_INDEX,
     {OFF, {true, {TH_SESSION_MODULE_THREAD_INDEX, NONE}, {QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING, NONE, NONE}}},
     NONE, QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING, NONE, false},
    {TH_SEND_VALIDATOR_THREAD_INDEX,
     {{true, {TH_SESSION_MODULE_THREAD_INDEX, NONE}, {QUEUE_HOST_SESSION_TO_HOST_SEND_VALIDATOR, NONE, NONE}}, OFF},
     NONE, QUEUE_HOST_SESSION_TO_HOST_SEND_VALIDATOR, NONE, false},
    {TH_RECEIVE_VALIDATOR_THREAD_INDEX,
     {OFF, {true, {TH_NW_HANDLER_THREAD_INDEX, NONE}, {QUEUE_HOST_NW_TO_HOST_RECV_VALIDATOR, NONE, NONE}}},
     NONE, QUEUE_HOST_NW_TO_HOST_RECV_VALIDATOR, NONE, false},
    {TH_NW_HANDLER_THREAD_INDEX,
     {{true, {TH_SEND_VALIDATOR_THREAD_INDEX, NONE}, {QUEUE_HOST_SEND_VALIDATOR_TO_HOST_NW, NONE, NONE}},
      {true, {NONE, NONE}, {NONE, NONE, NONE}}},
     NONE, NONE, PIPE_HOST_NW_SEND, false},
    {FIX_NW_HANDLER_SEND_THREAD_INDEX,
     {OFF,
      {true, {USER_SESSION_THREAD_INDEX, NONE},
       {QUEUE_USER_SESSION_TO_FIX_SEND, QUEUE_BOX_CONTROLLER_TO_FIX_SEND, NONE}}},
     SEMAPHORE_FIX_SEND, NONE, NONE, false},
};

const drain_rule *rule_of(int thread) {
    for (const drain_rule &rule : RULES) {
        if (rule.thread == thread) return &rule;
    }
    return nullptr;
}

// A byte on a wake-up pipe that never waits: the pipe's write end blocks for its other writers, so
// the byte goes through a non-blocking opening of its own; on a full pipe (a wake-up already
// pending) it is dropped. Without that opening the thread sees the change at its wait's time-out.
void wake_pipe(int descriptor) {
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor);
    const int own = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own < 0) return;
    const char byte = 'c';
    [[maybe_unused]] const ssize_t written = write(own, &byte, 1);
    close(own);
}

void wake(const zem_stop_drain_struct *drain, const drain_rule &rule) {
    if (rule.semaphore != NONE && drain->semaphores != nullptr && drain->semaphores[rule.semaphore] != nullptr)
        ki_sync_info_release_semaphore(drain->semaphores[rule.semaphore], 1);
    if (rule.own_queue != NONE && drain->queues != nullptr && drain->queues[rule.own_queue] != nullptr)
        ki_sync_info_release_semaphore(shared_queue_get_sync_object(drain->queues[rule.own_queue]), 1);
    if (rule.pipe != NONE && drain->wake_pipes[rule.pipe] >= 0) wake_pipe(drain->wake_pipes[rule.pipe]);
}

// The threads fed by thread on the way (every way: way < 0) see that it is done.
void wake_fed(const zem_stop_drain_struct *drain, int thread, int way) {
    for (const drain_rule &rule : RULES) {
        for (int w = 0; w < ZEM_DRAIN_WAYS; ++w) {
            if ((way >= 0 && w != way) || !rule.ways[w].on) continue;
            if (rule.ways[w].feeders[0] == thread || rule.ways[w].feeders[1] == thread) {
                wake(drain, rule);
                break;
            }
        }
    }
}

void mark_done(zem_stop_drain_struct *drain, int thread, int way) {
    drain->done[way][thread].store(1);
    wake_fed(drain, thread, way);
}

bool feeder_done(const zem_stop_drain_struct *drain, int feeder, int way) {
    return feeder == NONE || drain->ended[feeder].load() == 1 || drain->done[way][feeder].load() == 1;
}

struct way_state {
    bool fed;
    uint32_t queued;
    bool kept;
    zem_drain_held_struct held;
};

way_state way_now(const zem_stop_drain_struct *drain, const drain_rule &rule, int way, zem_drain_holds_fn holds,
                  const void *context) {
    way_state s{true, 0, false, {{0, 0}, {nullptr, nullptr}}};
    const way_rule &w = rule.ways[way];
    for (int feeder : w.feeders) s.fed = s.fed && feeder_done(drain, feeder, way);
    // Whatever the FIX send thread hands back comes before it has handled all it was given.
    bool caught_up = true;
    if (way == ZEM_DRAIN_TO_CLIENTS && rule.takes_back_from_fix_send) {
        // One that gave up at its time hands nothing more back either.
        caught_up = drain->ended[FIX_NW_HANDLER_SEND_THREAD_INDEX].load() == 1 ||
                    drain->done[ZEM_DRAIN_TO_CLIENTS][FIX_NW_HANDLER_SEND_THREAD_INDEX].load() == 1 ||
                    drain->fix_send_handled.load(std::memory_order_acquire) ==
                        drain->fix_send_given.load(std::memory_order_acquire);
        s.fed = s.fed && caught_up;
    }
    for (int input : w.inputs) {
        if (input != NONE) s.queued += shared_queue_getcount(drain->queues[input]);
    }
    if (way == ZEM_DRAIN_TO_CLIENTS && rule.takes_back_from_fix_send && caught_up)
        s.queued += shared_queue_getcount(drain->queues[QUEUE_FIX_TO_USER_SESSION]);
    s.kept = holds != nullptr && holds(context, way, &s.held);
    return s;
}

// The line of a way given up at its time: what it leaves behind, in messages.
void log_left(logger_object_struct *logger, uint32_t elapsed, int way, const way_state &s) {
    const char *const toward = way == ZEM_DRAIN_TO_HOST ? "the host link" : "the clients";
    uint32_t counted = s.queued;
    char own[160] = "";
    int used = 0;
    for (int i = 0; i < 2; ++i) {
        if (s.held.what[i] == nullptr || used >= static_cast<int>(sizeof own)) continue;
        used += snprintf(own + used, sizeof own - used, ", [%u] %s", s.held.count[i], s.held.what[i]);
        counted += s.held.count[i];
    }
    if (s.held.host_sending_ms >= 0) {
        KI_LOG(logger, SYSTEM_ERROR,
               "Ending [%u] ms after the stop with the host still sending: its last frame [%d] ms ago; what it "
               "sends from now on is not passed on to %s",
               elapsed, s.held.host_sending_ms, toward);
        return;
    }
    if (counted == 0 && s.fed) {
        KI_LOG(logger, EVENT, "Ending [%u] ms after the stop with nothing of its own left to pass on to %s",
               elapsed, toward);
        return;
    }
    KI_LOG(logger, SYSTEM_ERROR,
           "Ending [%u] ms after the stop with messages not yet passed on to %s: [%u] in its input queues%s%s",
           elapsed, toward, s.queued, own, s.fed ? "" : ", its feeders still running");
}

// The way's time from the thread's sight of the stop: the host has its quiet time to answer what
// it took last; the way back behind it a second.
uint32_t way_limit(int thread, int way) {
    if (way == ZEM_DRAIN_TO_HOST) return ZEM_STOP_DRAIN_LIMIT_MS;
    return ZEM_STOP_DRAIN_LIMIT_MS +
           (thread == TH_NW_HANDLER_THREAD_INDEX ? ZEM_STOP_HOST_QUIET_MS : ZEM_STOP_ANSWER_MARGIN_MS);
}

// The tick of the thread's first sight of the stop; at it the user session closes the FIX front
// end's intake, whose requests it takes.
uint32_t see_stop(zem_stop_drain_struct *drain, const drain_rule &rule, int thread, uint32_t now) {
    uint32_t &seen = drain->stop_seen_tick[thread];
    if (seen != 0) return seen;
    seen = now;
    for (int feeder : rule.ways[ZEM_DRAIN_TO_HOST].feeders) {
        if (feeder != FIX_NW_HANDLER_RECV_INDEX) continue;
        if (drain->close_fix_intake != nullptr) drain->close_fix_intake(drain->fix_intake);
        drain->ended[FIX_NW_HANDLER_RECV_INDEX].store(1);
    }
    return seen;
}

bool way_open(const zem_stop_drain_struct *drain, const drain_rule &rule, int thread, int way) {
    return rule.ways[way].on && drain->done[way][thread].load() != 1;
}

// Whether the thread gives the way up now: its time is up and nothing more comes to it there
// (what its feeders still hand on after that would be counted in no line; they have their own
// time, so this waits for their last pass), or its feeders have overrun their time by the grace.
bool time_to_give_up(const zem_stop_drain_struct *drain, const drain_rule &rule, int thread, int way,
                     uint32_t elapsed) {
    const uint32_t limit = way_limit(thread, way);
    if (elapsed < limit) return false;
    if (elapsed >= limit + ZEM_STOP_FEEDER_GRACE_MS) return true;
    for (int feeder : rule.ways[way].feeders)
        if (!feeder_done(drain, feeder, way)) return false;
    return true;
}

}  // namespace

void zem_stop_drain_init(zem_stop_drain_struct *drain, shared_queue_struct *const *queues,
                         ki_sync_info_struct *const *semaphores, void (*close_fix_intake)(void *context),
                         void *fix_intake) {
    for (auto &ended : drain->ended) ended.store(0);
    for (auto &way : drain->done)
        for (auto &done : way) done.store(0);
    for (auto &tick : drain->stop_seen_tick) tick = 0;
    for (int &pipe : drain->wake_pipes) pipe = -1;
    drain->queues = queues;
    drain->semaphores = semaphores;
    drain->close_fix_intake = close_fix_intake;
    drain->fix_intake = fix_intake;
    drain->fix_send_given.store(0);
    drain->fix_send_handled.store(0);
}

void zem_stop_drain_thread_ended(zem_stop_drain_struct *drain, int thread) {
    drain->ended[thread].store(1);
    // Its consumers may wait for input that no longer comes.
    wake_fed(drain, thread, -1);
}

void zem_drain_fix_send_handled(const zem_drain_stage_struct &stage, uint32_t count) {
    zem_stop_drain_struct *drain = stage.drain;
    if (drain == nullptr || count == 0) return;
    drain->fix_send_handled.fetch_add(count, std::memory_order_release);
    if (drain->stop_seen_tick[stage.thread] != 0) {
        if (const drain_rule *user_session = rule_of(USER_SESSION_THREAD_INDEX)) wake(drain, *user_session);
    }
}

bool zem_drain_done(const zem_drain_stage_struct &stage, int way) {
    const drain_rule *rule = stage.drain != nullptr ? rule_of(stage.thread) : nullptr;
    return rule == nullptr || !rule->ways[way].on || stage.drain->done[way][stage.thread].load() == 1;
}

int zem_drain_pass_begin(const zem_drain_stage_struct &stage, const std::atomic<int16_t> *reset_flag,
                         std::atomic<int16_t> *day_change_flag, logger_object_struct *logger,
                         zem_drain_holds_fn holds, const void *context) {
    if (reset_flag->load() != 1) return zem_thread_pass_begin(reset_flag, day_change_flag, logger);
    zem_stop_drain_struct *drain = stage.drain;
    const drain_rule *rule = drain != nullptr ? rule_of(stage.thread) : nullptr;
    if (rule == nullptr) return KI_EXITED;

    const uint32_t now = ki_get_tick_count();
    const uint32_t seen = see_stop(drain, *rule, stage.thread, now);
    bool all_done = true;
    for (int way = 0; way < ZEM_DRAIN_WAYS; ++way) {
        if (!way_open(drain, *rule, stage.thread, way)) continue;
        // What it takes on the way to the host can still bring refusals for the way back.
        if (way == ZEM_DRAIN_TO_CLIENTS && rule->ways[ZEM_DRAIN_TO_HOST].on &&
            drain->done[ZEM_DRAIN_TO_HOST][stage.thread].load() != 1) {
            all_done = false;
            continue;
        }
        const way_state s = way_now(drain, *rule, way, holds, context);
        if (s.fed && s.queued == 0 && !s.kept) {
            mark_done(drain, stage.thread, way);
            continue;
        }
        if (!time_to_give_up(drain, *rule, stage.thread, way, now - seen)) {
            all_done = false;
            continue;
        }
        log_left(logger, now - seen, way, s);
        mark_done(drain, stage.thread, way);
    }
    return all_done ? KI_EXITED : KI_SUCCESS;
}

bool zem_drain_out_of_time(const zem_drain_stage_struct &stage, const std::atomic<int16_t> *reset_flag) {
    zem_stop_drain_struct *drain = stage.drain;
    if (reset_flag->load(std::memory_order_relaxed) != 1 || drain == nullptr) return false;
    const drain_rule *rule = rule_of(stage.thread);
    if (rule == nullptr) return false;
    const uint32_t now = ki_get_tick_count();
    const uint32_t seen = see_stop(drain, *rule, stage.thread, now);
    bool open = false;
    for (int way = 0; way < ZEM_DRAIN_WAYS; ++way) {
        if (!way_open(drain, *rule, stage.thread, way)) continue;
        if (!time_to_give_up(drain, *rule, stage.thread, way, now - seen)) return false;
        open = true;
    }
    return open;
}

void zem_drain_give_up(const zem_drain_stage_struct &stage, uint32_t left, logger_object_struct *logger,
                       zem_drain_holds_fn holds, const void *context) {
    zem_stop_drain_struct *drain = stage.drain;
    const drain_rule *rule = drain != nullptr ? rule_of(stage.thread) : nullptr;
    if (rule == nullptr) return;
    const uint32_t elapsed = ki_get_tick_count() - drain->stop_seen_tick[stage.thread];
    int last = -1;
    for (int way = 0; way < ZEM_DRAIN_WAYS; ++way)
        if (way_open(drain, *rule, stage.thread, way)) last = way;
    for (int way = 0; way <= last; ++way) {
        if (!way_open(drain, *rule, stage.thread, way)) continue;
        way_state s = way_now(drain, *rule, way, holds, context);
        if (way == last) s.queued += left;
        log_left(logger, elapsed, way, s);
        mark_done(drain, stage.thread, way);
    }
}

bool zem_drain_next_slice(queue_struct *batch, queue_struct *slice) {
    for (uint32_t i = 0; i < ZEM_DRAIN_CHECK_INTERVAL; ++i) {
        void *message = queue_getnext(batch);
        if (message == nullptr) break;
        if (queue_append(slice, message) != KI_SUCCESS) {
            queue_prepend(batch, message);  // the place it was just taken from
            break;
        }
    }
    return queue_getcount(slice) > 0;
}
