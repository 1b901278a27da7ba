// One run of the gateway from its configuration file: loggers, global object, parameter
// block, argument records, the fourteen worker threads, supervision and clean-up.
#pragma once

struct ki_global_struct;
struct ki_thread_struct;

// Test seams of a run; every member may be null.
struct zem_gateway_hooks_struct {
    // Called once all worker threads run, before supervision starts.
    void (*on_threads_started)(ki_global_struct *global, ki_thread_struct *const *threads, int count,
                               void *context);
    // Calendar day compared for the log renewal; null: the local day of the year.
    int (*day_of_year)(void *context);
    void *context;
};

struct zem_gateway_result_struct {
    int exit_code;
    // 1: threads may still run, nothing was freed; the process must end at once (_exit).
    int threads_may_run;
};

zem_gateway_result_struct zem_gateway_run(const char *config_path, const zem_gateway_hooks_struct *hooks);

// Folds one thread's exit code into the process result (which starts at 0): KI_ERROR wins for
// good, KI_RESTART and KI_TERMINATE replace anything but KI_ERROR, every other code is ignored.
int zem_fold_exit_code(int result, int thread_exit_code);
