// SIGTERM and SIGINT: no handler runs; the signals stay pending until the watcher thread takes
// them with sigtimedwait, so everything it does afterwards is ordinary thread code.
#include "stop_signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include "ki_status.h"

namespace {

constexpr long WATCH_WAIT_NANOSECONDS = 100L * 1000L * 1000L;

void stop_signal_set(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
}

}  // namespace

int zem_stop_signals_block() {
    sigset_t set;
    stop_signal_set(&set);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? KI_SUCCESS : KI_ERROR;
}

int zem_signal_watch_thread(void *argument) {
    auto *watch = static_cast<zem_signal_watch_struct *>(argument);
    sigset_t set;
    stop_signal_set(&set);
    const struct timespec wait = {0, WATCH_WAIT_NANOSECONDS};
    while (watch->reset_flag->load() == 0) {
        const int signo = sigtimedwait(&set, nullptr, &wait);
        if (signo == SIGTERM || signo == SIGINT) {
            watch->signal_number.store(signo);
            if (watch->on_signal != nullptr) watch->on_signal(watch->context, signo);
            watch->reset_flag->store(1);
            return KI_TERMINATE;
        }
        if (signo < 0 && errno != EAGAIN && errno != EINTR) {
            watch->reset_flag->store(1);
            return KI_ERROR;
        }
    }
    return KI_EXITED;
}
