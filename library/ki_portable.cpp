// Portable layer over POSIX: clocks, synchronisation objects, threads, byte order, number texts.
#include "ki_portable.h"

#include <errno.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "logger.h"

namespace {

constexpr long NANOS_PER_SECOND = 1000000000L;
// A finite thread join waits this long whatever time-out is passed.
constexpr int THREAD_JOIN_SECONDS = 50;

// Every deadline, tick and stamp in this file is read from CLOCK_MONOTONIC, which setting the wall
// clock does not move. That is also the clock given to the condition variable in
// ki_sync_info_create and to sem_clockwait. Returns 0 on success, as clock_gettime does.
int monotonic_now(struct timespec *now) { return clock_gettime(CLOCK_MONOTONIC, now); }

// Splits the milliseconds into whole seconds and leftover nanoseconds, then carries any overflow
// of tv_nsec into tv_sec. Example: tv_nsec 900,000,000 plus 1,250 ms gives tv_sec + 1 and tv_nsec
// 1,150,000,000, which the loop turns into tv_sec + 2 and tv_nsec 150,000,000.
void add_milliseconds(struct timespec *t, long milliseconds) {
    t->tv_sec += milliseconds / 1000;
    t->tv_nsec += (milliseconds % 1000) * 1000000L;
    while (t->tv_nsec >= NANOS_PER_SECOND) {
        t->tv_nsec -= NANOS_PER_SECOND;
        t->tv_sec += 1;
    }
}

// Deadline on the monotonic clock, `seconds` from now.
int monotonic_deadline(struct timespec *deadline, int seconds) {
    // Only whole seconds are added, so the nanoseconds of the current reading carry over unchanged
    // into the deadline.
    if (monotonic_now(deadline) != 0) {
        return KI_ERROR;
    }
    deadline->tv_sec += seconds;
    return KI_SUCCESS;
}

// A null object, or one created without the requested part, makes every caller below return
// KI_ERROR before it touches a member that was never initialised.
bool has(const ki_sync_info_struct *object, int kind) { return object != nullptr && (object->flags & kind) != 0; }

// Runs on the new, detached thread. It marks the thread running and records its kernel id, then
// posts started so that ki_thread_create can return. It then runs the routine, stores the exit
// code and posts finished for joiners. The last step sets released, after which the thread no
// longer touches the object.
void *unix_thread_routine(void *argument) {
    auto *thread = static_cast<ki_thread_struct *>(argument);
    // running is set before started is posted, so once ki_thread_create returns the creator sees 1
    // until the routine has returned.
    thread->running.store(1);
    thread->kernel_thread_id.store(static_cast<int>(syscall(SYS_gettid)));
    if (sem_post(&thread->started) != 0) {
        thread->running.store(0);
        thread->released.store(1);
        return reinterpret_cast<void *>(static_cast<intptr_t>(KI_ERROR));
    }
    int result = thread->routine(thread->argument);
    // running is cleared before finished is posted, so a joiner that sees 0 does not wait on a
    // semaphore that may never be posted again.
    thread->running.store(0);
    thread->exit_code.store(result);
    if (sem_post(&thread->finished) != 0) {
        result = KI_ERROR;
    }
    // This must stay the last access to the object. Its release ordering pairs with the acquire
    // load in ki_thread_destroy_at, so the semaphore posts are complete before the object is
    // freed.
    thread->released.store(1, std::memory_order_release);
    // The thread is detached and nobody collects this value. Callers learn the result through
    // exit_code.
    return reinterpret_cast<void *>(static_cast<intptr_t>(result));
}

// Waits on a thread's finished semaphore until the deadline; interruptions restart the wait.
int wait_finished(sem_t *semaphore, const struct timespec *deadline) {
    for (;;) {
        // A null deadline waits without limit. Otherwise the absolute monotonic deadline from
        // monotonic_deadline is used, so a retry after EINTR does not lengthen the total wait.
        int rc = deadline == nullptr ? sem_wait(semaphore) : sem_clockwait(semaphore, CLOCK_MONOTONIC, deadline);
        if (rc == 0) {
            return KI_SUCCESS;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == ETIMEDOUT) {
            return KI_WAIT_TIME_OUT;
        }
        return KI_ERROR;
    }
}

// Gives back what a multiple-object wait has taken so far.
int release_taken(ki_sync_info_struct **objects, const int *kinds, int taken) {
    // Semaphores get one count back and mutexes are released in index order. A failure does not
    // stop the loop, so every held object is still tried, and any failure turns the result into
    // KI_ERROR.
    int result = KI_SUCCESS;
    for (int i = 0; i < taken; ++i) {
        int rc = kinds[i] == KI_SEMAPHORE ? ki_sync_info_release_semaphore(objects[i], 1)
                                          : ki_sync_info_release_mutex(objects[i]);
        if (rc != KI_SUCCESS) {
            result = KI_ERROR;
        }
    }
    return result;
}

}  // namespace

// ---- Clocks and sleeping

uint32_t ki_get_tick_count() {
    // Milliseconds of the monotonic clock truncated to 32 bits, so the count wraps about every
    // 49.7 days. Zero is kept out of the results because zero is the failure value. Example:
    // 4,294,967 s and 296,000,000 ns give 4,294,967,296, which truncates to 0, so the function
    // sleeps one millisecond and reads again.
    struct timespec now;
    for (;;) {
        if (monotonic_now(&now) != 0) {
            return 0;
        }
        uint32_t tick = static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                              static_cast<uint64_t>(now.tv_nsec) / 1000000u);
        if (tick != 0) {
            return tick;
        }
        process_sleep(1000);
    }
}

// The offset is wall-clock time minus monotonic time; adding it to a monotonic reading gives
// wall-clock time. Example: wall 1,000.5 s and monotonic 200.2 s give 800 seconds and 300,000,000
// nanoseconds. For a negative difference, C++ truncating division makes both parts negative.
int get_offset_time(int *seconds, int *nanoseconds) {
    struct timeval wall;
    struct timespec mono;
    if (gettimeofday(&wall, nullptr) != 0 || monotonic_now(&mono) != 0) {
        return KI_ERROR;
    }
    int64_t wall_ns = static_cast<int64_t>(wall.tv_sec) * NANOS_PER_SECOND + static_cast<int64_t>(wall.tv_usec) * 1000;
    int64_t mono_ns = static_cast<int64_t>(mono.tv_sec) * NANOS_PER_SECOND + mono.tv_nsec;
    int64_t diff = wall_ns - mono_ns;
    *seconds = static_cast<int>(diff / NANOS_PER_SECOND);
    *nanoseconds = static_cast<int>(diff % NANOS_PER_SECOND);
    return KI_SUCCESS;
}

// The current monotonic reading plus the offset pair plus milliseconds. With figures from
// get_offset_time the result is on the wall clock.
int get_absolute_time(struct timespec *deadline, int milliseconds, int offset_seconds, int offset_nanoseconds) {
    struct timespec now;
    if (monotonic_now(&now) != 0) {
        return KI_ERROR;
    }
    int64_t nanos = static_cast<int64_t>(now.tv_nsec) + offset_nanoseconds;
    int64_t secs = static_cast<int64_t>(now.tv_sec) + offset_seconds;
    secs += nanos / NANOS_PER_SECOND;
    // C++ % keeps the sign of the dividend, so a negative remainder borrows a second. Example:
    // tv_nsec 100,000,000 with offset −300,000,000 gives −200,000,000. That becomes 800,000,000
    // and one second less.
    nanos %= NANOS_PER_SECOND;
    if (nanos < 0) {
        nanos += NANOS_PER_SECOND;
        secs -= 1;
    }
    deadline->tv_sec = static_cast<time_t>(secs);
    deadline->tv_nsec = static_cast<long>(nanos);
    add_milliseconds(deadline, milliseconds);
    return KI_SUCCESS;
}

int ki_get_micro_timestamp_ref(ki_timestamp_struct *stamp) { return ki_get_micro_timestamp(stamp); }

int ki_get_micro_timestamp(ki_timestamp_struct *stamp) {
    struct timespec now;
    if (monotonic_now(&now) != 0) {
        return KI_ERROR;
    }
    // The stamp is monotonic, not wall-clock, and its seconds are narrowed to 32 bits. Stamps can
    // therefore only be compared with each other.
    stamp->seconds = static_cast<int32_t>(now.tv_sec);
    stamp->nanoseconds = static_cast<int32_t>(now.tv_nsec);
    return KI_SUCCESS;
}

// Microseconds from the first stamp to the second; the result is positive when the second is
// later. Example: (10 s, 500,000 ns) to (11 s, 0 ns) gives 11,000,000 − 10,000,500 = 999,500 µs.
long double ki_calc_micro_timestamp_diff(int32_t s1, int32_t ns1, int32_t s2, int32_t ns2) {
    long double first = static_cast<long double>(s1) * 1000000.0L + static_cast<long double>(ns1) / 1000.0L;
    long double second = static_cast<long double>(s2) * 1000000.0L + static_cast<long double>(ns2) / 1000.0L;
    return second - first;
}

int ki_verify_processor_type_for_micro_logging() { return 0; }

int process_sleep(unsigned long microseconds) {
    struct timespec request;
    // Example: 2,500,000 µs becomes 2 s and 500,000,000 ns.
    request.tv_sec = static_cast<time_t>(microseconds / 1000000UL);
    request.tv_nsec = static_cast<long>((microseconds % 1000000UL) * 1000UL);
    // nanosleep writes the time still left back into request, so a sleep interrupted by a signal
    // resumes with only the remainder. Any other failure ends the sleep, and KI_SUCCESS is still
    // returned.
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
    return KI_SUCCESS;
}

// ---- Sockets: network threads wait in select, so the event functions do nothing here.

int ki_socket_init() { return KI_SUCCESS; }
int ki_socket_cleanup() { return KI_SUCCESS; }

// Reads out up to 64 × 16 KiB of pending input without blocking before closing. On Linux, closing
// a socket with unread received data sends a reset, which can discard data still queued for the
// peer. The loop stops at end of stream, at an error, or when nothing is waiting (EAGAIN).
void ki_socket_close_sending_what_waits(int socket) {
    char unread[16384];
    for (int i = 0; i < 64; ++i) {
        if (recv(socket, unread, sizeof unread, MSG_DONTWAIT) <= 0) break;
    }
    close(socket);
}

namespace {

// A step reads at most this much of what the peer sends; the rest waits for the next step.
constexpr int CLOSE_READS_PER_STEP = 16;
// Acknowledgements wake no poll: every socket still closing is stepped this often.
constexpr int CLOSE_STEP_PERIOD_MS = 5;

// Our end is sent and not yet acknowledged in these states: it counts one in SIOCOUTQ.
bool end_unacknowledged(int state) {
    return state == TCP_FIN_WAIT1 || state == TCP_CLOSING || state == TCP_LAST_ACK;
}

// Returns true when the close is finished: the send queue is empty, or the connection or the query
// has failed. Returns false while bytes are still unacknowledged, reporting their count without
// our end marker. Example: SIOCOUTQ 101 in LAST_ACK reports 100 and keeps waiting. A count of 1 in
// FIN_WAIT1 reports 0 but still returns false until the end marker is acknowledged and the queue
// reads 0.
bool close_check(int socket, ki_close_result_struct *result) {
    int waiting = 0;
    // On a failed query only failed is set; the byte figure stays as the caller left it.
    if (ioctl(socket, SIOCOUTQ, &waiting) != 0) {
        if (result != nullptr) result->failed = true;
        return true;
    }
    if (waiting <= 0) {
        // Assigning the whole struct also clears a failed flag left by an earlier step.
        if (result != nullptr) *result = {0, false};
        return true;
    }
    tcp_info info{};
    socklen_t length = sizeof info;
    // When TCP_INFO cannot be read, the state is unknown, and the raw count, end marker included,
    // is reported.
    const bool known = getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0;
    // Reset after its error was taken, or never connected: the connection is gone.
    if (known && info.tcpi_state == TCP_CLOSE) {
        if (result != nullptr) result->failed = true;
        return true;
    }
    if (known && end_unacknowledged(info.tcpi_state)) --waiting;
    if (result != nullptr) *result = {static_cast<size_t>(waiting), false};
    return false;
}

// ki_socket_close_step; *ended gets whether the peer has ended its side (nothing more to read).
// A failed connection keeps the last figure of *result.
bool close_step(int socket, ki_close_result_struct *result, bool *ended) {
    // Each step discards at most 16 reads of 16 KiB (256 KiB) without blocking, so one busy peer
    // cannot hold up the other sockets of a batch.
    char discard[16384];
    for (int i = 0; i < CLOSE_READS_PER_STEP; ++i) {
        const ssize_t n = recv(socket, discard, sizeof discard, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) {
            *ended = true;
            break;
        }
        // An interrupted read retries but still uses up one of the step's reads.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Any other read error, for example a reset by the peer, ends the close as failed without
        // checking the send queue.
        if (result != nullptr) result->failed = true;
        return true;
    }
    return close_check(socket, result);
}

// Bytes in the send queue. Both a failed query and an empty queue give 0.
size_t unacknowledged_now(int socket) {
    int waiting = 0;
    return ioctl(socket, SIOCOUTQ, &waiting) == 0 && waiting > 0 ? static_cast<size_t>(waiting) : 0;
}

long milliseconds_since(const struct timespec &start) {
    struct timespec now;
    monotonic_now(&now);
    // The nanosecond difference may be negative, and adding it to the seconds still gives the
    // right span. Example: start 1.9 s and now 2.1 s give 1,000 + (−800) = 200 ms. A failed clock
    // read leaves now uninitialised, since its result is not checked.
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

// READING sockets are polled for input. PEER_ENDED sockets would always be readable at end of
// stream, so they are left out of poll and only stepped each period until their data is
// acknowledged. DONE sockets are neither polled nor stepped.
enum close_phase : uint8_t { CLOSE_READING, CLOSE_PEER_ENDED, CLOSE_DONE };

}  // namespace

// SHUT_WR sends our end marker after any queued data but keeps the read side open, so the peer's
// data can still be drained. It must come before any close step, or the end marker never counts in
// SIOCOUTQ.
void ki_socket_close_begin(int socket) { shutdown(socket, SHUT_WR); }

bool ki_socket_close_step(int socket, ki_close_result_struct *result) {
    bool ended = false;
    // Whether the peer has ended is discarded here; only the batch close below needs it.
    return close_step(socket, result, &ended);
}

bool ki_socket_close_check(int socket, ki_close_result_struct *result) { return close_check(socket, result); }

// Shuts every socket and steps each once. It then waits in poll, stepping sockets that become
// readable plus all sockets once per period, until every socket is done or limit_ms has passed.
// Finally it steps any unfinished socket once more and closes every socket, finished or not.
// results, when given, receive each socket's last unacknowledged count and failed flag.
void ki_sockets_close_sending_what_waits(const int *sockets, size_t count, uint32_t limit_ms,
                                         ki_close_result_struct *results) {
    if (count == 0) return;
    struct timespec start;
    monotonic_now(&start);
    // nothrow allocation gives null instead of throwing, and that is tested just below.
    std::unique_ptr<pollfd[]> wait(new (std::nothrow) pollfd[count]);
    std::unique_ptr<close_phase[]> phase(new (std::nothrow) close_phase[count]);
    std::unique_ptr<ki_close_result_struct[]> figure(new (std::nothrow) ki_close_result_struct[count]);
    // Without memory for the wait, each socket is shut, read out once and closed at once.
    const bool waiting = wait != nullptr && phase != nullptr && figure != nullptr;
    // open counts the sockets not yet DONE; the wait loop ends when it reaches zero.
    size_t open = count;
    for (size_t i = 0; i < count; ++i) {
        // Seeded before the shutdown, so a socket whose step fails without a send-queue check
        // keeps this figure instead of a stale one.
        ki_close_result_struct left{unacknowledged_now(sockets[i]), false};
        ki_socket_close_begin(sockets[i]);
        bool ended = false;
        const bool done = close_step(sockets[i], &left, &ended);
        if (results != nullptr) results[i] = left;
        // Without the arrays, the result is the single step's figure, and the socket is closed in
        // the last loop without any waiting.
        if (!waiting) continue;
        figure[i] = left;
        phase[i] = done ? CLOSE_DONE : ended ? CLOSE_PEER_ENDED : CLOSE_READING;
        // A peer that has ended stays readable: it is stepped on the period, not polled.
        wait[i] = {phase[i] == CLOSE_READING ? sockets[i] : -1, POLLIN, 0};
        if (done) --open;
    }
    long last_round = 0;
    while (waiting && open > 0) {
        const long elapsed = milliseconds_since(start);
        // A limit of 0 ends waiting at once, so every socket gets only its first and final steps.
        if (elapsed >= static_cast<long>(limit_ms)) break;
        const long remaining = static_cast<long>(limit_ms) - elapsed;
        const int ready =
            poll(wait.get(), count, static_cast<int>(remaining < CLOSE_STEP_PERIOD_MS ? remaining : CLOSE_STEP_PERIOD_MS));
        const long now = milliseconds_since(start);
        // A round steps every unfinished socket. It runs when poll times out or fails, including
        // on EINTR, or once a period has passed since the last round. Between rounds only sockets
        // with returned events are stepped. Example: input at 2 ms steps only that socket, while
        // at 5 ms all sockets are stepped so acknowledgements, which wake no poll, are seen.
        const bool round = ready <= 0 || now - last_round >= CLOSE_STEP_PERIOD_MS;
        if (round) last_round = now;
        for (size_t i = 0; i < count; ++i) {
            if (phase[i] == CLOSE_DONE || (!round && wait[i].revents == 0)) continue;
            bool ended = false;
            if (close_step(sockets[i], &figure[i], &ended)) {
                phase[i] = CLOSE_DONE;
                wait[i].fd = -1;
                --open;
            } else if (ended) {
                phase[i] = CLOSE_PEER_ENDED;
                wait[i].fd = -1;
            }
        }
    }
    for (size_t i = 0; i < count; ++i) {
        if (waiting) {
            // At the limit: what arrived since the last step is read out, so the close itself
            // does not reset a connection whose peer is still taking.
            bool ended = false;
            if (phase[i] != CLOSE_DONE) close_step(sockets[i], &figure[i], &ended);
            if (results != nullptr) results[i] = figure[i];
        }
        // Every socket is closed here whatever its phase, including when memory for waiting was
        // not available.
        close(sockets[i]);
    }
}

// These network-event calls and the thread suspend and resume calls below have no effect and
// report success, so callers need no platform test.
int ki_sync_info_set_network_event(ki_sync_info_struct *, int, long) { return KI_SUCCESS; }
int ki_sync_info_reset_network_event(ki_sync_info_struct *) { return KI_SUCCESS; }
void ki_sync_info_network_event_select(ki_sync_info_struct *) {}
void ki_sync_info_wait_for_multiple_netwrok_event_objects(ki_sync_info_struct **, int) {}
int ki_thread_suspend(ki_thread_struct *) { return KI_SUCCESS; }
int ki_thread_resume(ki_thread_struct *) { return KI_SUCCESS; }

// ---- Synchronisation objects

ki_sync_info_struct *ki_sync_info_create(int flags, int maximum_count) {
    // calloc gives zeroed memory but constructs no objects, so the two atomics are built in place
    // before use. flags choose which parts are made. Each made_ flag records a finished part, so a
    // later failure undoes exactly those parts in reverse order before freeing.
    auto *object = static_cast<ki_sync_info_struct *>(calloc(1, sizeof(ki_sync_info_struct)));
    if (object == nullptr) {
        return nullptr;
    }
    new (&object->critical_section_owner) std::atomic<pthread_t>(pthread_t{});
    new (&object->critical_section_count) std::atomic<int>(0);
    object->flags = flags;
    object->maximum_count = maximum_count;

    bool made_cs = false, made_sem = false, made_guard = false, made_cond = false;
    bool ok = true;
    if (flags & KI_CRITICAL_SECTION) {
        pthread_mutexattr_t attr;
        ok = pthread_mutexattr_init(&attr) == 0;
        if (ok) {
            // Recursive: the owning thread may enter again, and every enter needs its own leave.
            ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                 pthread_mutex_init(&object->critical_section, &attr) == 0;
            pthread_mutexattr_destroy(&attr);
        }
        made_cs = ok;
    }
    if (ok && (flags & KI_SEMAPHORE)) {
        // Shared only between this process's threads. It starts at zero, so a wait blocks until a
        // release.
        ok = sem_init(&object->semaphore, 0, 0) == 0;
        made_sem = ok;
    }
    if (ok && (flags & KI_MUTEX)) {
        pthread_mutexattr_t attr;
        ok = pthread_mutexattr_init(&attr) == 0;
        if (ok) {
            // The guard only protects mutex_owner and mutex_count. Error-checking makes a
            // wrong-thread unlock fail instead of going undetected.
            ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
                 pthread_mutex_init(&object->guard, &attr) == 0;
            pthread_mutexattr_destroy(&attr);
        }
        made_guard = ok;
        if (ok) {
            pthread_condattr_t cattr;
            ok = pthread_condattr_init(&cattr) == 0;
            if (ok) {
                // Timed waits on the condition use the monotonic clock, matching the deadlines
                // built in this file.
                ok = pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC) == 0 &&
                     pthread_cond_init(&object->condition, &cattr) == 0;
                pthread_condattr_destroy(&cattr);
            }
            made_cond = ok;
        }
    }
    if (!ok) {
        if (made_cond) pthread_cond_destroy(&object->condition);
        if (made_guard) pthread_mutex_destroy(&object->guard);
        if (made_sem) sem_destroy(&object->semaphore);
        if (made_cs) pthread_mutex_destroy(&object->critical_section);
        free(object);
        return nullptr;
    }
    return object;
}

// Destroys only the parts the flags say exist. POSIX leaves destroying a locked mutex, or a
// semaphore or condition with waiters, undefined, so callers must first stop every user of the
// object.
void ki_sync_info_destroy(ki_sync_info_struct *object) {
    if (object == nullptr) {
        return;
    }
    if (object->flags & KI_SEMAPHORE) sem_destroy(&object->semaphore);
    if (object->flags & KI_MUTEX) {
        pthread_cond_destroy(&object->condition);
        pthread_mutex_destroy(&object->guard);
    }
    if (object->flags & KI_CRITICAL_SECTION) pthread_mutex_destroy(&object->critical_section);
    free(object);
}

int ki_sync_info_enter_critical_section(ki_sync_info_struct *object) {
    if (!has(object, KI_CRITICAL_SECTION)) {
        return KI_ERROR;
    }
    if (pthread_mutex_lock(&object->critical_section) != 0) {
        return KI_ERROR;
    }
    // Count and owner are written only while the mutex is held, so only the current holder changes
    // them.
    object->critical_section_count.fetch_add(1, std::memory_order_relaxed);
    object->critical_section_owner.store(pthread_self(), std::memory_order_relaxed);
    return KI_SUCCESS;
}

int ki_sync_info_leave_critical_section(ki_sync_info_struct *object) {
    if (!has(object, KI_CRITICAL_SECTION)) {
        return KI_ERROR;
    }
    // A thread that has not entered, or holds no depth, gets KI_ERROR instead of unlocking a mutex
    // that another thread owns. Example: two enters give count 2; the first leave drops it to 1
    // and the mutex stays held; the second leave releases it.
    if (object->critical_section_count.load(std::memory_order_relaxed) <= 0 ||
        !pthread_equal(object->critical_section_owner.load(std::memory_order_relaxed), pthread_self())) {
        return KI_ERROR;
    }
    object->critical_section_count.fetch_sub(1, std::memory_order_relaxed);
    return pthread_mutex_unlock(&object->critical_section) == 0 ? KI_SUCCESS : KI_ERROR;
}

int ki_sync_info_release_semaphore(ki_sync_info_struct *object, int n) {
    if (!has(object, KI_SEMAPHORE)) {
        return KI_ERROR;
    }
    // n of zero or less posts nothing and succeeds. A failed post stops the loop, and the posts
    // already made remain.
    for (int i = 0; i < n; ++i) {
        if (sem_post(&object->semaphore) != 0) {
            return KI_ERROR;
        }
    }
    return KI_SUCCESS;
}

int ki_sync_info_wait_for_semaphore(ki_sync_info_struct *object, int timeout) {
    if (!has(object, KI_SEMAPHORE)) {
        return KI_ERROR;
    }
    if (timeout == KI_INFINITE_TIME) {
        while (sem_wait(&object->semaphore) != 0) {
            if (errno != EINTR) {
                return KI_ERROR;
            }
        }
        return KI_SUCCESS;
    }
    if (timeout == 0) {
        if (sem_trywait(&object->semaphore) == 0) {
            return KI_SUCCESS;
        }
        // EAGAIN means the count was zero, which is reported as a time-out; any other errno is an
        // error.
        return errno == EAGAIN ? KI_WAIT_TIME_OUT : KI_ERROR;
    }
    // Any other value waits at most one second.
    struct timespec deadline;
    if (monotonic_deadline(&deadline, 1) != KI_SUCCESS) {
        return KI_ERROR;
    }
    for (;;) {
        if (sem_clockwait(&object->semaphore, CLOCK_MONOTONIC, &deadline) == 0) {
            return KI_SUCCESS;
        }
        if (errno == EINTR) {
            continue;
        }
        // EAGAIN is also reported as a time-out rather than an error.
        return (errno == ETIMEDOUT || errno == EAGAIN) ? KI_WAIT_TIME_OUT : KI_ERROR;
    }
}

int ki_sync_info_release_mutex(ki_sync_info_struct *object) {
    if (!has(object, KI_MUTEX)) {
        return KI_ERROR;
    }
    if (pthread_mutex_lock(&object->guard) != 0) {
        return KI_ERROR;
    }
    int result = KI_ERROR;
    // Only the owning thread with a positive count may release. One waiter is signalled only when
    // the count reaches zero. Example: an owner that acquired twice has count 2; its first release
    // leaves 1 and wakes nobody.
    if (object->mutex_count > 0 && pthread_equal(object->mutex_owner, pthread_self())) {
        object->mutex_count -= 1;
        if (object->mutex_count == 0) {
            pthread_cond_signal(&object->condition);
        }
        result = KI_SUCCESS;
    }
    pthread_mutex_unlock(&object->guard);
    return result;
}

int ki_sync_info_wait_for_multiple_objects(ki_sync_info_struct **objects, const int *kinds, int count, int wait_all,
                                           int timeout, int *index) {
    // An unlimited wait is refused, since the loop must share one finite time-out between all the
    // objects.
    if (timeout == KI_INFINITE_TIME) {
        return KI_ERROR;
    }
    if (count == 0) {
        *index = -1;
        return KI_SUCCESS;
    }
    const uint32_t start = ki_get_tick_count();
    int status = KI_SUCCESS;
    int taken = 0;  // wait-all: objects [0, taken) are held by this call
    for (int i = 0; i < count; ++i) {
        // Unsigned subtraction of tick counts stays right across the 32-bit wrap. Example: start
        // 4,294,967,290 and now 4 give 10 ms elapsed, so a 100 ms time-out leaves 90 ms. Once the
        // time is used up, later objects are only tried without waiting.
        int64_t left = static_cast<int64_t>(timeout) - static_cast<int32_t>(ki_get_tick_count() - start);
        int wait_time = left > 0 ? static_cast<int>(left) : 0;
        if (kinds[i] == KI_SEMAPHORE) {
            status = ki_sync_info_wait_for_semaphore(objects[i], wait_time);
        } else if (kinds[i] == KI_MUTEX) {
            status = ki_sync_info_wait_for_mutex(objects[i], wait_time);
        } else {
            status = KI_ERROR;
        }
        // With wait_all, success extends the held prefix [0, taken); a time-out or error gives
        // that prefix back. Without wait_all, the first success returns its index and a time-out
        // moves on to the next object.
        if (status == KI_SUCCESS) {
            if (!wait_all) {
                *index = i;
                return KI_SUCCESS;
            }
            taken = i + 1;
        } else if (status == KI_WAIT_TIME_OUT) {
            if (wait_all) {
                *index = -1;
                return release_taken(objects, kinds, taken) == KI_SUCCESS ? KI_WAIT_TIME_OUT : KI_ERROR;
            }
        } else {
            if (wait_all) {
                release_taken(objects, kinds, taken);
            }
            *index = -1;
            return KI_ERROR;
        }
    }
    *index = -1;
    // Reached after the last object. With wait_all every object is held and status is KI_SUCCESS;
    // without it every object timed out and status is KI_WAIT_TIME_OUT.
    return status;
}

void ki_sync_info_destroy_pipe(ki_pipe_struct *pipe) {
    if (pipe == nullptr) {
        return;
    }
    // Both descriptors are closed before the struct that holds them is freed.
    close(pipe->read_descriptor);
    close(pipe->write_descriptor);
    free(pipe);
}

// ---- Threads

ki_thread_struct *ki_thread_create(ki_thread_routine routine, void *argument, int offset_seconds,
                                   int offset_nanoseconds, logger_object_struct *logger) {
    // Steps in order: zeroed object, atomics, finished semaphore, detached attribute, started
    // semaphore, thread creation, wait for started. Each failure undoes what was made before it.
    auto *thread = static_cast<ki_thread_struct *>(calloc(1, sizeof(ki_thread_struct)));
    if (thread == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "malloc failed for ki_thread object.");
        return nullptr;
    }
    new (&thread->exit_code) std::atomic<int>(0);
    new (&thread->kernel_thread_id) std::atomic<int>(0);
    new (&thread->running) std::atomic<int>(0);
    new (&thread->released) std::atomic<int>(0);
    thread->routine = routine;
    thread->argument = argument;

    if (sem_init(&thread->finished, 0, 0) != 0) {
        int e = errno;
        KI_LOG(logger, SYSTEM_ERROR, "sem_init failed with error : %d, error message %s", e, strerror(e));
        free(thread);
        return nullptr;
    }
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        // Detached, so the thread is never joined with pthread_join. Completion is seen only
        // through the finished semaphore and the running flag.
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }
    if (rc != 0) {
        KI_LOG(logger, SYSTEM_ERROR, "pthread_attr_setdetachstate failed with error : %d, ", rc);
        sem_destroy(&thread->finished);
        free(thread);
        return nullptr;
    }
    if (sem_init(&thread->started, 0, 0) != 0) {
        int e = errno;
        KI_LOG(logger, SYSTEM_ERROR, "sem_init failed with error : %d, error message %s", e, strerror(e));
        pthread_attr_destroy(&attr);
        sem_destroy(&thread->finished);
        free(thread);
        return nullptr;
    }
    thread->clock_offset_seconds = offset_seconds;
    thread->clock_offset_nanoseconds = offset_nanoseconds;

    rc = pthread_create(&thread->thread, &attr, unix_thread_routine, thread);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        KI_LOG(logger, SYSTEM_ERROR, "pthread_create failed with error code : %d", rc);
        sem_destroy(&thread->started);
        sem_destroy(&thread->finished);
        free(thread);
        return nullptr;
    }
    // Waiting for started guarantees running and kernel_thread_id are set before the object
    // reaches the caller.
    while (sem_wait(&thread->started) != 0) {
        if (errno != EINTR) {
            int e = errno;
            // The thread runs on with this object; it cannot be freed safely.
            KI_LOG(logger, SYSTEM_ERROR, "sem_wait failed with error : %d, error message %s", e, strerror(e));
            return nullptr;
        }
    }
    KI_LOG(logger, EVENT, "Thread created with thread id : [%u]",
           static_cast<unsigned>(thread->kernel_thread_id.load()));
    return thread;
}

int ki_thread_join(ki_thread_struct *thread, int timeout, logger_object_struct *logger) {
    if (timeout == KI_INFINITE_TIME) {
        // The wait's own result is ignored, so an unlimited join always reports success. A thread
        // whose routine has already returned is not waited on.
        if (thread->running.load()) {
            wait_finished(&thread->finished, nullptr);
        }
        return KI_SUCCESS;
    }
    // Any finite time-out, including 0, waits up to the fixed number of seconds above. A thread
    // already finished returns at once without taking the single post of finished.
    if (!thread->running.load()) {
        return KI_SUCCESS;
    }
    struct timespec deadline;
    if (monotonic_deadline(&deadline, THREAD_JOIN_SECONDS) != KI_SUCCESS) {
        int e = errno;
        KI_LOG(logger, SYSTEM_ERROR, "clock_gettime failed with error code [%d], error message [%s].", e,
               strerror(e));
        return KI_ERROR;
    }
    int status = wait_finished(&thread->finished, &deadline);
    if (status == KI_ERROR) {
        KI_LOG(logger, SYSTEM_ERROR, "Waiting for thread(s) failed.\n");
    }
    return status;
}

int ki_multiple_thread_join(ki_thread_struct **threads, int count, int wait_all, int timeout, int *index,
                            logger_object_struct *logger) {
    if (timeout == KI_INFINITE_TIME) {
        KI_LOG(logger, SYSTEM_ERROR, "Cannot wait for KI_INFINITE_TIME.");
        return KI_ERROR;
    }
    if (count == 0) {
        *index = -1;
        return KI_SUCCESS;
    }
    const uint32_t start = ki_get_tick_count();
    int status = KI_SUCCESS;
    for (int i = 0; i < count; ++i) {
        // Same shared time-out arithmetic as ki_sync_info_wait_for_multiple_objects, though each
        // finite join limits itself to the fixed join time.
        int64_t left = static_cast<int64_t>(timeout) - static_cast<int32_t>(ki_get_tick_count() - start);
        status = ki_thread_join(threads[i], left > 0 ? static_cast<int>(left) : 0, logger);
        if (status == KI_SUCCESS) {
            if (!wait_all) {
                *index = i;
                return KI_SUCCESS;
            }
        } else if (status == KI_WAIT_TIME_OUT) {
            if (wait_all) {
                *index = -1;
                return KI_WAIT_TIME_OUT;
            }
        } else if (status == KI_ERROR) {
            return KI_ERROR;
        } else {
            KI_LOG(logger, SYSTEM_ERROR, "Waiting on multiple threads failed.");
            return status;
        }
    }
    *index = -1;
    return status;
}

void ki_thread_destroy_at(ki_thread_struct *thread, const char *file, int line) {
    if (thread == nullptr) {
        fprintf(stderr, "ki_thread is already NULL. File [%s], line [%d]", file, line);
        return;
    }
    // running is checked first: a running thread keeps using the object, so nothing is destroyed.
    if (thread->running.load()) {
        // Still running: the thread owns the object until it ends, so it is left allocated.
        return;
    }
    // The routine has returned; wait for the few instructions of its exit path.
    while (!thread->released.load(std::memory_order_acquire)) {
        // Spins only across the gap between the routine returning and released being stored.
        sched_yield();
    }
    sem_destroy(&thread->started);
    sem_destroy(&thread->finished);
    free(thread);
}

// ---- Byte order and numbers

double twiddle_double(double value) {
    // Reverses the eight bytes of the double in place, converting between big- and little-endian
    // order.
    twiddle(&value, sizeof value);
    return value;
}

long long twiddle_long_long(long long value) { return static_cast<long long>(__builtin_bswap64(static_cast<uint64_t>(value))); }

void twiddle(void *buffer, int n) {
    auto *bytes = static_cast<uint8_t *>(buffer);
    // Swaps from both ends toward the middle, so n of 1 or less does nothing. Example: 01 02 03 04
    // becomes 04 03 02 01.
    for (int i = 0, j = n - 1; i < j; ++i, --j) {
        uint8_t t = bytes[i];
        bytes[i] = bytes[j];
        bytes[j] = t;
    }
}

void ki_itoa(int value, char *field, int width) {
    char text[16];
    int n = snprintf(text, sizeof text, "%d", value);
    // Digits go in left-aligned without a terminator, and only when they fit in width; otherwise
    // field is untouched. Example: −42 with width 3 writes '-', '4', '2', while width 2 writes
    // nothing. 16 bytes hold any int's text.
    if (n > 0 && n <= width) {
        memcpy(field, text, static_cast<size_t>(n));
    }
}

void ki_ltoa(long value, char *field, int width) {
    char text[24];
    int n = snprintf(text, sizeof text, "%ld", value);
    // As ki_itoa; 24 bytes hold the text of any 64-bit long.
    if (n > 0 && n <= width) {
        memcpy(field, text, static_cast<size_t>(n));
    }
}

int ki_ecvt(double value, char *buffer, int size, int n) {
    if (size <= n || n < 0) {
        return KI_INCOMPLETE;
    }
    // Writes the "%lf" text (six decimals), cut to n characters plus a terminator. Example:
    // 3.14159265 with n 5 gives "3.141", and n 0 gives an empty string.
    snprintf(buffer, static_cast<size_t>(n) + 1, "%lf", value);
    return KI_SUCCESS;
}

uint16_t ra_generator(uint16_t seed, uint16_t reseed, uint16_t range) {
    if (reseed == 1) {
        // A reseed of 1 seeds rand with the current time plus seed; any other value keeps the
        // current sequence.
        srand(static_cast<unsigned>(time(nullptr)) + seed);
    }
    if (range == 0) {
        return 0;
    }
    // The result lies in 1 to range. Example: rand() 1234 with range 10 gives 4 + 1 = 5.
    return static_cast<uint16_t>((static_cast<uint16_t>(rand()) % range) + 1);
}

// ---- Broken-down time

struct tm *ki_localtime_r(const time_t *time, struct tm *result) {
    // result is zeroed before and after the call, so on failure it never holds a partial
    // breakdown.
    memset(result, 0, sizeof *result);
    if (localtime_r(time, result) == nullptr) {
        memset(result, 0, sizeof *result);
        return nullptr;
    }
    return result;
}

struct tm *ki_gmtime_r(const time_t *time, struct tm *result) {
    memset(result, 0, sizeof *result);
    if (gmtime_r(time, result) == nullptr) {
        memset(result, 0, sizeof *result);
        return nullptr;
    }
    return result;
}

void ki_exchange_time_r(int32_t exchange_seconds, struct tm *result) {
    // Negative seconds are clamped to the exchange epoch.
    if (exchange_seconds < 0) {
        exchange_seconds = 0;
    }
    // Moved by the zone's offset, the exchange's wall clock breaks down as UTC.
    const time_t shifted = KI_EXCHANGE_EPOCH_UNIX_OFFSET + KI_EXCHANGE_UTC_OFFSET_SECONDS + exchange_seconds;
    ki_gmtime_r(&shifted, result);
}
