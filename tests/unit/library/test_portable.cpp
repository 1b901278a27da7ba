// Portable layer: semaphores, critical sections, multiple-object waits, threads, clocks, numbers,
// sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "ki_portable.h"
#include "loopback_listener.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Whole milliseconds on the steady clock since start; duration_cast truncates any fraction.
long elapsed_ms(clock_type::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

// Lets unique_ptr free a sync object through ki_sync_info_destroy.
struct sync_deleter {
    void operator()(ki_sync_info_struct *s) const { ki_sync_info_destroy(s); }
};
using sync_ptr = std::unique_ptr<ki_sync_info_struct, sync_deleter>;

// flags select the object kind, or a combination of kinds. A creation failure yields an empty
// pointer.
sync_ptr make_sync(int flags) { return sync_ptr(ki_sync_info_create(flags, 1)); }

TEST(Semaphore, TimeoutRules) {
    auto sem = make_sync(KI_SEMAPHORE);
    ASSERT_NE(sem, nullptr);

    auto start = clock_type::now();
    EXPECT_EQ(ki_sync_info_wait_for_semaphore(sem.get(), 0), KI_WAIT_TIME_OUT);
    EXPECT_LT(elapsed_ms(start), 900);  // a try, not the one-second wait below

    // Any positive time-out waits one second, whatever its value.
    start = clock_type::now();
    EXPECT_EQ(ki_sync_info_wait_for_semaphore(sem.get(), 100), KI_WAIT_TIME_OUT);
    long waited = elapsed_ms(start);
    // The 950 ms lower bound allows for clock granularity around the one-second wait. The 3000 ms
    // upper bound tolerates a loaded machine.
    EXPECT_GE(waited, 950);
    EXPECT_LT(waited, 3000);

    // Infinite waits until posted.
    std::thread poster([&] {
        // The 50 ms delay makes it likely that the infinite wait is already blocked when the post
        // arrives, so the wake-up is what gets tested.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ki_sync_info_release_semaphore(sem.get(), 1);
    });
    EXPECT_EQ(ki_sync_info_wait_for_semaphore(sem.get(), KI_INFINITE_TIME), KI_SUCCESS);
    // The thread must be joined before sem goes out of scope, because the lambda holds a reference
    // to it.
    poster.join();
}

TEST(Semaphore, CountsPosts) {
    auto sem = make_sync(KI_SEMAPHORE);
    // A release adds its count: 3 adds three takes and 0 succeeds but adds none. This is shown by
    // exactly three zero-time takes succeeding and the fourth timing out.
    EXPECT_EQ(ki_sync_info_release_semaphore(sem.get(), 3), KI_SUCCESS);
    EXPECT_EQ(ki_sync_info_release_semaphore(sem.get(), 0), KI_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ki_sync_info_wait_for_semaphore(sem.get(), 0), KI_SUCCESS);
    }
    EXPECT_EQ(ki_sync_info_wait_for_semaphore(sem.get(), 0), KI_WAIT_TIME_OUT);
}

TEST(SyncObject, KindsAreChecked) {
    auto cs = make_sync(KI_CRITICAL_SECTION);
    auto sem = make_sync(KI_SEMAPHORE);
    // Each call checks the object's kind and returns KI_ERROR without acting when the kind is
    // wrong. For example, a critical section cannot be released as a semaphore, and a semaphore
    // cannot be waited on as a mutex.
    EXPECT_EQ(ki_sync_info_release_semaphore(cs.get(), 1), KI_ERROR);
    EXPECT_EQ(ki_sync_info_wait_for_semaphore(cs.get(), 0), KI_ERROR);
    EXPECT_EQ(ki_sync_info_enter_critical_section(sem.get()), KI_ERROR);
    EXPECT_EQ(ki_sync_info_leave_critical_section(sem.get()), KI_ERROR);
    EXPECT_EQ(ki_sync_info_wait_for_mutex(sem.get(), 0), KI_ERROR);
    EXPECT_EQ(ki_sync_info_release_mutex(cs.get()), KI_ERROR);
}

TEST(CriticalSection, RecursiveAndOwnerChecked) {
    // Kinds combine as flags: an object created as semaphore plus critical section is accepted by
    // the critical-section calls.
    auto cs = make_sync(KI_SEMAPHORE | KI_CRITICAL_SECTION);
    EXPECT_EQ(ki_sync_info_leave_critical_section(cs.get()), KI_ERROR);  // never entered
    ASSERT_EQ(ki_sync_info_enter_critical_section(cs.get()), KI_SUCCESS);
    // The owner enters a second time without blocking, so two leaves are needed before anyone else
    // can enter.
    ASSERT_EQ(ki_sync_info_enter_critical_section(cs.get()), KI_SUCCESS);

    // Another thread may neither leave it nor get in while it is held.
    std::atomic<int> other_leave{-1};
    std::atomic<bool> other_entered{false};
    std::thread other([&] {
        other_leave = ki_sync_info_leave_critical_section(cs.get());
        // This enter blocks until the main thread has left both times. Only then is other_entered
        // set.
        ki_sync_info_enter_critical_section(cs.get());
        other_entered = true;
        ki_sync_info_leave_critical_section(cs.get());
    });
    // The other thread may be slow to start on a busy machine: wait for its refused leave.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 5 ms, for at most 30 s, until the other thread has recorded its refused leave.
    while (other_leave.load() == -1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(other_leave.load(), KI_ERROR);
    // Gives the other thread 50 ms to reach its enter and block there before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(other_entered.load());

    EXPECT_EQ(ki_sync_info_leave_critical_section(cs.get()), KI_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(other_entered.load());  // still held once
    EXPECT_EQ(ki_sync_info_leave_critical_section(cs.get()), KI_SUCCESS);
    // The thread is joined before reading other_entered, so its final store is visible.
    other.join();
    EXPECT_TRUE(other_entered.load());
}

TEST(Mutex, OwnershipAndTimeout) {
    auto mutex = make_sync(KI_MUTEX);
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(ki_sync_info_wait_for_mutex(mutex.get(), 0), KI_SUCCESS);
    // The owning thread may take the mutex again at zero wait. Each take needs its own release.
    ASSERT_EQ(ki_sync_info_wait_for_mutex(mutex.get(), 0), KI_SUCCESS);  // recursive
    std::atomic<int> other_wait{-1}, other_release{-1};
    // The thread is joined at once, so both results are stored before they are read. A non-owner
    // cannot release the mutex, and its 50 ms wait times out while the mutex is held.
    std::thread([&] {
        other_release = ki_sync_info_release_mutex(mutex.get());
        other_wait = ki_sync_info_wait_for_mutex(mutex.get(), 50);
    }).join();
    EXPECT_EQ(other_release.load(), KI_ERROR);
    EXPECT_EQ(other_wait.load(), KI_WAIT_TIME_OUT);
    EXPECT_EQ(ki_sync_info_release_mutex(mutex.get()), KI_SUCCESS);
    EXPECT_EQ(ki_sync_info_release_mutex(mutex.get()), KI_SUCCESS);
    // After two takes and two releases the mutex is free, so a third release by this thread is
    // refused.
    EXPECT_EQ(ki_sync_info_release_mutex(mutex.get()), KI_ERROR);
    std::thread([&] {
        // Once released, another thread gets the mutex at zero wait.
        other_wait = ki_sync_info_wait_for_mutex(mutex.get(), 0);
        ki_sync_info_release_mutex(mutex.get());
    }).join();
    EXPECT_EQ(other_wait.load(), KI_SUCCESS);
}

TEST(WaitMultiple, AnyAllAndRefusals) {
    auto a = make_sync(KI_SEMAPHORE), b = make_sync(KI_SEMAPHORE), c = make_sync(KI_SEMAPHORE);
    ki_sync_info_struct *objects[] = {a.get(), b.get(), c.get()};
    const int kinds[] = {KI_SEMAPHORE, KI_SEMAPHORE, KI_SEMAPHORE};
    int index = 99;

    // The arguments are objects, kinds, count, a wait-all flag, a time-out and an index
    // out-parameter. Wait-any with an infinite time-out over 3 objects is refused, and index keeps
    // its 99.
    EXPECT_EQ(ki_sync_info_wait_for_multiple_objects(objects, kinds, 3, 0, KI_INFINITE_TIME, &index), KI_ERROR);
    EXPECT_EQ(index, 99);
    // A count of zero succeeds at once and sets index to -1.
    EXPECT_EQ(ki_sync_info_wait_for_multiple_objects(objects, kinds, 0, 0, 0, &index), KI_SUCCESS);
    EXPECT_EQ(index, -1);

    // Wait-any names the first object that can be taken.
    ki_sync_info_release_semaphore(c.get(), 1);
    EXPECT_EQ(ki_sync_info_wait_for_multiple_objects(objects, kinds, 3, 0, 0, &index), KI_SUCCESS);
    EXPECT_EQ(index, 2);
    // c's single count was taken by the previous call, so nothing is left and index is reset to
    // -1.
    EXPECT_EQ(ki_sync_info_wait_for_multiple_objects(objects, kinds, 3, 0, 0, &index), KI_WAIT_TIME_OUT);
    EXPECT_EQ(index, -1);

    // Wait-all over two semaphores with only the first posted gives the first its count back.
    ki_sync_info_release_semaphore(a.get(), 1);
    // With wait-all set, a is posted but b is not. The call times out, and a's taken count is
    // given back, which the zero-time take below proves.
    EXPECT_EQ(ki_sync_info_wait_for_multiple_objects(objects, kinds, 2, 1, 0, &index), KI_WAIT_TIME_OUT);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(ki_sync_info_wait_for_semaphore(a.get(), 0), KI_SUCCESS);

    ki_sync_info_release_semaphore(a.get(), 1);
    ki_sync_info_release_semaphore(b.get(), 1);
    EXPECT_EQ(ki_sync_info_wait_for_multiple_objects(objects, kinds, 2, 1, 0, &index), KI_SUCCESS);
    // A successful wait-all takes from every object, so a has no count left afterwards.
    EXPECT_EQ(ki_sync_info_wait_for_semaphore(a.get(), 0), KI_WAIT_TIME_OUT);

    const int bad_kinds[] = {KI_CRITICAL_SECTION};
    // A kind that does not match the object is refused.
    EXPECT_EQ(ki_sync_info_wait_for_multiple_objects(objects, bad_kinds, 1, 0, 0, &index), KI_ERROR);
}

TEST(WaitMultiple, PositiveTimeoutSpentOnFirstOnly) {
    auto a = make_sync(KI_SEMAPHORE), b = make_sync(KI_SEMAPHORE);
    ki_sync_info_struct *objects[] = {a.get(), b.get()};
    const int kinds[] = {KI_SEMAPHORE, KI_SEMAPHORE};
    // Only b is posted. With a positive time-out the call waits its one second on a before it
    // tries b, so it returns index 1 after about a second.
    ki_sync_info_release_semaphore(b.get(), 1);
    int index = 99;
    auto start = clock_type::now();
    EXPECT_EQ(ki_sync_info_wait_for_multiple_objects(objects, kinds, 2, 0, 100, &index), KI_SUCCESS);
    EXPECT_EQ(index, 1);
    long waited = elapsed_ms(start);
    EXPECT_GE(waited, 950);  // the first semaphore took its second
    EXPECT_LT(waited, 3000);
}

// Thread body that returns the int it points to. The int must outlive the thread, which the join
// in the test ensures.
int return_value(void *argument) { return *static_cast<int *>(argument); }

// Sleeps in 1 ms steps until the flag is set, then returns 7. This lets a test control when the
// thread ends.
int wait_for_flag(void *argument) {
    auto *flag = static_cast<std::atomic<bool> *>(argument);
    while (!flag->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 7;
}

TEST(Thread, CreateJoinAndExitCode) {
    int value = 42;
    ki_thread_struct *thread = ki_thread_create(return_value, &value, 0, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // ki_thread_create returns with the kernel thread id already set. After the join, exit_code
    // holds the body's return value and running is 0.
    EXPECT_GT(thread->kernel_thread_id.load(), 0);
    EXPECT_EQ(ki_thread_join(thread, KI_INFINITE_TIME, nullptr), KI_SUCCESS);
    EXPECT_EQ(thread->exit_code.load(), 42);
    EXPECT_EQ(thread->running.load(), 0);
    // A second join of an ended thread returns at once.
    auto start = clock_type::now();
    // 15000 ms is a time-out that must not be spent: the second join returns at once.
    EXPECT_EQ(ki_thread_join(thread, 15000, nullptr), KI_SUCCESS);
    EXPECT_LT(elapsed_ms(start), 5000);  // not the 15 s time-out
    ki_thread_destroy(thread);
}

TEST(Thread, MultipleJoinAnyFindsEndedThread) {
    std::atomic<bool> release_first{false};
    int value = 3;
    ki_thread_struct *threads[2];
    threads[0] = ki_thread_create(wait_for_flag, &release_first, 0, 0, nullptr);
    threads[1] = ki_thread_create(return_value, &value, 0, 0, nullptr);
    ASSERT_NE(threads[0], nullptr);
    ASSERT_NE(threads[1], nullptr);
    // threads[1] is joined before the multiple join, so only threads[0] is still running when the
    // wait-any starts.
    ki_thread_join(threads[1], KI_INFINITE_TIME, nullptr);

    // The first thread ends while its join waits: wait-any names it.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release_first = true;
    });
    int index = 99;
    // The third argument 0 selects wait-any. The 600000 ms ceiling is far beyond the 100 ms
    // release, and index 0 names the thread released during the wait.
    EXPECT_EQ(ki_multiple_thread_join(threads, 2, 0, 600000, &index, nullptr), KI_SUCCESS);
    EXPECT_EQ(index, 0);
    releaser.join();

    // Wait-all over two ended threads succeeds with index -1. Wait-any with an infinite time-out
    // is refused, as for semaphores, and a count of zero succeeds with index -1.
    EXPECT_EQ(ki_multiple_thread_join(threads, 2, 1, 15000, &index, nullptr), KI_SUCCESS);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(ki_multiple_thread_join(threads, 2, 0, KI_INFINITE_TIME, &index, nullptr), KI_ERROR);
    EXPECT_EQ(ki_multiple_thread_join(threads, 0, 0, 100, &index, nullptr), KI_SUCCESS);
    EXPECT_EQ(index, -1);
    ki_thread_destroy(threads[0]);
    ki_thread_destroy(threads[1]);
}

TEST(Thread, DestroyNullReportsOnStderr) {
    testing::internal::CaptureStderr();
    // Destroying a null thread returns without crashing and reports the problem on stderr. The
    // test matches only the start of that message.
    ki_thread_destroy(nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ki_thread is already NULL. File ["), std::string::npos);
}

TEST(Clock, TickNeverZeroAndMonotonic) {
    uint32_t previous = ki_get_tick_count();
    for (int i = 0; i < 1000; ++i) {
        uint32_t tick = ki_get_tick_count();
        EXPECT_NE(tick, 0u);
        // The difference is taken unsigned and read as int32_t, so a wrap of the 32-bit counter
        // still counts as forward. For example, previous 0xFFFFFFF0 and tick 0x10 give 0x20, which
        // is 32.
        EXPECT_GE(static_cast<int32_t>(tick - previous), 0);
        previous = tick;
    }
}

TEST(Clock, OffsetAndTimestamps) {
    int seconds = 0, nanoseconds = 0;
    // The offset is wall-clock seconds minus monotonic seconds, checked to within 2 s of the same
    // difference taken here. Its nanosecond part stays below one second in magnitude.
    ASSERT_EQ(get_offset_time(&seconds, &nanoseconds), KI_SUCCESS);
    struct timespec wall, mono;
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(wall.tv_sec - mono.tv_sec), 2.0);
    EXPECT_LT(std::abs(nanoseconds), 1000000000);

    // Gives microseconds from the first (s, ns) pair to the second, keeping fractions.
    // (3-1)·1,000,000 + 250 − 500,000 = 1,500,250. A later-to-earlier pair is negative, and 1500
    // ns adds 1.5 µs.
    EXPECT_DOUBLE_EQ(static_cast<double>(ki_calc_micro_timestamp_diff(1, 500000000, 3, 250000)), 1500250.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(ki_calc_micro_timestamp_diff(3, 0, 1, 0)), -2000000.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(ki_calc_micro_timestamp_diff(0, 0, 2, 1500)), 2000001.5);

    struct timespec deadline;
    // Even with a nanosecond argument of 999999999, the resulting tv_nsec stays within [0, 1e9).
    ASSERT_EQ(get_absolute_time(&deadline, 1500, 0, 999999999), KI_SUCCESS);
    EXPECT_LT(deadline.tv_nsec, 1000000000L);
    EXPECT_GE(deadline.tv_nsec, 0L);
}

// The exchange calendar against the C library's, century years included, though the host's
// seconds reach only from 1980 to 2048.
TEST(Clock, ExchangeCalendarAgreesWithTheCLibrary) {
    // The years include pre-1970 years, century years that are not leap (2100) and that are (2000,
    // 2400), and the 2038 and 2048 edges.
    for (int year : {1901, 1969, 1970, 1971, 1980, 1999, 2000, 2001, 2038, 2048, 2100, 2101, 2400}) {
        for (int month = 1; month <= 12; ++month) {
            struct tm first = {};
            first.tm_year = year - 1900;
            first.tm_mon = month - 1;
            first.tm_mday = 1;
            struct tm next = first;
            // tm_mon 12 is normalised by timegm to January of the next year, so December's length
            // comes out right too.
            ++next.tm_mon;
            const time_t start = timegm(&first);
            // A month's day count is the gap between the first of the month and the first of the
            // next month, in whole days.
            EXPECT_EQ(ki_days_in_month(year, month), (timegm(&next) - start) / KI_SECONDS_PER_DAY)
                << year << "-" << month;
            if (month == 1) {
                // ki_days_before_year(year) counts days from 1970-01-01, since it must equal
                // timegm of 1 January. It is negative for 1901 and 1969.
                EXPECT_EQ(ki_days_before_year(year) * KI_SECONDS_PER_DAY, start) << year;
            }
        }
    }
    struct tm epoch = {};
    // tm_mon stays 0, so this is 1980-01-01 at midnight UTC.
    epoch.tm_year = 80;
    epoch.tm_mday = 1;
    EXPECT_EQ(KI_EXCHANGE_EPOCH_UNIX_OFFSET, timegm(&epoch) - KI_EXCHANGE_UTC_OFFSET_SECONDS);
    struct tm last;
    ki_exchange_time_r(KI_EXCHANGE_LAST_SECOND, &last);
    // The last representable second must fall on KI_EXCHANGE_LAST_DATE, packed as year·10000 +
    // month·100 + day, so 2001-02-03 would pack to 20010203. Its time of day is checked as seconds
    // since midnight.
    EXPECT_EQ((last.tm_year + 1900) * 10000 + (last.tm_mon + 1) * 100 + last.tm_mday, KI_EXCHANGE_LAST_DATE);
    EXPECT_EQ(last.tm_hour * 3600 + last.tm_min * 60 + last.tm_sec, 3 * 3600 + 14 * 60 + 7);
}

TEST(Numbers, ItoaEcvtTwiddle) {
    char field[8];
    memset(field, 'x', sizeof field);
    // The digits are written without a terminator, and a number too long for the field leaves the
    // field untouched. 123456 does not fit in 4 characters, while 7 writes a single character and
    // -12 fills all 3 with its sign.
    ki_itoa(123456, field, 4);
    EXPECT_EQ(std::string(field, 8), "xxxxxxxx");
    ki_itoa(7, field, 2);
    EXPECT_EQ(std::string(field, 8), "7xxxxxxx");
    ki_itoa(-12, field, 3);
    EXPECT_EQ(std::string(field, 3), "-12");
    ki_ltoa(1234567890123L, field, 8);
    EXPECT_EQ(std::string(field, 3), "-12");  // too long: untouched

    char text[1024];
    // With room for 16 characters, 1234.5 comes out with six decimals. A request for 8 characters
    // cuts 123456789012.125 to its first 8 digits.
    EXPECT_EQ(ki_ecvt(1234.5, text, 1024, 16), KI_SUCCESS);
    EXPECT_STREQ(text, "1234.500000");
    EXPECT_EQ(ki_ecvt(123456789012.125, text, 1024, 8), KI_SUCCESS);
    EXPECT_STREQ(text, "12345678");
    // The same 16-character request in a buffer of only 16 bytes is reported as incomplete rather
    // than as success.
    EXPECT_EQ(ki_ecvt(1.0, text, 16, 16), KI_INCOMPLETE);

    uint8_t bytes[] = {1, 2, 3};
    // twiddle reverses bytes in place. twiddle_double and twiddle_long_long reverse a value's
    // bytes, so applying them twice gives back the original.
    twiddle(bytes, 3);
    EXPECT_EQ(bytes[0], 3);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[2], 1);
    double d = 1234.5678;
    EXPECT_NE(twiddle_double(d), d);
    EXPECT_EQ(twiddle_double(twiddle_double(d)), d);
    EXPECT_EQ(twiddle_long_long(0x0102030405060708LL), 0x0807060504030201LL);

    for (int i = 0; i < 100; ++i) {
        // Every result stays within 1..10. The second argument is 1 only on the first call.
        uint16_t r = ra_generator(5, i == 0 ? 1 : 0, 10);
        EXPECT_GE(r, 1);
        EXPECT_LE(r, 10);
    }
}

TEST(Socket, OptionsAndPipes) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    // Recognised options return 0, and so do the unknown code 99 and KI_LINGER. An invalid
    // descriptor returns -1.
    EXPECT_EQ(ki_setsockopt(s, KI_TCP_NODELAY), 0);
    EXPECT_EQ(ki_setsockopt(s, KI_KEEP_ALIVE), 0);
    EXPECT_EQ(ki_setsockopt(s, KI_REUSE_ADDRESS), 0);
    EXPECT_EQ(ki_setsockopt(s, 99), 0);
    EXPECT_EQ(ki_setsockopt(s, KI_LINGER), 0);  // unknown to the gateway's build: ignored
    struct linger value {};
    socklen_t length = sizeof value;
    // Linger is still off, which shows that KI_LINGER set nothing.
    getsockopt(s, SOL_SOCKET, SO_LINGER, &value, &length);
    EXPECT_EQ(value.l_onoff, 0);
    EXPECT_EQ(ki_setsockopt(s, KI_NON_BLOCKING), 0);
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    close(s);
    EXPECT_EQ(ki_setsockopt(-1, KI_TCP_NODELAY), -1);

    // Pipe modes 0 to 3 always give a non-blocking read end. Only mode 3 also makes the write end
    // non-blocking.
    for (int mode = 0; mode < 4; ++mode) {
        ki_pipe_struct *p = ki_sync_info_create_pipe(mode);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(fcntl(p->read_descriptor, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ((fcntl(p->write_descriptor, F_GETFL) & O_NONBLOCK) != 0, mode == 3);
        ki_sync_info_destroy_pipe(p);
    }
}

// A connection closed with bytes from its peer unread still delivers what waited to be sent: the
// peer reads all of it and then the end, not a reset.
TEST(Socket, ACloseWithBytesUnreadStillSendsWhatWaits) {
    sockaddr_in address{};
    const int listener = loopback_listener(1, &address);
    ASSERT_GE(listener, 0);
    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    // The small receive buffer is set before connect, so the window the peer advertises stays
    // small and most of what is written here queues on this side.
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const int own = accept(listener, nullptr, nullptr);
    ASSERT_GE(own, 0);
    close(listener);

    char sent_by_peer[100] = {};
    // These 100 bytes are left unread on purpose. On Linux, a plain close of a TCP socket with
    // unread input sends a reset and discards what waits to be sent.
    ASSERT_EQ(send(peer, sent_by_peer, sizeof sent_by_peer, 0), static_cast<ssize_t>(sizeof sent_by_peer));
    pollfd in{own, POLLIN, 0};
    // Waits until the bytes have arrived, so they really are unread when the socket is closed.
    ASSERT_EQ(poll(&in, 1, 10000), 1);
    // The peer reads nothing yet: what is written fills its window and then waits at this end.
    ASSERT_EQ(fcntl(own, F_SETFL, fcntl(own, F_GETFL) | O_NONBLOCK), 0);
    char block[4096];
    std::memset(block, 'x', sizeof block);
    size_t written = 0;
    // Writing stops at the first refusal, and written totals every byte accepted.
    for (ssize_t n; (n = send(own, block, sizeof block, MSG_NOSIGNAL)) > 0;) written += static_cast<size_t>(n);
    ASSERT_EQ(errno, EAGAIN);
    int waiting = 0;
    // SIOCOUTQ shows that bytes are still queued for sending, and FIONREAD shows that exactly the
    // peer's 100 bytes are unread.
    ASSERT_EQ(ioctl(own, SIOCOUTQ, &waiting), 0);
    ASSERT_GT(waiting, 0);
    int unread = 0;
    ASSERT_EQ(ioctl(own, FIONREAD, &unread), 0);
    ASSERT_EQ(unread, static_cast<int>(sizeof sent_by_peer));

    ki_socket_close_sending_what_waits(own);

    const timeval limit{10, 0};
    // The 10 s receive limit turns a lost end into an error instead of a hang. recv returns 0 only
    // on an orderly end.
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    size_t received = 0;
    ssize_t n;
    while ((n = recv(peer, block, sizeof block, 0)) > 0) received += static_cast<size_t>(n);
    EXPECT_EQ(n, 0) << strerror(errno);
    EXPECT_EQ(received, written);
    close(peer);
}

// A connection whose peer's window is 4 KiB, with as much written at this end as a send buffer
// of 64 KiB takes without blocking: most of it waits here to be sent.
struct filled_connection {
    // own stays -1 if the connection could not be set up, which the callers assert on.
    int own = -1;
    int peer = -1;
    size_t written = 0;
};

filled_connection filled_connection_to(int listener, const sockaddr_in &address) {
    filled_connection c;
    c.peer = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(c.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Every failure returns early, leaving own negative or written 0 so the caller's assertions
    // stop the test.
    if (connect(c.peer, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) return c;
    c.own = accept(listener, nullptr, nullptr);
    if (c.own < 0 || fcntl(c.own, F_SETFL, fcntl(c.own, F_GETFL) | O_NONBLOCK) != 0) return c;
    // Bounded, so that the slow reader below takes it all well within its limit.
    const int send_buffer = 65536;
    setsockopt(c.own, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    char block[4096];
    std::memset(block, 'x', sizeof block);
    // Sends 4 KiB blocks until the non-blocking socket refuses one. The peer reads nothing during
    // this.
    for (ssize_t n; (n = send(c.own, block, sizeof block, MSG_NOSIGNAL)) > 0;) c.written += static_cast<size_t>(n);
    return c;
}

// A peer that keeps sending while it reads slowly: the bytes it got before the end, and whether
// the end came (not a reset or an error).
struct slow_reader_result {
    size_t received = 0;
    bool ended = false;
};
slow_reader_result read_slowly_while_sending(int peer) {
    const timeval limit{20, 0};
    // The 20 s receive limit ends a stalled read as an error, so ended is set only by an orderly
    // end.
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    slow_reader_result result;
    char chunk[1024];
    for (;;) {
        const char request[2] = {'r', 'q'};
        // Each round sends two bytes that the other end never reads, keeping unread input there.
        // The send does not block, and its result is ignored.
        [[maybe_unused]] const ssize_t sent = send(peer, request, sizeof request, MSG_NOSIGNAL | MSG_DONTWAIT);
        const ssize_t n = recv(peer, chunk, sizeof chunk, 0);
        if (n <= 0) {
            result.ended = n == 0;
            return result;
        }
        result.received += static_cast<size_t>(n);
        // The 1 ms pause per read of up to 1024 bytes keeps the peer a slow reader.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// One wait for every connection: a peer that reads slowly while it keeps sending gets all that
// waited and then the end; one that never reads and one that resets are counted as not taking
// everything; the wait ends at the limit, not once per connection.
TEST(Socket, ClosingInOneWaitSendsWhatWaitsToEveryPeerThatTakesIt) {
    sockaddr_in address{};
    const int listener = loopback_listener(3, &address);
    ASSERT_GE(listener, 0);
    // PEERS is the number of connections, and each name indexes the arrays below.
    enum { READER, SILENT, RESETTING, PEERS };
    filled_connection c[PEERS];
    for (auto &connection : c) {
        connection = filled_connection_to(listener, address);
        ASSERT_GE(connection.own, 0);
        ASSERT_GT(connection.written, 0u);
    }
    close(listener);

    slow_reader_result reader;
    std::thread reading([&] { reader = read_slowly_while_sending(c[READER].peer); });
    std::thread resetting([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Linger on with a zero time-out makes this close send a reset instead of an orderly end.
        const linger abort{1, 0};
        setsockopt(c[RESETTING].peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(c[RESETTING].peer);
    });
    const int own[PEERS] = {c[READER].own, c[SILENT].own, c[RESETTING].own};
    // Each entry starts at the opposite of what is expected, so the call must overwrite every
    // field it reports.
    ki_close_result_struct left[PEERS] = {{1, true}, {0, true}, {0, false}};
    const uint32_t limit_ms = 3000;
    const auto start = clock_type::now();
    // One call closes all three connections within a single shared limit.
    ki_sockets_close_sending_what_waits(own, PEERS, limit_ms, left);
    const long waited = elapsed_ms(start);
    reading.join();
    resetting.join();

    EXPECT_TRUE(reader.ended);
    EXPECT_EQ(reader.received, c[READER].written);
    EXPECT_EQ(left[READER].untaken, 0u);
    EXPECT_FALSE(left[READER].failed);
    // The silent peer's bytes are left to the system; the resetting peer's are lost with it.
    EXPECT_FALSE(left[SILENT].failed);
    EXPECT_TRUE(left[RESETTING].failed);
    for (int i : {SILENT, RESETTING}) {
        EXPECT_GT(left[i].untaken, 0u) << i;
        EXPECT_LE(left[i].untaken, c[i].written) << i;
    }
    // The silent peer never reads, so the wait runs to the limit, less 5 ms of timer slack.
    EXPECT_GE(waited, static_cast<long>(limit_ms) - 5);
    EXPECT_LT(waited, 2 * static_cast<long>(limit_ms));
    // A closed descriptor makes F_GETFD fail.
    for (int fd : own) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed";
    // The resetting peer was already closed by its thread, so only these two remain.
    close(c[READER].peer);
    close(c[SILENT].peer);
}

// A peer that resets ends the wait for its connection: the close does not wait for the limit.
TEST(Socket, ACloseWhosePeerResetsEndsBeforeTheLimit) {
    sockaddr_in address{};
    const int listener = loopback_listener(1, &address);
    ASSERT_GE(listener, 0);
    filled_connection c = filled_connection_to(listener, address);
    close(listener);
    ASSERT_GE(c.own, 0);
    std::thread resetting([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const linger abort{1, 0};
        setsockopt(c.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(c.peer);
    });
    // failed starts false and untaken starts 0, so the call must set both.
    ki_close_result_struct left{0, false};
    const uint32_t limit_ms = 60000;
    const auto start = clock_type::now();
    ki_sockets_close_sending_what_waits(&c.own, 1, limit_ms, &left);
    const long waited = elapsed_ms(start);
    resetting.join();
    // Well under half of the 60 s limit shows that the reset, not the limit, ended the wait.
    EXPECT_LT(waited, static_cast<long>(limit_ms) / 2);
    EXPECT_TRUE(left.failed);
    EXPECT_GT(left.untaken, 0u);
    EXPECT_LE(left.untaken, c.written);
}

}  // namespace
