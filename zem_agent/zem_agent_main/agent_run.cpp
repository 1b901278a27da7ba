// The agent's life after the command line.
#include "zem_agent_main/agent_run.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "agent_message.h"
#include "config_reader.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "queue.h"
#include "shared_queue.h"
#include "th_nw_handler/th_nw_info.h"
#include "zem_agent_main/agent_command_line.h"
#include "zem_agent_main/analysis_thread.h"
#include "zem_agent_main/state_controller.h"
#include "zem_agent_main/zem_agent_global.h"
#include "zem_agent_processor/zem_agent_data_proc.h"
#include "zem_agent_processor/zem_info_container.h"
#include "startup_failure.h"
#include "stop_signals.h"

// Entries 0 to 2 are the loggers handed to the link, processing and controller threads in
// build_thread_records, and entries 3 to 5 are picked by the analysis plan's logger_index.
const char *const zem_agent_logger_names[ZEM_AGENT_LOGGER_COUNT] = {"th_network_handler_thread",
                                                                    "zem_agent_processing_thread",
                                                                    "state_controller_thread",
                                                                    "cm_processing_thread",
                                                                    "fo_processing_thread",
                                                                    "cd_processing_thread",
                                                                    "main"};

namespace {

// Each supervision join waits up to ten minutes, after which the loop rechecks the day, so a day
// change is seen within that time while every thread runs.
constexpr int SUPERVISION_JOIN_TIMEOUT_MS = 600000;
// Fifteen seconds for every thread to end once reset_flag is up.
constexpr int FINAL_JOIN_TIMEOUT_MS = 15000;
constexpr int THREAD_WAIT_TIMEOUT_MS = 10;
// Three fixed threads plus at most three analysis threads.
constexpr int MAXIMUM_THREADS = 6;
// One second, in microseconds, for threads to see reset_flag before the run is abandoned.
constexpr unsigned long FAILED_JOIN_GRACE_US = 1000000;

// The analysis thread of each analysed market: name, queues and day-change slot.
struct analysis_thread_plan_struct {
    int market_index;
    const char *name;
    int request_queue;
    int response_queue;
    int day_change_slot;
    int logger_index;
};
// Slots and logger indices 3 to 5 are left to the analysis threads, because build_thread_records
// gives day-change slots and loggers 0 to 2 to the three fixed threads.
constexpr analysis_thread_plan_struct analysis_plan[] = {
    {MARKET_INDEX_CM, "cm_processing_thread", QUEUE_CM_REQUESTS, QUEUE_CM_RESPONSES, 3,
     3},
    {MARKET_INDEX_FO, "fo_processing_thread", QUEUE_FO_REQUESTS, QUEUE_FO_RESPONSES, 4,
     4},
    {MARKET_INDEX_CD, "cd_processing_thread", QUEUE_CD_REQUESTS, QUEUE_CD_RESPONSES, 5,
     5},
};

struct agent_run_state {
    queue_struct *cleanup_queue = nullptr;
    logger_object_container_struct *container = nullptr;
    logger_object_struct *main_logger = nullptr;
    zem_agent_global_struct *global = nullptr;
    th_nw_handler_thread_args *link_args = nullptr;
    zem_agent_processing_thread_args *processing_args = nullptr;
    state_controller_thread_args *controller_args = nullptr;
    // These arrays run in parallel: entry i of names, routines and arguments is thread i's, filled
    // in add_thread order, which is also creation order.
    processing_thread_args_struct *analysis_args[MAXIMUM_THREADS] = {};
    ki_thread_struct *threads[MAXIMUM_THREADS] = {};
    const char *thread_names[MAXIMUM_THREADS] = {};
    ki_thread_routine routines[MAXIMUM_THREADS] = {};
    void *arguments[MAXIMUM_THREADS] = {};
    int thread_count = 0;
    // SIGTERM and SIGINT (blocked in every thread) raise reset_flag, so the run stops through
    // its orderly path; the watch ends once reset_flag is up.
    zem_signal_watch_struct watch{};
    pthread_t watch_thread{};
    bool watching = false;
    // The agent's own analysis routines, replaced as a whole when zem_agent_run is given others.
    zem_agent_analysis_routines_struct analysis_routines{cm_processing_thread, fo_processing_thread,
                                                         cd_processing_thread};
};

void *signal_watch_routine(void *argument) {
    zem_signal_watch_thread(argument);
    return nullptr;
}

// reset_flag is raised first because the watch ends only once it sees the flag; the join then
// makes signal_number final before it is read.
void stop_signal_watch(agent_run_state *s) {
    if (!s->watching)
        return;
    s->global->reset_flag.store(1);
    pthread_join(s->watch_thread, nullptr);
    s->watching = false;
    if (s->watch.signal_number.load() != 0) {
        KI_LOG(s->main_logger, EVENT, "Received signal [%d], stopping ZEM agent",
               s->watch.signal_number.load());
    }
}

// Frees everything once no thread runs any more.
void agent_cleanup(agent_run_state *s) {
    // The watch holds a pointer into global's reset_flag, so it must be joined before global is
    // destroyed below.
    stop_signal_watch(s);
    if (s->global != nullptr && s->cleanup_queue != nullptr) {
        // Messages still queued are moved out and destroyed here, before zem_agent_global_destroy
        // frees the shared queues that hold them.
        for (shared_queue_struct *queue : s->global->array_of_shared_queues) {
            if (queue != nullptr)
                shared_queue_retrieve_elements(queue, s->cleanup_queue);
        }
        while (auto *message = static_cast<message_struct *>(queue_getnext(s->cleanup_queue))) {
            message_destroy(message);
        }
    }
    zem_agent_global_destroy(s->global, s->main_logger);
    s->global = nullptr;
    delete s->link_args;
    delete s->processing_args;
    delete s->controller_args;
    for (auto *&args : s->analysis_args) {
        delete args;
        args = nullptr;
    }
    for (ki_thread_struct *&thread : s->threads) {
        if (thread != nullptr)
            ki_thread_destroy(thread);
        thread = nullptr;
    }
    // The container goes after global, so zem_agent_global_destroy can still log through
    // main_logger.
    logger_object_container_destroy(s->container);
    s->container = nullptr;
    s->main_logger = nullptr;
    queue_destroy(s->cleanup_queue);
    s->cleanup_queue = nullptr;
}

// A failed start-up's line goes to the log while it is open.
zem_agent_run_result_struct finished(agent_run_state *s, int code) {
    startup_failure_log(s->main_logger);
    agent_cleanup(s);
    // A zero second field tells the caller no thread may still run, so normal return and
    // destructors are allowed.
    return {code, 0};
}

// Threads may still use what the run owns: leave it to the process's end.
zem_agent_run_result_struct abandoned(agent_run_state *s, int code) {
    // Nothing is freed: a thread that did not end may still use global and the loggers, so the
    // caller ends the process with _exit.
    startup_failure_log(s->main_logger);
    if (s->global != nullptr)
        s->global->reset_flag.store(1);
    return {code, 1};
}

// started is the count of threads already created, for example 2 when the third creation failed;
// with none started there is nothing to join.
zem_agent_run_result_struct start_failed(agent_run_state *s, int started) {
    s->global->reset_flag.store(1);
    int index = -1;
    if (started > 0 && ki_multiple_thread_join(s->threads, started, 1, FINAL_JOIN_TIMEOUT_MS, &index,
                                               s->main_logger) != KI_SUCCESS) {
        KI_LOG(s->main_logger, SYSTEM_ERROR, "ki_multiple_thread_join() return KI_WAIT_TIME_OUT");
        return abandoned(s, KI_ERROR);
    }
    return finished(s, KI_ERROR);
}

int local_day_of_year() {
    const time_t now = time(nullptr);
    struct tm local;
    ki_localtime_r(&now, &local);
    // Only compared for inequality, so the step from the year's last day to day 0 counts as a
    // change too.
    return local.tm_yday;
}

// Appends to the parallel arrays at thread_count; the caller keeps the total within
// MAXIMUM_THREADS.
void add_thread(agent_run_state *s, const char *name, ki_thread_routine routine, void *argument) {
    s->thread_names[s->thread_count] = name;
    s->routines[s->thread_count] = routine;
    s->arguments[s->thread_count] = argument;
    s->thread_count += 1;
}

// The argument records of the three fixed threads and of the analysis threads; KI_SUCCESS,
// KI_ERROR (allocation) or KI_TERMINATE (no analysed market installed).
int build_thread_records(agent_run_state *s) {
    // Records already allocated on a failure path stay in s and are freed by agent_cleanup through
    // finished.
    zem_agent_global_struct *g = s->global;
    logger_object_struct *const *loggers = s->container->loggers;
    s->link_args = new (std::nothrow) th_nw_handler_thread_args{};
    if (s->link_args == nullptr) {
        KI_LOG(s->main_logger, SYSTEM_ERROR, "th_nw_handler_thread_args:malloc fail.");
        return KI_ERROR;
    }
    *s->link_args = th_nw_handler_thread_args{g->th_nw_info,
                                              g->array_of_shared_queues[QUEUE_PROCESSING_TO_LINK],
                                              g->array_of_shared_queues[QUEUE_LINK_TO_PROCESSING],
                                              &g->reset_flag,
                                              &g->day_change_flag[0],
                                              THREAD_WAIT_TIMEOUT_MS,
                                              g->array_of_shared_semaphores[SEMAPHORE_PROCESSING],
                                              loggers[0],
                                              0,
                                              g->array_of_pipe[0]->read_descriptor};
    // The link thread and the processing thread get the same flow-control semaphore, so the link's
    // queue thresholds can steer the processing thread.
    g->th_nw_info->flow_control_semaphore = g->array_of_shared_semaphores[SEMAPHORE_FLOW_CONTROL];

    s->processing_args = new (std::nothrow) zem_agent_processing_thread_args{};
    if (s->processing_args == nullptr) {
        KI_LOG(s->main_logger, SYSTEM_ERROR, "zem_agent_processing_thread_args:malloc fail.");
        return KI_ERROR;
    }
    zem_agent_processing_thread_args *p = s->processing_args;
    p->reset_flag = &g->reset_flag;
    // Each thread gets its own day-change slot: 0 to the link thread, 1 to processing, 2 to the
    // controller, 3 to 5 to analysis.
    p->day_change_flag = &g->day_change_flag[1];
    p->timeout = THREAD_WAIT_TIMEOUT_MS;
    p->zem_agent_data_proc_info = g->zem_agent_data_proc_info;
    constexpr int inputs[PROCESSING_INPUT_QUEUE_COUNT] = {0, 8, 9, 10, 11, 12};
    // Processing input i reads the shared queue whose index is inputs[i].
    for (int i = 0; i < PROCESSING_INPUT_QUEUE_COUNT; ++i)
        p->input_queues[i] = g->array_of_shared_queues[inputs[i]];
    p->output_queue = g->array_of_shared_queues[QUEUE_PROCESSING_TO_LINK];
    // Request queues are the consecutive shared queues from index 1 on.
    for (int i = 0; i < PROCESSING_REQUEST_QUEUE_COUNT; ++i)
        p->request_queues[i] = g->array_of_shared_queues[1 + i];
    p->semaphore = g->array_of_shared_semaphores[SEMAPHORE_PROCESSING];
    // Pipe 0 joins the two threads: processing writes it and the link thread reads it, which is
    // how the link thread is woken.
    p->pipe_write_descriptor = g->array_of_pipe[0]->write_descriptor;
    p->logger = loggers[1];
    g->zem_agent_data_proc_info->flow_control_semaphore =
        g->array_of_shared_semaphores[SEMAPHORE_FLOW_CONTROL];

    s->controller_args = new (std::nothrow) state_controller_thread_args{};
    if (s->controller_args == nullptr) {
        KI_LOG(s->main_logger, SYSTEM_ERROR, "state_controller_thread_args:malloc fail.");
        return KI_ERROR;
    }
    *s->controller_args = state_controller_thread_args{g->state_controller_info, STATE_CONTROLLER_PERIOD_MS,
                                                       &g->reset_flag, &g->day_change_flag[2], loggers[2]};
    add_thread(s, "th_network_handler_thread", th_nw_handler_thread, s->link_args);
    add_thread(s, "zem_agent_processor_thread", zem_agent_processing_thread, s->processing_args);
    add_thread(s, "state_controller_thread", state_controller_thread, s->controller_args);

    const char *log_directory = logger_object_container_log_directory(s->container);
    int analysis_threads = 0;
    // Only installed markets get a thread; an installed market with no plan entry is logged and
    // skipped rather than failing the start-up.
    for (int i = 0; i < ZEM_AGENT_MARKET_COUNT; ++i) {
        if (g->installed_market_flag[i] != 1)
            continue;
        const analysis_thread_plan_struct *plan = nullptr;
        for (const auto &candidate : analysis_plan) {
            if (candidate.market_index == i)
                plan = &candidate;
        }
        if (plan == nullptr) {
            KI_LOG(s->main_logger, SYSTEM_ERROR, "Invalid market type [%d]", i);
            continue;
        }
        auto *args = new (std::nothrow) processing_thread_args_struct{};
        if (args == nullptr) {
            KI_LOG(s->main_logger, SYSTEM_ERROR, "%.2s_processing_thread_args:malloc fail.", plan->name);
            return KI_ERROR;
        }
        // analysis_threads counts only markets that got a record, so analysis_args stays packed
        // from index 0.
        s->analysis_args[analysis_threads++] = args;
        args->request_queue = g->array_of_shared_queues[plan->request_queue];
        args->response_queue = g->array_of_shared_queues[plan->response_queue];
        args->reset_flag = &g->reset_flag;
        args->day_change_flag = &g->day_change_flag[plan->day_change_slot];
        args->timeout = THREAD_WAIT_TIMEOUT_MS;
        args->zem_info = &g->zem_info_container->zem_info[i];
        // snprintf truncates a long log directory to the size of log_file_path.
        std::snprintf(args->log_file_path, sizeof args->log_file_path, "%s", log_directory);
        args->semaphore = g->array_of_shared_semaphores[SEMAPHORE_PROCESSING];
        args->logger = loggers[plan->logger_index];
        args->stop_statistics_flag = &g->stop_statistics_flag[i];
        // The routine comes from analysis_routines, so routines given to zem_agent_run replace the
        // agent's own per market.
        ki_thread_routine routine = plan->market_index == MARKET_INDEX_CM   ? s->analysis_routines.cm
                                    : plan->market_index == MARKET_INDEX_FO ? s->analysis_routines.fo
                                                                            : s->analysis_routines.cd;
        add_thread(s, plan->name, routine, args);
    }
    // Without an analysed market, the run stops as KI_TERMINATE even though the three fixed
    // records were built; finished frees them.
    if (analysis_threads == 0) {
        startup_failure_note("no CM, FO or CD gateway is installed in the registry [%s]",
                             zem_info_registry_directory());
        KI_LOG(s->main_logger, SYSTEM_ERROR, "No Market is installed, hence returning KI_TERMINATE");
        return KI_TERMINATE;
    }
    return KI_SUCCESS;
}

// Log file times and the main logger are renewed before the parameters are printed, so the print
// lands in the new day's log; every thread's flag is then raised.
void day_changed(agent_run_state *s) {
    logger_object_container_update_log_file_time(s->container);
    logger_object_reinitialize(s->main_logger);
    print_runtime_parameters(s->global, s->main_logger);
    for (auto &flag : s->global->day_change_flag)
        flag.store(1);
}

// Refuses a LOG_FILE_PATH that is an installed gateway's log directory: the loggers would
// rename the gateway's live logs. Checked before any logger is made.
bool log_directory_is_a_gateways(const char *config_path) {
    char directory[LOG_PATH_SIZE] = "";
    char broker_id[ZEM_AGENT_BROKER_ID_SIZE] = "";
    if (get_config_string_parameter(config_path, "LOG_FILE_PATH", directory, sizeof directory) !=
            KI_SUCCESS ||
        get_config_string_parameter(config_path, "BROKER_ID", broker_id, sizeof broker_id) != KI_SUCCESS) {
        // Missing keys are not refused here; later steps report them.
        return false;  // the start-up steps report these
    }
    // A non-negative owner is a market index into MARKET_NAME; a negative one means no installed
    // gateway logs there.
    const int owner = zem_info_log_directory_owner(broker_id, directory);
    if (owner < 0)
        return false;
    KI_LOG(
        nullptr, SYSTEM_ERROR,
        "LOG_FILE_PATH [%s] is the log directory of the installed %s gateway, hence returning KI_TERMINATE\n",
        directory, MARKET_NAME[owner]);
    return true;
}

// A registry directory the agent does not take, said on the terminal as well as in the log.
void warn_of_ignored_registry(const agent_run_state *s) {
    if (const char *ignored = zem_info_registry_directory_ignored(); ignored != nullptr) {
        startup_failure_warn(s->main_logger,
                             "%s [%s] is not an absolute path and is not used: the registry is read from [%s]",
                             ZEM_REGISTRY_DIRECTORY_VARIABLE, ignored, ZEM_REGISTRY_DEFAULT_DIRECTORY);
    }
}

// A log directory (where its reports go too) the agent cannot write, said on the terminal as
// well as in the log; it goes on without it.
void warn_of_unwritable_log_directory(const agent_run_state *s) {
    const char *directory = logger_object_container_log_directory(s->container);
    struct stat status {};
    // The first failing test decides the reported error: stat's errno, ENOTDIR for a
    // non-directory, or access's errno when write or search permission is lacking.
    int error = 0;
    if (stat(directory, &status) != 0)
        error = errno;
    else if (!S_ISDIR(status.st_mode))
        error = ENOTDIR;
    else if (access(directory, W_OK | X_OK) != 0)
        error = errno;
    if (error != 0) {
        startup_failure_warn(s->main_logger,
                             "the log directory [%s] cannot be written (%s): its log lines go to [%s] and its "
                             "statistics reports cannot be made",
                             directory, std::strerror(error), ZEM_AGENT_DEFAULT_OUTPUT_FILE);
    }
}

// A log directory read with the carriage return of a CR LF line end: a start-up that fails on
// the file's other values says the CR LF in its one line, so the directory's warning waits.
bool log_directory_ends_in_carriage_return(const agent_run_state *s) {
    const std::string_view directory = logger_object_container_log_directory(s->container);
    // The empty check keeps back() from being called on an empty view.
    return !directory.empty() && directory.back() == '\r';
}

}  // namespace

int zem_agent_fold_exit_code(int result, int thread_exit_code) {
    // KI_ERROR from either side wins, then KI_RESTART; any other thread code leaves result as it
    // is, so with a start of 0 the codes 0, KI_RESTART, 0 fold to KI_RESTART, and a later KI_ERROR
    // makes it KI_ERROR.
    if (result == KI_ERROR || thread_exit_code == KI_ERROR)
        return KI_ERROR;
    if (thread_exit_code == KI_RESTART)
        return KI_RESTART;
    return result;
}

zem_agent_run_result_struct zem_agent_run(const char *config_path, const char *session_file,
                                          const zem_agent_analysis_routines_struct *routines) {
    agent_run_state s;
    if (routines != nullptr)
        s.analysis_routines = *routines;
    // Created first because finished and agent_cleanup use it; when it fails there is nothing else
    // to free.
    s.cleanup_queue = queue_create();
    if (s.cleanup_queue == nullptr) {
        KI_LOG(nullptr, SYSTEM_ERROR, "queue_create failed\n");
        startup_failure_log(nullptr);
        return {KI_ERROR, 0};
    }
    // Checked before the container exists, so the loggers never open in a gateway's directory.
    if (log_directory_is_a_gateways(config_path))
        return finished(&s, KI_TERMINATE);

    s.container = logger_object_container_create(config_path, zem_agent_logger_names, ZEM_AGENT_LOGGER_COUNT);
    if (s.container == nullptr)
        return finished(&s, KI_TERMINATE);
    s.main_logger = s.container->loggers[ZEM_AGENT_MAIN_LOGGER];
    print_runtime_parameters(nullptr, s.main_logger);
    warn_of_ignored_registry(&s);
    // With a trailing carriage return, the warning waits until global is created, so a failure of
    // the other values is said first.
    const bool log_directory_warning_waits = log_directory_ends_in_carriage_return(&s);
    if (!log_directory_warning_waits)
        warn_of_unwritable_log_directory(&s);

    s.global = zem_agent_global_create(config_path, session_file, s.main_logger);
    if (s.global == nullptr)
        return finished(&s, KI_TERMINATE);
    startup_failure_step_passed();
    if (log_directory_warning_waits)
        warn_of_unwritable_log_directory(&s);

    const int records = build_thread_records(&s);
    if (records != KI_SUCCESS)
        return finished(&s, records);

    s.watch.reset_flag = &s.global->reset_flag;
    // A failed watch is only logged: the run goes on, and SIGTERM and SIGINT, blocked in every
    // thread, then raise nothing.
    s.watching = pthread_create(&s.watch_thread, nullptr, signal_watch_routine, &s.watch) == 0;
    if (!s.watching)
        KI_LOG(s.main_logger, SYSTEM_ERROR, "Signal watch could not be started");

    // Taken before the threads start, so a day change during start-up is noticed on the first
    // supervision round.
    int noted_day = local_day_of_year();
    for (int i = 0; i < s.thread_count; ++i) {
        s.threads[i] = ki_thread_create(s.routines[i], s.arguments[i], s.global->offset_seconds,
                                        s.global->offset_nanoseconds, s.main_logger);
        if (s.threads[i] == nullptr) {
            KI_LOG(s.main_logger, PREV_LEVEL, "Thread creation failed for [%s].", s.thread_names[i]);
            // Threads 0 to i-1 already run and are stopped through reset_flag and joined.
            return start_failed(&s, i);
        }
        KI_LOG(s.main_logger, PREV_LEVEL, "[%s] thread created", s.thread_names[i]);
    }
    startup_failure_end();

    int index = -1;
    for (;;) {
        const int today = local_day_of_year();
        if (today != noted_day) {
            day_changed(&s);
            noted_day = today;
        }
        // The 0 argument makes the join return when any thread ends, unlike the final join with 1;
        // a timeout only loops back to the day check.
        const int status = ki_multiple_thread_join(s.threads, s.thread_count, 0, SUPERVISION_JOIN_TIMEOUT_MS,
                                                   &index, s.main_logger);
        if (status == KI_WAIT_TIME_OUT)
            continue;
        if (status != KI_SUCCESS) {
            KI_LOG(s.main_logger, SYSTEM_ERROR, "ki_multiple_thread_join() return KI_ERROR");
            s.global->reset_flag.store(1);
            // Gives the threads a second to see reset_flag before the run is left to the process's
            // end.
            process_sleep(FAILED_JOIN_GRACE_US);
            return abandoned(&s, KI_ERROR);
        }
        break;
    }

    // One thread has ended, so every other thread is told to stop before all are joined.
    s.global->reset_flag.store(1);
    if (ki_multiple_thread_join(s.threads, s.thread_count, 1, FINAL_JOIN_TIMEOUT_MS, &index, s.main_logger) !=
        KI_SUCCESS) {
        KI_LOG(s.main_logger, SYSTEM_ERROR, "ki_multiple_thread_join() return KI_WAIT_TIME_OUT");
        return abandoned(&s, KI_ERROR);
    }
    int result = 0;
    for (int i = 0; i < s.thread_count; ++i) {
        // Exit codes are read only after the final join, once every thread has ended.
        const int exit_code = s.threads[i]->exit_code.load();
        KI_LOG(s.main_logger, SYSTEM_ERROR, "Thread routine[%s] Thread id[%d] Exit value[%d]",
               s.thread_names[i], s.threads[i]->kernel_thread_id.load(), exit_code);
        result = zem_agent_fold_exit_code(result, exit_code);
    }
    return finished(&s, result);
}
