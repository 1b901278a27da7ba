// SIGTERM and SIGINT as an operator's terminate: blocked in every thread of the process from the
// start, taken by one watcher thread with a bounded wait, which raises reset_flag so that the
// gateway stops through its orderly path (every log flushed, closed and renamed).
#pragma once

#include <atomic>
#include <cstdint>

// Blocks the stop signals in the calling thread; threads created afterwards inherit the mask.
// Call before any thread starts. KI_SUCCESS or KI_ERROR.
int zem_stop_signals_block();

// Argument record of the watcher thread; main owns it.
struct zem_signal_watch_struct {
    std::atomic<int16_t> *reset_flag;
    std::atomic<int> signal_number;  // the stop signal taken; 0 while none
    // Called on the watcher thread as the signal is taken, before reset_flag is raised; null: none.
    void (*on_signal)(void *context, int signal_number);
    void *context;
};

// Watcher routine: KI_TERMINATE after taking a stop signal (reset_flag raised), KI_EXITED once
// reset_flag is seen, KI_ERROR if the wait fails (reset_flag raised). Polls reset_flag every
// 100 ms.
int zem_signal_watch_thread(void *argument);
