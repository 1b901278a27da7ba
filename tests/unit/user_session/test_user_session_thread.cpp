// The user session thread running: it signs a user on while the console copies the records, and
// ends on the stop flag; a missing argument record stops the gateway.
#include <future>

#include "user_session_test_support.h"

namespace {

using namespace user_session_test;
using namespace std::chrono_literals;

TEST(UserSessionThread, SignsOnWhileTheConsoleReadsAndStopsOnTheStopFlag) {
    Bench b;
    user_session_thread_args *args = b.global().records().user_session;
    // The bench sets a zero timeout so each single pass only tries its inputs; a thread running on
    // its own gets the real wait timeout instead.
    args->timeout = ZEM_THREAD_WAIT_TIMEOUT;
    auto thread = std::async(std::launch::async, user_session_thread, args);

    b.from_client(b.signon(0, 1001));
    std::vector<message_ptr> host;
    interface_user_record_struct users[2 * MAX_CLIENTS] = {};
    // On every poll the listing runs alongside the thread and must return the whole table of 2 *
    // MAX_CLIENTS records; polling ends once the sign-on has been passed on to request processing.
    ASSERT_TRUE(pipeline_test::wait_until([&] {
        EXPECT_EQ(user_session_info_container_listing_user_records(b.container(), users, 2 * MAX_CLIENTS),
                  2 * MAX_CLIENTS);
        for (auto &m : b.to_host())
            host.push_back(std::move(m));
        return !host.empty();
    }));
    EXPECT_EQ(host[0]->user_id, 1001);
    int count = 0;
    user_session_info_struct *copy =
        user_session_info_container_get_user_session_info_array(b.container(), &count);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(count, 2 * MAX_CLIENTS);
    EXPECT_EQ(copy[0].user_id, 1001);
    EXPECT_EQ(copy[0].logon_status, USER_LOGON_IN_PROGRESS);
    user_session_info_destroy(copy);

    // Raising reset_flag is what ends the running thread with KI_EXITED; the 10-second wait keeps
    // the test from hanging if the thread never sees the flag.
    b.global().global()->reset_flag = 1;
    ASSERT_EQ(thread.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(thread.get(), KI_EXITED);
}

TEST(UserSessionThread, WithoutItsContainerStopsTheGateway) {
    Bench b;
    user_session_thread_args *args = b.global().records().user_session;
    // With no container the thread gives up at once with KI_ERROR and raises reset_flag itself,
    // which stops the whole gateway.
    args->container = nullptr;
    EXPECT_EQ(user_session_thread(args), KI_ERROR);
    EXPECT_EQ(b.global().global()->reset_flag.load(), 1);
}

}  // namespace
