// The gateway's life after the command line: start-up, supervision with the day change,
// the stop through reset_flag (a worker ending, or a stop signal taken by the watcher thread)
// and the clean-up after every thread has ended.
#include "zem_main/gateway_run.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>

#include "common/thread_table.h"
#include "fix_network_handle/fix_nw_info_api.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_main/ki_global.h"
#include "zem_main/runtime_parameters.h"
#include "startup_failure.h"
#include "stop_signals.h"
#include "zem_main/thread_args.h"

namespace {

constexpr int SUPERVISION_JOIN_TIMEOUT_MS = 600000;
constexpr int FINAL_JOIN_TIMEOUT_MS = 15000;
constexpr unsigned long FAILED_JOIN_GRACE_US = 1000000;
constexpr const char *SIGNAL_WATCHER_NAME = "signal_watcher_thread";

// A worker thread's routine and record; the drain hears when the routine has returned.
struct worker_start {
    ki_thread_routine routine = nullptr;
    void *record = nullptr;
    zem_stop_drain_struct *drain = nullptr;
    int index = 0;
};

int worker_routine(void *argument) {
    const auto *start = static_cast<const worker_start *>(argument);
    const int status = start->routine(start->record);
    zem_stop_drain_thread_ended(start->drain, start->index);
    return status;
}

struct gateway_run_state {
    queue_struct *cleanup_queue = nullptr;
    logger_object_container_struct *container = nullptr;
    logger_object_struct *main_logger = nullptr;
    ki_global_struct *global = nullptr;
    zem_thread_records_struct records{};
    worker_start workers[ZEM_WORKER_THREAD_COUNT];
    ki_thread_struct *threads[ZEM_WORKER_THREAD_COUNT] = {};
    zem_signal_watch_struct signal_watch{};
    ki_thread_struct *signal_watcher = nullptr;
    // The main logger is written by the signal watcher as the signal comes, and by main meanwhile.
    std::mutex main_log_lock;
};

// The stop signal is logged as it is taken, not when the first thread ends.
void log_stop_signal(void *context, int signo) {
    auto *s = static_cast<gateway_run_state *>(context);
    std::lock_guard<std::mutex> hold(s->main_log_lock);
    KI_LOG(s->main_logger, EVENT, "Stop signal [%d] received: terminating", signo);
}

int local_day_of_year() {
    time_t now = time(nullptr);
    struct tm local;
    ki_localtime_r(&now, &local);
    return local.tm_yday;
}

int day_of_year(const zem_gateway_hooks_struct *hooks) {
    if (hooks != nullptr && hooks->day_of_year != nullptr) return hooks->day_of_year(hooks->context);
    return local_day_of_year();
}

// Frees everything once no worker thread runs any more.
void gateway_cleanup(gateway_run_state *s) {
    if (s->global != nullptr && s->cleanup_queue != nullptr) {
        for (shared_queue_struct *queue : s->global->array_of_shared_queues) {
            if (queue != nullptr) shared_queue_retrieve_elements(queue, s->cleanup_queue);
        }
        while (auto *message = static_cast<message_struct *>(queue_getnext(s->cleanup_queue))) {
            message_destroy(message);
        }
    }
    ki_global_destroy(s->global, s->main_logger);
    s->global = nullptr;
    zem_thread_records_free(&s->records);
    for (ki_thread_struct *&thread : s->threads) {
        if (thread != nullptr) ki_thread_destroy(thread);
        thread = nullptr;
    }
    if (s->signal_watcher != nullptr) ki_thread_destroy(s->signal_watcher);
    s->signal_watcher = nullptr;
    logger_object_container_destroy(s->container);
    s->container = nullptr;
    s->main_logger = nullptr;
    queue_destroy(s->cleanup_queue);
    s->cleanup_queue = nullptr;
}

// A failed start-up's line goes to the log while it is open.
zem_gateway_result_struct finished(gateway_run_state *s, int code) {
    startup_failure_log(s->main_logger);
    gateway_cleanup(s);
    return {code, 0};
}

// Threads may still use what the run owns: leave it all to the process's end.
zem_gateway_result_struct abandoned(gateway_run_state *s, int code) {
    startup_failure_log(s->main_logger);
    if (s->global != nullptr) s->global->reset_flag.store(1);
    return {code, 1};
}

// After a thread could not start: stop the ones that run and wait for them.
zem_gateway_result_struct start_failed(gateway_run_state *s, int started) {
    s->global->reset_flag.store(1);
    int index = -1;
    if (started > 0 &&
        ki_multiple_thread_join(s->threads, started, 1, FINAL_JOIN_TIMEOUT_MS, &index, s->main_logger) != KI_SUCCESS) {
        KI_LOG(s->main_logger, SYSTEM_ERROR, "ki_multiple_thread_join() return KI_WAIT_TIME_OUT");
        return abandoned(s, KI_ERROR);
    }
    return finished(s, KI_ERROR);
}

// Renews the log files after a change of calendar day and tells every thread to do the same.
void day_changed(gateway_run_state *s) {
    logger_object_container_update_log_file_time(s->container);
    logger_object_reinitialize(s->main_logger);
    print_runtime_parameters(s->global, s->main_logger);
    for (auto &flag : s->global->day_change_flag) flag.store(1);
}

}  // namespace

int zem_fold_exit_code(int result, int thread_exit_code) {
    if (result == KI_ERROR || thread_exit_code == KI_ERROR) return KI_ERROR;
    if (thread_exit_code == KI_RESTART || thread_exit_code == KI_TERMINATE) return thread_exit_code;
    return result;
}

zem_gateway_result_struct zem_gateway_run(const char *config_path, const zem_gateway_hooks_struct *hooks) {
    gateway_run_state s;
    s.cleanup_queue = queue_create();
    if (s.cleanup_queue == nullptr) {
        fprintf(stderr, "queue_create failed\n");
        startup_failure_log(nullptr);
        return {KI_ERROR, 0};
    }

    s.container = logger_object_container_create(config_path, zem_logger_names, ZEM_LOGGER_COUNT);
    if (s.container == nullptr) return finished(&s, KI_TERMINATE);
    logger_object_struct *const *loggers = s.container->loggers;
    s.main_logger = loggers[MAIN_LOGGER_INDEX];

    KI_LOG(s.main_logger, EVENT, "Initializing global objects");
    s.global = ki_global_create(config_path, s.main_logger, loggers[FIX_NW_HANDLER_RECV_INDEX]);
    if (s.global == nullptr) return finished(&s, KI_TERMINATE);
    startup_failure_step_passed();

    print_runtime_parameters(s.global, s.main_logger);

    if (zem_thread_records_build(&s.records, s.global, loggers, s.main_logger) != KI_SUCCESS) {
        return finished(&s, KI_ERROR);
    }

    int noted_day = day_of_year(hooks);
    for (int i = 0; i < ZEM_WORKER_THREAD_COUNT; ++i) {
        s.workers[i] = {zem_thread_routine(i), zem_thread_record(&s.records, i), &s.global->stop_drain, i};
        s.threads[i] = ki_thread_create(worker_routine, &s.workers[i],
                                        s.global->clock_offset_seconds, s.global->clock_offset_nanoseconds,
                                        s.main_logger);
        if (s.threads[i] == nullptr) {
            KI_LOG(s.main_logger, PREV_LEVEL, "Thread creation failed for [%s].", zem_logger_names[i]);
            return start_failed(&s, i);
        }
        KI_LOG(s.main_logger, PREV_LEVEL, "[%s] thread created", zem_logger_names[i]);
    }
    // SIGTERM and SIGINT, blocked in every thread since the start, are taken from here on; one
    // that came earlier is still pending and is taken at once.
    s.signal_watch.reset_flag = &s.global->reset_flag;
    s.signal_watch.on_signal = log_stop_signal;
    s.signal_watch.context = &s;
    s.signal_watcher = ki_thread_create(zem_signal_watch_thread, &s.signal_watch,
                                        s.global->clock_offset_seconds, s.global->clock_offset_nanoseconds,
                                        s.main_logger);
    if (s.signal_watcher == nullptr) {
        KI_LOG(s.main_logger, PREV_LEVEL, "Thread creation failed for [%s].", SIGNAL_WATCHER_NAME);
        return start_failed(&s, ZEM_WORKER_THREAD_COUNT);
    }
    KI_LOG(s.main_logger, PREV_LEVEL, "[%s] thread created", SIGNAL_WATCHER_NAME);
    if (hooks != nullptr && hooks->on_threads_started != nullptr) {
        hooks->on_threads_started(s.global, s.threads, ZEM_WORKER_THREAD_COUNT, hooks->context);
    }
    // FIX clients are accepted once the pipeline runs; a configured front end that cannot start
    // stops the gateway.
    int result = 0;
    if (s.global->fix_nw_info != nullptr &&
        fix_nw_info_start_acceptor(s.global->fix_nw_info, loggers[FIX_NW_HANDLER_RECV_INDEX]) != KI_SUCCESS) {
        KI_LOG(s.main_logger, SYSTEM_ERROR, "fix_nw_info_start_acceptor failed");
        s.global->reset_flag.store(1);
        result = KI_ERROR;
    } else {
        startup_failure_end();
    }

    // Supervision: bounded waits for any thread to end, the calendar day checked after each.
    int index = -1;
    for (;;) {
        const int today = day_of_year(hooks);
        if (today != noted_day) {
            std::lock_guard<std::mutex> hold(s.main_log_lock);
            day_changed(&s);
            noted_day = today;
        }
        // The join logs only when a wait fails, and then under the lock below.
        const int status = ki_multiple_thread_join(s.threads, ZEM_WORKER_THREAD_COUNT, 0,
                                                   SUPERVISION_JOIN_TIMEOUT_MS, &index, nullptr);
        if (status == KI_WAIT_TIME_OUT) continue;
        if (status != KI_SUCCESS) {
            std::lock_guard<std::mutex> hold(s.main_log_lock);
            KI_LOG(s.main_logger, SYSTEM_ERROR, "ki_multiple_thread_join() return KI_ERROR");
            s.global->reset_flag.store(1);
            process_sleep(FAILED_JOIN_GRACE_US);
            return abandoned(&s, KI_ERROR);
        }
        break;
    }

    // A thread has ended (after a stop signal, every one ends): stop the others and collect their
    // exit codes, the watcher's included.
    s.global->reset_flag.store(1);
    ki_thread_struct *all_threads[ZEM_WORKER_THREAD_COUNT + 1];
    std::copy(std::begin(s.threads), std::end(s.threads), all_threads);
    all_threads[ZEM_WORKER_THREAD_COUNT] = s.signal_watcher;
    const int status = ki_multiple_thread_join(all_threads, ZEM_WORKER_THREAD_COUNT + 1, 1,
                                               FINAL_JOIN_TIMEOUT_MS, &index, s.main_logger);
    if (status != KI_SUCCESS) {
        KI_LOG(s.main_logger, SYSTEM_ERROR, "ki_multiple_thread_join() return %s",
               status == KI_WAIT_TIME_OUT ? "KI_WAIT_TIME_OUT" : "KI_ERROR");
        return abandoned(&s, KI_ERROR);
    }
    for (int i = 0; i < ZEM_WORKER_THREAD_COUNT; ++i) {
        const int exit_code = s.threads[i]->exit_code.load();
        KI_LOG(s.main_logger, SYSTEM_ERROR, "Thread routine[%s] Thread id[%d] Exit value[%d]", zem_logger_names[i],
               s.threads[i]->kernel_thread_id.load(), exit_code);
        result = zem_fold_exit_code(result, exit_code);
    }
    // A stop signal ends the run as the console's terminate does.
    const int watcher_exit_code = s.signal_watcher->exit_code.load();
    KI_LOG(s.main_logger, SYSTEM_ERROR, "Thread routine[%s] Thread id[%d] Exit value[%d]",
           SIGNAL_WATCHER_NAME, s.signal_watcher->kernel_thread_id.load(), watcher_exit_code);
    result = zem_fold_exit_code(result, watcher_exit_code);
    return finished(&s, result);
}
