// The parts of the portable layer that differ between the gateway's build and the agent's
// build (KI_AGENT_VARIANT=1): the linger option, the pipe's write mode, the finite mutex wait.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "ki_portable.h"
#include "ki_variant.h"

#ifndef KI_AGENT_VARIANT
#error "KI_AGENT_VARIANT must be defined to 0 (gateway) or 1 (agent)"
#endif

// Fixed at compile time from KI_AGENT_VARIANT, so one build carries only one variant's values.
const int ki_agent_variant = KI_AGENT_VARIANT;
const int ki_config_line_length = KI_AGENT_VARIANT ? 1023 : 511;

namespace {

// Reads the current status flags and adds O_NONBLOCK, so flags already set, such as O_APPEND,
// stay. Gives -1 when the read fails, otherwise what the setting call returns (0 on success).
int set_nonblocking(int descriptor) {
    int flags = fcntl(descriptor, F_GETFL, 0);
    if (flags < 0) {
        return -1;
    }
    return fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
}

int enable_option(int socket, int level, int name) {
    int on = 1;
    return setsockopt(socket, level, name, &on, sizeof on);
}

}  // namespace

// Each known code turns on one system option and gives 0 or -1. An unknown code falls to the
// default and gives 0 without touching the socket. So does KI_LINGER in the gateway build, where
// its case is not compiled.
int ki_setsockopt(int socket, int code) {
    switch (code) {
        case KI_TCP_NODELAY:
            return enable_option(socket, IPPROTO_TCP, TCP_NODELAY) == 0 ? 0 : -1;
        case KI_NON_BLOCKING:
            return set_nonblocking(socket) == 0 ? 0 : -1;
        case KI_KEEP_ALIVE:
            return enable_option(socket, SOL_SOCKET, SO_KEEPALIVE) == 0 ? 0 : -1;
        case KI_REUSE_ADDRESS:
            return enable_option(socket, SOL_SOCKET, SO_REUSEADDR) == 0 ? 0 : -1;
#if KI_AGENT_VARIANT
        case KI_LINGER: {
            struct linger value;
            value.l_onoff = 1;
            // With linger on and 5 seconds, a close of a blocking socket waits up to 5 seconds for
            // unsent data to go out.
            value.l_linger = 5;
            return setsockopt(socket, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0 ? 0 : -1;
        }
#endif
        default:
            return 0;
    }
}

ki_pipe_struct *ki_sync_info_create_pipe(int mode) {
    int descriptors[2];
    if (pipe(descriptors) != 0) {
        return nullptr;
    }
    // descriptors[0] is the read end and descriptors[1] the write end. On any failure both ends
    // are closed and null is returned, so no caller gets a half-set pipe.
    bool ok = set_nonblocking(descriptors[0]) == 0;
    if (ok && !KI_AGENT_VARIANT && mode == 3) {
        ok = set_nonblocking(descriptors[1]) == 0;
    }
    auto *result = ok ? static_cast<ki_pipe_struct *>(malloc(sizeof(ki_pipe_struct))) : nullptr;
    if (result == nullptr) {
        close(descriptors[0]);
        close(descriptors[1]);
        return nullptr;
    }
    result->read_descriptor = descriptors[0];
    result->write_descriptor = descriptors[1];
    return result;
}

int ki_sync_info_wait_for_mutex(ki_sync_info_struct *object, int timeout) {
    if (object == nullptr || (object->flags & KI_MUTEX) == 0) {
        return KI_ERROR;
    }
    struct timespec deadline;
    // The deadline is taken once before waiting, so wake-ups that find the mutex still held do not
    // lengthen the wait. For example, a gateway timeout of 250 gives now plus 250 ms. A negative
    // finite timeout becomes 0, so a held mutex times out at once.
    if (timeout != KI_INFINITE_TIME) {
        // The agent's finite wait lasts one second, like a semaphore wait.
        int milliseconds = KI_AGENT_VARIANT ? 1000 : timeout;
        if (milliseconds < 0) {
            milliseconds = 0;
        }
        if (get_absolute_time(&deadline, milliseconds, 0, 0) != KI_SUCCESS) {
            return KI_ERROR;
        }
    }
    if (pthread_mutex_lock(&object->guard) != 0) {
        return KI_ERROR;
    }
    int result = KI_SUCCESS;
    const pthread_t self = pthread_self();
    // Ownership is recursive: the owning thread passes straight through and its count grows. Any
    // other thread sleeps until the count is 0, checking again after every wake-up, since a
    // wake-up does not mean the mutex is free.
    while (object->mutex_count > 0 && !pthread_equal(object->mutex_owner, self)) {
        int rc = timeout == KI_INFINITE_TIME ? pthread_cond_wait(&object->condition, &object->guard)
                                             : pthread_cond_timedwait(&object->condition, &object->guard, &deadline);
        if (rc == ETIMEDOUT) {
            result = KI_WAIT_TIME_OUT;
            break;
        }
        if (rc != 0) {
            result = KI_ERROR;
            break;
        }
    }
    // On time-out or error, owner and count stay as they were.
    if (result == KI_SUCCESS) {
        object->mutex_owner = self;
        object->mutex_count += 1;
    }
    pthread_mutex_unlock(&object->guard);
    return result;
}
