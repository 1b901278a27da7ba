// One run of the agent from its configuration file: loggers, global object, argument records, the
// threads (link, processing, watchdog, one analysis thread per installed CM, FO and CD gateway),
// supervision with the day change, the stop through reset_flag and the clean-up.
#pragma once

struct zem_agent_global_struct;

// Logger names, in the container's order.
constexpr int ZEM_AGENT_LOGGER_COUNT = 7;
constexpr int ZEM_AGENT_MAIN_LOGGER = 6;
extern const char *const zem_agent_logger_names[ZEM_AGENT_LOGGER_COUNT];

struct zem_agent_run_result_struct {
    int exit_code;
    // 1: threads may still run, nothing was freed; the process must end at once (_exit).
    int threads_may_run;
};

// The routines of the CM, FO and CD analysis threads.
struct zem_agent_analysis_routines_struct {
    int (*cm)(void *argument);
    int (*fo)(void *argument);
    int (*cd)(void *argument);
};

// session_file: where the session id is kept (the working directory's "zem_agent_session.dat").
// routines: the analysis threads' routines; null for the agent's own.
zem_agent_run_result_struct zem_agent_run(const char *config_path, const char *session_file,
                                          const zem_agent_analysis_routines_struct *routines = nullptr);

// Folds one thread's exit code into the result: KI_ERROR wins, then KI_RESTART, else 0.
int zem_agent_fold_exit_code(int result, int thread_exit_code);
