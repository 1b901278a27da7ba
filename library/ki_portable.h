// Portable layer: threads, synchronisation objects, pipes, clocks, socket options,
// byte-order reversal and number-to-text helpers. No global state, no thread of its own.
// Kept C++14-compatible: gateway modules that include the FIX engine's headers include this.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "exchange_clock.h"
#include "ki_status.h"

struct logger_object_struct;

// Kind flags of a synchronisation object; they combine (3: semaphore + critical section).
constexpr int KI_SEMAPHORE = 1;
constexpr int KI_CRITICAL_SECTION = 2;
constexpr int KI_MUTEX = 4;

// Socket option codes of ki_setsockopt.
constexpr int KI_TCP_NODELAY = 10;
constexpr int KI_NON_BLOCKING = 20;
constexpr int KI_KEEP_ALIVE = 30;
constexpr int KI_REUSE_ADDRESS = 40;
constexpr int KI_LINGER = 50;  // agent build only

// A monotonic time stamp (seconds, nanoseconds).
struct ki_timestamp_struct {
    int32_t seconds;
    int32_t nanoseconds;
};

struct ki_sync_info_struct {
    int flags;
    int maximum_count;  // recorded, never enforced

    sem_t semaphore;

    pthread_mutex_t critical_section;
    std::atomic<pthread_t> critical_section_owner;
    std::atomic<int> critical_section_count;

    // Mutex kind: ownership kept under the guard, waiters sleep on the condition.
    pthread_mutex_t guard;
    pthread_cond_t condition;
    pthread_t mutex_owner;
    int mutex_count;

    // Wall clock minus monotonic clock; written once by the owner after creation.
    int clock_offset_seconds;
    int clock_offset_nanoseconds;
};

typedef int (*ki_thread_routine)(void *argument);

struct ki_thread_struct {
    ki_thread_routine routine;
    void *argument;
    std::atomic<int> exit_code;
    std::atomic<int> kernel_thread_id;
    pthread_t thread;
    sem_t finished;
    std::atomic<int> running;
    sem_t started;
    int clock_offset_seconds;
    int clock_offset_nanoseconds;
    // Set as the thread's very last touch of this object, so destroy never races the exit path.
    std::atomic<int> released;
};

struct ki_pipe_struct {
    int read_descriptor;
    int write_descriptor;
};

// ---- Clocks and sleeping

// Milliseconds of the monotonic clock in 32 bits; never 0 while the clock works.
uint32_t ki_get_tick_count();
int get_offset_time(int *seconds, int *nanoseconds);
int get_absolute_time(struct timespec *deadline, int milliseconds, int offset_seconds,
                      int offset_nanoseconds);
int ki_get_micro_timestamp_ref(ki_timestamp_struct *stamp);
int ki_get_micro_timestamp(ki_timestamp_struct *stamp);
long double ki_calc_micro_timestamp_diff(int32_t s1, int32_t ns1, int32_t s2, int32_t ns2);
int ki_verify_processor_type_for_micro_logging();
int process_sleep(unsigned long microseconds);

// ---- Sockets

int ki_setsockopt(int socket, int code);
int ki_socket_init();
int ki_socket_cleanup();
// Closes a connection so that what its system still holds to send goes out: what the peer sent
// and was not read is read out first, since closing with bytes unread resets the connection and
// throws away what waits to be sent. Up to 1 MiB is read out; a peer that sends more is reset.
void ki_socket_close_sending_what_waits(int socket);

// Closing in order. A close with bytes from the peer unread, or bytes that arrive after it, resets
// the connection and throws away what the system still holds to send. Here the sending side is
// shut first (the system sends what waits, then the end), what the peer sends is read and
// discarded, and the socket is closed once the peer has acknowledged everything, the connection
// has failed, or the time is up.
// What a close left: the bytes the peer had not acknowledged (0: it took everything), and whether
// the connection failed (a reset: those bytes are lost). Otherwise they are left to the system,
// which still delivers them to a peer that only reads; one that sends after the close gets a reset,
// which throws them away.
struct ki_close_result_struct {
    size_t untaken;
    bool failed;
};
// Begins the close of socket: its sending side is shut.
void ki_socket_close_begin(int socket);
// Reads and discards what the peer sent, then ki_socket_close_check.
bool ki_socket_close_step(int socket, ki_close_result_struct *result);
// True once the socket can be closed: everything sent was acknowledged, or the connection failed.
// *result (when given) gets what the peer has not acknowledged yet, or had not when the connection
// failed. Reads nothing: for a caller that reads what the peer sends itself.
bool ki_socket_close_check(int socket, ki_close_result_struct *result);
// The whole close of count sockets in one wait of at most limit_ms: each is begun, stepped as the
// peers send and take, and closed once done or at the limit. results[i] (when given) gets how
// socket i's close ended.
void ki_sockets_close_sending_what_waits(const int *sockets, size_t count, uint32_t limit_ms,
                                         ki_close_result_struct *results);
int ki_sync_info_set_network_event(ki_sync_info_struct *object, int socket, long events);
int ki_sync_info_reset_network_event(ki_sync_info_struct *object);
void ki_sync_info_network_event_select(ki_sync_info_struct *object);
void ki_sync_info_wait_for_multiple_netwrok_event_objects(ki_sync_info_struct **objects, int count);
int ki_thread_suspend(ki_thread_struct *thread);
int ki_thread_resume(ki_thread_struct *thread);

// ---- Synchronisation objects

ki_sync_info_struct *ki_sync_info_create(int flags, int maximum_count);
void ki_sync_info_destroy(ki_sync_info_struct *object);
int ki_sync_info_enter_critical_section(ki_sync_info_struct *object);
int ki_sync_info_leave_critical_section(ki_sync_info_struct *object);
// Posts n times; on failure errno holds the operating system's reason.
int ki_sync_info_release_semaphore(ki_sync_info_struct *object, int n);
// -1 waits without limit, 0 only tries, any other value waits at most one second.
int ki_sync_info_wait_for_semaphore(ki_sync_info_struct *object, int timeout);
int ki_sync_info_wait_for_mutex(ki_sync_info_struct *object, int timeout);
int ki_sync_info_release_mutex(ki_sync_info_struct *object);
// kinds[i] is KI_SEMAPHORE or KI_MUTEX; wait_all 1 = all, 0 = any.
int ki_sync_info_wait_for_multiple_objects(ki_sync_info_struct **objects, const int *kinds, int count,
                                           int wait_all, int timeout, int *index);

// Read end always non-blocking; mode 3 makes the write end non-blocking too (gateway build;
// the agent build ignores the mode and leaves the write end blocking).
ki_pipe_struct *ki_sync_info_create_pipe(int mode = 0);
void ki_sync_info_destroy_pipe(ki_pipe_struct *pipe);

// ---- Threads

ki_thread_struct *ki_thread_create(ki_thread_routine routine, void *argument, int offset_seconds,
                                   int offset_nanoseconds, logger_object_struct *logger);
int ki_thread_join(ki_thread_struct *thread, int timeout, logger_object_struct *logger);
int ki_multiple_thread_join(ki_thread_struct **threads, int count, int wait_all, int timeout, int *index,
                            logger_object_struct *logger);
void ki_thread_destroy_at(ki_thread_struct *thread, const char *file, int line);
#define ki_thread_destroy(thread, ...) ki_thread_destroy_at((thread), __FILE__, __LINE__)

// ---- Byte order and numbers

double twiddle_double(double value);
long long twiddle_long_long(long long value);
void twiddle(void *buffer, int n);
void ki_itoa(int value, char *field, int width);
void ki_ltoa(long value, char *field, int width);
int ki_ecvt(double value, char *buffer, int size, int n);
uint16_t ra_generator(uint16_t seed, uint16_t reseed, uint16_t range);

// ---- Broken-down time: on failure the record is zeroed and null returned.
struct tm *ki_localtime_r(const time_t *time, struct tm *result);
struct tm *ki_gmtime_r(const time_t *time, struct tm *result);

// ---- Exchange time: seconds since 1980-01-01 00:00 on the exchange's clock (exchange_clock.h),
// whatever the machine's zone.
// Calendar fields of exchange seconds on the exchange's clock (tm_isdst 0), to 2048-01-19 03:14:07;
// a negative count is taken as 0. Reentrant; reads no zone setting.
void ki_exchange_time_r(int32_t exchange_seconds, struct tm *result);
